#!/usr/bin/env bash
# Inside the guest, for console_vm_test.mjs on the host: the console on the
# forwarded port and an agent installed and enrolled by the installer from the
# delivered files, then one attack once the operator has armed the agent in
# the browser.
#
# usage: guest-product.sh BUILD_DIR SHARE_DIR
# The host and this script take turns through files in SHARE_DIR:
#   host:  password            the operator's password, before the boot
#   guest: ready               the console listens
#   host:  pin                 the PIN the operator created in the page
#   guest: enrolled            the agent runs and polls
#   host:  armed               the operator pressed Arm
#   guest: attacked            "PID PATH STATUS" of the killed program
#   host:  done                the browser has checked the incident
# On any failure the script writes the reason to SHARE_DIR/failed.
set -uo pipefail
build=$1
share=$2
work=/tmp/product
port=8080
mkdir -p "$work/bin"

# Hands a file to the host whole: the host reads a file as soon as it is
# there, so it appears by a rename once written.
put() {
	printf '%s\n' "$2" >"$share/.$1.part" && mv "$share/.$1.part" "$share/$1"
}

fail() {
	echo "guest: $*"
	put failed "$*"
	for f in console.log agent.log agent.out installer.out systemctl.log; do
		[ -s "$work/$f" ] && { echo "--- $f"; tail -n 40 "$work/$f"; }
	done
	exit 1
}

# Waits up to $2 seconds for the host's file $1.
await() {
	local i
	for ((i = 0; i < $2 * 5; i++)); do
		[ -e "$share/$1" ] && return 0
		[ -e "$share/abort" ] && fail "the host gave up: $(cat "$share/abort")"
		sleep 0.2
	done
	fail "no $1 from the host within $2 s"
}

# The guest's /etc is read-only and systemd does not run here: the unit goes
# to a scratch /etc/systemd/system, and a systemctl stand-in starts the agent
# on "start tembra" as the unit would.
mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system || fail "tmpfs on /etc/systemd/system"
cat >"$work/bin/systemctl" <<STANDIN
#!/bin/sh
echo "systemctl \$*" >>"$work/systemctl.log"
if [ "\$*" = "start tembra" ]; then
	setsid /opt/dorvane/Dorvane >"$work/agent.out" 2>"$work/agent.log" </dev/null &
fi
STANDIN
chmod 0755 "$work/bin/systemctl"

cat >"$work/console.ini" <<INI
listen = 0.0.0.0
port = $port
db = $work/console.db
INI
console=$build/console/wardix-console
"$console" operator add operator --config "$work/console.ini" <"$share/password" >/dev/null ||
	fail "operator add"
"$console" serve --config "$work/console.ini" 2>"$work/console.log" &
for _ in $(seq 100); do grep -q "listening on" "$work/console.log" && break; sleep 0.2; done
grep -q "listening on" "$work/console.log" || fail "the console did not start"
put ready ready

await pin 300
pin=$(cat "$share/pin")
cd "$build/installer/delivered" || fail "no delivered files"
PATH="$work/bin:$PATH" ./installer --install >"$work/installer.out" 2>&1 || fail "installer --install"
PATH="$work/bin:$PATH" ./installer --enroll -c "http://127.0.0.1:$port" -p "$pin" -a vm-web \
	-s "$(uname -sr)" >>"$work/installer.out" 2>&1 || fail "installer --enroll"
grep -q "Suscesfully Enrolled" "$work/installer.out" || fail "not enrolled"
cd /

# The dpkg inventory takes a while before the monitors start.
for _ in $(seq 900); do
	grep -q "Exec protection Running" "$work/agent.log" 2>/dev/null &&
		grep -q "Selfkill protection Running" "$work/agent.log" && break
	sleep 0.2
done
grep -q "Exec protection Running" "$work/agent.log" 2>/dev/null || fail "the agent did not start"
put enrolled enrolled

await armed 300
for _ in $(seq 150); do grep -q "Agent Armed" "$work/agent.log" && break; sleep 0.2; done
grep -q "Agent Armed" "$work/agent.log" || fail "the agent was not armed by its poll"
sleep 5 # every monitor copies the arming flag into the kernel within 4 s

# The attack: a program dropped in /tmp, written plainly and made executable
# afterwards (an open for writing with the execute bits set is refused).
cat /bin/sleep >/tmp/dropped && chmod 755 /tmp/dropped || fail "dropping the program"
/tmp/dropped 30 &
pid=$!
wait $pid
status=$?
put attacked "$pid /bin/sleep $status"

await done 300
# The armed agent refuses signals, the runner's clean-up kill among them,
# and judges the runner's helpers (run from /run) as dropped programs: it is
# ended the way an operator ends it, by the emergency marker the installer
# named (securitydb itself is the agent's alone to read while armed).
marker=$(sed -n 's/^Execute this command: touch //p' "$work/installer.out")
case $marker in /tmp/?*) ;; *) fail "the installer named no emergency marker" ;; esac
: >"$marker"
for _ in $(seq 150); do pgrep -x Dorvane >/dev/null || break; sleep 0.2; done
pgrep -x Dorvane >/dev/null && fail "the agent did not end at its emergency marker"
echo "guest: done"
exit 0
