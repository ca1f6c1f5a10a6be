#!/usr/bin/env bash
# Renders the peer workloads W4..W10 (gen.py) with tarnweave, Csound and Pure Data side by side on
# this machine, and prints tarnweave's time as a ratio of the faster peer's.
#
#   bench/peers/compare.sh TARNWEAVE [ROUNDS] [WORKLOADS]
#     TARNWEAVE  the tarnweave program (e.g. build/release/src/main/tarnweave)
#     ROUNDS     rounds per workload, default 3; the jobs alternate inside a round, so machine drift
#                hits all of them alike; medians are printed
#     WORKLOADS  any of "4 5 6 7 8 9 10", default all (and "1 2 3" with PEERS_SHARED)
#   TW_ARGS="--workers 4" adds flags to every tarnweave render.
#   PEERS_SHARED=DIR also generates the workloads W1..W3 with DIR/gen.py (the first three
#   benchmark workloads) and includes them.
#
# After the timings, every engine's last render of each workload is checked (check_wav.py): length,
# format, no clipping, and RMS levels of the three engines within 3 dB of each other.
# Needs: csound, puredata-core, python3 (sudo apt-get install csound puredata-core).
# The machine is shared and noisy: read the ratios, not the absolute seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tw=$(readlink -f "${1:?usage: compare.sh TARNWEAVE [ROUNDS] [WORKLOADS]}")
rounds=${2:-3}
default="4 5 6 7 8 9 10"
if [ -n "${PEERS_SHARED:-}" ]; then
  shared=$(cd "$PEERS_SHARED" && pwd)
  default="1 2 3 $default"
fi
workloads=${3:-$default}
for c in csound pd python3; do
  command -v "$c" >/dev/null || { echo "missing $c: sudo apt-get install csound puredata-core" >&2; exit 2; }
done
for w in $workloads; do
  case $w in
    4|5|6|7|8|9|10) ;;
    1|2|3) [ -n "${shared:-}" ] || { echo "W$w: set PEERS_SHARED to the folder of the first three" >&2; exit 2; } ;;
    *) echo "unknown workload $w" >&2; exit 2 ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/gen.py" "$work" >/dev/null
if [ -n "${shared:-}" ]; then python3 "$shared/gen.py" "$work" >/dev/null; fi
cd "$work"

seconds() {  # wall seconds of one command, its output discarded; fails when the command fails
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

printf '%-9s %10s %10s %10s %14s\n' workload tarnweave csound pd "tw/best peer"
for w in $workloads; do
  : >"t$w" ; : >"c$w" ; : >"p$w" ; : >"r$w"
  for _ in $(seq "$rounds"); do
    # shellcheck disable=SC2086
    t=$(seconds "$tw" --nrt "src/tw_w$w.score" "out/tw_w$w.wav" --seed 1 --format float ${TW_ARGS:-})
    c=$(seconds csound -W -f -d -m0 -o "out/cs_w$w.wav" "src/cs_w$w.csd")
    p=$(seconds pd -nogui -batch -noaudio -nomidi -nrt -r 48000 -stderr "src/pd_w$w.pd")
    echo "$t" >>"t$w"; echo "$c" >>"c$w"; echo "$p" >>"p$w"
    awk -v t="$t" -v c="$c" -v p="$p" 'BEGIN {b = (c < p) ? c : p; print t / b}' >>"r$w"
  done
  printf 'W%-8s %9.2fs %9.2fs %9.2fs %13.2fx\n' "$w" "$(median <"t$w")" "$(median <"c$w")" \
    "$(median <"p$w")" "$(median <"r$w")"
done
status=0
for w in $workloads; do
  # W1..W3 are checked for information only: tarnweave's W2 peaks above 0 dBFS (its saws start in
  # phase), which the shared README explains
  python3 "$here/check_wav.py" --agree 3 "out/tw_w$w.wav" "out/cs_w$w.wav" "out/pd_w$w.wav" || [ "$w" -le 3 ] || status=1
done
exit $status
