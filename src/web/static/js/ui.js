// The UI kit: every page builds its DOM through these helpers. Values from the
// API or the user always become text nodes or attribute values; nothing here
// parses markup except the fixed icon table below.
//
// Exports (signatures):
//   h(tag, attrs?, ...children) -> Element
//       attrs: class (text | array, falsy entries dropped), style (text | object,
//       "--x" custom properties allowed), text, onEvent: fn (listener), dataset,
//       properties value/checked/disabled/selected/indeterminate/hidden/readOnly/
//       required/multiple/tabIndex; anything else becomes an attribute (true -> "",
//       null/undefined/false -> left out). `html` (and innerHTML) throws.
//       children: nodes, text, numbers, nested arrays; null/undefined/false/"" skipped.
//   icon(name, {size = 18, className, title}?) -> <svg>; unknown names draw "info".
//       Names: dashboard server tasks clock folder settings heart info alert refresh
//       zap sun moon spark logout sidebar x check check-circle x-circle eye eye-off
//       plus edit trash download shield play stop copy search terminal database globe
//       drive file chevron-right chevron-left chevron-down arrow-left lock key
//       external bell send list activity cpu disk message user more
//   spinner() -> <svg> (turning refresh icon)
//   toast(message, type = "info" | "ok" | "error", {timeout, action}?) -> {close()}
//       timeout default 3500 (7000 for errors), 0 keeps it; action is
//       {label, href} (opens in a new tab) or {label, onClick} (runs, then dismisses).
//   openModal(opts) / openDrawer(opts) -> handle
//       opts: {title, subtitle, content, actions, wide, closable = true, onClose,
//              initialFocus, className}
//       handle: {root, panel, head, body, foot, close(), closed (bool),
//                setContent(nodes), setActions(nodes), setTitle(title, subtitle)}  (text or nodes)
//       Escape / backdrop click close unless closable is false; focus is trapped
//       and restored; page scroll locked while any overlay is open. Drawers slide
//       in from the right and become bottom sheets at 767 px and below.
//   closeOverlays() closes every open modal and drawer (sign-out does this)
//   confirmDialog({title, message, confirmText = "确定", cancelText = "取消", danger})
//       -> Promise<boolean>   (positional (title, message, confirmText, cancelText, danger) also works;
//       line breaks in message are kept)
//   field(label, control, {hint, required, className, icon}?) -> div.field
//   input(props) / textarea(props) -> element (class "input" added)
//   select(props, options) -> <select>; options: text or {value, label, disabled}
//   num(form, name, fallback = 0) -> number  (empty reads as 0, unreadable -> fallback)
//   str(form, name) -> trimmed text ("" when missing); `form` is any container
//   passwordInput(props) -> span.pw wrapper with show/hide button; wrapper.input is the <input>
//   switchControl(initial, onChange(checked), disabled, {name, id}?) -> label.switch;
//       .input (checkbox), .checked (get), .set(bool)
//   segmented(options, value, onChange(value), {label}?) -> div.seg (radiogroup);
//       .value (get), .set(value) moves the highlight without calling onChange
//   button(label, {icon, variant: "primary"|"danger"|"danger-ghost"|"quiet", size: "sm", ...attrs}?) -> <button type=button>
//   busy(button, label, fn) -> Promise (fn's result); button disabled with spinner
//       and label while fn runs; a second call while busy is ignored (undefined)
//   badge(text, tone = "mute", iconName?) -> span.badge.tone-*
//   dot(tone) -> span.dot.tone-*
//   bar(percent, {indeterminate, thin, label = "进度"}?) -> div.bar; .set(percent) (clamped 0-100)
//   liveLine(live) -> div.live-line (thin bar + "done/total 个对象") of a running run;
//       .set(live) moves it; without a live record the bar runs without a figure
//   emptyState({icon, title, text, actions}) -> div.empty
//   skeleton(count = 3, height = 44) -> div.skeletons
//   kpi({label, value, sub, iconName, tone}) -> div.kpi
//   pageTitle(title, lead?, actions?) -> header.page-head (h1 + lead + actions)
//   card({title, sub, actions, icon, className}?, ...children) -> section.card
//   listen(target, type, fn, opts?) -> remover;  timer(fn, ms) -> remover (interval)
//   serial(fn) -> fn that never overlaps itself: calls while a run is on its way
//       share one more run after it (with the last call's arguments); returns a
//       promise of that run's result
//   patchList(box, items, key, sig, build(item, key, old), update?) keeps box's
//       children one per item, rebuilding only items whose signature changed
//   activate(el, fn) -> el, made a button that runs fn on click, Enter or Space
//   secret(value, {mono, className, style, empty = "—"}?) -> span.secret
//   maskSecrets() -> bool (current masking); masking changes fire the window
//       event "zq:mask".
//   pref(key) / setPref(key, value | null) -> local storage, failures ignored
//   safeUrl(url) -> the url when it is http(s), "/..." or "#...", else ""
//   uid(prefix?) -> unique id text
//
// Shell context (js/app.js) handed to render(container, ctx, params):
//   ctx.state {version, install, servers, jobs, settings, feedback, system (GET /api/system)}
//   window events: "zq:theme" after a theme change, "zq:mask" after a masking change
//   ctx.live {runs, connected}
//   ctx.on(name, fn) -> remover; ctx.emit(name); names: overview live runs jobs servers settings
//   ctx.runningCount()
//   ctx.loadServers() ctx.loadJobs() ctx.loadSettings() ctx.loadFeedback() ctx.loadSystem() -> Promise<state>
//   ctx.navigate(path) ctx.isDark() ctx.setTheme("dark" | "light" | null) ctx.themeChoice() -> "dark"|"light"|null
//   ctx.openRun(runId)  ctx.runAll(button)  ctx.runJob(id, {open = true}) -> Promise<runId|null>
//   ctx.cancelJob(id)  ctx.logout()
// ctx.openRun loads js/views/run-detail.js and calls its export
// openRun(ctx, runId). Pages return nothing or {cleanup()}. `params` is read-only:
// get/getAll/has/entries/keys/toString of the hash's query.
//
// Tones: ok warn danger info run mute. CSS vocabulary of app.css for pages:
//   layout   .page (page root)  .page-grid (2 columns: .span-2 spans both)  .grid-2
//            .kpis (4 tiles)  .stack (column, gap)  .row (wrap, centred, gap)
//            .spacer (flex 1)  .toolbar (filters line)  .form-grid (2 columns of .field)
//   card     .card  .card-head .card-title .card-sub .card-actions  .card-body  .card-foot
//   lists    .list > .list-row (.clickable for rows that open something; button.list-main is reset)
//            .list-main .list-title .list-meta (dot-separated) .list-side (right column)
//            .kv (<dl>: dt/dd pairs)  .chips > .chip (.tone-*)  .crumbs (breadcrumbs)
//   text     .muted .small .mono .nowrap .ellipsis (one line) .prewrap (keep \n)
//            .text-ok .text-warn .text-danger  .count-line (muted count above lists)
//   controls .btn (.primary .danger .danger-ghost .quiet .sm .icon-only)  .input  .search
//            .field .hint .check (checkbox + label line)  .seg  .switch  .pw
//   others   .badge .dot .bar .empty .skel .kpi .log (.log-line .t .err .warn .ok)
//            .ring (donut: style --p: 0-100)  .note (soft info box, .tone-*)

