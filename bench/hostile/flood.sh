#!/usr/bin/env bash
# usage: flood.sh BUILD_DIR SECONDS camera|million|endless|lf: the bridge between a hostile peer and
# a good one for SECONDS (camera: camera-sim with one junk byte before every 64-byte frame; the
# others: flood_server.py), then its log size and its left-out reports. Loopback only.
set -euo pipefail
build=$(cd "$1" && pwd) seconds=$2 mode=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib.sh"
harness_begin flood
if [[ $mode == camera ]]; then
  start_peer camera "$build/camera-sim" --size 60 --fault garbage=1:1 --duration $((seconds + 10))
  start_peer server "$build/sample-server" --image-after 0 --duration $((seconds + 5))
else
  camera_port=9
  python3 "$here"/flood_server.py "$work/server.port" "$mode" $((seconds + 5)) > "$work/server.out" 2>&1 &
  pids+=($!); server_pid=$!
  wait_for_file "$work/server.port"; server_port=$(cat "$work/server.port")
fi
start_bridge "$build/vr-qnd"
sleep "$seconds"
size=$(stat -c %s "$work/bridge.log"); lines=$(wc -l < "$work/bridge.log")
kill "$bridge_pid"; wait "$server_pid" 2>/dev/null || true
echo "flood $mode, $seconds s: bridge log $size bytes, $lines lines"
echo "server: $(tail -n1 "$work/server.out")"
echo "report lines: $(grep -c 'left out' "$work/bridge.log" || true), lines left out: $(grep -o 'left out [0-9]*' "$work/bridge.log" | awk '{s+=$3} END {print s+0}')"
grep 'left out' "$work/bridge.log" | head -3 | cut -c1-200 || true
echo "log head:"; head -c 1500 "$work/bridge.log" | cut -c1-200 | head -14
echo "log tail:"; tail -n 4 "$work/bridge.log" | cut -c1-300
