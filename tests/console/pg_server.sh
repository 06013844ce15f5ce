#!/usr/bin/env bash
# Starts or stops the throwaway PostgreSQL server the console tests share:
#   pg_server.sh start DIR   cluster in DIR/data, unix socket in DIR, no TCP
#   pg_server.sh stop DIR
# A missing server binary is an error: the PostgreSQL half of the tests must
# fail, not quietly vanish.
set -euo pipefail
bin="${WARDIX_TEST_PGBIN:-/usr/lib/postgresql/15/bin}"
cmd="$1" dir="$2"
# initdb and the server refuse to run as root.
as_owner() {
  if [[ $(id -u) == 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}
case "$cmd" in
  start)
    [[ -x $bin/initdb && -x $bin/pg_ctl ]] || { echo "no PostgreSQL server binaries in $bin" >&2; exit 1; }
    if [[ -f $dir/data/postmaster.pid ]]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    [[ $(id -u) == 0 ]] && chown postgres: "$dir"
    as_owner "$bin/initdb" -A trust -N -U postgres -E UTF8 --locale=C -D "$dir/data" >"$dir/initdb.log"
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
      -o "-k $dir -c listen_addresses='' -c fsync=off -c max_connections=300" start >/dev/null
    ;;
  stop)
    if [[ -f $dir/data/postmaster.pid ]]; then
      # Nothing in it is kept, so no shutdown checkpoint is waited for.
      as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null
    fi
    rm -rf "$dir"
    ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
