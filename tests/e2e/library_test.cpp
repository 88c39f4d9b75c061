// End-to-end tests of the library's linking through nsc's command line: a
// program that reaches a library function only through a computed name needs
// --whole-library, and links nothing it does not name without it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "support/run.h"

namespace {

std::string ToolPath(const char* tool) {
  std::string qeb = QEB_BINARY;
  return qeb.substr(0, qeb.rfind('/') + 1) + tool;
}

// Compiles source (as name.ns in the test's directory) with the options
// and runs the package.
RunResult CompileAndRun(const std::string& name, const std::string& source,
                        const std::vector<std::string>& options) {
  if (chdir(TempDir().c_str()) != 0) ADD_FAILURE() << "chdir";
  std::ofstream(name + ".ns") << source;
  std::vector<std::string> args = options;
  for (const std::string& a : {std::string("-o"), name + ".pkg", name + ".ns"}) args.push_back(a);
  RunResult c = RunProgram(ToolPath("nsc"), args);
  EXPECT_EQ(c.status, 0) << c.err;
  return RunQeb({name + ".pkg"});
}

const char kComputed[] =
    "local f := GetSlot(functions, Intern(\"Sub\" & \"Str\"));\n"
    "Print(if f then Apply(f, [\"abcdef\", 1, 3]) else 'missing);\n"
    "Print(Apply(GetSlot(functions, Intern(\"Is\" & \"Frame\")), [{}]));\n";

TEST(LibraryLinking, WholeLibraryServesComputedNames) {
  RunResult whole = CompileAndRun("whole", kComputed, {"--whole-library"});
  EXPECT_EQ(whole.out, "\"bcd\"\nTRUE\n");
  EXPECT_EQ(whole.err, "");
  EXPECT_EQ(whole.status, 0);

  // Without the option only what the source names is there.
  RunResult used = CompileAndRun("used", kComputed, {});
  EXPECT_EQ(used.out, "missing\n");
  EXPECT_EQ(used.err,
            "PushFunction: not a function: function name unknown\n"
            "\n"
            "Function stack:\n"
            "0: devInstallScript (next PC = 0x45)\n");
  EXPECT_EQ(used.status, 1);
}

// The package of a program that uses no library function is as small as one
// compiled without the prelude, give or take its entry branch.
TEST(LibraryLinking, UnusedLibraryCostsNothing) {
  if (chdir(TempDir().c_str()) != 0) ADD_FAILURE() << "chdir";
  std::ofstream("p.ns") << "Print(1)\n";
  RunResult a = RunProgram(ToolPath("nsc"), {"-o", "with.pkg", "p.ns"});
  RunResult b = RunProgram(ToolPath("nsc"), {"--no-prelude", "-o", "without.pkg", "p.ns"});
  ASSERT_EQ(a.status + b.status, 0) << a.err << b.err;
  size_t with = ReadFileText("with.pkg").size(), without = ReadFileText("without.pkg").size();
  EXPECT_LE(with, without + 8);
  EXPECT_EQ(RunQeb({"with.pkg"}).out, "1\n");
}

}  // namespace
