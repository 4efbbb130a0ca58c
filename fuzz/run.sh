#!/bin/sh
# Runs every fuzz target of a fuzz build, one after the other, each for
# FUZZ_SECONDS (default 300) on a copy of its seed corpus in a scratch
# directory, so the repository is never modified. The slow targets, whose
# every input is a loopback exchange or goes through a file (http_wire,
# readers, tabelon_locals, tabelon_upload), run FUZZ_SLOW_FACTOR times as
# long (default 4): at a few thousand executions a second http_wire needed
# minutes to reach a 20-byte reply that libcurl misread. Prints the
# executions per target. A target that finds a crash, a hang or a sanitizer
# report fails the run; its log and the input that caused it are kept in the
# scratch directory, whose path is printed.
#   sh fuzz/run.sh [build-dir]      FUZZ_TARGETS="xml_reader ..." to pick some
set -eu
build=${1:-build-fuzz}
base_seconds=${FUZZ_SECONDS:-300}
slow_factor=${FUZZ_SLOW_FACTOR:-4}
slow_targets="http_wire readers tabelon_locals tabelon_upload"
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-fuzz-run.XXXXXX")
failed=""

if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=$FUZZ_TARGETS
else
  targets=$(cd "$build/fuzz" && ls *_fuzz | sed 's/_fuzz$//')
fi

for name in $targets; do
  seconds=$base_seconds
  case " $slow_targets " in *" $name "*) seconds=$((base_seconds * slow_factor)) ;; esac
  binary="$build/fuzz/${name}_fuzz"
  work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/found"
  if [ -d "$here/corpus/$name" ]; then cp "$here/corpus/$name/"* "$work/corpus/"; fi
  dict=""
  if [ -f "$here/$name.dict" ]; then dict="-dict=$here/$name.dict"; fi
  # -timeout: an input that takes longer counts as a hang.
  if TMPDIR="$work" "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/found/" $dict "$work/corpus" >"$work/log" 2>&1; then
    outcome=ok
  else
    outcome=FAILED
    failed="$failed $name"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  printf '%-20s %12s executions in %ss  %s\n' "$name" "${runs:-?}" "$seconds" "$outcome"
  if [ "$outcome" = FAILED ]; then
    grep -E 'ERROR|SUMMARY|property failed|runtime error|Test unit written' "$work/log" | head -n 10 | sed 's/^/    /'
  fi
done

if [ -n "$failed" ]; then
  echo "fuzz: findings in:$failed (logs and inputs kept in $scratch)"
  exit 1
fi
rm -rf "$scratch"
