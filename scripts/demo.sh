#!/usr/bin/env bash
# Builds QEB and its tools, compiles the examples and runs the first one,
# then runs another straight from its source with ns.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A build directory that is already configured keeps its configuration (its
# build type, its tests and benchmarks); a new one builds the tools alone.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEB_TESTS=OFF -DQEB_BENCH=OFF >/dev/null
fi
cmake --build build -j "$(nproc)" >/dev/null
mkdir -p build/examples
for src in examples/*.ns; do
  build/nsc -o "build/examples/$(basename "${src%.ns}").pkg" "$src"
done
echo "--- qeb build/examples/hello.pkg"
build/qeb build/examples/hello.pkg
echo "--- ns examples/closures.ns"
build/ns examples/closures.ns
