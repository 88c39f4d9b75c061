// paths.cpp - frame and array building, path expressions, element assignment.
#include "interp/interp.h"
#include "prims/prims.h"

static inline void NeedRefs(int n) {
  if (gObject.refStack.top + 1 < n) FatalError("PopRef: Ref stack underflow");
}

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

// The values and the map stay on the Ref stack while the frame is allocated;
// the new frame shares the map. A stack that lacks them fails at the pop that
// finds it empty, after the allocation and the map's test, as the steps go.
void InsMakeFrame(uint16_t slotCount) {
  Addr f = AllocateObject(4u * slotCount, kKindFrame);
  Ref map = PopRef();
  ClassWord(f) = map;
  for (uint32_t i = 0; i < slotCount; i++) SlotAt(f, i) = kNil;  // valid until filled
  if (!IsArray(map)) FatalError("InsMakeFrame: frame map is not an array");
  if (int64_t(SlotCount(RefToAddress(map))) - 1 != slotCount)
    FatalError("InsMakeFrame: frame map larger than frame; not implemented");
  for (int i = slotCount - 1; i >= 0; i--) SlotAt(f, uint32_t(i)) = PopRef();
  PushRef(AddressToRef(f));
}

// An element count, or 0xFFFF for a size on the Ref stack below the class.
// The allocation comes first, so that a stack short of elements fails after
// it, at the pop that finds the stack empty.
void InsMakeArray(uint16_t count) {
  if (count != 0xFFFF) {
    Addr a = AllocateObject(4u * count, kKindArray);
    ClassWord(a) = PopRef();
    for (int i = count - 1; i >= 0; i--) SlotAt(a, uint32_t(i)) = PopRef();
    PushRef(AddressToRef(a));
    return;
  }
  NeedRefs(2);
  SwapTopRefs();
  Ref size = PopRef();
  if (!IsInteger(size) || RefToInt(size) < 0 || uint32_t(RefToInt(size)) > kMaxDataLength / 4)
    FatalError("InsMakeArray: array size must be a non-negative integer");
  uint32_t n = uint32_t(RefToInt(size));
  Addr a = AllocateObject(4u * n, kKindArray);
  ClassWord(a) = PopRef();
  for (uint32_t i = 0; i < n; i++) SlotAt(a, i) = kNil;
  PushRef(AddressToRef(a));
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

// One step of a path: a slot name (with _proto inheritance) or an index.
// A name applied to anything but a frame finds nothing, as on NIL.
Ref DoPathIteration(Ref object, Ref element, int flag) {
  if (flag != 0 && object == kNil) FatalError("DoPathIteration: B equals 1 and object is nil");
  if (IsSymbol(element)) {
    if (!IsFrame(object)) {
      gObject.slotFound = false;
      return kNil;
    }
    return FindWithProto(object, element);
  }
  if (IsInteger(element)) {
    PushRef(object);
    PushRef(element);
    return Aref(false);
  }
  FatalError("DoPathIteration: path expression element is not symbol or integer");
}

void InsGetPath(uint16_t flag) {
  int f = flag & 0xFF;
  Ref path = PopRef();
  Ref object = PopRef();
  if (!IsFrame(object) && !IsArray(object)) FatalError("InsGetPath: object must be array or frame");
  if (!IsArray(path)) {
    PushRef(DoPathIteration(object, path, f));
    return;
  }
  PushRef(path);  // the path stays on the Ref stack, current, while it is walked
  int cell = gObject.refStack.top;
  Ref current = object;
  for (uint32_t i = 0; i < SlotCount(RefToAddress(gObject.refStack.cells[cell])); i++)
    current = DoPathIteration(current, GetArrayElement(gObject.refStack.cells[cell], i), f);
  gObject.refStack.cells[cell] = current;
}

void InsSetPath(uint16_t flag) {
  Ref value = PopRef();
  Ref path = PopRef();
  Ref object = PopRef();
  if (!IsFrame(object) && !IsArray(object)) FatalError("InsSetPath: object must be array or frame");
  if (IsReadOnly(object)) FatalError("InsSetPath: read-only");
  if (IsArray(path)) FatalError("InsSetPath: path expression arrays not implemented yet");
  PushRef(value);  // sheltered while a new slot is added
  SetSlotOrArrayElement(object, path, value);
  value = PopRef();
  if ((flag & 0xFF) != 0) PushRef(value);
}

// An index outside the array ends the program: stores stay inside objects.
// A slot the frame has is found with the remembered answers of OwnSlotIndex
// and stored in place, as SetSlot does; anything else goes to SetSlot.
void SetSlotOrArrayElement(Ref object, Ref key, Ref value) {
  if (IsReadOnly(object)) FatalError("SetSlotOrArrayElement: read-only");
  if (IsFrame(object) && IsSymbol(key)) {
    int64_t i = OwnSlotIndex(object, key);
    if (i >= 0) {
      SlotAt(RefToAddress(object), uint32_t(i)) = value;
      return;
    }
    SetSlot(object, key, value);
  } else if (IsArray(object) && IsInteger(key)) {
    int32_t i = RefToInt(key);
    if (i < 0 || uint32_t(i) >= SlotCount(RefToAddress(object)))
      FatalError("SetSlotOrArrayElement: array index out of bounds");
    SetArrayElement(object, uint32_t(i), value);
  } else {
    FatalError("SetSlotOrArrayElement: expected array & integer or frame & symbol");
  }
}
