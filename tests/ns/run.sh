#!/usr/bin/env bash
# run.sh NSC QEB SRCDIR OUTDIR - compiles every .ns file under SRCDIR with
# nsc, runs it with qeb, and compares standard output, standard error and the
# status with the expectations written inside the file:
#   // expect: LINE                  a line of standard output
#   // expect stderr: LINE           a line of standard error
#   // expect status: N              the exit status (0 when not given)
#   // expect compile error: TEXT    nsc must fail, its first line being TEXT
#   // input: LINE                   a line of standard input for qeb
#   // qeb args: ARGS                extra arguments for qeb (split on blanks)
#   // remove: FILE                  the remove script (a file beside this one)
# Each program is also compiled with -s (no debuggerInfo) and run again: the
# two runs must agree byte for byte.
# Prints one line per failure and a final "N passed, N failed".
set -u
NSC=$1 QEB=$2 SRC=$3 OUT=$4
mkdir -p "$OUT"
passed=0 failed=0

fail() {
  echo "FAIL $1: $2"
  failed=$((failed + 1))
}

while IFS= read -r -d '' file; do
  rel=${file#"$SRC"/}
  name=${rel%.ns}
  pkg="$OUT/${name//\//_}.pkg"
  exp_out="" exp_err="" exp_status=0 exp_compile="" input="" args=() remove=()
  has_out=0 has_err=0 has_input=0
  while IFS= read -r line || [[ -n $line ]]; do
    case $line in
      *"// expect: "*) exp_out+="${line#*// expect: }"$'\n'; has_out=1 ;;
      *"// expect:") exp_out+=$'\n'; has_out=1 ;;
      *"// expect stderr: "*) exp_err+="${line#*// expect stderr: }"$'\n'; has_err=1 ;;
      *"// expect stderr:") exp_err+=$'\n'; has_err=1 ;;
      *"// expect status: "*) exp_status=${line#*// expect status: } ;;
      *"// expect compile error: "*) exp_compile=${line#*// expect compile error: } ;;
      *"// input: "*) input+="${line#*// input: }"$'\n'; has_input=1 ;;
      *"// qeb args: "*) read -r -a args <<< "${line#*// qeb args: }" ;;
      *"// remove: "*) remove=(--remove "$(dirname "$rel")/${line#*// remove: }") ;;
    esac
  done < "$file"

  # Compile from SRCDIR so that messages name the file as the test wrote it.
  cerr=$(cd "$SRC" && "$NSC" "${remove[@]}" -o "$pkg" "$rel" 2>&1 >/dev/null)
  cstatus=$?
  if [[ -n $exp_compile ]]; then
    first=${cerr%%$'\n'*}
    if [[ $cstatus -eq 0 ]]; then
      fail "$rel" "compiled, expected: $exp_compile"
    elif [[ $first != "$exp_compile" ]]; then
      fail "$rel" "compile error '$first', expected '$exp_compile'"
    else
      passed=$((passed + 1))
    fi
    continue
  fi
  if [[ $cstatus -ne 0 ]]; then
    fail "$rel" "does not compile: ${cerr%%$'\n'*}"
    continue
  fi

  if [[ $has_input -eq 1 ]]; then
    printf '%s' "$input" > "$OUT/input.txt"
  else
    : > "$OUT/input.txt"
  fi
  "$QEB" "$pkg" "${args[@]}" < "$OUT/input.txt" > "$OUT/stdout.txt" 2> "$OUT/stderr.txt"
  status=$?
  got_out=$(cat "$OUT/stdout.txt"; echo x)
  got_err=$(cat "$OUT/stderr.txt"; echo x)
  got_out=${got_out%x} got_err=${got_err%x}
  stripped_same=1
  if (cd "$SRC" && "$NSC" -s "${remove[@]}" -o "$pkg.s" "$rel" 2>/dev/null); then
    "$QEB" "$pkg.s" "${args[@]}" < "$OUT/input.txt" > "$OUT/stdout.s.txt" 2> "$OUT/stderr.s.txt"
    [[ $? -eq $status ]] && cmp -s "$OUT/stdout.txt" "$OUT/stdout.s.txt" &&
      cmp -s "$OUT/stderr.txt" "$OUT/stderr.s.txt" || stripped_same=0
  else
    stripped_same=0
  fi
  if [[ $stripped_same -eq 0 ]]; then
    fail "$rel" "compiled with -s, it does not run the same"
  elif [[ $got_out != "$exp_out" ]]; then
    fail "$rel" "stdout differs: got $(printf '%q' "$got_out"), expected $(printf '%q' "$exp_out")"
  elif [[ $got_err != "$exp_err" ]]; then
    fail "$rel" "stderr differs: got $(printf '%q' "$got_err"), expected $(printf '%q' "$exp_err")"
  elif [[ $status -ne $exp_status ]]; then
    fail "$rel" "status $status, expected $exp_status"
  else
    passed=$((passed + 1))
  fi
done < <(find "$SRC" -name '*.ns' -print0 | sort -z)

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
