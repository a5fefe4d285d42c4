#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds (default 60), seeded with
# the sample files of python3-pydicom and the project's own sample: tools/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_FUZZ=ON -DORVANE_GUI=OFF -DORVANE_SANITIZE=ON >/dev/null
cmake --build "$root/build-fuzz" --target fuzz_parse_buffer fuzz_parse_file fuzz_render_header fuzz_probes fuzz_config fuzz_sop_class fuzz_anonymize fuzz_headers_as_data
seeds="$root/build-fuzz/seeds"
mkdir -p "$seeds"
for d in /usr/lib/python3/dist-packages/pydicom/data/test_files /usr/lib/python3/dist-packages/pydicom/data/charset_files; do
  [ -d "$d" ] && find "$d" -maxdepth 1 -name '*.dcm' -size -200k -exec cp -n {} "$seeds/" \;
done
[ -f "$root/resources/sample.dcm" ] && cp -n "$root/resources/sample.dcm" "$seeds/"
# Inputs that once failed a target: every run replays them first.
cp -n "$root"/tests/fuzz/regressions/* "$seeds/" 2>/dev/null || true
for target in fuzz_parse_buffer fuzz_parse_file fuzz_render_header fuzz_probes fuzz_config fuzz_sop_class fuzz_anonymize fuzz_headers_as_data; do
  corpus="$root/build-fuzz/corpus-$target"
  mkdir -p "$corpus"
  [ "$target" = fuzz_config ] && printf '; c\r\n<UID>\r\n  <UIDORIGINAL>1.2</UIDORIGINAL>\r\n</UID>\r\n<A=b>' >"$corpus/seed-store"
  echo "fuzzing $target for ${seconds}s"
  "$root/build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -max_len=300000 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$seeds" 2>&1 | tail -n 12
done
rm -f "${TMPDIR:-/tmp}"/orvane-fuzz-*.dcm "${TMPDIR:-/tmp}"/orvane-fuzz-*.dcm.*
