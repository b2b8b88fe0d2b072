#!/usr/bin/env bash
# Builds the fuzz targets with clang++ and libFuzzer and runs each a fixed
# number of times from its seed corpus: the camera's stream parser, the web
# server's request parsers, the information block's cipher and comment walk
# and the central server's reply layout check.
# Usage: scripts/fuzz.sh [runs] (default 50000, about half a minute each).
# Every target's folder stays a project of its own; here they are configured
# and built together in build-fuzzers/ (one folder per target below it), and
# as many run at once as there are cores. New inputs a fuzzer finds go to its
# build folder's corpus, never into the seed corpus of the source tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-50000}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}

# SOURCE-FOLDER TARGET
targets=(
  "camera/fuzz jpeg_stream_parser_fuzz"
  "web/fuzz request_fuzz"
  "web/fuzz/info_block info_block_fuzz"
  "uplink/fuzz server_reply_fuzz"
)

build=$top/build-fuzzers
mkdir -p "$build/project"
{
  echo "# Written by scripts/fuzz.sh: every fuzz target's project, built together."
  echo "cmake_minimum_required(VERSION 3.25)"
  echo "project(kovra_fuzzers LANGUAGES CXX)"
  for entry in "${targets[@]}"; do
    read -r source target <<<"$entry"
    echo "add_subdirectory(\"$top/$source\" \"$target\")"
  done
} >"$build/project/CMakeLists.txt.new"
# Rewritten only when the list changed, so that a build after the first one
# does not configure again.
if cmp -s "$build/project/CMakeLists.txt.new" "$build/project/CMakeLists.txt"; then
  rm "$build/project/CMakeLists.txt.new"
else
  mv "$build/project/CMakeLists.txt.new" "$build/project/CMakeLists.txt"
fi
CXX=${FUZZ_CXX:-clang++} cmake -S "$build/project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build"

# fuzz SOURCE-FOLDER TARGET: one target's run, its output in its folder's fuzz.log.
fuzz() {
  local source=$top/$1 dir=$build/$2 target=$2
  mkdir -p "$dir/corpus"
  "$dir/$target" "$dir/corpus" "$source/corpus" \
    -runs="$runs" -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/" >"$dir/fuzz.log" 2>&1
}

# Started in the order of the list, at most one per core at a time; each
# one's output is shown when it has ended, and any failure fails the script.
slots=$(nproc)
pids=()
names=()
status=0
finish() { # index
  local i=$1 result=0
  wait "${pids[$i]}" || result=$?
  cat "$build/${names[$i]}/fuzz.log"
  if [ "$result" -ne 0 ]; then
    echo "fuzz.sh: ${names[$i]} failed (exit status $result)" >&2
    status=1
  fi
}
for entry in "${targets[@]}"; do
  read -r source target <<<"$entry"
  if [ ${#pids[@]} -ge "$slots" ]; then
    finish $((${#pids[@]} - slots))
  fi
  fuzz "$source" "$target" &
  pids+=($!)
  names+=("$target")
done
first=$((${#pids[@]} > slots ? ${#pids[@]} - slots : 0))
for ((i = first; i < ${#pids[@]}; i++)); do
  finish "$i"
done
exit "$status"
