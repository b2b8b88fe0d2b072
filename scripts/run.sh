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

# Register every module in BIN (not the platform library, not the dialog
# companions, which are no modules of their own).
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

# Start what exists: the engine service, which starts the web server itself.
if [[ -x "$install_root/BIN/kovengnt" ]]; then
  "$install_root/BIN/kovengnt" -Service
  echo "kovra: engine service started"
else
  echo "kovra: nothing to start yet: the engine (kovengnt) is not built in this version"
fi
