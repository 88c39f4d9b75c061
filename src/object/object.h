// object.h - Refs and objects, the address space, the heap and its collector,
// frames and slot lookup, symbols, strings and reals.
//
// The collector's invariant: any allocation (AllocateObject, ResizeObject,
// CloneObject, MakeSymbol, MakeString, MakeReal, SetSlot, ...) may run the
// collector, which slides live heap objects down and rewrites every Ref to a
// moved object. An address is stale after anything that may allocate; a Ref
// that must survive such an operation is sheltered on the Ref stack (PushRef
// before, PopRef after) or kept in another root.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "object/refs.h"

// ---------------------------------------------------------------------------
// The object memory's state
// ---------------------------------------------------------------------------

// Heap bounds (one instance). The heap is [start, end); objects tile [start, free).
struct Heap {
  Addr start = 0;
  Addr free = 0;
  Addr end = 0;
};

// The class symbols last found to name real, or string (two each: the
// heap's and a package's, say), by Ref: they answer while no collection or
// symbol change could have given a Ref another meaning.
struct ClassCache {
  Ref cls[2] = {0, 0};  // both set at once when the epoch changes
  uint32_t epoch = 0;   // 0: none yet (the symbol epoch starts at 1)
  uint32_t next = 0;  // the entry the next class found takes
};

// qeb's operand depth. As with the function stack, the limit in force is the
// last cell, set by the host at start-up up to the capacity.
constexpr int kRefStackSize = 32;
constexpr int kRefStackCapacity = 16384;
struct RefStack {
  Ref cells[kRefStackCapacity] = {};
  int top = -1;
  int last = kRefStackSize - 1;  // the highest cell a run may use (below the capacity)
};

// The answers of FindSlot for the common frame (a Ref compare before names),
// remembered by (map, name) while the symbol epoch holds and, for a map in
// the heap, the array write epoch too (a map inside a package never changes:
// its writeMask is 0).
struct MapAnswer {
  Ref map = 0, sym = 0;
  uint32_t epoch = 0;
  uint32_t slotCount = 0;  // of the frames the map describes
  uint64_t writeEpoch = 0, writeMask = 0;
  int32_t index = -1;
};
constexpr uint32_t kMapAnswerCount = 512;
constexpr uint32_t kMapReadBits = 1024;

// The class symbol MakeReal gives a new real, and the heap address below
// which the free address must be for a new real to fit without a
// collection, while the symbol epoch holds (set by MakeReal's general path
// when the symbol index is usable; forgotten by NewSymbolEpoch and when the
// index turns unusable, which changes no epoch). None: cls above every
// Ref, limit 0.
constexpr uint64_t kNoRealClass = uint64_t(1) << 32;
struct RealAllocation {
  uint64_t cls = kNoRealClass;
  Addr limit = 0;
};

// A run of root cells: count Refs from first on. The runs gathered for a
// collection (GatherRoots) are listed in host memory, in visiting order.
struct RootRun {
  Ref* first;
  uint32_t count;
};
// A list in host memory whose room grows apart from the push, so that the
// push stays a store and a test (the collector's work lists, the roots).
template <typename T>
struct GrowingList {
  T* from = nullptr;
  T* to = nullptr;
  T* limit = nullptr;  // the end of the room
  T* begin() const { return from; }
  T* end() const { return to; }
  size_t size() const { return size_t(to - from); }
  T& operator[](size_t i) const { return from[i]; }
  void clear() { to = from; }
  __attribute__((noinline)) void Grow() {
    size_t count = size(), room = size_t(limit - from) * 2;
    if (room < 64) room = 64;
    T* grown = new T[room];
    for (size_t i = 0; i < count; i++) grown[i] = from[i];
    delete[] from;
    from = grown;
    to = grown + count;
    limit = grown + room;
  }
  void push_back(const T& x) {
    if (to == limit) [[unlikely]] Grow();
    *to++ = x;
  }
};
using RootRuns = GrowingList<RootRun>;

