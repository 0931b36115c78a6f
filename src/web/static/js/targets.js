// The offsite targets on the settings page: the list with test, edit and
// delete, and the add/edit form. The secret key travels one way only, from
// the form to the service: the service never sends it back, so an edit shows
// its field empty and sends it only when something was typed there.
//
// Exports: targetsCard(ctx, removers) -> section.card
import { post, put, del } from './api.js';
import { iso } from './format.js';
import {
  h, icon, toast, button, openDrawer, confirmDialog, busy, badge, emptyState, skeleton, card,
  field, input, passwordInput, segmented, num, str, secret,
} from './ui.js';

const ADDRESSING = [
  { value: 'path', label: '路径' },
  { value: 'virtual', label: '虚拟主机' },
];
const LOCK_MODES = [
  { value: 'COMPLIANCE', label: '合规' },
  { value: 'GOVERNANCE', label: '治理' },
];
// What the service assumes for a field left out.
const DEFAULTS = { addressing: 'path', partSizeMiB: 16, lockDays: 0, lockMode: 'COMPLIANCE' };

const lockText = (t) => (t.lockDays > 0 ? `锁定 ${t.lockDays} 天 · ${t.lockMode === 'GOVERNANCE' ? '治理' : '合规'}` : '');
const place = (t) => (t.prefix ? `${t.bucket}/${t.prefix}` : t.bucket);

// A target test's steps, each with its mark and the service's message.
function stepsOf(res) {
  return h('ol', { class: 'steps target-steps' }, (res.steps || []).map((s) =>
    h('li', { class: 'step', dataset: { ok: s.ok ? '1' : '0' } }, [
      h('span', { class: ['step-mark', s.ok ? 'tone-ok' : 'tone-danger'] }, icon(s.ok ? 'check' : 'x', { size: 14, title: s.ok ? '通过' : '失败' })),
      h('span', { class: 'step-text' }, [h('span', { class: 'step-name', text: s.name }), s.message ? h('span', { class: 'muted small', text: s.message }) : null]),
    ])));
}

