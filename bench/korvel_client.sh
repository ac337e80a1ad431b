#!/usr/bin/env bash
# tools/korvel beside scp and a bare client; see bench/korvel_client.py.
# The system's Python, as the tools tests use: a version manager's shim adds
# its own start-up to every run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" "$top/bench/korvel_client.py" "$@"
