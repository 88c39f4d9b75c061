// End-to-end tests of ns: source run directly (a file, standard input, -e),
// the traceback of source positions, the limits, the script's arguments,
// and the interactive loop fed through a pipe.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "support/run.h"

namespace {

RunResult RunNs(const std::vector<std::string>& args, const std::string& input = "") {
  return RunProgram(NS_BINARY, args, input);
}

std::string WriteSource(const std::string& name, const std::string& text) {
  return WriteFileBytes(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// Each way in runs the same program; the words after the source are its
// vars.args, and a first line #! is a comment.
TEST(NsRunner, RunsAFileStandardInputOrCode) {
  const std::string program =
      "Print(vars.args);\n"
      "global Twice(x) x * 2;\n"
      "Print(Twice(21) & \" \" & Length(vars.args));\n";
  std::string file = WriteSource("prog.ns", "#!/usr/bin/env ns\n" + program);
  struct Case {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{file, "a", "b"}, ""},
      {{"-", "a", "b"}, program},
      {{"-e", program, "a", "b"}, ""},
      {{"--", file, "a", "b"}, ""},
  };
  for (const Case& c : cases) {
    RunResult r = RunNs(c.args, c.input);
    EXPECT_EQ(r.out, "[\"a\", \"b\"]\n\"42 2\"\n") << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(r.status, 0) << c.args[0];
  }
  // No source and no terminal: the source is standard input; no words, no args.
  RunResult r = RunNs({}, program);
  EXPECT_EQ(r.out, "[]\n\"42 0\"\n");
  EXPECT_EQ(r.status, 0);
}

// The machine's message and report as qeb writes them, then the source
// position of every entry, innermost first: a global function, a closure
// called with `call ... with`, a method reached by a send, the script.
const char kErrorProgram[] =
    "global Helper(x) begin\n"
    "  x + undefinedThing\n"
    "end;\n"
    "local f := func(y) Helper(y) * 2;\n"
    "local obj := {Go: func() call f with (1)};\n"
    "obj:Go();\n";
const char kErrorReport[] =
    "InstructionLoop: find-var failed for undefinedThing\n"
    "\n"
    "Function stack:\n"
    "0: devInstallScript (next PC = 0x13)\n"
    "1: Go (next PC = 0x3)\n"
    "2: function name unknown (next PC = 0x3)\n"
    "3: Helper (next PC = 0x2)\n";

TEST(NsRunner, FatalErrorEndsWithTheTraceback) {
  std::string file = WriteSource("err.ns", kErrorProgram);
  for (const char* strict : {"", "--strict"}) {
    std::vector<std::string> args;
    if (*strict) args.push_back(strict);
    args.push_back(file);
    RunResult r = RunNs(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kErrorReport) +
                         "\nTraceback:\n" +
                         file + ":2: in Helper\n" +
                         file + ":4: in <anonymous>\n" +
                         file + ":5: in Go\n" +
                         file + ":6: in <main>\n")
        << strict;
    EXPECT_EQ(r.status, 1);
  }
}

// A closure is a heap frame: a script can put anything in its debuggerInfo
// slot. What is not a name, a file name and a line table gives no position.
TEST(NsRunner, TracebackTakesOnlyWellFormedPositions) {
  for (const char* info : {"42", "[1, 2, 3]", "['N, \"f.ns\", \"\"]", "[\"N\", \"f.ns\"]"}) {
    RunResult r = RunNs({"-e", std::string("local f := func() 1 / 0;\nf.debuggerInfo := ") + info +
                                   ";\ncall f with ();\n"});
    std::string tail = r.err.substr(r.err.find("\nTraceback:\n"));
    EXPECT_EQ(tail, "\nTraceback:\n<unknown>: in function name unknown\n<command line>:3: in <main>\n")
        << info;
    EXPECT_EQ(r.status, 1) << info;
  }
}

TEST(NsRunner, CompileErrorsAreTheCompilers) {
  std::string file = WriteSource("bad.ns", "Print(1);\nx := := 2;\n");
  RunResult r = RunNs({file});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, file + ":2:6: error: expected an expression\nx := := 2;\n     ^\n");
  EXPECT_EQ(r.status, 1);
  r = RunNs({"-e", "1 +"});
  EXPECT_EQ(r.err, "<command line>:1:4: error: expected an expression\n1 +\n   ^\n");
  EXPECT_EQ(r.status, 1);
}

