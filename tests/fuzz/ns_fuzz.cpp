// ns_fuzz.cpp - arbitrary source fed to ns's interactive loop: the lines are
// gathered into inputs, each compiled and run on one heap with ns's limits,
// a fatal error putting the heap back as it was. After every input the heap
// checker walks the heap: a fault it finds ends the process (a finding).
// Each fuzz input starts a fresh session.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/driver.h"
#include "machine.h"
#include "ns/session.h"

namespace {

// Lines read per fuzz input; the rest of the text is left out, so that one
// fuzz input of many short lines does not run for seconds.
constexpr int kMaxLines = 200;

void StartOnce() {
  static bool started = false;
  if (started) return;
  started = true;
  // Scripts read an empty standard input and write to nowhere.
  if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout)) abort();
  FILE* null = fopen("/dev/null", "w");
  if (!null) abort();
  ns::StartMachine(ns::kNsLimits);
  ns::SetTracebackStream(null);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartOnce();
  ReleaseBlocks();
  ResetMachine();
  // The session's start (the library installed) runs without a budget: it
  // ends, and it must not fail.
  static const std::vector<std::string> args = {"fuzz"};
  if (!ns::BeginSession(ns::kNsLimits.heapSize, &args)) abort();

  const std::string text(reinterpret_cast<const char*>(data), size);
  ns::Lines lines{"fuzz.ns"};
  size_t at = 0;
  for (int count = 0; at < text.size() && count < kMaxLines; count++) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    SetRunBudget(true);
    ns::AddLine(lines, &line);
    SetRunBudget(false);
    if (lines.pending.empty()) {
      ResetBreak();
      VerifyHeap();
    }
  }
  SetRunBudget(true);
  ns::AddLine(lines, nullptr);
  SetRunBudget(false);
  ResetBreak();
  VerifyHeap();
  return 0;
}
