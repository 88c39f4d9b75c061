// engine.cpp - runs native 8086 code in a real-mode emulator (libx86emu) that
// sees the first 1 MiB of QEB's address space and nothing else.
//
// The emulator is made at the first native call and kept until exit. Its
// memory handler reads and writes gObject.mem directly below kNativeLimit, so
// native code works on the very bytes of the objects it was passed; any access
// above that, any port I/O and any interrupt (an int instruction, an invalid
// opcode, a divide error) stops the run and becomes a fatal error.
//
// The reserved low area holds what a call needs:
//   0x0FF0            one HLT byte: the far return address of every call
//   0x1000 .. 0x4000  the native stack, SS:SP = 0x0100:0x3000 at entry
#include <x86emu.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "native/native.h"

namespace {

constexpr Addr kStubAddress = 0x0FF0;
constexpr uint16_t kStackSegment = 0x0100;
constexpr uint16_t kStackTop = 0x3000;  // linear 0x4000, the top of the reserved area
// Large enough for any honest routine, yet a bound: the engine counts anyway.
constexpr uint64_t kInstructionBudget = uint64_t(1) << 40;

enum NativeFault : int {
  kFaultNone,
  kFaultMemory,     // an access at or above kNativeLimit
  kFaultPort,       // in, out, ins, outs
  kFaultInterrupt,  // int n, into, int3
  kFaultException,  // a processor exception: invalid opcode, divide error, ...
};

struct NativeEngine {
  x86emu_t* emu = nullptr;
  x86emu_regs_t start;      // registers as every call begins (SS:SP set, CS:IP not)
  NativeFault fault = kFaultNone;
  uint32_t faultDetail = 0;  // the address, the port or the interrupt number
  uint16_t faultCS = 0;
  uint32_t faultIP = 0;
  bool heapWritten = false;     // native code stored into the heap range
  bool objectsWritten = false;  // ... or into a package block below the heap
  // An instruction of two-byte opcode (0x0F first, behind any prefixes) ran
  // since the registers were last reset: only those reach the SSE, control,
  // debug and descriptor table registers, which the reset then restores too.
  bool systemTouched = true;
  uint64_t instructions = 0;  // emulated by every call so far
  // Accesses below these bounds take the short way in NativeMemory: reads
  // and fetches of the first 1 MiB, writes into the reserved low area. A
  // fault sets both to 0, so that the rest of the run takes the long way.
  uint32_t shortReads = 0;
  uint32_t shortWrites = 0;
  // Written by the signal handler: the engine pointer it may touch, and the
  // request that the run loop sees once the emulator stops.
  x86emu_t* volatile signalEmu = nullptr;
  volatile sig_atomic_t stopRequested = 0;
};
NativeEngine gEngine;

// The run stops once the instruction count reaches the budget; the engine
// reads a budget of 0 as none, so the user break sets it to 1.
void SetBudget(x86emu_t* emu, uint64_t budget) {
  *static_cast<volatile uint64_t*>(&emu->max_instr) = budget;
}

// Records the first fault of a run and where it happened, and stops the run.
void Fault(x86emu_t* emu, NativeFault kind, uint32_t detail) {
  if (gEngine.fault == kFaultNone) {
    gEngine.fault = kind;
    gEngine.faultDetail = detail;
    gEngine.faultCS = emu->x86.saved_cs;
    gEngine.faultIP = emu->x86.saved_eip;
  }
  gEngine.shortReads = gEngine.shortWrites = 0;
  x86emu_stop(emu);
}

// Every memory access and every port access of the emulated processor, the
// long way. Once a run has faulted, the rest of the instruction in progress
// (decoded from zero bytes, perhaps) neither reads nor writes anything.
[[gnu::noinline]] unsigned NativeAccess(x86emu_t* emu, u32 addr, u32* val, unsigned type) {
  static constexpr uint8_t kSizes[4] = {1, 2, 4, 1};  // by width: 8, 16, 32, 8 without permission
  unsigned direction = type & ~0xFFu;
  uint32_t size = kSizes[type & 3];
  if (gEngine.fault != kFaultNone) {
    if (direction != X86EMU_MEMIO_W) *val = 0;
    return 1;
  }
  if (direction >= X86EMU_MEMIO_I) {
    if (direction == X86EMU_MEMIO_I) *val = 0;
    Fault(emu, kFaultPort, addr);
    return 1;
  }
  if (addr >= kNativeLimit || kNativeLimit - addr < size) {
    if (direction != X86EMU_MEMIO_W) *val = 0;
    Fault(emu, kFaultMemory, addr);
    return 1;
  }
  uint8_t* p = gObject.mem + addr;
  if (direction == X86EMU_MEMIO_W) {
    uint32_t v = *val;
    for (uint32_t i = 0; i < size; i++) p[i] = uint8_t(v >> (8 * i));
    if (addr + size > kLowReserved && addr < gObject.heap.end) {
      gEngine.objectsWritten = true;
      if (addr + size > gObject.heap.start) gEngine.heapWritten = true;
    }
  } else {
    uint32_t v = 0;
    for (uint32_t i = 0; i < size; i++) v |= uint32_t(p[i]) << (8 * i);
    *val = v;
  }
  return 0;
}

// The memory handler: the usual cases before any fault take a short way,
// the rest NativeAccess. A fetched byte (most accesses), a word read or
// written (the stack's); a read or fetch inside the first 1 MiB, the bytes
// as one little-endian load (the four bytes lie in the mapping); a write
// into the reserved low area (the native stack), which no object shares.
unsigned NativeMemory(x86emu_t* emu, u32 addr, u32* val, unsigned type) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (kFastPaths) {
    if (type == (X86EMU_MEMIO_X | X86EMU_MEMIO_8) && addr < gEngine.shortReads) {
      *val = gObject.mem[addr];
      return 0;
    }
    if (type == (X86EMU_MEMIO_R | X86EMU_MEMIO_16) && addr < gEngine.shortReads) {
      uint16_t v;
      memcpy(&v, gObject.mem + addr, 2);
      *val = v;
      return 0;
    }
    if (type == (X86EMU_MEMIO_W | X86EMU_MEMIO_16) && addr < gEngine.shortWrites) {
      uint16_t v = uint16_t(*val);
      memcpy(gObject.mem + addr, &v, 2);
      return 0;
    }
    static constexpr uint32_t kMasks[4] = {0xFF, 0xFFFF, 0xFFFFFFFF, 0xFF};
    if ((type & (X86EMU_MEMIO_W | X86EMU_MEMIO_O)) == 0 && addr < gEngine.shortReads) {  // R or X
      uint32_t v;
      memcpy(&v, gObject.mem + addr, 4);
      *val = v & kMasks[type & 3];
      return 0;
    }
    if ((type & ~0xFFu) == X86EMU_MEMIO_W && addr < gEngine.shortWrites) {
      uint32_t v, mask = kMasks[type & 3];
      memcpy(&v, gObject.mem + addr, 4);
      v = (v & ~mask) | (*val & mask);
      memcpy(gObject.mem + addr, &v, 4);
      return 0;
    }
  }
#endif
  return NativeAccess(emu, addr, val, type);
}

