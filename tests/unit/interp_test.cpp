// Unit tests of the interpreter's debugging aid, which no package can turn
// on: the trace switch writes every instruction with its mnemonic.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "interp/interp.h"
#include "package/package.h"
#include "prims/prims.h"
#include "support/heap_fixture.h"
#include "support/run.h"

namespace {

using pkgbuild::Value;

TEST(InterpTrace, EachInstructionWithItsMnemonicAndOperand) {
  ResetHeap();
  gPackages.count = 0;
  InitInterpreter();
  InitPrims();
  InitPackages();
  pkgbuild::Package pkg;
  pkgbuild::Assembler a;
  a.Push(0);
  a.EmitLong(kOpSimple, kSimpleDup);
  a.FreqFunc(kFqfnAdd);
  a.Return();
  std::string path = ScriptPackage(pkg, a, {Value::Int(300)}, {}, "trace.pkg");
  InstallPackage(path.c_str());
  CreateGlobalFrames();
  StartInstallScript(0);
  gInterp.traceInstructions = true;
  testing::internal::CaptureStderr();
  InstructionLoop();
  std::string trace = testing::internal::GetCapturedStderr();
  gInterp.traceInstructions = false;
  EXPECT_EQ(trace, "0 0000: push 0\n0 0001: dup\n0 0004: freq-func 0\n0 0005: return\n");
  ASSERT_EQ(gObject.refStack.top, 0);
  EXPECT_EQ(gObject.refStack.cells[0], IntToRef(600));
  EXPECT_EQ(gInterp.functionStack.top, -1);
  // the roots must not outlive this heap for the tests that follow
  gInterp.vars = gInterp.functions = kNil;
  gPackages.records[0].scriptFrame = kNil;
  gPackages.count = 0;
  gObject.refStack.top = -1;
}

}  // namespace
