#!/usr/bin/env bash
# Builds the stream parser's fuzz target with clang++ and libFuzzer into
# build-fuzz/ and runs it a fixed number of times from the seed corpus.
# Usage: scripts/fuzz.sh [runs] (default 50000, about half a minute). New inputs the fuzzer finds
# go to build-fuzz/corpus, never into the seed corpus of the source tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-50000}
dir=$top/build-fuzz
CXX=${FUZZ_CXX:-clang++} cmake -S "$top/camera/fuzz" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir"
mkdir -p "$dir/corpus"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
"$dir/jpeg_stream_parser_fuzz" "$dir/corpus" "$top/camera/fuzz/corpus" \
    -runs="$runs" -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/"
