// lookup.cpp - variable lookup along the _proto, _parent and _nextArgFrame
// chains, and assignment by name.
//
// A link is followed only while it is a frame: NIL, a magic pointer, an
// integer, an array or any other value in a link slot ends its chain. Every
// walk is bounded (kMaxChainLinks) so that a cyclic chain in a package ends
// with a fatal error instead of a hang.
#include "interp/interp.h"

Ref SlotFoundFrame = kNil;

static SymbolCache sProto{"_proto"};
static SymbolCache sParent{"_parent"};
static SymbolCache sNextArgFrame{"_nextArgFrame"};

// Far above any legitimate chain (a chain of 10 000 frames is already absurd).
static constexpr uint32_t kMaxChainLinks = 1000000;

[[noreturn]] static void ChainTooLong(const char* routine) {
  ErrorPrefix(routine);
  FatalError(": inheritance chain too long (cyclic?)");
}

// The link symbol for a search. When the cached answer is current it costs
// a compare; otherwise MakeSymbol may collect, so the search's Refs are
// sheltered on the Ref stack while it runs and read back afterwards.
static inline Ref LinkSymbol(SymbolCache& cache, Ref& a, Ref& b, Ref& c) {
  if (cache.ref != 0 && cache.epoch == gSymbolEpoch) return cache.ref;
  PushRef(a);
  PushRef(b);
  PushRef(c);
  Ref sym = CachedSymbol(cache);
  c = PopRef();
  b = PopRef();
  a = PopRef();
  return sym;
}

Ref ProtoSymbol() { return CachedSymbol(sProto); }

// Both links of FindVariable and AssignVariable. A collection while the
// second is made would free the first, so the first waits on the Ref stack.
static inline void ProtoAndParent(Ref& proto, Ref& parent, Ref& a, Ref& b, Ref& c) {
  if (sProto.ref != 0 && sProto.epoch == gSymbolEpoch && sParent.ref != 0 &&
      sParent.epoch == gSymbolEpoch) {
    proto = sProto.ref;
    parent = sParent.ref;
    return;
  }
  PushRef(a);
  PushRef(b);
  PushRef(c);
  PushRef(CachedSymbol(sProto));
  parent = CachedSymbol(sParent);
  proto = PopRef();
  c = PopRef();
  b = PopRef();
  a = PopRef();
}

// SetSlot, with a slot the frame has found by OwnSlotIndex and stored in
// place (SetSlot's read-only check first, as it does).
static inline void StoreOwnSlot(Ref frame, Ref sym, Ref value) {
  int64_t i = OwnSlotIndex(frame, sym);
  if (i >= 0 && !IsReadOnly(frame)) {
    SlotAt(RefToAddress(frame), uint32_t(i)) = value;
    return;
  }
  SetSlot(frame, sym, value);
}

// The frame's own link slot, or NIL when the frame lacks it.
static inline Ref Link(Ref frame, Ref link) { return OwnSlot(frame, link); }

// The chain walk shared by FindWithProto, FindInArgFrames and FindAlongChain;
// link is a current symbol Ref.
#define QEB_INLINE inline __attribute__((always_inline))

static QEB_INLINE Ref WalkChain(Ref frame, Ref name, Ref link) {
  uint32_t steps = 0;
  while (IsFrame(frame)) {
    Ref value = OwnSlot(frame, name);
    if (SlotFound) {
      SlotFoundFrame = frame;
      return value;
    }
    frame = Link(frame, link);
    if (++steps > kMaxChainLinks) ChainTooLong("FindAlongChain");
  }
  SlotFound = false;
  return kNil;
}

Ref FindAlongChain(Ref frame, Ref name, Ref link) {
  // link is a symbol the caller made; it is not read after anything allocates
  return WalkChain(frame, name, link);
}

Ref FindWithProto(Ref frame, Ref name) {
  Ref none = kNil;
  Ref link = LinkSymbol(sProto, frame, name, none);
  return WalkChain(frame, name, link);
}

