// End-to-end tests of the source positions nsc records and of nsdump: the
// listing with names and lines, one function, the library left out, the
// placing of qeb's function-stack report in the source, the stripped
// package (qeb runs it the same), and nsdump's command-line habits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/run.h"

namespace {

std::string ToolPath(const char* tool) {
  std::string qeb = QEB_BINARY;
  return qeb.substr(0, qeb.rfind('/') + 1) + tool;
}

RunResult Nsdump(const std::vector<std::string>& args, const std::string& input = "") {
  return RunProgram(ToolPath("nsdump"), args, input);
}

// Writes name.ns in the test's directory (which becomes the working
// directory, so that the recorded file name is name.ns) and compiles it to
// name.pkg with the extra options; returns the package's name.
std::string Compile(const std::string& name, const std::string& source,
                    const std::vector<std::string>& options = {}) {
  if (chdir(TempDir().c_str()) != 0) ADD_FAILURE() << "chdir";
  std::ofstream(name + ".ns") << source;
  std::vector<std::string> args = options;
  for (const std::string& a : {std::string("-o"), name + ".pkg", name + ".ns"}) args.push_back(a);
  RunResult c = RunProgram(ToolPath("nsc"), args);
  EXPECT_EQ(c.status, 0) << c.err;
  return name + ".pkg";
}

// The report with the given lines inserted after its entries, in order.
std::string Annotated(const std::string& report, const std::vector<std::string>& places) {
  std::istringstream in(report);
  std::string line, out;
  size_t next = 0;
  bool inStack = false;
  while (std::getline(in, line)) {
    out += line + "\n";
    if (line == "Function stack:") inStack = true;
    else if (inStack && next < places.size()) out += places[next++] + "\n";
  }
  EXPECT_EQ(next, places.size()) << report;
  return out;
}

// A fatal error four calls deep: a method reached by a send, a global
// function called by name, a closure invoked as a value, then the failing
// global function.
const char kDeep[] =
    "global Twice(f, x) call f with (x);\n"   // 1
    "global Inner(s) begin\n"                  // 2
    "  local t := s & \"!\";\n"                // 3
    "  t[100]\n"                               // 4
    "end;\n"                                   // 5
    "local o := {\n"                           // 6
    "  Run: func(v)\n"                         // 7
    "    Twice(func(w) Inner(w), v)\n"         // 8
    "};\n"                                     // 9
    "o:Run(1);\n";                             // 10

TEST(NsdumpWhere, PlacesEachEntryOfAReport) {
  std::string pkg = Compile("deep", kDeep);
  RunResult run = RunQeb({pkg});
  ASSERT_EQ(run.status, 1);
  ASSERT_EQ(run.err.substr(0, 34), "Aref: string index out of bounds\n\n");
  RunResult w = Nsdump({"--where", pkg}, run.err);
  EXPECT_EQ(w.out, Annotated(run.err, {"deep.ns:10: in <main>", "deep.ns:8: in Run", "deep.ns:1: in Twice",
                                       "deep.ns:8: in <anonymous>", "deep.ns:4: in Inner"}));
  EXPECT_EQ(w.err, "");
  EXPECT_EQ(w.status, 0);

  // Lines around the report pass through unchanged, line ends included, and
  // an entry that no function fits says so.
  std::string mixed = "output before\r\nFunction stack:\r\n0: devInstallScript (next PC = 0x18)\r\n" +
                      std::string("1: Nowhere (next PC = 0xFFF)\n") +
                      "2: Run (next PC = 0x5) trailing\n0: Run (next PC = 0x5)\nafter";
  w = Nsdump({"--where", pkg}, mixed);
  EXPECT_EQ(w.out,
            "output before\r\nFunction stack:\r\n0: devInstallScript (next PC = 0x18)\r\n"
            "deep.ns:10: in <main>\r\n"
            "1: Nowhere (next PC = 0xFFF)\n"
            "(no function of the package has an instruction ending at this next PC)\n"
            "2: Run (next PC = 0x5) trailing\n0: Run (next PC = 0x5)\nafter");
  EXPECT_EQ(w.status, 0);
}

// Entries that several functions fit list them all; a remove script is <remove>.
TEST(NsdumpWhere, ListsTheCandidatesWhenAmbiguous) {
  std::string pkg = Compile("twins",
                            "global Apply(f, x) call f with (x);\n"
                            "local g := func(x) x[5];\n"
                            "local h := func(x) x[5];\n"
                            "Apply(g, \"abcdefgh\");\n"
                            "Apply(h, \"ab\");\n");
  RunResult run = RunQeb({pkg});
  ASSERT_EQ(run.status, 1);
  RunResult w = Nsdump({"--where", pkg}, run.err);
  EXPECT_EQ(w.out, Annotated(run.err, {"twins.ns:5: in <main>", "twins.ns:1: in Apply",
                                       "twins.ns:2: in <anonymous> (one of 2 candidates)\n"
                                       "twins.ns:3: in <anonymous> (one of 2 candidates)"}));

  if (chdir(TempDir().c_str()) != 0) FAIL();
  std::ofstream("gone.ns") << "Print(1);\nx := 1 / 0;\n";
  std::ofstream("main.ns") << "Print(0);\n";
  RunResult c = RunProgram(ToolPath("nsc"), {"-o", "gone.pkg", "--remove", "gone.ns", "main.ns"});
  ASSERT_EQ(c.status, 0) << c.err;
  run = RunQeb({"gone.pkg"});
  ASSERT_EQ(run.status, 1);
  w = Nsdump({"--where", "gone.pkg"}, run.err);
  EXPECT_EQ(w.out, Annotated(run.err, {"gone.ns:2: in <remove>"}));
}

// A stripped package has no source positions: --where says so and passes
// the report through.
TEST(NsdumpWhere, StrippedPackage) {
  std::string pkg = Compile("bare", kDeep, {"-s"});
  RunResult run = RunQeb({pkg});
  RunResult w = Nsdump({"--where", pkg}, run.err);
  EXPECT_EQ(w.out, run.err);
  EXPECT_EQ(w.err, "nsdump: bare.pkg has no source positions (compiled with nsc -s)\n");
  EXPECT_EQ(w.status, 1);
}

// The functions' headers (up to their sizes) and the mark lines of a listing.
std::string Marks(const std::string& listing) {
  std::istringstream in(listing);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("        function ") == 0) out += line.substr(0, line.find(" arguments")) + "\n";
    if (line.find("          ; ") == 0) out += line + "\n";
  }
  return out;
}

