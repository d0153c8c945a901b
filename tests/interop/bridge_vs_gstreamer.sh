#!/usr/bin/env bash
# The bridge between GStreamer's RTSP server (digest login, H.264 test video, interleaved TCP) and
# the sample server, all on 127.0.0.1; then checks that what reached the server is an unbroken
# RTP sequence that decodes to pictures.
#
#   tests/interop/bridge_vs_gstreamer.sh [BUILD_DIR] [SECONDS] [rtsp|rtsps]
#
# BUILD_DIR holds vr-qnd and sample-server (default build/); SECONDS is how long frames flow
# (default 10). With rtsps the camera serves RTSP over TLS with a self-signed certificate made
# here, which the bridge pins by the fingerprint openssl prints for it, as a user would.
# Needs scripts/install-interop-deps. Exits 0 when the check passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-10}
scheme=${3:-rtsp}
[[ $scheme == rtsp || $scheme == rtsps ]] || { echo "interop: unknown scheme $scheme" >&2; exit 2; }
source "$root/scripts/lib.sh"
harness_begin interop

# The camera: the bridge asks for /cam/realmonitor?channel=1&subtype=0; the server matches the
# path and answers Content-Base rtsp://127.0.0.1:PORT/cam/realmonitor/ and a=control:stream=0.
# exec: started in the background, the process to end is the server itself.
gst_rtsp_server() { exec /usr/bin/python3 "$root/tests/interop/gst_rtsp_server.py" "$@"; }
tls_args=()
if [[ $scheme == rtsps ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=interop-camera -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/camera.key" -out "$work/camera.pem" 2>/dev/null
  tls_args=(--tls-cert "$work/camera.pem" --tls-key "$work/camera.key")
fi
start_peer camera gst_rtsp_server --mount /cam/realmonitor --user admin --password interop \
  --session-timeout 6 --duration $((seconds + 8)) "${tls_args[@]}"
start_peer server "$build/sample-server" --image-after 500 \
  --close-after $((seconds * 1000 + 500)) --duration $((seconds + 3)) --dump "$work/rtp.bin"
bridge_args=(server_keep_alive=5 camera_keep_alive=3 camera_id=interop camera_password=interop)
if [[ $scheme == rtsps ]]; then
  # The whole line openssl prints ("sha256 Fingerprint=AB:CD:..."), pasted as it is.
  bridge_args+=("camera_url=rtsps://127.0.0.1:$camera_port/cam/realmonitor?channel=1&subtype=0"
    "camera_tls_fingerprint=$(openssl x509 -in "$work/camera.pem" -noout -fingerprint -sha256)")
fi
start_bridge "$build/vr-qnd" "${bridge_args[@]}"

# "close" goes at SECONDS + 0.5 s; stop the bridge a moment later, before the server exits.
sleep $((seconds + 1))
status=0
if ! kill -0 "$bridge_pid" 2>/dev/null; then
  echo "interop: the bridge ended early"
  status=1
fi
kill "$bridge_pid" 2>/dev/null || true
wait "$server_pid" || true

/usr/bin/python3 "$root/tests/interop/check_h264.py" "$work/rtp.bin" --min-pictures $((seconds * 10)) || status=1
grep -q "gaps=0 reorders=0" "$work/server.out" || status=1
if ((status != 0)); then
  echo "== sample-server"; cat "$work/server.out"
  echo "== bridge log"; cat "$work/bridge.log"
  echo "== gst-rtsp-server"; cat "$work/camera.out"
else
  grep "^sample-server:" "$work/server.out"
fi
exit $status