import { pct } from './format.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const SVG_TAGS = new Set(['svg', 'path', 'circle', 'rect', 'line', 'polyline', 'polygon', 'ellipse', 'g', 'title']);
const PROPS = new Set([
  'value',
  'checked',
  'disabled',
  'selected',
  'indeterminate',
  'hidden',
  'readOnly',
  'required',
  'multiple',
  'tabIndex',
]);

let uidCounter = 0;
export const uid = (prefix = 'u') => `${prefix}${++uidCounter}`;

function appendKids(el, kids) {
  for (const kid of kids) {
    if (kid == null || kid === false || kid === '') continue;
    if (Array.isArray(kid)) appendKids(el, kid);
    else if (kid instanceof Node) el.appendChild(kid);
    else el.appendChild(document.createTextNode(String(kid)));
  }
}

export function h(tag, attrs, ...children) {
  const el = SVG_TAGS.has(tag) ? document.createElementNS(SVG_NS, tag) : document.createElement(tag);
  if (attrs) {
    for (const [key, value] of Object.entries(attrs)) {
      if (key === 'html' || key === 'innerHTML' || key === 'outerHTML') {
        throw new Error('h(): markup is refused; pass text or nodes');
      }
      if (value == null || value === false) continue;
      if (key === 'class') {
        const cls = Array.isArray(value) ? value.flat(Infinity).filter(Boolean).join(' ') : String(value);
        if (cls) el.setAttribute('class', cls);
      } else if (key === 'style') {
        if (typeof value === 'string') el.setAttribute('style', value);
        else {
          for (const [prop, v] of Object.entries(value)) {
            if (v == null || v === false) continue;
            if (prop.includes('-')) el.style.setProperty(prop, String(v));
            else el.style[prop] = v;
          }
        }
      } else if (key === 'text') {
        el.textContent = String(value);
      } else if (key === 'dataset') {
        for (const [k, v] of Object.entries(value)) if (v != null) el.dataset[k] = String(v);
      } else if (key.startsWith('on')) {
        // An inline handler attribute would be code from a string: refuse it.
        if (typeof value !== 'function') throw new Error(`h(): ${key} needs a function`);
        el.addEventListener(key.slice(2).toLowerCase(), value);
      } else if (PROPS.has(key)) {
        el[key] = value;
      } else {
        el.setAttribute(key, value === true ? '' : String(value));
      }
    }
  }
  appendKids(el, children);
  return el;
}

