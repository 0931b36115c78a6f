// Offsite copies from the browser against the real service and the Ceph
// radosgw peer: a target is added in the settings page and its test passes
// all three steps, the secret key never comes back into the page, a wrong
// key fails the test with the service's reason, and the instance folder,
// the target and the job form's offsite choices survive a round trip. The
// files page shows every copy state an archive can have. With the sshd peer
// too, a backup's archive is copied offsite, lost locally, and fetched back
// from the offsite view.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { L, expectToast, noFaults, openShell, overlay, useApp, waitShell } from './lib/app.mjs';
import { DESKTOP, PHONE, allow, axeFindings, layoutFaults, openPage, shot, shotsDir } from './lib/browser.mjs';
import { peersMissing, peersRequired, prepareRemote, sshPeer } from './lib/peers.mjs';
import { until } from './lib/service.mjs';

const S3_VARS = ['PELORA_TEST_S3_ENDPOINT', 'PELORA_TEST_S3_ACCESS_KEY', 'PELORA_TEST_S3_SECRET_KEY'];
const missing = S3_VARS.some((v) => !process.env[v]) ? `S3 test peer not started (${S3_VARS.join(', ')})` : null;
if (missing && peersRequired()) throw new Error(missing);
const sshMissing = peersMissing();

const peer = {
  endpoint: process.env.PELORA_TEST_S3_ENDPOINT,
  region: process.env.PELORA_TEST_S3_REGION || 'default',
  accessKey: process.env.PELORA_TEST_S3_ACCESS_KEY,
  secretKey: process.env.PELORA_TEST_S3_SECRET_KEY,
};
const bucket = `pelora-ui-${process.pid}-${crypto.randomBytes(3).toString('hex')}`;
const TARGET = '测试 Ceph 存储';

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();

