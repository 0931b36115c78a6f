// What a new user does, in one flow, against the real sshd and MariaDB
// peers: set the password up; add a server, test it, trust its key; create a
// job from the remote lists; run it and watch the drawer reach "成功"; read
// the log; verify and download an archive in the files page; change a
// setting and the theme; sign out and back in.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import zlib from 'node:zlib';
import { after, test } from 'node:test';
import { L, PASSWORD, overlay, expectToast, go, noFaults, setupPassword, signIn, signOut, useApp, waitTitle } from './lib/app.mjs';
import { openPage, shot } from './lib/browser.mjs';
import { peersMissing, peersRequired, prepareRemote, sshPeer } from './lib/peers.mjs';
import { until } from './lib/service.mjs';

const missing = peersMissing();
if (missing && peersRequired()) throw new Error(missing);

let remote;
const app = useApp({
  signedIn: false,
  start: !missing,
  setup: () => {
    remote = prepareRemote();
  },
});
after(() => {
  remote?.cleanup();
});

const SERVER = '演示服务器';
const JOB = '网站和数据库';

test('a new user backs up a site and a database', { skip: missing || false, timeout: 600000 }, async () => {
  const page = await openPage(app.browser, app.svc);
  try {
    await newUser(page);
  } catch (e) {
    await shot(page, 'flow-failure').catch(() => {});
    throw e;
  }
  noFaults(page);
  await page.context().close();
});

