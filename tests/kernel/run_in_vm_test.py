#!/usr/bin/python3
"""The promises of tools/kvm/run-in-vm that every kernel test leans on: the
command's exit status and whole output come back, a run that proves nothing
fails, a guest that dies, hangs or whose kernel warns fails loudly instead of
passing, the guest looks like a host to the programs under test, and the jobs
of a batch do not see each other.

usage: run_in_vm_test.py --kernel SERIES [--cache DIR] [unittest options]
"""

import argparse
import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
import urllib.request

RUN_IN_VM = os.path.join(os.path.dirname(os.path.realpath(__file__)),
                         "..", "..", "tools", "kvm", "run-in-vm")
KERNEL = None
CACHE = None


def report_rerun(line):
    """A re-run shows in this test's output as the runner's own do, and
    counts where RVM_RERUN_LOG says."""
    print(line, flush=True)
    log = os.environ.get("RVM_RERUN_LOG")
    if log:
        with open(log, "a") as f:
            f.write(line + "\n")


def run_in_vm(*args, cwd=None, timeout=400):
    cmd = [RUN_IN_VM, "--kernel", KERNEL] + (["--cache", CACHE] if CACHE else []) + list(args)
    for attempt in range(2):
        r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=timeout)
        reruns = [l for l in r.stdout.splitlines() if l.startswith("run-in-vm: RERUN ")]
        for line in reruns:
            # The runner already counted it in RVM_RERUN_LOG.
            print(line, flush=True)
        # After the emulator's stale-breakpoint fault the runner ran the
        # command again and stdout holds both runs, while these tests check
        # it whole: take a clean run instead.
        if "running the command once more" not in r.stderr or attempt == 1:
            break
        report_rerun(f"run-in-vm: RERUN {KERNEL} {' '.join(args)}: the runner re-ran the command "
                     f"and its output holds both runs; running the whole call again")
    return r


def load_runner():
    loader = importlib.machinery.SourceFileLoader("run_in_vm", RUN_IN_VM)
    rvm = importlib.util.module_from_spec(importlib.util.spec_from_loader("run_in_vm", loader))
    loader.exec_module(rvm)
    return rvm


def scripted_guest(rvm, console, kvm=False, batch=None, require_output=None, jobs=None):
    """A Guest whose console is console instead of a booted kernel's."""
    g = rvm.Guest.__new__(rvm.Guest)
    g.args = types.SimpleNamespace(require_output=require_output, forbid_output=None, timeout=20,
                                   batch=batch)
    g.kernel = types.SimpleNamespace(release="test-kernel")
    g.kvm = kvm
    g.jobs = jobs
    g.procs = []

    def follow():
        script = subprocess.Popen(["printf", "%s", console], stdout=subprocess.PIPE)
        try:
            return g.follow(script, "N1", time.monotonic())
        finally:
            script.stdout.close()
            script.wait()
    return g, follow


def write_batch(directory, jobs):
    path = os.path.join(directory, "jobs.jsonl")
    with open(path, "w") as f:
        for job in jobs:
            f.write(json.dumps(job) + "\n")
    return path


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

    def test_host_port_reaches_that_host_port_only(self):
        # A console on the host, as an agent in the guest would post to it:
        # the named port answers at 10.0.2.100, every connection on its own,
        # and the host itself stays out of reach.
        with socket.socket() as srv, socket.socket() as other:
            srv.bind(("127.0.0.1", 0))
            srv.listen(8)
            other.bind(("127.0.0.1", 0))
            other.listen(8)
            port, other_port = srv.getsockname()[1], other.getsockname()[1]
            served = []

            def serve():
                while True:
                    try:
                        c, _ = srv.accept()
                    except OSError:
                        return
                    with c:
                        line = c.makefile().readline()
                        served.append(line)
                        c.sendall(("host got " + line).encode())

            t = threading.Thread(target=serve, daemon=True)
            t.start()
            probe = (
                "import socket\n"
                "for i in range(3):\n"
                "    with socket.create_connection(('10.0.2.100', 8001), timeout=20) as s:\n"
                "        s.sendall(b'hello %d\\n' % i)\n"
                "        print(s.makefile().readline().strip())\n"
                f"for addr in [('10.0.2.2', {port}), ('10.0.2.2', {other_port}), ('10.0.2.100', 8002)]:\n"
                "    try:\n"
                "        with socket.create_connection(addr, timeout=5) as s:\n"
                "            s.sendall(b'x\\n')\n"
                "            print('reached', addr, s.recv(100))\n"
                "    except OSError:\n"
                "        print('unreachable', addr[1] == 8002)\n")
            r = run_in_vm("--host-port", f"8001:{port}", "--", "python3", "-c", probe)
            srv.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(),
                         ["host got hello 0", "host got hello 1", "host got hello 2",
                          "unreachable False", "unreachable False", "unreachable True"], r.stderr)
        self.assertEqual(served, ["hello 0\n", "hello 1\n", "hello 2\n"])


