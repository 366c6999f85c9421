#!/bin/sh
# Time and peak resident memory of the service while it restores a large backup and while it
# imports a large book bundle, each beside a plain copy of its file with sync, in one run.
#   bench/restore_import_memory.sh                # a 2 GB backup
#   CORVANE_BENCH_RESTORE_MB=512 bench/restore_import_memory.sh
# CORVANE_BENCH_RESTORE_SAVED=<folder> keeps the seeded backup for the next run (see
# bench/restore_bench.cpp). The import half runs when its program, book_import_memory_bench,
# is part of the build. Each program's last line starts with "memory bench |".
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-3}
export CORVANE_BENCH_RESTORE_MB="${CORVANE_BENCH_RESTORE_MB:-2048}"

cmake --build "$BUILD_DIR" -j"$JOBS" --target corvane_core restore_bench >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS" --target book_import_memory_bench >/dev/null 2>&1 || true

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
echo "load before: $(uptime)"
echo "== restore of a $CORVANE_BENCH_RESTORE_MB MB backup"
"$BUILD_DIR/restore_bench" | tee -a "$summary"
echo "load between: $(uptime)"
if [ -x "$BUILD_DIR/book_import_memory_bench" ]; then
    echo "== book import"
    "$BUILD_DIR/book_import_memory_bench" | tee -a "$summary"
else
    echo "== book import: $BUILD_DIR/book_import_memory_bench is not built; skipped"
fi
echo "load after: $(uptime)"
echo "== summary"
grep -i -e "memory bench" -e "^target" "$summary" || true
