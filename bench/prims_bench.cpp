// prims_bench.cpp - the cost of the hot primitives and built-ins in process
// (integer add, real add, Print of a short string, StrLen), and, with
// --write-packages DIR, the loop packages whose instruction counts under
// callgrind give the cost per call through the whole machine:
//   valgrind --tool=callgrind qeb DIR/add.pkg, minus DIR/empty.pkg, over N.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "interp/interp.h"
#include "pkgbuild/pkgbuild.h"
#include "print/print.h"
#include "prims/prims.h"

namespace {

void FreshHeap() {
  static bool once = false;
  if (!once) {
    InitAddressSpace();
    once = true;
  }
  ReleaseBlocks();
  Addr block = AllocateBlock(8192 + 8);
  InitHeap(AlignUp8(block), 8192);
  gObject.refStack.top = -1;
  InitPrims();
}

void BM_IntegerAdd(benchmark::State& state) {
  FreshHeap();
  for (auto _ : state) {
    PushRef(IntToRef(3));
    PushRef(IntToRef(4));
    CallFqfn(0);
    benchmark::DoNotOptimize(PopRef());
  }
}
BENCHMARK(BM_IntegerAdd);

void BM_RealAdd(benchmark::State& state) {
  FreshHeap();
  for (auto _ : state) {
    PushRef(MakeReal(1.5));
    PushRef(IntToRef(2));
    CallFqfn(0);
    benchmark::DoNotOptimize(PopRef());
  }
}
BENCHMARK(BM_RealAdd);

void BM_PrintShortString(benchmark::State& state) {
  FreshHeap();
  FILE* null = fopen("/dev/null", "w");
  Ref s = MakeString("hello");
  PushRef(s);
  for (auto _ : state) {
    PrintObject(gObject.refStack.cells[0], null, true);
    putc_unlocked('\n', null);
  }
  fclose(null);
}
BENCHMARK(BM_PrintShortString);

void BM_StrLen(benchmark::State& state) {
  FreshHeap();
  PushRef(MakeString("hello"));
  PushRef(MakeSymbol("StrLen"));
  for (auto _ : state) {
    PushRef(gObject.refStack.cells[0]);
    CallIgfn(gObject.refStack.cells[1], 1);
    benchmark::DoNotOptimize(PopRef());
  }
}
BENCHMARK(BM_StrLen);

// ---------------------------------------------------------------------------
// Loop packages for callgrind
// ---------------------------------------------------------------------------

constexpr int kLoopCount = 100000;

// An install script that runs body kLoopCount times: local 5 counts down.
void WriteLoop(const std::string& path, void (*body)(pkgbuild::Package&, pkgbuild::Assembler&,
                                                      std::vector<pkgbuild::Value>&)) {
  using pkgbuild::Value;
  pkgbuild::Package pkg;
  pkgbuild::Assembler a;
  std::vector<Value> literals = {Value::Int(kLoopCount)};
  a.Push(0);
  a.SetVar(5);
  auto top = a.NewLabel();
  a.Bind(top);
  if (body) body(pkg, a, literals);
  a.GetVar(5);
  a.PushConstant(1 << 2);
  a.FreqFunc(kFqfnSubtract);
  a.Dup();
  a.SetVar(5);
  a.PushConstant(0);
  a.FreqFunc(kFqfnGreaterThan);
  a.BranchIfTrue(top);
  a.PushRef(kNil);
  a.Return();
  Value part = pkg.InstallScript(a.Finish(), literals, {"i"});
  if (!pkg.WriteFile(path, part)) fprintf(stderr, "cannot write %s\n", path.c_str());
}

uint16_t Add(std::vector<pkgbuild::Value>& literals, pkgbuild::Value v) {
  literals.push_back(v);
  return static_cast<uint16_t>(literals.size() - 1);
}

void WritePackages(const std::string& dir) {
  WriteLoop(dir + "/empty.pkg", nullptr);
  WriteLoop(dir + "/add.pkg", [](pkgbuild::Package&, pkgbuild::Assembler& a, std::vector<pkgbuild::Value>&) {
    a.PushConstant(3 << 2);
    a.PushConstant(4 << 2);
    a.FreqFunc(kFqfnAdd);
    a.Pop();
  });
  WriteLoop(dir + "/radd.pkg", [](pkgbuild::Package& p, pkgbuild::Assembler& a, std::vector<pkgbuild::Value>& l) {
    a.Push(Add(l, p.Real(1.5)));
    a.Push(Add(l, p.Real(2.25)));
    a.FreqFunc(kFqfnAdd);
    a.Pop();
  });
  WriteLoop(dir + "/print.pkg", [](pkgbuild::Package& p, pkgbuild::Assembler& a, std::vector<pkgbuild::Value>& l) {
    a.Push(Add(l, p.String("hello")));
    a.Push(Add(l, p.Symbol("Print")));
    a.Call(1);
    a.Pop();
  });
  WriteLoop(dir + "/strlen.pkg", [](pkgbuild::Package& p, pkgbuild::Assembler& a, std::vector<pkgbuild::Value>& l) {
    a.Push(Add(l, p.String("hello")));
    a.Push(Add(l, p.Symbol("StrLen")));
    a.Call(1);
    a.Pop();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--write-packages") == 0) {
    WritePackages(argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
