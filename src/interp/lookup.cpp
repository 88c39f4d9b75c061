// lookup.cpp - variable lookup along the _proto, _parent and _nextArgFrame
// chains, and assignment by name.
//
// A link is followed only while it is a frame: NIL, a magic pointer, an
// integer, an array or any other value in a link slot ends its chain. Every
// walk is bounded (kMaxChainLinks) so that a cyclic chain in a package ends
// with a fatal error instead of a hang.
#include "interp/global_answers.h"


SymbolCache gProtoName{"_proto"};
static SymbolCache sParent{"_parent"};
static SymbolCache sNextArgFrame{"_nextArgFrame"};

// Far above any legitimate chain (a chain of 10 000 frames is already absurd).
static constexpr uint32_t kMaxChainLinks = 1000000;

[[noreturn]] static void ChainTooLong(const char* routine) {
  ErrorPrefix(routine);
  FatalError(": inheritance chain too long (cyclic?)");
}

// Every search shelters its Refs on the Ref stack while it makes its link
// symbols: first its frame and name (and an assignment's value), then each
// link symbol it keeps while it makes the next; all are popped back before
// the walk. The remembered symbols spare the making, but not the accounting:
// when no symbol needs making, the search still fails where those pushes
// would overflow, and pushes nothing (SymbolCurrent).

// The test against the limit in force, out of line. It keeps every register
// (and uses only general ones), so that a search that calls it keeps the
// code it had when the limit was a constant.
#if defined(__x86_64__)
__attribute__((noinline, cold, no_caller_saved_registers, target("general-regs-only")))
#else
__attribute__((noinline, cold))
#endif
static void NeedShelterNearLimit(int n) {
  if (gObject.refStack.top > gObject.refStack.last - n) FatalError("PushRef: Ref stack overflow");
}

// The limit in force is never below qeb's 32 (SetStackSizes), so the test
// against that constant answers every search that is far from it.
static inline void NeedShelter(int n) {
  if (gObject.refStack.top >= kRefStackSize - n) NeedShelterNearLimit(n);
}

// The link symbol of a one-link search (FindWithProto, FindInArgFrames),
// which shelters its frame and name: 2 Refs.
static inline Ref LinkSymbol(SymbolCache& cache, Ref& frame, Ref& name) {
  if (SymbolCurrent(cache)) {
    NeedShelter(2);
    return cache.ref;
  }
  PushRef(frame);
  PushRef(name);
  Ref sym = CachedSymbol(cache);
  name = PopRef();
  frame = PopRef();
  return sym;
}

Ref ProtoSymbol() { return CachedSymbol(gProtoName); }

static inline bool LinksCurrent() { return SymbolCurrent(gProtoName) && SymbolCurrent(sParent); }

