// Behaviour of the management and history pages that the flow does not reach:
// a plain host is never saved with the panel API, the remote pickers drop a
// late reply and keep unlisted choices, the run drawer caps its log and stops
// when the run ends, run-list loads never overlap, and the file browser walks
// folders through the address. Replies the service cannot easily produce (a
// slow listing, a long run) are routed answers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { expectToast, noFaults, openShell, useApp } from './lib/app.mjs';
import { PHONE, layoutFaults, pathOf, recordRequests } from './lib/browser.mjs';
import { sleep, until } from './lib/service.mjs';

const app = useApp();

const HOSTILE = '<script>window.__pwned=1</script> "引号" \u202eمرحبا 🚀';
const emit = (page, name) => page.evaluate(async (n) => (await import('/assets/js/app.js')).ctx.emit(n), name);
const signedIn = (hash, opts = {}) => openShell(app.browser, app.svc, { hash, ...opts });

// Bodies of the requests a page sends to `re` with `method`.
const sent = (page, method, re) => recordRequests(page, (r) => r.method() === method && re.test(pathOf(r)), (r) => r.postDataJSON());

test('a plain Linux host is saved with SSH even after the panel API was chosen', async () => {
  const page = await signedIn('/servers?new=1');
  const drawer = page.getByRole('dialog').filter({ hasText: '添加服务器' });
  await drawer.waitFor();
  assert.equal(await page.evaluate(() => location.hash), '#/servers', 'the address drops ?new=1');
  const posts = sent(page, 'POST', /^\/api\/servers$/);

  await drawer.getByRole('radio', { name: '面板 API' }).click();
  await drawer.getByRole('radio', { name: '通用 Linux' }).click();
  assert.equal(await drawer.getByRole('radio', { name: '面板 API' }).isVisible(), false);
  await drawer.getByText('通用 Linux 没有面板 API，只能 SSH 直连。').waitFor();
  await drawer.getByLabel(/^名称/).fill(HOSTILE);
  await drawer.getByLabel(/^地址/).fill('192.0.2.1');
  await drawer.getByLabel('SSH 端口', { exact: true }).fill('');
  await drawer.getByLabel('SSH 密码', { exact: true }).fill('pw');
  await drawer.getByRole('button', { name: '添加', exact: true }).click();
  await expectToast(page, '已添加');
  assert.deepEqual(
    { kind: posts[0].kind, mode: posts[0].mode, sshPort: posts[0].sshPort, sshUser: posts[0].sshUser },
    { kind: 'generic', mode: 'ssh', sshPort: 22, sshUser: 'root' },
  );

  const title = page.locator('.card h2', { hasText: '<script>' });
  await title.waitFor();
  assert.ok((await title.innerText()).startsWith('<script>window.__pwned=1</script>'));
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'the name ran as markup');
  noFaults(page);
  await page.context().close();
});

