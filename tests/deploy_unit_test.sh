#!/usr/bin/env bash
# Checks the systemd template unit with systemd-analyze, when the tool is there.
set -euo pipefail
unit="$1"
binary="$2"
command -v systemd-analyze >/dev/null || exit 77
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Point ExecStart at the binary just built; verify reads the unit and checks the executable.
sed "s#/usr/local/bin/vr-qnd#${binary}#" "$unit" > "$dir/vr-qnd@.service"
out=$(cd "$dir" && systemd-analyze verify ./vr-qnd@.service 2>&1) || { echo "$out"; exit 1; }
# Warnings about this unit are faults too.
if grep -q "vr-qnd@" <<<"$out"; then echo "$out"; exit 1; fi
echo "unit verified"
