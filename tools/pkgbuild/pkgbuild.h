// pkgbuild.h - builds Newton package files ("package0"): objects of every
// kind, frames with their maps, function objects, and an assembler for the
// bytecode. Used by the tests and by nsc.
//
// The file is laid out as real packages are: a fixed header with one part
// entry, the data area at the directory size, objects big-endian one after
// another at 8-byte steps (or 4-byte steps, announced by bit 0 of the root
// object's spare word), pointer Refs as file offset + 1. The first object is
// the root: an array whose slot 0 is the part frame.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interp/interp.h"
#include "object/refs.h"
#include "pkgbuild/debuginfo.h"

namespace pkgbuild {

// A value stored in a package: an immediate Ref as it stands, or a reference
// to an object of the same Package.
struct Value {
  uint32_t bits = kNil;  // the Ref, or the object's index when isObject
  bool isObject = false;

  static Value Int(int32_t n) { return {IntToRef(n), false}; }
  static Value Nil() { return {kNil, false}; }
  static Value True() { return {kTrue, false}; }
  static Value Char(uint16_t code) { return {MakeChar(code), false}; }
  static Value Magic(uint32_t index) { return {MakeMagicPointer(index), false}; }
  static Value Raw(uint32_t ref) { return {ref, false}; }  // any non-pointer Ref
  bool operator==(const Value& o) const { return bits == o.bits && isObject == o.isObject; }
};

// The argument frame and code of a function object.
struct FunctionSpec {
  std::vector<uint8_t> instructions;
  std::vector<Value> literals;           // NIL literals slot when empty
  int numArgs = 0;
  std::vector<std::string> argNames;     // the arguments, in order
  std::vector<std::string> localNames;   // then the locals
  Value debuggerInfo = Value::Nil();     // the sixth slot, left out when NIL
};

class Package {
 public:
  Package();

  // One symbol object per spelling, with the hash of its name. Spellings
  // that differ only in case are distinct objects (the machine compares
  // them equal), so a message that names a symbol shows it as written.
  Value Symbol(std::string_view name);
  // A string of one 16-bit unit per byte of text, plus a terminating unit 0.
  Value String(std::string_view text, bool terminator = true);
  // A string of the given 16-bit units, plus a terminating unit 0.
  Value StringUnits(const std::u16string& units, bool terminator = true);
  Value Real(double d);
  Value Binary(Value cls, const std::vector<uint8_t>& bytes, uint8_t flags = kKindBinary);
  Value Array(Value cls, const std::vector<Value>& elements, uint8_t flags = kKindArray);
  // A frame map: class flags, slot 0 the supermap, then one symbol per tag.
  Value FrameMap(const std::vector<std::string>& tags, Value supermap = Value::Nil(),
                 Value flags = Value::Int(2));
  // A frame with its slots in order; frames with the same tags share one map.
  Value Frame(const std::vector<std::pair<std::string, Value>>& slots);
  // A frame of the given map and values.
  Value FrameWithMap(Value map, const std::vector<Value>& values, uint8_t flags = kKindFrame);
  // A function object: class 'CodeBlock, instructions, literals, argFrame,
  // numArgs. The argFrame's slots are _nextArgFrame, _parent, _implementor,
  // the arguments, then the locals, all NIL; then debuggerInfo when given.
  Value Function(const FunctionSpec& spec);
  // The value of a function's debuggerInfo slot (see debuginfo.h): its name
  // and the source file's name (strings, which functions may share) and the
  // line table of its entries.
  Value DebuggerInfo(Value name, Value file, const std::vector<LineEntry>& lines);
  // A part frame whose devInstallScript(partFrame, scriptFrame) runs the
  // given code, with the given literals and locals: the common script.
  Value InstallScript(const std::vector<uint8_t>& instructions, const std::vector<Value>& literals,
                      const std::vector<std::string>& locals = {});
  // A native function object: class '8086Function, code, in, out.
  Value NativeFunction(const std::vector<uint8_t>& code, const std::vector<std::string>& in,
                       const std::string& out);
  // An object of any flags and raw data (odd objects for malformed tests).
  Value RawObject(uint8_t flags, Value cls, const std::vector<uint8_t>& data);

  // Changes after creation (cycles, odd fixtures).
  void SetSlot(Value object, size_t index, Value v);
  void SetClass(Value object, Value cls);
  void SetSpare(Value object, uint32_t spare);

  // Object placement: 8 (the default) or 4 (sets bit 0 of the root's spare word).
  void SetStep(int step) { step_ = step; }
  // The file, with part frame in slot 0 of the root array.
  std::vector<uint8_t> Bytes(Value partFrame) const;
  bool WriteFile(const std::string& path, Value partFrame) const;
  // The file offset an object will have (after Bytes has laid it out).
  uint32_t OffsetOf(Value object) const;

