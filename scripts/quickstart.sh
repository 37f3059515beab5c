#!/usr/bin/env bash
# The two quick-start jobs: `demo` builds and runs the main job, `test` builds
# and runs every test. Build trees go to build/<preset>.
set -euo pipefail
cd "$(dirname "$0")/.."
job=${1:-}
case "$job" in
  demo|test) ;;
  *) echo "usage: scripts/quickstart.sh demo|test" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$job" = demo ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target demo -j "$jobs"
else
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
  ctest --preset release -j "$jobs"
fi
