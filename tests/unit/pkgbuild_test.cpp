// The package builder: the exact bytes of a tiny package, and the assembler.
#include <gtest/gtest.h>

#include "pkgbuild/pkgbuild.h"

using namespace pkgbuild;

namespace {

std::vector<uint8_t> Header(uint32_t total) {
  std::vector<uint8_t> h = {
      'p', 'a', 'c', 'k', 'a', 'g', 'e', '0', 'x', 'x', 'x', 'x',
      0x10, 0, 0, 0,  0, 0, 0, 1,  0, 0, 0, 0,  0, 0, 0, 8,          // flags, version, infos
      0, 0, 0, uint8_t(total),  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  // size, date, reserved
      0, 0, 0, 0x60,  0, 0, 0, 1,                                     // directory size, parts
      0, 0, 0, 0,  0, 0, 0, uint8_t(total - 0x60),  0, 0, 0, uint8_t(total - 0x60),
      'f', 'o', 'r', 'm',  0, 0, 0, 0,  0, 0, 0, 0x81,  0, 0, 0, 0,  0, 0, 0, 0,
      0, 'Q', 0, 'E', 0, 'B', 0, 0};
  h.resize(0x60, 0);
  return h;
}

}  // namespace

TEST(PkgBuild, TinyPackageBytes) {
  for (int step : {8, 4}) {
    Package p;
    p.SetStep(step);
    Value sym = p.Symbol("ab");
    EXPECT_EQ(p.Symbol("ab"), sym);  // one object per spelling
    uint32_t total = step == 8 ? 0x88 : 0x84;
    std::vector<uint8_t> want = Header(total);
    std::vector<uint8_t> objects = {
        0, 0, 0x10, 0x41,  0, 0, 0, uint8_t(step == 4),  0, 0, 0, 2,  0, 0, 0, 0x71,  // root
        0, 0, 0x13, 0x40,  0, 0, 0, 0,  0, 0x05, 0x55, 0x52,                         // symbol
        0xF6, 0x63, 0x49, 0xAB,  'a', 'b', 0};
    want.insert(want.end(), objects.begin(), objects.end());
    want.resize(total, 0);
    EXPECT_EQ(p.Bytes(sym), want) << "step " << step;
    EXPECT_EQ(p.OffsetOf(sym), 0x70u);
  }
}

// Spellings that differ in case are distinct objects, so the script's own
// spelling reaches the messages that name a symbol.
TEST(PkgBuild, SymbolsKeepTheirSpelling) {
  Package p;
  EXPECT_NE(p.Symbol("ab"), p.Symbol("AB"));
}

TEST(PkgBuild, ObjectsAndSharedMaps) {
  Package p;
  Value a = p.Frame({{"x", Value::Int(1)}, {"y", Value::Nil()}});
  Value b = p.Frame({{"x", Value::Int(2)}, {"y", Value::True()}});
  Value s = p.String("hi");
  Value r = p.Real(1.0);
  std::vector<uint8_t> bytes = p.Bytes(a);
  auto word = [&](uint32_t at) {
    return uint32_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
  };
  EXPECT_EQ(word(p.OffsetOf(a) + 8), word(p.OffsetOf(b) + 8));  // one map for both
  EXPECT_EQ(word(p.OffsetOf(b) + 12), 8u);                      // Int(2)
  uint32_t so = p.OffsetOf(s);
  EXPECT_EQ(word(so) >> 8, 12u + 6u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + so + 12, bytes.begin() + so + 18),
            (std::vector<uint8_t>{0, 'h', 0, 'i', 0, 0}));
  uint32_t ro = p.OffsetOf(r);
  EXPECT_EQ(word(ro + 12), 0x3FF00000u);
  EXPECT_EQ(word(ro + 16), 0u);
  for (Value v : {a, b, s, r}) EXPECT_EQ(p.OffsetOf(v) % 8, 0u);
  EXPECT_EQ(word(28), bytes.size());
}

TEST(PkgBuild, AssemblerForms) {
  Assembler as;
  as.Push(3);           // 0x1B
  as.Push(300);         // 0x1F 01 2C
  as.Return();          // 0x02
  as.EmitLong(kOpSimple, kSimpleDup);  // long form
  as.PushConstant(-4);  // 0x27 FF FC
  EXPECT_EQ(as.Finish(),
            (std::vector<uint8_t>{0x1B, 0x1F, 0x01, 0x2C, 0x02, 0x07, 0x00, 0x01, 0x27, 0xFF, 0xFC}));
}

TEST(PkgBuild, AssemblerLabels) {
  Assembler as;
  Assembler::Label top = as.NewLabel(), end = as.NewLabel();
  as.Bind(top);
  as.Dup();                // 0
  as.BranchIfFalse(end);   // 1: 0x6F 00 07
  as.Branch(top);          // 4: 0x5F 00 00
  as.Bind(end);
  as.Return();             // 7
  EXPECT_EQ(as.Finish(),
            (std::vector<uint8_t>{0x01, 0x6F, 0x00, 0x07, 0x5F, 0x00, 0x00, 0x02}));
}

// Threaded, a branch to a chain of branches goes to its end; two branches
// to each other still go to each other, and a conditional branch is never
// a link of a chain.
TEST(PkgBuild, AssemblerThreadsBranches) {
  Assembler as;
  Assembler::Label a = as.NewLabel(), b = as.NewLabel(), c = as.NewLabel(), d = as.NewLabel(),
                   e = as.NewLabel();
  as.BranchIfFalse(a);  // 0: to 12, through 3 and 6
  as.Bind(a);
  as.Branch(b);         // 3
  as.Bind(b);
  as.Branch(c);         // 6
  as.Bind(d);
  as.Branch(e);         // 9: to 13, which goes back to 9
  as.Bind(c);
  as.Return();          // 12
  as.Bind(e);
  as.Branch(d);         // 13
  as.BranchIfTrue(a);   // 16: to 12
  EXPECT_EQ(as.Finish(true),
            (std::vector<uint8_t>{0x6F, 0x00, 0x0C, 0x5F, 0x00, 0x0C, 0x5F, 0x00, 0x0C, 0x5F, 0x00, 0x0D, 0x02,
                                  0x5F, 0x00, 0x09, 0x67, 0x00, 0x0C}));
}

TEST(PkgBuild, SymbolHash) {
  EXPECT_EQ(SymbolHash(""), 0u);
  EXPECT_EQ(SymbolHash("ab"), SymbolHash("AB"));
  EXPECT_EQ(SymbolHash("ab"), 0xF66349ABu);
}
