// The tabs of one browser share one event stream. Over HTTP/1.1 a browser
// keeps at most six connections per host, so a stream per tab left the
// seventh tab without a connection to load with. Here eight tabs of one
// profile load, follow a run live, hand the stream over when its holder
// closes, and a sign-out in any tab leaves no stream behind: with Web Locks,
// and without them (a plain-http LAN address), where the tabs elect the
// holder over their BroadcastChannel. Without a BroadcastChannel as well,
// every tab has its own stream again, and gives it back while hidden.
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

// The stream's holder: the one tab with a stream request open, if there is
// exactly one (page.on sees a tab's own requests only).
function watchStreams(tabs) {
  const open = new Map(); // tab -> its stream requests still open
  const w = {
    peak: 0,
    get holder() {
      const holders = [...open].filter(([, reqs]) => reqs.size).map(([page]) => page);
      return holders.length === 1 ? holders[0] : null;
    },
  };
  proxy.server.on('request', (req) => {
    if (new URL(req.url, proxy.origin).pathname === '/api/events') w.peak = Math.max(w.peak, proxy.streams.size);
  });
  w.add = (page) => {
    const reqs = new Set();
    open.set(page, reqs);
    page.on('request', (req) => {
      if (pathOf(req) === '/api/events') reqs.add(req);
    });
    page.on('requestfailed', (req) => reqs.delete(req));
    page.on('requestfinished', (req) => reqs.delete(req));
    page.on('close', () => open.delete(page));
    tabs.push(page);
  };
  return w;
}

// Web Locks exist only in secure contexts; the tests reach the service on
// 127.0.0.1, which is one, so a plain-http LAN address is played by taking
// them away. `tag` keeps the names a case creates apart from the other's.
const SHARING = [
  { name: 'with Web Locks', tag: 'L', locks: true },
  { name: 'without Web Locks', tag: 'B', locks: false },
];

async function sharingContext({ locks }) {
  const context = await openContext(app.browser, proxy, { cookie: true });
  if (!locks) await context.addInitScript(() => delete Navigator.prototype.locks);
  return context;
}

async function openTabs(context, streams, n, hash = '/runs') {
  for (let i = 0; i < n; i++) {
    const page = await openTab(context, proxy, { hash: null });
    streams.add(page);
    await page.goto(`${proxy.origin}/#${hash}`);
    await waitShell(page);
  }
}

for (const sharing of SHARING) {
  test(`eight tabs of one browser share one stream and follow a run, ${sharing.name}`, { timeout: 180000 }, async (t) => {
    const context = await sharingContext(sharing);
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
    // An election over the channel may briefly have two holders after a race
    // (a holder too busy to answer in time); they settle on one at once.
    if (sharing.locks) assert.equal(proxy.streams.size, 1, 'one stream is open for the browser');
    else await until(() => proxy.streams.size === 1, { timeout: 3000, what: 'one stream open for the browser' });

    // A run on the silent port: running until its sockets are cut.
    const job = `八个标签页 ${sharing.tag}`;
    const { id: serverId } = await app.svc.api('POST', '/api/servers', {
      name: `不回话的服务器 ${sharing.tag}`, kind: 'generic', host: '127.0.0.1', sshPort: silent.address().port, mode: 'ssh', sshPassword: 'x',
    });
    const { id: jobId } = await app.svc.api('POST', '/api/jobs', {
      serverId, name: job, targets: [{ kind: 'site', name: 'a', path: '/srv/a' }, { kind: 'site', name: 'b', path: '/srv/b' }], interval: 'manual', every: 1,
    });
    const { runId } = await app.svc.api('POST', `/api/jobs/${jobId}/run`);
    assert.ok(runId, 'the run started');
    await until(() => allLive(tabs, '1 个进行中'), { timeout: 10000, what: 'every tab to show the run as running' });
    const runRow = (page) => page.locator('#root .run-row').filter({ hasText: job }).first();
    const runsTabs = tabs.filter((p) => p.url().endsWith('#/runs'));
    for (const page of runsTabs) await runRow(page).getByText('进行中', { exact: true }).waitFor({ timeout: 5000 });

    // The drawer of the eighth tab follows the run.
    await runRow(eighth).click();
    const drawer = overlay(eighth);
    await drawer.getByText('0 / 2 个对象完成').waitFor({ timeout: 5000 });
    await eighth.locator('.ov-panel').last().evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    await shot(eighth, `tabs-run-drawer-${sharing.tag}`);
    console.log(`at most ${streams.peak} streams open at once`);
    if (sharing.locks) assert.equal(streams.peak, 1, 'never more than one stream for the browser');

    for (const s of held) s.destroy();
    await drawer.getByText('再跑一次').waitFor({ timeout: 15000 });
    await eighth.keyboard.press('Escape');
    await until(() => allLive(tabs, '实时'), { timeout: 10000, what: 'every tab to show the run as ended' });
    for (const page of runsTabs) await runRow(page).getByText('失败', { exact: true }).waitFor({ timeout: 5000 });
    await shot(eighth, `tabs-runs-ended-${sharing.tag}`);

    // The holder closes: another tab takes over and the rest follow it.
    const first = streams.holder;
    assert.ok(first, 'one tab holds the stream');
    tabs.splice(tabs.indexOf(first), 1);
    const t1 = Date.now();
    await first.close();
    await until(() => streams.holder && proxy.streams.size === 1, { timeout: 5000, what: 'another tab to take the stream over' });
    await until(() => allLive(tabs, '实时'), { timeout: 5000, what: 'the other tabs back to "实时"' });
    console.log(`another tab took the stream over after ${Date.now() - t1} ms`);
    await sleep(1000);
    assert.equal(proxy.streams.size, 1, 'still one stream after the takeover');

    // The new holder's events reach the others.
    const later = `接手之后的任务 ${sharing.tag}`;
    await app.svc.api('POST', '/api/jobs', { serverId, name: later, targets: [{ kind: 'site', name: 'c', path: '/srv/c' }], interval: 'manual', every: 1 });
    const jobsTab = tabs.find((p) => p.url().endsWith('#/jobs') && p !== streams.holder);
    await jobsTab.getByText(later).first().waitFor({ timeout: 5000 });

    for (const page of tabs) noFaults(page, page.url());
  });
}

