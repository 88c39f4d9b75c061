// dump.cpp - reads a package file as it lies on disk (big-endian, pointer
// Refs as file offset + 1) and lists it. Every read is bounds-checked
// through Get32/Get8, so a damaged file gives "cannot decode" lines, never a
// read outside the buffer.
#include "nsdump/dump.h"

#include "interp/interp.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace nsdump {

namespace {

// ---------------------------------------------------------------------------
// Names from the single lists
// ---------------------------------------------------------------------------

enum OperandKindD { none, literal, value, count, target, slot, flag, prim, simple, invalid };

struct OpInfo {
  const char* mnemonic;
  OperandKindD operand;
};
const OpInfo kOps[32] = {
#define OPCODE(number, Name, mnemonic, operand) {mnemonic, operand},
#include "interp/opcodes.def"
};
const char* const kSimple[] = {
#define OPCODE(number, Name, mnemonic, operand)
#define SIMPLE(number, Name, mnemonic) mnemonic,
#include "interp/opcodes.def"
};
const char* const kPrims[] = {
#define FQFN(index, Handler, name, operands, inPlace) name,
#include "prims/prims.def"
};
constexpr int kSimpleCount = sizeof(kSimple) / sizeof(kSimple[0]);
constexpr int kPrimCount = sizeof(kPrims) / sizeof(kPrims[0]);

constexpr size_t kHeaderSize = 52;  // the fixed part of a package header

std::string Fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

bool EqualNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// ---------------------------------------------------------------------------
// The file
// ---------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& f) : f_(f) {}

  bool Has(uint64_t at, uint64_t n) const { return at + n <= f_.size(); }
  uint32_t Get32(uint64_t at) const {
    if (!Has(at, 4)) return 0;
    return uint32_t(f_[at]) << 24 | uint32_t(f_[at + 1]) << 16 | uint32_t(f_[at + 2]) << 8 | f_[at + 3];
  }
  uint16_t Get16(uint64_t at) const {
    if (!Has(at, 2)) return 0;
    return uint16_t(f_[at] << 8 | f_[at + 1]);
  }
  uint8_t Get8(uint64_t at) const { return Has(at, 1) ? f_[at] : 0; }
  size_t Size() const { return f_.size(); }

  // An object at a file offset: header fields, when the header fits.
  struct Obj {
    bool valid = false;
    uint32_t at = 0, size = 0, spare = 0, cls = 0;
    uint8_t flags = 0;
    uint8_t Kind() const { return flags & 0x5F; }
    uint32_t DataLen() const { return size >= 12 ? size - 12 : 0; }
    uint32_t Slots() const { return DataLen() / 4; }
  };
  Obj At(uint32_t at) const {
    Obj o;
    if (at < dataStart_ || !Has(at, 12)) return o;
    uint32_t w = Get32(at);
    o.at = at;
    o.size = w >> 8;
    o.flags = uint8_t(w);
    o.spare = Get32(at + 4);
    o.cls = Get32(at + 8);
    o.valid = o.size >= 12 && Has(at, o.size);
    return o;
  }
  Obj Deref(uint32_t ref) const {
    if ((ref & 3) != 1) return {};
    return At(ref - 1);
  }
  uint32_t Slot(const Obj& o, uint32_t i) const { return Get32(o.at + 12 + 4 * uint64_t(i)); }

  bool IsSymbol(const Obj& o) const { return o.valid && o.cls == kSymbolClass && o.DataLen() >= 5; }
  std::string SymbolName(const Obj& o) const {
    std::string s;
    for (uint32_t i = 4; i < o.DataLen(); ++i) {
      uint8_t b = Get8(o.at + 12 + i);
      if (b == 0) break;
      s += char(b);
    }
    return s;
  }
  // The name of the symbol a Ref designates, or "" when it is none.
  std::string SymbolOf(uint32_t ref) const {
    Obj o = Deref(ref);
    return IsSymbol(o) ? SymbolName(o) : "";
  }
  bool ClassIs(const Obj& o, const char* name) const {
    std::string c = SymbolOf(o.cls);
    return !c.empty() && EqualNoCase(c, name);
  }
  bool IsString(const Obj& o) const { return o.valid && o.Kind() == kKindBinary && ClassIs(o, "String"); }
  bool IsReal(const Obj& o) const {
    return o.valid && o.Kind() == kKindBinary && o.DataLen() == 8 && ClassIs(o, "Real");
  }
  double RealOf(const Obj& o) const {
    uint64_t bits = uint64_t(Get32(o.at + 12)) << 32 | Get32(o.at + 16);
    double d;
    memcpy(&d, &bits, 8);
    return d;
  }
  std::string StringText(const Obj& o, size_t limit) const {
    std::string s;
    uint32_t units = o.DataLen() / 2;
    if (units > 0 && Get16(o.at + 12 + 2 * (units - 1)) == 0) --units;
    for (uint32_t i = 0; i < units; ++i) {
      if (s.size() >= limit) {
        s += "...";
        break;
      }
      uint16_t u = Get16(o.at + 12 + 2 * i);
      if (u == '"' || u == '\\') s += '\\', s += char(u);
      else if (u == 13) s += "\\n";
      else if (u == 9) s += "\\t";
      else if (u >= 32 && u < 127) s += char(u);
      else s += Fmt("\\u%04X", u);
    }
    return s;
  }

