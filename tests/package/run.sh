#!/usr/bin/env bash
# The Debian package on this machine, end to end: build it, check it with
# lintian, install it, verify its unit, start the service the way the unit
# would (same user, environment, working folder and umask; there is no
# running systemd here), upgrade to a rebuild with a higher version, then
# remove and purge it. Needs root; prints a skip line and passes otherwise.
#
# It refuses to touch a pelora-backup that it did not install itself, and
# leaves the machine as it found it: nothing running, the package purged,
# its test data, user and group deleted.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [[ $(id -u) -ne 0 ]]; then
  echo "tests/package: skipped, installing a package needs root"
  exit 0
fi

NAME=pelora-backup
DATA=/var/lib/pelora-backup
UNIT=/lib/systemd/system/$NAME.service
DEFAULTS=/etc/default/$NAME
# Written by this test into the data directory it made, so that a later run
# may clean up after an interrupted one and never after a real installation.
MARK=$DATA/.pelora-package-test

step() { echo "== tests/package: $*" >&2; }
fail() {
  echo "tests/package: FAIL: $*" >&2
  exit 1
}

WORK=$(mktemp -d /tmp/pelora-package-test-XXXXXX)
SERVICE_PID=""
CREATED_USER=0

stop_service() {
  local pid=$SERVICE_PID i
  [[ -n "$pid" ]] || return 0
  SERVICE_PID=""
  kill -TERM "$pid" 2>/dev/null || true
  # The unit allows 20 s before systemd would kill it.
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 1
  fi
  wait "$pid"
}

remove_test_install() {
  dpkg --purge "$NAME" >/dev/null 2>&1 || true
  rm -rf "$DATA"
  if [[ $CREATED_USER -eq 1 ]]; then
    userdel "$NAME" 2>/dev/null || true
    groupdel "$NAME" 2>/dev/null || true
  fi
}

cleanup() {
  local status=$?
  stop_service || true
  remove_test_install
  rm -rf "$WORK"
  if [[ $status -eq 0 ]]; then echo "tests/package: passed"; else echo "tests/package: failed" >&2; fi
}
trap cleanup EXIT

# Known to dpkg in any state but "not-installed" (config-files included).
installed() { dpkg-query -W -f='${db:Status-Status}\n' "$NAME" 2>/dev/null | grep -qvx not-installed; }

# ---- a machine that may be tested --------------------------------------
if [[ -e "$MARK" ]]; then
  step "cleaning up after an interrupted run"
  [[ "$(<"$MARK")" == created-user ]] && CREATED_USER=1
  remove_test_install
  CREATED_USER=0
fi
if installed || [[ -e "$DATA" ]]; then
  trap - EXIT
  rm -rf "$WORK"
  fail "$NAME is installed here or $DATA exists: not touching what may be a real installation (if it is a leftover of this test, purge the package and delete $DATA by hand)"
fi
getent passwd "$NAME" >/dev/null || CREATED_USER=1

# ---- 1. build ----------------------------------------------------------
step "building the package"
OUT=$WORK/out
DEB=$(PELORA_PACKAGE_OUT=$OUT scripts/package)
[[ -f "$DEB" && "$DEB" == *.deb ]] || fail "scripts/package printed no .deb path: $DEB"
VERSION=$(dpkg-deb -f "$DEB" Version)
[[ "$(basename "$DEB")" == "${NAME}_${VERSION}_$(dpkg --print-architecture).deb" ]] || fail "unexpected name $(basename "$DEB")"
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $DEPENDS" >&2
# The libraries opened on first use are invisible to dpkg-shlibdeps.
for lib in libcurl4 libssh-4; do
  [[ ", $DEPENDS," == *", $lib,"* ]] || fail "does not depend on $lib, which the program opens on first use"
done
# The service speaks SSH itself; an SSH client must not come in through a dependency.
[[ "$DEPENDS" != *openssh* ]] || fail "depends on an SSH client package"