// 1000 activations run under ns, with a function stack and a Ref stack
// deep enough for them; --strict stops at qeb's limits: 16 activations, or
// 32 Refs when each activation keeps three operands while it calls.
TEST(NsRunner, DeepRecursionUnlessStrict) {
  struct Case {
    const char* body;
    const char* message;
    int entries;
    const char* nextPC;  // of the entries above the first
    const char* lastPC;  // of the top entry
  } cases[] = {
      {"1 + Depth(n - 1)", "PushFunction: function stack size limit reached", 16, "0x10", "0x10"},
      {"1 + (n * 0 + (0 + Depth(n - 1)))", "PushRef: Ref stack overflow", 12, "0x16", "0xD"},
  };
  for (const Case& c : cases) {
    const std::string program = "global Depth(n) if n = 0 then 0 else " + std::string(c.body) +
                                ";\nPrint(Depth(1000));\n";
    RunResult r = RunNs({"-e", program});
    EXPECT_EQ(r.out, "1000\n") << c.body;
    EXPECT_EQ(r.err, "") << c.body;
    EXPECT_EQ(r.status, 0) << c.body;

    r = RunNs({"--strict", "-e", program});
    std::string report = std::string(c.message) + "\n\nFunction stack:\n"
                         "0: devInstallScript (next PC = 0xD)\n";
    for (int i = 1; i < c.entries; i++)
      report += std::to_string(i) + ": Depth (next PC = " + (i + 1 < c.entries ? c.nextPC : c.lastPC) + ")\n";
    EXPECT_EQ(r.out, "") << c.body;
    EXPECT_EQ(r.err, report + "\nTraceback:\n"
                     "<command line>:1: in Depth\n"
                     "<command line>:1: in Depth\n"
                     "<command line>:1: in Depth\n"
                     "(the line above " + std::to_string(c.entries - 4) + " more times)\n"
                     "<command line>:2: in <main>\n") << c.body;
    EXPECT_EQ(r.status, 1) << c.body;
  }
}