async function newUser(page) {
  const ssh = sshPeer();
  const dialog = () => overlay(page);

  // 1. The password.
  await setupPassword(page, PASSWORD);
  await shot(page, 'flow-1-overview');

  // 2. A server on the sshd peer: add, test, trust its key.
  await go(page, '服务器');
  await page.getByRole('button', { name: '添加服务器' }).first().click();
  let d = dialog();
  await d.getByLabel(L('名称')).fill(SERVER);
  await d.getByRole('radio', { name: '通用 Linux' }).click();
  await d.getByLabel(L('地址')).fill(ssh.host);
  await d.getByLabel(L('SSH 端口')).fill(String(ssh.port));
  await d.getByLabel(L('SSH 用户')).fill(ssh.user);
  await d.getByLabel(L('SSH 私钥（可选）')).fill(ssh.key);
  await d.getByRole('button', { name: '添加', exact: true }).click();
  await expectToast(page, '已添加');
  await d.waitFor({ state: 'detached' });
  const card = page.locator('#root .card').filter({ hasText: SERVER }).last();
  await card.getByText('首次连接时记录').waitFor();
  await card.getByRole('button', { name: '测试连接' }).click();
  await card.getByText('已固定，连接时核对').waitFor({ timeout: 60000 });
  await card.getByText('连接正常').first().waitFor();
  const fingerprint = await card.getByText(/SHA256:/).first().innerText();
  await shot(page, 'flow-2-server');
  await card.getByRole('button', { name: '重新信任' }).click();
  d = dialog();
  await d.getByText('重新信任这台服务器？').waitFor();
  await d.getByRole('button', { name: '清除并重新记录' }).click();
  await expectToast(page, '已清除，下一次连接会记录新的指纹');
  await card.getByText('首次连接时记录').waitFor();
  await card.getByRole('button', { name: '测试连接' }).click();
  await card.getByText('已固定，连接时核对').waitFor({ timeout: 60000 });
  assert.equal(await card.getByText(/SHA256:/).first().innerText(), fingerprint, 'the same key is pinned again');

  // 3. A job from the remote lists.
  await go(page, '任务');
  await page.getByRole('button', { name: '新建任务' }).first().click();
  d = dialog();
  await d.getByLabel(L('任务名称')).fill(JOB);
  await d.locator('select').first().selectOption({ label: `${SERVER}（${ssh.host}）` });
  await until(async () => !(await d.getByText('正在从服务器读取列表…', { exact: false }).count()), { timeout: 60000, what: 'the remote lists' });
  await d.getByRole('checkbox', { name: new RegExp(`^${remote.site}`) }).check();
  await d.getByRole('checkbox', { name: new RegExp(`^${remote.db}`) }).check();
  await d.getByText('已选 1 个网站、1 个数据库。', { exact: false }).waitFor();
  await d.getByLabel(L('频率')).selectOption('manual');
  await shot(page, 'flow-3-job-form');
  await d.getByRole('button', { name: '创建任务' }).click();
  await expectToast(page, '任务已创建');
  await d.waitFor({ state: 'detached' });

  // 4. Run it and watch the drawer.
  const row = page.locator('#root .list-row').filter({ hasText: JOB }).last();
  await row.getByRole('button', { name: '立即备份' }).click();
  await expectToast(page, '已开始备份');
  d = dialog();
  await d.getByText('运行明细', { exact: false }).first().waitFor();
  const seen = new Set();
  await until(
    async () => {
      const text = await d.innerText();
      for (const word of ['进行中', '传输中', '个对象完成', '成功']) if (text.includes(word)) seen.add(word);
      return text.includes('停止这次备份') ? false : text.includes('再跑一次');
    },
    { timeout: 300000, every: 150, what: 'the run to end' },
  );
  assert.ok(seen.has('进行中') && seen.has('个对象完成'), `the drawer showed the run live (${[...seen]})`);
  const summary = await d.innerText();
  assert.ok(summary.includes('成功'), summary);
  assert.ok(!summary.includes('失败：') && !summary.includes('部分成功'), summary);
  assert.equal(await d.getByText('完成', { exact: true }).count(), 2, 'both objects are done');
  await shot(page, 'flow-4-run-drawer');

  // 5. The log, then the archives in the files page.
  const logCount = await d.getByText(/^\d+ 行$/).first().innerText();
  assert.ok(Number.parseInt(logCount, 10) > 0, `log lines: ${logCount}`);
  assert.ok((await d.innerText()).includes(remote.db));
  await d.getByRole('button', { name: '目录' }).first().click();
  await d.waitFor({ state: 'detached' });
  await waitTitle(page, '备份文件');
  await page.getByText(/\.tar\.gz$/).first().waitFor();
  const fileRow = (re) => page.locator('#root .list-row').filter({ hasText: re }).last();
  const siteName = (await page.getByText(/\.tar\.gz$/).first().innerText()).trim();
  await fileRow(/\.tar\.gz/).getByRole('button', { name: '校验' }).click();
  await expectToast(page, `「${siteName}」校验通过：文件完好`, 60000);
  // Each object has its own folder: up to the job's, then down to the dump.
  await page.locator('#root').getByRole('button', { name: JOB }).click();
  await page.locator('#root .list-row').filter({ hasText: /^database/ }).first().click();
  await page.locator('#root .list-row').filter({ hasText: remote.db }).first().click();
  await page.getByText(/\.sql\.gz$/).first().waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'), fileRow(/\.sql\.gz/).getByText('下载').click()]);
  assert.match(download.suggestedFilename(), /\.sql\.gz$/);
  const dump = zlib.gunzipSync(fs.readFileSync(await download.path())).toString();
  assert.match(dump, /CREATE TABLE `orders`/);
  await shot(page, 'flow-5-files');

  // 6. A setting, the theme, sign out and in.
  await go(page, '设置');
  const parallel = page.getByLabel(L('同时传输数量'));
  await until(async () => (await parallel.inputValue()) !== '', { what: 'the settings' });
  await parallel.fill('3');
  await page.getByText('有还没保存的改动').waitFor();
  await page.getByRole('button', { name: '保存设置' }).click();
  await expectToast(page, '设置已保存');
  assert.equal((await app.svc.signIn(PASSWORD).then(() => app.svc.api('GET', '/api/settings'))).maxParallel, 3);
  await page.getByRole('radio', { name: '深色' }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('zq.theme')), 'dark');
  await shot(page, 'flow-6-settings-dark');
  await page.locator('#theme-toggle').click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await signOut(page);
  await signIn(page, PASSWORD);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light', 'the theme choice stays');
}
