// like_real.cpp - packages shaped like real ones, and where the real ones are.
#include "support/like_real.h"

#include <sys/stat.h>

#include <map>

#include "pkgbuild/pkgbuild.h"

namespace {

using pkgbuild::Assembler;
using pkgbuild::Package;
using pkgbuild::Value;

using Slots = std::vector<std::pair<std::string, Value>>;

constexpr int kChildren = 400;

// Frames whose maps carry the class word real packages give them (0 for
// most, 0x10 for some), one map per set of tags and class.
struct Builder {
  Package pkg;
  std::map<std::pair<std::vector<std::string>, uint32_t>, Value> maps;
  int magic = 0;

  Value Frame(const Slots& slots, uint32_t mapClass = 0) {
    std::vector<std::string> tags;
    std::vector<Value> values;
    for (const auto& [tag, v] : slots) {
      tags.push_back(tag);
      values.push_back(v);
    }
    auto key = std::make_pair(tags, mapClass);
    auto it = maps.find(key);
    Value map = it != maps.end() ? it->second
                                 : (maps[key] = pkg.FrameMap(tags, Value::Nil(), Value::Raw(mapClass)));
    return pkg.FrameWithMap(map, values);
  }
  Value Magic(uint32_t index) {
    magic++;
    return Value::Magic(index);
  }
  Value Bounds(int left, int top, int bottom, int right) {
    return Frame({{"left", Value::Int(left)}, {"top", Value::Int(top)},
                  {"bottom", Value::Int(bottom)}, {"right", Value::Int(right)}});
  }
  // Print(self.title); Print(self.viewBounds.right); Print(self.appSymbol)
  Value FormScript() {
    Assembler a;
    const uint16_t print = 0, title = 1, bounds = 2, right = 3, app = 4;
    a.PushSelf(), a.Push(title), a.GetPath(0), a.Push(print), a.Call(1), a.Pop();
    a.PushSelf(), a.Push(bounds), a.GetPath(0), a.Push(right), a.GetPath(0);
    a.Push(print), a.Call(1), a.Pop();
    a.PushSelf(), a.Push(app), a.GetPath(0), a.Push(print), a.Call(1), a.Return();
    pkgbuild::FunctionSpec spec;
    spec.instructions = a.Finish();
    spec.literals = {pkg.Symbol("Print"), pkg.Symbol("title"), pkg.Symbol("viewBounds"),
                     pkg.Symbol("right"), pkg.Symbol("appSymbol")};
    spec.numArgs = 1;
    spec.argNames = {"scriptFrame"};
    return pkg.Function(spec);
  }
  Value Nothing() {  // a script that returns at once
    Assembler a;
    a.Return();
    pkgbuild::FunctionSpec spec;
    spec.instructions = a.Finish();
    return pkg.Function(spec);
  }
};

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

const char kLikeRealOutput[] = "\"Like real\"\n240\nLikeReal:TEST\n";

LikeRealPackage MakeLikeRealPackage(int step) {
  Builder b;
  b.pkg.SetStep(step);
  Value app = b.pkg.Symbol("LikeReal:TEST");
  std::vector<uint8_t> bits(124);
  for (size_t i = 0; i < bits.size(); i++) bits[i] = uint8_t(i * 7);
  Value icon = b.Frame({{"bits", b.pkg.Binary(b.pkg.Symbol("bits"), bits)},
                        {"mask", b.pkg.Binary(b.pkg.Symbol("mask"), bits)},
                        {"bounds", b.Bounds(0, 0, 27, 24)}});
  std::vector<Value> children;
  for (int i = 0; i < kChildren; i++) {
    // Texts of every length, so that at 4-byte steps objects fall on both halves of 8.
    children.push_back(b.Frame({{"_proto", b.Magic(180 + i % 7)},
                                {"text", b.pkg.String("child " + std::string(i % 5, '*'))},
                                {"viewBounds", b.Bounds(i, 2 * i, 2 * i + 20, i + 100)},
                                {"viewJustify", Value::Int(i)}}));
  }
  Value form = b.Frame({{"title", b.pkg.String("Like real")},
                        {"viewBounds", b.Bounds(0, 0, 200, 240)},
                        {"viewFormat", Value::Int(83951953)},
                        {"_proto", b.Magic(157)},
                        {"debug", b.pkg.String("likeReal")},
                        {"appSymbol", app},
                        {"stepChildren", b.pkg.Array(Value::Nil(), children)},
                        {"_QEBInstallScript", b.FormScript()}},
                       0x10);
  Value part = b.Frame({{"app", app},
                        {"text", b.pkg.String("Like real")},
                        {"icon", icon},
                        {"theForm", form},
                        {"installScript", b.Nothing()},
                        {"removeScript", b.Nothing()}});

  LikeRealPackage out;
  out.bytes = b.pkg.Bytes(part);
  out.magic = b.magic;
  // Every object's flags byte gains its high bit.
  const uint32_t dir = Get32(out.bytes, 44), end = uint32_t(out.bytes.size());
  for (uint32_t p = dir; p < end; out.objects++) {
    out.bytes[p + 3] |= 0x80;
    p = dir + ((p - dir + (Get32(out.bytes, p) >> 8) + step - 1) & ~uint32_t(step - 1));
  }
  return out;
}

std::string RealPackagesDir() {
  std::string dir = std::string(QEB_SHARED_DIR) + "/realpkgs";
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : "";
}
