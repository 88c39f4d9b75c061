// End-to-end tests of the command line, the heap, the run sequence, fatal
// errors and the user break: qeb run as a user runs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/run.h"

namespace {

using pkgbuild::Assembler;
using pkgbuild::Package;
using pkgbuild::Value;

const char kUsage[] =
    "QEB - a NewtonScript virtual machine\n"
    "Standalone alpha 3\n"
    "\n"
    "Usage: QEB package1 [package2...] [options]\n"
    "Options are case insensitive.\n"
    "  -G           Prints a message to stderr on garbage collection.\n"
    "  -H heapSize  Allocates a heap of the specified size in bytes.\n"
    "  -I filename  Uses a file instead of standard input.\n"
    "  -O filename  Uses a file instead of standard output.\n";

const char kNoHeap[] = "main: can't allocate memory for heap\n";

// A package whose install script prints tag and whose remove script prints
// tag followed by " removed".
std::string TagPackage(const std::string& tag) {
  Package pkg;
  auto printer = [&](const std::string& text, int numArgs) {
    Assembler a;
    a.Push(0);
    a.Push(1);
    a.Call(1);
    a.Return();
    pkgbuild::FunctionSpec spec;
    spec.instructions = a.Finish();
    spec.literals = {pkg.String(text), pkg.Symbol("Print")};
    spec.numArgs = numArgs;
    spec.argNames = numArgs == 2 ? std::vector<std::string>{"partFrame", "scriptFrame"}
                                 : std::vector<std::string>{"scriptFrame"};
    return pkg.Function(spec);
  };
  Value install = printer(tag, 2);
  Value rm = printer(tag + " removed", 1);
  Value part = pkg.Frame({{"devInstallScript", install}, {"devRemoveScript", rm}});
  return WritePackage(pkg, part, tag + ".pkg");
}

// A package whose install script loops forever (a branch to itself).
std::string LoopPackage() {
  Package pkg;
  Assembler a;
  Assembler::Label top = a.NewLabel();
  a.Bind(top);
  a.Branch(top);
  return ScriptPackage(pkg, a, {}, {}, "loop.pkg");
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out, err;
  int status;
};

#ifdef QEB_GC_STRESS
constexpr bool kStress = true;  // the collector runs at every allocation
#else
constexpr bool kStress = false;
#endif

// Standard error without the collector's reports, which the stress build
// writes at every allocation under option G.
std::string WithoutCollections(const std::string& err) {
  std::string kept;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 17, "*** GCEntryPoint:") != 0) kept += err.substr(at, end - at);
    at = end;
  }
  return kept;
}

void ExpectRun(const Case& c) {
  RunResult r = RunQeb(c.args);
  if (kStress) r.err = WithoutCollections(r.err);
  EXPECT_EQ(r.out, c.out) << c.name;
  EXPECT_EQ(r.err, c.err) << c.name;
  EXPECT_EQ(r.status, c.status) << c.name;
}

}  // namespace

TEST(CommandLine, OptionsAndMessages) {
  std::string missing = TempDir() + "/missing/file";
  const Case cases[] = {
      {"no arguments", {}, kUsage, "", 0},
      {"-?", {"-?"}, kUsage, "", 0},
      {"-? with more characters", {"-?xyz"}, kUsage, "", 0},
      {"-? with another argument", {"-G", "-?"}, "main: Unknown parameter -?\n", "", 1},
      {"G alone", {"-G"}, "", "", 0},
      {"g lower case with more characters", {"-gabc"}, "", "", 0},
      {"switch character alone", {"-"}, "main: Unknown parameter -\n", "", 1},
      {"unknown letter", {"-x"}, "main: Unknown parameter -x\n", "", 1},
      {"H last", {"-H"}, "", "CheckParameter: unexpected end of command line\n", 1},
      {"I last", {"-G", "-i"}, "", "CheckParameter: unexpected end of command line\n", 1},
      {"O last", {"-O"}, "", "CheckParameter: unexpected end of command line\n", 1},
      {"I missing file", {"-I", missing}, "", "main: stdin == NULL\n", 1},
      {"O unwritable", {"-O", missing}, "", "main: stdout == NULL\n", 1},
      {"H letters", {"-H", "abc"}, "", kNoHeap, 1},
      {"H zero", {"-H", "0"}, "", kNoHeap, 1},
      {"H negative", {"-H", "-5"}, "", kNoHeap, 1},
      {"H beyond 32 bits", {"-H", "4294967296"}, "", kNoHeap, 1},
      {"H more digits than fit", {"-H", "123456789012345678901234567890"}, "", kNoHeap, 1},
      {"H beyond the address space", {"-H", "4294967295"}, "", kNoHeap, 1},
      {"H with blanks, sign and a tail", {"-h", "  +20000kb"}, "", "", 0},
      {"H large", {"-H", "100000000"}, "", "", 0},
      {"last H wins", {"-H", "0", "-H", "9000"}, "", "", 0},
      {"heap too small for the global frames", {"-H", "16"}, "",
       "AllocateObject: GC done, still not enough memory\n", 1},
  };
  for (const Case& c : cases) ExpectRun(c);
}

