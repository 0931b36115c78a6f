// The entry point and the shell: start-up, sign-in state, the sidebar / top
// bar / tab bar and the actions every page shares. The rest of the shell has
// a module each: the state and ctx pages get (state.js), routing (router.js),
// the live events (live.js) and the theme (theme.js).
import { get, post, prefetch } from './api.js';
import { h, icon } from './dom.js';
import { toast, confirmDialog, closeOverlays } from './overlays.js';
import { busy } from './forms.js';
import { pref, setPref } from './prefs.js';
import { ctx, paint } from './state.js';
import { NAV, TABS, APP_NAME, loadPage, pageOf, parseHash, mount, unmount, route, navigate } from './router.js';
import { startEvents, stopEvents } from './live.js';
import { themeChoice, isDark, applyTheme, setTheme } from './theme.js';

export { ctx };

Object.assign(ctx, {
  navigate,
  isDark,
  setTheme,
  themeChoice,
  openRun,
  runAll,
  runJob,
  cancelJob,
  cancelRun,
  logout,
});
Object.assign(paint, { badge: paintBadge, live: paintLive, version: paintVersion, update: paintUpdate });
window.addEventListener('zq:theme', paintThemeButton);

// ---- shell elements ----------------------------------------------------------

let root = null; // #root, holds either the sign-in page or the shell
let shell = null; // the shell's elements while signed in

function navLink(item, tab) {
  const count = item.path === '/jobs' ? h('span', { class: 'count', hidden: true }) : null;
  return h(
    'a',
    { href: `#${item.path}`, dataset: { path: item.path }, title: tab ? null : item.label },
    icon(item.icon, { size: tab ? 22 : 20 }),
    h('span', { class: 'nav-label' }, item.label),
    count,
  );
}

function buildShell() {
  const nav = h(
    'nav',
    { class: 'nav', 'aria-label': '主导航' },
    NAV.map((item) => navLink(item, false)),
  );
  const version = h('div', { class: 'sidebar-foot', id: 'version' });
  const sidebar = h(
    'aside',
    { class: 'sidebar' },
    h(
      'div',
      { class: 'sidebar-inner' },
      h(
        'a',
        { class: 'brand', href: '#/' },
        h('img', { src: '/assets/logo.png', alt: '', width: 36, height: 36 }),
        h(
          'span',
          { class: 'brand-text' },
          h('span', { class: 'brand-name', style: 'display:block' }, APP_NAME),
          h('span', { class: 'brand-sub' }, 'PELORA BACKUP'),
        ),
      ),
      nav,
      version,
    ),
  );
  const toggle = h(
    'button',
    { type: 'button', class: 'btn quiet icon-only sidebar-toggle', onclick: toggleSidebar },
    icon('sidebar'),
  );
  const title = h('h1', { class: 'topbar-title', id: 'page-title' });
  const live = h('span', { class: 'live off', id: 'live', role: 'status' });
  const updateMark = h('a', { class: 'update-mark', id: 'update-mark', href: '#/settings', hidden: true });
  const runAllBtn = h(
    'button',
    {
      type: 'button',
      class: 'btn primary run-all',
      'aria-label': '全部备份',
      id: 'run-all',
      title: '把所有已启用的任务都跑一遍',
      onclick: () => runAll(runAllBtn),
    },
    icon('zap'),
    h('span', {}, '全部备份'),
  );
  const themeBtn = h('button', {
    type: 'button',
    class: 'btn quiet icon-only',
    id: 'theme-toggle',
    onclick: () => setTheme(isDark() ? 'light' : 'dark'),
  });
  const logoutBtn = h(
    'button',
    {
      type: 'button',
      class: 'btn quiet icon-only',
      id: 'logout',
      'aria-label': '退出登录',
      title: '退出登录',
      onclick: logout,
    },
    icon('logout'),
  );
  const topbar = h('header', { class: 'topbar' }, toggle, title, live, updateMark, runAllBtn, themeBtn, logoutBtn);
  const content = h('main', { class: 'content', id: 'content' });
  const tabbar = h(
    'nav',
    { class: 'tabbar', 'aria-label': '底部导航' },
    NAV.filter((i) => TABS.includes(i.path)).map((item) => navLink(item, true)),
  );
  const el = h(
    'div',
    { class: ['shell', pref('sidebar') === 'mini' && 'mini'] },
    sidebar,
    h('div', { class: 'main' }, topbar, content),
    tabbar,
  );
  shell = { el, nav, tabbar, version, toggle, title, live, updateMark, themeBtn, content };
  mount(shell);
  root.replaceChildren(el);
  paintSidebarToggle();
}

