#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [release|sanitize|system] [build-dir]
# "system" builds what the run command installs: the programs and modules,
# released, without tests, benchmarks or fuzz targets.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release)  dir=${2:-$top/build};      flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_SANITIZE=OFF) ;;
  # clang compiles the sanitizer build in about half of GCC's time, and its
  # programs start with a third of the relocations (GCC also instruments the
  # undefined-behaviour checks' own data as globals).
  sanitize) dir=${2:-$top/build-asan}; flags=(-DCMAKE_BUILD_TYPE=Debug -DKOVRA_SANITIZE=ON
                                              -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  system)   dir=${2:-$top/build-system}; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_SANITIZE=OFF
                                                -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [release|sanitize|system] [build-dir]" >&2; exit 2 ;;
esac
# Configured once; later builds let Ninja configure again when a CMake file
# changed. A folder configured for another compiler is configured afresh.
compiler_of() { sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null; }
wanted=""
for flag in "${flags[@]}"; do
  [[ "$flag" == -DCMAKE_CXX_COMPILER=* ]] && wanted=$(command -v "${flag#*=}" || echo "${flag#*=}")
done
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
elif [[ -n "$wanted" && "$(compiler_of)" != "$wanted" ]]; then
  echo "$dir was configured for $(compiler_of); configuring it afresh for $wanted" >&2
  cmake --fresh -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "$dir"
