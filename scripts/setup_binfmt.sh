#!/usr/bin/env bash
# Lets this machine start aarch64 Linux executables as it starts its own:
# registers qemu's user-mode emulator (scripts/setup_qemu.sh) with
# binfmt_misc for aarch64 ELF files, mounting binfmt_misc first where nothing
# has, so a test spawns the aarch64 agent by its path. A registration of
# another emulator (Debian 12's qemu 7.2) is replaced by this one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ "$(uname -m)" = aarch64 ] && exit 0

emulator=$(bash "$here/setup_qemu.sh")
fs=/proc/sys/fs/binfmt_misc
entry=$fs/qemu-aarch64
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

if [ ! -e "$fs/register" ]; then
  "${sudo[@]}" mount -t binfmt_misc binfmt_misc "$fs"
fi
if [ -e "$entry" ]; then
  if grep -qx "interpreter $emulator" "$entry"; then
    head -n 1 "$entry" | grep -qx enabled || echo 1 | "${sudo[@]}" tee "$entry" >/dev/null
    exit 0
  fi
  echo "setup_binfmt: replacing the aarch64 handler ($(sed -n 's/^interpreter //p' "$entry")) with $emulator" >&2
  echo -1 | "${sudo[@]}" tee "$entry" >/dev/null
fi
# The ELF header of an aarch64 executable; F makes the kernel open the
# emulator now, so it serves in every mount namespace and chroot.
magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
echo "setup_binfmt: registering $emulator for aarch64 executables" >&2
printf '%s\n' ":qemu-aarch64:M::$magic:$mask:$emulator:F" | "${sudo[@]}" tee "$fs/register" >/dev/null
