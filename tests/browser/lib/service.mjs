// The real service for one test file: the built binary with a fresh data
// directory on a free loopback port, and a small signed-in API client that
// seeds records the way the browser would.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const MARKER = 'pelora-backup';

export function binaryPath() {
  const bin = process.env.PELORA_BINARY;
  if (!bin) throw new Error('PELORA_BINARY is not set: run through ctest or point it at the built pelora-backup');
  if (!fs.existsSync(bin)) throw new Error(`PELORA_BINARY ${bin} does not exist: build the pelora-backup target first`);
  return bin;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value or the time is up.
export async function until(fn, { timeout = 15000, every = 200, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    await sleep(every);
  }
}

export class Service {
  // `env`: variables set for the service on top of ours.
  constructor({ env = {} } = {}) {
    this.env = env;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-browser-'));
    // The sshd test login must be able to reach nothing here; the service runs as us.
    this.data = path.join(this.dir, 'data');
    this.log = '';
    this.cookie = '';
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  get backups() {
    return path.join(this.data, 'backups');
  }

  async start() {
    this.port = await freePort();
    this.proc = spawn(binaryPath(), ['-data', this.data, '-listen', `127.0.0.1:${this.port}`], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, TZ: process.env.TZ || 'Asia/Shanghai', ...this.env },
    });
    const keep = (b) => {
      this.log += b.toString();
      if (this.log.length > 200000) this.log = this.log.slice(-100000);
    };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    this.exited = new Promise((r) => this.proc.on('exit', (code, sig) => r({ code, sig })));
    await until(
      async () => {
        if (this.proc.exitCode !== null) throw new Error(`service exited: ${this.log}`);
        const res = await fetch(`${this.origin}/healthz`);
        return res.ok;
      },
      { timeout: 30000, every: 100, what: 'the service health check' },
    );
    return this;
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      const done = await Promise.race([this.exited, sleep(10000).then(() => null)]);
      if (!done) this.proc.kill('SIGKILL');
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // A JSON request as the browser application makes it; keeps the session cookie.
  async api(method, p, body) {
    const headers = { Accept: 'application/json' };
    if (this.cookie) headers.Cookie = this.cookie;
    if (method !== 'GET' && method !== 'HEAD') headers['X-Requested-With'] = MARKER;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(this.origin + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const set = res.headers.getSetCookie?.() || [];
    for (const c of set) if (c.startsWith('zq_session=')) this.cookie = c.split(';')[0];
    const text = await res.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = text;
    }
    if (!res.ok) {
      const e = new Error(`${method} ${p} -> ${res.status}: ${data && data.error ? data.error : text}`);
      e.status = res.status;
      throw e;
    }
    return data;
  }

  // Sets the password up (or signs in) so that api() works.
  async signIn(password) {
    const st = await this.api('GET', '/api/auth/status');
    await this.api('POST', st.configured ? '/api/auth/login' : '/api/auth/setup', { password });
    return this;
  }

  // The session cookie for a browser context of this service.
  cookieFor() {
    const [name, value] = this.cookie.split('=');
    return { name, value, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' };
  }
}
