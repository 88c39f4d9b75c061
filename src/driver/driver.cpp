// driver.cpp - the command line, the heap, the run sequence, the user-break
// signal, and starting over.
#include <cctype>
#include <csignal>
#include <cstdio>

#include "driver/driver.h"
#include "interp/interp.h"
#include "native/native.h"
#include "package/package.h"
#include "print/print.h"
#include "prims/prims.h"

// POSIX hosts have no switch character of their own, and '/' would turn
// every absolute path into an option: options begin with '-' here.
static constexpr char kSwitchChar = '-';
static constexpr uint64_t kDefaultHeapSize = 8192;
// Sizes are read saturating at this value, which no address space holds.
static constexpr uint64_t kHeapSizeCap = uint64_t(1) << 40;

static const char kUsage[] =
    "QEB - a NewtonScript virtual machine\n"
    "Standalone alpha 3\n"
    "\n"
    "Usage: QEB package1 [package2...] [options]\n"
    "Options are case insensitive.\n"
    "  ?G           Prints a message to stderr on garbage collection.\n"
    "  ?H heapSize  Allocates a heap of the specified size in bytes.\n"
    "  ?I filename  Uses a file instead of standard input.\n"
    "  ?O filename  Uses a file instead of standard output.\n";

// Writes the usage text to standard output, '?' shown as switchChar.
static void ShowUsage(char switchChar) {
  for (const char* p = kUsage; *p; p++) putchar(*p == '?' ? switchChar : *p);
}

// The argument after an option letter.
static const char* CheckParameter(char** argv, int i) {
  if (argv[i + 1] == nullptr) FatalError("CheckParameter: unexpected end of command line");
  return argv[i + 1];
}

uint64_t ParseHeapSize(const char* s) {
  while (isspace(static_cast<unsigned char>(*s))) s++;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  uint64_t n = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    n = n * 10 + uint64_t(*s - '0');
    if (n > kHeapSizeCap) n = kHeapSizeCap;
  }
  return negative && n != 0 ? kHeapSizeCap : n;
}

void ObtainHeap(uint64_t size) {
  Addr block = size == 0 || size > kHeapSizeCap ? 0 : AllocateBlock(size + 7);
  if (block == 0) FatalError("main: can't allocate memory for heap");
  InitHeap(AlignUp8(block), static_cast<uint32_t>(size));
}

void RunSequence() {
  CreateGlobalFrames();
  RunScripts();
}

void RunScripts() {
  for (int i = 0; i < gPackages.count; i++) {
    PollBreak();
    StartInstallScript(i);
    InstructionLoop();
  }
  for (int i = gPackages.count - 1; i >= 0; i--) {
    PollBreak();
    if (StartRemoveScript(i)) InstructionLoop();
  }
  PollBreak();
  ExitProgram(0);
}

// ---------------------------------------------------------------------------
// The user break
// ---------------------------------------------------------------------------

// The signal handler itself only raises the flag and stops native code.
static void OnInterrupt(int) {
  RaiseBreak();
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

void ResetRun() {
  ResetObjectMemoryRun();
  ResetInterpreterRun();
  ResetPrims();
  ResetPrinter();
  ResetNative();
}

void ResetMachine() {
  ResetObjectMemory();
  ResetInterpreter();
  ResetPackages();
  ResetPrims();
  ResetPrinter();
  ResetNative();
}

void SetStackSizes(int functionEntries, int refCells) {
  auto fit = [](int n, int least, int most) { return n < least ? least : n > most ? most : n; };
  gInterp.functionStack.last = fit(functionEntries, kFunctionStackSize, kFunctionStackCapacity) - 1;
  gObject.refStack.last = fit(refCells, kRefStackSize, kRefStackCapacity) - 1;
  gInterp.functionStack.callLimit = gInterp.functionStack.last;
  gObject.siteEpoch++;  // call sites remember limits that follow the stack's last cell
}

// ---------------------------------------------------------------------------
// The command line
// ---------------------------------------------------------------------------

int QebMain(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a write to a closed pipe fails instead of ending the process
  InitAddressSpace();
  InitInterpreter();
  InitPrims();
  InitPackages();

  const char sw = kSwitchChar;
  if (argc <= 1) {
    ShowUsage(sw);
    return 0;
  }
  if (argc == 2 && argv[1][0] == sw && argv[1][1] == '?') {
    ShowUsage(sw);
    return 0;
  }

  gInterp.functionStack.top = -1;
  gObject.optionFlags = 0;
  uint64_t heapSize = kDefaultHeapSize;
  InstallBreakHandler();

  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    PollBreak();
    if (arg[0] != sw) {
      InstallPackage(arg);
      continue;
    }
    switch (toupper(static_cast<unsigned char>(arg[1]))) {
      case 'G':
        gObject.optionFlags |= kOptionGC;
        break;
      case 'H':
        heapSize = ParseHeapSize(CheckParameter(argv, i++));
        break;
      case 'I':
        if (freopen(CheckParameter(argv, i++), "r", stdin) == nullptr)
          FatalError("main: stdin == NULL");
        break;
      case 'O':
        if (freopen(CheckParameter(argv, i++), "w", stdout) == nullptr)
          FatalError("main: stdout == NULL");
        break;
      default:
        printf("main: Unknown parameter %s\n", arg);
        FatalError(nullptr);
    }
  }

  PollBreak();
  ObtainHeap(heapSize);
  RunSequence();
}
