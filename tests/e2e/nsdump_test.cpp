// End-to-end tests of the source positions nsc records and of nsdump: the
// listing with names and lines, one function, the library left out, the
// placing of qeb's function-stack report in the source, the stripped
// package (qeb runs it the same), and nsdump's command-line habits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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

// Entries that several functions fit list them all; a function a primitive
// calls is placed; a remove script is <remove>.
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

  // A comparison primitive calls the string ordering the program defines.
  pkg = Compile("order", "global _StrLessThan(a, b)\n  a[100];\nPrint(1);\nif \"x\" < \"y\" then Print(2);\n");
  run = RunQeb({pkg});
  ASSERT_EQ(run.status, 1);
  w = Nsdump({"--where", pkg}, run.err);
  EXPECT_EQ(w.out, Annotated(run.err, {"order.ns:4: in <main>", "order.ns:2: in _StrLessThan"}));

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

// A run of several packages is placed by all of them.
TEST(NsdumpWhere, SeveralPackages) {
  std::string lib = Compile("lib", "global Helper(s)\n  s[10];\n");
  std::string app = Compile("app", "Print(0);\nHelper(\"ab\");\n");
  RunResult run = RunQeb({lib, app});
  ASSERT_EQ(run.status, 1);
  RunResult w = Nsdump({"--where", lib, "-w", app}, run.err);
  EXPECT_EQ(w.out, Annotated(run.err, {"app.ns:2: in <main>", "lib.ns:2: in Helper"}));
  EXPECT_EQ(w.status, 0);
}

// A package with no source positions, or none at all: --where says so and
// passes the report through.
TEST(NsdumpWhere, UnusablePackage) {
  std::string pkg = Compile("bare", kDeep, {"-s"});
  RunResult run = RunQeb({pkg});
  RunResult w = Nsdump({"--where", pkg}, run.err);
  EXPECT_EQ(w.out, run.err);
  EXPECT_EQ(w.err, "nsdump: bare.pkg has no source positions (compiled with nsc -s)\n");
  EXPECT_EQ(w.status, 1);
  w = Nsdump({"--where", "missing.pkg"}, run.err);
  EXPECT_EQ(w.out, run.err);
  EXPECT_EQ(w.err, "nsdump: cannot read missing.pkg: No such file or directory\n");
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
                            "Print(\"\" & p:tell());\n"    // 10
                            "Print(SetContains([1], 1))\n");  // 11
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
  // -L leaves the library's functions out, also when -f names one.
  RunResult lib = Nsdump({"-L", "-f", "SetContains", pkg});
  EXPECT_EQ(lib.out, "");
  EXPECT_EQ(lib.err, "nsdump: lines.pkg has no function named SetContains outside the library\n");
  EXPECT_EQ(lib.status, 1);
  EXPECT_NE(Nsdump({"-L", "-f", "tell", pkg}).out.find("        function tell at lines.ns:7"), std::string::npos);

  // The whole listing shows the prelude's and the library's functions under
  // their own file names; -L leaves them and what only they use out.
  RunResult all = Nsdump({pkg}), mine = Nsdump({"-L", pkg});
  EXPECT_NE(all.out.find("        function Stringer at <prelude>:"), std::string::npos);
  EXPECT_NE(all.out.find(" 36870912\n"), std::string::npos);
  EXPECT_NE(all.out.find("        function SetContains at <library/"), std::string::npos);
  EXPECT_EQ(mine.out.find("<prelude>"), std::string::npos);
  EXPECT_EQ(mine.out.find("<library/"), std::string::npos);
  EXPECT_EQ(mine.out.find(" 36870912\n"), std::string::npos);  // a prelude literal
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

