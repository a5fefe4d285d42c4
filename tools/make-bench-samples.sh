#!/usr/bin/env bash
# Makes the sample folder of the speed benchmark: tools/make-bench-samples.sh FOLDER
# pydicom's sample files (Debian's python3-pydicom, sub-folders included) and, for each, the twins DCMTK's
# dcmconv writes in explicit little endian, explicit big endian, implicit little endian and deflated
# transfer syntaxes (where it can convert the file). The folder is emptied first; prints the file count.
set -euo pipefail
out=${1:?usage: make-bench-samples.sh FOLDER}
data=/usr/lib/python3/dist-packages/pydicom/data
[ -d "$data" ] || { echo "python3-pydicom is not installed" >&2; exit 1; }
command -v dcmconv >/dev/null || { echo "dcmtk (dcmconv) is not installed" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
n=0
while IFS= read -r -d '' file; do
  n=$((n + 1))
  base="$out/$(printf '%04d' "$n")-$(basename "$file" .dcm)"
  cp "$file" "$base.dcm"
  for ts in te tb ti td; do
    dcmconv "+$ts" "$file" "$base-$ts.dcm" >/dev/null 2>&1 || rm -f "$base-$ts.dcm"
  done
done < <(find "$data/test_files" "$data/charset_files" -type f -name '*.dcm' -print0 | sort -z)
find "$out" -type f | wc -l
