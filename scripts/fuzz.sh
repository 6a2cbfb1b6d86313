#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ (the project's libraries too),
# then runs each target for the given number of seconds.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (default: 60 seconds, every target)
#   scripts/fuzz.sh --build-only [TARGET...]   builds them and runs nothing
#
# FUZZ_PARALLEL=1 runs the targets side by side instead of one after another.
#
# Each target works on a copy of its seed corpus in build-fuzz/corpus/<Target>/,
# so what a run learns is kept between runs without touching fuzz/corpus/.
# A crash, hang, leak or sanitizer report stops that target and leaves the
# input as build-fuzz/artifacts/<Target>/crash-* (or timeout-*, leak-*, oom-*);
# the script then lists it and exits non-zero. A found input belongs in
# fuzz/corpus/<Target>/ once the fault is fixed, so the replay test keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
seconds=60
if ((!build_only)); then
  seconds="${1:-60}"
  shift || true
fi

bash scripts/setup.sh fuzz

all_targets=(TunnelLogFuzz DeviceCtlFuzz StoredProfileFuzz ProfileStoreFuzz PingFuzz TailscaleStatusFuzz
             NetbirdStatusFuzz PropertyListFuzz PairingRecordFuzz BonjourRecordFuzz UserDefaultsFileFuzz DesktopEntryFuzz
             AgentRequestFuzz)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

dir=build-fuzz
# Asio 1.22 looks for the Coroutines TS under clang and so misses clang 14's
# C++20 coroutines over libstdc++; they work once it is told they are there.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags+=" -DASIO_HAS_CO_AWAIT=1"
# clang 14 cannot emit a coroutine with both the coverage hooks and the
# function-type check ("Cannot represent a difference across sections"); the
# other undefined-behaviour checks stay on.
flags+=" -fno-sanitize=function"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" "${gen[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVANE_FUZZ=ON -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=$flags"
fi
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
if ((build_only)); then
  echo "built ${#targets[@]} fuzz target(s) in $dir"
  exit 0
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local t="$1"
  local corpus="$dir/corpus/$t"
  local artifacts="$dir/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  "$dir/fuzz/$t" "${args[@]}" "$corpus" >"$dir/$t.log" 2>&1
}

report() {
  echo "=== $1 ($seconds s)"
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^(==[0-9]+==ERROR|SUMMARY)|invariant broken" \
    "$dir/$1.log" || true
}

failed=()
if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  declare -A pids
  for t in "${targets[@]}"; do
    run_one "$t" &
    pids[$t]=$!
  done
  for t in "${targets[@]}"; do
    wait "${pids[$t]}" || failed+=("$t")
    report "$t"
  done
else
  for t in "${targets[@]}"; do
    run_one "$t" || failed+=("$t")
    report "$t"
  done
fi

if ((${#failed[@]})); then
  echo "faults found by: ${failed[*]}"
  for t in "${failed[@]}"; do ls -1 "$dir/artifacts/$t"; done
  echo "(full output in $dir/<Target>.log)"
  exit 1
fi
echo "no faults found in ${#targets[@]} target(s)"
