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

// A built-in's call, its name absent from functions (the name on top of
// the Ref stack), by the handler that its site remembers for the name or
// (builtin nullptr) by the name: kCallCompleted when the activation goes on
// and nothing moved and no symbol changed, else kCallReload.
__attribute__((always_inline)) inline const Translation* CallBuiltin(Ref name, IgfnHandler builtin, uint16_t argCount) {
  uint32_t moves = gObject.moveCount, epoch = gObject.symbolEpoch;
  int running = gInterp.functionStack.top;
  gObject.refStack.top--;
  gObject.slotFound = false;  // as the search of functions leaves it
  if (builtin)
    RunIgfn(builtin, argCount);
  else
    CallIgfn(name, argCount);
  return moves == gObject.moveCount && epoch == gObject.symbolEpoch && running == gInterp.functionStack.top
             ? &kCallCompleted
             : &kCallReload;
}
// The same by name, out of line.
const Translation* CallBuiltinAtOnce(Ref name, uint16_t argCount);
// Whether site s of a cell of kind, remembered before the last collection,
// holds after it (then taken into the new site epoch).
__attribute__((cold)) bool SiteKeptByCollection(CallKind kind, const CallSite& s);
// The plain checks of a call that its site answered, for the checking builds.
void CheckSiteAnswer(CallKind kind, const CallSite& s, Ref callee, uint16_t argCount);

// The copy made in one pass, at the heap's free end (newFree: its end), of
// the template at t (header: its header word without the collector's bits,
// as the copy's), with the arguments from base on the Ref stack.
__attribute__((always_inline)) inline Ref CopyArgFrame(FunctionEntry& e, bool templateScope,
                                                              uint16_t argCount, Addr t, uint32_t header,
                                                              uint64_t newFree, int base) {
  const uint32_t length = (header >> 8) - kHeaderSize;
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
  for (uint32_t i = 3u + argCount, n = length / 4; i < n; i++) to[i] = from[i];
  gObject.refStack.top = base - 1;
  e.argFrame = AddressToRef(a);
  return e.argFrame;
}

// The set-up of a call started at once, e on top of the function stack:
// the caller's resume point, the argument frame made in place (see
// CopyArgFrame) and the loop's cache, the callee's view with its arguments.
__attribute__((always_inline)) inline void EnterAtOnce(FunctionEntry& e, bool templateScope,
                                                              uint16_t argCount, Addr t, uint32_t header,
                                                              uint64_t newFree, int base, const LoopCache& view,
                                                              const Cell* cell, const Translation* running) {
  LoopCache& c = gInterp.loopCache;
  // Field by field here and below: copies of the whole view measured slower.
  ResumePoint& r = (&e)[-1].resume;  // in the caller's entry, the one below e
  e.resume.epoch = 0;
  r.literals = c.literals;
  r.literalCount = c.literalCount;
  r.translation = running;
  r.cell = cell;
  r.epoch = gObject.siteEpoch;
  r.result = &gObject.refStack.cells[base];
  Ref argFrame = CopyArgFrame(e, templateScope, argCount, t, header, newFree, base);
  c.code = view.code;
  c.codeLength = view.codeLength;
  c.literals = view.literals;
  c.literalCount = view.literalCount;
  c.args = &SlotAt(RefToAddress(argFrame), 0);
  c.argCount = ((header >> 8) - kHeaderSize) / 4;
}

// The two words at offset bytes into the object at a.
inline uint64_t WordPairAt(Addr a, uint32_t offset) {
  uint64_t w;
  memcpy(&w, HostPtr(a) + offset, 8);
  return w;
}

// The call of callee (a frame) that site s answers, when it passes the
// checks s remembers and its argument frame fits in the heap as it is.
__attribute__((always_inline)) inline const Translation* StartAtSite(CallKind kind, const CallSite& s, Ref callee,
                                                                const Cell* cell, const Translation* running,
                                                                FunctionEntry* caller) {
  const uint16_t argCount = uint16_t(cell->operand);
  Addr f = RefToAddress(callee);
  if ((WordAt(f) & kHeaderMask) != s.header || WordPairAt(f, 8) != s.mapClass ||
      WordPairAt(f, 16) != s.codeLiterals || SlotAt(f, 4) != s.numArgs)
    return nullptr;
  Ref tmpl = SlotAt(f, 3);
  if (!IsPointerRef(tmpl)) return nullptr;
  Addr t = RefToAddress(tmpl);
  if ((WordAt(t) & kHeaderMask) != s.templateHeader) return nullptr;
  const uint32_t length = (s.templateHeader >> 8) - kHeaderSize;
  uint64_t newFree = FreeAfterInPlace(length);
  if (newFree == 0) return nullptr;
  if (kCheckFastPaths) CheckSiteAnswer(kind, s, callee, argCount);
  FunctionStack& fs = gInterp.functionStack;
  RefStack& rs = gObject.refStack;
  FunctionEntry& e = caller[1];
  fs.top++;
  e.function = callee;
  e.nextPC = 0;
  e.name = kind == kCall ? s.name : kNil;
  EnterAtOnce(e, true, argCount, t, s.templateHeader, newFree, rs.top - argCount, s.view, cell, running);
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
// activation's entry, on top): the answer of the cell's site.
__attribute__((always_inline)) inline SiteAnswer CallAtSite(CallKind kind, const Cell* cell,
                                                                const Translation* running,
                                                                FunctionEntry* caller) {
  const CallSite& s = running->sites[cell->operand >> 16];
  const FunctionStack& fs = gInterp.functionStack;
  const RefStack& rs = gObject.refStack;
  if (!kFastPaths || (s.epoch != gObject.siteEpoch && !SiteKeptByCollection(kind, s)) ||
      ((s.writeEpoch ^ gObject.arrayWriteEpoch) & s.writeMask) != 0 ||
      gObject.breakPending || fs.top >= fs.last)
    return {};
  // The call's own Ref is on top (the name, or the function invoked), its
  // arguments below it, as the cell's depth proves.
  const int base = rs.top - int(uint16_t(cell->operand));
  if (kCheckFastPaths && (base < 0 || caller != &fs.entries[fs.top])) FastPathDiffers("stack of a call site");
  Ref callee = rs.cells[rs.top];
  if (kind == kCall) {
    if (callee != s.name || gInterp.functions != s.functions) return {};
    Addr fa = RefToAddress(s.functions);
    if ((WordAt(fa) & kHeaderMask) != s.functionsHeader || ClassWord(fa) != s.functionsMap) return {};
    if (s.index == kAbsent) {
      if (kCheckFastPaths) CheckSiteAnswer(kind, s, kNil, uint16_t(cell->operand));
      return {nullptr, s.builtin ? CallBuiltin(kNil, s.builtin, uint16_t(cell->operand))
                                 : CallBuiltinAtOnce(s.name, uint16_t(cell->operand))};
    }
    callee = SlotAt(fa, s.index);
  }
  if (base + s.depthNeeded > rs.last || !IsPointerRef(callee)) return {};
  return {StartAtSite(kind, s, callee, cell, running, caller), nullptr};
}
