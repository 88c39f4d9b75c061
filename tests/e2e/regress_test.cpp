// Inputs that once made qeb fault (found by the fuzzing harnesses, kept in
// tests/regress): each must end normally or with a fatal error, never with a
// signal or a sanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/run.h"

namespace {

using pkgbuild::Assembler;
using pkgbuild::Package;
using pkgbuild::Value;

}  // namespace

TEST(Regress, KeptInputsEndCleanly) {
  std::vector<std::string> inputs;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QEB_SOURCE_DIR) + "/tests/regress"))
    if (e.is_regular_file()) inputs.push_back(e.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty());
  for (const std::string& input : inputs) {
    RunResult r = RunQeb({input});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << input << ": status " << r.status;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << input << "\n" << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << input << "\n" << r.err;
  }
}

// A frame map whose tags are no symbols (an integer, a character, NIL):
// no name matches them, and the symbol tag after them is still found.
TEST(Regress, FrameMapTagsThatAreNoSymbols) {
  Package pkg;
  Value map = pkg.Array(Value::Int(2), {Value::Nil(), Value::Int(5), Value::Char('x'), Value::Nil(),
                                        pkg.Symbol("y")});
  Value frame = pkg.FrameWithMap(map, {Value::Int(1), Value::Int(2), Value::Int(3), Value::Int(4)});
  std::vector<Value> lits = {frame, pkg.Symbol("x"), pkg.Symbol("y"), pkg.Symbol("GetSlot"),
                             pkg.Symbol("Print")};
  Assembler a;
  for (uint16_t name : {1, 2}) {  // Print(GetSlot(frame, name))
    a.Push(0);
    a.Push(name);
    a.Push(3);
    a.Call(2);
    a.Push(4);
    a.Call(1);
    a.Pop();
  }
  a.PushRef(0x2);
  a.Return();
  RunResult r = RunQeb({ScriptPackage(pkg, a, lits)});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "NIL\n4\n");
  EXPECT_EQ(r.status, 0);
}
