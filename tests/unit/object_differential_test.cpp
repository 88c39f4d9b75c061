// The object memory against its plain transcriptions: the same random
// programs (objects linked at random, random roots and deaths, clones,
// resizes, frames, symbols, reference replacement, collections at random
// points) run once on the real routines and once on the oracles, and after
// every step the heaps, the roots and the collector's messages must agree
// byte for byte (the spare words aside, which nothing reads).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/heap_fixture.h"
#include "unit/oracle_heap.h"

namespace {

struct Impl {
  Addr (*allocate)(uint32_t, uint8_t);
  void (*resize)(Addr, uint32_t);
  Ref (*clone)(Ref);
  void (*replace)(Ref, Ref);
  void (*collect)();
  Ref (*makeSymbol)(const char*);
  void (*setSlot)(Ref, Ref, Ref);
  Ref (*findSlot)(Ref, Ref);
  bool fast;
};
const Impl kFast = {AllocateObject, ResizeObject, CloneObject, ReplaceReference,
                    GCEntryPoint, MakeSymbol, SetSlot, FindSlot, true};
const Impl kOracle = {OracleAllocateObject, OracleResizeObject, OracleCloneObject, OracleReplaceReference,
                      OracleGCEntryPoint, OracleMakeSymbol, OracleSetSlot, OracleFindSlot, false};

const char* const kNames[] = {"foo", "bar", "String", "x", "_proto", "longerSymbolName", "y", "Real"};
constexpr int kNameCount = 8;
constexpr int kRoots = 16;

std::string Snapshot() {
  std::string s;
  auto put = [&s](uint32_t w) { s.append(reinterpret_cast<const char*>(&w), 4); };
  put(gObject.heap.free - gObject.heap.start);
  for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p)) {
    put(p);
    put(WordAt(p));
    s.append(reinterpret_cast<const char*>(HostPtr(p + 8)), ObjectSize(p) - 8);
  }
  put(0xFFFFFFFF);
  for (int i = 0; i <= gObject.refStack.top; i++) put(gObject.refStack.cells[i]);
  put(0xFFFFFFFF);
  for (Ref r : gTestRoots) put(r);
  return s;
}

// A name from the list in a random mixture of cases.
std::string RandomName(std::mt19937& rng) {
  std::string n = kNames[rng() % kNameCount];
  for (char& c : n)
    if (rng() % 3 == 0) c = char(isupper(c) ? tolower(c) : toupper(c));
  return n;
}

class Program {
 public:
  Program(const Impl& impl, uint32_t seed, uint32_t heapSize) : impl_(impl), rng_(seed), heapSize_(heapSize) {}

  // Runs steps operations; returns one snapshot per step.
  std::vector<std::string> Run(int steps) {
    ResetHeap(heapSize_);
    gObject.optionFlags = kOptionGC;
    gTestRoots.assign(kRoots, kNil);
    std::vector<std::string> out;
    for (int i = 0; i < steps; i++) {
      int op = Step();
      if (impl_.fast) CheckSymbols();
      out.push_back("op " + std::to_string(op) + ": " + Snapshot());
    }
    return out;
  }

 private:
  uint32_t Pick(uint32_t n) { return rng_() % n; }
  Ref& Root() { return gTestRoots[Pick(kRoots)]; }
  bool HeapPointer(Ref r) { return IsHeapObject(r); }

  // A value for a slot: usually some root's Ref, else an immediate.
  Ref Value(int rootIndex) {
    if (rootIndex >= 0) return gTestRoots[rootIndex];
    return rootIndex == -1 ? kNil : IntToRef(-rootIndex);
  }
  int PickValue() { return Pick(4) ? int(Pick(kRoots)) : -int(Pick(40)) - 1; }

  Ref Array(uint32_t n, uint8_t kind) {
    std::vector<int> picks(n);
    for (int& p : picks) p = PickValue();
    int cls = Pick(3) ? -1 : int(Pick(kRoots));
    Addr p = impl_.allocate(n * 4, kind);
    ClassWord(p) = Value(cls);
    for (uint32_t i = 0; i < n; i++) SlotAt(p, i) = Value(picks[i]);
    return AddressToRef(p);
  }

