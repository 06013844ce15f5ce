#!/usr/bin/python3
"""The agent in a guest kernel and its console where a deployment has it:
elsewhere, here natively on this machine. What it measures is what the
agent's emulated guest can forward when it does not also run the console:
connection rows per second from the first connect to the last row stored
at the console, and the agent's idle CPU with no console in the guest.

The console runs from the build tree with a throw-away SQLite store; the
guest reaches it through run-in-vm --host-port. The guest's pipeline_scenario
("remote" mode) enrols, asks for arming and disarming by printing
"console-verb: VERB NAME" lines, which this script runs with the console's
own command, and announces its connects; this script counts their rows in
the console's store as they arrive.

usage: remote_console_scenario.py --kernel 6.12 [--build build-kernel] [--connects 1000]
                                  [--perf DIR] [--tap]
With --tap the guest's card is on a tap device of this machine instead of
qemu's user network, where each guest connection goes through qemu's own
TCP stack and a relay process: the guest reaches the console as a host
reaches one over its own card.
With --perf the whole guest is sampled (perf record -a -g, from Debian's
linux-perf, which tools/setup.sh does not install) into DIR/perf.data,
to be read in a guest of the same kernel (perf report -i).
Exit status 0 only when every connect the kernel did not drop is one row at
the console and the guest's run ended with 0.
"""

import argparse
import os
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
GUEST_PORT = 18080


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def count(db, port):
    # Read-only, so the reader never takes part in the console's writes.
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10) as c:
        return c.execute("select count(*), count(distinct uuid) from connections where remoteport = ?",
                         (str(port),)).fetchone()


class Follower:
    """Counts the rows of one burst at the console every 100 ms and keeps
    the moment of the last rise."""

    def __init__(self, db, port, want, t0):
        self.db, self.port, self.want, self.t0 = db, port, want, t0
        self.rows, self.first_row, self.last_rise = 0, 0.0, 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set() and self.rows < self.want:
            try:
                rows, _ = count(self.db, self.port)
            except sqlite3.Error as e:
                # A count missed is a late rise, not the end of following.
                print(f"remote console: counting at the console: {e}", file=sys.stderr)
                time.sleep(0.1)
                continue
            if rows != self.rows:
                if self.rows == 0:
                    self.first_row = time.monotonic() - self.t0
                self.rows, self.last_rise = rows, time.monotonic() - self.t0
            time.sleep(0.1)

    def finish(self):
        self.stop.set()
        self.thread.join()


