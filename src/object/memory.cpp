// memory.cpp - the address space, the Ref stack and the Ref predicates that
// look inside objects.
#include <sys/mman.h>

#include <cstring>

#include "object/object.h"

uint8_t* gMem = nullptr;
Heap gHeap;
RefStack gRefStack;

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
  if (gMem) return;
  void* base = mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) FatalError("InitAddressSpace: can't reserve the address space");
  gMem = static_cast<uint8_t*>(base);
  gSpace.next = kLowReserved;
}

Addr AllocateBlock(uint64_t size) {
  if (!gMem) InitAddressSpace();
  uint64_t start = (gSpace.next + 7) & ~uint64_t(7);
  if (size > kSpaceTop || start + size > kSpaceTop) return 0;
  gSpace.next = start + size;
  return static_cast<Addr>(start);
}

// Gives the pages back to the system as well, so that a new block starts
// out zeroed, as blocks do at start-up.
void ReleaseBlocks() {
  if (!gMem) return;
  uint64_t used = gSpace.next - kLowReserved;
  if (used > 0) madvise(gMem + kLowReserved, used, MADV_DONTNEED);
  gSpace.next = kLowReserved;
}

// ---------------------------------------------------------------------------
// The Ref stack
// ---------------------------------------------------------------------------

void PushRef(Ref r) {
  if (gRefStack.top >= gRefStack.last) FatalError("PushRef: Ref stack overflow");
  gRefStack.cells[++gRefStack.top] = r;
}

Ref PopRef() {
  if (gRefStack.top < 0) FatalError("PopRef: Ref stack underflow");
  return gRefStack.cells[gRefStack.top--];
}

void SwapTopRefs() {
  Ref t = gRefStack.cells[gRefStack.top];
  gRefStack.cells[gRefStack.top] = gRefStack.cells[gRefStack.top - 1];
  gRefStack.cells[gRefStack.top - 1] = t;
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

bool IsString(Ref r) { return IsBinary(r) && NamedLetters(ClassWord(RefToAddress(r)), "string"); }

RealClassCache gRealClasses;

bool IsRealClassByName(Ref cls) {
  if (!NamedLetters(cls, "real")) return false;
  if (kFastPaths) {
    RealClassCache& c = gRealClasses;  // no entry is ever empty
    if (c.epoch != gSymbolEpoch)
      c = RealClassCache{{cls, cls}, gSymbolEpoch, 1};
    else
      c.cls[c.next++ & 1] = cls;
  }
  return true;
}

uint64_t gArrayWriteEpoch = 1;

void FastPathDiffers(const char* what) {
  ErrorPrefix("FastPathCheck: ");
  FatalError(what);
}

void ResetObjectMemory() {
  gRefStack.top = -1;
  gHeap = Heap{};
  SymbolIndexReset();
  SlotFound = false;
  gOptionFlags = 0;
  ResetBreak();
}

void SetArrayElement(Ref r, uint32_t i, Ref value) {
  if (IsReadOnly(r)) FatalError("SetArrayElement: read-only");
  SlotAt(RefToAddress(r), i) = value;
  if (ObjectKind(RefToAddress(r)) == kKindArray) NoteArrayWritten();
}
