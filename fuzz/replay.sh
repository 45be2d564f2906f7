#!/usr/bin/env bash
# Replays every fuzz target's corpus (fuzz/corpus/<target>) under
# AddressSanitizer and UndefinedBehaviorSanitizer, without libFuzzer: the
# targets built with the system's C++ compiler, each input run once.  Part
# of the test command; fuzzing itself is fuzz/run.sh.
#
#   fuzz/replay.sh [build-folder]      (default build/fuzz-replay)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz-replay}
cmake -S fuzz -B "$build" -DFUZZ_REPLAY=ON >/dev/null
cmake --build "$build" -j2
failed=0
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  if ! "$build/$target" "$corpus" >"$build/$target.log" 2>&1; then
    echo "replay: $target failed:" >&2
    tail -30 "$build/$target.log" >&2
    failed=1
  else
    echo "replay: $target: $(tail -1 "$build/$target.log" | sed 's/^replay: //')"
  fi
done
exit $failed
