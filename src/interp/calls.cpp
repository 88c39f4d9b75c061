// calls.cpp - the function stack, the set-up of every call (PushFunction),
// the cached pointers of the running activation, the global frames.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "interp/call_at_once.h"
#include "native/native.h"
#include "prims/prims.h"

Interpreter gInterp;

// Gives back the entry on top of the function stack (a failed call).
static inline void GiveBackEntry() {
  gInterp.functionStack.top--;
  gInterp.functionStack.settingUp = false;
}

static SymbolCache sClass{"class"};

// The last class symbol found to name CodeBlock (and 8086Function): a compare
// of Refs answers while no collection or symbol change could have given the
// Ref another meaning (the symbol epoch), sparing the comparison of names on
// every call.
struct ClassName {
  const char* name;
  Ref ref = 0;
  uint32_t epoch = 0;
};
static ClassName sCodeBlock{"CodeBlock"};
static ClassName s8086Function{"8086Function"};

static inline bool IsClassRemembered(const ClassName& c, Ref cls) {
  if (!kFastPaths || cls != c.ref || c.epoch != gObject.symbolEpoch) return false;
  if (kCheckFastPaths && !SymbolNameEquals(cls, c.name)) FastPathDiffers("class name of a callee");
  return true;
}

static inline bool IsClassNamed(ClassName& c, Ref cls) {
  if (IsClassRemembered(c, cls)) return true;
  if (!IsSymbol(cls) || !SymbolNameEquals(cls, c.name)) return false;
  c.ref = cls;
  c.epoch = gObject.symbolEpoch;
  return true;
}

// The callee's own class slot. A function object names class first in a map
// without supermap; when that tag is the Ref last found equal to class (same
// epoch), slot 0 is the answer that FindSlot would give, without comparing
// names. Everything else takes FindSlot.
static Ref sClassTagRef = 0;
static uint32_t sClassTagEpoch = 0;

static inline Ref ClassOfCallee(Ref callee, Ref classSym) {
  if (!IsFrame(callee)) return kNil;
  Addr f = RefToAddress(callee);
  Ref map = ClassWord(f);
  if (IsArray(map)) {
    Addr m = RefToAddress(map);
    uint32_t tags = SlotCount(m);
    if (tags >= 2 && tags - 1 == SlotCount(f) && SlotAt(m, 0) == kNil) {
      Ref tag = SlotAt(m, 1);
      if (kFastPaths && tag == sClassTagRef && sClassTagEpoch == gObject.symbolEpoch) {
        gObject.slotFound = true;
        return SlotAt(f, 0);
      }
      if (IsSymbol(tag) && SymbolEquals(tag, classSym)) {
        sClassTagRef = tag;
        sClassTagEpoch = gObject.symbolEpoch;
        gObject.slotFound = true;
        return SlotAt(f, 0);
      }
    }
  }
  return FindSlot(callee, classSym);
}

static const Ref kNothing[1] = {kNil};

// Data length of an object, 0 for a malformed header (a size below the header).
static inline uint32_t DataLength(Ref r) {
  uint32_t size = ObjectSize(RefToAddress(r));
  return size > kHeaderSize ? size - kHeaderSize : 0;
}

// The instructions and literals of a function known to be well formed.
static inline void CacheFunctionObjects(LoopCache& c, Ref fn) {
  Addr f = RefToAddress(fn);
  Ref code = SlotAt(f, 1);
  c.code = ObjectData(RefToAddress(code));
  c.codeLength = DataLength(code);
  Ref literals = SlotAt(f, 2);
  if (literals != kNil) {
    c.literals = &SlotAt(RefToAddress(literals), 0);
    c.literalCount = DataLength(literals) / 4;
  } else {
    c.literals = kNothing;
    c.literalCount = 0;
  }
}

// A callee that passed every check of PushFunction, remembered by its
// instructions with what the checks read: its map and size, its class and
// literals (a closure made by set-lex-scope shares all of them with the
// function it copies). A function object showing the same, with the class
// symbol at hand, while no collection or symbol change happened (nor, for a
// map in the heap, an array store), passes them again once its parameter
// count is the call's and its argument frame template a frame of enough
// slots.
// When the instructions and literals are inside a package, their view is
// kept too (viewKnown), with the translation of the instructions found while
// no translation was made or dropped (translations).
struct CalleeCheck {
  Ref code = 0, map = 0, cls = 0, literals = 0;
  uint32_t size = 0;
  uint32_t epoch = 0;
  uint64_t writeEpoch = 0, writeMask = 0;
  bool viewKnown = false;
  LoopCache view;
  const Translation* translation = nullptr;
  uint32_t translations = 0;
};
static CalleeCheck sCalleeChecks[16];

static inline CalleeCheck& CalleeCheckFor(Ref code) { return sCalleeChecks[(code * 0x9E3779B1u) >> 28]; }

