#!/usr/bin/env bash
# A private one-node Ceph cluster with radosgw on 127.0.0.1, for the S3 tests
# and the S3 benchmark.
#
#   ceph.sh start <dir>   start (idempotent); prints export lines
#   ceph.sh stop <dir>    stop every daemon; the objects, all in RAM, go too
#
# One monitor, one OSD on memstore (objects live in the OSD's memory, so a
# stopped cluster leaves nothing behind) and radosgw with the beast
# frontend. Everything lives under <dir>: config, monitor store, pid files,
# admin sockets, logs. No cephx: the cluster listens on loopback only and
# is thrown away with the test run. A cluster is made afresh by every start
# that finds it not running, since a memstore OSD comes back empty.
#
# Exports:
#   PELORA_TEST_S3_ENDPOINT    http://127.0.0.1:PORT (path-style; virtual-hosted
#                              addressing works with the host BUCKET.localhost
#                              resolved to 127.0.0.1, rgw_dns_name=localhost)
#   PELORA_TEST_S3_REGION      radosgw's zonegroup, "default"
#   PELORA_TEST_S3_ACCESS_KEY, PELORA_TEST_S3_SECRET_KEY  the test user's fixed keys
#   PELORA_TEST_S3_CONF        the cluster's ceph.conf, for `ceph -c` and `radosgw-admin -c`
set -euo pipefail

ACCESS_KEY=PELORATESTACCESSKEY0
SECRET_KEY=pelora-test-secret-key-0000000000000000
SELF_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

die() { echo "ceph.sh: $*" >&2; exit 1; }

