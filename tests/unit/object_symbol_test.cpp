// Symbols and their index, strings, reals.
#include <gtest/gtest.h>

#include "support/heap_fixture.h"

using Symbols = HeapTest;
using Strings = HeapTest;

// A symbol object outside the heap, as a package holds one.
static Ref PackageSymbol(Addr at, const char* name) {
  uint32_t n = uint32_t(strlen(name));
  WordAt(at) = ((n + 17) << 8) | 0xC0;
  ClassWord(at) = kSymbolClass;
  WordAt(at + 12) = SymbolHash(name);
  memcpy(ObjectData(at) + 4, name, n + 1);
  return AddressToRef(at);
}

TEST(SymbolHashing, HashAndComparison) {
  EXPECT_EQ(SymbolHash("abc"), 0x5EE82516u);
  EXPECT_EQ(SymbolHash("ABC"), 0x5EE82516u);
  EXPECT_EQ(SymbolHash(""), 0u);
  EXPECT_EQ(SymbolHash("\xE9"), 0xE9u * 0x9E3779B9u);  // high bytes are not folded
  EXPECT_TRUE(EqualNoCase("Real", "REAL"));
  EXPECT_FALSE(EqualNoCase("Re", "Real"));
  EXPECT_FALSE(EqualNoCase("Real", "Re"));
  EXPECT_FALSE(EqualNoCase("[", "{"));  // only letters fold
  EXPECT_FALSE(EqualNoCase("\xE9", "\xC9"));
}

TEST_F(Symbols, OneObjectPerNameWhateverTheCase) {
  Ref foo = MakeSymbol("foo");
  gTestRoots = {foo};
  Addr freeAfter = gObject.heap.free;
  EXPECT_EQ(MakeSymbol("foo"), foo);
  EXPECT_EQ(MakeSymbol("FOO"), foo);
  EXPECT_EQ(gObject.heap.free, freeAfter);
  EXPECT_STREQ(SymbolNameText(foo), "foo");
  EXPECT_EQ(ObjectLength(RefToAddress(foo)), 8u);
  EXPECT_EQ(SymbolHashWord(foo), SymbolHash("FOO"));
  EXPECT_TRUE(IsSymbol(foo) && IsBinary(foo));
}

TEST_F(Symbols, PackageSymbolsAreNeverAnswers) {
  Ref pkg = PackageSymbol(gObject.heap.end + 64, "Print");
  Ref heap = MakeSymbol("print");
  EXPECT_TRUE(IsHeapObject(heap));
  EXPECT_TRUE(SymbolEquals(pkg, heap));
  EXPECT_FALSE(SymbolEquals(pkg, MakeSymbol("Prin")));
  // A clone of the package symbol comes after the heap one and is not the answer.
  gTestRoots = {heap, CloneObject(pkg)};
  EXPECT_EQ(MakeSymbol("PRINT"), gTestRoots[0]);
}

// The first symbol in address order answers; after it dies, the next one does.
TEST_F(Symbols, FirstInAddressOrderAcrossDeathsAndClones) {
  Ref pkg = PackageSymbol(gObject.heap.end + 64, "twin");
  Ref a = CloneObject(pkg);  // the clone is the first heap symbol of its name
  gTestRoots = {a};
  EXPECT_EQ(MakeSymbol("TWIN"), a);
  EXPECT_EQ(ObjectFlags(RefToAddress(a)), 0x40u);
  gTestRoots.push_back(CloneObject(a));
  gTestRoots[0] = kNil;
  GCEntryPoint();
  EXPECT_EQ(MakeSymbol("twin"), gTestRoots[1]);
  gTestRoots.clear();
  GCEntryPoint();
  Ref fresh = MakeSymbol("twin");
  EXPECT_EQ(fresh, AddressToRef(gObject.heap.start));
}

