// End-to-end tests of nsc's command line: help, version, usage errors,
// standard input and output, files that cannot be read or written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/run.h"

namespace {

std::string NscPath() {
  std::string qeb = QEB_BINARY;
  return qeb.substr(0, qeb.rfind('/') + 1) + "nsc";
}

RunResult RunNsc(const std::vector<std::string>& args, const std::string& input = "") {
  return RunProgram(NscPath(), args, input);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string WriteText(const std::string& name, const std::string& text) {
  std::string path = TempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

const char kHello[] = "Print(\"hello\")";

}  // namespace

// Help on standard output with status 0; the same text on standard error,
// after a line saying what is wrong, with status 2 for every usage error.
TEST(NscCommandLine, HelpVersionAndUsageErrors) {
  RunResult help = RunNsc({"--help"});
  EXPECT_EQ(help.out.rfind("usage: nsc [options] source.ns\n", 0), 0u) << help.out;
  for (const char* option :
       {"-o out.pkg", "--remove remove.ns", "--no-prelude", "--whole-library", "-s", "-h, --help",
        "--version"})
    EXPECT_NE(help.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);
  RunResult h = RunNsc({"-h", "ignored.ns"});
  EXPECT_EQ(h.out, help.out);
  EXPECT_EQ(h.status, 0);

  RunResult version = RunNsc({"--version"});
  EXPECT_EQ(version.out, std::string("nsc ") + QEB_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.status, 0);

  std::string src = WriteText("a.ns", kHello);
  struct Case {
    std::vector<std::string> args;
    std::string complaint;  // the line before the usage
  } cases[] = {
      {{}, ""},
      {{"-o"}, "nsc: option -o needs an argument\n"},
      {{src, "-o"}, "nsc: option -o needs an argument\n"},
      {{src, "--remove"}, "nsc: option --remove needs an argument\n"},
      {{"-x", src}, "nsc: unknown option -x\n"},
      {{"--prelude", src}, "nsc: unknown option --prelude\n"},
      {{"-o", TempDir() + "/o.pkg"}, ""},
      {{src, "b.ns"}, "nsc: more than one source: " + src + " and b.ns\n"},
      {{"--remove", "-", "-"},
       "nsc: standard input can be the source or the remove script, not both\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunNsc(c.args);
    EXPECT_EQ(r.out, "") << c.complaint;
    EXPECT_EQ(r.err, c.complaint + help.out);
    EXPECT_EQ(r.status, 2) << c.complaint;
  }
  EXPECT_FALSE(Exists(TempDir() + "/a.pkg"));
  EXPECT_FALSE(Exists(TempDir() + "/o.pkg"));
}

// A source or remove script that cannot be read: its name and the reason,
// status 1, and no package.
TEST(NscCommandLine, UnreadableFiles) {
  std::string dir = TempDir() + "/dir.ns";
  mkdir(dir.c_str(), 0755);
  std::string locked = WriteText("locked.ns", kHello);
  chmod(locked.c_str(), 0);
  std::string missing = TempDir() + "/missing.ns";
  std::string good = WriteText("good.ns", kHello);
  std::string out = TempDir() + "/out.pkg";
  struct Case {
    std::string file, reason;
  } cases[] = {
      {dir, "Is a directory"},
      {missing, "No such file or directory"},
      {locked, "Permission denied"},
  };
  for (const Case& c : cases) {
    if (c.reason == "Permission denied" && geteuid() == 0) continue;  // root reads anything
    const std::vector<std::string> runs[] = {
        {c.file}, {"-o", out, c.file}, {"-o", out, "--remove", c.file, good}};
    for (const std::vector<std::string>& args : runs) {
      RunResult r = RunNsc(args);
      EXPECT_EQ(r.out, "") << c.file;
      EXPECT_EQ(r.err, "nsc: cannot read " + c.file + ": " + c.reason + "\n");
      EXPECT_EQ(r.status, 1) << c.file;
      EXPECT_FALSE(Exists(out)) << c.file;
      EXPECT_FALSE(Exists(c.file.substr(0, c.file.size() - 3) + ".pkg")) << c.file;
    }
  }
}

// "-" reads the source from standard input and "-o -" writes the package to
// standard output; a package read from standard input goes to standard
// output unless -o says otherwise. The bytes are the same either way (a
// package records its source's name, so those from standard input are
// compared among themselves).
TEST(NscCommandLine, StandardInputAndOutput) {
  std::string src = WriteText("s.ns", kHello), pkg = TempDir() + "/s.pkg";
  RunResult byFile = RunNsc({src});
  ASSERT_EQ(byFile.status, 0) << byFile.err;
  std::string fromFile = ReadFileText(pkg);
  ASSERT_FALSE(fromFile.empty());
  RunResult r = RunNsc({"-o", "-", src});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == fromFile);

  std::string fromStdin = TempDir() + "/stdin.pkg";
  r = RunNsc({"-", "-o", fromStdin}, kHello);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  std::string stdinBytes = ReadFileText(fromStdin);
  EXPECT_FALSE(stdinBytes.empty());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-"}, {"-o", "-", "-"}}) {
    r = RunNsc(args, kHello);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == stdinBytes) << args.size();
  }
  EXPECT_EQ(RunQeb({fromStdin}).out, "\"hello\"\n");

