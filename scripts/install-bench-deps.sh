#!/usr/bin/env bash
# Installs the programs only the benchmarks compare against: wrk (the web
# server's load) and Motion (the camera path's CPU per frame, side by side on
# the same streams). Never run by the build or the test command; the
# benchmarks that need one skip their comparison when it is missing.
# Idempotent and quiet; fast when everything is already there.
set -euo pipefail

packages=(wrk motion)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-bench-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "install-bench-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Motion's package starts no service of its own when the machine has no
  # init system to run it; the benchmark starts it by hand.
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
