#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test in parallel. At the end it
# says how long the build and the tests took.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" --tests

timings=()
took() { timings+=("$1 $(($2 / 60))m$(($2 % 60))s"); }
report() {
  if [ ${#timings[@]} -gt 0 ]; then
    local text
    text=$(printf '%s, ' "${timings[@]}")
    echo "Time taken: ${text%, }"
  fi
}
trap report EXIT

start=$SECONDS
"$top/scripts/build.sh" sanitize "$top/build-asan"
took build $((SECONDS - start))

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Qt's own process-lifetime allocations (the one suppression file; programs
# linking libkovui also carry it compiled in).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/ui/qt_leaks.supp}
cd "$top/build-asan"
# The tests mostly wait on events and other processes, so more of them run at
# once than there are cores; those that must have the machine to themselves
# say so (RUN_SERIAL).
jobs=${KOVRA_TEST_JOBS:-$(($(nproc) * 3))}
start=$SECONDS
status=0
ctest --output-on-failure -j "$jobs" "$@" || status=$?
took tests $((SECONDS - start))
[ "$status" -eq 0 ] || exit "$status"

# The parsers under the fuzzer, for a fixed number of runs each.
start=$SECONDS
"$top/scripts/fuzz.sh"
took fuzzing $((SECONDS - start))
