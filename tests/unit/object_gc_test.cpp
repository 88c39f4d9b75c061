// The collector: what survives, where it goes, which Refs change, and its
// messages under option G.
#include <gtest/gtest.h>

#include "support/heap_fixture.h"

using Collector = HeapTest;

static std::string CollectReporting() {
  gObject.optionFlags = kOptionGC;
  testing::internal::CaptureStderr();
  GCEntryPoint();
  gObject.optionFlags = 0;
  return testing::internal::GetCapturedStderr();
}

TEST_F(Collector, EmptyHeapReportsTheSameNumberTwice) {
  EXPECT_EQ(CollectReporting(), "*** GCEntryPoint: before 8192\n*** GCEntryPoint: after 8192\n");
  EXPECT_EQ(gObject.heap.free, gObject.heap.start);
}

TEST_F(Collector, ReportsTheBytesFreed) {
  SKIP_IN_GC_STRESS_BUILD();
  NewBinary(28);                         // 40 bytes, dead
  gTestRoots = {NewBinary(4)};           // 16 bytes, live
  NewArray(0);                           // 12 + 4 slack, dead
  uint32_t before = HeapFreeBytes();
  char expected[128];
  snprintf(expected, sizeof expected, "*** GCEntryPoint: before %u\n*** GCEntryPoint: after %u\n", before,
           before + 56);
  EXPECT_EQ(CollectReporting(), expected);
  EXPECT_EQ(gTestRoots[0], AddressToRef(gObject.heap.start));
}

// Survivors keep their order, each moves down by the dead bytes before it, and
// every Ref to it is rewritten: in roots, slots, class words and the Ref stack.
TEST_F(Collector, SlidesSurvivorsAndRewritesEveryRef) {
  NewBinary(20);  // dead
  gTestRoots = {MakeSymbol("Thing")};  // will be reachable only as a binary's class
  gTestRoots.push_back(NewBinary(3, gTestRoots[0], 0xAB));
  NewArray(5);  // dead
  gTestRoots.push_back(NewArray(2));
  gTestRoots.push_back(NewFrame({{"vars", kNil}}));  // a frame that holds itself
  Ref cls = gTestRoots[0], bin = gTestRoots[1], arr = gTestRoots[2], self = gTestRoots[3];
  SlotAt(RefToAddress(self), 0) = self;
  SlotAt(RefToAddress(arr), 0) = bin;
  SlotAt(RefToAddress(arr), 1) = self;
  ClassWord(RefToAddress(arr)) = cls;
  gTestRoots = {arr};
  PushRef(bin);
  GCEntryPoint();
  Ref newBin = PopRef();
  Ref newArr = gTestRoots[0];
  Addr a = RefToAddress(newArr);
  if (!kGCStressBuild) {
    EXPECT_LT(newArr, arr);  // in the stress build the dead ones went at once
  }
  EXPECT_EQ(SlotAt(a, 0), newBin);
  EXPECT_EQ(ClassWord(RefToAddress(newBin)), ClassWord(a));
  EXPECT_TRUE(SymbolNameEquals(ClassWord(a), "thing"));
  EXPECT_EQ(ObjectData(RefToAddress(newBin))[2], 0xAB);
  Ref newSelf = SlotAt(a, 1);
  EXPECT_TRUE(IsFrame(newSelf));
  EXPECT_EQ(SlotAt(RefToAddress(newSelf), 0), newSelf);
  EXPECT_EQ(FindSlot(newSelf, MakeSymbol("VARS")), newSelf);
  // In their old order: the class symbol, the binary, the array, the frame's
  // map, its tag 'vars' (which MakeSymbol("VARS") found), the frame.
  std::vector<Addr> order;
  for (Addr p = FirstHeapObject(); p; p = NextHeapObject(p)) order.push_back(p);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(AddressToRef(order[0]), ClassWord(a));
  EXPECT_EQ(AddressToRef(order[1]), newBin);
  EXPECT_EQ(AddressToRef(order[2]), newArr);
  EXPECT_EQ(AddressToRef(order[3]), ClassWord(RefToAddress(newSelf)));
  EXPECT_EQ(AddressToRef(order[5]), newSelf);
  if (!kGCStressBuild) {  // objects moved: the cached pointers were refreshed
    EXPECT_GE(gTestRefreshCount, 1);
  }
  VerifyHeap();
}

