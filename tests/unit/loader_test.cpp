// The loaded objects: kinds, classes, slots, pointers relocated to object
// starts, symbol hashes converted, binary bytes untouched; packages at
// 4-byte steps, in several parts, and the real packages.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "package/package.h"
#include "support/heap_fixture.h"
#include "support/like_real.h"
#include "support/run.h"

namespace {

using pkgbuild::Package;
using pkgbuild::Value;

class LoaderTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    gPackages.count = 0;
  }
  // Loads bytes as a package; answers its record.
  const PackageRecord& Load(const std::vector<uint8_t>& bytes) {
    std::string path = WriteFileBytes("unit" + std::to_string(serial_++) + ".pkg", bytes);
    InstallPackage(path.c_str());
    return gPackages.records[gPackages.count - 1];
  }
  Ref Root(const PackageRecord& rec) { return AddressToRef(rec.dataBase); }
  int serial_ = 0;
};

Ref Named(Ref frame, const char* name) {
  Ref v = FindSlot(frame, MakeSymbol(name));
  EXPECT_TRUE(gObject.slotFound) << name;
  return v;
}

// Walks a loaded package in host order at step and checks that every
// pointer in a slot or class word designates an object start; answers the
// number of objects and of magic pointers.
std::pair<int, int> CheckLoaded(const PackageRecord& rec, uint32_t step) {
  std::set<Addr> starts;
  std::vector<Addr> objects;
  for (Addr p = rec.dataBase; p < rec.dataBase + rec.dataLength;
       p = rec.dataBase + ((p - rec.dataBase + ObjectSize(p) + step - 1) & ~(step - 1))) {
    starts.insert(p);
    objects.push_back(p);
  }
  int magic = 0;
  for (Addr p : objects) {
    uint32_t kind = ObjectKind(p);
    if (kind != kKindBinary && kind != kKindArray && kind != kKindFrame) continue;
    std::vector<Ref> refs{ClassWord(p)};
    if (kind != kKindBinary)
      for (uint32_t i = 0; i < SlotCount(p); i++) refs.push_back(SlotAt(p, i));
    for (Ref r : refs) {
      if (IsPointerRef(r)) {
        EXPECT_TRUE(starts.count(RefToAddress(r))) << std::hex << p;
      }
      magic += IsMagicPointer(r);
    }
    if (ClassWord(p) == kSymbolClass) {
      Ref sym = AddressToRef(p);
      EXPECT_EQ(SymbolHashWord(sym), SymbolHash(SymbolNameText(sym)));
    }
  }
  return {int(objects.size()), magic};
}

}  // namespace

