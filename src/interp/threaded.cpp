// threaded.cpp - the translator from instructions to cells, and the cache
// of translations.
#include "interp/threaded.h"

#include <algorithm>
#include <cstring>

// Longer code is not translated, which bounds the memory to
// kTranslationSlots times the cells of kMaxTranslatedLength bytes.
constexpr uint32_t kMaxTranslatedLength = 16384;
Translation gTranslations[kTranslationSlots];
uint32_t gTranslationsMade = 1;  // an answer that was never set has 0

void ForgetThreadedCode() {
  for (Translation& t : gTranslations) t = Translation{};
  gTranslationsMade++;
  gObject.siteEpoch++;
}

// The Refs an instruction takes from the stack (the pops column).
static constexpr int StackPops(uint8_t op, uint16_t b) {
  switch (op) {
#define INSTRUCTION(number, Name, mnemonic, operand, pops, pushes) \
  case number: return int(pops);
#include "interp/opcodes.def"
  }
  return 0;
}

// One decoded instruction.
struct Decoded {
  uint8_t op;
  uint16_t b;
  uint16_t pc, nextPC;
};

static inline bool IsBranch(uint8_t op) {
  return op == kOpBranch || op == kOpBranchIfTrue || op == kOpBranchIfFalse || op == kOpBranchIfLoopNotDone;
}

