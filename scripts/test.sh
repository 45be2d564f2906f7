#!/usr/bin/env bash
# Builds the suite and passes its tests: library units, the programs' case
# tables, the library units on the portable stdio path, and everything
# again built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

run_suite() {
  local build=$1; shift
  cmake -S . -B "$build" "$@" >/dev/null
  cmake --build "$build" -j2
  ctest --test-dir "$build" --output-on-failure -j2
}

run_suite build/release -DCMAKE_BUILD_TYPE=Release -DBIOFILTERS_SANITIZE=

# The library units again on plain stdio calls alone: the path that every C
# library but glibc takes.
cmake -S . -B build/portable -DCMAKE_BUILD_TYPE=Release -DBIOFILTERS_SANITIZE= \
      -DBIOFILTERS_PORTABLE_STDIO=ON >/dev/null
cmake --build build/portable -j2 --target unit_tests
ctest --test-dir build/portable -L unit --output-on-failure -j2

run_suite build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBIOFILTERS_SANITIZE=address,undefined
