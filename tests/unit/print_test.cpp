// Unit tests of the printer where a package cannot see: the nesting counter
// comes back to -1, printing allocates nothing, and RealToText matches the C
// library's "%g" on awkward doubles.
#include <cmath>
#include <cstdio>
#include <string>

#include "interp/interp.h"
#include "print/print.h"
#include "support/heap_fixture.h"

namespace {

std::string Printed(Ref value, bool quote) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  PrintObject(value, out, quote);
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

class PrintTest : public HeapTest {};

TEST_F(PrintTest, NestingReturnsToIdleAndNothingIsAllocated) {
  gTestRoots.push_back(NewFrame({{"printDepth", IntToRef(3)}}));
  gTestRoots.push_back(NewArray(2, MakeSymbol("pair"), IntToRef(7)));
  Ref inner = NewArray(1, kNil, MakeString("s"));
  SetArrayElement(gTestRoots[1], 1, inner);
  MakeSymbol("printDepth");
  gInterp.vars = gTestRoots[0];
  Addr freeBefore = gObject.heap.free;
  EXPECT_EQ(Printed(gTestRoots[1], false), "[pair: 7, [\"s\"]]");
  EXPECT_EQ(gObject.heap.free, freeBefore);
  EXPECT_EQ(gPrint.nesting, -1);
  gInterp.vars = kNil;
}

TEST_F(PrintTest, RealToTextIsPercentG) {
  const double awkward[] = {0.1,    1e-5,   1e-4,   123456, 123456.5, 999999.5, 1234567, 1e21,
                            -0.0,   0.0,    100.0,  0.5,    -2.5,     5e-324,   2.2250738585072014e-308,
                            1e-300, 1.0 / 3, 1.7976931348623157e308};
  for (double d : awkward) {
    char expected[64];
    snprintf(expected, sizeof expected, "%g", d);
    EXPECT_STREQ(RealToText(MakeReal(d)), expected) << d;
  }
  EXPECT_STREQ(RealToText(MakeReal(INFINITY)), "1.#INF0");
  EXPECT_STREQ(RealToText(MakeReal(-INFINITY)), "-1.#INF0");
  EXPECT_STREQ(RealToText(MakeReal(std::copysign(NAN, 1.0))), "1.#QNAN");
  EXPECT_STREQ(RealToText(MakeReal(std::copysign(NAN, -1.0))), "-1.#IND0");
}

}  // namespace
