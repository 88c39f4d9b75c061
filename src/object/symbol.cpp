// symbol.cpp - symbols and their index, strings, reals.
#include <algorithm>
#include <string>
#include <vector>

#include "object/object.h"

// ---------------------------------------------------------------------------
// Hash and comparison
// ---------------------------------------------------------------------------

// Each byte folded to upper case ('a'..'z' only), by table.
static constexpr struct FoldTable {
  uint8_t to[256];
  constexpr FoldTable() : to() {
    for (int b = 0; b < 256; b++) to[b] = uint8_t(b >= 'a' && b <= 'z' ? b - 0x20 : b);
  }
} kFold;

static inline uint8_t FoldCase(uint8_t b) { return kFold.to[b]; }

// The hash is the sum of the folded bytes, spread.
static inline uint32_t HashOfSum(uint32_t sum) { return sum * 0x9E3779B9u; }

uint32_t SymbolHash(const char* text) {
  uint32_t sum = 0;
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); *p; p++) sum += FoldCase(*p);
  return HashOfSum(sum);
}

bool EqualNoCase(const char* a, const char* b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(b);
  for (;; x++, y++) {  // names compared are as a rule written alike: fold only where they differ
    uint8_t c = *x, d = *y;
    if (c == d) {
      if (c == 0) return true;
    } else if (FoldCase(c) != FoldCase(d)) {
      return false;
    }
  }
}

// A tag or a name that is no pointer (a malformed frame map) equals only
// itself: its "object" would lie at an address that is no object's.
bool SymbolEquals(Ref x, Ref y) {
  if (!IsPointerRef(x) || !IsPointerRef(y)) return x == y;
  return SymbolHashWord(x) == SymbolHashWord(y) && EqualNoCase(SymbolNameText(x), SymbolNameText(y));
}

bool SymbolNameEquals(Ref r, const char* text) { return IsSymbol(r) && EqualNoCase(SymbolNameText(r), text); }

// ---------------------------------------------------------------------------
// The symbol index
//
// MakeSymbol answers with the first heap symbol, in address order, whose
// stored hash equals the name's hash and whose name equals it ignoring case.
// The index maps each name to that symbol, so that a request does not walk
// the heap. It holds only well-formed symbols: a stored hash that is the hash
// of the name (no other can ever answer), and a name that ends inside its own
// object. While any heap symbol's name runs out of its object, its name
// depends on the bytes after it, and MakeSymbol walks the heap as the index
// cannot. The table is open addressing on a key of its own: the stored hash
// is a sum, the same for every anagram and close for names alike.
// ---------------------------------------------------------------------------

enum IndexState : uint8_t { kIndexStale, kIndexValid, kIndexUnusable };

struct IndexEntry {
  Addr symbol;  // 0: empty
  uint32_t key;
};

static struct {
  IndexState state = kIndexStale;
  std::vector<IndexEntry> slots;
  uint32_t shift = 26;  // 32 - log2(slots.size())
  uint32_t count = 0;
  // The entries again, in the order added, which is address order: each is
  // added above every other, and moves keep the objects' order.
  std::vector<IndexEntry> byAddress;
} gIndex;

// The state, with its one bit that SymbolCacheCurrent reads.
static void SetIndexState(IndexState state) {
  gIndex.state = state;
  if (state == kIndexUnusable && !gObject.symbolIndexUnusable) gObject.siteEpoch++;
  gObject.symbolIndexUnusable = state == kIndexUnusable;
}


// FNV-1a of the name folded to upper case.
constexpr uint32_t kKeyBasis = 2166136261u;
static inline uint32_t KeyStep(uint32_t key, uint8_t folded) { return (key ^ folded) * 16777619u; }
static inline uint32_t IndexKey(const char* text) {
  uint32_t key = kKeyBasis;
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); *p; p++) key = KeyStep(key, FoldCase(*p));
  return key;
}

static void ClearTable(uint32_t capacity) {
  gIndex.slots.assign(capacity, IndexEntry{0, 0});
  gIndex.shift = 32 - __builtin_ctz(capacity);
  gIndex.count = 0;
}

static inline uint32_t Home(uint32_t key) { return (key * 0x9E3779B9u) >> gIndex.shift; }

