// End-to-end tests of the machine at the edges of its stacks and of a call:
// the Ref-stack entries that each search takes while it makes its link
// symbols (the fewest waiting Refs that pass and one more that fails), the
// report of a call that fails while it is set up, the Ref NoResult as a
// value that a primitive or built-in returns, and the order in which
// primitives and builders on too short a Ref stack meet their first error.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "support/run.h"

namespace {

using pkgbuild::Assembler;
using pkgbuild::FunctionSpec;
using pkgbuild::Package;
using pkgbuild::Value;

const char kOverflow[] = "PushRef: Ref stack overflow\n";
const char kUnderflow[] = "PopRef: Ref stack underflow\n";
const char kNoMemory[] = "AllocateObject: GC done, still not enough memory\n";

// One function under construction, with its literals.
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
  Code& Sym(const char* name) { a.Push(S(name)); return *this; }
  Code& Call(const char* fn, int n) { Sym(fn); a.Call(uint16_t(n)); return *this; }
  Code& Print() { Call("Print", 1); a.Pop(); return *this; }
  // n Refs waiting on the Ref stack, and their removal.
  Code& Int(int n) { a.PushConstant(int16_t(n * 4)); return *this; }
  Code& Wait(int n) { for (int i = 0; i < n; i++) Int(1); return *this; }
  Code& Drop(int n) { for (int i = 0; i < n; i++) a.Pop(); return *this; }
  // Three arrays of 4000 bytes made and dropped: the heap of 8192 bytes
  // collects, and the symbols made at run time are gone.
  Code& Collect() {
    for (int i = 0; i < 3; i++) {
      Int(1000);
      a.PushRef(0x2);
      a.MakeArray(0xFFFF);
      a.Pop();
    }
    return *this;
  }
  Value Function(int numArgs, std::vector<std::string> args, std::vector<std::string> locals = {}) {
    FunctionSpec spec;
    spec.instructions = a.Finish();
    spec.literals = lits;
    spec.numArgs = numArgs;
    spec.argNames = std::move(args);
    spec.localNames = std::move(locals);
    return pkg->Function(spec);
  }
  // The install script (locals x, y: get-var 5, 6), returning NIL.
  Value Script(std::vector<std::string> locals = {"x", "y"}) {
    a.PushRef(0x2);
    a.Return();
    return Function(2, {"partFrame", "scriptFrame"}, std::move(locals));
  }
};

std::string Report(const std::vector<std::pair<std::string, size_t>>& entries) {
  std::string s = "\nFunction stack:\n";
  char line[128];
  for (size_t i = 0; i < entries.size(); i++) {
    snprintf(line, sizeof line, "%zu: %s (next PC = 0x%zX)\n", i, entries[i].first.c_str(),
             entries[i].second);
    s += line;
  }
  return s;
}

void ExpectRun(const RunResult& r, const std::string& out, const std::string& err, int status) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, status);
}

// ---------------------------------------------------------------------------
// The Ref stack inside lookups
// ---------------------------------------------------------------------------

// One search at a depth: `waiting` Refs lie on the Ref stack when the
// instructions of `op` start, and op leaves its result on top. The search
// runs either with the link symbols made a moment before (a search of the
// same kind runs first), or just after a collection has freed them, so that
// it makes them again. The most that pass is where the search's shelter
// reaches 32: its frame and name (and an assignment's value), and _proto
// while _parent is made.
struct LookupCase {
  const char* what;
  int most;  // the most waiting Refs with which op passes
  std::function<void(Code&)> op;
  std::string out;  // what the result prints as
  bool inMethod = false;  // op runs in the method m, reached by a send
};

// The part frame: the install script, and a method m in it whose _proto
// holds another m (for resend).
struct LookupProgram {
  Package pkg;
  size_t faultPC = 0, sendPC = 0;

