// run_fuzz.cpp - an arbitrary package loaded and run to the end, its install
// and remove scripts cut short by a user break after a CPU-time budget.
#include "machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunMachineOn(data, size, RunMode::kRun);
  return 0;
}
