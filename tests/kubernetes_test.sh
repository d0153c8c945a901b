#!/usr/bin/env bash
# deploy/kubernetes.yaml run with `podman kube play` on the image scripts/build-image makes,
# inside a private network namespace (the pod on its host network, which is only loopback there)
# between camera-sim and sample-server: the pod streams, answers its liveness probe, exposes its
# metrics, and stopping it ends the bridge in order (TEARDOWN seen by the camera, status 0).
# Podman 4.3's `kube down` kills the pod's containers at once (status 137, no grace period), so
# the pod is stopped first as a cluster stops it: SIGTERM, then terminationGracePeriodSeconds.
# Skipped (77) without podman, python3 or a private network namespace.
#
#   kubernetes_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)

command -v podman >/dev/null || { echo "podman is not installed (scripts/install-container-deps)"; exit 77; }
command -v python3 >/dev/null || { echo "python3 is not installed"; exit 77; }
source "$source_dir/scripts/lib.sh"
enter_private_net "$0" "$@"

podman=("$source_dir/scripts/podman")
manifest=$source_dir/deploy/kubernetes.yaml
image=localhost/vr-qnd:ktest-$$
harness_begin kubernetes_test
name=$(sed -n 's/^  name: \(vr-qnd-[a-z0-9-]*\)$/\1/p' "$manifest" | head -1)
harness_cleanup() {
  timeout 60 "${podman[@]}" kube down "$work/deployment.yaml" >/dev/null 2>&1 || true
  "${podman[@]}" secret rm "$name" >/dev/null 2>&1 || true
  "${podman[@]}" volume rm -f "$name" >/dev/null 2>&1 || true
  "${podman[@]}" rmi -f "$image" >/dev/null 2>&1 || true
}

# One request as the kubelet's httpGet probe and a scraper make it; the answer, whole.
http_get() {
  local answer
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUser-Agent: kube-probe/1.29\r\n\r\n' "$2" "$1" >&3
  answer=$(timeout 10 cat <&3) || true
  exec 3<&-
  printf '%s' "$answer"
}
# A series' value in a /metrics answer.
sample() { grep -E "^$1 " <<<"$2" | awk '{print $2}'; }

echo "== image"
"$source_dir/scripts/build-image" --binary "$build_dir/vr-qnd" --tag "$image"

echo "== peers"
# The camera streams 400 RTP packets a second; the server sends "image" 0.5 s after the bridge
# connects and never "close": only the pod's stop ends the session.
start_peer camera "$build_dir/camera-sim" --user admin --password pod-secret --rate 400 --size 1200 \
  --duration 15
start_peer server "$build_dir/sample-server" --camera-id --image-after 500 --duration 15

echo "== the manifest, pointed at the peers and the test image"
# The Secret's config.json with the peers' addresses; metrics_host and metrics_port as shipped.
python3 - "$manifest" "$work" "$camera_port" "$server_port" "$image" <<'PY'
import json, re, sys
manifest, work, camera_port, server_port, image = sys.argv[1:]
text = open(manifest).read()
secret, deployment = text.split("\n---\n", 1)
block = re.search(r"^  config\.json: \|\n((?:    .*\n)+)", secret + "\n", re.M).group(1)
config = json.loads("".join(line[4:] + "\n" for line in block.splitlines()))
config.update(server_host="127.0.0.1", server_port=int(server_port), camera_host="127.0.0.1",
              camera_port=int(camera_port), camera_password="pod-secret", server_keep_alive=1,
              camera_keep_alive=5)
open(f"{work}/config.json", "w").write(json.dumps(config))
print(f"metrics {config['metrics_host']}:{config['metrics_port']}, camera_id {config['camera_id']}")
name = re.search(r"^  name: (\S+)$", secret, re.M).group(1)
# Podman 4.3 plays a Secret document without error but mounts none of its stringData, and its
# data values undecoded: the secret goes in as podman reads it back, from the same config.json.
json.dump({"apiVersion": "v1", "kind": "Secret", "metadata": {"name": name},
           "data": {"config.json": json.dumps(config)}}, open(f"{work}/secret.json", "w"))
