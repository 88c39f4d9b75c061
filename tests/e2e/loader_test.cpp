// End-to-end tests of the package loader: every message for files it
// refuses, malformed files, packages at 4-byte steps and the real packages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/like_real.h"
#include "support/run.h"

namespace {

using pkgbuild::Assembler;
using pkgbuild::Package;
using pkgbuild::Value;

void Put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  b.at(at) = uint8_t(v >> 24);
  b.at(at + 1) = uint8_t(v >> 16);
  b.at(at + 2) = uint8_t(v >> 8);
  b.at(at + 3) = uint8_t(v);
}

// A small package whose install script prints its part frame's text slot;
// the offsets of its objects let the tests break it in chosen places.
struct Fixture {
  Package pkg;
  Value str, odd, after, part;
  std::vector<uint8_t> bytes;
  explicit Fixture(int step = 8) {
    pkg.SetStep(step);
    Assembler a;
    a.PushSelf();
    a.Push(0);
    a.GetPath(0);
    a.Push(1);
    a.Call(1);
    a.Return();
    pkgbuild::FunctionSpec spec;
    spec.instructions = a.Finish();
    spec.literals = {pkg.Symbol("text"), pkg.Symbol("Print")};
    spec.numArgs = 2;
    spec.argNames = {"partFrame", "scriptFrame"};
    str = pkg.String("hi");
    odd = pkg.Binary(Value::Nil(), {1, 2, 3, 4, 5});  // 17 bytes: the next object at 4 mod 8
    after = pkg.Binary(Value::Nil(), {6, 7, 8});
    Value fn = pkg.Function(spec);
    part = pkg.Frame({{"text", str}, {"odd", odd}, {"after", after}, {"devInstallScript", fn}});
    bytes = pkg.Bytes(part);
  }
  uint32_t At(Value v) const { return pkg.OffsetOf(v); }
};

struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string errBegin;  // the name of the file follows it
};

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Loader, RefusedFiles) {
  const char kMalformed[] = "InstallPackage: malformed package: ";
  std::vector<Case> cases = {
      {"empty", {}, "InstallPackage: not a package: "},
      {"first byte", Text("Package0"), "InstallPackage: not a package: "},
      {"short signature", Text("packag"), "InstallPackage: not a package: "},
      {"version", Text("package1"), "InstallPackage: not a \"package0\" package: "},
      {"header cut short", Text("package0"), kMalformed},
  };
  Fixture f;
  const uint32_t total = uint32_t(f.bytes.size());
  auto patched = [&](uint32_t at, uint32_t v) {
    std::vector<uint8_t> b = f.bytes;
    Put32(b, at, v);
    return b;
  };
  cases.push_back({"no memory for the block", patched(28, 0xFFFFFFF0), "InstallPackage: not enough memory for "});
  cases.push_back({"size far beyond the file", patched(28, 0x7FFFFFF0), kMalformed});
  cases.push_back({"size below the directory", patched(28, 0x40), kMalformed});
  cases.push_back({"no objects", patched(28, 0x60), kMalformed});
  std::vector<uint8_t> cut(f.bytes.begin(), f.bytes.end() - 8);
  cases.push_back({"file shorter than the size", cut, kMalformed});
  cases.push_back({"object below 12 bytes", patched(f.At(f.str), 8 << 8 | 0x40), kMalformed});
  cases.push_back({"object past the end", patched(f.At(f.part), 0x10000 << 8 | 0x43), kMalformed});
  cases.push_back({"slot into an object", patched(f.At(f.part) + 12, f.At(f.str) + 4 + 1), kMalformed});
  cases.push_back({"class word into an object", patched(f.At(f.str) + 8, f.At(f.str) + 8 + 1), kMalformed});
  cases.push_back({"slot past the data", patched(f.At(f.part) + 12, total + 64 + 1), kMalformed});
  cases.push_back({"slot into the header", patched(f.At(f.part) + 12, 0x11), kMalformed});
  cases.push_back({"slot at the end", patched(f.At(f.part) + 12, total + 1), kMalformed});
  {
    Package p;
    Value sym = p.RawObject(kKindBinary, Value::Raw(kSymbolClass), {0, 0});  // no room for the hash
    cases.push_back({"symbol without its hash", p.Bytes(sym), kMalformed});
    Package q;
    Value arr = q.Array(Value::Raw(kSymbolClass), {Value::Int(1)});
    cases.push_back({"slotted symbol", q.Bytes(arr), kMalformed});
  }
  {
    Fixture g(4);
    g.bytes[0x60 + 7] &= ~1;  // the root no longer announces 4-byte steps
    cases.push_back({"4-byte steps not announced", g.bytes, kMalformed});
  }
  for (size_t i = 0; i < cases.size(); i++) {
    std::string path = WriteFileBytes("bad" + std::to_string(i) + ".pkg", cases[i].bytes);
    RunResult r = RunQeb({path});
    EXPECT_EQ(r.out, "") << cases[i].name;
    EXPECT_EQ(r.err, cases[i].errBegin + path + "\n") << cases[i].name;
    EXPECT_EQ(r.status, 1) << cases[i].name;
  }
}

