#!/usr/bin/env bash
# Inside the guest: the whole product on its default paths.
set -euo pipefail
build=$1
work=/tmp/demo
mkdir -p "$work" /opt/dorvane
say() { printf '\n== %s\n' "$*"; }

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

say "enrolling agent demo-host with the PIN"
key=$(head -c 300 /dev/urandom | tr -dc A-Za-z0-9 | head -c 100)
status=$(curl -s -o /dev/null -w '%{http_code}' \
  --data-urlencode agent=demo-host --data-urlencode "apikey=$key" \
  --data-urlencode "pin=$pin" --data-urlencode "so=$(uname -sr)" \
  http://127.0.0.1:8080/sondas/enroll)
echo "console answered $status"

cp "$build/store/dorvane.db" /opt/dorvane/dorvane.db
cat > /opt/dorvane/securitydb <<INI
apiurl=http://127.0.0.1:8080
name=demo-host
key=$key
protproc=demo-daemon
bpfprotection=1
bpfprog=bpftool
mountprotection=1
procfile=dpkg
INI

say "starting Dorvane (log: $work/agent.log)"
"$build/agent/Dorvane" 2>"$work/agent.log" &
agent=$!
for _ in $(seq 300); do grep -q "Selfkill protection Running" "$work/agent.log" && break; sleep 0.2; done
cat "$work/agent.log"

say "a protected daemon (executable name demo-daemon)"
cp /bin/sleep /tmp/demo-daemon
/tmp/demo-daemon 1000 &
daemon=$!

say "arming demo-host from the console"
"$build/console/wardix-console" arm demo-host --config "$work/console.ini"
for _ in $(seq 150); do grep -q "Agent Armed" "$work/agent.log" && break; sleep 0.2; done
grep "Agent Armed" "$work/agent.log"
sleep 5  # every monitor copies the arming flag into the kernel within 4 s

say "attacks"
if kill -TERM "$daemon" 2>/dev/null; then echo "kill of the daemon: ALLOWED"; else echo "kill of the daemon: refused ($?)"; fi
mkdir -p /tmp/m
if mount -t tmpfs none /tmp/m 2>/dev/null; then echo "mount from a shell: ALLOWED"; else echo "mount from a shell: refused"; fi
sleep 2
say "incidents the agent filed in /opt/dorvane/dorvane.db"
sqlite3 -header -column /opt/dorvane/dorvane.db \
  "select id, time, command, pid, username, itext, filetouched from incidents"

say "emergency stop: touch /tmp/<key>"
touch "/tmp/$key"
wait "$agent" && echo "agent exited with status 0"