// The slot that holds the symbol named text, or the empty slot where it
// would go.
static inline uint32_t Probe(const char* text, uint32_t key) {
  uint32_t mask = uint32_t(gIndex.slots.size()) - 1;
  for (uint32_t i = Home(key);; i = (i + 1) & mask) {
    const IndexEntry& e = gIndex.slots[i];
    if (!e.symbol || (e.key == key && EqualNoCase(SymbolNameText(AddressToRef(e.symbol)), text))) return i;
  }
}

static void Grow() {
  std::vector<IndexEntry> old;
  old.swap(gIndex.slots);
  ClearTable(uint32_t(old.size()) * 2);
  uint32_t mask = uint32_t(gIndex.slots.size()) - 1;
  for (const IndexEntry& e : old) {
    if (!e.symbol) continue;
    uint32_t i = Home(e.key);
    while (gIndex.slots[i].symbol) i = (i + 1) & mask;  // names are distinct
    gIndex.slots[i] = e;
    gIndex.count++;
  }
}

// Whether the heap symbol at a can be indexed: its data holds the hash and a
// name that ends inside the object. Read in one pass, with the name's hash
// and key.
static bool ReadWellFormed(Addr a, uint32_t& hash, uint32_t& key) {
  uint32_t length = ObjectLength(a);
  if (length < 5) return false;
  const uint8_t* p = ObjectData(a) + 4;
  const uint8_t* end = p + (length - 4);
  uint32_t sum = 0;
  key = kKeyBasis;
  for (; p < end && *p; p++) {
    uint8_t folded = FoldCase(*p);
    sum += folded;
    key = KeyStep(key, folded);
  }
  hash = HashOfSum(sum);
  return p < end;
}

static void RebuildIndex();

void SymbolIndexReset() {
  SetIndexState(kIndexStale);
  NewSymbolEpoch();
}

void SymbolIndexBeginRebuild() {
  if (gIndex.slots.size() < 64) ClearTable(64);
  memset(gIndex.slots.data(), 0, gIndex.slots.size() * sizeof(IndexEntry));  // every slot empty
  gIndex.count = 0;
  gIndex.byAddress.clear();
  SetIndexState(kIndexValid);
}

// Takes the entry e out of the table: the entries after it in its probe run
// that may sit in its place move back, so every probe run stays unbroken.
static void RemoveEntry(const IndexEntry& e) {
  uint32_t mask = uint32_t(gIndex.slots.size()) - 1;
  uint32_t i = Home(e.key);
  while (gIndex.slots[i].symbol != e.symbol) i = (i + 1) & mask;
  for (uint32_t j = (i + 1) & mask; gIndex.slots[j].symbol; j = (j + 1) & mask) {
    uint32_t home = Home(gIndex.slots[j].key);
    if (((j - home) & mask) >= ((j - i) & mask)) {  // its home is not between the hole and it
      gIndex.slots[i] = gIndex.slots[j];
      i = j;
    }
  }
  gIndex.slots[i] = IndexEntry{0, 0};
  gIndex.count--;
}

// The symbols below low stay where they are and each one keeps its place in
// the index; the entries of the others go. A valid index holds what a
// rebuild in address order would make, so the first symbol of each name
// below low is already there and the rest may be added in address order.
bool SymbolIndexKeepBelow(Addr low) {
  if (gIndex.state != kIndexValid) {
    SymbolIndexBeginRebuild();
    return false;
  }
  while (!gIndex.byAddress.empty() && gIndex.byAddress.back().symbol >= low) {
    RemoveEntry(gIndex.byAddress.back());
    gIndex.byAddress.pop_back();
  }
  return true;
}

// The entries of the table, in address order.
static std::vector<IndexEntry> SortedEntries() {
  std::vector<IndexEntry> entries;
  for (const IndexEntry& e : gIndex.slots)
    if (e.symbol) entries.push_back(e);
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.symbol < b.symbol; });
  return entries;
}

static bool SameEntries(const std::vector<IndexEntry>& a, const std::vector<IndexEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const IndexEntry& x, const IndexEntry& y) { return x.symbol == y.symbol && x.key == y.key; });
}

