// frame.cpp - frames and their maps: slot lookup, the remembered answers of
// the own-slot lookup, and slot storing.
#include "object/object.h"

// Chains of maps that hold no tags can only come from a malformed package;
// a legitimate chain holds far fewer.
static constexpr int kMaxEmptyMaps = 256;

// The index of frame's own slot named sym, or -1. The maps are tried from
// the frame's own map towards the root, the tags of each from the first
// upward. A map chain that is no chain of arrays or names more slots than
// the frame holds (a cycle does, or holds no tags) ends with a fatal error.
static int64_t SlotIndex(Ref frame, Ref sym, const char* malformed) {
  Addr f = RefToAddress(frame);
  Ref map = ClassWord(f);
  int64_t remaining = SlotCount(f);
  int emptyMaps = 0;
  const bool symPointer = IsPointerRef(sym);  // a name that is no pointer equals only itself
  const uint32_t hash = symPointer ? SymbolHashWord(sym) : 0;
  for (;;) {
    if (!IsArray(map)) FatalError(malformed);
    NoteMapRead(map);
    Addr m = RefToAddress(map);
    int64_t n = int64_t(SlotCount(m)) - 1;
    remaining -= n;
    if (n <= 0 && (n < 0 || ++emptyMaps > kMaxEmptyMaps)) FatalError(malformed);
    if (remaining < 0) FatalError(malformed);
    // SymbolEquals, with the name's hash read once and a tag that is sym
    // itself taken without comparing names
    const Ref* tags = &SlotAt(m, 1);
    if (!symPointer) {
      for (int64_t i = 0; i < n; i++)
        if (tags[i] == sym) return remaining + i;
    } else {
      for (int64_t i = 0; i < n; i++) {
        Ref tag = tags[i];
        if (tag == sym || (IsPointerRef(tag) && SymbolHashWord(tag) == hash &&
                           EqualNoCase(SymbolNameText(tag), SymbolNameText(sym))))
          return remaining + i;
      }
    }
    map = SlotAt(m, 0);
    if (map == kNil) return -1;
  }
}

Ref FindSlot(Ref frame, Ref sym) {
  int64_t i = SlotIndex(frame, sym, "FindSlot: malformed frame map");
  gObject.slotFound = i >= 0;
  return i >= 0 ? SlotAt(RefToAddress(frame), uint32_t(i)) : kNil;
}

// Pairs of distinct symbol Refs last found equal by name (a package's
// '_nextArgFrame and the heap's, say), valid while the symbol epoch holds.
struct EqualPair {
  Ref tag = 0, sym = 0;
  uint32_t epoch = 0;
};
static EqualPair sEqualPairs[8];

static inline bool SameName(Ref tag, Ref sym) {
  EqualPair& p = sEqualPairs[(tag >> 3) & 7];
  if (kFastPaths && p.tag == tag && p.sym == sym && p.epoch == gObject.symbolEpoch) return true;
  if (!EqualNoCase(SymbolNameText(tag), SymbolNameText(sym))) return false;
  p = EqualPair{tag, sym, gObject.symbolEpoch};
  return true;
}

// FindSlot for the common frame, whose map has no supermap and names every
// slot: the same answer (the first tag equal to sym, by hash and then name
// ignoring case), but a tag that is sym itself is taken without comparing
// names. Any other frame goes to FindSlot, with its checks.

// Scans the map and records the answer. A map inside a package never
// changes; a heap map changes only by a store that bumps the array write
// epoch; a heap name moves only in a collection, which changes the symbol
// epoch. An answer is used only for a frame of the slot count recorded.
int64_t OwnSlotIndexSlow(Ref frame, Ref sym) {
  Addr f = RefToAddress(frame);
  Ref map = ClassWord(f);
  if (!IsArray(map)) return kSlotNeedsFindSlot;
  Addr m = RefToAddress(map);
  uint32_t n = SlotCount(m);
  if (n < 1 || SlotAt(m, 0) != kNil || n - 1 != SlotCount(f)) return kSlotNeedsFindSlot;
  const Ref* tags = &SlotAt(m, 1);
  const uint8_t* mem = gObject.mem;
  // A tag or a name that is no pointer equals only itself.
  const bool symPointer = IsPointerRef(sym);
  uint32_t hash = symPointer ? SymbolHashWord(sym) : 0;
  int32_t found = -1;
  for (uint32_t i = 0; i < n - 1; i++) {
    Ref tag = tags[i];
    if (tag == sym ||
        (symPointer && IsPointerRef(tag) &&
         *reinterpret_cast<const uint32_t*>(mem + uint64_t(RefToAddress(tag)) + kHeaderSize) == hash &&
         SameName(tag, sym))) {
      found = int32_t(i);
      break;
    }
  }
  const uint64_t writeMask = IsHeapObject(map) ? ~uint64_t(0) : 0;
  if (writeMask) NoteMapRead(map);
  gObject.mapAnswers[MapAnswerIndex(map, sym)] =
      MapAnswer{map, sym, gObject.symbolEpoch, n - 1, gObject.arrayWriteEpoch, writeMask, found};
  return found;
}

// Adds a slot when the name is absent: the value goes into the grown frame
// first, so that a collection while the map is copied sees a valid frame;
// then the frame gets a private copy of its map with the new tag at its end.
void SetSlot(Ref frame, Ref sym, Ref value) {
  if (IsReadOnly(frame)) FatalError("SetSlot: read-only");
  int64_t i = SlotIndex(frame, sym, "SetSlot: malformed frame map");
  if (i >= 0) {
    SlotAt(RefToAddress(frame), uint32_t(i)) = value;
    return;
  }
  PushRef(frame);
  PushRef(sym);
  PushRef(value);
  uint32_t slot = SlotCount(RefToAddress(frame));
  ResizeObject(RefToAddress(frame), ObjectLength(RefToAddress(frame)) + 4);
  value = PopRef();
  sym = PopRef();
  frame = PopRef();
  SlotAt(RefToAddress(frame), slot) = value;

  PushRef(frame);
  PushRef(sym);
  Ref map = CloneObject(ClassWord(RefToAddress(frame)));
  PushRef(map);
  uint32_t tag = SlotCount(RefToAddress(map));
  ResizeObject(RefToAddress(map), ObjectLength(RefToAddress(map)) + 4);
  map = PopRef();
  sym = PopRef();
  SlotAt(RefToAddress(map), tag) = sym;
  frame = PopRef();
  ClassWord(RefToAddress(frame)) = map;
}
