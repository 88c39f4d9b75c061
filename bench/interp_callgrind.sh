#!/bin/sh
# interp_callgrind.sh BUILD_DIR - host instructions per loop iteration of
# the three interpreter loops (bench/interp_bench.cpp), measured with
# callgrind as the difference between N = 110000 and N = 10000, next to
# Lua 5.4 running the same loops when lua5.4 is installed.
set -e
build=${1:-build}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bench/interp_bench" --write-packages "$dir"

count() {  # instruction count of a command
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*refs: *//p' | tr -d ,
}
per() {  # name, then the two commands (N = 10000, N = 110000)
  name=$1; small=$2; large=$3
  a=$(count $small); b=$(count $large)
  echo "$name: $(( (b - a) / 100000 )) host instructions per iteration"
}

per "local x" "$build/qeb $dir/local_10000.pkg" "$build/qeb $dir/local_110000.pkg"
per "global x, H 8192" "$build/qeb $dir/global_10000.pkg" "$build/qeb $dir/global_110000.pkg"
per "global x, H 1048576" "$build/qeb $dir/global_10000.pkg -H 1048576" "$build/qeb $dir/global_110000.pkg -H 1048576"
per "call of F(a)" "$build/qeb $dir/call_10000.pkg" "$build/qeb $dir/call_110000.pkg"

if command -v lua5.4 >/dev/null; then
  for n in 10000 110000; do
    echo "local x = 0; for i = 1, $n do x = x + i end" >"$dir/local_$n.lua"
    echo "x = 0; for i = 1, $n do x = x + i end" >"$dir/global_$n.lua"
    echo "local function f(a) return a + 1 end; local x = 0; for i = 1, $n do x = f(i) end" >"$dir/call_$n.lua"
  done
  for k in local global call; do
    per "lua5.4 $k" "lua5.4 $dir/${k}_10000.lua" "lua5.4 $dir/${k}_110000.lua"
  done
fi
