#!/usr/bin/python3
"""The promises of tools/kvm/run-in-vm that every kernel test leans on: the
command's exit status and whole output come back, a run that proves nothing
fails, and a guest that dies or hangs fails loudly instead of passing.

usage: run_in_vm_test.py --kernel SERIES [--cache DIR] [unittest options]
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

RUN_IN_VM = os.path.join(os.path.dirname(os.path.realpath(__file__)),
                         "..", "..", "tools", "kvm", "run-in-vm")
KERNEL = None
CACHE = None


def run_in_vm(*args, cwd=None, timeout=400):
    cmd = [RUN_IN_VM, "--kernel", KERNEL] + (["--cache", CACHE] if CACHE else []) + list(args)
    for _ in range(2):
        r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=timeout)
        # After the emulator's stale-breakpoint fault the runner ran the
        # command again and stdout holds both runs, while these tests check
        # it whole: take a clean run instead.
        if "running the command once more" not in r.stderr:
            break
    return r


class Transport(unittest.TestCase):
    def test_status_output_and_share_come_back_whole(self):
        with tempfile.TemporaryDirectory(prefix="rvm-share.") as share:
            # Enough lines to outlast the UART's buffer, and a last line without
            # a line end, which a poweroff that does not wait for the console
            # would cut off.
            r = run_in_vm("--share-rw", share, "--",
                          "sh", "-c", 'pwd; seq 1 2000; echo from-guest >"$1/file"; '
                          'printf "last words"; exit 7', "sh", share, cwd=share)
            self.assertEqual(r.returncode, 7, r.stderr)
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0], share)
            self.assertEqual(lines[1:2001], [str(i) for i in range(1, 2001)])
            self.assertEqual(lines[2001:], ["last words"])
            with open(os.path.join(share, "file")) as f:
                self.assertEqual(f.read(), "from-guest\n")

    def test_required_output(self):
        cases = [
            # (command, expected status, text expected on stderr)
            ("echo '[  PASSED  ] 0 tests.'", 125, "printed no line matching"),
            ("echo '[  PASSED  ] 3 tests.'", 0, ""),
            ("echo '[  PASSED  ] 3 tests.'; exit 4", 4, ""),
        ]
        for command, status, message in cases:
            with self.subTest(command=command):
                r = run_in_vm("--require-output", r"^\[  PASSED  \] [1-9][0-9]* tests?\.", "--",
                              "sh", "-c", command)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)

    def test_forwarded_port_reaches_the_guest(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with tempfile.TemporaryDirectory(prefix="rvm-share.") as share:
            with open(os.path.join(share, "page"), "w") as f:
                f.write("served from the guest\n")
            # The guest serves the share until the host says it has fetched.
            guest = subprocess.Popen(
                [RUN_IN_VM, "--kernel", KERNEL] + (["--cache", CACHE] if CACHE else []) +
                ["--forward", f"{port}:8000", "--share-rw", share, "--", "sh", "-c",
                 'ip -4 -o addr show eth0; cd "$1" && python3 -m http.server 8000 >/dev/null 2>&1 & '
                 'i=0; while [ ! -e "$1/fetched" ] && [ $i -lt 600 ]; do sleep 0.2; i=$((i+1)); done; '
                 'test -e "$1/fetched"', "sh", share],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            body = None
            deadline = time.monotonic() + 300
            while body is None and time.monotonic() < deadline and guest.poll() is None:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/page", timeout=5) as r:
                        body = r.read().decode()
                except OSError:
                    time.sleep(1)
            open(os.path.join(share, "fetched"), "w").close()
            out, err = guest.communicate(timeout=120)
            self.assertEqual(body, "served from the guest\n", err)
            self.assertEqual(guest.returncode, 0, err)
            self.assertIn("inet 10.0.2.15/24", out)


class Failures(unittest.TestCase):
    def test_no_network_without_a_forwarded_port(self):
        r = run_in_vm("--", "ls", "/sys/class/net")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), ["lo"])

    def test_refuses_a_malformed_forward(self):
        for value in ["8080", "0:80", "80:65536", "a:b"]:
            with self.subTest(value=value):
                r = run_in_vm("--forward", value, "--", "true", timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("expected HOSTPORT:GUESTPORT", r.stderr)

    def test_kernel_panic_fails_the_run(self):
        r = run_in_vm("--", "sh", "-c", "echo c >/proc/sysrq-trigger; sleep 60")
        self.assertEqual(r.returncode, 125, r.stderr)
        self.assertIn("run-in-vm: kernel panic", r.stderr)

    def test_hanging_guest_is_killed_at_the_time_limit(self):
        start = time.monotonic()
        r = run_in_vm("--timeout", "25", "--", "sleep", "600")
        self.assertEqual(r.returncode, 124, r.stderr)
        self.assertIn("timed out after 25 s", r.stderr)
        self.assertLess(time.monotonic() - start, 60)

    def test_missing_working_directory_is_reported(self):
        # The host's /tmp is not the guest's.
        with tempfile.TemporaryDirectory(dir="/tmp") as d:
            r = run_in_vm("--", "true", cwd=d)
        self.assertEqual(r.returncode, 125, r.stderr)
        self.assertIn(f"no directory {d}", r.stdout + r.stderr)

    def test_refuses_an_unknown_kernel_series(self):
        r = subprocess.run([RUN_IN_VM, "--kernel", "5.10", "--", "true"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("invalid choice", r.stderr)


class ConsoleVerdicts(unittest.TestCase):
    """How the runner judges what the guest's console said. Oopses cannot be
    caused on demand in a stock guest kernel, so the console is a script."""

    def test_panics_and_oopses(self):
        import importlib.machinery
        import importlib.util
        import types
        loader = importlib.machinery.SourceFileLoader("run_in_vm", RUN_IN_VM)
        rvm = importlib.util.module_from_spec(importlib.util.spec_from_loader("run_in_vm", loader))
        loader.exec_module(rvm)
        ready, done = "RVM-READY N1\n", "RVM-EXIT N1 0\n"
        cases = [
            # (console, under KVM, expected verdict)
            (ready + "ok\n" + done, False, "status 0"),
            # A stale breakpoint under emulation, even when the command finished.
            (ready + "[ 2.4] Oops: int3: 0000 [#1] PREEMPT SMP NOPTI\n" + done, False, "EmulatorFault"),
            (ready + "[ 2.4] int3: 0000 [#1] SMP\n[ 2.5] Kernel panic - not syncing: Fatal exception\n",
             False, "EmulatorFault"),
            # The same trap with hardware virtualisation is the kernel's.
            (ready + "[ 2.4] Oops: int3: 0000 [#1] PREEMPT SMP NOPTI\n" + done, True, "Failure"),
            (ready + "[ 9.1] general protection fault, probably for non-canonical address 0xdead: "
                     "0000 [#1] SMP\n" + done, False, "Failure"),
            ("[ 1.0] Oops: general protection fault: 0000 [#1]\n"
             "[ 1.1] Kernel panic - not syncing: Fatal exception in interrupt\n", False, "BootPanic"),
            (ready + "[ 3.0] Kernel panic - not syncing: Attempted to kill init!\n", False, "Failure"),
        ]
        for console, kvm, want in cases:
            with self.subTest(console=console, kvm=kvm):
                g = rvm.Guest.__new__(rvm.Guest)
                g.args = types.SimpleNamespace(require_output=None, timeout=20)
                g.kernel = types.SimpleNamespace(release="test-kernel")
                g.kvm = kvm
                script = subprocess.Popen(["printf", "%s", console], stdout=subprocess.PIPE)
                try:
                    got = f"status {g.follow(script, 'N1', time.monotonic())}"
                except rvm.Failure as f:
                    got = type(f).__name__
                script.wait()
                self.assertEqual(got, want)


if __name__ == "__main__":
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--kernel", required=True)
    p.add_argument("--cache")
    ours, rest = p.parse_known_args()
    KERNEL, CACHE = ours.kernel, ours.cache
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
