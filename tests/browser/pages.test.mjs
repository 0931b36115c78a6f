// Every page at 1280 and 390 px, light and dark, over records whose names
// are markup, quotes, long text, right-to-left marks and emoji: shown as
// text, no layout broken, no console error or failed request, no serious
// accessibility finding. Screenshots of each go to the build folder.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { L, PAGES, noFaults, openShell, overlay, useApp, waitTitle } from './lib/app.mjs';
import { DESKTOP, PHONE, allow, axeFindings, layoutFaults, openPage, shot } from './lib/browser.mjs';
import { BAD, seedFiles, seedRecords } from './lib/seed.mjs';
import { until } from './lib/service.mjs';

let seeded;
let files;
const app = useApp({
  setup: async ({ svc }) => {
    seeded = await seedRecords(svc);
    files = seedFiles(svc);
  },
});

// A text each page shows once its data is in.
const READY = {
  概览: '最近运行',
  服务器: BAD.quotes,
  任务: BAD.emoji,
  运行记录: '显示最近',
  备份文件: '个文件夹',
  // No target is set here: the page sends to the settings.
  异地副本: '还没有异地存储',
  设置: '版本更新',
  // No receiver is set here: the page says so before anything is written.
  反馈: '没有设置反馈接收地址，现在提交不了。',
};

const VARIANTS = [
  ['1280-light', DESKTOP, 'light'],
  ['1280-dark', DESKTOP, 'dark'],
  ['390-light', PHONE, 'light'],
  ['390-dark', PHONE, 'dark'],
];

const rootText = (page) => page.locator('#root').innerText();

// Checks the page as it stands and records what is wrong.
async function inspect(page, name, problems) {
  // Toasts and transitions settle for the picture; the endless ones (the
  // live indicator's pulse) never do.
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity),
  );
  await shot(page, name);
  for (const f of await axeFindings(page)) problems.push(`${name}: axe ${f}`);
  for (const f of await layoutFaults(page)) problems.push(`${name}: ${f}`);
  const injected = await page.evaluate(() => document.querySelectorAll('body script, body img[src="x"], [onerror]').length);
  if (injected) problems.push(`${name}: ${injected} elements made from a name`);
  for (const f of page.faults.splice(0)) problems.push(`${name}: ${f}`);
}

for (const [variant, viewport, colorScheme] of VARIANTS) {
  test(`every page at ${variant}`, async () => {
    const page = await openShell(app.browser, app.svc, { viewport, colorScheme });
    // The seeded servers sit on a closed port: their lists fail.
    allow(page, /HTTP 500: GET .*\/api\/servers\/\d+\/remote$/);
    const problems = [];
    const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const lum = dark.match(/\d+/g).slice(0, 3).reduce((a, n) => a + Number(n), 0) / 3;
    assert.ok(colorScheme === 'dark' ? lum < 100 : lum > 150, `the ${colorScheme} theme follows the system: body ${dark}`);

    if (viewport === PHONE) {
      assert.equal(await page.locator('nav.tabbar').isVisible(), true, 'the tab bar shows at 390 px');
      assert.equal(await page.locator('nav.nav').isVisible(), false, 'the sidebar is hidden at 390 px');
      assert.deepEqual(await page.locator('nav.tabbar a').evaluateAll((as) => as.map((a) => a.getAttribute('href'))), [
        '#/', '#/jobs', '#/runs', '#/files', '#/settings',
      ]);
    } else {
      assert.equal(await page.locator('nav.tabbar').isVisible(), false, 'no tab bar at 1280 px');
      assert.equal(await page.locator('nav.nav').isVisible(), true);
    }

    for (const [label, path] of Object.entries(PAGES)) {
      await page.evaluate((p) => (location.hash = `#${p}`), path);
      await waitTitle(page, label);
      const ready = READY[label];
      await until(async () => (await rootText(page)).includes(ready), { what: `${label} to show "${ready}"` });
      await inspect(page, `${path.slice(1) || 'overview'}-${variant}`, problems);
    }

    // Bad names reach the page as text, exactly as typed.
    await page.evaluate(() => (location.hash = '#/jobs'));
    await until(async () => (await rootText(page)).includes(BAD.emoji), { what: 'the jobs' });
    const text = await page.locator('#root').textContent();
    for (const [key, value] of Object.entries(BAD)) {
      const expect = key === 'long' ? value.slice(0, 40) : value;
      if (!text.includes(expect)) problems.push(`jobs page: the ${key} name is not shown as text`);
    }

    // The run drawer of the failed run, with its items and log.
    await page.evaluate(() => (location.hash = '#/runs'));
    const runRow = page.locator('#root .list-row').filter({ hasText: seeded.jobs[0].name }).first();
    await runRow.click();
    const drawer = overlay(page);
    await drawer.getByText('运行明细', { exact: false }).first().waitFor();
    await drawer.getByText('失败').first().waitFor();
    await until(async () => (await drawer.innerText()).includes('行'), { what: 'the log count' });
    await inspect(page, `run-drawer-${variant}`, problems);
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });

    // The job form with a bad job loaded.
    await page.evaluate(() => (location.hash = '#/jobs'));
    await page.locator('#root .list-row').filter({ hasText: BAD.emoji }).first().getByRole('button', { name: '编辑' }).click();
    const form = overlay(page);
    await form.getByLabel(L('任务名称')).waitFor();
    await until(async () => !(await form.getByText('正在从服务器读取列表…').count()), { timeout: 60000, what: 'the remote lists' });
    await inspect(page, `job-form-${variant}`, problems);
    await page.keyboard.press('Escape');

    assert.deepEqual(problems, []);
    await page.context().close();
  });
}