// A debuggerInfo slot that is not [string, string, line table] is said so
// and gives no positions; a well-formed one made by hand gives its own.
TEST(NsdumpListing, DebuggerInfoOfEveryShape) {
  using pkgbuild::Value;
  struct Case {
    const char* name;
    std::function<Value(pkgbuild::Package&)> make;
    bool decodes;
  } cases[] = {
      {"an integer", [](pkgbuild::Package&) { return Value::Int(5); }, false},
      {"two slots", [](pkgbuild::Package& p) { return p.Array(p.Symbol("debuggerInfo"), {p.String("F"), p.String("f.ns")}); }, false},
      {"a symbol for the file",
       [](pkgbuild::Package& p) {
         return p.Array(p.Symbol("debuggerInfo"), {p.String("F"), p.Symbol("f"), p.Binary(p.Symbol("lineTable"), {})});
       },
       false},
      {"a cut-off table",
       [](pkgbuild::Package& p) {
         return p.Array(p.Symbol("debuggerInfo"), {p.String("F"), p.String("f.ns"), p.Binary(p.Symbol("lineTable"), {0x00, 0x80})});
       },
       false},
      {"well formed",
       [](pkgbuild::Package& p) { return p.DebuggerInfo(p.String("F"), p.String("f.ns"), {{0, 3}, {1, 5}}); }, true},
  };
  for (const Case& c : cases) {
    pkgbuild::Package pkg;
    pkgbuild::Assembler a;
    a.PushRef(0x2);
    a.Return();
    pkgbuild::FunctionSpec spec;
    spec.instructions = a.Finish();
    spec.numArgs = 2;
    spec.argNames = {"partFrame", "scriptFrame"};
    spec.debuggerInfo = c.make(pkg);
    std::string path = WritePackage(pkg, pkg.Frame({{"devInstallScript", pkg.Function(spec)}}), "shape.pkg");
    RunResult r = Nsdump({path});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out.find("(its debuggerInfo cannot be decoded)") == std::string::npos, c.decodes) << c.name;
    EXPECT_EQ(Marks(r.out), c.decodes ? "        function F at f.ns:3, of 2\n"
                                        "          ; f.ns:3\n          ; f.ns:5\n"
                                      : "        function of 2\n")
        << c.name;
    RunResult w = Nsdump({"--where", path}, "Function stack:\n0: devInstallScript (next PC = 0x2)\n");
    EXPECT_EQ(w.status, c.decodes ? 0 : 1) << c.name;
    EXPECT_EQ(RunQeb({path}).status, 0) << c.name;
  }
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
    RunResult full = RunQeb({dir + "/full.pkg"});
    RunResult bare = RunQeb({dir + "/bare.pkg"});
    EXPECT_EQ(full.out, bare.out) << src;
    EXPECT_EQ(full.err, bare.err) << src;
    EXPECT_EQ(full.status, bare.status) << src;
  }
}

const char kUsage[] =
    "usage: nsdump [options] package\n"
    "       nsdump --where package [--where package...] < report\n"
    "Lists a package: its header, its objects, and each function's bytecode beside\n"
    "its source lines. The package - is standard input. With --where, copies a\n"
    "function-stack report of qeb with \"file:line: in Name\" after each entry.\n"
    "Options:\n"
    "  -f, --function NAME  list only the functions named NAME\n"
    "  -L, --no-library     leave out the library functions nsc linked in\n"
    "  -w, --where PACKAGE  place the report on standard input in PACKAGE's source\n"
    "  -h, --help           print this help and exit\n"
    "  --version            print the version and exit\n";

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
      {{"-f"}, "", std::string("nsdump: option -f needs an argument\n") + kUsage, 2},
      {{"--where"}, "", std::string("nsdump: option --where needs an argument\n") + kUsage, 2},
      {{pkg, "b.pkg"}, "", std::string("nsdump: more than one package: cli.pkg and b.pkg\n") + kUsage, 2},
      {{"-w", pkg, "b.pkg"}, "", std::string("nsdump: a package for --where comes after it: b.pkg\n") + kUsage, 2},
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
  EXPECT_EQ(v.out, "nsdump " + RunProgram(ToolPath("nsc"), {"--version"}).out.substr(4));
  EXPECT_EQ(v.out, std::string("nsdump ") + QEB_VERSION + "\n");
  EXPECT_EQ(v.status, 0);

  // "-" reads the package from standard input; "--" ends the options.
  std::filesystem::copy_file(pkg, dir + "/-L");
  RunResult dashes = Nsdump({"--", "-L"});
  EXPECT_EQ(dashes.out, Nsdump({pkg}).out);
  EXPECT_EQ(dashes.status, 0);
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
  EXPECT_EQ(cut.err, "nsdump: <stdin>: parts of the package cannot be decoded (see the listing)\n");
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
      RunResult r = Nsdump(args, args[0] == "--where" ? report : "");
      EXPECT_TRUE(r.status == 0 || r.status == 1) << round << " " << args[0] << " status " << r.status;
    }
  }
}

}  // namespace
