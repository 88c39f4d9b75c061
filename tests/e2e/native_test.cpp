// End-to-end tests of native functions: scripts call 8086 routines (built
// from tests/native/*.asm) by invoke and by message send, print what comes
// back, and meet every error of the conversions and of the native code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/run.h"

namespace {

using pkgbuild::Value;

std::vector<uint8_t> NativeCode(const char* name) {
  std::string path = std::string(QEB_NATIVE_DIR) + "/" + name + ".bin";
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing " << path;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// One install script built instruction by instruction. Locals: h (slot 5).
struct Script {
  pkgbuild::Package pkg;
  pkgbuild::Assembler code;
  std::vector<Value> literals;
  size_t faultPC = 0;

  uint16_t Lit(Value v) {
    for (size_t i = 0; i < literals.size(); i++)
      if (literals[i] == v) return uint16_t(i);
    literals.push_back(v);
    return uint16_t(literals.size() - 1);
  }
  Value Native(const char* name, const std::vector<std::string>& in, const std::string& out) {
    return pkg.NativeFunction(NativeCode(name), in, out);
  }
  Script& Int(int32_t n) {
    if (n >= -8192 && n <= 8191) code.PushConstant(int16_t(n * 4)); else code.Push(Lit(Value::Int(n)));
    return *this;
  }
  Script& PushV(Value v) { code.Push(Lit(v)); return *this; }
  // fn(args...) by invoke; the arguments are already on the stack.
  Script& Invoke(Value fn, int n) { PushV(fn); code.Invoke(uint16_t(n)); faultPC = code.Offset(); return *this; }
  Script& Call(const char* fn, int n) { PushV(pkg.Symbol(fn)); code.Call(uint16_t(n)); return *this; }
  Script& Print() { Call("Print", 1); code.Pop(); return *this; }
  std::string Package() {
    code.PushRef(kNil);
    code.Return();
    return ScriptPackage(pkg, code, literals, {"h"});
  }
  // "0: devInstallScript (next PC = 0x..)" after the call that fails.
  std::string Report() const {
    char buf[80];
    snprintf(buf, sizeof buf, "\nFunction stack:\n0: devInstallScript (next PC = 0x%zX)\n", faultPC);
    return buf;
  }
};

// Native addresses depend on where the package was loaded: each
// "at 0xHHHH:0xHHHH" becomes "at SSSS:OOOO".
std::string MaskAddresses(const std::string& text) {
  auto hex4 = [&](size_t at) {
    if (at + 6 > text.size() || text.compare(at, 2, "0x") != 0) return false;
    for (size_t i = at + 2; i < at + 6; i++)
      if (!isdigit(uint8_t(text[i])) && !(text[i] >= 'A' && text[i] <= 'F')) return false;
    return true;
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool after = i >= 3 && text.compare(i - 3, 3, "at ") == 0;
    if (after && hex4(i) && i + 6 < text.size() && text[i + 6] == ':' && hex4(i + 7)) {
      out += "SSSS:OOOO";
      i += 13;
    } else {
      out += text[i++];
    }
  }
  return out;
}

TEST(Native, ArgumentsAndResults) {
  Script s;
  std::string expected;
  // Type names in any letter case.
  s.Int(-3).Int(10).Invoke(s.Native("add16", {"INT16", "Int16"}, "int16"), 2).Print();
  expected += "7\n";
  // int16 then binary: three words, 5 deepest, then the segment and the
  // offset of the string's data, whose first unit the code reads back.
  s.Int(5).PushV(s.pkg.String("AB")).Invoke(s.Native("peek", {"int16", "binary"}, "int32"), 2).Print();
  expected += std::to_string(0x00054100) + "\n";
  // NIL as binary and as handle: two zero words each.
  s.PushV(Value::Nil()).Invoke(s.Native("pair", {"binary"}, "uint32"), 1).Print();
  s.PushV(Value::Nil()).Invoke(s.Native("pair", {"handle"}, "uint32"), 1).Print();
  expected += "0\n0\n";
  // The result narrowed by the declared type: pair(lo, hi) leaves DX:AX = hi:lo.
  struct Narrow {
    int lo, hi;
    const char* type;
    const char* printed;
  } narrows[] = {
      {0xFF, 0, "int8", "-1"},          {0xFF, 0, "uint8", "255"},
      {0x180, 0, "int8", "-128"},       {-1, 0, "int16", "-1"},
      {-1, 0, "uint16", "65535"},       {-1, 0x7FFF, "int32", "-1"},
      {-1, 0x7FFF, "uint32", "-1"},     {0x2345, 0x123, "int32", "19080005"},
      {0x141, 0, "char", "$A"},         {0, 0, "handle", "NIL"},
      {0x1234, 0x5678, "void", "0"},
  };
  for (const Narrow& n : narrows) {
    s.Int(n.lo).Int(n.hi).Invoke(s.Native("pair", {"int16", "int16"}, n.type), 2).Print();
    expected += std::string(n.printed) + "\n";
  }
  // Stores of 32, 16 and 8 bits into the native stack's area, read back.
  s.Invoke(s.Native("low_stores", {}, "int32"), 0).Print();
  expected += std::to_string(0x01AB5566) + "\n";
  // No parameter words: the code leaves 0x5678:0x1234, which void ignores.
  s.Invoke(s.Native("leave", {}, "void"), 0).Print();
  s.Invoke(s.Native("leave", {}, "uint16"), 0).Print();
  expected += "0\n4660\n";
  // Eight int32 arguments fill the 16 words: a1 + 2*a2 + ... + 8*a8.
  int64_t sum = 0;
  for (int i = 0; i < 8; i++) {
    int32_t v = (i % 2 ? -1 : 1) * (65537 * i + 1);
    s.Int(v);
    sum += int64_t(i + 1) * v;
  }
  s.Invoke(s.Native("sum8", std::vector<std::string>(8, "int32"), "int32"), 8).Print();
  expected += std::to_string(sum) + "\n";
  // A Handle result: a new object with the value least significant byte
  // first, passed back as a handle argument in its two words.
  s.Int(0x5678).Int(0x1234).Invoke(s.Native("pair", {"int16", "int16"}, "handle"), 2);
  s.code.SetVar(5);
  s.code.GetVar(5);
  s.Print();
  for (int i = 0; i < 4; i++) {
    s.code.GetVar(5);
    s.Int(i).Call("ExtractByte", 2).Print();
  }
  s.code.GetVar(5);
  s.Invoke(s.Native("pair", {"handle"}, "int32"), 1).Print();
  expected += "<Handle, length 4>\n120\n86\n52\n18\n305419896\n";

  RunResult r = RunQeb({s.Package()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

// Every call starts with the registers as the first call did, whatever the
// calls before it left in them: a debug register and a segment register,
// each set by one call and read back by the next; the debug register also
// set by a move behind sixteen prefixes.
TEST(Native, EveryCallStartsWithTheSameRegisters) {
  Script s;
  Value f = s.Native("swap_state", {"int16"}, "int32");
  s.Int(0x1234).Invoke(f, 1).Print();
  s.Int(0x5678).Invoke(f, 1).Print();
  s.Int(0x5678).Invoke(f, 1).Print();
  s.Int(0x4321).Invoke(s.Native("set_dr0_prefixed", {"int16"}, "void"), 1).Print();
  s.Int(0x5678).Invoke(f, 1).Print();
  RunResult r = RunQeb({s.Package()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "0\n0\n0\n0\n0\n");
  EXPECT_EQ(r.status, 0);
}

// The native code writes into the heap string it was passed; the script sees it.
TEST(Native, CodeWritesIntoAStringArgument) {
  Script s;
  s.PushV(s.pkg.String("hello")).code.FreqFunc(kFqfnClone);
  s.code.SetVar(5);
  s.code.GetVar(5);
  s.Int(3).Invoke(s.Native("upcase", {"binary", "int16"}, "void"), 2).Print();
  s.code.GetVar(5);
  s.Print();
  RunResult r = RunQeb({s.Package()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "0\n\"HELlo\"\n");
  EXPECT_EQ(r.status, 0);
}

// The native code writes into the instructions of a package function that
// has run: the next call runs the instructions as they are now, each time.
TEST(Native, CodeWritesIntoAPackageFunctionsInstructions) {
  Script s;
  pkgbuild::FunctionSpec spec;
  spec.instructions = {0x27, 0x61, 0x00, 0x02};  // push-constant 0x6100 (6208), return
  Value f = s.Native("upcase", {"binary", "int16"}, "void");
  Value g = s.pkg.Function(spec);
  for (int round = 0; round < 2; round++) {
    s.Invoke(g, 0).Print();
    s.PushV(g).PushV(s.pkg.Symbol("instructions")).code.GetPath(1);
    s.Int(1).Invoke(f, 2).code.Pop();  // 0x61 'a' becomes 0x41: push-constant 0x4100 (4160)
    s.Invoke(g, 0).Print();
  }
  RunResult r = RunQeb({s.Package()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "6208\n4160\n4160\n4160\n");
  EXPECT_EQ(r.status, 0);
}

// A native method runs without an activation of its own: a fault inside it
// reports only the method that sent the message.
TEST(Native, MethodReachedByMessageSend) {
  Script s;
  Value receiver = s.pkg.Frame({{"add", s.Native("add16", {"int16", "int16"}, "int16")},
                                {"crash", s.Native("bad_opcode", {}, "void")}});
  s.Int(2).Int(40).PushV(receiver).PushV(s.pkg.Symbol("add"));
  s.code.Send(2);
  s.Print();
  s.PushV(receiver).PushV(s.pkg.Symbol("crash"));
  s.code.Send(0);
  s.faultPC = s.code.Offset();
  RunResult r = RunQeb({s.Package()});
  EXPECT_EQ(r.out, "42\n");
  EXPECT_EQ(MaskAddresses(r.err),
            "DOSCall8086Function: native code fault: invalid instruction at SSSS:OOOO\n" + s.Report());
  EXPECT_EQ(r.status, 1);
}

// Every failure: the message, then the report of the calling script.
TEST(Native, Errors) {
  struct Case {
    const char* name;
    std::function<void(Script&)> build;
    std::string message;
  };
  auto wrongIn = [](Script& s) {
    Value fn = s.pkg.Frame({{"class", s.pkg.Symbol("8086Function")},
                            {"code", s.pkg.Binary(Value::Nil(), NativeCode("leave"))},
                            {"in", s.pkg.Symbol("int16")},
                            {"out", s.pkg.Symbol("void")}});
    s.Invoke(fn, 0);
  };
  auto wrongCode = [](Script& s) {
    Value fn = s.pkg.Frame({{"class", s.pkg.Symbol("8086Function")},
                            {"code", s.pkg.Array(Value::Nil(), {})},
                            {"in", s.pkg.Array(Value::Nil(), {})},
                            {"out", s.pkg.Symbol("void")}});
    s.Invoke(fn, 0);
  };
  auto short_ = [](Script& s) {
    s.Invoke(s.pkg.Frame({{"class", s.pkg.Symbol("8086Function")}, {"code", Value::Nil()}}), 0);
  };
  std::vector<Case> cases = {
      {"two slots", short_, "DOSCall8086Function: native function frame has fewer than 4 slots"},
      {"in not an array", wrongIn, "DOSCall8086Function: function's \"in\" slot must be an array"},
      {"code not binary", wrongCode,
       "DOSCall8086Function: function's \"code\" slot must be a binary object"},
      {"count", [](Script& s) { s.Int(1).Invoke(s.Native("add16", {"int16", "int16"}, "int16"), 1); },
       "DosCall8086Function: wrong number of parameters"},
      {"ninth argument",
       [](Script& s) {
         for (int i = 0; i < 9; i++) s.Int(i);
         s.Invoke(s.Native("sum8", std::vector<std::string>(9, "int32"), "int32"), 9);
       },
       "ConvertNativeParameters: too many parameters"},
      {"two words after fifteen",
       [](Script& s) {
         for (int i = 0; i < 16; i++) s.Int(i);
         std::vector<std::string> in(15, "int16");
         in.push_back("uint32");
         s.Invoke(s.Native("sum8", in, "int32"), 16);
       },
       "ConvertNativeParameters: too many parameters"},
      {"string as char",
       [](Script& s) { s.PushV(s.pkg.String("A")).Invoke(s.Native("leave", {"char"}, "void"), 1); },
       "ConvertNativeParameters: wrong parameter type"},
      {"real as int16",
       [](Script& s) { s.PushV(s.pkg.Real(2.0)).Invoke(s.Native("leave", {"int16"}, "void"), 1); },
       "ConvertNativeParameters: wrong parameter type"},
      {"void argument",
       [](Script& s) { s.Int(1).Invoke(s.Native("leave", {"void"}, "void"), 1); },
       "CheckNativeParameterType: incorrect input type"},
      {"unsupported type",
       [](Script& s) { s.Int(1).Invoke(s.Native("leave", {"Word"}, "void"), 1); },
       "ResolveNativeType: unsupported type Word"},
      {"unsupported result", [](Script& s) { s.Invoke(s.Native("leave", {}, "long"), 0); },
       "ResolveNativeType: unsupported type long"},
      {"binary result", [](Script& s) { s.Invoke(s.Native("leave", {}, "binary"), 0); },
       "NativeTypeToRef: invalid output type"},
      {"type not a symbol",
       [](Script& s) {
         Value fn = s.pkg.Frame({{"class", s.pkg.Symbol("8086Function")},
                                 {"code", s.pkg.Binary(Value::Nil(), NativeCode("leave"))},
                                 {"in", s.pkg.Array(Value::Nil(), {s.pkg.String("int16")})},
                                 {"out", s.pkg.Symbol("void")}});
         s.Int(1).Invoke(fn, 1);
       },
       "ResolveNativeType: type name is not a symbol"},
      {"divide error", [](Script& s) { s.Invoke(s.Native("bad_divide", {}, "void"), 0); },
       "DOSCall8086Function: native code fault: divide error at SSSS:OOOO"},
      {"divide error at an instruction pointer above 0xFFFF",
       [](Script& s) {
         s.pkg.Binary(Value::Nil(), std::vector<uint8_t>(0x10000));  // the code lies above 64 KiB
         s.Invoke(s.Native("divide_above_ip", {}, "void"), 0);
       },
       "DOSCall8086Function: native code fault: divide error at SSSS:OOOO"},
      {"divide error behind sixteen prefixes",
       [](Script& s) { s.Invoke(s.Native("divide_prefixed", {}, "void"), 0); },
       "DOSCall8086Function: native code fault: divide error at SSSS:OOOO"},
      {"prefixes that fill the code segment",
       [](Script& s) { s.Invoke(s.Native("bad_prefixes", {}, "void"), 0); },
       "DOSCall8086Function: native code fault: general protection fault at SSSS:OOOO"},
      {"int 21h", [](Script& s) { s.Invoke(s.Native("bad_int", {}, "void"), 0); },
       "DOSCall8086Function: native code fault: interrupt instruction (int 0x21) at SSSS:OOOO"},
      {"port", [](Script& s) { s.Invoke(s.Native("bad_port", {}, "void"), 0); },
       "DOSCall8086Function: native code fault: port I/O (port 0x0080) at SSSS:OOOO"},
      {"above 1 MiB", [](Script& s) { s.Invoke(s.Native("bad_far", {}, "void"), 0); },
       "DOSCall8086Function: native code fault: access beyond the first 1 MiB (address 0x100000) at SSSS:OOOO"},
      {"halt", [](Script& s) { s.Invoke(s.Native("bad_halt", {}, "void"), 0); },
       "DOSCall8086Function: native code fault: halt instruction at SSSS:OOOO"},
      {"return stub overwritten", [](Script& s) { s.Invoke(s.Native("bad_stub", {}, "void"), 0); },
       "DOSCall8086Function: native code fault: interrupt instruction (int 0x03) at SSSS:OOOO"},
      {"stack left", [](Script& s) { s.Int(7).Invoke(s.Native("bad_return", {"int16"}, "void"), 1); },
       "DOSCall8086Function: native code at SSSS:OOOO returned with SS:SP = 0x0100:0x2FFE, "
       "expected 0x0100:0x3000"},
  };
  for (const Case& c : cases) {
    Script s;
    c.build(s);
    RunResult r = RunQeb({s.Package()});
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(MaskAddresses(r.err), c.message + "\n" + s.Report()) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
}

// A string made after the heap grew past 1 MiB cannot be reached by native code.
TEST(Native, BinaryArgumentAboveOneMegabyte) {
  Script s;
  s.PushV(s.pkg.String("x")).code.FreqFunc(kFqfnClone);
  s.Int(1200000).Call("SetLength", 2).code.SetVar(5);  // kept alive in h
  s.PushV(s.pkg.String("y")).code.FreqFunc(kFqfnClone);
  s.Int(1).Invoke(s.Native("upcase", {"binary", "int16"}, "void"), 2);
  RunResult r = RunQeb({s.Package(), "-H", "3000000"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ConvertNativeParameters: binary argument beyond the first 1 MiB\n" + s.Report());
  EXPECT_EQ(r.status, 1);
}

// User and system time of a running process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The user break stops native code that loops for ever.
TEST(Native, UserBreakStopsANativeLoop) {
  Script s;
  s.Invoke(s.Native("spin", {}, "void"), 0);
  std::string path = s.Package();
  std::string errPath = TempDir() + "/break.err";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    execl(QEB_BINARY, QEB_BINARY, path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Start-up takes a few milliseconds of processor time; a tenth of a second
  // used means the child is in the loop, whatever the load of the machine.
  for (int i = 0; i < 400 && CpuTicks(pid) < 10; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGINT);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; i++) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "qeb did not stop on the user break";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFileText(errPath), "DOSBreakHandler: quitting on user's request\n" + s.Report());
}

}  // namespace
