#!/bin/sh
# Time and peak resident memory of a restore of a large backup and of a large book import,
# each beside a plain copy of its file with sync, in one run. Builds the benchmarks first.
#   bench/restore_import_memory.sh            # a 2 GB backup (CORVANE_BENCH_RESTORE_MB=2048)
#   CORVANE_BENCH_RESTORE_MB=512 bench/restore_import_memory.sh
# The import half runs only when its program, build/book_import_memory_bench, is built.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
make bench BUILD_DIR="$BUILD_DIR" JOBS="${JOBS:-3}" >/dev/null
export CORVANE_BENCH_RESTORE_MB="${CORVANE_BENCH_RESTORE_MB:-2048}"

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
echo "load before: $(uptime)"
echo "== restore ($CORVANE_BENCH_RESTORE_MB MB)"
"$BUILD_DIR/restore_bench" | tee -a "$summary"
if [ -x "$BUILD_DIR/book_import_memory_bench" ]; then
    echo "== book import"
    "$BUILD_DIR/book_import_memory_bench" | tee -a "$summary"
else
    echo "== book import: $BUILD_DIR/book_import_memory_bench is not built; skipped"
fi
echo "load after: $(uptime)"
echo "== summary"
grep -i -e "memory bench" -e "peak" -e "^target" "$summary" || true