test('job pickers show only the last chosen server, keep unlisted choices, and send mapped targets', async () => {
  const a = await app.svc.api('POST', '/api/servers', { name: '服务器甲', kind: 'generic', host: '192.0.2.1', mode: 'ssh', sshPassword: 'x' });
  const b = await app.svc.api('POST', '/api/servers', { name: '服务器乙', kind: 'generic', host: '192.0.2.2', mode: 'ssh', sshPassword: 'x' });
  const page = await signedIn('/jobs');
  let listB = {
    sites: [{ id: 1, name: HOSTILE, path: '/www/wwwroot/site-b' }],
    databases: [{ id: 1, name: 'shop', type: 'MariaDB' }, { id: 2, name: 'pg', type: 'pgsql' }],
  };
  // The list of the first server is held until the choice has moved on.
  let releaseStale;
  const staleReleased = new Promise((r) => (releaseStale = r));
  let markAnswered;
  const staleAnswered = new Promise((r) => (markAnswered = r));
  await page.route(`**/api/servers/${a.id}/remote`, async (route) => {
    await staleReleased;
    await route.fulfill({ json: { sites: [{ id: 9, name: 'stale-site', path: '/www/stale' }], databases: [] } });
    markAnswered();
  });
  await page.route(`**/api/servers/${b.id}/remote`, (route) => route.fulfill({ json: listB }));
  const posts = sent(page, 'POST', /^\/api\/jobs$/);

  await page.getByRole('button', { name: '新建任务' }).first().click();
  const drawer = page.getByRole('dialog').filter({ hasText: '新建任务' });
  const server = drawer.locator('select[name=serverId]');
  await server.selectOption(String(a.id));
  await drawer.getByText('正在从服务器读取列表…', { exact: false }).waitFor();
  await server.selectOption(String(b.id));
  await drawer.locator('.pick-row', { hasText: 'shop' }).waitFor();
  releaseStale();
  await staleAnswered;
  await page.evaluate(() => new Promise(requestAnimationFrame));
  assert.equal(await drawer.locator('.pick-row', { hasText: 'stale-site' }).count(), 0, 'a late reply for the old server is dropped');

  await drawer.getByLabel('任务名称').fill('每日 <b>备份</b>');
  await drawer.locator('.pick-row', { hasText: 'site-b' }).click();
  await drawer.locator('.pick-row', { hasText: 'shop' }).click();
  await drawer.locator('.pick-row', { hasText: 'pg' }).click();
  const manual = drawer.getByPlaceholder('网站目录名或绝对路径');
  await manual.fill('/srv/sites/手工站点/');
  await manual.press('Enter');
  await drawer.getByText('已选 2 个网站、2 个数据库。', { exact: false }).waitFor();
  await drawer.getByRole('button', { name: '创建任务' }).click();
  await expectToast(page, '任务已创建');
  assert.deepEqual(posts[0].targets, [
    { kind: 'site', name: HOSTILE, path: '/www/wwwroot/site-b' },
    { kind: 'site', name: '手工站点', path: '/srv/sites/手工站点/' },
    { kind: 'database', name: 'shop', dbType: 'mysql', path: '' },
    { kind: 'database', name: 'pg', dbType: 'postgres', path: '' },
  ]);

  // The server no longer lists "shop": the job keeps it, marked.
  listB = { sites: listB.sites, databases: [listB.databases[1]] };
  await page.locator('.job-row', { hasText: '每日 <b>备份</b>' }).getByRole('button', { name: '编辑' }).click();
  const edit = page.getByRole('dialog').filter({ hasText: '编辑任务' });
  const shop = edit.locator('.pick-row', { hasText: 'shop' });
  await shop.getByText('列表里没有').waitFor();
  assert.ok(await shop.locator('input').isChecked());
  await edit.getByRole('button', { name: '取消' }).click();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  noFaults(page);
  await page.context().close();
});

