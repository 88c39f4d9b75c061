// Placeholder until the interpreter lands.
#include "interp/interp.h"
FunctionStack gFunctionStack;
Ref gVars = kNil, gFunctions = kNil, SlotFoundFrame = kNil;
bool gTraceInstructions;
const char* const kOpcodeMnemonics[32] = {};
const OperandKind kOpcodeOperands[32] = {};
const char* const kSimpleMnemonics[kSimpleCount] = {};
void PushFunction(CallKind, uint16_t) { FatalError("PushFunction: not built"); }
void InstructionLoop() {}
void RefreshCachedPointers() {}
void InitInterpreter() {}
void CreateGlobalFrames() {}
void InsMakeFrame(uint16_t) {}
void InsMakeArray(uint16_t) {}
void InsGetPath(uint16_t) {}
void InsSetPath(uint16_t) {}
Ref DoPathIteration(Ref, Ref, int) { return kNil; }
void SetSlotOrArrayElement(Ref, Ref, Ref) {}
Ref FindAlongChain(Ref, Ref, Ref) { return kNil; }
Ref FindWithProto(Ref, Ref) { return kNil; }
Ref FindInArgFrames(Ref, Ref) { return kNil; }
Ref FindVariable(Ref, Ref) { return kNil; }
bool AssignVariable(Ref, Ref, Ref) { return false; }
bool AssignArgFrameVariable(Ref, Ref, Ref) { return false; }
