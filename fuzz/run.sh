#!/usr/bin/env bash
# Builds the fuzz targets (clang, sanitizers) and runs the container target for
# SECONDS seconds on a copy of its seed corpus. Exits non-zero when anything is
# found.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target container_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp fuzz/corpus/container/* "$work/corpus/" 2>/dev/null || true
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
build/fuzz/fuzz/container_fuzz "$work/corpus" \
  -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1
if compgen -G "$work/artifacts/*" >/dev/null; then
  echo "fuzz: findings in $work/artifacts" >&2
  ls -l "$work/artifacts" >&2
  trap - EXIT
  exit 1
fi
