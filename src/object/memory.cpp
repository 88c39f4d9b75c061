// memory.cpp - the address space, the Ref stack and the Ref predicates that
// look inside objects.
#include <sys/mman.h>

#include <cstring>

#include "object/object.h"

constinit ObjectMemory gObject;  // in place before any code runs

// ---------------------------------------------------------------------------
// The address space
// ---------------------------------------------------------------------------

// 4 GiB for every 32-bit address, and a guard of 32 MiB above it so that any
// address plus the largest object (16 MiB) stays inside the mapping.
static constexpr uint64_t kMappingSize = (uint64_t(1) << 32) + (uint64_t(32) << 20);

static struct {
  uint64_t next = kLowReserved;  // the bump pointer for blocks
} gSpace;

void InitAddressSpace() {
  if (gObject.mem) return;
  void* base = mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) FatalError("InitAddressSpace: can't reserve the address space");
  gObject.mem = static_cast<uint8_t*>(base);
  gSpace.next = kLowReserved;
}

Addr AllocateBlock(uint64_t size) {
  if (!gObject.mem) InitAddressSpace();
  uint64_t start = (gSpace.next + 7) & ~uint64_t(7);
  if (size > kSpaceTop || start + size > kSpaceTop) return 0;
  gSpace.next = start + size;
  return static_cast<Addr>(start);
}

// A heap of several large pages is touched from its start on as objects are
// made: large pages spare a page fault per 4 KiB.
void AdviseLargePages(Addr start, uint64_t size) {
  constexpr uint64_t kLargePage = uint64_t(2) << 20;
  uint64_t from = (uint64_t(start) + kLargePage - 1) & ~(kLargePage - 1);
  uint64_t to = (uint64_t(start) + size) & ~(kLargePage - 1);
  if (to > from) madvise(gObject.mem + from, to - from, MADV_HUGEPAGE);
}

// Gives the pages back to the system as well, so that a new block starts
// out zeroed, as blocks do at start-up.
void ReleaseBlocks() {
  if (!gObject.mem) return;
  uint64_t used = gSpace.next - kLowReserved;
  if (used > 0) madvise(gObject.mem + kLowReserved, used, MADV_DONTNEED);
  gSpace.next = kLowReserved;
}

// ---------------------------------------------------------------------------
// The Ref stack
// ---------------------------------------------------------------------------

void PushRef(Ref r) {
  if (gObject.refStack.top >= gObject.refStack.last) FatalError("PushRef: Ref stack overflow");
  gObject.refStack.cells[++gObject.refStack.top] = r;
}

void SwapTopRefs() {
  Ref t = gObject.refStack.cells[gObject.refStack.top];
  gObject.refStack.cells[gObject.refStack.top] = gObject.refStack.cells[gObject.refStack.top - 1];
  gObject.refStack.cells[gObject.refStack.top - 1] = t;
}

// ---------------------------------------------------------------------------
// Predicates and element access
// ---------------------------------------------------------------------------

// SymbolNameEquals(sym, lower) for a short name of lower-case letters, in
// one compare: a byte equals a letter ignoring ASCII case exactly when the
// byte with bit 5 set is the lower-case letter; the name's zero must follow.
template <size_t N>
static inline bool NamedLetters(Ref sym, const char (&lower)[N]) {
  static_assert(N <= 8);
  if (!IsSymbol(sym)) return false;
  uint64_t have = 0, want = 0, caseBits = 0;
  memcpy(&have, SymbolNameText(sym), N);
  memcpy(&want, lower, N);
  for (size_t i = 0; i + 1 < N; i++) reinterpret_cast<uint8_t*>(&caseBits)[i] = 0x20;
  return (have | caseBits) == want;
}

// Remembers cls, found to name the class of c.
static void RememberClass(ClassCache& c, Ref cls) {
  if (!kFastPaths) return;
  if (c.epoch != gObject.symbolEpoch)  // no entry is ever empty
    c = ClassCache{{cls, cls}, gObject.symbolEpoch, 1};
  else
    c.cls[c.next++ & 1] = cls;
}

bool IsStringClassByName(Ref cls) {
  if (!NamedLetters(cls, "string")) return false;
  RememberClass(gObject.stringClasses, cls);
  return true;
}

bool IsRealClassByName(Ref cls) {
  if (!NamedLetters(cls, "real")) return false;
  RememberClass(gObject.realClasses, cls);
  return true;
}

void FastPathDiffers(const char* what) {
  ErrorPrefix("FastPathCheck: ");
  FatalError(what);
}

void ResetObjectMemoryRun() {
  ResetBreak();
  gObject.refStack.top = -1;
}

void ResetObjectMemory() {
  ResetObjectMemoryRun();
  gObject.heap = Heap{};
  SymbolIndexReset();
  gObject.slotFound = false;
  gObject.optionFlags = 0;
}

void SetArrayElement(Ref r, uint32_t i, Ref value) {
  if (IsReadOnly(r)) FatalError("SetArrayElement: read-only");
  SlotAt(RefToAddress(r), i) = value;
  if (ObjectKind(RefToAddress(r)) == kKindArray) NoteArrayWritten(r);
}
