// main.cpp - nsdump: lists a package's header, parts and objects, with each
// function object's bytecode disassembled beside its source lines; or, with
// --where, places a qeb function-stack report read from standard input in the
// source. Status 0 on success, 1 when a file cannot be read or is no
// package (or not all of it can be decoded), 2 on a usage error.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "nsdump/dump.h"

namespace {

const char kStdinName[] = "<stdin>";

struct Settings {
  cli::Action action = cli::Action::kRun;
  std::string path;   // the package to list
  std::vector<std::string> where;  // the packages that place the report
  nsdump::DumpOptions dump;
};

// Every option, in the order the usage lists them.
const cli::Option<Settings> kOptions[] = {
    {"-f", "--function", "NAME", "list only the functions named NAME",
     [](Settings& s, const char* a) { s.dump.function = a; }},
    {"-L", "--no-library", nullptr, "leave out the library functions nsc linked in",
     [](Settings& s, const char*) { s.dump.noLibrary = true; }},
    {"-w", "--where", "PACKAGE", "place the report on standard input in PACKAGE's source",
     [](Settings& s, const char* a) { s.where.push_back(a); }},
    {"-h", "--help", nullptr, "print this help and exit",
     [](Settings& s, const char*) { s.action = cli::Action::kHelp; }},
    {"--version", nullptr, nullptr, "print the version and exit",
     [](Settings& s, const char*) { s.action = cli::Action::kVersion; }},
};

void Usage(FILE* out) {
  std::fputs("usage: nsdump [options] package\n"
             "       nsdump --where package [--where package...] < report\n"
             "Lists a package: its header, its objects, and each function's bytecode beside\n"
             "its source lines. The package - is standard input. With --where, copies a\n"
             "function-stack report of qeb with \"file:line: in Name\" after each entry.\n"
             "Options:\n",
             out);
  cli::PrintOptions(out, kOptions);
}

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "nsdump: %s\n", message.c_str());
  Usage(stderr);
  std::exit(2);
}

Settings ParseCommandLine(int argc, char** argv) {
  Settings s;
  std::string error = cli::ParseArguments(argc, argv, kOptions, &s, [&](const std::string& a) {
    if (!s.path.empty()) return "more than one package: " + s.path + " and " + a;
    s.path = a;
    return std::string();
  });
  if (!error.empty()) UsageError(error);
  if (s.action != cli::Action::kRun) return s;
  if (!s.where.empty()) {
    if (!s.path.empty()) UsageError("a package for --where comes after it: " + s.path);
    for (const std::string& w : s.where)
      if (w == "-") UsageError("--where reads the report from standard input, not the package");
    if (s.dump.noLibrary || !s.dump.function.empty()) UsageError("--where takes no other option");
  } else if (s.path.empty()) {
    UsageError("no package given");
  }
  return s;
}

bool Write(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
    return true;
  std::fprintf(stderr, "nsdump: cannot write standard output: %s\n", strerror(errno));
  return false;
}

// The package at path, or a message and false.
bool ReadPackage(const std::string& path, std::vector<uint8_t>* bytes) {
  std::string name = path == "-" ? kStdinName : path, text, reason;
  if (!cli::ReadAll(path, &text, &reason)) {
    std::fprintf(stderr, "nsdump: cannot read %s: %s\n", name.c_str(), reason.c_str());
    return false;
  }
  bytes->assign(text.begin(), text.end());
  if (nsdump::IsPackage(*bytes)) return true;
  std::fprintf(stderr, "nsdump: %s is not a package\n", name.c_str());
  return false;
}

// --where: the report on standard input, placed by the functions of the
// packages (those of a run of qeb with several). A package that cannot be
// read or has no source positions leaves the report as it is.
int PlaceReport(const std::vector<std::string>& packages) {
  std::string report, reason;
  if (!cli::ReadAll("-", &report, &reason)) {
    std::fprintf(stderr, "nsdump: cannot read %s: %s\n", kStdinName, reason.c_str());
    return 1;
  }
  std::vector<nsdump::FunctionInfo> functions;
  bool usable = true;
  for (const std::string& path : packages) {
    std::vector<uint8_t> bytes;
    if (!ReadPackage(path, &bytes)) {
      usable = false;
      continue;
    }
    std::vector<nsdump::FunctionInfo> more = nsdump::Functions(bytes);
    bool any = false;
    for (nsdump::FunctionInfo& f : more) {
      any |= f.hasDebugInfo;
      functions.push_back(std::move(f));
    }
    if (!any) std::fprintf(stderr, "nsdump: %s has no source positions (compiled with nsc -s)\n", path.c_str());
    usable &= any;
  }
  if (!usable) {
    Write(report);
    return 1;
  }
  return Write(nsdump::Where(functions, report)) ? 0 : 1;
}

int List(const std::string& name, const std::vector<uint8_t>& bytes, const nsdump::DumpOptions& options) {
  if (!options.function.empty()) {
    bool found = false;
    for (const nsdump::FunctionInfo& f : nsdump::Functions(bytes))
      found |= f.hasDebugInfo && !(options.noLibrary && f.Library()) &&
               strcasecmp(f.name.c_str(), options.function.c_str()) == 0;
    if (!found) {
      std::fprintf(stderr, "nsdump: %s has no function named %s%s\n", name.c_str(), options.function.c_str(),
                   options.noLibrary ? " outside the library" : "");
      return 1;
    }
  }
  bool ok = true;
  if (!Write(nsdump::DumpPackage(bytes, &ok, options))) return 1;
  if (ok) return 0;
  std::fprintf(stderr, "nsdump: %s: parts of the package cannot be decoded (see the listing)\n",
               name.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = ParseCommandLine(argc, argv);
  if (cli::ShowInfo(s.action, "nsdump", Usage)) return 0;
  if (!s.where.empty()) return PlaceReport(s.where);
  std::vector<uint8_t> bytes;
  if (!ReadPackage(s.path, &bytes)) return 1;
  return List(s.path == "-" ? kStdinName : s.path, bytes, s.dump);
}
