#!/usr/bin/env bash
# Builds the whole test suite with a sanitizer into a folder of its own and
# runs it there:
#
#   scripts/sanitize.sh asan [ctest arguments...]   AddressSanitizer with LeakSanitizer and
#                                                   UndefinedBehaviorSanitizer, in build-asan/
#   scripts/sanitize.sh tsan [ctest arguments...]   ThreadSanitizer, in build-tsan/
#
# Any report ends the test process it comes from, so that test fails and
# --output-on-failure shows the report. The reports that come from libraries
# below us, and that we cannot mend, are listed with the reason in
# scripts/sanitize-lsan.supp and scripts/sanitize-tsan.supp.
#
# asan also builds the fuzz targets with clang (scripts/fuzz.sh --build-only):
# nothing else builds with clang, so code that only GCC accepts would otherwise
# break the fuzz build unseen.
#
# SANITIZE_JOBS sets how many tests run side by side (default: half the cores
# this process may use, at least two); the sanitized tests are heavy, and the
# machine may be doing other work.
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:-}"
shift || true
case "$kind" in
  # Without the vptr check: on a miss in its type cache it opens a pipe to read
  # the object, and while the port scan's test holds the process at its
  # descriptor limit that fails, so a virtual call on any other thread (the
  # I/O thread's Asio loop) is reported as a call on no object. A suppression
  # cannot help: GCC's runtime reads its suppression file only when it first
  # reports, which needs a descriptor too. AddressSanitizer still catches calls
  # on freed objects.
  asan) flags="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer" ;;
  # GCC warns at each of Asio's fenced blocks that ThreadSanitizer does not
  # model fences; Asio orders handlers with its locks, which it does see.
  tsan) flags="-fsanitize=thread -Wno-tsan" ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan [ctest arguments...]" >&2
    exit 2
    ;;
esac

started=$SECONDS
bash scripts/setup.sh

dir="build-$kind"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
[ -f "$dir/CMakeCache.txt" ] && gen=()
# Configured on every run, so a folder built before the flags above changed
# follows them. -O1 keeps the instrumented suite fast enough while the stacks
# stay readable; the benchmarks measure nothing worth having under a sanitizer.
cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags" -DQUORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
if [ "$kind" = asan ]; then
  bash scripts/fuzz.sh --build-only
fi
built=$SECONDS

here="$PWD/scripts"
# A caller's own options come last and so win.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$here/sanitize-lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export TSAN_OPTIONS="suppressions=$here/sanitize-tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
chmod 700 "$XDG_RUNTIME_DIR"

jobs="${SANITIZE_JOBS:-$(($(nproc) / 2))}"
((jobs >= 2)) || jobs=2
status=0
(cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 900 "$@") || status=$?
echo "$kind: built in $((built - started)) s, tested in $((SECONDS - built)) s ($jobs at a time)"
exit "$status"