// Every interrupt, software or exception: never through the vector table.
// The engine raises some exceptions (the divide error) as software
// interrupts, so an interrupt instruction is told by its opcode byte.
int NativeInterrupt(x86emu_t* emu, u8 number, unsigned type) {
  uint32_t at = (uint32_t(emu->x86.saved_cs) << 4) + (emu->x86.saved_eip & 0xFFFF);
  uint8_t opcode = at < kNativeLimit ? gObject.mem[at] : 0;
  bool instruction = (type & 0xFF) == INTR_TYPE_SOFT && (opcode == 0xCC || opcode == 0xCD || opcode == 0xCE);
  Fault(emu, instruction ? kFaultInterrupt : kFaultException, number);
  return 1;
}

// Before every instruction, two kinds are looked at, told by their first
// byte (kLeadKind):
// - The HLT of the return stub ends the run here, as it would by running:
//   the processor halted at the stub, nothing more counted.
// - The engine divides on the host for aam and idiv, and the host traps where
//   the processor raises its divide error: aam 0, and an idiv whose dividend
//   is the least value (DX:AX 0x80000000 or EDX:EAX 0x8000000000000000, whose
//   quotient no divisor brings into range). Such an instruction faults here,
//   before it runs; every other one runs as it stands.
// The bytes are read where the engine fetches them: at the code segment's
// base plus the whole EIP, which a 32-bit jump or return can set above 0xFFFF;
// outside 32-bit code only its low 16 bits count up from byte to byte. A
// byte at or above 1 MiB is not read: its fetch faults.
// The two-byte opcodes are noted (systemTouched).
enum LeadKind : uint8_t { kLeadOther, kLeadPrefix, kLeadDivide, kLeadHalt, kLeadTwoByte };
constexpr auto kLeadKind = [] {
  std::array<uint8_t, 256> t{};
  for (uint8_t p : {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}) t[p] = kLeadPrefix;
  t[0xD4] = t[0xF7] = kLeadDivide;
  t[0xF4] = kLeadHalt;
  t[0x0F] = kLeadTwoByte;
  return t;
}();

