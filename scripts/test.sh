#!/usr/bin/env bash
# Builds QEB three ways and runs every test in each: the release build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the stress build in
# which every allocation collects and the heap verifier runs after each
# collection.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
jobs=$(nproc)
passed=0 failed=0
run() {  # name, cmake options...
  local dir=build-test-$1; shift
  echo "=== $dir: $*"
  if ! cmake -S . -B "$dir" -G Ninja -DQEB_BENCH=OFF "$@" >"$dir.log" 2>&1 ||
     ! cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1; then
    tail -40 "$dir.log"; echo "build failed: $dir"; failed=$((failed + 1)); return
  fi
  if (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
}
run release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run asan -DCMAKE_BUILD_TYPE=Debug -DQEB_SANITIZE=ON
run stress -DCMAKE_BUILD_TYPE=Debug -DQEB_GC_STRESS=ON
echo "builds: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
