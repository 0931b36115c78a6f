#!/usr/bin/env bash
# A private PostgreSQL 15 server on 127.0.0.1 for the backup tests, and a
# stand-in for mongodump (MongoDB is not packaged here).
#
#   postgres.sh start <dir>   start (idempotent); prints export lines
#   postgres.sh stop <dir>    stop it and undo the user settings it made
#
# The server runs as the "postgres" OS user with its data and socket under
# <dir>. Local socket logins are trusted (the tests administer it as
#   psql -h "$PELORA_TEST_PG_SOCKDIR" -p "$PELORA_TEST_PG_PORT" -U postgres);
# TCP logins need a password. The role "peloratest" (superuser, password
# PELORA_TEST_PG_PASSWORD) is what the dump commands use: PGHOST/PGPORT at
# the top of ~peloratest/.bashrc point them at 127.0.0.1, so pg_dump run
# through sshd works only with the password given on standard input.
# The same block puts ~peloratest/bin (with the mongodump stand-in) on PATH.
set -euo pipefail
# shellcheck source=tests/peers/backup_peer_lib
source "$(dirname "${BASH_SOURCE[0]}")/backup_peer_lib"

[[ $# -eq 2 ]] || die "usage: postgres.sh start|stop <dir>"
cmd=$1
mkdir -p "$2"
dir="$(cd "$2" && pwd)"
PGBIN=/usr/lib/postgresql/15/bin
owner="pelora-test:postgres"
stand_in_marker="# pelora-test stand-in for mongodump"

as_postgres() { runuser -u postgres -- "$@"; }

is_running() { [[ -s "$dir/data/PG_VERSION" ]] && as_postgres "$PGBIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; }

# Writes what "mongodump --archive --gzip --db NAME" writes to standard
# output: one gzip stream holding an archive (magic bytes first).
install_mongodump() {
  local home=$1
  mkdir -p "$home/bin"
  cat >"$home/bin/mongodump" <<'SCRIPT'
#!/bin/bash
# pelora-test stand-in for mongodump
archive=0 gzip=0 db=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --archive) archive=1 ;;
    --gzip) gzip=1 ;;
    --db) shift; db=$1 ;;
    *) echo "mongodump stand-in: unsupported option $1" >&2; exit 2 ;;
  esac
  shift
done
if [[ $archive -ne 1 || $gzip -ne 1 || -z "$db" ]]; then
  echo "mongodump stand-in: expects --archive --gzip --db NAME" >&2
  exit 2
fi
echo "writing $db.events to archive on stdout" >&2
{ printf '\x6d\xe2\x99\x81'; printf 'db=%s\ncollection=events\n{"n":1}\n{"n":2}\n' "$db"; } | gzip -c
echo "done dumping $db.events (2 documents)" >&2
SCRIPT
  chmod 755 "$home/bin/mongodump"
  chown -R "$PEER_USER:" "$home/bin"
}

start() {
  ensure_user
  # The postgres user must reach its data and socket folders.
  chmod 755 "$dir"
  [[ -s "$dir/password" ]] || (umask 077; random_secret >"$dir/password")
  [[ -s "$dir/port" ]] || free_port >"$dir/port" || die "no free port"
  local port
  port=$(<"$dir/port")
  mkdir -p "$dir/sock"
  chown postgres:postgres "$dir/sock"
  if [[ ! -s "$dir/data/PG_VERSION" ]]; then
    mkdir -p "$dir/data"
    chown postgres:postgres "$dir/data"
    chmod 700 "$dir/data"
    as_postgres "$PGBIN/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C.UTF-8 \
      --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 \
      || die "initdb failed (see $dir/initdb.log)"
  fi
  if ! is_running; then
    touch "$dir/postgres.log"
    chown postgres:postgres "$dir/postgres.log"
    as_postgres "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir/sock -c shared_buffers=16MB -c fsync=off" \
      start >/dev/null || die "postgres did not start (see $dir/postgres.log)"
  fi
  as_postgres psql -X -q -v ON_ERROR_STOP=1 -h "$dir/sock" -p "$port" -U postgres -d postgres >/dev/null <<SQL \
    || die "cannot create the test role"
DO \$\$BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'peloratest') THEN
    CREATE ROLE peloratest LOGIN SUPERUSER;
  END IF;
END\$\$;
ALTER ROLE peloratest PASSWORD '$(<"$dir/password")';
SQL
  local home
  home=$(peer_home)
  install_mongodump "$home"
  bashrc_set_block "$owner" "export PGHOST=127.0.0.1 PGPORT=$port
export PATH=\"\$HOME/bin:\$PATH\""
  echo "export PELORA_TEST_PG_HOST=127.0.0.1"
  echo "export PELORA_TEST_PG_PORT=$port"
  echo "export PELORA_TEST_PG_PASSWORD=$(<"$dir/password")"
  echo "export PELORA_TEST_PG_SOCKDIR=$dir/sock"
  echo "export PELORA_TEST_MONGODUMP=$home/bin/mongodump"
}

stop() {
  if is_running; then
    as_postgres "$PGBIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
  fi
  local home
  home=$(peer_home) || true
  [[ -n "$home" ]] || return 0
  # Only undo the settings when they are this instance's.
  if [[ -s "$dir/port" && -f "$home/.bashrc" ]] && grep -qxF "export PGHOST=127.0.0.1 PGPORT=$(<"$dir/port")" "$home/.bashrc"; then
    bashrc_remove_block "$owner"
    if [[ -f "$home/bin/mongodump" ]] && grep -qxF "$stand_in_marker" "$home/bin/mongodump"; then
      rm -f "$home/bin/mongodump"
      rmdir "$home/bin" 2>/dev/null || true
    fi
  fi
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) die "unknown command $cmd" ;;
esac
