// call_at_once.h - the calls that the cells start at once: the argument
// frame made in place, the set-up of the callee's activation, and the
// answers of the call sites (CallSite), taken inline by the loop's call and
// invoke cells.
#pragma once

#include <cstring>

#include "interp/interp.h"
#include "interp/threaded.h"
#include "prims/prims.h"

// A site's slot index (and a remembered global function's) where functions
// holds no slot of the name: a built-in's call.
constexpr uint32_t kAbsent = 0xFFFFFFFF;

// Where objects lie and the symbol epoch, as a call found them: after a
// call that changed neither, the caller's cells may go on as they were.
struct CallWatch {
  uint32_t moves = gObject.moveCount, epoch = gObject.symbolEpoch;
  bool Unchanged() const { return moves == gObject.moveCount && epoch == gObject.symbolEpoch; }
};

// A built-in's call, its name absent from functions (the name on top of
// the Ref stack), by the handler that its site remembers for the name or
// (builtin nullptr) by the name: kCallCompleted when the activation goes on
// and nothing moved and no symbol changed, else kCallReload.
__attribute__((always_inline)) inline const Translation* CallBuiltin(Ref name, IgfnHandler builtin, uint16_t argCount) {
  const CallWatch watch;
  int running = gInterp.functionStack.top;
  gObject.refStack.top--;
  gObject.slotFound = false;  // as the search of functions leaves it
  if (builtin)
    RunIgfn(builtin, argCount);
  else
    CallIgfn(name, argCount);
  return watch.Unchanged() && running == gInterp.functionStack.top ? &kCallCompleted : &kCallReload;
}
// The same by name, out of line.
const Translation* CallBuiltinAtOnce(Ref name, uint16_t argCount);
// Whether site s of a cell of kind, remembered before the last collection,
// holds after it (then taken into the new site epoch).
__attribute__((cold)) bool SiteKeptByCollection(CallKind kind, const CallSite& s);
// The call of callee (top: the Ref stack's top, the call's own Ref) at
// site s, which remembers a native function's call: as PushCallFast gives
// it, or nullptr with nothing done when callee does not show the words of
// the function remembered.
const Translation* CallNativeAtSite(const CallSite& s, Ref callee, uint16_t argCount, int top);
// The plain checks of a call that its site answered, for the checking builds.
void CheckSiteAnswer(CallKind kind, const CallSite& s, Ref callee, uint16_t argCount);

// The copy made in one pass, at the heap's free end (newFree: its end), of
// the template at t (header: its header word without the collector's bits,
// as the copy's; slots: its slot count), with the arguments from base on the
// Ref stack.
__attribute__((always_inline)) inline Ref CopyArgFrame(FunctionEntry& e, bool templateScope,
                                                              uint16_t argCount, Addr t, uint32_t header,
                                                              uint32_t slots, uint64_t newFree, int base) {
  Addr a = gObject.heap.free;
  gObject.heap.free = static_cast<Addr>(newFree);
  WordAt(a) = header;
  WordAt(uint64_t(a) + 4) = WordAt(uint64_t(t) + 4);
  ClassWord(a) = ClassWord(t);
  Ref* to = &SlotAt(a, 0);
  const Ref* from = &SlotAt(t, 0);
  Ref receiver = e.receiver, implementor = e.implementor;
  if (templateScope) {
    e.receiver = receiver = from[1];
    e.implementor = implementor = from[2];
  }
  to[0] = from[0];
  to[1] = receiver;
  to[2] = implementor;
  const Ref* args = &gObject.refStack.cells[base];
  for (uint32_t i = 0; i < argCount; i++) to[3 + i] = args[i];
  if (uint32_t first = 3u + argCount; first < slots) memcpy(&to[first], &from[first], sizeof(Ref) * (slots - first));
  gObject.refStack.top = base - 1;
  e.argFrame = AddressToRef(a);
  return e.argFrame;
}

// The set-up of a call started at once, e on top of the function stack:
// the resume point of its return, the argument frame made in place (see
// CopyArgFrame) and the loop's cache, the callee's view with its arguments.
__attribute__((always_inline)) inline void EnterAtOnce(FunctionEntry& e, bool templateScope,
                                                              uint16_t argCount, Addr t, uint32_t header,
                                                              uint32_t slots, uint64_t newFree, int base,
                                                              const LoopCache& view,
                                                              const Cell* cell, const Translation* running) {
  LoopCache& c = gInterp.loopCache;
  ResumePoint& r = e.resume;
  CopyView(r.view, c);
  r.translation = running;
  r.cell = cell;
  r.epoch = gObject.siteEpoch;
  r.result = &gObject.refStack.cells[base];
  Ref argFrame = CopyArgFrame(e, templateScope, argCount, t, header, slots, newFree, base);
  CopyView(c, view);  // its arguments set below
  c.args = &SlotAt(RefToAddress(argFrame), 0);
  c.argCount = slots;
}

// The two words at offset bytes into the object at a.
inline uint64_t WordPairAt(Addr a, uint32_t offset) {
  uint64_t w;
  memcpy(&w, HostPtr(a) + offset, 8);
  return w;
}

