#!/usr/bin/env bash
# Runs the batch of batch_process in fresh processes, alternating the variants
# in each round: the window's batch fresh and after a preview, kelvadrin-cli's
# run, the floor, and (when given) the same batch of an earlier build. Prints every run, then the
# median and spread of each variant over the rounds.
#
#   bench/compare_batch.sh PHOTO_DIR ROUNDS [EARLIER_BATCH_PROCESS]
# PHOTO_DIR is made by: build/bench/batch_process make DIR COUNT WIDTH HEIGHT
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
new=$here/build/bench/batch_process
dir=$1
rounds=${2:-3}
old=${3:-}
log=$(mktemp)
for ((r = 1; r <= rounds; r++)); do
  "$new" batch "$dir" | sed 's/^/new /' | tee -a "$log"
  if [[ -n $old ]]; then "$old" batch "$dir" | sed 's/^/old /' | tee -a "$log"; fi
  "$new" cli "$dir" | sed 's/^/new /' | tee -a "$log"
  "$new" floor "$dir" | sed 's/^/new /' | tee -a "$log"
  "$new" floor "$dir" full-pass | sed 's/^/new /' | tee -a "$log"
  "$new" batch "$dir" after-preview | sed 's/^/new /' | tee -a "$log"
  if [[ -n $old ]]; then "$old" batch "$dir" after-preview | sed 's/^/old /' | tee -a "$log"; fi
done
python3 - "$log" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(lambda: collections.defaultdict(list))
for line in open(sys.argv[1]):
    f = line.split()
    key = f[0] + " " + f[1]
    for name, value in zip(f[2::2], f[3::2]):
        runs[key][name].append(float(value))
print()
for key, figures in runs.items():
    print(key + ": " + ", ".join(
        f"{n} {statistics.median(v):.1f} ({min(v):.1f}-{max(v):.1f})" for n, v in figures.items()))
for floor_key in ("new floor_all_passes", "new floor_full_pass"):
    floor = runs.get(floor_key, {}).get("ms_per_photo")
    if not floor:
        continue
    for key in runs:
        if "batch" in key:
            ratios = [b / f for b, f in zip(runs[key]["ms_per_photo"], floor)]
            print(f"{key} / {floor_key.split()[1]}: median {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
cli, window = runs.get("new cli"), runs.get("new batch_fresh")
if cli and window:
    ratios = [c / w for c, w in zip(cli["ms_per_photo"], window["ms_per_photo"])]
    print(f"cli / window's batch: median {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
for variant in ("batch_fresh", "batch_after_preview"):
    n, o = runs.get("new " + variant), runs.get("old " + variant)
    if n and o:
        ratios = [a / b for a, b in zip(o["ms_per_photo"], n["ms_per_photo"])]
        print(f"{variant}: earlier / now: median {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
PY
rm -f "$log"
