// loop.cpp - the instruction loop: fetch, decode, dispatch through tables
// built from opcodes.def, and the instructions themselves.
//
// The loop keeps the running activation in locals: the PC, the host
// addresses of its instructions, literals and argument frame with their
// sizes, and the Ref stack's top. Before anything that may allocate, call
// out or fail, SAVE writes the PC and the stack top back; afterwards LOAD (a
// new activation may be on top) or RELOAD (same activation, objects may
// have moved) reads them again from the function stack and gInterp.loopCache.
//
// Outside the trace, an activation whose code has a translation (threaded.h)
// runs its cells instead: RELOAD finds the translation and sets end to the
// code's start, so that the next fetch of the checked loop turns into a
// resume of the cells at the PC reached. A cell that cannot answer on its own
// sets the PC and the operand and runs the checked loop's code of its opcode
// (a bridge), whose next fetch resumes the cells in turn.
#include <array>
#include <cstdio>

#include "interp/call_at_once.h"
#include "interp/global_answers.h"
#include "interp/threaded.h"
#include "prims/prims.h"

static const char* const kOpcodeMnemonics[32] = {
#define OPCODE(number, Name, mnemonic, operand) mnemonic,
#include "interp/opcodes.def"
};
static const char* const kSimpleMnemonics[kSimpleCount] = {
#define OPCODE(number, Name, mnemonic, operand)
#define SIMPLE(number, Name, mnemonic) mnemonic,
#include "interp/opcodes.def"
};

// ---------------------------------------------------------------------------
// The instructions that do not fit in the loop itself. Each runs with the
// PC and the Ref stack saved; the loop reloads its locals afterwards.
// ---------------------------------------------------------------------------

static inline FunctionEntry& Top() { return gInterp.functionStack.entries[gInterp.functionStack.top]; }

static void TraceInstruction(uint32_t pc, uint32_t op, uint32_t b) {
  if (op == kOpSimple && b < kSimpleCount)
    fprintf(stderr, "%d %04X: %s\n", gInterp.functionStack.top, pc, kSimpleMnemonics[b]);
  else
    fprintf(stderr, "%d %04X: %s %u\n", gInterp.functionStack.top, pc, kOpcodeMnemonics[op], b);
}

// A copy of the frame at a, of length data bytes, made where the heap is
// free, which has room for it (newFree: the free address after it).
static inline Ref CopyFrameHere(Addr a, uint32_t length, uint64_t newFree) {
  Addr p = gObject.heap.free;
  gObject.heap.free = static_cast<Addr>(newFree);
  CopyObjectBytes(p, a, length);
  return AddressToRef(p);
}

// set-lex-scope: a copy of the function whose template links to the running
// activation's argument frame, receiver and implementor. When both copies
// fit without a collection, with the shelters the two clones would push,
// they are made here, as the clones would make them.
static void SetLexScope() {
  Ref fn = PopRef();
  if (!IsFrame(fn) || SlotCount(RefToAddress(fn)) < 4 || !IsFrame(GetArrayElement(fn, 3)) ||
      SlotCount(RefToAddress(GetArrayElement(fn, 3))) < 3)
    FatalError("InstructionLoop: set-lex-scope needs a function object");
  Addr fa = RefToAddress(fn), ta = RefToAddress(SlotAt(fa, 3));
  uint32_t fl = ObjectLength(fa), tl = ObjectLength(ta);
  Ref copy, tmpl;
  uint64_t afterCopy = FreeAfterInPlace(fl);
  uint64_t afterTmpl = (afterCopy + tl + kHeaderSize + 7) & ~uint64_t(7);
  if (afterCopy && afterTmpl < gObject.heap.end && tl <= kMaxDataLength &&
      gObject.refStack.top + 1 < kRefStackSize - 1) {
    copy = CopyFrameHere(fa, fl, afterCopy);
    tmpl = CopyFrameHere(ta, tl, afterTmpl);
  } else {
    PushRef(CloneObject(fn));
    tmpl = CloneObject(GetArrayElement(gObject.refStack.cells[gObject.refStack.top], 3));
    copy = PopRef();
  }
  // Both copies are frames in the heap: stored into without the tests.
  const FunctionEntry& e = Top();
  Addr t = RefToAddress(tmpl);
  SlotAt(t, 0) = e.argFrame;
  SlotAt(t, 1) = e.receiver;
  SlotAt(t, 2) = e.implementor;
  SlotAt(RefToAddress(copy), 3) = tmpl;
  PushRef(copy);
}

// The iterator array of the new-iterator primitive, by position: 0 tag,
// 1 value, 2 object, 3 deeply, 4 map position, 5 count, 6 current map.
static Ref Iterator() {
  Ref it = PopRef();
  if (!IsArray(it) || IsReadOnly(it) || SlotCount(RefToAddress(it)) < 7)
    FatalError("InstructionLoop: iterator is not an iterator array");
  return it;
}

static void IterNext() {
  Ref it = Iterator();
  Addr a = RefToAddress(it);
  NoteArrayWritten(it);  // the iterator is a heap array a script can reach
  Ref object = SlotAt(a, 2);
  if (IsArray(object)) {
    if (!IsInteger(SlotAt(a, 0))) FatalError("InstructionLoop: iterator is not an iterator array");
    SlotAt(a, 0) += IntToRef(1);
    if (SlotAt(a, 0) == SlotAt(a, 5)) return;
    int32_t i = RefToInt(SlotAt(a, 0));
    if (i < 0 || uint32_t(i) >= SlotCount(RefToAddress(object)))
      FatalError("InstructionLoop: iter-next index out of bounds");
    SlotAt(a, 1) = GetArrayElement(object, uint32_t(i));
    return;
  }
  Ref map = SlotAt(a, 6);
  if (!IsArray(map) || !IsInteger(SlotAt(a, 4))) return;  // exhausted
  SlotAt(a, 4) += IntToRef(1);
  if (RefToInt(SlotAt(a, 4)) == int32_t(SlotCount(RefToAddress(map)))) {
    map = GetArrayElement(map, 0);
    SlotAt(a, 6) = map;
    if (map == kNil) return;
    if (!IsArray(map)) FatalError("InstructionLoop: iterator is not an iterator array");
    SlotAt(a, 4) = IntToRef(1);
  }
  int32_t pos = RefToInt(SlotAt(a, 4));
  if (pos < 0 || uint32_t(pos) >= SlotCount(RefToAddress(map)))
    FatalError("InstructionLoop: iter-next index out of bounds");
  Ref tag = GetArrayElement(map, uint32_t(pos));
  SlotAt(a, 0) = tag;
  SlotAt(a, 1) = IsFrame(object) ? FindSlot(object, tag) : kNil;
}

static void IterDone() {
  Ref it = Iterator();
  Addr a = RefToAddress(it);
  bool done = IsArray(SlotAt(a, 2)) ? SlotAt(a, 0) == SlotAt(a, 5) : SlotAt(a, 6) == kNil;
  PushRef(done ? kTrue : kNil);
}

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

// IsString of the binary object at a, with the remembered classes' test
// kept in the loop (the general test is too large to be inlined there).
__attribute__((always_inline)) static inline bool BinaryIsString(Addr a) {
  Ref cls = ClassWord(a);
  const ClassCache& c = gObject.stringClasses;
  if (!kCheckFastPaths && kFastPaths && c.epoch == gObject.symbolEpoch && (cls == c.cls[0] || cls == c.cls[1]))
    return true;
  return IsString(AddressToRef(a));
}

// The primitives that have fast paths for two integers or two reals.
constexpr uint32_t kNumberPrimitives =
    1u << kFqfnAdd | 1u << kFqfnSubtract | 1u << kFqfnMultiply | 1u << kFqfnDivide | 1u << kFqfnEqual |
    1u << kFqfnNotEqual | 1u << kFqfnLessThan | 1u << kFqfnGreaterThan | 1u << kFqfnGreaterOrEqual |
    1u << kFqfnLessOrEqual;
constexpr bool IsNumberPrimitive(uint32_t b) { return b < 32 && (kNumberPrimitives >> b & 1) != 0; }

// Two reals: the arithmetic primitives' result, and the tests' answer (x
// and y the operands' Refs, u and v their values; NaN equals only itself).
template <uint32_t kOp>
__attribute__((always_inline)) static inline double RealArithmetic(double u, double v) {
  static_assert(kOp == kFqfnAdd || kOp == kFqfnSubtract || kOp == kFqfnMultiply || kOp == kFqfnDivide);
  return kOp == kFqfnAdd ? u + v : kOp == kFqfnSubtract ? u - v : kOp == kFqfnMultiply ? u * v : u / v;
}
template <uint32_t kOp>
__attribute__((always_inline)) static inline bool RealTest(Ref x, Ref y, double u, double v) {
  static_assert(kOp == kFqfnEqual || kOp == kFqfnNotEqual || kOp == kFqfnLessThan || kOp == kFqfnGreaterThan ||
                kOp == kFqfnGreaterOrEqual || kOp == kFqfnLessOrEqual);
  if constexpr (kOp == kFqfnEqual) return x == y || u == v;
  if constexpr (kOp == kFqfnNotEqual) return !(x == y || u == v);
  if constexpr (kOp == kFqfnLessThan) return u < v;
  if constexpr (kOp == kFqfnGreaterThan) return u > v;
  if constexpr (kOp == kFqfnGreaterOrEqual) return u > v || x == y || u == v;
  return u < v || x == y || u == v;
}

// The checking builds: r is a real of the given value (bit for bit).
static bool IsRealOfValue(Ref r, double value) {
  if (!IsReal(r)) return false;
  double d = RealValue(r);
  return memcmp(&d, &value, sizeof d) == 0;
}

// Whether the literal r that the sequence beginning at cell c reads is a
// real (of a remembered class, but for one that the cell remembers), its
// value in value.
__attribute__((always_inline)) static inline bool IsLiteralReal(const Cell& c, Ref r, double& value) {
  if (__builtin_expect(r == c.literalReal, 1)) {
    if (kCheckFastPaths && !IsRealOfValue(r, c.literalValue)) FastPathDiffers("literal real");
    value = c.literalValue;
    return true;
  }
  return IsRememberedReal(r) && ((value = RealValue(r)), true);
}
// An operand of a cell, from source, a real (of a remembered class, but for
// a literal), its value in value.
#define REAL_OPERAND_Literal(r, value) IsLiteralReal(*tc, r, value)
#define REAL_OPERAND_Var(r, value) (IsRememberedReal(r) && ((value) = RealValue(r), true))
#define REAL_OPERAND_Constant(r, value) REAL_OPERAND_Var(r, value)

