// native.cpp - calls of native functions: the type names, the conversion of
// arguments into parameter words and of the result back into a Ref, and
// Handle objects. The code itself runs in the emulator (engine.cpp).
#include "native/native.h"

#include "interp/interp.h"

namespace {

// The native types by code: the index of the name in this table.
enum NativeType : int {
  kTypeBinary, kTypeChar, kTypeHandle, kTypeInt8, kTypeInt16, kTypeInt32,
  kTypeUInt8, kTypeUInt16, kTypeUInt32, kTypeVoid, kNativeTypeCount
};
const char* const kNativeTypeNames[kNativeTypeCount] = {
  "binary", "char", "handle", "int8", "int16", "int32", "uint8", "uint16", "uint32", "void",
};

constexpr int kMaxParameterWords = 16;  // the block the native protocol passes

SymbolCache gHandleSymbol{"Handle"};

// Type names resolved lately, by Ref: a hit answers while the symbol epoch
// holds (no collection moved a symbol, no symbol's bytes changed), so each
// type symbol is compared by name once.
struct TypeCacheEntry {
  Ref name = 0;
  uint32_t epoch = 0;
  int code = 0;
};
TypeCacheEntry gTypeCache[16];

// A native function as its last complete call found it: the Refs of its
// slots and of its in array's type names, with the headers of the frame,
// the code and the in array. A call that finds all of them again while the
// symbol epoch holds (no collection moved or freed an object, native code
// wrote nothing, no symbol's bytes changed) passes the checks of the slots
// again and has its types resolved already; the type names are compared one
// by one, so that a store into the in array is seen.
struct NativeCall {
  Ref fn = 0, code = 0, in = 0, out = 0;
  uint32_t fnHeader = 0, codeHeader = 0, inHeader = 0;
  uint32_t epoch = 0;
  uint16_t argCount = 0;
  uint8_t outCode = 0;
  bool oneWordIntegers = false;  // every type one of int8, int16, uint8, uint16
  uint8_t codes[kMaxParameterWords] = {};
  Ref types[kMaxParameterWords] = {};
};
NativeCall gNativeCalls[8];

inline NativeCall& NativeCallFor(Ref fn) { return gNativeCalls[(fn >> 3) & 7]; }

[[noreturn]] void TooManyParameters() { FatalError("ConvertNativeParameters: too many parameters"); }

}  // namespace

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

Ref MakeHandle(uint32_t value) {
  if (value == 0) return kNil;
  PushRef(CachedSymbol(gHandleSymbol));
  Addr a = AllocateObject(4, kKindBinary);
  ClassWord(a) = PopRef();
  uint8_t* p = ObjectData(a);
  for (int i = 0; i < 4; i++) p[i] = uint8_t(value >> (8 * i));
  return AddressToRef(a);
}

bool IsHandle(Ref r) {
  return IsBinary(r) && ObjectLength(RefToAddress(r)) == 4 &&
         SymbolNameEquals(ClassWord(RefToAddress(r)), "Handle");
}

