#!/usr/bin/env bash
# Builds the fuzz targets (clang, sanitizers) and runs each for about a third
# of SECONDS seconds, each on its own copy of its seed corpus. Exits non-zero
# when anything is found.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
share=$(( seconds / 3 ))
[ "$share" -ge 1 ] || share=1
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target container_fuzz tree_fuzz cfb_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
found=0
for target in container tree cfb; do
  # Compound files of real writers start at a few KiB and reach 80 KiB.
  max_len=65536
  [ "$target" = cfb ] && max_len=131072
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  cp fuzz/corpus/"$target"/* "$work/$target/corpus/" 2>/dev/null || true
  echo "== fuzz: ${target}_fuzz for ${share} s"
  if ! build/fuzz/fuzz/"${target}"_fuzz "$work/$target/corpus" \
      -max_total_time="$share" -max_len="$max_len" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$work/$target/artifacts/" -print_final_stats=1; then
    found=1
  fi
  if compgen -G "$work/$target/artifacts/*" >/dev/null; then found=1; fi
done
if [ "$found" -ne 0 ]; then
  echo "fuzz: findings in $work" >&2
  ls -lR "$work"/*/artifacts >&2
  trap - EXIT
  exit 1
fi
