# Sourced by the scripts and the shell tests: installing missing Debian packages, and the
# harness that runs the loopback peers and the bridge between them (a work directory, every
# process ended and the directory removed on exit, port files, the bridge's config.json).

# install_packages PACKAGE...: installs those not installed yet; goes to the package archive
# only when something is missing.
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]} > 0)) || return 0
  local sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  # Another install running on the machine holds dpkg's lock: wait for it rather than fail.
  local wait=(-o DPkg::Lock::Timeout=900)
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait[@]}" update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait[@]}" install -y --no-install-recommends "${missing[@]}"
}

# enter_private_net "$0" "$@": runs the calling script again inside a private network namespace
# with only loopback up, where the built-in LAN defaults reach nothing; exits 77 (skipped) where
# no such namespace can be made. Returns at once inside it.
enter_private_net() {
  [[ -z ${VRQND_IN_PRIVATE_NET:-} ]] || return 0
  unshare --net true 2>/dev/null || { echo "no private network namespace here"; exit 77; }
  exec env VRQND_IN_PRIVATE_NET=1 unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
}

# use_build: $build, the directory holding vr-qnd, camera-sim and sample-server: $BUILD_DIR
# (default build/, relative to the repository); the repository's build, made first, if one of
# them is missing there.
use_build() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${BUILD_DIR:-build}
  case "$build" in /*) ;; *) build="$root/$build" ;; esac
  if [[ ! -x $build/vr-qnd || ! -x $build/camera-sim || ! -x $build/sample-server ]]; then
    "$root/scripts/install-deps"
    "$root/scripts/build" >/dev/null
    build="$root/build"
  fi
}

# harness_begin NAME: $work, a fresh directory, and $pids, the processes to end on exit. NAME
# starts the messages. A script with more to undo defines harness_cleanup, run before the
# directory goes.
harness_begin() {
  harness_name=$1
  work=$(mktemp -d)
  pids=()
  trap harness_end EXIT
}

harness_end() {
  local pid
  # A stopped peer ends only once continued.
  for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null && kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if declare -F harness_cleanup >/dev/null; then harness_cleanup || true; fi
  rm -rf "$work"
}

# wait_for_file PATH: until the file has content (10 s at most).
wait_for_file() {
  local _
  for _ in $(seq 100); do [[ -s "$1" ]] && return 0; sleep 0.1; done
  echo "$harness_name: $1 did not appear" >&2
  exit 1
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# start_peer NAME PROGRAM ARGS...: PROGRAM --port 0 --port-file ... ARGS in the background (a
# --port in ARGS wins), its output added to $work/NAME.out; once it listens, ${NAME}_port holds
# its port and ${NAME}_pid its id.
start_peer() {
  local name=$1 program=$2
  shift 2
  rm -f "$work/$name.port"
  "$program" --port 0 --port-file "$work/$name.port" "$@" >>"$work/$name.out" 2>&1 &
  pids+=($!)
  printf -v "${name}_pid" '%s' "$!"
  wait_for_file "$work/$name.port"
  printf -v "${name}_port" '%s' "$(cat "$work/$name.port")"
}

# bridge_config DIR [KEY=VALUE]...: DIR/config.json for the peers started as "camera" and
# "server" on 127.0.0.1; each KEY=VALUE replaces a field (ports and keep-alives are numbers),
# or adds one after them (true and false stay switches, anything else is text).
bridge_config() {
  local dir=$1
  shift
  local -A field=(
    [server_host]=127.0.0.1 [server_port]=${server_port:-0}
    [camera_host]=127.0.0.1 [camera_port]=${camera_port:-0}
    [server_keep_alive]=60 [camera_keep_alive]=60
    [camera_id]=cam [camera_user]=admin [camera_password]=secret
  )
  local keys=(server_host server_port camera_host camera_port server_keep_alive camera_keep_alive
    camera_id camera_user camera_password)
  local pair key
  local -A added=()
  for pair in "$@"; do
    key=${pair%%=*}
    [[ -v "field[$key]" ]] || { keys+=("$key") && added[$key]=1; }
    field[$key]=${pair#*=}
  done
  local lines=() value
  for key in "${keys[@]}"; do
    value=${field[$key]}
    if [[ -v "added[$key]" && ($value == true || $value == false) ]]; then
      :
    elif [[ $key != *_port && $key != *_keep_alive ]]; then
      value="\"$value\""
    fi
    lines+=("  \"$key\": $value")
  done
  mkdir -p "$dir"
  # One field a line, so a check can look at each host on its own.
  (IFS=$'\n'; printf '{\n%s\n}\n' "$(sed '$!s/$/,/' <<<"${lines[*]}")") >"$dir/config.json"
}

# start_bridge PROGRAM [KEY=VALUE]...: the bridge in the background in $work/bridge, with a
# config.json as bridge_config makes it, its log in $work/bridge.log; $bridge_pid is its id.
start_bridge() {
  local program=$1
  shift
  bridge_config "$work/bridge" "$@"
  (cd "$work/bridge" && exec "$program" 2>"$work/bridge.log") &
  bridge_pid=$!
  pids+=("$bridge_pid")
}

# end_peers: waits for the peers started as "server" and "camera" to end, shows what they
# wrote, and reads their summary lines: $camera_status, and `server NAME` / `camera NAME` give
# a field of each.
end_peers() {
  wait "$server_pid" || true
  camera_status=0
  wait "$camera_pid" || camera_status=$?
  pids=()
  echo "-- camera-sim"; cat "$work/camera.out"
  echo "-- sample-server"; cat "$work/server.out"
  server_summary=$(grep '^sample-server:' "$work/server.out" || true)
  camera_summary=$(grep '^camera-sim:' "$work/camera.out" || true)
}
server() { field "$server_summary" "$1"; }
camera() { field "$camera_summary" "$1"; }

# check NAME COMMAND...: one named expectation; check_summary reports them and fails if any did.
checks_passed=0
checks_failed=0
check() {
  if "${@:2}"; then
    echo "ok: $1"
    checks_passed=$((checks_passed + 1))
  else
    echo "FAILED: $1"
    checks_failed=$((checks_failed + 1))
  fi
}
check_summary() {
  echo
  echo "$1: $checks_passed passed, $checks_failed failed"
  ((checks_failed == 0))
}

# Reading the peers' summary lines: field LINE NAME gives NAME=N's N.
field() { grep -o "\b$2=[0-9]*" <<<"$1" | head -1 | cut -d= -f2; }
is() { [[ -n $2 && $2 == "$1" ]]; }
at_least() { [[ -n $2 && $2 -ge $1 ]]; }
positive() { [[ -n $1 && $1 -gt 0 ]]; }
last_line() { tail -n1 "$1" | grep -Eq "$2"; }

# install_arm_packages arm64|armhf: what a cross build for that Debian architecture and its
# tests under emulation need: the cross compiler, QEMU user emulation, and the target's
# libraries through dpkg multiarch (the header-only libraries serve every target). Multiarch
# wants one version of a library on both architectures, so this may move the host's copies to
# the archive's current point release.
install_arm_packages() {
  local arch=$1 triple
  case $arch in
    arm64) triple=aarch64-linux-gnu ;;
    armhf) triple=arm-linux-gnueabihf ;;
    *) echo "install_arm_packages: unknown architecture $arch" >&2; return 2 ;;
  esac
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    local sudo=""
    if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
    $sudo dpkg --add-architecture "$arch"
  fi
  install_packages cmake make "g++-$triple" "binutils-$triple" qemu-user-static binfmt-support \
    libasio-dev nlohmann-json3-dev \
    "libc6:$arch" "libstdc++6:$arch" "libssl-dev:$arch" "libfmt-dev:$arch" "libsystemd-dev:$arch" \
    "libgtest-dev:$arch" "libgmock-dev:$arch" "libbenchmark-dev:$arch"
}

# register_qemu_binfmt NAME...: QEMU's user emulation (qemu-aarch64, qemu-arm) registered with
# the kernel's binfmt_misc from qemu-user-static's binfmt.d files, so programs of those
# architectures start as native ones do (the image engines' ARM containers need it; the entries
# open the emulator once, so it serves inside containers too). Returns 1 where binfmt_misc
# cannot be mounted or written.
register_qemu_binfmt() {
  local dir=/proc/sys/fs/binfmt_misc name
  if [[ ! -e $dir/register ]]; then
    mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null || return 1
  fi
  for name in "$@"; do
    [[ -e $dir/$name ]] && continue
    grep -v '^#' "/usr/lib/binfmt.d/$name.conf" >"$dir/register" 2>/dev/null || return 1
  done
}
