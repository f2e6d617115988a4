#!/usr/bin/env bash
# Coverage-guided fuzzing (libFuzzer, ASan+UBSan) of the safetensors header
# reader and of the bulk cutter against byte-by-byte feed.
#   scripts/fuzz.sh            short run, 20 s per target (part of the test command)
#   scripts/fuzz.sh 1800       the long run: 30 minutes per target
# Findings are written to build/fuzz/findings/; a crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
scripts/bootstrap.sh
export PATH="$PWD/.venv/bin:$PATH"

dir=build/fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DORVANE_BUILD_FUZZERS=ON -DORVANE_SANITIZE=address,undefined >/dev/null
cmake --build "$dir" --target safetensors_header_fuzz cdc_cutter_fuzz

mkdir -p "$dir/findings" "$dir/corpus/safetensors_header_fuzz" "$dir/corpus/cdc_cutter_fuzz"
python scripts/fuzz_seeds.py "$dir/corpus"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in safetensors_header_fuzz cdc_cutter_fuzz; do
  echo "== $target, ${seconds}s"
  # The largest input stays small so every allocation above 64 MiB is a finding.
  log="$dir/$target.log"
  status=0
  "$dir/$target" "$dir/corpus/$target" -max_total_time="$seconds" -max_len=65536 -malloc_limit_mb=64 \
    -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$dir/findings/$target-" -print_final_stats=1 \
    >"$log" 2>&1 || status=$?
  # The summary lines only; the whole output stays in the log.
  sed -n -E '/^(#[0-9]+ +DONE|Done|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY)/p' "$log"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    echo "$target found a failure (exit $status); see $dir/findings and $log"
    exit 1
  fi
done
