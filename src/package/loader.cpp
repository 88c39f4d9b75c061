// loader.cpp - loads "package0" files: checks the signature, reads the data
// area into a block of its own, checks that its objects tile it and that
// every pointer lands on an object start, then converts and relocates them
// in place. Loaded objects never move and lie outside the heap, so they are
// read-only.
#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "package/package.h"

Packages gPackages;

namespace {

[[noreturn]] void Malformed(FILE* f) {
  if (f) fclose(f);
  ErrorPrefix("InstallPackage: malformed package: ");
  FatalError(gPackages.loadName);
}

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint32_t BigEndianAt(Addr a) { return Swap32(WordAt(a)); }

// Every read of the header goes through here: the 4 bytes at offset, most
// significant first. A file too short to hold them is malformed.
uint32_t ReadPackageLong(FILE* f, long offset) {
  uint8_t b[4];
  if (fseek(f, offset, SEEK_SET) != 0 || fread(b, 1, 4, f) != 4) Malformed(f);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// ---------------------------------------------------------------------------
// The walk: where the objects of the data area start
// ---------------------------------------------------------------------------

struct Segment {
  uint32_t start, end;  // offsets in the data area
};

// One way of reading the data area: its segments (the whole area, or each
// part) and the step at which objects follow each other.
struct Layout {
  std::vector<Segment> segments;
  uint32_t step;
};

// The object starts of one layout, as a bit per 4-byte offset.
struct Starts {
  std::vector<uint64_t> bits;
  void Set(uint32_t off) { bits[off >> 8] |= uint64_t(1) << ((off >> 2) & 63); }
  bool Has(uint32_t off) const { return (bits[off >> 8] >> ((off >> 2) & 63)) & 1; }
};

// Calls visit(offset) for each object of the layout, whose headers are still
// in file order. Stops and answers false at an object below 12 bytes or
// running past its segment.
template <typename Visit>
bool WalkLayout(Addr base, const Layout& layout, Visit visit) {
  for (const Segment& seg : layout.segments) {
    uint64_t p = seg.start;
    while (p < seg.end) {
      if (seg.end - p < kHeaderSize) return false;
      uint32_t size = BigEndianAt(base + Addr(p)) >> 8;
      if (size < kHeaderSize || size > seg.end - p) return false;
      if (!visit(uint32_t(p))) return false;
      p = seg.start + ((p - seg.start + size + layout.step - 1) & ~uint64_t(layout.step - 1));
    }
  }
  return true;
}

// A stored pointer Ref designates an object start of the data area.
bool PointsToStart(uint32_t stored, uint32_t dirSize, uint32_t length, const Starts& starts) {
  uint32_t off = stored - 1 - dirSize;  // the file offset, then the data offset
  return off < length && (off & 3) == 0 && starts.Has(off);
}

// The whole layout, checked before anything changes: every object fits, and
// every pointer in a slot or class word lands on an object start. A symbol
// (class word the symbol class) must be a binary object holding its hash.
bool CheckLayout(Addr base, uint32_t length, uint32_t dirSize, const Layout& layout) {
  Starts starts;
  starts.bits.assign(length / 256 + 1, 0);
  if (!WalkLayout(base, layout, [&](uint32_t off) {
        starts.Set(off);
        return (off & 3) == 0;
      }))
    return false;
  return WalkLayout(base, layout, [&](uint32_t off) {
    Addr p = base + off;
    uint32_t word = BigEndianAt(p);
    uint32_t kind = word & 0x5F, size = word >> 8;
    if (kind != kKindBinary && kind != kKindArray && kind != kKindFrame) return true;
    uint32_t cls = BigEndianAt(p + 8);
    if (IsPointerRef(cls) && !PointsToStart(cls, dirSize, length, starts)) return false;
    if (cls == kSymbolClass && (kind != kKindBinary || size < kHeaderSize + 4)) return false;
    if (kind == kKindBinary) return true;
    for (uint32_t i = 0, n = (size - kHeaderSize) / 4; i < n; i++) {
      uint32_t slot = BigEndianAt(p + kHeaderSize + 4 * i);
      if (IsPointerRef(slot) && !PointsToStart(slot, dirSize, length, starts)) return false;
    }
    return true;
  });
}

// ---------------------------------------------------------------------------
// Relocation
// ---------------------------------------------------------------------------

// A stored word in host order, a pointer turned from file offset + 1 into
// address + 1.
Ref RelocateRef(uint32_t stored, Addr dataBase, uint32_t dirSize) {
  uint32_t v = Swap32(stored);
  return IsPointerRef(v) ? dataBase + v - dirSize : v;
}

// Converts every object of a checked layout to host order in place.
void RelocatePackage(Addr base, uint32_t dirSize, const Layout& layout) {
  WalkLayout(base, layout, [&](uint32_t off) {
    Addr p = base + off;
    WordAt(p) = Swap32(WordAt(p));
    uint32_t kind = ObjectKind(p);
    if (kind == kKindArray || kind == kKindFrame) {
      for (uint32_t i = 0, n = SlotCount(p); i < n; i++)
        SlotAt(p, i) = RelocateRef(SlotAt(p, i), base, dirSize);
    }
    if (kind == kKindBinary || kind == kKindArray || kind == kKindFrame) {
      ClassWord(p) = RelocateRef(ClassWord(p), base, dirSize);
      if (ClassWord(p) == kSymbolClass) WordAt(p + kHeaderSize) = Swap32(WordAt(p + kHeaderSize));
    }
    return true;
  });
}

// The parts that hold objects, from the part entries in the directory (offset
// from the data area, size, ..., flags at +20 with 1 in bits 1..0 for
// objects). Empty when there is only one part or the table is implausible.
std::vector<Segment> ObjectParts(FILE* f, uint32_t dirSize, uint32_t length) {
  std::vector<Segment> parts;
  if (dirSize < 52) return parts;
  uint32_t numParts = ReadPackageLong(f, 48);
  if (numParts < 2 || numParts > (dirSize - 52) / 32) return parts;
  uint64_t previousEnd = 0;
  for (uint32_t i = 0; i < numParts; i++) {
    long entry = 52 + 32 * long(i);
    uint32_t offset = ReadPackageLong(f, entry), size = ReadPackageLong(f, entry + 4);
    uint32_t flags = ReadPackageLong(f, entry + 20);
    uint64_t end = uint64_t(offset) + size;
    if (offset < previousEnd || end > length || (i == 0 && offset != 0)) return {};
    previousEnd = end;
    if ((flags & 3) == 1 && size > 0) parts.push_back({offset, uint32_t(end)});
  }
  if (parts.empty() || parts[0].start != 0) return {};
  return parts;
}

void VisitScriptFrames() {
  for (int i = 0; i < gPackages.count; i++) AddRoots(&gPackages.records[i].scriptFrame, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// InstallPackage
// ---------------------------------------------------------------------------

void InitPackages() {
  static bool registered = false;
  if (!registered) AddRootProvider(VisitScriptFrames);
  registered = true;
}

void ResetPackages() {
  gPackages = Packages{};
}

void InstallPackage(const char* name) {
  if (gPackages.count >= MaxPackages) FatalError("InstallPackage: too many packages");
  gPackages.loadName = name;
  // A break that cuts an open or a read short (a file that is a pipe) is
  // taken before the failure is reported.
  FILE* f = fopen(name, "rb");
  if (f == nullptr) {
    PollBreak();
    ErrorPrefix("InstallPackage: can't open package ");
    FatalError(name);
  }
  for (const char* sig = "package"; *sig; sig++) {
    if (getc(f) != *sig) {
      PollBreak();
      fclose(f);
      ErrorPrefix("InstallPackage: not a package: ");
      FatalError(name);
    }
  }
  if (getc(f) != '0') {
    fclose(f);
    ErrorPrefix("InstallPackage: not a \"package0\" package: ");
    FatalError(name);
  }
  PollBreak();

  // The block comes from QEB's own address space, whose pages cost nothing
  // until touched, so a size beyond the file's length takes no memory.
  uint32_t packageSize = ReadPackageLong(f, 28);
  Addr block = AllocateBlock(uint64_t(packageSize) + 7);
  if (block == 0) {
    fclose(f);
    ErrorPrefix("InstallPackage: not enough memory for ");
    FatalError(name);
  }
  PackageRecord& rec = gPackages.records[gPackages.count];
  rec.block = block;
  rec.dataBase = AlignUp8(block);
  rec.scriptFrame = kNil;

  uint32_t dirSize = ReadPackageLong(f, 44);
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || uint64_t(st.st_size) < packageSize) Malformed(f);
  // A data area too short for its root object is as malformed as one that
  // ends before it begins.
  if (packageSize < dirSize || packageSize - dirSize < kHeaderSize) Malformed(f);
  uint32_t length = packageSize - dirSize;
  if (fseek(f, long(dirSize), SEEK_SET) != 0 || fread(HostPtr(rec.dataBase), 1, length, f) != length)
    Malformed(f);
  std::vector<Segment> parts = ObjectParts(f, dirSize, length);
  fclose(f);
  PollBreak();

  // The 8-byte walk over the whole data area first; then each object part
  // from its own start; then, when the root announces 4-byte steps (bit 0 of
  // its spare word), the same at 4-byte steps.
  std::vector<Layout> layouts{{{{0, length}}, 8}};
  if (!parts.empty()) layouts.push_back({parts, 8});
  if (BigEndianAt(rec.dataBase + 4) & 1) {
    layouts.push_back({{{0, length}}, 4});
    if (!parts.empty()) layouts.push_back({parts, 4});
  }
  const Layout* chosen = nullptr;
  for (const Layout& layout : layouts) {
    if (CheckLayout(rec.dataBase, length, dirSize, layout)) {
      chosen = &layout;
      break;
    }
    PollBreak();
  }
  if (chosen == nullptr) Malformed(nullptr);
  RelocatePackage(rec.dataBase, dirSize, *chosen);

  rec.dataLength = length;
  gPackages.count++;
  PollBreak();
}