  // The remove script may come from standard input too.
  std::string removed = TempDir() + "/removed.pkg";
  r = RunNsc({"-o", removed, "--remove", "-", src}, "Print(\"bye\")");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(RunQeb({removed}).out, "\"hello\"\n\"bye\"\n");

  // Diagnostics name standard input.
  r = RunNsc({"-"}, "x := 1 +");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "<stdin>:1:9: error: expected an expression\nx := 1 +\n        ^\n");
  EXPECT_EQ(r.status, 1);
  // A zero byte in the line shown does not cut the diagnostic short.
  const std::string zero("Print(1)\0Print(2)", 17);
  r = RunNsc({"-"}, zero);
  EXPECT_EQ(r.err, "<stdin>:1:9: error: unexpected character 0x00\n" + zero + "\n        ^\n");
  EXPECT_EQ(r.status, 1);
}

// A package is never written over its own source or remove script, whatever
// name reaches the file (the same path, another spelling, a link): the source
// stays as it was, and the message says why, with status 1.
TEST(NscCommandLine, NeverWritesOverItsSource) {
  std::string src = WriteText("self.ns", kHello), rm = WriteText("rm.ns", "Print(1)");
  std::string link = TempDir() + "/link.ns";
  ASSERT_EQ(symlink(src.c_str(), link.c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"-o", src, src}, src},
      {{"-o", TempDir() + "/./self.ns", src}, TempDir() + "/./self.ns"},
      {{"-o", link, src}, link},
      {{"-o", src, link}, src},
      {{"-o", rm, "--remove", rm, src}, rm},
  };
  for (const Case& c : cases) {
    RunResult r = RunNsc(c.args);
    EXPECT_EQ(r.out, "") << c.output;
    EXPECT_EQ(r.err, "nsc: cannot write " + c.output + ": it is a source file\n");
    EXPECT_EQ(r.status, 1) << c.output;
  }
  EXPECT_EQ(ReadFileText(src), kHello);
  EXPECT_EQ(ReadFileText(rm), "Print(1)");
  // A package written over an older package is no such case.
  std::string pkg = TempDir() + "/self.pkg";
  EXPECT_EQ(RunNsc({src}).status, 0);
  RunResult again = RunNsc({"-o", pkg, src});
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.status, 0);
}

// A package that cannot be written: its name and the reason, status 1, and
// nothing left behind, not even the part written before the failure.
TEST(NscCommandLine, FailedWritesLeaveNoFile) {
  std::string src = WriteText("w.ns", kHello);
  RunResult r = RunNsc({"-o", TempDir(), src});
  EXPECT_EQ(r.err, "nsc: cannot write " + TempDir() + ": Is a directory\n");
  EXPECT_EQ(r.status, 1);
  std::string nowhere = TempDir() + "/no/such/dir/w.pkg";
  r = RunNsc({"-o", nowhere, src});
  EXPECT_EQ(r.err, "nsc: cannot write " + nowhere + ": No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  if (Exists("/dev/full")) {
    r = RunNsc({"-o", "/dev/full", src});
    EXPECT_EQ(r.err, "nsc: cannot write /dev/full: No space left on device\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Exists("/dev/full"));  // a device is never removed
    for (const char* info : {"--help", "--version"}) {
      r = RunProgram("/bin/sh", {"-c", "exec \"$0\" \"$1\" > /dev/full", NscPath(), info});
      EXPECT_EQ(r.err, "nsc: cannot write standard output: No space left on device\n") << info;
      EXPECT_EQ(r.status, 1) << info;
    }
  }
  // A file size limit of one block stops the write part of the way (the
  // package is several blocks long).
  std::string out = TempDir() + "/cut.pkg";
  r = RunProgram("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" -o \"$1\" \"$2\"",
                             NscPath(), out, src});
  EXPECT_EQ(r.err, "nsc: cannot write " + out + ": File too large\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(Exists(out));
}
