// The programs of examples/ run to their end, and the examples of
// docs/library.md run and print what the page says. An
// example reads "`expression` → `printed`", optionally after "with `setup`, "
// (statements run first) or "with input "text", " (the program's standard
// input); the expression is compiled with nsc inside Print(begin ... end) and
// run with qeb, and the page's text must be exactly what Print writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/run.h"

namespace {

std::string ToolPath(const char* tool) {
  std::string qeb = QEB_BINARY;
  return qeb.substr(0, qeb.rfind('/') + 1) + tool;
}

struct Example {
  std::string entry;  // the "###" heading it is under
  std::string setup, input, expression, printed;
};

// Every example of the page, each entry's lines joined into one paragraph so
// that an example may run over a line end.
std::vector<Example> LibraryExamples() {
  std::ifstream in(std::string(QEB_SOURCE_DIR) + "/docs/library.md");
  std::vector<std::pair<std::string, std::string>> entries;  // heading, text
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) entries.push_back({line, ""});
    else if (!entries.empty()) entries.back().second += line + " ";
  }
  static const std::regex kExample(
      "(?:with (?:`([^`]+)`|input \"([^\"]*)\"), )?`([^`]+)` \xE2\x86\x92 `([^`]+)`");
  std::vector<Example> examples;
  for (const auto& [heading, text] : entries)
    for (std::sregex_iterator m(text.begin(), text.end(), kExample), end; m != end; ++m)
      examples.push_back({heading, (*m)[1], (*m)[2], (*m)[3], (*m)[4]});
  return examples;
}

TEST(DocExamples, LibraryExamplesPrintWhatThePageSays) {
  std::vector<Example> examples = LibraryExamples();
  ASSERT_GT(examples.size(), 100u) << "the examples' form changed?";
  std::string dir = TempDir();
  for (const Example& e : examples) {
    std::string source = dir + "/example.ns", pkg = dir + "/example.pkg";
    std::ofstream(source) << (e.setup.empty() ? "" : e.setup + ";\n") << "Print(begin " << e.expression
                          << " end)\n";
    RunResult c = RunProgram(ToolPath("nsc"), {"-o", pkg, source});
    if (c.status != 0) {
      ADD_FAILURE() << e.entry << ": " << e.expression << " does not compile\n" << c.err;
      continue;
    }
    RunResult r = RunQeb({pkg}, e.input);
    EXPECT_EQ(r.out, e.printed + "\n") << e.entry << ": " << e.expression;
    EXPECT_EQ(r.err, "") << e.entry << ": " << e.expression;
    EXPECT_EQ(r.status, 0) << e.entry << ": " << e.expression;
  }
}

// What the README offers a new user first: each program of examples/
// compiles and runs under qeb's defaults without an error.
TEST(DocExamples, ExampleProgramsRunToTheirEnd) {
  std::vector<std::string> programs;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QEB_SOURCE_DIR) + "/examples"))
    if (e.path().extension() == ".ns") programs.push_back(e.path());
  ASSERT_FALSE(programs.empty());
  std::string pkg = TempDir() + "/example.pkg";
  for (const std::string& src : programs) {
    RunResult c = RunProgram(ToolPath("nsc"), {"-o", pkg, src});
    EXPECT_EQ(c.err, "") << src;
    EXPECT_EQ(c.status, 0) << src;
    RunResult r = RunQeb({pkg});
    EXPECT_NE(r.out, "") << src;
    EXPECT_EQ(r.err, "") << src;
    EXPECT_EQ(r.status, 0) << src;
  }
}

}  // namespace
