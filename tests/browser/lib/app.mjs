// What a user does with the application's shell, in its own words: the texts
// and roles the pages show.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { launch, openPage } from './browser.mjs';
import { Service, until } from './service.mjs';

export const PASSWORD = 'pelora-ui-2024';

// Each page's navigation label and its path.
export const PAGES = { 概览: '/', 服务器: '/servers', 任务: '/jobs', 运行记录: '/runs', 备份文件: '/files', 异地副本: '/offsite', 设置: '/settings', 反馈: '/feedback' };

// A field's label, with or without the required marker after it.
export const L = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(\\s*\\*)?$`);

// The service and the browser for one test file: started before its tests,
// stopped after them. The service's API client is signed in unless
// `signedIn: false`; `start: false` starts nothing (a skipped file); `env`
// goes to the service's environment. A file's
// own set-up goes in `setup(app)`, which runs once both are up: node starts
// the top-level before() hooks of a file without waiting for each other.
export function useApp({ signedIn = true, start = true, env, setup } = {}) {
  const app = { svc: null, browser: null };
  before(async () => {
    if (!start) return;
    app.svc = await new Service({ env }).start();
    if (signedIn) await app.svc.signIn(PASSWORD);
    app.browser = await launch();
    await setup?.(app);
  });
  after(async () => {
    await app.browser?.close();
    await app.svc?.stop();
  });
  return app;
}

// Waits until the shell shows: the root element with its navigation.
export async function waitShell(page) {
  await page.locator('#root nav').first().waitFor({ state: 'attached', timeout: 20000 });
  await page.locator('#boot').waitFor({ state: 'detached', timeout: 20000 });
}

// A signed-in page (openPage's options; `cookie` is on) once its shell shows.
export async function openShell(browser, svc, opts = {}) {
  const page = await openPage(browser, svc, { cookie: true, ...opts });
  await waitShell(page);
  return page;
}

export async function waitTitle(page, label) {
  await until(async () => (await page.title()) === `${label} · 沛洛备份`, { what: `the title of the page ${label}` });
}

const OVERLAYS = '[role=dialog], [role=alertdialog]';

// The open modal or drawer on top (a confirmation is an alert dialog).
export function overlay(page) {
  return page.locator(OVERLAYS).last();
}

// Closes every modal and drawer with Escape, as a user would.
export async function closeOverlays(page) {
  const open = page.locator(OVERLAYS);
  for (let n = await open.count(); n; n = await open.count()) {
    await page.keyboard.press('Escape');
    await until(async () => (await open.count()) < n, { timeout: 5000, every: 50, what: 'Escape to close the top overlay' });
  }
}

export async function setupPassword(page, password = PASSWORD) {
  await page.getByText('设置访问密码').first().waitFor();
  const pw = page.locator('input[type=password]');
  await pw.nth(0).fill(password);
  await pw.nth(1).fill(password);
  await page.getByRole('button', { name: '保存并进入' }).click();
  await waitShell(page);
}

export async function signIn(page, password = PASSWORD) {
  await page.getByText('欢迎回来').first().waitFor();
  await page.getByPlaceholder('访问密码').fill(password);
  await page.getByRole('button', { name: '登录', exact: true }).click();
  await waitShell(page);
}

export async function signOut(page) {
  await page.locator('#logout').click();
  const dialog = overlay(page).filter({ hasText: '退出登录？' });
  await dialog.getByText('退出后需要重新输入访问密码。').waitFor();
  await dialog.getByRole('button', { name: '退出', exact: true }).click();
  await page.getByText('欢迎回来').first().waitFor();
  await waitTitle(page, '登录');
}

// The navigation entry of a path: the sidebar on wide screens, the tab bar
// (or the sidebar, for pages the tab bar lacks) on narrow ones.
export async function go(page, label) {
  await closeOverlays(page);
  const link = page.locator('#root nav a:visible', { hasText: label }).first();
  if (await link.count()) await link.click();
  else await page.evaluate((p) => (location.hash = `#${p}`), PAGES[label]);
  await waitTitle(page, label);
}

// The text of the toasts on the page now.
export async function toasts(page) {
  return page.locator('.toasts .toast').allInnerTexts();
}

export async function expectToast(page, text, timeout = 15000) {
  await until(async () => (await toasts(page)).some((t) => t.includes(text)), { timeout, what: `the toast "${text}"` });
}

// Asserts that nothing went wrong on the page since the last check.
export function noFaults(page, what = '') {
  assert.deepEqual(page.faults.splice(0), [], `faults ${what}`);
}
