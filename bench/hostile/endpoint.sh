#!/usr/bin/env bash
# usage: endpoint.sh BUILD_DIR PROBES ATTACK... (see attack.py): the bridge between camera-sim and
# sample-server with its endpoint on 127.0.0.1, under the attack; PROBES probes of /healthz, curl -m2,
# one a second; prints how many were answered and what the server received. Loopback only.
set -euo pipefail
build=$(cd "$1" && pwd); shift
probes=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib.sh"
harness_begin endpoint
start_peer camera "$build/camera-sim" --rate 500 --size 1400 --duration $((probes + 40))
start_peer server "$build/sample-server" --image-after 200 --duration $((probes + 30))
mport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start_bridge "$build/vr-qnd" metrics_port="$mport"
sleep 2
python3 "$here"/attack.py "$mport" $((probes + 5)) "$@" > "$work/attack.out" 2>&1 &
pids+=($!)
sleep 1
ok=0
for i in $(seq "$probes"); do
  if curl -s -m2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$mport/healthz" | grep -q 200; then ok=$((ok + 1)); fi
  sleep 1
done
echo "attack $*: $ok of $probes probes answered"
wait "$server_pid" || true
echo "server: $(tail -n1 "$work/server.out")"
