#!/usr/bin/env bash
# Renders the benchmark scores with `tarnweave --nrt` and prints, for each,
# the wall-clock render time and the multiple of real time (60 s of audio
# divided by the render time). Run by `make bench` after make_scores has
# written the scores.
#
#   render_times.sh <build-dir> <scores-dir>
set -euo pipefail

build=${1:?build directory}
scores=${2:?scores directory}
tarnweave="$build/src/main/tarnweave"
seconds=60

TIMEFORMAT=%R
for name in sines voices grains; do
  score="$scores/$name.score"
  if ! elapsed=$( { time "$tarnweave" --nrt "$score" "$scores/$name.wav" --seed 1 \
                      >"$scores/$name.txt" 2>"$scores/$name.log"; } 2>&1 ); then
    echo "$name: render failed" >&2
    cat "$scores/$name.log" >&2
    exit 1
  fi
  awk -v name="$name" -v t="$elapsed" -v s="$seconds" \
    'BEGIN { printf "%-7s %8.3f s render  %7.1fx real time\n", name, t, (t > 0 ? s / t : 0) }'
  sed 's/^/        /' "$scores/$name.txt"
done
