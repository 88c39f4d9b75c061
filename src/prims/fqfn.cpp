// fqfn.cpp - the dispatcher of the frequently-called primitives and the
// primitives that work on objects: element access, not, the for-each
// iterator, length, clone, set-class, add-array-slot, stringer, has-path and
// class-of. The arithmetic and comparisons live in numbers.cpp.
#include "interp/interp.h"
#include "prims/prims.h"

// ---------------------------------------------------------------------------
// The table, from the single list
// ---------------------------------------------------------------------------

namespace {

struct FqfnEntry {
  Ref (*handler)();
  int inPlace;
};

constexpr FqfnEntry FqfnTable[kFqfnCount] = {
#define FQFN(index, Handler, name, operands, inPlace) {Handler, inPlace},
#include "prims/prims.def"
};

SymbolCache sClass{"class"};
SymbolCache sStringer{"Stringer"};
SymbolCache sFrame{"frame"};

}  // namespace

// Runs primitive index on the Ref stack. A primitive whose first step reads
// operands in place finds them there, or fails as popping them would; the
// others pop with PopRef as their steps go. No primitive reads below the
// bottom of the stack.
void CallFqfn(uint16_t index) {
  if (index >= kFqfnCount) FatalError("CallFqfn: invalid primitive function index");
  const FqfnEntry& entry = FqfnTable[index];
  if (gObject.refStack.top + 1 < entry.inPlace) FatalError("PopRef: Ref stack underflow");
  Ref result = entry.handler();
  if (result != NoResult) PushResult(result);
}

// ---------------------------------------------------------------------------
// Element access
// ---------------------------------------------------------------------------

// aref (store false) and set-aref (store true) of an array element or a
// string's 16-bit unit; a string's terminating unit counts as a character.
Ref Aref(bool store) {
  Ref value = kNil;
  if (store) value = PopRef();
  if (gObject.refStack.top < 0) FatalError("PopRef: Ref stack underflow");
  if (!IsInteger(gObject.refStack.cells[gObject.refStack.top]))
    FatalError("Aref: index for aref/set-aref must be an integer");
  int32_t index = RefToInt(PopRef());
  if (index < 0) FatalError("Aref: index for aref/set-aref must be non-negative");
  Ref object = PopRef();
  if (!IsPointerRef(object)) FatalError("Aref: object for aref/set-aref can't be immediate");
  if (store && IsReadOnly(object)) FatalError("Aref: read-only");
  Addr p = RefToAddress(object);
  uint32_t i = static_cast<uint32_t>(index);
  switch (ObjectKind(p)) {
    case kKindArray:
      if (i >= SlotCount(p)) FatalError("Aref: array index out of bounds");
      if (!store) return SlotAt(p, i);
      SlotAt(p, i) = value;
      NoteArrayWritten(object);
      return value;
    case kKindBinary: {
      if (!IsString(object)) FatalError("Aref: binary object is not a string");
      if (i >= ObjectLength(p) / 2) FatalError("Aref: string index out of bounds");
      uint8_t* unit = ObjectData(p) + 2 * i;
      if (!store) return MakeChar((unit[0] << 8) | unit[1]);
      uint32_t code = (value >> 4) & 0xFFFF;
      unit[0] = static_cast<uint8_t>(code >> 8);
      unit[1] = static_cast<uint8_t>(code);
      return value;
    }
    default:
      FatalError("Aref: object for aref/set-aref must be array or string");
  }
}

Ref FqfnAref() { return Aref(false); }
Ref FqfnSetAref() { return Aref(true); }

Ref FqfnNot() { return PopRef() == kNil ? kTrue : kNil; }

// ---------------------------------------------------------------------------
// The for-each iterator
// ---------------------------------------------------------------------------