TEST_F(LoaderTest, EveryKindReadsBack) {
  Package pkg;
  Value sym = pkg.Symbol("Hello");
  Value str = pkg.StringUnits(u"h\u263A");
  Value real = pkg.Real(-2.5);
  Value bin = pkg.Binary(pkg.Symbol("bytes"), {0xDE, 0xAD, 0xBE, 0xEF, 0x01});
  Value arr = pkg.Array(pkg.Symbol("things"), {Value::Int(5), Value::Int(-1), Value::Nil(), Value::True(),
                                              Value::Char(0x263A), Value::Magic(7), sym});
  Value inner = pkg.Frame({{"a", Value::Int(1)}, {"b", arr}});
  Value twin = pkg.Frame({{"a", Value::Int(2)}, {"b", Value::Nil()}});
  Value odd = pkg.RawObject(0x48, Value::Raw(0x12345679), {1, 2, 3, 4});
  Value part = pkg.Frame({{"sym", sym}, {"str", str}, {"real", real}, {"bin", bin},
                          {"inner", inner}, {"twin", twin}, {"odd", odd}});
  std::vector<uint8_t> bytes = pkg.Bytes(part);
  const PackageRecord& rec = Load(bytes);
  EXPECT_EQ(rec.dataBase % 8, 0u);
  EXPECT_EQ(rec.dataLength, bytes.size() - 0x60);
  EXPECT_EQ(rec.scriptFrame, kNil);
  EXPECT_EQ(gPackages.count, 1);

  Ref root = Root(rec);
  ASSERT_TRUE(IsArray(root));
  EXPECT_EQ(ClassWord(RefToAddress(root)), kNil);
  Ref p = GetArrayElement(root, 0);
  ASSERT_TRUE(IsFrame(p));
  EXPECT_TRUE(IsReadOnly(p));
  EXPECT_FALSE(IsHeapObject(p));

  Ref s = Named(p, "sym");
  ASSERT_TRUE(IsSymbol(s));
  EXPECT_STREQ(SymbolNameText(s), "Hello");
  EXPECT_EQ(SymbolHashWord(s), SymbolHash("HELLO"));
  EXPECT_TRUE(SymbolEquals(s, MakeSymbol("hello")));

  Ref t = Named(p, "str");
  ASSERT_TRUE(IsString(t));
  const uint8_t wantStr[] = {0x00, 'h', 0x26, 0x3A, 0, 0};
  ASSERT_EQ(ObjectLength(RefToAddress(t)), 6u);
  EXPECT_EQ(memcmp(ObjectData(RefToAddress(t)), wantStr, 6), 0);
  EXPECT_EQ(StringLength(t), 2u);

  Ref r = Named(p, "real");
  ASSERT_TRUE(IsReal(r));
  EXPECT_EQ(RealValue(r), -2.5);
  EXPECT_EQ(ObjectData(RefToAddress(r))[0], 0xC0);  // most significant byte first

  Ref b = Named(p, "bin");
  ASSERT_TRUE(IsBinary(b));
  EXPECT_TRUE(SymbolNameEquals(ClassWord(RefToAddress(b)), "bytes"));
  const uint8_t wantBin[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  EXPECT_EQ(memcmp(ObjectData(RefToAddress(b)), wantBin, 5), 0);

  Ref in = Named(p, "inner");
  ASSERT_TRUE(IsFrame(in));
  EXPECT_EQ(Named(in, "a"), IntToRef(1));
  Ref a = Named(in, "b");
  ASSERT_TRUE(IsArray(a));
  EXPECT_TRUE(SymbolNameEquals(ClassWord(RefToAddress(a)), "things"));
  const Ref wantSlots[] = {0x14, IntToRef(-1), kNil, kTrue, MakeChar(0x263A), (7u << 2) | 3, s};
  ASSERT_EQ(SlotCount(RefToAddress(a)), 7u);
  for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(GetArrayElement(a, i), wantSlots[i]) << i;
  EXPECT_TRUE(IsReadOnly(GetArrayElement(a, 5)));

  Ref tw = Named(p, "twin");
  EXPECT_EQ(ClassWord(RefToAddress(tw)), ClassWord(RefToAddress(in)));  // one shared map
  Ref map = ClassWord(RefToAddress(in));
  EXPECT_EQ(ClassWord(RefToAddress(map)), IntToRef(2));

  // An object of no known kind keeps all but its size/flags word as stored.
  Addr o = RefToAddress(Named(p, "odd"));
  EXPECT_EQ(ObjectFlags(o), 0x48u);
  EXPECT_EQ(ClassWord(o), 0x79563412u);
  CheckLoaded(rec, 8);
}

// The edge case of a directory of 0x60 bytes: 0x61 is the root, 0x79 the
// object 24 bytes further on.
TEST_F(LoaderTest, PointersBecomeAddresses) {
  Package pkg;
  Value next = pkg.Binary(Value::Nil(), {});
  pkg.SetSlot(Value{0, true}, 1, Value{0, true});
  pkg.SetSlot(Value{0, true}, 2, next);
  std::vector<uint8_t> bytes = pkg.Bytes(Value::Nil());
  ASSERT_EQ(pkg.OffsetOf(next), 0x78u);
  const PackageRecord& rec = Load(bytes);
  Ref root = Root(rec);
  EXPECT_EQ(GetArrayElement(root, 1), rec.dataBase + 1);
  EXPECT_EQ(GetArrayElement(root, 2), rec.dataBase + 25);
}

TEST_F(LoaderTest, FourByteSteps) {
  Package pkg;
  pkg.SetStep(4);
  Value a = pkg.Binary(Value::Nil(), {1, 2, 3, 4, 5});  // 17 bytes
  Value b = pkg.Array(Value::Nil(), {a});
  Value s = pkg.String("abc");
  std::vector<uint8_t> bytes = pkg.Bytes(pkg.Frame({{"b", b}, {"s", s}}));
  const PackageRecord& rec = Load(bytes);
  Ref part = GetArrayElement(Root(rec), 0);
  Ref arr = Named(part, "b");
  EXPECT_EQ(RefToAddress(arr) % 8, 4u);
  EXPECT_EQ(RefToAddress(GetArrayElement(arr, 0)), rec.dataBase + pkg.OffsetOf(a) - 0x60);
  EXPECT_TRUE(IsString(Named(part, "s")));
  CheckLoaded(rec, 4);
  EXPECT_EQ(WordAt(rec.dataBase + 4), 0x01000000u);  // the spare word is left as stored
}

// Two parts, the second starting at 4 mod 8: each is walked from its own
// start, which the walk over the whole area at 8-byte steps would misread.
TEST_F(LoaderTest, SeveralParts) {
  const uint32_t dir = 0x78;  // room for two part entries
  std::vector<uint8_t> b(dir, 0);
  auto put = [&](uint32_t v) {
    for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
  };
  memcpy(b.data(), "package0", 8);
  // The first part: the root, 20 bytes. The second, at data offset 20: "hi" of
  // class 'String (24 bytes with its padding), then the symbol.
  const uint32_t str = dir + 20, sym = str + 24;
  put(20 << 8 | 0x41), put(0), put(kNil), put(str + 1), put(sym + 1);
  put(18 << 8 | 0x40), put(0), put(sym + 1), put(0x00680069);
  b.insert(b.end(), {0, 0, 0, 0}), put(0);
  put(23 << 8 | 0x40), put(0), put(kSymbolClass), put(SymbolHash("String"));
  b.insert(b.end(), {'S', 't', 'r', 'i', 'n', 'g', 0, 0});
  uint8_t* h = b.data();
  auto at = [&](uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) h[off + i] = uint8_t(v >> (24 - 8 * i));
  };
  const uint32_t length = uint32_t(b.size()) - dir;
  at(28, uint32_t(b.size()));
  at(44, dir);
  at(48, 2);
  at(52, 0), at(56, 20), at(60, 20), at(72, 0x81);
  at(84, 20), at(88, length - 20), at(92, length - 20), at(104, 0x81);

  const PackageRecord& rec = Load(b);
  Ref s = GetArrayElement(Root(rec), 0);
  ASSERT_TRUE(IsString(s));
  EXPECT_EQ(RefToAddress(s), rec.dataBase + 20);
  EXPECT_TRUE(IsSymbol(GetArrayElement(Root(rec), 1)));
  EXPECT_EQ(SymbolHashWord(GetArrayElement(Root(rec), 1)), SymbolHash("String"));
}

