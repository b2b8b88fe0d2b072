#!/usr/bin/env bash
# Installs what building and running the system need, builds the system (no
# tests, benchmarks or fuzz targets) into build-system/, installs it into the
# machine's installation root and starts it, or brings a running one up to
# date (scripts/install.sh). Run again at any time: what runs stays running.
# KOVRA_MACHINE_ROOT chooses another machine root (default: this machine).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" system "$top/build-system"
"$top/scripts/install.sh" "$top/build-system"
# The console logs accounts on through the PAM service "kovra". PAM reads only
# /etc/pam.d, so the file goes there also for a private machine root.
if [[ $(id -u) -eq 0 ]]; then
  install -m 0644 -o root -g root "$top/users/pam/kovra" /etc/pam.d/kovra
fi
