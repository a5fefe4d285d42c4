#!/usr/bin/env bash
# Checks that every C++ source of the repository is formatted as .clang-format says; names the files that
# are not (clang-format -i FILE mends them).
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h'
else
  find SharedFiles app tests bench -name '*.cpp' -print0 -o -name '*.h' -print0
fi | xargs -0 clang-format --dry-run --Werror
