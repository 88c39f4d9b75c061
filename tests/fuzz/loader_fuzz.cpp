// loader_fuzz.cpp - arbitrary bytes as a package file: the loader's checks
// and its relocation.
#include "machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunMachineOn(data, size, RunMode::kLoad);
  return 0;
}