// The heap is 16 MiB unless -H says otherwise; --strict has qeb's 8192.
TEST(NsRunner, MachineOptionsAsQebSpellsThem) {
  const std::string fill = "local a := []; for i := 1 to 3000 do AddArraySlot(a, i); Print(Length(a))";
  RunResult r = RunNs({"-e", fill});
  EXPECT_EQ(r.out, "3000\n");
  EXPECT_EQ(r.status, 0);
  r = RunNs({"--strict", "-e", fill});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "ResizeObject: GC done, still not enough memory");
  EXPECT_EQ(r.status, 1);
  r = RunNs({"--strict", "-H", "100000", "-e", fill});
  EXPECT_EQ(r.out, "3000\n");
  r = RunNs({"-H", "100", "-e", "1"});
  EXPECT_EQ(r.err, "AllocateObject: GC done, still not enough memory\n");
  EXPECT_EQ(r.status, 1);

  std::string in = WriteSource("in.txt", "xy");
  std::string out = TempDir() + "/out.txt";
  r = RunNs({"-I", in, "-O", out, "-e", "Print(_GetChar()); Print(_GetChar())"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFileText(out), "$x\n$y\n");
  r = RunNs({"-I", TempDir() + "/none", "-e", "1"});
  EXPECT_EQ(r.err, "main: stdin == NULL\n");
  EXPECT_EQ(r.status, 1);
  r = RunNs({"-G", "-H", "2000", "-e", "for i := 1 to 100 do [i]"});
  EXPECT_NE(r.err.find("*** GCEntryPoint: before "), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

TEST(NsRunner, UsageErrorsEndWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-x"}, "ns: unknown option -x\n"},
      {{"-g", "f.ns"}, "ns: unknown option -g\n"},
      {{"-e"}, "ns: option -e needs an argument\n"},
      {{"-H"}, "ns: option -H needs an argument\n"},
  };
  RunResult help = RunNs({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.substr(0, 7), "usage: ");
  EXPECT_EQ(help.err, "");
  for (const Case& c : cases) {
    RunResult r = RunNs(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + help.out) << c.args[0];
    EXPECT_EQ(r.status, 2) << c.args[0];
  }
  RunResult r = RunNs({TempDir() + "/missing.ns"});
  EXPECT_EQ(r.err, "ns: cannot read " + TempDir() + "/missing.ns: No such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

// The loop through a pipe: values in Print's form, nothing for declarations
// and NIL statements, inputs that go on over lines (an open call, string,
// comment; a |name| ends at its line), a fatal error and a compile error in
// the middle with the names and the heap kept as
// they were before the failing input, and the unfinished last input.
TEST(NsLoop, ReadsRunsAndPrintsEachInput) {
  const std::string input =
      "1 + 2\n"                       // 1
      "x := 10\n"                     // 2
      "global Sq(n) n * n;\n"         // 3
      "Sq(x)\n"                       // 4
      "local y := 7\n"                // 5
      "y + x\n"                       // 6
      "Print(\"hi\")\n"               // 7
      "undefinedThing\n"              // 8
      "x + y\n"                       // 9
      "begin x := 99; Sq(nil) end\n"  // 10
      "x\n"                           // 11
      "Sq(\n"                         // 12
      "  4)\n"                        // 13
      "\"a\" & \"b\"\n"               // 14
      "bad bad\n"                     // 15
      "if nil then 1\n"               // 16
      "nil\n"                         // 17
      "s := \"two\n"                  // 18
      "lines\"\n"                     // 19
      "/* a comment\n"                // 20
      "over lines */ |a\n"            // 21
      "1 +\n";                        // 22
  RunResult r = RunNs({"-i"}, input);
  EXPECT_EQ(r.out, "3\n10\n100\n17\n\"hi\"\nNIL\n17\n10\n16\n\"ab\"\nNIL\n\"two\nlines\"\n");
  EXPECT_EQ(r.err,
            "InstructionLoop: find-var failed for undefinedThing\n"
            "\nFunction stack:\n0: devInstallScript (next PC = 0x1)\n"
            "\nTraceback:\n<stdin>:8: in <main>\n"
            "EnsureNumberOperands: invalid upper operand\n"
            "\nFunction stack:\n0: devInstallScript (next PC = 0x7)\n1: Sq (next PC = 0x5)\n"
            "\nTraceback:\n<stdin>:3: in Sq\n<stdin>:10: in <main>\n"
            "<stdin>:15:5: error: expected ';' between statements\nbad bad\n    ^\n"
            "<stdin>:21:15: error: unterminated |name|\nover lines */ |a\n              ^\n"
            "<stdin>:23:1: error: expected an expression\n\n^\n");
  EXPECT_EQ(r.status, 0);
}

// ns -i FILE runs the file first; its names stay for the loop.
TEST(NsLoop, RunsTheFileFirst) {
  std::string file = WriteSource("lib.ns", "global Inc(n) n + 1;\nlocal base := 41;\n");
  RunResult r = RunNs({"-i", file, "x"}, "Inc(base)\nvars.args\n");
  EXPECT_EQ(r.out, "42\n[\"x\"]\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Everything a descriptor gives until its end.
std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  return text;
}

// Ctrl-C stops the running input with the break's report, and the loop goes
// on with the next input. The input waits in _GetChar, which shows what the
// script wrote before it: the break then comes while the input runs.
TEST(NsLoop, BreakStopsTheRunningInput) {
  int in[2], out[2], err[2];
  ASSERT_EQ(pipe(in) | pipe(out) | pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    execl(NS_BINARY, NS_BINARY, "-i", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  const std::string first = "Print(\"go\"); _GetChar()\n", next = "1 + 1\n";
  ASSERT_EQ(write(in[1], first.data(), first.size()), ssize_t(first.size()));
  std::string got;
  char buf[64];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  kill(pid, SIGINT);
  std::string errors;  // the next input goes once the report is complete
  while (errors.find("in <main>\n") == std::string::npos) {
    ssize_t n = read(err[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    errors.append(buf, size_t(n));
  }
  ASSERT_EQ(write(in[1], next.data(), next.size()), ssize_t(next.size()));
  close(in[1]);
  got += ReadToEnd(out[0]);
  errors += ReadToEnd(err[0]);
  close(out[0]);
  close(err[0]);
  EXPECT_EQ(got, "\"go\"\n2\n");
  EXPECT_EQ(errors,
            "DOSBreakHandler: quitting on user's request\n"
            "\nFunction stack:\n0: devInstallScript (next PC = 0x6)\n"
            "\nTraceback:\n<stdin>:1: in <main>\n");
  EXPECT_EQ(WaitForStatus(pid), 0);
}

}  // namespace
