// gc.cpp - the collector: marks from the roots and slides the live objects
// down, and the heap checker.
//
// The invariant. Between collections the heap objects tile the range from
// heap start to the free pointer, each at a multiple of 8, and no object has
// its mark or scanned bit set. Every pointer Ref held in a root, in a slot of
// a heap array or frame, or in the class word of a heap array, frame or
// binary object, either lies outside the heap or lands on the start of a
// heap object. An object is live when a root reaches it through such Refs;
// objects of no recognised kind are kept when reached but never looked into.
// A collection keeps exactly the live objects in their order, each moved
// down by the bytes of the dead objects before it (a dead run owns the
// alignment gap after it), rewrites every such Ref to a moved object, and
// leaves every other word as it was. So any Ref that must survive an
// allocation sits in a root (as a rule on the Ref stack) while it runs.
//
// The work is linear in the heap and the roots: marking uses an explicit
// stack; each live object's new address is kept in its spare word, which
// nothing else reads; Refs are rewritten from it in one pass, then the
// objects slide down.
#include <cstdio>
#include <vector>

#include "object/object.h"

uint16_t gOptionFlags = 0;

static std::vector<Addr> gMarkStack;  // host memory, not heap memory

// ---------------------------------------------------------------------------
// Roots and mark
// ---------------------------------------------------------------------------

// Sets the mark bit of the object that r refers to, if r is a heap pointer,
// and queues it for scanning when it was not yet marked. Only addresses below
// the free pointer can hold objects to scan.
static inline void MarkRef(Ref r) {
  if (!IsHeapObject(r)) return;
  Addr a = RefToAddress(r);
  uint32_t& word = WordAt(a);
  if (word & kFlagMark) return;
  word |= kFlagMark;
  if (a < gHeap.free) gMarkStack.push_back(a);
}

static void MarkRoot(Ref* cell, void*) { MarkRef(*cell); }

static void MarkFromRoots() {
  gMarkStack.clear();
  VisitRoots(MarkRoot, nullptr);
  while (!gMarkStack.empty()) {
    Addr a = gMarkStack.back();
    gMarkStack.pop_back();
    uint32_t kind = ObjectKind(a);
    if (kind == kKindArray || kind == kKindFrame) {
      uint32_t n = SlotCount(a);
      for (uint32_t i = 0; i < n; i++) MarkRef(SlotAt(a, i));
      MarkRef(ClassWord(a));
    } else if (kind == kKindBinary) {
      MarkRef(ClassWord(a));
    }
  }
}

// ---------------------------------------------------------------------------
// Compact: new addresses
// ---------------------------------------------------------------------------

// Writes each live object's new address into its spare word; returns the new
// free pointer.
static Addr ComputeNewAddresses() {
  Addr to = gHeap.start;
  for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p)) {
    if (WordAt(p) & kFlagMark) {
      WordAt(uint64_t(p) + 4) = to;
      to += AlignUp8(ObjectSize(p));
    }
  }
  return to;
}

// ---------------------------------------------------------------------------
// Rewrite
// ---------------------------------------------------------------------------

static Addr gOldFree;

static inline void Forward(Ref* cell) {
  Ref r = *cell;
  if (!IsHeapObject(r)) return;
  Addr a = RefToAddress(r);
  if (a < gOldFree && (WordAt(a) & kFlagMark)) *cell = AddressToRef(WordAt(uint64_t(a) + 4));
}

static void ForwardRoot(Ref* cell, void*) { Forward(cell); }

static void RewriteReferences() {
  for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p)) {
    uint32_t word = WordAt(p);
    if (!(word & kFlagMark)) continue;
    uint32_t kind = word & 0x5F;
    if (kind == kKindArray || kind == kKindFrame) {
      uint32_t n = SlotCount(p);
      for (uint32_t i = 0; i < n; i++) Forward(&SlotAt(p, i));
      Forward(&ClassWord(p));
    } else if (kind == kKindBinary) {
      Forward(&ClassWord(p));
    }
  }
  VisitRoots(ForwardRoot, nullptr);
}

// ---------------------------------------------------------------------------
// Compact: slide
// ---------------------------------------------------------------------------

