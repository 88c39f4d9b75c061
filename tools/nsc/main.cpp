// main.cpp - nsc [options] source.ns
// Compiles the source (the body of devInstallScript(partFrame, scriptFrame))
// to a package; errors go to standard error and no package is written.
// "-" as the source is standard input, "-o -" standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "nsc/nsc.h"

namespace {

struct Settings {
  cli::Action action = cli::Action::kRun;
  std::string output, removePath, sourcePath;
  nsc::CompileOptions compile;
};

// Every option, in the order the usage lists them.
const cli::Option<Settings> kOptions[] = {
    {"-o", nullptr, "out.pkg", "write the package to out.pkg (- for standard output)",
     [](Settings& s, const char* a) { s.output = a; }},
    {"--remove", nullptr, "remove.ns", "compile remove.ns as the package's remove script",
     [](Settings& s, const char* a) { s.removePath = a; }},
    {"--no-prelude", nullptr, nullptr, "leave out the prelude and the library (written in NewtonScript)",
     [](Settings& s, const char*) { s.compile.prelude = false; }},
    {"--whole-library", nullptr, nullptr, "link every library function, not only those the source names",
     [](Settings& s, const char*) { s.compile.wholeLibrary = true; }},
    {"-s", nullptr, nullptr, "leave out the debugging information (debuggerInfo slots)",
     [](Settings& s, const char*) { s.compile.debugInfo = false; }},
    {"-h", "--help", nullptr, "print this help and exit",
     [](Settings& s, const char*) { s.action = cli::Action::kHelp; }},
    {"--version", nullptr, nullptr, "print the version and exit",
     [](Settings& s, const char*) { s.action = cli::Action::kVersion; }},
};

const char kStdinName[] = "<stdin>";

void Usage(FILE* out) {
  std::fputs("usage: nsc [options] source.ns\n"
             "Compiles NewtonScript source, the body of the package's install script, to a\n"
             "package. The source - is standard input. Without -o the package is written\n"
             "beside the source, its name ending in .pkg (standard output for -).\n"
             "Options:\n",
             out);
  cli::PrintOptions(out, kOptions);
}

[[noreturn]] void UsageError(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "nsc: %s\n", message.c_str());
  Usage(stderr);
  std::exit(2);
}


bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    at += size_t(n);
  }
  return true;
}

// Writes the package to path ("-": standard output). A write that fails
// removes the regular file it began, so no partial package is left.
bool WritePackage(const std::string& path, const std::vector<uint8_t>& bytes, std::string* reason) {
  if (path == "-") {
    if (WriteAll(1, bytes)) return true;
    *reason = std::strerror(errno);
    return false;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  bool ok = WriteAll(fd, bytes);
  int err = errno;
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (close(fd) != 0 && ok) ok = false, err = errno;
  if (ok) return true;
  if (regular) unlink(path.c_str());
  *reason = std::strerror(err);
  return false;
}

// True when the package would be written over one of its sources: the
// output names the same regular file as the source or the remove script.
bool ReplacesASource(const Settings& s) {
  struct stat out, in;
  if (s.output == "-" || stat(s.output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return false;
  for (const std::string* path : {&s.sourcePath, &s.removePath})
    if (!path->empty() && *path != "-" && stat(path->c_str(), &in) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino)
      return true;
  return false;
}

std::string DefaultOutput(const std::string& source) {
  if (source == "-") return "-";
  size_t dot = source.rfind('.');
  size_t slash = source.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (dot != std::string::npos && dot > base)  // a leading dot (".rc") is no extension
    return source.substr(0, dot) + ".pkg";
  return source + ".pkg";
}

Settings ParseCommandLine(int argc, char** argv) {
  Settings s;
  std::string error = cli::ParseArguments(argc, argv, kOptions, &s, [&](const std::string& a) {
    if (!s.sourcePath.empty()) return "more than one source: " + s.sourcePath + " and " + a;
    s.sourcePath = a;
    return std::string();
  });
  if (!error.empty()) UsageError(error);
  if (s.action == cli::Action::kRun && s.sourcePath.empty()) UsageError("");
  if (s.sourcePath == "-" && s.removePath == "-")
    UsageError("standard input can be the source or the remove script, not both");
  return s;
}

// Reads the file at path into *file, named for diagnostics; says why not.
bool ReadSource(const std::string& path, nsc::SourceFile* file) {
  file->name = path == "-" ? kStdinName : path;
  std::string reason;
  if (cli::ReadAll(path, &file->text, &reason)) return true;
  std::fprintf(stderr, "nsc: cannot read %s: %s\n", path == "-" ? kStdinName : path.c_str(),
               reason.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = ParseCommandLine(argc, argv);
  if (cli::ShowInfo(s.action, "nsc", Usage)) return 0;
  if (s.output.empty()) s.output = DefaultOutput(s.sourcePath);
  nsc::SourceFile install, remove;
  if (!ReadSource(s.sourcePath, &install)) return 1;
  if (!s.removePath.empty() && !ReadSource(s.removePath, &remove)) return 1;
  std::vector<uint8_t> bytes;
  nsc::Diagnostic err;
  if (!nsc::CompilePackage(install, s.removePath.empty() ? nullptr : &remove, s.compile, &bytes, &err)) {
    std::string text = nsc::FormatDiagnostic(err);  // the source line may hold a zero byte
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  std::string reason = ReplacesASource(s) ? "it is a source file" : "";
  if (!reason.empty() || !WritePackage(s.output, bytes, &reason)) {
    std::fprintf(stderr, "nsc: cannot write %s: %s\n",
                 s.output == "-" ? "<stdout>" : s.output.c_str(), reason.c_str());
    return 1;
  }
  return 0;
}
