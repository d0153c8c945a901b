#!/usr/bin/env bash
# The container image, run as its users run it (--network host, config.json mounted read-only
# at /config/config.json), inside a private network namespace between camera-sim and
# sample-server on loopback. Skipped (77) without podman or a private network namespace.
#
#   container_test.sh SOURCE_DIR BUILD_DIR [PLATFORM BRIDGE]
#
# PLATFORM (amd64, arm64 or arm/v7) and BRIDGE, a program built for it, test that platform's
# image instead, run under QEMU's user emulation (binfmt_misc; skipped where it is not
# registered); the peers are BUILD_DIR's either way.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
platform=${3:-amd64}
bridge_bin=$(realpath "${4:-$build_dir/vr-qnd}")
case $platform in
  amd64) run_platform=(--arch amd64) emulator="" ;;
  arm64) run_platform=(--arch arm64) emulator=qemu-aarch64 ;;
  arm/v7) run_platform=(--arch arm --variant v7) emulator=qemu-arm ;;
  *) echo "container_test.sh: unknown platform $platform" >&2; exit 2 ;;
esac

command -v podman >/dev/null || { echo "podman is not installed (scripts/install-container-deps)"; exit 77; }
if [[ -n $emulator && ! -e /proc/sys/fs/binfmt_misc/$emulator ]]; then
  echo "$emulator is not registered with binfmt_misc (scripts/test-arm registers it)"
  exit 77
fi
source "$source_dir/scripts/lib.sh"
enter_private_net "$0" "$@"

podman=("$source_dir/scripts/podman")
image=localhost/vr-qnd:ctest-$$
harness_begin container_test
harness_cleanup() {
  "${podman[@]}" rm -f -i "vrqnd-ctest-$$" >/dev/null 2>&1 || true
  "${podman[@]}" rmi -f "$image" >/dev/null 2>&1 || true
}

below() { [[ -n $2 && $2 -lt $1 ]]; }
# The log without its time stamps: what a line says, and from where.
messages() { cut -d' ' -f3- "$1"; }

echo "== image ($platform)"
"$source_dir/scripts/build-image" --arch "$platform" --binary "$bridge_bin" --tag "$image"
size=$("${podman[@]}" image inspect --format '{{.Size}}' "$image")
# 15.4 MB measured with libssl linked for the server link's TLS; a little room above it.
check "image under 16 MB ($size bytes)" below 16000000 "$size"
check "image runs as a non-root user" [ "$("${podman[@]}" image inspect --format '{{.Config.User}}' "$image")" = 65532:65532 ]

echo "== frames through the container"
# Camera: 500 RTP packets a second. Server: "image" 0.5 s and "close" 3.5 s after the bridge
# connects; it exits after 6 s, and the bridge, which takes a lost server link as fatal, ends
# with status 1, and so does its container.
start_peer camera "$build_dir/camera-sim" --user admin --password box \
  --rate 500 --size 1200 --rtcp-every 50 --duration 8
start_peer server "$build_dir/sample-server" --camera-id --image-after 500 --close-after 3500 --duration 6
# "localhost" goes through the image's own name resolution.
bridge_config "$work" server_host=localhost server_keep_alive=1 camera_keep_alive=1 \
  camera_id=boxed-camera camera_password=box
chmod 0644 "$work/config.json"
name=vrqnd-ctest-$$
timeout 60 "${podman[@]}" run --rm "${run_platform[@]}" --name "$name" --network host \
  -v "$work/config.json:/config/config.json:ro" "$image" 2>"$work/bridge.log" &
bridge_pid=$!
# The process inside, seen from here: its user and group ids (real, effective, saved, fs).
uid_line="" gid_line=""
for _ in $(seq 100); do
  pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$name" 2>/dev/null || true)
  if [[ -n $pid && $pid != 0 ]]; then
    uid_line=$(grep '^Uid:' "/proc/$pid/status" || true)
    gid_line=$(grep '^Gid:' "/proc/$pid/status" || true)
    [[ -n $uid_line ]] && break
  fi
  sleep 0.1
done
bridge_status=0
wait "$bridge_pid" || bridge_status=$?
end_peers
echo "-- container (exit status $bridge_status)"; cat "$work/bridge.log"
echo "-- ids inside: $uid_line / $gid_line"

camera_content() { is 0 "$camera_status" && is 0 "$(camera errors)"; }
not_root() { [[ $1 =~ ^[UG]id:[[:space:]]+([0-9]+[[:space:]]+){3}[0-9]+$ ]] && ! grep -Eq '\b0\b' <<<"${1#*:}"; }
nothing_amiss() { is 0 "$(server gaps)" && is 0 "$(server reorders)" && is 0 "$(server corrupt)" && is 0 "$(server stray)"; }

check "the server got the camera id from the mounted config.json" grep -qx 'camera-id: boxed-camera' "$work/server.out"
check "every request to the camera was byte-exact (camera-sim exit status 0, errors=0)" camera_content
check "\"close\" brought a TEARDOWN" is 1 "$(camera teardowns)"
check "frames reached the server" at_least 100 "$(server frames)"
check "frames arrived in order and whole (gaps, reorders, corrupt, stray all 0)" nothing_amiss
check "the process inside is not root (user ids)" not_root "$uid_line"
check "... nor in group root (group ids)" not_root "$gid_line"
check "ready line logged" grep -Eq ' main\.cpp:[0-9]+: \[VR-QND\] Varnel Quindel is running\.\.\.$' "$work/bridge.log"
check "a fatal line ends the container with status 1" is 1 "$bridge_status"
# Whichever notices first, the reader or the writer (a keep-alive), ends the process.
check "... and that line comes last" last_line "$work/bridge.log" \
  ' server\.cpp:[0-9]+: \[VR-QND\] (server data receive error|Failed to emit on event: pin\.)'

echo "== no config.json: the same lines as outside a container"
status_inside=0
timeout 60 "${podman[@]}" run --rm "${run_platform[@]}" --network host "$image" 2>"$work/inside.log" || status_inside=$?
mkdir "$work/outside"
status_outside=0
(cd "$work/outside" && exec timeout 60 "$bridge_bin" 2>"$work/outside.log") || status_outside=$?
echo "-- inside (exit status $status_inside)"; cat "$work/inside.log"
echo "-- outside (exit status $status_outside)"; cat "$work/outside.log"
check "the missing file is logged" grep -Eq ' main\.cpp:[0-9]+: \[VR-QND\] File open error:No such file or directory$' "$work/inside.log"
check "the same lines inside and outside" diff <(messages "$work/inside.log") <(messages "$work/outside.log")
check "status 1 inside ..." is 1 "$status_inside"
check "... as outside" is 1 "$status_outside"

check_summary container