// The highest Ref stack top at which greater-or-equal and less-or-equal can
// push their two operand copies.
constexpr int kOrderingCopiesTop = kRefStackSize - 3;

// The dispatch table over the whole first byte: a short form (B 0..6) goes
// to its opcode's short entry (a simple instruction straight to its own),
// B = 7 to the opcode's long entry, which reads the two operand bytes.
using DispatchTable = std::array<void*, 256>;
static DispatchTable MakeDispatchTable(void* const* shortEntries, void* const* longEntries,
                                       void* const* simpleEntries) {
  DispatchTable table;
  for (uint32_t byte = 0; byte < 256; byte++) {
    uint32_t op = byte >> 3, b = byte & 7;
    table[byte] = b == 7 ? longEntries[op] : op == kOpSimple ? simpleEntries[b] : shortEntries[op];
  }
  return table;
}

static bool SameView(const LoopCache& a, const LoopCache& b) {
  return SameFunctionObjects(a, b) && a.args == b.args && a.argCount == b.argCount;
}

// Whether the return to entry (the caller's) may resume from the resume
// point r of the returning activation: no translation made or dropped and
// no symbol change since, and the function inside a package, whose objects
// cannot change within the epoch, or one whose instructions and literals
// are still r's. Within the epoch nothing moved (the view's argument frame
// is where it was) and a frame only grows, so the argument frame still has
// the slots that the caller's cells read; argCount: how many it has. The
// cell is that of the call that set the returning activation up, so
// entry's PC is its next PC: only the running activation's PC is ever
// stored, and the caller runs again only after this return.
__attribute__((always_inline)) static inline bool CanResume(const ResumePoint& r, const FunctionEntry& entry,
                                                            uint32_t& argCount) {
  if (r.epoch != gObject.siteEpoch) return false;
  argCount = (WordAt(RefToAddress(entry.argFrame)) >> 10) - kHeaderSize / 4;  // its length / 4 (a frame's)
  if (kCheckFastPaths && (r.cell->nextPC != entry.nextPC || argCount < r.translation->argsNeeded ||
                          argCount != ObjectLength(RefToAddress(entry.argFrame)) / 4 ||
                          r.view.args != &SlotAt(RefToAddress(entry.argFrame), 0)))
    FastPathDiffers("caller of a resume after a return");
  Addr f = RefToAddress(entry.function);  // the function, a frame
  if (f < gObject.heap.start || f >= gObject.heap.end) return true;
  return HeapFunctionViewHolds(entry.function, r.view);
}