// The checking builds: the index kept in part holds what a rebuild makes.
void CheckSymbolIndex() {
  if (gIndex.state != kIndexValid) return;
  std::vector<IndexEntry> kept = SortedEntries();
  bool same = SameEntries(kept, gIndex.byAddress);
  for (const IndexEntry& e : kept)
    same = same && gIndex.slots[Probe(SymbolNameText(AddressToRef(e.symbol)), e.key)].symbol == e.symbol;
  RebuildIndex();
  if (!same || gIndex.state != kIndexValid || !SameEntries(kept, SortedEntries()))
    FastPathDiffers("symbol index kept differs from a rebuild");
}

// Adds the heap symbol at a unless an earlier one has its name; called in
// increasing address order, or for a symbol after every other object.
void SymbolIndexAdd(Addr a) {
  if (gIndex.state != kIndexValid) return;
  uint32_t hash, key;
  if (!ReadWellFormed(a, hash, key)) {
    SetIndexState(kIndexUnusable);
    gObject.realAllocation = RealAllocation{};  // its class is no longer known without MakeSymbol
    return;
  }
  Ref s = AddressToRef(a);
  if (SymbolHashWord(s) != hash) return;  // no name can ever find it
  const char* name = SymbolNameText(s);
  uint32_t i = Probe(name, key);
  if (gIndex.slots[i].symbol) return;
  gIndex.slots[i] = IndexEntry{a, key};
  gIndex.byAddress.push_back(gIndex.slots[i]);
  if (++gIndex.count * 4 > gIndex.slots.size()) Grow();  // short probe runs
}

void SymbolIndexRelocate(Addr boundary, int32_t distance) {
  NewSymbolEpoch();
  if (gIndex.state != kIndexValid) return;
  for (IndexEntry& e : gIndex.slots)
    if (e.symbol >= boundary) e.symbol += distance;
  for (IndexEntry& e : gIndex.byAddress)
    if (e.symbol >= boundary) e.symbol += distance;
}

void NoteSymbolsChanged() {
  SetIndexState(kIndexStale);
  NewSymbolEpoch();
}

void NoteObjectChanged(Ref obj) {
  if (gIndex.state == kIndexUnusable || IsSymbol(obj)) NoteSymbolsChanged();
}

static void RebuildIndex() {
  SymbolIndexBeginRebuild();
  for (Addr p = FirstHeapObject(); p && gIndex.state == kIndexValid; p = NextHeapObject(p))
    if (ObjectKind(p) == kKindBinary && ClassWord(p) == kSymbolClass) SymbolIndexAdd(p);
}

// ---------------------------------------------------------------------------
// MakeSymbol
// ---------------------------------------------------------------------------

Addr FindHeapSymbolByWalk(const char* text, uint32_t hash) {
  for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p)) {
    Ref s = AddressToRef(p);
    if (ObjectKind(p) == kKindBinary && ClassWord(p) == kSymbolClass && SymbolHashWord(s) == hash &&
        EqualNoCase(SymbolNameText(s), text))
      return p;
  }
  return 0;
}

static bool InHeapBytes(const char* text) {
  const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
  return t >= gObject.mem + gObject.heap.start && t < gObject.mem + uint64_t(gObject.heap.end);
}

Ref MakeSymbol(const char* text) {
  if (InHeapBytes(text)) {  // the allocation below could move it
    std::string copy(text);
    return MakeSymbol(copy.c_str());
  }
  if (gIndex.state == kIndexStale) RebuildIndex();
  if (gIndex.state == kIndexValid) {
    Addr a = gIndex.slots[Probe(text, IndexKey(text))].symbol;
    if (a) return AddressToRef(a);
  } else {
    Addr a = FindHeapSymbolByWalk(text, SymbolHash(text));
    if (a) return AddressToRef(a);
  }
  size_t n = strlen(text);
  Addr p = AllocateObject(n + 5 > kMaxDataLength ? kMaxDataLength + 1 : uint32_t(n + 5), kKindBinary);
  ClassWord(p) = kSymbolClass;
  WordAt(uint64_t(p) + kHeaderSize) = SymbolHash(text);
  memcpy(ObjectData(p) + 4, text, n + 1);
  SymbolIndexAdd(p);
  return AddressToRef(p);
}

