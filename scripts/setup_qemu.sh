#!/usr/bin/env bash
# Installs qemu's aarch64 user-mode emulator into .tools/qemu/ of the project
# and prints its path. It comes from Debian's bookworm-backports as the
# package qemu-user (static executables since 8.0), fetched with apt through
# a private source list, so apt checks it against the archive's signed
# index and the machine's own sources stay as they are. Debian 12's own
# qemu 7.2 is not used: its emulation of a fork in a program with many
# threads now and then leaves the child hung before exec, and the agent
# starts git from many threads at once.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
home="$top/.tools/qemu"
oldest=8.0
emulator="$home/usr/bin/qemu-aarch64"

version_of() { "$1" --version 2>/dev/null | sed -n 's/^qemu-aarch64 version \([0-9.]*\).*/\1/p'; }
new_enough() { [ -n "$1" ] && dpkg --compare-versions "$1" ge "$oldest"; }

if [ -x "$emulator" ] && new_enough "$(version_of "$emulator")"; then
  echo "$emulator"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
echo 'deb http://deb.debian.org/debian bookworm-backports main' > "$work/sources.list"
apt=(-o Dir::Etc::sourcelist="$work/sources.list" -o Dir::Etc::sourceparts=/nonexistent
     -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
echo "setup_qemu: fetching qemu-user from bookworm-backports" >&2
apt-get "${apt[@]}" update -qq >&2
(cd "$work" && apt-get "${apt[@]}" download -qq qemu-user >&2)
deb=("$work"/qemu-user_*.deb)
[ -f "${deb[0]}" ] || { echo "setup_qemu: no qemu-user package was fetched" >&2; exit 1; }
mkdir -p "$work/unpacked"
dpkg-deb -x "${deb[0]}" "$work/unpacked"
got=$(version_of "$work/unpacked/usr/bin/qemu-aarch64")
new_enough "$got" || { echo "setup_qemu: qemu-user ${got:-?} is older than $oldest" >&2; exit 1; }
file -b "$work/unpacked/usr/bin/qemu-aarch64" | grep -q 'static' ||
  { echo "setup_qemu: the fetched qemu-aarch64 is not a static executable" >&2; exit 1; }
mkdir -p "$home.new"
mkdir -p "$home.new/usr/bin"
cp "$work/unpacked/usr/bin/qemu-aarch64" "$home.new/usr/bin/"
rm -rf "$home"
mv "$home.new" "$home"
echo "$emulator"
