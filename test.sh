#!/usr/bin/env bash
# Sets everything up and runs every test; exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
tools/install-deps.sh

echo "== build and test"
tools/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure)

echo "== library and program tests under AddressSanitizer and UndefinedBehaviorSanitizer"
tools/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_GUI=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure)

echo "== threads sharing a UID store under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TSAN=ON -DORVANE_GUI=OFF >/dev/null
cmake --build build-tsan --target orvane_tsan_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/orvane_tsan_tests

echo "== fuzz targets, a short run each"
tools/fuzz.sh 20