export function targetsCard(ctx, removers) {
  const list = h('div', { class: 'list' }, skeleton(2, 52));
  // The last test of each target, kept over redraws: id -> answer.
  const tested = new Map();
  let gone = false;
  removers.push(() => (gone = true));

  async function load() {
    try {
      await ctx.loadTargets();
      if (!gone) draw();
    } catch (e) {
      if (!gone) list.replaceChildren(h('p', { class: 'form-error', text: e.message }));
    }
  }

  function draw() {
    const targets = ctx.state.targets || [];
    if (!targets.length) {
      list.replaceChildren(emptyState({
        icon: 'cloud', title: '还没有异地存储',
        text: '添加一个 S3 兼容的对象存储（阿里云 OSS、腾讯云 COS、MinIO、Ceph 等），任务就能把备份再传一份过去。',
      }));
      return;
    }
    list.replaceChildren(...targets.map(row));
  }

  function row(t) {
    const result = h('div', { class: 'target-result', role: 'status' }, tested.has(t.id) ? stepsOf(tested.get(t.id)) : null);
    const lock = lockText(t);
    return h('div', { class: 'list-row target-row', dataset: { id: t.id } }, [
      h('div', { class: 'list-main' }, [
        h('div', { class: 'list-title' }, [
          icon('cloud', { size: 17, className: 'file-icon' }),
          h('span', { class: 'name', text: t.name }),
          badge(t.addressing === 'virtual' ? '虚拟主机寻址' : '路径寻址', 'mute'),
          lock ? badge(lock, 'info', 'lock') : null,
        ]),
        h('div', { class: 'list-meta' }, [
          secret(t.endpoint, { mono: true }),
          h('span', { class: 'mono', title: '存储桶 / 前缀', text: place(t) }),
          t.region ? h('span', { text: t.region }) : null,
          h('span', { text: `分片 ${t.partSizeMiB || DEFAULTS.partSizeMiB} MiB` }),
        ]),
      ]),
      h('div', { class: 'row target-actions' }, [
        button('测试', { icon: 'activity', size: 'sm', onclick: (e) => test(t, e.currentTarget, result) }),
        button('编辑', { icon: 'edit', size: 'sm', onclick: () => openForm(t) }),
        button('删除', { icon: 'trash', size: 'sm', variant: 'danger-ghost', onclick: () => remove(t) }),
      ]),
      result,
    ]);
  }

  async function test(t, btn, box) {
    await busy(btn, '测试中', async () => {
      box.replaceChildren(h('p', { class: 'muted small', text: '正在写入、读回、删除一个测试对象…' }));
      try {
        const res = (await post(`/api/offsite/targets/${t.id}/test`)) || {};
        tested.set(t.id, res);
        box.replaceChildren(stepsOf(res));
      } catch (e) {
        tested.delete(t.id);
        box.replaceChildren();
        toast(e.message, 'error');
      }
    });
  }

  async function remove(t) {
    const yes = await confirmDialog(`删除异地存储「${iso(t.name)}」？`,
      '已经传到存储桶里的副本会留在那里，不会被删除。\n用到它的任务以后不再往这里上传。', '删除', '取消', true);
    if (!yes) return;
    try {
      await del(`/api/offsite/targets/${t.id}`);
      toast('已删除', 'ok');
      tested.delete(t.id);
      ctx.emit('targets');
    } catch (e) {
      toast(e.message, 'error');
    }
  }

  function openForm(t) {
    const isNew = !t;
    const v = { ...DEFAULTS, ...t };
    let addressing = v.addressing;
    let lockMode = v.lockMode;
    const text = (name, value, props = {}) =>
      input({ name, value: value ?? '', autocomplete: 'off', spellcheck: 'false', ...props });
    const number = (name, value, min, max) => input({ name, type: 'number', min, max, step: 1, inputmode: 'numeric', value: String(value) });
    // Never filled in: the stored key is not known here.
    const secretIn = passwordInput({ name: 'secretKey', autocomplete: 'new-password', placeholder: isNew ? '' : '留空则不修改', class: 'mono' });
    const addrSeg = segmented(ADDRESSING, addressing, (x) => (addressing = x), { label: '寻址方式' });
    const modeSeg = segmented(LOCK_MODES, lockMode, (x) => (lockMode = x), { label: '锁定模式' });
    const lockIn = number('lockDays', v.lockDays || 0, 0, 36500);
    const modeField = field('锁定模式', modeSeg, {
      hint: '合规：锁定期内谁都删不掉，账号管理员也不行。治理：有特别授权的账号可以提前解除。',
      className: 'span-2',
    });
    const syncLock = () => (modeField.hidden = !(Number(lockIn.value) > 0));
    lockIn.addEventListener('input', syncLock);

    const form = h('form', { class: 'form-grid target-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); save(); } }, [
      field('名称', text('name', v.name, { maxlength: 60, spellcheck: null }), { required: true, hint: '随便起个好认的名字。' }),
      field('服务地址', text('endpoint', v.endpoint, { type: 'url', inputmode: 'url', placeholder: 'https://s3.example.com' }), {
        required: true,
        hint: '带 http:// 或 https://，不带存储桶名，例如 https://oss-cn-hangzhou.aliyuncs.com。',
      }),
      field('区域', text('region', v.region, { placeholder: 'us-east-1' }), { hint: '服务商给的区域代码，例如 cn-hangzhou、ap-guangzhou。MinIO、Ceph 一般可以留空。' }),
      field('存储桶', text('bucket', v.bucket), { required: true, hint: '要先在服务商那里建好。' }),
      field('前缀', text('prefix', v.prefix, { placeholder: '例如 backups' }), {
        hint: '副本放在桶里的这个目录下，留空则放在桶的根上。',
        className: 'span-2',
      }),
      field('Access Key', text('accessKey', v.accessKey, { class: 'mono' }), { required: true }),
      field('Secret Key', secretIn, {
        required: isNew,
        hint: isNew ? '只会保存，不会再显示。' : '已保存的不会显示。留空则不修改，填了就换成新的。',
      }),
      field('寻址方式', addrSeg, { hint: '阿里云 OSS、腾讯云 COS 要用虚拟主机；MinIO、Ceph 用路径。', className: 'span-2' }),
      field('分片大小（MiB）', number('partSizeMiB', v.partSizeMiB, 5, 5120), { hint: '大文件按这个大小分片，几片同时上传。' }),
      field('对象锁定天数', lockIn, { hint: '0 = 关闭。开启后副本在这么多天内删不掉也改不了；存储桶要开了对象锁定。' }),
      modeField,
      h('button', { type: 'submit', hidden: true, tabindex: '-1', 'aria-hidden': 'true' }),
    ]);
    syncLock();

    const saveBtn = button(isNew ? '添加' : '保存', { icon: 'check', variant: 'primary', onclick: () => save() });
    const drawer = openDrawer({
      title: isNew ? '添加异地存储' : '编辑异地存储',
      subtitle: isNew ? 'S3 兼容的对象存储；保存后可以点「测试」确认能读写' : t.name,
      content: form,
      actions: [button('取消', { onclick: () => drawer.close() }), saveBtn],
      wide: true,
    });

    async function save() {
      const body = {
        name: str(form, 'name'),
        endpoint: str(form, 'endpoint'),
        region: str(form, 'region'),
        bucket: str(form, 'bucket'),
        prefix: str(form, 'prefix'),
        accessKey: str(form, 'accessKey'),
        addressing,
        partSizeMiB: str(form, 'partSizeMiB') === '' ? DEFAULTS.partSizeMiB : num(form, 'partSizeMiB', NaN),
        lockDays: num(form, 'lockDays', NaN),
        lockMode,
      };
      const key = secretIn.input.value;
      if (key) body.secretKey = key;
      const problem = !body.name ? '请填写名称'
        : !body.endpoint ? '请填写服务地址'
          : !body.bucket ? '请填写存储桶'
            : !body.accessKey ? '请填写 Access Key'
              : isNew && !key ? '请填写 Secret Key'
                : !Number.isInteger(body.partSizeMiB) || !Number.isInteger(body.lockDays) ? '分片大小和锁定天数要填整数' : '';
      if (problem) {
        toast(problem, 'error');
        return;
      }
      await busy(saveBtn, '保存中', async () => {
        try {
          if (isNew) await post('/api/offsite/targets', body);
          else await put(`/api/offsite/targets/${t.id}`, body);
        } catch (e) {
          toast(e.message, 'error');
          return;
        }
        toast(isNew ? '已添加，可以点「测试」试一下' : '已保存', 'ok');
        if (!isNew) tested.delete(t.id);
        drawer.close();
        ctx.emit('targets');
      });
    }
  }

  removers.push(ctx.on('targets', () => load()));
  load();
  return card({
    title: '异地存储',
    sub: '备份在本机之外再存一份，放到 S3 兼容的对象存储里',
    actions: [button('添加', { icon: 'plus', size: 'sm', onclick: () => openForm(null) })],
    className: 'offsite-card',
  }, list);
}