  std::string Path(const LookupCase& c, bool collect, int waiting) {
    Code script{&pkg}, method{&pkg};
    Code& body = c.inMethod ? method : script;
    if (collect) {
      body.Collect();
    } else {
      c.op(body);  // the link symbols are made here
      body.a.Pop();
    }
    body.Wait(waiting);
    c.op(body);
    faultPC = body.a.Offset();
    body.a.SetVar(5);  // local x
    body.Drop(waiting);
    body.a.GetVar(5);
    if (c.inMethod) {
      body.a.Return();
      script.a.PushSelf();
      script.Sym("m");
      script.a.Send(0);
      sendPC = script.a.Offset();
      script.Print();
    } else {
      script.Print();
    }
    Code proto{&pkg};
    proto.Int(7);
    proto.a.Return();
    Value seven = proto.Function(0, {});
    Value m = c.inMethod ? method.Function(0, {}, {"p", "q", "x"}) : seven;
    Value protoFrame = pkg.Frame({{"m", seven}});
    Value part = pkg.Frame({{"devInstallScript", script.Script()}, {"m", m}, {"_proto", protoFrame},
                            {"a", Value::Int(3)}});
    return WritePackage(pkg, part);
  }
};

TEST(EdgesRefStack, LookupsTakeTheirShelterAtTheirDepth) {
  auto pathArray = [](Code& c) {
    c.a.GetVar(3);  // partFrame
    c.Lit(c.pkg->Array(Value::Nil(), {c.pkg->Symbol("a")}));
  };
  const LookupCase cases[] = {
      {"find-var of a local", 30, [](Code& c) { c.a.FindVar(c.S("scriptFrame")); }, "<frame>\n"},
      {"find-var of a receiver slot", 29, [](Code& c) { c.a.FindVar(c.S("a")); }, "3\n"},
      {"find-var of a global", 29, [](Code& c) { c.a.FindVar(c.S("printDepth")); }, "0\n"},
      {"find-and-set-var of a global", 26,
       [](Code& c) {
         c.a.GetVar(6);  // the result, below the assigned value
         c.Int(4);
         c.a.FindAndSetVar(c.S("printDepth"));
       },
       "NIL\n"},
      {"send", 29,
       [](Code& c) {
         c.a.GetVar(3);
         c.Sym("m");
         c.a.Send(0);
       },
       "7\n"},
      {"send-if-defined without a method", 29,
       [](Code& c) {
         c.a.GetVar(3);
         c.Sym("none");
         c.a.SendIfDefined(0);
       },
       "NIL\n"},
      {"get-path along a path array", 29,
       [&](Code& c) {
         pathArray(c);
         c.a.GetPath(1);
       },
       "3\n"},
      {"has-path along a path array", 29,
       [&](Code& c) {
         pathArray(c);
         c.a.FreqFunc(kFqfnHasPath);
       },
       "TRUE\n"},
      {"resend", 30,
       [](Code& c) {
         c.Sym("m");
         c.a.Resend(0);
       },
       "7\n", true},
  };
  for (const LookupCase& c : cases) {
    for (bool collect : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (collect ? ", links made after a collection" : ", links remembered"));
      {
        LookupProgram p;
        ExpectRun(RunQeb({p.Path(c, collect, c.most)}), c.out, "", 0);
      }
      LookupProgram p;
      std::string path = p.Path(c, collect, c.most + 1);
      std::vector<std::pair<std::string, size_t>> entries = {{"devInstallScript", p.faultPC}};
      if (c.inMethod) entries = {{"devInstallScript", p.sendPC}, {"m", p.faultPC}};
      ExpectRun(RunQeb({path}), "", kOverflow + Report(entries), 1);
    }
  }
}

// stringer pushes the name Stringer above its operand and calls the global
// Stringer (here Length of its argument), once at the bottom of the stack
// and then with 30 Refs waiting, which fit, or 31, where the push fails.
TEST(EdgesRefStack, StringerPushesItsNameAtItsDepth) {
  for (int waiting : {30, 31}) {
    SCOPED_TRACE(waiting);
    Package pkg;
    Code length{&pkg}, c{&pkg};
    length.a.GetVar(3);
    length.a.FreqFunc(kFqfnLength);
    length.a.Return();
    c.a.FindVar(c.S("functions"));
    c.Sym("Stringer");
    c.Lit(length.Function(1, {"parts"}));
    c.a.SetPath(0);
    Value parts = pkg.Array(Value::Nil(), {Value::Int(1), Value::Int(2)});
    c.Lit(parts);
    c.a.FreqFunc(kFqfnStringer);
    c.Print();
    c.Wait(waiting);
    c.Lit(parts);
    c.a.FreqFunc(kFqfnStringer);
    size_t pc = c.a.Offset();
    c.a.SetVar(5);
    c.Drop(waiting);
    c.a.GetVar(5);
    c.Print();
    RunResult r = RunQeb({WritePackage(pkg, pkg.Frame({{"devInstallScript", c.Script()}}))});
    if (waiting == 30)
      ExpectRun(r, "2\n2\n", "", 0);
    else
      ExpectRun(r, "2\n", kOverflow + Report({{"devInstallScript", pc}}), 1);
  }
}

