#!/usr/bin/env bash
# Installs the programs only the benchmarks compare against: wrk (the web
# server's load) and Motion (the camera path's CPU per frame, side by side on
# the same streams), with what the benchmarks build with. Never run by the
# build or the test command; the benchmarks that need one skip their
# comparison when it is missing. Idempotent and quiet.
set -euo pipefail
exec "$(dirname "$0")/install-deps.sh" --bench
