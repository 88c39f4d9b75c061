// Native calls on hand-built heap objects: the parameter words, the result
// conversions, Handle objects, and the faults of native code with their exact
// addresses (known here, since the code lies in the test's own heap).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/native.h"
#include "support/heap_fixture.h"

namespace {

std::vector<uint8_t> NativeCode(const char* name) {
  std::string path = std::string(QEB_NATIVE_DIR) + "/" + name + ".bin";
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing " << path;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Every character that a death-test pattern would read as an operator.
std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string Hex4(uint32_t v) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
  return buf;
}

// "0xSSSS:0xOOOO" of the byte at offset k of a binary object's data.
std::string NativeAddress(Ref code, uint32_t k) {
  Addr data = RefToAddress(code) + kHeaderSize;
  return "0x" + Hex4(data >> 4) + ":0x" + Hex4((data & 15) + k);
}

class NativeTest : public HeapTest {
 protected:
  // A native function frame (class, code, in, out), kept in gTestRoots[slot].
  size_t NativeFunction(const std::vector<uint8_t>& code, const std::vector<const char*>& in,
                        const char* out) {
    size_t base = gTestRoots.size();
    gTestRoots.push_back(MakeSymbol("8086Function"));
    gTestRoots.push_back(NewBinary(uint32_t(code.size())));
    memcpy(ObjectData(RefToAddress(gTestRoots[base + 1])), code.data(), code.size());
    gTestRoots.push_back(NewArray(uint32_t(in.size())));
    for (size_t i = 0; i < in.size(); i++) {
      Ref s = MakeSymbol(in[i]);
      SetArrayElement(gTestRoots[base + 2], uint32_t(i), s);
    }
    gTestRoots.push_back(MakeSymbol(out));
    Ref f = NewFrame({{"class", gTestRoots[base]}, {"code", gTestRoots[base + 1]},
                      {"in", gTestRoots[base + 2]}, {"out", gTestRoots[base + 3]}});
    gTestRoots.resize(base);
    gTestRoots.push_back(f);
    return base;
  }
  Ref Fn(size_t slot) { return gTestRoots[slot]; }
  Ref Code(size_t slot) { return GetArrayElement(Fn(slot), 1); }

  // Pushes args and converts them with a fresh in array of the given names.
  // The arguments go on the Ref stack first, where a collection updates them.
  std::vector<uint16_t> Words(const std::vector<const char*>& types, const std::vector<Ref>& args) {
    int before = gObject.refStack.top;
    for (Ref a : args) PushRef(a);
    size_t base = gTestRoots.size();
    gTestRoots.push_back(NewArray(uint32_t(types.size())));
    for (size_t i = 0; i < types.size(); i++) {
      Ref s = MakeSymbol(types[i]);
      SetArrayElement(gTestRoots[base], uint32_t(i), s);
    }
    uint16_t block[16];
    int n = ConvertNativeParameters(gTestRoots[base], block, uint16_t(args.size()));
    EXPECT_EQ(gObject.refStack.top, before) << "the arguments stay on the Ref stack";
    gTestRoots.resize(base);
    return std::vector<uint16_t>(block, block + n);
  }

  // Calls native function slot with args; the Ref stack must be left as found.
  Ref Call(size_t slot, const std::vector<Ref>& args) {
    int before = gObject.refStack.top;
    for (Ref a : args) PushRef(a);
    Ref r = DOSCall8086Function(Fn(slot), uint16_t(args.size()));
    EXPECT_EQ(gObject.refStack.top, before);
    return r;
  }

