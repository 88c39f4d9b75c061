// Frames and their maps: FindSlot along supermaps, SetSlot with its private
// map copy, and malformed maps from packages.
#include <gtest/gtest.h>

#include "support/heap_fixture.h"

using Frames = HeapTest;

static Ref Sym(const char* name) { return MakeSymbol(name); }

// A frame of four slots: its own map names 'three and 'four, the supermap
// 'one and 'two.
static Ref FourSlotFrame() {
  gTestRoots.push_back(NewMap(kNil, {"one", "two"}));
  Ref own = NewMap(gTestRoots.back(), {"three", "four"});
  gTestRoots.back() = own;
  Addr f = AllocateObject(16, kKindFrame);
  ClassWord(f) = gTestRoots.back();
  gTestRoots.pop_back();
  for (uint32_t i = 0; i < 4; i++) SlotAt(f, i) = IntToRef(int32_t(i));
  return AddressToRef(f);
}

TEST_F(Frames, FindSlotAlongTheMaps) {
  Ref f = NewFrame({{"x", IntToRef(1)}, {"y", IntToRef(2)}, {"n", kNil}});
  gTestRoots = {f};
  EXPECT_EQ(FindSlot(f, Sym("Y")), IntToRef(2));
  EXPECT_TRUE(gObject.slotFound);
  EXPECT_EQ(FindSlot(f, Sym("n")), kNil);
  EXPECT_TRUE(gObject.slotFound);
  EXPECT_EQ(FindSlot(f, Sym("z")), kNil);
  EXPECT_FALSE(gObject.slotFound);
  Ref four = FourSlotFrame();
  gTestRoots.push_back(four);
  const char* names[] = {"one", "two", "three", "four"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(FindSlot(gTestRoots.back(), Sym(names[i])), IntToRef(i)) << names[i];
    EXPECT_TRUE(gObject.slotFound);
  }
}

// The nearer map wins when a name occurs in a map and in its supermap.
TEST_F(Frames, NearerMapWins) {
  gTestRoots = {NewMap(kNil, {"a"})};
  gTestRoots[0] = NewMap(gTestRoots[0], {"a"});
  Addr f = AllocateObject(8, kKindFrame);
  ClassWord(f) = gTestRoots[0];
  SlotAt(f, 0) = IntToRef(10);
  SlotAt(f, 1) = IntToRef(20);
  EXPECT_EQ(FindSlot(AddressToRef(f), Sym("A")), IntToRef(20));
}

TEST_F(Frames, SetSlotGivesAPrivateMap) {
  Ref first = NewFrame({{"x", IntToRef(1)}});
  gTestRoots = {first};
  Addr m = AllocateObject(4, kKindFrame);  // a second frame sharing the map
  ClassWord(m) = ClassWord(RefToAddress(gTestRoots[0]));
  SlotAt(m, 0) = IntToRef(5);
  gTestRoots.push_back(AddressToRef(m));
  Ref sharedMap = ClassWord(m);
  gTestRoots.push_back(sharedMap);

  SetSlot(gTestRoots[0], Sym("y"), IntToRef(2));
  Ref f = gTestRoots[0], second = gTestRoots[1];
  Ref newMap = ClassWord(RefToAddress(f));
  EXPECT_NE(newMap, gTestRoots[2]);
  EXPECT_EQ(SlotCount(RefToAddress(newMap)), 3u);
  EXPECT_TRUE(SymbolNameEquals(SlotAt(RefToAddress(newMap), 2), "y"));
  EXPECT_EQ(ClassWord(RefToAddress(newMap)), IntToRef(2));
  EXPECT_EQ(ClassWord(RefToAddress(second)), gTestRoots[2]);
  EXPECT_EQ(SlotCount(RefToAddress(gTestRoots[2])), 2u);
  EXPECT_EQ(SlotCount(RefToAddress(second)), 1u);
  EXPECT_EQ(FindSlot(f, Sym("y")), IntToRef(2));
  EXPECT_EQ(FindSlot(f, Sym("x")), IntToRef(1));
  SetSlot(f, Sym("X"), IntToRef(9));  // an existing name: stored in place
  EXPECT_EQ(SlotCount(RefToAddress(gTestRoots[0])), 2u);
  EXPECT_EQ(FindSlot(gTestRoots[0], Sym("x")), IntToRef(9));
  VerifyHeap();
}

TEST_F(Frames, SetSlotKeepsTheSupermap) {
  gTestRoots = {FourSlotFrame()};
  Ref super = SlotAt(RefToAddress(ClassWord(RefToAddress(gTestRoots[0]))), 0);
  SetSlot(gTestRoots[0], Sym("five"), IntToRef(4));
  Ref f = gTestRoots[0];
  Addr map = RefToAddress(ClassWord(RefToAddress(f)));
  EXPECT_EQ(SlotCount(map), 4u);
  EXPECT_TRUE(SymbolNameEquals(SlotAt(map, 3), "five"));
  EXPECT_EQ(SlotAt(map, 0), super + 0);  // unchanged (nothing moved before it)
  const char* names[] = {"one", "two", "three", "four", "five"};
  for (int i = 0; i < 5; i++) EXPECT_EQ(FindSlot(gTestRoots[0], Sym(names[i])), IntToRef(i)) << names[i];
}

