// Compiler tests: the code shape of each construct (golden disassembly
// through the dumper), compile errors with their positions, and the dumper
// on real and damaged packages.
//
// The unit-test executable does not link the compiler's library, so the
// compiler and the dumper are built into this file from their sources.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "nsc/nsc.h"
#include "pkgbuild/pkgbuild.h"
#include "nsdump/dump.h"
#include "support/like_real.h"

namespace {

// Without debuggerInfo, so that the offsets in the listings are those of the code alone.
std::vector<uint8_t> CompileOk(const std::string& text, bool prelude = false) {
  nsc::SourceFile src{"t.ns", text};
  nsc::CompileOptions opt;
  opt.prelude = prelude;
  opt.debugInfo = false;
  std::vector<uint8_t> bytes;
  nsc::Diagnostic err;
  bool ok = nsc::CompilePackage(src, nullptr, opt, &bytes, &err);
  EXPECT_TRUE(ok) << nsc::FormatDiagnostic(err);
  return bytes;
}

// The listing of the install script (the last two-argument function in the
// package), one instruction per line with blanks collapsed.
std::string InstallCode(const std::string& text) {
  bool ok = true;
  std::string dump = nsdump::DumpPackage(CompileOk(text), &ok);
  EXPECT_TRUE(ok);
  std::istringstream in(dump);
  std::string line, code;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.find("function of 2 arguments") != std::string::npos) {
      code.clear();
      inside = true;
      continue;
    }
    if (inside && line.rfind("          ", 0) == 0) {
      std::string norm;
      for (char c : line)
        if (c != ' ' || (!norm.empty() && norm.back() != ' ')) norm += c;
      code += norm + "\n";
    } else {
      inside = false;
    }
  }
  return code;
}

struct Shape {
  const char* source;
  const char* code;
};

