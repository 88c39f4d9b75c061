// numbers.cpp - arithmetic, bitwise operations, equality and the orderings.
//
// Operands lie on the Ref stack: the upper operand on top, the lower one
// below it. CallFqfn has made sure that both are there before any of these
// runs, so they read and drop them directly. Integer results keep 30 bits and
// wrap; reals are IEEE doubles with every floating-point exception masked.
#include "interp/interp.h"
#include "prims/prims.h"

namespace {

inline Ref& Upper() { return gObject.refStack.cells[gObject.refStack.top]; }
inline Ref& Lower() { return gObject.refStack.cells[gObject.refStack.top - 1]; }
inline void DropTwo() { gObject.refStack.top -= 2; }
inline bool BothIntegers(Ref a, Ref b) { return ((a | b) & 3) == 0; }

SymbolCache sStrLessThan{"_StrLessThan"};
SymbolCache sStrGreaterThan{"_StrGreaterThan"};

// Pops both (real) operands into lower and upper.
inline void PopReals(double& lower, double& upper) {
  upper = RealValue(Upper());
  lower = RealValue(Lower());
  DropTwo();
}

}  // namespace

// ---------------------------------------------------------------------------
// Operand checks
// ---------------------------------------------------------------------------

void EnsureIntegerOperands() {
  if (!IsInteger(Upper()) || !IsInteger(Lower()))
    FatalError("EnsureIntegerOperands: expected both integer operands");
}

