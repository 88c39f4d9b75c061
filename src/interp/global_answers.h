// global_answers.h - the remembered answers of find-var and
// find-and-set-var, tested where the instructions run (the threaded cells)
// as well as in lookup.cpp, which makes and keeps them.
#pragma once

#include "interp/interp.h"

#define QEB_INLINE inline __attribute__((always_inline))

// Names found by find-var and find-and-set-var in an argument frame of the
// activation's chain, along the receiver's _proto chain or in vars,
// remembered by name with what the search read on its way: the argument
// frames of the chain (each one's map and header word, and where its link
// lies), and for vars the receiver and vars's map and size. The answer holds
// for a search that meets the same while no collection, symbol change or
// array store happened (the two epochs): the name is at the same index of
// the same argument frame of the chain; or no argument frame's own slots
// hold it and the chain ends where it ended, and either the receiver's
// _proto chain is one whose search is remembered (ProtoAnswer), or the
// receiver's chains are ones whose failed search is itself remembered
// (inside packages) or no frame at all and vars has the name at the same
// index. A search answered so leaves gObject.slotFound and
// gInterp.slotFoundFrame as the full search left them.
constexpr uint32_t kArgChainDepth = 4;
enum AnswerPlace : uint8_t { kInArgFrame, kInReceiver, kInVars };
struct GlobalAnswer {
  Ref name = 0;
  uint32_t epoch = 0;
  uint64_t writeEpoch = 0;
  uint32_t depth = 0;  // the argument frames read
  Ref argMaps[kArgChainDepth] = {};
  uint32_t argHeaders[kArgChainDepth] = {};  // header words: each a frame of that size
  int32_t links[kArgChainDepth] = {};  // each frame's slot that links the chain, -1 none
  Ref receiver = 0;
  Ref vars = 0;  // vars (a frame), with its map and header word
  Ref varsMap = 0;
  uint32_t varsHeader = 0;
  uint32_t index = 0;
  bool slotFound = false;
  AnswerPlace place = kInArgFrame;
  bool own = false;  // in the activation's own argument frame (place kInArgFrame, depth 1)
};
extern GlobalAnswer gFindAnswers[32], gSetAnswers[32];

QEB_INLINE GlobalAnswer& GlobalAnswerFor(GlobalAnswer* table, Ref name) {
  return table[(name * 0x9E3779B1u) >> 27];
}

// Whether the chain of argument frames, whose last is at last, ends where
// the remembered one ended (an immediate, NIL among them, ends it without
// the frame test, which the loop does not inline).
QEB_INLINE bool ChainEndsAsRemembered(const GlobalAnswer& g, Addr last) {
  int32_t link = g.links[g.depth - 1];
  if (link < 0) return true;
  Ref next = SlotAt(last, uint32_t(link));
  return !IsPointerRef(next) || !IsFrame(next);
}

// vars, when a remembered answer of place kInVars holds past the chain of
// argument frames whose last is at last; NIL otherwise. With no collection
// since, the same Ref is the same frame, whose header word tells its size.
QEB_INLINE Ref VarsAnswerFrame(const GlobalAnswer& g, Addr last, Ref receiver) {
  if (!ChainEndsAsRemembered(g, last) || g.receiver != receiver || gInterp.vars != g.vars) return kNil;
  Addr v = RefToAddress(g.vars);
  return ClassWord(v) == g.varsMap && WordAt(v) == g.varsHeader ? g.vars : kNil;
}

// The frame where a remembered answer that reads argument frames beyond the
// first (which matches), or the receiver's chain, finds name, with the
// slot's index, or NIL.
Ref FartherAnswerFrame(const GlobalAnswer& g, Ref name, Ref argFrame, Ref receiver, uint32_t& index);

