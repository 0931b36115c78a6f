#!/usr/bin/env python3
"""Drives bench/api-load: prepares a data folder with 100,000 runs, starts
the service, and measures it from the outside (wrk, /proc)."""
import argparse
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import time

PASSWORD = "bench-password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None, timeout=10):
    """One HTTP/1.1 request on its own connection: (status, headers, body)."""
    data = b"" if body is None else json.dumps(body).encode()
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    if body is not None:
        lines += ["Content-Type: application/json", f"Content-Length: {len(data)}"]
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + data)
        raw = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    head, _, rest = raw.partition(b"\r\n\r\n")
    head_lines = head.decode().split("\r\n")
    status = int(head_lines[0].split()[1])
    hdrs = {}
    for line in head_lines[1:]:
        k, _, v = line.partition(":")
        hdrs.setdefault(k.strip().lower(), v.strip())
    return status, hdrs, rest


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def start(binary, port, data):
    """Starts the service; returns (process, milliseconds to the first 200 of /healthz)."""
    t0 = time.perf_counter()
    proc = subprocess.Popen([binary, "-listen", f"127.0.0.1:{port}", "-data", data],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(data, "..", "service.log"), "a"),
                            env={"PATH": "/usr/bin:/bin"})
    probe = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    while True:
        if proc.poll() is not None:
            sys.exit("the service ended during start-up")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(probe)
                if s.recv(16).startswith(b"HTTP/1.1 200"):
                    return proc, (time.perf_counter() - t0) * 1000
        except OSError:
            time.sleep(0.0005)
        if time.perf_counter() - t0 > 30:
            sys.exit("no answer from /healthz within 30 s")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)


