// main.cpp - nsdump pkg: lists a package's header, parts and objects, with
// each function object's bytecode disassembled.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "nsdump/dump.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: nsdump package\n", stderr);
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "nsdump: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool ok = true;
  std::fputs(nsdump::DumpPackage(bytes, &ok).c_str(), stdout);
  return 0;
}
