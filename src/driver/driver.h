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

// For in-process hosts (ns, the fuzzing harnesses): when set, ExitProgram
// calls it after flushing the streams, while the heap, the packages and the
// function stack are still as the run left them. It either jumps back into
// the host or returns, and the process then ends as usual.
extern void (*gExitHook)(int status);
// Brings the state of a run back to its start after it ended through
// gExitHook, leaving the heap, the global frames and the packages alone:
// Ref and function stacks, IgfnArgs, PrintNesting, the break state.
void ResetRun();
// ResetRun, and the rest of every subsystem's globals too: packages, heap
// bounds, symbol index, global frames, the options.
void ResetMachine();

// The stack limits in force, set at start-up before any script runs: qeb's
// are kFunctionStackSize activations and kRefStackSize Refs; each is cut to
// its stack's capacity.
void SetStackSizes(int functionEntries, int refCells);

// Obtains the heap block of size bytes and sets the heap bounds
// ("main: can't allocate memory for heap").
void ObtainHeap(uint64_t size);
// Global frames, then RunScripts.
[[noreturn]] void RunSequence();
// The install scripts in package order, the remove scripts in reverse order,
// and the normal end (ExitProgram(0)).
[[noreturn]] void RunScripts();