// The last collection: the symbol and site epochs it began, the start of
// the first object it moved or freed (every object below stayed in place),
// and whether it kept the symbol index below that. Every heap symbol was
// well formed then (the index was usable), so a symbol below low kept its
// place, its name, and its rank before every other symbol of that name:
// what MakeSymbol answered with in the epoch before the collection it
// answers with in the collection's.
struct LastCollection {
  uint32_t symbolEpoch = 0, siteEpoch = 0;
  Addr low = 0;
  bool indexKept = false;
};

// Every global of the object memory. ResetObjectMemory brings back the
// run state; the mapping, the hooks that the layers above set at start-up
// and the counters stay (answers remembered in every subsystem carry the
// counters, so they only grow).
struct ObjectMemory {
  RefStack refStack;
  uint8_t* mem = nullptr;  // host address of address 0
  Heap heap;
  // Bumped on every event that can change an answer of MakeSymbol.
  uint32_t symbolEpoch = 1;
  // Bumped with it on every such event but a collection (which writes
  // nothing outside the heap): package objects' bytes are as they were
  // while it is unchanged.
  uint32_t symbolChanges = 1;
  // The symbol index holds a malformed heap symbol: no symbol is remembered.
  bool symbolIndexUnusable = false;
  // Bumped with the symbol epoch, when the symbol index turns unusable, and
  // by the interpreter when a translation is made or dropped: the one word
  // that the call sites and resume points compare for all three.
  uint32_t siteEpoch = 1;
  LastCollection lastCollection;
  // Bumped by a store that can change the slots or class word of a heap
  // array read as a frame map since the last bump (element stores, resizes),
  // and by every reference replacement and write of native code. A
  // remembered reading of a heap map holds while it is unchanged.
  uint64_t arrayWriteEpoch = 1;  // 64 bits: it never wraps
  // The heap arrays read as frame maps since the last bump, as bits by
  // address (MapReadBit): a store into any other array keeps the epoch.
  uint64_t mapsRead[kMapReadBits / 64] = {};
  // Bumped by RefreshAfterMove: while it holds, addresses taken before are good.
  uint32_t moveCount = 0;
  ClassCache realClasses, stringClasses;
  RealAllocation realAllocation;
  bool slotFound = false;  // whether the last lookup found its name
  // Option bits (kOptionGC, ...), set by the driver, read by the collector.
  uint16_t optionFlags = 0;
  // Set by the user-break signal handler; taken at the next safe point.
  volatile sig_atomic_t breakPending = 0;
  bool breakSeen = false;  // set once by the first break taken
  // The function-stack report of a fatal error, set by the interpreter.
  void (*writeStackReport)() = nullptr;
  // Recomputes the interpreter's cached addresses after objects moved.
  void (*refreshCachedPointers)() = nullptr;
  // For in-process hosts (ns, the fuzzing harnesses): when set, ExitProgram
  // calls it after flushing the streams, while the heap, the packages and the
  // function stack are still as the run left them. It either jumps back into
  // the host or returns, and the process then ends as usual.
  void (*exitHook)(int status) = nullptr;
  MapAnswer mapAnswers[kMapAnswerCount];
  RootRuns roots;  // the runs gathered last
};
extern ObjectMemory gObject;

// ---------------------------------------------------------------------------
// Fatal errors and the user break: the base every subsystem calls. Every
// error of the system is fatal.
// ---------------------------------------------------------------------------

// Writes message and "\n" (if message is not null) to standard error, then the
// function-stack report (gObject.writeStackReport), then ends the process
// with status 1.
[[noreturn]] void FatalError(const char* message);
// Writes the fixed beginning of a two-piece message to standard error, with
// no line end; FatalError(name) then completes the line.
void ErrorPrefix(const char* text);
// printf-style text on standard error with no line end (messages with a number).
void ErrorFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Releases the heap and package blocks and ends the process with status.
[[noreturn]] void ExitProgram(int status);