// Moves each live object to its new address in increasing order (each move
// is downward, so nothing not yet moved is overwritten), clears the two
// collector bits, and rebuilds the symbol index in address order.
static void Slide(Addr newFree) {
  SymbolIndexBeginRebuild();
  Addr p = FirstHeapObject();
  while (p) {
    Addr next = NextHeapObject(p);
    uint32_t word = WordAt(p);
    if (word & kFlagMark) {
      Addr to = WordAt(uint64_t(p) + 4);
      if (to != p) memmove(HostPtr(to), HostPtr(p), word >> 8);
      WordAt(to) = word & ~uint32_t(kFlagMark | kFlagScanned);
      if ((word & 0x5F) == kKindBinary && ClassWord(to) == kSymbolClass) SymbolIndexAdd(to);
    }
    p = next;
  }
  gHeap.free = newFree;
}

void GCEntryPoint() {
  if (gOptionFlags & kOptionGC) {
    fflush(stdout);  // the script's output so far comes before the report
    fprintf(stderr, "*** GCEntryPoint: before %ld\n", (long)HeapFreeBytes());
  }
#if defined(QEB_GC_STRESS) || !defined(NDEBUG)
  VerifyHeap();  // a Ref left unsheltered by the caller shows up here
#endif
  MarkFromRoots();
  Addr newFree = ComputeNewAddresses();
  gOldFree = gHeap.free;
  RewriteReferences();
  Slide(newFree);
  gSymbolEpoch++;
  RefreshAfterMove();
  if (gOptionFlags & kOptionGC) fprintf(stderr, "*** GCEntryPoint: after %ld\n", (long)HeapFreeBytes());
#if defined(QEB_GC_STRESS) || !defined(NDEBUG)
  VerifyHeap();
#endif
}

// ---------------------------------------------------------------------------
// The heap checker
// ---------------------------------------------------------------------------

static std::vector<uint64_t> gStarts;  // one bit per 8 bytes of heap: an object starts there

[[noreturn]] static void HeapFault(const char* what, uint64_t where) {
  char text[160];
  snprintf(text, sizeof text, "VerifyHeap: %s at 0x%llx", what, (unsigned long long)where);
  FatalError(text);
}

static void CheckRef(Ref* cell, void*) {
  Ref r = *cell;
  if (!IsHeapObject(r)) return;
  Addr a = RefToAddress(r);
  uint32_t bit = (a - gHeap.start) / 8;
  if (a >= gHeap.free || (a & 7) || !(gStarts[bit / 64] >> (bit % 64) & 1))
    HeapFault("Ref to no object start", a);
}

void VerifyHeap() {
  if (gHeap.start & 7) HeapFault("heap start not a multiple of 8", gHeap.start);
  if (gHeap.free < gHeap.start || gHeap.free > gHeap.end || (gHeap.free & 7))
    HeapFault("free pointer out of place", gHeap.free);
  gStarts.assign((uint64_t(gHeap.end - gHeap.start) / 8 + 64) / 64, 0);
  for (uint64_t p = gHeap.start; p < gHeap.free;) {
    uint32_t size = ObjectSize(p), flags = ObjectFlags(p);
    if (size < kHeaderSize) HeapFault("object smaller than its header", p);
    if (p + size > gHeap.free) HeapFault("object runs past the free pointer", p);
    if (flags & (kFlagMark | kFlagScanned)) HeapFault("collector bit set outside a collection", p);
    uint32_t bit = uint32_t(p - gHeap.start) / 8;
    gStarts[bit / 64] |= uint64_t(1) << (bit % 64);
    p = (p + size + 7) & ~uint64_t(7);
  }
  for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p)) {
    uint32_t kind = ObjectKind(p);
    if (kind == kKindArray || kind == kKindFrame) {
      uint32_t n = SlotCount(p);
      for (uint32_t i = 0; i < n; i++) CheckRef(&SlotAt(p, i), nullptr);
      CheckRef(&ClassWord(p), nullptr);
    } else if (kind == kKindBinary) {
      CheckRef(&ClassWord(p), nullptr);
    }
  }
  VisitRoots(CheckRef, nullptr);
}