// 24x24 stroke drawings. Only these fixed strings are ever parsed, and they are
// rebuilt element by element in the SVG namespace.
const ICONS = {
  dashboard:
    '<rect x="3" y="3" width="7" height="9" rx="1.5"/><rect x="14" y="3" width="7" height="5" rx="1.5"/><rect x="14" y="12" width="7" height="9" rx="1.5"/><rect x="3" y="16" width="7" height="5" rx="1.5"/>',
  server:
    '<rect x="3" y="4" width="18" height="7" rx="2"/><rect x="3" y="13" width="18" height="7" rx="2"/><path d="M7 7.5h.01M7 16.5h.01M11 7.5h6M11 16.5h6"/>',
  tasks: '<path d="M10 6h10M10 12h10M10 18h10M3.5 6l1.5 1.5L7.5 5M3.5 12l1.5 1.5 2.5-2.5M3.5 18l1.5 1.5 2.5-2.5"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.2 2"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  settings:
    '<path d="M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1"/><circle cx="15" cy="6" r="2"/><circle cx="9" cy="12" r="2"/><circle cx="17" cy="18" r="2"/>',
  heart: '<path d="M12 20s-7.5-4.6-9.2-9.4A4.9 4.9 0 0 1 12 7.2a4.9 4.9 0 0 1 9.2 3.4C19.5 15.4 12 20 12 20z"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/>',
  alert: '<path d="M12 3.5 2.5 20h19z"/><path d="M12 10v4.5M12 17.5h.01"/>',
  refresh: '<path d="M20 12a8 8 0 1 1-2.4-5.7"/><path d="M20 4.5V9h-4.5"/>',
  zap: '<path d="M13 2.5 4.5 14H11l-1 7.5L19.5 10H13z"/>',
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2.5v2M12 19.5v2M4.6 4.6 6 6M18 18l1.4 1.4M2.5 12h2M19.5 12h2M4.6 19.4 6 18M18 6l1.4-1.4"/>',
  moon: '<path d="M20 14.5A8.5 8.5 0 0 1 9.5 4 8.5 8.5 0 1 0 20 14.5z"/>',
  spark: '<path d="M11 3l1.8 5.2L18 10l-5.2 1.8L11 17l-1.8-5.2L4 10l5.2-1.8z"/><path d="M19 15v6M16 18h6"/>',
  logout: '<path d="M15 4h3a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3M10 17l-5-5 5-5M5 12h11"/>',
  sidebar: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M9 4v16M5.5 8h1M5.5 11h1"/>',
  x: '<path d="M6 6l12 12M18 6 6 18"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7"/>',
  'check-circle': '<circle cx="12" cy="12" r="9"/><path d="M8 12.5l3 3 5-6"/>',
  'x-circle': '<circle cx="12" cy="12" r="9"/><path d="M9 9l6 6M15 9l-6 6"/>',
  eye: '<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  'eye-off':
    '<path d="M3 3l18 18M10.6 6.1A9.9 9.9 0 0 1 12 6c6.4 0 10 6 10 6a16.5 16.5 0 0 1-3.2 3.9M6.6 6.6C3.7 8.4 2 12 2 12s3.6 6 10 6a9.7 9.7 0 0 0 5.4-1.6M9.9 9.9a3 3 0 0 0 4.2 4.2"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  edit: '<path d="M4 20h4L19 9l-4-4L4 16z"/><path d="M13.5 6.5l4 4"/>',
  trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6"/>',
  download: '<path d="M12 4v11M7 10l5 5 5-5M5 20h14"/>',
  shield: '<path d="M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6z"/><path d="M8.5 12l2.5 2.5 4.5-5"/>',
  play: '<path d="M7 4.5v15L19.5 12z"/>',
  stop: '<rect x="6" y="6" width="12" height="12" rx="2"/>',
  copy: '<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5 15H4V4h11v1"/>',
  search: '<circle cx="11" cy="11" r="7"/><path d="M20 20l-4-4"/>',
  terminal: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M7 9l3 3-3 3M12.5 15H17"/>',
  database:
    '<ellipse cx="12" cy="5.5" rx="8" ry="3"/><path d="M4 5.5v13c0 1.7 3.6 3 8 3s8-1.3 8-3v-13M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3"/>',
  globe:
    '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c2.4 2.6 3.6 5.6 3.6 9s-1.2 6.4-3.6 9c-2.4-2.6-3.6-5.6-3.6-9S9.6 5.6 12 3z"/>',
  drive: '<path d="M3 8l2-4h14l2 4v11a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z"/><path d="M3 8h18M10 12h4"/>',
  file: '<path d="M14 3H6a1 1 0 0 0-1 1v16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8z"/><path d="M14 3v5h5"/>',
  'chevron-right': '<path d="M9 6l6 6-6 6"/>',
  'chevron-left': '<path d="M15 6l-6 6 6 6"/>',
  'chevron-down': '<path d="M6 9l6 6 6-6"/>',
  'arrow-left': '<path d="M19 12H5M11 6l-6 6 6 6"/>',
  lock: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  key: '<circle cx="8" cy="15" r="4"/><path d="M11 12l9-9M17 6l3 3M14.5 8.5l2 2"/>',
  external: '<path d="M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>',
  bell: '<path d="M6 16v-5a6 6 0 0 1 12 0v5l2 2H4z"/><path d="M10 21h4"/>',
  send: '<path d="M21 3 10 14M21 3l-7 18-4-7-7-4z"/>',
  list: '<path d="M9 6h11M9 12h11M9 18h11M4.5 6h.01M4.5 12h.01M4.5 18h.01"/>',
  activity: '<path d="M3 12h4l3-8 4 16 3-8h4"/>',
  cpu: '<rect x="5" y="5" width="14" height="14" rx="2"/><path d="M9.5 9.5h5v5h-5zM9 2v3M15 2v3M9 19v3M15 19v3M2 9h3M2 15h3M19 9h3M19 15h3"/>',
  disk: '<rect x="3" y="13" width="18" height="7" rx="2"/><path d="M5 13l2.5-8h9L19 13M7 16.5h.01"/>',
  message: '<path d="M4 5h16v11H9.5L4 20z"/><path d="M8 9h8M8 12.5h5"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4 21c1-4 4.5-6 8-6s7 2 8 6"/>',
  more: '<path d="M5 12h.01M12 12h.01M19 12h.01"/>',
};

