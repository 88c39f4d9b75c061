#!/usr/bin/env bash
# make_seeds.sh NSC OUTDIR [PKGDIR...] - seed corpora for the harnesses from
# the test suite's NewtonScript sources and the examples: OUTDIR/nsc holds
# the sources, OUTDIR/run and OUTDIR/loader the packages nsc makes of them
# and the packages found in each PKGDIR (for instance those that the
# end-to-end tests hand to qeb, collected by a wrapper in its place).
# OUTDIR/where holds the function-stack reports qeb (beside NSC) writes for
# the sources that end in a fatal error, and a few of the packages.
set -u
NSC=$1 OUT=$2
shift 2
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
QEB=$(dirname "$NSC")/qeb
mkdir -p "$OUT/nsc" "$OUT/run" "$OUT/loader" "$OUT/where"
n=0
while IFS= read -r -d '' src; do
  rel=${src#"$ROOT"/}
  name=${rel//\//_}
  name=${name%.ns}
  cp "$src" "$OUT/nsc/$name.ns"
  remove=()
  rm_line=$(grep -m1 '// remove: ' "$src" | sed 's|.*// remove: ||')
  [[ -n $rm_line ]] && remove=(--remove "$(dirname "$src")/$rm_line")
  if "$NSC" -o "$OUT/run/$name.pkg" "${remove[@]}" "$src" 2>/dev/null; then
    cp "$OUT/run/$name.pkg" "$OUT/loader/$name.pkg"
    timeout 5 "$QEB" "$OUT/run/$name.pkg" </dev/null >/dev/null 2>"$OUT/where/$name.report"
    grep -q '^Function stack:' "$OUT/where/$name.report" || rm "$OUT/where/$name.report"
    (( n % 16 == 0 )) && cp "$OUT/run/$name.pkg" "$OUT/where/$name.pkg"
    n=$((n + 1))
  fi
done < <(find "$ROOT/tests/ns" "$ROOT/examples" -name '*.ns' -print0 | sort -z)
for dir in "$@"; do
  for pkg in "$dir"/*; do
    [[ -f $pkg ]] || continue
    cp "$pkg" "$OUT/run/" && cp "$pkg" "$OUT/loader/" && n=$((n + 1))
  done
done
echo "$n packages, $(ls "$OUT/nsc" | wc -l) sources in $OUT"
