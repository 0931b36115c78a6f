#!/usr/bin/env bash
# A private SMTP server on 127.0.0.1 for the e-mail tests (Debian's
# python3-aiosmtpd running tests/peers/smtp_peer.py).
#
#   smtp.sh start <dir>   start (idempotent); prints export lines
#   smtp.sh stop <dir>    stop it; nothing of it keeps running
#
# Everything lives under <dir>: a self-signed certificate for 127.0.0.1 made
# at the first start (also the CA file a client trusts), the test login, the
# pid file, the log, and mail/ with each received message as a file of its
# own, exactly as it came. Clients must use STARTTLS and then log in (AUTH
# PLAIN or LOGIN); without either the server refuses the message.
set -euo pipefail

SELF_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3  # Debian's, which has aiosmtpd (another python3 on PATH may not)
USER_NAME=pelora-mail

die() { echo "smtp.sh: $*" >&2; exit 1; }

[[ $# -eq 2 ]] || die "usage: smtp.sh start|stop <dir>"
cmd=$1
mkdir -p "$2"
dir="$(cd "$2" && pwd)"

# shellcheck source=tests/peers/free_port_lib
source "$SELF_DIR/free_port_lib"

running_pid() {
  local pid
  [[ -s "$dir/smtp.pid" ]] || return 1
  pid=$(<"$dir/smtp.pid")
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || return 1
  # The pid file could be stale and the number reused: check it is ours.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "smtp_peer.py $dir " || return 1
  echo "$pid"
}

# 0 once the server is ready, 1 when it exited or did not get ready within
# 30 s (a loaded machine is slow).
wait_ready() {
  local pid=$1
  for _ in $(seq 1 600); do
    [[ -e "$dir/ready" ]] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

make_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$dir/openssl.log" 2>&1 \
    || die "cannot make the certificate (see $dir/openssl.log)"
  chmod 600 "$dir/key.pem"
}

start() {
  if ! "$PYTHON" -c "import aiosmtpd" 2>/dev/null; then
    die "python3-aiosmtpd is not installed"
  fi
  [[ -s "$dir/cert.pem" && -s "$dir/key.pem" ]] || make_certificate
  echo "$USER_NAME" >"$dir/user"
  [[ -s "$dir/password" ]] || (umask 077; head -c 18 /dev/urandom | base64 | tr -d '+/=\n' >"$dir/password")
  mkdir -p "$dir/mail"
  if ! running_pid >/dev/null; then
    local pid port
    for attempt in 1 2 3 4 5; do
      port=$(free_port) || die "no free port"
      rm -f "$dir/ready"
      # Its own session, and no terminal or pipe of ours: the caller reads
      # this script's output to its end.
      setsid "$PYTHON" "$SELF_DIR/smtp_peer.py" "$dir" "$port" </dev/null >"$dir/smtp.log" 2>&1 &
      pid=$!
      echo "$pid" >"$dir/smtp.pid"
      echo "$port" >"$dir/port"
      wait_ready "$pid" && break
      kill -KILL "$pid" 2>/dev/null || true
      rm -f "$dir/smtp.pid"
      # A port taken between the check and the bind: try another one.
      grep -q "Address already in use" "$dir/smtp.log" && [[ $attempt -lt 5 ]] && continue
      die "the SMTP server did not start (see $dir/smtp.log)"
    done
  fi
  echo "export PELORA_TEST_SMTP_HOST=127.0.0.1"
  echo "export PELORA_TEST_SMTP_PORT=$(<"$dir/port")"
  echo "export PELORA_TEST_SMTP_USER=$(<"$dir/user")"
  echo "export PELORA_TEST_SMTP_PASSWORD=$(<"$dir/password")"
  echo "export PELORA_TEST_SMTP_MAILDIR=$dir/mail"
  echo "export PELORA_TEST_SMTP_CAFILE=$dir/cert.pem"
}

stop() {
  local pid
  pid=$(running_pid) || { rm -f "$dir/smtp.pid" "$dir/ready"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  # Gone, or a zombie not reaped yet: the port is free either way.
  for _ in $(seq 1 100); do
    [[ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null || echo Z)" == Z ]] && break
    sleep 0.05
  done
  rm -f "$dir/smtp.pid" "$dir/ready"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) die "unknown command $cmd" ;;
esac