def fill_history(db_path, runs):
    db = sqlite3.connect(db_path)
    now = int(time.time())
    db.execute("INSERT INTO servers (name, kind, host, created_at, updated_at) VALUES ('bench', 'generic', '192.0.2.1', ?, ?)",
               (now, now))
    server = db.execute("SELECT max(id) FROM servers").fetchone()[0]
    jobs = []
    for i in range(50):
        db.execute("INSERT INTO jobs (server_id, name, targets_json, \"interval\", enabled, created_at) "
                   "VALUES (?, ?, '[{\"kind\":\"site\",\"name\":\"www\",\"path\":\"/www/wwwroot/www\"}]', 'manual', 1, ?)",
                   (server, f"job-{i}", now))
        jobs.append(db.execute("SELECT max(id) FROM jobs").fetchone()[0])
    statuses = ["success", "success", "success", "partial", "failed", "canceled"]
    rows = []
    for i in range(runs):
        started = now - (runs - i) * 60
        rows.append((jobs[i % len(jobs)], statuses[i % len(statuses)], f"成功 {i % 5} 项", i * 1024, 1 + i % 3,
                     started, started + 30))
    db.executemany("INSERT INTO runs (job_id, status, message, bytes, item_count, started_at, finished_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()


def wrk(port, path, cookie, duration):
    out = subprocess.run(["wrk", "-t2", "-c64", "-d", duration, "--latency", "-H", f"Cookie: {cookie}",
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, check=True).stdout
    m = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    rps = re.search(r"^Requests/sec:\s+(\S+)", out, re.M)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    to_ms = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    unit = re.match(r"([\d.]+)(us|ms|s)$", m.group(1))
    p99 = float(unit.group(1)) * to_ms[unit.group(2)]
    return p99, float(rps.group(1)), int(errors.group(1)) if errors else 0


def open_streams(port, cookie, count):
    socks = []
    req = (f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n\r\n").encode()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(req)
        socks.append(s)
    for s in socks:
        got = b""
        while b"event: hello" not in got:
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("an event stream closed early")
            got += chunk
    return socks


def start_backup(port, cookie, site_mib, work):
    """A real backup through the sshd peer (scripts' PELORA_TEST_SSH_* lines):
    one site of `site_mib` MiB of incompressible data, so that tar, gzip, sshd
    and the service's own transfer load the machine while wrk measures.
    Returns the run's id."""
    env = os.environ
    site = os.path.join(work, "site")
    os.makedirs(site, exist_ok=True)
    left, part = site_mib << 20, 0
    while left > 0:
        size = min(left, 64 << 20)
        with open(os.path.join(site, f"part-{part}.bin"), "wb") as f:
            f.write(os.urandom(size))
        left, part = left - size, part + 1
    os.chmod(work, 0o755)  # the test login walks through it to the site
    subprocess.run(["chmod", "-R", "a+rX", site], check=True)
    hdr = {"Cookie": cookie, "X-Requested-With": "pelora-backup"}
    with open(env["PELORA_TEST_SSH_KEY"]) as f:
        key = f.read()
    status, _, body = request(port, "POST", "/api/servers", {
        "name": "bench", "kind": "generic", "host": env["PELORA_TEST_SSH_HOST"],
        "sshPort": int(env["PELORA_TEST_SSH_PORT"]), "sshUser": env["PELORA_TEST_SSH_USER"],
        "mode": "ssh", "sshKey": key}, headers=hdr)
    if status != 201:
        sys.exit(f"adding the sshd peer answered {status}: {body!r}")
    server = json.loads(body)["id"]
    status, _, body = request(port, "POST", "/api/jobs", {
        "serverId": server, "name": "bench-backup", "interval": "manual", "enabled": True,
        "targets": [{"kind": "site", "name": "bench", "path": site}]}, headers=hdr)
    if status != 201:
        sys.exit(f"adding the job answered {status}: {body!r}")
    job = json.loads(body)["id"]
    status, _, body = request(port, "POST", f"/api/jobs/{job}/run", headers=hdr)
    if status != 202:
        sys.exit(f"starting the run answered {status}: {body!r}")
    return json.loads(body)["runId"]


def run_status(port, cookie, run):
    status, _, body = request(port, "GET", f"/api/runs/{run}", headers={"Cookie": cookie})
    if status != 200:
        return f"HTTP {status}"
    r = json.loads(body)["run"]
    return r["status"] if r["status"] in ("running", "success") else f"{r['status']} ({r['message']})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--duration", default="10s")
    ap.add_argument("--runs", type=int, default=100000)
    ap.add_argument("--streams", type=int, default=200)
    ap.add_argument("--backup-mib", type=int, default=0,
                    help="measure while a backup of this many MiB runs through the sshd peer")
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    data = os.path.join(a.work, "data")
    os.makedirs(data, exist_ok=True)
    port = free_port()

    # First start: the schema and the administrator's password.
    proc, _ = start(binary, port, data)
    status, _, body = request(port, "POST", "/api/auth/setup", {"password": PASSWORD})
    if status != 200:
        sys.exit(f"setup answered {status}: {body!r}")
    stop(proc)
    fill_history(os.path.join(data, "pelora.db"), a.runs)

    # Second start, over the full history: this is the one measured.
    proc, start_ms = start(binary, port, data)
    try:
        time.sleep(2)
        idle = rss_kib(proc.pid)
        status, hdrs, body = request(port, "POST", "/api/auth/login", {"password": PASSWORD})
        if status != 200:
            sys.exit(f"login answered {status}: {body!r}")
        cookie = hdrs["set-cookie"].split(";")[0]
        status, _, body = request(port, "GET", "/api/runs?limit=50", headers={"Cookie": cookie})
        if status != 200 or len(json.loads(body)) != 50:
            sys.exit(f"/api/runs answered {status}")

        run = None
        if a.backup_mib > 0:
            run = start_backup(port, cookie, a.backup_mib, a.work)
            time.sleep(1)
            print(f"backup run {run}: {run_status(port, cookie, run)}")
        t0 = time.perf_counter()
        status, _, _ = request(port, "GET", "/api/overview", headers={"Cookie": cookie})
        first_ms = (time.perf_counter() - t0) * 1000
        if status != 200:
            sys.exit(f"/api/overview answered {status}")
        print(f"first GET /api/overview after start: {first_ms:.1f} ms")
        results = {}
        for name, path in (("overview", "/api/overview"), ("runs", "/api/runs?limit=50")):
            wrk(port, path, cookie, "1s")  # warm-up, not measured
            p99, rps, bad = wrk(port, path, cookie, a.duration)
            results[name] = p99
            during = f", backup {run_status(port, cookie, run)}" if run is not None else ""
            print(f"GET {path}: p99 {p99:.2f} ms, {rps:.0f} req/s, non-2xx {bad}{during}")
        if run is not None:
            while run_status(port, cookie, run) == "running":
                time.sleep(0.5)
            print(f"backup run {run} ended: {run_status(port, cookie, run)}")

        before = rss_kib(proc.pid)
        socks = open_streams(port, cookie, a.streams)
        time.sleep(1)
        with_streams = rss_kib(proc.pid)
        for s in socks:
            s.close()
        print(f"start to first /healthz 200: {start_ms:.1f} ms")
        print(f"idle RSS after start: {idle / 1024:.1f} MiB")
        print(f"RSS before streams {before / 1024:.1f} MiB, with {a.streams} event streams "
              f"{with_streams / 1024:.1f} MiB (+{(with_streams - before) / 1024:.1f} MiB)")
        print(f"api_load backup_mib={a.backup_mib} overview_p99_ms={results['overview']:.2f} runs_p99_ms={results['runs']:.2f} "
              f"idle_rss_mib={idle / 1024:.1f} streams_rss_mib={with_streams / 1024:.1f} start_ms={start_ms:.1f}")
    finally:
        stop(proc)


if __name__ == "__main__":
    main()
