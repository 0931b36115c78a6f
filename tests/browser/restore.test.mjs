// Restoring from the browser against the real sshd peer: a site archive that
// a backup made goes back beside its folder through the files page's dialog,
// the run drawer follows the restore to the end, and the runs page filters
// by kind. An archive the history does not know asks what it holds, and a
// database "replace" cannot start before its name is typed again.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { expectToast, go, noFaults, openShell, overlay, useApp } from './lib/app.mjs';
import { PHONE, allow, axeFindings, layoutFaults, recordRequests, shot } from './lib/browser.mjs';
import { peersMissing, peersRequired, prepareRemote, sshPeer } from './lib/peers.mjs';
import { until } from './lib/service.mjs';

const missing = peersMissing();
if (missing && peersRequired()) throw new Error(missing);

const SERVER = '恢复测试机';
const JOB = '站点备份';
let remote;
let serverId;
let archive; // the site archive, relative to the backup folder

const app = useApp({
  start: !missing,
  setup: async ({ svc }) => {
    remote = prepareRemote({ database: false });
    const ssh = sshPeer();
    ({ id: serverId } = await svc.api('POST', '/api/servers', {
      name: SERVER, kind: 'generic', host: ssh.host, sshPort: ssh.port, sshUser: ssh.user, mode: 'ssh', sshKey: ssh.key,
    }));
    const { id: jobId } = await svc.api('POST', '/api/jobs', {
      serverId, name: JOB, targets: [{ kind: 'site', name: remote.site, path: remote.sitePath }], interval: 'manual',
    });
    const { runId } = await svc.api('POST', `/api/jobs/${jobId}/run`);
    const done = await until(async () => {
      const d = await svc.api('GET', `/api/runs/${runId}`);
      return d.run.status !== 'running' && d;
    }, { timeout: 180000, what: 'the backup to end' });
    assert.equal(done.run.status, 'success', done.run.message);
    archive = done.items[0].relPath;
  },
});

// Restored copies sit beside the site folder in the test login's home.
const restoredCopies = () =>
  remote ? fs.readdirSync(path.dirname(remote.sitePath)).filter((n) => n.startsWith(`${path.basename(remote.sitePath)}.restore-`)) : [];
after(() => {
  for (const n of restoredCopies()) fs.rmSync(path.join(path.dirname(remote.sitePath), n), { recursive: true, force: true });
  remote?.cleanup();
});

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const fileRow = (page, name) => page.locator('#root .list-row').filter({ hasText: name }).last();

test('a site archive goes back beside its folder from the files page', { skip: missing || false, timeout: 300000 }, async () => {
  const name = path.basename(archive);
  const page = await openShell(app.browser, app.svc, { hash: `/files?path=${encodeURIComponent(path.dirname(archive))}` });
  await fileRow(page, name).getByRole('button', { name: '恢复' }).click();

  // The dialog opens on the original server, as a copy, aimed at the site's folder.
  const d = overlay(page);
  await d.getByText('恢复备份').waitFor();
  const summary = d.locator('.restore-summary');
  await until(async () => (await summary.innerText()).includes('新目录'), { timeout: 30000, what: 'the preview' });
  const sentence = await summary.innerText();
  assert.ok(sentence.includes(`「${name}」`) && sentence.includes(`「${SERVER}」`), sentence);
  assert.match(sentence, new RegExp(`${esc(remote.sitePath)}\\.restore-\\d{8}-\\d{6}`));
  assert.equal(await d.getByLabel('恢复到服务器').inputValue(), String(serverId));
  assert.equal(await d.getByRole('radio', { name: '恢复为副本' }).getAttribute('aria-checked'), 'true');
  assert.equal(await d.getByLabel('网站目录').inputValue(), remote.sitePath);
  if (sshPeer().user !== 'root') await d.getByText(`恢复出的文件都属于 ${sshPeer().user}`, { exact: false }).waitFor();
  await shot(page, 'restore-dialog-1280-light');

  // Started, the drawer of the new run follows it to the end.
  await d.getByRole('button', { name: '开始恢复' }).click();
  await expectToast(page, '已开始恢复');
  const drawer = page.getByRole('dialog').filter({ hasText: '运行明细' });
  await drawer.getByText(archive, { exact: true }).waitFor();
  await until(async () => {
    const text = await drawer.locator('.summary-grid').innerText();
    return !text.includes('进行中') && /成功|失败|已取消/.test(text);
  }, { timeout: 180000, every: 200, what: 'the restore to end' });
  const grid = await drawer.locator('.summary-grid').innerText();
  assert.ok(grid.includes('恢复 · 手动') && grid.includes('成功'), `${grid}\n${await drawer.innerText()}`);
  await shot(page, 'restore-drawer-1280-light');

  // The copy holds the site's files, without the archive's top folder.
  const copies = restoredCopies();
  assert.equal(copies.length, 1, `restored copies: ${copies}`);
  const copy = path.join(path.dirname(remote.sitePath), copies[0]);
  assert.equal(fs.readFileSync(path.join(copy, 'index.html'), 'utf8'), '<h1>pelora</h1>\n');
  assert.equal(fs.statSync(path.join(copy, 'big.bin')).size, 24 * 1024 * 1024);
  assert.equal(execFileSync('cmp', [path.join(copy, 'big.bin'), path.join(remote.sitePath, 'big.bin')]).length, 0);

  // The runs page tells the kinds apart and filters by them.
  await go(page, '运行记录');
  const kindFilter = page.getByLabel('类型', { exact: true });
  const rows = page.locator('#root .run-row');
  for (const [kind, shows, hides] of [['restore', name, JOB], ['backup', JOB, name]]) {
    await kindFilter.selectOption(kind);
    await until(async () => {
      const text = await page.locator('#root .list').innerText();
      return text.includes(shows) && !text.includes(hides);
    }, { what: `the ${kind} runs` });
  }
  await kindFilter.selectOption('restore');
  await rows.filter({ hasText: name }).getByText('恢复', { exact: true }).waitFor();
  noFaults(page);
  await page.context().close();
});