class GuestInit(unittest.TestCase):
    def test_process_one_is_a_hosts_init(self):
        # The agent takes a process whose root differs from PID 1's for a
        # container's; an orphan must land with PID 1 as on a host and be
        # reaped by it; the job must not find the nonce that marks the
        # runner's status lines. The shell is run from a host directory
        # under /tmp, which the guest keeps visible through its own /tmp.
        with tempfile.TemporaryDirectory(prefix="rvm-prog.", dir="/tmp") as d:
            shutil.copy("/bin/sh", os.path.join(d, "sh"))
            r = run_in_vm("--", os.path.join(d, "sh"), "-c",
                          'echo "cwd $(pwd)"; '
                          'echo "root $(stat -L -c "%d:%i" /proc/1/root) $(stat -L -c "%d:%i" /proc/self/root)"; '
                          'echo "init $(tr "\\0" " " </proc/1/cmdline)| $(readlink /proc/1/exe)"; '
                          'sh -c "sleep 30 & echo \\$! >/tmp/orphan"; sleep 1; '
                          'echo "orphan $(grep ^PPid: /proc/$(cat /tmp/orphan)/status)"; '
                          # Orphans that exit are reaped while the job still runs.
                          'i=0; while [ $i -lt 20 ]; do sh -c "true & exit"; i=$((i+1)); done; sleep 2; '
                          'echo "zombies $(grep -l "^State:.*zombie" /proc/[0-9]*/status 2>/dev/null | wc -l)"; '
                          # The nonce is a line of 24 hex digits in a file of its own.
                          'echo "nonce $(find /run /tmp /proc/1/root/run -type f -exec cat {} + 2>/dev/null | '
                          'grep -cE "^[0-9a-f]{24}$")"', cwd=d)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = dict(l.split(" ", 1) for l in r.stdout.splitlines() if " " in l)
        self.assertEqual(got.get("cwd"), d, r.stdout)
        roots = got["root"].split()
        self.assertEqual(len(roots), 2, r.stdout)
        self.assertEqual(roots[0], roots[1], r.stdout)
        cmdline, exe = got["init"].split("|")
        self.assertIn("/run/rvm/init", cmdline)
        self.assertEqual(exe.strip(), "/run/rvm/busybox")
        self.assertEqual(got["orphan"].split(), ["PPid:", "1"])
        self.assertEqual(got["zombies"], "0")
        self.assertEqual(got["nonce"], "0")


