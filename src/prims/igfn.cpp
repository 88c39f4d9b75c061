// igfn.cpp - the built-in global functions: the table searched by name,
// CallIgfn, and every handler. A handler finds its arguments in gPrims.igfnArgs
// (a collector root, NIL between calls) and returns its result or NoResult.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include "interp/interp.h"
#include "print/print.h"
#include "prims/prims.h"

Primitives gPrims;

namespace {

struct IgfnEntry {
  const char* name;
  Ref (*handler)();
  uint16_t argCount;
};
constexpr IgfnEntry IgfnTable[] = {
#define IGFN(name, args, Handler) {name, Handler, args},
#include "prims/prims.def"
};

// Every row's arguments fit in gPrims.igfnArgs (CallIgfn copies at most three).
constexpr bool ArgumentsFit() {
  for (const IgfnEntry& row : IgfnTable)
    if (row.argCount > 3) return false;
  return true;
}
static_assert(ArgumentsFit() && sizeof(Primitives::igfnArgs) == 3 * sizeof(Ref));

SymbolCache sFrame{"frame"};
SymbolCache sArray{"array"};
SymbolCache sBinary{"binary"};
SymbolCache sImmediate{"immediate"};

inline Ref Bool(bool b) { return b ? kTrue : kNil; }
inline char Fold(char c) { return static_cast<unsigned char>(c - 'a') < 26 ? static_cast<char>(c - 0x20) : c; }

void VisitIgfnArgs() { AddRoots(gPrims.igfnArgs, uint32_t(std::size(gPrims.igfnArgs))); }

// The length of a symbol's name, never read past the symbol object's own
// bytes.
size_t SymbolNameLength(Ref sym) {
  uint32_t length = ObjectLength(RefToAddress(sym));
  return length <= 4 ? 0 : strnlen(SymbolNameText(sym), length - 4);
}

std::string SymbolName(Ref sym) { return std::string(SymbolNameText(sym), SymbolNameLength(sym)); }

}  // namespace

void InitPrims() { AddRootProvider(VisitIgfnArgs); }

void ResetPrims() {
  gPrims = Primitives{};
}

// Whether a row's name equals a symbol's name ignoring ASCII case: the text
// up to its zero byte, or all limit bytes the symbol holds when none ends it.
static bool NameMatches(const char* row, const char* text, size_t limit) {
  size_t i = 0;
  for (; row[i] != 0; i++)
    if (i >= limit || (row[i] != text[i] && Fold(row[i]) != Fold(text[i]))) return false;
  return i == limit || text[i] == 0;
}

// The rows by the hash of their names, for the common case of a symbol
// whose hash word is right; a miss falls back to the search in table order.
// Names in the table are unique ignoring case, so either way finds the row.
struct HashSlot {
  uint32_t hash;
  const IgfnEntry* entry;
};
constexpr uint32_t kHashSlots = 64;
static HashSlot gByHash[kHashSlots];
static bool gHashBuilt = false;

static void BuildHashIndex() {
  for (const IgfnEntry& row : IgfnTable) {
    uint32_t h = SymbolHash(row.name);
    uint32_t i = h % kHashSlots;
    while (gByHash[i].entry != nullptr) i = (i + 1) % kHashSlots;
    gByHash[i] = {h, &row};
  }
  gHashBuilt = true;
}

static const IgfnEntry* FindByHash(uint32_t h, const char* text, size_t limit) {
  for (uint32_t i = h % kHashSlots; gByHash[i].entry != nullptr; i = (i + 1) % kHashSlots)
    if (gByHash[i].hash == h && NameMatches(gByHash[i].entry->name, text, limit)) return gByHash[i].entry;
  return nullptr;
}

// The first row whose name equals the symbol's ignoring case, or null.
static const IgfnEntry* FindEntry(Ref name) {
  if (!gHashBuilt) BuildHashIndex();
  uint32_t dataLength = ObjectLength(RefToAddress(name));
  const char* text = SymbolNameText(name);
  size_t limit = dataLength > 4 ? dataLength - 4 : 0;
  const IgfnEntry* entry = dataLength >= 4 ? FindByHash(SymbolHashWord(name), text, limit) : nullptr;
  if (entry == nullptr) {
    for (const IgfnEntry& row : IgfnTable) {
      if (NameMatches(row.name, text, limit)) return &row;
    }
  }
  return entry;
}

