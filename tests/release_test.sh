#!/usr/bin/env bash
# The release files scripts/release wrote, as a user takes them: SHA256SUMS checks, each archive
# unpacks to one directory with the files it promises, the program in it is stripped and built
# for its target, and `vr-qnd --version` runs from it and prints the version: the ARM ones under
# QEMU's user emulation, the Windows one under Wine (skipped, and said, where Wine is missing).
# Inside a private network namespace, though --version connects nowhere.
#
#   release_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
source "$source_dir/scripts/lib.sh"
enter_private_net "$0" "$@"

harness_begin release_test
version=$(sed -n 's/^project(vr-qnd VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
dist=$source_dir/dist

check "SHA256SUMS lists the four archives" is 4 "$(grep -c "  vr-qnd-$version-" "$dist/SHA256SUMS" || true)"
check "... and each matches" sh -c "cd '$dist' && sha256sum --quiet -c SHA256SUMS"

# linux TARGET MACHINE RUN...: the tarball for TARGET (amd64, arm64, armv7) unpacked; its
# program is an ELF for MACHINE, as readelf names it, and RUN (an emulator, or nothing) runs it.
linux() {
  local target=$1 machine=$2
  shift 2
  local name=vr-qnd-$version-linux-$target dir=$work/$target
  echo "== $name.tar.gz"
  mkdir "$dir"
  tar -xzf "$dist/$name.tar.gz" -C "$dir"
  check "$target: one directory, $name/, with the program, the unit and the README" \
    is "$name/ $name/README.md $name/vr-qnd $name/vr-qnd@.service" \
    "$(cd "$dir" && find . -mindepth 1 | sed 's|^\./||; s|^[^/]*$|&/|' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
  local program=$dir/$name/vr-qnd
  check "$target: the program is executable" test -x "$program"
  check "$target: built for $machine" sh -c "LC_ALL=C readelf -h '$program' | grep -q 'Machine: *$machine'"
  check "$target: stripped (no symbol table)" sh -c "! LC_ALL=C readelf -S '$program' | grep -q '\.symtab'"
  local printed
  printed=$(cd "$dir" && timeout 60 "$@" "$program" --version 2>&1 || true)
  echo "$target: --version printed: $printed"
  check "$target: --version prints \"vr-qnd $version\"" is "vr-qnd $version" "$printed"
}

install_packages qemu-user-static unzip binutils
linux amd64 'Advanced Micro Devices X86-64'
linux arm64 AArch64 qemu-aarch64-static
linux armv7 ARM qemu-arm-static

name=vr-qnd-$version-windows-amd64
echo "== $name.zip"
mkdir "$work/windows"
unzip -q "$dist/$name.zip" -d "$work/windows"
check "windows: one directory, $name/, with the program and the README" \
  is "$name/README.md $name/vr-qnd.exe" "$(cd "$work/windows" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
check "windows: a 64-bit Windows program" sh -c "LC_ALL=C objdump -f '$work/windows/$name/vr-qnd.exe' | grep -q 'file format pei-x86-64'"
if [[ -x /usr/lib/wine/wine64 ]]; then
  # The Windows build's prefix when there is one: a new one takes Wine a minute to make.
  prefix=$source_dir/build-win/wineprefix
  [[ -f $prefix/system.reg ]] || prefix=$work/wineprefix
  export WINEDEBUG=-all WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  printed=$(cd "$work/windows" && timeout 300 /usr/lib/wine/wine64 "$name/vr-qnd.exe" --version 2>/dev/null | tr -d '\r' || true)
  timeout 30 /usr/lib/wine/wineserver -w 2>/dev/null || true
  echo "windows: --version printed: $printed"
  check "windows: --version prints \"vr-qnd $version\" under Wine" is "vr-qnd $version" "$printed"
else
  echo "windows: --version not run: Wine is not installed (scripts/test-windows installs it)"
fi

check_summary release