 private:
  struct Object {
    uint8_t flags;
    uint32_t spare = 0;
    Value cls;
    std::vector<Value> slots;    // arrays and frames
    std::vector<uint8_t> bytes;  // binary objects (a symbol's hash included)
  };
  Value Add(Object o);
  std::vector<Object> objects_;  // objects_[0] is the root array
  std::map<std::string, Value> symbols_;  // by spelling
  std::map<std::vector<std::string>, Value> maps_;
  int step_ = 8;
  mutable std::vector<uint32_t> offsets_;
};

// Bytecode assembler. Operands pick the short form (B 0..6) when they fit,
// else the long form; branches to labels always take the long form.
class Assembler {
 public:
  using Label = int;
  Label NewLabel();
  void Bind(Label label);  // the label designates the next instruction

  void Emit(Opcode opcode, uint16_t b);      // short or long form
  void EmitLong(Opcode opcode, uint16_t b);  // always the long form
  void EmitBranch(Opcode opcode, Label target);
  void Bytes(const std::vector<uint8_t>& raw);  // raw bytes (malformed code)
  size_t Offset() const { return code_.size(); }
  // The instructions emitted from here on belong to this source line (until
  // the next mark). The first mark, at offset 0, is the function's own line
  // and stays; a later mark at an offset that has no instruction yet
  // replaces the one before it.
  void MarkLine(int32_t line);
  const std::vector<LineEntry>& Lines() const { return lines_; }

  void Pop() { Emit(kOpSimple, kSimplePop); }
  void Dup() { Emit(kOpSimple, kSimpleDup); }
  void Return() { Emit(kOpSimple, kSimpleReturn); }
  void PushSelf() { Emit(kOpSimple, kSimplePushSelf); }
  void SetLexScope() { Emit(kOpSimple, kSimpleSetLexScope); }
  void IterNext() { Emit(kOpSimple, kSimpleIterNext); }
  void IterDone() { Emit(kOpSimple, kSimpleIterDone); }
  void Push(uint16_t literal) { Emit(kOpPush, literal); }
  void PushConstant(int16_t value) { Emit(kOpPushConstant, static_cast<uint16_t>(value)); }
  void PushRef(uint32_t ref);  // push-constant of an immediate below 0x10000 (NIL, TRUE, a char)
  void Call(uint16_t n) { Emit(kOpCall, n); }
  void Invoke(uint16_t n) { Emit(kOpInvoke, n); }
  void Send(uint16_t n) { Emit(kOpSend, n); }
  void SendIfDefined(uint16_t n) { Emit(kOpSendIfDefined, n); }
  void Resend(uint16_t n) { Emit(kOpResend, n); }
  void ResendIfDefined(uint16_t n) { Emit(kOpResendIfDefined, n); }
  void Branch(Label l) { EmitBranch(kOpBranch, l); }
  void BranchIfTrue(Label l) { EmitBranch(kOpBranchIfTrue, l); }
  void BranchIfFalse(Label l) { EmitBranch(kOpBranchIfFalse, l); }
  void FindVar(uint16_t literal) { Emit(kOpFindVar, literal); }
  void GetVar(uint16_t slot) { Emit(kOpGetVar, slot); }
  void MakeFrame(uint16_t n) { Emit(kOpMakeFrame, n); }
  void MakeArray(uint16_t n) { Emit(kOpMakeArray, n); }
  void GetPath(uint16_t flag) { Emit(kOpGetPath, flag); }
  void SetPath(uint16_t flag) { Emit(kOpSetPath, flag); }
  void SetVar(uint16_t slot) { Emit(kOpSetVar, slot); }
  void FindAndSetVar(uint16_t literal) { Emit(kOpFindAndSetVar, literal); }
  void IncrVar(uint16_t slot) { Emit(kOpIncrVar, slot); }
  void BranchIfLoopNotDone(Label l) { EmitBranch(kOpBranchIfLoopNotDone, l); }
  void FreqFunc(FqfnIndex index) { Emit(kOpFreqFunc, index); }

  // The code with every label resolved. With threadBranches, a branch whose
  // target is an unconditional branch goes to that branch's target instead
  // (as far as the chain goes, a cycle left as it is).
  std::vector<uint8_t> Finish(bool threadBranches = false) const;

 private:
  std::vector<uint8_t> code_;
  std::vector<long> labels_;                      // offset per label, -1 unbound
  std::vector<std::pair<size_t, Label>> fixups_;  // operand offset, label
  std::vector<LineEntry> lines_;
};

// The symbol hash of the machine: sum of the upper-cased bytes times 0x9E3779B9.
uint32_t SymbolHash(std::string_view name);

}  // namespace pkgbuild