constexpr int kNoByte = -1;

// Byte n of the instruction about to run, or kNoByte when its fetch faults.
int InstructionByte(const x86emu_t* emu, uint32_t n) {
  uint32_t ip = emu->x86.R_EIP;
  ip = (emu->x86.mode & _MODE_CODE32) ? ip + n : (ip & 0xFFFF0000u) | ((ip + n) & 0xFFFF);
  uint32_t at = emu->x86.R_CS_BASE + ip;
  return at < kNativeLimit ? gObject.mem[at] : kNoByte;
}

// The processor exception number raised by the instruction about to run,
// before it runs.
int FaultBeforeInstruction(x86emu_t* emu, uint32_t number) {
  emu->x86.saved_cs = emu->x86.R_CS;
  emu->x86.saved_eip = emu->x86.R_EIP;
  Fault(emu, kFaultException, number);
  return 1;
}

// The instruction about to run, when its first byte is not of kLeadOther.
[[gnu::noinline]] int CheckLeadingByte(x86emu_t* emu) {
  int lead = InstructionByte(emu, 0);
  if (lead == kNoByte) return 0;
  if (kLeadKind[lead] == kLeadHalt) return 0;  // runs (the stub's: see CheckInstruction)
  // The engine takes any number of prefixes, so they are all read. Where
  // they fill the whole 64 KiB of a 16-bit code segment the instruction
  // never ends: it faults here as one over the processor's length limit.
  bool wide = (emu->x86.mode & _MODE_DATA32) != 0;
  for (uint32_t n = 0;; n++) {
    if (n == 0x10000 && !(emu->x86.mode & _MODE_CODE32)) return FaultBeforeInstruction(emu, 13);
    int op = InstructionByte(emu, n);
    if (op == kNoByte) return 0;
    if (kLeadKind[op] == kLeadPrefix) {
      if (op == 0x66) wide = !wide;
      continue;
    }
    if (kLeadKind[op] == kLeadTwoByte) gEngine.systemTouched = true;
    if (kLeadKind[op] != kLeadDivide) return 0;
    int operand = InstructionByte(emu, n + 1);
    if (operand == kNoByte) return 0;
    bool overflow = false;
    if (op == 0xD4) {
      overflow = operand == 0;
    } else if (op == 0xF7 && ((operand >> 3) & 7) == 7) {
      overflow = wide ? emu->x86.R_EDX == 0x80000000u && emu->x86.R_EAX == 0
                      : emu->x86.R_DX == 0x8000 && emu->x86.R_AX == 0;
    }
    return overflow ? FaultBeforeInstruction(emu, 0) : 0;
  }
}