TEST(CommandLine, OutputFileTakesTheUnknownParameter) {
  std::string path = TempDir() + "/out.txt";
  RunResult r = RunQeb({"-O", path, "-Q"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFileText(path), "main: Unknown parameter -Q\n");
}

TEST(CommandLine, InputFileIsRead) {
  std::string in = WriteFileBytes("in.txt", {'z'});
  Package pkg;
  Assembler b;  // Print(_GetChar())
  b.Push(0);
  b.Call(0);
  b.Push(1);
  b.Call(1);
  b.Return();
  std::string p = ScriptPackage(pkg, b, {pkg.Symbol("_GetChar"), pkg.Symbol("Print")});
  RunResult r = RunQeb({p, "-I", in});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "$z\n");
  EXPECT_EQ(r.status, 0);
}

// Option G (in either case) has the collector report on standard error.
TEST(CommandLine, OptionGReportsCollections) {
  Package pkg;
  Assembler a;
  for (int i = 0; i < 400; i++) {  // 400 empty arrays: more than the heap holds
    a.PushRef(kNil);
    a.MakeArray(0);
    a.Pop();
  }
  a.Return();
  std::string p = ScriptPackage(pkg, a, {}, {}, "garbage.pkg");
  RunResult quiet = RunQeb({p, "-H", "4000"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.status, 0);
  for (const char* g : {"-G", "-g"}) {
    RunResult r = RunQeb({p, g, "-H", "4000"});
    EXPECT_EQ(r.err.rfind("*** GCEntryPoint: before ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("*** GCEntryPoint: after "), std::string::npos);
    EXPECT_EQ(r.status, 0);
  }
}

// Install scripts in command-line order, remove scripts in reverse; an H
// between the packages applies to the whole run.
TEST(RunSequence, InstallThenRemoveInReverse) {
  std::string p1 = TagPackage("p1"), p2 = TagPackage("p2"), p3 = TagPackage("p3");
  RunResult r = RunQeb({p1, "-H", "20000", p2, p3});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "\"p1\"\n\"p2\"\n\"p3\"\n\"p3 removed\"\n\"p2 removed\"\n\"p1 removed\"\n");
  EXPECT_EQ(r.status, 0);
}

// Output written through O is complete when the run ends, normally or not.
TEST(RunSequence, OutputFileIsComplete) {
  std::string p = TagPackage("p1");
  std::string path = TempDir() + "/run.txt";
  RunResult r = RunQeb({p, "-O", path});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFileText(path), "\"p1\"\n\"p1 removed\"\n");
  r = RunQeb({"-O", path, p, "-H", "0"});
  EXPECT_EQ(r.err, kNoHeap);
  EXPECT_EQ(ReadFileText(path), "");
}

namespace {

// Runs qeb with standard output on a pipe whose reading end is already
// closed; answers the status.
int RunIntoClosedPipe(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) abort();
  close(fds[0]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    ExecQeb(args);
  }
  close(fds[1]);
  return WaitForStatus(pid);
}

}  // namespace

// A full or closed standard output neither kills, crashes nor hangs the run.
TEST(RunSequence, FailingStandardOutput) {
  std::string p = TagPackage("p1");
  RunResult r = RunProgram("/bin/sh", {"-c", std::string(QEB_BINARY) + " " + p + " >/dev/full"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(RunIntoClosedPipe({p}), 0);
  EXPECT_EQ(RunIntoClosedPipe({}), 0);  // the usage text
  EXPECT_EQ(RunIntoClosedPipe({"-x"}), 1);
}

// ---------------------------------------------------------------------------
// The user break
// ---------------------------------------------------------------------------

namespace {

// Starts qeb with args, sends SIGINT count times after a delay, and collects
// standard error and the status.
RunResult RunAndBreak(const std::vector<std::string>& args, int count) {
  std::string errPath = TempDir() + "/break.err";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    ExecQeb(args);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < count; i++) kill(pid, SIGINT);
  int status = WaitForStatus(pid);
  RunResult r;
  r.err = ReadFileText(errPath);
  r.status = status;
  return r;
}

}  // namespace

TEST(UserBreak, EndsARunningScriptWithItsReport) {
  std::string p = LoopPackage();
  for (int breaks : {1, 3}) {
    RunResult r = RunAndBreak({p}, breaks);
    EXPECT_EQ(r.err,
              "DOSBreakHandler: quitting on user's request\n\nFunction stack:\n"
              "0: devInstallScript (next PC = 0x3)\n")
        << breaks << " breaks";
    EXPECT_EQ(r.status, 1);
  }
}

// A package that is a pipe nobody writes: the loader blocks in its open
// until the break arrives.
TEST(UserBreak, EndsTheLoading) {
  std::string fifo = TempDir() + "/fifo.pkg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  RunResult r = RunAndBreak({fifo}, 1);
  EXPECT_EQ(r.err, "DOSBreakHandler: quitting on user's request\n");
  EXPECT_EQ(r.status, 1);
}
