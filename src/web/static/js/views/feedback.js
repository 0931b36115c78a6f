// Feedback: a form that the service forwards to the maker's receiver.
import { post } from '../api.js';
import { h, icon, toast, busy, field, input, textarea, card, pageTitle, safeUrl } from '../ui.js';

export const MIN_CONTENT = 5;
export const MAX_CONTENT = 1500;
export const MAX_CONTACT = 100;

const KINDS = [
  { value: 'bug', label: '问题反馈', sub: '报错、连不上' },
  { value: 'idea', label: '功能建议', sub: '想要的功能或改进' },
  { value: 'question', label: '使用疑问', sub: '不知道该怎么用' },
  { value: 'other', label: '其他', sub: '想说的别的事' },
];

// Characters as the server counts them: code points of the trimmed text, so
// an emoji is one.
export const charCount = (text) => [...String(text).trim()].length;

// The first message a form would show, or "" when it may be sent.
export function checkFeedback(content, contact) {
  const n = charCount(content);
  if (n < MIN_CONTENT) return `再多写几个字吧，至少 ${MIN_CONTENT} 个字`;
  if (n > MAX_CONTENT) return `内容太长了，最多 ${MAX_CONTENT} 个字，现在是 ${n} 个字`;
  if (charCount(contact) > MAX_CONTACT) return `联系方式最长 ${MAX_CONTACT} 个字`;
  return '';
}

const SENT_TO = '发送到设置好的反馈接收地址。程序会把这段内容发出去，不会附带任何账号信息。';
const NO_RECEIVER =
  '这个版本没有设置反馈接收地址，反馈暂时发不出去。可以在 /etc/default/pelora-backup 里用 QB_FEEDBACK_URL 设置接收地址。';

export function render(container, ctx) {
  // Whether a receiver is set; the settings read at start already say, and
  // the page's own read confirms it. Unknown until one of them answers.
  let receiver = ctx.state.system && ctx.state.system.feedback ? ctx.state.system.feedback.receiver : undefined;
  let paintReceiver = () => {};
  const main = card({});
  const where = h('p', {});
  const side = card({ title: '反馈去了哪里' }, where);
  const credit = h('p', { class: 'muted small', style: 'margin-top:16px' });
  side.append(
    h('h3', { class: 'card-title', style: 'margin-top:16px' }, icon('lock', { size: 16 }), '隐私'),
    h(
      'p',
      { class: 'muted', style: 'margin-top:6px' },
      '你写的内容和联系方式只有开发者看得到。诊断信息里没有服务器地址、账号和文件路径，提交前可以在上面的勾选项里决定要不要带。',
    ),
    credit,
  );
  container.append(
    pageTitle('反馈', '遇到了问题、有想法，或者不知道怎么用，都可以直接告诉我。'),
    h('div', { class: 'page-grid' }, main, side),
  );

  ctx.loadFeedback().then(
    ({ feedback }) => {
      if (!feedback) return;
      receiver = feedback.receiver;
      paintReceiver();
      if (!feedback.authorName) return;
      const href = safeUrl(feedback.authorURL);
      credit.replaceChildren(
        icon('heart', { size: 14 }),
        ' ',
        href
          ? h('a', { href, target: '_blank', rel: 'noopener noreferrer' }, feedback.authorName)
          : feedback.authorName,
      );
    },
    () => {},
  );

  showForm();

  function showForm() {
    const kinds = h(
      'div',
      { class: 'kinds', role: 'radiogroup', 'aria-label': '反馈类型' },
      KINDS.map((k, i) =>
        h(
          'label',
          { class: 'kind' },
          h('input', { type: 'radio', name: 'kind', value: k.value, checked: i === 0 }),
          h('span', { class: 'kind-label' }, k.label),
          h('span', { class: 'kind-sub' }, k.sub),
        ),
      ),
    );
    const content = textarea({ name: 'content', rows: 9, id: 'feedback-content' });
    const counter = h('p', { class: 'counter', 'aria-live': 'polite' });
    const contact = input({
      name: 'contact',
      placeholder: '邮箱或其它联系方式，可不填',
      maxlength: 200,
      autocomplete: 'email',
    });
    const diag = h('input', { type: 'checkbox', name: 'diagnostics', checked: true });
    const blocked = h('p', { class: 'hint', id: 'feedback-blocked' }, '没有设置反馈接收地址，现在提交不了。');
    const submit = h(
      'button',
      { type: 'submit', class: 'btn primary', id: 'feedback-submit' },
      icon('send', { size: 16 }),
      '提交反馈',
    );
    // Without a receiver a submission can only fail: say so before it is written.
    paintReceiver = () => {
      const none = receiver === false;
      where.textContent = none ? NO_RECEIVER : SENT_TO;
      submit.disabled = none;
      blocked.hidden = !none;
      if (none) submit.setAttribute('aria-describedby', blocked.id);
      else submit.removeAttribute('aria-describedby');
    };
    paintReceiver();
    const paintCounter = () => {
      const n = charCount(content.value);
      counter.textContent = `${n} / ${MAX_CONTENT} 字`;
      counter.classList.toggle('over', n > MAX_CONTENT);
    };
    content.addEventListener('input', paintCounter);
    paintCounter();

    const form = h(
      'form',
      { class: 'stack', novalidate: true, onsubmit: send },
      kinds,
      field('内容', h('div', { class: 'stack', style: 'gap:4px' }, content, counter), {
        hint: `至少 ${MIN_CONTENT} 个字。越具体越有用。`,
      }),
      field('联系方式', contact, { hint: `方便回复你。最长 ${MAX_CONTACT} 个字，可不填。` }),
      h(
        'label',
        { class: 'check' },
        diag,
        h(
          'span',
          {},
          h('span', { style: 'font-weight:600' }, '附上诊断信息'),
          h('br'),
          h(
            'span',
            { class: 'muted small' },
            '只有版本、安装方式、运行时长，以及服务器和任务各有多少个。不含地址、账号和路径。',
          ),
        ),
      ),
      h('div', { class: 'row' }, submit, blocked),
    );
    main.replaceChildren(form);

    async function send(ev) {
      ev.preventDefault();
      const problem = checkFeedback(content.value, contact.value);
      if (problem) {
        toast(problem, 'error');
        return;
      }
      const body = {
        kind: form.querySelector('input[name="kind"]:checked').value,
        content: content.value.trim(),
        contact: contact.value.trim(),
        diagnostics: diag.checked,
      };
      await busy(submit, '正在提交', async () => {
        try {
          showResult(await post('/api/feedback', body));
        } catch (err) {
          toast(err.message, 'error');
        }
      });
    }
  }

  function showResult(res) {
    const ok = !!(res && res.ok);
    const message = res && typeof res.message === 'string' && res.message ? res.message : '';
    main.replaceChildren(
      h(
        'div',
        { class: ['result', !ok && 'fail'], role: 'status' },
        icon(ok ? 'check-circle' : 'alert', { size: 40 }),
        h('h2', { class: 'card-title' }, ok ? '反馈已经发出，谢谢！' : '这次没有发出去'),
        h(
          'p',
          { class: 'muted' },
          message || (ok ? '如果留了联系方式，会尽快回复你。' : '接收端没有接受这条反馈，稍后再试一次。'),
        ),
        h('button', { type: 'button', class: 'btn', onclick: showForm }, '再写一条'),
      ),
    );
  }
}