// Reports a pending user break ("DOSBreakHandler: quitting on user's request").
void DOSBreakHandler();
inline void PollBreak() {
  if (gObject.breakPending) DOSBreakHandler();
}

// Whether the fast paths are built in (remembered answers of lookups, calls
// and class tests, the loop's inline arithmetic, paths and allocation, the
// collector's mark list). QEB_PLAIN_LOOP builds the machine without them
// (MakeSymbol's one-entry caches stay): the reference that the differential
// test compares with.
#ifdef QEB_PLAIN_LOOP
constexpr bool kFastPaths = false;
#else
constexpr bool kFastPaths = true;
#endif
// The stress build collects at every allocation, so no fast path allocates.
#ifdef QEB_GC_STRESS
constexpr bool kCollectEveryAllocation = true;
#else
constexpr bool kCollectEveryAllocation = false;
#endif
// Debug and stress builds check every fast answer against the plain one.
#if defined(QEB_GC_STRESS) || !defined(NDEBUG)
constexpr bool kCheckFastPaths = kFastPaths;
#else
constexpr bool kCheckFastPaths = false;
#endif
// A fast answer differed from the plain one: "FastPathCheck: " what, fatal.
[[noreturn]] void FastPathDiffers(const char* what);

// Option bits (set by the driver, read by the collector).
constexpr uint16_t kOptionGC = 1;  // G: report every collection on standard error

inline uint32_t AlignUp8(uint32_t a) { return (a + 7) & ~7u; }

// ---------------------------------------------------------------------------
// The address space
//
// One host mapping of 4 GiB plus a guard holds every object: an address is an
// offset into it. Since no 32-bit address plus the largest object (16 MiB)
// reaches past the mapping, no Ref, however malformed, makes QEB touch host
// memory it does not own. Untouched pages cost nothing.
//
//   0x00000 .. kLowReserved   vector table, native stack, native return stub
//   kLowReserved ..           package blocks, then the heap block, upward
//   .. kNativeLimit           what 8086 code can reach (the first 1 MiB)
// ---------------------------------------------------------------------------

constexpr Addr kLowReserved = 0x4000;
constexpr Addr kNativeLimit = 0x100000;
constexpr Addr kSpaceTop = 0xFFFFF000;  // every block ends at or below this address

// Reserves the mapping (once); the program's first step.
void InitAddressSpace();
// A block of size bytes at a multiple of 8, or 0 when the space is exhausted.
Addr AllocateBlock(uint64_t size);
// Asks the system for large pages where [start, start + size) covers them.
void AdviseLargePages(Addr start, uint64_t size);
// Gives back every block (ExitProgram).
void ReleaseBlocks();
// Brings the object memory's run state back to its start: empty Ref stack,
// no heap, a stale symbol index (which also forgets every answer remembered
// by the symbol epoch, in every subsystem), gObject.slotFound false, no
// options, no break pending or taken. The mapping and the registered
// providers stay.
void ResetObjectMemory();
// What a run leaves behind, for a host that runs again on the same heap:
// the Ref stack emptied, no break pending or taken (ResetObjectMemory does
// this first).
void ResetObjectMemoryRun();

inline uint8_t* HostPtr(uint64_t a) { return gObject.mem + a; }
inline uint32_t& WordAt(uint64_t a) { return *reinterpret_cast<uint32_t*>(gObject.mem + a); }

// ---------------------------------------------------------------------------
// The object
//
//  +0  size/flags  total size in bytes (header included) << 8 | flags byte
//  +4  spare       never read by scripts (the collector keeps forwarding here)
//  +8  class       frame: its map; array/binary: its class; symbol: 0x55552
//  +12 data        slots (one Ref each) or bytes
//
// Flags byte: 0x80 mark, 0x40 object, 0x20 scanned, 0x02 frame, 0x01 slotted.
// The kind is flags & 0x5F.
// ---------------------------------------------------------------------------

constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kMaxDataLength = 16777203;  // 24-bit size field less the header
constexpr uint8_t kFlagMark = 0x80;
constexpr uint8_t kFlagScanned = 0x20;
// The header word less the collector's two bits: size, then kind.
constexpr uint32_t kHeaderMask = ~uint32_t(kFlagMark | kFlagScanned);
// A real: a binary object of 8 data bytes.
constexpr uint32_t kRealSize = kHeaderSize + 8;
constexpr uint32_t kRealHeader = (kRealSize << 8) | kKindBinary;

inline uint32_t ObjectSize(Addr a) { return WordAt(a) >> 8; }
inline uint32_t ObjectFlags(Addr a) { return WordAt(a) & 0xFF; }
inline uint32_t ObjectKind(Addr a) { return WordAt(a) & 0x5F; }
inline uint32_t ObjectLength(Addr a) { return ObjectSize(a) - kHeaderSize; }
inline uint32_t SlotCount(Addr a) { return ObjectLength(a) / 4; }
inline Ref& ClassWord(Addr a) { return WordAt(uint64_t(a) + 8); }
inline uint8_t* ObjectData(Addr a) { return gObject.mem + uint64_t(a) + kHeaderSize; }
inline Ref& SlotAt(Addr a, uint32_t i) { return WordAt(uint64_t(a) + kHeaderSize + 4ull * i); }

inline bool KindIs(Ref r, uint32_t kind) {
  return IsPointerRef(r) && ObjectKind(RefToAddress(r)) == kind;
}
inline bool IsBinary(Ref r) { return KindIs(r, kKindBinary); }
inline bool IsArray(Ref r) { return KindIs(r, kKindArray); }
inline bool IsFrame(Ref r) { return KindIs(r, kKindFrame); }
inline bool IsSymbol(Ref r) { return IsPointerRef(r) && ClassWord(RefToAddress(r)) == kSymbolClass; }
// Whether cls is one of the classes c remembers.
inline bool ClassRemembered(const ClassCache& c, Ref cls) {
  return kFastPaths && c.epoch == gObject.symbolEpoch && (cls == c.cls[0] || cls == c.cls[1]);
}
// IsString's class test by name; a class found to name string is remembered.
bool IsStringClassByName(Ref cls);
// A binary object whose class is a symbol named string (ignoring case).
inline bool IsString(Ref r) {
  if (!IsBinary(r)) return false;
  Ref cls = ClassWord(RefToAddress(r));
  if (ClassRemembered(gObject.stringClasses, cls)) {
    if (kCheckFastPaths && !IsStringClassByName(cls)) FastPathDiffers("string class");
    return true;
  }
  return IsStringClassByName(cls);
}
// IsReal's class test by name, for a binary object of 8 bytes; a class
// found to name real is remembered.
bool IsRealClassByName(Ref cls);
// Whether cls is the class of new reals or one of the remembered real classes.
__attribute__((always_inline)) inline bool IsRememberedRealClass(Ref cls) {
  return (kFastPaths && uint64_t(cls) == gObject.realAllocation.cls) || ClassRemembered(gObject.realClasses, cls);
}
// A binary object of 8 bytes whose class is a symbol named real (ignoring case).
inline bool IsReal(Ref r) {
  if (!IsPointerRef(r)) return false;
  Addr a = RefToAddress(r);
  if ((WordAt(a) ^ kRealHeader) & kHeaderMask) return false;
  Ref cls = ClassWord(a);
  if (ClassRemembered(gObject.realClasses, cls)) {
    if (kCheckFastPaths && !IsRealClassByName(cls)) FastPathDiffers("real class");
    return true;
  }
  return IsRealClassByName(cls);
}
// A real whose class is one of the remembered real classes (false for any
// other Ref, which IsReal may still find to be a real).
__attribute__((always_inline)) inline bool IsRememberedReal(Ref r) {
  if (((r ^ 1) & 3) != 0 || (WordAt(RefToAddress(r)) ^ kRealHeader) & kHeaderMask) return false;
  Ref cls = ClassWord(RefToAddress(r));
  if (!IsRememberedRealClass(cls)) return false;
  if (kCheckFastPaths && !IsRealClassByName(cls)) FastPathDiffers("real class");
  return true;
}
// IsReal(a) && IsReal(b).
__attribute__((always_inline)) inline bool BothReals(Ref a, Ref b) {
  Addr p = RefToAddress(a), q = RefToAddress(b);
  if (((p | q) & 3) != 0) return false;  // a pointer Ref's address is a multiple of 4
  if (((WordAt(p) ^ kRealHeader) | (WordAt(q) ^ kRealHeader)) & kHeaderMask) return false;
  Ref cp = ClassWord(p), cq = ClassWord(q);
  const ClassCache& c = gObject.realClasses;
  if (kFastPaths && c.epoch == gObject.symbolEpoch && (cp == c.cls[0] || cp == c.cls[1]) &&
      (cq == c.cls[0] || cq == c.cls[1])) {
    if (kCheckFastPaths && !(IsRealClassByName(cp) && IsRealClassByName(cq))) FastPathDiffers("real class");
    return true;
  }
  return IsRealClassByName(cp) && IsRealClassByName(cq);
}
inline bool IsNumber(Ref r) { return IsInteger(r) || IsReal(r); }
inline bool IsHeapObject(Ref r) {
  return IsPointerRef(r) && RefToAddress(r) >= gObject.heap.start && RefToAddress(r) < gObject.heap.end;
}
inline bool IsReadOnly(Ref r) { return IsMagicPointer(r) || (IsPointerRef(r) && !IsHeapObject(r)); }