__attribute__((always_inline)) static inline bool CalleePasses(Ref fn, uint16_t argCount) {
  if (!kFastPaths || !IsFrame(fn)) return false;
  Addr f = RefToAddress(fn);
  uint32_t size = ObjectSize(f);
  if (size < kHeaderSize + 5 * 4) return false;
  const CalleeCheck& k = CalleeCheckFor(SlotAt(f, 1));
  if (k.code != SlotAt(f, 1) || k.map != ClassWord(f) || k.size != size || k.cls != SlotAt(f, 0) ||
      k.literals != SlotAt(f, 2) || SlotAt(f, 4) != IntToRef(argCount) || k.epoch != gObject.symbolEpoch ||
      ((k.writeEpoch ^ gObject.arrayWriteEpoch) & k.writeMask) != 0 || !SymbolCacheCurrent(sClass))
    return false;
  Ref t = SlotAt(f, 3);
  return IsFrame(t) && SlotCount(RefToAddress(t)) >= 3u + argCount;
}

// The map of a callee whose class its checks read from slot 0 (a map that
// names class first, with the class symbol at hand), else kNil: only then
// are the checks remembered.
static Ref ClassFirstMap(Ref fn) {
  if (!kFastPaths || !SymbolCacheCurrent(sClass)) return kNil;
  Addr f = RefToAddress(fn);
  Ref map = ClassWord(f);
  if (!IsArray(map)) return kNil;
  Addr m = RefToAddress(map);
  if (SlotCount(m) < 2 || SlotCount(m) - 1 != SlotCount(f) || SlotAt(m, 0) != kNil || SlotAt(m, 1) != sClassTagRef ||
      sClassTagEpoch != gObject.symbolEpoch)
    return kNil;
  return map;
}

// After the checks passed: remembered when the class was read from slot 0.
static void RememberCallee(Ref fn) {
  Ref map = ClassFirstMap(fn);
  if (map == kNil) return;
  Addr f = RefToAddress(fn);
  NoteMapRead(map);
  CalleeCheck& k = CalleeCheckFor(SlotAt(f, 1));
  k = CalleeCheck{SlotAt(f, 1), map, SlotAt(f, 0), SlotAt(f, 2), ObjectSize(f), gObject.symbolEpoch,
                  gObject.arrayWriteEpoch, IsHeapObject(map) ? ~uint64_t(0) : 0};
  k.viewKnown = !IsHeapObject(k.code) && (k.literals == kNil || !IsHeapObject(k.literals));
  if (k.viewKnown) CacheFunctionObjects(k.view, fn);
  k.translations = gTranslationsMade - 1;
}

// Where functions holds a name, remembered as the own-slot answers are:
// by the frame's map and slot count while the symbol epoch holds and, for a
// map in the heap, the array write epoch too.
struct GlobalFunction {
  Ref name = 0, functions = 0, map = 0;
  uint32_t slotCount = 0, index = 0, epoch = 0;
  uint64_t writeEpoch = 0, writeMask = 0;
};
static GlobalFunction sGlobalFunctions[16];

static inline GlobalFunction& GlobalFunctionFor(Ref name) { return sGlobalFunctions[(name >> 3) & 15]; }

// OwnSlot of functions (a frame) for name (a symbol), remembering its
// answer: where the own-slot answer gives it, and an absence that FindSlot
// found along a chain of maps (which only changes by an array store).
static Ref GlobalFunctionOf(Ref name) {
  Ref functions = gInterp.functions;
  int64_t i = OwnSlotIndex(functions, name);
  Addr f = RefToAddress(functions);
  Ref map = ClassWord(f);
  uint64_t writeMask = IsHeapObject(map) ? ~uint64_t(0) : 0;
  if (i == kSlotNeedsFindSlot) {
    Ref value = FindSlot(functions, name);
    if (gObject.slotFound) return value;
    writeMask = ~uint64_t(0);
  }
  if (kFastPaths) {
    if (writeMask) NoteMapRead(map);
    GlobalFunctionFor(name) = GlobalFunction{name, functions, map, SlotCount(f), i < 0 ? kAbsent : uint32_t(i),
                                             gObject.symbolEpoch, gObject.arrayWriteEpoch, writeMask};
  }
  gObject.slotFound = i >= 0;
  return i >= 0 ? SlotAt(f, uint32_t(i)) : kNil;
}

// The text that the report shows for an entry's name.
static const char* FunctionNameText(Ref name) {
  return IsSymbol(name) ? SymbolNameText(name) : "function name unknown";
}

// A call that fails while it is being set up gives its entry back first, so
// that the report shows only the activations that were running.
void WriteFunctionStackReport() {
  if (gInterp.functionStack.settingUp) GiveBackEntry();
  int top = gInterp.functionStack.top;
  if (top < 0) return;
  if (top > gInterp.functionStack.last) top = gInterp.functionStack.last;
  fputs("\nFunction stack:\n", stderr);
  for (int i = 0; i <= top; i++) {
    const FunctionEntry& e = gInterp.functionStack.entries[i];
    fprintf(stderr, "%d: %s (next PC = 0x%hX)\n", i, FunctionNameText(e.name), e.nextPC);
  }
}

// ---------------------------------------------------------------------------
// Cached pointers and roots
// ---------------------------------------------------------------------------


// The last function inside a package found well formed: it cannot change.
static Ref sWellFormedRef = 0;
static uint32_t sWellFormedEpoch = 0;

static inline bool WellFormed(Ref fn) {
  if (kFastPaths && fn == sWellFormedRef && sWellFormedEpoch == gObject.symbolEpoch) return true;
  if (!IsFrame(fn) || DataLength(fn) / 4 < 5) return false;
  Addr f = RefToAddress(fn);
  Ref literals = SlotAt(f, 2);
  bool good = IsBinary(SlotAt(f, 1)) && (literals == kNil || IsArray(literals)) &&
              IsFrame(SlotAt(f, 3)) && IsInteger(SlotAt(f, 4));
  if (good && !IsHeapObject(fn)) {
    sWellFormedRef = fn;
    sWellFormedEpoch = gObject.symbolEpoch;
  }
  return good;
}