// One row per construct: the source and the instructions it must become.
const Shape kShapes[] = {
    {"local x := 2; x := x * 3 + 1; x",
     "0000 push-constant 8 2\n0003 set-var 5 x\n0004 get-var 5 x\n0005 push-constant 12 3\n"
     "0008 freq-func 7 multiply\n000B push-constant 4 1\n000C freq-func 0 add\n"
     "000D set-var 5 x\n000E get-var 5 x\n000F return\n"},
    {"g := h",
     "0000 find-var 0 'h\n0001 dup\n0002 find-and-set-var 1 'g\n0003 return\n"},
    {"for i := 1 to 10 by 2 do Print(i)",
     "0000 push-constant 4 1\n0001 set-var 5 i\n0002 push-constant 40 10\n"
     "0005 set-var 6 |limit|1\n0006 push-constant 8 2\n0009 set-var 7 |incr|2\n"
     "000C get-var 7 |incr|2\n000F get-var 5 i\n0010 branch L2\nL1:\n0013 get-var 5 i\n"
     "0014 push 0 'Print\n0015 call 1\n0016 pop\n0017 get-var 7 |incr|2\n001A incr-var 5 i\n"
     "L2:\n001B get-var 6 |limit|1\n001C branch-if-loop-not-done L1\n001F push-constant 2 NIL\n"
     "0020 return\n"},
    {"foreach k, v in partFrame do Print(v)",
     "0000 get-var 3 partFrame\n0001 push-constant 2 NIL\n0002 freq-func 17 new-iterator\n"
     "0005 set-var 7 |iter|1\nL1:\n0008 get-var 7 |iter|1\n000B iter-done\n"
     "000C branch-if-true L2\n000F get-var 7 |iter|1\n0012 push-constant 0 0\n"
     "0013 freq-func 2 aref\n0014 set-var 6 k\n0015 get-var 7 |iter|1\n0018 push-constant 4 1\n"
     "0019 freq-func 2 aref\n001A set-var 5 v\n001B get-var 5 v\n001C push 0 'Print\n"
     "001D call 1\n001E pop\n001F get-var 7 |iter|1\n0022 iter-next\n0023 branch L1\nL2:\n"
     "0026 push-constant 2 NIL\n0027 return\n"},
    {"foreach x in partFrame collect x",
     "0000 get-var 3 partFrame\n0001 push-constant 2 NIL\n0002 freq-func 17 new-iterator\n"
     "0005 set-var 6 |iter|1\n0006 push 0 'Array\n0007 make-array 0\n0008 set-var 7 |result|2\n"
     "L1:\n000B get-var 6 |iter|1\n000C iter-done\n000D branch-if-true L2\n"
     "0010 get-var 6 |iter|1\n0011 push-constant 4 1\n0012 freq-func 2 aref\n0013 set-var 5 x\n"
     "0014 get-var 7 |result|2\n0017 get-var 5 x\n0018 freq-func 21 add-array-slot\n001B pop\n"
     "001C get-var 6 |iter|1\n001D iter-next\n001E branch L1\nL2:\n0021 get-var 7 |result|2\n"
     "0024 return\n"},
    {"if a then 1 else 2",
     "0000 find-var 0 'a\n0001 branch-if-false L1\n0004 push-constant 4 1\n0005 branch L2\n"
     "L1:\n0008 push-constant 8 2\nL2:\n000B return\n"},
    {"Print(a and b or c)",
     "0000 find-var 0 'a\n0001 dup\n0002 branch-if-false L1\n0005 pop\n0006 find-var 1 'b\n"
     "L1:\n0007 dup\n0008 branch-if-true L2\n000B pop\n000C find-var 2 'c\nL2:\n"
     "000D push 3 'Print\n000E call 1\n000F return\n"},
    // In a condition, and/or/not become branches only.
    {"if not a or b then c",
     "0000 find-var 0 'a\n0001 branch-if-false L1\n0004 find-var 1 'b\n0005 branch-if-false L2\n"
     "L1:\n0008 find-var 2 'c\n0009 branch L3\nL2:\n000C push-constant 2 NIL\nL3:\n000D return\n"},
    // a branch to a branch goes to the second one's target
    {"while a do if b then break",
     "L1:\n0000 find-var 0 'a\n0001 branch-if-false L2\n0004 find-var 1 'b\n"
     "0005 branch-if-false L1\n0008 push-constant 2 NIL\n0009 branch L3\n000C branch L1\n"
     "L2:\n000F push-constant 2 NIL\nL3:\n0010 return\n"},
    {"loop if a then b else c",
     "L1:\n0000 find-var 0 'a\n0001 branch-if-false L2\n0004 find-var 1 'b\n0005 pop\n"
     "0006 branch L1\nL2:\n0009 find-var 2 'c\n000A pop\n000B branch L1\n000E push-constant 2 NIL\n"
     "000F return\n"},
    {"repeat x := x - 1 until x = 0",
     "L1:\n0000 find-var 0 'x\n0001 push-constant 4 1\n0002 freq-func 1 subtract\n"
     "0003 find-and-set-var 0 'x\n0004 find-var 0 'x\n0005 push-constant 0 0\n"
     "0006 freq-func 4 equal\n0007 branch-if-false L1\n000A push-constant 2 NIL\n000B return\n"},
    // return drops the temporaries of the expression it abandons.
    {"return 1 + (return 2)",
     "0000 push-constant 4 1\n0001 pop\n0002 push-constant 8 2\n0005 return\n"
     "0006 freq-func 0 add\n0007 return\n0008 return\n"},
    {"o:m(1, 2); o:?m(); inherited:m(3); inherited:?m()",
     "0000 push-constant 4 1\n0001 push-constant 8 2\n0004 find-var 0 'o\n0005 push 1 'm\n"
     "0006 send 2\n0007 pop\n0008 find-var 0 'o\n0009 push 1 'm\n000A send-if-defined 0\n"
     "000B pop\n000C push-constant 12 3\n000F push 1 'm\n0010 resend 1\n0011 pop\n"
     "0012 push 1 'm\n0013 resend-if-defined 0\n0014 return\n"},
    // f(1) calls the global function f even with a local f; call ... with invokes.
    {"local f := func(x) x + y; f(1); call f with (2)",
     "0000 push 0 @000230 frame\n0001 set-lex-scope\n0002 set-var 5 f\n0003 push-constant 4 1\n"
     "0004 push 1 'f\n0005 call 1\n0006 pop\n0007 push-constant 8 2\n000A get-var 5 f\n"
     "000B invoke 1\n000C return\n"},
    {"func F(x) x; global G(int a, array b) b",
     "0000 find-var 0 'functions\n0001 push 1 'F\n0002 push 2 @000240 frame\n0003 set-lex-scope\n"
     "0004 set-path 0\n0005 find-var 0 'functions\n0006 push 3 'G\n0007 push 4 @000300 frame\n"
     "0008 set-lex-scope\n0009 set-path 1\n000A return\n"},
    {"{a: 1, b: partFrame}",
     "0000 push-constant 4 1\n0001 get-var 3 partFrame\n0002 push 0 @0000A0 array\n"
     "0003 make-frame 2\n0004 return\n"},
    {"[1, 'two]",
     "0000 push-constant 4 1\n0001 push 0 'two\n0002 push 1 'Array\n0003 make-array 2\n"
     "0004 return\n"},
    // Paths known to the compiler: all steps but the last read, the last set.
    {"a.b.c := a.b.c; a.('b.c) := 3; a[i] := a[i]",
     "0000 find-var 0 'a\n0001 push 1 'b\n0002 get-path 1\n0003 push 2 'c\n0004 find-var 0 'a\n"
     "0005 push 3 @0000D8 array\n0006 get-path 1\n0007 set-path 0\n0008 find-var 0 'a\n"
     "0009 push 1 'b\n000A get-path 1\n000B push 2 'c\n000C push-constant 12 3\n"
     "000F set-path 0\n0010 find-var 0 'a\n0011 find-var 4 'i\n0012 find-var 0 'a\n"
     "0013 find-var 4 'i\n0014 freq-func 2 aref\n0015 freq-func 3 set-aref\n0016 return\n"},
    // A path known at run time: an array is walked to its last element.
    {"a.(k) := 3",
     "0000 find-var 0 'a\n0001 find-var 1 'k\n0002 push-constant 12 3\n0005 set-var 6 |value|2\n"
     "0006 dup\n0007 push 2 'PrimClassOf\n0008 call 1\n0009 push 3 'array\n"
     "000A freq-func 4 equal\n000B branch-if-false L3\n000E set-var 5 |path|1\n"
     "000F push-constant 0 0\n0010 set-var 7 |index|3\n0013 get-var 5 |path|1\n"
     "0014 freq-func 18 length\n0017 push-constant 8 2\n001A freq-func 1 subtract\n"
     "001B set-var 8 |limit|4\n001E push-constant 4 1\n001F set-var 9 |incr|5\n"
     "0022 get-var 9 |incr|5\n0025 get-var 7 |index|3\n0028 branch L2\nL1:\n"
     "002B get-var 5 |path|1\n002C get-var 7 |index|3\n002F freq-func 2 aref\n"
     "0030 get-path 1\n0031 get-var 9 |incr|5\n0034 incr-var 7 |index|3\nL2:\n"
     "0037 get-var 8 |limit|4\n003A branch-if-loop-not-done L1\n003D get-var 5 |path|1\n"
     "003E get-var 7 |index|3\n0041 freq-func 2 aref\nL3:\n0042 get-var 6 |value|2\n"
     "0043 set-path 1\n0044 return\n"},
    {"x := 'a.b.c", "0000 push 0 @0000D8 array\n0001 dup\n0002 find-and-set-var 1 'x\n0003 return\n"},
    {"a.b exists",
     "0000 find-var 0 'a\n0001 push 1 'b\n0002 freq-func 23 has-path\n0005 return\n"},
    // A name assigned in the function may be a slot of its argument frame,
    // reached through a closure's template.
    {"x := 1; x exists",
     "0000 push-constant 4 1\n0001 find-and-set-var 0 'x\n0002 push 1 @000200 frame\n"
     "0003 set-lex-scope\n0004 push 2 'argFrame\n0005 get-path 1\nL1:\n"
     "0006 push 3 '_nextArgFrame\n0007 get-path 1\n0008 dup\n0009 branch-if-false L2\n"
     "000C dup\n000D push 0 'x\n000E push 4 'HasSlot\n000F call 2\n0010 branch-if-false L1\n"
     "0013 pop\n0014 push-constant 26 TRUE\n0017 branch L4\nL2:\n001A pop\n001B push-self\n"
     "001C branch-if-false L3\n001F push-self\n0020 push 0 'x\n0021 push 5 'HasVariable\n"
     "0022 call 2\n0023 dup\n0024 branch-if-true L4\n0027 pop\nL3:\n0028 find-var 6 'vars\n"
     "0029 push 0 'x\n002A push 4 'HasSlot\n002B call 2\nL4:\n002C return\n"},
    {"o:m exists",
     "0000 find-var 0 'o\n0001 dup\n0002 push 1 'PrimClassOf\n0003 call 1\n0004 push 2 'frame\n"
     "0005 freq-func 4 equal\n0006 branch-if-false L1\n0009 push 3 'm\n"
     "000A push 4 'GetVariable\n000B call 2\n000C push-constant 2 NIL\n"
     "000D freq-func 6 not-equal\n000E branch L2\nL1:\n0011 pop\n0012 push-constant 2 NIL\n"
     "L2:\n0013 return\n"},
    {"Print(z exists)",
     "0000 push-self\n0001 branch-if-false L1\n0004 push-self\n0005 push 0 'z\n"
     "0006 push 1 'HasVariable\n0007 call 2\n0008 dup\n0009 branch-if-true L2\n000C pop\nL1:\n"
     "000D find-var 2 'vars\n000E push 0 'z\n000F push 3 'HasSlot\n0010 call 2\nL2:\n"
     "0011 push 4 'Print\n0012 call 1\n0013 return\n"},
    {"\"x\" & 1 && 2",
     "0000 push 0 \"x\"\n0001 push-constant 4 1\n0002 push 1 \" \"\n0003 push-constant 8 2\n"
     "0006 push-constant 2 NIL\n0007 make-array 4\n0008 freq-func 22 stringer\n000B return\n"},
    {"a mod 2 - -a << 1",
     "0000 find-var 0 'a\n0001 push-constant 8 2\n0004 push 1 'mod\n0005 call 2\n"
     "0006 find-var 0 'a\n0007 push 2 'negate\n0008 call 1\n0009 push-constant 4 1\n"
     "000A push 3 '<<\n000B call 2\n000C freq-func 1 subtract\n000D return\n"},
    {"Length(x); length(x, 1); Clone(x); ClassOf(x); SetClass(x, y); AddArraySlot(x, y); "
     "HasPath(x, y)",
     "0000 find-var 0 'x\n0001 freq-func 18 length\n0004 pop\n0005 find-var 0 'x\n"
     "0006 push-constant 4 1\n0007 push 1 'length\n0008 call 2\n0009 pop\n000A find-var 0 'x\n"
     "000B freq-func 19 clone\n000E pop\n000F find-var 0 'x\n0010 freq-func 24 class-of\n"
     "0013 pop\n0014 find-var 0 'x\n0015 find-var 2 'y\n0016 freq-func 20 set-class\n0019 pop\n"
     "001A find-var 0 'x\n001B find-var 2 'y\n001C freq-func 21 add-array-slot\n001F pop\n"
     "0020 find-var 0 'x\n0021 find-var 2 'y\n0022 freq-func 23 has-path\n0025 return\n"},
    {"BAnd(x, 3); BOr(x, 4); BNot(x); BAnd(x)",
     "0000 find-var 0 'x\n0001 push-constant 12 3\n0004 freq-func 14 bit-and\n0007 pop\n"
     "0008 find-var 0 'x\n0009 push-constant 16 4\n000C freq-func 15 bit-or\n000F pop\n"
     "0010 find-var 0 'x\n0011 freq-func 16 bit-not\n0014 pop\n0015 find-var 0 'x\n"
     "0016 push 1 'BAnd\n0017 call 1\n0018 return\n"},
    // A program's own global function of the name is called, never the primitive.
    {"global BNot(x) x; BNot(1); functions.Length := func(x) 0; Length(1)",
     "0000 find-var 0 'functions\n0001 push 1 'BNot\n0002 push 2 @000240 frame\n"
     "0003 set-lex-scope\n0004 set-path 0\n0005 push-constant 4 1\n0006 push 1 'BNot\n"
     "0007 call 1\n0008 pop\n0009 find-var 0 'functions\n000A push 3 'Length\n"
     "000B push 4 @0002A8 frame\n000C set-lex-scope\n000D set-path 0\n000E push-constant 4 1\n"
     "000F push 3 'Length\n0010 call 1\n0011 return\n"},
    // The step of for is any expression, evaluated once.
    {"for i := 1 to n by s do Print(i)",
     "0000 push-constant 4 1\n0001 set-var 5 i\n0002 find-var 0 'n\n0003 set-var 6 |limit|1\n"
     "0004 find-var 1 's\n0005 set-var 7 |incr|2\n0008 get-var 7 |incr|2\n000B get-var 5 i\n"
     "000C branch L2\nL1:\n000F get-var 5 i\n0010 push 2 'Print\n0011 call 1\n0012 pop\n"
     "0013 get-var 7 |incr|2\n0016 incr-var 5 i\nL2:\n0017 get-var 6 |limit|1\n"
     "0018 branch-if-loop-not-done L1\n001B push-constant 2 NIL\n001C return\n"},
    // Literals: short and long push-constant forms, and package literals.
    {"Print([-8192, 8191, 8192, $a, $\\u263A, true, 1.5])",
     "0000 push-constant 32768 -8192\n0003 push-constant 32764 8191\n0006 push 0 8192\n"
     "0007 push-constant 1558 $a\n000A push 1 $\\u263A\n000B push-constant 26 TRUE\n"
     "000E push 2 1.5\n000F push 3 'Array\n0010 make-array 7\n0013 push 4 'Print\n"
     "0014 call 1\n0015 return\n"},
    {"constant K := 2 * 3 + 1; K * -K",
     "0000 push-constant 28 7\n0003 push-constant 65508 -7\n0006 freq-func 7 multiply\n"
     "0009 return\n"},
};