// The call of callee (a frame) that site s answers, when it passes the
// checks s remembers and its argument frame fits in the heap as it is (top:
// the Ref stack's top, the call's own Ref).
__attribute__((always_inline)) inline const Translation* StartAtSite(CallKind kind, const CallSite& s, Ref callee,
                                                                const Cell* cell, const Translation* running,
                                                                FunctionEntry* caller, int top) {
  const uint16_t argCount = uint16_t(cell->operand);
  Addr f = RefToAddress(callee);
  if (WordAt(f) != s.header || WordPairAt(f, 8) != s.mapClass ||
      WordPairAt(f, 16) != s.codeLiterals)
    return nullptr;
  // The template and the parameter count as the site saw them last (the
  // template then a pointer), or each tested.
  Ref tmpl = SlotAt(f, 3);
  if (WordPairAt(f, 24) != s.templateArgs && (SlotAt(f, 4) != Ref(s.templateArgs >> 32) || !IsPointerRef(tmpl)))
    return nullptr;
  Addr t = RefToAddress(tmpl);
  if ((WordAt(t) & kHeaderMask) != s.templateHeader) return nullptr;
  uint64_t newFree = FreeAfterInPlace(s.frameSlots * 4, true);  // the site's top limit keeps the shelter's room
  if (newFree == 0) return nullptr;
  if (kCheckFastPaths) CheckSiteAnswer(kind, s, callee, argCount);
  FunctionStack& fs = gInterp.functionStack;
  FunctionEntry& e = caller[1];
  fs.top++;
  e.function = callee;
  e.nextPC = 0;
  e.name = kind == kCall ? s.name : kNil;
  EnterAtOnce(e, true, argCount, t, s.templateHeader, s.frameSlots, newFree, top - argCount, s.view, cell, running);
  gObject.slotFound = true;  // as the class lookup leaves it
  const Translation* tr = s.translation;
  if (tr == nullptr) __builtin_unreachable();  // a site remembers a translation
  return tr;
}

// What a call site answered: the translation of the callee it started, or
// a built-in's call's answer as PushCallFast gives it (both nullptr: not
// answered, nothing done).
struct SiteAnswer {
  const Translation* callee;
  const Translation* builtin;
};

// Before PushCallFast, for a call or invoke cell (caller: the running
// activation's entry, on top, its PC stored; top: the Ref stack's top, which
// is stored where the call is answered): the answer of the cell's site.
__attribute__((always_inline)) inline SiteAnswer CallAtSite(CallKind kind, const Cell* cell,
                                                                const Translation* running,
                                                                FunctionEntry* caller, int top) {
  const CallSite& s = running->sites[cell->operand >> 16];
  const FunctionStack& fs = gInterp.functionStack;
  const RefStack& rs = gObject.refStack;
  if (kCheckFastPaths) gObject.refStack.top = top;  // for the plain checks' searches
  if (!kFastPaths) return {};
  if (s.epoch != gObject.siteEpoch) {
    gObject.refStack.top = top;  // the class tag may be made again, as the call's plain path would
    if (!SiteKeptByCollection(kind, s)) return {};
  }
  if (((s.writeEpoch ^ gObject.arrayWriteEpoch) & s.writeMask) != 0 || fs.top >= fs.callLimit)
    return {};
  if (kCheckFastPaths && fs.callLimit > fs.last) FastPathDiffers("call limit of a call site");
  // The call's own Ref is on top (the name, or the function invoked), its
  // arguments below it, as the cell's depth proves.
  const int base = top - int(uint16_t(cell->operand));
  if (kCheckFastPaths && (base < 0 || caller != &fs.entries[fs.top])) FastPathDiffers("stack of a call site");
  Ref callee = rs.cells[top];
  if (kind == kCall) {
    // functions itself is that of the site: it changes only when the global
    // frames are made, when objects move and when ReplaceObject replaces it,
    // each in a new site epoch.
    if (callee != s.name) return {};
    if (kCheckFastPaths && gInterp.functions != s.functions) FastPathDiffers("functions of a call site");
    Addr fa = RefToAddress(s.functions);
    if (WordAt(fa) != s.functionsHeader || ClassWord(fa) != s.functionsMap) return {};
    if (s.index == kAbsent) {
      if (kCheckFastPaths) CheckSiteAnswer(kind, s, kNil, uint16_t(cell->operand));
      gObject.refStack.top = top;
      return {nullptr, s.builtin ? CallBuiltin(kNil, s.builtin, uint16_t(cell->operand))
                                 : CallBuiltinAtOnce(s.name, uint16_t(cell->operand))};
    }
    callee = SlotAt(fa, s.index);
  }
  if (top > s.topLimit || !IsPointerRef(callee)) {
    // A native function's site (an invoke's) has no top limit (-1).
    if (kind == kInvoke && s.native && IsPointerRef(callee)) return {nullptr, CallNativeAtSite(s, callee, uint16_t(cell->operand), top)};
    return {};
  }
  if (kCheckFastPaths && (base - 1 + int(s.translation->maxDepth) > rs.last || top >= kRefStackSize - 1))
    FastPathDiffers("stack limit of a call site");
  return {StartAtSite(kind, s, callee, cell, running, caller, top), nullptr};
}
