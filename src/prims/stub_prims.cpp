// Placeholder until the primitives land.
#include "prims/prims.h"
const char* const kFqfnNames[kFqfnCount] = {};
const IgfnEntry IgfnTable[kIgfnCount] = {};
Ref IgfnArgs[3] = {kNil, kNil, kNil};
void CallFqfn(uint16_t) { FatalError("CallFqfn: not built"); }
void CallIgfn(Ref, uint16_t) { FatalError("CallIgfn: not built"); }
void InitPrims() {}
Ref FqfnBitNot() { return kNil; }
Ref Aref(bool) { return kNil; }
