#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [release|sanitize] [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release)  dir=${2:-$top/build};      flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_SANITIZE=OFF) ;;
  sanitize) dir=${2:-$top/build-asan}; flags=(-DCMAKE_BUILD_TYPE=Debug -DKOVRA_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|sanitize] [build-dir]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
