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
// The roots are gathered once, as runs of cells (GatherRoots), for marking
// and rewriting. Marking lists each marked object below the free pointer and
// scans the list as it grows; each live object's new address is kept in its
// spare word, which nothing else reads; Refs are rewritten from it in one
// pass, then the objects slide down. The passes go over the mark list, so
// their work follows the live objects, not the heap's size. In a heap that
// holds the invariant the listed objects are exactly those a walk of the
// heap finds marked; every object below the first dead one (low, found by a
// walk over the marked objects from the heap start) stays where it is, so
// only the objects above it are put in address order and given new
// addresses, a Ref below it is left as it is, and the symbol index keeps its
// entries there. When no live object lies above it nothing is rewritten.
// After native code has written into the heap the invariant is checked by
// one walk first (it may have set a collector bit, written a header or a Ref
// to no object start); while it fails, and in the plain build, the passes
// walk the whole heap instead, which is the collector's own definition of
// what it does.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "object/object.h"

// Every object marked, in the order marked; marking scans the list as it
// grows.
static GrowingList<Addr> gMarked;
// Over the mark list, every cell of a listed object that refers into the
// heap, as marking found it: the only cells that rewriting may change.
static GrowingList<Addr> gHeapCells;
static bool gHeapUnverified = false;  // native code wrote into the heap since the last check

void NoteHeapWrittenRaw() { gHeapUnverified = true; }

// ---------------------------------------------------------------------------
// Roots and mark
// ---------------------------------------------------------------------------

// The heap as one pass sees it, read once: the compiler cannot know that a
// store into an object leaves gObject's fields as they were.
struct HeapSpan {
  uint8_t* mem;
  Addr start, free, end;
};
static inline HeapSpan CurrentSpan() {
  return HeapSpan{gObject.mem, gObject.heap.start, gObject.heap.free, gObject.heap.end};
}
static inline uint32_t& Word(const HeapSpan& h, uint64_t a) { return *reinterpret_cast<uint32_t*>(h.mem + a); }

// Calls f on each Ref cell of the object at p that the collector follows:
// the slots and class word of an array or frame, the class word of a binary
// object.
template <typename F>
static inline void ForEachCell(const HeapSpan& h, Addr p, F f) {
  uint32_t word = Word(h, p), kind = word & 0x5F;
  Ref* cells = reinterpret_cast<Ref*>(h.mem + uint64_t(p) + 8);  // the class word, then the slots
  if (kind == kKindArray || kind == kKindFrame) {
    uint32_t n = ((word >> 8) - kHeaderSize) / 4;
    for (uint32_t i = 1; i <= n; i++) f(&cells[i]);
    f(&cells[0]);
  } else if (kind == kKindBinary) {
    f(&cells[0]);
  }
}

// Whether r is a heap pointer.
__attribute__((always_inline)) static inline bool IntoHeap(Ref r, const HeapSpan& h) {
  Addr a = RefToAddress(r);
  if (a - h.start >= h.end - h.start) [[likely]] return false;  // one test for both bounds
  return IsPointerRef(r);
}

// Sets the mark bit of the object at a (in the heap), and lists it for
// scanning when it was not yet marked. Only addresses below the free
// pointer can hold objects to scan.
__attribute__((always_inline)) static inline void MarkObject(Addr a, const HeapSpan& h) {
  uint32_t& word = Word(h, a);
  if (word & kFlagMark) return;
  word |= kFlagMark;
  if (a < h.free) gMarked.push_back(a);
}

// With listCells, each cell of a listed object that refers into the heap
// goes into gHeapCells.
template <bool listCells>
static void MarkFromRoots(const RootRuns& roots) {
  const HeapSpan h = CurrentSpan();
  gMarked.clear();
  gHeapCells.clear();
  for (const RootRun& run : roots)
    for (uint32_t i = 0; i < run.count; i++)
      if (IntoHeap(run.first[i], h)) MarkObject(RefToAddress(run.first[i]), h);
  for (size_t scanned = 0; scanned < gMarked.size(); scanned++)
    ForEachCell(h, gMarked[scanned], [&h](Ref* cell) {
      if (!IntoHeap(*cell, h)) return;
      if (listCells) gHeapCells.push_back(static_cast<Addr>(reinterpret_cast<uint8_t*>(cell) - h.mem));
      MarkObject(RefToAddress(*cell), h);
    });
}

