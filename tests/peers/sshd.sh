#!/usr/bin/env bash
# A private sshd on 127.0.0.1 for the SSH tests and the SSH benchmark.
#
#   sshd.sh start <dir> [--keep-password]   start (idempotent); prints export lines
#   sshd.sh restart <dir> [--new-host-key]  restart on the same port, dropping
#                                          every open connection
#   sshd.sh stop <dir>                      stop it and every connection it serves
#
# Everything lives under <dir>: config, host key, client key, pid file, log.
# The login is the user "peloratest", with one random password per machine
# (kept root-only in its home) that start sets unless --keep-password is
# given. The system's own sshd and its config are untouched.
set -euo pipefail

USER_NAME=peloratest
SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

die() { echo "sshd.sh: $*" >&2; exit 1; }

[[ $# -ge 2 ]] || die "usage: sshd.sh start|restart|stop <dir> [options]"
cmd=$1
dir=$2
shift 2
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

running_pid() {
  local pid
  [[ -s "$dir/sshd.pid" ]] || return 1
  pid=$(<"$dir/sshd.pid")
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || return 1
  # The pid file could be stale and the number reused: check it is our sshd.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "-f $dir/sshd_config" || return 1
  echo "$pid"
}

# shellcheck source=free_port_lib
source "$(dirname "$SELF")/free_port_lib"

# 0 once the port accepts connections, 2 when sshd gave up because the port
# is taken, 1 when neither happened within 20 s (a loaded machine is slow).
wait_port() {
  for _ in $(seq 1 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    grep -q "Cannot bind any address" "$dir/sshd.log" 2>/dev/null && return 2
    sleep 0.05
  done
  return 1
}

descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# Stops the listener and every process it forked: the per-connection sshd
# processes (each holds its connection open) and the commands they run.
stop_sshd() {
  local pid tree
  pid=$(running_pid) || { rm -f "$dir/sshd.pid"; return 0; }
  tree=$(descendants "$pid" | tr '\n' ' ')
  kill -KILL "$pid" $tree 2>/dev/null || true
  # Gone, or a zombie that init has not reaped yet: the port is free either way.
  for _ in $(seq 1 100); do
    [[ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null || echo Z)" == Z ]] && break
    sleep 0.05
  done
  rm -f "$dir/sshd.pid"
}

# With "may_move", a port taken between the check and sshd's bind is
# replaced by another one; a restart keeps its port, since clients know it.
start_sshd() {
  local rc
  mkdir -p /run/sshd
  chmod 0755 /run/sshd
  for attempt in 1 2 3 4 5; do
    : >"$dir/sshd.log"
    /usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log" || die "sshd did not start (see $dir/sshd.log)"
    rc=0
    wait_port "$(<"$dir/port")" || rc=$?
    [[ $rc -eq 0 ]] && break
    if [[ $rc -eq 2 && "${1:-}" == may_move && $attempt -lt 5 ]]; then
      free_port >"$dir/port" || die "no free port"
      sed -i "s/^Port .*/Port $(<"$dir/port")/" "$dir/sshd_config"
      continue
    fi
    die "sshd does not accept connections on port $(<"$dir/port") (see $dir/sshd.log)"
  done
  for _ in $(seq 1 100); do
    running_pid >/dev/null && return 0
    sleep 0.05
  done
  die "sshd wrote no pid file"
}

new_host_key() {
  rm -f "$dir/host_ed25519" "$dir/host_ed25519.pub"
  ssh-keygen -q -t ed25519 -N '' -C pelora-test-host -f "$dir/host_ed25519" >/dev/null || die "ssh-keygen failed"
}

# The client key's line in the user's authorized_keys carries a marker with
# the folder, so that stop removes exactly this instance's line.
authorize_key() {
  local home ak marker
  home=$(getent passwd "$USER_NAME" | cut -d: -f6)
  ak="$home/.ssh/authorized_keys"
  marker="pelora-test:$dir"
  mkdir -p "$home/.ssh"
  touch "$ak"
  if ! grep -qF -- " $marker" "$ak"; then
    echo "$(cut -d' ' -f1,2 "$dir/client_ed25519.pub") $marker" >>"$ak"
  fi
  chown -R "$USER_NAME:" "$home/.ssh"
  chmod 700 "$home/.ssh"
  chmod 600 "$ak"
}

unauthorize_key() {
  local home ak marker
  home=$(getent passwd "$USER_NAME" 2>/dev/null | cut -d: -f6) || return 0
  ak="$home/.ssh/authorized_keys"
  [[ -f "$ak" ]] || return 0
  marker="pelora-test:$dir"
  grep -vF -- " $marker" "$ak" >"$ak.tmp" || true
  cat "$ak.tmp" >"$ak"
  rm -f "$ak.tmp"
}

case "$cmd" in
  start)
    keep_password=0
    [[ "${1:-}" == "--keep-password" ]] && keep_password=1
    id "$USER_NAME" >/dev/null 2>&1 || useradd -m -s /bin/bash "$USER_NAME" || die "cannot create user $USER_NAME"
    # One random password per machine, shared by every instance, so that
    # starting a second instance never breaks the first one's logins.
    shared_password="$(getent passwd "$USER_NAME" | cut -d: -f6)/.pelora-test-password"
    if [[ ! -s "$shared_password" ]]; then
      (umask 077; head -c 18 /dev/urandom | base64 | tr -d '+/=\n' >"$shared_password")
      chown root: "$shared_password"
    fi
    (umask 077; cat "$shared_password" >"$dir/password")
    if [[ $keep_password -eq 0 ]]; then
      echo "$USER_NAME:$(<"$dir/password")" | chpasswd || die "chpasswd failed"
    elif [[ "$(getent shadow "$USER_NAME" | cut -d: -f2)" == '!'* ]]; then
      # A locked account refuses key logins too when PAM is off.
      usermod -p '*' "$USER_NAME"
    fi
    [[ -s "$dir/host_ed25519" ]] || new_host_key
    if [[ ! -s "$dir/client_ed25519" ]]; then
      ssh-keygen -q -t ed25519 -N '' -C pelora-test-client -f "$dir/client_ed25519" >/dev/null || die "ssh-keygen failed"
    fi
    chmod 600 "$dir/client_ed25519"
    authorize_key
    if ! running_pid >/dev/null; then
      # A port kept from an earlier start may have been taken meanwhile.
      if [[ ! -s "$dir/port" ]] || (exec 3<>"/dev/tcp/127.0.0.1/$(<"$dir/port")") 2>/dev/null; then
        free_port >"$dir/port" || die "no free port"
      fi
      cat >"$dir/sshd_config" <<CONF
Port $(<"$dir/port")
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
UsePAM no
PasswordAuthentication yes
PubkeyAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers $USER_NAME
StrictModes no
AuthorizedKeysFile .ssh/authorized_keys
MaxStartups 100:30:200
LogLevel ERROR
CONF
      start_sshd may_move
    fi
    echo "export PELORA_TEST_SSH_HOST=127.0.0.1"
    echo "export PELORA_TEST_SSH_PORT=$(<"$dir/port")"
    echo "export PELORA_TEST_SSH_USER=$USER_NAME"
    echo "export PELORA_TEST_SSH_PASSWORD=$(<"$dir/password")"
    echo "export PELORA_TEST_SSH_KEY=$dir/client_ed25519"
    echo "export PELORA_TEST_SSH_DIR=$dir"
    echo "export PELORA_TEST_SSHD_CTL='bash $SELF'"
    ;;
  restart)
    [[ -s "$dir/sshd_config" ]] || die "no sshd was started in $dir"
    stop_sshd
    [[ "${1:-}" == "--new-host-key" ]] && new_host_key
    start_sshd
    ;;
  stop)
    stop_sshd
    unauthorize_key
    ;;
  *)
    die "unknown command $cmd"
    ;;
esac
