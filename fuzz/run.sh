#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for FUZZ_SECONDS
# seconds (default 60) on a corpus in the build directory, seeded from the
# JSON test suite (KORVEL_JSON_CORPUS, or the one beside the clone). A crash, leak or broken property fails
# the run and leaves the input in build-fuzz/artifacts-<target>/. The final
# figures (executions, coverage) go to build-fuzz/fuzz-summary.txt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${FUZZ_SECONDS:-60}
build=$top/build-fuzz
# The corpus folder, or the JSONTestSuite copy holding it as test_parsing/.
seeds=${KORVEL_JSON_CORPUS:-$top/../shared/jsontestsuite}
[ -d "$seeds/test_parsing" ] && seeds=$seeds/test_parsing

# KORVEL_CONFIGURE_FLAGS: cache settings make passes on.
cmake --preset fuzz ${KORVEL_CONFIGURE_FLAGS:-} >/dev/null
cmake --build --preset fuzz

summary=$build/fuzz-summary.txt
: >"$summary"
status=0
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$build/corpus-$name
  artifacts=$build/artifacts-$name/
  mkdir -p "$corpus" "$artifacts"
  if [ -d "$seeds" ]; then
    cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  elif [ -n "${KORVEL_JSON_CORPUS:-}" ]; then
    echo "fuzz: no JSONTestSuite corpus at KORVEL_JSON_CORPUS=$KORVEL_JSON_CORPUS" >&2
    exit 1
  else
    echo "fuzz: no seeds at $seeds; starting from an empty corpus"
  fi
  # Inputs that once broke a property stay in every run's corpus.
  if [ -d "$top/fuzz/regressions/$name" ]; then
    cp -n "$top/fuzz/regressions/$name"/* "$corpus"/ 2>/dev/null || true
  fi
  dict=()
  case $name in request_arguments_fuzz | header_scan_fuzz) dict=(-dict="$top/fuzz/request.dict") ;; esac
  log=$build/$name.log
  echo "== $name: ${seconds}s"
  rc=0
  "$target" "$corpus" ${dict[@]+"${dict[@]}"} -max_total_time="$seconds" -max_len=16384 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  line="$name: ${execs:-?} executions, ${cov:-no coverage line}, exit $rc"
  echo "$line" | tee -a "$summary"
  if [ "$rc" -ne 0 ]; then
    tail -40 "$log"
    status=1
  fi
done
exit "$status"
