#include <gtest/gtest.h>
#include "object/object.h"
TEST(Ref, Encoding) {
  EXPECT_EQ(RefToInt(0xFFFFFFFC), -1);
  EXPECT_EQ(IntToRef(-1), 0xFFFFFFFCu);
  EXPECT_EQ(IntToRef(536870912), 0x80000000u);
  EXPECT_EQ(RefToInt(IntToRef(536870912)), -536870912);
  EXPECT_EQ(MakeChar(0x263A), 0x000263A6u);
  EXPECT_TRUE(IsChar(MakeChar(0x263A)));
  EXPECT_FALSE(IsChar(kNil));
  EXPECT_FALSE(IsChar(kTrue));
}