test('an unknown dump asks what it holds, and a database replace waits for its name', { skip: missing || false }, async () => {
  const dir = path.join(app.svc.backups, 'stray');
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('sh', ['-c', `printf 'CREATE TABLE t (a int);\\n' | gzip > '${dir}/stray_shop_20240102_030000.sql.gz'`]);
  const page = await openShell(app.browser, app.svc, { hash: '/files?path=stray', viewport: PHONE, colorScheme: 'dark' });
  // The history does not know the file: the first preview is refused.
  allow(page, /HTTP 400: POST .*\/api\/restore\/preview$/);
  const starts = recordRequests(page, (req) => new URL(req.url()).pathname === '/api/restore');
  await fileRow(page, 'stray_shop_20240102_030000.sql.gz').getByRole('button', { name: '恢复' }).click();

  const d = overlay(page);
  const summary = d.locator('.restore-summary');
  const says = (text) => until(async () => (await summary.innerText()).includes(text), { what: `the dialog to say "${text}"` });
  const start = (label) => d.getByRole('button', { name: label });

  // What the name tells is chosen; what it does not is asked.
  await says('请选择数据库类型');
  assert.equal(await d.getByRole('radio', { name: '数据库' }).getAttribute('aria-checked'), 'true');
  assert.ok(await start('开始恢复').isDisabled());
  await d.getByLabel('数据库类型').selectOption('mariadb');
  await says('请选择要恢复到的服务器');
  await d.getByLabel('恢复到服务器').selectOption(String(serverId));
  await says('新数据库 stray_shop_restore_');
  assert.ok(await start('开始恢复').isEnabled());

  // Replacing a database: the button turns to danger and waits for the name.
  await d.getByRole('radio', { name: '覆盖原处' }).click();
  await says('覆盖现有数据');
  const confirm = d.getByLabel('再输入一遍数据库名确认');
  assert.ok(await start('覆盖恢复').isDisabled());
  assert.match(await start('覆盖恢复').getAttribute('class'), /\bdanger\b/);
  for (const [typed, enabled] of [['stray', false], ['stray_shop_restore', false], ['stray_shop', true]]) {
    await confirm.fill(typed);
    assert.equal(await start('覆盖恢复').isEnabled(), enabled, `typed "${typed}"`);
  }
  assert.deepEqual(await layoutFaults(page), []);
  assert.deepEqual(await axeFindings(page), []);
  await shot(page, 'restore-dialog-390-dark');

  await page.keyboard.press('Escape');
  await d.waitFor({ state: 'detached' });
  assert.deepEqual(starts, [], 'nothing was started');
  noFaults(page);
  await page.context().close();
});
