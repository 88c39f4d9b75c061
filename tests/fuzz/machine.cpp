// machine.cpp - the in-process machine for the harnesses.
//
// Each input is written to a memory file and loaded by name, as qeb loads a
// package. Every way out of the machine goes through ExitProgram, whose hook
// jumps back here; ResetMachine then clears the globals for the next input.
// An endless script is stopped by a user break raised from a CPU-time timer
// (SIGVTALRM: libFuzzer keeps SIGALRM for its own time-outs), so a time-out
// that libFuzzer reports is a hang outside the script's own loops.
#include "machine.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include "driver/driver.h"
#include "interp/interp.h"
#include "native/native.h"
#include "package/package.h"
#include "prims/prims.h"

namespace {

constexpr uint32_t kHeapSize = 8192;       // the machine's default
constexpr long kBudgetMicroseconds = 30000;  // CPU time per run

sigjmp_buf gBack;
int gFile = -1;
char gPath[64];

[[noreturn]] void BackToHarness(int) { siglongjmp(gBack, 1); }

void OnBudget(int) {
  RaiseBreak();
  StopNativeCode();
}


void SetUp() {
  if (gFile >= 0) return;
  gFile = memfd_create("qeb-fuzz-input", 0);
  if (gFile < 0) abort();
  snprintf(gPath, sizeof gPath, "/proc/self/fd/%d", gFile);
  // Scripts read an empty standard input and write to nowhere.
  if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout)) abort();
  InitAddressSpace();
  InitInterpreter();
  InitPrims();
  InitPackages();
  InstallBreakHandler();
  gObject.exitHook = BackToHarness;
}

}  // namespace

void SetRunBudget(bool on) {
  static bool installed = false;
  if (!installed) {
    struct sigaction sa = {};
    sa.sa_handler = OnBudget;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGVTALRM, &sa, nullptr);
    installed = true;
  }
  itimerval t = {};
  t.it_value.tv_usec = on ? kBudgetMicroseconds : 0;
  setitimer(ITIMER_VIRTUAL, &t, nullptr);
}

void RunMachineOn(const uint8_t* data, size_t size, RunMode mode) {
  SetUp();
  if (ftruncate(gFile, 0) != 0 || pwrite(gFile, data, size, 0) != ssize_t(size)) abort();
  if (sigsetjmp(gBack, 1) == 0) {
    SetRunBudget(true);
    InstallPackage(gPath);
    if (mode == RunMode::kRun) {
      ObtainHeap(kHeapSize);
      RunSequence();
    }
  }
  SetRunBudget(false);
  ReleaseBlocks();
  ResetMachine();
}
