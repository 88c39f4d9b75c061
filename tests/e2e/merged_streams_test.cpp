// End-to-end tests of qeb with standard output and standard error merged
// (2>&1, a log file): what a script printed comes before a fatal error's
// message and report, and between the collector's reports, in the order
// it happened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/run.h"

namespace {

using pkgbuild::Assembler;
using pkgbuild::Package;
using pkgbuild::Value;

// Runs qeb with standard output and standard error on one pipe; answers
// what came through it.
std::string RunMerged(const std::vector<std::string>& args, int* status) {
  int p[2];
  if (pipe(p) != 0) abort();
  int pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    ExecQeb(args);
  }
  close(p[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
    if (n > 0) text.append(buf, size_t(n));
    else if (errno != EINTR) break;
  }
  close(p[0]);
  *status = WaitForStatus(pid);
  return text;
}

// Lines beginning with prefix, and the other lines, in order.
std::pair<std::string, std::string> SplitLines(const std::string& text, const std::string& prefix) {
  std::string with, without;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    (text.compare(at, prefix.size(), prefix) == 0 ? with : without) += text.substr(at, end - at);
    at = end;
  }
  return {with, without};
}

// Print("before"), then the failing code.
std::string FailingPackage(const std::string& name, const std::vector<uint8_t>& failure) {
  Package pkg;
  Assembler a;
  a.Push(0);
  a.Push(1);
  a.Call(1);
  a.Pop();
  a.Bytes(failure);
  a.Return();
  return ScriptPackage(pkg, a, {pkg.String("before"), pkg.Symbol("Print"), pkg.Symbol("NoSuch")}, {},
                       name + ".pkg");
}

}  // namespace

// Each way a fatal message is written: in two pieces (a built-in that does
// not exist), formatted (an invalid instruction), whole (a call with too few
// arguments). With -O /dev/stderr the output file is the merged stream.
TEST(MergedStreams, OutputComesBeforeTheFatalError) {
  Assembler noSuch, invalid, tooFew;
  noSuch.Push(2), noSuch.Call(0);
  invalid.Bytes({0x08});
  tooFew.Push(1), tooFew.Call(1);
  struct Case {
    const char* name;
    std::vector<uint8_t> failure;
  } cases[] = {{"two-piece", noSuch.Finish()}, {"formatted", invalid.Finish()}, {"whole", tooFew.Finish()}};
  for (const Case& c : cases) {
    std::string path = FailingPackage(c.name, c.failure);
    RunResult apart = RunQeb({path});
    EXPECT_EQ(apart.out, "\"before\"\n") << c.name;
    EXPECT_NE(apart.err.find("\nFunction stack:\n0: devInstallScript"), std::string::npos) << c.name;
    EXPECT_EQ(apart.status, 1) << c.name;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{path}, std::vector<std::string>{path, "-O", "/dev/stderr"}}) {
      int status = -1;
      EXPECT_EQ(RunMerged(args, &status), apart.out + apart.err) << c.name << " " << args.size();
      EXPECT_EQ(status, 1) << c.name;
    }
  }
}

// Option G: the collector's reports fall between the lines printed before
// and after each collection.
TEST(MergedStreams, CollectionsBetweenPrintedLines) {
  Package pkg;
  Assembler a;
  std::string printed;
  for (int i = 0; i < 20; i++) {
    a.PushConstant(int16_t(i << 2));
    a.Push(0);
    a.Call(1);
    a.Pop();
    printed += std::to_string(i) + "\n";
    for (int k = 0; k < 40; k++) {  // garbage: 20 x 40 empty arrays fill the heap many times
      a.PushRef(0x2);
      a.MakeArray(0);
      a.Pop();
    }
  }
  a.Return();
  std::string path = ScriptPackage(pkg, a, {pkg.Symbol("Print")}, {}, "gc.pkg");
  for (const std::vector<std::string>& args : {std::vector<std::string>{path, "-G", "-H", "4000"},
                                               std::vector<std::string>{path, "-G", "-H", "4000", "-O",
                                                                        "/dev/stderr"}}) {
    int status = -1;
    std::string merged = RunMerged(args, &status);
    auto [reports, rest] = SplitLines(merged, "*** GCEntryPoint: ");
    EXPECT_EQ(rest, printed) << args.size();
    EXPECT_EQ(status, 0);
    // Some report comes after the first line printed: the reports are not
    // all written ahead of the output.
    bool printedYet = false, reportAfter = false;
    for (size_t at = 0; at < merged.size();) {
      size_t end = merged.find('\n', at);
      end = end == std::string::npos ? merged.size() : end + 1;
      bool report = merged.compare(at, 18, "*** GCEntryPoint: ") == 0;
      printedYet |= !report;
      reportAfter |= report && printedYet;
      at = end;
    }
    EXPECT_TRUE(reportAfter) << merged;
    // Collections keep their pairs: each before is followed by its after.
    auto [befores, afters] = SplitLines(reports, "*** GCEntryPoint: before ");
    EXPECT_EQ(std::count(befores.begin(), befores.end(), '\n'), std::count(afters.begin(), afters.end(), '\n'));
  }
}
