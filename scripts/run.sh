#!/usr/bin/env bash
# Installs what is needed, builds, installs the programs into the machine's
# installation root and starts the system on its embedded defaults.
# KOVRA_MACHINE_ROOT chooses another machine root (default: this machine).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" release "$top/build"

root=${KOVRA_MACHINE_ROOT:-}
install_root="$root/opt/kovra"
state_dir="$root/var/lib/kovra"
runtime_dir="$root/run/kovra"

cmake --install "$top/build" --prefix "$install_root" >/dev/null
install -d -m 0755 "$state_dir" "$runtime_dir"
echo "kovra: installed into $install_root/BIN (state in $state_dir)"

# Register every module in BIN: the camera module kovcamnew, the service
# recovery module kovnt and every other one (not the platform library, not the
# dialog companions, which are no modules of their own).
modules=()
for module in "$install_root"/BIN/*.so; do
  [[ -e "$module" ]] || continue
  case "$(basename "$module")" in
    libkovplatform.so | *_ui.so) ;;
    *) modules+=("$module") ;;
  esac
done
if ((${#modules[@]})); then
  "$install_root/BIN/kovregsvr" "${modules[@]}"
fi

# Install the system's services (the engine service, which starts the web
# server itself) and start the service manager, which starts the automatic
# services: the built-in one (kovsvcd, in the background; when one runs
# already it starts those that do not run), or, where the profile chooses
# systemd, systemd through systemctl. Both need root.
if [[ $(id -u) -eq 0 ]]; then
  "$install_root/BIN/kovengnt" -Service
  echo "kovra: engine service installed"
  "$install_root/BIN/kovsvcd"
  echo "kovra: services started"
else
  echo "kovra: services are installed and run by root; run this as root to start the system"
fi
