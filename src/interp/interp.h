// interp.h - the bytecode interpreter: the function stack and calls, the
// instruction loop, paths and builders, variable lookup along the chains,
// and the global frames.
#pragma once

#include "object/object.h"
#include "prims/prims.h"

// ---------------------------------------------------------------------------
// Opcodes (from opcodes.def)
// ---------------------------------------------------------------------------

enum Opcode : uint8_t {
#define OPCODE(number, Name, mnemonic, operand) kOp##Name = number,
#include "interp/opcodes.def"
};
enum SimpleInstruction : uint8_t {
#define OPCODE(number, Name, mnemonic, operand)
#define SIMPLE(number, Name, mnemonic) kSimple##Name = number,
#include "interp/opcodes.def"
};
constexpr int kSimpleCount = 0
#define SIMPLE(number, Name, mnemonic) +1
#include "interp/opcodes.def"
    ;

// The stack-effect columns of opcodes.def: the Refs an instruction with
// operand b takes from the Ref stack (pops) and leaves on it (pushes).
constexpr int SimplePops(uint16_t b) {
  switch (b) {
#define SIMPLE_INSTRUCTION(number, Name, mnemonic, pops, pushes) case number: return pops;
#include "interp/opcodes.def"
  }
  return 0;
}
constexpr int SimplePushes(uint16_t b) {
  switch (b) {
#define SIMPLE_INSTRUCTION(number, Name, mnemonic, pops, pushes) case number: return pushes;
#include "interp/opcodes.def"
  }
  return 0;
}
// pushes less pops: what the instruction does to the depth of the stack.
constexpr int StackDelta(uint8_t op, uint16_t b) {
  switch (op) {
#define INSTRUCTION(number, Name, mnemonic, operand, pops, pushes) \
  case number: return int(pushes) - int(pops);
#include "interp/opcodes.def"
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The function stack: one entry per running bytecode activation. The five
// Refs of entries 0..top are collector roots.
// ---------------------------------------------------------------------------

// qeb's limit on recursion. The limit in force is the stack's last entry,
// which a host sets at start-up (SetStackSizes, before any script runs) up
// to the capacity: ns lets scripts recurse far deeper.
constexpr int kFunctionStackSize = 16;
constexpr int kFunctionStackCapacity = 4096;
struct Translation;
struct Cell;
// What a call that StartCall set up at once leaves in the calling
// activation's entry for the return to it: the translation it ran and the
// cell of the call, its literals, the site epoch then, and the Ref stack
// cell where the result is to be (that of the first argument, or of the
// function or name when none). The cells' return resumes the next cell
// from it when the result is there and the view it makes (the
// translation's code, these literals, the entry's argument frame) is still
// what RefreshCachedPointers would make. Epoch 0: none (a new activation).
struct ResumePoint {
  const Translation* translation = nullptr;
  const Cell* cell = nullptr;
  const Ref* literals = nullptr;
  uint32_t literalCount = 0;
  uint32_t epoch = 0;
  const Ref* result = nullptr;
};
struct FunctionEntry {
  Ref function;  // NIL while the entry is set up
  uint16_t nextPC;
  Ref argFrame;
  Ref receiver;
  Ref implementor;
  Ref name;  // NIL for invoke
  ResumePoint resume;
};
struct FunctionStack {
  FunctionEntry entries[kFunctionStackCapacity];
  int top = -1;
  int last = kFunctionStackSize - 1;  // the highest entry a run may use (below the capacity)
  // The highest entry a call started at once by its site may use: last, or
  // -1 from a user break (RaiseBreak) until a call that its site does not
  // answer finds none pending (the general way polls the break first).
  volatile sig_atomic_t callLimit = kFunctionStackSize - 1;
  bool settingUp = false;  // the top entry is a call still being set up
};

// The call kinds of PushFunction, one per call instruction.
enum CallKind : uint8_t { kSend = 0, kSendIfDefined = 1, kResend = 2, kResendIfDefined = 3,
                          kCall = 4, kInvoke = 5 };

// Sets up a call: a new activation on the function stack with its arguments
// moved off the Ref stack, or a completed call with its result on the Ref stack.
void PushFunction(CallKind kind, uint16_t argCount);
// Runs until the function stack is empty.
void InstructionLoop();
// Recomputes the loop's cached addresses from the top function-stack entry.
void RefreshCachedPointers();
// Registers the interpreter's roots, cached-pointer refresh and function-stack
// report with the object memory.
void InitInterpreter();
// Writes the function-stack report to standard error (nothing when empty).
void WriteFunctionStackReport();
// Brings the interpreter's run state back to its start: empty function
// stack, no cached activation, no global frames, gInterp.slotFoundFrame NIL, no
// trace. Its remembered answers go with the symbol epoch (ResetObjectMemory).
void ResetInterpreter();
// What a run leaves behind, for a host that runs again on the same heap: an
// empty function stack, no call being set up, gInterp.slotFoundFrame NIL
// (ResetInterpreter does this first).
void ResetInterpreterRun();

// Builds functions and vars and clears gPrims.igfnArgs.
void CreateGlobalFrames();

// ---------------------------------------------------------------------------
// Paths, frame and array building, element assignment
// ---------------------------------------------------------------------------

void InsMakeFrame(uint16_t slotCount);
void InsMakeArray(uint16_t count);  // 0xFFFF: size on the stack
void InsGetPath(uint16_t flag);
void InsSetPath(uint16_t flag);
Ref DoPathIteration(Ref object, Ref element, int flag);
void SetSlotOrArrayElement(Ref object, Ref key, Ref value);

// ---------------------------------------------------------------------------
// Variable lookup and inheritance
// ---------------------------------------------------------------------------

Ref FindWithProto(Ref frame, Ref name);
Ref FindVariable(Ref frame, Ref name);

// ---------------------------------------------------------------------------
// Internal to the interpreter (and its unit tests and benchmarks)
// ---------------------------------------------------------------------------

// The running activation's objects as host addresses, with their sizes, so
// that a fetch, a push of a literal and an argument-frame access each cost
// one bounds check. RefreshCachedPointers recomputes them.
struct LoopCache {
  const uint8_t* code = nullptr;  // the instructions' data bytes
  uint32_t codeLength = 0;
  const Ref* literals = nullptr;
  uint32_t literalCount = 0;  // 0 when the literals slot is NIL
  Ref* args = nullptr;        // the argument frame's slots
  uint32_t argCount = 0;
};

// Whether two views show the same instructions and literals.
inline bool SameFunctionObjects(const LoopCache& a, const LoopCache& b) {
  return a.code == b.code && a.codeLength == b.codeLength && a.literals == b.literals &&
         a.literalCount == b.literalCount;
}

// Whether the instructions and literals of view are those that
// RefreshCachedPointers would find now in the function object fn.
bool HeapFunctionViewHolds(Ref fn, const LoopCache& view);

// The symbol _proto (may allocate: the caller shelters its Refs).
Ref ProtoSymbol();
// find-var and find-and-set-var with literal b of the running activation.
Ref FindVarOfLiteral(uint32_t b);
void FindAndSetVarOfLiteral(uint32_t b);

// ---------------------------------------------------------------------------
// The interpreter's state
// ---------------------------------------------------------------------------

// Every global of the interpreter. ResetInterpreter brings it back to its
// start, but for the stack limit a host set at start-up.
struct Interpreter {
  FunctionStack functionStack;
  // Global frames (collector roots).
  Ref vars = kNil;            // the frame of global variables
  Ref functions = kNil;       // the frame of global functions
  Ref slotFoundFrame = kNil;  // where the last successful search found its name
  // Trace switch: each instruction is written to standard error before it runs.
  bool traceInstructions = false;
  LoopCache loopCache;
};
extern Interpreter gInterp;

// Raises a user break (async-signal-safe): the flag that the machine polls
// at its safe points, and the call sites' limit lowered so that the next
// call takes the general way, which polls it.
inline void RaiseBreak() {
  gObject.breakPending = 1;
  gInterp.functionStack.callLimit = -1;
}
