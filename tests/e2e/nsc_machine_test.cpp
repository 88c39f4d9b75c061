// Each construct twice: compiled from source by nsc, and as bytecode written
// by hand with the package builder. Both must give the same output, so a
// fault of the compiler cannot hide a fault of the machine (or the reverse).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/run.h"

namespace {

using pkgbuild::Assembler;
using pkgbuild::FunctionSpec;
using pkgbuild::Package;
using pkgbuild::Value;

std::string NscPath() {
  std::string qeb = QEB_BINARY;
  return qeb.substr(0, qeb.rfind('/') + 1) + "nsc";
}

RunResult RunSource(const std::string& source) {
  std::string dir = TempDir();
  std::ofstream(dir + "/t.ns") << source;
  RunResult c = RunProgram(NscPath(), {"-o", dir + "/t.pkg", dir + "/t.ns"});
  EXPECT_EQ(c.status, 0) << c.err;
  return RunQeb({dir + "/t.pkg"});
}

// A builder-made function of the given code.
Value Fn(Package& pkg, const Assembler& as, std::vector<Value> lits, int args = 0,
         std::vector<std::string> argNames = {}, std::vector<std::string> locals = {}) {
  FunctionSpec s;
  s.instructions = as.Finish();
  s.literals = std::move(lits);
  s.numArgs = args;
  s.argNames = std::move(argNames);
  s.localNames = std::move(locals);
  return pkg.Function(s);
}

struct Script {
  Package pkg;
  Assembler as;
  std::vector<Value> lits;
  std::vector<std::string> locals;
  uint16_t Lit(Value v) {
    lits.push_back(v);
    return uint16_t(lits.size() - 1);
  }
  void PushInt(int n) { as.PushRef(IntToRef(n)); }
  void Print() {
    as.Push(Lit(pkg.Symbol("Print")));
    as.Call(1);
  }
};

struct Case {
  const char* name;
  const char* source;
  void (*build)(Script&);
  const char* out;
};

const Case kCases[] = {
    {"locals and arithmetic", "local x := 2; Print(x * 3 + 1)",
     [](Script& s) {
       s.locals = {"x"};
       s.PushInt(2); s.as.SetVar(5);
       s.as.GetVar(5); s.PushInt(3); s.as.FreqFunc(kFqfnMultiply); s.PushInt(1); s.as.FreqFunc(kFqfnAdd);
       s.Print(); s.as.Return();
     },
     "7\n"},
    {"free names", "g := 5; Print(g)",
     [](Script& s) {
       uint16_t g = s.Lit(s.pkg.Symbol("g"));
       s.PushInt(5); s.as.FindAndSetVar(g);
       s.as.FindVar(g); s.Print(); s.as.Return();
     },
     "5\n"},
    {"for", "local s := 0; for i := 1 to 4 do s := s + i; Print(s)",
     [](Script& s) {
       s.locals = {"s", "i", "limit", "incr"};  // slots 5 to 8
       auto body = s.as.NewLabel(), test = s.as.NewLabel();
       s.PushInt(0); s.as.SetVar(5);
       s.PushInt(1); s.as.SetVar(6); s.PushInt(4); s.as.SetVar(7); s.PushInt(1); s.as.SetVar(8);
       s.as.GetVar(8); s.as.GetVar(6); s.as.Branch(test);
       s.as.Bind(body);
       s.as.GetVar(5); s.as.GetVar(6); s.as.FreqFunc(kFqfnAdd); s.as.SetVar(5);
       s.as.GetVar(8); s.as.IncrVar(6);
       s.as.Bind(test);
       s.as.GetVar(7); s.as.BranchIfLoopNotDone(body);
       s.as.GetVar(5); s.Print(); s.as.Return();
     },
     "10\n"},
    {"foreach", "foreach x in '[1, 2, 3] do Write(x); Print(nil)",
     [](Script& s) {
       s.locals = {"x", "iter"};
       auto top = s.as.NewLabel(), done = s.as.NewLabel();
       s.as.Push(s.Lit(s.pkg.Array(Value::Nil(), {Value::Int(1), Value::Int(2), Value::Int(3)})));
       s.as.PushRef(kNil); s.as.FreqFunc(kFqfnNewIterator); s.as.SetVar(6);
       s.as.Bind(top);
       s.as.GetVar(6); s.as.IterDone(); s.as.BranchIfTrue(done);
       s.as.GetVar(6); s.PushInt(1); s.as.FreqFunc(kFqfnAref); s.as.SetVar(5);
       s.as.GetVar(5); s.as.Push(s.Lit(s.pkg.Symbol("Write"))); s.as.Call(1); s.as.Pop();
       s.as.GetVar(6); s.as.IterNext(); s.as.Branch(top);
       s.as.Bind(done);
       s.as.PushRef(kNil); s.Print(); s.as.Return();
     },
     "123NIL\n"},
    {"if and else", "Print(if 0 then 'yes else 'no)",
     [](Script& s) {
       auto no = s.as.NewLabel(), end = s.as.NewLabel();
       s.PushInt(0); s.as.BranchIfFalse(no);
       s.as.Push(s.Lit(s.pkg.Symbol("yes"))); s.as.Branch(end);
       s.as.Bind(no); s.as.Push(s.Lit(s.pkg.Symbol("no")));
       s.as.Bind(end); s.Print(); s.as.Return();
     },
     "yes\n"},
    {"or keeps the deciding value", "Print(nil or 3)",
     [](Script& s) {
       auto end = s.as.NewLabel();
       s.as.PushRef(kNil); s.as.Dup(); s.as.BranchIfTrue(end); s.as.Pop(); s.PushInt(3);
       s.as.Bind(end); s.Print(); s.as.Return();
     },
     "3\n"},
    {"while and break",
     "local i := 0; while true do begin i := i + 1; if i = 3 then break end; Print(i)",
     [](Script& s) {
       s.locals = {"i"};
       auto top = s.as.NewLabel(), exit = s.as.NewLabel(), next = s.as.NewLabel();
       s.PushInt(0); s.as.SetVar(5);
       s.as.Bind(top);
       s.as.PushRef(kTrue); s.as.BranchIfFalse(exit);
       s.as.GetVar(5); s.PushInt(1); s.as.FreqFunc(kFqfnAdd); s.as.SetVar(5);
       s.as.GetVar(5); s.PushInt(3); s.as.FreqFunc(kFqfnEqual); s.as.BranchIfFalse(next);
       s.as.Branch(exit);
       s.as.Bind(next); s.as.Branch(top);
       s.as.Bind(exit); s.as.GetVar(5); s.Print(); s.as.Return();
     },
     "3\n"},
    {"send, resend and send-if-defined",
     "local p := {M: func() 1}; local c := {_proto: p, M: func() inherited:M() + 1};\n"
     "Print(c:M()); Print(c:?Zap())",
     [](Script& s) {
       Assembler one;
       one.PushRef(IntToRef(1)); one.Return();
       Value p = s.pkg.Frame({{"M", Fn(s.pkg, one, {})}});
       Assembler more;
       more.Push(0); more.Resend(0); more.PushRef(IntToRef(1)); more.FreqFunc(kFqfnAdd); more.Return();
       Value c = s.pkg.Frame({{"_proto", p}, {"M", Fn(s.pkg, more, {s.pkg.Symbol("M")})}});
       uint16_t lc = s.Lit(c);
       s.as.Push(lc); s.as.Push(s.Lit(s.pkg.Symbol("M"))); s.as.Send(0); s.Print(); s.as.Pop();
       s.as.Push(lc); s.as.Push(s.Lit(s.pkg.Symbol("Zap"))); s.as.SendIfDefined(0); s.Print();
       s.as.Return();
     },
     "2\nNIL\n"},
    {"call and invoke",
     "functions.Sq := func(x) x * x; Print(Sq(5)); Print(call func(a) a + 1 with (1))",
     [](Script& s) {
       Assembler sq;
       sq.GetVar(3); sq.GetVar(3); sq.FreqFunc(kFqfnMultiply); sq.Return();
       Assembler inc;
       inc.GetVar(3); inc.PushRef(IntToRef(1)); inc.FreqFunc(kFqfnAdd); inc.Return();
       uint16_t name = s.Lit(s.pkg.Symbol("Sq"));
       s.as.FindVar(s.Lit(s.pkg.Symbol("functions"))); s.as.Push(name);
       s.as.Push(s.Lit(Fn(s.pkg, sq, {}, 1, {"x"}))); s.as.SetPath(0);
       s.PushInt(5); s.as.Push(name); s.as.Call(1); s.Print(); s.as.Pop();
       s.PushInt(1); s.as.Push(s.Lit(Fn(s.pkg, inc, {}, 1, {"a"}))); s.as.Invoke(1); s.Print();
       s.as.Return();
     },
     "25\n2\n"},
    {"closures", "local n := 10; local f := func() n + 1; Print(call f with ())",
     [](Script& s) {
       s.locals = {"n", "f"};
       Assembler body;
       body.FindVar(0); body.PushRef(IntToRef(1)); body.FreqFunc(kFqfnAdd); body.Return();
       s.PushInt(10); s.as.SetVar(5);
       s.as.Push(s.Lit(Fn(s.pkg, body, {s.pkg.Symbol("n")}))); s.as.SetLexScope(); s.as.SetVar(6);
       s.as.GetVar(6); s.as.Invoke(0); s.Print(); s.as.Return();
     },
     "11\n"},
    {"frame constructors and paths", "local f := {a: 1, b: {c: 2}}; f.b.c := 5; Print(f.b.c + f.a)",
     [](Script& s) {
       s.locals = {"f"};
       s.PushInt(1); s.PushInt(2); s.as.Push(s.Lit(s.pkg.FrameMap({"c"}))); s.as.MakeFrame(1);
       s.as.Push(s.Lit(s.pkg.FrameMap({"a", "b"}))); s.as.MakeFrame(2); s.as.SetVar(5);
       uint16_t b = s.Lit(s.pkg.Symbol("b")), c = s.Lit(s.pkg.Symbol("c"));
       s.as.GetVar(5); s.as.Push(b); s.as.GetPath(1); s.as.Push(c); s.PushInt(5); s.as.SetPath(0);
       s.as.GetVar(5);
       s.as.Push(s.Lit(s.pkg.Array(Value::Nil(), {s.pkg.Symbol("b"), s.pkg.Symbol("c")})));
       s.as.GetPath(1);
       s.as.GetVar(5); s.as.Push(s.Lit(s.pkg.Symbol("a"))); s.as.GetPath(1);
       s.as.FreqFunc(kFqfnAdd); s.Print(); s.as.Return();
     },
     "6\n"},
    {"array constructors and elements", "local a := [1, 2]; a[1] := 7; Print(a)",
     [](Script& s) {
       s.locals = {"a"};
       s.PushInt(1); s.PushInt(2); s.as.PushRef(kNil); s.as.MakeArray(2); s.as.SetVar(5);
       s.as.GetVar(5); s.PushInt(1); s.PushInt(7); s.as.FreqFunc(kFqfnSetAref); s.as.Pop();
       s.as.GetVar(5); s.Print(); s.as.Return();
     },
     "[1, 7]\n"},
    {"exists on a path", "Print({a: nil}.a exists)",
     [](Script& s) {
       s.as.PushRef(kNil); s.as.Push(s.Lit(s.pkg.FrameMap({"a"}))); s.as.MakeFrame(1);
       s.as.Push(s.Lit(s.pkg.Symbol("a"))); s.as.FreqFunc(kFqfnHasPath); s.Print(); s.as.Return();
     },
     "TRUE\n"},
    {"& calls the global Stringer with the parts",
     "functions.Stringer := func(p) Length(p); Print(\"a\" & 1 && 2)",
     [](Script& s) {
       Assembler str;
       str.GetVar(3); str.FreqFunc(kFqfnLength); str.Return();
       s.as.FindVar(s.Lit(s.pkg.Symbol("functions"))); s.as.Push(s.Lit(s.pkg.Symbol("Stringer")));
       s.as.Push(s.Lit(Fn(s.pkg, str, {}, 1, {"p"}))); s.as.SetPath(0);
       s.as.Push(s.Lit(s.pkg.String("a"))); s.PushInt(1); s.as.Push(s.Lit(s.pkg.String(" ")));
       s.PushInt(2); s.as.PushRef(kNil); s.as.MakeArray(4); s.as.FreqFunc(kFqfnStringer);
       s.Print(); s.as.Return();
     },
     "4\n"},
    {"repeat", "local i := 0; repeat i := i + 5 until i > 12; Print(i)",
     [](Script& s) {
       s.locals = {"i"};
       auto top = s.as.NewLabel();
       s.PushInt(0); s.as.SetVar(5);
       s.as.Bind(top);
       s.as.GetVar(5); s.PushInt(5); s.as.FreqFunc(kFqfnAdd); s.as.SetVar(5);
       s.as.GetVar(5); s.PushInt(12); s.as.FreqFunc(kFqfnGreaterThan); s.as.BranchIfFalse(top);
       s.as.GetVar(5); s.Print(); s.as.Return();
     },
     "15\n"},
    {"resend-if-defined", "local c := {_proto: {}, M: func() inherited:?M()}; Print(c:M())",
     [](Script& s) {
       Assembler m;
       m.Push(0); m.ResendIfDefined(0); m.Return();
       Value c = s.pkg.Frame({{"_proto", s.pkg.Frame({})}, {"M", Fn(s.pkg, m, {s.pkg.Symbol("M")})}});
       s.as.Push(s.Lit(c)); s.as.Push(s.Lit(s.pkg.Symbol("M"))); s.as.Send(0); s.Print();
       s.as.Return();
     },
     "NIL\n"},
    {"string ordering calls the global _StrLessThan",
     "functions._StrLessThan := func(a, b) [b, a]; Print(\"x\" < \"y\")",
     [](Script& s) {
       Assembler lt;
       lt.GetVar(4); lt.GetVar(3); lt.PushRef(kNil); lt.MakeArray(2); lt.Return();
       s.as.FindVar(s.Lit(s.pkg.Symbol("functions")));
       s.as.Push(s.Lit(s.pkg.Symbol("_StrLessThan")));
       s.as.Push(s.Lit(Fn(s.pkg, lt, {}, 2, {"a", "b"}))); s.as.SetPath(0);
       s.as.Push(s.Lit(s.pkg.String("x"))); s.as.Push(s.Lit(s.pkg.String("y")));
       s.as.FreqFunc(kFqfnLessThan); s.Print(); s.as.Return();
     },
     "[\"y\", \"x\"]\n"},
};

TEST(NscAgainstBuilder, SameResultForEachConstruct) {
  for (const Case& c : kCases) {
    RunResult compiled = RunSource(c.source);
    EXPECT_EQ(compiled.out, c.out) << c.name << " (compiled)\n" << compiled.err;
    EXPECT_EQ(compiled.status, 0) << c.name;
    Script s;
    c.build(s);
    RunResult built = RunQeb({ScriptPackage(s.pkg, s.as, s.lits, s.locals)});
    EXPECT_EQ(built.out, c.out) << c.name << " (builder)\n" << built.err;
    EXPECT_EQ(built.status, 0) << c.name;
  }
}

// The compiler refuses what it cannot compile: status 1, the message and
// the caret on standard error, and no package.
TEST(NscCommandLine, ErrorsWriteNoPackage) {
  std::string dir = TempDir();
  std::ofstream(dir + "/bad.ns") << "Print(1);\ntry Print(2) onexception |evt| do nil;\n";
  RunResult r = RunProgram(NscPath(), {"-o", dir + "/bad.pkg", dir + "/bad.ns"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, dir + "/bad.ns:2:1: error: 'try' is not supported: the machine has no "
                         "exception handlers\ntry Print(2) onexception |evt| do nil;\n^\n");
  EXPECT_FALSE(std::ifstream(dir + "/bad.pkg").good());
}

TEST(NscCommandLine, DefaultOutputNameAndRemoveScript) {
  std::string dir = TempDir();
  std::ofstream(dir + "/prog.ns") << "scriptFrame.x := 41; Print('in)";
  std::ofstream(dir + "/rm.ns") << "Print(scriptFrame.x + 1)";
  RunResult c = RunProgram(NscPath(), {"--remove", dir + "/rm.ns", dir + "/prog.ns"});
  ASSERT_EQ(c.status, 0) << c.err;
  RunResult r = RunQeb({dir + "/prog.pkg"});
  EXPECT_EQ(r.out, "in\n42\n");
  EXPECT_EQ(r.status, 0);
}

// Without -o the package replaces the source's extension, the part of its
// file name after the last dot; a name without one, or whose only dot starts
// it, gains ".pkg".
TEST(NscCommandLine, DefaultOutputNames) {
  std::string dir = TempDir();
  std::filesystem::create_directories(dir + "/d.x");
  const struct {
    const char* source;
    const char* package;
  } cases[] = {{"prog.ns", "prog.pkg"},     {"p.v1.ns", "p.v1.pkg"}, {"d.x/prog", "d.x/prog.pkg"},
               {"d.x/.rc", "d.x/.rc.pkg"},  {".rc", ".rc.pkg"},       {"d.x/t.", "d.x/t.pkg"}};
  for (const auto& c : cases) {
    std::ofstream(dir + "/" + c.source) << "Print(1)";
    RunResult r = RunProgram(NscPath(), {dir + "/" + c.source});
    EXPECT_EQ(r.status, 0) << c.source << r.err;
    EXPECT_EQ(RunQeb({dir + "/" + c.package}).out, "1\n") << c.source;
  }
}

// Sources with the Newton's CR line ends, or CR LF, compile as with LF: a
// comment ends at the line end, a line end inside a string is one character
// 13, and errors name the right line and show it.
TEST(NscCommandLine, EveryLineEnd) {
  for (const char* eol : {"\n", "\r", "\r\n"}) {
    std::string e = eol;
    RunResult r = RunSource("// a comment" + e + "Print(StrLen(\"a" + e + "b\")); /* x" + e +
                            "y */ Print(Ord(\"a" + e + "b\"[1]))" + e);
    EXPECT_EQ(r.out, "3\n13\n") << "line end " << e.size();
    std::string dir = TempDir();
    std::ofstream(dir + "/bad.ns") << "Print(1);" + e + "Print(x y);" + e + "Print(2);" + e;
    RunResult c = RunProgram(NscPath(), {"-o", dir + "/bad.pkg", dir + "/bad.ns"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, dir + "/bad.ns:2:9: error: expected ',' or ')'\nPrint(x y);\n        ^\n")
        << "line end " << e.size();
  }
}

}  // namespace
