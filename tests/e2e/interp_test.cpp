// End-to-end tests of the interpreter: the instruction encoding and every
// instruction, calls and the function stack with its report, lookup along
// the chains, closures, paths and builders, iteration, the install and
// remove scripts, and malformed bytecode and objects.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/run.h"

namespace {

using pkgbuild::Assembler;
using pkgbuild::FunctionSpec;
using pkgbuild::Package;
using pkgbuild::Value;

// One function under construction: its code and its literals.
struct Code {
  Package* pkg;
  Assembler a;
  std::vector<Value> lits;

  uint16_t L(Value v) {
    for (size_t i = 0; i < lits.size(); i++)
      if (lits[i] == v) return uint16_t(i);
    lits.push_back(v);
    return uint16_t(lits.size() - 1);
  }
  uint16_t S(const char* name) { return L(pkg->Symbol(name)); }
  Code& Lit(Value v) { a.Push(L(v)); return *this; }
  Code& Int(int n) { return Lit(Value::Int(n)); }
  Code& Sym(const char* name) { a.Push(S(name)); return *this; }
  Code& Call(const char* fn, int n) { Sym(fn); a.Call(uint16_t(n)); return *this; }
  Code& Print() { return Call("Print", 1).Pop(); }
  Code& Pop() { a.Pop(); return *this; }
  Code& Var(const char* name) { a.FindVar(S(name)); return *this; }
  Code& SetVar(const char* name) { a.FindAndSetVar(S(name)); return *this; }
  // Stores fn as the global function name.
  Code& Define(const char* name, Value fn) {
    Var("functions").Sym(name).Lit(fn);
    a.SetPath(0);
    return *this;
  }
  Value Function(int numArgs, std::vector<std::string> args = {},
                 std::vector<std::string> locals = {}) {
    while (int(args.size()) < numArgs) args.push_back("arg" + std::to_string(args.size()));
    FunctionSpec spec;
    spec.instructions = a.Finish();
    spec.literals = lits;
    spec.numArgs = numArgs;
    spec.argNames = std::move(args);
    spec.localNames = std::move(locals);
    return pkg->Function(spec);
  }
};

// A package whose install script is the main code (locals x, y, z after the
// two arguments, so get-var 5, 6, 7), and whose part frame has extra slots.
struct Prog {
  Package pkg;
  Code main{&pkg};
  std::vector<std::pair<std::string, Value>> partSlots;
  size_t faultPC = 0;

  Code NewCode() { return Code{&pkg}; }
  Prog& Fault() { faultPC = main.a.Offset(); return *this; }
  std::string Path(const std::string& name = "test.pkg", bool addReturn = true) {
    if (addReturn) {
      main.a.PushRef(kNil);
      main.a.Return();
    }
    Value fn = main.Function(2, {"partFrame", "scriptFrame"}, {"x", "y", "z"});
    auto slots = partSlots;
    slots.insert(slots.begin(), {"devInstallScript", fn});
    return WritePackage(pkg, pkg.Frame(slots), name);
  }
  RunResult Run(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {Path()};
    args.insert(args.end(), options.begin(), options.end());
    return RunQeb(args);
  }
  std::string Report() const { return ReportOf({{"devInstallScript", faultPC}}); }
  static std::string ReportOf(const std::vector<std::pair<std::string, size_t>>& entries) {
    std::string s = "\nFunction stack:\n";
    char line[128];
    for (size_t i = 0; i < entries.size(); i++) {
      snprintf(line, sizeof line, "%zu: %s (next PC = 0x%zX)\n", i, entries[i].first.c_str(),
               entries[i].second);
      s += line;
    }
    return s;
  }
};

void ExpectOut(Prog& p, const std::string& out) {
  RunResult r = p.Run();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.status, 0);
}

// message is the whole first line, its line end included when it has one.
void ExpectFatal(Prog& p, const std::string& out, const std::string& message) {
  RunResult r = p.Run();
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, message + p.Report());
  EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------
// Encoding and simple instructions
// ---------------------------------------------------------------------------

TEST(InterpEncoding, LongFormsAndConstants) {
  Prog p;
  Code& c = p.main;
  c.a.EmitLong(kOpPushConstant, 0xFFFC);  // the integer -1
  c.a.EmitLong(kOpSimple, kSimpleDup);
  c.a.EmitLong(kOpPush, 0);
  c.L(Value::Int(300));
  c.Print().Print().Print();
  c.a.PushRef(kTrue);
  c.Print();
  c.a.PushRef(MakeChar(0x41));  // $A
  c.Print();
  ExpectOut(p, "300\n-1\n-1\nTRUE\n$A\n");
}

TEST(InterpEncoding, InvalidInstructions) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {{0x08}, "InstructionLoop: invalid instruction 1"},
      {{0x10}, "InstructionLoop: invalid instruction 2"},
      {{0xD0}, "InstructionLoop: invalid instruction 26"},
      {{0xFF, 0x00, 0x00}, "InstructionLoop: invalid instruction 31"},
      {{0x07, 0x00, 0x08}, "InstructionLoop: invalid simple instruction 8"},
      {{0x07, 0x00, 0x07}, "InstructionLoop: pop-handlers not implemented\n"},
      {{0xC8}, "InstructionLoop: new-handlers not implemented\n"},
  };
  for (const Case& k : cases) {
    Prog p;
    p.main.Int(1);
    p.main.a.Bytes(k.bytes);
    p.Fault();
    ExpectFatal(p, "", k.message);
  }
}