  // One random operation; returns its number.
  int Step() {
    if (HeapFreeBytes() < heapSize_ / 2) {
      impl_.collect();
      if (HeapFreeBytes() < heapSize_ / 2) {  // too much is reachable: let everything die
        gTestRoots.assign(kRoots, kNil);
        gObject.refStack.top = -1;
      }
    }
    int op = int(Pick(20));
    switch (op) {
      case 0: case 1: {
        uint32_t n = Pick(6);
        Ref r = Array(n, kKindArray);
        Root() = r;
        break;
      }
      case 2: {  // a binary object, classed by a symbol or by some root
        uint32_t length = Pick(40);
        int cls = Pick(2) ? -1 : int(Pick(kRoots));
        Ref sym = kNil;
        if (cls < 0) sym = impl_.makeSymbol(RandomName(rng_).c_str());
        PushRef(sym);
        Addr p = impl_.allocate(length, kKindBinary);
        sym = PopRef();
        ClassWord(p) = cls < 0 ? sym : gTestRoots[cls];
        for (uint32_t i = 0; i < length; i++) ObjectData(p)[i] = uint8_t(rng_());
        Root() = AddressToRef(p);
        break;
      }
      case 3: case 4:
        Root() = impl_.makeSymbol(RandomName(rng_).c_str());
        break;
      case 5: case 6: {  // link: some object's slot or class gets some root's Ref
        Ref a = Root();
        int v = PickValue();
        if (HeapPointer(a) && (IsArray(a) || IsFrame(a)) && SlotCount(RefToAddress(a)) > 0)
          SlotAt(RefToAddress(a), Pick(SlotCount(RefToAddress(a)))) = Value(v);
        else if (HeapPointer(a) && IsBinary(a) && !IsSymbol(a) && Pick(2))
          ClassWord(RefToAddress(a)) = Value(v);
        break;
      }
      case 7: case 8:
        Root() = Pick(2) ? kNil : IntToRef(int32_t(Pick(100)));
        break;
      case 9: {
        Ref a = Root();
        if (HeapPointer(a)) Root() = impl_.clone(a);
        break;
      }
      case 10: {  // resize; new slots and bytes filled as SetLength fills them
        Ref a = Root();
        if (!HeapPointer(a) || !(IsArray(a) || IsBinary(a)) || IsSymbol(a)) break;
        bool array = IsArray(a);
        uint32_t oldLength = ObjectLength(RefToAddress(a));
        uint32_t newLength = array ? 4 * Pick(10) : Pick(60);
        PushRef(a);
        impl_.resize(RefToAddress(a), newLength);
        a = PopRef();
        for (uint32_t i = oldLength; i < newLength; i++)
          if (array && i % 4 == 0) SlotAt(RefToAddress(a), i / 4) = kNil;
          else if (!array) ObjectData(RefToAddress(a))[i] = 0;
        break;
      }
      case 11:
        impl_.collect();
        break;
      case 12: {  // a frame, empty or grown from another one by SetSlot
        Ref f = Root();
        if (!HeapPointer(f) || !IsFrame(f) || Pick(4) == 0) {
          Ref map = Array(1, kKindArray);
          SlotAt(RefToAddress(map), 0) = kNil;
          ClassWord(RefToAddress(map)) = IntToRef(2);
          PushRef(map);
          Addr p = impl_.allocate(0, kKindFrame);
          ClassWord(p) = PopRef();
          f = AddressToRef(p);
        }
        PushRef(f);
        Ref sym = impl_.makeSymbol(RandomName(rng_).c_str());
        f = PopRef();
        int v = PickValue();
        PushRef(f);
        impl_.setSlot(f, sym, Value(v));
        Root() = PopRef();
        break;
      }
      case 13: {
        Ref a = Root(), b = Root();
        if (IsPointerRef(a) && IsPointerRef(b)) impl_.replace(a, b);
        break;
      }
      case 14:
        if (gObject.refStack.top < 20 && Pick(2)) PushRef(Root());
        else if (gObject.refStack.top >= 0) Root() = PopRef();
        break;
      case 15: {  // a chain whose links point backwards: marking finds it one level per pass
        uint32_t n = 2 + Pick(20);
        Ref prev = kNil;
        for (uint32_t i = 0; i < n; i++) {
          PushRef(prev);
          Addr p = impl_.allocate(4, kKindArray);
          SlotAt(p, 0) = PopRef();
          ClassWord(p) = kNil;
          prev = AddressToRef(p);
        }
        Root() = prev;
        break;
      }
      case 16: {  // an object of no recognised kind: kept when reached, never looked into
        Ref r = Array(1 + Pick(3), kKindArray);
        WordAt(RefToAddress(r)) = (WordAt(RefToAddress(r)) & ~0xFFu) | 0x48;
        Root() = r;
        break;
      }
      case 18: {  // a frame whose map has some frame's map as its supermap, one slot more
        Ref f = Root();
        if (!HeapPointer(f) || !IsFrame(f)) break;
        PushRef(f);
        Ref sym = impl_.makeSymbol(RandomName(rng_).c_str());
        PushRef(sym);
        Addr m = impl_.allocate(8, kKindArray);
        sym = PopRef();
        f = PopRef();
        ClassWord(m) = IntToRef(2);
        SlotAt(m, 0) = ClassWord(RefToAddress(f));
        SlotAt(m, 1) = sym;
        PushRef(f);
        PushRef(AddressToRef(m));
        uint32_t n = SlotCount(RefToAddress(f));
        Addr g = impl_.allocate(4 * (n + 1), kKindFrame);
        ClassWord(g) = PopRef();
        f = PopRef();
        for (uint32_t i = 0; i < n; i++) SlotAt(g, i) = SlotAt(RefToAddress(f), i);
        SlotAt(g, n) = IntToRef(int32_t(n));
        Root() = AddressToRef(g);
        break;
      }
      case 19: {  // a lookup: its value and whether it found the name go into roots
        Ref f = Root();
        if (!HeapPointer(f) || !IsFrame(f)) break;
        PushRef(f);
        Ref sym = impl_.makeSymbol(RandomName(rng_).c_str());
        f = PopRef();
        Ref v = impl_.findSlot(f, sym);
        Root() = v;
        Root() = gObject.slotFound ? kTrue : kNil;
        break;
      }
      case 17: {  // a script writes into a symbol's name or makes a malformed one
        Ref s = Root();
        if (HeapPointer(s) && IsSymbol(s) && ObjectLength(RefToAddress(s)) > 4 && Pick(2)) {
          uint32_t at = 4 + Pick(ObjectLength(RefToAddress(s)) - 4);
          ObjectData(RefToAddress(s))[at] = Pick(4) ? uint8_t("fobarxyFOBARXY"[Pick(14)]) : 0;
          if (impl_.fast) NoteObjectChanged(s);
        } else if (Pick(3) == 0) {
          uint32_t length = Pick(8);
          Addr p = impl_.allocate(length, kKindBinary);
          ClassWord(p) = kSymbolClass;
          for (uint32_t i = 0; i < length; i++) ObjectData(p)[i] = 'F';
          if (length >= 4) WordAt(p + 12) = SymbolHash("FFFF");
          if (impl_.fast) NoteSymbolsChanged();
          Root() = AddressToRef(p);
        }
        break;
      }
    }
    return op;
  }

