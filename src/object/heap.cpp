// heap.cpp - the heap: allocation, resizing in place, cloning, the walk,
// reference replacement and relocation, and the roots.
#include <vector>

#include "object/object.h"

// Every stored heap Ref >= boundary moves by distance.
static void RelocateReferences(Ref boundary, int32_t distance);

static std::vector<RootProvider> gRootProviders;

// ---------------------------------------------------------------------------
// Roots
// ---------------------------------------------------------------------------

void AddRootProvider(RootProvider provider) {
  for (RootProvider p : gRootProviders)
    if (p == provider) return;  // registering twice (tests start up often) adds nothing
  gRootProviders.push_back(provider);
}

const RootRuns& GatherRoots() {
  gObject.roots.clear();
  AddRoots(gObject.refStack.cells, uint32_t(gObject.refStack.top + 1));
  for (RootProvider p : gRootProviders) p();
  return gObject.roots;
}

void VisitRoots(RefVisitor visit, void* context) {
  for (const RootRun& run : GatherRoots())
    for (uint32_t i = 0; i < run.count; i++) visit(&run.first[i], context);
}

void RefreshAfterMove() {
  gObject.moveCount++;
  if (gObject.refreshCachedPointers) gObject.refreshCachedPointers();
}

// ---------------------------------------------------------------------------
// Bounds and the walk
// ---------------------------------------------------------------------------

void InitHeap(Addr start, uint32_t size) {
  AdviseLargePages(start, size);
  gObject.heap.start = start;
  gObject.heap.free = start;
  gObject.heap.end = static_cast<Addr>(uint64_t(start) + size);
  SymbolIndexReset();
}

uint32_t HeapFreeBytes() { return gObject.heap.end - gObject.heap.free; }

Addr FirstHeapObject() { return gObject.heap.free > gObject.heap.start ? gObject.heap.start : 0; }

// A header smaller than a header can only come from native code that wrote
// over the heap; a walk would go on over garbage or not move at all.
Addr NextHeapObject(Addr p) {
  uint32_t size = ObjectSize(p);
  if (size < kHeaderSize) FatalError("NextHeapObject: heap object smaller than its header");
  uint64_t next = (uint64_t(p) + size + 7) & ~uint64_t(7);
  return next < gObject.heap.free ? static_cast<Addr>(next) : 0;
}

// ---------------------------------------------------------------------------
// Allocation and resizing
// ---------------------------------------------------------------------------

static uint64_t AlignUp8Wide(uint64_t a) { return (a + 7) & ~uint64_t(7); }

// A request whose data length does not fit the size field collects like any
// request that does not fit the heap, then fails with the same message.
Addr AllocateObject(uint32_t length, uint8_t flags) {
#ifdef QEB_GC_STRESS
  GCEntryPoint();
#endif
  uint64_t newFree = AlignUp8Wide(uint64_t(gObject.heap.free) + length + kHeaderSize);
  if (newFree >= gObject.heap.end || length > kMaxDataLength) {
    GCEntryPoint();
    newFree = AlignUp8Wide(uint64_t(gObject.heap.free) + length + kHeaderSize);
    if (newFree >= gObject.heap.end || length > kMaxDataLength)
      FatalError("AllocateObject: GC done, still not enough memory");
  }
  Addr p = gObject.heap.free;
  WordAt(p) = ((length + kHeaderSize) << 8) | flags;
  ClassWord(p) = kNil;  // nothing in the fresh bytes may pass for a symbol
  gObject.heap.free = static_cast<Addr>(newFree);
  return p;
}

