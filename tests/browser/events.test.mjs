// The event stream drops: the live indicator falls back to "轮询", the pages
// keep up by polling, and the indicator comes back when the stream does.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { go, noFaults, openShell, useApp } from './lib/app.mjs';
import { allow } from './lib/browser.mjs';
import { EventProxy } from './lib/proxy.mjs';
import { until } from './lib/service.mjs';

let proxy;
const app = useApp({
  setup: async ({ svc }) => {
    proxy = await new EventProxy(svc).start();
  },
});
after(async () => {
  await proxy?.stop();
});

const liveText = (page) => page.locator('#live').innerText();

test('a dropped event stream falls back to polling and recovers', async () => {
  const page = await openShell(app.browser, proxy);
  // The cut streams and the refused reconnections are the point of this test.
  allow(page, /\/api\/events/);
  await until(async () => (await liveText(page)) === '实时', { what: 'the live indicator "实时"' });
  const { id: serverId } = await app.svc.api('POST', '/api/servers', {
    name: 'poll-target', kind: 'generic', host: '127.0.0.1', sshPort: 1, mode: 'ssh', sshPassword: 'x',
  });

  proxy.drop();
  await until(async () => (await liveText(page)) === '轮询', { what: 'the live indicator "轮询"' });
  assert.match(await page.locator('#live').getAttribute('class'), /\boff\b/);

  // No event tells the pages; each polls every 10 s while the stream is down.
  const job = { serverId, name: '轮询时新建的任务', targets: [{ kind: 'site', name: 'a', path: '/srv/a' }], interval: 'manual', every: 1 };
  await go(page, '任务');
  await app.svc.api('POST', '/api/jobs', job);
  const t0 = Date.now();
  await page.getByText(job.name).first().waitFor({ timeout: 15000 });
  const jobsLag = Date.now() - t0;

  await go(page, '概览');
  await until(async () => (await page.locator('#root').innerText()).includes('0 / 1'), { what: 'the overview with one job' });
  await app.svc.api('POST', '/api/jobs', { ...job, name: '第二个任务' });
  const t1 = Date.now();
  // The tile "备份任务" reads enabled / all.
  await until(async () => (await page.locator('#root').innerText()).includes('0 / 2'), { timeout: 15000, what: 'the overview to show two jobs' });
  const overviewLag = Date.now() - t1;
  console.log(`polling caught up after ${jobsLag} ms (jobs) and ${overviewLag} ms (overview)`);

  proxy.restore();
  await until(async () => (await liveText(page)) === '实时', { timeout: 30000, what: 'the live indicator back to "实时"' });
  // With the stream back, a change shows without waiting for a poll.
  await app.svc.api('POST', '/api/servers', { name: 'after-recovery', kind: 'generic', host: '127.0.0.1', sshPort: 1, mode: 'ssh', sshPassword: 'x' });
  await until(async () => (await page.locator('#root').innerText()).includes('台连接正常，共 2 台'), { timeout: 5000, what: 'the pushed server count' });
  noFaults(page);
  await page.context().close();
});
