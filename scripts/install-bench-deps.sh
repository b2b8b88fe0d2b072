#!/usr/bin/env bash
# Installs the programs only the benchmarks compare against: wrk (the web
# server's load) and Motion (the camera path's CPU per frame and the web
# server's live pictures, side by side on the same streams), with what the
# benchmarks build with. Never run by the build or the test command; the
# benchmarks that need one skip their comparison when it is missing.
# Idempotent and quiet.
set -euo pipefail

motion_was_installed() {
    [[ $(dpkg-query -W -f='${Status}' motion 2>/dev/null || true) == "install ok installed" ]]
}

had_motion=no
motion_was_installed && had_motion=yes
"$(dirname "$0")/install-deps.sh" --bench

# Motion's package enables and starts its camera daemon where systemd runs.
# The benchmarks start Motion by hand, so the daemon is stopped and disabled
# right after the install: no camera daemon is left running on the owner's
# machine. A Motion the owner had before is left as it was.
if [[ $had_motion == no ]] && motion_was_installed && [[ -d /run/systemd/system ]]; then
    if ! systemctl disable --now --quiet motion.service; then
        echo "install-bench-deps: Motion's service could not be stopped; stop it with: systemctl disable --now motion" >&2
        exit 1
    fi
fi
