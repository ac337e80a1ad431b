#!/usr/bin/env bash
# Installs the source of mimalloc, the allocator linked into the static Linux
# agents, into .tools/mimalloc-VERSION/ of the project and prints that path.
# It is Debian 12's own source package, fetched with apt through a private
# source list, so apt checks the .dsc against the archive's signed index and
# each file against the .dsc; the machine's own sources stay as they are. The
# version is pinned and both tarballs are checked against their SHA-256 on
# top. musl's allocator takes one lock for every allocation and free, which
# a hundred workers contend for; mimalloc keeps a heap per thread.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

version=2.0.9+ds-2
orig=mimalloc_2.0.9+ds.orig.tar.xz
orig_sha256=cbc9d207ff105ad1f0cb739c378076143a6452b8d0624309cea0abfb040e972b
debian=mimalloc_2.0.9+ds-2.debian.tar.xz
debian_sha256=a805cc9ca126d974276508567530fb5a5a3febda86d9700e73d081c10f130318
home="$top/.tools/mimalloc-$version"

if [ -f "$home/src/static.c" ] && [ "$(cat "$home/.version" 2>/dev/null)" = "$version" ]; then
  echo "$home"
  exit 0
fi
if ! command -v dpkg-source >/dev/null 2>&1; then
  echo "setup_mimalloc: installing dpkg-dev" >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq >&2
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends dpkg-dev xz-utils >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
echo 'deb-src http://deb.debian.org/debian bookworm main' > "$work/sources.list"
apt=(-o Dir::Etc::sourcelist="$work/sources.list" -o Dir::Etc::sourceparts=/nonexistent
     -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
echo "setup_mimalloc: fetching the source of mimalloc $version from bookworm" >&2
apt-get "${apt[@]}" update -qq >&2
(cd "$work/src" && apt-get "${apt[@]}" source --download-only -qq "mimalloc=$version" >&2)
for pair in "$orig $orig_sha256" "$debian $debian_sha256"; do
  set -- $pair
  if ! echo "$2  $work/src/$1" | sha256sum --check --quiet --status; then
    echo "setup_mimalloc: $1 is missing or does not match its pinned SHA-256; refusing it" >&2
    exit 1
  fi
done
# Applies Debian's changes, if the package has any, over the upstream source.
(cd "$work/src" && dpkg-source -x "mimalloc_$version.dsc" unpacked >/dev/null 2>&1) ||
  { echo "setup_mimalloc: dpkg-source could not unpack mimalloc $version" >&2; exit 1; }
[ -f "$work/src/unpacked/src/static.c" ] ||
  { echo "setup_mimalloc: the source has no src/static.c" >&2; exit 1; }
echo "$version" > "$work/src/unpacked/.version"
mkdir -p "$top/.tools"
rm -rf "$home"
mv "$work/src/unpacked" "$home"
echo "$home"
