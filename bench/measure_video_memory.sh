#!/usr/bin/env bash
# Peak memory of kelvadrin-cli copying one video, each copy in a fresh process
# under /usr/bin/time -v (package `time`): a 4K clip, 1080p frames at 30 fps,
# and the same frames retimed to 100,000 fps, interleaved in every round.
# Prints every run, then each clip's median and spread over the rounds.
#
#   bench/measure_video_memory.sh [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cli=$here/build/src/kelvadrin-cli/kelvadrin-cli
make_clip=$here/build/bench/make_video_clip
rounds=${1:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The model from ../shared in a HOME of the measurement's own.
mkdir -p "$work/home/.cache/yunet"
cp "$here/../shared/models/face_detection_yunet_2023mar.onnx" "$work/home/.cache/yunet/"
declare -A clips=([4k]="3840 2160 30 60" [1080p-30fps]="1920 1080 30 200" [1080p-100000fps]="1920 1080 100000 200")
for name in "${!clips[@]}"; do
  mkdir -p "$work/in-$name"
  # shellcheck disable=SC2086
  HOME=$work/home "$make_clip" "$work/in-$name/clip.mp4" ${clips[$name]}
done
log=$work/log
for ((r = 1; r <= rounds; r++)); do
  for name in 4k 1080p-30fps 1080p-100000fps; do
    rm -rf "$work/out-$name"
    peak=$(HOME=$work/home /usr/bin/time -v "$cli" -q -o "$work/out-$name" "$work/in-$name" 2>&1 >/dev/null |
      awk '/Maximum resident set size/ {print $6}')
    echo "round $r $name $((peak / 1024)) MiB" | tee -a "$log"
  done
done
python3 - "$log" <<'PY'
import collections, statistics, sys
peaks = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    peaks[f[2]].append(int(f[3]))
for name, values in peaks.items():
    print(f"{name}: median {statistics.median(values)} MiB, spread {min(values)}-{max(values)} MiB over {len(values)} rounds")
if "1080p-30fps" in peaks and "1080p-100000fps" in peaks:
    print(f"100,000 fps against 30 fps: {statistics.median(peaks['1080p-100000fps']) / statistics.median(peaks['1080p-30fps']):.2f}x")
PY
