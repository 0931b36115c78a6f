// The tabs of one browser share one event stream. Over HTTP/1.1 a browser
// keeps at most six connections per host, so a stream per tab left the
// seventh tab without a connection to load with. Here eight tabs of one
// profile load, follow a run live, hand the stream over when its holder
// closes, and a sign-out in any tab leaves no stream behind. Without Web
// Locks every tab has its own stream again, and gives it back while hidden.
//
// The streams are counted at a proxy in front of the service: it sees each
// one open and close, whichever tab holds it.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, test } from 'node:test';
import { PASSWORD, noFaults, overlay, signOut, useApp, waitShell } from './lib/app.mjs';
import { allow, openContext, openTab, pathOf, shot } from './lib/browser.mjs';
import { EventProxy } from './lib/proxy.mjs';
import { sleep, until } from './lib/service.mjs';

let proxy;
let silent; // an SSH port that accepts and never answers: a run stays running
const held = new Set();
const app = useApp({
  setup: async ({ svc }) => {
    proxy = await new EventProxy(svc).start();
    silent = net.createServer((s) => {
      held.add(s);
      s.on('close', () => held.delete(s));
      s.on('error', () => {});
    });
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  },
});
after(async () => {
  await proxy?.stop();
  for (const s of held) s.destroy();
  silent?.close();
});

const liveText = (page) => page.locator('#live').innerText();
const allLive = async (tabs, text) => (await Promise.all(tabs.map(liveText))).every((t) => t === text);

// The tab that asked for a stream last holds it (page.on sees a tab's own
// requests only).
function watchStreams(tabs) {
  const w = { holder: null, peak: 0 };
  proxy.server.on('request', (req) => {
    if (new URL(req.url, proxy.origin).pathname === '/api/events') w.peak = Math.max(w.peak, proxy.streams.size);
  });
  w.add = (page) => {
    page.on('request', (req) => {
      if (pathOf(req) === '/api/events') w.holder = page;
    });
    tabs.push(page);
  };
  return w;
}

test('eight tabs of one browser share one stream and follow a run', { timeout: 180000 }, async (t) => {
  const context = await openContext(app.browser, proxy, { cookie: true });
  t.after(() => context.close());
  const tabs = [];
  const streams = watchStreams(tabs);
  const pages = ['/', '/runs', '/jobs'];
  const late = []; // tabs that did not show their shell in time
  for (let i = 0; i < 7; i++) {
    const t0 = Date.now();
    const page = await openTab(context, proxy, { hash: null });
    streams.add(page);
    try {
      await page.goto(`${proxy.origin}/#${pages[i % pages.length]}`, { timeout: 8000 });
      await waitShell(page);
      console.log(`tab ${i + 1} shows its shell after ${Date.now() - t0} ms`);
    } catch {
      late.push(i + 1);
    }
  }

  // The eighth tab, timed from its first request to the runs list. Before
  // the tabs shared a stream it never loaded.
  const eighth = await openTab(context, proxy, { hash: null });
  streams.add(eighth);
  const t0 = Date.now();
  const shown = await eighth
    .goto(`${proxy.origin}/#/runs`, { waitUntil: 'commit', timeout: 15000 })
    .then(() => eighth.locator('.count-line, .empty-title').filter({ hasText: /运行/ }).first().waitFor({ timeout: 15000 - (Date.now() - t0) }))
    .then(() => true, () => false);
  console.log(`8th tab: the runs list ${shown ? 'shows after' : 'did not show within'} ${Date.now() - t0} ms`);
  assert.deepEqual(late, [], 'tabs that did not show their shell within 8 s');
  assert.ok(shown, 'the 8th tab shows the runs list');

  await until(() => allLive(tabs, '实时'), { timeout: 10000, what: 'every tab to show "实时"' });
  assert.equal(proxy.streams.size, 1, 'one stream is open for the browser');

  // A run on the silent port: running until its sockets are cut.
  const { id: serverId } = await app.svc.api('POST', '/api/servers', {
    name: '不回话的服务器', kind: 'generic', host: '127.0.0.1', sshPort: silent.address().port, mode: 'ssh', sshPassword: 'x',
  });
  const { id: jobId } = await app.svc.api('POST', '/api/jobs', {
    serverId, name: '八个标签页', targets: [{ kind: 'site', name: 'a', path: '/srv/a' }, { kind: 'site', name: 'b', path: '/srv/b' }], interval: 'manual', every: 1,
  });
  const { runId } = await app.svc.api('POST', `/api/jobs/${jobId}/run`);
  assert.ok(runId, 'the run started');
  await until(() => allLive(tabs, '1 个进行中'), { timeout: 10000, what: 'every tab to show the run as running' });
  const runRow = (page) => page.locator('#root .run-row').filter({ hasText: '八个标签页' }).first();
  const runsTabs = tabs.filter((p) => p.url().endsWith('#/runs'));
  for (const page of runsTabs) await runRow(page).getByText('进行中', { exact: true }).waitFor({ timeout: 5000 });

  // The drawer of the eighth tab follows the run.
  await runRow(eighth).click();
  const drawer = overlay(eighth);
  await drawer.getByText('0 / 2 个对象完成').waitFor({ timeout: 5000 });
  await eighth.locator('.ov-panel').last().evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
  await shot(eighth, 'tabs-run-drawer');
  assert.equal(streams.peak, 1, 'never more than one stream for the browser');

  for (const s of held) s.destroy();
  await drawer.getByText('再跑一次').waitFor({ timeout: 15000 });
  await eighth.keyboard.press('Escape');
  await until(() => allLive(tabs, '实时'), { timeout: 10000, what: 'every tab to show the run as ended' });
  for (const page of runsTabs) await runRow(page).getByText('失败', { exact: true }).waitFor({ timeout: 5000 });
  await shot(eighth, 'tabs-runs-ended');

  // The holder closes: another tab takes over and the rest follow it.
  const first = streams.holder;
  assert.ok(first, 'some tab holds the stream');
  tabs.splice(tabs.indexOf(first), 1);
  const t1 = Date.now();
  await first.close();
  await until(() => streams.holder !== first && proxy.streams.size === 1, { timeout: 5000, what: 'another tab to take the stream over' });
  await until(() => allLive(tabs, '实时'), { timeout: 5000, what: 'the other tabs back to "实时"' });
  console.log(`another tab took the stream over after ${Date.now() - t1} ms`);
  await sleep(1000);
  assert.equal(proxy.streams.size, 1, 'still one stream after the takeover');

  // The new holder's events reach the others.
  await app.svc.api('POST', '/api/jobs', { serverId, name: '接手之后的任务', targets: [{ kind: 'site', name: 'c', path: '/srv/c' }], interval: 'manual', every: 1 });
  const jobsTab = tabs.find((p) => p.url().endsWith('#/jobs') && p !== streams.holder);
  await jobsTab.getByText('接手之后的任务').first().waitFor({ timeout: 5000 });

  for (const page of tabs) noFaults(page, page.url());
});