// Every value is checked again here: a script may have changed the slots of
// a running function object (a closure is a heap frame), and the loop must
// never read outside an object.
// The cached view of a function inside a package: valid while no symbol
// epoch but a collection's began (package objects neither move nor change
// then; a heap made again in the unit tests starts afresh).
struct FunctionView {
  Ref fn = 0;
  uint32_t changes = 0;  // gObject.symbolChanges then
  const uint8_t* code = nullptr;
  uint32_t codeLength = 0;
  const Ref* literals = nullptr;
  uint32_t literalCount = 0;
};
static FunctionView sFunctionViews[16];

// The instructions and literals of any function object, as far as it has them.
static void ViewFunctionObjects(LoopCache& c, Ref fn) {
  c.code = reinterpret_cast<const uint8_t*>(kNothing);
  c.codeLength = 0;
  c.literals = kNothing;
  c.literalCount = 0;
  if (IsFrame(fn) && DataLength(fn) / 4 >= 3) {
    Ref code = GetArrayElement(fn, 1);
    if (IsBinary(code)) {
      c.code = ObjectData(RefToAddress(code));
      c.codeLength = DataLength(code);
    }
    Ref literals = GetArrayElement(fn, 2);
    if (IsArray(literals)) {
      c.literals = &SlotAt(RefToAddress(literals), 0);
      c.literalCount = DataLength(literals) / 4;
    }
  }
}

bool HeapFunctionViewHolds(Ref fn, const LoopCache& view) {
  LoopCache c;
  ViewFunctionObjects(c, fn);
  return SameFunctionObjects(c, view);
}

void RefreshCachedPointers() {
  if (gInterp.functionStack.top < 0) return;
  const FunctionEntry& e = gInterp.functionStack.entries[gInterp.functionStack.top];
  Ref fn = e.function;
  if (fn == kNil) return;
  LoopCache& c = gInterp.loopCache;
  // A function inside a package never moves or changes: its view is kept
  // (only such a function has one, so a view of fn answers without asking).
  FunctionView* view = &sFunctionViews[(fn >> 3) & 15];
  if (kFastPaths && view->fn == fn && view->changes == gObject.symbolChanges) {
    c.code = view->code;
    c.codeLength = view->codeLength;
    c.literals = view->literals;
    c.literalCount = view->literalCount;
    if (kCheckFastPaths && !HeapFunctionViewHolds(fn, c)) FastPathDiffers("function view");
  } else {
    ViewFunctionObjects(c, fn);
    if (!IsHeapObject(fn) && IsFrame(fn) && DataLength(fn) / 4 >= 3)
      *view = FunctionView{fn, gObject.symbolChanges, c.code, c.codeLength, c.literals, c.literalCount};
  }
  if (IsFrame(e.argFrame)) {
    c.args = &SlotAt(RefToAddress(e.argFrame), 0);
    c.argCount = DataLength(e.argFrame) / 4;
  } else {
    c.args = const_cast<Ref*>(kNothing);
    c.argCount = 0;
  }
}

// Each entry's function, then its argFrame, receiver, implementor and name
// (one run); vars and functions (one run).
static_assert(offsetof(FunctionEntry, name) == offsetof(FunctionEntry, argFrame) + 3 * sizeof(Ref) &&
              offsetof(Interpreter, functions) == offsetof(Interpreter, vars) + sizeof(Ref));
static void InterpreterRoots() {
  for (int i = 0; i <= gInterp.functionStack.top; i++) {
    FunctionEntry& e = gInterp.functionStack.entries[i];
    AddRoots(&e.function, 1);
    AddRoots(&e.argFrame, 4);
  }
  AddRoots(&gInterp.vars, 2);
}

void ResetInterpreterRun() {
  gInterp.functionStack.top = -1;
  gInterp.functionStack.callLimit = gInterp.functionStack.last;
  gInterp.functionStack.settingUp = false;
  gInterp.slotFoundFrame = kNil;
  ForgetThreadedCode();
}

void ResetInterpreter() {
  ResetInterpreterRun();
  gInterp.loopCache = LoopCache{};
  gInterp.vars = kNil;
  gInterp.functions = kNil;
  gInterp.traceInstructions = false;
}

void InitInterpreter() {
  static bool registered = false;
  gInterp.functionStack.top = -1;
  gObject.refreshCachedPointers = RefreshCachedPointers;
  gObject.writeStackReport = WriteFunctionStackReport;
  if (registered) return;
  registered = true;
  AddRootProvider(InterpreterRoots);
}

// ---------------------------------------------------------------------------
// The global frames
// ---------------------------------------------------------------------------

