#!/usr/bin/env bash
# The bridge between camera-sim and sample-server on ::1, as a user would run them, inside a
# private network namespace with only loopback up; the cameras behave as cameras in the field
# do (media before the PLAY answer, a nonce that expires, Content-Base without its scheme).
# Skipped (77) without a private network namespace or IPv6 loopback.
#
#   ipv6_peers_test.sh BUILD_DIR
#
# $VRQND_BRIDGE, when set, names the bridge to run instead of BUILD_DIR's (another build's, say).
set -euo pipefail
build_dir=$(cd "$1" && pwd)
bridge_bin=$(realpath "${VRQND_BRIDGE:-$build_dir/vr-qnd}")

source "$(dirname "$0")/../scripts/lib.sh"
enter_private_net "$0" "$@"
ip -6 addr show dev lo | grep -q '::1/128' || { echo "no IPv6 loopback here"; exit 77; }

harness_begin ipv6_peers_test
absent() { ! grep -q "$1" "$2"; }

# run NAME CAMERA-SIM-FLAGS...: camera, server and bridge on ::1; "image" 0.5 s and "close"
# 3.8 s after the bridge connects, keep-alives every second.
run() {
  local name=$1 dir="$work/$1"
  shift
  mkdir "$dir"
  echo "== $name"
  "$build_dir/camera-sim" --host ::1 --port-file "$dir/camera.port" --rate 300 --rtcp-every 50 \
    --print-requests --duration 7 "$@" >"$dir/camera.out" 2>&1 &
  local camera_pid=$!
  "$build_dir/sample-server" --host ::1 --port-file "$dir/server.port" --image-after 500 \
    --close-after 3800 --duration 5 >"$dir/server.out" 2>&1 &
  local server_pid=$!
  pids=("$camera_pid" "$server_pid")
  wait_for_file "$dir/camera.port"
  wait_for_file "$dir/server.port"
  bridge_config "$dir" server_host=::1 server_port="$(cat "$dir/server.port")" \
    camera_host=::1 camera_port="$(cat "$dir/camera.port")" server_keep_alive=1 camera_keep_alive=1 \
    camera_id=v6-camera
  # The server's exit ends the bridge (a lost server link is fatal).
  (cd "$dir" && exec timeout 30 "$bridge_bin" 2>"$dir/bridge.log") || true
  wait "$server_pid" || true
  camera_status=0
  wait "$camera_pid" || camera_status=$?
  pids=()
  echo "-- camera-sim"; grep -v '^request:' "$dir/camera.out"
  echo "-- sample-server"; cat "$dir/server.out"
  echo "-- bridge"; cat "$dir/bridge.log"
  camera_summary=$(grep '^camera-sim:' "$dir/camera.out" | tr '\n' ' ' || true)
  server_summary=$(grep '^sample-server:' "$dir/server.out" || true)
  port=$(cat "$dir/camera.port")
}
camera() { field "$camera_summary" "$1"; }
server() { field "$server_summary" "$1"; }
in_order() { is 0 "$(server gaps)" && is 0 "$(server reorders)" && is 0 "$(server corrupt)"; }

run original --early-media before-play --early-frames 4 --nonce-uses 2
check "original: every request byte-exact, [::1] in each URI (exit status 0, errors=0)" \
  is 0 "$camera_status"
check "original: the first request names rtsp://[::1]:port" \
  grep -qxF "request: OPTIONS rtsp://[::1]:$port RTSP/1.0\\r\\nCSeq: 1\\r\\nUser-Agent: Corvik.VR-PX\\r\\n\\r\\n" \
  "$work/original/camera.out"
check "original: the sender report and 4 frames before the PLAY answer" is 5 "$(camera early-frames)"
check "original: \"close\" brought a TEARDOWN" is 1 "$(camera teardowns)"
check "original: frames reached the server in order and whole" in_order
check "original: ... and many of them" at_least 300 "$(server frames)"
check "original: no PLAY failed" absent "PLAY failed" "$work/original/bridge.log"

run standards --standards --content-base without-scheme \
  --track-control 'trackID=1?transportmode=unicast&profile=Profile_1' --nonce-uses 4 --no-stale-on-expiry
check "standards: every request where the camera expects it (exit status 0, errors=0)" is 0 "$camera_status"
check "standards: SETUP below the scheme-less base, read as rtsp://" grep -qF \
  "request: SETUP rtsp://[::1]:$port/cam/realmonitor?channel=1&subtype=0/trackID=1?transportmode=unicast&profile=Profile_1 RTSP/1.0" \
  "$work/standards/camera.out"
check "standards: a nonce expired and the bridge went on" at_least 1 "$(camera expiries)"
check "standards: \"close\" brought a TEARDOWN" is 1 "$(camera teardowns)"
check "standards: frames reached the server in order and whole" in_order
check "standards: ... and many of them" at_least 300 "$(server frames)"

check_summary "ipv6 peers"
