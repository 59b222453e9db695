#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build tree for the same time, in
# parallel: the fuzz stage of scripts/test.sh.
#
# Usage: fuzz-run.sh <fuzz-build-dir> <out-dir> <seconds>
#
# Target fuzz/<folder>/<name>.cc is built as <build>/fuzz/<folder>/<name>.
# It grows the corpus <out>/corpus/<name>, starting from the seeds in
# fuzz/<folder>/seeds/<name>, with the dictionary fuzz/<folder>/<folder>.dict.
# Logs go to <out>/<name>.log, a failing input to <out>/<name>-crash-*.
# TANDREL_FUZZ_JOBS limits how many targets run at once (default: all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
out=$(realpath -m "$2")
seconds=$3
limit=${TANDREL_FUZZ_JOBS:-0}
mkdir -p "$out"

shopt -s nullglob
fuzzers=()
for fuzzer in "$build"/fuzz/*/fuzz_*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] && fuzzers+=("$fuzzer")
done

status=0
running=0
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  folder=$(basename "$(dirname "$fuzzer")")
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -artifact_prefix="$out/$name-" "$corpus")
  [ -d "$root/fuzz/$folder/seeds/$name" ] && args+=("$root/fuzz/$folder/seeds/$name")
  [ -f "$root/fuzz/$folder/$folder.dict" ] && args=(-dict="$root/fuzz/$folder/$folder.dict" "${args[@]}")
  (cd "$out" && "$fuzzer" "${args[@]}" >"$out/$name.log" 2>&1) &
  running=$((running + 1))
  if [ "$limit" -gt 0 ] && [ "$running" -ge "$limit" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  tail -n 1 "$out/$name.log" | sed "s/^/$name: /"
  grep -m 1 -E '^==[0-9]+==ERROR|deadly signal|SUMMARY' "$out/$name.log" | sed "s/^/$name: /" || true
done
exit $status
