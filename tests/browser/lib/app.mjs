// What a user does with the application's shell, in its own words: the texts
// and roles the pages show.
import assert from 'node:assert/strict';
import { until } from './service.mjs';

export const PASSWORD = 'pelora-ui-2024';

// A field's label, with or without the required marker after it.
export const L = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(\\s*\\*)?$`);

// Waits until the shell shows: the root element with its navigation.
export async function waitShell(page) {
  await page.locator('#root nav').first().waitFor({ state: 'attached', timeout: 20000 });
  await page.locator('#boot').waitFor({ state: 'detached', timeout: 20000 });
}

// The open modal or drawer on top (a confirmation is an alert dialog).
export function overlay(page) {
  return page.locator('[role=dialog], [role=alertdialog]').last();
}

// Closes every modal and drawer with Escape, as a user would.
export async function closeOverlays(page) {
  for (let i = 0; i < 5 && (await page.locator('[role=dialog], [role=alertdialog]').count()); i++) {
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);
  }
}

export function card(page) {
  // The sign-in card: the form with the password field.
  return page.locator('form').filter({ has: page.locator('input[type=password]') }).first();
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
  await until(async () => (await page.title()) === '登录 · 沛洛备份', { what: 'the sign-in title' });
}

// The navigation entry of a path: the sidebar on wide screens, the tab bar
// (or the sidebar, for pages the tab bar lacks) on narrow ones.
export async function go(page, label) {
  await closeOverlays(page);
  const link = page.locator('#root nav a:visible', { hasText: label }).first();
  if (await link.count()) await link.click();
  else {
    const paths = { 概览: '/', 服务器: '/servers', 任务: '/jobs', 运行记录: '/runs', 备份文件: '/files', 设置: '/settings', 反馈: '/feedback' };
    await page.evaluate((p) => (location.hash = `#${p}`), paths[label]);
  }
  await until(async () => (await page.title()) === `${label} · 沛洛备份`, { what: `the page ${label}` });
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