// Both links of FindVariable (refs: frame, name) and AssignVariable (frame,
// name, value). _proto waits on the Ref stack while _parent is made, since a
// collection then could free it: n + 1 Refs in all.
template <int n>
static inline void ProtoAndParent(Ref& proto, Ref& parent, Ref* const (&refs)[n]) {
  if (LinksCurrent()) {
    NeedShelter(n + 1);
    proto = gProtoName.ref;
    parent = sParent.ref;
    return;
  }
  for (Ref* r : refs) PushRef(*r);
  PushRef(CachedSymbol(gProtoName));
  parent = CachedSymbol(sParent);
  proto = PopRef();
  for (int i = n - 1; i >= 0; i--) *refs[i] = PopRef();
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

// The chain walk shared by FindWithProto and the argument-frame search;
// link is a current symbol Ref.
static QEB_INLINE Ref WalkChain(Ref frame, Ref name, Ref link) {
  uint32_t steps = 0;
  while (IsFrame(frame)) {
    Ref value = OwnSlot(frame, name);
    if (gObject.slotFound) {
      gInterp.slotFoundFrame = frame;
      return value;
    }
    frame = Link(frame, link);
    if (++steps > kMaxChainLinks) ChainTooLong("FindAlongChain");
  }
  gObject.slotFound = false;
  return kNil;
}

// The walk along frame's _proto chain.
__attribute__((noinline)) static Ref WalkProtoChain(Ref frame, Ref name) {
  Ref link = LinkSymbol(gProtoName, frame, name);
  return WalkChain(frame, name, link);
}

Ref FindWithProto(Ref frame, Ref name) {
  // A name among the frame's own slots: the first step of the walk, with
  // nothing to shelter while _proto is at hand.
  if (kFastPaths && SymbolCurrent(gProtoName) && IsFrame(frame)) {
    int64_t i = OwnSlotIndex(frame, name);
    if (i >= 0) {
      NeedShelter(2);
      gObject.slotFound = true;
      gInterp.slotFoundFrame = frame;
      return SlotAt(RefToAddress(frame), uint32_t(i));
    }
  }
  return WalkProtoChain(frame, name);
}

static QEB_INLINE Ref FindInArgFramesImpl(Ref argFrame, Ref name) {
  Ref link = LinkSymbol(sNextArgFrame, argFrame, name);
  return WalkChain(argFrame, name, link);
}

// The answers of searches from a frame inside a package. Such a frame never
// changes, and a search that read only frames inside packages gives the same
// answer while the symbol epoch holds (no collection, no symbol change); a
// search that met a heap frame is not remembered.
struct ChainAnswer {
  Ref frame = 0, sym = 0;
  uint32_t epoch = 0;
  bool found = false;
  bool lastFound = false;  // gObject.slotFound after an assignment's search that failed
  Ref value = kNil;
  Ref inner = kNil;  // where the name is
  Ref outer = kNil;  // the frame of the _parent chain whose _proto chain holds it
};
static ChainAnswer sChainAnswers[64];

static inline ChainAnswer* ChainAnswerFor(Ref frame, Ref sym) {
  if (!kFastPaths || !IsPointerRef(frame) || IsHeapObject(frame)) return nullptr;
  return &sChainAnswers[((frame ^ (sym << 4)) >> 3) & 63];
}
// An answer is remembered only when ProtoAndParent made no symbol (the links
// are current), so that using it skips no allocation.
static inline bool ChainAnswerHolds(const ChainAnswer* a, Ref frame, Ref sym) {
  return a && a->frame == frame && a->sym == sym && a->epoch == gObject.symbolEpoch;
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
      if (gObject.slotFound) {
        innerFound = inner;
        outerFound = outer;
        return fixed;
      }
      if (++steps > kMaxChainLinks) ChainTooLong(routine);
    }
  }
  return fixed;
}

// The answers of searches from a heap frame that found the name along the
// frame's own _proto chain: the maps and header words (kind, size and flags)
// of the frames met, the index of the _proto slot in each and of the name in
// the last. A search from a frame whose chain shows the same maps and
// headers, while no collection, symbol change or array store happened, reads
// the same slots and finds the name in the same place (the links themselves
// are read again).
constexpr uint32_t kProtoAnswerDepth = 8;
struct ProtoAnswer {
  Ref map = 0, name = 0;
  uint32_t epoch = 0;
  uint64_t writeEpoch = 0;
  uint32_t depth = 0;  // _proto links followed
  Ref maps[kProtoAnswerDepth + 1];
  uint32_t headers[kProtoAnswerDepth + 1];
  uint32_t links[kProtoAnswerDepth];
  uint32_t index = 0;
};
static ProtoAnswer sProtoAnswers[64];

static inline ProtoAnswer& ProtoAnswerFor(Ref map, Ref name) {
  return sProtoAnswers[((map * 0x9E3779B1u) ^ (name * 0x85EBCA77u)) >> 26];
}

// The frame where a remembered answer finds the name, or NIL.
static inline Ref ProtoAnswerFrame(const ProtoAnswer& p, Ref frame, Ref name) {
  if (!kFastPaths || !IsFrame(frame)) return kNil;
  Addr f = RefToAddress(frame);
  if (p.map != ClassWord(f) || p.name != name || p.epoch != gObject.symbolEpoch ||
      p.writeEpoch != gObject.arrayWriteEpoch)
    return kNil;
  for (uint32_t k = 0;; k++) {
    if (WordAt(f) != p.headers[k] || ClassWord(f) != p.maps[k]) return kNil;  // a frame of that size
    if (k == p.depth) return frame;
    frame = SlotAt(f, p.links[k]);
    if (!IsPointerRef(frame)) return kNil;
    f = RefToAddress(frame);
  }
}

