// End-to-end tests of the machine at its limits: the heap size at its
// extremes, deep and wide data, the user break in every state a script can
// be in, and standard output that fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/run.h"

namespace {

using pkgbuild::Assembler;
using pkgbuild::Package;
using pkgbuild::Value;

// The stress build collects at every allocation: the data that takes one
// allocation per element is built smaller there.
#ifdef QEB_GC_STRESS
constexpr int kChainLength = 1000;
#else
constexpr int kChainLength = 10000;
#endif

const char kNoHeap[] = "main: can't allocate memory for heap\n";
const char kNoMemory[] = "AllocateObject: GC done, still not enough memory\n";
const char kBreak[] = "DOSBreakHandler: quitting on user's request\n";

// Compiles a NewtonScript source into a package of the test's directory.
std::string Compile(const std::string& source, const std::string& name) {
  std::string dir = TempDir();
  std::ofstream(dir + "/" + name + ".ns") << source;
  RunResult c = RunProgram(ToolPath("nsc"), {"-o", dir + "/" + name + ".pkg", dir + "/" + name + ".ns"});
  EXPECT_EQ(c.status, 0) << c.err;
  return dir + "/" + name + ".pkg";
}

// The text Print gives for an array of the integers 0 to n - 1.
std::string CountingArrayText(int n) {
  std::string s = "[";
  for (int i = 0; i < n; i++) s += (i ? ", " : "") + std::to_string(i);
  return s + "]\n";
}

const char kWideArraySource[] =
    "local a := SetLength(Clone([]), 100000);\n"
    "for i := 0 to 99999 do a[i] := i;\n"
    "Print(a);\n";

}  // namespace

// ---------------------------------------------------------------------------
// The heap size
// ---------------------------------------------------------------------------

// The largest heap is what the address space holds above its low reserved
// area (0x4000) and below its top (0xFFFFF000), less the 7 bytes that align
// the block: 4294946809 bytes when no package took room before it.
TEST(LimitsHeap, SizeExtremes) {
  std::string p = Compile(
      "local s := SetLength(Clone(\"\"), 4000000);\n"
      "StuffByte(s, 3999999, 65);\n"
      "Print(ExtractByte(s, 3999999) + StrLen(s));\n",
      "big");
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"-H", "1"}, "", kNoMemory, 1},
      {{"-H", "12"}, "", kNoMemory, 1},
      {{"-H", "4294946809"}, "", "", 0},
      {{"-H", "4294946810"}, "", kNoHeap, 1},
      {{"-H", "18446744073709551617"}, "", kNoHeap, 1},
      {{p, "-H", "4294946809"}, "", kNoHeap, 1},  // the package's block came first
      {{p, "-H", "4000000000"}, "2000065\n", "", 0},
  };
  for (const Case& c : cases) {
    RunResult r = RunQeb(c.args);
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.status, c.status) << c.args.back();
  }
}

// Reals kept alive until the heap runs out, made by each operation of the
// loop and by a built-in: every collection comes at the same allocation, with
// the same bytes free, and the run ends at the same real. (The stress build
// collects at every allocation: there only the end is compared.)
TEST(LimitsHeap, RealsFillTheHeap) {
  std::string p = Compile(
      "local a := Array(400, nil), x := 0.5, y := 0.25;\n"
      "for i := 0 to 399 do begin\n"
      "  if x > y then a[i] := x + y else a[i] := x - y;\n"
      "  x := a[i] * 1.5;\n"
      "  y := Real(i) / 7.0;\n"
      "  if i mod 40 = 0 then Print(i);\n"
      "end;\n",
      "reals");
  const std::string end = std::string(kNoMemory) + "\nFunction stack:\n0: devInstallScript (next PC = 0x53)\n";
  RunResult r = RunQeb({p, "-H", "4096", "-G"});
  EXPECT_EQ(r.out, "0\n40\n80\n");
  EXPECT_EQ(r.status, 1);
  ASSERT_GE(r.err.size(), end.size());
  EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end);
#ifndef QEB_GC_STRESS
  const int freeBytes[][2] = {{24, 1616}, {8, 1208}, {8, 896}, {8, 680}, {8, 512}, {8, 392},
                              {8, 296},   {8, 224},  {8, 176}, {8, 128}, {8, 104}, {8, 80},
                              {8, 56},    {8, 32},   {8, 32},  {8, 32},  {8, 32},  {8, 8}};
  std::string collections;
  for (const auto& [before, after] : freeBytes)
    collections += "*** GCEntryPoint: before " + std::to_string(before) + "\n*** GCEntryPoint: after " +
                   std::to_string(after) + "\n";
  EXPECT_EQ(r.err, collections + end);
