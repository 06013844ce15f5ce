#!/usr/bin/env bash
# Runs every test: unit and integration tests on this machine, built with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-test/), and the kernel
# tests inside Debian 6.1 and 6.12 guests, built without them (build-kernel/:
# the kernel tests exercise the kernel side, and under software emulation a
# sanitizer's cost is paid again in every guest). The guests start as soon as
# their tree is built and run while the other tree builds and its tests run,
# two at a time: the two kernels' suites side by side, then the short entries.
#
# Fails, besides on any failed test, when a test was skipped without being
# listed with its reason in tests/allowed-skips.txt (CTest counts a skip as a
# pass), and when more than one guest had to be run again after an emulator
# fault (a fault that comes back may be ours). Prints its own duration last.
# Extra arguments go to both ctest runs (e.g. -L unit, -R kernel_suite_6.12).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
finish() {
  local rc=${1:-$?} t=$(($(date +%s) - started))
  echo "tools/test.sh: $( ((rc == 0)) && echo passed || echo "FAILED ($rc)") in $((t / 60)) min $((t % 60)) s"
}
trap finish EXIT

bash tools/setup.sh
host=${BUILD_DIR:-build-test}
kern=${KERNEL_BUILD_DIR:-build-kernel}

cmake -S . -B "$kern" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVANE_SANITIZE=OFF \
  -DDORVANE_HOST_TESTS=OFF -DDORVANE_KERNEL_TESTS=ON >/dev/null
cmake --build "$kern"

export RVM_RERUN_LOG="$PWD/$kern/rvm-reruns.log"
: >"$RVM_RERUN_LOG"
klog="$kern/ctest-output.log"
hlog="$host/ctest-output.log"
ctest --test-dir "$kern" -j2 --output-on-failure --no-tests=ignore "$@" >"$klog" 2>&1 &
kpid=$!
# A failed host build or host test must not leave the guests running.
trap 'rc=$?; kill $kpid 2>/dev/null || true; finish $rc' EXIT

cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVANE_SANITIZE=ON \
  -DDORVANE_HOST_TESTS=ON -DDORVANE_KERNEL_TESTS=OFF -DDORVANE_BENCH=OFF >/dev/null
cmake --build "$host"
hrc=0
ctest --test-dir "$host" --output-on-failure --no-tests=ignore "$@" 2>&1 | tee "$hlog" || hrc=$?

krc=0
wait "$kpid" || krc=$?
trap finish EXIT
echo "---- kernel tests ($kern) ----"
cat "$klog"

bad=0
if grep -q "^No tests were found" "$hlog" && grep -q "^No tests were found" "$klog"; then
  echo "tools/test.sh: no test matched"
  bad=1
fi
tools/check-skips tests/allowed-skips.txt "$hlog" "$klog" || bad=1

reruns=$(grep -c . "$RVM_RERUN_LOG" || true)
if ((reruns > 0)); then
  echo "tools/test.sh: guests run again after an emulator fault:"
  cat "$RVM_RERUN_LOG"
fi
if ((reruns > 1)); then
  echo "tools/test.sh: more than one guest needed a second run"
  bad=1
fi
((hrc != 0)) && exit "$hrc"
((krc != 0)) && exit "$krc"
exit "$bad"
