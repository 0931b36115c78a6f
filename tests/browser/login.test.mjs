// Sign-in and first set-up, sign-out, an expired session, a refused cookie,
// and the routing rules of the shell.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PASSWORD, noFaults, openShell, setupPassword, signIn, signOut, toasts, useApp, waitShell, waitTitle } from './lib/app.mjs';
import { allow, openPage, pathOf, recordRequests } from './lib/browser.mjs';
import { sleep, until } from './lib/service.mjs';

const app = useApp({ signedIn: false });

// The requests a page sends to paths matching re.
const requestsTo = (page, re) => recordRequests(page, (r) => re.test(pathOf(r)));

const errorText = (page) => page.locator('.login-card [role=alert]').innerText();

test('first set-up refuses a bad password before sending it, then enters the shell', async () => {
  const page = await openPage(app.browser, app.svc);
  const sent = requestsTo(page, /^\/api\/auth\/(setup|login)$/);
  await page.getByText('设置访问密码').first().waitFor();
  await page.getByText('第一次使用：给这个备份管理界面设一个密码，之后用它登录。').waitFor();
  assert.equal(await page.title(), '登录 · 沛洛备份');

  const pw = page.locator('input[type=password]');
  for (const [first, second, message] of [
    ['12345', '12345', '密码至少 6 位'],
    // Five emoji are ten UTF-16 units but five characters.
    ['😀😀😀😀😀', '😀😀😀😀😀', '密码至少 6 位'],
    ['123456', '1234567', '两次输入的密码不一样'],
  ]) {
    await pw.nth(0).fill(first);
    await pw.nth(1).fill(second);
    await page.getByRole('button', { name: '保存并进入' }).click();
    await until(async () => (await errorText(page)) === message, { what: `the message ${message}` });
  }
  assert.deepEqual(sent, [], 'nothing is sent while the form is refused');

  await setupPassword(page, PASSWORD);
  assert.equal(sent.length, 1);
  assert.equal(await page.title(), '概览 · 沛洛备份');
  assert.equal(await page.locator('nav.nav a[aria-current=page]').getAttribute('href'), '#/');
  noFaults(page);
  await page.context().close();
});

test('sign-out, then sign-in refuses empty and wrong passwords', async () => {
  const page = await openPage(app.browser, app.svc, { cookie: false });
  allow(page, /HTTP 401: POST .*\/api\/auth\/login$/);
  await signIn(page);
  await signOut(page);
  const sent = requestsTo(page, /^\/api\/auth\/login$/);

  await page.getByRole('button', { name: '登录', exact: true }).click();
  await until(async () => (await errorText(page)) === '请输入访问密码', { what: 'the empty-password message' });
  assert.deepEqual(sent, []);

  const field = page.getByPlaceholder('访问密码');
  await field.fill('not-the-password');
  await page.getByRole('button', { name: '登录', exact: true }).click();
  await until(async () => (await errorText(page)) === '密码不正确', { what: 'the wrong-password message' });
  // The wrong text is selected, so typing replaces it.
  const sel = await field.evaluate((el) => [el.selectionStart, el.selectionEnd, el.value.length]);
  assert.deepEqual(sel, [0, 16, 16]);

  await field.fill(PASSWORD);
  await page.getByRole('button', { name: '登录', exact: true }).click();
  await waitShell(page);
  assert.equal(sent.length, 2);
  noFaults(page);
  await page.context().close();
});

test('an expired session returns to sign-in with its toast; a stale cookie at start shows none', async () => {
  await app.svc.signIn(PASSWORD);
  const page = await openShell(app.browser, app.svc);
  allow(page, /HTTP 401/);
  await page.context().clearCookies();
  const toastShown = page.locator('.toasts .toast', { hasText: '登录已过期，请重新登录' }).waitFor({ state: 'attached' });
  // Not go(): the servers page's title gives way to the sign-in page's as
  // soon as its list is refused.
  await page.locator('#root nav a:visible', { hasText: '服务器' }).first().click();
  await page.getByText('欢迎回来').first().waitFor();
  await toastShown;
  assert.equal(await page.locator('#root nav').count(), 0, 'the shell is gone');
  assert.equal(await page.title(), '登录 · 沛洛备份');
  noFaults(page);
  await page.context().close();

  const stale = await openPage(app.browser, app.svc, { hash: null });
  await stale.context().addCookies([{ ...app.svc.cookieFor(), value: 'stale-token' }]);
  allow(stale, /HTTP 401/);
  await stale.goto(`${app.svc.origin}/`);
  await stale.getByText('欢迎回来').first().waitFor();
  await sleep(500);
  assert.deepEqual(await toasts(stale), []);
  noFaults(stale);
  await stale.context().close();
});

test('a sign-in whose cookie the browser refused lands on the sign-in page again', async () => {
  const page = await openPage(app.browser, app.svc);
  // The request goes out from here, not through the browser context, whose
  // own fetch would store the cookie.
  await page.route('**/api/auth/login', async (route) => {
    const req = route.request();
    const res = await fetch(req.url(), { method: 'POST', headers: await req.allHeaders(), body: req.postData() });
    assert.ok(res.headers.getSetCookie().length, 'the service did set a cookie');
    await route.fulfill({ status: res.status, contentType: res.headers.get('content-type'), body: await res.text() });
  });
  await page.getByText('欢迎回来').first().waitFor();
  await page.getByPlaceholder('访问密码').fill(PASSWORD);
  const status = page.waitForResponse((r) => r.url().endsWith('/api/auth/status'));
  await page.getByRole('button', { name: '登录', exact: true }).click();
  await status;
  await sleep(800);
  assert.equal(await page.locator('#root nav').count(), 0, 'no empty shell');
  await page.getByText('欢迎回来').first().waitFor();
  noFaults(page);
  await page.context().close();
});

test('a hash naming no page shows the overview; a trailing slash is ignored', async () => {
  const page = await openShell(app.browser, app.svc, { hash: '/no-such-page' });
  await waitTitle(page, '概览');
  await page.evaluate(() => (location.hash = '#/files/'));
  await waitTitle(page, '备份文件');
  assert.equal(await page.locator('nav.nav a[aria-current=page]').getAttribute('href'), '#/files');
  noFaults(page);
  await page.context().close();
});