  Ref String(const char* text) { return MakeString(text); }
};

// ---------------------------------------------------------------------------
// Parameter words
// ---------------------------------------------------------------------------

TEST_F(NativeTest, ParameterWords) {
  gTestRoots.push_back(String("AB"));
  std::vector<uint16_t> words = Words({"int16", "binary"}, {IntToRef(5), gTestRoots[0]});
  Addr data = RefToAddress(gTestRoots[0]) + kHeaderSize;
  EXPECT_EQ(words, (std::vector<uint16_t>{5, uint16_t(data >> 4), uint16_t(data & 15)}));
  EXPECT_EQ(Words({"binary", "handle"}, {kNil, kNil}), (std::vector<uint16_t>{0, 0, 0, 0}));
  EXPECT_EQ(Words({"char"}, {MakeChar(0x1241)}), (std::vector<uint16_t>{0x41}));
  // int8 and uint8 pass the whole low 16 bits.
  EXPECT_EQ(Words({"int8", "uint8", "uint16"}, {IntToRef(-1), IntToRef(300), IntToRef(0x12345)}),
            (std::vector<uint16_t>{0xFFFF, 300, 0x2345}));
  EXPECT_EQ(Words({"int32", "uint32"}, {IntToRef(-2), IntToRef(-1)}),
            (std::vector<uint16_t>{0xFFFE, 0xFFFF, 0xFFFF, 0x3FFF}));
  gTestRoots.push_back(MakeHandle(0x12345678));
  EXPECT_EQ(Words({"handle"}, {gTestRoots[1]}), (std::vector<uint16_t>{0x5678, 0x1234}));
  EXPECT_EQ(Words({"INT16", "Int16", "iNt32"}, {IntToRef(1), IntToRef(2), IntToRef(3)}),
            (std::vector<uint16_t>{1, 2, 3, 0}));
  std::vector<Ref> eight;
  for (int i = 0; i < 8; i++) eight.push_back(IntToRef(-1 - i));
  words = Words(std::vector<const char*>(8, "int32"), eight);
  ASSERT_EQ(words.size(), 16u);
  EXPECT_EQ(words[14], 0xFFF8);
  EXPECT_EQ(words[15], 0xFFFF);
}

TEST_F(NativeTest, ParameterErrors) {
  struct Case {
    std::vector<const char*> types;
    std::vector<Ref> args;
    const char* message;
  };
  std::vector<const char*> nine(8, "int32");
  nine.push_back("nonsense");  // the limit is checked before the type is resolved
  std::vector<const char*> fifteen(15, "int16");
  fifteen.push_back("handle");
  std::vector<Case> cases = {
      {nine, std::vector<Ref>(9, IntToRef(1)), "ConvertNativeParameters: too many parameters"},
      {{"char"}, {kTrue}, "ConvertNativeParameters: wrong parameter type"},
      {{"int16"}, {MakeChar(65)}, "ConvertNativeParameters: wrong parameter type"},
      {{"binary"}, {IntToRef(0)}, "ConvertNativeParameters: wrong parameter type"},
      {{"int16", "void"}, {IntToRef(1), kNil}, "CheckNativeParameterType: incorrect input type"},
      {{"int16", "short"}, {IntToRef(1), IntToRef(2)}, "ResolveNativeType: unsupported type short"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(Words(c.types, c.args), ::testing::ExitedWithCode(1), "^" + Literal(c.message) + "\n$")
        << c.message;
  }
  // A two-word argument after fifteen one-word arguments needs a 17th word.
  std::vector<Ref> args(15, IntToRef(1));
  args.push_back(kNil);
  EXPECT_EXIT(Words(fifteen, args), ::testing::ExitedWithCode(1), "too many parameters");
  // Resolved and checked in argument order: the first bad argument is reported.
  EXPECT_EXIT(Words({"char", "bogus"}, {IntToRef(1), IntToRef(2)}), ::testing::ExitedWithCode(1),
              "^ConvertNativeParameters: wrong parameter type\n$");
  // Strings and reals are binary objects, but not where a char or an int16 is due.
  gTestRoots.push_back(String("x"));
  EXPECT_EXIT(Words({"char"}, {gTestRoots.back()}), ::testing::ExitedWithCode(1), "wrong parameter type");
  gTestRoots.push_back(MakeReal(1.5));
  EXPECT_EXIT(Words({"int16"}, {gTestRoots.back()}), ::testing::ExitedWithCode(1), "wrong parameter type");
  EXPECT_EQ(Words({"binary"}, {gTestRoots.back()}).size(), 2u);
}

TEST_F(NativeTest, TypeNameThatIsNotASymbol) {
  EXPECT_EXIT(ResolveNativeType(IntToRef(4)), ::testing::ExitedWithCode(1),
              "^ResolveNativeType: type name is not a symbol\n$");
  gTestRoots.push_back(String("int16"));
  EXPECT_EXIT(ResolveNativeType(gTestRoots[0]), ::testing::ExitedWithCode(1), "not a symbol");
}

TEST(NativeHeap, BinaryArgumentAboveOneMegabyte) {
  ResetHeap(3 << 20);
  gTestRoots.push_back(NewBinary(1 << 20));  // pushes the next object past 1 MiB
  gTestRoots.push_back(NewBinary(8));
  ASSERT_GT(RefToAddress(gTestRoots[1]), kNativeLimit);
  gTestRoots.push_back(NewArray(1, kNil, MakeSymbol("binary")));
  PushRef(gTestRoots[1]);
  uint16_t block[16];
  EXPECT_EXIT(ConvertNativeParameters(gTestRoots[2], block, 1), ::testing::ExitedWithCode(1),
              "^ConvertNativeParameters: binary argument beyond the first 1 MiB\n$");
  gObject.refStack.top = -1;
  // Code above 1 MiB cannot be run: the frame's code slot is the high binary.
  gTestRoots.push_back(MakeSymbol("8086Function"));
  gTestRoots.push_back(NewArray(0));
  gTestRoots.push_back(MakeSymbol("void"));
  Ref fn = NewFrame({{"class", gTestRoots[3]}, {"code", gTestRoots[1]}, {"in", gTestRoots[4]},
                     {"out", gTestRoots[5]}});
  EXPECT_EXIT(DOSCall8086Function(fn, 0), ::testing::ExitedWithCode(1),
              "^DOSCall8086Function: native code beyond the first 1 MiB\n$");
  ResetHeap();
}

// ---------------------------------------------------------------------------
// Results and Handles
// ---------------------------------------------------------------------------

TEST_F(NativeTest, ResultConversions) {
  struct Case {
    uint32_t result;
    const char* type;
    Ref expected;
  } cases[] = {
      {0x00FF, "int8", IntToRef(-1)},          {0x00FF, "uint8", IntToRef(255)},
      {0x1280, "int8", IntToRef(-128)},        {0xFFFF, "int16", IntToRef(-1)},
      {0xFFFF, "uint16", IntToRef(65535)},     {0x7FFFFFFF, "int32", IntToRef(-1)},
      {0x7FFFFFFF, "uint32", IntToRef(-1)},    {0x12345678, "int32", IntToRef(0x12345678)},
      {0xABCD1234, "void", IntToRef(0)},       {0x1241, "char", MakeChar(0x41)},
      {0, "handle", kNil},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NativeTypeToRef(c.result, ResolveNativeType(MakeSymbol(c.type))), c.expected)
        << c.type << " " << c.result;
  }
  EXPECT_EXIT(NativeTypeToRef(0, ResolveNativeType(MakeSymbol("Binary"))), ::testing::ExitedWithCode(1),
              "^NativeTypeToRef: invalid output type\n$");
}

TEST_F(NativeTest, Handles) {
  EXPECT_EQ(MakeHandle(0), kNil);
  EXPECT_EQ(HandleValue(kNil), 0u);
  Ref h = NativeTypeToRef(0x12345678, ResolveNativeType(MakeSymbol("handle")));
  ASSERT_TRUE(IsHandle(h));
  Addr a = RefToAddress(h);
  EXPECT_TRUE(IsHeapObject(h));
  EXPECT_EQ(ObjectLength(a), 4u);
  EXPECT_TRUE(SymbolNameEquals(ClassWord(a), "Handle"));
  const uint8_t* p = ObjectData(a);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(HandleValue(h), 0x12345678u);

  gTestRoots.push_back(NewBinary(5, MakeSymbol("handle")));
  EXPECT_FALSE(IsHandle(gTestRoots.back()));
  gTestRoots.push_back(NewBinary(4, MakeSymbol("Handles")));
  EXPECT_FALSE(IsHandle(gTestRoots.back()));
  gTestRoots.push_back(NewBinary(4, MakeSymbol("HANDLE")));
  EXPECT_TRUE(IsHandle(gTestRoots.back()));
  EXPECT_FALSE(IsHandle(kNil));
  EXPECT_FALSE(IsHandle(IntToRef(4)));
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

TEST_F(NativeTest, CallsRunTheCodeWithItsWords) {
  size_t add = NativeFunction(NativeCode("add16"), {"int16", "INT16"}, "int16");
  EXPECT_EQ(Call(add, {IntToRef(-3), IntToRef(10)}), IntToRef(7));
  EXPECT_EQ(Call(add, {IntToRef(0x7FFF), IntToRef(1)}), IntToRef(-32768));

  size_t peek = NativeFunction(NativeCode("peek"), {"int16", "binary"}, "int32");
  gTestRoots.push_back(String("AB"));
  EXPECT_EQ(Call(peek, {IntToRef(5), gTestRoots.back()}), IntToRef(0x00054100));

  size_t leave = NativeFunction(NativeCode("leave"), {}, "void");
  EXPECT_EQ(Call(leave, {}), IntToRef(0));

  // Eight int32 arguments fill the block: a1 + 2*a2 + ... + 8*a8.
  size_t sum = NativeFunction(NativeCode("sum8"), std::vector<const char*>(8, "int32"), "int32");
  std::vector<Ref> args;
  int64_t expected = 0;
  for (int i = 0; i < 8; i++) {
    int32_t v = (i % 2 ? -1 : 1) * (70000 * i + 3);
    args.push_back(IntToRef(v));
    expected += int64_t(i + 1) * v;
  }
  EXPECT_EQ(Call(sum, args), IntToRef(int32_t(expected)));

  // A Handle made from a result goes back as the same two words.
  size_t pair = NativeFunction(NativeCode("pair"), {"int16", "int16"}, "handle");
  size_t unpair = NativeFunction(NativeCode("pair"), {"handle"}, "int32");
  size_t handle = gTestRoots.size();
  gTestRoots.push_back(Call(pair, {IntToRef(0x5678), IntToRef(0x1234)}));
  EXPECT_EQ(HandleValue(gTestRoots[handle]), 0x12345678u);
  EXPECT_EQ(Call(unpair, {gTestRoots[handle]}), IntToRef(0x12345678));
  EXPECT_EQ(Call(pair, {IntToRef(0), IntToRef(0)}), kNil);
}

TEST_F(NativeTest, NativeCodeWritesIntoItsArgument) {
  size_t up = NativeFunction(NativeCode("upcase"), {"binary", "int16"}, "void");
  gTestRoots.push_back(String("hello"));
  EXPECT_EQ(Call(up, {gTestRoots.back(), IntToRef(3)}), IntToRef(0));
  char text[8];
  StringToText(gTestRoots.back(), text, 5);
  EXPECT_STREQ(text, "HELlo");
}

TEST_F(NativeTest, CallErrors) {
  size_t add = NativeFunction(NativeCode("add16"), {"int16", "int16"}, "int16");
  PushRef(IntToRef(1));
  EXPECT_EXIT(DOSCall8086Function(Fn(add), 1), ::testing::ExitedWithCode(1),
              "^DosCall8086Function: wrong number of parameters\n$");
  gObject.refStack.top = -1;

  size_t bin = NativeFunction(NativeCode("leave"), {}, "binary");
  EXPECT_EXIT(DOSCall8086Function(Fn(bin), 0), ::testing::ExitedWithCode(1),
              "^NativeTypeToRef: invalid output type\n$");

  // Slots read by position: in (2) not an array, code (1) not binary, out (3) not a symbol.
  size_t odd = NativeFunction(NativeCode("leave"), {}, "void");
  SetArrayElement(Fn(odd), 2, IntToRef(0));
  EXPECT_EXIT(DOSCall8086Function(Fn(odd), 0), ::testing::ExitedWithCode(1),
              "^DOSCall8086Function: function's \"in\" slot must be an array\n$");
  SetArrayElement(Fn(odd), 1, kNil);
  EXPECT_EXIT(DOSCall8086Function(Fn(odd), 0), ::testing::ExitedWithCode(1),
              "^DOSCall8086Function: function's \"code\" slot must be a binary object\n$");
  size_t noOut = NativeFunction(NativeCode("leave"), {}, "void");
  SetArrayElement(Fn(noOut), 3, kNil);
  EXPECT_EXIT(DOSCall8086Function(Fn(noOut), 0), ::testing::ExitedWithCode(1),
              "^ResolveNativeType: type name is not a symbol\n$");
}

// Each failure inside the native code, with the address of the instruction.
TEST_F(NativeTest, FaultsNameTheFailureAndTheAddress) {
  struct Case {
    const char* code;
    uint32_t at;  // offset of the failing instruction in the code
    const char* failure;
  } cases[] = {
      {"bad_opcode", 1, "invalid instruction"},
      {"bad_divide", 2, "divide error"},
      {"bad_int", 2, "interrupt instruction (int 0x21)"},
      {"bad_port", 2, "port I/O (port 0x0080)"},
      {"bad_far", 5, "access beyond the first 1 MiB (address 0x100000)"},
      {"bad_halt", 0, "halt instruction"},
  };
  for (const Case& c : cases) {
    size_t f = NativeFunction(NativeCode(c.code), {}, "void");
    std::string message = std::string("DOSCall8086Function: native code fault: ") + c.failure + " at " +
                          NativeAddress(Code(f), c.at);
    EXPECT_EXIT(DOSCall8086Function(Fn(f), 0), ::testing::ExitedWithCode(1), "^" + Literal(message) + "\n$")
        << c.code;
  }
  // Code fetched from above 1 MiB: the fault names the jump's target.
  size_t jump = NativeFunction(NativeCode("bad_jump"), {"binary"}, "void");
  gTestRoots.push_back(String("hello"));
  PushRef(gTestRoots.back());
  EXPECT_EXIT(DOSCall8086Function(Fn(jump), 1), ::testing::ExitedWithCode(1),
              "^" + Literal("DOSCall8086Function: native code fault: access beyond the first 1 MiB "
                            "(address 0x100000) at 0xFFFF:0x0010") + "\n$");
  gObject.refStack.top = -1;
  // A far return that leaves its parameter word on the stack breaks the protocol.
  size_t f = NativeFunction(NativeCode("bad_return"), {"int16"}, "void");
  std::string message = "DOSCall8086Function: native code at " + NativeAddress(Code(f), 0) +
                        " returned with SS:SP = 0x0100:0x2FFE, expected 0x0100:0x3000";
  PushRef(IntToRef(1));
  EXPECT_EXIT(DOSCall8086Function(Fn(f), 1), ::testing::ExitedWithCode(1), "^" + Literal(message) + "\n$");
  gObject.refStack.top = -1;
}

// The registers and the stack do not carry over from one call to the next.
TEST_F(NativeTest, EveryCallStartsAfresh) {
  size_t add = NativeFunction(NativeCode("add16"), {"int16", "int16"}, "int16");
  size_t sum = NativeFunction(NativeCode("sum8"), std::vector<const char*>(8, "int32"), "int32");
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Call(add, {IntToRef(i), IntToRef(100)}), IntToRef(100 + i));
    EXPECT_EQ(Call(sum, std::vector<Ref>(8, IntToRef(1))), IntToRef(36));
  }
}

}  // namespace
