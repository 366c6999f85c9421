#!/usr/bin/env bash
# Builds a fresh copy of the tree (ccache off) as `make test` would, and prints the cost of
# the build: wall time, compiler and linker CPU seconds, and CPU seconds per thousand lines.
# Usage: bench/build_budget.sh [REV] [JOBS]   (REV defaults to the working tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-}
jobs=${2:-$(nproc)}
work=$(mktemp -d /tmp/corvane-build-budget.XXXXXX)
trap 'rm -rf "$work"' EXIT

if [ -n "$rev" ]; then
    git -C "$top" archive "$rev" | tar -x -C "$work"
else
    # The working tree as it stands, tracked and untracked files, without ignored ones.
    (cd "$top" && git ls-files -co --exclude-standard -z | xargs -0 tar -cf - 2>/dev/null) | tar -x -C "$work"
fi

lines=$(cd "$work" && find src tests bench -name '*.cpp' -o -name '*.h' | xargs cat | wc -l)
export CCACHE_DISABLE=1
cd "$work"
TIMEFORMAT='%R %U %S'
{ time {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$jobs" >build.log 2>&1 || { tail -40 build.log >&2; exit 1; }
} ; } 2>"$work/time.txt"
read -r wall user sys <"$work/time.txt"
awk -v rev="${rev:-working tree}" -v w="$wall" -v u="$user" -v s="$sys" -v l="$lines" -v j="$jobs" 'BEGIN {
    cpu = u + s
    printf "build of %s, %d jobs, %d lines of source and test code\n", rev, j, l
    printf "wall %.0f s, cpu %.0f s (user %.0f, system %.0f), %.1f cpu s per 1000 lines\n", w, cpu, u, s, cpu * 1000 / l
}'