class Batch(unittest.TestCase):
    def test_jobs_run_apart_and_are_judged_one_by_one(self):
        with tempfile.TemporaryDirectory(prefix="rvm-batch.") as d:
            batch = write_batch(d, [
                # Leaves a file in every scratch place and a process behind.
                {"name": "leaves-traces", "timeout": 120, "env": ["MARK=seen"], "require_output": None,
                 "command": ["/bin/sh", "-c",
                             'for p in /tmp /var/tmp /run /var/lib /root /dev/shm; do '
                             'echo "$MARK" >"$p/rvm-mark" || exit 9; done; '
                             "/bin/sh -c 'sleep 1000; : rvm-leftover' & echo left"]},
                {"name": "sees-none", "timeout": 120, "env": [], "require_output": None,
                 "command": ["/bin/sh", "-c",
                             'echo "marks $(ls /tmp/rvm-mark /var/tmp/rvm-mark /run/rvm-mark '
                             '/var/lib/rvm-mark /root/rvm-mark /dev/shm/rvm-mark 2>/dev/null | wc -l)"; '
                             "echo \"leftovers $(cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' ' ' | "
                             "grep -c '[r]vm-leftover')\"; "
                             'echo "MARK=${MARK:-unset}"; echo "t.cpp:7: Failure"; echo "  Actual: 2"; exit 3']},
                {"name": "overruns", "timeout": 5, "command": ["/bin/sleep", "600"]},
            ])
            start = time.monotonic()
            r = run_in_vm("--batch", batch, cwd="/")
        out = r.stdout.splitlines()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("left", out)
        self.assertIn("marks 0", out)
        self.assertIn("leftovers 0", out)
        self.assertIn("MARK=unset", out)
        self.assertRegex(r.stdout, r"(?m)^run-in-vm: job leaves-traces: exit status 0 \([0-9.]+ s\)$")
        self.assertRegex(r.stdout, r"(?m)^run-in-vm: job sees-none: exit status 3 \([0-9.]+ s\)$")
        self.assertRegex(r.stdout, r"(?m)^run-in-vm: job overruns: timed out \([0-9.]+ s\)$")
        self.assertIn("run-in-vm: 2 of 3 jobs failed: sees-none overruns", out)
        # The failure lines come again just above the summary, where a log
        # cut to its end still shows them.
        summary = out.index("run-in-vm: 2 of 3 jobs failed: sees-none overruns")
        self.assertEqual(out[summary - 3:summary], ["run-in-vm: job sees-none failed at:",
                                                    "run-in-vm:   t.cpp:7: Failure",
                                                    "run-in-vm:     Actual: 2"])
        self.assertLess(time.monotonic() - start, 200)

    def test_only_required_lines_and_a_kernel_warning(self):
        # After the kernel warned, no later job's result could be trusted.
        with tempfile.TemporaryDirectory(prefix="rvm-batch.") as d:
            batch = write_batch(d, [
                {"name": "silent", "timeout": 60, "require_output": "^PASSED$",
                 "command": ["/bin/echo", "nothing"]},
                {"name": "skipped", "timeout": 60, "command": ["/bin/echo", "skipped ran"]},
                {"name": "speaks", "timeout": 60, "require_output": "^PASSED$",
                 "command": ["/bin/echo", "PASSED"]},
                # A test binary that passed what it ran but skipped a test.
                {"name": "omits", "timeout": 60, "require_output": "^PASSED$",
                 "forbid_output": r"^\[  SKIPPED \]",
                 "command": ["/bin/sh", "-c", "echo '[  SKIPPED ] Suite.Case'; echo PASSED"]},
                {"name": "warns", "timeout": 60, "command": [
                    "/bin/sh", "-c", 'echo "<4>WARNING: CPU: 0 PID: 1 at rvm-test" >/dev/kmsg']},
                {"name": "after", "timeout": 60, "command": ["/bin/echo", "after ran"]},
            ])
            r = run_in_vm("--only", "^(s[ip]|w|a|o)", "--batch", batch, cwd="/")
        lines = r.stdout.splitlines()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertNotIn("skipped", r.stdout)
        self.assertIn("run-in-vm: job silent: failed: exited with 0 but printed no line matching "
                      "/^PASSED$/", lines)
        self.assertRegex(r.stdout, r"(?m)^run-in-vm: job speaks: exit status 0 ")
        self.assertIn("run-in-vm: job omits: failed: exited with 0 but printed a line matching "
                      "/^\\[  SKIPPED \\]/: [  SKIPPED ] Suite.Case", lines)
        self.assertRegex(r.stdout, r"(?m)^run-in-vm: job warns: failed: kernel warning "
                                   r"\(WARNING: CPU:\) in .*: \[ *[0-9.]+\] WARNING: CPU: 0 PID: 1 at rvm-test$")
        self.assertIn("run-in-vm: job after: not run", lines)
        self.assertNotIn("after ran", lines)
        self.assertIn("run-in-vm: 4 of 5 jobs failed: silent omits warns after", lines)


