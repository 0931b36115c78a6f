// Speed on loopback: the signed-in overview paints within 300 ms, and the run
// drawer stays responsive while a run of 100 objects changes every second.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { overlay, noFaults, useApp, waitShell } from './lib/app.mjs';
import { openPage } from './lib/browser.mjs';
import { EventProxy, frame } from './lib/proxy.mjs';
import { sleep, until } from './lib/service.mjs';

const app = useApp();

test('the signed-in overview paints within 300 ms', async () => {
  const page = await openPage(app.browser, app.svc, { cookie: true, hash: null, intercept: false });
  // The moment the overview's four tiles are in the document, taken at the
  // next frame, that is when they are painted.
  await page.addInitScript(() => {
    const seen = () => document.querySelectorAll('[data-page=dashboard] .kpi').length >= 4;
    const obs = new MutationObserver(() => {
      if (!seen()) return;
      obs.disconnect();
      requestAnimationFrame(() => {
        window.__overviewPaint = performance.now();
      });
    });
    obs.observe(document, { childList: true, subtree: true });
  });
  const times = [];
  for (let i = 0; i < 4; i++) {
    await page.goto(`${app.svc.origin}/`);
    const t = await until(() => page.evaluate(() => window.__overviewPaint), { what: 'the overview tiles' });
    if (i > 0) times.push(Math.round(t)); // the first load warms the browser's caches
  }
  // Where the last load spent its time, to tell a slow service from slow code.
  const steps = await page.evaluate(() =>
    performance.getEntriesByType('resource').concat(performance.getEntriesByType('navigation'))
      .map((e) => `${new URL(e.name).pathname}${new URL(e.name).search} ${Math.round(e.startTime)}→${Math.round(e.responseEnd)}`),
  );
  console.log(`last load: ${steps.join(', ')}`);
  times.sort((a, b) => a - b);
  const median = times[1];
  console.log(`overview painted after ${times.join(', ')} ms`);
  assert.ok(median < 300, `the overview painted after ${median} ms (median of ${times.join(', ')})`);
  noFaults(page);
  await page.context().close();
});

// A run of 100 objects whose state moves every second, both on the event
// stream and in the run detail the drawer polls.
function liveRun(tick) {
  const items = Array.from({ length: 100 }, (_, i) => {
    const status = i < tick * 6 ? (i % 17 === 0 ? 'failed' : 'ok') : i < tick * 6 + 6 ? 'running' : 'queued';
    return {
      kind: i % 3 ? 'site' : 'database',
      name: `${i % 3 ? 'site' : 'db'}-${String(i).padStart(3, '0')}-很长的对象名称`,
      status,
      bytes: status === 'queued' ? 0 : (i + 1) * 1048576 * Math.min(tick, 5),
      ...(status === 'failed' ? { error: '连接被重置\n第二行' } : {}),
    };
  });
  const ended = items.filter((it) => it.status === 'ok' || it.status === 'failed');
  return {
    runId: 9001,
    jobId: 1,
    jobName: '一百个对象',
    startedAt: new Date(Date.now() - tick * 1000).toISOString(),
    bytes: items.reduce((a, it) => a + it.bytes, 0),
    total: 100,
    done: ended.length,
    failed: ended.filter((it) => it.status === 'failed').length,
    items,
  };
}

const runRecord = (live) => ({
  id: 9001, jobId: 1, jobName: live.jobName, serverName: '压力测试', status: 'running', message: '', bytes: live.bytes,
  itemCount: 100, okCount: 0, failCount: 0, trigger: 'manual', startedAt: live.startedAt, finishedAt: '',
});

test('the run drawer with 100 objects updating every second has no long task', async (t) => {
  const proxy = await new EventProxy(app.svc).start();
  let tick = 1;
  const timer = setInterval(() => tick++, 1000);
  // Also when an assertion fails: a live timer or server keeps node running.
  t.after(async () => {
    clearInterval(timer);
    await proxy.stop();
  });
  proxy.fake((res) => {
    res.write(frame('hello', { version: 'test' }));
    const send = () => res.write(frame('progress', [liveRun(tick)]));
    send();
    const iv = setInterval(send, 1000);
    res.on('close', () => clearInterval(iv));
  });
  const page = await openPage(app.browser, proxy, { cookie: true, hash: null });
  let lines = 0;
  await page.route((u) => u.pathname === '/api/runs', (route) => route.fulfill({ json: [runRecord(liveRun(tick))] }));
  await page.route((u) => u.pathname === '/api/runs/9001', (route) => {
    const live = liveRun(tick);
    const items = live.items.map((it, i) => ({ id: i + 1, runId: 9001, kind: it.kind, name: it.name, status: 'queued', bytes: 0, file: '', error: '', durationMs: 0, position: i }));
    route.fulfill({ json: { run: runRecord(live), items, live } });
  });
  await page.route((u) => u.pathname === '/api/runs/9001/logs', (route) => {
    const fresh = Array.from({ length: 20 }, (_, i) => ({ seq: ++lines, level: i % 5 ? 'info' : 'warn', message: `第 ${lines} 行日志`, at: new Date().toISOString() }));
    route.fulfill({ json: { run: runRecord(liveRun(tick)), lines: fresh } });
  });
  await page.goto(`${proxy.origin}/#/runs`);
  await waitShell(page);
  await page.getByText('一百个对象').first().click();
  const drawer = overlay(page);
  await drawer.getByText('运行明细', { exact: false }).first().waitFor();
  await drawer.getByText('100 个对象', { exact: false }).first().waitFor();

  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(Math.round(e.duration));
    }).observe({ type: 'longtask' });
  });
  const before = tick;
  const textBefore = await drawer.innerText();
  await sleep(10000);
  assert.notEqual(await drawer.innerText(), textBefore, 'the drawer follows the run');
  const long = await page.evaluate(() => window.__long);
  console.log(`${tick - before} updates watched; long tasks: ${JSON.stringify(long)}`);
  assert.ok(tick - before >= 8);
  assert.deepEqual(long.filter((d) => d > 50), [], 'no task over 50 ms');
  // Still responsive: the drawer closes at once.
  await drawer.getByRole('button', { name: '关闭', exact: true }).last().click();
  await drawer.waitFor({ state: 'detached', timeout: 2000 });
  noFaults(page);
  await page.context().close();
});
