#!/usr/bin/env bash
# Inside the guest: the whole product on its default paths, installed and
# enrolled by the installer from the delivered files, with the delivered
# settings.
set -euo pipefail
build=$1
work=/tmp/demo
mkdir -p "$work/bin"
say() { printf '\n== %s\n' "$*"; }

# The guest's /etc is read-only and systemd does not run there: the unit goes
# to a scratch /etc/systemd/system, and a systemctl stand-in starts the agent
# in the background on "start tembra", as the unit would, and records the rest.
mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system
cat >"$work/bin/systemctl" <<STANDIN
#!/bin/sh
echo "systemctl \$*" >>"$work/systemctl.log"
if [ "\$*" = "start tembra" ]; then
	setsid sh -c '/opt/dorvane/Dorvane >"$work/agent.out" 2>"$work/agent.log" &
		echo \$! >"$work/agent.pid"; wait \$!; echo \$? >"$work/agent.status"' \
		</dev/null >/dev/null 2>&1 &
fi
STANDIN
chmod 0755 "$work/bin/systemctl"

say "console stand-in on 127.0.0.1:8080"
pin=$(head -c 12 /dev/urandom | base64 | tr -dc A-Za-z0-9)
cat > "$work/console.ini" <<INI
listen = 127.0.0.1
port = 8080
db = $work/console.db
pin = $pin
INI
"$build/console/wardix-console" serve --config "$work/console.ini" 2>"$work/console.log" &
for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.2; done

say "installing and enrolling demo-host from $build/installer/delivered"
(cd "$build/installer/delivered" && PATH="$work/bin:$PATH" ./installer --install)
(cd "$build/installer/delivered" && PATH="$work/bin:$PATH" ./installer --enroll \
  -c http://127.0.0.1:8080 -p "$pin" -a demo-host -s "$(uname -sr)") | tee "$work/installer.out"
key=$(sed -n 's|^Execute this command: touch /tmp/||p' "$work/installer.out")
ls -l /opt/dorvane /etc/systemd/system
cat "$work/systemctl.log"

say "the agent, started by systemctl start tembra (log: $work/agent.log)"
for _ in $(seq 600); do
  [ -s "$work/agent.pid" ] && grep -q "Selfkill protection Running" "$work/agent.log" &&
    grep -q "BPF protection Running" "$work/agent.log" &&
    grep -q "Mount protection Running" "$work/agent.log" && break
  sleep 0.2
done
agent=$(cat "$work/agent.pid")
cat "$work/agent.log"

say "arming demo-host from the console"
"$build/console/wardix-console" arm demo-host --config "$work/console.ini"
for _ in $(seq 150); do grep -q "Agent Armed" "$work/agent.log" && break; sleep 0.2; done
grep "Agent Armed" "$work/agent.log"
sleep 5  # every monitor copies the arming flag into the kernel within 4 s

say "attacks, against the delivered settings"
if kill -TERM "$agent" 2>/dev/null; then echo "kill of the agent: ALLOWED"; else echo "kill of the agent: refused"; fi
mkdir -p /tmp/m
if mount -t tmpfs none /tmp/m 2>/dev/null; then echo "mount from a shell: ALLOWED"; else echo "mount from a shell: refused"; fi
if ! command -v bpftool >/dev/null; then echo "BPF use: bpftool missing"
elif bpftool prog list >/dev/null 2>&1; then echo "BPF use by bpftool: ALLOWED"; else echo "BPF use by bpftool: refused"; fi
# Opening a file write-only with all execute bits set is refused; a file
# written plainly and made executable afterwards still meets the exec check.
if cp /bin/sleep /tmp/dropped 2>/dev/null; then echo "writing a program with cp: ALLOWED"; else echo "writing a program with cp: refused"; fi
# The refused open had already created an empty executable file.
rm -f /tmp/dropped
cat /bin/sleep >/tmp/dropped && chmod 755 /tmp/dropped
if /tmp/dropped 10 2>/dev/null; then echo "a program dropped in /tmp: ALLOWED"; else echo "a program dropped in /tmp: killed (status $?)"; fi
sleep 3
# The uplink forwards what the store writer filed and deletes what the
# console accepted, so an incident is in one place or the other. The
# console's store is read with sqlite3: the console binary in the build tree
# is owned by no package, so the armed agent would end it like any dropped
# program.
say "incidents still waiting in /opt/dorvane/dorvane.db"
sqlite3 -header -column /opt/dorvane/dorvane.db \
  "select id, time, command, pid, username, itext, filetouched from incidents"
say "incidents the console received"
sqlite3 -header -column "$work/console.db" \
  "select id, agent, time, command, pid, username, name as itext, filetouched, length(binstring) as copy from incidents"

say "emergency stop: touch /tmp/<key>"
touch "/tmp/$key"
for _ in $(seq 150); do [ -s "$work/agent.status" ] && break; sleep 0.2; done
cat "$work/agent.out"; echo
echo "agent exited with status $(cat "$work/agent.status")"
