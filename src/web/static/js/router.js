// Hash routing: which page the hash names, and that page's life in the
// shell's content area. Pages are loaded on demand (js/views/<page>.js).
import { ctx } from './state.js';
import { h, icon } from './dom.js';

export const NAV = [
  // `reads`: what the page asks for first, started with the shell when it is
  // the first page. The server preloads the overview's with the document
  // for a signed-in browser (its Link header for "/"), and prefetch takes those.
  { path: '/', label: '概览', icon: 'dashboard', page: 'dashboard', reads: ['/api/overview', '/api/servers'] },
  { path: '/servers', label: '服务器', icon: 'server', page: 'servers' },
  { path: '/jobs', label: '任务', icon: 'tasks', page: 'jobs' },
  { path: '/runs', label: '运行记录', icon: 'clock', page: 'runs' },
  { path: '/files', label: '备份文件', icon: 'folder', page: 'files' },
  { path: '/offsite', label: '异地副本', icon: 'cloud', page: 'offsite' },
  { path: '/settings', label: '设置', icon: 'settings', page: 'settings' },
  { path: '/feedback', label: '反馈', icon: 'heart', page: 'feedback' },
];
export const TABS = ['/', '/jobs', '/runs', '/files', '/settings'];
export const APP_NAME = '沛洛备份';

export const loadPage = (item) => import(`./views/${item.page}.js`);
export const pageOf = (path) => NAV.find((n) => n.path === path) || NAV[0];

// The shell's parts routing writes to, while the shell is shown:
// {el, title, content, page (the shown page's result), token (counts routes)}.
let outlet = null;

export function mount({ el, title, content }) {
  outlet = { el, title, content, page: null, token: 0 };
}

// The shell goes: the page on its way is dropped when it arrives, the shown
// one is cleaned up.
export function unmount() {
  if (!outlet) return;
  outlet.token++;
  dropPage();
  outlet = null;
}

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
  if (!outlet) return;
  const page = outlet.page;
  outlet.page = null;
  if (page && typeof page.cleanup === 'function') page.cleanup();
}

export async function route() {
  if (!outlet) return;
  const { path, params } = parseHash(location.hash);
  const item = pageOf(path);
  const token = ++outlet.token;
  const current = outlet;
  dropPage();
  for (const a of outlet.el.querySelectorAll('a[data-path]')) {
    if (a.dataset.path === item.path) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  outlet.title.textContent = item.label;
  document.title = `${item.label} · ${APP_NAME}`;
  // A fresh container per route: a page that finishes late writes into a
  // detached element, never into the page that replaced it.
  const container = h('div', { class: 'page', dataset: { page: item.page } });
  outlet.content.replaceChildren(container);
  const stale = () => outlet !== current || token !== current.token;
  try {
    const mod = await loadPage(item);
    if (stale()) return;
    const result = await mod.render(container, ctx, readOnly(params));
    if (stale()) {
      if (result && typeof result.cleanup === 'function') result.cleanup();
      return;
    }
    outlet.page = result || null;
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

export function navigate(path) {
  const target = `#${path}`;
  if (location.hash === target) route();
  else location.hash = target;
}

window.addEventListener('hashchange', () => route());