TEST(InterpEncoding, PopDupPushSelfAndReturnValue) {
  Prog p;
  Code& c = p.main;
  c.Int(1).Int(2).Pop().a.Dup();
  c.Print().Print();
  c.a.PushSelf();
  c.Sym("tag");
  c.a.GetPath(0);
  c.Print();
  p.partSlots = {{"tag", p.pkg.Symbol("mine")}};
  ExpectOut(p, "1\n1\nmine\n");
}

// ---------------------------------------------------------------------------
// Branches and loops
// ---------------------------------------------------------------------------

TEST(InterpBranch, ConditionalBranchesTestOnlyNil) {
  struct Case {
    uint32_t value;  // an immediate Ref
    bool ifTrue;
    const char* out;
  } cases[] = {
      {IntToRef(0), true, "taken\n"},  {kNil, true, "fell\n"},  {kTrue, true, "taken\n"},
      {IntToRef(0), false, "fell\n"},  {kNil, false, "taken\n"},
  };
  for (const Case& k : cases) {
    Prog p;
    Code& c = p.main;
    auto taken = c.a.NewLabel(), end = c.a.NewLabel();
    c.a.PushRef(k.value);
    if (k.ifTrue) c.a.BranchIfTrue(taken); else c.a.BranchIfFalse(taken);
    c.Lit(p.pkg.Symbol("fell")).Print();
    c.a.Branch(end);
    c.a.Bind(taken);
    c.Lit(p.pkg.Symbol("taken")).Print();
    c.a.Bind(end);
    ExpectOut(p, k.out);
  }
}

// for i := start to limit by incr: sums i into x (slot 5), prints x and i.
Prog ForLoop(int start, int limit, int incr) {
  Prog p;
  Code& c = p.main;
  auto body = c.a.NewLabel(), test = c.a.NewLabel();
  c.Int(0).a.SetVar(5);
  c.Int(start).a.SetVar(6);
  c.Int(incr).a.GetVar(6);
  c.Int(limit);
  c.a.Branch(test);
  c.a.Bind(body);
  c.a.GetVar(5);
  c.a.GetVar(6);
  c.a.FreqFunc(kFqfnAdd);
  c.a.SetVar(5);
  c.Int(incr).a.IncrVar(6);
  c.Int(limit);
  c.a.Bind(test);
  c.a.BranchIfLoopNotDone(body);
  c.a.GetVar(5);
  c.Print();
  c.a.GetVar(6);
  c.Print();
  return p;
}

TEST(InterpBranch, ForLoops) {
  Prog up = ForLoop(1, 10, 1);
  ExpectOut(up, "55\n11\n");
  Prog once = ForLoop(5, 5, 1);  // index 5, limit 5: one turn
  ExpectOut(once, "5\n6\n");
  Prog none = ForLoop(6, 5, 1);
  ExpectOut(none, "0\n6\n");
  Prog down = ForLoop(5, 5, -1);
  ExpectOut(down, "5\n4\n");
  Prog downMany = ForLoop(10, 1, -3);  // 10, 7, 4, 1
  ExpectOut(downMany, "22\n-2\n");
}

TEST(InterpBranch, LoopAndIncrVarErrors) {
  struct Case {
    uint32_t incr, index, limit;
    const char* message;
  } cases[] = {
      {0, 4, 8, "InstructionLoop: branch-if-loop-not-done incr is zero\n"},
      {kNil, 4, 8, "InstructionLoop: branch-if-loop-not-done incr/index/limit is not an integer\n"},
      {4, kTrue, 8, "InstructionLoop: branch-if-loop-not-done incr/index/limit is not an integer\n"},
      {4, 4, kNil, "InstructionLoop: branch-if-loop-not-done incr/index/limit is not an integer\n"},
  };
  for (const Case& k : cases) {
    Prog p;
    auto l = p.main.a.NewLabel();
    p.main.a.Bind(l);
    p.main.a.PushRef(k.incr);
    p.main.a.PushRef(k.index);
    p.main.a.PushRef(k.limit);
    p.main.a.BranchIfLoopNotDone(l);
    p.Fault();
    ExpectFatal(p, "", k.message);
  }
  Prog p;
  p.main.a.PushRef(kNil);
  p.main.a.IncrVar(5);
  p.Fault();
  ExpectFatal(p, "", "InstructionLoop: non-integer operands for incr-var\n");
}

