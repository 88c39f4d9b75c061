// driver.h - the entry point: command line, heap, the run sequence with the
// install and remove scripts, and the user-break signal.
#pragma once

#include "object/object.h"

// The whole program: returns the status after the usage text; every other
// path ends the process through ExitProgram.
int QebMain(int argc, char** argv);

// Installs the user-break handler (SIGINT, no restart of interrupted reads).
void InstallBreakHandler();
// The H option's argument as a decimal size: leading blanks, a sign, digits
// up to the first other character; saturates far above any address space.
uint64_t ParseHeapSize(const char* text);

// Brings every subsystem back to its start state after a run ended through
// gObject.exitHook: one Reset per subsystem.
void ResetMachine();
// The state of one run back to its start, leaving the heap, the global
// frames and the packages alone (an in-process host that runs again on the
// same heap): Ref and function stacks, gPrims.igfnArgs, the printer's and the
// break's state, native code's stop request.
void ResetRun();

// The stack limits in force, set at start-up before any script runs: qeb's
// are kFunctionStackSize activations and kRefStackSize Refs, which are also
// the least a host may set; each is cut to its stack's capacity.
void SetStackSizes(int functionEntries, int refCells);

// Obtains the heap block of size bytes and sets the heap bounds
// ("main: can't allocate memory for heap").
void ObtainHeap(uint64_t size);
// Global frames, then RunScripts.
[[noreturn]] void RunSequence();
// The install scripts in package order, the remove scripts in reverse order,
// and the normal end (ExitProgram(0)).
[[noreturn]] void RunScripts();
// Prepares package i's install script (a send to its part frame or theForm).
void StartInstallScript(int i);
// Prepares package i's remove script; true when an activation was pushed.
bool StartRemoveScript(int i);