class Link:
    """How the guest reaches the console: qemu's user network, where the
    console listens on this machine's loopback, or a tap device made for
    the run (a /30 of its own, named after this process), where it listens
    on the device's host address."""

    def __init__(self, tap):
        self.tap = tap
        self.host = "127.0.0.1"
        if tap:
            n = os.getpid() % 16384
            net = f"10.201.{n >> 6}.{(n & 63) * 4}"
            prefix = net.rsplit(".", 1)[0]
            last = int(net.rsplit(".", 1)[1])
            self.name = f"rvmtap{n}"
            self.host, self.guest = f"{prefix}.{last + 1}", f"{prefix}.{last + 2}"

    def __enter__(self):
        if self.tap:
            for step in (["ip", "tuntap", "add", "dev", self.name, "mode", "tap"],
                         ["ip", "addr", "add", f"{self.host}/30", "dev", self.name],
                         ["ip", "link", "set", self.name, "up"]):
                r = subprocess.run(step, capture_output=True, text=True)
                if r.returncode != 0:
                    self.__exit__()
                    sys.exit(f"{' '.join(step)}: {r.stderr.strip()}")
        return self

    def __exit__(self, *_):
        if self.tap:
            subprocess.run(["ip", "link", "del", self.name], capture_output=True)

    def vm_args(self, guest_port, port):
        if self.tap:
            return ["--tap", f"{self.name}={self.guest}/30"]
        return ["--host-port", f"{guest_port}:{port}"]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kernel", required=True)
    p.add_argument("--build", default=os.path.join(REPO, "build-kernel"))
    p.add_argument("--connects", type=int, default=1000)
    p.add_argument("--perf", metavar="DIR")
    p.add_argument("--tap", action="store_true")
    a = p.parse_args()
    console_bin = os.path.join(a.build, "console", "wardix-console")
    scenario = os.path.join(a.build, "bench", "pipeline_scenario")
    for f in (console_bin, scenario):
        if not os.access(f, os.X_OK):
            sys.exit(f"{f}: not built")

    failures = []
    with tempfile.TemporaryDirectory(prefix="remote-console.") as d, Link(a.tap) as link:
        port = free_port()
        ini = os.path.join(d, "console.ini")
        db = os.path.join(d, "console.db")
        with open(ini, "w") as f:
            f.write(f"listen={link.host}\nport={port}\ndb={db}\npin=guest-pin\n")
        with open(os.path.join(d, "console.log"), "w") as log:
            console = subprocess.Popen([console_bin, "serve", "--config", ini], stdout=log, stderr=log)
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    urllib.request.urlopen(f"http://{link.host}:{port}/", timeout=2).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or console.poll() is not None:
                        sys.exit("console did not start:\n" + open(os.path.join(d, "console.log")).read())
                    time.sleep(0.2)

            target = f"{link.host}:{port}" if a.tap else f"10.0.2.100:{GUEST_PORT}"
            command = [scenario, "remote", target, str(a.connects)]
            profile = []
            if a.perf:
                os.makedirs(a.perf, exist_ok=True)
                profile = ["--share-rw", a.perf]
                command = ["perf", "record", "-a", "-g", "-F", "499", "-o", os.path.join(os.path.abspath(a.perf), "perf.data"),
                           "--"] + command
            guest = subprocess.Popen(
                [os.path.join(REPO, "tools", "kvm", "run-in-vm"), "--kernel", a.kernel,
                 "--cache", os.path.join(a.build, "kvm-cache"), "--timeout", "1500",
                 *link.vm_args(GUEST_PORT, port), *profile, "--", *command],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
            follower, burst_port, dropped = None, None, None
            for line in guest.stdout:
                print(line, end="", flush=True)
                if m := re.match(r"console-verb: (arm|disarm) (\S+)$", line):
                    rc = subprocess.run([console_bin, m[1], m[2], "--config", ini],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT).returncode
                    if rc != 0:
                        failures.append(f"console {m[1]} {m[2]} ended with {rc}")
                elif m := re.match(r"remote connects: (\d+) to port (\d+)$", line):
                    burst_port = int(m[2])
                    follower = Follower(db, burst_port, int(m[1]), time.monotonic())
                elif m := re.match(r"remote connects dropped by the kernel: (\d+)$", line):
                    dropped = int(m[1])
            status = guest.wait()
            if follower:
                follower.finish()
        finally:
            console.terminate()
            try:
                console.wait(timeout=30)
            except subprocess.TimeoutExpired:
                console.kill()
                console.wait()
        if status != 0:
            failures.append(f"the guest's run ended with {status}")
        if follower is None or dropped is None:
            failures.append("the guest never announced its connects or never reported its drops")
        else:
            rows, distinct = count(db, burst_port)
            if rows != distinct:
                failures.append(f"{rows - distinct} connection rows stored twice")
            if rows + dropped != a.connects:
                failures.append(f"{rows} rows at the console and {dropped} dropped for {a.connects} connects")
            rate = follower.rows / follower.last_rise if follower.last_rise > 0 else 0
            steady = (follower.rows - 1) / (follower.last_rise - follower.first_row) \
                if follower.last_rise > follower.first_row else 0
            print(f"remote console: {rows} of {a.connects} connection rows at the console "
                  f"(stored once each: {rows == distinct}), the first {follower.first_row:.2f} s and the last "
                  f"{follower.last_rise:.2f} s after the first connect: {rate:.0f} rows/s from probe to console, "
                  f"{steady:.0f} rows/s from the first row to the last; {dropped} dropped by the kernel")
    for f in failures:
        print(f"BROKEN: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
