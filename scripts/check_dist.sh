#!/usr/bin/env bash
# Checks what `make dist` made before anyone ships it: each Linux agent and
# korvel-session a stripped static executable for its CPU whose C library
# asks for no kernel newer than 3.15 (scripts/dist.mk already fails a link
# that would need NSS or iconv's modules at run time), each macOS one a
# Mach-O executable for its CPU with macOS 13 as its oldest system, every
# one at most 3 MiB, and SHA256SUMS true to them.
set -euo pipefail
dir=${1:-dist}
limit=$((3 * 1024 * 1024))
failed=0
fail() { echo "check_dist: $*" >&2; failed=1; }

declare -A expect=(
  [linux-x86_64]='ELF 64-bit LSB executable, x86-64,.*statically linked.*, stripped'
  [linux-aarch64]='ELF 64-bit LSB executable, ARM aarch64,.*statically linked.*, stripped'
  [macos-arm64]='Mach-O 64-bit arm64 executable'
  [macos-x86_64]='Mach-O 64-bit x86_64 executable'
)
objdump=$(command -v llvm-objdump-14 || command -v llvm-objdump || true)
for artefact in korvel-remote-helper-{linux-x86_64,linux-aarch64,macos-arm64,macos-x86_64} \
                korvel-session-{linux-x86_64,linux-aarch64,macos-arm64,macos-x86_64}; do
  name=${artefact#korvel-remote-helper-}
  name=${name#korvel-session-}
  f="$dir/$artefact"
  [ -f "$f" ] || { fail "$f is missing"; continue; }
  kind=$(file -b "$f")
  [[ $kind =~ ${expect[$name]} ]] || fail "$f: unexpected kind: $kind"
  [[ $name == linux-* && $kind == *interpreter* ]] && fail "$f names a dynamic loader: $kind"
  # The oldest kernel the C library accepts (the ELF note that `file` shows as
  # "for GNU/Linux X.Y.Z"); the agent itself needs 3.15, for renameat2.
  if [[ $name == linux-* ]]; then
    [[ $kind =~ for\ GNU/Linux\ ([0-9]+)\.([0-9]+) ]] || fail "$f: no ABI note: $kind"
    (( BASH_REMATCH[1] * 100 + BASH_REMATCH[2] <= 315 )) || fail "$f: needs a kernel newer than 3.15: $kind"
  fi
  size=$(stat -c %s "$f")
  [ "$size" -le "$limit" ] || fail "$f is $size bytes, over 3 MiB"
  if [[ $name == macos-* && -n $objdump ]]; then
    minos=$("$objdump" --macho --private-headers "$f" | awk '/cmd LC_BUILD_VERSION/ {b=1} b && $1 == "minos" {print $2; exit}')
    [ "$minos" = 13.0 ] || fail "$f: oldest macOS is '$minos', not 13.0"
    # Every Mac has libSystem; anything else would have to ship beside it.
    others=$("$objdump" --macho --dylibs-used "$f" | tail -n +2 | awk '{print $1}' | grep -vx /usr/lib/libSystem.B.dylib || true)
    [ -z "$others" ] || fail "$f links more than libSystem: $others"
  fi
  printf '%-40s %8d bytes  %s\n' "$(basename "$f")" "$size" "$kind"
done
(cd "$dir" && sha256sum --check --quiet SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(wc -l < "$dir/SHA256SUMS")" -eq 8 ] || fail "SHA256SUMS should list the four agents and four korvel-sessions"
exit $failed
