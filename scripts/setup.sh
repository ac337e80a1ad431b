#!/usr/bin/env bash
# Installs what the build needs and is missing, and only that: on Debian the
# packages of scripts/packages.txt (apt-get update runs first only when
# something has to be installed), on macOS the Homebrew formulae of
# scripts/formulae.txt, or, without Homebrew, says which to install.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()

if [ "$(uname -s)" = Darwin ]; then
  formulae=()
  while read -r formula; do
    formula=${formula%%#*}; formula=${formula//[[:space:]]/}
    [ -n "$formula" ] && formulae+=("$formula")
  done < "$here/formulae.txt"
  if ! xcode-select -p >/dev/null 2>&1; then
    echo "setup: Xcode's command line tools are missing; install them with: xcode-select --install" >&2
    exit 1
  fi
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

while read -r pkg; do
  pkg=${pkg%%#*}; pkg=${pkg//[[:space:]]/}
  [ -n "$pkg" ] || continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done < "$here/packages.txt"
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: installing ${missing[*]-}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
${sudo[@]+"${sudo[@]}"} apt-get update -qq
${sudo[@]+"${sudo[@]}"} apt-get install -y -qq --no-install-recommends ${missing[@]+"${missing[@]}"}
