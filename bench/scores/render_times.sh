#!/usr/bin/env bash
# Renders the benchmark scores with `tarnweave --nrt` and prints, for each,
# the wall-clock render time and the multiple of real time (60 s of audio
# divided by the render time). Then checks each 60 s render against the
# SHA-256 recorded in renders.sha256 (the renders of the same scores before
# any speed work, 32-bit float WAV, seed 1): speed work must not move a bit,
# and a render that differs fails the run. Run by `make bench` after
# make_scores has written the scores.
#
# The scores are make_scores' three (sines, voices, grains) and the tarnweave
# scores of the peer workloads W4..W10, which bench/peers/gen.py writes here
# into <scores-dir>/peers (fm, delays, playbuf, noise, granular, spectral,
# demand).
#
#   render_times.sh <build-dir> <scores-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build directory}
scores=${2:?scores directory}
tarnweave="$build/src/main/tarnweave"
seconds=60

python3 "$here/../peers/gen.py" "$scores/peers" --tarnweave-only >/dev/null
# name:workload; the first three come from make_scores
renders=(sines: voices: grains: fm:4 delays:5 playbuf:6 noise:7 granular:8 spectral:9 demand:10)

TIMEFORMAT=%R
for entry in "${renders[@]}"; do
  name=${entry%%:*}
  w=${entry#*:}
  if [ -n "$w" ]; then score="$scores/peers/src/tw_w$w.score"; else score="$scores/$name.score"; fi
  if ! elapsed=$( { time "$tarnweave" --nrt "$score" "$scores/$name.wav" --seed 1 --format float \
                      >"$scores/$name.txt" 2>"$scores/$name.log"; } 2>&1 ); then
    echo "$name: render failed" >&2
    cat "$scores/$name.log" >&2
    exit 1
  fi
  awk -v name="$name" -v t="$elapsed" -v s="$seconds" \
    'BEGIN { printf "%-8s %8.3f s render  %7.1fx real time\n", name, t, (t > 0 ? s / t : 0) }'
  sed 's/^/         /' "$scores/$name.txt"
done

if (cd "$scores" && sha256sum --check --quiet "$here/renders.sha256"); then
  echo "renders identical to the recorded ones (SHA-256)"
else
  echo "renders differ from the recorded ones (SHA-256): the output changed" >&2
  exit 1
fi