// Slot index access for arrays and frames; neither tests kind nor bounds.
inline Ref GetArrayElement(Ref r, uint32_t i) { return SlotAt(RefToAddress(r), i); }
void SetArrayElement(Ref r, uint32_t i, Ref value);  // "SetArrayElement: read-only"

// ---------------------------------------------------------------------------
// The Ref stack: the interpreter's operand stack and the shelter of Refs
// across allocations. Entries 0..top are collector roots.
// ---------------------------------------------------------------------------

void PushRef(Ref r);  // "PushRef: Ref stack overflow"
inline Ref PopRef() {
  if (gObject.refStack.top < 0) [[unlikely]]
    FatalError("PopRef: Ref stack underflow");
  return gObject.refStack.cells[gObject.refStack.top--];
}
void SwapTopRefs();   // the caller guarantees two entries

// ---------------------------------------------------------------------------
// The heap and the collector
// ---------------------------------------------------------------------------

// Sets the heap bounds: start must be a multiple of 8.
void InitHeap(Addr start, uint32_t size);
// Address of a new object of length data bytes; writes its size/flags word
// and a NIL class word, and leaves the data as it was. A length that does
// not fit the size field fails like a heap too small, after a collection.
Addr AllocateObject(uint32_t length, uint8_t flags);
// Changes the data length of heap object p in place, moving later objects.
void ResizeObject(Addr p, uint32_t newLength);
// The same for an object that no cached view of the running activation
// covers: the heap's last object moves nothing then, and refreshes nothing.
void ResizeObjectOutOfView(Addr p, uint32_t newLength);
// A writable heap copy of any object (mark and scanned bits cleared).
Ref CloneObject(Ref r);
// The bytes of the object at from, of length data bytes, copied to the new
// object at to: its flags byte less the collector's two bits (objects in
// packages can carry them, and a heap object must not enter the heap marked).
inline void CopyObjectBytes(Addr to, Addr from, uint32_t length) {
  memcpy(HostPtr(to), HostPtr(from), uint64_t(length) + kHeaderSize);
  WordAt(to) &= ~uint32_t(kFlagMark | kFlagScanned);
}
// Every stored Ref equal to old (heap slots and classes, every root) becomes nw.
void ReplaceReference(Ref old, Ref nw);
// Marks from the roots and slides the live objects down.
void GCEntryPoint();
uint32_t HeapFreeBytes();
Addr FirstHeapObject();       // 0 when the heap is empty
Addr NextHeapObject(Addr p);  // 0 past the last object

