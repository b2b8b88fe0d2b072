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
# linking libkovui also carry it compiled in). Tests start programs as other
# users with this environment, and the sanitizers end a program that cannot
# read the file named here; the checkout may be private, so they are given a
# copy that anyone may read, removed at the end.
if [[ -z "${LSAN_OPTIONS:-}" ]]; then
  leaks_dir=$(mktemp -d "${TMPDIR:-/tmp}/kovra-leaks.XXXXXX")
  chmod 755 "$leaks_dir"
  install -m 644 "$top/ui/qt_leaks.supp" "$leaks_dir/qt_leaks.supp"
  trap 'rm -rf "$leaks_dir"; report' EXIT
  export LSAN_OPTIONS=suppressions=$leaks_dir/qt_leaks.supp
fi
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
