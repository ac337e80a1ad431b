#!/usr/bin/env bash
# Builds the tree with one sanitizer preset (asan or tsan) and runs every
# test. The agent binary the protocol tests start is built with the same
# sanitizer, so its reports count too. Every process writes its reports
# into one directory; the run fails when any report appears there, even if
# the test that provoked it passed.
set -euo pipefail
preset=${1:?usage: test_sanitized.sh asan|tsan}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=$top/build-$preset
# KORVEL_CONFIGURE_FLAGS: cache settings make passes on.
cmake --preset "$preset" ${KORVEL_CONFIGURE_FLAGS:-} >/dev/null
cmake --build --preset "$preset"

reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
asan_options="log_path=$reports/asan:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
# Apple's AddressSanitizer has no leak checker and stops every program
# before main when asked for one.
[ "$(uname -s)" = Linux ] && asan_options="$asan_options:detect_leaks=1"
export ASAN_OPTIONS="$asan_options"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1"

run=()
# ThreadSanitizer of clang 14 cannot map its shadow memory under the wide
# address randomisation of newer kernels; a run without randomisation works
# everywhere.
if [ "$preset" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
status=0
${run[@]+"${run[@]}"} ctest --preset "$preset" || status=$?

shopt -s nullglob
# LeakSanitizer stops every thread to scan its registers; a thread that is
# leaving at that moment cannot be stopped, and the checker says so in a line
# of its own and scans the rest. Such a file holds no finding; it is shown
# but does not fail the run. Any other line in a file does.
found=()
notes=()
for f in "$reports"/*; do
  if grep -qv '^==[0-9]*==Unable to get registers from thread [0-9]*\.$' "$f"; then
    found+=("$f")
  else
    notes+=("$f")
  fi
done
for f in ${notes[@]+"${notes[@]}"}; do
  echo "---- $f (a thread the leak checker could not stop; no finding)"
  cat "$f"
done
echo "$preset: ${#found[@]} sanitizer report(s)"
for f in ${found[@]+"${found[@]}"}; do
  echo "---- $f"
  cat "$f"
done
[ ${#found[@]} -eq 0 ] || status=1
exit "$status"