// ---------------------------------------------------------------------------
// Compact: new addresses
// ---------------------------------------------------------------------------

// The live objects, found by walking the heap: calls visit on each, in
// address order. The next object is found before visit runs: a slide
// overwrites the header.
template <typename F>
static inline void ForEachLive(F visit) {
  for (Addr p = FirstHeapObject(), next; p; p = next) {
    next = NextHeapObject(p);
    if (WordAt(p) & kFlagMark) visit(p);
  }
}

// The walk: writes each live object's new address into its spare word;
// returns the new free pointer. low becomes the start of the first dead
// object (the new free pointer when none lies below a live one): every
// object below it stays.
static Addr ComputeNewAddresses(Addr& low) {
  Addr to = gObject.heap.start;
  low = 0;
  ForEachLive([&to, &low](Addr p) {
    if (!low && p != to) low = to;
    WordAt(uint64_t(p) + 4) = to;
    to += AlignUp8(ObjectSize(p));
  });
  if (!low) low = to;
  return to;
}

static std::vector<uint64_t> gMarkBits;  // one bit per 8 bytes of heap: a listed object starts there

// The listed objects from..to, all at or above base, in address order,
// each passed to visit in that order: sorted, or, where the heap from base
// to the free pointer is small beside them, read back from a bitmap. Either
// way the cost follows the objects.
template <typename F>
static inline void PutInOrder(Addr* from, Addr* to, Addr base, F visit) {
  const size_t words = (size_t(gObject.heap.free - base) / 8 + 63) / 64;
  if (words > 4 * size_t(to - from)) {
    std::sort(from, to);
    for (Addr* q = from; q != to; q++) visit(*q);
    return;
  }
  gMarkBits.assign(words, 0);
  for (Addr* q = from; q != to; q++) {
    uint32_t bit = (*q - base) / 8;
    gMarkBits[bit / 64] |= uint64_t(1) << (bit % 64);
  }
  for (size_t w = 0; w < words; w++)
    for (uint64_t bits = gMarkBits[w]; bits; bits &= bits - 1) {
      Addr a = static_cast<Addr>(base + (w * 64 + size_t(__builtin_ctzll(bits))) * 8);
      *from++ = a;
      visit(a);
    }
}

// Over the mark list, where the heap holds the invariant: low is the start
// of the first dead object from the heap start (the free pointer when none
// is). The objects listed below it stay, lose their collector bits on the
// way and go first in the list; those that move follow in address order,
// from the returned place, each with its new address in its spare word;
// newFree becomes the new free pointer.
static Addr* ComputeNewAddressesListed(Addr& low, Addr& newFree) {
  const HeapSpan h = CurrentSpan();
  Addr p = h.start;
  for (uint32_t word; p < h.free && ((word = Word(h, p)) & kFlagMark); p += AlignUp8(word >> 8))
    Word(h, p) = word & ~uint32_t(kFlagMark | kFlagScanned);
  low = p;
  Addr* moving = std::partition(gMarked.begin(), gMarked.end(), [p](Addr a) { return a < p; });
  Addr to = low;
  PutInOrder(moving, gMarked.end(), low, [&h, &to](Addr a) {
    Word(h, uint64_t(a) + 4) = to;
    to += AlignUp8(Word(h, a) >> 8);
  });
  newFree = to;
  return moving;
}

// ---------------------------------------------------------------------------
// Rewrite
// ---------------------------------------------------------------------------

// A Ref to a marked object (below the free pointer from before the slide)
// takes the object's new address from its spare word.
__attribute__((always_inline)) static inline void Forward(Ref* cell, const HeapSpan& h) {
  Ref r = *cell;
  Addr a = RefToAddress(r);
  if (a - h.start >= h.free - h.start) [[likely]] return;
  if (IsPointerRef(r) && (Word(h, a) & kFlagMark)) *cell = AddressToRef(Word(h, uint64_t(a) + 4));
}

