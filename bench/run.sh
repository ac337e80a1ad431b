#!/usr/bin/env bash
# Runs every benchmark program of the release build, then every bench/*.sh
# driver; a program with a driver of its own name (bench_scale, scale.sh)
# is left to it. Figures go to standard output; README.md and
# docs/benchmarks.md quote them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
for b in "$top"/build/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  [ -f "$top/bench/${name#bench_}.sh" ] && continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5 "$@"
done
for s in "$top"/bench/*.sh; do
  case $(basename "$s") in run.sh | *_plot.sh) continue ;; esac
  echo "== $(basename "$s")"
  bash "$s"
done
