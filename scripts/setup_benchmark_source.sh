#!/usr/bin/env bash
# Unpacks the source of Google Benchmark, as Debian 12 packages it, into
# .tools/src/ of the project, for the macOS check (scripts/check_macos.mk),
# which builds it for each Mac target. Debian ships the library only for its
# own systems. The source package comes through apt-get source from Debian's
# archive, pinned by version, its upstream tarball checked against its
# SHA-256 before it is unpacked. Prints the path of the source tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/unpack_pinned.sh"

version=1.7.1
debian_version=$version-1
sha256=6430e4092653380d9dc4ccb45a1e2dc9259d581f4866dc0759713126056bc1d7
home="$top/.tools/src/benchmark-$version"

if [ -f "$home/.complete" ]; then
  echo "$home"
  exit 0
fi

# apt-get reads a source index of its own, beside the system's lists, so the
# machine's apt configuration stays as it is.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/download"
echo 'deb-src http://deb.debian.org/debian bookworm main' > "$work/sources.list"
apt=(apt-get -qq -o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
     -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User="$(id -un)")
[ "$(id -u)" -eq 0 ] || apt+=(-o Debug::NoLocking=1)
echo "setup_benchmark_source: fetching benchmark $debian_version (Debian source package)" >&2
"${apt[@]}" update >&2
(cd "$work/download" && "${apt[@]}" source --download-only "benchmark=$debian_version" >&2)
tarball="$work/download/benchmark_$version.orig.tar.gz"
[ -f "$tarball" ] || { echo "setup_benchmark_source: apt-get source produced no $tarball" >&2; exit 1; }
unpack_pinned setup_benchmark_source "$tarball" "$sha256" "$work/unpacked"
touch "$work/unpacked/.complete"
mkdir -p "$top/.tools/src"
rm -rf "$home"
mv "$work/unpacked" "$home"
echo "$home"
