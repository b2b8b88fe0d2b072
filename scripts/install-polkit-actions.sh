#!/usr/bin/env bash
# Writes the polkit actions of the start and stop programs, with the paths of
# the installed programs, to the machine's polkit actions folder.
# Usage: scripts/install-polkit-actions.sh BIN-FOLDER [ACTIONS-FOLDER]
# (default: <KOVRA_MACHINE_ROOT>/usr/share/polkit-1/actions).
set -euo pipefail
bin=${1:?usage: $0 BIN-FOLDER [ACTIONS-FOLDER]}
actions=${2:-${KOVRA_MACHINE_ROOT:-}/usr/share/polkit-1/actions}
template="$(cd "$(dirname "$0")/.." && pwd)/tools/startstop/kovra-startstop.policy.in"
case "$bin" in
  /*) ;;
  *) echo "$0: the BIN folder must be an absolute path" >&2; exit 2 ;;
esac
# The path goes into XML text and into a sed replacement: escape both ways.
xml_bin=$(printf '%s' "$bin" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g')
replacement=$(printf '%s' "$xml_bin" | sed -e 's/[\\&|]/\\&/g')
install -d -m 0755 "$actions"
target="$actions/org.kovra.startstop.policy"
sed -e "s|@BIN@|$replacement|g" "$template" >"$target.new"
chmod 0644 "$target.new"
mv -f "$target.new" "$target"
echo "kovra: polkit actions for kovstart and kovstop written to $target"