// The objects below the first dead one stay where they are, symbols among
// them included; a Ref in one of them, in a class word or on the Ref stack
// to an object that moves follows it; a collection that finds nothing dead
// below a live object moves nothing and only lowers the free pointer.
TEST_F(Collector, ObjectsBelowTheFirstDeadStayAndRefsToTheMovedFollow) {
  gTestRoots = {MakeSymbol("Kept")};
  gTestRoots.push_back(NewArray(2, gTestRoots[0]));
  NewBinary(20);  // dies
  gTestRoots.push_back(NewBinary(4, kNil, 0x5A));
  gTestRoots.push_back(NewArray(1, gTestRoots[0]));
  Ref sym = gTestRoots[0], stay = gTestRoots[1], moved = gTestRoots[2], last = gTestRoots[3];
  SlotAt(RefToAddress(stay), 0) = moved;
  SlotAt(RefToAddress(stay), 1) = last;
  SlotAt(RefToAddress(last), 0) = stay;
  gTestRoots = {stay};
  PushRef(last);
  GCEntryPoint();
  Ref newLast = PopRef();
  EXPECT_EQ(gTestRoots[0], stay);
  Addr s = RefToAddress(stay);
  Ref newMoved = SlotAt(s, 0);
  if (!kGCStressBuild) {  // there the dead binary went at once
    EXPECT_EQ(newMoved, moved - AlignUp8(kHeaderSize + 20));
    EXPECT_LT(newLast, last);
  }
  EXPECT_EQ(ObjectData(RefToAddress(newMoved))[3], 0x5A);
  EXPECT_EQ(SlotAt(s, 1), newLast);
  EXPECT_EQ(SlotAt(RefToAddress(newLast), 0), stay);
  EXPECT_EQ(ClassWord(RefToAddress(newLast)), sym);
  EXPECT_EQ(MakeSymbol("KEPT"), sym);
  Addr end = RefToAddress(newLast) + AlignUp8(kHeaderSize + 4);
  EXPECT_EQ(gObject.heap.free, end);
  // Garbage only above the live objects: every address stays.
  NewArray(3);
  NewBinary(40);
  gTestRoots.push_back(newLast);
  GCEntryPoint();
  EXPECT_EQ(gTestRoots[0], stay);
  EXPECT_EQ(gTestRoots[1], newLast);
  EXPECT_EQ(SlotAt(s, 0), newMoved);
  EXPECT_EQ(gObject.heap.free, end);
  EXPECT_EQ(MakeSymbol("kept"), sym);
  VerifyHeap();
}

// Objects of no recognised kind are kept when reached but never looked into:
// what only they reach dies, and their slots keep their old words.
TEST_F(Collector, UnrecognisedKindIsKeptButNotScanned) {
  NewBinary(4);
  Ref target = NewBinary(8);
  Ref odd = NewArray(1);
  SlotAt(RefToAddress(odd), 0) = target;
  WordAt(RefToAddress(odd)) = (WordAt(RefToAddress(odd)) & ~0xFFu) | 0x48;
  gTestRoots = {odd};
  GCEntryPoint();
  Addr p = RefToAddress(gTestRoots[0]);
  EXPECT_EQ(ObjectFlags(p), 0x48u);
  EXPECT_EQ(SlotAt(p, 0), target);  // untouched
  EXPECT_EQ(NextHeapObject(p), 0u);  // the target died
}

TEST_F(Collector, FreesEverythingUnreachable) {
  for (int i = 0; i < 100; i++) NewArray(3);
  GCEntryPoint();
  EXPECT_EQ(gObject.heap.free, gObject.heap.start);
  // Allocation collects when it must: 8172 fits only once the garbage is gone.
  for (int i = 0; i < 10; i++) NewBinary(100);
  EXPECT_EQ(AllocateObject(8172, kKindBinary), gObject.heap.start);
}

TEST_F(Collector, VerifierNamesTheFault) {
  Ref a = NewArray(1);
  SlotAt(RefToAddress(a), 0) = a + 8;  // lands inside the object
  gTestRoots = {a};
  EXPECT_EXIT(VerifyHeap(), testing::ExitedWithCode(1), "^VerifyHeap: Ref to no object start at 0x");
  SlotAt(RefToAddress(a), 0) = kNil;
  WordAt(RefToAddress(a)) = (4u << 8) | kKindArray;
  EXPECT_EXIT(VerifyHeap(), testing::ExitedWithCode(1), "^VerifyHeap: object smaller than its header");
  // Native code that wrote a zero header: walks end with an error, not a hang.
  WordAt(RefToAddress(a)) = kKindArray;
  NoteHeapWrittenRaw();  // as the native engine does after writing into the heap
  EXPECT_EXIT(GCEntryPoint(), testing::ExitedWithCode(1),
              "(NextHeapObject: heap object|VerifyHeap: object) smaller than its header");
  NoteSymbolsChanged();  // as the native engine does after writing into the heap
  EXPECT_EXIT(MakeSymbol("x"), testing::ExitedWithCode(1), "NextHeapObject: heap object smaller than its header\n$");
}
