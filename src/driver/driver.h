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
// gExitHook: one Reset per subsystem.
void ResetMachine();

// Obtains the heap block of size bytes and sets the heap bounds
// ("main: can't allocate memory for heap").
void ObtainHeap(uint64_t size);
// Global frames, the install scripts in package order, the remove scripts in
// reverse order, and the normal end (ExitProgram(0)).
[[noreturn]] void RunSequence();
// Prepares package i's install script (a send to its part frame or theForm).
void StartInstallScript(int i);
// Prepares package i's remove script; true when an activation was pushed.
bool StartRemoveScript(int i);