// Records the answer of a search from frame that found name in inner, along
// frame's own _proto chain, with the link symbols current.
static void RememberProtoAnswer(Ref frame, Ref name, Ref proto, Ref inner) {
  ProtoAnswer p;
  p.map = ClassWord(RefToAddress(frame));
  p.name = name;
  p.epoch = gObject.symbolEpoch;
  p.writeEpoch = gObject.arrayWriteEpoch;
  for (uint32_t k = 0; k <= kProtoAnswerDepth; k++) {
    if (!IsFrame(frame)) return;
    Addr f = RefToAddress(frame);
    p.maps[k] = ClassWord(f);
    p.headers[k] = WordAt(f);
    int64_t i = OwnSlotIndex(frame, name);
    if (frame == inner) {
      if (i < 0) return;
      p.depth = k;
      p.index = uint32_t(i);
      ProtoAnswerFor(p.map, name) = p;
      return;
    }
    if (i != -1 || k == kProtoAnswerDepth) return;
    int64_t link = OwnSlotIndex(frame, proto);
    if (link < 0) return;
    p.links[k] = uint32_t(link);
    frame = SlotAt(f, uint32_t(link));
  }
}

static QEB_INLINE Ref FindVariableImpl(Ref frame, Ref name) {
  ChainAnswer* a = ChainAnswerFor(frame, name);
  if (ChainAnswerHolds(a, frame, name)) {
    NeedShelter(3);  // frame, name, _proto, as ProtoAndParent would
    gObject.slotFound = a->found;
    if (!a->found) return kNil;
    gInterp.slotFoundFrame = a->inner;
    return a->value;
  }
  if (!a && IsFrame(frame)) {
    const ProtoAnswer& p = ProtoAnswerFor(ClassWord(RefToAddress(frame)), name);
    Ref inner = ProtoAnswerFrame(p, frame, name);
    if (inner != kNil) {
      NeedShelter(3);  // frame, name, _proto, as ProtoAndParent would
      Ref value = SlotAt(RefToAddress(inner), p.index);
      if (kCheckFastPaths) {
        Ref proto, parent;
        ProtoAndParent(proto, parent, {&frame, &name});
        Ref v = kNil, in = kNil, out = kNil;
        WalkVariable(frame, name, proto, parent, "FindVariable", v, in, out);
        if (in != inner || out != frame || v != value) FastPathDiffers("proto chain answer");
      }
      gObject.slotFound = true;
      gInterp.slotFoundFrame = inner;
      return value;
    }
  }
  Ref proto, parent;
  ProtoAndParent(proto, parent, {&frame, &name});
  Ref value = kNil, inner = kNil, outer = kNil;
  bool fixed = WalkVariable(frame, name, proto, parent, "FindVariable", value, inner, outer);
  bool found = inner != kNil;
  if (kFastPaths && !a && found && outer == frame && LinksCurrent()) RememberProtoAnswer(frame, name, proto, inner);
  if (a && fixed && LinksCurrent())
    *a = ChainAnswer{frame, name, gObject.symbolEpoch, found, false, found ? value : kNil, inner, outer};
  gObject.slotFound = found;
  if (!found) return kNil;
  gInterp.slotFoundFrame = inner;
  return value;
}

Ref FindVariable(Ref frame, Ref name) { return FindVariableImpl(frame, name); }

// As FindVariable, but the value goes into the frame of the _parent chain
// whose _proto chain holds the name (SetSlot adds it there when inherited).
static QEB_INLINE bool AssignVariableImpl(Ref frame, Ref name, Ref value) {
  ChainAnswer* a = ChainAnswerFor(frame, name);
  if (ChainAnswerHolds(a, frame, name) && !a->found) {
    NeedShelter(4);  // frame, name, value, _proto
    gObject.slotFound = a->lastFound;
    return false;
  }
  Ref proto, parent;
  ProtoAndParent(proto, parent, {&frame, &name, &value});
  Ref found = kNil, inner = kNil, outer = kNil;
  bool fixed = WalkVariable(frame, name, proto, parent, "AssignVariable", found, inner, outer);
  if (inner != kNil) {
    StoreOwnSlot(outer, name, value);
    return true;
  }
  if (a && fixed && IsFrame(frame) && LinksCurrent())
    *a = ChainAnswer{frame, name, gObject.symbolEpoch, false, gObject.slotFound, kNil, kNil, kNil};
  return false;
}

