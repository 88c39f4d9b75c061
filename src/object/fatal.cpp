// fatal.cpp - the one way out of the program: fatal errors with the
// function-stack report, the normal exit, and the user break.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "object/object.h"

// ---------------------------------------------------------------------------
// Fatal errors
// ---------------------------------------------------------------------------

// What the script wrote to standard output goes out before any message on
// standard error, so that the two merged (2>&1, a log file) keep their order.
// Every stream rather than stdout alone: a failed -O leaves stdout closed.
static void FlushOutput() { fflush(nullptr); }

void ErrorPrefix(const char* text) {
  FlushOutput();
  fputs(text, stderr);
}

void ErrorFormat(const char* format, ...) {
  FlushOutput();
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

void FatalError(const char* message) {
  FlushOutput();
  if (message) fprintf(stderr, "%s\n", message);
  if (gObject.writeStackReport) gObject.writeStackReport();
  ExitProgram(1);
}

// Releases every block (the heap's and the packages') and ends the process;
// every open stream is flushed first so that an O file is complete (a stream
// that a failed reopen closed is no longer open). A failing stream (a full
// disk, a closed pipe) changes nothing.
void ExitProgram(int status) {
  fflush(nullptr);
  if (gObject.exitHook) gObject.exitHook(status);
  ReleaseBlocks();
  exit(status);
}

// ---------------------------------------------------------------------------
// The user break
// ---------------------------------------------------------------------------

// Taken at a safe point through PollBreak: the first break ends the program
// with its report, a later one (while that report is written) is ignored.
void DOSBreakHandler() {
  gObject.breakPending = 0;
  if (gObject.breakSeen) return;
  gObject.breakSeen = true;
  FatalError("DOSBreakHandler: quitting on user's request");
}

void ResetBreak() {
  gObject.breakPending = 0;
  gObject.breakSeen = false;
}