deployment = deployment.replace(re.search(r"^ +image: (\S+)$", deployment, re.M).group(1), image)
# The pod on the host's network, which is this namespace's loopback.
deployment = re.sub(r"^    spec:\n", "    spec:\n      hostNetwork: true\n", deployment, count=1, flags=re.M)
open(f"{work}/deployment.yaml", "w").write(deployment)
PY
metrics_port=$(jq -r .metrics_port "$work/config.json")
camera_id=$(jq -r .camera_id "$work/config.json")
"${podman[@]}" secret create "$name" "$work/secret.json" >/dev/null

echo "== podman kube play"
timeout 120 "${podman[@]}" kube play "$work/deployment.yaml"
container=$("${podman[@]}" ps --format '{{.Names}}' | grep -- "-$(sed -n 's/^ *- name: \(vr-qnd\)$/\1/p' "$work/deployment.yaml")$" | head -1)
echo "container $container"
"${podman[@]}" logs -f "$container" 2>"$work/bridge.log" >/dev/null &
pids+=($!)
logs_pid=$!
pod=$("${podman[@]}" ps --pod --format '{{.PodName}}' --filter "name=^$container$")

# Streaming: the pod's own counters pass 200 frames.
label="{camera_id=\"$camera_id\"}"
metrics="" frames=0
for _ in $(seq 150); do
  metrics=$(http_get "$metrics_port" /metrics || true)
  frames=$(sample "vrqnd_frames_forwarded_total$label" "$metrics")
  [[ -n $frames && $frames -ge 200 ]] && break
  sleep 0.1
done
health=$(http_get "$metrics_port" /healthz || true)
# What the bridge in the pod costs while it streams, beside the manifest's requests.
bridge_pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$container")
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$bridge_pid/status")
cpu_ticks=$(awk '{print $14 + $15}' "/proc/$bridge_pid/stat")
echo "bridge in the pod: peak resident ${peak_kib} KiB, CPU $cpu_ticks ticks of 1/$(getconf CLK_TCK) s for $frames frames"
echo "-- /healthz"; echo "$health"
echo "-- /metrics"; echo "$metrics"

echo "== podman pod stop, then podman kube down"
stop_started=$(now_ms)
timeout 60 "${podman[@]}" pod stop "$pod"
stop_ms=$(($(now_ms) - stop_started))
exit_status=$("${podman[@]}" inspect --format '{{.State.ExitCode}}' "$container")
wait "$logs_pid" || true
timeout 60 "${podman[@]}" kube down "$work/deployment.yaml"
echo "pod stop took ${stop_ms} ms; the bridge's exit status: $exit_status"
end_peers
echo "-- pod log"; cat "$work/bridge.log"

in_order() { is 0 "$(server gaps)" && is 0 "$(server reorders)" && is 0 "$(server corrupt)"; }
status_line() { head -n1 <<<"$1" | tr -d '\r'; }

check "the pod streams: its counter passed 200 frames" at_least 200 "$frames"
check "... which reached the server in order" in_order
check "... from the camera_id of the Secret's config.json" grep -qx "camera-id: $camera_id" "$work/server.out"
check "the liveness probe's GET /healthz answers 200" is "HTTP/1.1 200 OK" "$(status_line "$health")"
check "/metrics says the session is up and forwarding" \
  is "1 1" "$(sample "vrqnd_camera_session_up$label" "$metrics") $(sample "vrqnd_forwarding$label" "$metrics")"
check "/metrics names the version" grep -q "^vrqnd_info{camera_id=\"$camera_id\",version=\"[0-9.]*\"} 1$" <<<"$metrics"
check "/metrics holds no password" bash -c '! grep -q pod-secret <<<"$1"' _ "$metrics"
check "its peak resident memory ($peak_kib KiB) is within the memory request (16Mi)" at_least "$peak_kib" 16384
check "stopping the pod: the camera saw the TEARDOWN" is 1 "$(camera teardowns)"
check "... and every request was as expected (camera-sim status 0, errors=0)" \
  is "0 0" "$camera_status $(camera errors)"
check "... the bridge said why it stopped, last" last_line "$work/bridge.log" ' main\.cpp:[0-9]+: \[VR-QND\] stopping on SIGTERM$'
check "... and exited with status 0" is 0 "$exit_status"

check_summary kubernetes