// The step of a counted loop (get-var incr, incr-var index, get-var limit,
// branch-if-loop-not-done) after a turn that spoiled one of its slots: the
// error and the next PC are those of the instruction that meets the value,
// and a turn that spoils nothing goes on as before.
TEST(InterpBranch, LoopStepAfterATurnSpoiledItsSlots) {
  struct Case {
    uint16_t slot;  // 5 index, 6 incr, 7 limit
    uint32_t value;
    bool atIncrVar;  // the error comes from incr-var
    const char* message;
  } cases[] = {
      {7, kNil, false, "InstructionLoop: branch-if-loop-not-done incr/index/limit is not an integer\n"},
      {6, 0, false, "InstructionLoop: branch-if-loop-not-done incr is zero\n"},
      {6, kTrue, true, "InstructionLoop: non-integer operands for incr-var\n"},
      {5, kNil, true, "InstructionLoop: non-integer operands for incr-var\n"},
  };
  for (const Case& k : cases) {
    Prog p;
    Code& c = p.main;
    c.Int(1).a.SetVar(5);
    c.Int(1).a.SetVar(6);
    c.Int(3).a.SetVar(7);
    auto top = c.a.NewLabel(), spoil = c.a.NewLabel(), step = c.a.NewLabel();
    c.a.Bind(top);
    c.a.GetVar(5);
    c.Print();
    // the second turn spoils the slot
    c.a.GetVar(5);
    c.a.PushConstant(8);
    c.a.FreqFunc(kFqfnEqual);
    c.a.BranchIfTrue(spoil);
    c.a.Branch(step);
    c.a.Bind(spoil);
    c.a.PushRef(k.value);
    c.a.SetVar(k.slot);
    c.a.Bind(step);
    c.a.GetVar(6);
    c.a.IncrVar(5);
    if (k.atIncrVar) p.Fault();
    c.a.GetVar(7);
    c.a.BranchIfLoopNotDone(top);
    if (!k.atIncrVar) p.Fault();
    ExpectFatal(p, "1\n2\n", k.message);
  }
}

TEST(InterpBranch, IncrVarWrapsAndKeepsTheIncrement) {
  Prog p;
  Code& c = p.main;
  c.Int(536870911).a.SetVar(5);
  c.Int(1).a.IncrVar(5);
  c.Print().Print();
  ExpectOut(p, "-536870912\n1\n");
}

// ---------------------------------------------------------------------------
// Variables
// ---------------------------------------------------------------------------

TEST(InterpVariables, FindVarOrder) {
  // The receiver is a heap frame {_proto: {x: 1, y: 3}, _parent: {x: 2, y: 4,
  // w: 6}, m: method}; vars holds printDepth. The method's local y hides all.
  Prog p;
  Code m = p.NewCode();
  m.Var("x").Print();        // proto before parent
  m.Var("y").Print();        // the local
  m.Var("w").Print();        // parent
  m.Var("printDepth").Print();  // vars
  m.Int(5).SetVar("x");      // a new slot of the receiver itself
  m.Var("x").Print();
  m.a.PushSelf();
  m.Sym("_proto");
  m.a.GetPath(0);
  m.Sym("x");
  m.a.GetPath(0);
  m.Print();                 // the prototype keeps 1
  m.Int(8).SetVar("w");      // stored into the parent where it was found
  m.a.PushSelf();
  m.Sym("_parent");
  m.a.GetPath(0);
  m.Sym("w");
  m.a.GetPath(0);
  m.Print();
  m.Int(9).SetVar("fresh");  // found nowhere: a new local
  m.Var("fresh").Print();
  m.a.GetVar(3);             // the local y
  m.Print();
  m.a.PushRef(kNil);
  m.a.Return();
  Value method = m.Function(0, {}, {"y"});

  Code& c = p.main;
  Value protoMap = p.pkg.FrameMap({"x", "y"});
  Value parentMap = p.pkg.FrameMap({"x", "y", "w"});
  c.Int(1).Int(3).Lit(protoMap).a.MakeFrame(2);
  c.Int(2).Int(4).Int(6).Lit(parentMap).a.MakeFrame(3);
  c.Lit(method).Lit(p.pkg.FrameMap({"_proto", "_parent", "m"})).a.MakeFrame(3);
  c.a.SetVar(5);
  c.a.GetVar(5);
  c.Sym("m");
  c.a.Send(0);
  c.Pop();
  ExpectOut(p, "1\nNIL\n6\n0\n5\n1\n8\n9\nNIL\n");
}

TEST(InterpVariables, FindVarFailsWithTheName) {
  Prog p;
  p.main.Var("zork");
  p.Fault();
  ExpectFatal(p, "", "InstructionLoop: find-var failed for zork\n");
}

TEST(InterpVariables, GlobalsAndNilSlotsAreFound) {
  Prog p;
  Code& c = p.main;
  c.Var("vars").Sym("g").Int(4);
  c.a.SetPath(0);
  c.Var("g").Print();
  c.Int(6).SetVar("g");  // an existing global is assigned in vars
  c.Var("vars").Sym("g");
  c.a.GetPath(0);
  c.Print();
  c.Var("x").Print();  // a local holding NIL is found
  ExpectOut(p, "4\n6\nNIL\n");
}

TEST(InterpVariables, AssignmentIntoAPackageFrameIsRefused) {
  Prog p;
  p.partSlots = {{"held", Value::Int(1)}};
  p.main.Int(2).SetVar("held");  // found in the receiver, a frame of the package
  p.Fault();
  ExpectFatal(p, "", "SetSlot: read-only\n");
}