test('the run drawer caps its log, and a run that ends stops the refresh and offers to run again', async () => {
  const page = await signedIn('/runs');
  // The drawer reads the detail at open, then each tick reads the new log
  // lines, whose answer carries the run; the run ends at the fourth tick.
  let ticks = 0;
  let calls = 0;
  let seq = 0;
  const started = new Date(Date.now() - 90000).toISOString();
  const ended = () => ticks > 3;
  const runNow = () => ({
    id: 4242, jobId: 1, jobName: '长任务', serverName: '本机', status: ended() ? 'success' : 'running', message: ended() ? '全部成功' : '',
    bytes: 4096, itemCount: 1, okCount: ended() ? 1 : 0, failCount: 0, trigger: 'manual', startedAt: started, finishedAt: ended() ? new Date().toISOString() : null,
  });
  await page.route(/\/api\/runs\/4242$/, (route) => {
    calls++;
    const item = { id: 1, runId: 4242, kind: 'site', name: '站点', status: ended() ? 'ok' : 'running', bytes: 2048, file: '', error: '', durationMs: 0, position: 0 };
    const live = ended() ? undefined : { runId: 4242, jobId: 1, jobName: '长任务', startedAt: started, bytes: 2048, total: 1, done: 0, failed: 0, items: [item] };
    return route.fulfill({ json: { run: runNow(), items: [item], live } });
  });
  await page.route(/\/api\/runs\/4242\/logs/, (route) => {
    calls++;
    ticks++;
    const lines = ticks <= 3 ? Array.from({ length: 300 }, () => ({ seq: ++seq, level: seq % 2 ? 'info' : 'error', message: `行 ${seq}`, at: started })) : [];
    return route.fulfill({ json: { run: runNow(), lines } });
  });
  await page.evaluate(async () => (await import('/assets/js/app.js')).ctx.openRun(4242));
  const drawer = page.getByRole('dialog').filter({ hasText: '运行明细' });
  await drawer.getByRole('button', { name: '停止这次备份' }).waitFor();
  await drawer.getByRole('button', { name: '再跑一次' }).waitFor({ timeout: 15000 });
  assert.equal(await drawer.getByRole('button', { name: '停止这次备份' }).count(), 0);
  await drawer.getByText('900 行').waitFor();
  const lines = drawer.locator('.log-line');
  assert.equal(await lines.count(), 800, 'only the newest 800 lines stay');
  assert.ok((await lines.first().textContent()).includes('行 101'));
  const seen = calls;
  await sleep(2500);
  assert.equal(calls, seen, 'no refresh after the end');
  noFaults(page);
  await page.context().close();
});

test('a burst of run notifications never puts two list requests in flight', async () => {
  const page = await signedIn('/runs');
  await page.getByText('还没有运行记录').waitFor();
  let inFlight = 0;
  let most = 0;
  let total = 0;
  await page.route(/\/api\/runs\?/, async (route) => {
    total++;
    inFlight++;
    most = Math.max(most, inFlight);
    await sleep(600);
    inFlight--;
    await route.continue();
  });
  for (let i = 0; i < 6; i++) await emit(page, 'runs');
  await until(async () => total >= 2 && inFlight === 0, { what: 'the queued load' });
  await sleep(800);
  assert.equal(most, 1);
  assert.equal(total, 2, 'the burst gives one load now and one after it');
  noFaults(page);
  await page.context().close();
});

test('the files page walks folders through the address, treats "." as the root and deletes after asking', async () => {
  const dir = path.join(app.svc.backups, '服务器 一', '任务');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, '站点 2024.tar.gz'), 'x'.repeat(3000));
  const page = await signedIn('/files', { viewport: PHONE });
  await page.locator('.file-row', { hasText: '服务器 一' }).locator('.file-open').click();
  await until(async () => (await page.evaluate(() => location.hash)) === `#/files?path=${encodeURIComponent('服务器 一')}`, { what: 'the folder in the address' });
  const folder = page.locator('.file-row', { hasText: '任务' });
  await folder.locator('.file-open').click();
  await page.getByText('站点 2024.tar.gz').waitFor();
  assert.deepEqual(await layoutFaults(page), []);
  await page.goBack();
  await folder.waitFor();

  await folder.getByRole('button', { name: '删除' }).click();
  const dialog = page.getByRole('alertdialog');
  await dialog.getByText('删除文件夹「任务」？').waitFor();
  await dialog.getByRole('button', { name: '删除' }).click();
  await expectToast(page, '已删除');
  await page.getByText('这个目录是空的').waitFor();
  assert.equal(fs.existsSync(dir), false);

  await page.route(/\/api\/files\?path=$/, (route) => route.fulfill({ json: { path: '.', entries: [] } }));
  await page.evaluate(() => (location.hash = '#/files'));
  await page.getByText('还没有备份文件').waitFor();
  assert.equal(await page.locator('.crumb').count(), 1, 'only the root crumb');
  noFaults(page);
  await page.context().close();
});