TEST(NscCodeShape, EachConstruct) {
  for (const Shape& s : kShapes) EXPECT_EQ(InstallCode(s.source), s.code) << s.source;
}

// Constructors larger than the Ref stack allows fill a copy in place, so the
// stack never holds more than a few Refs.
TEST(NscCodeShape, LargeConstructorsStayShallow) {
  std::string frame = "{", array = "[";
  for (int i = 0; i < 40; ++i) {
    frame += (i ? ", s" : "s") + std::to_string(i) + ": " + std::to_string(i);
    array += (i ? ", " : "") + std::to_string(i);
  }
  std::string code = InstallCode(frame + "}; " + array + "]");
  EXPECT_EQ(code.find("make-frame"), std::string::npos);
  EXPECT_EQ(code.find("make-array"), std::string::npos);
  EXPECT_NE(code.find("freq-func 19 clone"), std::string::npos);
  EXPECT_NE(code.find("set-path 0"), std::string::npos);
  EXPECT_NE(code.find("freq-func 3 set-aref"), std::string::npos);
}

// The install script's code (the function <main>) of a program
// compiled with the prelude and the library.
std::string LinkedInstall(const std::string& text, bool whole = false) {
  nsc::SourceFile src{"t.ns", text};
  nsc::CompileOptions opt;
  opt.wholeLibrary = whole;
  std::vector<uint8_t> bytes;
  nsc::Diagnostic err;
  EXPECT_TRUE(nsc::CompilePackage(src, nullptr, opt, &bytes, &err)) << nsc::FormatDiagnostic(err);
  bool ok = true;
  std::string dump = nsdump::DumpPackage(bytes, &ok);
  size_t at = dump.rfind("function <main>");
  EXPECT_NE(at, std::string::npos);
  return at == std::string::npos ? "" : dump.substr(at);
}