TEST(InterpVariables, HeapTooSmallForTheGlobalFrames) {
  Prog p;
  RunResult r = RunQeb({p.Path(), "-H", "48"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "AllocateObject: GC done, still not enough memory\n");
  EXPECT_EQ(r.status, 1);
}

TEST(InterpVariables, GlobalFrames) {
  // vars holds functions, vars (itself) and printDepth 0; functions is empty.
  Prog p;
  Code& c = p.main;
  c.Var("vars").a.FreqFunc(kFqfnLength);
  c.Print();
  c.Var("vars").Sym("vars");
  c.a.GetPath(1);
  c.Var("vars");
  c.a.FreqFunc(kFqfnEqual);
  c.Print();
  c.Var("functions").a.FreqFunc(kFqfnLength);
  c.Print();
  c.Var("vars").Sym("functions");
  c.a.GetPath(1);
  c.Var("functions");
  c.a.FreqFunc(kFqfnEqual);
  c.Print();
  c.Var("vars").Sym("printDepth");
  c.a.GetPath(1);
  c.Print();
  ExpectOut(p, "3\nTRUE\n0\nTRUE\n0\n");
}

// ---------------------------------------------------------------------------
// Calls and the function stack
// ---------------------------------------------------------------------------

TEST(InterpCalls, GlobalFunctionsAndArguments) {
  Prog p;
  Code f = p.NewCode();
  f.a.GetVar(3);
  f.a.GetVar(4);
  f.a.FreqFunc(kFqfnSubtract);  // a - b
  f.a.Return();
  Code& c = p.main;
  c.Define("Diff", f.Function(2, {"a", "b"}));
  c.Int(10).Int(3).Call("Diff", 2).Print();
  Code print = p.NewCode();  // a global Print hides the built-in
  print.Lit(p.pkg.Symbol("hidden")).Call("Write", 1);
  print.a.Return();
  c.Define("Print", print.Function(1, {"v"}));
  c.Int(1).Call("Print", 1).Pop();
  ExpectOut(p, "7\nhidden");
}

TEST(InterpCalls, ReportTwoCallsDeep) {
  Prog p;
  Code g = p.NewCode();
  g.Var("nowhere");
  size_t gPC = g.a.Offset();
  g.a.Return();
  Code f = p.NewCode();
  f.Call("G", 0);
  size_t fPC = f.a.Offset();
  f.a.Return();
  Code& c = p.main;
  c.Define("F", f.Function(0));
  c.Define("G", g.Function(0));
  c.Call("F", 0);
  size_t mainPC = c.a.Offset();
  RunResult r = p.Run();
  EXPECT_EQ(r.err, "InstructionLoop: find-var failed for nowhere\n" +
                       Prog::ReportOf({{"devInstallScript", mainPC}, {"F", fPC}, {"G", gPC}}));
  EXPECT_EQ(r.status, 1);
}

TEST(InterpCalls, SeventeenthActivation) {
  Prog p;
  Code f = p.NewCode();
  f.Call("R", 0);
  size_t fPC = f.a.Offset();
  f.a.Return();
  p.main.Define("R", f.Function(0));
  p.main.Call("R", 0);
  size_t mainPC = p.main.a.Offset();
  std::vector<std::pair<std::string, size_t>> entries = {{"devInstallScript", mainPC}};
  for (int i = 1; i < 16; i++) entries.push_back({"R", fPC});
  RunResult r = p.Run();
  EXPECT_EQ(r.err, "PushFunction: function stack size limit reached\n" + Prog::ReportOf(entries));
  EXPECT_EQ(r.status, 1);
}

TEST(InterpCalls, CallErrors) {
  enum Kind { kNotSymbolCall, kNotSymbolSend, kNotFrame, kNoMethod, kNotFunction,
              kInvokeNotFunction, kWrongCount, kInvokeWrongCount };
  struct Case {
    Kind kind;
    const char* message;
  } cases[] = {
      {kNotSymbolCall, "PushFunction: global function name must be a symbol\n"},
      {kNotSymbolSend, "PushFunction: message name must be a symbol\n"},
      {kNotFrame, "PushFunction: message receiver must be a frame\n"},
      {kNoMethod, "PushFunction: no method missing\n"},
      {kNotFunction, "PushFunction: not a function: Five\n"},
      {kInvokeNotFunction, "PushFunction: not a function: function name unknown\n"},
      {kWrongCount, "PushFunction: wrong number of parameters for One\n"},
      {kInvokeWrongCount, "PushFunction: wrong number of parameters for function name unknown\n"},
  };
  for (const Case& k : cases) {
    Prog p;
    Code one = p.NewCode();
    one.a.GetVar(3);
    one.a.Return();
    Value oneFn = one.Function(1, {"a"});
    Code& c = p.main;
    switch (k.kind) {
      case kNotSymbolCall: c.Int(3).a.Call(0); break;
      case kNotSymbolSend: c.a.PushSelf(); c.Int(3).a.Send(0); break;
      case kNotFrame: c.Int(3).Sym("m").a.Send(0); break;
      case kNoMethod: c.a.PushSelf(); c.Sym("missing").a.Send(0); break;
      case kNotFunction:
        c.Define("Five", Value::Int(5));
        c.Call("Five", 0);
        break;
      case kInvokeNotFunction: c.Int(5).a.Invoke(0); break;
      case kWrongCount: c.Define("One", oneFn); c.Call("One", 0); break;
      case kInvokeWrongCount: c.Lit(oneFn).a.Invoke(0); break;
    }
    p.Fault();
    ExpectFatal(p, "", k.message);
  }
}

TEST(InterpCalls, SendsResendsAndIfDefined) {
  // P holds m and n; the receiver R {_proto: P, m: ...} overrides m, which
  // resends to P's m with the same receiver; n is found in P (implementor P).
  Prog p;
  Code pm = p.NewCode();
  pm.Lit(p.pkg.Symbol("P.m")).Print();
  pm.a.PushSelf();
  pm.Sym("tag");
  pm.a.GetPath(0);
  pm.Print();
  pm.a.PushRef(kNil);
  pm.a.Return();
  Code rm = p.NewCode();
  rm.Lit(p.pkg.Symbol("R.m")).Print();
  rm.Sym("m").a.Resend(0);
  rm.Pop();
  rm.Sym("nothing").a.ResendIfDefined(0);
  rm.Print();
  rm.Int(1);
  rm.a.PushSelf();
  rm.Sym("gone").a.SendIfDefined(1);
  rm.a.Return();
  Value P = p.pkg.Frame({{"m", pm.Function(0)}, {"tag", p.pkg.Symbol("fromP")}});
  Value R = p.pkg.Frame({{"_proto", P}, {"m", rm.Function(0)}, {"tag", p.pkg.Symbol("fromR")}});
  Code& c = p.main;
  // send-if-defined pops arguments, receiver and name, pushes NIL
  c.Int(1).Int(2).Lit(R).Sym("absent").a.SendIfDefined(2);
  c.Print();
  c.Lit(R).Sym("m").a.Send(0);
  c.Print();
  ExpectOut(p, "NIL\nR.m\nP.m\nfromR\nNIL\nNIL\n");
}

TEST(InterpCalls, ClosuresOutliveTheirActivation) {
  // Make(k) returns func() k + 1 with k captured; the closure runs after
  // Make returned and after garbage collections.
  Prog p;
  Code inner = p.NewCode();
  inner.Var("k").Int(1);
  inner.a.FreqFunc(kFqfnAdd);
  inner.a.Return();
  Code make = p.NewCode();
  make.Lit(inner.Function(0));
  make.a.SetLexScope();
  make.a.Return();
  Code& c = p.main;
  c.Define("Make", make.Function(1, {"k"}));
  c.Int(41).Call("Make", 1).a.SetVar(5);
  c.Int(1).Call("Make", 1).a.SetVar(6);
  for (int i = 0; i < 40; i++) c.Int(100).Lit(p.pkg.Symbol("junk")).a.MakeArray(0xFFFF), c.Pop();
  c.a.GetVar(5);
  c.a.Invoke(0);
  c.Print();
  c.a.GetVar(6);
  c.a.Invoke(0);
  c.Print();
  ExpectOut(p, "42\n2\n");
}

TEST(InterpCalls, RefStackOverflow) {
  Prog p;
  for (int i = 0; i < 32; i++) p.main.Int(i);
  p.Fault();
  p.main.Int(32);
  p.Fault();
  ExpectFatal(p, "", "PushRef: Ref stack overflow\n");
}

// ---------------------------------------------------------------------------
// Frames, arrays and paths
// ---------------------------------------------------------------------------

TEST(InterpPaths, GetPath) {
  Prog p;
  Value inner = p.pkg.Frame({{"b", Value::Int(3)}});
  Value items = p.pkg.Array(p.pkg.Symbol("array"), {Value::Int(10), Value::Int(20)});
  Value proto = p.pkg.Frame({{"a", Value::Int(9)}});
  Value obj = p.pkg.Frame({{"a", inner}, {"items", items}, {"n", Value::Nil()}});
  Value child = p.pkg.Frame({{"_proto", proto}});
  Code& c = p.main;
  auto path = [&](std::vector<Value> steps) {
    return p.pkg.Array(p.pkg.Symbol("pathExpr"), steps);
  };
  c.Lit(obj).Lit(path({p.pkg.Symbol("a"), p.pkg.Symbol("b")})).a.GetPath(1);
  c.Print();
  c.Lit(obj).Lit(path({p.pkg.Symbol("items"), Value::Int(1)})).a.GetPath(1);
  c.Print();
  c.Lit(child).Sym("a").a.GetPath(1);
  c.Print();
  c.Lit(obj).Lit(path({p.pkg.Symbol("n"), p.pkg.Symbol("b")})).a.GetPath(0);
  c.Print();
  c.Lit(obj).Lit(path({})).a.GetPath(0);
  c.Sym("n");
  c.a.GetPath(1);
  c.Print();
  c.Lit(obj).Lit(path({p.pkg.Symbol("n"), p.pkg.Symbol("b")})).a.GetPath(1);
  p.Fault();
  ExpectFatal(p, "3\n20\n9\nNIL\nNIL\n", "DoPathIteration: B equals 1 and object is nil\n");
}

TEST(InterpPaths, PathErrors) {
  Prog base;
  struct Case {
    int kind;
    const char* message;
  } cases[] = {
      {0, "InsGetPath: object must be array or frame\n"},
      {1, "DoPathIteration: path expression element is not symbol or integer\n"},
      {2, "Aref: array index out of bounds\n"},
      {3, "InsSetPath: object must be array or frame\n"},
      {4, "InsSetPath: read-only\n"},
      {5, "InsSetPath: path expression arrays not implemented yet\n"},
      {6, "SetSlotOrArrayElement: expected array & integer or frame & symbol\n"},
      {7, "SetSlotOrArrayElement: array index out of bounds\n"},
      {8, "SetSlotOrArrayElement: array index out of bounds\n"},
  };
  for (const Case& k : cases) {
    Prog p;
    Code& c = p.main;
    Value arr = p.pkg.Array(Value::Nil(), {Value::Int(10), Value::Int(20)});
    switch (k.kind) {
      case 0: c.a.PushRef(kNil); c.Sym("a"); c.a.GetPath(0); break;
      case 1: c.a.PushSelf(); c.a.PushRef(kTrue); c.a.GetPath(0); break;
      case 2: c.Lit(arr).Int(2); c.a.GetPath(0); break;
      case 3: c.Int(1).Sym("a").Int(2); c.a.SetPath(0); break;
      case 4: c.a.PushSelf(); c.Sym("a").Int(2); c.a.SetPath(0); break;
      case 5:
        c.Int(1).Int(2).Lit(Value::Nil()).a.MakeArray(2);
        c.a.Dup();
        c.Int(2);
        c.a.SetPath(0);
        break;
      case 6: c.Int(1).Int(2).Lit(Value::Nil()).a.MakeArray(2); c.Sym("a").Int(2); c.a.SetPath(0); break;
      case 7: c.Int(1).Int(2).Lit(Value::Nil()).a.MakeArray(2); c.Int(2).Int(2); c.a.SetPath(0); break;
      case 8: c.Int(1).Int(2).Lit(Value::Nil()).a.MakeArray(2); c.Int(-1).Int(2); c.a.SetPath(0); break;
    }
    p.Fault();
    ExpectFatal(p, "", k.message);
  }
}

TEST(InterpPaths, SetPathAndBuilders) {
  Prog p;
  Code& c = p.main;
  Value map = p.pkg.FrameMap({"a", "b"});
  c.Int(1).Int(2).Lit(map).a.MakeFrame(2);
  c.a.SetVar(5);
  c.a.GetVar(5);
  c.Sym("c").Int(3);
  c.a.SetPath(1);  // adds c and pushes 3
  c.Print();
  c.a.GetVar(5);
  c.Sym("a").Int(7);
  c.a.SetPath(0);  // pushes nothing
  for (const char* tag : {"a", "b", "c"}) {
    c.a.GetVar(5);
    c.Sym(tag);
    c.a.GetPath(1);
    c.Print();
  }
  c.Int(1).Int(2).Lit(Value::Nil()).a.MakeArray(2);
  c.a.SetVar(6);
  c.a.GetVar(6);
  c.Int(0).Int(5);
  c.a.SetPath(0);
  c.a.GetVar(6);
  c.Print();
  c.Int(3).Sym("point").a.MakeArray(0xFFFF);
  c.Print();
  c.Sym("empty").a.MakeArray(0);
  c.Print();
  c.Lit(p.pkg.FrameMap({})).a.MakeFrame(0);
  c.a.FreqFunc(kFqfnLength);
  c.Print();
  ExpectOut(p, "3\n7\n2\n3\n[5, 2]\n[point: NIL, NIL, NIL]\n[empty: ]\n0\n");
}

TEST(InterpPaths, BuilderErrors) {
  struct Case {
    std::vector<std::string> tags;
    const char* message;
  } cases[] = {
      {{"a", "b", "c"}, "InsMakeFrame: frame map larger than frame; not implemented\n"},
      {{"a"}, "InsMakeFrame: frame map larger than frame; not implemented\n"},
  };
  for (const Case& k : cases) {
    Prog p;
    p.main.Int(1).Int(2).Lit(p.pkg.FrameMap(k.tags)).a.MakeFrame(2);
    p.Fault();
    ExpectFatal(p, "", k.message);
  }
  Prog p;
  p.main.Int(-1).Sym("c").a.MakeArray(0xFFFF);
  p.Fault();
  ExpectFatal(p, "", "InsMakeArray: array size must be a non-negative integer\n");
}

// ---------------------------------------------------------------------------
// Iteration
// ---------------------------------------------------------------------------

// foreach tag, value in obj: Write tag, value.
void Foreach(Prog& p, Value obj) {
  Code& c = p.main;
  auto test = c.a.NewLabel(), end = c.a.NewLabel();
  c.Lit(obj).a.PushRef(kNil);
  c.a.FreqFunc(kFqfnNewIterator);
  c.a.SetVar(5);
  c.a.Bind(test);
  c.a.GetVar(5);
  c.a.IterDone();
  c.a.BranchIfTrue(end);
  for (int i = 0; i < 2; i++) {
    c.a.GetVar(5);
    c.Int(i);
    c.a.GetPath(0);
    c.Call("Write", 1).Pop();
    c.Lit(p.pkg.String(" ")).Call("Write", 1).Pop();
  }
  c.a.GetVar(5);
  c.a.IterNext();
  c.a.Branch(test);
  c.a.Bind(end);
  c.a.GetVar(5);
  c.Int(1);
  c.a.GetPath(0);
  c.Print();  // the value element after the end
}

TEST(InterpIteration, ArraysAndFramesWithSupermaps) {
  Prog a;
  Foreach(a, a.pkg.Array(Value::Nil(), {Value::Int(10), Value::Int(20)}));
  ExpectOut(a, "0 10 1 20 20\n");
  Prog e;
  Foreach(e, e.pkg.Array(Value::Nil(), {}));
  ExpectOut(e, "NIL\n");
  Prog f;
  Value super = f.pkg.FrameMap({"a", "b"});
  Value map = f.pkg.FrameMap({"c"}, super);
  Foreach(f, f.pkg.FrameWithMap(map, {Value::Int(1), Value::Int(2), Value::Int(3)}));
  ExpectOut(f, "c 3 a 1 b 2 2\n");
}

// ---------------------------------------------------------------------------
// Install and remove scripts
// ---------------------------------------------------------------------------

// A package whose scripts write "<name>+" on install and "<name>-" on remove.
std::string OrderPackage(const std::string& name, bool withRemove) {
  Package pkg;
  Code in{&pkg};
  in.Lit(pkg.String(name + "+")).Call("Write", 1);
  in.a.Return();
  Code out{&pkg};
  out.Lit(pkg.String(name + "-")).Call("Write", 1);
  out.a.Return();
  std::vector<std::pair<std::string, Value>> slots = {
      {"devInstallScript", in.Function(2, {"partFrame", "scriptFrame"})}};
  if (withRemove) slots.push_back({"devRemoveScript", out.Function(1, {"scriptFrame"})});
  return WritePackage(pkg, pkg.Frame(slots), name + ".pkg");
}

TEST(InterpScripts, InstallAndRemoveOrder) {
  RunResult r = RunQeb({OrderPackage("p1", true), OrderPackage("p2", false), OrderPackage("p3", true)});
  EXPECT_EQ(r.out, "p1+p2+p3+p3-p1-");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(InterpScripts, ScriptFrameSurvivesCollections) {
  Package pkg;
  Code in{&pkg};
  in.a.GetVar(4);
  in.Lit(pkg.Symbol("kept")).Lit(pkg.String("from install"));
  in.a.SetPath(0);
  in.Var("Garbage").a.Invoke(0);
  in.a.Return();
  Code garbage{&pkg};  // allocations that force collections in a small heap
  auto loop = garbage.a.NewLabel();
  garbage.Int(0).a.SetVar(3);
  garbage.a.Bind(loop);
  garbage.Int(50).Lit(Value::Nil()).a.MakeArray(0xFFFF);
  garbage.Pop();
  garbage.Int(1).a.IncrVar(3);
  garbage.Int(200).a.BranchIfLoopNotDone(loop);
  garbage.a.PushRef(kNil);
  garbage.a.Return();
  Code out{&pkg};
  out.Var("Garbage").a.Invoke(0);
  out.Pop();
  out.a.GetVar(3);
  out.Lit(pkg.Symbol("kept"));
  out.a.GetPath(1);
  out.Print();
  out.a.Return();
  Value part = pkg.Frame({{"devInstallScript", in.Function(2, {"partFrame", "scriptFrame"})},
                          {"devRemoveScript", out.Function(1, {"scriptFrame"})},
                          {"Garbage", garbage.Function(0, {}, {"i"})}});
  std::string first = WritePackage(pkg, part, "keep.pkg");
  RunResult r = RunQeb({first, OrderPackage("other", true)});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "other+other-\"from install\"\n");
  EXPECT_EQ(r.status, 0);
}

TEST(InterpScripts, TheFormAndItsErrors) {
  struct Case {
    int kind;
    std::string out, err;
    int status;
  } cases[] = {
      {0, "form\nscript\n", "", 0},  // theForm inherits _QEBInstallScript, then the remove
      {1, "", "PushFunction: no method devInstallScript\n", 1},  // theForm NIL counts as absent
      {2, "", "PushFunction: no method _QEBInstallScript\n", 1},
      {3, "", "PushFunction: message receiver must be a frame\n", 1},
      {4, "", "PushFunction: wrong number of parameters for devInstallScript\n", 1},
      {5, "", "PushFunction: wrong number of parameters for devRemoveScript\n", 1},
  };
  for (const Case& k : cases) {
    Package pkg;
    Code inst{&pkg};
    inst.a.PushSelf();
    inst.Lit(pkg.Symbol("name"));
    inst.a.GetPath(0);
    inst.Print();
    inst.a.Return();
    Code rem{&pkg};
    rem.a.GetVar(3);
    rem.Lit(pkg.Symbol("marker"));
    rem.a.GetPath(0);
    rem.Print();
    rem.a.Return();
    Code keep{&pkg};  // stores the marker into the script frame
    keep.a.GetVar(3);
    keep.Lit(pkg.Symbol("marker")).Lit(pkg.Symbol("script"));
    keep.a.SetPath(0);
    keep.a.Return();
    std::vector<std::pair<std::string, Value>> slots;
    switch (k.kind) {
      case 0: {
        Code both{&pkg};
        both.a.PushSelf();
        both.Lit(pkg.Symbol("name"));
        both.a.GetPath(0);
        both.Print();
        both.a.GetVar(3);
        both.Lit(pkg.Symbol("marker")).Lit(pkg.Symbol("script"));
        both.a.SetPath(0);
        both.a.Return();
        Value proto = pkg.Frame({{"_QEBInstallScript", both.Function(1, {"s"})}});
        Value form = pkg.Frame({{"_proto", proto}, {"name", pkg.Symbol("form")},
                                {"_QEBRemoveScript", rem.Function(1, {"s"})}});
        slots = {{"theForm", form}, {"devInstallScript", inst.Function(2)}};
        break;
      }
      case 1: slots = {{"theForm", Value::Nil()}}; break;
      case 2: slots = {{"theForm", pkg.Frame({{"x", Value::Int(1)}})}}; break;
      case 3: slots = {{"theForm", Value::Int(3)}}; break;
      case 4: slots = {{"devInstallScript", inst.Function(1)}}; break;
      case 5:
        slots = {{"devInstallScript", inst.Function(2)}, {"devRemoveScript", rem.Function(2)},
                 {"name", pkg.Symbol("n")}};
        break;
    }
    RunResult r = RunQeb({WritePackage(pkg, pkg.Frame(slots))});
    if (k.kind == 5) {
      EXPECT_EQ(r.out, "n\n");
    } else {
      EXPECT_EQ(r.out, k.out) << k.kind;
    }
    EXPECT_EQ(r.err, k.err) << k.kind;
    EXPECT_EQ(r.status, k.status) << k.kind;
  }
}

// ---------------------------------------------------------------------------
// Malformed bytecode and objects
// ---------------------------------------------------------------------------

TEST(InterpMalformed, BytecodeOutOfBounds) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t pc;  // the next PC in the report
    const char* message;
  } cases[] = {
      {{}, 0, "InstructionLoop: PC past the end of the instructions\n"},  // no return
      {{0x1F, 0x00}, 0, "InstructionLoop: PC past the end of the instructions\n"},  // cut operand
      {{0x1E}, 1, "InstructionLoop: literal index out of range\n"},
      {{0x76}, 1, "InstructionLoop: literal index out of range\n"},
      {{0xAE}, 1, "InstructionLoop: literal index out of range\n"},
      {{0x7F, 0x01, 0x00}, 3, "InstructionLoop: argument frame slot out of range\n"},
      {{0x22, 0xA7, 0x01, 0x00}, 4, "InstructionLoop: argument frame slot out of range\n"},
      {{0x22, 0xB7, 0x01, 0x00}, 4, "InstructionLoop: argument frame slot out of range\n"},
      {{0x00}, 1, "PopRef: Ref stack underflow\n"},
      {{0x01}, 1, "PopRef: Ref stack underflow\n"},
      {{0x60}, 1, "PopRef: Ref stack underflow\n"},
      {{0x22, 0xB8}, 2, "PopRef: Ref stack underflow\n"},
  };
  for (const Case& k : cases) {
    Prog p;
    p.main.a.Bytes(k.bytes);
    RunResult r = RunQeb({p.Path("test.pkg", false)});
    EXPECT_EQ(r.err, std::string(k.message) + Prog::ReportOf({{"devInstallScript", k.pc}}))
        << int(k.bytes.empty() ? -1 : k.bytes[0]);
    EXPECT_EQ(r.status, 1);
  }
}