# ---- 2. lintian --------------------------------------------------------
step "lintian"
if lint=$(lintian --fail-on error,warning --display-info "$DEB" 2>&1); then lint_status=0; else lint_status=$?; fi
grep -v 'running with root privileges' <<<"$lint" >&2 || true
[[ $lint_status -eq 0 ]] || fail "lintian reports errors or warnings (above)"

# ---- 3. install --------------------------------------------------------
step "installing $VERSION"
dpkg -i "$DEB" >&2
if [[ $CREATED_USER -eq 1 ]]; then echo created-user; else echo kept-user; fi >"$MARK"
getent passwd "$NAME" >/dev/null || fail "postinst created no user $NAME"
[[ "$(getent passwd "$NAME" | cut -d: -f7)" == */nologin ]] || fail "the user $NAME has a login shell"
[[ -x /usr/bin/$NAME && -f "$UNIT" && -f "$DEFAULTS" ]] || fail "installed files missing"

# ---- 4. the unit -------------------------------------------------------
step "systemd-analyze verify"
verify=$(systemd-analyze verify "$UNIT" 2>&1) || fail "systemd-analyze verify: $verify"
[[ -z "$verify" ]] || fail "systemd-analyze verify warns: $verify"
step "systemd-analyze security"
# Exposure is reported on a 0 to 10 scale; the threshold is ten times it.
systemd-analyze security --offline=true --threshold=20 "$UNIT" 2>&1 | grep -E '✗|Overall' >&2 ||
  fail "the unit's exposure rose above 2.0"

# The unit's own settings, read the way systemd reads them: the last value of
# a single-valued key; every Environment= line; then the environment file,
# whose values override Environment=.
unit_value() { sed -n "s/^$1=//p" "$UNIT" | tail -1; }
RUN_USER=$(unit_value User)
RUN_GROUP=$(unit_value Group)
WORKDIR=$(unit_value WorkingDirectory)
RUN_UMASK=$(unit_value UMask)
read -ra EXEC <<<"$(unit_value ExecStart)"
STATE=/var/lib/$(unit_value StateDirectory)
STATE_MODE=$(unit_value StateDirectoryMode)
[[ "$RUN_USER" == "$NAME" && "$STATE" == "$DATA" && "$WORKDIR" == "$DATA" ]] || fail "unit runs as $RUN_USER in $WORKDIR"

# ---- 5, 6. run as the unit would, /healthz and the data directory ------
# shellcheck source=../peers/free_port_lib
source tests/peers/free_port_lib
PORT=$(free_port) || fail "no free port"
# The administrator's own setting, which upgrades must keep.
echo "QB_BACKUP_LISTEN=127.0.0.1:$PORT" >>"$DEFAULTS"

start_service() {
  local log=$1 env=() line i
  while IFS= read -r line; do env+=("$line"); done < <(sed -n 's/^Environment=//p' "$UNIT")
  while IFS= read -r line; do
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] || env+=("$line")
  done <"$DEFAULTS"
  # systemd would create the state directory; postinst already did, and a
  # missing one must show up below, so it is not made here.
  (
    cd "$WORKDIR"
    umask "$RUN_UMASK"
    exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME="$DATA" USER="$RUN_USER" LOGNAME="$RUN_USER" SHELL=/usr/sbin/nologin "${env[@]}" \
      setpriv --reuid="$RUN_USER" --regid="$RUN_GROUP" --init-groups --no-new-privs \
      --inh-caps=-all --bounding-set=-all "${EXEC[@]}"
  ) >"$log" 2>&1 &
  SERVICE_PID=$!
  for ((i = 0; i < 300; i++)); do
    kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$log" >&2; fail "the service exited at start"; }
    if QB_BACKUP_LISTEN=127.0.0.1:$PORT /usr/bin/$NAME -healthcheck >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  cat "$log" >&2
  fail "/healthz did not answer within 30 s"
}

