// The shell: start-up, sign-in state, hash routing, sidebar / top bar / tab
// bar, the live event stream and the actions every page shares. Pages are
// loaded on demand (js/views/<page>.js) and get the context `ctx` below.
import { get, post, prefetch, connectEvents } from './api.js';
import { h, icon, toast, busy, confirmDialog, closeOverlays, pref, setPref, safeUrl } from './ui.js';

const NAV = [
  // `reads`: what the page asks for first, started with the shell when it is
  // the first page. The server preloads the overview's with the document
  // for a signed-in browser (its Link header for "/"), and prefetch takes those.
  { path: '/', label: '概览', icon: 'dashboard', page: 'dashboard', reads: ['/api/overview', '/api/servers'] },
  { path: '/servers', label: '服务器', icon: 'server', page: 'servers' },
  { path: '/jobs', label: '任务', icon: 'tasks', page: 'jobs' },
  { path: '/runs', label: '运行记录', icon: 'clock', page: 'runs' },
  { path: '/files', label: '备份文件', icon: 'folder', page: 'files' },
  { path: '/settings', label: '设置', icon: 'settings', page: 'settings' },
  { path: '/feedback', label: '反馈', icon: 'heart', page: 'feedback' },
];
const TABS = ['/', '/jobs', '/runs', '/files', '/settings'];
const APP_NAME = '沛洛备份';

const loadPage = (item) => import(`./views/${item.page}.js`);
const pageOf = (path) => NAV.find((n) => n.path === path) || NAV[0];

// ---- shared context -------------------------------------------------------

const listeners = new Map();

// A read asked for while the same read is on its way takes that answer: the
// shell's start and the first page ask for the same lists at the same time.
function shared(read) {
  let inFlight = null;
  return () => {
    if (!inFlight) inFlight = read().finally(() => (inFlight = null));
    return inFlight;
  };
}

export const ctx = {
  state: { version: '', install: '', servers: [], jobs: [], settings: null, feedback: null, system: null },
  live: { runs: [], connected: false },
  on(name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    const set = listeners.get(name);
    set.add(fn);
    return () => set.delete(fn);
  },
  emit(name) {
    for (const fn of [...(listeners.get(name) || [])]) fn();
  },
  runningCount() {
    return ctx.live.runs.length ? ctx.live.runs.length : ctx.state.jobs.filter((j) => j.running).length;
  },
  loadServers: shared(async () => {
    ctx.state.servers = (await get('/api/servers')) || [];
    return ctx.state;
  }),
  loadJobs: shared(async () => {
    ctx.state.jobs = (await get('/api/jobs')) || [];
    paintBadge();
    paintLive();
    return ctx.state;
  }),
  loadSettings: shared(async () => {
    ctx.state.settings = await get('/api/settings');
    return ctx.state;
  }),
  async loadFeedback() {
    ctx.state.feedback = await get('/api/feedback/config');
    return ctx.state;
  },
  loadSystem: shared(async () => {
    const sys = await get('/api/system');
    ctx.state.system = sys;
    ctx.state.version = sys.commit ? `${sys.version}+${sys.commit}` : sys.version || '';
    ctx.state.install = sys.install || '';
    paintVersion();
    return ctx.state;
  }),
  navigate,
  isDark,
  setTheme,
  themeChoice,
  openRun,
  runAll,
  runJob,
  cancelJob,
  logout,
};

// ---- theme ------------------------------------------------------------------

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

function themeChoice() {
  const v = pref('zq.theme');
  return v === 'dark' || v === 'light' ? v : null;
}

function isDark() {
  const choice = themeChoice();
  return choice ? choice === 'dark' : darkQuery.matches;
}

function applyTheme() {
  const choice = themeChoice();
  if (choice) document.documentElement.setAttribute('data-theme', choice);
  else document.documentElement.removeAttribute('data-theme');
}

function setTheme(choice) {
  setPref('zq.theme', choice === 'dark' || choice === 'light' ? choice : null);
  applyTheme();
  paintThemeButton();
  window.dispatchEvent(new Event('zq:theme'));
}

darkQuery.addEventListener('change', () => {
  if (!themeChoice()) {
    paintThemeButton();
    window.dispatchEvent(new Event('zq:theme'));
  }
});

// ---- shell elements ----------------------------------------------------------

let root = null; // #root, holds either the sign-in page or the shell
let shell = null; // the shell's elements while signed in
let events = null;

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
    { class: ['shell', pref('zq.sidebar') === 'mini' && 'mini'] },
    sidebar,
    h('div', { class: 'main' }, topbar, content),
    tabbar,
  );
  shell = { el, nav, tabbar, version, toggle, title, live, updateMark, themeBtn, content, page: null, token: 0 };
  root.replaceChildren(el);
  paintSidebarToggle();
}

