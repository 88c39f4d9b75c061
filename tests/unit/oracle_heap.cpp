// oracle_heap.cpp - the object memory's algorithms in their plainest form.
#include "unit/oracle_heap.h"

#include <cstdio>

int gOraclePasses = 0;

static uint64_t Align8(uint64_t a) { return (a + 7) & ~uint64_t(7); }

Addr OracleAllocateObject(uint32_t length, uint8_t flags) {
#ifdef QEB_GC_STRESS
  OracleGCEntryPoint();
#endif
  uint64_t newFree = Align8(uint64_t(gObject.heap.free) + length + 12);
  if (newFree >= gObject.heap.end || length > kMaxDataLength) {
    OracleGCEntryPoint();
    newFree = Align8(uint64_t(gObject.heap.free) + length + 12);
    if (newFree >= gObject.heap.end || length > kMaxDataLength)
      FatalError("AllocateObject: GC done, still not enough memory");
  }
  Addr p = gObject.heap.free;
  WordAt(p) = ((length + 12) << 8) | flags;
  ClassWord(p) = kNil;
  gObject.heap.free = Addr(newFree);
  return p;
}

void OracleResizeObject(Addr p, uint32_t newLength) {
  Addr next = NextHeapObject(p);
  if (!next) next = gObject.heap.free;
  int64_t distance = int64_t(Align8(uint64_t(p) + newLength + 12)) - int64_t(next);
  bool collect = newLength > kMaxDataLength || (distance > 0 && int64_t(HeapFreeBytes()) < distance);
#ifdef QEB_GC_STRESS
  if (distance > 0) collect = true;
#endif
  if (collect) {
    PushRef(AddressToRef(p));
    OracleGCEntryPoint();
    p = RefToAddress(PopRef());
    next = NextHeapObject(p);
    if (!next) next = gObject.heap.free;
    if (newLength > kMaxDataLength || int64_t(HeapFreeBytes()) < distance)
      FatalError("ResizeObject: GC done, still not enough memory");
  }
  uint64_t newEnd = Align8(uint64_t(p) + newLength + 12);
  WordAt(p) = ((newLength + 12) << 8) | (WordAt(p) & 0xFF);
  if (distance == 0) return;
  memmove(HostPtr(newEnd), HostPtr(next), gObject.heap.free - next);
  gObject.heap.free = Addr(Align8(int64_t(gObject.heap.free) + distance));
  Addr n = NextHeapObject(p);
  if (n)
    OracleRelocateReferences(AddressToRef(Addr(n - distance)), int32_t(distance));
  else
    RefreshAfterMove();
}

Ref OracleCloneObject(Ref r) {
  uint32_t length = ObjectLength(RefToAddress(r));
  PushRef(r);
  Addr p = OracleAllocateObject(length, 0);
  r = PopRef();
  memcpy(HostPtr(p), HostPtr(RefToAddress(r)), uint64_t(length) + 12);
  WordAt(p) &= ~uint32_t(0xA0);
  return AddressToRef(p);
}

// Heap objects' slots and class words, then the roots; the refresh of the
// cached pointers follows.
template <typename F>
static void EveryStoredRef(F f) {
  for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p)) {
    uint32_t kind = ObjectKind(p);
    if (kind == 0x41 || kind == 0x43)
      for (uint32_t i = 0; i < SlotCount(p); i++) f(&SlotAt(p, i));
    if (kind == 0x40 || kind == 0x41 || kind == 0x43) f(&ClassWord(p));
  }
  VisitRoots([](Ref* cell, void* c) { (*static_cast<F*>(c))(cell); }, &f);
  RefreshAfterMove();
}

void OracleReplaceReference(Ref old, Ref nw) {
  EveryStoredRef([=](Ref* cell) {
    if (*cell == old) *cell = nw;
  });
}

void OracleRelocateReferences(Ref boundary, int32_t distance) {
  EveryStoredRef([=](Ref* cell) {
    if (*cell >= boundary && IsHeapObject(*cell)) *cell += distance;
  });
}

static void Mark(Ref r) {
  if (IsHeapObject(r)) WordAt(RefToAddress(r)) |= 0x80;
}