// Roots besides the Ref stack: the layers above register a provider that
// adds each run of their root cells (AddRoots: count Refs from first on),
// in the order they are to be visited. Providers are called in order;
// registering one twice adds it once.
using RootProvider = void (*)();
void AddRootProvider(RootProvider provider);
inline void AddRoots(Ref* first, uint32_t count) { gObject.roots.push_back(RootRun{first, count}); }
using RefVisitor = void (*)(Ref* cell, void* context);

// Native code wrote into the heap: the next collection checks the heap's
// invariant by a walk before it relies on its mark list.
void NoteHeapWrittenRaw();
// Heap checker for debug and stress builds: tiling, kinds, every pointer Ref
// lands on an object start. Fails with a fatal error naming the fault.
void VerifyHeap();

// ---------------------------------------------------------------------------
// Frames and slot lookup
// ---------------------------------------------------------------------------

// The value of frame's own slot named sym, or NIL; sets gObject.slotFound.
Ref FindSlot(Ref frame, Ref sym);
// Stores value into frame's slot sym, adding it (with a private map) if absent.
void SetSlot(Ref frame, Ref sym, Ref value);  // "SetSlot: read-only"

// ---------------------------------------------------------------------------
// Symbols, strings and reals
// ---------------------------------------------------------------------------

uint32_t SymbolHash(const char* text);
bool EqualNoCase(const char* a, const char* b);
bool SymbolEquals(Ref x, Ref y);                 // hash, then name ignoring case
bool SymbolNameEquals(Ref r, const char* text);  // r is a symbol named text
inline const char* SymbolNameText(Ref sym) {
  return reinterpret_cast<const char*>(ObjectData(RefToAddress(sym)) + 4);
}
inline uint32_t SymbolHashWord(Ref sym) { return WordAt(uint64_t(RefToAddress(sym)) + kHeaderSize); }

// The first heap symbol named text (ignoring case), made when there is none.
Ref MakeSymbol(const char* text);
// MakeSymbol for a constant name, answered from a one-entry cache while no
// collection, resize or symbol change could have altered the answer.
struct SymbolCache {
  const char* name;
  Ref ref = 0;
  uint32_t epoch = 0;
};
Ref CachedSymbol(SymbolCache& cache);
// Whether the cache, filled in the symbol epoch just before the last
// collection, still answers in the collection's epoch (its symbol stayed in
// place, the index kept): then taken into it, and CachedSymbol answers
// without allocating.
bool SymbolCacheKept(SymbolCache& cache);
// CachedSymbol when it needs no collection: the symbol known, or made in
// place. False, nothing done, when making it could collect.
bool CachedSymbolInPlace(SymbolCache& cache);
// Whether CachedSymbol answers from the cache (so without allocating).
inline bool SymbolCacheCurrent(const SymbolCache& cache) {
  return cache.epoch == gObject.symbolEpoch && !gObject.symbolIndexUnusable;
}
// Bytes that may belong to a heap symbol changed (StuffByte, SetLength,
// SetClass, native code): the symbol index is rebuilt on next use.
void NoteSymbolsChanged();

// A new string of one 16-bit unit per byte of text (no terminating unit).
Ref MakeString(const char* text);
Ref MakeStringN(const char* text, size_t length);
// count low bytes of the string's units to dest, then a zero byte.
void StringToText(Ref s, char* dest, uint32_t count);
// The character count of a string (a terminating unit 0 is not counted).
inline uint32_t StringLength(Ref s) {
  Addr a = RefToAddress(s);
  uint32_t n = ObjectLength(a) / 2;
  if (n > 0) {
    const uint8_t* d = ObjectData(a);
    if (d[2 * n - 2] == 0 && d[2 * n - 1] == 0) n--;
  }
  return n;
}

