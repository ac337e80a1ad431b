#!/usr/bin/env bash
# Measures what each set-up layer adds to a bare Debian 12, without a bare
# machine and without installing anything: apt resolves each install against
# a status file that holds only what a minimal Debian 12 image has (the
# packages of priority "required", apt, and what they depend on: what
# debootstrap's minbase variant and the debian:12 container image install).
#   scripts/measure_layers.sh          a Markdown table for docs/setup.md
#   scripts/measure_layers.sh -v       the packages of each layer too
# Each row installs its layer on top of the rows above it, so a package that
# two layers share counts in the first. Sizes are the archive's: download
# (Size) and unpacked (Installed-Size), in MB of 10^6 bytes. Needs apt's
# package lists (apt-get update) and no root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
verbose=${1:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
apt=(apt-get -s -o Debug::NoLocking=1 -o Dir::Cache="$work" -o Dir::State::extended_states="$work/extended_states"
     install --no-install-recommends)

# "Inst NAME (VERSION ..." lines as NAME=VERSION.
installs() { awk '/^Inst /{ v = $3; sub(/^\(/, "", v); print $2 "=" v }'; }

required=$(apt-cache dumpavail | awk '/^Package: /{ p = $2 } /^Priority: required$/{ print p }' | sort -u)
: > "$work/empty"
# usr-is-merged, as the image's /usr is merged (else apt picks usrmerge,
# which brings perl).
# shellcheck disable=SC2086
${apt[@]+"${apt[@]}"} -o Dir::State::status="$work/empty" $required apt usr-is-merged 2>/dev/null | installs > "$work/bare"
# One record per package: the version apt chose, marked as installed.
xargs apt-cache show < "$work/bare" |
  awk 'BEGIN { RS = ""; ORS = "\n\n" } { sub(/\n/, "\nStatus: install ok installed\n"); print }' > "$work/status"

entries() { for layer in "$@"; do sed 's/#.*//' "$here/packages-$layer.txt" | awk 'NF { print $1 }'; done; }
# MB of the archive's Size (bytes) and Installed-Size (KiB) of NAME=VERSION lines.
sizes() {
  [ -s "$1" ] || { echo "0 0"; return; }
  xargs apt-cache show < "$1" |
    awk '/^Size: /{ d += $2 } /^Installed-Size: /{ i += $2 * 1024 } END { printf "%.0f %.0f\n", d / 1e6, i / 1e6 }'
}

echo "bare Debian 12: $(wc -l < "$work/bare") packages"
echo
echo "| layer | adds packages | download MB | installed MB | total packages | total installed MB |"
echo "|---|---|---|---|---|---|"
: > "$work/before"
so_far=()
for layer in run test updater bench clang release; do
  so_far+=("$layer")
  # shellcheck disable=SC2046
  ${apt[@]+"${apt[@]}"} -o Dir::State::status="$work/status" $(entries ${so_far[@]+"${so_far[@]}"}) 2>"$work/err" | installs | sort > "$work/now" ||
    { cat "$work/err" >&2; exit 1; }
  comm -13 "$work/before" "$work/now" > "$work/added"
  read -r download installed < <(sizes "$work/added")
  read -r _ all < <(sizes "$work/now")
  echo "| $layer | $(wc -l < "$work/added") | $download | $installed | $(wc -l < "$work/now") | $all |"
  if [ "$verbose" = -v ]; then
    sed 's/=.*//' "$work/added" | tr '\n' ' ' | fold -s -w 100 | sed 's/^/    /' >&2
    echo >&2
  fi
  mv "$work/now" "$work/before"
done