static void Resize(Addr p, uint32_t newLength, bool viewed) {
  Addr next = NextHeapObject(p);
  if (!next) next = gObject.heap.free;
  int64_t distance = int64_t(AlignUp8Wide(uint64_t(p) + newLength + kHeaderSize)) - int64_t(next);
  bool oversize = newLength > kMaxDataLength;
  bool collect = oversize || (distance > 0 && int64_t(HeapFreeBytes()) < distance);
#ifdef QEB_GC_STRESS
  if (distance > 0) collect = true;
#endif
  if (collect) {
    PushRef(AddressToRef(p));
    GCEntryPoint();
    p = RefToAddress(PopRef());
    next = NextHeapObject(p);
    if (!next) next = gObject.heap.free;
    if (oversize || int64_t(HeapFreeBytes()) < distance)
      FatalError("ResizeObject: GC done, still not enough memory");
  }
  bool wasSymbol = ClassWord(p) == kSymbolClass;
  if (ObjectKind(p) == kKindArray) NoteArrayWritten(AddressToRef(p));  // its slot count changes
  uint64_t newEnd = AlignUp8Wide(uint64_t(p) + newLength + kHeaderSize);
  WordAt(p) = ((newLength + kHeaderSize) << 8) | (WordAt(p) & 0xFF);
  if (wasSymbol) NoteSymbolsChanged();  // its name may have lost its end
  if (distance == 0) return;
  if (next != gObject.heap.free) memmove(HostPtr(newEnd), HostPtr(next), gObject.heap.free - next);
  gObject.heap.free = static_cast<Addr>(AlignUp8Wide(int64_t(gObject.heap.free) + distance));
  Addr successor = NextHeapObject(p);
  if (successor)
    RelocateReferences(AddressToRef(static_cast<Addr>(successor - distance)), static_cast<int32_t>(distance));
  else if (viewed || !kFastPaths)
    RefreshAfterMove();
}

void ResizeObject(Addr p, uint32_t newLength) { Resize(p, newLength, true); }

void ResizeObjectOutOfView(Addr p, uint32_t newLength) { Resize(p, newLength, false); }

// When the copy fits without a collection and the shelter of r would fit on
// the Ref stack, it is made in place of the allocation's own steps.
Ref CloneObject(Ref r) {
  uint32_t length = ObjectLength(RefToAddress(r));
  Addr p;
  if (uint64_t newFree = FreeAfterInPlace(length)) {
    p = gObject.heap.free;
    gObject.heap.free = static_cast<Addr>(newFree);
  } else {
    PushRef(r);
    p = AllocateObject(length, 0);
    r = PopRef();
  }
  CopyObjectBytes(p, RefToAddress(r), length);
  if (ObjectKind(p) == kKindBinary && ClassWord(p) == kSymbolClass) SymbolIndexAdd(p);
  return AddressToRef(p);
}

// ---------------------------------------------------------------------------
// Reference replacement and relocation
// ---------------------------------------------------------------------------

// Calls rewrite on every Ref cell that replacement and relocation change:
// slots of arrays and frames, class words of arrays, frames and binary
// objects, in heap order; then every root.
template <typename F>
static void ForEachStoredRef(F rewrite) {
  for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p)) {
    uint32_t kind = ObjectKind(p);
    if (kind == kKindArray || kind == kKindFrame) {
      uint32_t n = SlotCount(p);
      for (uint32_t i = 0; i < n; i++) rewrite(&SlotAt(p, i));
      rewrite(&ClassWord(p));
    } else if (kind == kKindBinary) {
      rewrite(&ClassWord(p));
    }
  }
  VisitRoots([](Ref* cell, void* f) { (*static_cast<F*>(f))(cell); }, &rewrite);
}

void ReplaceReference(Ref old, Ref nw) {
  ForEachStoredRef([old, nw](Ref* cell) {
    if (*cell == old) *cell = nw;
  });
  RefreshAfterMove();
  NoteArraysWritten();
  // The call sites and the resume points hold Refs of their own (functions,
  // an activation's argument frame and function among them) and views.
  gObject.siteEpoch++;
  // Only a class word equal to the symbol class can make or unmake a symbol.
  if (old == kSymbolClass || nw == kSymbolClass) NoteSymbolsChanged();
}

static void RelocateReferences(Ref boundary, int32_t distance) {
  ForEachStoredRef([boundary, distance](Ref* cell) {
    if (*cell >= boundary && IsHeapObject(*cell)) *cell += distance;
  });
  RefreshAfterMove();
  SymbolIndexRelocate(RefToAddress(boundary), distance);
}