// The 7-element iterator over an array or a frame: tag, value, object,
// deeply, map position, count, current map. Unused cells hold NIL so that
// the collector always scans valid Refs.
Ref FqfnNewIterator() {
  if (PopRef() != kNil) FatalError("FqfnNewIterator: deeply not implemented yet");
  Addr it = AllocateObject(7 * 4, kKindArray);  // the object is still on the Ref stack
  Ref object = PopRef();
  if (!IsArray(object) && !IsFrame(object))
    FatalError("FqfnNewIterator: object must be array or frame");
  Addr p = RefToAddress(object);
  uint32_t count = SlotCount(p);
  ClassWord(it) = kNil;
  SlotAt(it, 0) = kNil;
  SlotAt(it, 1) = kNil;
  SlotAt(it, 2) = object;
  SlotAt(it, 3) = kNil;
  SlotAt(it, 4) = IntToRef(1);
  SlotAt(it, 5) = IntToRef(static_cast<int32_t>(count));
  SlotAt(it, 6) = kNil;
  if (IsArray(object)) {
    SlotAt(it, 0) = IntToRef(0);
    if (count > 0) SlotAt(it, 1) = SlotAt(p, 0);
  } else if (count > 0) {
    Ref map = ClassWord(p);
    SlotAt(it, 6) = map;
    // A well-formed map names at least one slot; a malformed one gives NIL.
    if (IsArray(map) && SlotCount(RefToAddress(map)) >= 2) {
      Ref name = SlotAt(RefToAddress(map), 1);
      SlotAt(it, 0) = name;
      SlotAt(it, 1) = FindSlot(object, name);
    }
  }
  return AddressToRef(it);
}

// ---------------------------------------------------------------------------
// Length, clone, set-class, add-array-slot
// ---------------------------------------------------------------------------

Ref FqfnLength() {
  Ref x = PopRef();
  if (!IsPointerRef(x)) FatalError("FqfnLength: unexpected immediate");
  Addr p = RefToAddress(x);
  switch (ObjectKind(p)) {
    case kKindArray:
    case kKindFrame: return IntToRef(static_cast<int32_t>(SlotCount(p)));
    case kKindBinary: return IntToRef(static_cast<int32_t>(ObjectLength(p)));
    default: return IntToRef(0);
  }
}

Ref FqfnClone() {
  Ref x = PopRef();
  return IsPointerRef(x) ? CloneObject(x) : x;
}

// A frame gets (or changes) its own class slot; any other object changes the
// class word of its header.
Ref FqfnSetClass() {
  Ref cls = PopRef();
  Ref object = PopRef();
  if (!IsPointerRef(object)) FatalError("FqfnSetClass: can't set class of immediate");
  if (IsReadOnly(object)) FatalError("FqfnSetClass: read-only");
  if (IsFrame(object)) {
    PushRef(object);
    PushRef(cls);
    Ref sym = CachedSymbol(sClass);
    cls = PopRef();
    SetSlot(gObject.refStack.cells[gObject.refStack.top], sym, cls);
    return PopRef();
  }
  Addr p = RefToAddress(object);
  Ref& word = ClassWord(p);
  if (word == kSymbolClass || cls == kSymbolClass) NoteSymbolsChanged();
  word = cls;
  if (ObjectKind(p) == kKindArray) NoteArrayWritten(object);  // a binary object's class is no array's
  return object;
}

Ref FqfnAddArraySlot() {
  Ref array = gObject.refStack.cells[gObject.refStack.top - 1];
  if (!IsArray(array)) FatalError("FqfnAddArraySlot: not an array");
  if (IsReadOnly(array)) FatalError("FqfnAddArraySlot: read-only");
  Addr p = RefToAddress(array);
  uint32_t length = ObjectLength(p);
  ResizeObject(p, length + 4);  // an array past the size field's limit fails here
  Ref value = PopRef();
  array = PopRef();  // it may have moved
  SlotAt(RefToAddress(array), length / 4) = value;
  NoteArrayWritten(array);
  return value;
}

// ---------------------------------------------------------------------------
// Stringer, has-path, class-of
// ---------------------------------------------------------------------------

// Calls the package's global Stringer with the operand, which stays on the
// Ref stack as the argument; the call's result is the primitive's.
Ref FqfnStringer() {
  PushRef(CachedSymbol(sStringer));
  PushFunction(kCall, 1);
  return NoResult;
}

Ref StringerNameAsRead() {
  return SymbolCacheCurrent(sStringer) || CachedSymbolInPlace(sStringer) ? sStringer.ref : NoResult;
}

Ref FqfnHasPath() {
  if (!IsFrame(gObject.refStack.cells[gObject.refStack.top - 1])) FatalError("FqfnHasPath: only frames supported");
  InsGetPath(0);
  PopRef();
  return gObject.slotFound ? kTrue : kNil;
}

ClassOfNames gClassOfNames;

Ref FqfnClassOf() {
  Ref x = PopRef();
  if (IsMagicPointer(x)) return kNil;
  if (SymbolCache* name = ClassOfName(x)) return CachedSymbol(*name);
  if (!IsFrame(x)) return ClassWord(RefToAddress(x));
  PushRef(x);
  Ref sym = CachedSymbol(sClass);
  x = PopRef();
  Ref cls = FindSlot(x, sym);
  return cls != kNil ? cls : CachedSymbol(sFrame);
}