#endif
}

// ---------------------------------------------------------------------------
// Deep and wide data
// ---------------------------------------------------------------------------

TEST(LimitsData, WideArrayPrinted) {
  RunResult r = RunQeb({Compile(kWideArraySource, "wide"), "-H", "1000000"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, CountingArrayText(100000));
  EXPECT_EQ(r.status, 0);
}

// Lookups through a chain of protos: a path, a missing name, and a method
// at the chain's far end that reads a slot of each end.
TEST(LimitsData, LongProtoChain) {
  std::string n = std::to_string(kChainLength - 1);
  std::string src =
      "local p := {v: 42, m: func() v * 100000 + w};\n"
      "for i := 1 to " + n + " do p := {_proto: p, w: i};\n"
      "Print(p.v); Print(p.w); Print(p.nothing); Print(p:m()); Print(p:?nothing());\n";
  RunResult r = RunQeb({Compile(src, "chain"), "-H", "1000000"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "42\n" + n + "\nNIL\n" + std::to_string(4200000 + kChainLength - 1) + "\nNIL\n");
  EXPECT_EQ(r.status, 0);
}

// A frame of 10000 slots in the package, and its heap copy that gains one
// more: the first, middle, last, missing and added names.
TEST(LimitsData, WideFrame) {
  Package pkg;
  std::vector<std::pair<std::string, Value>> slots;
  for (int i = 0; i < 10000; i++) slots.push_back({"s" + std::to_string(i), Value::Int(i)});
  std::vector<Value> lits = {pkg.Frame(slots), pkg.Symbol("GetSlot"), pkg.Symbol("Print"),
                             pkg.Symbol("s0"), pkg.Symbol("s5000"),
                             pkg.Symbol("s9999"), pkg.Symbol("missing"), pkg.Symbol("extra")};
  Assembler a;
  auto printSlot = [&](uint16_t sym) {  // Print(GetSlot(local 0, sym))
    a.GetVar(5);
    a.Push(sym);
    a.Push(1);
    a.Call(2);
    a.Push(2);
    a.Call(1);
    a.Pop();
  };
  a.Push(0);
  a.SetVar(5);
  for (uint16_t sym : {3, 4, 5, 6}) printSlot(sym);
  a.Push(0);  // f := Clone(f); f.extra := -1
  a.FreqFunc(kFqfnClone);
  a.SetVar(5);
  a.GetVar(5);
  a.Push(7);
  a.PushConstant(-4);
  a.SetPath(0);
  for (uint16_t sym : {7, 5, 3}) printSlot(sym);
  a.PushRef(kNil);
  a.Return();
  RunResult r = RunQeb({ScriptPackage(pkg, a, lits, {"f"}), "-H", "400000"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "0\n5000\n9999\nNIL\n-1\n9999\n0\n");
  EXPECT_EQ(r.status, 0);
}

// A string of 1 MiB made by SetLength, every character stored by StuffByte.
TEST(LimitsData, MebibyteString) {
  std::string src =
      "local s := SetLength(Clone(\"\"), 1048576);\n"
      "for i := 0 to 524287 do StuffByte(s, i * 2 + 1, 97 + i mod 26);\n"
      "Print(StrLen(s)); Print(ExtractByte(s, 1048575)); Print(ExtractByte(s, 1048574));\n"
      "Write(s);\n";
  RunResult r = RunQeb({Compile(src, "string"), "-H", "1200000"});
  std::string expected = "524288\n" + std::to_string(97 + 524287 % 26) + "\n0\n";
  for (int i = 0; i < 524288; i++) expected += char('a' + i % 26);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------------------
// The user break
// ---------------------------------------------------------------------------

namespace {

enum class Input { kNull, kPipe, kTerminal };

// Starts qeb with args and standard input as given, sends SIGINT after a
// while, and collects standard error and the status.
RunResult BreakAfterAWhile(const std::vector<std::string>& args, Input input) {
  std::string errPath = TempDir() + "/break.err";
  int in[2] = {-1, -1};
  std::string terminal;
  if (input == Input::kPipe && pipe(in) != 0) abort();
  if (input == Input::kTerminal) {
    in[1] = posix_openpt(O_RDWR | O_NOCTTY);
    if (in[1] < 0 || grantpt(in[1]) != 0 || unlockpt(in[1]) != 0) abort();
    terminal = ptsname(in[1]);
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    int fdIn = input == Input::kPipe ? in[0]
               : input == Input::kTerminal ? open(terminal.c_str(), O_RDWR | O_NOCTTY)
                                           : null;
    dup2(fdIn, 0);
    dup2(null, 1);
    dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    ExecQeb(args);
  }
  if (in[0] >= 0) close(in[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(pid, SIGINT);
  int status = WaitForStatus(pid);
  if (in[1] >= 0) close(in[1]);
  RunResult r;
  r.err = ReadFileText(errPath);
  r.status = status;
  return r;
}

// An install script that prints the integers 0 to 99999 as one array (more
// than the output buffer holds), then waits on _GetChar (the call ends at
// 0x22) or loops for ever (the branch ends at 0x23).
std::string PrintThenWait(bool read) {
  Package pkg;
  Assembler a;
  a.Push(0);  // the array, built and printed
  a.PushRef(kNil);
  a.MakeArray(0xFFFF);
  a.SetVar(5);
  a.PushConstant(0);
  a.SetVar(6);
  Assembler::Label fill = a.NewLabel(), done = a.NewLabel(), wait = a.NewLabel();
  a.Bind(fill);
  a.GetVar(6);
  a.Push(0);
  a.FreqFunc(kFqfnLessThan);
  a.BranchIfFalse(done);
  a.GetVar(5);
  a.GetVar(6);
  a.GetVar(6);
  a.FreqFunc(kFqfnSetAref);
  a.Pop();
  a.PushConstant(4);
  a.IncrVar(6);
  a.Pop();
  a.Pop();
  a.Branch(fill);
  a.Bind(done);
  a.GetVar(5);
  a.Push(1);
  a.Call(1);
  a.Pop();
  a.Bind(wait);
  if (read) {
    a.Push(2);
    a.Call(0);
  }
  a.Branch(wait);
  return ScriptPackage(pkg, a, {Value::Int(100000), pkg.Symbol("Print"), pkg.Symbol("_GetChar")},
                       {"a", "i"}, read ? "read.pkg" : "spin.pkg");
}

}  // namespace

// The break ends a script that loops and one blocked in _GetChar on an
// empty pipe or a terminal; the output printed before is complete in the
// O file, the report shows where the script stood.
TEST(LimitsBreak, EndsLoopsAndReads) {
  struct Case {
    const char* name;
    bool read;
    Input input;
    const char* report;
  } cases[] = {
      {"endless loop", false, Input::kNull, "0: devInstallScript (next PC = 0x23)\n"},
      {"_GetChar on a pipe", true, Input::kPipe, "0: devInstallScript (next PC = 0x22)\n"},
      {"_GetChar on a terminal", true, Input::kTerminal, "0: devInstallScript (next PC = 0x22)\n"},
  };
  std::string expected = CountingArrayText(100000);
  for (const Case& c : cases) {
    std::string out = TempDir() + "/break.out";
    RunResult r = BreakAfterAWhile({PrintThenWait(c.read), "-H", "1000000", "-O", out}, c.input);
    EXPECT_EQ(r.err, std::string(kBreak) + "\nFunction stack:\n" + c.report) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(ReadFileText(out) == expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Standard output that fails
// ---------------------------------------------------------------------------

namespace {

enum class Output { kFullDisk, kClosedPipe };

// Runs qeb with standard output on /dev/full or on a pipe whose reading end
// is closed; collects standard error and the status.
RunResult RunIntoFailingOutput(const std::vector<std::string>& args, Output output) {
  std::string errPath = TempDir() + "/failing.err";
  int fds[2];
  if (pipe(fds) != 0) abort();
  close(fds[0]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(output == Output::kFullDisk ? open("/dev/full", O_WRONLY) : fds[1], 1);
    dup2(open("/dev/null", O_RDONLY), 0);
    dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    ExecQeb(args);
  }
  close(fds[1]);
  int status = WaitForStatus(pid);
  RunResult r;
  r.err = ReadFileText(errPath);
  r.status = status;
  return r;
}

}  // namespace

// Writes that fail on a full disk or a closed pipe are not reported: the
// run goes on to its end (status 0), and a fatal error after them still
// gives its message, its report and status 1.
TEST(LimitsOutput, FullDiskAndClosedPipe) {
  std::string wide = Compile(kWideArraySource, "wide");
  std::string failing = Compile(std::string(kWideArraySource) + "Print(1 / 0);\n", "failing");
  for (Output output : {Output::kFullDisk, Output::kClosedPipe}) {
    RunResult r = RunIntoFailingOutput({wide, "-H", "1000000"}, output);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    r = RunIntoFailingOutput({failing, "-H", "1000000"}, output);
    EXPECT_EQ(r.err.substr(0, r.err.find("0x")),
              "FqfnDivide: integer division by zero\n\nFunction stack:\n"
              "0: devInstallScript (next PC = ");
    EXPECT_EQ(r.status, 1);
  }
}
