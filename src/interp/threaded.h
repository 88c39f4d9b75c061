// threaded.h - threaded code: a function's instructions decoded once into
// cells that the loop runs by jumping from handler to handler, with the
// stack depth of every instruction proven beforehand, so that the cells need
// neither the decode nor the bound and depth tests of the checked loop.
//
// Only instructions inside a package are translated (the heap's can be
// changed or moved by a script); a translation keeps a copy of the bytes it
// was made from and compares it again whenever the symbol epoch changed
// (native code that wrote into a package bumps it). An instruction that calls
// out, and every case a cell does not answer itself, runs the checked loop's
// own code for that one instruction (a bridge), which then resumes the cells.
#pragma once

#include <cstdint>
#include <vector>

#include "interp/interp.h"

// The freq-func primitives that cells answer for two integers: those whose
// result is an integer, and the tests, whose result is TRUE or NIL.
#define THREADED_ARITHMETIC(X) X(Add) X(Subtract) X(Multiply)
#define THREADED_TESTS(X) X(Equal) X(NotEqual) X(LessThan) X(GreaterThan)
// The others whose fast paths a cell of their own answers, the primitive
// known (any freq-func else has the cell Primitive, which tests which it is).
#define THREADED_PRIMITIVES(X) \
  X(Divide) X(Aref) X(SetAref) X(ClassOf) X(Div) X(GreaterOrEqual) X(LessOrEqual) X(Not) X(Length)
// The arithmetic of the fused sequences: those with a real answer for two
// reals (the cells' own, and divide, whose integer quotient is answered only
// where it is exact), then div (two integers, but by zero: two reals are
// the primitive's to report).
#define THREADED_REAL_ARITHMETIC(X) THREADED_ARITHMETIC(X) X(Divide)
#define THREADED_FUSED_ARITHMETIC(X) THREADED_REAL_ARITHMETIC(X) X(Div)
// Where a fused sequence takes an operand from: get-var, push-constant, push.
#define THREADED_SOURCES(X, Op) X(Op, Var) X(Op, Constant) X(Op, Literal)
// The pairs of sources that one cell pushes (first, second).
#define THREADED_PAIRS(X) THREADED_SOURCES(X, Var) THREADED_SOURCES(X, Constant) THREADED_SOURCES(X, Literal)
// The sources of the array and the index that an element copy reads
// itself (from, index): see Copy below.
#define THREADED_COPIES(X) X(Literal, Var) X(Var, Constant)
// The arithmetic of a local and a constant that PushCompute answers.
#define THREADED_PUSH_COMPUTES(X) X(Add) X(Subtract)
// The sources whose real a fresh entry takes (a constant is an integer;
// a local met there is left to the general entry).
#define THREADED_REAL_SOURCES(X, Op) X(Op, Literal)

// The cells' handlers, by the index the translator gives them: first a
// bridge per opcode (the checked loop's code of that opcode, operand
// decoded), then the cells that run on their own, then the fused sequences:
//   Assign   get-var A, source B, arithmetic, set-var C
//   If       get-var A, source B, test, branch-if-false
//   Operate  source B, arithmetic (on the Ref on top)
//   Test     source B, test, branch-if-false (on the Ref on top)
//   LoopStep get-var, incr-var, get-var, branch-if-loop-not-done
//   PushGetPath push (a slot's name), get-path
//   ArefSetAref freq-func aref, freq-func set-aref, pop
//   DupSetVar dup, set-var (the Ref on top stored, and kept)
//   Compute  get-var A, source B, arithmetic (the result pushed)
//   Update   source B, arithmetic, set-var C (on the Ref on top)
//   Store    arithmetic, set-var C (on the two Refs on top)
// and last the entries taken right after a sequence that made a real
// (see Cell::fresh): of Update and Store after one that pushed it
// (FreshUpdate, FreshStore), of If after one that stored it into the local
// that the If reads first (FreshIf); then the pairs of pushes whose
// instructions start no longer sequence, and last the element copies:
//   Pair     source A, source B
//   Copy     source A (an array), source B (an index), then the three of
//            ArefSetAref
//   PushCompute get-var A, then Compute of get-var B, push-constant C
#define THREADED_CELLS(X) \
  X(GetVar)               \
  X(SetVar)               \
  X(Push)                 \
  X(PushConstant)         \
  X(Pop)                  \
  X(Dup)                  \
  X(PushSelf)             \
  X(SetLexScope)          \
  X(MakeFrame)            \
  X(MakeArray)            \
  X(Stringer)             \
  X(Branch)               \
  X(BranchIfTrue)         \
  X(BranchIfFalse)        \
  X(IncrVar)              \
  X(LoopNotDone)          \
  X(FindVar)              \
  X(Primitive)            \
  X(FindAndSetVar)        \
  X(GetPath)              \
  X(SetPath)              \
  X(Call)                 \
  X(Invoke)               \
  X(Send)                 \
  X(SendIfDefined)        \
  X(Resend)               \
  X(ResendIfDefined)      \
  X(Return)               \
  X(LoopStep)             \
  X(ArefSetAref)          \
  X(DupSetVar)            \
  X(PushGetPath)
