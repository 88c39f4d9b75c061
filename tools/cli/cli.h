// cli.h - what the tools' command lines share: the options listed once in a
// table, from which the usage's option lines are made and by which the
// arguments are read; --help and --version; and the reading of a whole file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace cli {

// What a command line asks for: the tool's work, its usage or its version.
enum class Action { kRun, kHelp, kVersion };

// For kHelp and kVersion: writes the usage, or "tool VERSION", on standard
// output and answers true; a failed write ends the tool with status 1.
inline bool ShowInfo(Action action, const char* tool, void (*usage)(FILE* out)) {
  if (action == Action::kRun) return false;
  if (action == Action::kHelp) usage(stdout);
  else std::printf("%s %s\n", tool, QEB_VERSION);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", tool, std::strerror(errno));
    std::exit(1);
  }
  return true;
}

template <typename Settings>
struct Option {
  const char* name;
  const char* alias;     // a second spelling, or nullptr
  const char* argument;  // nullptr: the option takes none
  const char* help;
  void (*apply)(Settings& s, const char* argument);
};

// One line per option: its spellings and its argument, then its help.
template <typename Settings, size_t N>
void PrintOptions(FILE* out, const Option<Settings> (&options)[N]) {
  for (const Option<Settings>& o : options) {
    std::string left = o.name;
    if (o.alias) left = left + ", " + o.alias;
    if (o.argument) left = left + " " + o.argument;
    std::fprintf(out, "  %-20s %s\n", left.c_str(), o.help);
  }
}

// Reads the arguments: each option through the table (its argument is the
// next one), and every other argument ("-" included, and all after "--")
// through operand, which answers a usage error's message or "". Answers the
// first usage error's message, or "" when there is none.
template <typename Settings, size_t N, typename Operand>
std::string ParseArguments(int argc, char** argv, const Option<Settings> (&options)[N], Settings* s,
                           Operand operand) {
  bool operands = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!operands && a == "--") {
      operands = true;
      continue;
    }
    if (operands || a.size() < 2 || a[0] != '-') {
      std::string error = operand(a);
      if (!error.empty()) return error;
      continue;
    }
    const Option<Settings>* o = nullptr;
    for (const Option<Settings>& c : options)
      if (a == c.name || (c.alias && a == c.alias)) o = &c;
    if (!o) return "unknown option " + a;
    const char* argument = nullptr;
    if (o->argument) {
      if (i + 1 >= argc) return "option " + a + " needs an argument";
      argument = argv[++i];
    }
    o->apply(*s, argument);
  }
  return "";
}

// The whole of a file ("-": standard input); false and *reason (the
// system's words) when it cannot be read.
inline bool ReadAll(const std::string& path, std::string* text, std::string* reason) {
  int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY);
  bool ok = fd >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else text->append(buf, size_t(n));
  }
  if (!ok) *reason = std::strerror(errno);
  if (fd > 0) close(fd);
  return ok;
}

}  // namespace cli
