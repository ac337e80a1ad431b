#!/usr/bin/env bash
# Finds, in every shell script a Mac runs, what macOS's own bash (3.2, which
# `#!/usr/bin/env bash` finds unless Homebrew's comes first) cannot run under
# `set -u`: before bash 4.4 an array expanded whole, as in "${a[@]}" or
# ${a[*]}, stops the script with "unbound variable" when the array is empty.
# Written ${a[@]+"${a[@]}"} (or ${a[*]-} inside a text) it expands to
# nothing instead. Lines that are only a comment are not looked at.
#   check_bash32.sh [SCRIPT...]   without arguments: every tracked shell
#                                 script but the ones only Linux runs
# `make check-macos` runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# Run only on Linux: the CI entry, the release build's steps past
# setup_zig.sh (which stops on any other system before it uses an array),
# the emulated aarch64 tests, and this check, a step of make check-macos.
linux_only() {
  case $1 in
    .ci/run | scripts/check_bash32.sh | scripts/check_dist.sh | scripts/setup_benchmark_source.sh | \
      scripts/setup_binfmt.sh | scripts/setup_qemu.sh | scripts/setup_zig.sh | scripts/test_base64_aarch64.sh | \
      scripts/test_dist.sh | scripts/unpack_pinned.sh) return 0 ;;
  esac
  return 1
}

# The offending lines of standard input, as "LINE: TEXT".
offending() {
  sed -E -e 's/\$\{([A-Za-z_][A-Za-z0-9_]*)\[@\]\+"\$\{\1\[@\]\}"\}//g' \
    -e 's/\$\{[A-Za-z_][A-Za-z0-9_]*\[\*\]-[^}]*\}//g' |
    grep -nE '\$\{[A-Za-z_][A-Za-z0-9_]*\[[@*]\]\}' | grep -vE '^[0-9]+:[[:space:]]*#' || true
}

# The matcher first, on lines whose answer is known.
self_test() {
  local bad='"$x" "${args[@]}" -o
for f in "${found[@]}"; do
echo "${list[*]}"'
  local good='"$x" ${args[@]+"${args[@]}"} -o
echo "${#found[@]} ${list[*]-}"
# a comment may say "${args[@]}"
"$@"'
  local flagged
  flagged=$(printf '%s\n' "$bad" | offending | wc -l)
  [ "$flagged" -eq 3 ] || { echo "check_bash32: the matcher finds $flagged of 3 unguarded expansions" >&2; exit 1; }
  flagged=$(printf '%s\n' "$good" | offending)
  [ -z "$flagged" ] || { echo "check_bash32: the matcher flags guarded forms: $flagged" >&2; exit 1; }
}
self_test

cd "$top"
if [ $# -gt 0 ]; then
  scripts=("$@")
else
  scripts=()
  while IFS= read -r file; do
    linux_only "$file" && continue
    case $file in
      *.sh) ;;
      *) head -n 1 "$file" | grep -qE '^#!.*[/ ](ba)?sh( |$)' || continue ;;
    esac
    scripts+=("$file")
  done < <(git ls-files)
fi
[ ${#scripts[@]} -gt 0 ] || { echo "check_bash32: no scripts found" >&2; exit 1; }

status=0
for file in ${scripts[@]+"${scripts[@]}"}; do
  found=$(offending < "$file")
  [ -n "$found" ] || continue
  status=1
  printf '%s\n' "$found" | sed "s|^|$file:|" >&2
done
if [ "$status" -ne 0 ]; then
  echo "check_bash32: an empty array stops these lines under set -u in macOS's bash 3.2;" \
    'write ${a[@]+"${a[@]}"} (or ${a[*]-} inside a text)' >&2
else
  echo "check_bash32: ${#scripts[@]} scripts a Mac runs expand no array unguarded"
fi
exit "$status"