// Checks what real packages bring: objects and magic pointers, every
// pointer on an object start, every hash converted, the part frame's
// theForm a frame.
static void CheckPartFrame(const PackageRecord& rec, const char* name) {
  Ref part = GetArrayElement(AddressToRef(rec.dataBase), 0);
  ASSERT_TRUE(IsFrame(part)) << name;
  EXPECT_TRUE(IsFrame(Named(part, "theForm"))) << name;
}

// The same facts of packages built like real ones, at 8- and 4-byte steps,
// their flags bytes 0xC0, 0xC1 and 0xC3 read through the mask and kept.
TEST_F(LoaderTest, LikeRealPackages) {
  for (int step : {8, 4}) {
    LikeRealPackage like = MakeLikeRealPackage(step);
    const PackageRecord& rec = Load(like.bytes);
    auto [objects, magic] = CheckLoaded(rec, step);
    EXPECT_EQ(objects, like.objects) << step;
    EXPECT_GT(objects, 1000) << step;
    EXPECT_EQ(magic, like.magic) << step;
    EXPECT_GT(magic, 100) << step;
    CheckPartFrame(rec, "like real");
    Ref part = GetArrayElement(Root(rec), 0);
    EXPECT_EQ(ObjectFlags(rec.dataBase), 0xC1u);
    EXPECT_EQ(ObjectFlags(RefToAddress(part)), 0xC3u);
    Ref app = Named(part, "app");
    EXPECT_EQ(ObjectFlags(RefToAddress(app)), 0xC0u);
    EXPECT_STREQ(SymbolNameText(app), "LikeReal:TEST");
  }
}

// The facts the real packages come with, when they are beside the clone.
TEST_F(LoaderTest, RealPackages) {
  SKIP_WITHOUT_REAL_PACKAGES();
  struct Real {
    const char* name;
    int objects, magic;
  };
  for (Real real : {Real{"Aloha.pkg", 98, 2}, Real{"NewtTest11i.pkg", 2151, 46}}) {
    std::string path = RealPackagesDir() + "/" + real.name;
    InstallPackage(path.c_str());
    const PackageRecord& rec = gPackages.records[gPackages.count - 1];
    auto [objects, magic] = CheckLoaded(rec, 8);
    EXPECT_EQ(objects, real.objects) << real.name;
    EXPECT_EQ(magic, real.magic) << real.name;
    CheckPartFrame(rec, real.name);
  }
}