void CreateGlobalFrames() {
  gPrims.igfnArgs[0] = gPrims.igfnArgs[1] = gPrims.igfnArgs[2] = kNil;
  gInterp.vars = gInterp.functions = kNil;
  PushRef(kNil);
  PushRef(IntToRef(2));
  InsMakeArray(1);
  InsMakeFrame(0);
  gInterp.functions = PopRef();

  PushRef(gInterp.functions);
  PushRef(kNil);
  PushRef(IntToRef(0));
  PushRef(kNil);
  PushRef(MakeSymbol("functions"));
  PushRef(MakeSymbol("vars"));
  PushRef(MakeSymbol("printDepth"));
  PushRef(IntToRef(2));
  InsMakeArray(4);
  InsMakeFrame(3);
  gInterp.vars = PopRef();
  SetArrayElement(gInterp.vars, 1, gInterp.vars);
  gObject.siteEpoch++;  // the call sites' functions is the new one
}

// ---------------------------------------------------------------------------
// PushFunction
// ---------------------------------------------------------------------------

// Every failure below gives the half-built entry back first, so that the
// report lists only the activations that were running.
[[noreturn]] static void CallFails(const char* message) {
  GiveBackEntry();
  FatalError(message);
}

[[noreturn]] static void CallFailsNamed(const char* prefix, Ref name) {
  GiveBackEntry();
  ErrorPrefix(prefix);
  FatalError(FunctionNameText(name));
}

static inline Ref PopForCall() {
  if (gObject.refStack.top < 0) CallFails("PopRef: Ref stack underflow");
  return gObject.refStack.cells[gObject.refStack.top--];
}

static inline void CheckArguments(uint16_t argCount) {
  if (gObject.refStack.top + 1 < int(argCount)) CallFails("PopRef: Ref stack underflow");
}

// What the checks of a call find in its callee (classSym is the current
// class symbol). ClassOfCallee leaves gObject.slotFound as the class lookup
// does.
enum CalleeVerdict : uint8_t { kBytecodeFunction, kNativeFunction, kNotFunction, kMalformedFunction,
                               kWrongParameterCount };

static CalleeVerdict CheckCallee(Ref callee, Ref classSym, uint16_t argCount) {
  Ref cls = ClassOfCallee(callee, classSym);
  if (!IsClassRemembered(sCodeBlock, cls)) {
    if (IsClassRemembered(s8086Function, cls)) return kNativeFunction;  // then not CodeBlock: no name compared
    if (!IsClassNamed(sCodeBlock, cls)) return IsClassNamed(s8086Function, cls) ? kNativeFunction : kNotFunction;
  }
  if (!WellFormed(callee)) return kMalformedFunction;
  Addr f = RefToAddress(callee);
  if (SlotAt(f, 4) != IntToRef(argCount)) return kWrongParameterCount;
  if (SlotCount(RefToAddress(SlotAt(f, 3))) < 3u + argCount) return kMalformedFunction;
  return kBytecodeFunction;
}

// The argument frame of the call set up in e: a copy of the callee's
// template (the call's one allocation) with the receiver and implementor in
// slots 1 and 2 (for call and invoke, the template's own) and the arguments,
// moved off the Ref stack, from slot 3. When the heap has room and the
// arguments are there, the copy is made here in one pass; otherwise
// CloneObject makes it, collecting when it must.
__attribute__((always_inline)) static inline Ref MakeArgFrame(FunctionEntry& e, bool templateScope,
                                                              uint16_t argCount) {
  Ref tmpl = SlotAt(RefToAddress(e.function), 3);
  Addr t = RefToAddress(tmpl);
  uint32_t length = ObjectLength(t);
  const int base = gObject.refStack.top + 1 - argCount;
  uint64_t newFree = FreeAfterInPlace(length);
  if (newFree != 0 && base >= 0)
    return CopyArgFrame(e, templateScope, argCount, t, WordAt(t) & kHeaderMask, length / 4, newFree, base);
  Ref argFrame = CloneObject(tmpl);  // may collect: the callee is read again from e
  e.argFrame = argFrame;
  CheckArguments(argCount);
  Addr a = RefToAddress(argFrame);
  if (templateScope) {
    e.receiver = SlotAt(a, 1);
    e.implementor = SlotAt(a, 2);
  }
  SlotAt(a, 1) = e.receiver;
  SlotAt(a, 2) = e.implementor;
  int from = gObject.refStack.top + 1 - argCount;
  for (uint32_t i = 0; i < argCount; i++) SlotAt(a, 3 + i) = gObject.refStack.cells[from + i];
  gObject.refStack.top = from - 1;
  return argFrame;
}

// The callee of a resend: found onward from the _proto of the calling
// activation's implementor (the caller's entry keeps its implementor current
// while _proto is made).
__attribute__((noinline)) static Ref ResendCallee(FunctionEntry& e) {
  const FunctionStack& fs = gInterp.functionStack;
  Ref start = kNil;
  if (fs.top > 0) {
    const FunctionEntry& caller = fs.entries[fs.top - 1];
    e.receiver = caller.receiver;
    if (IsFrame(caller.implementor)) {
      Ref proto = ProtoSymbol();
      start = OwnSlot(caller.implementor, proto);
    }
  }
  return FindWithProto(start, e.name);
}

// A message found nowhere: the if-defined sends give NIL.
__attribute__((noinline)) static void NoMethod(CallKind kind, const FunctionEntry& e, uint16_t argCount) {
  if (kind == kSendIfDefined || kind == kResendIfDefined) {
    CheckArguments(argCount);
    gObject.refStack.top -= argCount;
    GiveBackEntry();
    PushRef(kNil);
    return;
  }
  CallFailsNamed("PushFunction: no method ", e.name);
}

