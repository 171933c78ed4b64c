#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, with clang 16, into build/fuzz), replays each target's seed corpus
# (every input once), then fuzzes each target for SECONDS (default 20), one target per core.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
# Fails on a crash, a sanitizer report, a hang (10 s for one input), memory past 2 GB or a broken
# property; the input is kept in build/fuzz/failures/TARGET/ and the report is printed. Inputs found
# while fuzzing go to build/fuzz/corpus/TARGET/ (kept between runs), never into the tree.
# LUMO_FUZZ_JOBS: targets run at once and build jobs (default: the number of cores).
# LUMO_FUZZ_FORK=N: N processes for each target (libFuzzer's -fork), for long runs of one target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(envelope json zip url backup_messages command_args)
jobs=${LUMO_FUZZ_JOBS:-$(nproc)}
bash scripts/install-deps.sh clang-16 libclang-rt-16-dev

build=build/fuzz
start=$SECONDS
CC=clang-16 CXX=clang++-16 cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" -- $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null || {
  cmake --build "$build" -j 1 -- $(printf 'fuzz_%s ' "${targets[@]}")
  exit 1
}
built=$((SECONDS - start))

limits=(-rss_limit_mb=2048 -timeout=10)
failed=()
report() {  # target, log
  echo "fuzz $1: FAILED"
  tail -n 60 "$2"
  failed+=("$1")
}

for t in "${targets[@]}"; do
  log=$build/logs/replay-$t.log
  mkdir -p "$build/logs" "$build/failures/$t"
  if ! "$build/fuzz_$t" "${limits[@]}" -artifact_prefix="$build/failures/$t/" fuzz/corpus/"$t"/* >"$log" 2>&1; then
    report "$t (seed corpus)" "$log"
  fi
done
replayed=$((SECONDS - start - built))
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: the seed corpus fails: ${failed[*]}"
  exit 1
fi

fork=()
[ -z "${LUMO_FUZZ_FORK:-}" ] || fork=(-fork="$LUMO_FUZZ_FORK")
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  mkdir -p "$build/corpus/$t"
  rm -f "$build/logs/fuzz-$t.rc"
  dict=()
  case $t in zip | url) ;; *) dict=(-dict=fuzz/json.dict) ;; esac
  ( rc=0
    "$build/fuzz_$t" "${limits[@]}" "${fork[@]}" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/failures/$t/" "$build/corpus/$t" fuzz/corpus/"$t" >"$build/logs/fuzz-$t.log" 2>&1 || rc=$?
    echo "$rc" >"$build/logs/fuzz-$t.rc" ) &
done
wait
for t in "${targets[@]}"; do
  log=$build/logs/fuzz-$t.log
  if [ "$(cat "$build/logs/fuzz-$t.rc" 2>/dev/null)" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "fuzz $t: ok, ${runs:-?} inputs in ${seconds} s"
  else
    report "$t" "$log"
  fi
done
echo "fuzz: ${#targets[@]} targets, build ${built} s, replay ${replayed} s, total $((SECONDS - start)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