static QEB_INLINE Ref FindInArgFramesImpl(Ref argFrame, Ref name) {
  Ref none = kNil;
  Ref link = LinkSymbol(sNextArgFrame, argFrame, name, none);
  return WalkChain(argFrame, name, link);
}

Ref FindInArgFrames(Ref argFrame, Ref name) { return FindInArgFramesImpl(argFrame, name); }

// The answers of searches from a frame inside a package. Such a frame never
// changes, and a search that read only frames inside packages gives the same
// answer while the symbol epoch holds (no collection, no symbol change); a
// search that met a heap frame is not remembered.
struct ChainAnswer {
  Ref frame = 0, sym = 0;
  uint32_t epoch = 0;
  bool found = false;
  bool lastFound = false;  // SlotFound after an assignment's search that failed
  Ref value = kNil;
  Ref inner = kNil;  // where the name is
  Ref outer = kNil;  // the frame of the _parent chain whose _proto chain holds it
};
static ChainAnswer sChainAnswers[64];

static inline ChainAnswer* ChainAnswerFor(Ref frame, Ref sym) {
  if (!IsPointerRef(frame) || IsHeapObject(frame)) return nullptr;
  return &sChainAnswers[((frame ^ (sym << 4)) >> 3) & 63];
}
// Whether ProtoAndParent answers without making a symbol. An answer is
// remembered only then, so that using it skips no allocation.
static inline bool LinksCurrent() {
  return sProto.ref != 0 && sProto.epoch == gSymbolEpoch && sParent.ref != 0 &&
         sParent.epoch == gSymbolEpoch;
}
static inline bool ChainAnswerHolds(const ChainAnswer* a, Ref frame, Ref sym) {
  return a && a->frame == frame && a->sym == sym && a->epoch == gSymbolEpoch;
}

// The _parent chain outside, and for each of its frames the _proto chain
// inside: the frame, its prototypes, the parent, the parent's prototypes...
// Gives the frames where the name is (or NIL) through inner and outer, and
// whether every frame read was inside a package.
static QEB_INLINE bool WalkVariable(Ref frame, Ref name, Ref proto, Ref parent, const char* routine,
                                    Ref& value, Ref& innerFound, Ref& outerFound) {
  uint32_t steps = 0;
  bool fixed = true;
  for (Ref outer = frame; IsFrame(outer); outer = Link(outer, parent)) {
    for (Ref inner = outer; IsFrame(inner); inner = Link(inner, proto)) {
      fixed &= !IsHeapObject(inner);
      value = OwnSlot(inner, name);
      if (SlotFound) {
        innerFound = inner;
        outerFound = outer;
        return fixed;
      }
      if (++steps > kMaxChainLinks) ChainTooLong(routine);
    }
  }
  return fixed;
}

static QEB_INLINE Ref FindVariableImpl(Ref frame, Ref name) {
  ChainAnswer* a = ChainAnswerFor(frame, name);
  if (ChainAnswerHolds(a, frame, name)) {
    SlotFound = a->found;
    if (!a->found) return kNil;
    SlotFoundFrame = a->inner;
    return a->value;
  }
  Ref none = kNil, proto, parent;
  ProtoAndParent(proto, parent, frame, name, none);
  Ref value = kNil, inner = kNil, outer = kNil;
  bool fixed = WalkVariable(frame, name, proto, parent, "FindVariable", value, inner, outer);
  bool found = inner != kNil;
  if (a && fixed && LinksCurrent())
    *a = ChainAnswer{frame, name, gSymbolEpoch, found, false, found ? value : kNil, inner, outer};
  SlotFound = found;
  if (!found) return kNil;
  SlotFoundFrame = inner;
  return value;
}

Ref FindVariable(Ref frame, Ref name) { return FindVariableImpl(frame, name); }

