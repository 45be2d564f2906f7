#!/usr/bin/env bash
# Builds the suite and passes its tests: library units, the programs' case
# tables, norbel's units again on the narrow and on the plain kernels,
# everything built with AddressSanitizer and UndefinedBehaviorSanitizer, the
# tests that start helper threads under ThreadSanitizer, and everything
# cross-built for aarch64 on the POSIX fallbacks and run under qemu-user;
# then, side by side, the fuzz corpora replayed under AddressSanitizer, the
# workflow of examples/ under snakemake and cwltool, and the Debian
# packages built, checked, installed and removed.  Warnings are
# errors in every build.  Each leg's wall time is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every leg's packages at once (one apt-get update, one install): the
# cross compiler and emulator, the workflow engines, the packaging tools.
scripts/deps.sh g++-aarch64-linux-gnu qemu-user snakemake cwltool multiqc dpkg-dev debhelper lintian rsync

leg_times=()
leg_start=$SECONDS
leg_done() {  # name of the leg just finished
  leg_times+=("$1: $((SECONDS - leg_start)) s")
  echo "test: $1 took $((SECONDS - leg_start)) s"
  leg_start=$SECONDS
}
trap 'printf "test: leg times: %s\n" "${leg_times[@]}"' EXIT

run_suite() {
  local build=$1; shift
  cmake -S . -B "$build" -DBIOFILTERS_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j2
  ctest --test-dir "$build" --output-on-failure -j2
}

run_suite build/release -DCMAKE_BUILD_TYPE=Release -DBIOFILTERS_SANITIZE=
leg_done release

# norbel's units again on the narrow kernels, as on a processor without
# AVX-512, and on the plain twins of the kernels, as on one the library has
# no vector code for: same build, the wider sets refused at load (label
# "kernels"; quorix's units choose no kernels).  The units hold every
# kernel against its plain twin already, so the programs' tables, which
# only repeat that through the programs, run once.
BIOFILTERS_CPU=baseline ctest --test-dir build/release -L kernels --output-on-failure -j2
BIOFILTERS_CPU=scalar ctest --test-dir build/release -L kernels --output-on-failure -j2
leg_done "narrow and plain kernels (BIOFILTERS_CPU=baseline, scalar)"

# -O1 -g1 rather than the build type's -O2 -g: half the build time, and the
# sanitizers' reports still name the line.
run_suite build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBIOFILTERS_SANITIZE=address,undefined \
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
leg_done sanitizers

# ThreadSanitizer over the tests that start helper threads (label
# "helpers": the units and program tables that decode ahead, write into a
# pipe, compress or read blocks ahead, and the table of delayed helpers).
# Any report fails the run, and so does a helper left unjoined.
cmake -S . -B build/tsan -DBIOFILTERS_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBIOFILTERS_SANITIZE=thread "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null
# Only what those tests run: the libraries, the programs and the tests.
mapfile -t helper_tests < <(ctest --test-dir build/tsan -N -L helpers | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build build/tsan -j2 --target "${helper_tests[@]}"
TSAN_OPTIONS="halt_on_error=1 report_thread_leaks=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -L helpers --output-on-failure -j2
leg_done "thread sanitizer (helpers)"

# Everything cross-built for aarch64 with every door shut (the POSIX
# fallback of each call behind internal/compat.h, plain stdio calls alone,
# gzip through zlib rather than isa-l); the library units and the program
# tables labelled "emulated" run under qemu-user.
scripts/test-aarch64.sh
leg_done "aarch64 under qemu-user"

# The last three legs share nothing (each its own build folder or scratch
# directory; the workflow reads the release build's programs), and each
# leaves a CPU idle much of the time, so they run side by side, each into
# a log of its own, shown whole when all have ended.
side_names=() side_pids=() side_logs=()
side_leg() {  # name, then the command
  local name=$1 log
  shift
  log=build/logs/leg-${#side_names[@]}.log
  mkdir -p build/logs
  ( begun=$SECONDS; status=0; "$@" || status=$?
    echo "test: $name took $((SECONDS - begun)) s"; exit $status ) >"$log" 2>&1 &
  side_names+=("$name") side_pids+=($!) side_logs+=("$log")
}

# The fuzz targets' saved inputs (fuzz/corpus), each run once under
# AddressSanitizer and UndefinedBehaviorSanitizer, without libFuzzer.
side_leg "fuzz corpora replayed" fuzz/replay.sh build/fuzz-replay
# The workflow of examples/workflow/ under snakemake and cwltool, with the
# release build's programs.
side_leg "workflow (snakemake and cwltool)" scripts/test-workflow.sh build/release/bin
# The Debian packages: built from a copy of the tree, lintian, installed,
# every program run from /usr/bin, removed.
side_leg "Debian packages" scripts/test-package.sh build/package

side_failed=()
for i in "${!side_pids[@]}"; do
  wait "${side_pids[$i]}" || side_failed+=("${side_names[$i]}")
  cat "${side_logs[$i]}"
  leg_times+=("$(tail -1 "${side_logs[$i]}" | sed 's/^test: //; s/ took /: /')")
done
leg_done "fuzz corpora, workflow and Debian packages, side by side"
if [ ${#side_failed[@]} -gt 0 ]; then
  printf 'test: FAILED: %s\n' "${side_failed[@]}" >&2
  exit 1
fi