  // The slot names of a frame, by position (from its map and supermaps);
  // false when the map chain cannot be read.
  bool FrameTags(const Obj& frame, std::vector<std::string>* tags) const {
    std::vector<std::vector<std::string>> levels;
    uint32_t map = frame.cls;
    size_t total = 0;
    for (int guard = 0; guard < 64; ++guard) {
      if (map == kNil) break;
      Obj m = Deref(map);
      if (!m.valid || m.Kind() != kKindArray || m.Slots() < 1) return false;
      std::vector<std::string> names;
      for (uint32_t i = 1; i < m.Slots(); ++i) {
        std::string n = SymbolOf(Slot(m, i));
        names.push_back(n.empty() ? "?" : n);
      }
      total += names.size();
      levels.push_back(names);
      map = Slot(m, 0);
    }
    if (total != frame.Slots()) return false;
    tags->clear();
    for (auto it = levels.rbegin(); it != levels.rend(); ++it)
      tags->insert(tags->end(), it->begin(), it->end());
    return true;
  }
  // A frame's slot by name (own slots only), or NIL.
  uint32_t FrameSlot(const Obj& frame, const char* name) const {
    std::vector<std::string> tags;
    if (!FrameTags(frame, &tags)) return kNil;
    for (size_t i = 0; i < tags.size(); ++i)
      if (EqualNoCase(tags[i], name)) return Slot(frame, uint32_t(i));
    return kNil;
  }

  // A Ref in a short readable form.
  std::string RefText(uint32_t ref) const {
    switch (ref & 3) {
      case 0: return Fmt("%d", int32_t(ref) >> 2);
      case 3: return Fmt("magic %u", ref >> 2);
      case 2:
        if (ref == kNil) return "NIL";
        if (ref == kTrue) return "TRUE";
        if ((ref & 0xF) == 6 && (ref >> 20) == 0) {
          uint32_t code = ref >> 4;
          if (code > 32 && code < 127 && code != '\\') return Fmt("$%c", char(code));
          if (code == 32) return "$ ";
          return Fmt("$\\u%04X", code);
        }
        return Fmt("#%X", ref);
      default: {
        Obj o = Deref(ref);
        if (!o.valid) return Fmt("@%06X (outside the data)", ref - 1);
        if (IsSymbol(o)) return "'" + SymbolName(o);
        if (IsString(o)) return "\"" + StringText(o, 40) + "\"";
        if (IsReal(o)) return Fmt("%.17g", RealOf(o));
        const char* k = o.Kind() == kKindArray ? "array" : o.Kind() == kKindFrame ? "frame"
                        : o.Kind() == kKindBinary ? "binary" : "object";
        return Fmt("@%06X %s", o.at, k);
      }
    }
  }

  uint32_t dataStart_ = 0;

 private:
  const std::vector<uint8_t>& f_;
};

// ---------------------------------------------------------------------------
// Disassembly
// ---------------------------------------------------------------------------

struct Ins {
  size_t at, end;
  uint8_t op;
  uint16_t b;
  bool truncated;
};

// The instructions of a code stream, the last one cut off when its operand is.
std::vector<Ins> Decode(const std::vector<uint8_t>& code) {
  std::vector<Ins> list;
  for (size_t pc = 0; pc < code.size();) {
    Ins in{pc, 0, uint8_t(code[pc] >> 3), uint16_t(code[pc] & 7), false};
    ++pc;
    if (in.b == 7) {
      if (pc + 2 > code.size()) {
        in.truncated = true;
        pc = code.size();
      } else {
        in.b = uint16_t(code[pc] << 8 | code[pc + 1]);
        pc += 2;
      }
    }
    in.end = pc;
    list.push_back(in);
  }
  return list;
}

