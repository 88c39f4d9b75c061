// driver.h - the entry point: command line, heap, run sequence, fatal errors
// with the function-stack report, and the user break.
#pragma once

#include <csignal>

#include "object/object.h"

// The whole program: returns the status after the usage text; every other
// path ends the process through ExitProgram.
int QebMain(int argc, char** argv);

// Set by the user-break signal handler; taken at the next safe point.
extern volatile sig_atomic_t gBreakPending;
// Reports a pending user break ("DOSBreakHandler: quitting on user's request").
void DOSBreakHandler();
inline void PollBreak() {
  if (gBreakPending) DOSBreakHandler();
}
// Writes the function-stack report to standard error (nothing when empty).
void WriteFunctionStackReport();

// Installs the user-break handler (SIGINT, no restart of interrupted reads).
void InstallBreakHandler();
// Writes the usage text to standard output, '?' shown as switchChar.
void ShowUsage(char switchChar);
// The H option's argument as a decimal size: leading blanks, a sign, digits
// up to the first other character; saturates far above any address space.
uint64_t ParseHeapSize(const char* text);

// For in-process harnesses (fuzzing): when set, ExitProgram calls it after
// flushing standard output and releasing the blocks, in place of ending the
// process; it must not return (it jumps back into the harness).
extern void (*gExitHook)(int status);
// Brings the globals of every subsystem back to their start state after a
// run ended through gExitHook: Ref and function stacks, packages, heap
// bounds, symbol index, IgfnArgs, PrintNesting, the break state, the options.
void ResetMachine();

// Obtains the heap block of size bytes and sets the heap bounds
// ("main: can't allocate memory for heap").
void ObtainHeap(uint64_t size);
// Global frames, the install scripts in package order, the remove scripts in
// reverse order, and the normal end (ExitProgram(0)).
[[noreturn]] void RunSequence();
