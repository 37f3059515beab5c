#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# libgsf-bin and python3-olefile are independent peers of the standard
# compound file format that the tests run: the first makes files (gsf), the
# second reads them (for the system Python, /usr/bin/python3). msitools
# and wixl make and read installer packages (msibuild, wixl, msiinfo), a real
# kind of such files.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev
          libbenchmark-dev pkg-config libgsf-bin python3-olefile
          gir1.2-gsf-1 python3-gi msitools wixl)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
