#!/usr/bin/env bash
# Installs what the named set-up layers need and is missing, and only that:
#   scripts/setup.sh LAYER...   (run, test, updater, bench, clang, release)
# On Debian the packages of scripts/packages-LAYER.txt (apt-get update runs
# first only when something has to be installed), on macOS the Homebrew
# formulae of scripts/formulae-LAYER.txt where the layer has such a list, or,
# without Homebrew, says which to install. The Makefile names each target's
# layers; docs/setup.md says what each one brings. Written for macOS's bash
# 3.2 too: no mapfile, and every array expanded whole is guarded against
# being empty (scripts/check_bash32.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
layers=(run test updater bench clang release)
if [ $# -eq 0 ]; then
  echo "usage: scripts/setup.sh LAYER... (layers: ${layers[*]-})" >&2
  exit 2
fi
for layer in "$@"; do
  if [[ " ${layers[*]-} " != *" $layer "* ]]; then
    echo "setup: no layer \"$layer\" (layers: ${layers[*]-})" >&2
    exit 2
  fi
done

# The entries of the given lists, comments and blanks left out, each once.
# An entry is a name, and may name a command after it: found on the search
# path, that command stands for the package (npm, which some machines have
# from elsewhere).
read_lists() {
  local kind=$1 layer name command
  shift
  for layer in "$@"; do
    [ -f "$here/$kind-$layer.txt" ] || continue
    while read -r name command; do
      name=${name%%#*}
      [[ $command == \#* ]] && command=
      if [ -n "$name" ]; then echo "$name ${command%%[[:space:]]*}"; fi
    done < "$here/$kind-$layer.txt"
  done | awk '!seen[$1]++'
}
missing=()

if [ "$(uname -s)" = Darwin ]; then
  formulae=()
  while read -r formula _; do
    formulae+=("$formula")
  done < <(read_lists formulae "$@")
  if ! xcode-select -p >/dev/null 2>&1; then
    echo "setup: Xcode's command line tools are missing; install them with: xcode-select --install" >&2
    exit 1
  fi
  [ ${#formulae[@]} -eq 0 ] && exit 0
  if ! command -v brew >/dev/null 2>&1; then
    echo "setup: Homebrew is missing (https://brew.sh); then install: brew install ${formulae[*]-}" >&2
    exit 1
  fi
  installed=$(brew list --formula -1)
  for formula in ${formulae[@]+"${formulae[@]}"}; do
    grep -qx "$formula" <<< "$installed" || missing+=("$formula")
  done
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "setup: installing ${missing[*]-}"
  brew install ${missing[@]+"${missing[@]}"}
  exit 0
fi

while read -r pkg command; do
  [ -n "$command" ] && command -v "$command" >/dev/null 2>&1 && continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done < <(read_lists packages "$@")
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: installing ${missing[*]-}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# The tests start an sshd of their own on 127.0.0.1; installing the package
# must not start the system's sshd, now or at the next boot. Debian's ssh
# service and socket units and its init script all stay down while this
# file exists.
if [[ " ${missing[*]-} " == *" openssh-server "* && ! -e /etc/ssh/sshd_not_to_be_run ]]; then
  ${sudo[@]+"${sudo[@]}"} mkdir -p /etc/ssh
  echo "Written by korvel's scripts/setup.sh: the tests run an sshd of their own; remove this file to run the system's sshd." |
    ${sudo[@]+"${sudo[@]}"} tee /etc/ssh/sshd_not_to_be_run >/dev/null
  echo "setup: /etc/ssh/sshd_not_to_be_run keeps the system's sshd from starting; remove it to run one"
fi
apt=(${sudo[@]+"${sudo[@]}"} env DEBIAN_FRONTEND=noninteractive apt-get -qq)
${apt[@]+"${apt[@]}"} update
${apt[@]+"${apt[@]}"} install -y --no-install-recommends ${missing[@]+"${missing[@]}"}