// Decodes every instruction from PC 0 to the end; false for an operand past
// the end and for an instruction the checked loop reports (invalid, not
// supported, an unknown primitive), so that the report stays the loop's.
static bool DecodeAll(const uint8_t* code, uint32_t length, std::vector<Decoded>& out,
                      std::vector<uint16_t>& cellAt) {
  cellAt.assign(length, kNoCell);
  for (uint32_t pc = 0; pc < length;) {
    uint8_t op = code[pc] >> 3;
    uint32_t b = code[pc] & 7, size = 1;
    if (b == 7) {
      if (pc + 2 >= length) return false;
      b = uint32_t(code[pc + 1]) << 8 | code[pc + 2];
      size = 3;
    }
    bool valid;
    switch (op) {
#define INSTRUCTION(number, Name, mnemonic, operand, pops, pushes) \
  case number: valid = strcmp(#operand, "invalid") != 0; break;
#include "interp/opcodes.def"
      default: valid = false;
    }
    if (op == kOpSimple) valid = b < kSimpleCount && b != kSimplePopHandlers;
    if (op == kOpNewHandlers || (op == kOpFreqFunc && b >= kFqfnCount)) valid = false;
    if (!valid) return false;
    cellAt[pc] = uint16_t(out.size());
    out.push_back(Decoded{op, uint16_t(b), uint16_t(pc), uint16_t(pc + size)});
    pc += size;
  }
  return true;
}

// The depth before each instruction, from 0 at entry, along every path;
// false where paths meet with different depths, an instruction would take
// Refs the activation did not push, a branch leads to no instruction or the
// code runs past its end.
static bool ProveDepths(const std::vector<Decoded>& ins, const std::vector<uint16_t>& cellAt,
                        std::vector<int>& depth, int& maxDepth) {
  depth.assign(ins.size(), -1);
  std::vector<uint32_t> work{0};
  depth[0] = 0;
  maxDepth = 0;
  auto reach = [&](uint32_t pc, int d) {
    if (pc >= cellAt.size() || cellAt[pc] == kNoCell) return false;
    int& known = depth[cellAt[pc]];
    if (known < 0) {
      known = d;
      work.push_back(cellAt[pc]);
    }
    return known == d;
  };
  while (!work.empty()) {
    uint32_t i = work.back();
    work.pop_back();
    const Decoded& in = ins[i];
    int d = depth[i];
    if (d < StackPops(in.op, in.b)) return false;
    int after = d + StackDelta(in.op, in.b);
    if (after > maxDepth) maxDepth = after;
    if (maxDepth > 0xFFFF) return false;
    if (IsBranch(in.op) && !reach(in.b, after)) return false;
    bool returns = in.op == kOpSimple && in.b == kSimpleReturn;
    if (in.op != kOpBranch && !returns && !reach(in.nextPC, after)) return false;
  }
  return true;
}

// The primitives of the families of cells, in the order of their handlers.
static constexpr uint16_t kArithmetic[] = {
#define THREADED_PRIMITIVE(Op) kFqfn##Op,
    THREADED_ARITHMETIC(THREADED_PRIMITIVE)};
static constexpr uint16_t kFusedArithmetic[] = {THREADED_FUSED_ARITHMETIC(THREADED_PRIMITIVE)};
static constexpr uint16_t kRealArithmetic[] = {THREADED_REAL_ARITHMETIC(THREADED_PRIMITIVE)};
static constexpr uint16_t kTests[] = {THREADED_TESTS(THREADED_PRIMITIVE)};
static constexpr uint16_t kPrimitives[] = {THREADED_PRIMITIVES(THREADED_PRIMITIVE)};
static constexpr uint16_t kPushComputes[] = {THREADED_PUSH_COMPUTES(THREADED_PRIMITIVE)};
#undef THREADED_PRIMITIVE
#define THREADED_SOURCE(Unused, Source) kSource##Source,
enum Source { THREADED_SOURCES(THREADED_SOURCE, ) kSourceCount };
#undef THREADED_SOURCE
// The sources of each element copy's array and index, in the order of their handlers.
struct CopySources {
  int from, index;
};
static constexpr CopySources kCopies[] = {
#define THREADED_COPY(From, Index) {kSource##From, kSource##Index},
    THREADED_COPIES(THREADED_COPY)
#undef THREADED_COPY
};
constexpr int kFusedArithmeticCount = int(sizeof(kFusedArithmetic) / sizeof(kFusedArithmetic[0]));
constexpr int kRealArithmeticCount = int(sizeof(kRealArithmetic) / sizeof(kRealArithmetic[0]));
constexpr int kTestCount = int(sizeof(kTests) / sizeof(kTests[0]));

// The position of a freq-func instruction's primitive in a family, or -1.
template <size_t n>
static int FamilyIndex(const uint16_t (&family)[n], const Decoded& in) {
  if (in.op != kOpFreqFunc) return -1;
  for (size_t i = 0; i < n; i++)
    if (family[i] == in.b) return int(i);
  return -1;
}

// Where an instruction takes the value it pushes from, as THREADED_SOURCES
// lists them, or -1.
static int SourceOf(const Decoded& in) {
  return in.op == kOpGetVar          ? kSourceVar
         : in.op == kOpPushConstant ? kSourceConstant
         : in.op == kOpPush         ? kSourceLiteral
                                    : -1;
}

// The handler of a decoded instruction on its own.
static ThreadedHandler HandlerFor(const Decoded& in) {
  switch (in.op) {
    case kOpSimple:
      return in.b == kSimplePop ? kThreadedPop : in.b == kSimpleDup ? kThreadedDup
           : in.b == kSimplePushSelf ? kThreadedPushSelf : in.b == kSimpleReturn ? kThreadedReturn
           : in.b == kSimpleSetLexScope ? kThreadedSetLexScope
           : kThreadedBridgeSimple;
    case kOpCall: return kThreadedCall;
    case kOpInvoke: return kThreadedInvoke;
    case kOpSend: return kThreadedSend;
    case kOpSendIfDefined: return kThreadedSendIfDefined;
    case kOpResend: return kThreadedResend;
    case kOpResendIfDefined: return kThreadedResendIfDefined;
    case kOpPush: return kThreadedPush;
    case kOpPushConstant: return kThreadedPushConstant;
    case kOpBranch: return kThreadedBranch;
    case kOpBranchIfTrue: return kThreadedBranchIfTrue;
    case kOpBranchIfFalse: return kThreadedBranchIfFalse;
    case kOpBranchIfLoopNotDone: return kThreadedLoopNotDone;
    case kOpGetVar: return kThreadedGetVar;
    case kOpSetVar: return kThreadedSetVar;
    case kOpIncrVar: return kThreadedIncrVar;
    case kOpFindVar: return kThreadedFindVar;
    case kOpFindAndSetVar: return kThreadedFindAndSetVar;
    case kOpGetPath: return kThreadedGetPath;
    case kOpSetPath: return kThreadedSetPath;
    case kOpMakeFrame: return kThreadedMakeFrame;
    case kOpMakeArray: return kThreadedMakeArray;
    case kOpFreqFunc:
      if (int i = FamilyIndex(kArithmetic, in); i >= 0) return ThreadedHandler(kThreadedAdd + i);
      if (int i = FamilyIndex(kTests, in); i >= 0) return ThreadedHandler(kThreadedEqual + i);
      if (int i = FamilyIndex(kPrimitives, in); i >= 0) return ThreadedHandler(kThreadedDivide + i);
      if (in.b == kFqfnStringer) return kThreadedStringer;
      return kThreadedPrimitive;
    default: return ThreadedHandler(in.op);  // the bridge of the opcode
  }
}

// The fused sequence that begins with instruction i, or its own handler.
// The cells of the sequence stay as they are: a branch into the middle of
// one, or a resume there, runs them one by one.
static ThreadedHandler SequenceHandlerFor(const std::vector<Decoded>& ins, size_t i) {
  size_t left = ins.size() - i;
  auto arithmeticAt = [&](size_t k) { return i + k < ins.size() ? FamilyIndex(kFusedArithmetic, ins[i + k]) : -1; };
  auto setVarAt = [&](size_t k) { return i + k < ins.size() && ins[i + k].op == kOpSetVar; };
  if (left >= 3 && ins[i].op == kOpGetVar) {
    int source = SourceOf(ins[i + 1]);
    int arithmetic = arithmeticAt(2), test = FamilyIndex(kTests, ins[i + 2]);
    if (source >= 0 && arithmetic >= 0 && setVarAt(3))
      return ThreadedHandler(kThreadedAssignAddVar + arithmetic * kSourceCount + source);
    if (left >= 4 && source >= 0 && test >= 0 && ins[i + 3].op == kOpBranchIfFalse)
      return ThreadedHandler(kThreadedIfEqualVar + test * kSourceCount + source);
    if (left >= 4 && ins[i + 1].op == kOpIncrVar && ins[i + 2].op == kOpGetVar &&
        ins[i + 3].op == kOpBranchIfLoopNotDone)
      return kThreadedLoopStep;
    if (source >= 0 && arithmetic >= 0)
      return ThreadedHandler(kThreadedComputeAddVar + arithmetic * kSourceCount + source);
    // a local pushed before a Compute of a local and a constant integer
    int pushCompute = left >= 4 ? FamilyIndex(kPushComputes, ins[i + 3]) : -1;
    if (pushCompute >= 0 && ins[i + 1].op == kOpGetVar && ins[i + 2].op == kOpPushConstant &&
        IsInteger(Ref(int32_t(int16_t(ins[i + 2].b)))) && !setVarAt(4))
      return ThreadedHandler(kThreadedPushComputeAdd + pushCompute);
  }
  if (left >= 2 && ins[i].op == kOpPush && ins[i + 1].op == kOpGetPath) return kThreadedPushGetPath;
  auto primitiveAt = [&](size_t k, uint16_t b) {
    return i + k < ins.size() && ins[i + k].op == kOpFreqFunc && ins[i + k].b == b;
  };
  auto copyAt = [&](size_t k) {
    return primitiveAt(k, kFqfnAref) && primitiveAt(k + 1, kFqfnSetAref) && i + k + 2 < ins.size() &&
           ins[i + k + 2].op == kOpSimple && ins[i + k + 2].b == kSimplePop;
  };
  if (copyAt(0)) return kThreadedArefSetAref;
  if (left >= 2 && ins[i].op == kOpSimple && ins[i].b == kSimpleDup && ins[i + 1].op == kOpSetVar)
    return kThreadedDupSetVar;
  if (left >= 5 && copyAt(2))
    for (size_t k = 0; k < sizeof(kCopies) / sizeof(kCopies[0]); k++)
      if (SourceOf(ins[i]) == kCopies[k].from && SourceOf(ins[i + 1]) == kCopies[k].index)
        return ThreadedHandler(kThreadedCopyLiteralVar + k);
  int source = SourceOf(ins[i]);
  if (left >= 3 && source >= 0) {
    int test = FamilyIndex(kTests, ins[i + 1]);
    if (test >= 0 && ins[i + 2].op == kOpBranchIfFalse)
      return ThreadedHandler(kThreadedTestEqualVar + test * kSourceCount + source);
  }
  if (source >= 0 && arithmeticAt(1) >= 0) {
    int arithmetic = arithmeticAt(1);
    if (setVarAt(2)) return ThreadedHandler(kThreadedUpdateAddVar + arithmetic * kSourceCount + source);
    return ThreadedHandler(kThreadedOperateAddVar + arithmetic * kSourceCount + source);
  }
  if (arithmeticAt(0) >= 0 && setVarAt(1)) return ThreadedHandler(kThreadedStoreAdd + arithmeticAt(0));
  return HandlerFor(ins[i]);
}

// The sequence that begins with instruction i, or its own handler: those
// above, else two pushes where neither starts one.
static ThreadedHandler FusedHandlerFor(const std::vector<Decoded>& ins, size_t i) {
  ThreadedHandler h = SequenceHandlerFor(ins, i);
  int first = SourceOf(ins[i]), second = i + 1 < ins.size() ? SourceOf(ins[i + 1]) : -1;
  if (first >= 0 && second >= 0 && h == HandlerFor(ins[i]) && SequenceHandlerFor(ins, i + 1) == HandlerFor(ins[i + 1]))
    return ThreadedHandler(kThreadedPairVarVar + first * kSourceCount + second);
  return h;
}

// The length of the sequence a handler runs.
static size_t FusedLength(ThreadedHandler h) {
  if (h >= kThreadedPushComputeAdd) return 4;
  if (h >= kThreadedCopyLiteralVar) return 5;
  if (h >= kThreadedPairVarVar) return 2;
  if (h >= kThreadedStoreAdd) return 2;
  if (h >= kThreadedTestEqualVar) return 3;  // Test, Compute, Update
  if (h >= kThreadedOperateAddVar) return 2;
  if (h == kThreadedPushGetPath) return 2;
  if (h == kThreadedArefSetAref) return 3;
  if (h == kThreadedDupSetVar) return 2;
  return h >= kThreadedAssignAddVar || h == kThreadedLoopStep ? 4 : 1;
}

// The arithmetic of a fused sequence h of the family whose handlers begin
// at first, per handlers an arithmetic: its index in THREADED_FUSED_ARITHMETIC,
// or -1 for a handler of another family.
static int ArithmeticOf(ThreadedHandler h, int first, int per) {
  return h >= first && h < first + kFusedArithmeticCount * per ? (h - first) / per : -1;
}
// Whether h is of that family, its arithmetic one with a real answer.
static bool MakesReal(ThreadedHandler h, int first, int per) {
  int arithmetic = ArithmeticOf(h, first, per);
  return arithmetic >= 0 && arithmetic < kRealArithmeticCount;
}

// How a sequence gives the real it made to the next: pushed (Compute,
// Operate, the arithmetic cells) or stored into a local (Assign, Update,
// Store: that local's index), or not at all (-1).
constexpr int kRealPushed = -2;
static int RealResultOf(ThreadedHandler h, const std::vector<Decoded>& ins, size_t i) {
  if (MakesReal(h, kThreadedComputeAddVar, kSourceCount) || MakesReal(h, kThreadedOperateAddVar, kSourceCount) ||
      (h >= kThreadedAdd && h <= kThreadedMultiply))
    return kRealPushed;
  if (MakesReal(h, kThreadedAssignAddVar, kSourceCount)) return ins[i + 3].b;
  if (MakesReal(h, kThreadedUpdateAddVar, kSourceCount)) return ins[i + 2].b;
  if (MakesReal(h, kThreadedStoreAdd, 1)) return ins[i + 1].b;
  return -1;
}

// The handler a sequence h at instruction i is entered by right after the
// one before made a real and gave it as given says (see RealResultOf).
static ThreadedHandler FreshHandlerFor(ThreadedHandler h, const Decoded& in, int given) {
  // a source's index among THREADED_REAL_SOURCES (a constant is no real)
  auto realSource = [](int source) { return source == kSourceLiteral ? 0 : -1; };
  if (given == kRealPushed) {
    if (MakesReal(h, kThreadedUpdateAddVar, kSourceCount)) {
      int i = h - kThreadedUpdateAddVar, source = realSource(i % kSourceCount);
      if (source >= 0) return ThreadedHandler(kThreadedFreshUpdateAddLiteral + (i / kSourceCount) + source);
    }
    if (MakesReal(h, kThreadedStoreAdd, 1)) return ThreadedHandler(kThreadedFreshStoreAdd + (h - kThreadedStoreAdd));
  }
  if (given >= 0 && in.b == given && h >= kThreadedIfEqualVar && h < kThreadedIfEqualVar + kTestCount * kSourceCount) {
    int i = h - kThreadedIfEqualVar, source = realSource(i % kSourceCount);
    if (source >= 0) return ThreadedHandler(kThreadedFreshIfEqualLiteral + (i / kSourceCount) + source);
  }
  return h;
}

// The literal that the sequence h beginning at instruction i reads as its
// operand B (its source a literal), or -1.
static int LiteralReadBy(ThreadedHandler h, const std::vector<Decoded>& ins, size_t i) {
  constexpr int n = kFusedArithmeticCount * kSourceCount, tests = kTestCount * kSourceCount;
  auto literal = [h](int first, int count) { return h >= first && h < first + count && (h - first) % kSourceCount == 2; };
  if (literal(kThreadedAssignAddVar, n) || literal(kThreadedIfEqualVar, tests) || literal(kThreadedComputeAddVar, n))
    return ins[i + 1].b;
  if (literal(kThreadedOperateAddVar, n) || literal(kThreadedTestEqualVar, tests) || literal(kThreadedUpdateAddVar, n))
    return ins[i].b;
  return -1;
}

// Each sequence that reads a literal remembers it when it is a real inside a
// package, with its value (Cell::literalReal).
static void ReadLiteralReals(Translation& t, const Ref* literals, uint32_t literalCount) {
  for (auto [cell, index] : t.literalReads) {
    Cell& c = t.cells[cell];
    Ref r = index < literalCount ? literals[index] : kNil;
    bool packageReal = IsReal(r) && !IsHeapObject(r);
    c.literalReal = packageReal ? r : kNoLiteralReal;
    c.literalValue = packageReal ? RealValue(r) : 0;
  }
}

static void Translate(Translation& t, const uint8_t* code, uint32_t length, void* const* handlers) {
  gTranslationsMade++;
  gObject.siteEpoch++;
  t = Translation{};
  t.code = code;
  t.codeLength = length;
  t.epoch = gObject.symbolEpoch;
  t.changes = gObject.symbolChanges;
  t.bytes.assign(code, code + length);
  std::vector<Decoded> ins;
  std::vector<int> depth;
  int maxDepth = 0;
  if (length == 0 || length > kMaxTranslatedLength || !DecodeAll(code, length, ins, t.cellAt) ||
      !ProveDepths(ins, t.cellAt, depth, maxDepth)) {
    t.cellAt.clear();
    return;
  }
  t.maxDepth = uint16_t(maxDepth);
  t.cells.resize(ins.size());
  // Each instruction's own handler, then each sequence's, and the entry
  // that the sequence before takes after making a real (a cell inside a
  // sequence is only ever entered by its own handler then: the cells before
  // it in the sequence give no real or push it as the sequence would).
  std::vector<ThreadedHandler> kinds(ins.size()), fresh(ins.size());
  for (uint32_t i = 0; i < ins.size(); i++) {
    const Decoded& in = ins[i];
    Cell& c = t.cells[i];
    ThreadedHandler h = kinds[i] = fresh[i] = HandlerFor(in);
    c.operand = in.b;
    c.nextPC = in.nextPC;
    c.depth = uint16_t(depth[i] < 0 ? 0 : depth[i]);
    if (depth[i] < 0) t.cellAt[in.pc] = kNoCell;  // never reached: no resume there
    if (IsBranch(in.op)) c.operand = t.cellAt[in.b];
    if (in.op == kOpPushConstant) c.operand = uint32_t(Ref(int32_t(int16_t(in.b))));
    if (h == kThreadedStringer) c.operand = 1;  // the count of the call it makes
    if (in.op == kOpCall || in.op == kOpInvoke || h == kThreadedStringer) {
      c.operand |= uint32_t(t.sites.size()) << 16;
      t.sites.emplace_back();
    }
    if (h == kThreadedGetVar || h == kThreadedSetVar || h == kThreadedIncrVar)
      t.argsNeeded = std::max(t.argsNeeded, uint32_t(in.b) + 1);
    if (h == kThreadedPush || h == kThreadedFindVar || h == kThreadedFindAndSetVar)
      t.literalsNeeded = std::max(t.literalsNeeded, uint32_t(in.b) + 1);
  }
  int given = -1;
  for (size_t i = 0; i < ins.size();) {
    ThreadedHandler h = depth[i] < 0 ? kinds[i] : FusedHandlerFor(ins, i);
    kinds[i] = h;
    fresh[i] = FreshHandlerFor(h, ins[i], given);
    given = RealResultOf(h, ins, i);
    if (int literal = LiteralReadBy(h, ins, i); literal >= 0) t.literalReads.emplace_back(uint32_t(i), uint32_t(literal));
    i += FusedLength(h);
  }
  for (size_t i = 0; i < ins.size(); i++) {
    t.cells[i].handler = handlers[kinds[i]];
    t.cells[i].fresh = handlers[fresh[i]];
  }
  t.usable = true;
}

// Only collections since the bytes were compared: no package byte changed,
// and the literal reals remembered (package objects) are as they were.
bool KeptByCollections(const Translation& t) {
  if (!kFastPaths || t.changes != gObject.symbolChanges) return false;
  if (kCheckFastPaths && memcmp(t.bytes.data(), t.code, t.codeLength) != 0)
    FastPathDiffers("threaded code after a collection");
  const_cast<Translation&>(t).epoch = gObject.symbolEpoch;
  return true;
}

const Translation* TranslateCode(const LoopCache& view, void* const* handlers) {
  const uint8_t* code = view.code;
  uint32_t length = view.codeLength;
  if (length == 0) return nullptr;
  Translation* set = TranslationSet(code);
  Translation& t = set[set[0].code == code || set[0].code == nullptr ? 0 : 1];
  if (t.code == code && t.epoch == gObject.symbolEpoch) {  // ThreadedCode's answer, checked
    if (kCheckFastPaths && (t.codeLength != length || memcmp(t.bytes.data(), code, length) != 0))
      FastPathDiffers("threaded code");
    return t.usable ? &t : nullptr;
  }
  if (t.code == code && t.codeLength == length && KeptByCollections(t)) return t.usable ? &t : nullptr;
  if (t.code == code && t.codeLength == length && memcmp(t.bytes.data(), code, length) == 0) {
    t.epoch = gObject.symbolEpoch;
    t.changes = gObject.symbolChanges;
    ReadLiteralReals(t, view.literals, view.literalCount);
    return t.usable ? &t : nullptr;
  }
  // Code in the heap may be changed by a script or moved: never translated.
  const uint8_t* heap = gObject.mem + gObject.heap.start;
  if (code >= heap && code < gObject.mem + gObject.heap.end) return nullptr;
  Translate(t, code, length, handlers);
  ReadLiteralReals(t, view.literals, view.literalCount);
  return t.usable ? &t : nullptr;
}