  // MakeSymbol and CachedSymbol give what the walk gives, without allocating.
  void CheckSymbols() {
    static SymbolCache caches[kNameCount] = {{"foo"}, {"bar"}, {"String"}, {"x"},
                                             {"_proto"}, {"longerSymbolName"}, {"y"}, {"Real"}};
    for (int i = 0; i < kNameCount; i++) {
      Addr walk = FindHeapSymbolByWalk(kNames[i], SymbolHash(kNames[i]));
      if (!walk) continue;
      Addr freeBefore = gObject.heap.free;
      ASSERT_EQ(MakeSymbol(kNames[i]), AddressToRef(walk)) << kNames[i];
      ASSERT_EQ(CachedSymbol(caches[i]), AddressToRef(walk)) << kNames[i];
      ASSERT_EQ(gObject.heap.free, freeBefore);
    }
  }

  const Impl& impl_;
  std::mt19937 rng_;
  uint32_t heapSize_;
};

void Compare(uint32_t seed, uint32_t heapSize, int steps) {
  testing::internal::CaptureStderr();
  std::vector<std::string> fast = Program(kFast, seed, heapSize).Run(steps);
  std::string fastErr = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  std::vector<std::string> oracle = Program(kOracle, seed, heapSize).Run(steps);
  std::string oracleErr = testing::internal::GetCapturedStderr();
  for (int i = 0; i < steps; i++)
    ASSERT_TRUE(fast[i] == oracle[i]) << "seed " << seed << " step " << i << " " << fast[i].substr(0, 6);
  EXPECT_EQ(fastErr, oracleErr) << "seed " << seed;
  EXPECT_NE(fastErr.find("before"), std::string::npos);
}

}  // namespace

TEST(ObjectDifferential, SmallHeaps) {
  for (uint32_t seed = 1; seed <= 40; seed++) Compare(seed, 8192, 400);
}

TEST(ObjectDifferential, LargerHeaps) {
  for (uint32_t seed = 100; seed <= 104; seed++) Compare(seed, 65536, 1500);
}
