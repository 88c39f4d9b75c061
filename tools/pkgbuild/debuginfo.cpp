// debuginfo.cpp - encoding and decoding of nsc's line tables.
#include "pkgbuild/debuginfo.h"

namespace pkgbuild {

namespace {

void PutUnsigned(std::vector<uint8_t>* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out->push_back(uint8_t(v));
}

bool GetUnsigned(const uint8_t* p, size_t n, size_t* i, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*i >= n) return false;
    uint8_t b = p[(*i)++];
    *v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> EncodeLineTable(const std::vector<LineEntry>& entries) {
  std::vector<uint8_t> out;
  uint32_t pc = 0;
  int64_t line = 0;
  bool first = true;
  for (const LineEntry& e : entries) {
    if (!first && e.line == line) continue;
    int64_t d = int64_t(e.line) - line;
    PutUnsigned(&out, e.pc - pc);
    PutUnsigned(&out, d >= 0 ? uint64_t(d) << 1 : (uint64_t(-d) << 1) - 1);
    pc = e.pc;
    line = e.line;
    first = false;
  }
  return out;
}

bool DecodeLineTable(const uint8_t* bytes, size_t size, std::vector<LineEntry>* out) {
  out->clear();
  uint64_t pc = 0;
  int64_t line = 0;
  size_t i = 0;
  while (i < size) {
    uint64_t dpc, z;
    if (!GetUnsigned(bytes, size, &i, &dpc) || !GetUnsigned(bytes, size, &i, &z)) return false;
    if (dpc > 0xFFFFFFFFu || z > 0xFFFFFFFFu) return false;
    pc += dpc;
    line += (z & 1) ? -int64_t((z + 1) >> 1) : int64_t(z >> 1);
    if (pc > 0xFFFFFFFFu || line < 0 || line > 0x7FFFFFFF) return false;
    out->push_back({uint32_t(pc), int32_t(line)});
  }
  return true;
}

int32_t LineForPC(const std::vector<LineEntry>& entries, uint32_t pc) {
  int32_t line = 0;
  for (const LineEntry& e : entries) {
    if (e.pc > pc) break;
    line = e.line;
  }
  return line;
}

}  // namespace pkgbuild
