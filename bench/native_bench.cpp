// native_bench.cpp - the cost of a native call (an int16 add through every
// conversion and the emulator) and the emulator's speed on a long loop.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "native/native.h"
#include "pkgbuild/pkgbuild.h"

namespace {

// add16(int16 a, int16 b): push bp; mov bp,sp; mov ax,[bp+8]; add ax,[bp+6];
// cwd; pop bp; retf 4
const std::vector<uint8_t> kAdd16 = {0x55, 0x89, 0xE5, 0x8B, 0x46, 0x08, 0x03, 0x46,
                                     0x06, 0x99, 0x5D, 0xCA, 0x04, 0x00};
// count(uint16 n): n times 65536 turns of "loop $": push bp; mov bp,sp;
// mov bx,[bp+6]; outer: xor cx,cx; inner: loop inner; dec bx; jnz outer;
// pop bp; retf 2
const std::vector<uint8_t> kCount = {0x55, 0x89, 0xE5, 0x8B, 0x5E, 0x06, 0x31, 0xC9, 0xE2,
                                     0xFE, 0x4B, 0x75, 0xF9, 0x5D, 0xCA, 0x02, 0x00};

// A heap big enough that setting up never collects.
void SetUpHeap() {
  static bool done = false;
  if (done) return;
  InitAddressSpace();
  Addr block = AllocateBlock(1 << 16);
  InitHeap(AlignUp8(block), (1 << 16) - 8);
  done = true;
}

Ref Symbol(const char* name) { return MakeSymbol(name); }

// A native function frame: class, code, in, out (slots read by position).
Ref NativeFunction(const std::vector<uint8_t>& code, std::vector<const char*> in, const char* out) {
  SetUpHeap();
  Addr c = AllocateObject(uint32_t(code.size()), kKindBinary);
  ClassWord(c) = kNil;
  memcpy(ObjectData(c), code.data(), code.size());
  Addr types = AllocateObject(uint32_t(in.size()) * 4, kKindArray);
  ClassWord(types) = kNil;
  for (size_t i = 0; i < in.size(); i++) SlotAt(types, uint32_t(i)) = Symbol(in[i]);
  Addr map = AllocateObject(5 * 4, kKindArray);
  ClassWord(map) = IntToRef(2);
  SlotAt(map, 0) = kNil;
  const char* tags[] = {"class", "code", "in", "out"};
  for (int i = 0; i < 4; i++) SlotAt(map, i + 1) = Symbol(tags[i]);
  Addr f = AllocateObject(4 * 4, kKindFrame);
  ClassWord(f) = AddressToRef(map);
  SlotAt(f, 0) = Symbol("8086Function");
  SlotAt(f, 1) = AddressToRef(c);
  SlotAt(f, 2) = AddressToRef(types);
  SlotAt(f, 3) = Symbol(out);
  return AddressToRef(f);
}

// A package whose install script calls add16(i, 1) for i from 1 to count,
// by invoke from a loop, and drops each result.
std::string LoopPackage(int count, bool native) {
  pkgbuild::Package pkg;
  pkgbuild::Assembler a;
  pkgbuild::Value add = pkg.NativeFunction(kAdd16, {"int16", "int16"}, "int16");
  std::vector<pkgbuild::Value> literals = {add, pkgbuild::Value::Int(count)};
  auto body = a.NewLabel(), next = a.NewLabel();
  a.PushConstant(0);
  a.SetVar(5);
  a.Branch(next);
  a.Bind(body);
  if (native) {
    a.GetVar(5);
    a.PushConstant(4);
    a.Push(0);
    a.Invoke(2);
    a.Pop();
  }
  a.Bind(next);
  a.PushConstant(4);
  a.IncrVar(5);
  a.Push(1);
  a.BranchIfLoopNotDone(body);
  a.PushRef(kNil);
  a.Return();
  std::string path = std::string("/tmp/qeb_native_bench_") + (native ? "calls" : "loop") + ".pkg";
  pkg.WriteFile(path, pkg.InstallScript(a.Finish(), literals, {"i"}));
  return path;
}

int RunQeb(const std::string& package) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(QEB_BINARY, QEB_BINARY, package.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Native calls from a script, as a user runs them: qeb on a package that
// makes 200000 calls; against the same loop without the calls.
void BM_ScriptNativeCalls(benchmark::State& state) {
  const int kCalls = 200000;
  std::string path = LoopPackage(kCalls, state.range(0) != 0);
  for (auto _ : state) {
    if (RunQeb(path) != 0) state.SkipWithError("qeb failed");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_ScriptNativeCalls)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// One whole native call: two int16 arguments converted, run, result converted.
void BM_NativeAddCall(benchmark::State& state) {
  Ref add = NativeFunction(kAdd16, {"int16", "int16"}, "int16");
  int32_t i = 0;
  for (auto _ : state) {
    PushRef(IntToRef(i++ & 0x3FF));
    PushRef(IntToRef(7));
    benchmark::DoNotOptimize(DOSCall8086Function(add, 2));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeAddCall);

// Emulated instructions per second on a loop of 100 * 65536 turns.
void BM_NativeLoop(benchmark::State& state) {
  Ref count = NativeFunction(kCount, {"uint16"}, "void");
  uint64_t before = NativeInstructionCount();
  for (auto _ : state) {
    PushRef(IntToRef(100));
    benchmark::DoNotOptimize(DOSCall8086Function(count, 1));
  }
  state.SetItemsProcessed(int64_t(NativeInstructionCount() - before));
}
BENCHMARK(BM_NativeLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
