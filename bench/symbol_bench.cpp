// symbol_bench - MakeSymbol of an existing name with few and with many
// objects in the heap, for the indexed MakeSymbol and for the plain walk.
#include <benchmark/benchmark.h>

#include <vector>

#include "object/object.h"
#include "unit/oracle_heap.cpp"  // the transcriptions, kept with the tests

static std::vector<Ref> gBenchRoots;

static void VisitBenchRoots() { AddRoots(gBenchRoots.data(), uint32_t(gBenchRoots.size())); }

// objects binary objects and symbols (one in ten), then the symbol asked for
// last, so that a walk passes every object.
static void BuildHeap(int objects) {
  uint32_t heapSize = 64u * objects + 65536;
  InitAddressSpace();
  ReleaseBlocks();
  InitHeap(AlignUp8(AllocateBlock(uint64_t(heapSize) + 8)), heapSize);
  gObject.refStack.top = -1;
  AddRootProvider(VisitBenchRoots);
  gBenchRoots.clear();
  for (int i = 0; i < objects; i++) {
    if (i % 10 == 0) {
      char name[16];
      snprintf(name, sizeof name, "sym%d", i);
      gBenchRoots.push_back(MakeSymbol(name));
    } else {
      Addr a = AllocateObject(8, kKindBinary);
      ClassWord(a) = kNil;
    }
  }
  gBenchRoots.push_back(MakeSymbol("wanted"));
}

// The measured call, apart for instruction counts:
//   valgrind --tool=callgrind --toggle-collect='MeasuredLookup*' symbol_bench ...
__attribute__((noinline)) Ref MeasuredLookup(Ref (*make)(const char*), const char* name) { return make(name); }

template <Ref (*Make)(const char*)>
static void BM_MakeSymbol(benchmark::State& state) {
  BuildHeap(int(state.range(0)));
  Ref wanted = gBenchRoots.back();
  for (auto _ : state) {
    Ref r = MeasuredLookup(Make, "WANTED");
    benchmark::DoNotOptimize(r);
    if (r != wanted) state.SkipWithError("wrong symbol");
  }
}

static void BM_CachedSymbol(benchmark::State& state) {
  BuildHeap(int(state.range(0)));
  static SymbolCache cache{"wanted"};
  for (auto _ : state) benchmark::DoNotOptimize(CachedSymbol(cache));
}

BENCHMARK_TEMPLATE(BM_MakeSymbol, MakeSymbol)->Arg(100)->Arg(100000);
BENCHMARK_TEMPLATE(BM_MakeSymbol, OracleMakeSymbol)->Arg(100)->Arg(100000);
BENCHMARK(BM_CachedSymbol)->Arg(100)->Arg(100000);

BENCHMARK_MAIN();