// Native functions found by the checks below, remembered by their Refs as
// the callee checks are: with the map and size of the frame and its class,
// read from slot 0 of a map that names class first, while the symbol epoch
// holds (and, for a map in the heap, the array write epoch).
struct NativeCallee {
  Ref fn = 0, map = 0, cls = 0;
  uint32_t size = 0, epoch = 0;
  uint64_t writeEpoch = 0, writeMask = 0;
};
static NativeCallee sNativeCallees[8];

static inline NativeCallee& NativeCalleeFor(Ref fn) { return sNativeCallees[(fn >> 3) & 7]; }

static inline bool NativeCalleePasses(Ref fn) {
  const NativeCallee& k = NativeCalleeFor(fn);
  if (!kFastPaths || k.fn != fn || k.epoch != gObject.symbolEpoch) return false;
  Addr f = RefToAddress(fn);
  return ClassWord(f) == k.map && ObjectSize(f) == k.size && SlotAt(f, 0) == k.cls &&
         ((k.writeEpoch ^ gObject.arrayWriteEpoch) & k.writeMask) == 0 && SymbolCacheCurrent(sClass);
}

static void RememberNativeCallee(Ref fn) {
  Ref map = ClassFirstMap(fn);
  if (map == kNil) return;
  Addr f = RefToAddress(fn);
  uint64_t writeMask = IsHeapObject(map) ? ~uint64_t(0) : 0;
  if (writeMask) NoteMapRead(map);
  NativeCalleeFor(fn) = NativeCallee{fn, map, SlotAt(f, 0), ObjectSize(f), gObject.symbolEpoch,
                                     gObject.arrayWriteEpoch, writeMask};
}

// The call of a native function that NativeCalleePasses, its arguments on
// top of the Ref stack: its result replaces them, with room for it in the
// cell of the call's own Ref, taken off above them.
static void CallRememberedNative(Ref callee, uint16_t argCount) {
  if (kCheckFastPaths && CheckCallee(callee, sClass.ref, argCount) != kNativeFunction)
    FastPathDiffers("native callee check");
  gObject.slotFound = true;  // as the class lookup leaves it
  Ref result = DOSCall8086Function(callee, argCount);
  gObject.refStack.cells[++gObject.refStack.top] = result;
}

// The checks of a callee not remembered, by name. Gives false when the call
// is complete (a native function ran); callee may move.
__attribute__((noinline)) static bool CheckCalleeByName(const FunctionEntry& e, Ref& callee, uint16_t argCount) {
  // The class, found by name; making the symbol may collect. The cell that
  // shelters the callee is one the call has just popped.
  gObject.refStack.cells[++gObject.refStack.top] = callee;
  Ref classSym = CachedSymbol(sClass);
  callee = gObject.refStack.cells[gObject.refStack.top--];
  switch (CheckCallee(callee, classSym, argCount)) {
    case kBytecodeFunction:
      break;
    case kNativeFunction: {
      RememberNativeCallee(callee);
      GiveBackEntry();  // the native call checks its own arguments
      Ref result = DOSCall8086Function(callee, argCount);
      PushRef(result);
      return false;
    }
    case kNotFunction:
      CallFailsNamed("PushFunction: not a function: ", e.name);
    case kMalformedFunction:
      CallFailsNamed("PushFunction: malformed function object ", e.name);
    case kWrongParameterCount:
      CallFailsNamed("PushFunction: wrong number of parameters for ", e.name);
  }
  RememberCallee(callee);
  return true;
}

const Translation kCallCompleted, kCallReload;

// The callee that g answers for name (kNil: functions lacks it), compared
// with the search of functions in the checking builds.
static inline Ref AnsweredGlobalFunction(const GlobalFunction& g, Ref name) {
  bool found = g.index != kAbsent;
  Ref callee = found ? SlotAt(RefToAddress(g.functions), g.index) : kNil;
  if (kCheckFastPaths && (OwnSlot(g.functions, name) != callee || gObject.slotFound != found))
    FastPathDiffers("global function");
  return callee;
}

// Whether g still answers where functions holds name.
static inline bool GlobalFunctionHolds(const GlobalFunction& g, Ref name) {
  if (!kFastPaths || g.name != name || g.functions != gInterp.functions || g.epoch != gObject.symbolEpoch)
    return false;
  Addr fa = RefToAddress(g.functions);
  return ClassWord(fa) == g.map && SlotCount(fa) == g.slotCount &&
         ((g.writeEpoch ^ gObject.arrayWriteEpoch) & g.writeMask) == 0;
}

// Above the heap object r, when it is one, and above high.
static Addr HeapHigh(Addr high, Ref r) { return IsHeapObject(r) ? std::max(high, RefToAddress(r) + 1) : high; }

// A call site's answer from g, which holds.
static void RememberSiteFunctions(CallSite& s, const GlobalFunction& g) {
  s.name = g.name;
  s.functions = g.functions;
  s.functionsMap = g.map;
  s.functionsHeader = WordAt(RefToAddress(g.functions));
  s.index = g.index;
  s.heapHigh = HeapHigh(HeapHigh(HeapHigh(0, g.name), g.functions), g.map);
}

