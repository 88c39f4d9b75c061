// End-to-end tests of the primitives, the printer and the built-in global
// functions: arithmetic with its messages, equality, the orderings (strings
// through the package's own _StrLessThan and _StrGreaterThan), the primitives
// on objects, every printed form, and each group of built-ins.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "support/run.h"

namespace {

using pkgbuild::Value;

// One install script, built instruction by instruction, with its literals.
// Values are written compactly: 5, -7, 2.5, 1e300, 'sym, "text", $c, $#263A
// (a code in hex), nil, true; #name is a heap symbol (Intern of "name") and
// nan a fresh NaN (0.0 / 0.0).
struct Script {
  pkgbuild::Package pkg;
  pkgbuild::Assembler code;
  std::vector<Value> literals;
  size_t faultPC = 0;

  uint16_t Lit(Value v) {
    for (size_t i = 0; i < literals.size(); i++)
      if (literals[i] == v) return static_cast<uint16_t>(i);
    literals.push_back(v);
    return static_cast<uint16_t>(literals.size() - 1);
  }
  Value V(const std::string& t) {
    if (t == "nil") return Value::Nil();
    if (t == "true") return Value::True();
    if (t[0] == '\'') return pkg.Symbol(t.substr(1));
    if (t[0] == '"') return pkg.String(t.substr(1, t.size() - 2));
    if (t[0] == '$') {
      if (t.size() > 2 && t[1] == '#') return Value::Char(uint16_t(std::stoul(t.substr(2), nullptr, 16)));
      return Value::Char(uint8_t(t[1]));
    }
    if (t.find_first_of(".en") != std::string::npos) return pkg.Real(std::stod(t));
    return Value::Int(std::stoi(t));
  }
  Script& Push(const std::string& t) {
    if (t == "nan") {
      Push("0.0").Push("0.0").Prim(kFqfnDivide);
    } else if (t[0] == '#') {
      Push('"' + t.substr(1) + '"').Call("Intern", 1);
    } else {
      code.Push(Lit(V(t)));
    }
    return *this;
  }
  Script& PushV(Value v) { code.Push(Lit(v)); return *this; }
  Script& Call(const char* fn, int n) { code.Push(Lit(pkg.Symbol(fn))); code.Call(n); return *this; }
  Script& Print() { Call("Print", 1); code.Pop(); return *this; }
  Script& Write() { Call("Write", 1); code.Pop(); return *this; }
  Script& SetPrintDepth(const std::string& t) {
    Push(t);
    code.FindAndSetVar(Lit(pkg.Symbol("printDepth")));
    return *this;
  }
  Script& Prim(int index) { code.Emit(kOpFreqFunc, uint16_t(index)); return *this; }
  Script& Fault() { faultPC = code.Offset(); return *this; }
  // Stores function fn under name in the global functions frame.
  Script& Define(const char* name, Value fn) {
    code.FindVar(Lit(pkg.Symbol("functions")));
    PushV(pkg.Symbol(name)).PushV(fn);
    code.SetPath(0);
    return *this;
  }
  // The package's own Stringer (the name of the class of its argument) and
  // string orderings (by length, writing lt(a,b) or gt(a,b) as they run).
  Script& Helpers() {
    pkgbuild::FunctionSpec stringer;
    pkgbuild::Assembler s;
    s.GetVar(3);
    s.FreqFunc(kFqfnClassOf);
    s.Push(0);
    s.Call(1);
    s.Return();
    stringer.instructions = s.Finish();
    stringer.literals = {pkg.Symbol("_SymbolName")};
    stringer.numArgs = 1;
    stringer.argNames = {"x"};
    Define("Stringer", pkg.Function(stringer));
    for (int greater = 0; greater < 2; greater++) {
      pkgbuild::FunctionSpec f;
      pkgbuild::Assembler a;
      auto write = [&](uint16_t lit, bool fromArg) {
        if (fromArg) a.GetVar(lit); else a.Push(lit);
        a.Push(0);
        a.Call(1);
        a.Pop();
      };
      write(1, false);
      write(3, true);
      write(2, false);
      write(4, true);
      write(3, false);
      a.GetVar(3);
      a.Push(4);
      a.Call(1);
      a.GetVar(4);
      a.Push(4);
      a.Call(1);
      a.FreqFunc(greater ? kFqfnGreaterThan : kFqfnLessThan);
      a.Return();
      f.instructions = a.Finish();
      f.literals = {pkg.Symbol("Write"), pkg.String(greater ? "gt(" : "lt("), pkg.String(","),
                    pkg.String(")"), pkg.Symbol("StrLen")};
      f.numArgs = 2;
      f.argNames = {"a", "b"};
      Define(greater ? "_StrGreaterThan" : "_StrLessThan", pkg.Function(f));
    }
    return *this;
  }
  RunResult Run(const std::string& input = "", const std::vector<std::string>& options = {}) {
    code.PushRef(kNil);
    code.Return();
    std::vector<std::string> args = {ScriptPackage(pkg, code, literals, {"x", "y"})};
    args.insert(args.end(), options.begin(), options.end());
    return RunQeb(args, input);
  }
  std::string Report() const {
    char line[96];
    snprintf(line, sizeof line, "\nFunction stack:\n0: devInstallScript (next PC = 0x%zX)\n", faultPC);
    return line;
  }
};

// Runs s and compares everything: out on standard output, and err (when not
// empty) as the fatal message followed by the report of the install script.
void Expect(Script& s, const std::string& out, const std::string& err,
            const std::string& input = "") {
  RunResult r = s.Run(input);
  EXPECT_EQ(r.out, out);
  if (err.empty()) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  } else {
    EXPECT_EQ(r.err, err + "\n" + s.Report());
    EXPECT_EQ(r.status, 1);
  }
}


// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

struct BinaryRow {
  const char* a;
  const char* b;  // null for a one-operand primitive
  int prim;
  const char* out;
  const char* err;
};

void RunBinaryRows(const std::vector<BinaryRow>& rows) {
  for (const BinaryRow& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " " + (row.b ? row.b : "") + " prim " + std::to_string(row.prim));
    Script s;
    s.Push(row.a);
    if (row.b) s.Push(row.b);
    s.Prim(row.prim).Fault().Print();
    Expect(s, row.err[0] ? "" : std::string(row.out) + "\n", row.err);
  }
}