class Failures(unittest.TestCase):
    def test_no_network_without_a_forwarded_port(self):
        r = run_in_vm("--", "ls", "/sys/class/net")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), ["lo"])

    def test_refuses_a_malformed_port_pair(self):
        for flag, form in [("--forward", "HOSTPORT:GUESTPORT"), ("--host-port", "GUESTPORT:HOSTPORT")]:
            for value in ["8080", "0:80", "80:65536", "a:b"]:
                with self.subTest(flag=flag, value=value):
                    r = run_in_vm(flag, value, "--", "true", timeout=30)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(f"expected {form}", r.stderr)

    def test_emulation_unless_kvm_is_asked_for(self):
        # A /dev/kvm that cannot run these guests must not hang every run.
        rvm = load_runner()
        saved = os.environ.pop("RVM_ACCEL", None)
        try:
            self.assertEqual(rvm.parse_args(["--kernel", KERNEL, "true"]).accel, "tcg")
            self.assertEqual(rvm.parse_args(["--kernel", KERNEL, "--accel", "kvm", "true"]).accel, "kvm")
            os.environ["RVM_ACCEL"] = "kvm"
            self.assertEqual(rvm.parse_args(["--kernel", KERNEL, "true"]).accel, "kvm")
        finally:
            os.environ.pop("RVM_ACCEL", None)
            if saved is not None:
                os.environ["RVM_ACCEL"] = saved
        r = run_in_vm("--accel", "hvf", "--", "true", timeout=30)
        self.assertEqual(r.returncode, 2, r.stderr)

    def test_refuses_a_malformed_or_unusable_tap(self):
        cases = [
            (["--tap", "rvmtap0"], "expected IFNAME=ADDR/PREFIX"),
            (["--tap", "rvmtap0=10.201.0.2"], "expected IFNAME=ADDR/PREFIX"),
            (["--tap", "a;b=10.201.0.2/30"], "expected IFNAME=ADDR/PREFIX"),
            (["--tap", "rvm-none-such=10.201.0.2/30"], "the host has no network device rvm-none-such"),
            (["--tap", "lo=10.201.0.2/30", "--forward", "8080:80"], "--tap goes with neither"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                r = run_in_vm(*args, "--", "true", timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(says, r.stderr)

    def test_kernel_warning_fails_the_run(self):
        r = run_in_vm("--", "sh", "-c",
                      'echo "<4>WARNING: CPU: 0 PID: 1 at rvm-test" >/dev/kmsg; echo wrote')
        self.assertEqual(r.returncode, 125, r.stderr)
        self.assertEqual(r.stdout.splitlines(), ["wrote"])
        self.assertRegex(r.stderr, r"run-in-vm: kernel warning \(WARNING: CPU:\) in .*: "
                                   r"\[ *[0-9.]+\] WARNING: CPU: 0 PID: 1 at rvm-test")

    def test_refuses_a_malformed_batch(self):
        cases = [
            ('{"name": "a", "command": []}', "command must be"),
            ('{"name": "a b", "command": ["/bin/true"]}', "name must be"),
            ('{"name": "a", "timeout": 0, "command": ["/bin/true"]}', "timeout must be"),
            ('{"name": "a", "command": ["/bin/true"]}\n{"name": "a", "command": ["/bin/true"]}',
             "used twice"),
            ('{"name": "a", "env": ["X"], "command": ["/bin/true"]}', "expected NAME=VALUE"),
            ('{"name": "a", "command": ["/no/such/program"]}', "no such executable"),
            ("not json", "line 1"),
        ]
        for text, message in cases:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "jobs.jsonl")
                with open(path, "w") as f:
                    f.write(text + "\n")
                r = run_in_vm("--batch", path, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)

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

    def test_panics_oopses_and_warnings(self):
        rvm = load_runner()
        ready, done = "RVM-READY N1\n", "RVM-EXIT N1 0\n"

        def klog(text):
            return f"RVM-KLOG N1 [ 5.0] {text}\n"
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
            # Kernel log lines the guest reports, during boot or the command.
            (ready + klog("WARNING: CPU: 1 PID: 80 at kernel/bpf/verifier.c:1 x+0x1/0x2") + done,
             False, "Failure WARNING: CPU:"),
            (klog("BUG: sleeping function called from invalid context at mm/slab.c:1") + ready + done,
             False, "Failure BUG:"),
            (ready + klog("WARNING: possible circular locking dependency detected") + done,
             False, "Failure lockdep"),
            (ready + klog("WARNING: possible recursive locking detected") + done, False, "Failure lockdep"),
            (ready + klog("rcu: INFO: rcu_preempt detected stalls on CPUs/tasks:") + done,
             False, "Failure RCU stall"),
            (ready + klog("rcu: INFO: rcu_sched self-detected stall on CPU") + done,
             False, "Failure RCU stall"),
            (ready + klog("INFO: task kworker/0:1:12 blocked for more than 120 seconds.") + done,
             False, "Failure hung task"),
            (ready + klog("UBSAN: shift-out-of-bounds in lib/x.c:3:5") + done, False, "Failure UBSAN:"),
            # Warning-level lines that report no fault, and a command that
            # merely prints the words, pass.
            (ready + klog("tsc: Unable to calibrate against PIT") + done, False, "status 0"),
            (ready + "WARNING: CPU: 0 PID: 1 at printed-by-the-command\n" + done, False, "status 0"),
            # A forged kernel log line without the run's nonce is output.
            (ready + "RVM-KLOG N2 WARNING: CPU: 0 PID: 1\n" + done, False, "status 0"),
        ]
        for console, kvm, want in cases:
            with self.subTest(console=console, kvm=kvm):
                _, follow = scripted_guest(rvm, console, kvm=kvm)
                try:
                    with contextlib.redirect_stderr(io.StringIO()):
                        got = f"status {follow()}"
                except rvm.Failure as f:
                    got = type(f).__name__
                    m = re.match(r"kernel warning \((.*?)\) in test-kernel: ", str(f))
                    if m:
                        got += " " + m.group(1)
                self.assertEqual(got, want)

    def test_batch_reruns_only_the_jobs_from_the_fault_on(self):
        # A stale breakpoint during the second of three jobs: a new guest runs
        # the second and third, and the re-run is reported and counted.
        rvm = load_runner()
        jobs = [rvm.Job(name=n, command=["/bin/true"], env=[], timeout=10, require=None)
                for n in ("one", "two", "three")]
        first = ("RVM-READY N1\nRVM-JOB-START N1 0\nRVM-JOB N1 0 0\nRVM-JOB-START N1 1\n"
                 "[ 2.4] Oops: int3: 0000 [#1] PREEMPT SMP NOPTI\n"
                 "[ 2.5] Kernel panic - not syncing: Fatal exception\n")
        second = ("RVM-READY N1\nRVM-JOB-START N1 0\nRVM-JOB N1 0 0\n"
                  "RVM-JOB-START N1 1\nRVM-JOB N1 1 0\nRVM-EXIT N1 0\n")
        consoles = [first, second]
        given = []

        def new_guest():
            g, follow = scripted_guest(rvm, consoles[len(given)], batch="jobs")

            def run(pending):
                given.append([j.name for j in pending])
                g.jobs = pending
                return follow()
            g.run = run
            return g

        a = types.SimpleNamespace(jobs=jobs, timeout_given=None, timeout=0, no_rerun=False)
        kernel = types.SimpleNamespace(release="test-kernel")
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "reruns")
            os.environ["RVM_RERUN_LOG"] = log
            out = io.StringIO()
            try:
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                    status = rvm.run_batch(a, kernel, new_guest)
            finally:
                del os.environ["RVM_RERUN_LOG"]
            with open(log) as f:
                logged = f.read().splitlines()
        self.assertEqual(status, 0, out.getvalue())
        self.assertEqual(given, [["one", "two", "three"], ["two", "three"]])
        reruns = [l for l in out.getvalue().splitlines() if l.startswith("run-in-vm: RERUN ")]
        self.assertEqual(len(reruns), 1, out.getvalue())
        self.assertTrue(reruns[0].startswith("run-in-vm: RERUN test-kernel two: "), reruns[0])
        self.assertIn("stale breakpoint", reruns[0])
        self.assertEqual(logged, reruns)
        self.assertIn("run-in-vm: all 3 jobs passed", out.getvalue())

    def test_an_oops_in_a_job_repeats_its_trace_in_the_summary(self):
        # The console scrolls a trace away from what CI shows; the summary
        # must carry the lines that say what the fault was and where.
        rvm = load_runner()
        jobs = [rvm.Job(name=n, command=["/bin/true"], env=[], timeout=10, require=None)
                for n in ("one", "two", "three")]
        noise = "".join(f"job output {k}\n" for k in range(10))
        trace = ["[ 736.1] PANIC: double fault, error_code: 0x0",
                 "[ 736.1] Oops: double fault: 0000 [#1] PREEMPT SMP NOPTI",
                 "[ 736.1] RIP: 0010:some_function+0x12/0x40"] + \
                [f"[ 736.1]  frame_{k}+0x1/0x2" for k in range(80)]
        console = ("RVM-READY N1\nRVM-JOB-START N1 0\nRVM-JOB N1 0 0\nRVM-JOB-START N1 1\n" + noise +
                   "\n".join(trace) + "\n[ 736.2] Kernel panic - not syncing: Fatal exception\n")
        g, follow = scripted_guest(rvm, console, batch="jobs", jobs=jobs)
        g.run = lambda pending: follow()
        a = types.SimpleNamespace(jobs=jobs, timeout_given=None, timeout=0, no_rerun=False)
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = rvm.run_batch(a, types.SimpleNamespace(release="test-kernel"), lambda: g)
        text = out.getvalue()
        self.assertEqual(status, 1, text)
        summary = text[text.index("run-in-vm: job two failed at:"):].splitlines()
        excerpt = [l[len("run-in-vm:   "):] for l in summary[1:] if l.startswith("run-in-vm:   ")]
        # The lines just before the header (the double fault's own line
        # among them), the header and the RIP, then frames up to the bound.
        self.assertEqual(excerpt[:5], ["job output 8", "job output 9"] + trace[:3])
        self.assertEqual(excerpt[5:], trace[3:3 + rvm.OOPS_LINES_KEPT - 5])
        self.assertIn("run-in-vm: 2 of 3 jobs failed: two three", summary)

    def test_batch_stops_at_a_kernel_warning(self):
        rvm = load_runner()
        jobs = [rvm.Job(name=n, command=["/bin/true"], env=[], timeout=10, require=None)
                for n in ("one", "two", "three")]
        console = ("RVM-READY N1\nRVM-JOB-START N1 0\nRVM-JOB N1 0 0\nRVM-JOB-START N1 1\n"
                   "RVM-KLOG N1 [ 3.0] BUG: sleeping function called from invalid context\n"
                   "RVM-JOB N1 1 0\nRVM-JOB-START N1 2\nRVM-JOB N1 2 0\nRVM-EXIT N1 0\n")
        g, follow = scripted_guest(rvm, console, batch="jobs", jobs=jobs)
        g.run = lambda pending: follow()
        a = types.SimpleNamespace(jobs=jobs, timeout_given=None, timeout=0, no_rerun=False)
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = rvm.run_batch(a, types.SimpleNamespace(release="test-kernel"), lambda: g)
        lines = out.getvalue().splitlines()
        self.assertEqual(status, 1, out.getvalue())
        self.assertIn("run-in-vm: job two: failed: kernel warning (BUG:) in test-kernel: "
                      "[ 3.0] BUG: sleeping function called from invalid context", lines)
        self.assertIn("run-in-vm: job three: not run", lines)
        self.assertIn("run-in-vm: 2 of 3 jobs failed: two three", lines)


if __name__ == "__main__":
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--kernel", required=True)
    p.add_argument("--cache")
    ours, rest = p.parse_known_args()
    KERNEL, CACHE = ours.kernel, ours.cache
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
