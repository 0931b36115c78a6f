// Every form refuses bad input with its own message before anything is sent.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { L, PASSWORD, closeOverlays, overlay, expectToast, go, noFaults, openShell, useApp } from './lib/app.mjs';
import { allow, recordRequests, shot } from './lib/browser.mjs';
import { until } from './lib/service.mjs';

let page;
let writes;
const app = useApp({
  // The feedback form takes submissions only with a receiver set; the test
  // answers the submission itself, so the address is never reached.
  env: { QB_FEEDBACK_URL: 'https://feedback.invalid/report' },
  setup: async ({ svc, browser }) => {
    page = await openShell(browser, svc);
    writes = recordRequests(page, (r) => r.method() !== 'GET' && !r.url().endsWith('/api/events'));
  },
});

const drawer = () => overlay(page);

// Runs each case (a function that fills the form) and expects the message as
// a toast, with no write request sent on the way.
async function expectRefusals(cases, submit) {
  for (const [message, fill] of cases) {
    writes.length = 0;
    await fill();
    await submit();
    await expectToast(page, message, 5000);
    assert.deepEqual(writes, [], `nothing is sent for "${message}"`);
    await page.locator('.toasts .toast-close').evaluateAll((bs) => bs.forEach((b) => b.click()));
  }
}

test('the server form checks name, address, port and credentials in order', async () => {
  await go(page, '服务器');
  await page.getByRole('button', { name: '添加服务器' }).first().click();
  const d = drawer();
  await d.getByLabel(L('名称')).waitFor();
  const fill = (label, v) => d.getByLabel(L(label)).fill(v);
  await expectRefusals(
    [
      ['请填写名称', () => fill('名称', '   ')],
      ['请填写地址', () => fill('名称', 'web-1')],
      ['SSH 端口要在 1 到 65535 之间', async () => { await fill('地址', '203.0.113.10'); await fill('SSH 端口', '65536'); }],
      ['SSH 端口要在 1 到 65535 之间', () => fill('SSH 端口', '0')],
      ['SSH 方式需要填写密码或私钥', () => fill('SSH 端口', '22')],
      ['面板 API 方式需要填写面板地址', () => d.getByRole('radio', { name: '面板 API' }).click()],
      ['请填写面板 API 密钥', () => fill('面板地址', 'http://203.0.113.10:8888')],
    ],
    () => d.getByRole('button', { name: '添加', exact: true }).click(),
  );
  // A generic server can never be saved in API mode: the choice disappears.
  await d.getByRole('radio', { name: '通用 Linux' }).click();
  assert.equal(await d.getByRole('radio', { name: '面板 API' }).isVisible(), false);
  await closeOverlays(page);
  noFaults(page);
});

test('the job form checks name, server and objects', async () => {
  await go(page, '任务');
  const openForm = async () => {
    await page.getByRole('button', { name: '新建任务' }).first().click();
    await drawer().getByLabel(L('任务名称')).waitFor();
    return drawer();
  };
  // No server yet: nothing to choose.
  let d = await openForm();
  await expectRefusals(
    [
      ['请填写任务名称', async () => {}],
      ['请选择服务器', () => d.getByLabel(L('任务名称')).fill('nightly')],
    ],
    () => d.getByRole('button', { name: '创建任务' }).click(),
  );
  await closeOverlays(page);

  // A server on a closed port: its lists fail fast, and nothing is chosen.
  allow(page, /HTTP 500: GET .*\/api\/servers\/\d+\/remote$/);
  await app.svc.api('POST', '/api/servers', { name: 'loopback', kind: 'generic', host: '127.0.0.1', sshPort: 1, mode: 'ssh', sshPassword: 'x' });
  // The empty jobs page reloads on the server's event and now invites a job.
  await page.getByText('新建一个任务，选择要备份的网站和数据库。').waitFor();
  d = await openForm();
  await until(async () => (await d.locator('select[name=serverId]').inputValue()) !== '', { what: 'the server to be chosen' });
  await d.getByText('列表读取失败，可以在下面手动填写。', { exact: false }).waitFor({ timeout: 60000 });
  await expectRefusals(
    [['至少选择一个网站或数据库', () => d.getByLabel(L('任务名称')).fill('nightly')]],
    () => d.getByRole('button', { name: '创建任务' }).click(),
  );
  await closeOverlays(page);
  noFaults(page);
});

