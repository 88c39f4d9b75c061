// Refs, predicates, allocation bounds, resizing, cloning, the Ref stack.
#include <gtest/gtest.h>

#include "support/heap_fixture.h"

using ObjectPredicates = HeapTest;
using Allocation = HeapTest;
using Resize = HeapTest;
using Clone = HeapTest;
using RefStackTest = HeapTest;

TEST_F(ObjectPredicates, ReadOnlyRule) {
  Ref heap = NewArray(1);
  EXPECT_FALSE(IsReadOnly(heap));
  EXPECT_FALSE(IsReadOnly(IntToRef(5)));
  EXPECT_FALSE(IsReadOnly(kNil));
  EXPECT_FALSE(IsReadOnly(MakeChar('a')));
  EXPECT_TRUE(IsReadOnly(0x00000103));                        // magic pointer
  EXPECT_TRUE(IsReadOnly(AddressToRef(gObject.heap.end)));            // just past the heap
  EXPECT_TRUE(IsReadOnly(AddressToRef(gObject.heap.start - 8)));
  EXPECT_TRUE(IsHeapObject(AddressToRef(gObject.heap.end - 8)));      // the end bounds, not free
}

TEST_F(ObjectPredicates, StringsAndRealsByClassName) {
  struct Case { const char* cls; uint32_t length; bool string, real; } cases[] = {
    {"real", 8, false, true}, {"Real", 9, false, false}, {"REAL", 4, false, false},
    {"string", 0, true, false}, {"String", 7, true, false}, {"Strings", 2, false, false},
  };
  for (const Case& c : cases) {
    Ref b = NewBinary(c.length, MakeSymbol(c.cls));
    EXPECT_EQ(IsString(b), c.string) << c.cls << " " << c.length;
    EXPECT_EQ(IsReal(b), c.real) << c.cls << " " << c.length;
  }
  Ref odd = NewBinary(8, MakeSymbol("Real"));
  WordAt(RefToAddress(odd)) = (WordAt(RefToAddress(odd)) & ~0xFFu) | 0x48;  // no recognised kind
  EXPECT_FALSE(IsBinary(odd) || IsArray(odd) || IsFrame(odd) || IsReal(odd));
}

TEST_F(Allocation, SucceedsOnlyStrictlyBelowHeapEnd) {
  Addr p = AllocateObject(8172, kKindBinary);
  EXPECT_EQ(p, gObject.heap.start);
  EXPECT_EQ(gObject.heap.free, gObject.heap.end - 8);
  EXPECT_EQ(ObjectSize(p), 8184u);
  EXPECT_EQ(ObjectFlags(p), kKindBinary);
}

TEST_F(Allocation, HeapEndExactlyFails) {
  EXPECT_EXIT(AllocateObject(8180, kKindBinary), testing::ExitedWithCode(1),
              "^AllocateObject: GC done, still not enough memory\n$");
}

// A length that does not fit the size field collects (the G lines appear) and
// fails, whatever the heap size; 32-bit wrap-around would make it "fit".
TEST(AllocationOversize, FailsWithTheOutOfMemoryMessage) {
  SKIP_IN_GC_STRESS_BUILD();
  for (uint32_t length : {kMaxDataLength + 1, 0xFFFFFFF0u}) {
    EXPECT_EXIT(
        {
          ResetHeap(24 << 20);
          gObject.optionFlags = kOptionGC;
          AllocateObject(length, kKindBinary);
        },
        testing::ExitedWithCode(1),
        "^\\*\\*\\* GCEntryPoint: before 25165824\n\\*\\*\\* GCEntryPoint: after 25165824\n"
        "AllocateObject: GC done, still not enough memory\n$");
  }
  ResetHeap(24 << 20);
  Addr p = AllocateObject(kMaxDataLength, kKindBinary);
  EXPECT_EQ(ObjectSize(p), 0xFFFFFFu);
}

