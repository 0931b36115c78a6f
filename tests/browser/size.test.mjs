// The whole application, as the service sends it, stays under 150 KiB: the
// embedder gzips text files at level 9 and sends images as they are.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import zlib from 'node:zlib';
import { staticDir } from './lib/browser.mjs';

const COMPRESSED = new Set(['.html', '.css', '.js', '.json', '.webmanifest', '.svg', '.txt']);
const LIMIT = 150 * 1024;

function* files(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) yield* files(p);
    else yield p;
  }
}

test('the embedded application compressed is under 150 KiB', () => {
  const sizes = [];
  for (const f of files(staticDir)) {
    const data = fs.readFileSync(f);
    const ext = path.extname(f).toLowerCase();
    const sent = COMPRESSED.has(ext) ? zlib.gzipSync(data, { level: 9 }).length : data.length;
    sizes.push([path.relative(staticDir, f), sent]);
  }
  const total = sizes.reduce((a, [, n]) => a + n, 0);
  sizes.sort((a, b) => b[1] - a[1]);
  const top = sizes.slice(0, 8).map(([f, n]) => `${f} ${(n / 1024).toFixed(1)} KiB`).join(', ');
  console.log(`application: ${(total / 1024).toFixed(1)} KiB compressed in ${sizes.length} files; largest: ${top}`);
  assert.ok(total < LIMIT, `the application is ${(total / 1024).toFixed(1)} KiB compressed; largest: ${top}`);
});