function toggleSidebar() {
  const mini = !shell.el.classList.contains('mini');
  shell.el.classList.toggle('mini', mini);
  setPref('sidebar', mini ? 'mini' : null);
  paintSidebarToggle();
}

function paintSidebarToggle() {
  const mini = shell.el.classList.contains('mini');
  shell.toggle.setAttribute('aria-label', mini ? '展开侧栏' : '收起侧栏');
  shell.toggle.setAttribute('aria-expanded', String(!mini));
  shell.toggle.title = mini ? '展开侧栏' : '收起侧栏';
}

function paintVersion() {
  if (shell) shell.version.textContent = ctx.state.version ? `v${ctx.state.version}` : '';
}

function paintThemeButton() {
  if (!shell) return;
  const dark = isDark();
  const label = dark ? '切换到浅色' : '切换到深色';
  shell.themeBtn.replaceChildren(icon(dark ? 'sun' : 'moon'));
  shell.themeBtn.setAttribute('aria-label', label);
  shell.themeBtn.title = label;
}

function paintBadge() {
  if (!shell) return;
  const n = ctx.runningCount();
  for (const el of shell.el.querySelectorAll('.count')) {
    el.hidden = n === 0;
    // The number is for the eye; readers hear the sentence instead.
    el.replaceChildren(
      h('span', { 'aria-hidden': 'true' }, String(n)),
      h('span', { class: 'sr-only' }, `${n} 个任务正在运行`),
    );
  }
}

function paintLive() {
  if (!shell) return;
  const n = ctx.runningCount();
  const connected = ctx.live.connected;
  shell.live.className = ['live', !connected ? 'off' : n ? 'on' : ''].filter(Boolean).join(' ');
  shell.live.textContent = n ? `${n} 个进行中` : connected ? '实时' : '轮询';
}

function paintUpdate(latest) {
  if (!shell) return;
  shell.updateMark.replaceChildren(icon('spark', { size: 15 }), `v${latest}`);
  shell.updateMark.title = `有新版本 ${latest}，点这里查看`;
  shell.updateMark.hidden = false;
}

// ---- actions --------------------------------------------------------------------

function openRun(runId) {
  return import('./views/run-detail.js')
    .then((m) => m.openRun(ctx, runId))
    .catch((err) => toast(err.message, 'error'));
}

function runAll(button) {
  return busy(button, '正在启动', async () => {
    try {
      const res = (await post('/api/jobs/run-all')) || {};
      toast(`已启动 ${res.started || 0} 个备份任务${res.skipped ? `，${res.skipped} 个已在运行` : ''}`, 'ok');
      ctx.emit('jobs');
      ctx.emit('runs');
    } catch (err) {
      toast(err.message, 'error');
    }
  });
}

async function runJob(id, { open = true } = {}) {
  try {
    const res = await post(`/api/jobs/${encodeURIComponent(id)}/run`);
    toast('已开始备份', 'ok');
    ctx.emit('jobs');
    ctx.emit('runs');
    const runId = res && res.runId ? res.runId : null;
    if (open && runId) openRun(runId);
    return runId;
  } catch (err) {
    toast(err.message, 'error');
    return null;
  }
}