uint32_t HandleValue(Ref r) {
  if (r == kNil) return 0;
  const uint8_t* p = ObjectData(RefToAddress(r));
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// ---------------------------------------------------------------------------
// Types and conversions
// ---------------------------------------------------------------------------

namespace {

// A type name that is not a symbol has no name to show: it gets a message of
// its own rather than an unsupported-type line with nothing after it.
[[gnu::noinline]] int ResolveNativeTypeByName(Ref typeName) {
  if (!IsSymbol(typeName)) FatalError("ResolveNativeType: type name is not a symbol");
  for (int code = 0; code < kNativeTypeCount; code++) {
    if (SymbolNameEquals(typeName, kNativeTypeNames[code])) {
      gTypeCache[(typeName >> 3) & 15] = {typeName, gObject.symbolEpoch, code};
      return code;
    }
  }
  ErrorPrefix("ResolveNativeType: unsupported type ");
  FatalError(SymbolNameText(typeName));
}

}  // namespace

// Only a symbol is remembered, and a Ref stays a symbol while the epoch holds.
int ResolveNativeType(Ref typeName) {
  const TypeCacheEntry& cached = gTypeCache[(typeName >> 3) & 15];
  if (kFastPaths && cached.name == typeName && cached.epoch == gObject.symbolEpoch) {
    if (kCheckFastPaths && !(IsSymbol(typeName) && SymbolNameEquals(typeName, kNativeTypeNames[cached.code])))
      FastPathDiffers("native type name");
    return cached.code;
  }
  return ResolveNativeTypeByName(typeName);
}

bool CheckNativeParameterType(Ref value, int code) {
  switch (code) {
    case kTypeBinary: return value == kNil || IsBinary(value);
    case kTypeChar: return IsChar(value);
    case kTypeHandle: return value == kNil || IsHandle(value);
    case kTypeInt8: case kTypeInt16: case kTypeInt32:
    case kTypeUInt8: case kTypeUInt16: case kTypeUInt32:
      return IsInteger(value);
    default:
      FatalError("CheckNativeParameterType: incorrect input type");
  }
}

namespace {

// Converts arg, of type code, into the parameter words from block[words];
// gives the words used so far.
inline int ConvertParameter(Ref arg, int code, uint16_t* block, int words) {
  auto two = [&](uint32_t value) {
    if (words + 2 > kMaxParameterWords) TooManyParameters();
    block[words++] = uint16_t(value);
    block[words++] = uint16_t(value >> 16);
  };
  if (!CheckNativeParameterType(arg, code)) FatalError("ConvertNativeParameters: wrong parameter type");
  switch (code) {
    case kTypeBinary: {
      uint32_t data = 0;
      if (arg != kNil) {
        Addr a = RefToAddress(arg);
        data = a + kHeaderSize;
        if (uint64_t(data) + ObjectLength(a) > kNativeLimit) {
          FatalError("ConvertNativeParameters: binary argument beyond the first 1 MiB");
        }
      }
      // The segment word, then the offset word: the offset stays below 16.
      two(data >> 4 | (data & 15) << 16);
      break;
    }
    case kTypeChar:
      block[words++] = uint16_t((arg >> 4) & 0xFF);
      break;
    case kTypeHandle:
      two(HandleValue(arg));
      break;
    case kTypeInt32:
      two(uint32_t(RefToInt(arg)));
      break;
    case kTypeUInt32:
      two((arg >> 2) & 0x3FFFFFFF);  // the 30-bit pattern, zero-extended
      break;
    default:  // int8, int16, uint8, uint16: the whole low 16 bits
      block[words++] = uint16_t(RefToInt(arg));
      break;
  }
  return words;
}

}  // namespace

// The arguments are the argCount Refs at the top of the Ref stack, the first
// deepest. Each is resolved, checked and converted in argument order, so the
// first bad argument is the one reported; then they are removed. An argument
// that would lie below the bottom of the stack fails when it is read, after
// its type is resolved.
int ConvertNativeParameters(Ref in, uint16_t* block, uint16_t argCount) {
  const int first = gObject.refStack.top + 1 - argCount;
  int words = 0;
  for (uint16_t i = 0; i < argCount; i++) {
    if (words >= kMaxParameterWords) TooManyParameters();
    int code = ResolveNativeType(GetArrayElement(in, i));
    if (first + i < 0) FatalError("PopRef: Ref stack underflow");
    words = ConvertParameter(gObject.refStack.cells[first + i], code, block, words);
  }
  gObject.refStack.top -= argCount;
  return words;
}

Ref NativeTypeToRef(uint32_t result, int code) {
  switch (code) {
    case kTypeChar: return MakeChar(result & 0xFF);
    case kTypeHandle: return MakeHandle(result);
    case kTypeInt8: return IntToRef(int8_t(result & 0xFF));
    case kTypeInt16: return IntToRef(int16_t(result & 0xFFFF));
    case kTypeInt32: case kTypeUInt32: return IntToRef(int32_t(result));
    case kTypeUInt8: return IntToRef(int32_t(result & 0xFF));
    case kTypeUInt16: return IntToRef(int32_t(result & 0xFFFF));
    case kTypeVoid: return IntToRef(0);
    default: FatalError("NativeTypeToRef: invalid output type");
  }
}

// ---------------------------------------------------------------------------
// The call
// ---------------------------------------------------------------------------

namespace {

// The slots' checks of the call that m remembers, made again by name: what
// a hit of m answers in the checking builds.
void CheckRememberedCall(const NativeCall& m) {
  Ref fn = m.fn;
  bool same = SlotCount(RefToAddress(fn)) >= 4 && IsBinary(m.code) && IsArray(m.in) &&
              GetArrayElement(fn, 1) == m.code && GetArrayElement(fn, 2) == m.in &&
              GetArrayElement(fn, 3) == m.out && SlotCount(RefToAddress(m.in)) == m.argCount &&
              IsSymbol(m.out) && SymbolNameEquals(m.out, kNativeTypeNames[m.outCode]);
  for (uint16_t i = 0; same && i < m.argCount; i++) {
    Ref type = GetArrayElement(m.in, i);
    same = type == m.types[i] && IsSymbol(type) && SymbolNameEquals(type, kNativeTypeNames[m.codes[i]]);
  }
  if (!same) FastPathDiffers("native function's slots");
}

// Whether m answers the slots of fn (its types aside) for a call with
// argCount arguments.
inline bool NativeCallHolds(const NativeCall& m, Ref fn, uint16_t argCount) {
  if (!kFastPaths || m.fn != fn || m.epoch != gObject.symbolEpoch || m.argCount != argCount) return false;
  Addr f = RefToAddress(fn);
  return ((WordAt(f) ^ m.fnHeader) & kHeaderMask) == 0 && SlotAt(f, 1) == m.code && SlotAt(f, 2) == m.in &&
         SlotAt(f, 3) == m.out && ((WordAt(RefToAddress(m.code)) ^ m.codeHeader) & kHeaderMask) == 0 &&
         ((WordAt(RefToAddress(m.in)) ^ m.inHeader) & kHeaderMask) == 0;
}

// The call of fn with every check of its slots, remembered in m.
[[gnu::noinline]] Ref CheckedCall(NativeCall& m, Ref fn, uint16_t argCount) {
  const uint32_t epoch = gObject.symbolEpoch;
  if (SlotCount(RefToAddress(fn)) < 4) FatalError("DOSCall8086Function: native function frame has fewer than 4 slots");
  Ref code = GetArrayElement(fn, 1);
  if (!IsBinary(code)) FatalError("DOSCall8086Function: function's \"code\" slot must be a binary object");
  Addr entry = RefToAddress(code) + kHeaderSize;
  if (uint64_t(entry) + ObjectLength(RefToAddress(code)) > kNativeLimit) {
    FatalError("DOSCall8086Function: native code beyond the first 1 MiB");
  }
  Ref in = GetArrayElement(fn, 2);
  if (!IsArray(in)) FatalError("DOSCall8086Function: function's \"in\" slot must be an array");
  if (argCount != SlotCount(RefToAddress(in))) FatalError("DosCall8086Function: wrong number of parameters");
  uint16_t block[kMaxParameterWords];
  int count = ConvertNativeParameters(in, block, argCount);
  uint32_t result = RunNativeCode(entry, block, count);
  Ref out = GetArrayElement(fn, 3);
  int outCode = ResolveNativeType(out);
  // Remembered when nothing that was read can have changed: the epoch held
  // through the run, so every Ref read still names what it named. Then
  // every type name is a symbol in the cache.
  if (kFastPaths && epoch == gObject.symbolEpoch && argCount <= kMaxParameterWords) {
    m = NativeCall{fn, code, in, out, WordAt(RefToAddress(fn)), WordAt(RefToAddress(code)), WordAt(RefToAddress(in)),
                   epoch, argCount, uint8_t(outCode)};
    m.oneWordIntegers = true;
    for (uint16_t i = 0; i < argCount; i++) {
      m.types[i] = GetArrayElement(in, i);
      m.codes[i] = uint8_t(ResolveNativeType(m.types[i]));
      m.oneWordIntegers &= m.codes[i] == kTypeInt8 || m.codes[i] == kTypeInt16 || m.codes[i] == kTypeUInt8 ||
                           m.codes[i] == kTypeUInt16;
    }
  }
  return NativeTypeToRef(result, outCode);
}

// The arguments of m's call converted into block as DOSCall8086Function
// does for other types than one-word integers: the words, or -1 at the first
// type name that is not the one remembered.
[[gnu::noinline]] int ConvertRemembered(const NativeCall& m, const Ref* types, const Ref* args, uint16_t* block) {
  int words = 0;
  for (uint16_t i = 0; i < m.argCount; i++) {
    if (types[i] != m.types[i]) return -1;
    words = ConvertParameter(args[i], m.codes[i], block, words);
  }
  return words;
}

}  // namespace

// The frame's slots are read by position: 0 class, 1 code, 2 in, 3 out.
// When m answers them, the arguments are converted by the types resolved,
// each type name compared with the one remembered first: a type that
// changed (or an argument missing) makes the checked call, which then
// starts from the first argument again.
Ref DOSCall8086Function(Ref fn, uint16_t argCount) {
  NativeCall& m = NativeCallFor(fn);
  const int first = gObject.refStack.top + 1 - argCount;
  if (!NativeCallHolds(m, fn, argCount) || first < 0) return CheckedCall(m, fn, argCount);
  const Ref* types = &SlotAt(RefToAddress(m.in), 0);
  const Ref* args = &gObject.refStack.cells[first];
  uint16_t block[kMaxParameterWords];
  int words = 0;
  if (m.oneWordIntegers) {
    for (; words < argCount; words++) {
      if (types[words] != m.types[words]) return CheckedCall(m, fn, argCount);
      if (!IsInteger(args[words])) FatalError("ConvertNativeParameters: wrong parameter type");
      block[words] = uint16_t(RefToInt(args[words]));
    }
  } else if ((words = ConvertRemembered(m, types, args, block)) < 0) {
    return CheckedCall(m, fn, argCount);
  }
  if (kCheckFastPaths) CheckRememberedCall(m);
  gObject.refStack.top = first - 1;
  uint32_t result = RunNativeCode(RefToAddress(m.code) + kHeaderSize, block, words);
  return m.outCode == kTypeInt16 ? IntToRef(int16_t(result & 0xFFFF)) : NativeTypeToRef(result, m.outCode);
}
