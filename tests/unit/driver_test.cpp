// The function-stack report's format, fatal errors with and without it,
// and the reading of heap sizes.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "interp/interp.h"
#include "support/heap_fixture.h"

namespace {

// The interpreter hands its report to the fatal-error routine.
class ReportTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    InitInterpreter();
  }
  void TearDown() override { gInterp.functionStack.top = -1; }
  void Entry(int i, Ref name, uint16_t pc) {
    gInterp.functionStack.entries[i] = FunctionEntry{kNil, pc, kNil, kNil, kNil, name};
    gInterp.functionStack.top = i;
  }
};

}  // namespace

TEST_F(ReportTest, FormatOfEveryEntry) {
  gTestRoots = {MakeSymbol("devInstallScript")};
  gTestRoots.push_back(MakeSymbol("f"));  // the first stays in a root while this one is made
  Entry(0, gTestRoots[0], 26);
  Entry(1, kNil, 0);
  Entry(2, IntToRef(4), 0xFFFF);  // no symbol: shown as unknown
  Entry(3, gTestRoots[1], 0x0ABC);
  testing::internal::CaptureStderr();
  WriteFunctionStackReport();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nFunction stack:\n"
            "0: devInstallScript (next PC = 0x1A)\n"
            "1: function name unknown (next PC = 0x0)\n"
            "2: function name unknown (next PC = 0xFFFF)\n"
            "3: f (next PC = 0xABC)\n");
}

TEST_F(ReportTest, EmptyStackWritesNothing) {
  gInterp.functionStack.top = -1;
  testing::internal::CaptureStderr();
  WriteFunctionStackReport();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ReportTest, FatalErrorWritesMessageThenReport) {
  Entry(0, MakeSymbol("go"), 3);
  EXPECT_EXIT(FatalError("PopRef: Ref stack underflow"), testing::ExitedWithCode(1),
              "^PopRef: Ref stack underflow\n\nFunction stack:\n0: go \\(next PC = 0x3\\)\n$");
  EXPECT_EXIT((ErrorPrefix("PushFunction: no method "), FatalError("foo")),
              testing::ExitedWithCode(1), "^PushFunction: no method foo\n\nFunction stack:\n");
  gInterp.functionStack.top = -1;
  EXPECT_EXIT((ErrorFormat("InstructionLoop: invalid instruction %d", 27), FatalError(nullptr)),
              testing::ExitedWithCode(1), "^InstructionLoop: invalid instruction 27$");
}

TEST(HeapSize, ParsedAsDecimal) {
  const struct {
    const char* text;
    uint64_t size;
  } cases[] = {
      {"8192", 8192}, {"  20000", 20000}, {"+12", 12}, {"12abc", 12}, {"abc", 0}, {"", 0},
      {"-0", 0},      {"007", 7},
  };
  for (auto c : cases) EXPECT_EQ(ParseHeapSize(c.text), c.size) << c.text;
  // Sizes no address space holds stay beyond it however many digits they have.
  for (const char* big : {"-5", "4294967296", "99999999999999999999999999999999"})
    EXPECT_GT(ParseHeapSize(big), uint64_t(0xFFFFFFFF)) << big;
}