// As FindVariable, but the value goes into the frame of the _parent chain
// whose _proto chain holds the name (SetSlot adds it there when inherited).
static QEB_INLINE bool AssignVariableImpl(Ref frame, Ref name, Ref value) {
  ChainAnswer* a = ChainAnswerFor(frame, name);
  if (ChainAnswerHolds(a, frame, name) && !a->found) {
    SlotFound = a->lastFound;
    return false;
  }
  Ref proto, parent;
  ProtoAndParent(proto, parent, frame, name, value);
  Ref found = kNil, inner = kNil, outer = kNil;
  bool fixed = WalkVariable(frame, name, proto, parent, "AssignVariable", found, inner, outer);
  if (inner != kNil) {
    StoreOwnSlot(outer, name, value);
    return true;
  }
  if (a && fixed && IsFrame(frame) && LinksCurrent())
    *a = ChainAnswer{frame, name, gSymbolEpoch, false, SlotFound, kNil, kNil, kNil};
  return false;
}

bool AssignVariable(Ref frame, Ref name, Ref value) { return AssignVariableImpl(frame, name, value); }

// Follows slot 0 by position, which is _nextArgFrame in every argument frame.
static QEB_INLINE bool AssignArgFrameVariableImpl(Ref frame, Ref name, Ref value) {
  uint32_t steps = 0;
  while (IsFrame(frame)) {
    int64_t i = OwnSlotIndex(frame, name);
    SlotFound = i >= 0;  // as OwnSlot leaves it
    if (i >= 0 && !IsReadOnly(frame)) {
      SlotAt(RefToAddress(frame), uint32_t(i)) = value;
      return true;
    }
    if (i != -1) {  // read-only, or a map only FindSlot reads
      FindSlot(frame, name);
      if (SlotFound) {
        SetSlot(frame, name, value);
        return true;
      }
    }
    if (SlotCount(RefToAddress(frame)) == 0) break;
    frame = GetArrayElement(frame, 0);
    if (++steps > kMaxChainLinks) ChainTooLong("AssignArgFrameVariable");
  }
  return false;
}

bool AssignArgFrameVariable(Ref frame, Ref name, Ref value) {
  return AssignArgFrameVariableImpl(frame, name, value);
}

// ---------------------------------------------------------------------------
// find-var and find-and-set-var of the running activation (the searches
// inlined into one routine each)
// ---------------------------------------------------------------------------

static inline FunctionEntry& Top() { return gFunctionStack.entries[gFunctionStack.top]; }
static inline Ref Literal(uint32_t b) { return gLoopCache.literals[b]; }

// The argument frames, then the receiver's chains, then vars. The symbol is
// read again from the literals after each search, which may move it.
Ref FindVarOfLiteral(uint32_t b) {
  Ref value = FindInArgFramesImpl(Top().argFrame, Literal(b));
  if (SlotFound) return value;
  value = FindVariableImpl(Top().receiver, Literal(b));
  if (SlotFound) return value;
  if (IsFrame(gVars)) {
    value = OwnSlot(gVars, Literal(b));
    if (SlotFound) return value;
  }
  ErrorPrefix("InstructionLoop: find-var failed for ");
  FatalError(SymbolNameText(Literal(b)));
}

// The value stays on top of the Ref stack during the search and is dropped
// at the end; a name found nowhere becomes a local of the activation.
void FindAndSetVarOfLiteral(uint32_t b) {
  const int cell = gRefStack.top;
  if (!AssignArgFrameVariableImpl(Top().argFrame, Literal(b), gRefStack.cells[cell]) &&
      !AssignVariableImpl(Top().receiver, Literal(b), gRefStack.cells[cell])) {
    bool global = false;
    if (IsFrame(gVars)) {
      int64_t i = OwnSlotIndex(gVars, Literal(b));
      if (i >= 0) {  // vars is a heap frame: a store in place, as SetSlot does
        SlotAt(RefToAddress(gVars), uint32_t(i)) = gRefStack.cells[cell];
        gRefStack.top = cell - 1;
        return;
      }
      if (i == kSlotNeedsFindSlot) {
        FindSlot(gVars, Literal(b));
        global = SlotFound;
      }
    }
    SetSlot(global ? gVars : Top().argFrame, Literal(b), gRefStack.cells[cell]);
  }
  gRefStack.top = cell - 1;
}