test('a sign-out in any tab leaves no stream open', async (t) => {
  for (const sharing of SHARING) {
    for (const who of ['the holder', 'another tab']) {
      await t.test(`${who} signs out, ${sharing.name}`, async (st) => {
        await app.svc.signIn(PASSWORD);
        const context = await sharingContext(sharing);
        st.after(() => context.close());
        const tabs = [];
        const streams = watchStreams(tabs);
        await openTabs(context, streams, 3);
        await until(() => allLive(tabs, '实时') && streams.holder, { timeout: 10000, what: 'every tab to show "实时"' });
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
  }
  await app.svc.signIn(PASSWORD);
});

// Two holders come of a race the tabs cannot be made to run, so a stand-in
// speaks for a second holder on the channel: one older than every tab (the
// smaller id), whose stream the proxy does not see. It answers as a holder
// does, then falls silent as a tab that crashed without a word.
test('without Web Locks, a second holder gives way to the older, and a silent holder is replaced', async (t) => {
  const context = await sharingContext({ locks: false });
  t.after(() => context.close());
  const tabs = [];
  const streams = watchStreams(tabs);
  await openTabs(context, streams, 3);
  await until(() => allLive(tabs, '实时') && proxy.streams.size === 1, { timeout: 10000, what: 'one stream, every tab "实时"' });

  const host = tabs.find((p) => p !== streams.holder);
  await host.evaluate(() => {
    const channel = new BroadcastChannel('pelora-events');
    const from = '0';
    channel.onmessage = ({ data }) => {
      if (data?.kind === 'ping') channel.postMessage({ kind: 'pong', from });
      if (data?.kind === 'claim') channel.postMessage({ kind: 'lead', from, connected: true });
    };
    channel.postMessage({ kind: 'lead', from, connected: true });
    window.silenceRival = () => channel.close();
  });
  await until(() => proxy.streams.size === 0, { timeout: 3000, what: 'the younger holder to close its stream' });
  // Longer than a probe and its wait for an answer: the tabs keep following
  // the older holder and none claims the stream.
  await sleep(5000);
  assert.equal(proxy.streams.size, 0, 'no tab claims the stream while the older holder answers');
  assert.ok(await allLive(tabs, '实时'), 'the tabs show the older holder\'s stream as up');

  const t0 = Date.now();
  await host.evaluate(() => window.silenceRival());
  await until(() => streams.holder && proxy.streams.size === 1, { timeout: 8000, what: 'a tab to take the stream over' });
  await until(() => allLive(tabs, '实时'), { timeout: 5000, what: 'every tab back to "实时"' });
  console.log(`a tab took the stream over ${Date.now() - t0} ms after its holder fell silent`);
  await sleep(1000);
  assert.equal(proxy.streams.size, 1, 'one stream after the takeover');
  for (const page of tabs) noFaults(page, page.url());
});

test('without BroadcastChannel each tab has its own stream and gives it back while hidden', async (t) => {
  const context = await openContext(app.browser, proxy, { cookie: true });
  t.after(() => context.close());
  // A browser without Web Locks or BroadcastChannel; and a tab the test can
  // hide, as a switch to another tab would.
  await context.addInitScript(() => {
    delete Navigator.prototype.locks;
    delete window.BroadcastChannel;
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
