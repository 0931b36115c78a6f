// The sign-in page, and the first set-up of the access password. Rendered by
// the shell whenever the administrator is not signed in.
import { get, request } from '../api.js';
import { h, icon, busy, passwordInput } from '../ui.js';

const MIN_PASSWORD = 6;

const brand = (className) =>
  h(
    'div',
    { class: ['brand', className] },
    h('img', { src: '/assets/logo.png', alt: '', width: 40, height: 40 }),
    h(
      'span',
      {},
      h('span', { class: 'brand-name', style: 'display:block' }, '沛洛备份'),
      h('span', { class: 'brand-sub' }, 'PELORA BACKUP'),
    ),
  );

// `configured`: whether an access password is set, when the shell knows it
// already; otherwise the page asks.
export function render(container, { onSignedIn, configured }) {
  const art = h(
    'aside',
    { class: 'login-art' },
    brand(),
    h('h1', {}, h('span', {}, '把网站和数据库，'), h('span', {}, '稳稳地备份到自己的设备上。')),
    h('p', { class: 'login-line' }, '连接宝塔面板服务器，按计划把网站文件与数据库拉回来；随时看到进度，随时取回文件。'),
    h(
      'ul',
      { class: 'login-points' },
      [
        '凭据加密保存，SSH 主机密钥固定',
        '多个对象同时传输，失败自动重试',
        '备份包是标准的 tar.gz 与 mysqldump，随时可恢复',
      ].map((text) => h('li', {}, icon('check-circle'), text)),
    ),
  );
  const title = h('h2', { id: 'login-title' }, '正在连接…');
  const lead = h('p', { class: 'lead' });
  const body = h('div', {});
  const cardEl = h(
    'section',
    { class: 'card login-card', 'aria-labelledby': 'login-title' },
    brand('login-mobile-brand'),
    title,
    lead,
    body,
  );
  container.replaceChildren(h('div', { class: 'login' }, art, h('main', { class: 'login-side' }, cardEl)));

  if (typeof configured === 'boolean') showForm(configured);
  else {
    get('/api/auth/status')
      .then((st) => showForm(!!st.configured))
      .catch((err) => {
        title.textContent = '连不上服务';
        lead.textContent = '';
        body.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, err.message));
      });
  }

  function showForm(configured) {
    title.textContent = configured ? '欢迎回来' : '设置访问密码';
    lead.textContent = configured ? '输入访问密码继续。' : '第一次使用：给这个备份管理界面设一个密码，之后用它登录。';
    const first = passwordInput({
      name: 'password',
      placeholder: configured ? '访问密码' : '至少 6 位',
      'aria-label': '访问密码',
      autocomplete: configured ? 'current-password' : 'new-password',
      id: 'login-password',
    });
    const second = configured
      ? null
      : passwordInput({
          name: 'confirm',
          placeholder: '再输一次',
          'aria-label': '再输一次',
          autocomplete: 'new-password',
          id: 'login-confirm',
        });
    const error = h('p', { class: 'form-error', role: 'alert', hidden: true });
    const submit = h(
      'button',
      { type: 'submit', class: 'btn primary', id: 'login-submit' },
      configured ? '登录' : '保存并进入',
    );
    const form = h(
      'form',
      { class: 'login-form', novalidate: true, onsubmit: onSubmit },
      first,
      second,
      second ? h('p', { class: 'hint' }, '两次输入要一致。') : null,
      error,
      submit,
    );
    body.replaceChildren(form);
    first.input.focus();

    function fail(message) {
      error.textContent = message;
      error.hidden = false;
      first.input.focus();
      first.input.select();
    }

    async function onSubmit(ev) {
      ev.preventDefault();
      const password = first.input.value;
      if (configured && !password) return fail('请输入访问密码');
      if (!configured && [...password].length < MIN_PASSWORD) return fail('密码至少 6 位');
      if (!configured && password !== second.input.value) return fail('两次输入的密码不一样');
      error.hidden = true;
      let ok = false;
      await busy(submit, configured ? '正在登录' : '正在保存', async () => {
        try {
          await request('POST', configured ? '/api/auth/login' : '/api/auth/setup', { password }, { signIn: true });
          ok = true;
        } catch (err) {
          fail(err.message);
        }
      });
      if (!ok) return;
      first.input.value = '';
      if (second) second.input.value = '';
      onSignedIn();
    }
  }
}