// The rows last found for symbols, by Ref: the bytes of a symbol do not
// change while the symbol epoch holds.
struct FoundEntry {
  Ref name = 0;
  uint32_t epoch = 0;
  const IgfnEntry* entry = nullptr;
};
static FoundEntry gFound[16];

// FindEntry's answer, remembered.
static const IgfnEntry* FoundEntryFor(Ref name) {
  FoundEntry& found = gFound[(name >> 3) & 15];
  if (kFastPaths && found.name == name && found.epoch == gObject.symbolEpoch) {
    if (kCheckFastPaths && found.entry != FindEntry(name)) FastPathDiffers("built-in by name");
    return found.entry;
  }
  const IgfnEntry* entry = FindEntry(name);
  if (entry != nullptr) found = FoundEntry{name, gObject.symbolEpoch, entry};
  return entry;
}

// Serves a global function that functions does not hold: the first row whose
// name equals the symbol's ignoring case, with its exact argument count.
void CallIgfn(Ref name, uint16_t argCount) {
  const IgfnEntry* entry = FoundEntryFor(name);
  if (entry == nullptr) {
    ErrorPrefix("CallIgfn: no built-in global function: ");
    FatalError(SymbolName(name).c_str());
  }
  if (argCount != entry->argCount) {
    ErrorPrefix("CallIgfn: wrong number of parameters for ");
    FatalError(SymbolName(name).c_str());
  }
  if (gObject.refStack.top - argCount < -1)  // too few Refs: the pops fail at the stack's bottom
    for (int i = argCount - 1; i >= 0; i--) gPrims.igfnArgs[i] = PopRef();
  RunIgfn(entry->handler, argCount);
}

IgfnHandler IgfnFor(Ref name, uint16_t argCount) {
  const IgfnEntry* entry = FoundEntryFor(name);
  return entry != nullptr && entry->argCount == argCount ? entry->handler : nullptr;
}

// ---------------------------------------------------------------------------
// Integers, characters and reals
// ---------------------------------------------------------------------------

// The shift count is the low 16 bits of b, unsigned; 32 or more shifts every
// bit out.
Ref IgfnShl() {
  Ref a = gPrims.igfnArgs[0], b = gPrims.igfnArgs[1];
  if (!IsInteger(a) || !IsInteger(b)) FatalError("IgfnShl: << only takes integers");
  uint32_t count = static_cast<uint32_t>(RefToInt(b)) & 0xFFFF;
  uint32_t v = static_cast<uint32_t>(RefToInt(a));
  return IntToRef(static_cast<int32_t>(count >= 32 ? 0 : v << count));
}

Ref IgfnShr() {
  Ref a = gPrims.igfnArgs[0], b = gPrims.igfnArgs[1];
  if (!IsInteger(a) || !IsInteger(b)) FatalError("IgfnShr: >> only takes integers");
  uint32_t count = static_cast<uint32_t>(RefToInt(b)) & 0xFFFF;
  int32_t v = RefToInt(a);
  return IntToRef(count >= 32 ? (v < 0 ? -1 : 0) : v >> count);
}

Ref IgfnBNot() {
  PushRef(gPrims.igfnArgs[0]);
  return FqfnBitNot();
}

Ref IgfnChr() {
  if (!IsInteger(gPrims.igfnArgs[0])) FatalError("IgfnChr: expected an integer");
  return MakeChar(static_cast<uint32_t>(RefToInt(gPrims.igfnArgs[0])) & 0xFFFF);
}

Ref IgfnOrd() {
  if (!IsChar(gPrims.igfnArgs[0])) FatalError("IgfnOrd: expected a character");
  return IntToRef(static_cast<int32_t>(CharCode(gPrims.igfnArgs[0])));
}

