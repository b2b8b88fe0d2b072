#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [release|sanitize|system] [build-dir]
# "system" builds what the run command installs: the programs and modules,
# released, without tests, benchmarks or fuzz targets.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release)  dir=${2:-$top/build};      flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_SANITIZE=OFF) ;;
  sanitize) dir=${2:-$top/build-asan}; flags=(-DCMAKE_BUILD_TYPE=Debug -DKOVRA_SANITIZE=ON) ;;
  system)   dir=${2:-$top/build-system}; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_SANITIZE=OFF
                                                -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [release|sanitize|system] [build-dir]" >&2; exit 2 ;;
esac
# Configured once; later builds let Ninja configure again when a CMake file changed.
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "$dir"
