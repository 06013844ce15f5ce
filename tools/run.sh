#!/usr/bin/env bash
# Runs the product end to end: builds it, boots Debian's 6.12 cloud kernel
# under qemu (BPF LSM on), and there starts the console stand-in, enrols and
# starts the agent, arms it from the console and shows it refusing attacks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
exec tools/kvm/run-in-vm --kernel "${KERNEL:-6.12}" --cache "$build/kvm-cache" --timeout 600 \
  -- bash "$PWD/tools/demo/guest-demo.sh" "$PWD/$build"
