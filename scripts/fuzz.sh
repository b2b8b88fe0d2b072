#!/usr/bin/env bash
# Builds the fuzz targets with clang++ and libFuzzer and runs each a fixed
# number of times from its seed corpus: the camera's stream parser
# (build-fuzz/), the web server's request parsers (build-fuzz-web/), the
# information block's cipher and comment walk (build-fuzz-info-block/) and the
# central server's reply layout check (build-fuzz-uplink/).
# Usage: scripts/fuzz.sh [runs] (default 50000, about half a minute each). New inputs the fuzzer finds
# go to the build folder's corpus, never into the seed corpus of the source tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-50000}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}

# fuzz_target SOURCE-FOLDER BUILD-FOLDER TARGET
fuzz_target() {
    local source=$top/$1 dir=$top/$2 target=$3
    CXX=${FUZZ_CXX:-clang++} cmake -S "$source" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build "$dir"
    mkdir -p "$dir/corpus"
    "$dir/$target" "$dir/corpus" "$source/corpus" \
        -runs="$runs" -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/"
}

fuzz_target camera/fuzz build-fuzz jpeg_stream_parser_fuzz
fuzz_target web/fuzz build-fuzz-web request_fuzz
fuzz_target web/fuzz/info_block build-fuzz-info-block info_block_fuzz
fuzz_target uplink/fuzz build-fuzz-uplink server_reply_fuzz
