#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, but only those that are missing,
# so that a second run costs no apt-get at all.
set -euo pipefail
wanted=(cmake ninja-build g++ python3 clang clang-format libclang-rt-14-dev zlib1g-dev qt6-base-dev libgtest-dev
        python3-pydicom dcmtk libgdcm-tools xvfb xauth locales)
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
# A locale with a decimal comma, so that the tests can show numbers keep their point whatever the locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 >&2 || echo "no de_DE.UTF-8 locale; one test will be skipped" >&2
fi