// Over the mark list, where the heap holds the invariant, a Ref below low
// (every object there stays) is left as it is without a look at its object.
// Over the mark list only the cells that marking found referring into the
// heap are looked at.
static void RewriteReferences(bool listed, Addr low, const RootRuns& roots) {
  HeapSpan h = CurrentSpan();
  if (listed) {
    h.start = low;
    for (Addr cell : gHeapCells) Forward(reinterpret_cast<Ref*>(h.mem + cell), h);
  } else {
    ForEachLive([&h](Addr p) { ForEachCell(h, p, [&h](Ref* cell) { Forward(cell, h); }); });
  }
  for (const RootRun& run : roots)
    for (uint32_t i = 0; i < run.count; i++) Forward(&run.first[i], h);
}

// ---------------------------------------------------------------------------
// Compact: slide
// ---------------------------------------------------------------------------

// Moves each live object to its new address in increasing order (each move
// is downward, so nothing not yet moved is overwritten), clears the two
// collector bits, and brings the symbol index up to date in address order:
// the symbols that stay below low keep their entries when the passes go
// over the mark list (the heap's invariant held), every other is added.
// Over the mark list, the objects from moving on move, in address order;
// those before it stay and lost their bits already. Returns whether the
// index was kept.
static bool Slide(bool listed, Addr* moving, Addr newFree, Addr low) {
  const bool kept = listed && SymbolIndexKeepBelow(low);
  if (!listed) SymbolIndexBeginRebuild();
  auto slide = [low](Addr p) {
    uint32_t word = WordAt(p);
    Addr to = p < low ? p : WordAt(uint64_t(p) + 4);
    if (to != p) memmove(HostPtr(to), HostPtr(p), word >> 8);
    WordAt(to) = word & ~uint32_t(kFlagMark | kFlagScanned);
    if ((word & 0x5F) == kKindBinary && ClassWord(to) == kSymbolClass) SymbolIndexAdd(to);
  };
  if (kept) {  // the objects below low lost their bits already
    for (Addr* q = moving; q != gMarked.end(); q++) slide(*q);
  } else if (listed) {
    std::sort(gMarked.begin(), gMarked.end());  // every symbol is added, in address order
    for (Addr p : gMarked) slide(p);
  } else {
    ForEachLive(slide);
  }
  gObject.heap.free = newFree;
  if constexpr (kCheckFastPaths)
    if (kept) CheckSymbolIndex();
  return kept;
}

static const char* FindHeapFault(uint64_t& where);

// Whether the passes may go over the mark list: the heap held the invariant
// when the collection began (checked once after native code wrote into it).
static bool MarkListServes() {
  if (!kFastPaths) return false;
  if (gHeapUnverified) {
    uint64_t where;
    if (FindHeapFault(where)) return false;
    gHeapUnverified = false;
  }
  return true;
}

// The checking builds: the mark list holds what a walk finds marked.
static void CheckMarkList() {
  std::vector<Addr> listed(gMarked.begin(), gMarked.end());
  std::sort(listed.begin(), listed.end());
  size_t i = 0;
  for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p))
    if (WordAt(p) & kFlagMark) {
      if (i >= listed.size() || listed[i] != p) FastPathDiffers("mark list differs from the heap walk");
      i++;
    }
  if (i != listed.size()) FastPathDiffers("mark list differs from the heap walk");
}

