// main.cpp - nsc [-o out.pkg] [--remove remove.ns] [--no-prelude] [-s] source.ns
// (-s: no debuggerInfo slots).
// Compiles the source (the body of devInstallScript(partFrame, scriptFrame))
// to a package; errors go to standard error and no package is written.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "nsc/nsc.h"

namespace {

void Usage() {
  std::fputs("usage: nsc [-o out.pkg] [--remove remove.ns] [--no-prelude] [-s] source.ns\n", stderr);
}

bool ReadText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, removePath, sourcePath;
  nsc::CompileOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "--remove" && i + 1 < argc) {
      removePath = argv[++i];
    } else if (a == "--no-prelude") {
      options.prelude = false;
    } else if (a == "-s") {
      options.debugInfo = false;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "nsc: unknown option %s\n", a.c_str());
      Usage();
      return 1;
    } else if (sourcePath.empty()) {
      sourcePath = a;
    } else {
      Usage();
      return 1;
    }
  }
  if (sourcePath.empty()) {
    Usage();
    return 1;
  }
  if (output.empty()) {
    size_t dot = sourcePath.rfind('.');
    size_t slash = sourcePath.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
      output = sourcePath.substr(0, dot) + ".pkg";
    else
      output = sourcePath + ".pkg";
  }
  nsc::SourceFile install{sourcePath, ""}, remove{removePath, ""};
  if (!ReadText(sourcePath, &install.text)) {
    std::fprintf(stderr, "nsc: cannot read %s\n", sourcePath.c_str());
    return 1;
  }
  if (!removePath.empty() && !ReadText(removePath, &remove.text)) {
    std::fprintf(stderr, "nsc: cannot read %s\n", removePath.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes;
  nsc::Diagnostic err;
  if (!nsc::CompilePackage(install, removePath.empty() ? nullptr : &remove, options, &bytes, &err)) {
    std::fputs(nsc::FormatDiagnostic(err).c_str(), stderr);
    return 1;
  }
  FILE* f = std::fopen(output.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "nsc: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
