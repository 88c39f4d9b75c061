// Unit tests of the built-in functions' argument cells, which no package can
// see: they are a collector root while a built-in runs and NIL after it.
#include "prims/prims.h"
#include "support/heap_fixture.h"

namespace {

class PrimsTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    InitPrims();
  }
};

TEST_F(PrimsTest, ArgumentCellsFollowMovedObjects) {
  gTestRoots.push_back(NewBinary(64));
  gPrims.igfnArgs[0] = MakeString("keep");
  gTestRoots.clear();  // garbage below the string: the collector slides it down
  Ref before = gPrims.igfnArgs[0];
  GCEntryPoint();
  ASSERT_NE(gPrims.igfnArgs[0], before);
  ASSERT_TRUE(IsString(gPrims.igfnArgs[0]));
  char text[8];
  StringToText(gPrims.igfnArgs[0], text, 4);
  EXPECT_STREQ(text, "keep");
  gPrims.igfnArgs[0] = kNil;
}

TEST_F(PrimsTest, CallIgfnLeavesTheCellsNil) {
  PushRef(IntToRef(12));
  PushRef(IntToRef(-5));
  CallIgfn(MakeSymbol("MOD"), 2);
  PushRef(MakeString("abc"));
  CallIgfn(MakeSymbol("strlen"), 1);
  ASSERT_EQ(gObject.refStack.top, 1);
  EXPECT_EQ(PopRef(), IntToRef(3));
  EXPECT_EQ(PopRef(), IntToRef(2));
  for (Ref cell : gPrims.igfnArgs) EXPECT_EQ(cell, kNil);
}

}  // namespace