// The HLT of the stub ends the run before it runs (kFastPaths). The byte
// is read wherever it lies (the mapping holds every 32-bit address): one
// at or above 1 MiB decides nothing, as its fetch faults either way.
int CheckInstruction(x86emu_t* emu) {
  uint32_t at = emu->x86.R_CS_BASE + emu->x86.R_EIP;
  if (kLeadKind[gObject.mem[at]] == kLeadOther) return 0;
  if (kFastPaths && at == kStubAddress && gObject.mem[at] == 0xF4) {
    emu->x86.mode |= _MODE_HALTED;
    return 1;
  }
  return CheckLeadingByte(emu);
}

// Model-specific registers stay as the emulator was made.
void IgnoreWrmsr(x86emu_t*) {}

void CreateEngine() {
  x86emu_t* emu = x86emu_new(0, 0);  // no memory and no port permission of its own
  if (emu == nullptr) FatalError("DOSCall8086Function: cannot create the native code engine");
  x86emu_set_memio_handler(emu, NativeMemory);
  x86emu_set_intr_handler(emu, NativeInterrupt);
  x86emu_set_wrmsr_handler(emu, IgnoreWrmsr);
  x86emu_set_code_handler(emu, CheckInstruction);
  x86emu_reset(emu);
  x86emu_set_seg_register(emu, emu->x86.R_SS_SEL, kStackSegment);
  emu->x86.R_ESP = kStackTop;
  gEngine.start = emu->x86;
  gEngine.emu = emu;
  gEngine.signalEmu = emu;
}

const char* ExceptionName(uint32_t number) {
  switch (number) {
    case 0: return "divide error";
    case 6: return "invalid instruction";
    case 1: return "single-step trap";
    case 13: return "general protection fault";
    case 12: return "stack fault";
    default: return nullptr;
  }
}

// The fatal error of a failed run, naming the failure and the native address.
[[noreturn]] void ReportFault() {
  const char* prefix = "DOSCall8086Function: native code fault: ";
  uint32_t d = gEngine.faultDetail;
  switch (gEngine.fault) {
    case kFaultMemory:
      ErrorFormat("%saccess beyond the first 1 MiB (address 0x%X)", prefix, d);
      break;
    case kFaultPort:
      ErrorFormat("%sport I/O (port 0x%04X)", prefix, d & 0xFFFF);
      break;
    case kFaultInterrupt:
      ErrorFormat("%sinterrupt instruction (int 0x%02X)", prefix, d);
      break;
    case kFaultException:
      if (const char* name = ExceptionName(d)) {
        ErrorFormat("%s%s", prefix, name);
      } else {
        ErrorFormat("%sprocessor exception %u", prefix, d);
      }
      break;
    case kFaultNone:
      break;
  }
  ErrorFormat(" at 0x%04X:0x%04X\n", gEngine.faultCS, gEngine.faultIP & 0xFFFF);
  FatalError(nullptr);
}

}  // namespace

// Called from the user-break signal handler: only a flag and the budget are
// written, so that a native loop stops after its current instruction.
void StopNativeCode() {
  gEngine.stopRequested = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (x86emu_t* emu = gEngine.signalEmu) SetBudget(emu, 1);
}

void ResetNative() { gEngine.stopRequested = 0; }

uint64_t NativeInstructionCount() { return gEngine.instructions; }