// Floor of a real as a 32-bit integer: NaN and magnitudes of 2^31 or more
// become -2147483648, tested before the conversion.
Ref IgfnFloor() {
  Ref a = gPrims.igfnArgs[0];
  if (IsInteger(a)) return a;
  if (!IsReal(a)) FatalError("IgfnFloor: parameter must be real or integer");
  double f = std::floor(RealValue(a));
  int32_t n = INT32_MIN;
  if (f > -2147483648.0 && f < 2147483648.0) n = static_cast<int32_t>(f);
  return IntToRef(n);
}

Ref IgfnReal() {
  if (!IsInteger(gPrims.igfnArgs[0])) FatalError("IgfnReal: parameter must be integer");
  return MakeReal(static_cast<double>(RefToInt(gPrims.igfnArgs[0])));
}

Ref IgfnNegate() {
  Ref a = gPrims.igfnArgs[0];
  if (IsInteger(a)) return 0u - a;  // wraps in 30 bits: -(-536870912) is itself
  if (!IsReal(a)) FatalError("IgfnNegate: expected real or integer");
  double d = RealValue(a);
  return MakeReal(d == 0.0 ? 0.0 : -d);
}

// The remainder with the quotient truncated toward zero: the sign of a.
Ref IgfnMod() {
  Ref a = gPrims.igfnArgs[0], b = gPrims.igfnArgs[1];
  if (!IsInteger(a) || !IsInteger(b)) FatalError("IgfnMod: mod only takes integers");
  if (b == 0) FatalError("IgfnMod: division by zero");
  return IntToRef(RefToInt(a) % RefToInt(b));
}

// ---------------------------------------------------------------------------
// Bytes of binary objects, lengths
// ---------------------------------------------------------------------------

Ref IgfnExtractByte() {
  Ref a = gPrims.igfnArgs[0], b = gPrims.igfnArgs[1];
  if (!IsBinary(a)) FatalError("IgfnExtractByte: must be a binary object");
  if (!IsInteger(b)) FatalError("IgfnExtractByte: offset must be an integer");
  int32_t offset = RefToInt(b);
  Addr p = RefToAddress(a);
  if (offset < 0 || static_cast<uint32_t>(offset) >= ObjectLength(p))
    FatalError("IgfnExtractByte: offset out of bounds");
  return IntToRef(ObjectData(p)[offset]);
}

Ref IgfnStuffByte() {
  Ref a = gPrims.igfnArgs[0], b = gPrims.igfnArgs[1], d = gPrims.igfnArgs[2];
  if (!IsBinary(a)) FatalError("IgfnStuffByte: must be a binary object");
  if (!IsInteger(b) || !IsInteger(d)) FatalError("IgfnStuffByte: offset and data must be integers");
  if (IsReadOnly(a)) FatalError("IgfnStuffByte: read-only");
  int32_t offset = RefToInt(b);
  Addr p = RefToAddress(a);
  if (offset < 0 || static_cast<uint32_t>(offset) >= ObjectLength(p))
    FatalError("IgfnStuffByte: offset out of bounds");
  ObjectData(p)[offset] = static_cast<uint8_t>(RefToInt(d));
  if (ClassWord(p) == kSymbolClass) NoteSymbolsChanged();
  return kNil;
}

Ref IgfnStrLen() {
  Ref a = gPrims.igfnArgs[0];
  if (!IsString(a)) FatalError("IgfnStrLen: not a string");
  return IntToRef(static_cast<int32_t>(StringLength(a)));
}

// Resizes p, refreshing the running activation's view only where it may
// cover p: p is its instructions or its literals (an argument frame is no
// array or binary object). Out of the view, the heap's newest binary object
// (the Stringer's result as it grows) is resized inline.
__attribute__((always_inline)) static inline void ResizeInView(Addr p, uint32_t length) {
  const uint8_t* data = ObjectData(p);
  if (data == gInterp.loopCache.code || data == reinterpret_cast<const uint8_t*>(gInterp.loopCache.literals))
    ResizeObject(p, length);
  else if (!ResizeNewestInPlace(p, length))
    ResizeObjectOutOfView(p, length);
}

// In the checking builds: a resize that refreshed nothing left the running
// activation's view as a refresh makes it.
static void CheckViewAfterResize() {
  LoopCache before = gInterp.loopCache;
  RefreshCachedPointers();
  const LoopCache& now = gInterp.loopCache;
  if (!SameFunctionObjects(before, now) || before.args != now.args || before.argCount != now.argCount)
    FastPathDiffers("resize of the heap's last object");
}

