// DOM building blocks for every module that draws: elements, icons and the
// small helpers pages use to keep their DOM current. Values from the API or
// the user always become text nodes or attribute values; nothing here parses
// markup except the fixed icon table below.
//
// Exports (signatures):
//   h(tag, attrs?, ...children) -> Element
//       attrs: class (text | array, falsy entries dropped), style (text | object,
//       "--x" custom properties allowed), text, onEvent: fn (listener), dataset,
//       properties value/checked/disabled/selected/indeterminate/hidden/readOnly/
//       required/multiple/tabIndex; anything else becomes an attribute (true -> "",
//       null/undefined/false -> left out). `html` (and innerHTML) throws.
//       children: nodes, text, numbers, nested arrays; null/undefined/false/"" skipped.
//   appendKids(el, children) appends children as h() takes them
//   icon(name, {size = 18, className, title}?) -> <svg>; unknown names draw "info".
//       Names: dashboard server tasks clock folder settings heart info alert refresh
//       zap sun moon spark logout sidebar x check check-circle x-circle eye eye-off
//       plus edit trash download shield play stop copy search terminal database globe
//       drive file chevron-right chevron-left chevron-down arrow-left lock key restore
//       external bell send list activity cpu disk message user more
//       cloud
//   spinner() -> <svg> (turning refresh icon)
//   safeUrl(url) -> the url when it is http(s), "/..." or "#...", else ""
//   uid(prefix?) -> unique id text
//   listen(target, type, fn, opts?) -> remover;  timer(fn, ms) -> remover (interval)
//   serial(fn) -> fn that never overlaps itself: calls while a run is on its way
//       share one more run after it (with the last call's arguments); returns a
//       promise of that run's result
//   patchList(box, items, key, sig, build(item, key, old), update?) keeps box's
//       children one per item, rebuilding only items whose signature changed
//   activate(el, fn) -> el, made a button that runs fn on click, Enter or Space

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

export function appendKids(el, kids) {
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
  restore: '<path d="M4 12a8 8 0 1 0 2.4-5.7"/><path d="M4 4.5V9h4.5"/><path d="M12 8v4l2.8 1.8"/>',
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
  cloud: '<path d="M7 19h10.5a4 4 0 0 0 .4-8A6 6 0 0 0 6.3 9.3 4.9 4.9 0 0 0 7 19z"/>',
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

export function safeUrl(url) {
  const text = String(url ?? '').trim();
  return /^(https?:\/\/|\/(?!\/)|#)/i.test(text) ? text : '';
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
