// gc_bench - collection time per live object, for the collector and for its
// plain transcription (one heap pass per level of marking, one reference
// replacement per live object behind each dead run).
//
// The live objects form one list whose links point backwards, with a dead
// object after each: the hardest shape for the transcription.
#include <benchmark/benchmark.h>

#include <vector>

#include "object/object.h"
#include "unit/oracle_heap.cpp"  // the transcriptions, kept with the tests

static std::vector<Ref> gBenchRoots;

static void VisitBenchRoots() { AddRoots(gBenchRoots.data(), uint32_t(gBenchRoots.size())); }

// A fresh heap holding live two-slot arrays, each followed by a dead binary,
// then garbage dead binaries of 12 bytes.
static void BuildHeap(uint32_t heapSize, int live, int garbage = 0) {
  InitAddressSpace();
  ReleaseBlocks();
  InitHeap(AlignUp8(AllocateBlock(uint64_t(heapSize) + 8)), heapSize);
  gObject.refStack.top = -1;
  AddRootProvider(VisitBenchRoots);
  Ref prev = kNil;
  for (int i = 0; i < live; i++) {
    Addr a = AllocateObject(8, kKindArray);
    ClassWord(a) = kNil;
    SlotAt(a, 0) = prev;
    SlotAt(a, 1) = IntToRef(i);
    prev = AddressToRef(a);
    Addr d = AllocateObject(12, kKindBinary);
    ClassWord(d) = kNil;
  }
  for (int i = 0; i < garbage; i++) ClassWord(AllocateObject(12, kKindBinary)) = kNil;
  gBenchRoots.assign(1, prev);
}

// The measured call, apart for instruction counts:
//   valgrind --tool=callgrind --toggle-collect='MeasuredCollect*' gc_bench ...
__attribute__((noinline)) void MeasuredCollect(void (*collect)()) { collect(); }

template <void (*Collect)()>
static void BM_Collect(benchmark::State& state) {
  int live = int(state.range(0));
  uint32_t heapSize = uint32_t(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    BuildHeap(heapSize, live);
    state.ResumeTiming();
    MeasuredCollect(Collect);
  }
  if (HeapFreeBytes() != heapSize - 24u * live) state.SkipWithError("wrong survivors");
  state.counters["per_live"] =
      benchmark::Counter(double(live), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_TEMPLATE(BM_Collect, GCEntryPoint)
    ->Args({1000, 64 << 10})
    ->Args({200000, 16 << 20})
    ->Unit(benchmark::kMicrosecond);
// The transcription's cost grows with the square of the heap (and more):
// 200 000 live objects are out of its reach, so it shows 250 against 1 000.
BENCHMARK_TEMPLATE(BM_Collect, OracleGCEntryPoint)
    ->Args({1000, 64 << 10})
    ->Args({250, 16 << 10})
    ->Unit(benchmark::kMicrosecond);

// The same live objects among more and more garbage: the collector's cost
// follows the live objects (the mark list), not the heap it fills.
static void BM_CollectAmongGarbage(benchmark::State& state) {
  int live = int(state.range(0)), garbage = int(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    BuildHeap(16 << 20, live, garbage);
    state.ResumeTiming();
    MeasuredCollect(GCEntryPoint);
  }
  if (HeapFreeBytes() != (16u << 20) - 24u * live) state.SkipWithError("wrong survivors");
}
BENCHMARK(BM_CollectAmongGarbage)
    ->Args({1000, 0})
    ->Args({1000, 100000})
    ->Args({1000, 500000})
    ->Args({10000, 500000})
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