test('a sign-out in any tab leaves no stream open', async (t) => {
  for (const who of ['the holder', 'another tab']) {
    await t.test(`${who} signs out`, async (st) => {
      await app.svc.signIn(PASSWORD);
      const context = await openContext(app.browser, proxy, { cookie: true });
      st.after(() => context.close());
      const tabs = [];
      const streams = watchStreams(tabs);
      for (let i = 0; i < 3; i++) {
        streams.add(await openTab(context, proxy, { hash: null }));
        await tabs[i].goto(`${proxy.origin}/#/runs`);
        await waitShell(tabs[i]);
      }
      await until(() => allLive(tabs, '实时'), { timeout: 10000, what: 'every tab to show "实时"' });
      const leaver = who === 'the holder' ? streams.holder : tabs.find((p) => p !== streams.holder);
      // A tab that takes the stream over just before it hears of the sign-out
      // is refused; that is allowed, a stream left open is not.
      for (const page of tabs) allow(page, /HTTP 401: GET .*\/api\/events/);
      await signOut(leaver);
      for (const page of tabs) await page.getByText('欢迎回来').first().waitFor({ timeout: 5000 });
      await until(() => proxy.streams.size === 0, { timeout: 5000, what: 'no stream open' });
      await sleep(1000);
      assert.equal(proxy.streams.size, 0, 'no stream reopened after the sign-out');
      for (const page of tabs) noFaults(page, page.url());
    });
  }
  await app.svc.signIn(PASSWORD);
});

test('without Web Locks each tab has its own stream and gives it back while hidden', async (t) => {
  const context = await openContext(app.browser, proxy, { cookie: true });
  t.after(() => context.close());
  // A browser without Web Locks; and a tab the test can hide, as a switch to
  // another tab would.
  await context.addInitScript(() => {
    delete Navigator.prototype.locks;
    let hidden = false;
    Object.defineProperty(document, 'visibilityState', { get: () => (hidden ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { get: () => hidden });
    window.setHiddenForTest = (h) => {
      hidden = h;
      document.dispatchEvent(new Event('visibilitychange'));
    };
  });
  await context.clock.install();
  const tabs = [];
  for (let i = 0; i < 2; i++) {
    tabs.push(await openTab(context, proxy, { hash: '/runs' }));
    await waitShell(tabs[i]);
  }
  await until(() => allLive(tabs, '实时'), { timeout: 10000, what: 'both tabs to show "实时"' });
  assert.equal(proxy.streams.size, 2, 'a stream per tab');
  const [, page] = tabs;
  const hide = (h) => page.evaluate((v) => window.setHiddenForTest(v), h);

  // Hidden for less than a minute: the stream stays.
  await hide(true);
  await context.clock.fastForward(30000);
  await hide(false);
  await context.clock.fastForward(40000);
  await sleep(500);
  assert.equal(proxy.streams.size, 2, 'a short absence keeps the stream');

  await hide(true);
  await context.clock.fastForward(61000);
  await until(() => proxy.streams.size === 1, { timeout: 5000, what: 'the hidden tab to close its stream' });

  // Shown again: the stream reopens and the page reads what it shows again.
  const reads = [];
  page.on('request', (req) => {
    if (pathOf(req) === '/api/runs') reads.push(req.url());
  });
  await hide(false);
  await until(() => proxy.streams.size === 2, { timeout: 5000, what: 'the shown tab to reopen its stream' });
  await until(async () => (await liveText(page)) === '实时' && reads.length > 0, { timeout: 5000, what: 'the shown tab to reload its runs' });
  for (const p of tabs) noFaults(p, p.url());
});
