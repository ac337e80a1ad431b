#!/usr/bin/env bash
# Lets this machine start aarch64 Linux executables as it starts its own:
# registers qemu's user-mode emulator with binfmt_misc for aarch64 ELF files
# (mounting binfmt_misc first where nothing has), so a test can spawn the
# aarch64 agent by its path. Needs qemu-user-static (scripts/packages.txt).
set -euo pipefail
[ "$(uname -m)" = aarch64 ] && exit 0

fs=/proc/sys/fs/binfmt_misc
entry=$fs/qemu-aarch64
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

if [ ! -e "$fs/register" ]; then
  "${sudo[@]}" mount -t binfmt_misc binfmt_misc "$fs"
fi
if [ -e "$entry" ]; then
  head -n 1 "$entry" | grep -qx enabled || echo 1 | "${sudo[@]}" tee "$entry" >/dev/null
  exit 0
fi
# Debian's own rule, as its systemd-binfmt would load it at boot; F makes
# the kernel open the emulator now, so it serves in every mount namespace.
rule=/usr/lib/binfmt.d/qemu-aarch64.conf
if [ -r "$rule" ]; then
  line=$(grep -v '^#' "$rule" | head -n 1)
else
  line=':qemu-aarch64:M::\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F'
fi
echo "setup_binfmt: registering qemu-aarch64 with binfmt_misc" >&2
printf '%s\n' "$line" | "${sudo[@]}" tee "$fs/register" >/dev/null