// Searches that make no link symbol push nothing: an assignment to a local
// (found by position along slot 0) with the stack full, and GetVariable at
// the depth where its arguments have just fit.
TEST(EdgesRefStack, SearchesWithoutShelterAtAFullStack) {
  for (bool collect : {false, true}) {
    SCOPED_TRACE(collect ? "after a collection" : "links remembered");
    Package pkg;
    Code c{&pkg};
    if (collect) c.Collect();
    c.Wait(31);
    c.Int(9);  // the 32nd Ref
    c.a.FindAndSetVar(c.S("x"));
    c.Drop(2);
    c.a.GetVar(4);  // 29 waiting, then scriptFrame, the name and GetVariable
    c.Sym("missing");
    c.Call("GetVariable", 2);  // which pops all 3 and takes 3 for its search
    c.a.SetVar(6);
    c.Drop(29);
    c.a.GetVar(5);
    c.Print();
    c.a.GetVar(6);
    c.Print();
    ExpectRun(RunQeb({WritePackage(pkg, pkg.Frame({{"devInstallScript", c.Script()}}))}), "9\nNIL\n", "",
              0);
  }
}

// The nested calls that ordinary compiled code makes: 30 arguments wait
// while the innermost reads a local, and 31 do not fit.
TEST(EdgesRefStack, NestedCallsOfCompiledCode) {
  for (int n : {30, 31}) {
    SCOPED_TRACE(n);
    std::string e = "g";
    for (int i = 0; i < n; i++) e = "Add(1, " + e + ")";
    std::string dir = TempDir();
    std::string src = dir + "/nest.ns", pkg = dir + "/nest.pkg";
    FILE* f = fopen(src.c_str(), "w");
    fprintf(f, "functions.Add := func(a, b) a + b;\ng := 0;\nPrint(%s);\n", e.c_str());
    fclose(f);
    std::string qeb = QEB_BINARY;
    RunResult c = RunProgram(qeb.substr(0, qeb.rfind('/') + 1) + "nsc", {"-o", pkg, src});
    ASSERT_EQ(c.status, 0) << c.err;
    RunResult r = RunQeb({pkg});
    if (n == 30) {
      ExpectRun(r, "30\n", "", 0);
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.substr(0, sizeof kOverflow - 1), kOverflow);
      EXPECT_NE(r.err.find("0: devInstallScript (next PC = "), std::string::npos) << r.err;
      EXPECT_EQ(r.status, 1);
    }
  }
}

// ---------------------------------------------------------------------------
// A call that fails while it is set up
// ---------------------------------------------------------------------------

// A function whose argument frame (3000 locals, 12 000 bytes) cannot be
// copied into a heap of 8192 bytes.
Value HugeFrameFunction(Package& pkg, int numArgs, std::vector<std::string> args) {
  Code c{&pkg};
  c.a.PushRef(0x2);
  c.a.Return();
  std::vector<std::string> locals;
  for (int i = 0; i < 3000; i++) locals.push_back("v" + std::to_string(i));
  return c.Function(numArgs, std::move(args), std::move(locals));
}