// After a call or invoke of cell started at once (e on top, k its callee's
// checks): its site remembers what the checks found while they all hold.
__attribute__((noinline)) static void RememberSite(const FunctionEntry& e, uint16_t argCount, const CalleeCheck& k,
                                                   const Cell* cell, const Translation* running) {
  CallSite& s = running->sites[cell->operand >> 16];
  s.epoch = 0;
  s.native = false;
  Ref callee = e.function;
  if (gObject.symbolIndexUnusable || !CalleePasses(callee, argCount)) return;
  uint64_t writeMask = k.writeMask;
  s.heapHigh = 0;
  if (e.name != kNil) {  // a call: where functions holds the callee
    const GlobalFunction& g = GlobalFunctionFor(e.name);
    if (!GlobalFunctionHolds(g, e.name) || g.index == kAbsent) return;
    writeMask |= g.writeMask;
    RememberSiteFunctions(s, g);
  }
  Addr f = RefToAddress(callee);
  const Translation* tr = k.translation;
  Ref tmpl = SlotAt(f, 3);
  if (!IsPointerRef(tmpl) || ObjectKind(RefToAddress(tmpl)) != kKindFrame ||
      SlotCount(RefToAddress(tmpl)) < std::max(3u + argCount, tr->argsNeeded) || SlotCount(RefToAddress(tmpl)) > 0xFFFF)
    return;
  s.header = WordAt(f);
  s.mapClass = WordPairAt(f, 8);
  s.codeLiterals = WordPairAt(f, 16);
  for (uint32_t i = 0; i < 3; i++) s.heapHigh = HeapHigh(s.heapHigh, SlotAt(f, i));  // class, code, literals
  s.heapHigh = HeapHigh(s.heapHigh, ClassWord(f));  // the map
  s.templateArgs = WordPairAt(f, 24);
  s.templateHeader = WordAt(RefToAddress(tmpl)) & kHeaderMask;
  s.frameSlots = uint16_t(SlotCount(RefToAddress(tmpl)));
  s.topLimit = std::min(gObject.refStack.last + 1 - int(tr->maxDepth) + argCount, kRefStackSize - 2);
  s.translation = tr;
  s.view = k.view;
  s.writeEpoch = gObject.arrayWriteEpoch;
  s.writeMask = writeMask;
  s.epoch = gObject.siteEpoch;
}

// The loop's cells start the callee of e at once when its instructions and
// literals are inside a package with a translation, its argument frame fits
// in the heap as it is, and the stack has room for the cells: the call is
// then set up as MakeArgFrame would, with its return's resume point noted.
// nullptr when not.
__attribute__((always_inline)) static inline const Translation* StartAtOnce(FunctionEntry& e, bool templateScope, uint16_t argCount,
                                             const Cell* cell, const Translation* running) {
  Addr f = RefToAddress(e.function);
  CalleeCheck& k = CalleeCheckFor(SlotAt(f, 1));
  if (!k.viewKnown || k.code != SlotAt(f, 1) || k.literals != SlotAt(f, 2) || k.epoch != gObject.symbolEpoch)
    return nullptr;
  if (k.translations != gTranslationsMade) {  // a translation not yet checked in this epoch is looked for again
    const Translation& t = TranslationWay(k.view.code);
    if (t.code != k.view.code || t.epoch != gObject.symbolEpoch || !t.usable) return nullptr;
    k.translation = &t;
    k.translations = gTranslationsMade;
  }
  const Translation* tr = k.translation;
  Addr t = RefToAddress(SlotAt(f, 3));
  uint32_t length = ObjectLength(t);
  RefStack& rs = gObject.refStack;
  const int base = rs.top + 1 - argCount;
  if (length / 4 < tr->argsNeeded || k.view.literalCount < tr->literalsNeeded || base < 0 ||
      base - 1 + int(tr->maxDepth) > rs.last)
    return nullptr;
  uint64_t newFree = FreeAfterInPlace(length);
  if (newFree == 0) return nullptr;
  if (kCheckFastPaths) {
    LoopCache v;
    CacheFunctionObjects(v, e.function);
    if (!SameFunctionObjects(v, k.view) || tr->codeLength != v.codeLength ||
        memcmp(tr->bytes.data(), v.code, v.codeLength) != 0)
      FastPathDiffers("call started at once");
  }
  EnterAtOnce(e, templateScope, argCount, t, WordAt(t) & kHeaderMask, length / 4, newFree, base, k.view, cell,
              running);
  if (templateScope) RememberSite(e, argCount, k, cell, running);
  return tr;
}