void GCEntryPoint() {
  if (gObject.optionFlags & kOptionGC) {
    fflush(stdout);  // the script's output so far comes before the report
    fprintf(stderr, "*** GCEntryPoint: before %ld\n", (long)HeapFreeBytes());
  }
#if defined(QEB_GC_STRESS) || !defined(NDEBUG)
  VerifyHeap();  // a Ref left unsheltered by the caller shows up here
#endif
  const bool listed = MarkListServes();
  const RootRuns& roots = GatherRoots();
  if (listed)
    MarkFromRoots<true>(roots);
  else
    MarkFromRoots<false>(roots);
  Addr low, newFree;
  Addr* moving = nullptr;
  if (listed) {
    if constexpr (kCheckFastPaths) CheckMarkList();
    moving = ComputeNewAddressesListed(low, newFree);
    if (moving != gMarked.end()) RewriteReferences(true, low, roots);
  } else {
    newFree = ComputeNewAddresses(low);
    RewriteReferences(false, low, roots);
  }
  // Over the mark list, a collection that moves nothing leaves every address
  // as it was: the cached ones stay good.
  const bool moved = !listed || moving != gMarked.end();
  const bool indexKept = Slide(listed, moving, newFree, low);
  NewSymbolEpochOfCollection();
  gObject.lastCollection = LastCollection{gObject.symbolEpoch, gObject.siteEpoch, low, indexKept};
  if (moved) RefreshAfterMove();
  if (gObject.optionFlags & kOptionGC) fprintf(stderr, "*** GCEntryPoint: after %ld\n", (long)HeapFreeBytes());
#if defined(QEB_GC_STRESS) || !defined(NDEBUG)
  VerifyHeap();
#endif
}

// ---------------------------------------------------------------------------
// The heap checker
// ---------------------------------------------------------------------------

static std::vector<uint64_t> gStarts;  // one bit per 8 bytes of heap: an object starts there

struct RefCheck {
  const char* fault = nullptr;
  uint64_t where = 0;
};

static void CheckRef(Ref* cell, void* context) {
  RefCheck& check = *static_cast<RefCheck*>(context);
  Ref r = *cell;
  if (check.fault || !IsHeapObject(r)) return;
  Addr a = RefToAddress(r);
  uint32_t bit = (a - gObject.heap.start) / 8;
  if (a >= gObject.heap.free || (a & 7) || !(gStarts[bit / 64] >> (bit % 64) & 1))
    check = RefCheck{"Ref to no object start", a};
}

// The first fault of the heap against the invariant, or null.
static const char* FindHeapFault(uint64_t& where) {
  where = gObject.heap.start;
  if (gObject.heap.start & 7) return "heap start not a multiple of 8";
  where = gObject.heap.free;
  if (gObject.heap.free < gObject.heap.start || gObject.heap.free > gObject.heap.end ||
      (gObject.heap.free & 7)) return "free pointer out of place";
  gStarts.assign((uint64_t(gObject.heap.end - gObject.heap.start) / 8 + 64) / 64, 0);
  for (uint64_t p = gObject.heap.start; p < gObject.heap.free;) {
    uint32_t size = ObjectSize(p), flags = ObjectFlags(p);
    where = p;
    if (size < kHeaderSize) return "object smaller than its header";
    if (p + size > gObject.heap.free) return "object runs past the free pointer";
    if (flags & (kFlagMark | kFlagScanned)) return "collector bit set outside a collection";
    uint32_t bit = uint32_t(p - gObject.heap.start) / 8;
    gStarts[bit / 64] |= uint64_t(1) << (bit % 64);
    p = (p + size + 7) & ~uint64_t(7);
  }
  RefCheck check;
  for (Addr p = FirstHeapObject(); p && !check.fault; p = NextHeapObject(p)) {
    uint32_t kind = ObjectKind(p);
    if (kind == kKindArray || kind == kKindFrame) {
      uint32_t n = SlotCount(p);
      for (uint32_t i = 0; i < n; i++) CheckRef(&SlotAt(p, i), &check);
      CheckRef(&ClassWord(p), &check);
    } else if (kind == kKindBinary) {
      CheckRef(&ClassWord(p), &check);
    }
  }
  if (!check.fault) VisitRoots(CheckRef, &check);
  where = check.where;
  return check.fault;
}

void VerifyHeap() {
  uint64_t where;
  if (const char* fault = FindHeapFault(where)) {
    char text[160];
    snprintf(text, sizeof text, "VerifyHeap: %s at 0x%llx", fault, (unsigned long long)where);
    FatalError(text);
  }
}
