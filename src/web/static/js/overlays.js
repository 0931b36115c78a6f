// What opens above the page: toasts, modals, drawers and the confirmation
// dialog. One stack of overlays for the whole application, so that focus,
// Escape and the scroll lock follow the topmost one.
//
// Exports (signatures):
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
import { h, icon, uid, appendKids, safeUrl } from './dom.js';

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
