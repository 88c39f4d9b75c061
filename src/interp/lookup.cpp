// lookup.cpp - variable lookup along the _proto, _parent and _nextArgFrame
// chains, and assignment by name.
//
// A link is followed only while it is a frame: NIL, a magic pointer, an
// integer, an array or any other value in a link slot ends its chain. Every
// walk is bounded (kMaxChainLinks) so that a cyclic chain in a package ends
// with a fatal error instead of a hang.
#include "interp/interp.h"


static SymbolCache sProto{"_proto"};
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
// would overflow, and pushes nothing.
static inline bool SymbolCurrent(const SymbolCache& cache) {
  return cache.ref != 0 && cache.epoch == gObject.symbolEpoch;
}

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

Ref ProtoSymbol() { return CachedSymbol(sProto); }

static inline bool LinksCurrent() { return SymbolCurrent(sProto) && SymbolCurrent(sParent); }

// Both links of FindVariable (refs: frame, name) and AssignVariable (frame,
// name, value). _proto waits on the Ref stack while _parent is made, since a
// collection then could free it: n + 1 Refs in all.
template <int n>
static inline void ProtoAndParent(Ref& proto, Ref& parent, Ref* const (&refs)[n]) {
  if (LinksCurrent()) {
    NeedShelter(n + 1);
    proto = sProto.ref;
    parent = sParent.ref;
    return;
  }
  for (Ref* r : refs) PushRef(*r);
  PushRef(CachedSymbol(sProto));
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
#define QEB_INLINE inline __attribute__((always_inline))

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

Ref FindWithProto(Ref frame, Ref name) {
  Ref link = LinkSymbol(sProto, frame, name);
  return WalkChain(frame, name, link);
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
// frame's own _proto chain: the maps and sizes of the frames met, the index
// of the _proto slot in each and of the name in the last. A search from a
// frame whose chain shows the same maps and sizes, while no collection,
// symbol change or array store happened, reads the same slots and finds the
// name in the same place (the links themselves are read again).
constexpr uint32_t kProtoAnswerDepth = 8;
struct ProtoAnswer {
  Ref map = 0, name = 0;
  uint32_t epoch = 0;
  uint64_t writeEpoch = 0;
  uint32_t depth = 0;  // _proto links followed
  Ref maps[kProtoAnswerDepth + 1];
  uint32_t slots[kProtoAnswerDepth + 1];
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
    if (ClassWord(f) != p.maps[k] || SlotCount(f) != p.slots[k]) return kNil;
    if (k == p.depth) return frame;
    frame = SlotAt(f, p.links[k]);
    if (!IsFrame(frame)) return kNil;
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
    p.slots[k] = SlotCount(f);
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
// ownIndex, when given, receives the index of the first frame's own slot
// that took the value (it stays -1 otherwise).
static QEB_INLINE bool AssignArgFrameVariableImpl(Ref frame, Ref name, Ref value, int64_t* ownIndex = nullptr) {
  uint32_t steps = 0;
  while (IsFrame(frame)) {
    int64_t i = OwnSlotIndex(frame, name);
    gObject.slotFound = i >= 0;  // as OwnSlot leaves it
    if (i >= 0 && !IsReadOnly(frame)) {
      SlotAt(RefToAddress(frame), uint32_t(i)) = value;
      if (ownIndex && steps == 0) *ownIndex = i;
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

// Names found by find-var and find-and-set-var in the activation's own
// argument frame or in vars, remembered by name with what the search read on
// its way: the argument frame (its map and size, and where its chain link
// lies), and for vars the receiver and vars's map and size. The answer holds
// for a search that meets the same while no collection, symbol change or
// array store happened (the two epochs): the name is at the same index of an
// argument frame of that map; or the argument frame's own slots do not hold
// it, its chain ends there, the receiver's chains are ones whose failed
// search is itself remembered (inside packages) or no frame at all, and vars
// has the name at the same index. A search answered so leaves gObject.slotFound
// and gInterp.slotFoundFrame as the full search left them.
struct GlobalAnswer {
  Ref name = 0;
  uint32_t epoch = 0;
  uint64_t writeEpoch = 0;
  Ref argMap = 0;
  uint32_t argSlots = 0;
  int32_t link = -1;  // the argument frame's slot that links its chain, -1 none
  Ref receiver = 0;
  Ref varsMap = 0;
  uint32_t varsSlots = 0;
  uint32_t index = 0;
  bool slotFound = false;
  bool inArgFrame = false;  // the name is the argument frame's own slot index
};
static GlobalAnswer sFindAnswers[32], sSetAnswers[32];

static inline GlobalAnswer& GlobalAnswerFor(GlobalAnswer* table, Ref name) {
  return table[(name * 0x9E3779B1u) >> 27];
}

static inline bool GlobalAnswerHolds(const GlobalAnswer& g, Ref name, Ref argFrame, Ref receiver) {
  if (!kFastPaths || g.name != name || g.epoch != gObject.symbolEpoch || g.writeEpoch != gObject.arrayWriteEpoch ||
      !IsFrame(argFrame))
    return false;
  Addr f = RefToAddress(argFrame);
  if (ClassWord(f) != g.argMap || SlotCount(f) != g.argSlots) return false;
  if (g.inArgFrame) return !IsReadOnly(argFrame);
  if (g.receiver != receiver || !IsFrame(gInterp.vars)) return false;
  Addr v = RefToAddress(gInterp.vars);
  return (g.link < 0 || !IsFrame(SlotAt(f, uint32_t(g.link)))) && ClassWord(v) == g.varsMap &&
         SlotCount(v) == g.varsSlots;
}

// Records an answer after a full search that found name in the argument
// frame's own slot index (a frame that is not read-only).
static void RememberArgFrameSlot(GlobalAnswer& g, Ref name, Ref argFrame, uint32_t index) {
  if (!kFastPaths || !IsFrame(argFrame) || IsReadOnly(argFrame) || OwnSlotIndex(argFrame, name) != index) return;
  if (sNextArgFrame.ref == 0 || sNextArgFrame.epoch != gObject.symbolEpoch) return;
  Addr f = RefToAddress(argFrame);
  g = GlobalAnswer{name, gObject.symbolEpoch, gObject.arrayWriteEpoch, ClassWord(f), SlotCount(f), -1, kNil,
                   kNil, 0, index,
                   gObject.slotFound, true};
}

// Records an answer after a full search that found name in vars at index.
// link is the argument frame's link slot that the search followed (found by
// linkName, or slot 0 by position when linkName is 0).
static void RememberGlobal(GlobalAnswer& g, Ref name, Ref argFrame, Ref receiver, uint32_t index, Ref linkName) {
  if (!kFastPaths || !IsFrame(argFrame) || OwnSlotIndex(argFrame, name) != -1) return;
  ChainAnswer* a = ChainAnswerFor(receiver, name);
  bool receiverFixed = IsPointerRef(receiver) ? ChainAnswerHolds(a, receiver, name) && !a->found : LinksCurrent();
  if (!receiverFixed || sNextArgFrame.ref == 0 || sNextArgFrame.epoch != gObject.symbolEpoch) return;
  int64_t link = 0;
  if (linkName != 0) {
    link = OwnSlotIndex(argFrame, linkName);
    if (link == kSlotNeedsFindSlot) return;
  } else if (SlotCount(RefToAddress(argFrame)) == 0) {
    link = -1;
  }
  if (link >= 0 && IsFrame(SlotAt(RefToAddress(argFrame), uint32_t(link)))) return;
  g = GlobalAnswer{name, gObject.symbolEpoch, gObject.arrayWriteEpoch, ClassWord(RefToAddress(argFrame)),
                   SlotCount(RefToAddress(argFrame)), int32_t(link), receiver, ClassWord(RefToAddress(gInterp.vars)),
                   SlotCount(RefToAddress(gInterp.vars)), index, gObject.slotFound, false};
}

// The argument frames, then the receiver's chains, then vars. The symbol is
// read again from the literals after each search, which may move it.
static QEB_INLINE Ref FindVarFully(uint32_t b) {
  Ref value = FindInArgFramesImpl(Top().argFrame, Literal(b));
  if (gObject.slotFound) {
    if (gInterp.slotFoundFrame == Top().argFrame)
      RememberArgFrameSlot(GlobalAnswerFor(sFindAnswers, Literal(b)), Literal(b), Top().argFrame,
                           uint32_t(OwnSlotIndex(Top().argFrame, Literal(b))));
    return value;
  }
  value = FindVariableImpl(Top().receiver, Literal(b));
  if (gObject.slotFound) return value;
  if (IsFrame(gInterp.vars)) {
    int64_t i = OwnSlotIndex(gInterp.vars, Literal(b));
    value = OwnSlot(gInterp.vars, Literal(b));
    if (gObject.slotFound) {
      if (i >= 0)
        RememberGlobal(GlobalAnswerFor(sFindAnswers, Literal(b)), Literal(b), Top().argFrame, Top().receiver,
                       uint32_t(i), sNextArgFrame.ref);
      return value;
    }
  }
  ErrorPrefix("InstructionLoop: find-var failed for ");
  FatalError(SymbolNameText(Literal(b)));
}

Ref FindVarOfLiteral(uint32_t b) {
  const GlobalAnswer& g = GlobalAnswerFor(sFindAnswers, Literal(b));
  if (GlobalAnswerHolds(g, Literal(b), Top().argFrame, Top().receiver)) {
    // the deepest shelter of the searches the full search makes: the
    // argument frames' (2), and the receiver's (3) when it goes on to it
    NeedShelter(g.inArgFrame ? 2 : 3);
    Ref where = g.inArgFrame ? Top().argFrame : gInterp.vars;
    Ref value = SlotAt(RefToAddress(where), g.index);
    if (kCheckFastPaths) {
      Ref before = gInterp.slotFoundFrame;
      if (FindVarFully(b) != value || !gObject.slotFound || gInterp.slotFoundFrame != (g.inArgFrame ? where : before))
        FastPathDiffers("find-var answer");
    }
    gObject.slotFound = true;
    if (g.inArgFrame) gInterp.slotFoundFrame = where;
    return value;
  }
  return FindVarFully(b);
}

// The value stays on top of the Ref stack during the search and is dropped
// at the end; a name found nowhere becomes a local of the activation.
static void FindAndSetVarFully(uint32_t b) {
  const int cell = gObject.refStack.top;
  int64_t own = -1;
  if (AssignArgFrameVariableImpl(Top().argFrame, Literal(b), gObject.refStack.cells[cell], &own)) {
    if (own >= 0)
      RememberArgFrameSlot(GlobalAnswerFor(sSetAnswers, Literal(b)), Literal(b), Top().argFrame, uint32_t(own));
  } else if (!AssignVariableImpl(Top().receiver, Literal(b), gObject.refStack.cells[cell])) {
    bool global = false;
    if (IsFrame(gInterp.vars)) {
      int64_t i = OwnSlotIndex(gInterp.vars, Literal(b));
      if (i >= 0) {  // vars is a heap frame: a store in place, as SetSlot does
        SlotAt(RefToAddress(gInterp.vars), uint32_t(i)) = gObject.refStack.cells[cell];
        gObject.refStack.top = cell - 1;
        RememberGlobal(GlobalAnswerFor(sSetAnswers, Literal(b)), Literal(b), Top().argFrame, Top().receiver,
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
  const GlobalAnswer& g = GlobalAnswerFor(sSetAnswers, Literal(b));
  if (GlobalAnswerHolds(g, Literal(b), Top().argFrame, Top().receiver)) {
    if (!g.inArgFrame) NeedShelter(4);  // the receiver search's shelter
    if (kCheckFastPaths && gObject.refStack.top + 5 < kRefStackSize) {
      Ref value = gObject.refStack.cells[gObject.refStack.top];
      gObject.refStack.top++;  // the full search stores the same value and drops one copy
      gObject.refStack.cells[gObject.refStack.top] = value;
      FindAndSetVarFully(b);
      if (SlotAt(RefToAddress(g.inArgFrame ? Top().argFrame : gInterp.vars), g.index) != value ||
          gObject.slotFound != g.slotFound)
        FastPathDiffers("find-and-set-var answer");
    }
    SlotAt(RefToAddress(g.inArgFrame ? Top().argFrame : gInterp.vars), g.index) =
        gObject.refStack.cells[gObject.refStack.top];
    gObject.refStack.top--;
    gObject.slotFound = g.slotFound;
    return;
  }
  FindAndSetVarFully(b);
}