TEST(Arithmetic, ResultsAndMessages) {
  RunBinaryRows({
      {"1", "2.5", kFqfnAdd, "3.5", ""},
      {"2.5", "1", kFqfnAdd, "3.5", ""},
      {"7", "10", kFqfnSubtract, "-3", ""},
      {"0.5", "2", kFqfnSubtract, "-1.5", ""},
      {"536870911", "1", kFqfnAdd, "-536870912", ""},
      {"-536870912", "1", kFqfnSubtract, "536870911", ""},
      {"65536", "65536", kFqfnMultiply, "0", ""},
      {"3", "-4", kFqfnMultiply, "-12", ""},
      {"1.5", "2", kFqfnMultiply, "3", ""},
      {"1e308", "1e308", kFqfnMultiply, "1.#INF0", ""},
      {"6", "3", kFqfnDivide, "2", ""},
      {"7", "2", kFqfnDivide, "3.5", ""},
      {"-6", "4", kFqfnDivide, "-1.5", ""},
      {"1", "3", kFqfnDivide, "0.333333", ""},
      {"7", "0.0", kFqfnDivide, "1.#INF0", ""},
      {"-7", "0.0", kFqfnDivide, "-1.#INF0", ""},
      {"7", "0", kFqfnDivide, "", "FqfnDivide: integer division by zero"},
      {"7", "2", kFqfnDiv, "3", ""},
      {"-7", "2", kFqfnDiv, "-3", ""},
      {"7", "0", kFqfnDiv, "", "FqfnDiv: division by zero"},
      {"7", "2.0", kFqfnDiv, "", "EnsureIntegerOperands: expected both integer operands"},
      {"7.0", "2", kFqfnDiv, "", "EnsureIntegerOperands: expected both integer operands"},
      {"12", "10", kFqfnBitAnd, "8", ""},
      {"12", "10", kFqfnBitOr, "14", ""},
      {"-1", "5", kFqfnBitAnd, "5", ""},
      {"1", "1.0", kFqfnBitAnd, "", "EnsureIntegerOperands: expected both integer operands"},
      {"\"s\"", "1", kFqfnAdd, "", "EnsureNumberOperands: invalid lower operand"},
      {"1", "\"s\"", kFqfnAdd, "", "EnsureNumberOperands: invalid upper operand"},
      {"'x", "\"s\"", kFqfnMultiply, "", "EnsureNumberOperands: invalid upper operand"},
      {"1", "nil", kFqfnSubtract, "", "EnsureNumberOperands: invalid upper operand"},
      {"$a", "1.0", kFqfnDivide, "", "EnsureNumberOperands: invalid lower operand"},
      {"0", nullptr, kFqfnBitNot, "-1", ""},
      {"-536870912", nullptr, kFqfnBitNot, "536870911", ""},
      {"1.0", nullptr, kFqfnBitNot, "", "FqfnBitNot: expected an integer"},
  });
}

// ---------------------------------------------------------------------------
// Equality and inequality
// ---------------------------------------------------------------------------

TEST(Equality, ByValueByNameOrByIdentity) {
  struct Row {
    const char* a;
    const char* b;  // null: a compared with itself (the same Ref)
    bool equal;
  };
  const Row rows[] = {
      {"1", "1.0", true},          {"1.0", "1", true},         {"2", "3", false},
      {"0.0", "-0.0", true},       {"2.5", "2.5", true},       {"'foo", "#FOO", true},
      {"#foo", "#bar", false},     {"\"ab\"", "\"ab\"", false}, {"\"ab\"", nullptr, true},
      {"nil", "nil", true},        {"1", "nil", false},        {"$a", "$a", true},
      {"$a", "97", false},         {"'foo", "\"foo\"", false}, {"nan", nullptr, true},
      {"nan", "nan", false},       {"nan", "1", false},
  };
  for (const Row& row : rows) {
    for (int prim : {kFqfnEqual, kFqfnNotEqual}) {
      SCOPED_TRACE(std::string(row.a) + " " + (row.b ? row.b : "(itself)") + " prim " +
                   std::to_string(prim));
      Script s;
      s.Push(row.a);
      if (row.b) s.Push(row.b); else s.code.Dup();
      s.Prim(prim).Print();
      Expect(s, (row.equal == (prim == kFqfnEqual)) ? "TRUE\n" : "NIL\n", "");
    }
  }
}

// ---------------------------------------------------------------------------
// Orderings
// ---------------------------------------------------------------------------

TEST(Ordering, NumbersCharactersAndMessages) {
  RunBinaryRows({
      {"1", "2", kFqfnLessThan, "TRUE", ""},
      {"2", "1", kFqfnLessThan, "NIL", ""},
      {"-1", "1", kFqfnGreaterThan, "NIL", ""},
      {"2", "2", kFqfnLessOrEqual, "TRUE", ""},
      {"3", "2", kFqfnLessOrEqual, "NIL", ""},
      {"2.0", "2", kFqfnGreaterOrEqual, "TRUE", ""},
      {"1", "1.5", kFqfnLessThan, "TRUE", ""},
      {"-0.0", "0.0", kFqfnLessThan, "NIL", ""},
      {"-0.0", "0.0", kFqfnLessOrEqual, "TRUE", ""},
      {"$a", "$b", kFqfnLessThan, "TRUE", ""},
      {"$b", "$a", kFqfnGreaterThan, "TRUE", ""},
      {"$a", "$#8000", kFqfnLessThan, "TRUE", ""},
      {"$a", "$a", kFqfnGreaterOrEqual, "TRUE", ""},
      {"nan", "1", kFqfnLessThan, "NIL", ""},
      {"1", "nan", kFqfnGreaterThan, "NIL", ""},
      {"nan", "1", kFqfnLessOrEqual, "NIL", ""},
      {"nan", "nan", kFqfnGreaterOrEqual, "NIL", ""},
      {"$a", "1", kFqfnLessThan, "", "Comparison: invalid operands"},
      {"\"a\"", "'a", kFqfnGreaterThan, "", "Comparison: invalid operands"},
      {"1", "$a", kFqfnGreaterOrEqual, "", "Comparison: invalid operands"},
      {"nil", "nil", kFqfnLessOrEqual, "", "Comparison: invalid operands"},
  });
}

