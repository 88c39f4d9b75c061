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

// Installs the user-break handler (SIGINT, no restart of interrupted reads)
// and makes writes to a closed pipe fail instead of ending the process.
void InstallBreakHandler();
// Writes the usage text to standard output, '?' shown as switchChar.
void ShowUsage(char switchChar);
// The H option's argument as a decimal size: leading blanks, a sign, digits
// up to the first other character; saturates far above any address space.
uint64_t ParseHeapSize(const char* text);