// A binary object is resized in bytes, an array in elements; the new part
// is zero bytes or NIL. An array cannot pass 4194300 elements, the most that
// the header's 24-bit size holds.
Ref IgfnSetLength() {
  Ref a = gPrims.igfnArgs[0], b = gPrims.igfnArgs[1];
  if (!IsPointerRef(a)) FatalError("IgfnSetLength: can't resize immediate");
  if (IsReadOnly(a)) FatalError("IgfnSetLength: read-only");
  if (!IsInteger(b)) FatalError("IgfnSetLength: length must be an integer");
  int32_t n = RefToInt(b);
  if (n < 0 || static_cast<uint32_t>(n) > kMaxDataLength)
    FatalError("IgfnSetLength: length must be from 0 to 16777203 bytes");
  uint32_t length = static_cast<uint32_t>(n);
  Addr p = RefToAddress(a);
  switch (ObjectKind(p)) {
    case kKindBinary: {
      uint32_t old = ObjectLength(p);
      bool symbol = ClassWord(p) == kSymbolClass;
      ResizeInView(p, length);  // gPrims.igfnArgs keeps a's Ref current
      p = RefToAddress(gPrims.igfnArgs[0]);
      if (length > old) memset(ObjectData(p) + old, 0, length - old);
      if (symbol) NoteSymbolsChanged();
      break;
    }
    case kKindArray: {
      if (length > kMaxDataLength / 4)
        FatalError("IgfnSetLength: length must be from 0 to 4194300 elements");
      uint32_t old = SlotCount(p);
      ResizeInView(p, 4 * length);
      p = RefToAddress(gPrims.igfnArgs[0]);
      for (uint32_t i = old; i < length; i++) SlotAt(p, i) = kNil;
      NoteArrayWritten(gPrims.igfnArgs[0]);
      break;
    }
    default:
      FatalError("IgfnSetLength: object must be array or binary object");
  }
  if (kCheckFastPaths) CheckViewAfterResize();
  return gPrims.igfnArgs[0];
}

// ---------------------------------------------------------------------------
// Slots, variables, symbols
// ---------------------------------------------------------------------------

Ref IgfnGetSlot() {
  if (!IsFrame(gPrims.igfnArgs[0])) FatalError("IgfnGetSlot: object is not a frame");
  if (!IsSymbol(gPrims.igfnArgs[1])) FatalError("IgfnGetSlot: slot name is not a symbol");
  return FindSlot(gPrims.igfnArgs[0], gPrims.igfnArgs[1]);
}

Ref IgfnHasSlot() {
  IgfnGetSlot();
  return Bool(gObject.slotFound);
}

Ref IgfnGetVariable() {
  if (!IsFrame(gPrims.igfnArgs[0])) FatalError("IgfnGetVariable: object is not a frame");
  if (!IsSymbol(gPrims.igfnArgs[1])) FatalError("IgfnGetVariable: slot name is not a symbol");
  return FindVariable(gPrims.igfnArgs[0], gPrims.igfnArgs[1]);
}

Ref IgfnHasVariable() {
  IgfnGetVariable();
  return Bool(gObject.slotFound);
}

Ref IgfnIntern() {
  Ref a = gPrims.igfnArgs[0];
  if (!IsString(a)) FatalError("IgfnIntern: expected a string");
  uint32_t count = StringLength(a);
  if (count > 254) FatalError("IgfnIntern: string must be 254 or less characters long");
  char text[256];
  StringToText(a, text, count);
  return MakeSymbol(text);
}

Ref Igfn_SymbolName() {
  if (!IsSymbol(gPrims.igfnArgs[0])) FatalError("Igfn_SymbolName: not a symbol");
  // MakeStringN copies a name inside the heap before it allocates
  return MakeStringN(SymbolNameText(gPrims.igfnArgs[0]), SymbolNameLength(gPrims.igfnArgs[0]));
}

Ref Igfn_RealNumberStr() {
  if (!IsReal(gPrims.igfnArgs[0])) FatalError("Igfn_RealNumberStr: not a real");
  return MakeString(RealToText(gPrims.igfnArgs[0]));
}

