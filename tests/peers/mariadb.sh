#!/usr/bin/env bash
# A private MariaDB server on 127.0.0.1 for the backup tests.
#
#   mariadb.sh start <dir>   start (idempotent); prints export lines
#   mariadb.sh stop <dir>    stop it and remove the client settings it installed
#
# Data, socket, pid file and logs live under <dir>. The dump commands pass no
# user name and rely on the remote user's client defaults, so start installs
# ~peloratest/.my.cnf. Two accounts named "peloratest" make both ways of
# logging in testable:
#   'peloratest'@'localhost'  unix_socket: the socket login, no password;
#   'peloratest'@'127.0.0.1'  a password (never in any .my.cnf): over TCP a
#                             dump works only with the password on stdin.
# The installed .my.cnf is the socket variant (PELORA_TEST_MYSQL_CNF_SOCKET);
# a test copies the TCP variant (PELORA_TEST_MYSQL_CNF_TCP) into place to
# require the password, and puts the socket variant back afterwards.
# The server's root account is reached as the OS root user over the socket:
#   mariadb --no-defaults -S "$PELORA_TEST_MYSQL_SOCKET" -u root
set -euo pipefail
# shellcheck source=tests/peers/backup_peer_lib
source "$(dirname "${BASH_SOURCE[0]}")/backup_peer_lib"

[[ $# -eq 2 ]] || die "usage: mariadb.sh start|stop <dir>"
cmd=$1
mkdir -p "$2"
dir="$(cd "$2" && pwd)"
sock="$dir/mysqld.sock"
marker="# pelora-test:mariadb $dir"

running_pid() {
  local pid
  [[ -s "$dir/mysqld.pid" ]] || return 1
  pid=$(<"$dir/mysqld.pid")
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--datadir=$dir/data" || return 1
  echo "$pid"
}

as_root() { mariadb --no-defaults -S "$sock" -u root "$@"; }

install_cnf() {
  local home
  home=$(peer_home)
  printf '%s\n[client]\nsocket=%s\n' "$marker" "$sock" >"$dir/my-socket.cnf"
  printf '%s\n[client]\nhost=127.0.0.1\nport=%s\n' "$marker" "$(<"$dir/port")" >"$dir/my-tcp.cnf"
  chmod 644 "$dir/my-socket.cnf" "$dir/my-tcp.cnf"
  install -m 600 -o "$PEER_USER" -g "$(id -gn "$PEER_USER")" "$dir/my-socket.cnf" "$home/.my.cnf"
}

start() {
  ensure_user
  [[ -s "$dir/password" ]] || (umask 077; random_secret >"$dir/password")
  if ! running_pid >/dev/null; then
    if [[ ! -d "$dir/data/mysql" ]]; then
      mariadb-install-db --no-defaults --datadir="$dir/data" --user=root --skip-test-db \
        --auth-root-authentication-method=socket >"$dir/install.log" 2>&1 \
        || die "mariadb-install-db failed (see $dir/install.log)"
    fi
    [[ -s "$dir/port" ]] || free_port >"$dir/port" || die "no free port"
    setsid mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$sock" \
      --port="$(<"$dir/port")" --bind-address=127.0.0.1 --skip-name-resolve \
      --pid-file="$dir/mysqld.pid" --log-error="$dir/mysqld.log" \
      --innodb-buffer-pool-size=32M --skip-log-bin </dev/null >/dev/null 2>&1 &
    for _ in $(seq 1 300); do
      mariadb-admin --no-defaults -S "$sock" -u root ping >/dev/null 2>&1 && break
      sleep 0.1
    done
    mariadb-admin --no-defaults -S "$sock" -u root ping >/dev/null 2>&1 \
      || die "mariadbd did not come up (see $dir/mysqld.log)"
  fi
  as_root <<SQL || die "cannot create the test accounts"
CREATE USER IF NOT EXISTS 'peloratest'@'localhost' IDENTIFIED VIA unix_socket;
CREATE OR REPLACE USER 'peloratest'@'127.0.0.1' IDENTIFIED BY '$(<"$dir/password")';
GRANT ALL PRIVILEGES ON *.* TO 'peloratest'@'localhost';
GRANT ALL PRIVILEGES ON *.* TO 'peloratest'@'127.0.0.1';
SQL
  install_cnf
  echo "export PELORA_TEST_MYSQL_SOCKET=$sock"
  echo "export PELORA_TEST_MYSQL_PORT=$(<"$dir/port")"
  echo "export PELORA_TEST_MYSQL_PASSWORD=$(<"$dir/password")"
  echo "export PELORA_TEST_MYSQL_CNF_SOCKET=$dir/my-socket.cnf"
  echo "export PELORA_TEST_MYSQL_CNF_TCP=$dir/my-tcp.cnf"
}

stop() {
  local pid home
  if pid=$(running_pid); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/mysqld.pid"
  home=$(peer_home) || true
  if [[ -n "$home" && -f "$home/.my.cnf" ]] && head -1 "$home/.my.cnf" | grep -qxF -- "$marker"; then
    rm -f "$home/.my.cnf"
  fi
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) die "unknown command $cmd" ;;
esac