// Follows slot 0 by position, which is _nextArgFrame in every argument frame.
// holder, when given, receives the frame whose own slot took the value in
// place (it stays NIL otherwise).
static QEB_INLINE bool AssignArgFrameVariableImpl(Ref frame, Ref name, Ref value, Ref* holder = nullptr) {
  uint32_t steps = 0;
  while (IsFrame(frame)) {
    int64_t i = OwnSlotIndex(frame, name);
    gObject.slotFound = i >= 0;  // as OwnSlot leaves it
    if (i >= 0 && !IsReadOnly(frame)) {
      SlotAt(RefToAddress(frame), uint32_t(i)) = value;
      if (holder) *holder = frame;
      return true;
    }
    if (i != -1) {  // read-only, or a map only FindSlot reads
      FindSlot(frame, name);
      if (gObject.slotFound) {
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


// ---------------------------------------------------------------------------
// find-var and find-and-set-var of the running activation (the searches
// inlined into one routine each)
// ---------------------------------------------------------------------------

static inline FunctionEntry& Top() { return gInterp.functionStack.entries[gInterp.functionStack.top]; }
static inline Ref Literal(uint32_t b) { return gInterp.loopCache.literals[b]; }

GlobalAnswer gFindAnswers[32], gSetAnswers[32];

// The remembered answer of the search along receiver's own _proto chain:
// the frame that holds name, or NIL.
static inline Ref ReceiverAnswerFrame(Ref receiver, Ref name, uint32_t& index) {
  if (!IsFrame(receiver)) return kNil;
  const ProtoAnswer& p = ProtoAnswerFor(ClassWord(RefToAddress(receiver)), name);
  index = p.index;
  return ProtoAnswerFrame(p, receiver, name);
}

// Past the chain of argument frames, whose last is at last: where a
// remembered answer that no argument frame holds finds name (the chain must
// end there), with the slot's index, or NIL.
static QEB_INLINE Ref AnswerPastChain(const GlobalAnswer& g, Addr last, Ref name, Ref receiver, uint32_t& index) {
  if (g.place != kInReceiver) return VarsAnswerFrame(g, last, receiver);
  return ChainEndsAsRemembered(g, last) ? ReceiverAnswerFrame(receiver, name, index) : kNil;
}

__attribute__((noinline)) Ref FartherAnswerFrame(const GlobalAnswer& g, Ref name, Ref argFrame, Ref receiver,
                                                uint32_t& index) {
  Addr f = RefToAddress(argFrame);
  Ref frame = argFrame;
  for (uint32_t k = 0; k + 1 < g.depth; k++) {
    frame = SlotAt(f, uint32_t(g.links[k]));
    if (!IsPointerRef(frame)) return kNil;
    f = RefToAddress(frame);
    if (WordAt(f) != g.argHeaders[k + 1] || ClassWord(f) != g.argMaps[k + 1]) return kNil;
  }
  if (g.place == kInArgFrame) return IsReadOnly(frame) ? kNil : frame;
  return AnswerPastChain(g, f, name, receiver, index);
}

// Records in g the chain of argument frames from argFrame that a search
// read: up to holder, the frame that has name among its own slots (not
// read-only), or when holder is NIL to the chain's end, none of its frames
// having name. linkName finds each frame's link, or slot 0 by position when
// linkName is 0. False when the chain is longer than an answer holds or a
// frame's map answers only FindSlot.
static bool RememberArgChain(GlobalAnswer& g, Ref name, Ref argFrame, Ref linkName, Ref holder = kNil) {
  if (sNextArgFrame.ref == 0 || sNextArgFrame.epoch != gObject.symbolEpoch || !IsFrame(argFrame)) return false;
  Ref frame = argFrame;
  for (uint32_t k = 0; k < kArgChainDepth; k++) {
    Addr f = RefToAddress(frame);
    int64_t i = OwnSlotIndex(frame, name);
    g.argMaps[k] = ClassWord(f);
    g.argHeaders[k] = WordAt(f);
    if (frame == holder) {
      if (i < 0 || IsReadOnly(frame)) return false;
      g.depth = k + 1;
      g.index = uint32_t(i);
      return true;
    }
    if (i != -1) return false;
    int64_t link = 0;
    if (linkName != 0) {
      link = OwnSlotIndex(frame, linkName);
      if (link == kSlotNeedsFindSlot) return false;
    } else if (SlotCount(f) == 0) {
      link = -1;
    }
    g.links[k] = int32_t(link);
    Ref next = link >= 0 ? SlotAt(f, uint32_t(link)) : kNil;
    if (!IsFrame(next)) {
      g.depth = k + 1;
      return holder == kNil;
    }
    frame = next;
  }
  return false;
}

// Records an answer after a full search that found name in holder, an
// argument frame of the activation's chain (linkName as for
// RememberArgChain).
static void RememberInArgChain(GlobalAnswer& g, Ref name, Ref argFrame, Ref holder, Ref linkName) {
  if (!kFastPaths) return;
  GlobalAnswer r;
  if (!RememberArgChain(r, name, argFrame, linkName, holder)) return;
  r.name = name;
  r.epoch = gObject.symbolEpoch;
  r.writeEpoch = gObject.arrayWriteEpoch;
  r.slotFound = gObject.slotFound;
  r.place = kInArgFrame;
  r.own = r.depth == 1;
  g = r;
}

// Records an answer after a full search that found name in vars at index.
// linkName is as for RememberArgChain.
static void RememberGlobal(GlobalAnswer& g, Ref name, Ref argFrame, Ref receiver, uint32_t index, Ref linkName) {
  if (!kFastPaths || !IsFrame(argFrame)) return;
  ChainAnswer* a = ChainAnswerFor(receiver, name);
  bool receiverFixed = IsPointerRef(receiver) ? ChainAnswerHolds(a, receiver, name) && !a->found : LinksCurrent();
  if (!receiverFixed) return;
  GlobalAnswer r;
  if (!RememberArgChain(r, name, argFrame, linkName)) return;
  r.name = name;
  r.epoch = gObject.symbolEpoch;
  r.writeEpoch = gObject.arrayWriteEpoch;
  r.receiver = receiver;
  r.vars = gInterp.vars;
  r.varsMap = ClassWord(RefToAddress(gInterp.vars));
  r.varsHeader = WordAt(RefToAddress(gInterp.vars));
  r.index = index;
  r.slotFound = gObject.slotFound;
  r.place = kInVars;
  g = r;
}

// Records an answer after a full search that found name along the
// receiver's _proto chain, in the frame where the remembered answer of that
// chain finds it.
static void RememberReceiverAnswer(GlobalAnswer& g, Ref name, Ref argFrame, Ref receiver) {
  if (!kFastPaths || !IsFrame(argFrame) || ChainAnswerFor(receiver, name) != nullptr) return;
  uint32_t index;
  if (ReceiverAnswerFrame(receiver, name, index) != gInterp.slotFoundFrame) return;
  GlobalAnswer r;
  if (!RememberArgChain(r, name, argFrame, sNextArgFrame.ref)) return;
  r.name = name;
  r.epoch = gObject.symbolEpoch;
  r.writeEpoch = gObject.arrayWriteEpoch;
  r.slotFound = true;
  r.place = kInReceiver;
  g = r;
}

// The argument frames, then the receiver's chains, then vars. The symbol is
// read again from the literals after each search, which may move it.
__attribute__((noinline)) static Ref FindVarFully(uint32_t b) {
  Ref value = FindInArgFramesImpl(Top().argFrame, Literal(b));
  if (gObject.slotFound) {
    RememberInArgChain(GlobalAnswerFor(gFindAnswers, Literal(b)), Literal(b), Top().argFrame, gInterp.slotFoundFrame,
                       sNextArgFrame.ref);
    return value;
  }
  value = FindVariableImpl(Top().receiver, Literal(b));
  if (gObject.slotFound) {
    RememberReceiverAnswer(GlobalAnswerFor(gFindAnswers, Literal(b)), Literal(b), Top().argFrame, Top().receiver);
    return value;
  }
  if (IsFrame(gInterp.vars)) {
    int64_t i = OwnSlotIndex(gInterp.vars, Literal(b));
    value = OwnSlot(gInterp.vars, Literal(b));
    if (gObject.slotFound) {
      if (i >= 0)
        RememberGlobal(GlobalAnswerFor(gFindAnswers, Literal(b)), Literal(b), Top().argFrame, Top().receiver,
                       uint32_t(i), sNextArgFrame.ref);
      return value;
    }
  }
  ErrorPrefix("InstructionLoop: find-var failed for ");
  FatalError(SymbolNameText(Literal(b)));
}

Ref FindVarOfLiteral(uint32_t b) {
  const GlobalAnswer& g = GlobalAnswerFor(gFindAnswers, Literal(b));
  uint32_t index;
  Ref where = GlobalAnswerFrame(g, Literal(b), Top().argFrame, Top().receiver, index);
  if (where == kNil) return FindVarFully(b);
  NeedShelter(FindVarShelter(g));
  if (kCheckFastPaths) {
    Ref value = SlotAt(RefToAddress(where), index);
    Ref before = gInterp.slotFoundFrame;
    if (FindVarFully(b) != value || !gObject.slotFound || gInterp.slotFoundFrame != (g.place == kInVars ? before : where))
      FastPathDiffers("find-var answer");
  }
  return FoundByAnswer(g, where, index);
}

// The value stays on top of the Ref stack during the search and is dropped
// at the end; a name found nowhere becomes a local of the activation.
__attribute__((noinline)) static void FindAndSetVarFully(uint32_t b) {
  const int cell = gObject.refStack.top;
  Ref holder = kNil;
  if (AssignArgFrameVariableImpl(Top().argFrame, Literal(b), gObject.refStack.cells[cell], &holder)) {
    if (holder != kNil)
      RememberInArgChain(GlobalAnswerFor(gSetAnswers, Literal(b)), Literal(b), Top().argFrame, holder, 0);
  } else if (!AssignVariableImpl(Top().receiver, Literal(b), gObject.refStack.cells[cell])) {
    bool global = false;
    if (IsFrame(gInterp.vars)) {
      int64_t i = OwnSlotIndex(gInterp.vars, Literal(b));
      if (i >= 0) {  // vars is a heap frame: a store in place, as SetSlot does
        SlotAt(RefToAddress(gInterp.vars), uint32_t(i)) = gObject.refStack.cells[cell];
        gObject.refStack.top = cell - 1;
        RememberGlobal(GlobalAnswerFor(gSetAnswers, Literal(b)), Literal(b), Top().argFrame, Top().receiver,
                       uint32_t(i), 0);
        return;
      }
      if (i == kSlotNeedsFindSlot) {
        FindSlot(gInterp.vars, Literal(b));
        global = gObject.slotFound;
      }
    }
    SetSlot(global ? gInterp.vars : Top().argFrame, Literal(b), gObject.refStack.cells[cell]);
  }
  gObject.refStack.top = cell - 1;
}

void FindAndSetVarOfLiteral(uint32_t b) {
  const GlobalAnswer& g = GlobalAnswerFor(gSetAnswers, Literal(b));
  uint32_t index;
  Ref where = GlobalAnswerFrame(g, Literal(b), Top().argFrame, Top().receiver, index);
  if (where != kNil) {
    NeedShelter(SetVarShelter(g));
    if (kCheckFastPaths && gObject.refStack.top + 5 < kRefStackSize) {
      Ref value = gObject.refStack.cells[gObject.refStack.top];
      gObject.refStack.top++;  // the full search stores the same value and drops one copy
      gObject.refStack.cells[gObject.refStack.top] = value;
      FindAndSetVarFully(b);
      if (SlotAt(RefToAddress(where), index) != value || gObject.slotFound != g.slotFound)
        FastPathDiffers("find-and-set-var answer");
    }
    SetByAnswer(g, where, index, gObject.refStack.cells[gObject.refStack.top--]);
    return;
  }
  FindAndSetVarFully(b);
}
