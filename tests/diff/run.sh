#!/usr/bin/env bash
# run.sh NSC NSGEN QEB QEB_PLAIN SRCDIR OUTDIR [COUNT] - the differential run:
# every NewtonScript test program (tests/ns), every example and COUNT random
# programs from nsgen are compiled once and run by both machines (QEB with
# its fast paths, QEB_PLAIN without), as given and at several heap sizes with
# the collector's report on; standard output, standard error and the status
# must agree byte for byte. Prints one line per difference and a summary.
set -u
NSC=$(realpath "$1") NSGEN=$(realpath "$2") QEB=$(realpath "$3") PLAIN=$(realpath "$4")
SRC=$(realpath "$5") OUT=$(realpath -m "$6") COUNT=${7:-300}
rm -rf "$OUT"
mkdir -p "$OUT/gen" "$OUT/pkg"
"$NSGEN" 1 "$COUNT" "$OUT/gen" || exit 1
runs=0 failed=0 skipped=0

# Runs both machines on one package: args..., input file.
compare() {  # name, input, args...
  local name=$1 input=$2; shift 2
  "$QEB" "$@" <"$input" >"$OUT/a.out" 2>"$OUT/a.err"
  local sa=$?
  "$PLAIN" "$@" <"$input" >"$OUT/b.out" 2>"$OUT/b.err"
  local sb=$?
  runs=$((runs + 1))
  if [[ $sa -ne $sb ]] || ! cmp -s "$OUT/a.out" "$OUT/b.out" || ! cmp -s "$OUT/a.err" "$OUT/b.err"; then
    failed=$((failed + 1))
    echo "DIFFERS $name ($*): status $sa / $sb"
    diff <(cat "$OUT/a.out" "$OUT/a.err") <(cat "$OUT/b.out" "$OUT/b.err") | head -8
  fi
}

while IFS= read -r -d '' file; do
  dir=$(dirname "$file")
  rel=${file#"$dir"/}
  pkg="$OUT/pkg/$(echo "${file#/}" | tr '/' '_').pkg"
  args=() remove=() input=""
  while IFS= read -r line || [[ -n $line ]]; do
    case $line in
      *"// input: "*) input+="${line#*// input: }"$'\n' ;;
      *"// qeb args: "*) read -r -a args <<< "${line#*// qeb args: }" ;;
      *"// remove: "*) remove=(--remove "${line#*// remove: }") ;;
    esac
  done <"$file"
  if ! (cd "$dir" && "$NSC" "${remove[@]}" -o "$pkg" "$rel" 2>/dev/null); then
    skipped=$((skipped + 1))  # a test of a compile error
    continue
  fi
  printf '%s' "$input" >"$OUT/input.txt"
  # Options that name files are run from a directory of their own.
  (cd "$dir" && compare "$file" "$OUT/input.txt" "$pkg" "${args[@]}"
   for heap in 8192 16384 1048576; do
     compare "$file" "$OUT/input.txt" "$pkg" "${args[@]}" -G -H "$heap"
   done
   echo "$runs $failed" >"$OUT/counts")
  read -r r f <"$OUT/counts"
  runs=$r failed=$f
done < <(find "$SRC/tests/ns" "$SRC/examples" "$OUT/gen" -name '*.ns' -print0 | sort -z)

echo "$runs runs, $failed differ ($skipped sources do not compile)"
[[ $failed -eq 0 ]]
