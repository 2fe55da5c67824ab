#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, and runs every seed and every
# input kept in fuzz/regressions/<target>/ through its target once: a replay,
# not a fuzzing run, so that a mended crash stays mended.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-fuzz -G Ninja -DKELVADRIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build build-fuzz
seeds=build-fuzz/fuzz/seeds
rm -rf "$seeds"
# x265 keeps a few small blocks of every encoder it opens (its own leak, 2.7 KB).
# The encoders talk on standard error: kept in a log, shown when seeding fails.
ASAN_OPTIONS=detect_leaks=0 build-fuzz/fuzz/fuzz_make_seeds "$seeds" >/dev/null 2>build-fuzz/fuzz/make_seeds.log ||
  { tail -40 build-fuzz/fuzz/make_seeds.log; echo "making the seeds failed" >&2; exit 1; }
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in image_header image_reader corrections copy_record report video; do
  inputs=("$seeds/$target")
  [[ -d fuzz/regressions/$target ]] && inputs+=("fuzz/regressions/$target")
  echo "replaying $target: $(find "${inputs[@]}" -type f | wc -l) inputs"
  "build-fuzz/fuzz/fuzz_$target" -runs=0 "${inputs[@]}" 2>build-fuzz/fuzz/$target.log ||
    { tail -40 "build-fuzz/fuzz/$target.log"; echo "fuzz target $target failed" >&2; exit 1; }
done
echo "fuzz replay: all inputs passed"