// A script that changes a symbol's name: the index follows as the walk does.
TEST_F(Symbols, ChangedNamesAndMalformedSymbols) {
  Ref ab = MakeSymbol("ab");
  gTestRoots = {ab};
  ObjectData(RefToAddress(ab))[5] = 'c';  // now "ac", with the hash of "ab"
  NoteObjectChanged(ab);
  Ref ac = MakeSymbol("ac");
  EXPECT_NE(ac, ab);  // its stored hash is wrong for its name
  gTestRoots.push_back(ac);
  WordAt(RefToAddress(ab) + 12) = SymbolHash("ac");
  NoteObjectChanged(ab);
  EXPECT_EQ(MakeSymbol("AC"), ab);  // now the earlier one matches
  // A symbol whose name runs out of its object: its name depends on the bytes
  // after it, and MakeSymbol answers as the walk does, cache or not.
  Addr p = AllocateObject(8, kKindBinary);
  ClassWord(p) = kSymbolClass;
  WordAt(p + 12) = SymbolHash("zzzzzz");
  memcpy(ObjectData(p) + 4, "zzzz" "zz\0", 7);  // the last three bytes lie past the object
  NoteSymbolsChanged();
  gTestRoots.push_back(AddressToRef(p));
  static SymbolCache cache{"zzzzzz"};
  EXPECT_EQ(CachedSymbol(cache), AddressToRef(p));
  EXPECT_EQ(MakeSymbol("ZZZZZZ"), AddressToRef(p));
  ObjectData(p)[9] = 'y';  // no routine hears of this write
  Ref made = CachedSymbol(cache);
  EXPECT_NE(made, AddressToRef(p));
  EXPECT_EQ(made, MakeSymbol("zzzzzz"));
}

// A name that lies in a dead heap object: the allocation collects, and the
// live object that slides down overwrites the name's bytes.
TEST_F(Symbols, NameInsideTheHeapIsCopiedFirst) {
  SKIP_IN_GC_STRESS_BUILD();
  for (int string = 0; string < 2; string++) {
    ResetHeap();
    Ref text = NewBinary(16);
    memcpy(ObjectData(RefToAddress(text)), "someName", 9);
    const char* name = reinterpret_cast<const char*>(ObjectData(RefToAddress(text)));
    gTestRoots = {NewBinary(HeapFreeBytes() - 44, kNil, 0x55)};
    if (!string) {
      Ref made = MakeSymbol(name);
      EXPECT_STREQ(SymbolNameText(made), "someName");
    } else {
      Ref str = MakeString(name);
      char out[16];
      ASSERT_EQ(StringLength(str), 8u);
      StringToText(str, out, 8);
      EXPECT_STREQ(out, "someName");
    }
    EXPECT_EQ(gTestRoots[0], AddressToRef(gObject.heap.start));  // it did collect
  }
}

TEST_F(Strings, LayoutAndLength) {
  Ref hi = MakeString("hi");
  Addr p = RefToAddress(hi);
  ASSERT_EQ(ObjectLength(p), 4u);
  EXPECT_EQ(memcmp(ObjectData(p), "\0h\0i", 4), 0);
  EXPECT_TRUE(IsString(hi));
  EXPECT_EQ(StringLength(hi), 2u);
  Ref pkg = NewBinary(6, MakeSymbol("string"));
  memcpy(ObjectData(RefToAddress(pkg)), "\0h\0i\0\0", 6);
  EXPECT_EQ(StringLength(pkg), 2u);
  Ref empty = MakeString("");
  EXPECT_EQ(ObjectLength(RefToAddress(empty)), 0u);
  EXPECT_EQ(StringLength(empty), 0u);
  Ref smile = NewBinary(2, MakeSymbol("String"));
  memcpy(ObjectData(RefToAddress(smile)), "\x26\x3A", 2);
  char text[2];
  StringToText(smile, text, 1);
  EXPECT_EQ(text[0], '\x3A');
  EXPECT_EQ(text[1], 0);
}

TEST_F(Strings, Reals) {
  Ref one = MakeReal(1.0);
  EXPECT_EQ(memcmp(ObjectData(RefToAddress(one)), "\x3F\xF0\0\0\0\0\0\0", 8), 0);
  EXPECT_TRUE(IsReal(one) && IsNumber(one));
  EXPECT_EQ(RealValue(one), 1.0);
  EXPECT_EQ(RealValue(MakeReal(-2.5e300)), -2.5e300);
  EXPECT_EQ(MakeSymbol("REAL"), ClassWord(RefToAddress(one)));
}