// The copy of the argument frame runs out of memory: the report ends with
// the activations that were running before the call, none for a script's
// own send. (A Ref-stack overflow in a send's or a resend's method lookup
// is reported the same way; see the lookups above.)
TEST(EdgesCallSetUp, ArgumentFrameThatDoesNotFit) {
  enum Kind { kCall, kInvoke, kSend, kInstall, kRemove };
  const struct {
    const char* what;
    Kind kind;
  } cases[] = {{"call by name", kCall}, {"invoke", kInvoke}, {"send", kSend},
               {"the install script's send", kInstall}, {"the remove script's send", kRemove}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Package pkg;
    Code main{&pkg};
    Value huge = HugeFrameFunction(pkg, 0, {});
    switch (c.kind) {
      case kCall:
        main.a.FindVar(main.S("functions"));
        main.Sym("F").Lit(huge);
        main.a.SetPath(0);
        main.Call("F", 0);
        break;
      case kInvoke:
        main.Lit(huge);
        main.a.Invoke(0);
        break;
      case kSend:
        main.a.PushSelf();
        main.Sym("m");
        main.a.Send(0);
        break;
      default:
        main.Lit(pkg.String("in")).Print();
    }
    size_t pc = main.a.Offset();
    Value script = c.kind == kInstall ? HugeFrameFunction(pkg, 2, {"partFrame", "scriptFrame"})
                                      : main.Script();
    std::vector<std::pair<std::string, Value>> slots = {{"devInstallScript", script}, {"m", huge}};
    if (c.kind == kRemove) slots.push_back({"devRemoveScript", HugeFrameFunction(pkg, 1, {"scriptFrame"})});
    RunResult r = RunQeb({WritePackage(pkg, pkg.Frame(slots))});
    if (c.kind >= kInstall)
      ExpectRun(r, c.kind == kRemove ? "\"in\"\n" : "", kNoMemory, 1);
    else
      ExpectRun(r, "", kNoMemory + Report({{"devInstallScript", pc}}), 1);
  }
}

// ---------------------------------------------------------------------------
// NoResult as a value
// ---------------------------------------------------------------------------