// A path-style request to the peer signed with SigV4, enough to make the
// test's bucket: the service itself only works inside existing buckets.
function s3(method, key) {
  const url = new URL(`${peer.endpoint.replace(/\/+$/, '')}/${key}`);
  const amzDate = new Date().toISOString().replace(/[-:]|\.\d{3}/g, '');
  const day = amzDate.slice(0, 8);
  const headers = { host: url.host, 'x-amz-content-sha256': sha256(''), 'x-amz-date': amzDate };
  const names = Object.keys(headers).sort();
  const canonical = [method, url.pathname, '', ...names.map((n) => `${n}:${headers[n]}`), '', names.join(';'), headers['x-amz-content-sha256']].join('\n');
  const scope = `${day}/${peer.region}/s3/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256(canonical)].join('\n');
  let k = hmac(`AWS4${peer.secretKey}`, day);
  for (const part of [peer.region, 's3', 'aws4_request']) k = hmac(k, part);
  headers.authorization = `AWS4-HMAC-SHA256 Credential=${peer.accessKey}/${scope}, SignedHeaders=${names.join(';')}, Signature=${hmac(k, toSign).toString('hex')}`;
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => (res.statusCode < 300 ? resolve(body) : reject(new Error(`${method} ${url}: ${res.statusCode} ${body}`))));
    });
    req.on('error', reject);
    req.end();
  });
}

const app = useApp({ start: !missing, setup: () => s3('PUT', bucket) });

const card = (page) => page.locator('.offsite-card');
const targetRow = (page, name) => card(page).locator('.target-row').filter({ hasText: name });

// Runs the target's test and waits for its outcome; returns [ok, text] of each step.
async function runTest(page, name) {
  const row = targetRow(page, name);
  const btn = row.getByRole('button', { name: '测试' });
  await btn.click();
  const steps = row.locator('.target-steps .step');
  await until(async () => !(await btn.getAttribute('aria-busy')) && (await steps.count()) > 0, { timeout: 60000, what: `the test of ${name}` });
  return steps.evaluateAll((els) => els.map((el) => [el.dataset.ok === '1', el.innerText.replace(/\s+/g, ' ').trim()]));
}

// The settings page's offsite section alone, for the eye.
async function sectionShot(page, name) {
  fs.mkdirSync(shotsDir, { recursive: true });
  await card(page).screenshot({ path: path.join(shotsDir, `${name}.png`) });
}

test('a target is added, tested and edited in settings; its secret key never comes back', { skip: missing || false, timeout: 180000 }, async () => {
  const page = await openShell(app.browser, app.svc, { hash: '/settings' });
  // The reloads below can cut short the refresh that a save's own event
  // has just started; the reloaded page reads the settings afresh.
  allow(page, /request failed: GET \S+\/api\/settings net::ERR_ABORTED/);
  await card(page).getByText('还没有异地存储').waitFor();

  await card(page).getByRole('button', { name: '添加' }).click();
  const form = overlay(page);
  const typed = {
    名称: TARGET,
    服务地址: peer.endpoint,
    区域: peer.region,
    存储桶: bucket,
    前缀: 'ui 备份',
    'Access Key': peer.accessKey,
  };
  for (const [label, value] of Object.entries(typed)) await form.getByLabel(L(label)).fill(value);
  // Without the secret key nothing is sent.
  await form.getByRole('button', { name: '添加', exact: true }).click();
  await expectToast(page, '请填写 Secret Key');
  await form.getByLabel(L('Secret Key')).fill(peer.secretKey);
  await form.getByRole('radio', { name: '路径' }).click();
  await form.getByRole('button', { name: '添加', exact: true }).click();
  await expectToast(page, '已添加');
  await targetRow(page, TARGET).waitFor();

  const steps = await runTest(page, TARGET);
  assert.deepEqual(steps.map(([ok]) => ok), [true, true, true], JSON.stringify(steps));
  assert.deepEqual(steps.map(([, text]) => text.split(' ')[0]), ['写入测试对象', '读回测试对象', '删除测试对象']);
  await sectionShot(page, 'offsite-settings-1280-light');

  // The list has what was typed and says a secret is stored, never which.
  const listed = await app.svc.api('GET', '/api/offsite/targets');
  const t = listed.find((x) => x.name === TARGET);
  assert.deepEqual(
    { endpoint: t.endpoint, region: t.region, bucket: t.bucket, prefix: t.prefix, accessKey: t.accessKey, addressing: t.addressing, partSizeMiB: t.partSizeMiB, lockDays: t.lockDays, hasSecret: t.hasSecret },
    { endpoint: peer.endpoint, region: peer.region, bucket, prefix: 'ui 备份', accessKey: peer.accessKey, addressing: 'path', partSizeMiB: 16, lockDays: 0, hasSecret: true },
  );
  assert.ok(!JSON.stringify(listed).includes(peer.secretKey) && !('secretKey' in t), 'the targets carry no secret key');

  // The edit form shows every field back, the secret key empty; left empty
  // it keeps the stored key, so the test still passes.
  await targetRow(page, TARGET).getByRole('button', { name: '编辑' }).click();
  const edit = overlay(page);
  for (const [label, value] of Object.entries(typed)) assert.equal(await edit.getByLabel(L(label)).inputValue(), value, label);
  assert.equal(await edit.getByLabel(L('Secret Key')).inputValue(), '');
  assert.equal(await edit.getByLabel(L('Secret Key')).getAttribute('placeholder'), '留空则不修改');
  assert.ok(!(await page.content()).includes(peer.secretKey), 'the secret key is nowhere in the page');
  await edit.getByLabel(L('分片大小（MiB）')).fill('8');
  await edit.getByRole('button', { name: '保存', exact: true }).click();
  await expectToast(page, '已保存');
  await until(async () => (await targetRow(page, TARGET).innerText()).includes('分片 8 MiB'), { what: 'the edited part size' });
  assert.deepEqual((await runTest(page, TARGET)).map(([ok]) => ok), [true, true, true]);

  // A wrong key fails the test with the service's reason beside the step.
  await app.svc.api('POST', '/api/offsite/targets', { name: '错误密钥', endpoint: peer.endpoint, region: peer.region, bucket, accessKey: peer.accessKey, secretKey: 'not-the-key' });
  await page.reload();
  await targetRow(page, '错误密钥').waitFor();
  const bad = await runTest(page, '错误密钥');
  assert.equal(bad[0][0], false, JSON.stringify(bad));
  assert.ok(bad[0][1].length > '写入测试对象'.length, `the failed step says why: ${bad[0][1]}`);

  // The instance folder is saved with the settings and read back.
  const prefixIn = page.getByLabel('本机目录（offsitePrefix）');
  assert.ok((await prefixIn.inputValue()).length > 0, 'the instance folder has its default');
  await prefixIn.fill('ui-test-box');
  await page.getByRole('button', { name: '保存设置' }).click();
  await expectToast(page, '设置已保存');
  await page.reload();
  await until(async () => (await page.getByLabel('本机目录（offsitePrefix）').inputValue()) === 'ui-test-box', { what: 'the saved instance folder' });
  assert.equal((await app.svc.api('GET', '/api/settings')).offsitePrefix, 'ui-test-box');

  assert.deepEqual(await layoutFaults(page), []);
  assert.deepEqual(await axeFindings(page), []);
  noFaults(page);
  await page.context().close();

  // The section on a phone, in the dark.
  const phone = await openShell(app.browser, app.svc, { hash: '/settings', viewport: PHONE, colorScheme: 'dark' });
  await targetRow(phone, TARGET).waitFor();
  await runTest(phone, TARGET);
  await sectionShot(phone, 'offsite-settings-390-dark');
  assert.deepEqual(await layoutFaults(phone), []);
  noFaults(phone);
  await phone.context().close();
});

test('the job form chooses targets and the offsite keep count; the jobs list marks the job', { skip: missing || false }, async () => {
  const { id: targetId } = (await app.svc.api('GET', '/api/offsite/targets')).find((t) => t.name === TARGET) || {};
  assert.ok(targetId, 'the first test added the target');
  const { id: serverId } = await app.svc.api('POST', '/api/servers', {
    name: '异地测试机', kind: 'generic', host: '127.0.0.1', sshPort: 1, sshUser: 'nobody', mode: 'ssh', sshPassword: 'not-used',
  });
  const { id: jobId } = await app.svc.api('POST', '/api/jobs', {
    serverId, name: '异地任务', targets: [{ kind: 'site', name: 'shop', path: '/srv/shop' }], interval: 'manual', keepCount: 7,
  });
  const stored = async () => (await app.svc.api('GET', '/api/jobs')).find((j) => j.id === jobId);
  assert.deepEqual([(await stored()).offsiteTargetIds, (await stored()).offsiteKeep], [[], 0], 'a job without offsite choices has none');

  const page = await openShell(app.browser, app.svc, { hash: '/jobs' });
  // The server sits on a closed port: its lists fail.
  allow(page, /HTTP 500: GET .*\/api\/servers\/\d+\/remote$/);
  const row = page.locator('#root .job-row').filter({ hasText: '异地任务' });
  const openForm = async () => {
    await row.getByRole('button', { name: '编辑' }).click();
    const form = overlay(page);
    await form.getByRole('checkbox', { name: TARGET }).waitFor();
    return form;
  };
  for (const [check, keep, want] of [[true, '3', [[targetId], 3]], [false, '0', [[], 0]]]) {
    const form = await openForm();
    await form.getByRole('checkbox', { name: TARGET }).setChecked(check);
    await form.getByLabel('异地保留份数').fill(keep);
    await form.getByRole('button', { name: '保存', exact: true }).click();
    await form.waitFor({ state: 'detached' });
    const job = await stored();
    assert.deepEqual([job.offsiteTargetIds, job.offsiteKeep], want);
    await until(async () => (await row.innerText()).includes('异地 1 处') === check, { what: 'the offsite marker' });
    // Opened again, the form shows what was saved.
    const again = await openForm();
    assert.equal(await again.getByRole('checkbox', { name: TARGET }).isChecked(), check);
    assert.equal(await again.getByLabel('异地保留份数').inputValue(), keep);
    await page.keyboard.press('Escape');
    await again.waitFor({ state: 'detached' });
  }
  noFaults(page);
  await page.context().close();
});

// Every state a copy can be in, put on the real listing of a real folder.
const COPIES = [
  [{ targetId: 1, targetName: '杭州 OSS', state: 'done', key: 'box/a/site_a.tar.gz' }],
  [{ targetId: 1, targetName: '杭州 OSS', state: 'done', key: 'box/a/db_b.sql.gz' }, { targetId: 2, targetName: '家里 MinIO', state: 'failed', key: 'box/a/db_b.sql.gz', error: 'S3 拒绝了请求：AccessDenied' }],
  [{ targetId: 1, targetName: '杭州 OSS', state: 'uploading', key: 'box/a/site_c.tar.gz', bytes: 5 * 1024 * 1024 }],
  [{ targetId: 1, targetName: '杭州 OSS', state: 'pending', key: 'box/a/site_d.tar.gz' }],
  [],
];

test('the files page shows each copy of an archive in its state, a failure with its reason', { skip: missing || false }, async () => {
  const dir = path.join(app.svc.backups, '异地测试机', '异地任务');
  fs.mkdirSync(dir, { recursive: true });
  const names = ['a_site_20240101-030000.tar.gz', 'b_db_20240101-030000.sql.gz', 'c_site_20240102-030000.tar.gz', 'd_site_20240103-030000.tar.gz', 'e_site_20240104-030000.tar.gz'];
  for (const n of names) fs.writeFileSync(path.join(dir, n), n);
  for (const [variant, viewport, colorScheme] of [['1280-light', DESKTOP, 'light'], ['390-dark', PHONE, 'dark']]) {
    const page = await openPage(app.browser, app.svc, { cookie: true, hash: null, viewport, colorScheme });
    await page.route(/\/api\/files\?/, async (route) => {
      const res = await route.fetch();
      const listing = await res.json();
      for (const e of listing.entries) if (!e.isDir) e.offsite = COPIES[names.indexOf(e.name)] || [];
      await route.fulfill({ response: res, json: listing });
    });
    await page.goto(`${app.svc.origin}/#/files?path=${encodeURIComponent('异地测试机/异地任务')}`);
    await waitShell(page);
    const fileRow = (n) => page.locator('#root .file-row').filter({ hasText: n });
    await fileRow(names[0]).waitFor();
    const badges = async (n) => fileRow(n).locator('.offsite-badges .badge').evaluateAll((els) => els.map((el) => [el.innerText.trim(), el.className.match(/tone-\w+/)[0], el.title]));
    assert.deepEqual(await badges(names[0]), [['杭州 OSS · 已上传', 'tone-ok', 'box/a/site_a.tar.gz']]);
    assert.deepEqual(await badges(names[1]), [['杭州 OSS · 已上传', 'tone-ok', 'box/a/db_b.sql.gz'], ['家里 MinIO · 上传失败', 'tone-danger', '上传失败：S3 拒绝了请求：AccessDenied']]);
    assert.deepEqual(await badges(names[2]), [['杭州 OSS · 上传中', 'tone-run', '已传 5.0 MB']]);
    assert.deepEqual(await badges(names[3]), [['杭州 OSS · 等待上传', 'tone-mute', '']]);
    assert.equal(await fileRow(names[4]).locator('.offsite-badges').count(), 0, 'no copies, no badges');
    await shot(page, `offsite-files-${variant}`);
    assert.deepEqual(await layoutFaults(page), []);
    assert.deepEqual(await axeFindings(page), []);
    noFaults(page);
    await page.context().close();
  }
});

