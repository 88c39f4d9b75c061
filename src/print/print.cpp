// print.cpp - the text form of every value, quoted (strings in double
// quotes, characters after '$') or plain, and the text of a real.
//
// Printing allocates nothing once the symbol printDepth exists: the symbol is
// fetched once, with the value sheltered on the Ref stack, when the first
// array or frame of a print is reached, and the nested objects are walked
// with plain Refs that no collection can move meanwhile.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "interp/interp.h"
#include "print/print.h"

PrintState gPrint;

void ResetPrinter() { gPrint = PrintState{}; }

namespace {

// Nesting beyond this bound writes "..." in place of the value: an array that
// contains itself under a large printDepth, or a binary object whose class
// leads back to itself, ends there instead of exhausting the host stack.
constexpr int kMaxPrintNesting = 256;

SymbolCache sPrintDepth{"printDepth"};

inline void PutText(const char* text, FILE* out) { fwrite(text, 1, strlen(text), out); }

void PutInteger(int32_t n, FILE* out) {
  char buffer[16];
  char* end = buffer + sizeof buffer;
  char* p = end;
  uint32_t u = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (n < 0) *--p = '-';
  fwrite(p, 1, static_cast<size_t>(end - p), out);
}

// A character's low byte; carriage return is written as newline.
inline void PutCharByte(uint32_t byte, FILE* out) {
  byte &= 0xFF;
  putc_unlocked(byte == 0x0D ? 0x0A : static_cast<int>(byte), out);
}

void PutString(Addr p, FILE* out, bool quote) {
  uint32_t units = ObjectLength(p) / 2;
  const uint8_t* data = ObjectData(p);
  if (units > 0 && data[2 * units - 2] == 0 && data[2 * units - 1] == 0) units--;
  if (quote) putc_unlocked('"', out);
  for (uint32_t i = 0; i < units; i++) PutCharByte(data[2 * i + 1], out);
  if (quote) putc_unlocked('"', out);
}

// A symbol's name, never read past the symbol object's own bytes.
void PutSymbolName(Ref sym, FILE* out) {
  uint32_t length = ObjectLength(RefToAddress(sym));
  if (length <= 4) return;
  const char* text = SymbolNameText(sym);
  fwrite(text, 1, strnlen(text, length - 4), out);
}

// The print limit from vars.printDepth, read afresh for every array or frame:
// its integer value, else 0.
int32_t PrintLimit(Ref& value) {
  if (gPrint.depthNesting < 0) {
    PushRef(value);
    gPrint.depthSymbol = CachedSymbol(sPrintDepth);
    value = PopRef();
    gPrint.depthNesting = gPrint.nesting;
  }
  if (!IsFrame(gInterp.vars)) return 0;
  Ref limit = FindSlot(gInterp.vars, gPrint.depthSymbol);
  return IsInteger(limit) ? RefToInt(limit) : 0;
}

void PrintBinary(Ref value, FILE* out, bool quote) {
  Addr p = RefToAddress(value);
  if (IsString(value)) return PutString(p, out, quote);
  if (IsReal(value)) return PutText(RealToText(value), out);
  if (IsSymbol(value)) return PutSymbolName(value, out);
  Ref cls = ClassWord(p);
  putc_unlocked('<', out);
  if (!IsSymbol(cls)) PutText("Binary, class ", out);
  PrintObject(cls, out, true);
  fprintf(out, ", length %lu>", static_cast<unsigned long>(ObjectLength(p)));
}

void PrintSlotted(Ref value, FILE* out) {
  int32_t limit = PrintLimit(value);
  if (IsFrame(value)) return PutText("<frame>", out);
  if (gPrint.nesting > limit) return PutText("<array>", out);
  Addr p = RefToAddress(value);
  putc_unlocked('[', out);
  Ref cls = ClassWord(p);
  if (cls != kNil && !SymbolNameEquals(cls, "array")) {
    PrintObject(cls, out, true);
    PutText(": ", out);
  }
  uint32_t n = SlotCount(p);
  for (uint32_t i = 0; i < n; i++) {
    if (i > 0) PutText(", ", out);
    PrintObject(SlotAt(p, i), out, true);
  }
  putc_unlocked(']', out);
}

void PrintValue(Ref value, FILE* out, bool quote) {
  switch (value & 3) {
    case 0: return PutInteger(RefToInt(value), out);
    case 2:
      if (value == kTrue) return PutText("TRUE", out);
      if (value == kNil) return PutText("NIL", out);
      if (IsChar(value)) {
        if (quote) putc_unlocked('$', out);
        return PutCharByte(value >> 4, out);
      }
      fprintf(out, "#%lX", static_cast<unsigned long>(value));
      return;
    case 3: return;  // a magic pointer has no text
  }
  switch (ObjectKind(RefToAddress(value))) {
    case kKindBinary: return PrintBinary(value, out, quote);
    case kKindArray:
    case kKindFrame: return PrintSlotted(value, out);
    default: return;  // no recognised kind: no text
  }
}

}  // namespace

void PrintObject(Ref value, FILE* out, bool quote) {
  ++gPrint.nesting;
  if (gPrint.nesting > kMaxPrintNesting)
    PutText("...", out);
  else
    PrintValue(value, out, quote);
  if (gPrint.depthNesting == gPrint.nesting) gPrint.depthNesting = -1;  // leaving the print that fetched it
  --gPrint.nesting;
}

// "%g", except that infinities and NaNs have forms of their own.
const char* RealToText(Ref real) {
  static char buffer[32];
  double d = RealValue(real);
  if (std::isinf(d)) return std::signbit(d) ? "-1.#INF0" : "1.#INF0";
  if (std::isnan(d)) return std::signbit(d) ? "-1.#IND0" : "1.#QNAN";
  snprintf(buffer, sizeof buffer, "%g", d);
  return buffer;
}
