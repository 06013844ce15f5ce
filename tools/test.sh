#!/usr/bin/env bash
# Runs every test: unit and integration tests on this machine, and the kernel
# tests inside Debian 6.1 and 6.12 guests. Builds with AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
# Fails, besides on any failed test, when a test was skipped without being
# listed with its reason in tests/allowed-skips.txt (CTest counts a skip as a
# pass), and when more than one guest had to be run again after an emulator
# fault (a fault that comes back may be ours). Prints its own duration last.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
finish() {
  local rc=$? t=$(($(date +%s) - started))
  echo "tools/test.sh: $( ((rc == 0)) && echo passed || echo "FAILED ($rc)") in $((t / 60)) min $((t % 60)) s"
}
trap finish EXIT

bash tools/setup.sh
build=${BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVANE_SANITIZE=ON >/dev/null
cmake --build "$build"

export RVM_RERUN_LOG="$PWD/$build/rvm-reruns.log"
: >"$RVM_RERUN_LOG"
log="$build/ctest-output.log"
rc=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j2 "$@" 2>&1 | tee "$log" || rc=$?

# "The following tests did not run:" lists skipped and disabled tests, one per
# line as "<tab> <n> - <name> (<why>)".
bad=0
while IFS= read -r name; do
  if ! grep -v '^#' tests/allowed-skips.txt | cut -f1 | grep -Fxq -- "$name"; then
    echo "tools/test.sh: $name was skipped and is not in tests/allowed-skips.txt"
    bad=1
  fi
done < <(sed -n '/^The following tests did not run:/,/^$/p' "$log" |
         sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Skipped\|Disabled\|Not Run\))$/\1/p')

reruns=$(grep -c . "$RVM_RERUN_LOG" || true)
if ((reruns > 0)); then
  echo "tools/test.sh: guests run again after an emulator fault:"
  cat "$RVM_RERUN_LOG"
fi
if ((reruns > 1)); then
  echo "tools/test.sh: more than one guest needed a second run"
  bad=1
fi
((rc != 0)) && exit "$rc"
exit "$bad"