void OracleGCEntryPoint() {
  if (gObject.optionFlags & kOptionGC) fprintf(stderr, "*** GCEntryPoint: before %ld\n", (long)HeapFreeBytes());
  VisitRoots([](Ref* cell, void*) { Mark(*cell); }, nullptr);
  gOraclePasses = 0;
  for (bool scanned = true; scanned;) {
    scanned = false;
    gOraclePasses++;
    for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p)) {
      uint32_t flags = ObjectFlags(p);
      if (!(flags & 0x80) || (flags & 0x20)) continue;
      uint32_t kind = flags & 0x5F;
      if (kind == 0x41 || kind == 0x43) {
        for (uint32_t i = 0; i < SlotCount(p); i++) Mark(SlotAt(p, i));
        Mark(ClassWord(p));
      } else if (kind == 0x40) {
        Mark(ClassWord(p));
      }
      WordAt(p) |= 0x20;
      scanned = true;
    }
  }
  for (Addr p = FirstHeapObject(); p;) {
    if (ObjectFlags(p) & 0x80) {
      p = NextHeapObject(p);
      continue;
    }
    Addr runStart = p, live = 0;
    for (Addr q = p; q; q = NextHeapObject(q))
      if (ObjectFlags(q) & 0x80) {
        live = q;
        break;
      }
    uint32_t gap = (live ? live : gObject.heap.free) - runStart;
    if (live) memmove(HostPtr(runStart), HostPtr(live), gObject.heap.free - live);
    gObject.heap.free -= gap;
    for (Addr q = runStart < gObject.heap.free ? runStart : 0; q; q = NextHeapObject(q))
      if (ObjectFlags(q) & 0x80) OracleReplaceReference(AddressToRef(q) + gap, AddressToRef(q));
    p = runStart < gObject.heap.free ? runStart : 0;
  }
  for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p)) WordAt(p) &= ~uint32_t(0xA0);
  if (gObject.optionFlags & kOptionGC) fprintf(stderr, "*** GCEntryPoint: after %ld\n", (long)HeapFreeBytes());
}

Ref OracleMakeSymbol(const char* text) {
  uint32_t h = SymbolHash(text);
  for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p))
    if (ObjectKind(p) == 0x40 && ClassWord(p) == kSymbolClass && SymbolHashWord(AddressToRef(p)) == h &&
        EqualNoCase(SymbolNameText(AddressToRef(p)), text))
      return AddressToRef(p);
  size_t n = strlen(text);
  Addr p = OracleAllocateObject(uint32_t(n + 5), 0x40);
  ClassWord(p) = kSymbolClass;
  WordAt(p + 12) = h;
  memcpy(ObjectData(p) + 4, text, n + 1);
  return AddressToRef(p);
}

Ref OracleFindSlot(Ref frame, Ref sym) {
  Addr f = RefToAddress(frame);
  Ref map = ClassWord(f);
  int64_t remaining = SlotCount(f);
  for (;;) {
    Addr m = RefToAddress(map);
    int64_t n = int64_t(SlotCount(m)) - 1;
    remaining -= n;
    for (int64_t i = 0; i < n; i++)
      if (SymbolEquals(SlotAt(m, uint32_t(1 + i)), sym)) {
        gObject.slotFound = true;
        return SlotAt(f, uint32_t(remaining + i));
      }
    map = SlotAt(m, 0);
    if (map == kNil) {
      gObject.slotFound = false;
      return kNil;
    }
  }
}

void OracleSetSlot(Ref frame, Ref sym, Ref value) {
  if (IsReadOnly(frame)) FatalError("SetSlot: read-only");
  Addr f = RefToAddress(frame);
  Ref map = ClassWord(f);
  int64_t remaining = SlotCount(f);
  for (;;) {
    Addr m = RefToAddress(map);
    int64_t n = int64_t(SlotCount(m)) - 1;
    remaining -= n;
    for (int64_t i = 0; i < n; i++)
      if (SymbolEquals(SlotAt(m, uint32_t(1 + i)), sym)) {
        SlotAt(f, uint32_t(remaining + i)) = value;
        return;
      }
    map = SlotAt(m, 0);
    if (map == kNil) break;
  }
  PushRef(frame);
  PushRef(sym);
  PushRef(value);
  OracleResizeObject(RefToAddress(frame), ObjectLength(RefToAddress(frame)) + 4);
  value = PopRef();
  sym = PopRef();
  frame = PopRef();
  SlotAt(RefToAddress(frame), SlotCount(RefToAddress(frame)) - 1) = value;
  PushRef(frame);
  PushRef(sym);
  Ref newMap = OracleCloneObject(ClassWord(RefToAddress(frame)));
  PushRef(newMap);
  OracleResizeObject(RefToAddress(newMap), ObjectLength(RefToAddress(newMap)) + 4);
  newMap = PopRef();
  sym = PopRef();
  SlotAt(RefToAddress(newMap), SlotCount(RefToAddress(newMap)) - 1) = sym;
  frame = PopRef();
  ClassWord(RefToAddress(frame)) = newMap;
}