// Every collection the additions can cause keeps the frame whole: collect at
// each of its allocations in a heap with no room to spare.
TEST_F(Frames, SetSlotUnderPressure) {
  gTestRoots = {NewFrame({})};
  for (int i = 0; i < 60; i++) {
    char name[8];
    snprintf(name, sizeof name, "s%d", i);
    NewBinary(100);  // garbage that forces collections
    SetSlot(gTestRoots[0], Sym(name), IntToRef(i));
  }
  for (int i = 0; i < 60; i++) {
    char name[8];
    snprintf(name, sizeof name, "S%d", i);
    EXPECT_EQ(FindSlot(gTestRoots[0], Sym(name)), IntToRef(i));
  }
  VerifyHeap();
}

// A heap frame whose map lies in a package gets a heap copy for a new name;
// a package frame refuses even an existing one.
TEST_F(Frames, PackageFramesAndMaps) {
  Addr pkgMap = gObject.heap.end + 64;
  WordAt(pkgMap) = (20u << 8) | 0xC1;
  ClassWord(pkgMap) = IntToRef(0);
  Addr pkgSym = gObject.heap.end + 128;
  WordAt(pkgSym) = (18u << 8) | 0xC0;
  ClassWord(pkgSym) = kSymbolClass;
  WordAt(pkgSym + 12) = SymbolHash("a");
  memcpy(ObjectData(pkgSym) + 4, "a", 2);
  SlotAt(pkgMap, 0) = kNil;
  SlotAt(pkgMap, 1) = AddressToRef(pkgSym);
  Addr f = AllocateObject(4, kKindFrame);
  ClassWord(f) = AddressToRef(pkgMap);
  SlotAt(f, 0) = IntToRef(1);
  gTestRoots = {AddressToRef(f)};
  SetSlot(gTestRoots[0], Sym("b"), IntToRef(2));
  Ref map = ClassWord(RefToAddress(gTestRoots[0]));
  EXPECT_TRUE(IsHeapObject(map));
  EXPECT_EQ(ObjectFlags(RefToAddress(map)), 0x41u);
  EXPECT_EQ(FindSlot(gTestRoots[0], Sym("A")), IntToRef(1));
  EXPECT_EQ(FindSlot(gTestRoots[0], Sym("B")), IntToRef(2));

  Addr pf = gObject.heap.end + 256;
  WordAt(pf) = (16u << 8) | 0xC3;
  ClassWord(pf) = AddressToRef(pkgMap);
  SlotAt(pf, 0) = IntToRef(1);
  EXPECT_EQ(FindSlot(AddressToRef(pf), Sym("a")), IntToRef(1));
  EXPECT_EXIT(SetSlot(AddressToRef(pf), Sym("a"), kNil), testing::ExitedWithCode(1), "^SetSlot: read-only\n$");
  EXPECT_EXIT(SetSlot(0x00000103, Sym("a"), kNil), testing::ExitedWithCode(1), "^SetSlot: read-only\n$");
}

// Maps that no builder makes end with a fatal error, never a read outside
// the objects or an endless walk.
TEST_F(Frames, MalformedMaps) {
  Ref sym = Sym("q");
  gTestRoots = {sym};
  struct Case { const char* what; int kind; } cases[] = {
    {"map not an array", 0}, {"supermap an integer", 1}, {"more tags than slots", 2},
    {"supermap cycle with tags", 3}, {"cycle of empty maps", 4}, {"map without its supermap slot", 5},
  };
  for (const Case& c : cases) {
    uint32_t mapSlots = c.kind == 4 ? 1 : c.kind == 5 ? 0 : 2;
    Ref map = NewArray(mapSlots, IntToRef(2));
    gTestRoots.push_back(map);
    Addr m = RefToAddress(map);
    if (mapSlots > 0) SlotAt(m, 0) = kNil;
    if (mapSlots > 1) SlotAt(m, 1) = gTestRoots[0];
    Addr f = AllocateObject(4, kKindFrame);
    ClassWord(f) = map;
    SlotAt(f, 0) = kNil;
    switch (c.kind) {
      case 0: ClassWord(f) = NewBinary(4); break;
      case 1: SlotAt(m, 0) = IntToRef(3); SlotAt(m, 1) = Sym("other"); break;
      case 2: WordAt(f) = (12u << 8) | kKindFrame; break;
      case 3: SlotAt(m, 0) = map; SlotAt(m, 1) = Sym("other"); break;
      case 4: SlotAt(m, 0) = map; WordAt(f) = (12u << 8) | kKindFrame; break;
      case 5: break;
    }
    Ref frame = AddressToRef(f);
    EXPECT_EXIT(FindSlot(frame, gTestRoots[0]), testing::ExitedWithCode(1), "^FindSlot: malformed frame map\n$")
        << c.what;
    EXPECT_EXIT(SetSlot(frame, gTestRoots[0], kNil), testing::ExitedWithCode(1),
                "^SetSlot: malformed frame map\n$") << c.what;
  }
}
