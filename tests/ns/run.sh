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
#
# With NS set to the path of ns, each file runs as `ns --strict ARGS FILE`
# in place of nsc and qeb: the same standard output and status, and the
# same standard error, which may go on with ns's traceback. A compile error
# is ns's first line of standard error. Files with a remove script are
# skipped (ns runs no remove scripts).
set -u
NSC=$1 QEB=$2 SRC=$3 OUT=$4 NS=${NS:-}
mkdir -p "$OUT"
passed=0 failed=0 skipped=0

fail() {
  echo "FAIL $1: $2"
  failed=$((failed + 1))
}

# Programs are compiled from inside SRCDIR: paths given relative to the
# current directory are made absolute first (a bare command name is left to
# the PATH).
absolute() {
  case $1 in
    /*) printf '%s' "$1" ;;
    */*) printf '%s' "$PWD/$1" ;;
    *) printf '%s' "$1" ;;
  esac
}
NSC=$(absolute "$NSC") QEB=$(absolute "$QEB")
[[ $OUT = /* ]] || OUT=$PWD/$OUT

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

  if [[ $has_input -eq 1 ]]; then
    printf '%s' "$input" > "$OUT/input.txt"
  else
    : > "$OUT/input.txt"
  fi
  if [[ -n $NS ]]; then
    if [[ ${#remove[@]} -gt 0 ]]; then
      skipped=$((skipped + 1))
      continue
    fi
    (cd "$SRC" && "$NS" --strict "${args[@]}" "$rel") < "$OUT/input.txt" > "$OUT/stdout.txt" 2> "$OUT/stderr.txt"
    status=$?
    cerr=$(cat "$OUT/stderr.txt")
    cstatus=$(( ${#exp_compile} > 0 ? status : 0 ))
  else
    # Compile from SRCDIR so that messages name the file as the test wrote it.
    cerr=$(cd "$SRC" && "$NSC" "${remove[@]}" -o "$pkg" "$rel" 2>&1 >/dev/null)
    cstatus=$?
  fi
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

  if [[ -z $NS ]]; then
    "$QEB" "$pkg" "${args[@]}" < "$OUT/input.txt" > "$OUT/stdout.txt" 2> "$OUT/stderr.txt"
    status=$?
  fi
  got_out=$(cat "$OUT/stdout.txt"; echo x)
  got_err=$(cat "$OUT/stderr.txt"; echo x)
  got_out=${got_out%x} got_err=${got_err%x}
  if [[ -n $NS && $got_err == "$exp_err"$'\nTraceback:\n'* ]]; then
    got_err=$exp_err
  fi
  stripped_same=1
  if [[ -n $NS ]]; then
    :  # ns compiles in memory, with the debugging information
  elif (cd "$SRC" && "$NSC" -s "${remove[@]}" -o "$pkg.s" "$rel" 2>/dev/null); then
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

if [[ -n $NS ]]; then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
[[ $failed -eq 0 ]]
