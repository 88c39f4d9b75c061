// frame.cpp - frames and their maps: slot lookup and slot storing.
#include "object/object.h"

bool SlotFound = false;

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
  SlotFound = i >= 0;
  return i >= 0 ? SlotAt(RefToAddress(frame), uint32_t(i)) : kNil;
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