// A primitive or built-in whose result is the Ref 0xFFFFFFFF (a magic pointer
// that a package can hold) pushes nothing: the 7 below it becomes Print's
// argument. Had it been pushed, Print would show the magic pointer, which
// has no text, and a bare line end.
TEST(EdgesNoResult, PushesNothingAsAResult) {
  const Value kNoResult = Value::Magic(0x3FFFFFFF);
  const struct {
    const char* what;
    std::function<void(Code&)> expr;
  } cases[] = {
      {"aref of a package array",
       [&](Code& c) {
         c.Lit(c.pkg->Array(Value::Nil(), {Value::Int(1), kNoResult})).Int(1);
         c.a.FreqFunc(kFqfnAref);
       }},
      {"aref of a heap array",
       [&](Code& c) {
         c.Lit(c.pkg->Array(Value::Nil(), {kNoResult}));
         c.a.FreqFunc(kFqfnClone);
         c.Int(0);
         c.a.FreqFunc(kFqfnAref);
       }},
      {"set-aref of it",
       [&](Code& c) {
         c.Lit(c.pkg->Array(Value::Nil(), {Value::Nil()}));
         c.a.FreqFunc(kFqfnClone);
         c.Int(0).Lit(kNoResult);
         c.a.FreqFunc(kFqfnSetAref);
       }},
      {"clone of it",
       [&](Code& c) {
         c.Lit(kNoResult);
         c.a.FreqFunc(kFqfnClone);
       }},
      {"class-of an array of that class",
       [&](Code& c) {
         c.Lit(c.pkg->Array(kNoResult, {}));
         c.a.FreqFunc(kFqfnClassOf);
       }},
      {"GetSlot",
       [&](Code& c) {
         c.Lit(c.pkg->Frame({{"s", kNoResult}})).Sym("s").Call("GetSlot", 2);
       }},
      {"GetVariable",
       [&](Code& c) {
         c.Lit(c.pkg->Frame({{"_proto", c.pkg->Frame({{"s", kNoResult}})}})).Sym("s").Call("GetVariable", 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Package pkg;
    Code main{&pkg};
    main.Int(7);
    c.expr(main);
    main.Print();
    ExpectRun(RunQeb({WritePackage(pkg, pkg.Frame({{"devInstallScript", main.Script()}}))}), "7\n", "", 0);
  }
}

// ---------------------------------------------------------------------------
// Too few operands: each routine's steps in their order
// ---------------------------------------------------------------------------

// Malformed bytecode that leaves a primitive, a builder or a call short of
// operands: the first step that fails reports, and the underflow only where
// a step pops from the empty stack.
TEST(EdgesOperandOrder, FirstFailingStepReports) {
  const std::string kMapTooLarge = "InsMakeFrame: frame map larger than frame; not implemented\n";
  const struct {
    const char* what;
    std::function<void(Code&)> code;
    std::string message;
  } cases[] = {
      {"aref, index only, not an integer", [](Code& c) { c.a.PushRef(0x2); c.a.FreqFunc(kFqfnAref); },
       "Aref: index for aref/set-aref must be an integer\n"},
      {"aref, index only, negative", [](Code& c) { c.Int(-1); c.a.FreqFunc(kFqfnAref); },
       "Aref: index for aref/set-aref must be non-negative\n"},
      {"aref, index only", [](Code& c) { c.Int(0); c.a.FreqFunc(kFqfnAref); }, kUnderflow},
      {"aref, nothing", [](Code& c) { c.a.FreqFunc(kFqfnAref); }, kUnderflow},
      {"set-aref, index and value, index not an integer",
       [](Code& c) { c.a.PushRef(0x2); c.Int(5); c.a.FreqFunc(kFqfnSetAref); },
       "Aref: index for aref/set-aref must be an integer\n"},
      {"set-aref, index and value", [](Code& c) { c.Int(0).Int(5); c.a.FreqFunc(kFqfnSetAref); }, kUnderflow},
      {"new-iterator, deeply flag only", [](Code& c) { c.a.PushRef(0x1A); c.a.FreqFunc(kFqfnNewIterator); },
       "FqfnNewIterator: deeply not implemented yet\n"},
      {"new-iterator, NIL flag only", [](Code& c) { c.a.PushRef(0x2); c.a.FreqFunc(kFqfnNewIterator); }, kUnderflow},
      {"stringer, nothing", [](Code& c) { c.a.FreqFunc(kFqfnStringer); },
       "CallIgfn: no built-in global function: Stringer\n"},
      {"make-array, class only", [](Code& c) { c.a.PushRef(0x2); c.a.MakeArray(2); }, kUnderflow},
      {"make-array of 4096 elements, class only", [](Code& c) { c.a.PushRef(0x2); c.a.MakeArray(4096); },
       kNoMemory},
      {"make-frame of 4096 slots, nothing", [](Code& c) { c.a.MakeFrame(4096); }, kNoMemory},
      {"make-frame of 2 slots, map of 3 names only",
       [](Code& c) { c.Lit(c.pkg->FrameMap({"a", "b", "c"})); c.a.MakeFrame(2); }, kMapTooLarge},
      {"make-frame of 2 slots, map of 2 names only",
       [](Code& c) { c.Lit(c.pkg->FrameMap({"a", "b"})); c.a.MakeFrame(2); }, kUnderflow},
      {"invoke of one argument, nothing",
       [](Code& c) { c.Lit(HugeFrameFunction(*c.pkg, 1, {"a"})); c.a.Invoke(1); }, kNoMemory},
      {"native invoke of a wrong count, nothing",
       [](Code& c) { c.Lit(c.pkg->NativeFunction({0xCB}, {"int16"}, "void")); c.a.Invoke(2); },
       "DosCall8086Function: wrong number of parameters\n"},
      {"native invoke of an unsupported type, nothing",
       [](Code& c) { c.Lit(c.pkg->NativeFunction({0xCB}, {"bogus"}, "void")); c.a.Invoke(1); },
       "ResolveNativeType: unsupported type bogus\n"},
      {"native invoke of an argument, nothing",
       [](Code& c) { c.Lit(c.pkg->NativeFunction({0xCB}, {"int16"}, "void")); c.a.Invoke(1); }, kUnderflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Package pkg;
    Code main{&pkg};
    c.code(main);
    size_t pc = main.a.Offset();
    ExpectRun(RunQeb({WritePackage(pkg, pkg.Frame({{"devInstallScript", main.Script()}}))}), "",
              c.message + Report({{"devInstallScript", pc}}), 1);
  }
}

// new-iterator with its flag alone allocates the iterator before it pops
// the missing object: with an array of 1961 elements held, the 40 bytes fit
// and the pop fails; with 1962, the allocation fails first.
TEST(EdgesOperandOrder, IteratorAllocatesBeforeItPops) {
  for (int n : {1961, 1962}) {
    SCOPED_TRACE(n);
    Package pkg;
    Code main{&pkg};
    main.Int(n);
    main.a.PushRef(0x2);
    main.a.MakeArray(0xFFFF);
    main.a.SetVar(5);
    main.a.PushRef(0x2);
    main.a.FreqFunc(kFqfnNewIterator);
    size_t pc = main.a.Offset();
    ExpectRun(RunQeb({WritePackage(pkg, pkg.Frame({{"devInstallScript", main.Script()}}))}), "",
              (n == 1961 ? kUnderflow : kNoMemory) + Report({{"devInstallScript", pc}}), 1);
  }
}

}  // namespace