async function cancelJob(id) {
  try {
    await post(`/api/jobs/${encodeURIComponent(id)}/cancel`);
    toast('已请求停止，正在传输的部分会被丢弃', 'ok');
    ctx.emit('jobs');
  } catch (err) {
    toast(err.message, 'error');
  }
}

// Any run by its id: restores and drills have no job to stop them through.
async function cancelRun(runId) {
  try {
    await post(`/api/runs/${encodeURIComponent(runId)}/cancel`);
    toast('已请求停止', 'ok');
    ctx.emit('runs');
  } catch (err) {
    toast(err.message, 'error');
  }
}

async function logout() {
  const yes = await confirmDialog({
    title: '退出登录？',
    message: '退出后需要重新输入访问密码。',
    confirmText: '退出',
  });
  if (!yes) return;
  try {
    await post('/api/auth/logout');
  } catch {
    // Signed out locally either way; the cookie expires on its own.
  }
  stopEvents('signed-out');
  showLogin();
}

window.addEventListener('zq:unauthorized', () => {
  if (!shell) return;
  toast('登录已过期，请重新登录', 'error');
  stopEvents('expired');
  showLogin();
});

function signedOutElsewhere(expired) {
  if (!shell) return;
  toast(expired ? '登录已过期，请重新登录' : '已在另一个标签页退出登录', expired ? 'error' : 'info');
  showLogin();
}

// ---- sign-in and start-up --------------------------------------------------------

// `status`: the sign-in state when it is known, so the page need not ask again.
async function showLogin(status) {
  stopEvents();
  unmount();
  shell = null;
  closeOverlays();
  document.title = `登录 · ${APP_NAME}`;
  const page = h('div', { class: 'login-root' });
  root.replaceChildren(page);
  try {
    const mod = await import('./views/login.js');
    if (page.isConnected) mod.render(page, { onSignedIn: signedIn, configured: status && status.configured });
  } catch (err) {
    failPage(err);
  }
}

async function signedIn() {
  try {
    const st = await get('/api/auth/status');
    // The browser may have refused the cookie: then we are still signed out.
    if (!st.authed) return showLogin(st);
  } catch {
    // Only a second look; carry on and let the first 401 decide.
  }
  return enterShell();
}

async function enterShell() {
  // Signed in on the sign-in address: show the application's own address.
  if (location.pathname === '/login') history.replaceState(null, '', `/${location.hash}`);
  (pageOf(parseHash(location.hash).path).reads || []).forEach(prefetch);
  // The version and the running badge are painted when these arrive; the
  // first page does not wait for them (pages load what they show).
  ctx.loadSystem().catch(() => {});
  ctx.loadJobs().catch(() => {});
  buildShell();
  paintVersion();
  startEvents(signedOutElsewhere);
  paintLive();
  paintThemeButton();
  paintBadge();
  route();
}

function failPage(err) {
  root.replaceChildren(
    h(
      'div',
      { class: 'fail-page' },
      h(
        'section',
        { class: 'card fail-card' },
        icon('alert', { size: 32 }),
        h('h2', {}, '连不上服务'),
        h('p', { class: 'muted' }, (err && err.message) || String(err)),
        h('button', { type: 'button', class: 'btn primary', onclick: () => location.reload() }, '重试'),
      ),
    ),
  );
}

async function boot() {
  applyTheme();
  root = h('div', { id: 'root' });
  const splash = document.getElementById('boot');
  // Fetch the first page's module while the status request is on its way.
  const { path } = parseHash(location.hash);
  loadPage(pageOf(path)).catch(() => {});
  let st;
  try {
    st = await get('/api/auth/status');
  } catch (err) {
    splash.replaceWith(root);
    failPage(err);
    return;
  }
  splash.replaceWith(root);
  ctx.state.version = st.version || '';
  if (!st.authed) {
    showLogin(st);
    return;
  }
  await enterShell();
}

boot();
