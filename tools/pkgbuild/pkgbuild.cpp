// pkgbuild.cpp - lays out objects as a "package0" file and assembles bytecode.
#include "pkgbuild/pkgbuild.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace pkgbuild {

namespace {

constexpr uint32_t kHeaderEnd = 84;       // fixed header plus one part entry
constexpr uint32_t kMinDirectory = 0x60;  // the data area never starts below this
const char16_t kPackageName[] = u"QEB";   // the directory's variable data

void Put32(std::vector<uint8_t>& out, uint32_t at, uint32_t v) {
  out[at] = uint8_t(v >> 24);
  out[at + 1] = uint8_t(v >> 16);
  out[at + 2] = uint8_t(v >> 8);
  out[at + 3] = uint8_t(v);
}

void Append32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  Put32(out, uint32_t(out.size() - 4), v);
}


uint32_t AlignUp(uint32_t n, uint32_t step) { return (n + step - 1) & ~(step - 1); }

}  // namespace

uint32_t SymbolHash(std::string_view name) {
  uint32_t sum = 0;
  for (unsigned char b : name) {
    if (b == 0) break;
    if (b >= 'a' && b <= 'z') b = uint8_t(b - 0x20);
    sum += b;
  }
  return sum * 0x9E3779B9u;
}

// ---------------------------------------------------------------- objects

Package::Package() {
  Object root{kKindArray};
  root.cls = Value::Nil();
  root.slots.push_back(Value::Nil());  // the part frame, filled in by Bytes
  objects_.push_back(root);
}

Value Package::Add(Object o) {
  objects_.push_back(std::move(o));
  return Value{uint32_t(objects_.size() - 1), true};
}

Value Package::Symbol(std::string_view name) {
  std::string key(name);
  auto it = symbols_.find(key);
  if (it != symbols_.end()) return it->second;
  Object o{kKindBinary};
  o.cls = Value::Raw(kSymbolClass);
  uint32_t h = SymbolHash(name);
  o.bytes = {uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
  o.bytes.insert(o.bytes.end(), name.begin(), name.end());
  o.bytes.push_back(0);
  Value v = Add(std::move(o));
  symbols_[key] = v;
  return v;
}

Value Package::String(std::string_view text, bool terminator) {
  std::u16string units;
  for (unsigned char c : text) units.push_back(char16_t(c));
  return StringUnits(units, terminator);
}

Value Package::StringUnits(const std::u16string& units, bool terminator) {
  std::vector<uint8_t> bytes;
  for (char16_t u : units) {
    bytes.push_back(uint8_t(u >> 8));
    bytes.push_back(uint8_t(u));
  }
  if (terminator) bytes.insert(bytes.end(), {0, 0});
  return Binary(Symbol("String"), bytes);
}

Value Package::Real(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 8; i++) bytes[i] = uint8_t(bits >> (56 - 8 * i));
  return Binary(Symbol("Real"), bytes);
}

Value Package::Binary(Value cls, const std::vector<uint8_t>& bytes, uint8_t flags) {
  Object o{flags};
  o.cls = cls;
  o.bytes = bytes;
  return Add(std::move(o));
}

Value Package::Array(Value cls, const std::vector<Value>& elements, uint8_t flags) {
  Object o{flags};
  o.cls = cls;
  o.slots = elements;
  return Add(std::move(o));
}

Value Package::FrameMap(const std::vector<std::string>& tags, Value supermap, Value flags) {
  std::vector<Value> slots{supermap};
  for (const std::string& t : tags) slots.push_back(Symbol(t));
  return Array(flags, slots);
}

Value Package::Frame(const std::vector<std::pair<std::string, Value>>& slots) {
  std::vector<std::string> tags;
  std::vector<Value> values;
  for (const auto& [tag, v] : slots) {
    tags.push_back(tag);
    values.push_back(v);
  }
  auto it = maps_.find(tags);
  Value map = it != maps_.end() ? it->second : (maps_[tags] = FrameMap(tags));
  return FrameWithMap(map, values);
}

Value Package::FrameWithMap(Value map, const std::vector<Value>& values, uint8_t flags) {
  Object o{flags};
  o.cls = map;
  o.slots = values;
  return Add(std::move(o));
}