// A real's eight bytes are big-endian, as in package files: the host's
// order swapped, or kept on a big-endian host.
inline uint64_t BigEndian64(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}
// A new real. Its class comes from CachedSymbol and it is allocated as
// AllocateObject would, so the collector runs and the heap runs out at the
// same request as on the general path.
Ref MakeReal(double d);
// The checking builds: the remembered class is what CachedSymbol answers now.
void CheckRealAllocation();
// The heap's free address once an object of length data bytes is made in
// place, when it fits without a collection (none forced on every allocation)
// and its shelter on the Ref stack would fit too (shelterFits: the stack's
// top is below kRefStackSize - 1); otherwise 0, and the allocation's own
// steps make it.
__attribute__((always_inline)) inline uint64_t FreeAfterInPlace(
    uint32_t length, bool shelterFits = gObject.refStack.top < kRefStackSize - 1) {
  uint64_t newFree = (uint64_t(gObject.heap.free) + length + kHeaderSize + 7) & ~uint64_t(7);
  bool fits = kFastPaths && !kCollectEveryAllocation && newFree < gObject.heap.end && length <= kMaxDataLength &&
              shelterFits;
  return fits ? newFree : 0;
}
// ResizeObjectOutOfView's common case, inline: the heap's newest object, a
// binary object but no symbol, that fits at its new length without a
// collection has only its header and the free end changed, as the general
// resize changes them then. False, nothing done, in any other case.
__attribute__((always_inline)) inline bool ResizeNewestInPlace(Addr p, uint32_t length) {
  uint64_t newEnd = (uint64_t(p) + length + kHeaderSize + 7) & ~uint64_t(7);
  if (!kFastPaths || kCollectEveryAllocation || ObjectKind(p) != kKindBinary || ClassWord(p) == kSymbolClass ||
      AlignUp8(p + ObjectSize(p)) != gObject.heap.free || newEnd >= gObject.heap.end)
    return false;
  WordAt(p) = ((length + kHeaderSize) << 8) | (WordAt(p) & 0xFF);
  gObject.heap.free = static_cast<Addr>(newEnd);
  return true;
}
// MakeReal's common case: the class symbol is known without making it, the
// Ref stack has room for its shelter (shelterFits: its top is below
// kRefStackSize - 1) and the object fits without a collection.
__attribute__((always_inline)) inline bool CanBumpReal(bool shelterFits) {
  return kFastPaths && !kCollectEveryAllocation && shelterFits && gObject.heap.free < gObject.realAllocation.limit;
}
// MakeReal in that case: the real made in place.
__attribute__((always_inline)) inline Ref BumpReal(double d) {
  if (kCheckFastPaths) CheckRealAllocation();
  uint64_t bits;
  memcpy(&bits, &d, 8);
  bits = BigEndian64(bits);
  Addr p = gObject.heap.free;
  WordAt(p) = kRealHeader;
  ClassWord(p) = Ref(gObject.realAllocation.cls);
  memcpy(ObjectData(p), &bits, 8);
  gObject.heap.free = p + AlignUp8(kRealSize);
  return AddressToRef(p);
}
__attribute__((always_inline)) inline double RealValue(Ref r) {
  uint64_t bits;
  memcpy(&bits, ObjectData(RefToAddress(r)), 8);
  bits = BigEndian64(bits);
  double d;
  memcpy(&d, &bits, 8);
  return d;
}

// ---------------------------------------------------------------------------
// Internal to the object memory (and its unit tests and benchmarks)
// ---------------------------------------------------------------------------

