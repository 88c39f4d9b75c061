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
  a.PushRef(kNil);
  a.Return();
  RunResult r = RunQeb({ScriptPackage(pkg, a, lits)});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "NIL\n4\n");
  EXPECT_EQ(r.status, 0);
}

// Native code that divides by zero in every form the processor has (div,
// idiv and aam 0, on bytes and on words, and a quotient that overflows)
// ends with the divide error, never with a fault of the host.
TEST(Regress, NativeDivideErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
  } cases[] = {
      {"aam 0", {0xD4, 0x00, 0xCB}},
      {"div bl, bl = 0", {0x31, 0xDB, 0xF6, 0xF3, 0xCB}},
      {"idiv bx, bx = 0", {0x31, 0xDB, 0xF7, 0xFB, 0xCB}},
      {"idiv -32768 by -1 on bytes", {0xB8, 0x00, 0x80, 0xB3, 0xFF, 0xF6, 0xFB, 0xCB}},
      {"idiv -32768:0 by -1", {0xBA, 0x00, 0x80, 0x31, 0xC0, 0xBB, 0xFF, 0xFF, 0xF7, 0xFB, 0xCB}},
      {"32-bit idiv of the least quotient by -1",
       {0x66, 0xBA, 0x00, 0x00, 0x00, 0x80, 0x66, 0x31, 0xC0, 0x66, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF,
        0x66, 0xF7, 0xFB, 0xCB}},
  };
  for (const Case& c : cases) {
    Package pkg;
    Assembler a;
    a.Push(0);
    a.Invoke(0);
    a.Return();
    RunResult r = RunQeb({ScriptPackage(pkg, a, {pkg.NativeFunction(c.code, {}, "void")})});
    EXPECT_EQ(r.err.substr(0, r.err.find(" at ")), "DOSCall8086Function: native code fault: divide error")
        << c.name << "\n" << r.err;
    EXPECT_EQ(r.status, 1) << c.name;
  }
}