TEST_F(Resize, GrowingInTheMiddleMovesLaterObjectsAndTheirRefs) {
  gTestRoots = {NewArray(1)};
  gTestRoots.push_back(NewArray(2));
  gTestRoots.push_back(NewBinary(3));
  Ref a = gTestRoots[0], b = gTestRoots[1], c = gTestRoots[2];
  SlotAt(RefToAddress(b), 0) = c;
  SlotAt(RefToAddress(a), 0) = c;
  Addr oldB = RefToAddress(b);
  ResizeObject(RefToAddress(a), 12);
  EXPECT_EQ(ObjectLength(RefToAddress(a)), 12u);
  EXPECT_EQ(gTestRoots[1], b + 8);
  EXPECT_EQ(gTestRoots[2], c + 8);
  EXPECT_EQ(SlotAt(RefToAddress(a), 0), c + 8);
  EXPECT_EQ(SlotAt(oldB + 8, 0), c + 8);
  EXPECT_EQ(ObjectLength(oldB + 8), 8u);
  VerifyHeap();
}

TEST_F(Resize, LastObjectAndSlack) {
  SKIP_IN_GC_STRESS_BUILD();
  Ref a = NewArray(1), b = NewBinary(1);
  gTestRoots = {a, b};
  Addr freeBefore = gObject.heap.free;
  ResizeObject(RefToAddress(b), 4);  // within the alignment slack
  EXPECT_EQ(gObject.heap.free, freeBefore);
  ResizeObject(RefToAddress(a), 2);  // shrink by less than the slack: nothing moves
  EXPECT_EQ(gTestRoots[1], b);
  int refreshes = gTestRefreshCount;
  ResizeObject(RefToAddress(b), 100);  // the last object grows: only the free pointer moves
  EXPECT_EQ(gObject.heap.free, AlignUp8(RefToAddress(b) + 112));
  EXPECT_EQ(gTestRefreshCount, refreshes + 1);
  EXPECT_EQ(gTestRoots[1], b);
}

TEST_F(Resize, ExactFitNeedsNoCollection) {
  SKIP_IN_GC_STRESS_BUILD();
  Ref a = NewBinary(8);
  gTestRoots = {a};
  gObject.optionFlags = kOptionGC;
  testing::internal::CaptureStderr();
  ResizeObject(RefToAddress(a), 8 + HeapFreeBytes());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(HeapFreeBytes(), 0u);
}

TEST_F(Resize, TooBigFailsAfterCollecting) {
  Ref a = NewBinary(8);
  gTestRoots = {a};
  EXPECT_EXIT(ResizeObject(RefToAddress(a), 9000), testing::ExitedWithCode(1),
              "^ResizeObject: GC done, still not enough memory\n$");
  EXPECT_EXIT(ResizeObject(RefToAddress(a), kMaxDataLength + 1), testing::ExitedWithCode(1),
              "^ResizeObject: GC done, still not enough memory\n$");
}

TEST_F(Clone, CopiesEverythingButTheCollectorBits) {
  // A package-like object outside the heap, flags 0xC1 as real packages have.
  Addr pkg = gObject.heap.end + 64;
  WordAt(pkg) = (20u << 8) | 0xC1;
  WordAt(pkg + 4) = 0x1234;
  ClassWord(pkg) = kNil;
  SlotAt(pkg, 0) = IntToRef(7);
  SlotAt(pkg, 1) = kTrue;
  Ref c = CloneObject(AddressToRef(pkg));
  Addr p = RefToAddress(c);
  EXPECT_TRUE(IsHeapObject(c));
  EXPECT_EQ(ObjectFlags(p), 0x41u);
  EXPECT_EQ(WordAt(p + 4), 0x1234u);
  EXPECT_EQ(SlotAt(p, 1), kTrue);
  EXPECT_FALSE(IsReadOnly(c));
  WordAt(pkg) = (20u << 8) | 0xE3;
  EXPECT_EQ(ObjectFlags(RefToAddress(CloneObject(AddressToRef(pkg)))), 0x43u);
  VerifyHeap();
}

TEST_F(RefStackTest, OverflowAndUnderflow) {
  for (int i = 0; i < kRefStackSize; i++) PushRef(IntToRef(i));
  EXPECT_EXIT(PushRef(kNil), testing::ExitedWithCode(1), "^PushRef: Ref stack overflow\n$");
  for (int i = kRefStackSize - 1; i >= 0; i--) EXPECT_EQ(PopRef(), IntToRef(i));
  EXPECT_EXIT(PopRef(), testing::ExitedWithCode(1), "^PopRef: Ref stack underflow\n$");
  SetArrayElement(NewArray(1), 0, kTrue);
  EXPECT_EXIT(SetArrayElement(AddressToRef(gObject.heap.end + 64), 0, kTrue), testing::ExitedWithCode(1),
              "^SetArrayElement: read-only\n$");
}
