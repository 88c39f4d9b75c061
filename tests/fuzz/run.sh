#!/usr/bin/env bash
# run.sh BUILD SECONDS [JOBS] [HARNESS...] - runs each harness (loader, run,
# nsc, where, ns by default) for SECONDS, all at once, each with JOBS forked
# workers (default 2), from the seeds that make_seeds.sh writes. Crash inputs land in
# BUILD/fuzz-work/HARNESS/artifacts, the grown corpus beside them, the log in
# BUILD/fuzz-work/HARNESS.log; the last status line of each log is printed.
set -u
BUILD=$(cd "$1" && pwd) SECONDS_GIVEN=$2 JOBS=${3:-2}
shift $(( $# >= 3 ? 3 : $# ))
HERE=$(cd "$(dirname "$0")" && pwd)
harnesses=("$@")
[[ ${#harnesses[@]} -eq 0 ]] && harnesses=(loader run nsc where ns)
WORK=$BUILD/fuzz-work
[[ -d $BUILD/seeds ]] || "$HERE/make_seeds.sh" "$BUILD/nsc" "$BUILD/seeds" || exit 1
# Runs end by jumping out of the machine, past the destructors of its
# temporaries: what that leaves behind is no finding.
export ASAN_OPTIONS=detect_leaks=0:${ASAN_OPTIONS:-}
pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$WORK/$h/corpus" "$WORK/$h/artifacts"
  extra=() seeds=$h
  [[ $h == nsc || $h == where ]] && extra=(-dict="$HERE/$h.dict")
  [[ $h == ns ]] && seeds=nsc extra=(-dict="$HERE/nsc.dict")  # the compiler's sources
  (cd "$WORK/$h" && exec "$BUILD/tests/fuzz/${h}_fuzz" corpus "$BUILD/seeds/$seeds" \
      -fork="$JOBS" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$SECONDS_GIVEN" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=3 -detect_leaks=0 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$WORK/$h/artifacts/" "${extra[@]}" >"$WORK/$h.log" 2>&1) &
  pids+=($!)
done
wait "${pids[@]}"
for h in "${harnesses[@]}"; do
  echo "== $h: $(ls "$WORK/$h/artifacts" | wc -l) artifacts"
  grep -E '^#[0-9]+' "$WORK/$h.log" | tail -1
done
