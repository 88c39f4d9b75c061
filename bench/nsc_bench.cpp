// nsc_bench - compile time of a 2 000-line NewtonScript source, and the size
// of its package against the size of the source (counters source_bytes,
// package_bytes, and stripped_bytes: the package without debuggerInfo).
//
// The benchmark executables do not link the compiler's library, so its
// sources are built into this file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "nsc/nsc.h"

namespace {

// 200 blocks of 10 lines: functions with locals, loops, frames, methods,
// closures and string building, each called once.
std::string Source2000() {
  std::string s;
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    s += "functions.F" + n + " := func(a, b) begin\n";
    s += "  local s := 0;\n";
    s += "  for j := a to b do s := s + j * " + n + ";\n";
    s += "  if s > 100 and s mod 2 = 0 then s := s - 1 else s := s + 1;\n";
    s += "  foreach x in [1, 2, 3] do s := s + x;\n";
    s += "  local f := {name: \"f" + n + "\", value: s, Get: func() value};\n";
    s += "  Print(\"F" + n + " \" & f:Get() && f.name);\n";
    s += "  s\n";
    s += "end;\n";
    s += "F" + n + "(1, 10);\n";
  }
  return s;
}

// The size of the package nsc -s makes of the source.
size_t StrippedSize(const nsc::SourceFile& src) {
  nsc::CompileOptions options;
  options.debugInfo = false;
  std::vector<uint8_t> bytes;
  nsc::Diagnostic err;
  nsc::CompilePackage(src, nullptr, options, &bytes, &err);
  return bytes.size();
}

void BM_Compile2000Lines(benchmark::State& state) {
  nsc::SourceFile src{"bench.ns", Source2000()};
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    nsc::Diagnostic err;
    bytes.clear();
    if (!nsc::CompilePackage(src, nullptr, {}, &bytes, &err)) {
      state.SkipWithError(nsc::FormatDiagnostic(err).c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["source_bytes"] = double(src.text.size());
  state.counters["package_bytes"] = double(bytes.size());
  state.counters["stripped_bytes"] = double(StrippedSize(src));
  state.counters["lines"] = 2000;
}
BENCHMARK(BM_Compile2000Lines)->Unit(benchmark::kMillisecond);

// An empty program: it links nothing, so this is the cost of reading the
// prelude and the library.
void BM_CompileEmptyProgram(benchmark::State& state) {
  nsc::SourceFile src{"empty.ns", ""};
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    nsc::Diagnostic err;
    bytes.clear();
    nsc::CompilePackage(src, nullptr, {}, &bytes, &err);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["package_bytes"] = double(bytes.size());
  state.counters["stripped_bytes"] = double(StrippedSize(src));
}
BENCHMARK(BM_CompileEmptyProgram)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