stop_and_check() {
  local log=$1 status=0
  stop_service || status=$?
  [[ $status -eq 0 ]] || { cat "$log" >&2; fail "the service did not stop cleanly on SIGTERM (status $status)"; }
  grep -q '已关闭' "$log" || { cat "$log" >&2; fail "no orderly shutdown in the log"; }
}

# A folder (d) or file (f) with the mode, owner and group wanted.
check_path() {
  local path=$1 type=$2 want=$3 got
  test "-$type" "$path" || fail "$path is missing"
  got=$(stat -c '%a %U %G' "$path")
  [[ "$got" == "$want" ]] || fail "$path is '$got', expected '$want'"
}

step "starting the service as the unit would, on 127.0.0.1:$PORT"
start_service "$WORK/run1.log"
grep -q "安装方式：deb" "$WORK/run1.log" || { cat "$WORK/run1.log" >&2; fail "install method is not deb"; }
owned="$NAME $NAME"
check_path "$DATA" d "${STATE_MODE#0} $owned"
check_path "$DATA/secret.key" f "600 $owned"
check_path "$DATA/pelora.db" f "600 $owned"
check_path "$DATA/backups" d "750 $owned"
stop_and_check "$WORK/run1.log"

# An archive as a run would leave it, to see that no package step deletes it.
ARCHIVE=$DATA/backups/example-server/site-example.com/example.com_20260101_020000.tar.gz
setpriv --reuid="$NAME" --regid="$NAME" --init-groups sh -c \
  "umask 027 && mkdir -p '$(dirname "$ARCHIVE")' && echo 'not really an archive' | gzip >'$ARCHIVE'"
KEPT=("$DATA/secret.key" "$DATA/pelora.db" "$ARCHIVE")
sha256sum "${KEPT[@]}" >"$WORK/kept.sha256"
check_kept() { sha256sum --quiet -c "$WORK/kept.sha256" >&2 || fail "$1 changed the data directory"; }

# ---- 7. upgrade --------------------------------------------------------
NEXT="$VERSION+pkgtest1"
step "upgrading to $NEXT"
DEB2=$(PELORA_PACKAGE_OUT=$OUT PELORA_PACKAGE_VERSION=$NEXT scripts/package)
dpkg --compare-versions "$NEXT" gt "$VERSION" || fail "$NEXT is not above $VERSION"
# The answer to a changed conffile is given so that no run ever waits for a prompt.
dpkg -i --force-confold "$DEB2" >&2 </dev/null
[[ "$(dpkg-query -W -f='${Version}' "$NAME")" == "$NEXT" ]] || fail "the upgrade did not install $NEXT"
check_kept "the upgrade"
grep -qx "QB_BACKUP_LISTEN=127.0.0.1:$PORT" "$DEFAULTS" || fail "the upgrade lost the environment file's setting"
start_service "$WORK/run2.log"
stop_and_check "$WORK/run2.log"
# The service itself changes its database; removal and purge must not.
sha256sum "${KEPT[@]}" >"$WORK/kept.sha256"

# ---- 8. remove, then purge ---------------------------------------------
step "removing"
dpkg -r "$NAME" >&2
[[ ! -e /usr/bin/$NAME && ! -e "$UNIT" ]] || fail "removal left the program or the unit"
[[ -f "$DEFAULTS" ]] || fail "removal deleted the configuration (only purge may)"
check_kept "removal"
getent passwd "$NAME" >/dev/null || fail "removal deleted the user"

step "purging"
dpkg -P "$NAME" >&2
for f in "$DEFAULTS" /etc/systemd/system/$NAME.service /etc/systemd/system/multi-user.target.wants/$NAME.service \
  /var/lib/systemd/deb-systemd-helper-enabled/$NAME.service \
  /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/$NAME.service \
  /var/lib/systemd/deb-systemd-helper-masked/$NAME.service; do
  [[ ! -e "$f" && ! -L "$f" ]] || fail "purge left $f"
done
installed && fail "the package is still known to dpkg after purge"
check_kept "purge"
check_path "$DATA" d "750 $owned"
getent passwd "$NAME" >/dev/null || fail "purge deleted the user"