bool SymbolCacheKept(SymbolCache& cache) {
  const LastCollection& last = gObject.lastCollection;
  if (!kFastPaths || !last.indexKept || cache.epoch + 1 != last.symbolEpoch || gObject.symbolEpoch != last.symbolEpoch ||
      RefToAddress(cache.ref) >= last.low || gObject.symbolIndexUnusable)
    return false;
  if (kCheckFastPaths && MakeSymbol(cache.name) != cache.ref) FastPathDiffers("symbol kept by a collection");
  cache.epoch = gObject.symbolEpoch;
  return true;
}

// While the index is unusable, a write into any object may change a name
// that runs into it, so the cache is not trusted then.
Ref CachedSymbol(SymbolCache& cache) {
  if (SymbolCacheCurrent(cache) || SymbolCacheKept(cache)) return cache.ref;
  Ref r = MakeSymbol(cache.name);
  cache.ref = r;
  cache.epoch = gObject.symbolEpoch;
  return r;
}

bool CachedSymbolInPlace(SymbolCache& cache) {
  if (SymbolCacheCurrent(cache) || SymbolCacheKept(cache)) return true;
  if (FreeAfterInPlace(uint32_t(strlen(cache.name) + 5)) == 0) return false;  // MakeSymbol's allocation
  CachedSymbol(cache);
  return true;
}

// ---------------------------------------------------------------------------
// Strings and reals
// ---------------------------------------------------------------------------

static SymbolCache sString{"String"};

static void CopyTextAsUnits(uint8_t* d, const char* text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    d[2 * i] = 0;
    d[2 * i + 1] = static_cast<uint8_t>(text[i]);
  }
}
static SymbolCache sReal{"Real"};

// When the class symbol is known and the string fits without a collection,
// nothing allocates before the copy (the text stays where it is) and the
// object is made in place of the allocation's own steps.
Ref MakeStringN(const char* text, size_t n) {
  if (uint64_t newFree = n <= kMaxDataLength / 2 && SymbolCacheCurrent(sString) ? FreeAfterInPlace(uint32_t(n * 2)) : 0) {
    Addr p = gObject.heap.free;
    gObject.heap.free = static_cast<Addr>(newFree);
    WordAt(p) = ((uint32_t(n * 2) + kHeaderSize) << 8) | kKindBinary;
    ClassWord(p) = sString.ref;
    CopyTextAsUnits(ObjectData(p), text, n);
    return AddressToRef(p);
  }
  std::string copy;
  if (InHeapBytes(text)) {  // the name of a run-time symbol: allocation can move it
    copy.assign(text, n);
    text = copy.data();
  }
  PushRef(CachedSymbol(sString));
  uint64_t length = uint64_t(n) * 2;
  Addr p = AllocateObject(length > kMaxDataLength ? kMaxDataLength + 1 : uint32_t(length), kKindBinary);
  ClassWord(p) = PopRef();
  CopyTextAsUnits(ObjectData(p), text, n);
  return AddressToRef(p);
}

Ref MakeString(const char* text) { return MakeStringN(text, strlen(text)); }

void StringToText(Ref s, char* dest, uint32_t count) {
  const uint8_t* d = ObjectData(RefToAddress(s));
  for (uint32_t i = 0; i < count; i++) dest[i] = static_cast<char>(d[2 * i + 1]);
  dest[count] = 0;
}


// The general path makes the class symbol first (it may allocate), then
// the object; while the index is usable, the next ones are bumped in place.
Ref MakeReal(double d) {
  if (CanBumpReal(gObject.refStack.top < kRefStackSize - 1)) return BumpReal(d);
  uint64_t bits;
  memcpy(&bits, &d, 8);
  bits = BigEndian64(bits);
  PushRef(CachedSymbol(sReal));
  Addr p = AllocateObject(8, kKindBinary);
  Ref cls = PopRef();
  ClassWord(p) = cls;
  memcpy(ObjectData(p), &bits, 8);
  if (SymbolCacheCurrent(sReal))
    gObject.realAllocation = RealAllocation{cls, gObject.heap.end - AlignUp8(kRealSize)};
  return AddressToRef(p);
}

void CheckRealAllocation() {
  if (!SymbolCacheCurrent(sReal) || sReal.ref != gObject.realAllocation.cls ||
      gObject.realAllocation.limit != gObject.heap.end - AlignUp8(kRealSize))
    FastPathDiffers("real allocation class");
}
