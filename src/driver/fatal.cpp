// fatal.cpp - the one way out of the program: fatal errors with the
// function-stack report, the normal exit, and the user break.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "driver/driver.h"
#include "interp/interp.h"
#include "native/native.h"
#include "package/package.h"
#include "print/print.h"
#include "prims/prims.h"

uint16_t gOptionFlags = 0;
void (*gExitHook)(int status) = nullptr;
volatile sig_atomic_t gBreakPending = 0;

static bool gBreakSeen = false;  // set once by the first break taken

// ---------------------------------------------------------------------------
// Fatal errors
// ---------------------------------------------------------------------------

void ErrorPrefix(const char* text) { fputs(text, stderr); }

void ErrorFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

// The name an entry shows: its symbol's text, or "function name unknown" for
// NIL or anything that is not a symbol.
static const char* EntryName(Ref name) {
  return IsSymbol(name) ? SymbolNameText(name) : "function name unknown";
}

void WriteFunctionStackReport() {
  int top = gFunctionStack.top;
  if (top < 0) return;
  if (top >= kFunctionStackSize) top = kFunctionStackSize - 1;
  fputs("\nFunction stack:\n", stderr);
  for (int i = 0; i <= top; i++) {
    const FunctionEntry& e = gFunctionStack.entries[i];
    fprintf(stderr, "%d: %s (next PC = 0x%hX)\n", i, EntryName(e.name), e.nextPC);
  }
}

// A call that fails while it is being set up gives its entry back first, so
// that the report shows only the activations that were running.
void FatalError(const char* message) {
  if (gFunctionStack.settingUp) GiveBackEntry();
  if (message) fprintf(stderr, "%s\n", message);
  WriteFunctionStackReport();
  ExitProgram(1);
}

// Releases every block (the heap's and the packages') and ends the process;
// every open stream is flushed first so that an O file is complete (a stream
// that a failed reopen closed is no longer open). A failing stream (a full
// disk, a closed pipe) changes nothing.
void ExitProgram(int status) {
  fflush(nullptr);
  ReleaseBlocks();
  if (gExitHook) gExitHook(status);
  exit(status);
}

// ---------------------------------------------------------------------------
// The user break
// ---------------------------------------------------------------------------

// Taken at a safe point through PollBreak: the first break ends the program
// with its report, a later one (while that report is written) is ignored.
void DOSBreakHandler() {
  gBreakPending = 0;
  if (gBreakSeen) return;
  gBreakSeen = true;
  FatalError("DOSBreakHandler: quitting on user's request");
}

// The signal handler itself only raises the flag and stops native code.
static void OnInterrupt(int) {
  gBreakPending = 1;
  StopNativeCode();
}

void InstallBreakHandler() {
  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns with EINTR
  sigaction(SIGINT, &sa, nullptr);
}

// ---------------------------------------------------------------------------
// Starting over (in-process harnesses)
// ---------------------------------------------------------------------------

void ResetMachine() {
  gBreakPending = 0;
  gBreakSeen = false;
  gOptionFlags = 0;
  gRefStack.top = -1;
  gFunctionStack.top = -1;
  gFunctionStack.settingUp = false;
  gPackages = Packages{};
  for (Ref& r : IgfnArgs) r = kNil;
  PrintNesting = -1;
  gVars = kNil;
  gFunctions = kNil;
  SlotFoundFrame = kNil;
  gHeap = Heap{};
  SymbolIndexReset();
}
