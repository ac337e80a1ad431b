#!/usr/bin/env bash
# The scale benchmark (bench/scale/) on every core of this machine, then
# on two (taskset -c 0,1), one run after the other: its largest case holds
# about 0.7 GiB in the agent and moves 11 GB through pipes, so no two copies
# may run at once.
# Writes docs/scale-results.tsv (one row per figure, the goal and whether it
# is met) and draws docs/scale-readfile.svg and docs/scale-lstat.svg.
#   --quick  a smaller subset of each case, into build/bench/scale-quick/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/build/bench/bench_scale
[ -x "$bin" ] || { echo "scale: build first (make build)" >&2; exit 1; }
args=()
out=$top/docs
if [ "${1:-}" = --quick ]; then
  args=(--quick)
  out=$top/build/bench/scale-quick
fi
mkdir -p "$out"
results=$out/scale-results.tsv
printf 'cores\tcase\tin_flight\tagent\tpeer\tunit\tratio\tgoal\tmet\n' > "$results.new"
"$bin" ${args[@]+"${args[@]}"} --out "$results.new"
# On a machine of two cores the first run was already the two-core one.
# macOS has no way to bind a process to cores: the two-core run is Linux's.
if ! command -v taskset >/dev/null 2>&1; then
  echo "scale: no taskset here; only the run on every core" >&2
elif [ "$(getconf _NPROCESSORS_ONLN)" -gt 2 ]; then
  taskset -c 0,1 "$bin" ${args[@]+"${args[@]}"} --out "$results.new"
fi
mv "$results.new" "$results"
bash "$top/bench/scale_plot.sh" "$results" "$out"
