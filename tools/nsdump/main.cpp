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
#include <cstring>
#include <string>
#include <vector>

#include "nsdump/dump.h"

#ifndef QEB_VERSION
#define QEB_VERSION "unknown"
#endif

namespace {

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

int UsageError(const char* what, const std::string& arg = "") {
  std::fprintf(stderr, "nsdump: %s%s\n", what, arg.c_str());
  std::fputs(kUsage, stderr);
  return 2;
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

}  // namespace

int main(int argc, char** argv) {
  std::string path, where, function;
  nsdump::DumpOptions options;
  bool paths = false;  // after "--", every argument is a path
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool takesArg = a == "-f" || a == "--function" || a == "-w" || a == "--where";
    if (paths || a == "-" || a.empty() || a[0] != '-') {
      if (!path.empty() || !where.empty()) return UsageError("more than one package: ", a);
      path = a;
    } else if (a == "--") {
      paths = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("nsdump %s\n", QEB_VERSION);
      return 0;
    } else if (a == "-L" || a == "--no-library") {
      options.noLibrary = true;
    } else if (takesArg && i + 1 >= argc) {
      return UsageError("missing argument after ", a);
    } else if (a == "-f" || a == "--function") {
      options.function = argv[++i];
    } else if (takesArg) {
      if (!path.empty() || !where.empty()) return UsageError("more than one package: ", argv[i + 1]);
      where = argv[++i];
      if (where == "-") return UsageError("--where reads the report from standard input, not the package");
    } else {
      return UsageError("unknown option ", a);
    }
  }
  if (path.empty() && where.empty()) return UsageError("no package given");
  if (!where.empty() && (options.noLibrary || !options.function.empty()))
    return UsageError("--where takes no other option");

  const std::string& name = where.empty() ? path : where;
  std::vector<uint8_t> bytes;
  std::string err;
  if (!ReadAll(name, &bytes, &err)) {
    std::fprintf(stderr, "nsdump: cannot read %s: %s\n", name.c_str(), err.c_str());
    return 1;
  }
  if (!nsdump::IsPackage(bytes)) {
    std::fprintf(stderr, "nsdump: %s is not a package\n", name.c_str());
    return 1;
  }

  if (!where.empty()) {
    std::vector<uint8_t> report;
    if (!ReadAll("-", &report, &err)) {
      std::fprintf(stderr, "nsdump: cannot read standard input: %s\n", err.c_str());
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
  if (!ok) {
    std::fprintf(stderr, "nsdump: %s: parts of the package cannot be decoded (see the listing)\n",
                 name.c_str());
    return 1;
  }
  return 0;
}