test('an archive lost locally is fetched back from the offsite view', { skip: missing || sshMissing || false, timeout: 600000 }, async () => {
  const { svc } = app;
  const remote = prepareRemote({ database: false });
  try {
    const ssh = sshPeer();
    const { id: targetId } = await svc.api('POST', '/api/offsite/targets', {
      name: '取回用存储', endpoint: peer.endpoint, region: peer.region, bucket, prefix: 'fetch', accessKey: peer.accessKey, secretKey: peer.secretKey,
    });
    const { id: serverId } = await svc.api('POST', '/api/servers', {
      name: '取回测试机', kind: 'generic', host: ssh.host, sshPort: ssh.port, sshUser: ssh.user, mode: 'ssh', sshKey: ssh.key,
    });
    const { id: jobId } = await svc.api('POST', '/api/jobs', {
      serverId, name: '取回任务', targets: [{ kind: 'site', name: remote.site, path: remote.sitePath }], interval: 'manual', offsiteTargetIds: [targetId],
    });
    const { runId } = await svc.api('POST', `/api/jobs/${jobId}/run`);
    const done = await until(async () => {
      const d = await svc.api('GET', `/api/runs/${runId}`);
      return d.run.status !== 'running' && d;
    }, { timeout: 180000, what: 'the backup to end' });
    assert.equal(done.run.status, 'success', done.run.message);
    const archive = done.items[0].relPath;
    const name = path.basename(archive);
    const local = path.join(svc.backups, archive);
    const digest = sha256(fs.readFileSync(local));

    // The files page follows the copy until it is up.
    const page = await openShell(app.browser, svc, { hash: `/files?path=${encodeURIComponent(path.dirname(archive))}` });
    const copy = page.locator('#root .file-row').filter({ hasText: name }).locator('.offsite-badges .badge');
    await until(async () => {
      // The page follows copies on their way by itself; one not listed yet is asked for.
      if (!(await copy.count())) await page.getByRole('button', { name: '刷新' }).click();
      return (await copy.count()) && (await copy.first().innerText()).includes('已上传');
    }, { timeout: 240000, every: 1000, what: 'the upload' });

    // Lost locally, the copy is offered for fetching in the instance folder.
    await svc.api('DELETE', `/api/files?path=${encodeURIComponent(archive)}`);
    const own = (await svc.api('GET', '/api/settings')).offsitePrefix;
    await page.evaluate((id) => (location.hash = `#/offsite?target=${id}`), targetId);
    const folder = page.locator('#root .file-row').filter({ hasText: own });
    await folder.getByText('本机', { exact: true }).waitFor();
    await folder.locator('button.list-main').click();
    const row = page.locator('#root .file-row').filter({ hasText: name });
    await row.waitFor();
    assert.equal(await row.getByText('本地已有').count(), 0);
    await row.getByRole('button', { name: '从异地取回' }).click();
    const confirm = overlay(page);
    await confirm.getByText(archive).waitFor();
    await confirm.getByRole('button', { name: '取回', exact: true }).click();
    await expectToast(page, '已开始取回');

    // The run drawer follows the fetch to its end; the file is back, byte for byte.
    const drawer = page.getByRole('dialog').filter({ hasText: '运行明细' });
    await drawer.getByText('取回', { exact: false }).first().waitFor();
    await until(async () => {
      const text = await drawer.locator('.summary-grid').innerText();
      return !text.includes('进行中') && /成功|失败|已取消/.test(text);
    }, { timeout: 180000, what: 'the fetch to end' });
    const grid = await drawer.locator('.summary-grid').innerText();
    assert.ok(grid.includes('取回') && grid.includes('成功'), `${grid}\n${await drawer.innerText()}`);
    assert.equal(sha256(fs.readFileSync(local)), digest);
    await shot(page, 'offsite-fetch-drawer-1280-light');
    await page.keyboard.press('Escape');
    await until(async () => (await row.getByText('本地已有').count()) === 1, { what: 'the copy to show as local' });
    await shot(page, 'offsite-view-1280-light');
    noFaults(page);
    await page.context().close();
  } finally {
    remote.cleanup();
  }
});
