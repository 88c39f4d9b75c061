// oracle_heap.h - the object memory's algorithms written out step by step in
// their plainest form: passes of marking over the whole heap, one reference
// replacement per live object behind each dead run, MakeSymbol by walking
// the heap. Slow but obviously right; the differential tests compare the
// real object memory against them. They work on the same globals (heap
// bounds, Ref stack, root providers) and never touch the symbol index.
#pragma once

#include "object/object.h"

Addr OracleAllocateObject(uint32_t length, uint8_t flags);
void OracleResizeObject(Addr p, uint32_t newLength);
Ref OracleCloneObject(Ref r);
void OracleReplaceReference(Ref old, Ref nw);
void OracleRelocateReferences(Ref boundary, int32_t distance);
void OracleGCEntryPoint();
Ref OracleMakeSymbol(const char* text);
Ref OracleFindSlot(Ref frame, Ref sym);  // sets gObject.slotFound
void OracleSetSlot(Ref frame, Ref sym, Ref value);
// The number of marking passes of the last OracleGCEntryPoint.
extern int gOraclePasses;