const iconCache = new Map();

function iconShapes(name) {
  let shapes = iconCache.get(name);
  if (!shapes) {
    shapes = [];
    for (const m of ICONS[name].matchAll(/<(\w+)([^>]*)\/>/g)) {
      shapes.push([m[1], [...m[2].matchAll(/([\w-]+)="([^"]*)"/g)].map((a) => [a[1], a[2]])]);
    }
    iconCache.set(name, shapes);
  }
  return shapes;
}

export function icon(name, { size = 18, className, title } = {}) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  const attrs = {
    viewBox: '0 0 24 24',
    width: size,
    height: size,
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': '1.8',
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    class: ['icon', className].filter(Boolean).join(' '),
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, v);
  if (title) svg.appendChild(h('title', {}, title));
  else svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  for (const [tag, list] of iconShapes(ICONS[name] ? name : 'info')) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of list) shape.setAttribute(k, v);
    svg.appendChild(shape);
  }
  return svg;
}

export const spinner = () => icon('refresh', { className: 'spin' });

// --- preferences --------------------------------------------------------

export function pref(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function setPref(key, value) {
  try {
    if (value == null) localStorage.removeItem(key);
    else localStorage.setItem(key, String(value));
  } catch {
    // Private windows and full storage: the default stays in effect.
  }
}

export function safeUrl(url) {
  const text = String(url ?? '').trim();
  return /^(https?:\/\/|\/(?!\/)|#)/i.test(text) ? text : '';
}

// --- toasts ---------------------------------------------------------------

let toastBox = null;

export function toast(message, type = 'info', { timeout, action } = {}) {
  if (!toastBox || !toastBox.isConnected) {
    toastBox = h('div', { class: 'toasts', 'aria-live': 'polite' });
    document.body.appendChild(toastBox);
  }
  let timerId = 0;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    clearTimeout(timerId);
    el.classList.add('out');
    setTimeout(() => el.remove(), 220);
  };
  let actionEl = null;
  if (action && action.href && safeUrl(action.href)) {
    actionEl = h(
      'a',
      { class: 'toast-action', href: safeUrl(action.href), target: '_blank', rel: 'noopener noreferrer' },
      action.label,
    );
  } else if (action && action.onClick) {
    actionEl = h(
      'button',
      {
        type: 'button',
        class: 'toast-action',
        onclick: () => {
          close();
          action.onClick();
        },
      },
      action.label,
    );
  }
  const kind = type === 'ok' || type === 'error' ? type : 'info';
  const el = h(
    'div',
    { class: ['toast', `toast-${kind}`], role: kind === 'error' ? 'alert' : 'status' },
    icon(kind === 'ok' ? 'check-circle' : kind === 'error' ? 'alert' : 'info', { className: 'toast-icon' }),
    h('div', { class: 'toast-text' }, String(message ?? '')),
    actionEl,
    h(
      'button',
      { type: 'button', class: 'toast-close', 'aria-label': '关闭通知', onclick: close },
      icon('x', { size: 16 }),
    ),
  );
  toastBox.appendChild(el);
  const ms = timeout ?? (kind === 'error' ? 7000 : 3500);
  if (ms > 0) timerId = setTimeout(close, ms);
  return { close };
}

// --- overlays -------------------------------------------------------------

const overlays = [];
const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(panel) {
  return [...panel.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

function onOverlayKey(ev) {
  const top = overlays[overlays.length - 1];
  if (!top) return;
  if (ev.key === 'Escape' && top.closable) {
    ev.preventDefault();
    top.close();
  } else if (ev.key === 'Tab') {
    const list = focusables(top.panel);
    if (!list.length) {
      ev.preventDefault();
      top.panel.focus();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const inside = top.panel.contains(document.activeElement);
    if (ev.shiftKey && (!inside || document.activeElement === first || document.activeElement === top.panel)) {
      ev.preventDefault();
      last.focus();
    } else if (!ev.shiftKey && (!inside || document.activeElement === last)) {
      ev.preventDefault();
      first.focus();
    }
  }
}

function openOverlay(kind, opts = {}) {
  const { title, subtitle, content, actions, wide, closable = true, onClose, initialFocus, className } = opts;
  const returnTo = document.activeElement;
  const titleId = uid('ov');
  const titleEl = h('h2', { class: 'ov-title', id: titleId });
  const subEl = h('p', { class: 'ov-sub' });
  const head = h(
    'div',
    { class: 'ov-head' },
    h('div', { class: 'ov-titles' }, titleEl, subEl),
    closable
      ? h(
          'button',
          { type: 'button', class: 'btn quiet icon-only', 'aria-label': '关闭', onclick: () => handle.close() },
          icon('x'),
        )
      : null,
  );
  const body = h('div', { class: 'ov-body' });
  const foot = h('div', { class: 'ov-foot' });
  const panel = h(
    'div',
    {
      class: ['ov-panel', wide && 'wide', className],
      role: 'dialog',
      'aria-modal': 'true',
      'aria-labelledby': titleId,
      tabindex: '-1',
    },
    head,
    body,
    foot,
  );
  const root = h('div', { class: ['overlay', `overlay-${kind}`] }, panel);
  let downOnBackdrop = false;
  root.addEventListener('mousedown', (ev) => (downOnBackdrop = ev.target === root));
  root.addEventListener('click', (ev) => {
    if (closable && downOnBackdrop && ev.target === root) handle.close();
  });

  const handle = {
    root,
    panel,
    head,
    body,
    foot,
    closable,
    closed: false,
    setTitle(t, sub) {
      titleEl.replaceChildren();
      appendKids(titleEl, [t]);
      subEl.replaceChildren();
      appendKids(subEl, [sub]);
      subEl.hidden = !subEl.firstChild;
    },
    setContent(nodes) {
      body.replaceChildren();
      appendKids(body, [nodes]);
    },
    setActions(nodes) {
      foot.replaceChildren();
      appendKids(foot, [nodes]);
      foot.hidden = !foot.firstChild;
    },
    close() {
      if (handle.closed) return;
      handle.closed = true;
      const i = overlays.indexOf(handle);
      if (i >= 0) overlays.splice(i, 1);
      root.remove();
      if (!overlays.length) {
        document.documentElement.classList.remove('scroll-lock');
        document.removeEventListener('keydown', onOverlayKey);
      }
      if (returnTo && returnTo.isConnected && typeof returnTo.focus === 'function')
        returnTo.focus({ preventScroll: true });
      if (onClose) onClose();
    },
  };
  handle.setTitle(title, subtitle);
  handle.setContent(content);
  handle.setActions(actions);
  if (!overlays.length) {
    document.documentElement.classList.add('scroll-lock');
    document.addEventListener('keydown', onOverlayKey);
  }
  overlays.push(handle);
  document.body.appendChild(root);

  let target = initialFocus;
  if (!target && (kind === 'modal' || window.innerWidth > 767)) target = body.querySelector('input, select, textarea');
  (target || panel).focus({ preventScroll: true });
  return handle;
}

export const openModal = (opts) => openOverlay('modal', opts);

export function closeOverlays() {
  for (const o of [...overlays].reverse()) o.close();
}
export const openDrawer = (opts) => openOverlay('drawer', opts);

export function confirmDialog(arg, message, confirmText, cancelText, danger) {
  const o = arg && typeof arg === 'object' ? arg : { title: arg, message, confirmText, cancelText, danger };
  return new Promise((resolve) => {
    let answer = false;
    const yes = h(
      'button',
      {
        type: 'button',
        class: ['btn', o.danger ? 'danger' : 'primary'],
        onclick: () => {
          answer = true;
          dialog.close();
        },
      },
      o.confirmText || '确定',
    );
    const no = h('button', { type: 'button', class: 'btn', onclick: () => dialog.close() }, o.cancelText || '取消');
    const dialog = openModal({
      title: o.title,
      content: o.message ? h('p', { class: 'prewrap confirm-text' }, o.message) : null,
      actions: [no, yes],
      initialFocus: o.danger ? no : yes,
      className: 'confirm',
      onClose: () => resolve(answer),
    });
    dialog.panel.setAttribute('role', 'alertdialog');
  });
}

// --- forms ------------------------------------------------------------------

export function field(label, control, { hint, required, className, icon: iconName } = {}) {
  const ctl =
    control && control.matches && control.matches('input, select, textarea')
      ? control
      : control && control.querySelector
        ? control.querySelector('input, select, textarea')
        : null;
  const labelId = uid('lb');
  let forId = null;
  if (ctl && !(control.classList && control.classList.contains('seg'))) {
    if (!ctl.id) ctl.id = uid('f');
    forId = ctl.id;
  } else if (control && control.setAttribute) {
    control.setAttribute('aria-labelledby', labelId);
  }
  const hintEl = hint ? h('p', { class: 'hint', id: uid('h') }, hint) : null;
  if (hintEl && ctl) ctl.setAttribute('aria-describedby', hintEl.id);
  if (required && ctl) ctl.required = true;
  return h(
    'div',
    { class: ['field', className] },
    h(
      forId ? 'label' : 'span',
      { class: 'field-label', id: labelId, for: forId },
      iconName ? icon(iconName, { size: 15 }) : null,
      label,
      required ? h('span', { class: 'req', 'aria-hidden': 'true' }, ' *') : null,
    ),
    control,
    hintEl,
  );
}

const withClass = (base, props = {}) => ({ ...props, class: [base, props.class] });

export const input = (props = {}) => h('input', { type: 'text', ...withClass('input', props) });

export const textarea = (props = {}) => h('textarea', withClass('input', props));

export function select(props = {}, options = []) {
  const { value, ...rest } = props;
  const el = h(
    'select',
    withClass('input', rest),
    options.map((o) =>
      typeof o === 'object' && o !== null
        ? h('option', { value: String(o.value), disabled: o.disabled }, o.label ?? String(o.value))
        : h('option', { value: String(o) }, String(o)),
    ),
  );
  if (value != null) el.value = String(value);
  return el;
}

function control(form, name) {
  return form && form.querySelector ? form.querySelector(`[name="${CSS.escape(name)}"]`) : null;
}

export function num(form, name, fallback = 0) {
  const el = control(form, name);
  if (!el) return fallback;
  const text = String(el.value).trim();
  if (text === '') return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : fallback;
}

export function str(form, name) {
  const el = control(form, name);
  return el ? String(el.value).trim() : '';
}

export function passwordInput(props = {}) {
  const inp = h('input', { type: 'password', autocomplete: 'current-password', ...withClass('input', props) });
  const toggle = h('button', {
    type: 'button',
    class: 'pw-toggle',
    'aria-label': '显示密码',
    'aria-pressed': 'false',
    onclick: () => {
      const show = inp.type === 'password';
      inp.type = show ? 'text' : 'password';
      toggle.setAttribute('aria-label', show ? '隐藏密码' : '显示密码');
      toggle.setAttribute('aria-pressed', String(show));
      toggle.replaceChildren(icon(show ? 'eye-off' : 'eye', { size: 16 }));
    },
  });
  toggle.appendChild(icon('eye', { size: 16 }));
  const wrap = h('span', { class: 'pw' }, inp, toggle);
  wrap.input = inp;
  return wrap;
}

export function switchControl(initial, onChange, disabled, { name, id } = {}) {
  const inp = h('input', {
    type: 'checkbox',
    role: 'switch',
    name,
    id,
    checked: !!initial,
    disabled: !!disabled,
    onchange: () => onChange && onChange(inp.checked),
  });
  const el = h('label', { class: 'switch' }, inp, h('span', { class: 'switch-track', 'aria-hidden': 'true' }));
  el.input = inp;
  el.set = (v) => {
    inp.checked = !!v;
  };
  Object.defineProperty(el, 'checked', { get: () => inp.checked });
  return el;
}

export function segmented(options, value, onChange, { label } = {}) {
  let current = value;
  const items = options.map((o) => (typeof o === 'object' ? o : { value: o, label: String(o) }));
  const buttons = items.map((o) =>
    h(
      'button',
      {
        type: 'button',
        role: 'radio',
        class: 'seg-item',
        dataset: { value: o.value },
        onclick: () => choose(o.value, true),
      },
      o.label,
    ),
  );
  const el = h('div', { class: 'seg', role: 'radiogroup', 'aria-label': label }, buttons);
  function paint() {
    buttons.forEach((b, i) => {
      const on = String(items[i].value) === String(current);
      b.setAttribute('aria-checked', String(on));
      b.tabIndex = on ? 0 : -1;
    });
    if (!buttons.some((b) => b.tabIndex === 0) && buttons[0]) buttons[0].tabIndex = 0;
  }
  function choose(v, notify) {
    const changed = String(v) !== String(current);
    current = v;
    paint();
    if (notify && changed && onChange) onChange(v);
  }
  el.addEventListener('keydown', (ev) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[ev.key];
    if (!step) return;
    ev.preventDefault();
    const i = items.findIndex((o) => String(o.value) === String(current));
    const next = (i + step + items.length) % items.length;
    choose(items[next].value, true);
    buttons[next].focus();
  });
  el.set = (v) => choose(v, false);
  Object.defineProperty(el, 'value', { get: () => current });
  paint();
  return el;
}

export function button(label, { icon: iconName, variant, size, ...attrs } = {}) {
  return h(
    'button',
    { type: 'button', ...attrs, class: ['btn', variant, size, !label && 'icon-only', attrs.class] },
    iconName ? icon(iconName, { size: size === 'sm' ? 15 : 17 }) : null,
    label ? h('span', {}, label) : null,
  );
}

export async function busy(btn, label, fn) {
  if (!btn) return fn();
  if (btn.dataset.busy) return undefined;
  const saved = [...btn.childNodes];
  const wasDisabled = btn.disabled;
  btn.dataset.busy = '1';
  btn.disabled = true;
  btn.setAttribute('aria-busy', 'true');
  btn.replaceChildren(spinner(), h('span', {}, label));
  try {
    return await fn();
  } finally {
    btn.replaceChildren(...saved);
    btn.disabled = wasDisabled;
    delete btn.dataset.busy;
    btn.removeAttribute('aria-busy');
  }
}

// --- display pieces -----------------------------------------------------------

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
// objects done. Until the first progress of the run arrives the bar runs
// without a figure.
export function liveLine(live) {
  const progress = bar(0, { thin: true, indeterminate: true });
  const count = h('span', { class: 'muted small nowrap' });
  const el = h('div', { class: 'live-line' }, progress, count);
  el.set = (next) => {
    if (!next) return;
    progress.classList.remove('indeterminate');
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

export function listen(target, type, fn, opts) {
  target.addEventListener(type, fn, opts);
  return () => target.removeEventListener(type, fn, opts);
}

export function timer(fn, ms) {
  const id = setInterval(fn, ms);
  return () => clearInterval(id);
}

// A reload asked for while one is on its way must not be lost (the answer on
// its way may predate the change that asked), nor run beside it (answers could
// arrive out of order). Calls made before a run starts share it, so one burst
// of notifications costs one request now and at most one after it.
export function serial(fn) {
  let running = false;
  let next = null; // {args, resolve, promise}: the run that starts next
  function begin() {
    const { args, resolve } = next;
    next = null;
    running = true;
    const done = Promise.resolve().then(() => fn(...args));
    resolve(done);
    done
      .catch(() => {})
      .then(() => {
        running = false;
        if (next) begin();
      });
  }
  return (...args) => {
    if (!next) {
      let resolve;
      const promise = new Promise((r) => (resolve = r));
      next = { args, resolve, promise };
      if (!running) queueMicrotask(begin);
    }
    next.args = args;
    return next.promise;
  };
}

const lists = new WeakMap();

// Keeps `box` showing one element per item, in order, rebuilding only the
// items whose signature changed (every item when `sig` is null) and leaving
// the rest of the DOM alone, focus included. `build(item, key, old)` gets the
// item's element from the last call, if any, which it may update and return.
// `update(item, el)`, when given, refreshes the cheap parts (a byte count) of
// an element that is kept.
export function patchList(box, items, key, sig, build, update) {
  let recs = lists.get(box);
  if (!recs) lists.set(box, (recs = new Map()));
  const seen = new Set();
  let prev = null;
  for (const it of items) {
    const k = key(it);
    if (seen.has(k)) continue;
    seen.add(k);
    const s = sig ? sig(it) : null;
    let rec = recs.get(k);
    if (!rec || !sig || rec.sig !== s) {
      const el = build(it, k, rec && rec.el);
      if (rec && rec.el !== el) rec.el.replaceWith(el);
      recs.set(k, (rec = { el, sig: s }));
    } else if (update) {
      update(it, rec.el);
    }
    const want = prev ? prev.nextSibling : box.firstChild;
    if (want !== rec.el) box.insertBefore(rec.el, want);
    prev = rec.el;
  }
  for (const [k, rec] of recs) {
    if (!seen.has(k)) {
      rec.el.remove();
      recs.delete(k);
    }
  }
  if (!prev) box.replaceChildren();
  else while (prev.nextSibling) prev.nextSibling.remove();
}

// A row that opens something: a button to the keyboard and to readers.
export function activate(el, fn) {
  el.setAttribute('role', 'button');
  el.tabIndex = 0;
  el.addEventListener('click', fn);
  el.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      fn();
    }
  });
  return el;
}

// --- sensitive values -------------------------------------------------------

let masked = pref('zq.maskSecrets') === '1';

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
  setPref('zq.maskSecrets', masked ? '1' : null);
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