enum ThreadedHandler : uint8_t {
#define OPCODE(number, Name, mnemonic, operand) kThreadedBridge##Name,
#include "interp/opcodes.def"
#define THREADED_ENUM(Name) kThreaded##Name,
  THREADED_CELLS(THREADED_ENUM)
  THREADED_ARITHMETIC(THREADED_ENUM)
  THREADED_TESTS(THREADED_ENUM)
  THREADED_PRIMITIVES(THREADED_ENUM)
#undef THREADED_ENUM
#define THREADED_FUSED_ENUM(Op, Source) kThreaded##Op##Source,
#define THREADED_FUSED_ENUM_PAIR(First, Second) kThreadedPair##First##Second,
#define THREADED_FUSED_ENUM_COPY(From, Index) kThreadedCopy##From##Index,
#define THREADED_PUSH_COMPUTE_ENUM(Op) kThreadedPushCompute##Op,
#define THREADED_ASSIGN_ENUM(Op) THREADED_SOURCES(THREADED_FUSED_ENUM, Assign##Op)
#define THREADED_IF_ENUM(Op) THREADED_SOURCES(THREADED_FUSED_ENUM, If##Op)
#define THREADED_OPERATE_ENUM(Op) THREADED_SOURCES(THREADED_FUSED_ENUM, Operate##Op)
#define THREADED_TEST_ENUM(Op) THREADED_SOURCES(THREADED_FUSED_ENUM, Test##Op)
#define THREADED_COMPUTE_ENUM(Op) THREADED_SOURCES(THREADED_FUSED_ENUM, Compute##Op)
#define THREADED_UPDATE_ENUM(Op) THREADED_SOURCES(THREADED_FUSED_ENUM, Update##Op)
#define THREADED_STORE_ENUM(Op) kThreadedStore##Op,
#define THREADED_FRESH_UPDATE_ENUM(Op) THREADED_REAL_SOURCES(THREADED_FUSED_ENUM, FreshUpdate##Op)
#define THREADED_FRESH_STORE_ENUM(Op) kThreadedFreshStore##Op,
#define THREADED_FRESH_IF_ENUM(Op) THREADED_REAL_SOURCES(THREADED_FUSED_ENUM, FreshIf##Op)
  THREADED_FUSED_ARITHMETIC(THREADED_ASSIGN_ENUM)
  THREADED_TESTS(THREADED_IF_ENUM)
  THREADED_FUSED_ARITHMETIC(THREADED_OPERATE_ENUM)
  THREADED_TESTS(THREADED_TEST_ENUM)
  THREADED_FUSED_ARITHMETIC(THREADED_COMPUTE_ENUM)
  THREADED_FUSED_ARITHMETIC(THREADED_UPDATE_ENUM)
  THREADED_FUSED_ARITHMETIC(THREADED_STORE_ENUM)
  THREADED_REAL_ARITHMETIC(THREADED_FRESH_UPDATE_ENUM)
  THREADED_REAL_ARITHMETIC(THREADED_FRESH_STORE_ENUM)
  THREADED_TESTS(THREADED_FRESH_IF_ENUM)
  THREADED_PAIRS(THREADED_FUSED_ENUM_PAIR)
  THREADED_COPIES(THREADED_FUSED_ENUM_COPY)
  THREADED_PUSH_COMPUTES(THREADED_PUSH_COMPUTE_ENUM)
#undef THREADED_FUSED_ENUM
#undef THREADED_ASSIGN_ENUM
#undef THREADED_IF_ENUM
#undef THREADED_OPERATE_ENUM
#undef THREADED_TEST_ENUM
#undef THREADED_COMPUTE_ENUM
#undef THREADED_UPDATE_ENUM
#undef THREADED_STORE_ENUM
#undef THREADED_FRESH_UPDATE_ENUM
#undef THREADED_FRESH_STORE_ENUM
#undef THREADED_FRESH_IF_ENUM
#undef THREADED_FUSED_ENUM_PAIR
#undef THREADED_FUSED_ENUM_COPY
#undef THREADED_PUSH_COMPUTE_ENUM
  kThreadedHandlerCount
};

