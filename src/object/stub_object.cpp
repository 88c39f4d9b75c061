// Placeholder until the object memory lands.
#include "object/object.h"
uint8_t* gMem;
Heap gHeap;
RefStack gRefStack;
bool SlotFound;
void (*gRefreshCachedPointers)();
void InitAddressSpace() {}
Addr AllocateBlock(uint64_t) { return 0; }
void ReleaseBlocks() {}
bool IsString(Ref) { return false; }
bool IsReal(Ref) { return false; }
void SetArrayElement(Ref, uint32_t, Ref) {}
void PushRef(Ref) {}
Ref PopRef() { return kNil; }
void SwapTopRefs() {}
void InitHeap(Addr, uint32_t) {}
Addr AllocateObject(uint32_t, uint8_t) { FatalError("AllocateObject: not built"); }
void ResizeObject(Addr, uint32_t) {}
Ref CloneObject(Ref r) { return r; }
void ReplaceReference(Ref, Ref) {}
void RelocateReferences(Ref, int32_t) {}
void GCEntryPoint() {}
uint32_t HeapFreeBytes() { return 0; }
Addr FirstHeapObject() { return 0; }
Addr NextHeapObject(Addr) { return 0; }
void AddRootProvider(RootProvider) {}
void VerifyHeap() {}
Ref FindSlot(Ref, Ref) { return kNil; }
void SetSlot(Ref, Ref, Ref) {}
uint32_t SymbolHash(const char*) { return 0; }
bool EqualNoCase(const char*, const char*) { return false; }
bool SymbolEquals(Ref, Ref) { return false; }
bool SymbolNameEquals(Ref, const char*) { return false; }
Ref MakeSymbol(const char*) { return kNil; }
Ref CachedSymbol(SymbolCache&) { return kNil; }
void NoteSymbolsChanged() {}
Ref MakeString(const char*) { return kNil; }
Ref MakeStringN(const char*, size_t) { return kNil; }
void StringToText(Ref, char*, uint32_t) {}
uint32_t StringLength(Ref) { return 0; }
Ref MakeReal(double) { return kNil; }
double RealValue(Ref) { return 0; }