test('settings, password and feedback forms check before sending', async () => {
  await go(page, '设置');
  const dest = page.getByLabel(L('备份存放目录'));
  await dest.waitFor();
  await until(async () => (await dest.inputValue()) !== '', { what: 'the settings to load' });
  await expectRefusals([['请填写备份存放目录', () => dest.fill('  ')]], () => page.getByRole('button', { name: '保存设置' }).click());
  await expectRefusals([['请先填写 Webhook 地址', () => page.getByLabel(L('Webhook 地址')).fill('')]], () =>
    page.getByRole('button', { name: '发送测试通知' }).click(),
  );
  const pw = (label) => page.getByLabel(L(label));
  await expectRefusals(
    [
      ['请输入现在的密码', async () => {}],
      ['新密码至少 6 位', async () => { await pw('现在的密码').fill(PASSWORD); await pw('新密码').fill('12345'); }],
      ['两次输入的新密码不一样', async () => { await pw('新密码').fill('123456'); await pw('再输一次新密码').fill('654321'); }],
    ],
    () => page.getByRole('button', { name: '修改密码' }).click(),
  );

  await go(page, '反馈');
  const content = page.getByLabel(L('内容'));
  await content.waitFor();
  await expectRefusals(
    [
      ['再多写几个字吧，至少 5 个字', () => content.fill('  四个字啊  ')],
      ['内容太长了，最多 1500 个字，现在是 1501 个字', () => content.fill('长'.repeat(1501))],
      ['联系方式最长 100 个字', async () => { await content.fill('这次写够了五个字'); await page.getByLabel(L('联系方式')).fill('m'.repeat(101)); }],
    ],
    () => page.getByRole('button', { name: '提交反馈' }).click(),
  );

  // Five emoji are five characters: accepted, and sent trimmed.
  let body = null;
  await page.route('**/api/feedback', async (route) => {
    body = route.request().postDataJSON();
    await route.fulfill({ json: { ok: true, message: '' } });
  });
  await content.fill('  😀😀😀😀😀  ');
  await page.getByLabel(L('联系方式')).fill(' me@example.com ');
  await page.getByRole('button', { name: '提交反馈' }).click();
  await page.getByText('反馈已经发出，谢谢！').waitFor();
  assert.deepEqual({ kind: body.kind, content: body.content, contact: body.contact, diagnostics: body.diagnostics }, {
    kind: 'bug',
    content: '😀😀😀😀😀',
    contact: 'me@example.com',
    diagnostics: true,
  });
  await page.unroute('**/api/feedback');
  noFaults(page);
});

test('editing a server asks for its secrets again once its address changes', async () => {
  await app.svc.api('POST', '/api/servers', { name: 'moving', kind: 'bt', host: '203.0.113.20', mode: 'ssh', sshPassword: 'old', dbPassword: 'old-db' });
  await go(page, '服务器');
  await page.locator('.server-card', { hasText: 'moving' }).getByRole('button', { name: '编辑' }).click();
  const d = drawer();
  const host = d.getByLabel(L('地址'));
  await host.waitFor();
  const notes = d.locator('.retype-hint:visible');
  const password = d.getByLabel(L('SSH 密码'));
  const state = async () => ({
    notes: await notes.allTextContents(),
    required: await password.evaluate((el) => el.required),
    placeholder: await password.getAttribute('placeholder'),
  });
  const unchanged = { notes: [], required: false, placeholder: '留空则不修改' };
  assert.deepEqual(await state(), unchanged);
  // Blanks are not a change: the service stores the address trimmed.
  await host.fill(' 203.0.113.20 ');
  assert.deepEqual(await state(), unchanged);
  // Beside the SSH secrets and the stored database password.
  await host.fill('203.0.113.21');
  const note = '地址已修改，需要重新填写密码或密钥';
  assert.deepEqual(await state(), { notes: [note, note], required: true, placeholder: '' });
  await shot(page, 'server-form-moved-address');
  await expectRefusals([['修改了地址，请重新填写密码或密钥', async () => {}]], () =>
    d.getByRole('button', { name: '保存', exact: true }).click(),
  );
  await host.fill('203.0.113.20');
  assert.deepEqual(await state(), unchanged);
  await closeOverlays(page);
  noFaults(page);
});
