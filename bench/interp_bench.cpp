// interp_bench.cpp - the cost of the instruction loop on three loops, as
// the compiler emits them:
//   local:  local x := 0; for i := 1 to N do x := x + i
//   global: x := 0; for i := 1 to N do x := x + i      (x a slot of vars)
//   call:   functions.F := func(a) a + 1; local x := 0; for i := 1 to N do x := F(i)
// In process (Google Benchmark, N = 1000 per run of the install script), and,
// with --write-packages DIR, the packages local_N.pkg, global_N.pkg and
// call_N.pkg for N = 10000 and 110000, whose callgrind instruction counts
// give the cost per iteration (bench/interp_callgrind.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "interp/interp.h"
#include "package/package.h"
#include "pkgbuild/pkgbuild.h"
#include "prims/prims.h"

namespace {

using pkgbuild::Assembler;
using pkgbuild::FunctionSpec;
using pkgbuild::Package;
using pkgbuild::Value;

enum LoopKind { kLocalLoop, kGlobalLoop, kCallLoop };

// The for loop as the compiler lays it out: index i in slot 6, the limit
// and the increment in hidden locals 7 and 8, the body between.
std::vector<uint8_t> LoopCode(LoopKind kind, int n, Package& pkg, std::vector<Value>& lits,
                              Value callee) {
  Assembler a;
  auto lit = [&](Value v) {
    lits.push_back(v);
    return uint16_t(lits.size() - 1);
  };
  if (kind == kCallLoop) {  // functions.F := func(a) a + 1
    a.FindVar(lit(pkg.Symbol("functions")));
    a.Push(lit(pkg.Symbol("F")));
    a.Push(lit(callee));
    a.SetLexScope();
    a.SetPath(0);
  }
  uint16_t x = lit(pkg.Symbol("x"));
  if (kind == kGlobalLoop) {  // vars.x := 0
    a.FindVar(lit(pkg.Symbol("vars")));
    a.Push(x);
    a.PushConstant(0);
    a.SetPath(0);
  } else {
    a.PushConstant(0);  // B is the Ref: the integer 0
    a.SetVar(5);
  }
  a.PushConstant(4);  // 1
  a.SetVar(6);
  a.Push(lit(Value::Int(n)));
  a.SetVar(7);
  a.PushConstant(4);
  a.SetVar(8);
  auto body = a.NewLabel(), test = a.NewLabel();
  a.GetVar(8);
  a.GetVar(6);
  a.GetVar(7);
  a.Branch(test);
  a.Bind(body);
  if (kind == kGlobalLoop) {
    a.FindVar(x);
    a.GetVar(6);
    a.FreqFunc(kFqfnAdd);
    a.FindAndSetVar(x);
  } else if (kind == kLocalLoop) {
    a.GetVar(5);
    a.GetVar(6);
    a.FreqFunc(kFqfnAdd);
    a.SetVar(5);
  } else {
    a.GetVar(6);
    a.Push(lit(pkg.Symbol("F")));
    a.Call(1);
    a.SetVar(5);
  }
  a.GetVar(8);
  a.IncrVar(6);
  a.GetVar(7);
  a.Bind(test);
  a.BranchIfLoopNotDone(body);
  a.PushRef(kNil);
  a.Return();
  return a.Finish();
}

Package LoopPackage(LoopKind kind, int n, Value* part) {
  Package pkg;
  Value callee = Value::Nil();
  if (kind == kCallLoop) {
    Assembler f;
    f.GetVar(3);
    f.PushConstant(4);
    f.FreqFunc(kFqfnAdd);
    f.Return();
    FunctionSpec spec;
    spec.instructions = f.Finish();
    spec.numArgs = 1;
    spec.argNames = {"a"};
    callee = pkg.Function(spec);
  }
  std::vector<Value> lits;
  std::vector<uint8_t> code = LoopCode(kind, n, pkg, lits, callee);
  // slot 5 is x, except in the global loop, where x must be found in vars
  *part = pkg.InstallScript(code, lits, {kind == kGlobalLoop ? "unused" : "x", "i", "limit", "incr"});
  return pkg;
}

const char* const kNames[] = {"local", "global", "call"};

// One machine for all the benchmarks: the packages are loaded once and the
// heap is made once; each run sends the install script again.
void Machine(uint32_t heapSize) {
  static bool made = false;
  if (made) return;
  made = true;
  InitAddressSpace();
  InitInterpreter();
  InitPrims();
  InitPackages();
  for (int k = 0; k < 3; k++) {
    Value part;
    Package pkg = LoopPackage(LoopKind(k), 1000, &part);
    std::string path = std::string("/tmp/qeb_interp_bench_") + kNames[k] + ".pkg";
    if (!pkg.WriteFile(path, part)) abort();
    InstallPackage(path.c_str());
  }
  Addr block = AllocateBlock(uint64_t(heapSize) + 8);
  InitHeap(AlignUp8(block), heapSize);
  CreateGlobalFrames();
}

void RunLoop(benchmark::State& state, LoopKind kind) {
  Machine(8192);
  for (auto _ : state) {
    StartInstallScript(int(kind));
    InstructionLoop();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_LocalLoop(benchmark::State& state) { RunLoop(state, kLocalLoop); }
void BM_GlobalLoop(benchmark::State& state) { RunLoop(state, kGlobalLoop); }
void BM_CallLoop(benchmark::State& state) { RunLoop(state, kCallLoop); }
BENCHMARK(BM_LocalLoop);
BENCHMARK(BM_GlobalLoop);
BENCHMARK(BM_CallLoop);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--write-packages") == 0) {
    for (int k = 0; k < 3; k++) {
      for (int n : {10000, 110000}) {
        Value part;
        Package pkg = LoopPackage(LoopKind(k), n, &part);
        std::string path = std::string(argv[2]) + "/" + kNames[k] + "_" + std::to_string(n) + ".pkg";
        if (!pkg.WriteFile(path, part)) {
          fprintf(stderr, "cannot write %s\n", path.c_str());
          return 1;
        }
      }
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