TEST(InterpMalformed, FindAndSetVarOnEmptyStackAndNonSymbolNames) {
  Prog p;
  p.main.SetVar("x");
  p.Fault();
  ExpectFatal(p, "", "PopRef: Ref stack underflow\n");
  Prog q;
  q.main.a.FindVar(q.main.L(Value::Int(3)));
  q.Fault();
  ExpectFatal(q, "", "InstructionLoop: variable name must be a symbol\n");
}

TEST(InterpMalformed, FunctionObjects) {
  struct Case {
    int kind;
  } cases[] = {{1}, {2}, {3}, {4}};
  for (const Case& k : cases) {
    Prog p;
    Code f = p.NewCode();
    f.a.PushRef(kNil);
    f.a.Return();
    Value fn = f.Function(0);
    switch (k.kind) {
      case 1: p.pkg.SetSlot(fn, 1, Value::Int(1)); break;     // instructions not binary
      case 2: p.pkg.SetSlot(fn, 2, Value::Int(1)); break;     // literals neither array nor NIL
      case 3: p.pkg.SetSlot(fn, 3, Value::Nil()); break;      // no argument frame template
      case 4: p.pkg.SetSlot(fn, 4, Value::Nil()); break;      // numArgs not an integer
    }
    p.main.Lit(fn).a.Invoke(0);
    p.Fault();
    ExpectFatal(p, "", "PushFunction: malformed function object function name unknown\n");
  }
}