function toggleSidebar() {
  const mini = !shell.el.classList.contains('mini');
  shell.el.classList.toggle('mini', mini);
  setPref('zq.sidebar', mini ? 'mini' : null);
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

// ---- routing ----------------------------------------------------------------

export function parseHash(hash) {
  const raw = '/' + hash.replace(/^#/, '').replace(/^\//, '');
  const q = raw.indexOf('?');
  const path = (q >= 0 ? raw.slice(0, q) : raw).replace(/\/+$/, '') || '/';
  return { path, params: new URLSearchParams(q >= 0 ? raw.slice(q + 1) : '') };
}

// Pages read the query but never change the shell's copy.
function readOnly(params) {
  return Object.freeze({
    get: (k) => params.get(k),
    getAll: (k) => params.getAll(k),
    has: (k) => params.has(k),
    entries: () => params.entries(),
    keys: () => params.keys(),
    toString: () => params.toString(),
  });
}

function dropPage() {
  if (!shell) return;
  const page = shell.page;
  shell.page = null;
  if (page && typeof page.cleanup === 'function') page.cleanup();
}

async function route() {
  if (!shell) return;
  const { path, params } = parseHash(location.hash);
  const item = pageOf(path);
  const token = ++shell.token;
  const current = shell;
  dropPage();
  for (const a of shell.el.querySelectorAll('a[data-path]')) {
    if (a.dataset.path === item.path) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  shell.title.textContent = item.label;
  document.title = `${item.label} · ${APP_NAME}`;
  // A fresh container per route: a page that finishes late writes into a
  // detached element, never into the page that replaced it.
  const container = h('div', { class: 'page', dataset: { page: item.page } });
  shell.content.replaceChildren(container);
  const stale = () => shell !== current || token !== current.token;
  try {
    const mod = await loadPage(item);
    if (stale()) return;
    const result = await mod.render(container, ctx, readOnly(params));
    if (stale()) {
      if (result && typeof result.cleanup === 'function') result.cleanup();
      return;
    }
    shell.page = result || null;
  } catch (err) {
    if (stale()) return;
    container.replaceChildren(failCard(err));
  }
  window.scrollTo(0, 0);
}

function failCard(err) {
  return h(
    'section',
    { class: 'card' },
    h(
      'div',
      { class: 'error-box' },
      icon('alert', { size: 28, className: 'text-danger' }),
      h('p', {}, '页面没有加载出来：', h('span', { class: 'text-danger' }, (err && err.message) || String(err))),
      h('p', { class: 'muted small' }, '稍后重试，或刷新页面。'),
    ),
  );
}

function navigate(path) {
  const target = `#${path}`;
  if (location.hash === target) route();
  else location.hash = target;
}

window.addEventListener('hashchange', () => route());

// ---- live events --------------------------------------------------------------

// Progress arrives only while something runs, so the shell forgets runs
// itself: a "run.finished" drops its run, and a new connection ("hello")
// starts from nothing until the next progress. The jobs' running flags follow
// the run events for the same reason. The first "hello" of a stream only
// confirms what the pages have just read; a later one follows a drop that may
// have missed events, so the pages read again.
let helloSeen = false;

function setLiveRuns(runs) {
  ctx.live.runs = runs;
  paintBadge();
  paintLive();
  ctx.emit('live');
}

function markJob(jobId, running) {
  const job = ctx.state.jobs.find((j) => j.id === jobId);
  if (job) job.running = running;
}

function onEvent(type, data) {
  switch (type) {
    case 'hello':
      if (helloSeen) {
        ctx.emit('overview');
        ctx.emit('runs');
        ctx.emit('jobs');
      }
      helloSeen = true;
      setLiveRuns([]);
      break;
    case 'progress':
      setLiveRuns(Array.isArray(data) ? data : []);
      break;
    case 'run.started':
    case 'run.finished': {
      const finished = type === 'run.finished';
      if (data && data.jobId != null) markJob(data.jobId, !finished);
      if (finished && data && data.runId != null) setLiveRuns(ctx.live.runs.filter((r) => r.runId !== data.runId));
      else {
        paintBadge();
        paintLive();
      }
      ctx.emit('runs');
      ctx.emit('jobs');
      break;
    }
    case 'jobs.changed':
      ctx.emit('jobs');
      break;
    case 'servers.changed':
      ctx.emit('servers');
      ctx.emit('overview');
      break;
    case 'settings.changed':
      ctx.emit('settings');
      ctx.emit('overview');
      break;
    case 'update.available':
      updateNotice(data);
      break;
    default:
      break;
  }
}

function onStreamState(connected) {
  ctx.live.connected = connected;
  paintLive();
}

function startEvents() {
  stopEvents();
  helloSeen = false;
  events = connectEvents(onEvent, onStreamState, signedOutElsewhere);
}

// `signOut` ('signed-out' or 'expired') tells the other tabs, which share the
// session cookie and so the sign-out.
function stopEvents(signOut) {
  if (events) events.close(signOut);
  events = null;
  ctx.live.runs = [];
  ctx.live.connected = false;
}

function updateNotice(st) {
  if (!st || !st.available || !st.latest) return;
  if (pref('zq.updateSeen') === st.latest) return;
  const download = safeUrl(st.download);
  toast(`新版本 ${st.latest} 已发布`, 'info', {
    timeout: 12000,
    action: download ? { label: '下载', href: download } : { label: '查看', onClick: () => navigate('/settings') },
  });
  if (shell) {
    shell.updateMark.replaceChildren(icon('spark', { size: 15 }), `v${st.latest}`);
    shell.updateMark.title = `有新版本 ${st.latest}，点这里查看`;
    shell.updateMark.hidden = false;
  }
  setPref('zq.updateSeen', st.latest);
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
  if (shell) {
    shell.token++;
    dropPage();
    shell = null;
  }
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
  startEvents();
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
