// machine.h - running the machine in process for the fuzzing harnesses: a
// fatal error (or the normal end) jumps back to the harness, which starts
// the next input from a clean machine.
#pragma once

#include <cstddef>
#include <cstdint>

// What the harness does with one input file.
enum class RunMode {
  kLoad,  // load it as a package, nothing more
  kRun,   // load it and run the install and remove scripts to the end
};

// Runs the machine on the bytes as the package file; output goes to a null
// stream and a run is cut short by a user break after a time budget.
void RunMachineOn(const uint8_t* data, size_t size, RunMode mode);

// Starts (true) or stops (false) the CPU-time budget after which a user
// break cuts the running script short.
void SetRunBudget(bool on);