// Strings are ordered by the package's functions, lower operand first; the
// inclusive orderings are TRUE at once for one string object on both sides.
TEST(Ordering, StringsCallThePackageFunctions) {
  struct Row {
    int prim;
    bool same;
    const char* out;
  };
  const Row rows[] = {
      {kFqfnLessThan, false, "lt(x,yy)TRUE\n"},    {kFqfnGreaterThan, false, "gt(x,yy)NIL\n"},
      {kFqfnLessOrEqual, false, "lt(x,yy)TRUE\n"},  {kFqfnGreaterOrEqual, false, "gt(x,yy)NIL\n"},
      {kFqfnGreaterOrEqual, true, "TRUE\n"},        {kFqfnLessOrEqual, true, "TRUE\n"},
      {kFqfnLessThan, true, "lt(x,x)NIL\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.prim) + (row.same ? " same" : ""));
    Script s;
    s.Helpers().Push("\"x\"");
    if (row.same) s.code.Dup(); else s.Push("\"yy\"");
    s.Prim(row.prim).Print();
    Expect(s, row.out, "");
  }
  Script s;
  s.Push("\"x\"").Push("\"yy\"").Prim(kFqfnGreaterThan).Fault().Print();
  Expect(s, "", "CallIgfn: no built-in global function: _StrGreaterThan");
}

// ---------------------------------------------------------------------------
// Primitives on objects
// ---------------------------------------------------------------------------

struct ObjectCase {
  const char* name;
  std::function<void(Script&)> emit;  // calls Fault() after the failing step
  std::string out;
  const char* err;
  const char* input = "";
};

void RunObjectCases(const std::vector<ObjectCase>& cases) {
  for (const ObjectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    c.emit(s);
    Expect(s, c.out, c.err, c.input);
  }
}

Value Pair(Script& s) { return s.pkg.Array(Value::Nil(), {Value::Int(10), Value::Int(20)}); }

TEST(ObjectPrimitives, ElementAccess) {
  RunObjectCases({
      {"aref array", [](Script& s) { s.PushV(Pair(s)).Push("1").Prim(kFqfnAref).Print(); }, "20\n", ""},
      {"aref past the end",
       [](Script& s) { s.PushV(Pair(s)).Push("2").Prim(kFqfnAref).Fault(); }, "",
       "Aref: array index out of bounds"},
      {"aref negative", [](Script& s) { s.PushV(Pair(s)).Push("-1").Prim(kFqfnAref).Fault(); }, "",
       "Aref: index for aref/set-aref must be non-negative"},
      {"aref symbol index", [](Script& s) { s.PushV(Pair(s)).Push("'a").Prim(kFqfnAref).Fault(); }, "",
       "Aref: index for aref/set-aref must be an integer"},
      {"aref integer", [](Script& s) { s.Push("5").Push("0").Prim(kFqfnAref).Fault(); }, "",
       "Aref: object for aref/set-aref can't be immediate"},
      {"aref frame",
       [](Script& s) { s.PushV(s.pkg.Frame({{"a", Value::Int(1)}})).Push("0").Prim(kFqfnAref).Fault(); }, "",
       "Aref: object for aref/set-aref must be array or string"},
      {"aref binary",
       [](Script& s) { s.PushV(s.pkg.Binary(s.pkg.Symbol("Handle"), {1, 2})).Push("0").Prim(kFqfnAref).Fault(); },
       "", "Aref: binary object is not a string"},
      {"aref string terminator",
       [](Script& s) { s.Push("\"ab\"").Push("2").Prim(kFqfnAref).Call("Ord", 1).Print(); }, "0\n", ""},
      {"aref string past terminator",
       [](Script& s) { s.Push("\"ab\"").Push("3").Prim(kFqfnAref).Fault(); }, "",
       "Aref: string index out of bounds"},
      {"set-aref package array",
       [](Script& s) { s.PushV(Pair(s)).Push("0").Push("1").Prim(kFqfnSetAref).Fault(); }, "",
       "Aref: read-only"},
      {"set-aref clone returns the value",
       [](Script& s) {
         s.PushV(Pair(s)).Prim(kFqfnClone).code.SetVar(5);
         s.code.GetVar(5);
         s.Push("0").Push("99").Prim(kFqfnSetAref).Print();
         s.code.GetVar(5);
         s.Print();
       },
       "99\n[99, 20]\n", ""},
      {"set-aref string unit",
       [](Script& s) {
         s.Push("\"ab\"").Prim(kFqfnClone).code.SetVar(5);
         s.code.GetVar(5);
         s.Push("0").Push("$#263A").Prim(kFqfnSetAref).code.Pop();
         s.code.GetVar(5);
         s.Push("0").Prim(kFqfnAref).Call("Ord", 1).Print();
       },
       "9786\n", ""},
  });
}

TEST(ObjectPrimitives, NotLengthCloneClass) {
  RunObjectCases({
      {"not", [](Script& s) { s.Push("nil").Prim(kFqfnNot).Print().Push("0").Prim(kFqfnNot).Print(); },
       "TRUE\nNIL\n", ""},
      {"length of an integer", [](Script& s) { s.Push("5").Prim(kFqfnLength).Fault(); }, "",
       "FqfnLength: unexpected immediate"},
      {"lengths",
       [](Script& s) {
         s.Push("\"abc\"").Prim(kFqfnLength).Print().PushV(Pair(s)).Prim(kFqfnLength).Print();
         s.PushV(s.pkg.Frame({{"a", Value::Nil()}})).Prim(kFqfnLength).Print();
         s.Push("1.5").Prim(kFqfnLength).Print();
       },
       "8\n2\n1\n8\n", ""},
      {"clone of an integer", [](Script& s) { s.Push("5").Prim(kFqfnClone).Print(); }, "5\n", ""},
      {"set-class of a frame adds the slot",
       [](Script& s) {
         s.PushV(s.pkg.Frame({{"a", Value::Int(1)}})).Prim(kFqfnClone).Push("'pt").Prim(kFqfnSetClass);
         s.code.Dup();
         s.Prim(kFqfnClassOf).Print().Prim(kFqfnLength).Print();
       },
       "pt\n2\n", ""},
      {"set-class of an array",
       [](Script& s) { s.PushV(Pair(s)).Prim(kFqfnClone).Push("'foo").Prim(kFqfnSetClass).Print(); },
       "[foo: 10, 20]\n", ""},
      {"set-class of an integer", [](Script& s) { s.Push("5").Push("'foo").Prim(kFqfnSetClass).Fault(); },
       "", "FqfnSetClass: can't set class of immediate"},
      {"set-class of a package array",
       [](Script& s) { s.PushV(Pair(s)).Push("'foo").Prim(kFqfnSetClass).Fault(); }, "",
       "FqfnSetClass: read-only"},
      {"add-array-slot",
       [](Script& s) {
         s.PushV(s.pkg.Array(Value::Nil(), {})).Prim(kFqfnClone).code.SetVar(5);
         s.code.GetVar(5);
         s.Push("7").Prim(kFqfnAddArraySlot).Print();
         s.code.GetVar(5);
         s.Print();
       },
       "7\n[7]\n", ""},
      {"add-array-slot to a package array",
       [](Script& s) { s.PushV(Pair(s)).Push("7").Prim(kFqfnAddArraySlot).Fault(); }, "",
       "FqfnAddArraySlot: read-only"},
      {"add-array-slot to a frame",
       [](Script& s) { s.PushV(s.pkg.Frame({{"a", Value::Nil()}})).Push("7").Prim(kFqfnAddArraySlot).Fault(); },
       "", "FqfnAddArraySlot: not an array"},
  });
}

TEST(ObjectPrimitives, ClassOfEveryKind) {
  struct Row {
    std::function<Value(Script&)> value;
    const char* out;
  };
  const Row rows[] = {
      {[](Script&) { return Value::Int(5); }, "int"},
      {[](Script&) { return Value::Char('a'); }, "char"},
      {[](Script&) { return Value::True(); }, "Boolean"},
      {[](Script&) { return Value::Nil(); }, "Weird_Immediate"},
      {[](Script&) { return Value::Raw(kSymbolClass); }, "Weird_Immediate"},
      {[](Script&) { return Value::Magic(3); }, "NIL"},
      {[](Script& s) { return s.pkg.Frame({{"a", Value::Int(1)}}); }, "frame"},
      {[](Script& s) { return s.pkg.Frame({{"class", s.pkg.Symbol("pt")}}); }, "pt"},
      {[](Script& s) { return s.pkg.Frame({{"class", Value::Nil()}}); }, "frame"},
      {[](Script& s) { return s.pkg.Symbol("foo"); }, "symbol"},
      {[](Script& s) { return s.pkg.String("hi"); }, "String"},
      {[](Script& s) { return s.pkg.Real(1.5); }, "Real"},
      {[](Script& s) { return s.pkg.Array(s.pkg.Symbol("foo"), {}); }, "foo"},
      {[](Script& s) { return s.pkg.Binary(Value::Int(7), {1}); }, "7"},
      {[](Script& s) { return s.pkg.RawObject(0x48, Value::Nil(), {0, 0, 0, 0}); }, "Weird_Immediate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    Script s;
    s.PushV(row.value(s)).Prim(kFqfnClassOf).Print();
    Expect(s, std::string(row.out) + "\n", "");
  }
}

TEST(ObjectPrimitives, IteratorStringerHasPathDispatch) {
  RunObjectCases({
      {"iterator over a frame",
       [](Script& s) {
         s.PushV(s.pkg.Frame({{"a", Value::Int(1)}, {"b", Value::Int(2)}})).Push("nil").Prim(kFqfnNewIterator).Print();
       },
       "[a, 1, <frame>, NIL, 1, 2, <array>]\n", ""},
      {"iterator over an array",
       [](Script& s) { s.PushV(Pair(s)).Push("nil").Prim(kFqfnNewIterator).Print(); },
       "[0, 10, <array>, NIL, 1, 2, NIL]\n", ""},
      {"iterator over an empty array",
       [](Script& s) { s.PushV(s.pkg.Array(Value::Nil(), {})).Push("nil").Prim(kFqfnNewIterator).Print(); },
       "[0, NIL, <array>, NIL, 1, 0, NIL]\n", ""},
      {"iterator deeply", [](Script& s) { s.Push("5").Push("true").Prim(kFqfnNewIterator).Fault(); }, "",
       "FqfnNewIterator: deeply not implemented yet"},
      {"iterator over an integer", [](Script& s) { s.Push("5").Push("nil").Prim(kFqfnNewIterator).Fault(); },
       "", "FqfnNewIterator: object must be array or frame"},
      {"stringer",
       [](Script& s) { s.Helpers().PushV(s.pkg.Array(s.pkg.Symbol("foo"), {})).Prim(kFqfnStringer).Print(); },
       "\"foo\"\n", ""},
      {"stringer without Stringer", [](Script& s) { s.Push("5").Prim(kFqfnStringer).Fault(); }, "",
       "CallIgfn: no built-in global function: Stringer"},
      {"has-path",
       [](Script& s) {
         Value inner = s.pkg.Frame({{"b", Value::Int(3)}});
         Value outer = s.pkg.Frame({{"a", inner}});
         Value nilSlot = s.pkg.Frame({{"n", Value::Nil()}});
         s.PushV(outer).PushV(s.pkg.Array(Value::Nil(), {s.pkg.Symbol("a"), s.pkg.Symbol("b")}));
         s.Prim(kFqfnHasPath).Print();
         s.PushV(outer).PushV(s.pkg.Array(Value::Nil(), {s.pkg.Symbol("a"), s.pkg.Symbol("c")}));
         s.Prim(kFqfnHasPath).Print();
         s.PushV(nilSlot).Push("'n").Prim(kFqfnHasPath).Print();
       },
       "TRUE\nNIL\nTRUE\n", ""},
      {"has-path on an array", [](Script& s) { s.PushV(Pair(s)).Push("0").Prim(kFqfnHasPath).Fault(); }, "",
       "FqfnHasPath: only frames supported"},
      {"index 24 is class-of", [](Script& s) { s.Push("5").Prim(kFqfnClassOf).Print(); }, "int\n", ""},
      {"index 25", [](Script& s) { s.Push("5").Prim(kFqfnCount).Fault(); }, "",
       "CallFqfn: invalid primitive function index"},
  });
}

// ---------------------------------------------------------------------------
// The printer
// ---------------------------------------------------------------------------

TEST(Printer, EveryForm) {
  RunObjectCases({
      {"string quoted and plain", [](Script& s) { s.Push("\"Hi\"").Print().Push("\"Hi\"").Write(); },
       "\"Hi\"\nHi", ""},
      {"nothing escaped", [](Script& s) { s.Push("\"a\"b\"").Print(); }, "\"a\"b\"\n", ""},
      {"string without terminator",
       [](Script& s) { s.PushV(s.pkg.String("ab", false)).Write(); }, "ab", ""},
      {"carriage return as newline",
       [](Script& s) { s.Push("\"a\rb\"").Write().Push("$\r").Write().Push("$\r").Print(); },
       "a\nb\n$\n\n", ""},
      {"characters",
       [](Script& s) { s.Push("$A").Print().Push("$A").Write().Push("$#263A").Write(); }, "$A\nA:", ""},
      {"elements always quoted",
       [](Script& s) { s.PushV(s.pkg.Array(Value::Nil(), {s.pkg.String("x"), Value::Char('y')})).Write(); },
       "[\"x\", $y]", ""},
      {"array classes",
       [](Script& s) {
         s.PushV(s.pkg.Array(s.pkg.Symbol("Array"), {Value::Int(1)})).Print();
         s.PushV(s.pkg.Array(s.pkg.Symbol("foo"), {Value::Int(1), Value::Int(2)})).Print();
         s.PushV(s.pkg.Array(Value::Nil(), {})).Print();
         s.PushV(s.pkg.Array(s.pkg.String("c"), {Value::Int(1)})).Print();
         s.PushV(s.pkg.Array(Value::Int(3), {})).Print();
       },
       "[1]\n[foo: 1, 2]\n[]\n[\"c\": 1]\n[3: ]\n", ""},
      {"frames", [](Script& s) {
         s.PushV(s.pkg.Frame({{"a", Value::Int(1)}})).Print();
         s.SetPrintDepth("5").PushV(s.pkg.Array(Value::Nil(), {s.pkg.Frame({{"a", Value::Nil()}})})).Print();
       }, "<frame>\n[<frame>]\n", ""},
      {"immediates",
       [](Script& s) {
         for (const char* t : {"0", "-7", "536870911", "-536870912", "nil", "true"}) s.Push(t).Print();
         s.PushV(Value::Raw(kSymbolClass)).Print().PushV(Value::Raw(0x12)).Print();
         s.PushV(Value::Magic(1)).Print();
       },
       "0\n-7\n536870911\n-536870912\nNIL\nTRUE\n#55552\n#12\n\n", ""},
      {"symbols", [](Script& s) { s.Push("'FooBar").Print().Push("'FooBar").Write(); }, "FooBar\nFooBar", ""},
      {"binary objects",
       [](Script& s) {
         s.PushV(s.pkg.Binary(s.pkg.Symbol("Handle"), {1, 2, 3, 4})).Print();
         s.PushV(s.pkg.Binary(Value::Nil(), {1, 2, 3, 4, 5})).Print();
         s.PushV(s.pkg.Binary(s.pkg.String("s"), {1})).Write();
       },
       "<Handle, length 4>\n<Binary, class NIL, length 5>\n<Binary, class \"s\", length 1>", ""},
      {"no recognised kind", [](Script& s) { s.PushV(s.pkg.RawObject(0x48, Value::Nil(), {1, 2, 3, 4})).Print(); },
       "\n", ""},
  });
}

TEST(Printer, PrintDepthIsReadForEveryArray) {
  auto nested = [](Script& s) {
    Value inner = s.pkg.Array(Value::Nil(), {Value::Int(3)});
    Value middle = s.pkg.Array(Value::Nil(), {Value::Int(2), inner});
    return s.pkg.Array(Value::Nil(), {Value::Int(1), middle});
  };
  struct Row {
    const char* depth;
    const char* out;
  };
  const Row rows[] = {{"0", "[1, <array>]"}, {"1", "[1, [2, <array>]]"}, {"2", "[1, [2, [3]]]"},
                      {"-1", "<array>"},     {"nil", "[1, <array>]"},     {"1.5", "[1, <array>]"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.depth);
    Script s;
    s.SetPrintDepth(row.depth).PushV(nested(s)).Print();
    Expect(s, std::string(row.out) + "\n", "");
  }
}

// Infinities and NaNs have forms of their own; every other real is "%g" as
// the C library writes it.
TEST(Printer, RealsAsTheCLibraryFormatsThem) {
  const double awkward[] = {0.1, 1e-5, 1e-4, 123456, 123456.5, 1234567, 1e21, -0.0, 0.0, 100.0, 0.5,
                            -2.5, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1.0 / 3};
  Script s;
  std::string expected;
  for (double d : awkward) {
    char text[64];
    snprintf(text, sizeof text, "%g\n", d);
    expected += text;
    s.PushV(s.pkg.Real(d)).Print();
  }
  s.PushV(s.pkg.Real(INFINITY)).Print().PushV(s.pkg.Real(-INFINITY)).Print();
  s.PushV(s.pkg.Real(std::copysign(NAN, 1.0))).Print().PushV(s.pkg.Real(std::copysign(NAN, -1.0))).Print();
  expected += "1.#INF0\n-1.#INF0\n1.#QNAN\n-1.#IND0\n";
  Expect(s, expected, "");
}

// Nesting past 256 writes "..." in place of the value: an array holding
// itself under a large printDepth, a binary object that is its own class.
TEST(Printer, NestingIsBounded) {
  Script s;
  s.SetPrintDepth("100000").PushV(s.pkg.Array(Value::Nil(), {Value::Nil()})).Prim(kFqfnClone).code.SetVar(5);
  s.code.GetVar(5);
  s.Push("0");
  s.code.GetVar(5);
  s.Prim(kFqfnSetAref).code.Pop();
  s.code.GetVar(5);
  s.Write();
  Value loop = s.pkg.Binary(Value::Nil(), {7});
  s.pkg.SetClass(loop, loop);
  s.PushV(loop).Write();
  std::string expected = std::string(257, '[') + "..." + std::string(257, ']');
  for (int i = 0; i < 257; i++) expected += "<Binary, class ";
  expected += "...";
  for (int i = 0; i < 257; i++) expected += ", length 1>";
  Expect(s, expected, "");
}

// ---------------------------------------------------------------------------
// Built-in global functions
// ---------------------------------------------------------------------------

// A function of the package: numArgs arguments (slots 3..), then code.
Value Fn(Script& s, int numArgs, const std::function<void(pkgbuild::Assembler&)>& body,
         std::vector<Value> literals = {}) {
  pkgbuild::FunctionSpec f;
  pkgbuild::Assembler a;
  body(a);
  a.Return();
  f.instructions = a.Finish();
  f.literals = std::move(literals);
  f.numArgs = numArgs;
  for (int i = 0; i < numArgs; i++) f.argNames.push_back("a" + std::to_string(i));
  return s.pkg.Function(f);
}

// One built-in call with literal arguments, its result printed.
struct CallRow {
  const char* fn;
  std::vector<const char*> args;
  const char* out;  // the printed result
  const char* err;
};

void RunCallRows(const std::vector<CallRow>& rows) {
  for (const CallRow& row : rows) {
    std::string trace = row.fn;
    for (const char* a : row.args) trace += std::string(" ") + a;
    SCOPED_TRACE(trace);
    Script s;
    for (const char* a : row.args) s.Push(a);
    s.Call(row.fn, int(row.args.size())).Fault().Print();
    Expect(s, row.err[0] ? "" : std::string(row.out) + "\n", row.err);
  }
}

TEST(Builtins, TableSearchedByNameIgnoringCase) {
  RunObjectCases({
      {"lower-case print", [](Script& s) { s.Push("5").Call("print", 1).code.Pop(); }, "5\n", ""},
      {"wrong count", [](Script& s) { s.Push("5").Push("6").Call("Print", 2).Fault(); }, "",
       "CallIgfn: wrong number of parameters for Print"},
      {"wrong count spelled as written",
       [](Script& s) { s.Call("STRLEN", 0).Fault(); }, "", "CallIgfn: wrong number of parameters for STRLEN"},
      {"unknown name", [](Script& s) { s.Push("5").Call("Prin", 1).Fault(); }, "",
       "CallIgfn: no built-in global function: Prin"},
      {"a package function hides the built-in",
       [](Script& s) {
         s.Define("Print", Fn(s, 1, [](pkgbuild::Assembler& a) {
           a.Push(0);
           a.Push(1);
           a.Call(1);
         }, {s.pkg.String("mine "), s.pkg.Symbol("Write")}));
         s.Push("5").Call("Print", 1).code.Pop();
         s.Push("5").Call("Write", 1).code.Pop();
       },
       "mine 5", ""},
  });
}

TEST(Builtins, IntegersCharactersReals) {
  RunCallRows({
      {"<<", {"1", "29"}, "-536870912", ""},
      {"<<", {"1", "31"}, "0", ""},
      {"<<", {"3", "2"}, "12", ""},
      {"<<", {"1", "-1"}, "0", ""},
      {">>", {"-8", "1"}, "-4", ""},
      {">>", {"-1", "40"}, "-1", ""},
      {">>", {"5", "65537"}, "2", ""},
      {"<<", {"1.0", "1"}, "", "IgfnShl: << only takes integers"},
      {">>", {"1", "nil"}, "", "IgfnShr: >> only takes integers"},
      {"BNot", {"0"}, "-1", ""},
      {"BNot", {"1.5"}, "", "FqfnBitNot: expected an integer"},
      {"Chr", {"65601"}, "$A", ""},
      {"Chr", {"'a"}, "", "IgfnChr: expected an integer"},
      {"Ord", {"$#263A"}, "9786", ""},
      {"Ord", {"65"}, "", "IgfnOrd: expected a character"},
      {"Floor", {"3"}, "3", ""},
      {"Floor", {"-0.5"}, "-1", ""},
      {"Floor", {"-2.5"}, "-3", ""},
      {"Floor", {"2.0e10"}, "0", ""},
      {"Floor", {"536870912.5"}, "-536870912", ""},
      {"Floor", {"nan"}, "0", ""},
      {"Floor", {"'x"}, "", "IgfnFloor: parameter must be real or integer"},
      {"Real", {"3"}, "3", ""},
      {"Real", {"2.5"}, "", "IgfnReal: parameter must be integer"},
      {"negate", {"5"}, "-5", ""},
      {"negate", {"-536870912"}, "-536870912", ""},
      {"negate", {"2.5"}, "-2.5", ""},
      {"negate", {"0.0"}, "0", ""},
      {"negate", {"-0.0"}, "0", ""},
      {"negate", {"'x"}, "", "IgfnNegate: expected real or integer"},
      {"mod", {"-7", "2"}, "-1", ""},
      {"mod", {"7", "-2"}, "1", ""},
      {"mod", {"7", "0"}, "", "IgfnMod: division by zero"},
      {"mod", {"7", "2.0"}, "", "IgfnMod: mod only takes integers"},
  });
}

TEST(Builtins, BytesAndLengths) {
  auto bin = [](Script& s) { return s.pkg.Binary(s.pkg.Symbol("Handle"), {1, 2, 3, 250}); };
  RunObjectCases({
      {"ExtractByte", [&](Script& s) { s.PushV(bin(s)).Push("3").Call("ExtractByte", 2).Print(); }, "250\n", ""},
      {"ExtractByte past the end",
       [&](Script& s) { s.PushV(bin(s)).Push("4").Call("ExtractByte", 2).Fault(); }, "",
       "IgfnExtractByte: offset out of bounds"},
      {"ExtractByte negative",
       [&](Script& s) { s.PushV(bin(s)).Push("-1").Call("ExtractByte", 2).Fault(); }, "",
       "IgfnExtractByte: offset out of bounds"},
      {"ExtractByte of an array",
       [](Script& s) { s.PushV(Pair(s)).Push("0").Call("ExtractByte", 2).Fault(); }, "",
       "IgfnExtractByte: must be a binary object"},
      {"ExtractByte symbol offset",
       [&](Script& s) { s.PushV(bin(s)).Push("'x").Call("ExtractByte", 2).Fault(); }, "",
       "IgfnExtractByte: offset must be an integer"},
      {"StuffByte",
       [&](Script& s) {
         s.PushV(bin(s)).Prim(kFqfnClone).code.SetVar(5);
         s.code.GetVar(5);
         s.Push("0").Push("511").Call("StuffByte", 3).Print();
         s.code.GetVar(5);
         s.Push("0").Call("ExtractByte", 2).Print();
       },
       "NIL\n255\n", ""},
      {"StuffByte read-only before bounds",
       [&](Script& s) { s.PushV(bin(s)).Push("99").Push("1").Call("StuffByte", 3).Fault(); }, "",
       "IgfnStuffByte: read-only"},
      {"StuffByte bounds",
       [&](Script& s) { s.PushV(bin(s)).Prim(kFqfnClone).Push("4").Push("1").Call("StuffByte", 3).Fault(); }, "",
       "IgfnStuffByte: offset out of bounds"},
      {"StuffByte data",
       [&](Script& s) { s.PushV(bin(s)).Push("0").Push("nil").Call("StuffByte", 3).Fault(); }, "",
       "IgfnStuffByte: offset and data must be integers"},
      {"StuffByte of a frame",
       [](Script& s) { s.Push("5").Push("0").Push("1").Call("StuffByte", 3).Fault(); }, "",
       "IgfnStuffByte: must be a binary object"},
      {"StrLen",
       [](Script& s) {
         s.Push("\"abc\"").Call("StrLen", 1).Print();
         s.PushV(s.pkg.String("ab", false)).Call("StrLen", 1).Print();
         s.PushV(s.pkg.String("", false)).Call("StrLen", 1).Print();
         s.Push("'hello").Call("_SymbolName", 1).Call("StrLen", 1).Print();
       },
       "3\n2\n0\n5\n", ""},
      {"StrLen of a symbol", [](Script& s) { s.Push("'x").Call("StrLen", 1).Fault(); }, "",
       "IgfnStrLen: not a string"},
      {"SetLength of a binary object",
       [](Script& s) {
         s.PushV(s.pkg.Binary(Value::Nil(), {1, 2})).Prim(kFqfnClone).Push("5").Call("SetLength", 2).code.SetVar(5);
         s.code.GetVar(5);
         s.Print();
         s.code.GetVar(5);
         s.Push("4").Call("ExtractByte", 2).Print();
         s.code.GetVar(5);
         s.Push("1").Call("ExtractByte", 2).Print();
       },
       "<Binary, class NIL, length 5>\n0\n2\n", ""},
      {"SetLength of arrays",
       [](Script& s) {
         s.PushV(s.pkg.Array(Value::Nil(), {Value::Int(1)})).Prim(kFqfnClone).Push("3").Call("SetLength", 2).Print();
         s.PushV(Pair(s)).Prim(kFqfnClone).Push("1").Call("SetLength", 2).Print();
       },
       "[1, NIL, NIL]\n[10]\n", ""},
      {"SetLength too long",
       [](Script& s) { s.PushV(Pair(s)).Prim(kFqfnClone).Push("16777204").Call("SetLength", 2).Fault(); }, "",
       "IgfnSetLength: length must be from 0 to 16777203 bytes"},
      {"SetLength negative",
       [](Script& s) { s.PushV(Pair(s)).Prim(kFqfnClone).Push("-1").Call("SetLength", 2).Fault(); }, "",
       "IgfnSetLength: length must be from 0 to 16777203 bytes"},
      {"SetLength of an array past its limit",
       [](Script& s) { s.PushV(Pair(s)).Prim(kFqfnClone).Push("4194301").Call("SetLength", 2).Fault(); }, "",
       "IgfnSetLength: length must be from 0 to 4194300 elements"},
      {"SetLength of a frame",
       [](Script& s) {
         s.PushV(s.pkg.Frame({{"a", Value::Nil()}})).Prim(kFqfnClone).Push("0").Call("SetLength", 2).Fault();
       },
       "", "IgfnSetLength: object must be array or binary object"},
      {"SetLength read-only before the length",
       [](Script& s) { s.PushV(Pair(s)).Push("'x").Call("SetLength", 2).Fault(); }, "",
       "IgfnSetLength: read-only"},
      {"SetLength symbol length",
       [](Script& s) { s.PushV(Pair(s)).Prim(kFqfnClone).Push("'x").Call("SetLength", 2).Fault(); }, "",
       "IgfnSetLength: length must be an integer"},
      {"SetLength of an integer", [](Script& s) { s.Push("5").Push("1").Call("SetLength", 2).Fault(); }, "",
       "IgfnSetLength: can't resize immediate"},
  });
}

TEST(Builtins, SlotsVariablesSymbols) {
  auto child = [](Script& s) {
    Value proto = s.pkg.Frame({{"y", Value::Int(2)}});
    return s.pkg.Frame({{"x", Value::Int(1)}, {"_proto", proto}});
  };
  auto lookups = [&](Script& s) {
    for (const char* fn : {"GetSlot", "HasSlot", "GetVariable", "HasVariable"})
      for (const char* name : {"'x", "'y", "'z"}) s.PushV(child(s)).Push(name).Call(fn, 2).Print();
  };
  RunObjectCases({
      {"own slots and inheritance", lookups,
       "1\nNIL\nNIL\nTRUE\nNIL\nNIL\n1\n2\nNIL\nTRUE\nTRUE\nNIL\n", ""},
      {"GetSlot of an integer", [](Script& s) { s.Push("5").Push("'x").Call("GetSlot", 2).Fault(); }, "",
       "IgfnGetSlot: object is not a frame"},
      {"HasSlot with a string name",
       [&](Script& s) { s.PushV(child(s)).Push("\"x\"").Call("HasSlot", 2).Fault(); }, "",
       "IgfnGetSlot: slot name is not a symbol"},
      {"HasVariable of an array",
       [](Script& s) { s.PushV(Pair(s)).Push("'x").Call("HasVariable", 2).Fault(); }, "",
       "IgfnGetVariable: object is not a frame"},
      {"GetVariable with an integer name",
       [&](Script& s) { s.PushV(child(s)).Push("1").Call("GetVariable", 2).Fault(); }, "",
       "IgfnGetVariable: slot name is not a symbol"},
      {"Intern keeps the first spelling",
       [](Script& s) {
         s.Push("\"Foo\"").Call("Intern", 1).code.SetVar(5);
         s.Push("\"FOO\"").Call("Intern", 1).Print();
         s.code.GetVar(5);
         s.Print();
       },
       "Foo\nFoo\n", ""},
      {"Intern of 254 characters",
       [](Script& s) { s.Push('"' + std::string(254, 'q') + '"').Call("Intern", 1).Call("_SymbolName", 1).Call("StrLen", 1).Print(); },
       "254\n", ""},
      {"Intern of 255 characters",
       [](Script& s) { s.Push('"' + std::string(255, 'q') + '"').Call("Intern", 1).Fault(); }, "",
       "IgfnIntern: string must be 254 or less characters long"},
      {"Intern of a symbol", [](Script& s) { s.Push("'x").Call("Intern", 1).Fault(); }, "",
       "IgfnIntern: expected a string"},
      {"_SymbolName", [](Script& s) { s.Push("'Hello").Call("_SymbolName", 1).Print(); }, "\"Hello\"\n", ""},
      {"_SymbolName of a string", [](Script& s) { s.Push("\"s\"").Call("_SymbolName", 1).Fault(); }, "",
       "Igfn_SymbolName: not a symbol"},
      {"_RealNumberStr",
       [](Script& s) {
         for (const char* t : {"2.5", "1234567.0", "1e-5"}) s.Push(t).Call("_RealNumberStr", 1).Print();
         s.PushV(s.pkg.Real(INFINITY)).Call("_RealNumberStr", 1).Print();
       },
       "\"2.5\"\n\"1.23457e+06\"\n\"1e-05\"\n\"1.#INF0\"\n", ""},
      {"_RealNumberStr of an integer", [](Script& s) { s.Push("1").Call("_RealNumberStr", 1).Fault(); }, "",
       "Igfn_RealNumberStr: not a real"},
      {"IsReadOnly and PrimClassOf",
       [](Script& s) {
         s.PushV(Pair(s)).Call("IsReadOnly", 1).Print();
         s.PushV(Pair(s)).Prim(kFqfnClone).Call("IsReadOnly", 1).Print();
         s.PushV(Value::Magic(2)).Call("IsReadOnly", 1).Print();
         s.Push("5").Call("IsReadOnly", 1).Print();
         std::vector<Value> values = {Value::Int(5), s.pkg.String("s"), Pair(s), s.pkg.Frame({{"a", Value::Nil()}}),
                                      s.pkg.Symbol("q"), Value::Magic(1), s.pkg.RawObject(0x48, Value::Nil(), {})};
         for (Value v : values) s.PushV(v).Call("PrimClassOf", 1).Print();
       },
       "TRUE\nNIL\nTRUE\nNIL\nimmediate\nbinary\narray\nframe\nbinary\nimmediate\nimmediate\n", ""},
      {"ReplaceObject",
       [](Script& s) {
         s.PushV(s.pkg.Frame({{"a", Value::Nil()}})).Prim(kFqfnClone).code.SetVar(5);
         s.code.GetVar(5);
         s.code.PushRef(kNil);
         s.code.MakeArray(1);
         s.code.SetVar(6);
         s.code.GetVar(5);
         s.Push("\"new\"").Call("ReplaceObject", 2).Print();
         s.code.GetVar(6);
         s.Print();
       },
       "NIL\n[\"new\"]\n", ""},
      {"ReplaceObject of an integer",
       [](Script& s) { s.Push("5").Push("\"s\"").Call("ReplaceObject", 2).Fault(); }, "",
       "IgfnReplaceObject: can't replace immediates"},
  });
}

TEST(Builtins, ApplyAndPerform) {
  auto minus = [](Script& s) {
    return Fn(s, 2, [](pkgbuild::Assembler& a) {
      a.GetVar(3);
      a.GetVar(4);
      a.FreqFunc(kFqfnSubtract);
    });
  };
  auto receiver = [](Script& s) {
    return s.pkg.Frame({{"twice", Fn(s, 1, [](pkgbuild::Assembler& a) {
                          a.GetVar(3);
                          a.PushConstant(2 << 2);  // the integer 2
                          a.FreqFunc(kFqfnMultiply);
                        })}});
  };
  RunObjectCases({
      {"Apply",
       [&](Script& s) {
         s.PushV(minus(s)).PushV(s.pkg.Array(Value::Nil(), {Value::Int(3), Value::Int(4)})).Call("Apply", 2).Print();
       },
       "-1\n", ""},
      {"Apply without an array", [&](Script& s) { s.PushV(minus(s)).Push("5").Call("Apply", 2).Fault(); }, "",
       "IgfnApply: expected an array"},
      {"Perform",
       [&](Script& s) {
         s.PushV(receiver(s)).Push("'twice").PushV(s.pkg.Array(Value::Nil(), {Value::Int(21)}));
         s.Call("Perform", 3).Print();
       },
       "42\n", ""},
      {"Perform of a missing method",
       [&](Script& s) {
         s.PushV(receiver(s)).Push("'nope").PushV(s.pkg.Array(Value::Nil(), {})).Call("Perform", 3).Fault();
       },
       "", "PushFunction: no method nope"},
      {"Perform without an array",
       [&](Script& s) { s.PushV(receiver(s)).Push("'twice").Push("5").Call("Perform", 3).Fault(); }, "",
       "IgfnPerform: expected an array"},
  });
  Script s;
  s.PushV(minus(s)).PushV(s.pkg.Array(Value::Nil(), {Value::Int(1), Value::Int(2), Value::Int(3)}));
  s.Call("Apply", 2);
  RunResult r = s.Run();
  EXPECT_EQ(r.err.rfind("PushFunction: wrong number of parameters for ", 0), 0u) << r.err;
  EXPECT_EQ(r.status, 1);
}

// The arguments of a built-in are roots only while it runs: a large object
// handed to one (also through Apply) is garbage afterwards, so a second one
// of the same size fits the 8192-byte heap. Kept alive, it would not.
TEST(Builtins, ArgumentsAreReleasedAfterTheCall) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "released");
    Script s;
    auto big = [&] {
      s.PushV(s.pkg.Binary(Value::Nil(), {0})).Prim(kFqfnClone).Push("5000").Call("SetLength", 2);
    };
    big();
    if (keep) {
      s.code.Dup();
      s.code.SetVar(5);
    }
    s.Call("PrimClassOf", 1).code.Pop();
    s.PushV(Fn(s, 1, [](pkgbuild::Assembler& a) { a.PushRef(kNil); }));
    big();
    s.code.PushRef(kNil);
    s.code.MakeArray(1);
    s.Call("Apply", 2).code.Pop();
    big();
    s.code.Pop();
    s.Push("\"done\"").Write();
    RunResult r = s.Run();
    if (!keep) {
      EXPECT_EQ(r.out, "done");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_EQ(r.err.rfind("ResizeObject: GC done, still not enough memory\n", 0), 0u) << r.err;
      EXPECT_EQ(r.status, 1);
    }
  }
}