const Translation* StartCall(CallKind kind, uint16_t argCount, const Cell* cell,
                                                      const Translation* running) {
  PollBreak();
  FunctionStack& fs = gInterp.functionStack;
  if (fs.top >= fs.last) FatalError("PushFunction: function stack size limit reached");
  FunctionEntry& e = fs.entries[++fs.top];
  e.function = e.argFrame = e.receiver = e.implementor = e.name = kNil;
  e.nextPC = 0;
  e.resume.epoch = 0;  // none: its return takes the plain way
  fs.settingUp = true;  // until it runs, a failure's report leaves it out
  // A call completed at once lets the caller's cells go on when nothing
  // moved, no symbol changed and the caller is still on top.
  const CallWatch watch;
  auto completed = [&]() -> const Translation* {
    return watch.Unchanged() && &e == &fs.entries[fs.top + 1] ? &kCallCompleted : nullptr;
  };

  Ref callee;
  if (kind == kInvoke) {
    callee = PopForCall();
  } else if (kind == kCall) {
    e.name = PopForCall();
    const GlobalFunction& g = GlobalFunctionFor(e.name);
    bool found;
    if (GlobalFunctionHolds(g, e.name)) {
      found = g.index != kAbsent;
      callee = AnsweredGlobalFunction(g, e.name);
    } else {
      if (!IsSymbol(e.name)) CallFails("PushFunction: global function name must be a symbol");
      found = IsFrame(gInterp.functions);
      callee = found ? GlobalFunctionOf(e.name) : kNil;
      found = found && gObject.slotFound;
    }
    if (!found) {
      Ref name = e.name;
      GiveBackEntry();
      gObject.slotFound = false;  // as the search of functions leaves it
      CallIgfn(name, argCount);
      return completed();
    }
  } else {
    e.name = PopForCall();
    if (!IsSymbol(e.name)) CallFails("PushFunction: message name must be a symbol");
    if (kind == kSend || kind == kSendIfDefined) {
      e.receiver = PopForCall();
      if (!IsFrame(e.receiver)) CallFails("PushFunction: message receiver must be a frame");
      callee = FindVariable(e.receiver, e.name);
    } else {
      callee = ResendCallee(e);
    }
    if (callee == kNil) {
      NoMethod(kind, e, argCount);
      return nullptr;
    }
    e.implementor = gInterp.slotFoundFrame;
  }

  if (CalleePasses(callee, argCount)) {
    if (kCheckFastPaths && CheckCallee(callee, sClass.ref, argCount) != kBytecodeFunction)
      FastPathDiffers("callee check");
    gObject.slotFound = true;  // as the class lookup leaves it
  } else if (!CheckCalleeByName(e, callee, argCount)) {
    return completed();  // a native function ran
  }
  e.function = callee;
  bool templateScope = kind == kCall || kind == kInvoke;
  if (kFastPaths && cell != nullptr) {
    if (const Translation* tr = StartAtOnce(e, templateScope, argCount, cell, running)) {
      fs.settingUp = false;
      return tr;
    }
  }
  Ref argFrame = MakeArgFrame(e, templateScope, argCount);
  fs.settingUp = false;
  // The loop's cache, from the objects checked above.
  LoopCache& c = gInterp.loopCache;
  CacheFunctionObjects(c, e.function);
  c.args = &SlotAt(RefToAddress(argFrame), 0);
  c.argCount = DataLength(argFrame) / 4;
  return nullptr;
}

void PushFunction(CallKind kind, uint16_t argCount) { StartCall(kind, argCount, nullptr, nullptr); }

// A built-in's call, its name absent from functions.
const Translation* CallBuiltinAtOnce(Ref name, uint16_t argCount) { return CallBuiltin(name, nullptr, argCount); }

// The call of callee (a global function's name or kNil), when its remembered
// checks pass and StartAtOnce can start it; nothing changed when not.
__attribute__((noinline, flatten)) static const Translation* SetUpCallAtOnce(Ref name, Ref callee, uint16_t argCount,
                                                                           const Cell* cell,
                                                                           const Translation* running) {
  if (!CalleePasses(callee, argCount)) return nullptr;
  if (kCheckFastPaths && CheckCallee(callee, sClass.ref, argCount) != kBytecodeFunction)
    FastPathDiffers("callee check");
  FunctionStack& fs = gInterp.functionStack;
  RefStack& rs = gObject.refStack;
  FunctionEntry& e = fs.entries[fs.top + 1];
  e.function = callee;
  e.nextPC = 0;
  e.name = name;
  fs.top++;
  rs.top--;  // the call's own Ref: the name, or the function invoked
  if (const Translation* tr = StartAtOnce(e, true, argCount, cell, running)) {
    gObject.slotFound = true;  // as the class lookup leaves it
    return tr;
  }
  fs.top--;
  rs.top++;
  return nullptr;
}

// The call of a remembered native function, the call's own Ref on top of
// the Ref stack: kCallCompleted when nothing moved and no symbol changed,
// else kCallReload.
__attribute__((always_inline)) static inline const Translation* CallNativeAtOnce(Ref callee, uint16_t argCount) {
  const CallWatch watch;
  gObject.refStack.top--;
  CallRememberedNative(callee, argCount);
  return watch.Unchanged() ? &kCallCompleted : &kCallReload;
}

// An invoke of the native function callee that NativeCalleePasses
// remembered by its site: the callee's words that the class checks read,
// with the write epoch that they hold in.
__attribute__((noinline)) static void RememberNativeSite(CallSite& s, Ref callee) {
  const NativeCallee& k = NativeCalleeFor(callee);
  Addr f = RefToAddress(callee);
  s.native = true;
  s.topLimit = -1;  // no bytecode callee's start
  s.header = WordAt(f);
  s.mapClass = WordPairAt(f, 8);
  s.writeEpoch = k.writeEpoch;
  s.writeMask = k.writeMask;
  s.heapHigh = 0;
  s.epoch = gObject.siteEpoch;
}

const Translation* CallNativeAtSite(const CallSite& s, Ref callee, uint16_t argCount, int top) {
  Addr f = RefToAddress(callee);
  if (WordAt(f) != s.header || WordPairAt(f, 8) != s.mapClass) return nullptr;
  gObject.refStack.top = top;
  return CallNativeAtOnce(callee, argCount);
}

