#!/usr/bin/env bash
# Sets everything up and runs Orvane: ./run.sh [FILE | -fFOLDER ... | -?]
# With no arguments the viewer opens the project's sample file. Without a display, use orvane-dump
# (build/app/orvane-dump), which needs none.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/tools/install-deps.sh" run
# Every program (what `cmake --install build` installs), not the tests and benchmarks; the build's progress
# goes to stderr, so that stdout is the program's own (./run.sh --version).
ORVANE_TARGETS=orvane_programs "$root/tools/build.sh" build -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
if (($# == 0)); then
  set -- "$root/resources/sample.dcm"
fi
exec "$root/build/app/viewer/Orvane" "$@"
