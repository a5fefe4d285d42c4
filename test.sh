#!/usr/bin/env bash
# Sets everything up and runs every test; the last line sums up every stage, and the exit status is non-zero
# when anything failed.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
tools/install-deps.sh test

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
total_passed=0 total_failed=0 total_skipped=0 stages=()

# The sum of one attribute of the <testsuites> elements of GoogleTest's XML reports in a folder.
xml_sum() {
  local sum=0 n
  for n in $(sed -n "s/^<testsuites.* $1=\"\([0-9]*\)\".*/\1/p" "$2"/*.xml 2>/dev/null); do
    sum=$((sum + n))
  done
  echo "$sum"
}

# Runs one stage (a name, then the command) and counts what it checked: the test cases of every GoogleTest
# program it ran, the targets of a fuzz run, or else the stage itself as one check. A stage that fails
# without a failed test to show for it (a build error, a crash) counts one failure.
stage() {
  local name=$1 dir="$results/${#stages[@]}" status=0 passed failed skipped
  shift
  mkdir -p "$dir"
  echo "== $name"
  GTEST_OUTPUT="xml:$dir/" "$@" 2>&1 | tee "$dir/log" || status=$?
  if compgen -G "$dir/*.xml" >/dev/null; then
    failed=$(($(xml_sum failures "$dir") + $(xml_sum errors "$dir")))
    skipped=$(cat "$dir"/*.xml | grep -c '<skipped' || true)
    passed=$(($(xml_sum tests "$dir") - failed - skipped - $(xml_sum disabled "$dir")))
    ((status == 0 || failed > 0)) || failed=1
  else
    skipped=0
    passed=$(grep -c '^fuzzing .* for ' "$dir/log" || true)
    ((passed > 0)) || passed=1
    failed=$((status == 0 ? 0 : 1)) passed=$((status == 0 ? passed : passed - 1))
  fi
  total_passed=$((total_passed + passed)) total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  stages+=("$name: $passed passed, $failed failed, $skipped skipped")
}

stage "formatting (.clang-format)" tools/check-format.sh
stage "build" tools/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "tests" bash -c 'cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure'

stage "AddressSanitizer and UndefinedBehaviorSanitizer build" \
  tools/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_GUI=OFF
stage "library and program tests under the sanitizers" bash -c \
  'cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure'

# The window tests under the same sanitizers, in the same folder: only their targets are added to it. Qt's own
# allocations that live until the process ends are suppressed by name; leaks of Orvane's code are still found.
stage "window tests' AddressSanitizer and UndefinedBehaviorSanitizer build" env ORVANE_TARGETS=orvane_gui_tests \
  tools/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_GUI=ON
stage "window tests under the sanitizers (offscreen)" bash -c 'cd build-asan && QT_QPA_PLATFORM=offscreen \
  ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$PWD/../tests/gui/qt-leaks.supp \
  UBSAN_OPTIONS=print_stacktrace=1 ctest -R "^gui$" --output-on-failure'

stage "ThreadSanitizer build" env ORVANE_TARGETS=orvane_tsan_tests \
  tools/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TSAN=ON -DORVANE_GUI=OFF
stage "threads sharing a UID store, converters and a batch under ThreadSanitizer" \
  env TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/orvane_tsan_tests

stage "fuzz targets, a short run each" tools/fuzz.sh 20

echo "== summary"
printf '%s\n' "${stages[@]}"
echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
((total_failed == 0))
