#!/usr/bin/env bash
# Draws the curves of a scale results file (see bench/scale.sh) as SVG:
#   scale_plot.sh RESULTS.tsv OUTDIR
# gnuplot is Debian's gnuplot-nox (scripts/packages-bench.txt); on macOS it is
# optional (Homebrew's gnuplot pulls in Qt): without it the curves are
# skipped, with a message, and the results file stays.
set -euo pipefail
results=$1
out=$2
if ! command -v gnuplot >/dev/null 2>&1; then
  echo "scale: no gnuplot here: $out/scale-readfile.svg and $out/scale-lstat.svg not drawn" \
    "(brew install gnuplot, or Debian's gnuplot-nox, draws them); the figures are in $results" >&2
  exit 0
fi
here=$(cd "$(dirname "$0")" && pwd)
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
cores=$(awk -F'\t' 'NR > 1 { print $1 }' "$results" | sort -nru | tr '\n' ' ')
for c in $cores; do
  # in_flight, peak RSS MiB, agent s, floor s
  awk -F'\t' -v c="$c" '
    $1 == c && $2 == "readfile_inflight_rss"  { rss[$3] = $4 }
    $1 == c && $2 == "readfile_inflight_time" { t[$3] = $4; f[$3] = $5 }
    END { for (n in t) print n, rss[n], t[n], f[n] }' "$results" | sort -n > "$data/readfile-$c.dat"
  # in_flight, requests/s, bare loop requests/s, p99 ms
  awk -F'\t' -v c="$c" '
    $1 == c && $2 == "lstat_rate" { r[$3] = $4; b[$3] = $5 }
    $1 == c && $2 == "lstat_p99"  { p[$3] = $4 }
    END { for (n in r) print n, r[n], b[n], p[n] }' "$results" | sort -n > "$data/lstat-$c.dat"
done
gnuplot -e "data='$data'; out='$out'; cores='$cores'" "$here/scale.gp"
echo "scale: wrote $out/scale-readfile.svg and $out/scale-lstat.svg"
