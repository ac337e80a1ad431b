#!/usr/bin/env bash
# Runs the tests that start the agent as a child (ctest label "agent": the
# protocol, fault, security and stress tests), then the session tests (label
# "session") with the korvel-session beside it, against each Linux artefact in
# dist/: the x86-64 one natively, the aarch64 one under qemu's user-mode
# emulation through binfmt_misc, so both are started by path exactly as the
# host would start them. The test programs come from the release build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${TEST_JOBS:-4}

bash scripts/setup_binfmt.sh
status=0
# Runs one step of the suite; a failing one is named with its status and
# fails the whole run once every step has run.
step() {
  local what=$1
  shift
  "$@" || { local rc=$?; echo "test_dist: $what exited with $rc" >&2; status=1; }
}
# An artefact older than its sources would pass or fail tests for code that
# is no longer there; make's own dependencies decide.
present_and_fresh() {
  [ -x "$1" ] || { echo "test_dist: $1 is missing; run make dist" >&2; exit 1; }
  make -s -q -f scripts/dist.mk "dist/$(basename "$1")" ||
    { echo "test_dist: $1 is older than its sources; run make dist" >&2; exit 1; }
}
for name in linux-x86_64 linux-aarch64; do
  agent="$top/dist/korvel-remote-helper-$name"
  present_and_fresh "$agent"
  # A first request proves the agent starts here at all before the suite runs.
  hello=$(HOME=/ "$agent" </dev/null)
  case $hello in
    *'"kind":"hello"'*) ;;
    *) echo "test_dist: $agent did not greet: $hello" >&2; exit 1 ;;
  esac
  # Emulated, the agent runs several times slower (thread creation most of
  # all); its time bounds grow alike. The stress run then takes longer than
  # ctest's per-test limit allows, so it runs on its own, under its own bound.
  scale=1
  [ "$name" = "linux-$(uname -m)" ] || scale=10
  echo "== agent tests against $(basename "$agent")"
  export KORVEL_TEST_AGENT="$agent" KORVEL_TEST_TIME_SCALE=$scale
  step "the agent tests against $name" ctest --test-dir build -L agent -E '^Stress\.' -j "$jobs" --output-on-failure
  # Emulated, 20,000 requests take most of the suite's time on two cores;
  # 5,000 still keep 128 in flight for most of the run and mix every kind.
  requests=20000
  [ "$scale" = 1 ] || requests=5000
  echo "== stress run against $(basename "$agent"), $requests requests"
  step "the stress run against $name" env KORVEL_TEST_STRESS_REQUESTS=$requests \
    build/bin/korvel_protocol_tests --gtest_filter='Stress.*'
  # korvel-session of the same target in front of that agent.
  session="$top/dist/korvel-session-$name"
  present_and_fresh "$session"
  echo "== session tests against $(basename "$session")"
  export KORVEL_TEST_SESSION="$session"
  # The chaos test's 20,000 requests take minutes under emulation; the native
  # pair runs it, and the scenarios run everywhere.
  skip=()
  [ "$scale" = 1 ] || skip=(-E '^SessionChaos\.')
  step "the session tests against $name" ctest --test-dir build -L session "${skip[@]}" -j "$jobs" --output-on-failure
  unset KORVEL_TEST_AGENT KORVEL_TEST_TIME_SCALE KORVEL_TEST_SESSION
done
exit $status