// The listing; with a line table, a mark "; file:line" before each
// instruction whose line differs from the one before.
std::string DisassembleCode(const std::vector<uint8_t>& code, const std::vector<std::string>& lits,
                            const std::vector<std::string>& slots, const std::string& indent,
                            const FunctionInfo* debug = nullptr) {
  std::vector<Ins> list = Decode(code);
  std::map<uint16_t, int> labels;
  for (const Ins& in : list) {
    OperandKindD k = kOps[in.op].operand;
    if (k == target && !in.truncated) labels[in.b] = 0;
  }
  int n = 0;
  for (auto& [at, id] : labels) id = ++n;
  std::string out;
  int32_t shownLine = -1;
  for (const Ins& in : list) {
    auto lab = labels.find(uint16_t(in.at));
    if (lab != labels.end() && in.at <= 0xFFFF) out += indent + Fmt("L%d:\n", lab->second);
    if (debug) {
      int32_t line = pkgbuild::LineForPC(debug->lines, uint32_t(in.at));
      if (line != shownLine) out += indent + "; " + debug->file + Fmt(":%d\n", line);
      shownLine = line;
    }
    const OpInfo& op = kOps[in.op];
    std::string line = Fmt("%04zX  ", in.at);
    if (in.truncated) {
      out += indent + line + Fmt("%-24s (operand cut off by the end of the code)\n", op.mnemonic);
      continue;
    }
    std::string mn = op.mnemonic, arg, note;
    switch (op.operand) {
      case simple:
        if (in.b < kSimpleCount) mn = kSimple[in.b];
        else mn = Fmt("invalid-simple %u", in.b);
        break;
      case literal:
        arg = Fmt("%u", in.b);
        if (in.b < lits.size()) note = lits[in.b];
        else if (!lits.empty() || in.b > 0) note = "(no such literal)";
        break;
      case value: {
        uint32_t ref = uint32_t(int32_t(int16_t(in.b)));
        arg = Fmt("%u", in.b);
        static const std::vector<uint8_t> kEmpty;
        Reader none(kEmpty);
        note = none.RefText(ref);
        break;
      }
      case target: {
        auto l = labels.find(in.b);
        arg = Fmt("L%d", l->second);
        if (in.b >= code.size()) note = "(beyond the code)";
        break;
      }
      case slot:
        arg = Fmt("%u", in.b);
        if (in.b < slots.size()) note = slots[in.b];
        break;
      case prim:
        arg = Fmt("%u", in.b);
        note = in.b < kPrimCount ? kPrims[in.b] : "(no such primitive)";
        break;
      case invalid:
        mn = Fmt("invalid opcode %u", in.op);
        break;
      default:
        arg = Fmt("%u", in.b);
        break;
    }
    line += Fmt("%-24s", mn.c_str());
    if (!arg.empty()) line += Fmt(" %-6s", arg.c_str());
    if (!note.empty()) line += " " + note;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += indent + line + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------

class Dumper {
 public:
  Dumper(const std::vector<uint8_t>& file, const DumpOptions& options)
      : r_(file), file_(file), options_(options) {}

  std::string Run(bool* ok) {
    if (options_.noLibrary || !options_.function.empty()) {
      // A first pass, unlisted, finds the functions and the objects to leave out.
      quiet_ = true;
      Walk(ok);
      if (options_.noLibrary) HideLibrary();
      quiet_ = false;
      filtered_ = !options_.function.empty();
      out_.clear();
    }
    Walk(ok);
    return out_;
  }

  std::vector<FunctionInfo> TakeFunctions(bool* ok) {
    quiet_ = true;
    Walk(ok);
    return std::move(functions_);
  }

 private:
  void Walk(bool* ok) {
    *ok = true;
    ok_ = ok;
    functions_.clear();
    roots_.clear();
    if (!r_.Has(0, kHeaderSize)) {
      Line("cannot decode: the file is %zu bytes, shorter than a package header", r_.Size());
      *ok = false;
      return;
    }
    std::string sig(reinterpret_cast<const char*>(file_.data()), 8);
    for (char& c : sig)
      if (c < 32 || c > 126) c = '?';
    uint32_t size = r_.Get32(28), dir = r_.Get32(44), parts = r_.Get32(48);
    Line("header");
    Line("  signature   %s", sig.c_str());
    Line("  type        %s", FourCC(8).c_str());
    Line("  flags       0x%08X", r_.Get32(12));
    Line("  version     %u", r_.Get32(16));
    uint32_t varStart = 52 + 32 * std::min<uint32_t>(parts, 1000);
    Line("  copyright   %s", InfoText(varStart, r_.Get32(20)).c_str());
    Line("  name        %s", InfoText(varStart, r_.Get32(24)).c_str());
    Line("  size        %u%s", size, size == r_.Size() ? "" : Fmt(" (the file has %zu bytes)", r_.Size()).c_str());
    Line("  date        0x%08X", r_.Get32(32));
    Line("  directory   %u", dir);
    Line("  parts       %u", parts);
    if (sig.compare(0, 7, "package") != 0) {
      Line("cannot decode: not a package");
      *ok = false;
      return;
    }
    if (parts > 32 || !r_.Has(52, 32 * uint64_t(parts))) {
      Line("cannot decode: %u part entries do not fit the file", parts);
      *ok = false;
      return;
    }
    r_.dataStart_ = dir;
    for (uint32_t p = 0; p < parts; ++p) {
      uint32_t e = 52 + 32 * p;
      uint32_t off = r_.Get32(e), psize = r_.Get32(e + 4), pflags = r_.Get32(e + 20);
      Line("part %u: offset %u, size %u, type %s, flags 0x%X, info %s", p, off, psize,
           FourCC(e + 12).c_str(), pflags, InfoText(varStart, r_.Get32(e + 24)).c_str());
      if ((pflags & 3) != 1) {
        Line("  not NewtonScript objects: not decoded");
        continue;
      }
      uint64_t start = uint64_t(dir) + off, end = start + psize;
      if (end > r_.Size()) {
        Line("  cannot decode: the part runs past the end of the file; listing what fits");
        *ok = false;
        end = r_.Size();
      }
      Objects(uint32_t(start), uint32_t(end));
    }
  }

  void Line(const char* f, ...) {
    if (quiet_ || (filtered_ && !inWanted_)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    out_ += buf;
    out_ += '\n';
  }

  std::string FourCC(uint32_t at) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
      char c = char(r_.Get8(at + i));
      s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
  }

  // An info reference: 16-bit offset into the directory's variable data, 16-bit length.
  std::string InfoText(uint32_t varStart, uint32_t ref) {
    uint32_t off = ref >> 16, len = ref & 0xFFFF;
    if (len == 0) return "(none)";
    uint64_t at = uint64_t(varStart) + off;
    if (!r_.Has(at, len)) return "(outside the file)";
    std::string s = "\"";
    for (uint32_t i = 0; i + 1 < len; i += 2) {
      uint16_t u = r_.Get16(at + i);
      if (u == 0) break;
      s += (u >= 32 && u < 127) ? char(u) : '?';
    }
    return s + "\"";
  }

  void Objects(uint32_t start, uint32_t end) {
    Reader::Obj root = r_.At(start);
    uint32_t step = (root.valid && (root.spare & 1)) ? 4 : 8;
    Line("objects (at %u-byte steps)", step);
    if (root.valid) roots_.push_back(start);
    uint32_t p = start, n = 0;
    while (p < end) {
      Reader::Obj o = r_.At(p);
      if (!o.valid || uint64_t(p) + o.size > end) {
        Line("%06X  cannot decode: object header 0x%08X does not give a size that fits", p, r_.Get32(p));
        *ok_ = false;
        return;
      }
      if (!hidden_.count(p)) {
        Object(o);
        ++n;
      }
      uint64_t next = (uint64_t(p) + o.size - start + step - 1) / step * step + start;
      p = uint32_t(next);
    }
    if (hidden_.empty()) Line("%u objects", n);
    else Line("%u objects, and %zu of the library left out", n, hidden_.size());
  }

  void Object(const Reader::Obj& o) {
    uint8_t k = o.Kind();
    std::string flags = (o.flags & 0x80) || (o.flags & 0x20) ? Fmt(" flags 0x%02X", o.flags) : "";
    if (k == kKindBinary) {
      if (o.cls == kSymbolClass) {
        Line("%06X  symbol   '%s  hash 0x%08X", o.at, r_.SymbolName(o).c_str(), r_.Get32(o.at + 12));
      } else if (r_.IsString(o)) {
        Line("%06X  string   \"%s\"", o.at, r_.StringText(o, 200).c_str());
      } else if (r_.IsReal(o)) {
        Line("%06X  real     %.17g", o.at, r_.RealOf(o));
      } else {
        Line("%06X  binary   class %s, %u bytes%s", o.at, r_.RefText(o.cls).c_str(), o.DataLen(), flags.c_str());
        std::string hex;
        for (uint32_t i = 0; i < o.DataLen() && i < 32; ++i) hex += Fmt("%02X ", r_.Get8(o.at + 12 + i));
        if (o.DataLen() > 32) hex += "...";
        if (!hex.empty()) Line("        %s", hex.c_str());
      }
      return;
    }
    if (k == kKindArray) {
      Line("%06X  array    class %s, %u slot%s%s", o.at, r_.RefText(o.cls).c_str(), o.Slots(),
           o.Slots() == 1 ? "" : "s", flags.c_str());
      for (uint32_t i = 0; i < o.Slots(); ++i)
        Line("        [%u] %s", i, r_.RefText(r_.Slot(o, i)).c_str());
      return;
    }
    if (k == kKindFrame) {
      std::vector<std::string> tags;
      bool named = r_.FrameTags(o, &tags);
      std::string cls = named ? r_.SymbolOf(r_.FrameSlot(o, "class")) : "";
      bool isFunction = !cls.empty() && EqualNoCase(cls, "CodeBlock");
      bool wanted = options_.function.empty() ||
                    (isFunction && EqualNoCase(DebugName(o), options_.function.c_str()));
      inWanted_ = wanted;
      Line("%06X  frame    map %s, %u slot%s%s%s", o.at, r_.RefText(o.cls).c_str(), o.Slots(),
           o.Slots() == 1 ? "" : "s", flags.c_str(),
           named ? "" : " (cannot decode the slot names from the map)");
      for (uint32_t i = 0; i < o.Slots(); ++i)
        Line("        %s: %s", named ? tags[i].c_str() : Fmt("[%u]", i).c_str(),
             r_.RefText(r_.Slot(o, i)).c_str());
      if (isFunction) Function(o);
      inWanted_ = false;
      return;
    }
    Line("%06X  object of no known kind, flags 0x%02X, %u bytes", o.at, o.flags, o.size);
  }

  // The debuggerInfo of a function frame: [name string, file string, line
  // table binary]; false when it has none or it cannot be decoded.
  bool ReadDebugInfo(const Reader::Obj& f, FunctionInfo* info) {
    uint32_t ref = r_.FrameSlot(f, "debuggerInfo");
    if (ref == kNil) return false;
    Reader::Obj d = r_.Deref(ref);
    if (!d.valid || d.Kind() != kKindArray || d.Slots() < 3) return false;
    Reader::Obj name = r_.Deref(r_.Slot(d, 0)), file = r_.Deref(r_.Slot(d, 1)),
                table = r_.Deref(r_.Slot(d, 2));
    if (!r_.IsString(name) || !r_.IsString(file) || !table.valid || table.Kind() != kKindBinary) return false;
    info->name = r_.StringText(name, 200);
    info->file = r_.StringText(file, 200);
    return pkgbuild::DecodeLineTable(file_.data() + table.at + 12, table.DataLen(), &info->lines);
  }
  std::string DebugName(const Reader::Obj& f) {
    FunctionInfo info;
    return ReadDebugInfo(f, &info) ? info.name : "";
  }

  // A function object: slot 1 the instructions, 2 the literals, 3 the
  // argument frame, 4 the number of arguments; its debuggerInfo by name.
  void Function(const Reader::Obj& f) {
    if (f.Slots() < 5) {
      Line("        cannot decode the function: fewer than 5 slots");
      return;
    }
    Reader::Obj code = r_.Deref(r_.Slot(f, 1));
    if (!code.valid || code.Kind() != kKindBinary) {
      Line("        cannot decode the function: its instructions are not a binary object");
      return;
    }
    FunctionInfo info;
    info.at = f.at;
    info.code.assign(file_.begin() + code.at + 12, file_.begin() + code.at + 12 + code.DataLen());
    bool hasInfo = r_.FrameSlot(f, "debuggerInfo") != kNil;
    info.hasDebugInfo = hasInfo && ReadDebugInfo(f, &info);
    if (hasInfo && !info.hasDebugInfo) Line("        (its debuggerInfo cannot be decoded)");
    std::vector<std::string> lits, slots;
    Reader::Obj l = r_.Deref(r_.Slot(f, 2));
    if (l.valid && l.Kind() == kKindArray)
      for (uint32_t i = 0; i < l.Slots(); ++i) {
        lits.push_back(r_.RefText(r_.Slot(l, i)));
        info.symbols.push_back(r_.SymbolOf(r_.Slot(l, i)));
      }
    Reader::Obj a = r_.Deref(r_.Slot(f, 3));
    if (a.valid && a.Kind() == kKindFrame) r_.FrameTags(a, &slots);
    std::string nargs = r_.RefText(r_.Slot(f, 4));
    if (info.hasDebugInfo) {
      Line("        function %s at %s:%d, of %s arguments, %u bytes of code:", info.name.c_str(),
           info.file.c_str(), info.lines.empty() ? 0 : info.lines[0].line, nargs.c_str(), code.DataLen());
    } else {
      Line("        function of %s arguments, %u bytes of code:", nargs.c_str(), code.DataLen());
    }
    if (!quiet_ && (!filtered_ || inWanted_)) out_ += DisassembleCode(info.code, lits, slots, "          ", info.hasDebugInfo ? &info : nullptr);
    functions_.push_back(std::move(info));
  }

  // The Refs an object holds: its class, and the slots of an array or frame.
  std::vector<uint32_t> Children(const Reader::Obj& o) {
    std::vector<uint32_t> refs{o.cls};
    if (o.Kind() == kKindArray || o.Kind() == kKindFrame)
      for (uint32_t i = 0; i < o.Slots(); ++i) refs.push_back(r_.Slot(o, i));
    return refs;
  }

  // Marks what is reachable from the given objects, not going into stops.
  void Reach(std::vector<uint32_t> todo, const std::set<uint32_t>& stops, std::set<uint32_t>* seen) {
    while (!todo.empty()) {
      uint32_t at = todo.back();
      todo.pop_back();
      if (stops.count(at) || !seen->insert(at).second) continue;
      for (uint32_t ref : Children(r_.At(at))) {
        Reader::Obj c = r_.Deref(ref);
        if (c.valid) todo.push_back(c.at);
      }
    }
  }

  // The library functions and what only they reach.
  void HideLibrary() {
    std::set<uint32_t> library, kept, theirs;
    for (const FunctionInfo& f : functions_)
      if (f.hasDebugInfo && f.Library()) library.insert(f.at);
    Reach(roots_, library, &kept);
    Reach(std::vector<uint32_t>(library.begin(), library.end()), {}, &theirs);
    for (uint32_t at : theirs)
      if (!kept.count(at)) hidden_.insert(at);
  }

  Reader r_;
  const std::vector<uint8_t>& file_;
  DumpOptions options_;
  std::string out_;
  bool* ok_ = nullptr;
  bool quiet_ = false;     // nothing listed (a pass that only looks)
  bool filtered_ = false;  // only the wanted functions listed
  bool inWanted_ = false;  // within the frame of a wanted function
  std::vector<FunctionInfo> functions_;
  std::vector<uint32_t> roots_;  // the first object of each part
  std::set<uint32_t> hidden_;
};

}  // namespace

std::string DumpPackage(const std::vector<uint8_t>& file, bool* ok, const DumpOptions& options) {
  Dumper d(file, options);
  return d.Run(ok);
}

bool IsPackage(const std::vector<uint8_t>& file) {
  return file.size() >= kHeaderSize && std::memcmp(file.data(), "package", 7) == 0;
}

std::vector<FunctionInfo> Functions(const std::vector<uint8_t>& file) {
  bool ok;
  Dumper d(file, {});
  return d.TakeFunctions(&ok);
}

CallSite CallSiteAt(const FunctionInfo& f, uint32_t pc) {
  CallSite site;
  std::vector<Ins> list = Decode(f.code);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].truncated || list[i].end != pc) continue;
    site.op = list[i].op;
    if (i > 0 && list[i - 1].op == kOpPush && list[i - 1].b < f.symbols.size()) site.name = f.symbols[list[i - 1].b];
    break;
  }
  return site;
}

std::string Disassemble(const std::vector<uint8_t>& code, const std::vector<std::string>& literals,
                        const std::vector<std::string>& slotNames) {
  return DisassembleCode(code, literals, slotNames, "");
}

}  // namespace nsdump