TEST(InterpMalformed, RootAndPartFrame) {
  Package pkg;
  Value notFrame = pkg.Array(Value::Nil(), {Value::Int(1)});
  RunResult r = RunQeb({WritePackage(pkg, notFrame, "array.pkg")});
  EXPECT_EQ(r.err, "StartInstallScript: package part frame is not a frame\n");
  EXPECT_EQ(r.status, 1);
}

TEST(InterpMalformed, OddLinksEndChainsAndCyclesAreBounded) {
  // _proto holding an integer, a magic pointer or an array ends the chain as
  // NIL does; a _proto cycle ends with a fatal error instead of a hang.
  for (int kind = 0; kind < 3; kind++) {
    Prog p;
    Value link = kind == 0 ? Value::Int(4) : kind == 1 ? Value::Magic(12)
                                                       : p.pkg.Array(Value::Nil(), {});
    Value parent = p.pkg.Frame({{"w", Value::Int(6)}});
    p.partSlots = {{"_proto", link}, {"_parent", parent}};
    p.main.Var("w").Print();
    p.main.a.PushSelf();
    p.main.Sym("q");
    p.main.a.GetPath(0);
    p.main.Print();
    ExpectOut(p, "6\nNIL\n");
  }
  Prog p;
  Value a = p.pkg.Frame({{"_proto", Value::Nil()}});
  p.pkg.SetSlot(a, 0, a);
  p.partSlots = {{"_proto", a}};
  p.main.Var("w");
  p.Fault();
  ExpectFatal(p, "", "FindVariable: inheritance chain too long (cyclic?)\n");
}

}  // namespace
