#!/usr/bin/env bash
# The watch's latency, set-up, idle cost and storm; see bench/watch.py.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" "$top/bench/watch.py" "$@"
