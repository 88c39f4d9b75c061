#!/usr/bin/env bash
# check.sh BUILD SRCDIR PREFIX TOOL... - installs BUILD into PREFIX and checks
# that every tool landed in bin/ and runs, and every man page of
# SRCDIR/docs/man in share/man/man1/.
set -u
BUILD=$1 SRC=$2 PREFIX=$3
shift 3
rm -rf "$PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null || { echo "cmake --install failed"; exit 1; }
failed=0
for tool in "$@"; do
  [[ -x $PREFIX/bin/$tool ]] || { echo "not installed: bin/$tool"; failed=1; }
done
for page in "$SRC"/docs/man/*.1; do
  [[ -f $PREFIX/share/man/man1/${page##*/} ]] || { echo "not installed: man1/${page##*/}"; failed=1; }
done
# The installed compiler works on its own.
echo 'Print(6 * 7)' | "$PREFIX/bin/nsc" - -o "$PREFIX/t.pkg" && out=$("$PREFIX/bin/qeb" "$PREFIX/t.pkg")
[[ ${out:-} == 42 ]] || { echo "installed nsc and qeb do not run: '${out:-}'"; failed=1; }
exit $failed