// One instruction. operand is the instruction's B, but for a branch the
// index of its target's cell; nextPC is the PC after the instruction (what
// a report shows); depth the proven count of Refs that the activation has
// on the stack before it. fresh is the handler that the sequence before
// goes on to when it has just made a real (the real's value in hand), and
// pushed it or stored it into a local: an entry that needs no test of
// that operand, or handler itself. literalReal is, for a sequence that reads
// one of the function's literals as its operand B, that literal when it is
// a real inside a package, and literalValue its value: a package object
// changes only where native code writes objects, which changes the symbol
// epoch, and a translation checked again in a new epoch reads its literals
// again (kNoLiteralReal, above every Ref: none).
constexpr uint64_t kNoLiteralReal = uint64_t(1) << 32;
struct Cell {
  void* handler;
  void* fresh;
  uint32_t operand;
  uint16_t nextPC;
  uint16_t depth;
  uint64_t literalReal = kNoLiteralReal;
  double literalValue = 0;
};
constexpr uint16_t kNoCell = 0xFFFF;

// What a call, invoke or stringer cell remembers of the call it last set up
// at once (CallAtSite): for a call, the slot of functions that held the
// callee, with functions's header word and map; the callee's words that its
// checks read (its header word, its map and class, its instructions and
// literals, its template and parameter count). Header words are compared
// whole: outside a collection a heap object's collector bits are clear, and
// a package's objects keep theirs as they are. Then its template's header
// word and slot count, the Ref stack's top that leaves room for its cells,
// its view and translation. It holds while the site epoch and (for a map in
// the heap) the array write epoch are those it was made in, or across one
// collection that kept its objects in place (SiteKeptByCollection).
struct Translation;
struct CallSite {
  uint32_t epoch = 0;  // the site epoch it was made in (0: nothing remembered)
  uint64_t writeEpoch = 0, writeMask = 0;
  Ref name = 0, functions = 0, functionsMap = 0;
  uint32_t functionsHeader = 0, index = 0;
  uint32_t header = 0;
  uint64_t mapClass = 0, codeLiterals = 0;  // the words at 8 and 16 of the callee
  uint64_t templateArgs = 0;  // the words at 24: its template, then its parameter count
  // The header word of its template (closures have copies of one), a frame
  // with the slots that the call and the cells need.
  uint32_t templateHeader = 0;
  uint16_t frameSlots = 0;  // its slot count (a site is made only for a template of fewer than 65536)
  // The highest Ref stack top (the call's own Ref on top) at which the call
  // starts: its cells' stack fits below the stack's last cell, and the
  // argument frame's shelter would fit (the stack's last cell is set only
  // between runs, with a new site epoch).
  int32_t topLimit = 0;
  const Translation* translation = nullptr;
  LoopCache view;
  Ref (*builtin)() = nullptr;  // a built-in's call (index kAbsent): its handler, or none when the call fails
  // A native function's call: its callee's header word, map and class are
  // those of the native function the site met (any frame that shows them is one).
  bool native = false;
  // Above every heap object that it holds a Ref to (0: none), for
  // SiteKeptByCollection.
  Addr heapHigh = 0;
};