TEST(Builtins, Console) {
  auto ords = [](Script& s) {
    for (int i = 0; i < 4; i++) s.Call("_GetChar", 0).Call("Ord", 1).Print();
    s.Call("_GetChar", 0).Print();
  };
  RunObjectCases({
      {"_GetChar", ords, "97\n13\n255\n98\nNIL\n", "", "a\n\xff" "b"},
      {"_GetChar at the end", [](Script& s) { s.Call("_GetChar", 0).Print(); }, "NIL\n", ""},
      {"_PrintFrameMap",
       [](Script& s) {
         s.PushV(s.pkg.Frame({{"x", Value::Int(1)}, {"y", Value::Int(2)}})).Call("_PrintFrameMap", 1).Print();
         Value super = s.pkg.FrameMap({"a"});
         Value map = s.pkg.FrameMap({"b", "c"}, super);
         s.PushV(s.pkg.FrameWithMap(map, {Value::Int(1), Value::Int(2), Value::Int(3)}));
         s.Call("_PrintFrameMap", 1).code.Pop();
       },
       "x\ty\t\nTRUE\nb\tc\t\n", ""},
  });
  Script s;
  s.Push("5").Call("_PrintFrameMap", 1).Print().Push("\"on\"").Write();
  RunResult r = s.Run();
  EXPECT_EQ(r.out, "NIL\non");
  EXPECT_EQ(r.err, "*** Igfn_PrintFrameMap: Not a frame\n");
  EXPECT_EQ(r.status, 0);
}

// Options I and O reopen the streams that _GetChar reads and Print writes.
TEST(Builtins, ConsoleThroughTheOptionFiles) {
  Script s;
  s.Push("\"hi\"").Print().Call("_GetChar", 0).Write().Call("_GetChar", 0).Print();
  std::string in = WriteFileBytes("console_in.txt", {'Z'});
  std::string out = TempDir() + "/console_out.txt";
  RunResult r = s.Run("ignored", {"-I", in, "-O", out});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFileText(out), "\"hi\"\nZNIL\n");
}

}  // namespace
