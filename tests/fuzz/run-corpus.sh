#!/bin/sh
# Runs every fuzz target once over its corpus (seeds and the regression
# inputs of earlier findings), without new fuzzing. Any crash, leak,
# sanitizer report or run above the time limit fails.
#   tests/fuzz/run-corpus.sh BUILD_DIR
set -e
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for target in fuzz_whole_run fuzz_score_reader fuzz_aligned_readers fuzz_null_reader fuzz_options \
        fuzz_plink_readers fuzz_sample_table fuzz_group_file fuzz_study_file; do
    echo "== $target"
    "$build/tests/fuzz/$target" -runs=0 -timeout=60 -rss_limit_mb=2048 -close_fd_mask=3 \
        "$here/corpus/$target"
done