struct Translation {
  const uint8_t* code = nullptr;
  uint32_t codeLength = 0;
  uint32_t epoch = 0;        // the symbol epoch in which the bytes were last compared
  uint32_t changes = 0;      // gObject.symbolChanges then
  bool usable = false;       // false: the code runs in the checked loop
  uint16_t maxDepth = 0;     // the most Refs the activation has on the stack
  uint32_t argsNeeded = 0;   // argument-frame slots the cells read or write
  uint32_t literalsNeeded = 0;
  std::vector<uint8_t> bytes;     // the instructions translated
  std::vector<Cell> cells;        // one per instruction, in order
  std::vector<uint16_t> cellAt;   // per PC: the cell of the instruction there, or kNoCell
  // The sequences that read a literal as operand B: their first cell and the literal's index.
  std::vector<std::pair<uint32_t, uint32_t>> literalReads;
  // One per call and invoke cell and per stringer cell (whose call has one
  // argument), whose operand holds its index above the argument count (bits
  // 16 and up).
  mutable std::vector<CallSite> sites;
};

// A two-way cache, hashed by the code's address in the machine's own address
// space (so that which functions share a set is the same on every run): a
// new translation takes an empty way, or else the second way of its set.
// Only the running activation holds a translation, and it asks again
// after every call, return and move, so an eviction never pulls cells from
// under the loop.
constexpr uint32_t kTranslationSlots = 64;
extern Translation gTranslations[kTranslationSlots];
// Bumped whenever a translation is made or dropped: while it holds, a
// Translation pointer (and its cells) taken before is still the same one.
extern uint32_t gTranslationsMade;
inline Translation* TranslationSet(const uint8_t* code) {
  return &gTranslations[((uint32_t(code - gObject.mem) * 0x9E3779B1u) >> 27) * 2];
}
// The way of code's set that holds its translation if any does: the first
// when its code is code, else the second (to be compared by the caller).
inline const Translation& TranslationWay(const uint8_t* code) {
  const Translation* set = TranslationSet(code);
  return set[set[0].code == code ? 0 : 1];
}

// Makes or checks again the translation of view's code (see ThreadedCode).
const Translation* TranslateCode(const LoopCache& view, void* const* handlers);
// Whether t holds in the symbol epoch of the collections alone that came
// since its bytes were compared, taking it into that epoch.
bool KeptByCollections(const Translation& t);

// The translation of the code of a view (the running activation's,
// gInterp.loopCache), made on first use with the loop's handler addresses,
// or nullptr when the code is in the heap or cannot be proven; the literal
// reals its cells remember are the view's when it is made or checked again.
// Within one symbol epoch the bytes of a package object keep their address
// and length: the address answers.
inline const Translation* ThreadedCode(const LoopCache& view, void* const* handlers) {
  const Translation& t = TranslationWay(view.code);
  if (!kCheckFastPaths && t.code == view.code && t.epoch == gObject.symbolEpoch) return t.usable ? &t : nullptr;
  return TranslateCode(view, handlers);
}

// PushFunction for the cells' call of kind at cell of the running
// translation: the translation of the new activation when its cells can
// start at once (its resume point noted), kCallCompleted when a built-in's
// call completed with the activation going on and nothing moved and no
// symbol changed, else nullptr (the activation on top is to be loaded).
const Translation* StartCall(CallKind kind, uint16_t argCount, const Cell* cell, const Translation* running);
// Before it, for call and invoke: the same answers for a callee whose
// remembered checks pass (or a built-in's call, kCallReload in place of
// nullptr), but nullptr with nothing done for any other call.
const Translation* PushCallFast(CallKind kind, uint16_t argCount, const Cell* cell, const Translation* running);
extern const Translation kCallCompleted, kCallReload;


// Drops every translation (a new run, a new package).
void ForgetThreadedCode();
