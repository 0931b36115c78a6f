// Form controls and buttons. A control made here is labelled and described
// for readers (field() wires label, hint and required), and reads back
// through num()/str() by its name.
//
// Exports (signatures):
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
import { h, icon, uid, spinner } from './dom.js';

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