test('sign-in page at every size and theme', async () => {
  const problems = [];
  for (const [variant, viewport, colorScheme] of VARIANTS) {
    const page = await openPage(app.browser, app.svc, { viewport, colorScheme });
    await page.getByText('欢迎回来').first().waitFor();
    const art = await page.locator('.login-art').isVisible();
    if (viewport === PHONE && art) problems.push(`${variant}: the illustration side shows on a phone`);
    if (viewport === DESKTOP && !art) problems.push(`${variant}: the illustration side is missing`);
    await inspect(page, `login-${variant}`, problems);
    await page.context().close();
  }
  assert.deepEqual(problems, []);
});

test('files page: the folder tree, verify and download by name', async () => {
  const page = await openShell(app.browser, app.svc, { hash: '/files' });
  await until(async () => (await rootText(page)).includes('个文件夹'), { what: 'the backup root' });
  const root = await rootText(page);
  assert.ok(root.includes(BAD.rtl), 'a top-level file with a right-to-left name is listed');
  await page.getByText(BAD.script.replace(/\//g, '_')).first().click();
  await page.getByText(BAD.emoji).first().click();
  await page.getByText(files.site).first().waitFor();
  assert.match(page.url(), /#\/files\?path=/);

  const row = (name) => page.locator('#root .list-row').filter({ hasText: name }).last();
  await row(files.site).getByRole('button', { name: '校验' }).click();
  await page.getByText(`「${files.site}」校验通过：文件完好`, { exact: false }).first().waitFor({ timeout: 30000 });
  await row(files.broken).getByRole('button', { name: '校验' }).click();
  await page.getByText(`「${files.broken}」校验没通过：`, { exact: false }).first().waitFor({ timeout: 30000 });

  const [download] = await Promise.all([page.waitForEvent('download'), row(files.dump).getByText('下载').click()]);
  assert.equal(download.suggestedFilename(), files.dump);
  const buf = await (await import('node:fs')).promises.readFile(await download.path());
  assert.deepEqual([buf[0], buf[1]], [0x1f, 0x8b], 'the download is the gzip file');

  // The browser's back button walks folders.
  await page.goBack();
  await until(async () => (await rootText(page)).includes(BAD.emoji) && !(await rootText(page)).includes(files.site), { what: 'the parent folder' });
  noFaults(page);
  await page.context().close();
});