Ref IgfnIsReadOnly() { return Bool(IsReadOnly(gPrims.igfnArgs[0])); }

Ref IgfnPrimClassOf() {
  Ref a = gPrims.igfnArgs[0];
  if (IsFrame(a)) return CachedSymbol(sFrame);
  if (IsArray(a)) return CachedSymbol(sArray);
  if (IsBinary(a)) return CachedSymbol(sBinary);
  return CachedSymbol(sImmediate);
}

Ref IgfnReplaceObject() {
  if (!IsPointerRef(gPrims.igfnArgs[0]) || !IsPointerRef(gPrims.igfnArgs[1]))
    FatalError("IgfnReplaceObject: can't replace immediates");
  ReplaceReference(gPrims.igfnArgs[0], gPrims.igfnArgs[1]);
  return kNil;
}

// ---------------------------------------------------------------------------
// Calls: Apply and Perform push the call and let the loop run it
// ---------------------------------------------------------------------------

Ref IgfnApply() {
  if (!IsArray(gPrims.igfnArgs[1])) FatalError("IgfnApply: expected an array");
  uint32_t n = SlotCount(RefToAddress(gPrims.igfnArgs[1]));
  for (uint32_t i = 0; i < n; i++) PushRef(GetArrayElement(gPrims.igfnArgs[1], i));
  PushRef(gPrims.igfnArgs[0]);
  PushFunction(kInvoke, static_cast<uint16_t>(n));
  return NoResult;
}

Ref IgfnPerform() {
  if (!IsArray(gPrims.igfnArgs[2])) FatalError("IgfnPerform: expected an array");
  uint32_t n = SlotCount(RefToAddress(gPrims.igfnArgs[2]));
  for (uint32_t i = 0; i < n; i++) PushRef(GetArrayElement(gPrims.igfnArgs[2], i));
  PushRef(gPrims.igfnArgs[0]);
  PushRef(gPrims.igfnArgs[1]);
  PushFunction(kSend, static_cast<uint16_t>(n));
  return NoResult;
}

// ---------------------------------------------------------------------------
// The console
// ---------------------------------------------------------------------------

Ref IgfnPrint() {
  PollBreak();
  PrintObject(gPrims.igfnArgs[0], stdout, true);
  putc_unlocked('\n', stdout);
  return kNil;
}

Ref IgfnWrite() {
  PollBreak();
  PrintObject(gPrims.igfnArgs[0], stdout, false);
  return kNil;
}

// The next byte of the script input, read as text: a newline comes back as
// code 13, the end of input as NIL. A read cut short by a signal is retried
// after the break test.
Ref Igfn_GetChar() {
  fflush(stdout);  // a prompt written before the read shows first
  for (;;) {
    PollBreak();
    int c = getc(stdin);
    if (c != EOF) return MakeChar(c == '\n' ? 13 : static_cast<uint32_t>(c));
    if (ferror(stdin) && errno == EINTR) {
      clearerr(stdin);
      continue;
    }
    return kNil;
  }
}

// The slot names of a frame's own map, each written plainly and followed by
// a tab. Not a frame: a complaint on standard error, and the script goes on.
Ref Igfn_PrintFrameMap() {
  if (!IsFrame(gPrims.igfnArgs[0])) {
    fputs("*** Igfn_PrintFrameMap: Not a frame\n", stderr);
    return kNil;
  }
  PollBreak();
  gPrims.igfnArgs[1] = gPrims.igfnArgs[0];  // the frame stays in a root while its names pass through cell 0
  Ref map = ClassWord(RefToAddress(gPrims.igfnArgs[1]));
  uint32_t n = IsArray(map) ? SlotCount(RefToAddress(map)) : 0;
  for (uint32_t i = 1; i < n; i++) {
    map = ClassWord(RefToAddress(gPrims.igfnArgs[1]));
    gPrims.igfnArgs[0] = GetArrayElement(map, i);
    PrintObject(gPrims.igfnArgs[0], stdout, false);
    putc_unlocked('\t', stdout);
  }
  putc_unlocked('\n', stdout);
  return kTrue;
}
