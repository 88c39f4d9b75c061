// gen.cpp - nsgen SEED COUNT DIR: writes COUNT random NewtonScript programs
// (gen_SEED+i.ns) into DIR for the differential run of the two machines.
//
// The programs mix what the interpreter's fast paths serve: integer and real
// arithmetic on locals and globals, frames with _proto chains and sends,
// slots added and shadowed while methods keep being found, arrays written in
// place, closures, recursion near the function-stack limit, string building,
// class changes of binary objects (to and from 'real under other spellings),
// native calls, garbage that makes the collector run, and now and then an
// error that ends the run. Every loop is bounded, so every program ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

uint64_t gState;

uint32_t Next() {  // splitmix64
  uint64_t z = (gState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return uint32_t((z ^ (z >> 31)) >> 32);
}
int Pick(int n) { return int(Next() % uint32_t(n)); }
bool Chance(int percent) { return Pick(100) < percent; }

std::string Int(int limit = 100) { return std::to_string(Pick(2 * limit + 1) - limit); }
std::string Real() {
  static const char* const kReals[] = {"0.5", "1.25", "-2.75", "3.0", "1.000001", "0.001", "1e10",
                                       "-1e-3", "7.5", "100.0"};
  return kReals[Pick(10)];
}
std::string IntVar() { return "i" + std::to_string(Pick(4)); }
std::string RealVar() { return "r" + std::to_string(Pick(3)); }
std::string Global() { return "g" + std::to_string(Pick(3)); }
std::string Frame() {
  static const char* const kFrames[] = {"base", "mid", "obj", "fr"};
  return kFrames[Pick(4)];
}
std::string Slot() {
  static const char* const kSlots[] = {"k", "m", "o", "a", "b", "extra", "K", "Extra"};
  return kSlots[Pick(8)];
}
std::string RealClass() {
  static const char* const kNames[] = {"'real", "'Real", "'REAL", "'|real|", "'string", "'binary"};
  return kNames[Pick(6)];
}

std::string IntExpr(int depth = 0) {
  switch (depth > 2 ? Pick(3) : Pick(11)) {
    case 0: return IntVar();
    case 1: return Int();
    case 2: return Global();
    case 3: return IntExpr(depth + 1) + " + " + IntExpr(depth + 1);
    case 4: return IntExpr(depth + 1) + " - " + IntExpr(depth + 1);
    case 5: return "(" + IntExpr(depth + 1) + ") * " + Int(9);
    case 6: return Frame() + "." + Slot();
    case 7: return "arr[" + std::to_string(Pick(6)) + "]";
    case 8: return "obj:Step(" + IntExpr(depth + 1) + ")";
    case 9: return "F0(" + IntExpr(depth + 1) + ", " + IntExpr(depth + 1) + ")";
    default: return "Floor(" + RealVar() + ")";
  }
}

std::string RealExpr(int depth = 0) {
  static const char* const kOps[] = {" + ", " - ", " * ", " / "};
  switch (depth > 2 ? Pick(2) : Pick(7)) {
    case 0: return RealVar();
    case 1: return Real();
    case 2: return RealExpr(depth + 1) + kOps[Pick(4)] + RealExpr(depth + 1);
    case 3: return RealExpr(depth + 1) + kOps[Pick(4)] + IntExpr(depth + 1);
    case 4: return IntExpr(depth + 1) + kOps[Pick(3)] + RealExpr(depth + 1);
    case 5: return "base:Get()";
    default: return "Real(" + IntExpr(depth + 1) + ")";
  }
}

std::string Compare() {
  static const char* const kOps[] = {" < ", " > ", " <= ", " >= ", " = ", " <> "};
  std::string a = Chance(50) ? IntExpr(1) : RealExpr(1);
  std::string b = Chance(50) ? IntExpr(1) : RealExpr(1);
  return a + kOps[Pick(6)] + b;
}

// Keeps integers small enough that Floor of a real stays in range.
std::string Wrap(const std::string& v) {
  return "if " + v + " > 100000 or " + v + " < -100000 then " + v + " := " + v + " div 7";
}
std::string WrapReal(const std::string& v) {
  return "if " + v + " > 100000.0 or " + v + " < -100000.0 then " + v + " := " + v + " / 1000.0";
}

std::string Statement() {
  std::string v;
  switch (Pick(31)) {
    case 0: case 1: case 2:
      v = IntVar();
      return v + " := " + IntExpr() + "; " + Wrap(v);
    case 3: case 4: case 5:
      v = RealVar();
      return v + " := " + RealExpr() + "; " + WrapReal(v);
    case 6:
      v = Global();
      return v + " := " + v + " + " + IntExpr(1) + "; " + Wrap(v);
    case 7:
      return "if " + Compare() + " then " + IntVar() + " := " + IntVar() + " + 1 else " + RealVar() + " := " +
             RealVar() + " + 0.5";
    case 8:
      return Frame() + "." + Slot() + " := " + IntExpr(1);
    case 9:
      return "arr[" + std::to_string(Pick(6)) + "] := " + IntExpr(1);
    case 10:
      return IntVar() + " := obj:Step(" + IntVar() + ") mod 1000";
    case 11:
      return "Print(" + IntExpr() + ")";
    case 12:
      return "Print(" + RealExpr() + ")";
    case 13: {
      std::string c = "c" + std::to_string(Pick(1000));
      return "begin local " + c + " := Mk(" + IntVar() + "); " + IntVar() + " := " + c + "() + " + c +
             "() mod 1000 end";
    }
    case 14:
      return "junk := [" + IntExpr(2) + ", " + RealExpr(2) + ", {q: " + IntExpr(2) + ", w: [1, 2, 3]}, junk]; "
             "if Length(junk) > 0 and " + IntVar() + " mod 5 = 0 then junk := nil";
    case 15:
      return "s := \"n\" & " + IntExpr(1) + " & " + RealExpr(1) + "; " + IntVar() + " := StrLen(s)";
    case 16:
      return "begin local b := SetClass(Clone(" + (Chance(50) ? RealVar() : std::string("\"abcd\"")) + "), " +
             RealClass() + "); Print(ClassOf(b)); " + RealVar() + " := b + " + RealExpr(1) + " end";
    case 17:
      return "Print(F1(" + std::to_string(Pick(18)) + "))";
    case 18:
      return "foreach slot, val in fr do if val exists and ClassOf(val) = 'int then " + IntVar() + " := " +
             IntVar() + " + val mod 100";
    case 19:
      return "for j := " + Int(5) + " to " + Int(10) + " by " + std::to_string(Pick(3) + 1) + " do " + IntVar() +
             " := " + IntVar() + " + j";
    case 20:
      return Frame() + ".Step := func(v) v + " + Int(9) + " + " + Slot() + " mod 10";
    case 21:
      return Chance(10) ? "ReplaceObject(fr, {a: " + Int() + ", b: " + Int() + ", _proto: base})"
                        : Frame() + ".extra := if " + Compare() + " then 1 else 2";
    case 22:
      return "Print(" + Frame() + ":?Get())";
    case 23:
      return IntVar() + " := add(" + IntExpr(1) + " mod 1000, " + Int(9) + ")";
    case 24:
      return "add := {class: '|8086Function|, code: code, in: [" + std::string(Chance(50) ? "'int16" : "'INT16") +
             ", 'int16], out: " + (Chance(50) ? "'int16" : "'Int16") + "}";
    case 25:
      return "fr := {a: " + IntExpr(1) + ", b: " + IntExpr(1) + ", _proto: " + (Chance(50) ? "obj" : "base") + "}";
    case 26: {
      static const char* const kErrors[] = {"Print(undefinedName)",  "F0(1)",  "1 + 'sym",
                                            "arr[99] := 1",          "nil:Step(1)", "i0 := i0 div 0",
                                            "Print(Floor(1e300))",   "obj:Absent()"};
      return Chance(20) ? kErrors[Pick(8)] : "Print(" + IntVar() + ")";
    }
    case 27:
      return "vars." + Global() + " := " + (Chance(50) ? IntExpr(1) : "Floor(" + RealExpr(1) + ")");
    case 28:
      return "mid := {_proto: base, m: " + IntExpr(1) + "}; obj._proto := " + (Chance(80) ? "mid" : "base");
    case 29:
      // a global function replaced, a function object changed after calls
      if (Chance(50)) return "functions.F0 := func(a, b) a * " + Int(5) + " - b";
      return "begin local h := func(v) v + " + Int(9) + "; " + IntVar() + " := call h with (" + IntVar() +
             ") mod 1000; if " + IntVar() + " mod 9 = 0 then h.numArgs := 2; Print(call h with (1)) end";
    default:
      return "Print(" + IntVar() + " & \" \" & " + RealVar() + ")";
  }
}

std::string Program() {
  std::string p = "// generated\n";
  p += "functions.F0 := func(a, b) if a > b then a - b else b - a + 1;\n";
  p += "functions.F1 := func(n) if n <= 0 then 0 else n + F1(n - 1);\n";
  p += "functions.Mk := func(v) func() v := v + " + Int(5) + ";\n";
  p += "local base := {k: " + Int() + ", m: " + Int() + ", o: " + Int() + ", a: " + Int() + ", b: " + Int() +
       ", extra: " + Int() + ", r: " + Real() + ", Step: func(v) v + k, Get: func() r};\n";
  p += "local mid := {_proto: base, m: " + Int() + "};\n";
  p += "local obj := {_proto: mid, o: " + Int() + "};\n";
  p += "local fr := {a: " + Int() + ", b: " + Int() + ", _proto: obj};\n";
  p += "local i0 := " + Int() + ", i1 := " + Int() + ", i2 := " + Int() + ", i3 := " + Int() + ";\n";
  p += "local r0 := " + Real() + ", r1 := " + Real() + ", r2 := " + Real() + ";\n";
  p += "local arr := [" + Int() + ", " + Int() + ", " + Int() + ", " + Int() + ", " + Int() + ", " + Int() + "];\n";
  p += "local s := \"\", junk := nil;\n";
  p += "vars.g0 := " + Int() + "; vars.g1 := " + Int() + "; vars.g2 := " + Int() + ";\n";
  // push bp; mov bp,sp; mov ax,[bp+8]; add ax,[bp+6]; cwd; pop bp; retf 4
  p += "local bytes := [0x55, 0x89, 0xE5, 0x8B, 0x46, 0x08, 0x03, 0x46, 0x06, 0x99, 0x5D, 0xCA, 0x04, 0x00];\n";
  p += "local code := SetClass(SetLength(Clone(\"\"), Length(bytes)), 'binary);\n";
  p += "for k := 0 to Length(bytes) - 1 do StuffByte(code, k, bytes[k]);\n";
  p += "local add := {class: '|8086Function|, code: code, in: ['int16, 'int16], out: 'int16};\n";
  int turns = Pick(4) == 0 ? 1 : Pick(300) + 1;
  p += "for turn := 1 to " + std::to_string(turns) + " do begin\n";
  int n = Pick(12) + 3;
  for (int i = 0; i < n; i++) p += "  " + Statement() + (i + 1 < n ? ";\n" : "\n");
  p += "end;\n";
  p += "Print([i0, i1, i2, i3, g0, g1, g2, Floor(r0), Floor(r1), Floor(r2), arr, fr.a, obj:Step(1)]);\n";
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: nsgen SEED COUNT DIR\n");
    return 2;
  }
  uint64_t seed = strtoull(argv[1], nullptr, 10);
  int count = atoi(argv[2]);
  for (int i = 0; i < count; i++) {
    gState = (seed + uint64_t(i)) * 0x2545F4914F6CDD1Dull;
    std::string path = std::string(argv[3]) + "/gen_" + std::to_string(seed + uint64_t(i)) + ".ns";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
      perror(path.c_str());
      return 1;
    }
    std::string text = Program();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  return 0;
}