// The upper operand is tested first, so when both are bad the message names
// it. A promotion allocates; both operands are on the Ref stack meanwhile.
bool EnsureNumberOperands() {
  bool upperReal = IsReal(Upper());
  bool lowerReal = IsReal(Lower());
  if (!upperReal && !IsInteger(Upper())) FatalError("EnsureNumberOperands: invalid upper operand");
  if (!lowerReal && !IsInteger(Lower())) FatalError("EnsureNumberOperands: invalid lower operand");
  if (upperReal && lowerReal) return true;
  if (upperReal) {
    Ref promoted = MakeReal(static_cast<double>(RefToInt(Lower())));
    Lower() = promoted;
    return true;
  }
  if (lowerReal) {
    Ref promoted = MakeReal(static_cast<double>(RefToInt(Upper())));
    Upper() = promoted;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

Ref FqfnAdd() {
  Ref a = Lower(), b = Upper();
  if (BothIntegers(a, b)) {
    DropTwo();
    return a + b;  // (x << 2) + (y << 2) wraps exactly as the 30-bit sum does
  }
  EnsureNumberOperands();
  double x, y;
  PopReals(x, y);
  return MakeReal(x + y);
}

Ref FqfnSubtract() {
  Ref a = Lower(), b = Upper();
  if (BothIntegers(a, b)) {
    DropTwo();
    return a - b;
  }
  EnsureNumberOperands();
  double x, y;
  PopReals(x, y);
  return MakeReal(x - y);
}

Ref FqfnMultiply() {
  if (BothIntegers(Lower(), Upper()) || !EnsureNumberOperands()) {
    uint32_t x = static_cast<uint32_t>(RefToInt(Lower()));
    uint32_t y = static_cast<uint32_t>(RefToInt(Upper()));
    DropTwo();
    return IntToRef(static_cast<int32_t>(x * y));
  }
  double x, y;
  PopReals(x, y);
  return MakeReal(x * y);
}

// The / operator: an exact integer quotient stays an integer, any other
// integer quotient becomes a real; reals divide without a zero test.
Ref FqfnDivide() {
  if (!EnsureNumberOperands()) {
    int32_t x = RefToInt(Lower());
    int32_t y = RefToInt(Upper());
    DropTwo();
    if (y == 0) FatalError("FqfnDivide: integer division by zero");
    // 30-bit operands: x / y cannot overflow 32 bits.
    if (x % y == 0) return IntToRef(x / y);
    return MakeReal(static_cast<double>(x) / static_cast<double>(y));
  }
  double x, y;
  PopReals(x, y);
  return MakeReal(x / y);
}

Ref FqfnDiv() {
  EnsureIntegerOperands();
  int32_t x = RefToInt(Lower());
  int32_t y = RefToInt(Upper());
  DropTwo();
  if (y == 0) FatalError("FqfnDiv: division by zero");
  return IntToRef(x / y);
}

Ref FqfnBitAnd() {
  EnsureIntegerOperands();
  Ref r = Lower() & Upper();
  DropTwo();
  return r;
}

Ref FqfnBitOr() {
  EnsureIntegerOperands();
  Ref r = Lower() | Upper();
  DropTwo();
  return r;
}

Ref FqfnBitNot() {
  Ref x = PopRef();
  if (!IsInteger(x)) FatalError("FqfnBitNot: expected an integer");
  return ~x & ~3u;  // complement of the 30 value bits, tag kept
}

// ---------------------------------------------------------------------------
// Equality
// ---------------------------------------------------------------------------

// Numbers compare by value, symbols by name, everything else by identity.
// NaN equals nothing but the very same Ref.
Ref FqfnEqual() {
  Ref a = Lower(), b = Upper();
  if (a == b) {
    DropTwo();
    return kTrue;
  }
  if (BothIntegers(a, b)) {
    DropTwo();
    return kNil;  // distinct integer Refs are distinct integers
  }
  if (IsNumber(a) && IsNumber(b)) {
    if (!EnsureNumberOperands()) {
      DropTwo();
      return kNil;  // distinct integer Refs are distinct integers
    }
    double x, y;
    PopReals(x, y);
    return x == y ? kTrue : kNil;
  }
  DropTwo();
  if (IsSymbol(a) && IsSymbol(b)) return SymbolEquals(a, b) ? kTrue : kNil;
  return kNil;
}

Ref FqfnNotEqual() { return FqfnEqual() == kNil ? kTrue : kNil; }

// ---------------------------------------------------------------------------
// Orderings
// ---------------------------------------------------------------------------

// Less-than (greater false) or greater-than (greater true). Two strings are
// handed to the package's _StrLessThan or _StrGreaterThan, lower one first;
// the call's result becomes the comparison's.
static Ref Comparison(bool greater) {
  Ref a = Lower(), b = Upper();
  if (BothIntegers(a, b)) {
    DropTwo();
    int32_t x = RefToInt(a), y = RefToInt(b);
    return (greater ? x > y : x < y) ? kTrue : kNil;
  }
  if (IsNumber(a) && IsNumber(b)) {
    if (!EnsureNumberOperands()) {
      DropTwo();
      int32_t x = RefToInt(a), y = RefToInt(b);
      return (greater ? x > y : x < y) ? kTrue : kNil;
    }
    double x, y;
    PopReals(x, y);
    return (greater ? x > y : x < y) ? kTrue : kNil;
  }
  if (IsChar(a) && IsChar(b)) {
    DropTwo();
    uint32_t x = CharCode(a), y = CharCode(b);
    return (greater ? x > y : x < y) ? kTrue : kNil;
  }
  if (IsString(a) && IsString(b)) {
    PushRef(CachedSymbol(greater ? sStrGreaterThan : sStrLessThan));
    PushFunction(kCall, 2);
    return NoResult;
  }
  FatalError("Comparison: invalid operands");
}

Ref FqfnLessThan() { return Comparison(false); }
Ref FqfnGreaterThan() { return Comparison(true); }

// Greater-or-equal (greater true) and less-or-equal: the strict ordering, or
// equal. Two strings: the same object is TRUE at once; otherwise the strict
// ordering's package function decides, called as the strict ordering calls it.
static Ref OrEqual(bool greater) {
  Ref a = Lower(), b = Upper();
  if (IsString(a) && IsString(b)) {
    if (a == b) {
      DropTwo();
      return kTrue;
    }
    return Comparison(greater);
  }
  PushRef(a);
  PushRef(b);
  if (Comparison(greater) != kNil) {
    DropTwo();
    return kTrue;
  }
  return FqfnEqual();
}

Ref FqfnGreaterOrEqual() { return OrEqual(true); }
Ref FqfnLessOrEqual() { return OrEqual(false); }
