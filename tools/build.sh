#!/usr/bin/env bash
# Configures and builds one build folder: tools/build.sh FOLDER [cmake options...]
# ORVANE_TARGETS="a b" builds only those targets (and what they need) instead of everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086 # the targets are words
cmake --build "$root/$dir" ${ORVANE_TARGETS:+--target $ORVANE_TARGETS}