TEST(Loader, OpenFailures) {
  std::string missing = TempDir() + "/none.pkg";
  RunResult r = RunQeb({missing});
  EXPECT_EQ(r.err, "InstallPackage: can't open package " + missing + "\n");
  EXPECT_EQ(r.status, 1);
  r = RunQeb({TempDir()});  // a directory opens, but reads nothing
  EXPECT_EQ(r.err, "InstallPackage: not a package: " + TempDir() + "\n");
  EXPECT_EQ(r.status, 1);
}

// The eighth package is refused before its file is opened; the first seven
// loaded (and a failure there stops at the failing one).
TEST(Loader, TooManyPackages) {
  Fixture f;
  std::string good = WriteFileBytes("good.pkg", f.bytes);
  std::vector<std::string> args(7, good);
  args.push_back(TempDir() + "/does-not-exist.pkg");
  RunResult r = RunQeb(args);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "InstallPackage: too many packages\n");
  EXPECT_EQ(r.status, 1);
  args.pop_back();
  r = RunQeb(args);
  std::string seven;
  for (int i = 0; i < 7; i++) seven += "\"hi\"\n";
  EXPECT_EQ(r.out, seven);
  EXPECT_EQ(r.status, 0);
  r = RunQeb({good, TempDir() + "/x.pkg", good});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "InstallPackage: can't open package " + TempDir() + "/x.pkg\n");
}

// Objects at 4-byte steps, announced by the root, load and run; so do the
// same objects at 8-byte steps.
TEST(Loader, FourAndEightByteSteps) {
  for (int step : {8, 4}) {
    Fixture f(step);
    EXPECT_EQ(f.At(f.odd) % 8, step == 4 ? 4u : 0u);
    std::string path = WriteFileBytes("steps.pkg", f.bytes);
    RunResult r = RunQeb({path});
    EXPECT_EQ(r.err, "") << step;
    EXPECT_EQ(r.out, "\"hi\"\n") << step;
    EXPECT_EQ(r.status, 0) << step;
  }
}

// Packages built like the real ones (flags bytes with their high bits set,
// magic pointers, many objects) load and run their form's script.
TEST(Loader, LikeRealPackages) {
  for (int step : {8, 4}) {
    std::string path = WriteFileBytes("like-real.pkg", MakeLikeRealPackage(step).bytes);
    RunResult r = RunQeb({path});
    EXPECT_EQ(r.out, kLikeRealOutput) << step;
    EXPECT_EQ(r.err, "") << step;
    EXPECT_EQ(r.status, 0) << step;
  }
}

// The real packages load cleanly; their scripts then send a message their
// form does not define.
TEST(Loader, RealPackages) {
  SKIP_WITHOUT_REAL_PACKAGES();
  for (const char* name : {"Aloha.pkg", "NewtTest11i.pkg"}) {
    std::string path = RealPackagesDir() + "/" + name;
    RunResult r = RunQeb({path});
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "PushFunction: no method _QEBInstallScript\n") << name;
    EXPECT_EQ(r.status, 1) << name;
  }
}
