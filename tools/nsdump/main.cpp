// main.cpp - nsdump: lists a package's header, parts and objects, with each
// function object's bytecode disassembled beside its source lines; or, with
// --where, places a qeb function-stack report read from standard input in the
// source. Status 0 on success, 1 when a file cannot be read or is no
// package (or not all of it can be decoded), 2 on a usage error.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nsdump/dump.h"

namespace {

enum class Action { kDump, kHelp, kVersion };

const char kStdinName[] = "<stdin>";

struct Settings {
  Action action = Action::kDump;
  std::string path;   // the package to list
  std::string where;  // the package that places the report
  nsdump::DumpOptions dump;
};

// Every option, in the order the usage lists them. An option that takes an
// argument names it in `argument`; `apply` records it in the settings.
struct Option {
  const char* name;
  const char* alias;     // a second spelling, or nullptr
  const char* argument;  // nullptr: the option takes none
  const char* help;
  void (*apply)(Settings& s, const char* argument);
};

const Option kOptions[] = {
    {"-f", "--function", "NAME", "list only the functions named NAME",
     [](Settings& s, const char* a) { s.dump.function = a; }},
    {"-L", "--no-library", nullptr, "leave out the library functions nsc linked in",
     [](Settings& s, const char*) { s.dump.noLibrary = true; }},
    {"-w", "--where", "PACKAGE", "place the report on standard input in PACKAGE's source",
     [](Settings& s, const char* a) { s.where = a; }},
    {"-h", "--help", nullptr, "print this help and exit",
     [](Settings& s, const char*) { s.action = Action::kHelp; }},
    {"--version", nullptr, nullptr, "print the version and exit",
     [](Settings& s, const char*) { s.action = Action::kVersion; }},
};

void Usage(FILE* out) {
  std::fputs("usage: nsdump [options] package\n"
             "       nsdump --where package < report\n"
             "Lists a package: its header, its objects, and each function's bytecode beside\n"
             "its source lines. The package - is standard input. With --where, copies a\n"
             "function-stack report of qeb with \"file:line: in Name\" after each entry.\n"
             "Options:\n",
             out);
  for (const Option& o : kOptions) {
    std::string left = o.name;
    if (o.alias) left = left + ", " + o.alias;
    if (o.argument) left = left + " " + o.argument;
    std::fprintf(out, "  %-20s %s\n", left.c_str(), o.help);
  }
}

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "nsdump: %s\n", message.c_str());
  Usage(stderr);
  std::exit(2);
}

const Option* FindOption(const std::string& a) {
  for (const Option& o : kOptions)
    if (a == o.name || (o.alias && a == o.alias)) return &o;
  return nullptr;
}

Settings ParseCommandLine(int argc, char** argv) {
  Settings s;
  bool paths = false;  // after "--", every argument is a package
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!paths && a == "--") {
      paths = true;
    } else if (!paths && a.size() > 1 && a[0] == '-') {
      const Option* o = FindOption(a);
      if (!o) UsageError("unknown option " + a);
      const char* argument = nullptr;
      if (o->argument) {
        if (i + 1 >= argc) UsageError("option " + a + " needs an argument");
        argument = argv[++i];
      }
      o->apply(s, argument);
    } else if (s.path.empty()) {
      s.path = a;
    } else {
      UsageError("more than one package: " + s.path + " and " + a);
    }
  }
  if (s.action != Action::kDump) return s;
  if (!s.where.empty()) {
    if (!s.path.empty()) UsageError("--where takes one package: " + s.where + " and " + s.path);
    if (s.where == "-") UsageError("--where reads the report from standard input, not the package");
    if (s.dump.noLibrary || !s.dump.function.empty()) UsageError("--where takes no other option");
  } else if (s.path.empty()) {
    UsageError("no package given");
  }
  return s;
}

// The bytes of a file ("-": standard input); false and *err when it cannot be read.
bool ReadAll(const std::string& path, std::vector<uint8_t>* out, std::string* err) {
  int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *err = strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = strerror(EISDIR);
    if (fd != 0) close(fd);
    return false;
  }
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = strerror(errno);
      if (fd != 0) close(fd);
      return false;
    }
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  if (fd != 0) close(fd);
  return true;
}

bool Write(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
    return true;
  std::fprintf(stderr, "nsdump: cannot write standard output: %s\n", strerror(errno));
  return false;
}

// --where: the report on standard input, placed by the package's functions.
int PlaceReport(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> report;
  std::string reason;
  if (!ReadAll("-", &report, &reason)) {
    std::fprintf(stderr, "nsdump: cannot read %s: %s\n", kStdinName, reason.c_str());
    return 1;
  }
  std::vector<nsdump::FunctionInfo> functions = nsdump::Functions(bytes);
  bool any = false;
  for (const nsdump::FunctionInfo& f : functions) any |= f.hasDebugInfo;
  std::string text(report.begin(), report.end());
  if (!any) {
    Write(text);
    std::fprintf(stderr, "nsdump: %s has no source positions (compiled with nsc -s)\n", name.c_str());
    return 1;
  }
  return Write(nsdump::Where(functions, text)) ? 0 : 1;
}

int List(const std::string& name, const std::vector<uint8_t>& bytes, const nsdump::DumpOptions& options) {
  if (!options.function.empty()) {
    bool found = false;
    for (const nsdump::FunctionInfo& f : nsdump::Functions(bytes))
      found |= f.hasDebugInfo && strcasecmp(f.name.c_str(), options.function.c_str()) == 0;
    if (!found) {
      std::fprintf(stderr, "nsdump: %s has no function named %s\n", name.c_str(), options.function.c_str());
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
  if (s.action == Action::kHelp) {
    Usage(stdout);
    return 0;
  }
  if (s.action == Action::kVersion) {
    std::printf("nsdump %s\n", QEB_VERSION);
    return 0;
  }
  const std::string& path = s.where.empty() ? s.path : s.where;
  std::string name = path == "-" ? kStdinName : path;
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!ReadAll(path, &bytes, &reason)) {
    std::fprintf(stderr, "nsdump: cannot read %s: %s\n", name.c_str(), reason.c_str());
    return 1;
  }
  if (!nsdump::IsPackage(bytes)) {
    std::fprintf(stderr, "nsdump: %s is not a package\n", name.c_str());
    return 1;
  }
  return s.where.empty() ? List(name, bytes, s.dump) : PlaceReport(name, bytes);
}