// The names the install script stores into functions, in order.
std::vector<std::string> Linked(const std::string& install) {
  std::vector<std::string> names;
  size_t stores = install.find("find-var                 ", install.find("\n          L2:"));
  std::istringstream in(install.substr(stores == std::string::npos ? install.size() : stores));
  std::string line;
  while (std::getline(in, line)) {
    size_t q = line.find("push ");
    size_t sym = line.find('\'');
    if (q != std::string::npos && sym != std::string::npos) names.push_back(line.substr(sym + 1));
  }
  return names;
}

// The linked functions' stores follow the body, so the body's offsets do
// not depend on them. A program that uses no library function links none.
TEST(NscLink, StoresAfterTheBodyAndOnlyWhatIsUsed) {
  std::string none = LinkedInstall("Print(1)");
  EXPECT_NE(none.find("0000  branch                   L1\n          L1:\n          0003  push"),
            std::string::npos)
      << none;
  EXPECT_EQ(none.find("'functions"), std::string::npos) << none;
  EXPECT_EQ(Linked(none), std::vector<std::string>{});

  // & reaches Stringer; an ordering in the program reaches the string
  // orderings, which need StrCompare. The library's own orderings compare
  // numbers only and link nothing.
  EXPECT_EQ(Linked(LinkedInstall("Print(\"a\" & 1)")), std::vector<std::string>{"Stringer"});
  for (const char* op : {"<", ">", "<=", ">="})
    EXPECT_EQ(Linked(LinkedInstall(std::string("Print(1 ") + op + " 2)")),
              (std::vector<std::string>{"_StrLessThan", "_StrGreaterThan", "StrCompare"}))
        << op;
  // A call, a symbol, a name as a value and a slot of functions each link
  // their function and what it needs; case does not matter.
  struct Case {
    const char* source;
    std::vector<std::string> linked;
  };
  const Case cases[] = {
      {"Print(isarray([]))", {"IsArray"}},
      {"Print('IsFrame)", {"IsFrame"}},
      {"local f := IsFrame", {"IsFrame"}},
      {"Print(call functions.IsString with (1))", {"IsString"}},
      {"BeginsWith(\"ab\", \"a\")", {"BeginsWith", "_StrMatchAt"}},
      {"Print(SetRemove([1], 1))", {"SetRemove", "SetContains", "_Munge"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Linked(LinkedInstall(c.source)), c.linked) << c.source;
}

// A program's own definition replaces the library's, and the library's
// helpers that only that definition needed stay out.
TEST(NscLink, OwnDefinitionWins) {
  std::vector<std::string> own = Linked(LinkedInstall(
      "functions.StrEqual := func(a, b) a = b; global BeginsWith(a, b) nil; "
      "StrEqual(1, 2); BeginsWith(1, 2); Print(IsArray(1))"));
  EXPECT_EQ(own, std::vector<std::string>{"IsArray"});
}

// --whole-library links every definition once, whether used or not.
TEST(NscLink, WholeLibrary) {
  std::vector<std::string> all = Linked(LinkedInstall("Print(1)", true));
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size());
  for (const char* name : {"Stringer", "_StrLessThan", "SubStr", "Sort", "DeepClone", "Sqrt",
                           "IsWhiteSpace"})
    EXPECT_TRUE(unique.count(name)) << name;
}

// ---------------------------------------------------------------------------
// Compile errors
// ---------------------------------------------------------------------------

struct ErrorCase {
  const char* source;
  int line, col;
  const char* message;
};

const ErrorCase kErrors[] = {
    {"x := 1 +\n", 2, 1, "expected an expression"},
    {"Print(\"abc", 1, 7, "unterminated string"},
    {"$", 1, 1, "expected a character after $"},
    {"x := \"a\\qb\"", 1, 8, "unknown escape sequence"},
    {"$\\u12", 1, 6, "expected four hexadecimal digits after \\u"},
    {"0x", 1, 1, "expected hexadecimal digits after 0x"},
    {"12abc", 1, 3, "malformed number"},
    {"0x20000000", 1, 1, "integer literal out of range"},
    {"-536870913", 1, 2, "integer literal out of range"},
    {"x := |abc", 1, 6, "unterminated |name|"},
    {"/* open", 1, 1, "unterminated comment"},
    {"  @", 1, 3, "unexpected character '@'"},
    {"{a: 1, a: 2}", 1, 8, "slot 'a' appears twice in the frame"},
    {"func(a, a) 1", 1, 9, "argument 'a' appears twice"},
    {"f(1) exists", 1, 6, "'exists' needs a variable, a path or a method before it"},
    {"1 + o:m exists", 1, 9, "'exists' needs a variable, a path or a method before it"},
    {"o:?m exists", 1, 6, "expected '('"},
    {"1 := 2", 1, 3, "the left side of ':=' must be a variable, a path or an element"},
    // := is the loosest operator: 1 + x := 2 is (1 + x) := 2.
    {"y := 1 + x := 2", 1, 12, "the left side of ':=' must be a variable, a path or an element"},
    {"'[a.(b)]", 1, 5, "expected a slot name"},
    {"if 1 then 2 else", 1, 17, "expected an expression"},
    {"for i = 1 to 2 do 3", 1, 7, "expected ':='"},
    {"foreach x of y do 1", 1, 11, "expected 'in'"},
    {"foreach x in y deeply do 1", 1, 16, "'deeply' is not supported: the machine refuses deep iteration"},
    {"foreach k, x deeply in y do 1", 1, 14, "'deeply' is not supported: the machine refuses deep iteration"},
    {"Print(Throw('evt, 1))", 1, 7, "'Throw' is not supported: the machine has no exception handlers"},
    {"$\\4", 1, 4, "expected two hexadecimal digits after \\"},
    {"$\\g1", 1, 2, "unknown escape sequence"},
    {"'|a\\b|", 1, 4, "only \\| and \\\\ may follow '\\' in a |name|"},
    {"func F(int a, array a) 1", 1, 21, "argument 'a' appears twice"},
    {"try 1 onexception |evt| do 2", 1, 1, "'try' is not supported: the machine has no exception handlers"},
    {"func native(x) 1", 1, 6, "native functions cannot be written in source"},
    {"inherited.x", 1, 10, "expected ':' or ':?' after 'inherited'"},
    {"begin 1; 2", 1, 11, "expected ';' or 'end'"},
    {"(1 + 2", 1, 7, "expected ')'"},
    {"f(1 2)", 1, 5, "expected ',' or ')'"},
    {"break", 1, 1, "'break' outside a loop"},
    {"loop func() break", 1, 13, "'break' outside a loop"},
    {"constant K := 1; K := 2", 1, 18, "cannot assign to the constant 'K'"},
    {"local v := 1; constant K := v", 1, 29, "'v' is not a constant"},
    {"x := '", 1, 7, "expected a literal after the quote"},
    {"x := 1 ; ; y := 2 z", 1, 19, "expected ';' between statements"},
};

TEST(NscErrors, PositionsAndMessages) {
  for (const ErrorCase& e : kErrors) {
    nsc::SourceFile src{"e.ns", e.source};
    std::vector<uint8_t> bytes;
    nsc::Diagnostic d;
    EXPECT_FALSE(nsc::CompilePackage(src, nullptr, {}, &bytes, &d)) << e.source;
    EXPECT_EQ(d.line, e.line) << e.source;
    EXPECT_EQ(d.col, e.col) << e.source;
    EXPECT_EQ(d.message, e.message) << e.source;
    EXPECT_TRUE(bytes.empty()) << e.source;
  }
}

// Long operator chains and deep nesting are refused before the code
// generator (which recurses over the tree) could exhaust the host stack.
TEST(NscErrors, TreesTooDeepAreRefused) {
  std::string chain = "x := 1", parens = "x := ", path = "x := a";
  for (int i = 0; i < 5000; ++i) chain += " + 1", parens += "(", path += ".b";
  for (const std::string& text : {chain, parens + "1", path}) {
    nsc::SourceFile src{"d.ns", text};
    std::vector<uint8_t> bytes;
    nsc::Diagnostic d;
    EXPECT_FALSE(nsc::CompilePackage(src, nullptr, {}, &bytes, &d));
    EXPECT_EQ(d.message, "expression nested too deeply");
  }
  std::string fine = "x := 1";
  for (int i = 0; i < 500; ++i) fine += " + 1";
  CompileOk(fine);
}

TEST(NscErrors, FormatShowsTheLineAndACaret) {
  nsc::SourceFile src{"dir/f.ns", "Print(1);\n\tx := 1 +;\nPrint(2);\n"};
  std::vector<uint8_t> bytes;
  nsc::Diagnostic d;
  ASSERT_FALSE(nsc::CompilePackage(src, nullptr, {}, &bytes, &d));
  EXPECT_EQ(nsc::FormatDiagnostic(d),
            "dir/f.ns:2:10: error: expected an expression\n\tx := 1 +;\n\t        ^\n");
}

TEST(NscErrors, RemoveScriptErrorsNameTheirFile) {
  nsc::SourceFile install{"a.ns", "Print(1)"}, remove{"b.ns", "\n  break"};
  std::vector<uint8_t> bytes;
  nsc::Diagnostic d;
  ASSERT_FALSE(nsc::CompilePackage(install, &remove, {}, &bytes, &d));
  EXPECT_EQ(d.file, "b.ns");
  EXPECT_EQ(d.line, 2);
  EXPECT_EQ(d.col, 3);
}

// ---------------------------------------------------------------------------
// The dumper
// ---------------------------------------------------------------------------

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A real package's dump: its object count, the form part, nothing it
// cannot decode.
void ExpectRealDump(const std::vector<uint8_t>& bytes, const std::string& objects, const std::string& name) {
  bool ok = false;
  std::string dump = nsdump::DumpPackage(bytes, &ok);
  EXPECT_TRUE(ok) << name;
  EXPECT_NE(dump.find(objects), std::string::npos) << name;
  EXPECT_EQ(dump.find("cannot decode"), std::string::npos) << name;
  EXPECT_NE(dump.find("type form, flags 0x81"), std::string::npos) << name;
}

TEST(NsDump, ReadsLikeRealPackages) {
  for (int step : {8, 4}) {
    LikeRealPackage like = MakeLikeRealPackage(step);
    std::string name = "like real at " + std::to_string(step);
    ExpectRealDump(like.bytes, "\n" + std::to_string(like.objects) + " objects\n", name);
    ExpectRealDump(like.bytes, "objects (at " + std::to_string(step) + "-byte steps)", name);
  }
}

TEST(NsDump, ReadsRealPackages) {
  SKIP_WITHOUT_REAL_PACKAGES();
  struct Real {
    const char* file;
    const char* objects;
  } reals[] = {{"Aloha.pkg", "\n98 objects\n"}, {"NewtTest11i.pkg", "\n2151 objects\n"}};
  for (const Real& r : reals) {
    std::vector<uint8_t> bytes = ReadFile(RealPackagesDir() + "/" + r.file);
    ASSERT_FALSE(bytes.empty()) << r.file;
    ExpectRealDump(bytes, r.objects, r.file);
  }
}

TEST(NsDump, ListsObjectsOfEveryKind) {
  bool ok = false;
  std::string dump = nsdump::DumpPackage(
      CompileOk("Print(['sym, \"str\", 2.5, {slotA: 1}, '{slotB: $x}])"), &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(dump.find("symbol   'sym  hash 0x"), std::string::npos);
  EXPECT_NE(dump.find("string   \"str\""), std::string::npos);
  EXPECT_NE(dump.find("real     2.5"), std::string::npos);
  EXPECT_NE(dump.find("        slotB: $x\n"), std::string::npos);
  EXPECT_NE(dump.find("  signature   package0\n"), std::string::npos);
  EXPECT_NE(dump.find("objects (at 8-byte steps)"), std::string::npos);
}

// Later packages place objects at 4-byte steps, announced in the root's spare word.
TEST(NsDump, FourByteSteps) {
  pkgbuild::Package pkg;
  pkg.SetStep(4);
  pkgbuild::Value part = pkg.Frame({{"text", pkg.String("abc")}, {"n", pkgbuild::Value::Int(5)}});
  bool ok = false;
  std::string dump = nsdump::DumpPackage(pkg.Bytes(part), &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(dump.find("objects (at 4-byte steps)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("        text: \"abc\"\n        n: 5\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("cannot decode"), std::string::npos) << dump;
}

// Damaged files: every byte flipped at random positions, and every
// truncation, list without reading outside the buffer (the sanitizer build
// checks that) and say what they cannot decode.
TEST(NsDump, DamagedPackagesNeverReadOutside) {
  std::vector<uint8_t> good = CompileOk("functions.F := func(x) x + 1; Print(F(2) & \"s\")");
  bool ok = true;
  for (size_t len = 0; len < good.size(); len += 7) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + len);
    nsdump::DumpPackage(cut, &ok);
  }
  std::string shortDump = nsdump::DumpPackage(std::vector<uint8_t>(good.begin(), good.begin() + 20), &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(shortDump.find("cannot decode"), std::string::npos);
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bad = good;
    for (int k = 0; k < 8; ++k) bad[rng() % bad.size()] = uint8_t(rng());
    nsdump::DumpPackage(bad, &ok);
  }
  std::vector<uint8_t> code = {0x07, 0x00, 0x08, 0x08, 0xD0, 0x5F, 0x12, 0x34, 0xC7, 0x01};
  std::string listing = nsdump::Disassemble(code, {}, {});
  EXPECT_NE(listing.find("invalid-simple 8"), std::string::npos);
  EXPECT_NE(listing.find("invalid opcode 1"), std::string::npos);
  EXPECT_NE(listing.find("invalid opcode 26"), std::string::npos);
  EXPECT_NE(listing.find("(beyond the code)"), std::string::npos);
  EXPECT_NE(listing.find("(operand cut off by the end of the code)"), std::string::npos);
}

}  // namespace
