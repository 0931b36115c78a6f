// A loopback HTTP proxy in front of the service that owns the event stream:
// it can pass it through, cut every open stream and refuse new ones (a
// network failure, so the browser keeps retrying), or serve a made-up
// stream instead.
import http from 'node:http';
import { freePort } from './service.mjs';

export class EventProxy {
  constructor(svc) {
    this.svc = svc;
    this.mode = 'pass';
    this.streams = new Set();
    this.synthetic = null;
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  // The page's session cookie works here too: cookies ignore the port.
  cookieFor() {
    return this.svc.cookieFor();
  }

  async start() {
    this.port = await freePort();
    this.server = http.createServer((req, res) => this.handle(req, res));
    await new Promise((r) => this.server.listen(this.port, '127.0.0.1', r));
    return this;
  }

  async stop() {
    this.drop();
    this.server.closeAllConnections?.();
    await new Promise((r) => this.server.close(r));
  }

  // Cuts the open streams and fails every new one until restore().
  drop() {
    this.mode = 'drop';
    this.#cutStreams();
  }

  restore() {
    this.mode = 'pass';
  }

  // Serves `write(res)` as the stream: it writes SSE frames and may keep the
  // response open; cuts the streams open now so the browser reconnects here.
  fake(write) {
    this.mode = 'fake';
    this.synthetic = write;
    this.#cutStreams();
  }

  #cutStreams() {
    for (const s of this.streams) s.destroy();
    this.streams.clear();
  }

  handle(req, res) {
    const isEvents = new URL(req.url, this.origin).pathname === '/api/events';
    if (isEvents && this.mode === 'drop') {
      req.socket.destroy();
      return;
    }
    if (isEvents && this.mode === 'fake') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8', 'Cache-Control': 'no-cache, no-store' });
      res.flushHeaders();
      this.streams.add(req.socket);
      req.socket.on('close', () => this.streams.delete(req.socket));
      this.synthetic(res);
      return;
    }
    const up = http.request(
      { host: '127.0.0.1', port: this.svc.port, method: req.method, path: req.url, headers: req.headers },
      (upRes) => {
        res.writeHead(upRes.statusCode, upRes.headers);
        if (isEvents) res.flushHeaders();
        upRes.pipe(res);
      },
    );
    up.on('error', () => req.socket.destroy());
    if (isEvents) {
      this.streams.add(req.socket);
      req.socket.on('close', () => {
        this.streams.delete(req.socket);
        up.destroy();
      });
    }
    req.pipe(up);
  }
}

export const frame = (type, data) => `event: ${type}\ndata: ${JSON.stringify(data)}\n\n`;