// No break pending, none taken yet (ResetObjectMemory).
void ResetBreak();
// Every run of root cells: the Ref stack 0..top, then each provider's, in
// order; good until the next gathering.
const RootRuns& GatherRoots();
// Calls visit on every root cell, in the order of GatherRoots.
void VisitRoots(RefVisitor visit, void* context);
// Calls gObject.refreshCachedPointers when it is set.
void RefreshAfterMove();
// Every change of the symbol epoch: the new real's class goes with the old one.
inline void NewSymbolEpochOfCollection() {
  gObject.symbolEpoch++;
  gObject.siteEpoch++;
  gObject.realAllocation = RealAllocation{};
}
inline void NewSymbolEpoch() {
  gObject.symbolChanges++;
  NewSymbolEpochOfCollection();
}
// Bytes of the heap object obj changed, not its class word: cheaper than
// NoteSymbolsChanged when obj is no symbol.
void NoteObjectChanged(Ref obj);
// Every remembered reading of a heap map is discarded.
inline void NoteArraysWritten() {
  gObject.arrayWriteEpoch++;
  for (uint64_t& w : gObject.mapsRead) w = 0;
}
inline uint32_t MapReadBit(Ref array) { return (array * 0x9E3779B1u) >> 22; }
static_assert(kMapReadBits == 1u << 10);
// A search read map (an array) as a frame map: a store into it must change
// the epoch. (A map outside the heap, which only native code can write, is
// marked too: the test would cost more than it spares.)
inline void NoteMapRead(Ref map) {
  uint32_t bit = MapReadBit(map);
  gObject.mapsRead[bit / 64] |= uint64_t(1) << (bit % 64);
}
// The slots or class word of array changed in place.
inline void NoteArrayWritten(Ref array) {
  uint32_t bit = MapReadBit(array);
  if (!kFastPaths || (gObject.mapsRead[bit / 64] >> (bit % 64)) & 1) NoteArraysWritten();
}
// The symbol index: forgotten (InitHeap), extended with a new heap symbol at
// the end of the heap (MakeSymbol, CloneObject), moved with the objects
// (RelocateReferences), rebuilt by the collector in address order, or kept
// below the first object that moved or died (SymbolIndexKeepBelow: false
// when it was not usable as it was and starts empty instead).
void SymbolIndexReset();
void SymbolIndexAdd(Addr symbol);
void SymbolIndexRelocate(Addr boundary, int32_t distance);
void SymbolIndexBeginRebuild();
bool SymbolIndexKeepBelow(Addr low);
// The checking builds: the index holds what a rebuild makes, or the check fails.
void CheckSymbolIndex();
// The plain heap walk that answers MakeSymbol without the index (0: none).
Addr FindHeapSymbolByWalk(const char* text, uint32_t hash);

// ---------------------------------------------------------------------------
// The own-slot lookup of the interpreter's chain searches
// ---------------------------------------------------------------------------

// Both Refs multiplied, so that maps and names laid out at regular distances
// (a package's symbols, a heap's maps) do not share entries.
inline uint32_t MapAnswerIndex(Ref map, Ref sym) {
  return ((map * 0x9E3779B1u) ^ (sym * 0x85EBCA77u)) >> (32 - 9);
}
static_assert(kMapAnswerCount == 1u << 9);

// kSlotNeedsFindSlot: a frame whose map has a supermap or does not name
// every slot, which only FindSlot answers.
constexpr int64_t kSlotNeedsFindSlot = -2;
int64_t OwnSlotIndexSlow(Ref frame, Ref sym);
// The index of frame's own slot sym, -1 when absent (frame is a frame).
inline int64_t OwnSlotIndex(Ref frame, Ref sym) {
  Addr f = RefToAddress(frame);
  Ref map = ClassWord(f);
  const MapAnswer& a = gObject.mapAnswers[MapAnswerIndex(map, sym)];
  if (kFastPaths && a.map == map && a.sym == sym && a.epoch == gObject.symbolEpoch && a.slotCount == SlotCount(f) &&
      ((a.writeEpoch ^ gObject.arrayWriteEpoch) & a.writeMask) == 0)
    return a.index;
  return OwnSlotIndexSlow(frame, sym);
}
// FindSlot with the same answers.
inline Ref OwnSlot(Ref frame, Ref sym) {
  int64_t i = OwnSlotIndex(frame, sym);
  if (i == kSlotNeedsFindSlot) return FindSlot(frame, sym);
  gObject.slotFound = i >= 0;
  return i >= 0 ? SlotAt(RefToAddress(frame), uint32_t(i)) : kNil;
}
