#!/usr/bin/env bash
# Builds the suite and passes its tests: library units, the programs' case
# tables, the library units on the portable stdio path without vector code,
# and everything again built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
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

# The library units again with neither door open: plain stdio calls alone
# (the path that every C library but glibc takes) and no vector code (the
# plain twins of the kernels, as on a processor the library has none for).
cmake -S . -B build/nointr -DCMAKE_BUILD_TYPE=Release -DBIOFILTERS_SANITIZE= \
      -DBIOFILTERS_NO_INTRINSICS=ON -DBIOFILTERS_PORTABLE_STDIO=ON >/dev/null
cmake --build build/nointr -j2 --target unit_tests
ctest --test-dir build/nointr -L unit --output-on-failure -j2

run_suite build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBIOFILTERS_SANITIZE=address,undefined
