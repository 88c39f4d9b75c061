#!/usr/bin/env bash
# Runs the benchmark suite: builds qeb and nsc in build-bench (release with
# debug info), then every program of bench/suite against its Lua 5.4 twin.
# Prints the table; the CSV and the PNG plots go to build-bench/bench-suite.
# Options are passed to bench/suite/run.py (--runs N, --only a,b, --out DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in lua5.4 valgrind gnuplot cmake ninja; do
  command -v "$tool" >/dev/null || { bash scripts/setup.sh --bench; break; }
done
dir=${QEB_BENCH_BUILD:-build-bench}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEB_TESTS=OFF -DQEB_BENCH=OFF >/dev/null
cmake --build "$dir" --target qeb nsc >/dev/null
exec python3 bench/suite/run.py --build "$dir" "$@"