uint32_t RunNativeCode(Addr entry, const uint16_t* words, int count) {
  if (gEngine.emu == nullptr) CreateEngine();
  x86emu_t* emu = gEngine.emu;
  // Every register, segment cache and control register lies before msr; the
  // rest of the record is the decoder's scratch and statistics. Of those, the
  // general and special registers and the segments are restored always, the
  // rest after an instruction that can change them.
  if (!kFastPaths || gEngine.systemTouched) {
    memcpy(&emu->x86, &gEngine.start, offsetof(x86emu_regs_t, msr));
    gEngine.systemTouched = false;
  } else {
    memcpy(&emu->x86, &gEngine.start, offsetof(x86emu_regs_t, sse));
    memcpy(&emu->x86.seg, &gEngine.start.seg, sizeof emu->x86.seg);
    if (kCheckFastPaths && memcmp(&emu->x86, &gEngine.start, offsetof(x86emu_regs_t, msr)) != 0)
      FastPathDiffers("native registers' reset");
  }
  emu->x86.mode = 0;
  emu->x86.R_TSC = 0;
  // The start state is real mode, where a segment's base is 16 times its selector.
  if (kFastPaths) {
    emu->x86.R_CS = uint16_t(entry >> 4);
    emu->x86.R_CS_BASE = entry & ~Addr(15);
  } else {
    x86emu_set_seg_register(emu, emu->x86.R_CS_SEL, uint16_t(entry >> 4));
  }
  emu->x86.R_EIP = entry & 15;

  // The parameter words pushed from the first to the last, then the far
  // return address of the stub: offset at SS:SP, segment above it. The
  // words (at most the 16 of a call) lie well inside the stack.
  gObject.mem[kStubAddress] = 0xF4;  // HLT
  const uint32_t sp = kStackTop - 4 - 2 * uint32_t(count);
  uint8_t* p = gObject.mem + (uint32_t(kStackSegment) << 4) + sp;
  auto put = [](uint8_t* at, uint16_t w) {
    at[0] = uint8_t(w);
    at[1] = uint8_t(w >> 8);
  };
  put(p, uint16_t(kStubAddress & 15));
  put(p + 2, uint16_t(kStubAddress >> 4));
  for (int i = 0; i < count; i++) put(p + 2 * (count + 1 - i), words[i]);
  emu->x86.R_ESP = sp;

  gEngine.fault = kFaultNone;
  gEngine.shortReads = kNativeLimit - 3;
  gEngine.shortWrites = kLowReserved - 3;
  gEngine.heapWritten = false;
  gEngine.objectsWritten = false;
  for (;;) {
    // The budget first, then the request: a break in between still stops the run.
    SetBudget(emu, kInstructionBudget);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!gEngine.stopRequested) x86emu_run(emu, X86EMU_RUN_MAX_INSTR);
    if (gEngine.fault != kFaultNone) break;
    if (!gEngine.stopRequested) break;
    // The user break: report it; if the break is ignored, go on where we were.
    gEngine.stopRequested = 0;
    PollBreak();
    if (emu->x86.mode & _MODE_HALTED) break;
  }
  gEngine.instructions += emu->x86.R_TSC;
  // Remembered answers about objects (symbols, maps, function objects, in
  // packages too) are dropped; the heap is checked before the collector
  // relies on its mark list again.
  if (gEngine.heapWritten) NoteHeapWrittenRaw();
  if (gEngine.objectsWritten) {
    NoteSymbolsChanged();
    NoteArraysWritten();
  }
  if (gEngine.fault != kFaultNone) ReportFault();

  bool halted = (emu->x86.mode & _MODE_HALTED) != 0;
  uint32_t at = (uint32_t(emu->x86.saved_cs) << 4) + (emu->x86.saved_eip & 0xFFFF);
  if (!halted) {
    ErrorFormat("DOSCall8086Function: native code fault: instruction budget exhausted at 0x%04X:0x%04X\n",
                emu->x86.R_CS, emu->x86.R_IP);
    FatalError(nullptr);
  }
  if (at != kStubAddress) {
    ErrorFormat("DOSCall8086Function: native code fault: halt instruction at 0x%04X:0x%04X\n",
                emu->x86.saved_cs, emu->x86.saved_eip & 0xFFFF);
    FatalError(nullptr);
  }
  if (emu->x86.R_SS != kStackSegment || emu->x86.R_SP != kStackTop) {
    ErrorFormat("DOSCall8086Function: native code at 0x%04X:0x%04X returned with SS:SP = 0x%04X:0x%04X, "
                "expected 0x%04X:0x%04X\n",
                entry >> 4, entry & 15, emu->x86.R_SS, emu->x86.R_SP, kStackSegment, kStackTop);
    FatalError(nullptr);
  }
  return (uint32_t(emu->x86.R_DX) << 16) | emu->x86.R_AX;
}