template <bool kTrace>
__attribute__((optimize("no-gcse"))) static void RunLoop() {
  // After decoding (the trace path): one entry per opcode, per simple instruction.
  static void* const kOpcodeTable[32] = {
#define OPCODE(number, Name, mnemonic, operand) &&op_##Name,
#include "interp/opcodes.def"
  };
  static void* const kSimpleTable[kSimpleCount] = {
#define OPCODE(number, Name, mnemonic, operand)
#define SIMPLE(number, Name, mnemonic) &&simple_##Name,
#include "interp/opcodes.def"
  };
  // Before decoding: the short and long entries of each opcode and the
  // short entries of the simple instructions, combined into one table.
  static void* const kShortEntries[32] = {
#define OPCODE(number, Name, mnemonic, operand) &&short_##Name,
#include "interp/opcodes.def"
  };
  static void* const kLongEntries[32] = {
#define OPCODE(number, Name, mnemonic, operand) &&long_##Name,
#include "interp/opcodes.def"
  };
  static void* const kSimpleEntries[kSimpleCount] = {
#define OPCODE(number, Name, mnemonic, operand)
#define SIMPLE(number, Name, mnemonic) &&short_simple_##Name,
#include "interp/opcodes.def"
  };
  static const DispatchTable kDispatch = MakeDispatchTable(kShortEntries, kLongEntries, kSimpleEntries);
  // The cells' handlers, by ThreadedHandler.
  static void* const kThreadedHandlers[kThreadedHandlerCount] = {
#define OPCODE(number, Name, mnemonic, operand) &&bridge_##Name,
#include "interp/opcodes.def"
#define THREADED_LABEL(Name) &&cell_##Name,
      THREADED_CELLS(THREADED_LABEL) THREADED_ARITHMETIC(THREADED_LABEL) THREADED_TESTS(THREADED_LABEL)
      THREADED_PRIMITIVES(THREADED_LABEL)
#undef THREADED_LABEL
#define FUSED_LABEL(Op, Source) &&cell_##Op##Source,
#define ASSIGN_LABELS(Op) THREADED_SOURCES(FUSED_LABEL, Assign##Op)
#define IF_LABELS(Op) THREADED_SOURCES(FUSED_LABEL, If##Op)
#define OPERATE_LABELS(Op) THREADED_SOURCES(FUSED_LABEL, Operate##Op)
#define TEST_LABELS(Op) THREADED_SOURCES(FUSED_LABEL, Test##Op)
#define COMPUTE_LABELS(Op) THREADED_SOURCES(FUSED_LABEL, Compute##Op)
#define UPDATE_LABELS(Op) THREADED_SOURCES(FUSED_LABEL, Update##Op)
#define STORE_LABEL(Op) &&cell_Store##Op,
#define FRESH_UPDATE_LABELS(Op) THREADED_REAL_SOURCES(FUSED_LABEL, FreshUpdate##Op)
#define FRESH_STORE_LABEL(Op) &&cell_FreshStore##Op,
#define FRESH_IF_LABELS(Op) THREADED_REAL_SOURCES(FUSED_LABEL, FreshIf##Op)
#define PAIR_LABEL(First, Second) &&cell_Pair##First##Second,
#define COPY_LABEL(From, Index) &&cell_Copy##From##Index,
#define PUSH_COMPUTE_LABEL(Op) &&cell_PushCompute##Op,
      THREADED_FUSED_ARITHMETIC(ASSIGN_LABELS) THREADED_TESTS(IF_LABELS) THREADED_FUSED_ARITHMETIC(OPERATE_LABELS)
      THREADED_TESTS(TEST_LABELS) THREADED_FUSED_ARITHMETIC(COMPUTE_LABELS) THREADED_FUSED_ARITHMETIC(UPDATE_LABELS)
      THREADED_FUSED_ARITHMETIC(STORE_LABEL) THREADED_REAL_ARITHMETIC(FRESH_UPDATE_LABELS)
      THREADED_REAL_ARITHMETIC(FRESH_STORE_LABEL) THREADED_TESTS(FRESH_IF_LABELS) THREADED_PAIRS(PAIR_LABEL)
      THREADED_COPIES(COPY_LABEL) THREADED_PUSH_COMPUTES(PUSH_COMPUTE_LABEL)
#undef FUSED_LABEL
#undef PAIR_LABEL
#undef COPY_LABEL
#undef PUSH_COMPUTE_LABEL
#undef ASSIGN_LABELS
#undef IF_LABELS
#undef OPERATE_LABELS
#undef TEST_LABELS
#undef COMPUTE_LABELS
#undef UPDATE_LABELS
#undef STORE_LABEL
#undef FRESH_UPDATE_LABELS
#undef FRESH_STORE_LABEL
#undef FRESH_IF_LABELS
  };
  constexpr bool kThreaded = kFastPaths && !kTrace;

  // ip walks the instruction bytes, end bounds them (at most 64 KiB past
  // code: the PC is 16 bits); sp points at the top Ref (stack - 1: empty).
  Ref* const stack = gObject.refStack.cells;
  Ref* const stackLast = stack + gObject.refStack.last;
  FunctionEntry* entry;
  const uint8_t* code;
  const uint8_t* ip;
  const uint8_t* end;
  // The running activation's literals and argument frame are the loop
  // cache's own (so are their counts, which the checked loop reads).
  const Ref*& literals = gInterp.loopCache.literals;
  Ref*& args = gInterp.loopCache.args;
  Ref* sp;
  // The running activation's translation (nullptr: the checked loop; else
  // end is code and its code's end is code + tr->codeLength) and the cell
  // running.
  const Translation* tr = nullptr;
  const Cell* cells = nullptr;
  const Cell* tc = nullptr;
  const Translation* started = nullptr;  // what a call cell's StartCall answered
  // What the bridge of freq-func found (LOAD_AFTER_PRIMITIVE).
  Ref* primitiveSp = nullptr;
  uint32_t primitiveMoves = 0, primitiveEpoch = 0;
  uint32_t op = 0, b, at = 0;
  Ref x, y, z;
  // The value of the real that a cell just made and pushed, for the next
  // cell's fresh entry (Cell::fresh).
  double freshValue = 0;

#define RELOAD()                                                          \
  do {                                                                    \
    code = gInterp.loopCache.code;                                        \
    ip = code + entry->nextPC;                                            \
    end = code + (gInterp.loopCache.codeLength < 0x10000 ? gInterp.loopCache.codeLength : 0x10000); \
    sp = stack + gObject.refStack.top;                                    \
    if constexpr (kThreaded) {                                            \
      tr = ThreadedCode(gInterp.loopCache, kThreadedHandlers);            \
      if (tr && gInterp.loopCache.argCount >= tr->argsNeeded &&                 \
          gInterp.loopCache.literalCount >= tr->literalsNeeded) {               \
        end = code;                                                       \
      } else {                                                            \
        tr = nullptr;                                                     \
      }                                                                   \
    }                                                                     \
  } while (0)
#define LOAD()                                                         \
  do {                                                                 \
    if (gInterp.functionStack.top < 0) return;                         \
    entry = &gInterp.functionStack.entries[gInterp.functionStack.top]; \
    RELOAD();                                                          \
  } while (0)
// After a primitive that a cell's bridge ran: the next cell, when the
// primitive left the activation, the objects, the symbol epoch and the stack
// as the bridge found them (the stack one result up, as proven).
#define LOAD_AFTER_PRIMITIVE()                                                             \
  do {                                                                                     \
    if constexpr (kThreaded) {                                                             \
      if (tr && primitiveSp && gObject.refStack.top == int(primitiveSp - stack) &&         \
          gInterp.functionStack.top == int(entry - gInterp.functionStack.entries) &&       \
          primitiveMoves == gObject.moveCount && primitiveEpoch == gObject.symbolEpoch) {  \
        sp = primitiveSp;                                                                  \
        tc++;                                                                              \
        goto* tc->handler;                                                                 \
      }                                                                                    \
    }                                                                                      \
    LOAD();                                                                                \
  } while (0)
#define SAVE()                                \
  do {                                        \
    gObject.refStack.top = int(sp - stack);   \
    entry->nextPC = uint16_t(ip - code);      \
  } while (0)
#define FAIL(message) \
  do {                \
    SAVE();           \
    FatalError(message); \
  } while (0)
#define PUSH(value)                                                     \
  do {                                                                  \
    if (sp >= stackLast) FAIL("PushRef: Ref stack overflow");           \
    *++sp = (value);                                                    \
  } while (0)
#define NEED(n) \
  if (sp < stack + ((n) - 1)) FAIL("PopRef: Ref stack underflow")
#define POLL()                   \
  do {                           \
    if (gObject.breakPending) {  \
      SAVE();                    \
      DOSBreakHandler();         \
    }                            \
  } while (0)
#define BRANCH()                         \
  do {                                   \
    if (code + b < ip) POLL();           \
    ip = code + b;                       \
  } while (0)
// A routine that runs no bytecode leaves the activation in place: the cached
// addresses are read again only if objects moved (the Ref stack's top always).
#define CALL_OUT(statement)                          \
  do {                                               \
    SAVE();                                          \
    uint32_t moves = gObject.moveCount;              \
    statement;                                       \
    if (!kFastPaths || moves != gObject.moveCount) { \
      RELOAD();                                      \
    } else {                                         \
      sp = stack + gObject.refStack.top;             \
    }                                                \
  } while (0)
#define CALL(kind)              \
  do {                          \
    SAVE();                     \
    PushFunction(kind, uint16_t(b)); \
    LOAD();                     \
  } while (0)
// The next instruction: fetched and dispatched at the end of each one (the
// trace path fetches in one place).
#define NEXT()                          \
  do {                                  \
    if constexpr (kTrace) goto fetch;   \
    if (ip >= end) goto past_end;       \
    b = *ip;                            \
    goto* kDispatch[b];                 \
  } while (0)
// The entries of an opcode: the long form reads its operand and joins the
// short form's path past the decode; the short form keeps B of the byte.
#define ENTRY(Name)                                                            \
  long_##Name:                                                                 \
  if (ip + 2 >= end) FAIL("InstructionLoop: PC past the end of the instructions"); \
  b = uint32_t(ip[1]) << 8 | ip[2];                                            \
  ip += 3;                                                                     \
  goto op_##Name;                                                              \
  short_##Name:                                                                \
  b &= 7;                                                                      \
  ip++;                                                                        \
  op_##Name:
// An invalid opcode's entries note the opcode for the message.
#define INVALID_ENTRY(Name) \
  ENTRY(Name)               \
  op = kOp##Name;           \
  goto invalid_instruction;
// A simple instruction in its short form skips the decode altogether.
#define SIMPLE_ENTRY(Name) \
  short_simple_##Name:     \
  ip++;                    \
  simple_##Name:

  if (gInterp.functionStack.top < 0) return;
  RefreshCachedPointers();
  LOAD();

fetch: __attribute__((unused));
  if (ip >= end) {
  past_end:
    if constexpr (kThreaded) {
      if (tr) {
        // Resume the cells at the PC reached, if the stack has the Refs that
        // the proof counts on there and room for the most it pushes.
        uint32_t pc = uint32_t(ip - code);
        if (pc == 0) {  // a new activation: no Ref of its own yet
          cells = tc = tr->cells.data();
          if (sp + tr->maxDepth <= stackLast) goto* tc->handler;
        }
        uint16_t i = pc < tr->codeLength ? tr->cellAt[pc] : kNoCell;
        if (i != kNoCell) {
          tc = &tr->cells[i];
          int n = int(sp - stack) + 1;
          if (n >= tc->depth && sp + (tr->maxDepth - tc->depth) <= stackLast) {
            cells = tr->cells.data();
            goto* tc->handler;
          }
        }
        end = code + tr->codeLength;
        tr = nullptr;
        goto fetch;
      }
    }
    FAIL("InstructionLoop: PC past the end of the instructions");
  }
  if constexpr (kTrace) {
    at = uint32_t(ip - code);
    b = *ip;
    op = b >> 3;
    b &= 7;
    if (b != 7) {
      ip++;
    } else {
      if (ip + 2 >= end) FAIL("InstructionLoop: PC past the end of the instructions");
      b = uint32_t(ip[1]) << 8 | ip[2];
      ip += 3;
    }
    TraceInstruction(at, op, b);
    goto* kOpcodeTable[op];
  }
  b = *ip;
  goto* kDispatch[b];

  ENTRY(Simple)
  if (b < kSimpleCount) goto* kSimpleTable[b];
  SAVE();
  ErrorFormat("InstructionLoop: invalid simple instruction %d", int(b));
  FatalError(nullptr);

  INVALID_ENTRY(Invalid1)
  INVALID_ENTRY(Invalid2)
  INVALID_ENTRY(Invalid26)
  INVALID_ENTRY(Invalid27)
  INVALID_ENTRY(Invalid28)
  INVALID_ENTRY(Invalid29)
  INVALID_ENTRY(Invalid30)
  INVALID_ENTRY(Invalid31)
invalid_instruction:
  SAVE();
  ErrorFormat("InstructionLoop: invalid instruction %d", int(op));
  FatalError(nullptr);

  SIMPLE_ENTRY(Pop)
  NEED(1);
  sp--;
  NEXT();

  SIMPLE_ENTRY(Dup)
  NEED(1);
  x = *sp;
  PUSH(x);
  NEXT();

  SIMPLE_ENTRY(Return)
  POLL();
  SAVE();
  gInterp.functionStack.top--;
  if (gInterp.functionStack.top < 0) return;
  RefreshCachedPointers();
  LOAD();
  NEXT();

  SIMPLE_ENTRY(PushSelf)
  PUSH(entry->receiver);
  NEXT();

  SIMPLE_ENTRY(SetLexScope)
  NEED(1);
  CALL_OUT(SetLexScope());
  NEXT();

  SIMPLE_ENTRY(IterNext)
  NEED(1);
  CALL_OUT(IterNext());
  NEXT();

  SIMPLE_ENTRY(IterDone)
  NEED(1);
  CALL_OUT(IterDone());
  NEXT();

  SIMPLE_ENTRY(PopHandlers)
  FAIL("InstructionLoop: pop-handlers not implemented");

  ENTRY(Push)
  if (b >= gInterp.loopCache.literalCount) FAIL("InstructionLoop: literal index out of range");
  PUSH(literals[b]);
  NEXT();

  ENTRY(PushConstant)
  PUSH(Ref(int32_t(int16_t(uint16_t(b)))));
  NEXT();

  ENTRY(Call)
  CALL(kCall);
  NEXT();
  ENTRY(Invoke)
  CALL(kInvoke);
  NEXT();
  ENTRY(Send)
  CALL(kSend);
  NEXT();
  ENTRY(SendIfDefined)
  CALL(kSendIfDefined);
  NEXT();
  ENTRY(Resend)
  CALL(kResend);
  NEXT();
  ENTRY(ResendIfDefined)
  CALL(kResendIfDefined);
  NEXT();

  ENTRY(Branch)
  BRANCH();
  NEXT();

  ENTRY(BranchIfTrue)
  NEED(1);
  if (*sp-- != kNil) BRANCH();
  NEXT();

  ENTRY(BranchIfFalse)
  NEED(1);
  if (*sp-- == kNil) BRANCH();
  NEXT();

  ENTRY(FindVar)
  if (b >= gInterp.loopCache.literalCount) FAIL("InstructionLoop: literal index out of range");
  if (!IsSymbol(literals[b])) FAIL("InstructionLoop: variable name must be a symbol");
  CALL_OUT(x = FindVarOfLiteral(b));
  PUSH(x);
  NEXT();

  ENTRY(GetVar)
  if (b >= gInterp.loopCache.argCount) FAIL("InstructionLoop: argument frame slot out of range");
  PUSH(args[b]);
  NEXT();

  ENTRY(MakeFrame)
  CALL_OUT(InsMakeFrame(uint16_t(b)));
  NEXT();

  ENTRY(MakeArray)
  CALL_OUT(InsMakeArray(uint16_t(b)));
  NEXT();

  // The fast paths of get-path and set-path, shared with their cells: OUT
  // calls out, FOLLOW goes on to the next instruction.
  // One slot name on a frame: the search of InsGetPath's single step.
#define GET_PATH_OF_ONE_SLOT(OUT, FOLLOW)                                \
  if (!kCheckFastPaths && sp > stack && OwnSlotByAnswer(sp[-1], sp[0], int(sp - stack) - 2, x)) { \
    *--sp = x;                                                           \
    FOLLOW();                                                            \
  }                                                                      \
  if (kFastPaths && sp > stack && IsSymbol(sp[0]) && IsFrame(sp[-1])) { \
    y = sp[0];                                                           \
    x = sp[-1];                                                          \
    sp -= 2;                                                             \
    OUT(x = FindWithProto(x, y); gObject.refStack.cells[++gObject.refStack.top] = x); \
    FOLLOW();                                                            \
  }
  // A slot the frame has, by name: stored in place, as InsSetPath does.
#define SET_PATH_OF_OWN_SLOT(FOLLOW)                                                               \
  if (kFastPaths && sp > stack + 1 && IsSymbol(sp[-1]) && IsFrame(sp[-2]) && !IsReadOnly(sp[-2])) { \
    int64_t i = OwnSlotIndex(sp[-2], sp[-1]);                                                      \
    if (i >= 0) {                                                                                  \
      SlotAt(RefToAddress(sp[-2]), uint32_t(i)) = sp[0];                                           \
      x = sp[0];                                                                                   \
      sp -= 3;                                                                                     \
      if ((b & 0xFF) != 0) *++sp = x;                                                              \
      FOLLOW();                                                                                    \
    }                                                                                              \
  }

  ENTRY(GetPath)
  GET_PATH_OF_ONE_SLOT(CALL_OUT, NEXT)
  CALL_OUT(InsGetPath(uint16_t(b)));
  NEXT();

  ENTRY(SetPath)
  SET_PATH_OF_OWN_SLOT(NEXT)
  CALL_OUT(InsSetPath(uint16_t(b)));
  NEXT();

  ENTRY(SetVar)
  NEED(1);
  if (b >= gInterp.loopCache.argCount) FAIL("InstructionLoop: argument frame slot out of range");
  args[b] = *sp--;
  NEXT();

  ENTRY(FindAndSetVar)
  if (b >= gInterp.loopCache.literalCount) FAIL("InstructionLoop: literal index out of range");
  if (!IsSymbol(literals[b])) FAIL("InstructionLoop: variable name must be a symbol");
  NEED(1);
  CALL_OUT(FindAndSetVarOfLiteral(b));
  NEXT();

  ENTRY(IncrVar)
  NEED(1);
  if (b >= gInterp.loopCache.argCount) FAIL("InstructionLoop: argument frame slot out of range");
  x = *sp;
  y = args[b];
  if (((x | y) & 3) != 0) FAIL("InstructionLoop: non-integer operands for incr-var");
  y += x;
  args[b] = y;
  PUSH(y);
  NEXT();

  ENTRY(BranchIfLoopNotDone)
  NEED(3);
  z = sp[0];   // limit
  y = sp[-1];  // index
  x = sp[-2];  // increment
  sp -= 3;
  if (((x | y | z) & 3) != 0)
    FAIL("InstructionLoop: branch-if-loop-not-done incr/index/limit is not an integer");
  if (x == 0) FAIL("InstructionLoop: branch-if-loop-not-done incr is zero");
  if (int32_t(x) > 0 ? int32_t(y) <= int32_t(z) : int32_t(y) >= int32_t(z)) BRANCH();
  NEXT();

  // The fast paths of freq-func, shared with its cells: B is the primitive
  // (a constant in a cell of its own), FOLLOW goes on to the next
  // instruction, L prefixes the labels; those for two integers, then the
  // others. After a collection the activation is read again and the next
  // instruction found by its PC.
#define FREQ_FUNC_INTEGERS(FOLLOW, B)                                                                         \
  /* Integer arithmetic and comparisons are answered here; everything else,                                   \
     and every operand that is not an integer, goes to the primitive. */                                      \
  if (kFastPaths && IsNumberPrimitive(B) && sp > stack && ((sp[0] | sp[-1]) & 3) == 0) {                      \
    x = sp[-1];                                                                                               \
    y = sp[0];                                                                                                \
    if (B == kFqfnAdd) {                                                                                      \
      *--sp = x + y;  /* (x << 2) + (y << 2) wraps as the 30-bit sum does */                                  \
      FOLLOW();                                                                                               \
    }                                                                                                         \
    switch (B) {                                                                                              \
      case kFqfnSubtract: *--sp = x - y; FOLLOW();                                                            \
      case kFqfnMultiply: *--sp = IntToRef(int32_t(uint32_t(RefToInt(x)) * uint32_t(RefToInt(y)))); FOLLOW(); \
      case kFqfnEqual: *--sp = x == y ? kTrue : kNil; FOLLOW();                                               \
      case kFqfnNotEqual: *--sp = x != y ? kTrue : kNil; FOLLOW();                                            \
      case kFqfnLessThan: *--sp = int32_t(x) < int32_t(y) ? kTrue : kNil; FOLLOW();                           \
      case kFqfnGreaterThan: *--sp = int32_t(x) > int32_t(y) ? kTrue : kNil; FOLLOW();                        \
      /* the inclusive orderings push copies of both operands first: only                                     \
         where those fit does the answer come without the primitive */                                        \
      case kFqfnGreaterOrEqual: if (sp - stack > kOrderingCopiesTop) break;                                   \
        *--sp = int32_t(x) >= int32_t(y) ? kTrue : kNil; FOLLOW();                                            \
      case kFqfnLessOrEqual: if (sp - stack > kOrderingCopiesTop) break;                                      \
        *--sp = int32_t(x) <= int32_t(y) ? kTrue : kNil; FOLLOW();                                            \
      default: break;                                                                                         \
    }                                                                                                         \
  }
#define FREQ_FUNC_REALS(FOLLOW, L, B)                                                                           \
  /* Two reals: the arithmetic and the comparisons, with the primitive's                                        \
     operand drop before its result is made (a new real per result). */                                         \
  {                                                                                                             \
    double r;  /* an arithmetic result, made a real below */                                                    \
    if (kFastPaths && IsNumberPrimitive(B) && sp > stack && BothReals(sp[-1], sp[0])) {                         \
      x = sp[-1];                                                                                               \
      y = sp[0];                                                                                                \
      double u = RealValue(x), v = RealValue(y);                                                                \
      switch (B) {                                                                                              \
        case kFqfnAdd: r = RealArithmetic<kFqfnAdd>(u, v); goto L##_real_result;                                \
        case kFqfnSubtract: r = RealArithmetic<kFqfnSubtract>(u, v); goto L##_real_result;                      \
        case kFqfnMultiply: r = RealArithmetic<kFqfnMultiply>(u, v); goto L##_real_result;                      \
        case kFqfnDivide: r = RealArithmetic<kFqfnDivide>(u, v); goto L##_real_result;                          \
        case kFqfnEqual: *--sp = RealTest<kFqfnEqual>(x, y, u, v) ? kTrue : kNil; FOLLOW();                     \
        case kFqfnNotEqual: *--sp = RealTest<kFqfnNotEqual>(x, y, u, v) ? kTrue : kNil; FOLLOW();               \
        case kFqfnLessThan: *--sp = RealTest<kFqfnLessThan>(x, y, u, v) ? kTrue : kNil; FOLLOW();               \
        case kFqfnGreaterThan: *--sp = RealTest<kFqfnGreaterThan>(x, y, u, v) ? kTrue : kNil; FOLLOW();         \
        case kFqfnGreaterOrEqual: if (sp - stack > kOrderingCopiesTop) break;                                   \
          *--sp = RealTest<kFqfnGreaterOrEqual>(x, y, u, v) ? kTrue : kNil; FOLLOW();                           \
        case kFqfnLessOrEqual: if (sp - stack > kOrderingCopiesTop) break;                                      \
          *--sp = RealTest<kFqfnLessOrEqual>(x, y, u, v) ? kTrue : kNil; FOLLOW();                              \
        default: break;                                                                                         \
      }                                                                                                         \
    }                                                                                                           \
    if (false) {  /* entered only from the arithmetic cases above */                                            \
    L##_real_result:                                                                                            \
      sp -= 2;                                                                                                  \
      if (CanBumpReal(sp < stack + (kRefStackSize - 1))) {                                                      \
        x = BumpReal(r);                                                                                        \
        *++sp = x;                                                                                              \
        FOLLOW();                                                                                               \
      }                                                                                                         \
      SAVE();                                                                                                   \
      uint32_t epoch = gObject.symbolEpoch;  /* a collection changes it */                                      \
      x = MakeReal(r);                                                                                          \
      if (epoch != gObject.symbolEpoch) {                                                                       \
        RELOAD();                                                                                               \
        *++sp = x;                                                                                              \
        NEXT();                                                                                                 \
      }                                                                                                         \
      *++sp = x;                                                                                                \
      FOLLOW();                                                                                                 \
    }                                                                                                           \
  }
#define FREQ_FUNC_REST(FOLLOW, B)                                                                                           \
  /* aref of an array element or a string's unit within bounds; any other                                       \
     case goes to the primitive, which reports it (or, for an element that is */                                \
  /* the Ref NoResult, pushes nothing) */                                                                       \
  if (kFastPaths && B == kFqfnAref && sp > stack && IsInteger(sp[0]) &&                                         \
      int32_t(sp[0]) >= 0 && IsPointerRef(sp[-1])) {                                                            \
    Addr a = RefToAddress(sp[-1]);                                                                              \
    uint32_t i = uint32_t(RefToInt(sp[0]));                                                                     \
    if (ObjectKind(a) == kKindArray && i < SlotCount(a) && SlotAt(a, i) != NoResult) {                          \
      *--sp = SlotAt(a, i);                                                                                     \
      FOLLOW();                                                                                                 \
    }                                                                                                           \
    if (ObjectKind(a) == kKindBinary && i < ObjectLength(a) / 2 && BinaryIsString(a)) {                         \
      const uint8_t* unit = ObjectData(a) + 2 * i;                                                              \
      *--sp = MakeChar((unit[0] << 8) | unit[1]);                                                               \
      FOLLOW();                                                                                                 \
    }                                                                                                           \
  }                                                                                                             \
  /* div of two integers but by zero; set-aref on a writable array or string                                    \
     within bounds; equal and not-equal where no name or number is compared;                                    \
     not; class-of; length. Anything else goes to the primitive. */                                                       \
  if (kFastPaths && B == kFqfnDiv && sp > stack && ((sp[0] | sp[-1]) & 3) == 0 && sp[0] != 0) {                 \
    x = IntToRef(RefToInt(sp[-1]) / RefToInt(sp[0]));                                                           \
    *--sp = x;                                                                                                  \
    FOLLOW();                                                                                                   \
  }                                                                                                             \
  if (kFastPaths && B == kFqfnSetAref && sp > stack + 1 && IsInteger(sp[-1]) && int32_t(sp[-1]) >= 0 &&         \
      IsPointerRef(sp[-2]) && !IsReadOnly(sp[-2]) && sp[0] != NoResult) {                                       \
    Addr a = RefToAddress(sp[-2]);                                                                              \
    uint32_t i = uint32_t(RefToInt(sp[-1]));                                                                    \
    x = sp[0];                                                                                                  \
    if (ObjectKind(a) == kKindArray && i < SlotCount(a)) {                                                      \
      SlotAt(a, i) = x;                                                                                         \
      NoteArrayWritten(sp[-2]);                                                                                 \
      *(sp -= 2) = x;                                                                                           \
      FOLLOW();                                                                                                 \
    }                                                                                                           \
    if (ObjectKind(a) == kKindBinary && i < ObjectLength(a) / 2 && BinaryIsString(a)) {                         \
      uint8_t* unit = ObjectData(a) + 2 * i;                                                                    \
      unit[0] = uint8_t(x >> 12);                                                                               \
      unit[1] = uint8_t(x >> 4);                                                                                \
      *(sp -= 2) = x;                                                                                           \
      FOLLOW();                                                                                                 \
    }                                                                                                           \
  }                                                                                                             \
  if (kFastPaths && (B == kFqfnEqual || B == kFqfnNotEqual) && sp > stack) {                                    \
    x = sp[-1];                                                                                                 \
    y = sp[0];                                                                                                  \
    bool same = x == y;                                                                                         \
    if (same || ((x | y) & 2) != 0 || (IsSymbol(x) && IsSymbol(y) && SymbolHashWord(x) != SymbolHashWord(y))) { \
      *--sp = same == (B == kFqfnEqual) ? kTrue : kNil;                                                         \
      FOLLOW();                                                                                                 \
    }                                                                                                           \
  }                                                                                                             \
  if (kFastPaths && B == kFqfnNot && sp >= stack) {                                                             \
    *sp = *sp == kNil ? kTrue : kNil;                                                                           \
    FOLLOW();                                                                                                   \
  }                                                                                                             \
  /* class-of where the answer is read without making a symbol */                                               \
  if (kFastPaths && B == kFqfnClassOf && sp >= stack && (x = ClassOfAsRead(sp[0])) != NoResult) {               \
    *sp = x;                                                                                                    \
    FOLLOW();                                                                                                   \
  }                                                                                                             \
  /* length: the slots of an array or a frame, the bytes of a binary object */                                  \
  if (kFastPaths && B == kFqfnLength && sp >= stack && IsPointerRef(sp[0])) {                                   \
    Addr a = RefToAddress(sp[0]);                                                                               \
    if (ObjectKind(a) == kKindArray || ObjectKind(a) == kKindFrame) {                                           \
      *sp = IntToRef(int32_t(SlotCount(a)));                                                                    \
      FOLLOW();                                                                                                 \
    }                                                                                                           \
    if (ObjectKind(a) == kKindBinary) {                                                                         \
      *sp = IntToRef(int32_t(ObjectLength(a)));                                                                 \
      FOLLOW();                                                                                                 \
    }                                                                                                           \
  }
#define FREQ_FUNC_OTHERS(FOLLOW, L, B) \
  FREQ_FUNC_REALS(FOLLOW, L, B)        \
  FREQ_FUNC_REST(FOLLOW, B)
#define FREQ_FUNC_FAST(FOLLOW, L, B) \
  FREQ_FUNC_INTEGERS(FOLLOW, B)      \
  FREQ_FUNC_OTHERS(FOLLOW, L, B)

  ENTRY(FreqFunc)
  FREQ_FUNC_FAST(NEXT, checked, b)
freq_func_call:
  SAVE();
  CallFqfn(uint16_t(b));
  LOAD_AFTER_PRIMITIVE();
  NEXT();

  ENTRY(NewHandlers)
  FAIL("InstructionLoop: new-handlers not implemented");

  // -------------------------------------------------------------------------
  // The cells. Each reads its operand from tc; the depth proof and the test
  // on resuming make every push fit and every pop find its Ref.
  // -------------------------------------------------------------------------

  // The bridges: the checked code of the opcode, for this one instruction.
  // That of freq-func leaves LOAD_AFTER_PRIMITIVE nothing to compare.
#define OPCODE(number, Name, mnemonic, kind)               \
  bridge_##Name:                                           \
  ip = code + tc->nextPC;                                  \
  b = tc->operand;                                         \
  if (kOp##Name == kOpFreqFunc) primitiveSp = nullptr;     \
  goto op_##Name;
#include "interp/opcodes.def"

  // A freq-func that no cell answers: the bridge that notes what
  // LOAD_AFTER_PRIMITIVE compares.

#define CELL_NEXT()      \
  do {                   \
    tc++;                \
    goto* tc->handler;   \
  } while (0)
  // freq-func: the checked loop's fast paths, then the primitive, noting
  // what LOAD_AFTER_PRIMITIVE compares. A primitive with cells of its own
  // has its fast paths alone (primitive_ where its cell does not answer,
  // not_reals_ where the cell found that the operands are not two reals).
#define CELL_PRIMITIVE(Op)                   \
  primitive_##Op: __attribute__((unused));   \
  ip = code + tc->nextPC;                    \
  b = kFqfn##Op;                             \
  FREQ_FUNC_REALS(CELL_NEXT, Op, kFqfn##Op)  \
  if (false) {                               \
  not_reals_##Op: __attribute__((unused));   \
    ip = code + tc->nextPC;                  \
    b = kFqfn##Op;                           \
  }                                          \
  FREQ_FUNC_REST(CELL_NEXT, kFqfn##Op)       \
  goto call_primitive;
#define CELL_OWN_PRIMITIVE(Op)             \
  cell_##Op:                               \
  FREQ_FUNC_INTEGERS(CELL_NEXT, kFqfn##Op) \
  CELL_PRIMITIVE(Op)
  THREADED_ARITHMETIC(CELL_PRIMITIVE)
  THREADED_TESTS(CELL_PRIMITIVE)
  THREADED_PRIMITIVES(CELL_OWN_PRIMITIVE)
cell_Primitive:
  ip = code + tc->nextPC;
  b = tc->operand;
  FREQ_FUNC_FAST(CELL_NEXT, cell, b)
call_primitive:
  primitiveSp = sp + (tc[1].depth - tc->depth);
  primitiveMoves = gObject.moveCount;
  primitiveEpoch = gObject.symbolEpoch;
  goto freq_func_call;

// To the target's cell; a branch back polls the break first, as BRANCH does.
#define CELL_BRANCH()                                 \
  do {                                                \
    const Cell* target = cells + tc->operand;         \
    if (target <= tc && gObject.breakPending) {       \
      ip = code + tc->nextPC;                         \
      SAVE();                                         \
      DOSBreakHandler();                              \
    }                                                 \
    tc = target;                                      \
    goto* tc->handler;                                \
  } while (0)

// A routine that runs no bytecode, with the PC and the stack saved; what it
// leaves goes on the stack through gObject.refStack. When objects moved,
// the cells are resumed as after a bridge, from the saved state.
#define CELL_OUT(statement)             \
  do {                                  \
    gObject.refStack.top = int(sp - stack); \
    entry->nextPC = tc->nextPC;         \
    uint32_t moves = gObject.moveCount; \
    statement;                          \
    if (moves != gObject.moveCount) {   \
      RELOAD();                         \
      goto fetch;                       \
    }                                   \
    sp = stack + gObject.refStack.top;  \
  } while (0)

  // A call whose callee's cells StartCall lets start at once goes there;
  // after a built-in's call the next cell follows when the stack is as the
  // proof counts; anything else takes the checked loop's way.
#define CELL_CALL_AT_ONCE(Name, kind)                                                   \
  cell_##Name:                                                                          \
  started = nullptr;                                                                    \
  if (kind == kCall || kind == kInvoke) {                                               \
    entry->nextPC = tc->nextPC;                                                         \
    const SiteAnswer answer = CallAtSite(kind, tc, tr, entry, int(sp - stack));         \
    if ((started = answer.callee)) goto enter_##Name;                                   \
    started = answer.builtin;                                                           \
  }                                                                                     \
  ip = code + tc->nextPC;                                                               \
  b = tc->operand & 0xFFFF;                                                             \
  if (!started) {                                                                       \
    SAVE();                                                                             \
    if (kind == kCall || kind == kInvoke) started = PushCallFast(kind, uint16_t(b), tc, tr); \
    if (!started) started = StartCall(kind, uint16_t(b), tc, tr);                       \
  }                                                                                     \
  if (started && started != &kCallReload) {                                             \
    if (started == &kCallCompleted) {                                                   \
      if (gObject.refStack.top == int(sp - stack) + tc[1].depth - tc->depth) {          \
        sp = stack + gObject.refStack.top;                                              \
        CELL_NEXT();                                                                    \
      }                                                                                 \
      LOAD();                                                                           \
      NEXT();                                                                           \
    }                                                                                   \
  enter_##Name:                                                                         \
    entry++;  /* the callee's entry is the one above its caller's */                    \
    if (kCheckFastPaths && entry != &gInterp.functionStack.entries[gInterp.functionStack.top]) \
      FastPathDiffers("entry of a call started at once");                              \
    code = gInterp.loopCache.code;                                                      \
    ip = code;                                                                          \
    end = code;                                                                         \
    sp = stack + gObject.refStack.top;                                                  \
    tr = started;                                                                       \
    cells = tc = started->cells.data();                                                 \
    goto* tc->handler;                                                                  \
  }                                                                                     \
  LOAD();                                                                               \
  NEXT();
  CELL_CALL_AT_ONCE(Call, kCall)
  CELL_CALL_AT_ONCE(Invoke, kInvoke)
  CELL_CALL_AT_ONCE(Send, kSend)
  CELL_CALL_AT_ONCE(SendIfDefined, kSendIfDefined)
  CELL_CALL_AT_ONCE(Resend, kResend)
  CELL_CALL_AT_ONCE(ResendIfDefined, kResendIfDefined)
  // stringer: the primitive calls the global Stringer with its operand.
  // When the name is at hand and the stack has room for it, that is the
  // call of a call cell, with a site of its own (the operand's count is 1);
  // else the primitive's.
cell_Stringer:
  if (!kFastPaths || sp >= stackLast || (x = StringerNameAsRead()) == NoResult) {
    ip = code + tc->nextPC;
    b = kFqfnStringer;
    goto call_primitive;
  }
  *++sp = x;
  goto cell_Call;
  // A return from an activation that a call cell set up at once resumes
  // the caller's cells from its resume point, when it can, as the checked
  // return would: a result where the call's arguments began is where the
  // proof counts on it, with the room the caller's cells had. Entry 0 has
  // no resume point: its return ends the loop.
cell_Return:
  if (gObject.breakPending) {
    ip = code + tc->nextPC;
    goto simple_Return;
  }
  // The returning activation's PC is read no more, nor the Ref stack's top
  // by the cells resumed (each call out stores it).
  if (kCheckFastPaths && entry != &gInterp.functionStack.entries[gInterp.functionStack.top])
    FastPathDiffers("entry of the cells' return");
  {
    const ResumePoint& r = entry->resume;  // kept: the entry is above the top from here on
    gInterp.functionStack.top--;
    uint32_t frameSlots;
    if (sp == r.result && CanResume(r, entry[-1], frameSlots)) {
      entry--;  // the caller's entry is the one below
      const Cell* next = r.cell + 1;
      if (kCheckFastPaths &&
          (int(sp - stack) + 1 < next->depth || sp + (r.translation->maxDepth - next->depth) > stackLast))
        FastPathDiffers("stack of a resume after a return");
      LoopCache& c = gInterp.loopCache;
      CopyView(c, r.view);
      c.argCount = frameSlots;
      code = c.code;
      if constexpr (kCheckFastPaths) {
        gObject.refStack.top = int(sp - stack);
        LoopCache resumed = c;
        RefreshCachedPointers();
        if (!SameView(gInterp.loopCache, resumed) ||
            ThreadedCode(resumed, kThreadedHandlers) != r.translation ||
            c.literalCount < r.translation->literalsNeeded)
          FastPathDiffers("resume after a return");
      }
      end = code;
      tr = r.translation;
      cells = tr->cells.data();
      tc = next;
      goto* tc->handler;
    }
  }
  gObject.refStack.top = int(sp - stack);
  RefreshCachedPointers();
  LOAD();
  NEXT();
  // find-var and find-and-set-var: a remembered answer that holds far from
  // the Ref stack's limit is taken here (nothing allocates or fails); any
  // other search, and every one the checking builds compare, is called out.
  // An answer is made only for a name that is a symbol, which stays one
  // while the symbol epoch holds: the name is tested only on a miss.
cell_FindVar:
  x = literals[tc->operand];
  if (!kCheckFastPaths) {
    const GlobalAnswer& g = GlobalAnswerFor(gFindAnswers, x);
    uint32_t index;
    Ref where = GlobalAnswerFrame(g, x, entry->argFrame, entry->receiver, index);
    if (where != kNil && ShelterFarFromLimit(int(sp - stack), FindVarShelter(g))) {
      *++sp = FoundByAnswer(g, where, index);
      CELL_NEXT();
    }
  }
  if (!IsSymbol(x)) goto bridge_FindVar;
  CELL_OUT(x = FindVarOfLiteral(tc->operand); gObject.refStack.cells[++gObject.refStack.top] = x);
  CELL_NEXT();
cell_FindAndSetVar:
  x = literals[tc->operand];
  if (!kCheckFastPaths) {
    const GlobalAnswer& g = GlobalAnswerFor(gSetAnswers, x);
    uint32_t index;
    Ref where = GlobalAnswerFrame(g, x, entry->argFrame, entry->receiver, index);
    if (where != kNil && ShelterFarFromLimit(int(sp - stack), SetVarShelter(g))) {
      SetByAnswer(g, where, index, *sp--);
      CELL_NEXT();
    }
  }
  if (!IsSymbol(x)) goto bridge_FindAndSetVar;
  CELL_OUT(FindAndSetVarOfLiteral(tc->operand));
  CELL_NEXT();
cell_GetPath:
  GET_PATH_OF_ONE_SLOT(CELL_OUT, CELL_NEXT)
  goto bridge_GetPath;
cell_SetPath:
  b = tc->operand;
  SET_PATH_OF_OWN_SLOT(CELL_NEXT)
  goto bridge_SetPath;
cell_GetVar:
  *++sp = args[tc->operand];
  CELL_NEXT();
cell_SetVar:
  args[tc->operand] = *sp--;
  CELL_NEXT();
cell_Push:
  *++sp = literals[tc->operand];
  CELL_NEXT();
cell_PushConstant:
  *++sp = Ref(tc->operand);
  CELL_NEXT();
cell_Pop:
  sp--;
  CELL_NEXT();
cell_Dup:
  x = *sp;
  *++sp = x;
  CELL_NEXT();
cell_PushSelf:
  *++sp = entry->receiver;
  CELL_NEXT();
cell_SetLexScope:
  CELL_OUT(SetLexScope());
  CELL_NEXT();
cell_MakeFrame:
  CELL_OUT(InsMakeFrame(uint16_t(tc->operand)));
  CELL_NEXT();
cell_MakeArray:
  CELL_OUT(InsMakeArray(uint16_t(tc->operand)));
  CELL_NEXT();
cell_Branch:
  CELL_BRANCH();
cell_BranchIfTrue:
  if (*sp-- != kNil) CELL_BRANCH();
  CELL_NEXT();
cell_BranchIfFalse:
  if (*sp-- == kNil) CELL_BRANCH();
  CELL_NEXT();
cell_IncrVar:
  x = *sp;
  y = args[tc->operand];
  if (((x | y) & 3) != 0) goto bridge_IncrVar;
  y += x;
  args[tc->operand] = y;
  *++sp = y;
  CELL_NEXT();
cell_LoopNotDone:
  z = sp[0];
  y = sp[-1];
  x = sp[-2];
  if (((x | y | z) & 3) != 0 || x == 0) goto bridge_BranchIfLoopNotDone;
  sp -= 3;
  if (int32_t(x) > 0 ? int32_t(y) <= int32_t(z) : int32_t(y) >= int32_t(z)) CELL_BRANCH();
  CELL_NEXT();
// Two integers, answered as the freq-func entry does; anything else there.
#define ARITHMETIC_Add(x, y) ((x) + (y))
#define ARITHMETIC_Subtract(x, y) ((x) - (y))
#define ARITHMETIC_Multiply(x, y) IntToRef(int32_t(uint32_t(RefToInt(x)) * uint32_t(RefToInt(y))))
#define ARITHMETIC_Divide(x, y) IntToRef(RefToInt(x) / RefToInt(y))
#define ARITHMETIC_Div(x, y) ARITHMETIC_Divide(x, y)  // the quotient truncated toward zero, as divide's
// Whether two integers have a result that a fused sequence answers: all
// but a divide or div by zero (the error) and a divide that is not exact
// (a real). The quotient of 30-bit integers fits 32 bits, that of the
// least by -1 too, and wraps to 30 as the primitive's does.
#define INTEGERS_ANSWER_Add(x, y) true
#define INTEGERS_ANSWER_Subtract(x, y) true
#define INTEGERS_ANSWER_Multiply(x, y) true
#define INTEGERS_ANSWER_Divide(x, y) ((y) != 0 && RefToInt(x) % RefToInt(y) == 0)
#define INTEGERS_ANSWER_Div(x, y) ((y) != 0)
#define INTEGERS_ANSWER_Equal(x, y) true
#define INTEGERS_ANSWER_NotEqual(x, y) true
#define INTEGERS_ANSWER_LessThan(x, y) true
#define INTEGERS_ANSWER_GreaterThan(x, y) true
// Whether Op answers by the two Refs alone, whatever they are: equal and
// not-equal do for the same Ref on both sides, as the primitive's first
// step, and as its fast path does where one is no integer nor pointer or
// both are symbols of different names (their hash words differ).
#define SAME_ANSWERS(Op, x, y)                                                                 \
  ((kFqfn##Op == kFqfnEqual || kFqfn##Op == kFqfnNotEqual) &&                                  \
   ((x) == (y) || (((x) | (y)) & 2) != 0 || (IsSymbol(x) && IsSymbol(y) && SymbolHashWord(x) != SymbolHashWord(y))))
#define TEST_Equal(x, y) ((x) == (y))
#define TEST_NotEqual(x, y) ((x) != (y))
#define TEST_LessThan(x, y) (int32_t(x) < int32_t(y))
#define TEST_GreaterThan(x, y) (int32_t(x) > int32_t(y))
  // Each of these cells reads its two operands into lo and up (the lower
  // and the upper, as the primitive sees them), locals of its own, and
  // where they are not two integers it answers, notes in reals whether
  // they are two reals. What it does not answer goes to the primitive's
  // fast paths: past those for reals when they are not two reals.
#define NOTE_REALS(Source)                                                           \
  double upValue = 0;                                                                \
  bool reals = kFastPaths && (Source##_BOTH_REALS(lo, up, upValue))
#define Stack_BOTH_REALS(lo, up, upValue) BothReals(lo, up) && ((upValue) = RealValue(up), true)
#define Var_BOTH_REALS(lo, up, upValue) Stack_BOTH_REALS(lo, up, upValue)
#define Constant_BOTH_REALS(lo, up, upValue) Stack_BOTH_REALS(lo, up, upValue)
#define Literal_BOTH_REALS(lo, up, upValue) IsRememberedReal(lo) && IsLiteralReal(*tc, up, upValue)
#define TO_PRIMITIVE(Op)                 \
  do {                                   \
    if (!reals) goto not_reals_##Op;     \
    goto primitive_##Op;                 \
  } while (0)
  // Two reals, answered in the cell without pushing them: an arithmetic's
  // result made in place, as MakeReal would make it, then DONE with the new
  // real in made and its value in value; a test's answer in answer, then
  // DONE. Anything else goes on past these. (MakeReal's shelter goes where
  // the lower operand is, or would be pushed by the cells: the proof gave it
  // room.)
#define REAL_RESULT_IN_CELL(Op, lower, upper, DONE)                  \
  {                                                                  \
    double value = RealArithmetic<kFqfn##Op>(lower, upper);          \
    Ref made = BumpReal(value);                                      \
    DONE;                                                            \
  }
#define REAL_ARITHMETIC_IN_CELL(Op, DONE)                                    \
  if constexpr (kFqfn##Op != kFqfnDiv)                                       \
    if (reals && CanBumpReal(true)) REAL_RESULT_IN_CELL(Op, RealValue(lo), upValue, DONE)
  // A sequence that made a real and pushed it or stored it into a local
  // goes on to the next one's fresh entry, with the value in hand.
#define FRESH_NEXT()          \
  do {                        \
    freshValue = value;       \
    tc++;                     \
    goto* tc->fresh;          \
  } while (0)
#define REAL_TEST_IN_CELL(Op, DONE)                                          \
  if (reals) {                                                               \
    bool answer = RealTest<kFqfn##Op>(lo, up, RealValue(lo), upValue);     \
    DONE;                                                                    \
  }
#define CELL_ARITHMETIC(Op)                                          \
  cell_##Op: {                                                       \
    Ref lo = sp[-1], up = sp[0];                                     \
    if (((lo | up) & 3) != 0) {                                      \
      NOTE_REALS(Stack);                                             \
      REAL_ARITHMETIC_IN_CELL(Op, *--sp = made; FRESH_NEXT())         \
      TO_PRIMITIVE(Op);                                           \
    }                                                                \
    *--sp = ARITHMETIC_##Op(lo, up);                                 \
    CELL_NEXT();                                                     \
  }
#define CELL_TEST(Op)                                                    \
  cell_##Op: {                                                           \
    Ref lo = sp[-1], up = sp[0];                                         \
    if (((lo | up) & 3) != 0) {                                          \
      NOTE_REALS(Stack);                                                 \
      REAL_TEST_IN_CELL(Op, *--sp = answer ? kTrue : kNil; CELL_NEXT())  \
      TO_PRIMITIVE(Op);                                               \
    }                                                                    \
    *--sp = TEST_##Op(lo, up) ? kTrue : kNil;                            \
    CELL_NEXT();                                                         \
  }
  THREADED_ARITHMETIC(CELL_ARITHMETIC)
  THREADED_TESTS(CELL_TEST)

  // The fused sequences. Each reads the operands of its cells; two reals it
  // answers itself; where an operand is not an integer nor both reals, it
  // pushes them as its cells would and goes on as the primitive's cell does.
#define SOURCE_Var(cell) args[(cell).operand]
#define SOURCE_Constant(cell) Ref((cell).operand)
#define SOURCE_Literal(cell) literals[(cell).operand]
  // The two operands: a local and source B, or the Ref on top and source B;
  // REALS answers two reals.
#define LOCAL_AND_SOURCE(Source, Op, REALS)                    \
  Ref lo = args[tc->operand], up = SOURCE_##Source(tc[1]);     \
  if ((((lo | up) & 3) != 0 || !INTEGERS_ANSWER_##Op(lo, up)) && !SAME_ANSWERS(Op, lo, up)) { \
    NOTE_REALS(Source);                                        \
    REALS                                                      \
    sp[1] = lo;                                                \
    sp[2] = up;                                                \
    sp += 2;                                                   \
    tc += 2;                                                   \
    TO_PRIMITIVE(Op);                                          \
  }
#define TOP_AND_SOURCE(Source, Op, REALS)                      \
  Ref lo = *sp, up = SOURCE_##Source(tc[0]);                   \
  if ((((lo | up) & 3) != 0 || !INTEGERS_ANSWER_##Op(lo, up)) && !SAME_ANSWERS(Op, lo, up)) { \
    NOTE_REALS(Source);                                        \
    REALS                                                      \
    *++sp = up;                                                \
    tc++;                                                      \
    TO_PRIMITIVE(Op);                                          \
  }
  // get-var A, source B, arithmetic, set-var C
#define CELL_ASSIGN(Op, Source)                                                                  \
  cell_Assign##Op##Source: {                                                                     \
    LOCAL_AND_SOURCE(Source, Op,                                                                 \
                     REAL_ARITHMETIC_IN_CELL(Op, args[tc[3].operand] = made; tc += 3; FRESH_NEXT())) \
    args[tc[3].operand] = ARITHMETIC_##Op(lo, up);                                               \
    tc += 3;                                                                                     \
    CELL_NEXT();                                                                                 \
  }
  // get-var A, source B, test, branch-if-false
#define CELL_IF(Op, Source)                                                                      \
  cell_If##Op##Source: {                                                                         \
    LOCAL_AND_SOURCE(Source, Op, REAL_TEST_IN_CELL(Op, tc += 3; if (!answer) CELL_BRANCH(); CELL_NEXT())) \
    tc += 3;                                                                                     \
    if (!TEST_##Op(lo, up)) CELL_BRANCH();                                                       \
    CELL_NEXT();                                                                                 \
  }
  // source B, arithmetic: on the Ref on top
#define CELL_OPERATE(Op, Source)                                                        \
  cell_Operate##Op##Source: {                                                           \
    TOP_AND_SOURCE(Source, Op, REAL_ARITHMETIC_IN_CELL(Op, *sp = made; tc++; FRESH_NEXT())) \
    *sp = ARITHMETIC_##Op(lo, up);                                                      \
    tc++;                                                                               \
    CELL_NEXT();                                                                        \
  }
  // source B, test, branch-if-false: on the Ref on top
#define CELL_TEST_BRANCH(Op, Source)                                                            \
  cell_Test##Op##Source: {                                                                      \
    TOP_AND_SOURCE(Source, Op, REAL_TEST_IN_CELL(Op, sp--; tc += 2; if (!answer) CELL_BRANCH(); CELL_NEXT())) \
    sp--;                                                                                       \
    tc += 2;                                                                                    \
    if (!TEST_##Op(lo, up)) CELL_BRANCH();                                                      \
    CELL_NEXT();                                                                                \
  }
  // get-var A, source B, arithmetic: the result pushed
#define CELL_COMPUTE(Op, Source)                                                               \
  cell_Compute##Op##Source: {                                                                  \
    LOCAL_AND_SOURCE(Source, Op, REAL_ARITHMETIC_IN_CELL(Op, *++sp = made; tc += 2; FRESH_NEXT())) \
    *++sp = ARITHMETIC_##Op(lo, up);                                                           \
    tc += 2;                                                                                   \
    CELL_NEXT();                                                                               \
  }
  // source B, arithmetic, set-var C: on the Ref on top
#define CELL_UPDATE(Op, Source)                                                                          \
  cell_Update##Op##Source: {                                                                             \
    TOP_AND_SOURCE(Source, Op, REAL_ARITHMETIC_IN_CELL(Op, args[tc[2].operand] = made; sp--; tc += 2; FRESH_NEXT())) \
    args[tc[2].operand] = ARITHMETIC_##Op(lo, up);                                                       \
    sp--;                                                                                                \
    tc += 2;                                                                                             \
    CELL_NEXT();                                                                                         \
  }
  // arithmetic, set-var C: on the two Refs on top
#define CELL_STORE(Op)                                                                          \
  cell_Store##Op: {                                                                             \
    Ref lo = sp[-1], up = sp[0];                                                                \
    if (((lo | up) & 3) != 0 || !INTEGERS_ANSWER_##Op(lo, up)) {                                \
      NOTE_REALS(Stack);                                                                        \
      REAL_ARITHMETIC_IN_CELL(Op, args[tc[1].operand] = made; sp -= 2; tc++; FRESH_NEXT())       \
      TO_PRIMITIVE(Op);                                                                         \
    }                                                                                           \
    args[tc[1].operand] = ARITHMETIC_##Op(lo, up);                                              \
    sp -= 2;                                                                                    \
    tc++;                                                                                       \
    CELL_NEXT();                                                                                \
  }
  // The fresh entries: of Update and Store, the Ref on top is the real just
  // made; of If, the local it reads first. Its value is freshValue; the
  // other operand a real of a remembered class, or the cell is run as
  // entered by its handler.
#define CHECK_FRESH(real) \
  if (kCheckFastPaths && !IsRealOfValue(real, freshValue)) FastPathDiffers("fresh real")
#define CELL_FRESH_UPDATE(Op, Source)                                                         \
  cell_FreshUpdate##Op##Source: {                                                             \
    CHECK_FRESH(*sp);                                                                         \
    Ref up = SOURCE_##Source(tc[0]);                                                          \
    double upValue;                                                                           \
    if (REAL_OPERAND_##Source(up, upValue) && CanBumpReal(true))                              \
      REAL_RESULT_IN_CELL(Op, freshValue, upValue, args[tc[2].operand] = made; sp--; tc += 2; FRESH_NEXT()) \
    goto cell_Update##Op##Source;                                                             \
  }
#define CELL_FRESH_STORE(Op)                                                                  \
  cell_FreshStore##Op: {                                                                      \
    CHECK_FRESH(*sp);                                                                         \
    Ref lo = sp[-1];                                                                          \
    if (IsRememberedReal(lo) && CanBumpReal(true))                                            \
      REAL_RESULT_IN_CELL(Op, RealValue(lo), freshValue, args[tc[1].operand] = made; sp -= 2; tc++; FRESH_NEXT()) \
    goto cell_Store##Op;                                                                      \
  }
#define CELL_FRESH_IF(Op, Source)                                                        \
  cell_FreshIf##Op##Source: {                                                            \
    Ref lo = args[tc->operand], up = SOURCE_##Source(tc[1]);                             \
    CHECK_FRESH(lo);                                                                     \
    double upValue;                                                                      \
    if (REAL_OPERAND_##Source(up, upValue)) {                                            \
      bool answer = RealTest<kFqfn##Op>(lo, up, freshValue, upValue);                    \
      tc += 3;                                                                           \
      if (!answer) CELL_BRANCH();                                                        \
      CELL_NEXT();                                                                       \
    }                                                                                    \
    goto cell_If##Op##Source;                                                            \
  }
#define CELL_FRESH_UPDATES(Op) THREADED_REAL_SOURCES(CELL_FRESH_UPDATE, Op)
#define CELL_FRESH_IFS(Op) THREADED_REAL_SOURCES(CELL_FRESH_IF, Op)
#define CELL_ASSIGNS(Op) THREADED_SOURCES(CELL_ASSIGN, Op)
#define CELL_IFS(Op) THREADED_SOURCES(CELL_IF, Op)
#define CELL_OPERATES(Op) THREADED_SOURCES(CELL_OPERATE, Op)
#define CELL_TEST_BRANCHES(Op) THREADED_SOURCES(CELL_TEST_BRANCH, Op)
#define CELL_COMPUTES(Op) THREADED_SOURCES(CELL_COMPUTE, Op)
#define CELL_UPDATES(Op) THREADED_SOURCES(CELL_UPDATE, Op)
  THREADED_FUSED_ARITHMETIC(CELL_ASSIGNS)
  THREADED_TESTS(CELL_IFS)
  THREADED_FUSED_ARITHMETIC(CELL_OPERATES)
  THREADED_TESTS(CELL_TEST_BRANCHES)
  THREADED_FUSED_ARITHMETIC(CELL_COMPUTES)
  THREADED_FUSED_ARITHMETIC(CELL_UPDATES)
  THREADED_FUSED_ARITHMETIC(CELL_STORE)
  THREADED_REAL_ARITHMETIC(CELL_FRESH_UPDATES)
  THREADED_REAL_ARITHMETIC(CELL_FRESH_STORE)
  THREADED_TESTS(CELL_FRESH_IFS)
  // source A, source B: both pushed
#define CELL_PAIR(First, Second)         \
  cell_Pair##First##Second:              \
  sp[1] = SOURCE_##First(tc[0]);         \
  sp[2] = SOURCE_##Second(tc[1]);        \
  sp += 2;                               \
  tc += 2;                               \
  goto* tc->handler;
  THREADED_PAIRS(CELL_PAIR)
#undef CELL_PAIR

  // aref, set-aref, pop (x[i] := y[j] as a statement): the element read and
  // stored by the two primitives' fast paths, when both apply; anything
  // else (FALLBACK) runs the cells one by one. Nothing is changed before
  // both tests pass. The Refs index, from, at and to are read by the cell;
  // it drops DROP Refs and runs LENGTH cells. The two fast paths are written
  // out here as in FREQ_FUNC_REST: through inline functions shared by both,
  // the loop's code measured int_global +10 and arrays +12 a turn.
#define COPY_ELEMENT(FALLBACK, DROP, LENGTH)                                                                 \
  if (!IsInteger(index) || int32_t(index) < 0 || !IsPointerRef(from) || !IsInteger(at) || int32_t(at) < 0 || \
      !IsPointerRef(to) || IsReadOnly(to))                                                                   \
    FALLBACK;                                                                                                \
  Addr a = RefToAddress(from), t = RefToAddress(to);                                                         \
  uint32_t i = uint32_t(RefToInt(index)), j = uint32_t(RefToInt(at));                                        \
  if (ObjectKind(a) == kKindArray && i < SlotCount(a) && SlotAt(a, i) != NoResult) {                         \
    x = SlotAt(a, i);                                                                                        \
  } else if (ObjectKind(a) == kKindBinary && i < ObjectLength(a) / 2 && BinaryIsString(a)) {                 \
    const uint8_t* unit = ObjectData(a) + 2 * i;                                                             \
    x = MakeChar((unit[0] << 8) | unit[1]);                                                                  \
  } else {                                                                                                   \
    FALLBACK;                                                                                                \
  }                                                                                                          \
  if (ObjectKind(t) == kKindArray && j < SlotCount(t)) {                                                     \
    SlotAt(t, j) = x;                                                                                        \
    NoteArrayWritten(to);                                                                                    \
  } else if (ObjectKind(t) == kKindBinary && j < ObjectLength(t) / 2 && BinaryIsString(t)) {                 \
    uint8_t* unit = ObjectData(t) + 2 * j;                                                                   \
    unit[0] = uint8_t(x >> 12);                                                                              \
    unit[1] = uint8_t(x >> 4);                                                                               \
  } else {                                                                                                   \
    FALLBACK;                                                                                                \
  }                                                                                                          \
  sp -= DROP;                                                                                                \
  tc += LENGTH;                                                                                              \
  goto* tc->handler;
cell_ArefSetAref: {
  Ref index = sp[0], from = sp[-1], at = sp[-2], to = sp[-3];
  COPY_ELEMENT(goto cell_Aref, 4, 3)
}
  // source A (the array), source B (the index), then the three above: the
  // two read from the cells, or else pushed as they would be and the cells
  // run one by one from the aref.
#define CELL_COPY(From, Index)                                                                            \
  cell_Copy##From##Index: {                                                                               \
    Ref index = SOURCE_##Index(tc[1]), from = SOURCE_##From(tc[0]), at = sp[0], to = sp[-1];              \
    COPY_ELEMENT(goto copy_cells_##From##Index, 2, 5)                                                     \
  }                                                                                                       \
  copy_cells_##From##Index:                                                                               \
  sp[1] = SOURCE_##From(tc[0]);                                                                           \
  sp[2] = SOURCE_##Index(tc[1]);                                                                          \
  sp += 2;                                                                                                \
  tc += 2;                                                                                                \
  goto cell_Aref;
  THREADED_COPIES(CELL_COPY)
#undef CELL_COPY
  // get-var A, then get-var B, push-constant C (an integer), arithmetic:
  // both pushed where B is an integer, else A pushed and the Compute run.
#define CELL_PUSH_COMPUTE(Op)                                      \
  cell_PushCompute##Op:                                            \
  y = SOURCE_Var(tc[1]);                                           \
  if (!IsInteger(y)) {                                             \
    *++sp = SOURCE_Var(tc[0]);                                     \
    tc++;                                                          \
    goto cell_Compute##Op##Constant;                               \
  }                                                                \
  sp[1] = SOURCE_Var(tc[0]);                                       \
  sp[2] = ARITHMETIC_##Op(y, SOURCE_Constant(tc[2]));              \
  sp += 2;                                                         \
  tc += 4;                                                         \
  goto* tc->handler;
  THREADED_PUSH_COMPUTES(CELL_PUSH_COMPUTE)
#undef CELL_PUSH_COMPUTE
#undef COPY_ELEMENT
  // dup, set-var: the Ref on top stored into the local, and kept.
cell_DupSetVar:
  args[tc[1].operand] = *sp;
  tc += 2;
  goto* tc->handler;
  // get-var incr, incr-var index, get-var limit, branch-if-loop-not-done:
  // a limit that is no integer, or a zero increment, is left to the checked
  // code of the branch with the three Refs on the stack as the cells leave
  // them (its operand is a cell's index then, but it only reports).
cell_LoopStep:
  x = args[tc->operand];
  y = args[tc[1].operand];
  if (((x | y) & 3) != 0) goto cell_GetVar;
  y += x;
  args[tc[1].operand] = y;
  z = args[tc[2].operand];
  tc += 3;
  if ((z & 3) != 0 || x == 0) {
    sp += 3;
    sp[-2] = x;
    sp[-1] = y;
    sp[0] = z;
    goto bridge_BranchIfLoopNotDone;
  }
  if (int32_t(x) > 0 ? int32_t(y) <= int32_t(z) : int32_t(y) >= int32_t(z)) CELL_BRANCH();
  CELL_NEXT();
  // push name, get-path: a frame's own slot by a remembered answer, or else
  // the two cells.
cell_PushGetPath:
  if (!kCheckFastPaths && OwnSlotByAnswer(*sp, literals[tc->operand], int(sp - stack) - 1, x)) {
    *sp = x;
    tc += 2;
    goto* tc->handler;
  }
  goto cell_Push;

#undef RELOAD
#undef LOAD
#undef LOAD_AFTER_PRIMITIVE
#undef SAVE
#undef FAIL
#undef PUSH
#undef NEED
#undef POLL
#undef BRANCH
#undef CALL_OUT
#undef CALL
#undef NEXT
#undef ENTRY
#undef SIMPLE_ENTRY
#undef INVALID_ENTRY
#undef CELL_NEXT
#undef FREQ_FUNC_FAST
#undef FREQ_FUNC_INTEGERS
#undef FREQ_FUNC_OTHERS
#undef FREQ_FUNC_REALS
#undef FREQ_FUNC_REST
#undef CELL_PRIMITIVE
#undef CELL_OWN_PRIMITIVE
#undef CELL_BRANCH
#undef CELL_OUT
#undef GET_PATH_OF_ONE_SLOT
#undef SET_PATH_OF_OWN_SLOT
#undef CELL_CALL_AT_ONCE
#undef ARITHMETIC_Add
#undef ARITHMETIC_Subtract
#undef ARITHMETIC_Multiply
#undef TEST_Equal
#undef TEST_NotEqual
#undef TEST_LessThan
#undef TEST_GreaterThan
#undef REAL_ARITHMETIC_IN_CELL
#undef REAL_RESULT_IN_CELL
#undef FRESH_NEXT
#undef CHECK_FRESH
#undef CELL_FRESH_UPDATE
#undef CELL_FRESH_STORE
#undef CELL_FRESH_UPDATES
#undef CELL_FRESH_IF
#undef CELL_FRESH_IFS
#undef NOTE_REALS
#undef Stack_BOTH_REALS
#undef Var_BOTH_REALS
#undef Constant_BOTH_REALS
#undef Literal_BOTH_REALS
#undef REAL_OPERAND_Literal
#undef REAL_OPERAND_Var
#undef REAL_OPERAND_Constant
#undef TO_PRIMITIVE
#undef REAL_TEST_IN_CELL
#undef CELL_ARITHMETIC
#undef CELL_TEST
#undef SOURCE_Var
#undef SOURCE_Constant
#undef SOURCE_Literal
#undef LOCAL_AND_SOURCE
#undef TOP_AND_SOURCE
#undef CELL_ASSIGN
#undef CELL_IF
#undef CELL_OPERATE
#undef CELL_ASSIGNS
#undef CELL_IFS
#undef CELL_OPERATES
#undef CELL_TEST_BRANCH
#undef CELL_TEST_BRANCHES
#undef CELL_COMPUTE
#undef CELL_UPDATE
#undef CELL_STORE
#undef CELL_COMPUTES
#undef CELL_UPDATES
#undef ARITHMETIC_Divide
#undef ARITHMETIC_Div
#undef INTEGERS_ANSWER_Add
#undef INTEGERS_ANSWER_Subtract
#undef INTEGERS_ANSWER_Multiply
#undef INTEGERS_ANSWER_Divide
#undef INTEGERS_ANSWER_Div
#undef INTEGERS_ANSWER_Equal
#undef INTEGERS_ANSWER_NotEqual
#undef INTEGERS_ANSWER_LessThan
#undef INTEGERS_ANSWER_GreaterThan
#undef SAME_ANSWERS
}

void InstructionLoop() {
  if (gInterp.traceInstructions)
    RunLoop<true>();
  else
    RunLoop<false>();
}
