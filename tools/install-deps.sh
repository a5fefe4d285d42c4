#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, but only those that are missing, so that a second run
# costs no apt-get at all: tools/install-deps.sh run (building and running the programs: ./run.sh) or
# tools/install-deps.sh test (that and the test tools: ./test.sh).
set -euo pipefail
purpose=${1:-}
# Building and running: the compiler and build tools, zlib, Qt, Python 3 for the table generators, and
# dask.distributed for orvane-index.
run_packages=(cmake ninja-build g++ python3 zlib1g-dev qt6-base-dev python3-distributed)
# The tests: GoogleTest, clang for the fuzz targets and the formatting check, the reference toolkits
# (DCMTK, GDCM, pydicom, dicom3tools' dciodvfy), a strict JSON parser, a display server for the window tests,
# man for the manual pages' test, and a locale with a decimal comma.
test_packages=(clang clang-format libclang-rt-14-dev libgtest-dev nlohmann-json3-dev python3-pydicom dcmtk
               dicom3tools libgdcm-tools xvfb xauth man-db locales)
case $purpose in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: tools/install-deps.sh run|test" >&2; exit 2 ;;
esac
SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
[ "$purpose" = test ] || exit 0
# A locale with a decimal comma, so that the tests can show numbers keep their point whatever the locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 >&2 || echo "no de_DE.UTF-8 locale; one test will be skipped" >&2
fi