TEST(NsdumpListing, NamesAndLinesOfEachFunction) {
  std::string pkg = Compile("lines",
                            "global Sum(a, b)\n"          // 1
                            "  begin\n"                   // 2
                            "    local s := a +\n"        // 3
                            "      b;\n"                  // 4
                            "    s\n"                     // 5
                            "  end;\n"                    // 6
                            "local p := {tell: func()\n"  // 7
                            "  Sum(1, 2)};\n"             // 8
                            "p.ask := func() nil;\n"      // 9
                            "Print(\"\" & p:tell())\n");    // 10
  RunResult one = Nsdump({"-f", "sum", pkg});
  EXPECT_EQ(Marks(one.out),
            "        function Sum at lines.ns:1, of 2\n"
            "          ; lines.ns:3\n"
            "          ; lines.ns:4\n"
            "          ; lines.ns:3\n"
            "          ; lines.ns:5\n"
            "          ; lines.ns:1\n");
  EXPECT_EQ(one.out.find("header"), std::string::npos);
  EXPECT_EQ(one.status, 0);
  for (const char* name : {"tell", "ask", "<main>"}) {
    RunResult r = Nsdump({"--function", name, pkg});
    EXPECT_NE(r.out.find(std::string("        function ") + name + " at lines.ns:"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
  }
  RunResult none = Nsdump({"-f", "Missing", pkg});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "nsdump: lines.pkg has no function named Missing\n");
  EXPECT_EQ(none.status, 1);

  // The whole listing shows the prelude's functions under their own file
  // name; -L leaves them and what only they use out.
  RunResult all = Nsdump({pkg}), mine = Nsdump({"-L", pkg});
  EXPECT_NE(all.out.find("        function Stringer at <prelude>:"), std::string::npos);
  EXPECT_NE(all.out.find("\"0001020304050607"), std::string::npos);
  EXPECT_EQ(mine.out.find("<prelude>"), std::string::npos);
  EXPECT_EQ(mine.out.find("\"0001020304050607"), std::string::npos);  // a prelude literal
  EXPECT_NE(mine.out.find("        function tell at lines.ns:7"), std::string::npos);
  EXPECT_NE(mine.out.find(" of the library left out\n"), std::string::npos);
  EXPECT_LT(mine.out.size() * 2, all.out.size());
  EXPECT_EQ(mine.status, 0);

  std::string bare = Compile("linesbare", "global Sum(a, b) a + b; Print(Sum(1, 2))", {"-s"});
  RunResult stripped = Nsdump({bare});
  EXPECT_EQ(stripped.out.find("debuggerInfo"), std::string::npos);
  EXPECT_EQ(Marks(stripped.out).find(" at "), std::string::npos);
  EXPECT_EQ(stripped.status, 0);
}

// qeb reads a function's slots by position: with or without debuggerInfo,
// every example prints the same, byte for byte (the NewtonScript suite's
// runner checks its programs the same way).
TEST(DebuggerInfo, QebRunsStrippedPackagesTheSame) {
  std::vector<std::string> examples;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QEB_SOURCE_DIR) + "/examples"))
    if (e.path().extension() == ".ns") examples.push_back(e.path());
  ASSERT_FALSE(examples.empty());
  for (const std::string& src : examples) {
    std::string dir = TempDir();
    ASSERT_EQ(RunProgram(ToolPath("nsc"), {"-o", dir + "/full.pkg", src}).status, 0) << src;
    ASSERT_EQ(RunProgram(ToolPath("nsc"), {"-s", "-o", dir + "/bare.pkg", src}).status, 0) << src;
    EXPECT_LT(std::filesystem::file_size(dir + "/bare.pkg"), std::filesystem::file_size(dir + "/full.pkg"));
    RunResult full = RunQeb({dir + "/full.pkg"}, "input line\n");
    RunResult bare = RunQeb({dir + "/bare.pkg"}, "input line\n");
    EXPECT_EQ(full.out, bare.out) << src;
    EXPECT_EQ(full.err, bare.err) << src;
    EXPECT_EQ(full.status, bare.status) << src;
  }
}

