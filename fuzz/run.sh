#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a while.
#
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Targets: read_network read_header read_selected read_parallel import_arrow packed_strings (all
# by default); 20 seconds each by default.
# Each target keeps its own growing corpus in BUILD/corpus/TARGET, seeded from fuzz/corpus and
# fuzz/regressions; a crashing input is saved under BUILD/artifacts/ and the script fails. The
# last coverage line and libFuzzer's final statistics of each target are printed. Longer runs,
# for example an hour per target, two at a time:
#
#   FUZZ_JOBS=2 fuzz/run.sh 3600
#
# Extra libFuzzer flags can be passed in FUZZ_FLAGS (for example FUZZ_FLAGS=-max_len=262144), and
# a build directory other than build/fuzz in FUZZ_BUILD (so that a long run and make test do not
# share one).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(read_network read_header read_selected read_parallel import_arrow
                                    packed_strings)
jobs=${FUZZ_JOBS:-1}
build=${FUZZ_BUILD:-build/fuzz}
cxx=${FUZZ_CXX:-clang++-14}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DKORVANTE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target $(printf 'korvante_fuzz_%s ' "${targets[@]}") \
  | sed -E '/^\[[0-9]+\/[0-9]+\] (Building|Linking)/d'

run_one() {
  local target=$1
  mkdir -p "$build/corpus/$target" "$build/artifacts"
  # The committed inputs are read-only seeds: new units go to the first (working) directory.
  local status=0
  nice -n 19 "$build/korvante_fuzz_$target" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
    -dict=fuzz/korvante.dict -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" ${FUZZ_FLAGS:-} \
    "$build/corpus/$target" fuzz/corpus fuzz/regressions \
    >"$build/$target.log" 2>&1 || status=$?
  # The last coverage line (cov: edges, ft: features) and libFuzzer's final statistics.
  { grep -E '^#[0-9]+.*cov:' "$build/$target.log" | tail -n 1
    grep -E '^(Done |stat::)' "$build/$target.log"; } | sed "s/^/$target: /"
  if [ $status -ne 0 ]; then
    echo "$target: FAILED (exit $status); log: $build/$target.log" >&2
    tail -n 40 "$build/$target.log" >&2
  fi
  return $status
}

failed=0
pids=()
for target in "${targets[@]}"; do
  run_one "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
