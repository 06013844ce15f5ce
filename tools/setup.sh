#!/usr/bin/env bash
# Installs every package the build, the tests and the kernel VM need, from Debian's archive only.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  # build
  cmake ninja-build g++ pkg-config clang llvm dpkg-dev
  libbpf-dev libelf-dev zlib1g-dev bpftool
  libsqlite3-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libinih-dev libcli11-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the console's HTTP server (Asio and Beast, header-only)
  libboost1.74-dev
  # runtime pieces the agent calls and the tests drive
  sqlite3 curl util-linux procps python3 ca-certificates
  # the HTTPS test makes a throw-away authority and certificates with the CLI
  openssl
  # kernel VM
  qemu-system-x86 busybox-static cpio kmod
  # carries a guest's connections to a console on the host (run-in-vm --host-port)
  socat
  # the console's page in a real browser (driven by playwright-core from npm)
  chromium
  # a real database server for the database-access tests, started in the guests
  mariadb-server mariadb-client
  # the console's PostgreSQL store; the console tests start their own server
  libpqxx-dev postgresql
  # the load balancer in front of several consoles in the fleet test
  haproxy
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  # Installing a server package (mariadb-server, postgresql) must not start
  # its service on the build machine: the tests start their own instances,
  # MariaDB inside the guests, PostgreSQL as a throwaway cluster.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The browser test's driver, pinned by its lock file; it never downloads a
# browser of its own (Debian's Chromium is used).
repo="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -d "$repo/tests/browser/node_modules/playwright-core" ]; then
  npm ci --prefix "$repo/tests/browser" --no-audit --no-fund --loglevel=error
fi