// A call of a built-in (g: functions lacks its name) remembered by its
// site, which then needs no stack for cells.
__attribute__((noinline)) static void RememberBuiltinSite(CallSite& s, const GlobalFunction& g,
                                                          uint16_t argCount) {
  RememberSiteFunctions(s, g);
  s.native = false;
  s.builtin = IgfnFor(g.name, argCount);
  s.writeEpoch = gObject.arrayWriteEpoch;
  s.writeMask = g.writeMask;
  s.epoch = gObject.siteEpoch;
}

// The class tag made for a call of kind at site s where the call's plain
// path makes it: that path makes it before anything else it may do that
// could be seen, once no break is pending, the function stack has room and
// (a call by name) functions holds the name, as s found it. Only when no
// collection could come of it.
static bool MakeClassTagAsTheCallWould(CallKind kind, const CallSite& s) {
  const FunctionStack& fs = gInterp.functionStack;
  const RefStack& rs = gObject.refStack;
  if (gObject.breakPending || fs.top >= fs.last) return false;
  if (kind == kCall) {
    Addr fa = RefToAddress(s.functions);
    if (rs.cells[rs.top] != s.name || gInterp.functions != s.functions ||
        WordAt(fa) != s.functionsHeader || ClassWord(fa) != s.functionsMap)
      return false;
  }
  return CachedSymbolInPlace(sClass);
}

// A site remembered in the site epoch that the last collection began, when
// that collection kept in place every heap object the site holds a Ref to
// (each one live, so the same object as before), and its callee's
// translation holds after collections alone: the site holds in the
// collection's new epoch, and is taken into it. A bytecode function's call
// also needs the class tag that its remembering found; a collection that
// freed it leaves the site holding once the tag is made again as the call
// would make it.
bool SiteKeptByCollection(CallKind kind, const CallSite& s) {
  if (!kFastPaths || s.epoch == 0 || s.native || s.epoch + 1 != gObject.siteEpoch ||
      gObject.lastCollection.siteEpoch != gObject.siteEpoch || s.heapHigh > gObject.lastCollection.low)
    return false;
  if (s.index != kAbsent &&
      (!KeptByCollections(*s.translation) || (!SymbolCacheCurrent(sClass) && !SymbolCacheKept(sClass) &&
                                              !MakeClassTagAsTheCallWould(kind, s))))
    return false;
  const_cast<CallSite&>(s).epoch = gObject.siteEpoch;
  return true;
}

// The plain checks of a call that its site answered: the same callee from
// functions, passing the same checks, with the same view and translation.
void CheckSiteAnswer(CallKind kind, const CallSite& s, Ref callee, uint16_t argCount) {
  if constexpr (!kCheckFastPaths) return;  // (the checks' code kept out of the release build)
  bool found = s.index != kAbsent;
  if (kind == kCall && (OwnSlot(gInterp.functions, s.name) != (found ? callee : kNil) || gObject.slotFound != found))
    FastPathDiffers("global function of a call site");
  if (kind == kCall && !found) {
    if (s.builtin != IgfnFor(s.name, argCount)) FastPathDiffers("built-in of a call site");
    return;
  }
  LoopCache v;
  CacheFunctionObjects(v, callee);
  const Translation* tr = &TranslationWay(v.code);
  if (CheckCallee(callee, sClass.ref, argCount) != kBytecodeFunction || !SameFunctionObjects(v, s.view) ||
      tr != s.translation || tr->epoch != gObject.symbolEpoch || !tr->usable || tr->codeLength != v.codeLength ||
      memcmp(tr->bytes.data(), v.code, v.codeLength) != 0 || !SymbolCacheCurrent(sClass) ||
      SlotCount(RefToAddress(SlotAt(RefToAddress(callee), 3))) < std::max(3u + argCount, tr->argsNeeded) ||
      v.literalCount < tr->literalsNeeded)
    FastPathDiffers("call site");
}

const Translation* PushCallFast(CallKind kind, uint16_t argCount, const Cell* cell, const Translation* running) {
  FunctionStack& fs = gInterp.functionStack;
  const RefStack& rs = gObject.refStack;
  // No break pending: the sites' limit back after one (a break raised
  // meanwhile is still polled at every other safe point).
  if (fs.callLimit != fs.last && !gObject.breakPending) fs.callLimit = fs.last;
  if (!kFastPaths || gObject.breakPending || fs.top >= fs.last || rs.top < int(argCount)) return nullptr;
  Ref name = kNil, callee = rs.cells[rs.top];
  if (kind == kCall) {
    name = callee;
    const GlobalFunction& g = GlobalFunctionFor(name);
    if (!GlobalFunctionHolds(g, name)) return nullptr;
    callee = AnsweredGlobalFunction(g, name);
    if (g.index == kAbsent) {
      CallSite& s = running->sites[cell->operand >> 16];
      RememberBuiltinSite(s, g, argCount);
      return CallBuiltin(name, s.builtin, argCount);
    }
  }
  if (NativeCalleePasses(callee)) {
    if (kind == kInvoke && !gObject.symbolIndexUnusable) RememberNativeSite(running->sites[cell->operand >> 16], callee);
    return CallNativeAtOnce(callee, argCount);
  }
  return SetUpCallAtOnce(name, callee, argCount, cell, running);
}
