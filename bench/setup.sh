#!/bin/sh
# Installs what the benchmark's peers need (Debian packages), only when
# missing: pkg-config, SQLite's and libgsf's development files. Safe to run
# again; the library itself never links either peer.
set -eu

missing=""
for pkg in pkg-config libsqlite3-dev libgsf-1-dev; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $pkg"
  fi
done

if [ -z "$missing" ]; then
  echo "bench/setup.sh: peers already installed"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "bench/setup.sh: need root or sudo to install:$missing" >&2
  echo "bench/setup.sh: the benchmark runs without the missing peers" >&2
  exit 0
fi

echo "bench/setup.sh: installing$missing"
$as_root apt-get update -qq || true
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends $missing
