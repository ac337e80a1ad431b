#!/usr/bin/env bash
# Runs every benchmark program of the release build, then every bench/*.sh
# driver. Figures go to standard output; README.md quotes them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
for b in "$top"/build/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5 "$@"
done
for s in "$top"/bench/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  echo "== $(basename "$s")"
  bash "$s"
done
