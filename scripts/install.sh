#!/usr/bin/env bash
# Installs a built tree into the machine's installation root and brings the
# system up, or up to date when it runs already: only changed files are
# replaced (written beside the old ones and renamed over them, never written
# through a running program), the modules are registered, the engine service
# is installed when missing or when the programs that define it changed, a
# running engine is left running (restarted once when it runs replaced
# files), and every automatic service ends up running.
# Usage: scripts/install.sh BUILD-DIR (run.sh calls it after building).
# KOVRA_MACHINE_ROOT chooses another machine root (default: this machine).
set -euo pipefail
build=${1:?usage: $0 BUILD-DIR}

root=${KOVRA_MACHINE_ROOT:-}
install_root="$root/opt/kovra"
bin="$install_root/BIN"
state_dir="$root/var/lib/kovra"
runtime_dir="$root/run/kovra"
profile="$state_dir/profile"
engine=kovengnt

stage=$(mktemp -d "${TMPDIR:-/tmp}/kovra-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
install -d -m 0755 "$install_root" "$bin" "$state_dir" "$runtime_dir"

changed=()
while IFS= read -r -d '' file; do
  relative=${file#"$stage"/}
  target="$install_root/$relative"
  if [[ -f "$target" ]] && cmp -s "$file" "$target"; then
    continue
  fi
  folder=$(dirname "$target")
  install -d -m 0755 "$folder"
  cp -p "$file" "$folder/.$(basename "$target").new"
  mv -f "$folder/.$(basename "$target").new" "$target"
  changed+=("$relative")
done < <(find "$stage" -type f -print0)
if ((${#changed[@]})); then
  echo "kovra: installed ${#changed[@]} changed file(s) into $bin (state in $state_dir)"
else
  echo "kovra: the programs in $bin are up to date"
fi

# Register every module in BIN: the camera module kovcamnew, the service
# recovery module kovnt and every other one (not the shared libraries
# libkovplatform.so and libkovui.so, not the dialog companions, which are no
# modules of their own).
modules=()
for module in "$bin"/*.so; do
  [[ -e "$module" ]] || continue
  case "$(basename "$module")" in
    lib*.so | *_ui.so) ;;
    *) modules+=("$module") ;;
  esac
done
if ((${#modules[@]})); then
  "$bin/kovregsvr" "${modules[@]}"
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "kovra: services are installed and run by root; run this as root to start the system"
  exit 0
fi

# Who runs the services: systemd where it is the init system (it made
# run/systemd/system), on a fresh machine; the built-in supervisor elsewhere.
if ! grep -qE '^[[:space:]]*service_backend[[:space:]]*=' "$profile" 2>/dev/null && [[ -d "$root/run/systemd/system" ]]; then
  [[ -e "$profile" ]] || install -m 0644 /dev/null "$profile"
  echo "service_backend = systemd" >>"$profile"
fi
backend=$( (sed -nE 's/^[[:space:]]*service_backend[[:space:]]*=[[:space:]]*([a-z]+).*/\1/p' "$profile" 2>/dev/null || true) | tail -n 1)
[[ "$backend" == systemd ]] || backend=builtin

# Whether a running engine maps a file of BIN that has been replaced since it
# started (the kernel marks it deleted).
engine_runs_replaced_files() {
  local exe_link maps
  while IFS= read -r exe_link; do
    maps="${exe_link%/exe}/maps"
    if grep -F "$bin/" "$maps" 2>/dev/null | grep -q ' (deleted)$'; then
      return 0
    fi
  done < <(find /proc/[0-9]*/exe -maxdepth 0 -lname "$bin/$engine*" 2>/dev/null)
  return 1
}

definition_changed=no
for relative in "${changed[@]}"; do
  case "$relative" in
    BIN/$engine | BIN/libkovplatform.so | BIN/kovnt.so) definition_changed=yes ;;
  esac
done

# The start and stop programs run as root from a user's desktop through pkexec.
"$(dirname "$0")/install-polkit-actions.sh" "$bin"

# The object broker, through which users change the objects root grants
# them: an automatic service of its own under either back-end.
"$bin/kovobjd" install

svc="$bin/kovsvcd"
if "$svc" status "$engine" >/dev/null 2>&1; then
  # Installed: a manager that runs takes over what runs and starts the rest.
  "$svc"
  if engine_runs_replaced_files; then
    "$svc" stop "$engine"
    echo "kovra: the engine was stopped to run its new program"
  fi
  if [[ $definition_changed == yes ]]; then
    "$bin/$engine" -Service
    echo "kovra: engine service installed again (its program changed)"
  fi
else
  "$bin/$engine" -Service
  echo "kovra: engine service installed"
  "$svc"
fi
# Every automatic service running, the broker and the engine first among them.
"$svc" start kovobjd >/dev/null
"$svc" start "$engine" >/dev/null
"$svc" status

if [[ $backend == systemd ]]; then
  echo "kovra: systemd runs the services (units kovra-*.service): systemctl status 'kovra-*'; stop and start with systemctl stop|start kovra-$engine"
else
  echo "kovra: the built-in supervisor runs the services: $svc status; stop and start with $svc stop|start $engine"
fi
if grep -qE '^[[:space:]]*eventlog[[:space:]]*=[[:space:]]*file' "$profile" 2>/dev/null; then
  events="$state_dir/eventlog"
else
  events="syslog (journalctl -t kovsvcd -t $engine -t kovreg)"
fi
echo "kovra: logs: $install_root/Data/Error.log and History.log; events: $events"