[[ $# -eq 2 ]] || die "usage: ceph.sh start|stop <dir>"
cmd=$1
mkdir -p "$2"
dir="$(cd "$2" && pwd)"
conf="$dir/ceph.conf"
DAEMONS=(radosgw osd mon)

# shellcheck source=free_port_lib
source "$SELF_DIR/free_port_lib"

# The pid of a daemon of this cluster, checked against its command line so
# that a stale pid file whose number was reused names nothing.
running_pid() {
  local pid file="$dir/run/$1.pid"
  [[ -s "$file" ]] || return 1
  pid=$(<"$file")
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$conf" || return 1
  echo "$pid"
}

exports() {
  echo "export PELORA_TEST_S3_ENDPOINT=http://127.0.0.1:$(<"$dir/rgw_port")"
  echo "export PELORA_TEST_S3_REGION=default"
  echo "export PELORA_TEST_S3_ACCESS_KEY=$ACCESS_KEY"
  echo "export PELORA_TEST_S3_SECRET_KEY=$SECRET_KEY"
  echo "export PELORA_TEST_S3_CONF=$conf"
}

stop_all() {
  local name pid
  for name in "${DAEMONS[@]}"; do
    pid=$(running_pid "$name") || { rm -f "$dir/run/$name.pid"; continue; }
    # KILL, not TERM: a memstore OSD that is asked to stop first writes
    # every object it holds to its folder.
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      [[ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null || echo Z)" == Z ]] && break
      sleep 0.05
    done
    rm -f "$dir/run/$name.pid"
  done
  rm -rf "$dir/mon" "$dir/osd" "$dir/run" "$dir/rgw"
}

write_conf() {
  cat >"$conf" <<EOF
[global]
fsid = $(uuidgen)
mon_host = v2:127.0.0.1:$(<"$dir/mon_port")
public_addr = 127.0.0.1
ms_bind_msgr1 = false
ms_bind_ipv6 = false
# No cephx; without "secure" offered radosgw waits 300 s for an auth
# answer ("get_initial_auth_request returned -13").
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
ms_mon_client_mode = crc secure
# One replica on one OSD.
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
osd_crush_chooseleaf_type = 0
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
mon_max_pg_per_osd = 1000
# Objects in RAM, room for the 2 GiB benchmark upload.
osd_objectstore = memstore
memstore_device_bytes = 3221225472
run_dir = $dir/run
pid_file = $dir/run/\$type.pid
admin_socket = $dir/run/\$name.asok
log_file = $dir/log/\$name.log
mon_data = $dir/mon/\$id
osd_data = $dir/osd/\$id
crash_dir = $dir/crash
mon_cluster_log_file = $dir/log/cluster.log

[client]
rgw_frontends = beast endpoint=127.0.0.1:$(<"$dir/rgw_port")
rgw_data = $dir/rgw
rgw_dns_name = localhost
# Deleted and overwritten data leaves RAM within seconds, not hours.
rgw_gc_obj_min_wait = 5
rgw_gc_processor_period = 5
rgw_gc_processor_max_time = 5
EOF
}

# 0 once radosgw answers a signed request with 200.
rgw_ready() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 5 --aws-sigv4 "aws:amz:default:s3" \
    --user "$ACCESS_KEY:$SECRET_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    "http://127.0.0.1:$(<"$dir/rgw_port")/" 2>/dev/null | grep -qx 200
}

start() {
  if running_pid radosgw >/dev/null && running_pid osd >/dev/null && running_pid mon >/dev/null; then
    exports
    return 0
  fi
  stop_all
  mkdir -p "$dir/log" "$dir/run" "$dir/mon/a" "$dir/osd/0" "$dir/rgw" "$dir/crash"
  free_port >"$dir/mon_port" || die "no free port"
  free_port >"$dir/rgw_port" || die "no free port"
  [[ "$(<"$dir/mon_port")" != "$(<"$dir/rgw_port")" ]] || free_port >"$dir/rgw_port" || die "no free port"
  write_conf

  monmaptool --create --clobber --fsid "$(ceph-conf -c "$conf" fsid)" \
    --addv a "[v2:127.0.0.1:$(<"$dir/mon_port")]" "$dir/monmap" >"$dir/log/setup.log" 2>&1 ||
    die "monmaptool failed (see $dir/log/setup.log)"
  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" >>"$dir/log/setup.log" 2>&1 ||
    die "ceph-mon --mkfs failed (see $dir/log/setup.log)"
  ceph-mon -c "$conf" -i a --pid-file "$dir/run/mon.pid" >>"$dir/log/setup.log" 2>&1 ||
    die "ceph-mon did not start (see $dir/log/mon.a.log)"

  local uuid id
  uuid=$(uuidgen)
  id=$(timeout 60 ceph -c "$conf" osd new "$uuid" 2>>"$dir/log/setup.log") ||
    die "ceph osd new failed (see $dir/log/setup.log)"
  [[ "$id" == 0 ]] || die "unexpected osd id $id"
  ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$uuid" >>"$dir/log/setup.log" 2>&1 ||
    die "ceph-osd --mkfs failed (see $dir/log/setup.log)"
  ceph-osd -c "$conf" -i 0 --pid-file "$dir/run/osd.pid" >>"$dir/log/setup.log" 2>&1 ||
    die "ceph-osd did not start (see $dir/log/osd.0.log)"

  # radosgw forks only once it has reached the cluster and set up its pools;
  # a cluster that never becomes usable would hold it there for good.
  timeout 120 radosgw -c "$conf" -n client.rgw --pid-file "$dir/run/radosgw.pid" >>"$dir/log/setup.log" 2>&1 ||
    die "radosgw did not start (see $dir/log/client.rgw.log)"
  timeout 60 radosgw-admin -c "$conf" user create --uid pelora-test --display-name "pelora test" \
    --access-key "$ACCESS_KEY" --secret-key "$SECRET_KEY" >>"$dir/log/setup.log" 2>&1 ||
    die "radosgw-admin user create failed (see $dir/log/setup.log)"
  for _ in $(seq 1 300); do
    rgw_ready && { exports; return 0; }
    sleep 0.2
  done
  die "radosgw does not answer on port $(<"$dir/rgw_port") (see $dir/log/client.rgw.log)"
}

case "$cmd" in
  start) start ;;
  stop) stop_all ;;
  *) die "usage: ceph.sh start|stop <dir>" ;;
esac
