// session.h - NewtonScript source run on the machine in this process: a
// whole program as qeb runs its package, or one input after another on one
// heap and one pair of global frames (the interactive loop), each fatal
// error followed by a traceback of source positions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "nsc/nsc.h"

namespace ns {

// The machine's limits for a run.
struct Limits {
  uint64_t heapSize;
  int functionEntries;  // activations on the function stack
  int refCells;         // Refs on the Ref stack
};
// ns's own limits: room for ordinary recursion. Each activation keeps a few
// Refs on the Ref stack while it calls (the pending operands of its
// expression; the arguments move into the callee's frame), so the Ref stack
// holds four per activation, twice qeb's proportion of 32 to 16.
constexpr Limits kNsLimits = {16u << 20, 4096, 4 * 4096};
// qeb's limits and default heap (ns --strict).
constexpr Limits kStrictLimits = {8192, 16, 32};

// Starts the machine's subsystems once, with the stack limits of limits, the
// user-break handler and the exit hook that writes the traceback.
void StartMachine(const Limits& limits);

// Where the traceback goes (standard error unless set).
void SetTracebackStream(FILE* out);
// Writes "file:line: in Name" for each entry of the function stack, the
// innermost first: the name and file from the function's debuggerInfo, the
// line of the instruction before the entry's next PC. Nothing when empty.
void WriteTraceback(FILE* out);

// Compiles a source to a package; a compile error is written to standard
// error in nsc's words and answers false.
bool Compile(const nsc::SourceFile& src, bool prelude, std::vector<uint8_t>* bytes);

// Loads the package and runs it as qeb runs a package given on its command
// line, with a heap of heapSize bytes and vars.args holding args as strings
// (no vars.args when args is null: the machine starts exactly as qeb's).
// Ends the process: status 0, or 1 after a fatal error (the machine's
// message and function-stack report, then the traceback).
[[noreturn]] void RunProgram(const std::vector<uint8_t>& package, uint64_t heapSize,
                             const std::vector<std::string>* args);

// ---------------------------------------------------------------------------
// The interactive loop: every input is a package of its own, run as an
// install script on the session's heap. Its argument frame, the one that
// holds the input's locals, links (_nextArgFrame) to the frame of the last
// input before it that ran to its end and kept a variable, so that every
// name an earlier input made stays visible. A fatal error puts the heap, the global frames and that
// chain back as they were before the input.
// ---------------------------------------------------------------------------

// The package of an empty program with the prelude and the whole library
// (compiled once): it installs their global functions, which the inputs
// then share.
const std::vector<uint8_t>& PreludePackage();

// Obtains the heap, builds the global frames with vars.args (as RunProgram)
// and runs the prelude package. False after a fatal error (the heap is too
// small), which has been reported.
bool BeginSession(uint64_t heapSize, const std::vector<std::string>* args);

enum class Outcome {
  kIncomplete,    // the text ends inside a construct: more lines follow
  kCompileError,  // written to standard error
  kDone,          // ran to its end
  kFailed,        // a fatal error, reported; the heap is as it was before
};
// Compiles and runs one input. Its text starts at line firstLine of the
// source named name (earlier lines are counted, not given). Its value is
// written to standard output in Print's form, unless the input ends with a
// declaration (local, constant, global) or with another statement whose
// value is NIL. When last is set no more lines follow: a text that
// ends too soon is a compile error like any other.
Outcome RunInput(const std::string& name, const std::string& text, int firstLine, bool last);

// The lines of the loop gathered into inputs: a line is added to the
// pending ones, which run once they form a whole input. Line numbers count
// every line added, so that positions name the line of the session (or of
// the file fed to it).
struct Lines {
  std::string name;  // of the source, for positions
  std::string pending;
  int firstLine = 1;  // of the pending lines
  int count = 0;      // pending lines
};
// Adds line and runs the input that it completes; a null line is the end of
// input, which completes whatever is pending.
void AddLine(Lines& lines, const std::string* line);
// Drops the pending lines (a line given up with Ctrl-C).
void DropLines(Lines& lines);

}  // namespace ns
