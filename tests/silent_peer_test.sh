#!/usr/bin/env bash
# A peer that vanishes without a FIN or RST, played by iptables dropping its packets: the bridge
# must notice within the bounds its TCP limits promise. Each run is one case, in a network
# namespace of its own holding the bridge, camera-sim and sample-server on 127.0.0.1:
#   server-silent-streaming  the server's port dropped both ways while frames flow:
#                            status 1 with a server-link fatal line within 35 s, the camera's
#                            session torn down before the end
#   server-silent-idle       the same on a link with nothing to send (no frames, no "pin"):
#                            the keep-alive probes end it within 30 s idle + 3 x 10 s
#   server-drops-syn         SYNs to the server's port dropped from the start:
#                            "Fail to connect socket server" and status 1 within 12 s
#   camera-silent-streaming  the camera's port dropped both ways while frames flow: the camera
#                            session ends within 35 s (the stall limit or the TCP limits, whichever
#                            comes first), the bridge runs on
# Usage: silent_peer_test.sh CASE VR-QND CAMERA-SIM SAMPLE-SERVER
# $VRQND_BRIDGE, when set, names the bridge to run instead of VR-QND (another build's, say).
# Exits 77 (skipped) without root, unshare --net or an iptables that works in the namespace.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
source "$(dirname "$0")/../scripts/lib.sh"

skip() {
  echo "skipped: $*"
  exit 77
}

if [[ $# -ne 4 ]]; then
  echo "usage: $0 CASE VR-QND CAMERA-SIM SAMPLE-SERVER" >&2
  exit 2
fi
case_name=$1
bridge_bin=$(realpath "${VRQND_BRIDGE:-$2}")
camera_bin=$(realpath "$3")
server_bin=$(realpath "$4")

if [[ -z ${SILENT_PEER_NETNS:-} ]]; then
  [[ $(id -u) -eq 0 ]] || skip "needs root for unshare --net and iptables"
  command -v unshare >/dev/null || skip "unshare is not installed"
  command -v iptables >/dev/null || skip "iptables is not installed (scripts/install-deps)"
  unshare --net true 2>/dev/null || skip "unshare --net does not work here"
  exec unshare --net env SILENT_PEER_NETNS=1 "$0" "$@"
fi

# --- inside the namespace: nothing but loopback ---------------------------------------------
ip link set lo up
iptables -S >/dev/null 2>&1 || skip "iptables does not work in a network namespace here"

harness_begin silent_peer_test

wait_for() {  # wait_for SECONDS COMMAND...: true once the command succeeds
  local until=$(($(now_ms) + $1 * 1000))
  while ! "${@:2}"; do
    (($(now_ms) < until)) || return 1
    sleep 0.1
  done
}

show_logs() {
  for f in camera.out server.out bridge.log; do
    [[ -f $work/$f ]] && { echo "-- $f"; cat "$work/$f"; }
  done
  return 0
}

fail() {
  echo "FAILED: $*"
  show_logs
  exit 1
}

start_camera() { start_peer camera "$camera_bin" --rate 1000 --size 1400 --duration 100; }
start_server() { start_peer server "$server_bin" --progress --duration 100 "$@"; }  # FLAGS...
start_silent_peer_bridge() {  # start_silent_peer_bridge SERVER-KEEP-ALIVE CAMERA-PORT
  start_bridge "$bridge_bin" server_keep_alive="$1" camera_port="$2" camera_keep_alive=1 camera_id=silent-peer
}

bridge_ready() { grep -q 'Varnel Quindel is running\.\.\.' "$work/bridge.log"; }
frames_flow() { grep -Eq 'total frames=[1-9]' "$work/server.out"; }
running() { kill -0 "$bridge_pid" 2>/dev/null; }

drop_both_ways() {  # on INPUT, where a network that lost the peer would lose its packets
  iptables -A INPUT -p tcp --dport "$1" -j DROP
  iptables -A INPUT -p tcp --sport "$1" -j DROP
}

# Waits at most BOUND seconds from START-MS for the bridge to exit; sets status and elapsed_ms.
await_exit() {  # await_exit BOUND START-MS
  wait_for "$1" eval '! running' || fail "the bridge still runs $1 s later"
  elapsed_ms=$(($(now_ms) - $2))
  status=0
  wait "$bridge_pid" || status=$?
}

expect_exit() {  # expect_exit BOUND-SECONDS LAST-LINE-REGEX
  ((elapsed_ms <= $1 * 1000)) || fail "the bridge exited after ${elapsed_ms} ms, over $1 s"
  [[ $status -eq 1 ]] || fail "exit status $status, not 1"
  tail -n1 "$work/bridge.log" | grep -Eq "$2" || fail "the last line is not /$2/"
  echo "ok: $case_name: status 1 after ${elapsed_ms} ms: $(tail -n1 "$work/bridge.log")"
}

# Stops camera-sim and sets teardowns to the TEARDOWNs it received, from the counts it prints.
stop_camera() {
  kill "$camera_pid"
  wait "$camera_pid" || true
  teardowns=$(grep -o '^camera-sim: connections=.*' "$work/camera.out" | grep -o '\bteardowns=[0-9]*' | cut -d= -f2) || true
}

server_fatal=' server\.cpp:[0-9]+: \[VR-QND\] (server data receive error.*|Failed to emit on event: [a-z-]+\.)$'

case $case_name in
  server-silent-streaming)
    start_camera
    start_server --image-after 200
    start_silent_peer_bridge 60 "$camera_port"
    wait_for 10 bridge_ready || fail "the bridge did not start"
    wait_for 10 frames_flow || fail "no frames reached the server"
    drop_both_ways "$server_port"
    await_exit 35 "$(now_ms)"
    expect_exit 35 "$server_fatal"
    stop_camera
    [[ ${teardowns:-0} -eq 1 ]] || fail "the camera got ${teardowns:-no} TEARDOWN, not 1"
    echo "ok: $case_name: the camera's session was torn down"
    ;;
  server-silent-idle)
    # No "image", no "pin": the link carries nothing but the keep-alive probes.
    start_server --image-after 100000000
    start_silent_peer_bridge 0 9
    wait_for 10 bridge_ready || fail "the bridge did not start"
    drop_both_ways "$server_port"
    await_exit 60 "$(now_ms)"
    expect_exit 60 "$server_fatal"
    ;;
  server-drops-syn)
    start_server
    iptables -A INPUT -p tcp --dport "$server_port" --syn -j DROP
    started=$(now_ms)
    start_silent_peer_bridge 60 9
    await_exit 12 "$started"
    expect_exit 12 ' server\.cpp:[0-9]+: \[VR-QND\] Fail to connect socket server$'
    [[ $(wc -l <"$work/bridge.log") -eq 1 ]] || fail "more than the one fatal line"
    ;;
  camera-silent-streaming)
    start_camera
    start_server --image-after 200
    start_silent_peer_bridge 60 "$camera_port"
    wait_for 10 bridge_ready || fail "the bridge did not start"
    wait_for 10 frames_flow || fail "no frames reached the server"
    drop_both_ways "$camera_port"
    dropped=$(now_ms)
    ended='camera (stream stalled|connection lost):'
    wait_for 35 grep -Eq "$ended" "$work/bridge.log" || fail "the camera session still runs 35 s later"
    elapsed_ms=$(($(now_ms) - dropped))
    running || fail "the bridge ended with the camera session"
    echo "ok: $case_name: camera session ended after ${elapsed_ms} ms: $(grep -E "$ended" "$work/bridge.log")"
    ;;
  *)
    echo "unknown case: $case_name" >&2
    exit 2
    ;;
esac