// The frame where a remembered answer finds name, with the slot's index, or
// NIL when the answer does not hold. Nothing is allocated and nothing fails.
QEB_INLINE Ref GlobalAnswerFrame(const GlobalAnswer& g, Ref name, Ref argFrame, Ref receiver, uint32_t& index) {
  if (!kFastPaths || g.name != name || g.epoch != gObject.symbolEpoch || g.writeEpoch != gObject.arrayWriteEpoch ||
      !IsPointerRef(argFrame))
    return kNil;
  Addr f = RefToAddress(argFrame);
  if (WordAt(f) != g.argHeaders[0] || ClassWord(f) != g.argMaps[0]) return kNil;
  index = g.index;
  // a pointer is read-only outside the heap (tested here: the loop does not
  // inline IsReadOnly)
  if (g.own) return f >= gObject.heap.start && f < gObject.heap.end ? argFrame : kNil;
  if (g.depth == 1 && g.place == kInVars) return VarsAnswerFrame(g, f, receiver);
  if (g.depth == 2 && g.place == kInArgFrame) {  // the frame a closure captured
    Ref next = SlotAt(f, uint32_t(g.links[0]));
    if (!IsPointerRef(next)) return kNil;
    Addr n = RefToAddress(next);
    if (WordAt(n) != g.argHeaders[1] || ClassWord(n) != g.argMaps[1]) return kNil;
    return n >= gObject.heap.start && n < gObject.heap.end ? next : kNil;
  }
  return FartherAnswerFrame(g, name, argFrame, receiver, index);
}

// The Refs the full searches would shelter on the Ref stack, which an
// answer still accounts for: find-var's deepest (the argument frames' 2, the
// receiver's 3 when it goes on to it), find-and-set-var's (the receiver
// search's 4 past the argument frames).
QEB_INLINE int FindVarShelter(const GlobalAnswer& g) { return g.place == kInArgFrame ? 2 : 3; }
QEB_INLINE int SetVarShelter(const GlobalAnswer& g) { return g.place == kInArgFrame ? 0 : 4; }

// Whether a shelter of n Refs above top is far from every limit in force
// (never below kRefStackSize), so that no test against the limit is needed.
QEB_INLINE bool ShelterFarFromLimit(int top, int n) { return top < kRefStackSize - n; }

// find-var answered at index of where: the value, with the search's marks.
QEB_INLINE Ref FoundByAnswer(const GlobalAnswer& g, Ref where, uint32_t index) {
  gObject.slotFound = true;
  if (g.place != kInVars) gInterp.slotFoundFrame = where;
  return SlotAt(RefToAddress(where), index);
}

// '_proto, made when a search first needs it and current while the symbol
// epoch holds.
extern SymbolCache gProtoName;
// Whether cache holds its symbol, made in the present symbol epoch.
QEB_INLINE bool SymbolCurrent(const SymbolCache& cache) {
  return cache.ref != 0 && cache.epoch == gObject.symbolEpoch;
}

// The first step of FindWithProto for get-path, inline: a name among the
// frame's own slots, by a remembered answer of the own-slot lookup, when
// '_proto is current (the search makes nothing) and its shelter of 2 Refs
// above top is far from the limit. Gives the value with the search's marks,
// or false where FindWithProto must answer.
QEB_INLINE bool OwnSlotByAnswer(Ref frame, Ref name, int top, Ref& value) {
  if (!kFastPaths || !IsPointerRef(frame) || !IsPointerRef(name)) return false;
  Addr f = RefToAddress(frame);
  if (ObjectKind(f) != kKindFrame || ClassWord(RefToAddress(name)) != kSymbolClass) return false;
  if (!SymbolCurrent(gProtoName) || !ShelterFarFromLimit(top, 2)) return false;
  // OwnSlotIndex's test, written out: through a shared function the loop's
  // code for it measured about 40 instructions a turn slower on wide.
  Ref map = ClassWord(f);
  const MapAnswer& a = gObject.mapAnswers[MapAnswerIndex(map, name)];
  if (a.map != map || a.sym != name || a.epoch != gObject.symbolEpoch || a.slotCount != SlotCount(f) ||
      ((a.writeEpoch ^ gObject.arrayWriteEpoch) & a.writeMask) != 0 || a.index < 0)
    return false;
  gObject.slotFound = true;
  gInterp.slotFoundFrame = frame;
  value = SlotAt(f, uint32_t(a.index));
  return true;
}

// find-and-set-var answered at index of where: stores value there.
QEB_INLINE void SetByAnswer(const GlobalAnswer& g, Ref where, uint32_t index, Ref value) {
  SlotAt(RefToAddress(where), index) = value;
  gObject.slotFound = g.slotFound;
}
