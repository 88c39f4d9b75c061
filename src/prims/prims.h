// prims.h - the frequently-called primitives (by index), numbers and
// comparisons, and the built-in global functions (by name).
#pragma once

#include "object/object.h"

// The Ref a primitive or built-in returns when it has started a call instead
// of producing a result; the callee's result arrives on the Ref stack.
constexpr Ref NoResult = 0xFFFFFFFF;

constexpr int kFqfnCount = 0
#define FQFN(index, Handler, name, operands, inPlace) +1
#include "prims/prims.def"
    ;

// The primitive indexes of freq-func (kFqfnAdd, ...) and their operand counts.
enum FqfnIndex : uint16_t {
#define FQFN(index, Handler, name, operands, inPlace) k##Handler = index,
#include "prims/prims.def"
};
constexpr uint8_t kFqfnOperands[kFqfnCount] = {
#define FQFN(index, Handler, name, operands, inPlace) operands,
#include "prims/prims.def"
};
constexpr int FqfnOperands(uint16_t index) { return index < kFqfnCount ? kFqfnOperands[index] : 0; }

// Runs primitive index on the Ref stack and pushes its result.
void CallFqfn(uint16_t index);

// Serves a call of a global function that functions does not hold.
void CallIgfn(Ref name, uint16_t argCount);

// A built-in's handler: its arguments in gPrims.igfnArgs, its result (or
// NoResult) returned.
using IgfnHandler = Ref (*)();
// The handler of the built-in that CallIgfn finds for name when it takes
// argCount arguments, else nullptr (CallIgfn fails for that call).
IgfnHandler IgfnFor(Ref name, uint16_t argCount);

// The primitives' state.
struct Primitives {
  // The arguments of the running built-in; NIL between calls; a collector root.
  Ref igfnArgs[3] = {kNil, kNil, kNil};
};
extern Primitives gPrims;

// Registers gPrims.igfnArgs as a root.
void InitPrims();
// gPrims.igfnArgs back to NIL.
void ResetPrims();

// Pushes a primitive's or a built-in's result: in place where the Ref stack
// has room, else through PushRef, which fails.
__attribute__((always_inline)) inline void PushResult(Ref result) {
  RefStack& rs = gObject.refStack;
  if (rs.top < rs.last)
    rs.cells[++rs.top] = result;
  else
    PushRef(result);
}

// The call of handler, found for its name, with its argCount arguments on
// top of the Ref stack: they are taken, its result pushed.
__attribute__((always_inline)) inline void RunIgfn(IgfnHandler handler, uint16_t argCount) {
  RefStack& rs = gObject.refStack;
  int top = rs.top - argCount;
  const Ref* args = &rs.cells[top + 1];
  switch (argCount) {  // no row takes more than three
    case 3: gPrims.igfnArgs[2] = args[2]; [[fallthrough]];
    case 2: gPrims.igfnArgs[1] = args[1]; [[fallthrough]];
    case 1: gPrims.igfnArgs[0] = args[0]; [[fallthrough]];
    default: break;
  }
  rs.top = top;
  Ref result = handler();
  if (result != NoResult) PushResult(result);
  gPrims.igfnArgs[0] = gPrims.igfnArgs[1] = gPrims.igfnArgs[2] = kNil;
}

// Primitives that other subsystems run directly.
Ref FqfnBitNot();
Ref Aref(bool store);  // aref (store false) and set-aref (store true)
// The names that class-of answers for immediates and symbols.
struct ClassOfNames {
  SymbolCache integer{"int"}, character{"char"}, boolean{"Boolean"}, weird{"Weird_Immediate"},
      symbol{"symbol"};
};
extern ClassOfNames gClassOfNames;

// The symbol that class-of answers for x, or nullptr when the answer is
// not a constant name: a magic pointer, a frame, or an array or binary
// object whose class Ref is not the symbol class marker.
inline SymbolCache* ClassOfName(Ref x) {
  ClassOfNames& n = gClassOfNames;
  switch (x & 3) {
    case 0: return &n.integer;
    case 2: return IsChar(x) ? &n.character : x == kTrue ? &n.boolean : &n.weird;
    case 3: return nullptr;
  }
  Addr p = RefToAddress(x);
  switch (ObjectKind(p)) {
    case kKindFrame: return nullptr;
    case kKindArray:
    case kKindBinary: return ClassWord(p) == kSymbolClass ? &n.symbol : nullptr;
    default: return &n.weird;
  }
}

// class-of's answer where it needs no symbol made and no slot searched (an
// integer, a character, TRUE, an array or binary object), else NoResult.
inline Ref ClassOfAsRead(Ref x) {
  if (IsMagicPointer(x)) return kNil;
  if (SymbolCache* name = ClassOfName(x)) return SymbolCacheCurrent(*name) ? name->ref : NoResult;
  return IsFrame(x) ? NoResult : ClassWord(RefToAddress(x));
}
// The name that stringer calls, where it needs no symbol made, else NoResult.
Ref StringerNameAsRead();

// Every primitive and built-in handler, declared from the single list.
#define FQFN(index, Handler, name, operands, inPlace) Ref Handler();
#include "prims/prims.def"
#define IGFN(name, args, Handler) Ref Handler();
#include "prims/prims.def"

// The operand checks of the arithmetic primitives. EnsureNumberOperands
// promotes a mixed pair to reals in place and answers whether they are reals.
void EnsureIntegerOperands();
bool EnsureNumberOperands();