Value Package::Function(const FunctionSpec& spec) {
  Value instructions = Binary(Symbol("instructions"), spec.instructions);
  Value literals =
      spec.literals.empty() ? Value::Nil() : Array(Symbol("literals"), spec.literals);
  std::vector<std::pair<std::string, Value>> argSlots{
      {"_nextArgFrame", Value::Nil()}, {"_parent", Value::Nil()}, {"_implementor", Value::Nil()}};
  for (const std::string& a : spec.argNames) argSlots.push_back({a, Value::Nil()});
  for (const std::string& l : spec.localNames) argSlots.push_back({l, Value::Nil()});
  Value argFrame = Frame(argSlots);
  std::vector<std::pair<std::string, Value>> slots{{"class", Symbol("CodeBlock")},
                                                   {"instructions", instructions},
                                                   {"literals", literals},
                                                   {"argFrame", argFrame},
                                                   {"numArgs", Value::Int(spec.numArgs)}};
  if (!(spec.debuggerInfo == Value::Nil())) slots.push_back({"debuggerInfo", spec.debuggerInfo});
  return Frame(slots);
}

Value Package::DebuggerInfo(Value name, Value file, const std::vector<LineEntry>& lines) {
  return Array(Symbol("debuggerInfo"), {name, file, Binary(Symbol("lineTable"), EncodeLineTable(lines))});
}

Value Package::InstallScript(const std::vector<uint8_t>& instructions,
                             const std::vector<Value>& literals,
                             const std::vector<std::string>& locals) {
  FunctionSpec spec;
  spec.instructions = instructions;
  spec.literals = literals;
  spec.numArgs = 2;
  spec.argNames = {"partFrame", "scriptFrame"};
  spec.localNames = locals;
  return Frame({{"devInstallScript", Function(spec)}});
}

Value Package::NativeFunction(const std::vector<uint8_t>& code, const std::vector<std::string>& in,
                              const std::string& out) {
  Value codeObj = Binary(Symbol("code"), code);
  std::vector<Value> types;
  for (const std::string& t : in) types.push_back(Symbol(t));
  Value inArr = Array(Value::Nil(), types);
  return Frame({{"class", Symbol("8086Function")},
                {"code", codeObj},
                {"in", inArr},
                {"out", Symbol(out)}});
}

Value Package::RawObject(uint8_t flags, Value cls, const std::vector<uint8_t>& data) {
  return Binary(cls, data, flags);
}

void Package::SetSlot(Value object, size_t index, Value v) {
  auto& slots = objects_.at(object.bits).slots;
  if (index >= slots.size()) slots.resize(index + 1, Value::Nil());
  slots[index] = v;
}

void Package::SetClass(Value object, Value cls) { objects_.at(object.bits).cls = cls; }

void Package::SetSpare(Value object, uint32_t spare) { objects_.at(object.bits).spare = spare; }

// ---------------------------------------------------------------- the file

