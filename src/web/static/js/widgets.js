// Display pieces pages compose: badges, progress bars, empty and loading
// states, tiles, headings, cards, and values shown masked on request.
//
// Exports (signatures):
//   badge(text, tone = "mute", iconName?) -> span.badge.tone-*
//   dot(tone) -> span.dot.tone-*
//   bar(percent, {indeterminate, thin, label = "进度"}?) -> div.bar; .set(percent) (clamped 0-100)
//   liveLine(live) -> div.live-line (thin bar + "done/total 个对象", or the phase and
//       the share of totalBytes when the run has one) of a running run;
//       .set(live) moves it; without a live record the bar runs without a figure
//   emptyState({icon, title, text, actions}) -> div.empty
//   skeleton(count = 3, height = 44) -> div.skeletons
//   kpi({label, value, sub, iconName, tone}) -> div.kpi
//   pageTitle(title, lead?, actions?) -> header.page-head (h1 + lead + actions)
//   card({title, sub, actions, icon, className}?, ...children) -> section.card
//   secret(value, {mono, className, style, empty = "—"}?) -> span.secret
//   maskSecrets() -> bool (current masking); masking changes fire the window
//       event "zq:mask".
import { pct } from './format.js';
import { h, icon } from './dom.js';
import { pref, setPref } from './prefs.js';

export const badge = (text, tone = 'mute', iconName) =>
  h('span', { class: ['badge', `tone-${tone}`] }, iconName ? icon(iconName, { size: 13 }) : null, text);

export const dot = (tone = 'mute') => h('span', { class: ['dot', `tone-${tone}`], 'aria-hidden': 'true' });

const clamp = (p) => Math.max(0, Math.min(100, Number(p) || 0));

export function bar(percent, { indeterminate, thin, label = '进度' } = {}) {
  const fill = h('span', { class: 'bar-fill' });
  const el = h(
    'div',
    {
      class: ['bar', indeterminate && 'indeterminate', thin && 'thin'],
      role: 'progressbar',
      'aria-label': label,
      'aria-valuemin': '0',
      'aria-valuemax': '100',
    },
    fill,
  );
  el.set = (p) => {
    const v = clamp(p);
    fill.style.width = `${v}%`;
    el.setAttribute('aria-valuenow', String(Math.round(v)));
  };
  if (!indeterminate) el.set(percent);
  return el;
}

// The progress line of a running run in a list: a thin bar and the count of
// objects done, or, for a run that knows how many bytes it sends (a
// restore), its phase and the share sent. Until the first progress of the
// run arrives the bar runs without a figure.
export function liveLine(live) {
  const progress = bar(0, { thin: true, indeterminate: true });
  const count = h('span', { class: 'muted small nowrap' });
  const el = h('div', { class: 'live-line' }, progress, count);
  el.set = (next) => {
    if (!next) return;
    progress.classList.remove('indeterminate');
    if (next.totalBytes > 0) {
      const share = pct(next.bytes || 0, next.totalBytes) || 0;
      progress.set(share);
      count.textContent = next.phase ? `${next.phase} · ${share}%` : `${share}%`;
      return;
    }
    progress.set(pct(next.done, next.total) || 0);
    count.textContent = `${next.done}/${next.total} 个对象`;
  };
  el.set(live);
  return el;
}

export function emptyState({ icon: iconName = 'info', title, text, actions } = {}) {
  return h(
    'div',
    { class: 'empty' },
    h('div', { class: 'empty-icon' }, icon(iconName, { size: 26 })),
    title ? h('p', { class: 'empty-title' }, title) : null,
    text ? h('p', { class: 'empty-text' }, text) : null,
    actions ? h('div', { class: 'row empty-actions' }, actions) : null,
  );
}

export function skeleton(count = 3, height = 44) {
  const rows = [];
  for (let i = 0; i < count; i++) rows.push(h('div', { class: 'skel', style: { height: `${height}px` } }));
  return h('div', { class: 'skeletons', 'aria-busy': 'true', 'aria-label': '正在加载' }, rows);
}

export function kpi({ label, value, sub, iconName, tone = 'info' } = {}) {
  return h(
    'div',
    { class: ['kpi', `tone-${tone}`] },
    h('div', { class: 'kpi-icon' }, icon(iconName || 'info', { size: 20 })),
    h(
      'div',
      { class: 'kpi-text' },
      h('p', { class: 'kpi-label' }, label),
      h('p', { class: 'kpi-value' }, value),
      sub ? h('p', { class: 'kpi-sub' }, sub) : null,
    ),
  );
}

export function pageTitle(title, lead, actions) {
  return h(
    'header',
    { class: 'page-head' },
    h('div', { class: 'page-head-text' }, h('h1', {}, title), lead ? h('p', { class: 'lead' }, lead) : null),
    actions ? h('div', { class: 'page-actions' }, actions) : null,
  );
}

export function card({ title, sub, actions, icon: iconName, className } = {}, ...children) {
  const head =
    title || actions
      ? h(
          'div',
          { class: 'card-head' },
          h(
            'div',
            { class: 'card-titles' },
            title ? h('h2', { class: 'card-title' }, iconName ? icon(iconName, { size: 17 }) : null, title) : null,
            sub ? h('p', { class: 'card-sub' }, sub) : null,
          ),
          actions ? h('div', { class: 'card-actions' }, actions) : null,
        )
      : null;
  return h('section', { class: ['card', className] }, head, children);
}

// --- sensitive values -------------------------------------------------------

let masked = pref('maskSecrets') === '1';

export const maskSecrets = () => masked;

// The full value lives in the element's title, so a repaint needs no registry
// and a page leaves nothing behind when its elements go.
function paintSecret(el) {
  el.firstChild.textContent = masked ? '******' : el.title;
  const eye = el.lastChild;
  eye.setAttribute('aria-label', masked ? '显示敏感信息' : '隐藏敏感信息');
  eye.setAttribute('aria-pressed', String(masked));
  eye.replaceChildren(icon(masked ? 'eye-off' : 'eye', { size: 14 }));
}

function toggleMask() {
  masked = !masked;
  setPref('maskSecrets', masked ? '1' : null);
  for (const el of document.querySelectorAll('.secret[title]')) paintSecret(el);
  window.dispatchEvent(new Event('zq:mask'));
}

export function secret(value, { mono, className, style, empty = '—' } = {}) {
  const text = value == null ? '' : String(value);
  if (!text) return h('span', { class: ['secret', 'empty', className], style }, empty);
  const el = h(
    'span',
    { class: ['secret', mono && 'mono', className], style, title: text },
    h('span', { class: 'secret-text' }),
    h('button', { type: 'button', class: 'secret-eye', onclick: toggleMask }),
  );
  paintSecret(el);
  return el;
}