const char kUsage[] =
    "usage: nsdump [-L] [-f NAME] PACKAGE\n"
    "       nsdump --where PACKAGE < REPORT\n"
    "Lists a package: its header, its objects, and each function's bytecode\n"
    "with its source lines. PACKAGE - reads standard input.\n"
    "  -f, --function NAME  list only the functions named NAME\n"
    "  -L, --no-library     leave out the library functions nsc linked in\n"
    "  -w, --where PACKAGE  copy a qeb function-stack report from standard input,\n"
    "                       with \"file:line: in Name\" after each entry\n"
    "  -h, --help           print this text\n"
    "      --version        print the version\n";

TEST(NsdumpCommandLine, UsageVersionAndErrors) {
  std::string dir = TempDir();
  std::string pkg = Compile("cli", "Print(1)");
  std::ofstream(dir + "/text.txt") << "not a package at all, but long enough to hold a package header";
  std::ofstream(dir + "/short") << "package0";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"--help"}, kUsage, "", 0},
      {{"-h"}, kUsage, "", 0},
      {{}, "", std::string("nsdump: no package given\n") + kUsage, 2},
      {{"-x", pkg}, "", std::string("nsdump: unknown option -x\n") + kUsage, 2},
      {{"-f"}, "", std::string("nsdump: missing argument after -f\n") + kUsage, 2},
      {{"--where"}, "", std::string("nsdump: missing argument after --where\n") + kUsage, 2},
      {{pkg, pkg}, "", std::string("nsdump: more than one package: cli.pkg\n") + kUsage, 2},
      {{"--where", "-"}, "",
       std::string("nsdump: --where reads the report from standard input, not the package\n") + kUsage, 2},
      {{"-L", "--where", pkg}, "", std::string("nsdump: --where takes no other option\n") + kUsage, 2},
      {{dir}, "", "nsdump: cannot read " + dir + ": Is a directory\n", 1},
      {{dir + "/missing.pkg"}, "", "nsdump: cannot read " + dir + "/missing.pkg: No such file or directory\n", 1},
      {{"--where", dir}, "", "nsdump: cannot read " + dir + ": Is a directory\n", 1},
      {{dir + "/text.txt"}, "", "nsdump: " + dir + "/text.txt is not a package\n", 1},
      {{dir + "/short"}, "", "nsdump: " + dir + "/short is not a package\n", 1},
  };
  for (const Case& c : cases) {
    RunResult r = Nsdump(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, c.status) << what;
  }
  RunResult v = Nsdump({"--version"});
  EXPECT_EQ(v.out.substr(0, 7), "nsdump ");
  EXPECT_EQ(v.status, 0);

  // "-" reads the package from standard input.
  RunResult in = Nsdump({"-"}, ReadFileText(pkg));
  EXPECT_EQ(in.out, Nsdump({pkg}).out);
  EXPECT_EQ(in.status, 0);

  if (geteuid() != 0) {  // root reads any file
    std::string locked = dir + "/locked.pkg";
    std::filesystem::copy_file(pkg, locked);
    chmod(locked.c_str(), 0);
    RunResult r = Nsdump({locked});
    EXPECT_EQ(r.err, "nsdump: cannot read " + locked + ": Permission denied\n");
    EXPECT_EQ(r.status, 1);
  }
}

// Damaged packages: every cut and random bytes overwritten, through every
// way in. The listing says what it cannot decode (status 1) or lists it
// (status 0); nothing else, and never a signal.
TEST(NsdumpCommandLine, DamagedPackagesNeverAbort) {
  std::string pkg = Compile("dmg", kDeep);
  std::string good = ReadFileText(pkg);
  RunResult cut = Nsdump({"-"}, good.substr(0, good.size() / 2));
  EXPECT_NE(cut.out.find("cannot decode"), std::string::npos);
  EXPECT_EQ(cut.err, "nsdump: -: parts of the package cannot be decoded (see the listing)\n");
  EXPECT_EQ(cut.status, 1);
  std::string report = RunQeb({pkg}).err;
  std::mt19937 rng(14);
  for (int round = 0; round < 60; ++round) {
    std::string bad = good;
    if (round % 3 == 0) bad.resize(52 + rng() % (good.size() - 52));
    for (int k = 0; k < 6; ++k) bad[8 + rng() % (bad.size() - 8)] = char(rng());
    std::string path = WriteFileBytes("bad.pkg", std::vector<uint8_t>(bad.begin(), bad.end()));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{path}, {"-L", "-f", "Inner", path}, {"--where", path}}) {
      RunResult r = Nsdump(args, report);
      EXPECT_TRUE(r.status == 0 || r.status == 1) << round << " " << args[0] << " status " << r.status;
    }
  }
}

}  // namespace