std::vector<uint8_t> Package::Bytes(Value partFrame) const {
  const uint32_t nameBytes = uint32_t(sizeof(kPackageName));  // units and the unit 0
  const uint32_t dirSize = std::max(kMinDirectory, AlignUp(kHeaderEnd + nameBytes, 8));
  const uint32_t step = step_ == 4 ? 4 : 8;

  // Place every object: the next multiple of the step after the one before.
  offsets_.assign(objects_.size(), 0);
  uint32_t off = dirSize;
  for (size_t i = 0; i < objects_.size(); i++) {
    const Object& o = objects_[i];
    offsets_[i] = off;
    uint32_t size = 12 + uint32_t(o.bytes.empty() ? 4 * o.slots.size() : o.bytes.size());
    off = dirSize + AlignUp(off + size - dirSize, step);
  }
  const uint32_t total = off;

  auto refOf = [&](Value v) { return v.isObject ? offsets_.at(v.bits) + 1 : v.bits; };

  std::vector<uint8_t> out(dirSize, 0);
  std::memcpy(out.data(), "package0xxxx", 12);
  Put32(out, 12, 0x10000000);          // flags
  Put32(out, 16, 1);                   // version
  Put32(out, 20, 0);                   // copyright: none
  Put32(out, 24, nameBytes);           // name: offset 0, length in bytes
  Put32(out, 28, total);               // package size
  Put32(out, 44, dirSize);             // directory size
  Put32(out, 48, 1);                   // one part
  Put32(out, 52, 0);                   // part offset from the data area
  Put32(out, 56, total - dirSize);     // part size
  Put32(out, 60, total - dirSize);     // part size again
  std::memcpy(out.data() + 64, "form", 4);
  Put32(out, 72, 0x81);                // part flags: NewtonScript objects
  for (size_t i = 0; i + 1 < sizeof(kPackageName) / 2; i++) {
    out[kHeaderEnd + 2 * i] = uint8_t(kPackageName[i] >> 8);
    out[kHeaderEnd + 2 * i + 1] = uint8_t(kPackageName[i]);
  }

  out.reserve(total);
  for (size_t i = 0; i < objects_.size(); i++) {
    const Object& o = objects_[i];
    out.resize(offsets_[i], 0);
    uint32_t size = 12 + uint32_t(o.bytes.empty() ? 4 * o.slots.size() : o.bytes.size());
    uint32_t spare = o.spare;
    if (i == 0 && step == 4) spare |= 1;
    Append32(out, (size << 8) | o.flags);
    Append32(out, spare);
    Append32(out, refOf(o.cls));
    if (!o.bytes.empty()) {
      out.insert(out.end(), o.bytes.begin(), o.bytes.end());
    } else {
      for (size_t s = 0; s < o.slots.size(); s++)
        Append32(out, refOf(i == 0 && s == 0 ? partFrame : o.slots[s]));
    }
  }
  out.resize(total, 0);
  return out;
}

bool Package::WriteFile(const std::string& path, Value partFrame) const {
  std::vector<uint8_t> bytes = Bytes(partFrame);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

uint32_t Package::OffsetOf(Value object) const {
  return object.bits < offsets_.size() ? offsets_[object.bits] : 0;
}

// ---------------------------------------------------------------- assembler

Assembler::Label Assembler::NewLabel() {
  labels_.push_back(-1);
  return Label(labels_.size() - 1);
}

void Assembler::Bind(Label label) { labels_.at(label) = long(code_.size()); }

void Assembler::Emit(Opcode opcode, uint16_t b) {
  if (b <= 6)
    code_.push_back(uint8_t(opcode << 3 | b));
  else
    EmitLong(opcode, b);
}

void Assembler::EmitLong(Opcode opcode, uint16_t b) {
  code_.push_back(uint8_t(opcode << 3 | 7));
  code_.push_back(uint8_t(b >> 8));
  code_.push_back(uint8_t(b));
}

void Assembler::EmitBranch(Opcode opcode, Label target) {
  EmitLong(opcode, 0);
  fixups_.push_back({code_.size() - 2, target});
}

void Assembler::Bytes(const std::vector<uint8_t>& raw) {
  code_.insert(code_.end(), raw.begin(), raw.end());
}

void Assembler::MarkLine(int32_t line) {
  uint32_t pc = uint32_t(code_.size());
  if (!lines_.empty() && lines_.back().line == line) return;
  if (lines_.size() > 1 && lines_.back().pc == pc) {
    lines_.pop_back();
    if (lines_.back().line == line) return;
  }
  lines_.push_back({pc, line});
}

void Assembler::PushRef(uint32_t ref) { Emit(kOpPushConstant, uint16_t(ref)); }

std::vector<uint8_t> Assembler::Finish(bool threadBranches) const {
  std::vector<uint8_t> code = code_;
  std::map<size_t, Label> branchAt;  // an unconditional branch's offset: its label
  if (threadBranches)
    for (const auto& [at, label] : fixups_)
      if (code_[at - 1] == uint8_t(kOpBranch << 3 | 7)) branchAt[at - 1] = label;
  for (const auto& [at, label] : fixups_) {
    long target = labels_.at(label);
    if (target < 0) {
      std::fprintf(stderr, "pkgbuild: branch to an unbound label\n");
      std::abort();
    }
    for (size_t hops = 0; hops < branchAt.size(); hops++) {
      auto next = branchAt.find(size_t(target));
      if (next == branchAt.end() || labels_.at(next->second) < 0) break;
      target = labels_.at(next->second);
    }
    code[at] = uint8_t(target >> 8);
    code[at + 1] = uint8_t(target);
  }
  return code;
}

}  // namespace pkgbuild
