#!/usr/bin/env bash
# Installs from Debian whatever a fresh machine lacks to build and test QEB.
set -euo pipefail
need=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev libx86emu-dev nasm libedit-dev)
[ "${1:-}" = "--bench" ] && need+=(valgrind lua5.4 gnuplot-nox)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
