// The offsite copies: what a target holds under its prefix. At the top the
// instance folders (each instance's offsitePrefix), below one a flat list of
// the copies, each marked when the backup folder has it and otherwise
// fetched back on request. The target and the prefix live in the address
// ("?target=&prefix="), so the back button walks folders.
import { get, post } from '../api.js';
import { fmtBytes, fmtTime, fmtFull, iso } from '../format.js';
import { h, icon, toast, button, confirmDialog, busy, badge, emptyState, skeleton, pageTitle, select, input, serial } from '../ui.js';
import { archiveIcon } from '../archive.js';

const collator = new Intl.Collator('zh-CN', { numeric: true });
const TYPING_MS = 350;

const dirOf = (prefix) => prefix.slice(0, prefix.lastIndexOf('/') + 1);
const parentOf = (rel) => rel.slice(0, Math.max(0, rel.lastIndexOf('/')));

// The first folder of every key with what lies under it, and the keys that
// have no folder.
export function topFolders(objects) {
  const folders = new Map();
  const loose = [];
  for (const o of objects) {
    const i = o.key.indexOf('/');
    if (i < 0) {
      loose.push(o);
      continue;
    }
    const name = o.key.slice(0, i);
    let f = folders.get(name);
    if (!f) folders.set(name, (f = { name, count: 0, size: 0, newest: '' }));
    f.count++;
    f.size += o.size || 0;
    if (!f.newest || Date.parse(o.lastModified) > Date.parse(f.newest)) f.newest = o.lastModified;
  }
  return { folders: [...folders.values()].sort((a, b) => collator.compare(a.name, b.name)), loose };
}

export async function render(container, ctx, params) {
  let targetId = Number(params.get('target')) || 0;
  let prefix = params.get('prefix') || '';
  let objects = [];
  let truncated = false;
  let gone = false;
  let typing = 0;

  const goto = (id, p) => ctx.navigate(`/offsite?target=${id}${p ? `&prefix=${encodeURIComponent(p)}` : ''}`);

  const targetSel = select({ 'aria-label': '异地存储', onchange: () => goto(Number(targetSel.value), '') }, []);
  const filter = input({
    class: 'search mono', type: 'search', value: prefix, spellcheck: 'false', autocomplete: 'off',
    placeholder: '按前缀筛选，例如 本机目录/服务器/', 'aria-label': '按前缀筛选',
    oninput: () => {
      clearTimeout(typing);
      typing = setTimeout(() => {
        // Typing narrows the list in place; only folder clicks make history.
        prefix = filter.value.replace(/^\/+/, '');
        history.replaceState(null, '', `#/offsite?target=${targetId}${prefix ? `&prefix=${encodeURIComponent(prefix)}` : ''}`);
        load();
      }, TYPING_MS);
    },
  });
  const refreshBtn = button('', { icon: 'refresh', title: '刷新', 'aria-label': '刷新', onclick: () => load() });
  const toolbar = h('div', { class: 'toolbar' }, [targetSel, filter, refreshBtn]);
  const crumbs = h('nav', { class: 'crumbs', 'aria-label': '当前位置' });
  const countLine = h('p', { class: 'count-line' });
  const list = h('div', { class: 'list' }, [skeleton(5, 52)]);
  const body = h('section', { class: 'card' }, [crumbs, countLine, list]);
  container.append(
    pageTitle('异地副本', '异地存储里的备份副本，按机器分目录。本机备份目录里没有的，可以从这里取回。'),
    toolbar,
    body,
  );

  const target = () => (ctx.state.targets || []).find((t) => t.id === targetId);

  function drawCrumbs() {
    const t = target();
    const dir = dirOf(prefix);
    const parts = dir ? dir.slice(0, -1).split('/') : [];
    const root = t ? (t.prefix ? `${t.bucket}/${t.prefix}` : t.bucket) : '';
    const items = [h('button', { class: 'crumb', type: 'button', onclick: () => goto(targetId, '') }, [icon('cloud', { size: 15 }), root])];
    parts.forEach((seg, i) => {
      const to = `${parts.slice(0, i + 1).join('/')}/`;
      items.push(h('span', { class: 'crumb-sep', 'aria-hidden': 'true', text: '/' }),
        h('button', { class: 'crumb', type: 'button', 'aria-current': i === parts.length - 1 ? 'location' : null, onclick: () => goto(targetId, to) }, seg));
    });
    crumbs.replaceChildren(h('div', { class: 'crumb-list' }, items));
  }

  const load = serial(async () => {
    if (gone || !targetId) return;
    const asked = prefix;
    try {
      const res = await get(`/api/offsite/objects?targetId=${targetId}&prefix=${encodeURIComponent(asked)}`);
      if (gone || asked !== prefix) return;
      objects = Array.isArray(res && res.objects) ? res.objects : [];
      truncated = !!(res && res.truncated);
      draw();
    } catch (e) {
      if (gone || asked !== prefix) return;
      objects = [];
      drawCrumbs();
      countLine.textContent = '';
      list.replaceChildren(emptyState({ icon: 'alert', title: '没有列出来', text: e.message }));
    }
  });

  function folderRow(f, own) {
    return h('div', { class: 'list-row file-row' }, [
      h('button', { class: 'list-main file-open', type: 'button', onclick: () => goto(targetId, `${f.name}/`) }, [
        h('span', { class: 'list-title tline' }, [
          icon('folder', { className: 'file-icon dir' }),
          h('span', { class: 'name', text: f.name }),
          f.name === own ? badge('本机', 'info') : null,
        ]),
        h('span', { class: 'list-meta', text: `${f.count} 个副本 · ${fmtBytes(f.size)} · 最新 ${fmtTime(f.newest)}` }),
      ]),
    ]);
  }

  function objectRow(o, dir) {
    const name = o.key.startsWith(dir) ? o.key.slice(dir.length) : o.key;
    return h('div', { class: 'list-row file-row' }, [
      h('div', { class: 'list-main' }, [
        h('div', { class: 'list-title tline' }, [
          icon(archiveIcon(name), { className: 'file-icon' }),
          h('span', { class: 'name', text: name }),
          o.local ? badge('本地已有', 'ok', 'check') : null,
        ]),
        h('div', { class: 'list-meta' }, [
          h('span', { text: fmtBytes(o.size) }),
          h('span', { title: fmtFull(o.lastModified), text: fmtTime(o.lastModified) }),
          // Where it goes locally, when its name here does not already say so.
          o.path && o.path !== name ? h('span', { class: 'mono', title: '在本机备份目录里的位置', text: o.path }) : null,
        ]),
      ]),
      h('div', { class: 'list-side row' }, [
        // A key that names no archive has nowhere to go.
        !o.path ? h('span', { class: 'muted small', text: '不是备份文件' })
          : o.local
            ? h('a', { class: 'btn sm', href: `#/files?path=${encodeURIComponent(parentOf(o.path))}` }, [icon('folder', { size: 15 }), '本地目录'])
            : button('从异地取回', { icon: 'download', size: 'sm', variant: 'primary', onclick: (e) => fetchCopy(o, name, e.currentTarget) }),
      ]),
    ]);
  }

  function draw() {
    drawCrumbs();
    const more = truncated ? '；列表太长只列出了一部分，输入更长的前缀可以缩小范围' : '';
    if (!objects.length) {
      countLine.textContent = '';
      list.replaceChildren(prefix
        ? emptyState({ icon: 'search', title: '这个前缀下没有副本', text: '换个前缀试试，或回到上一级。' })
        : emptyState({ icon: 'cloud', title: '这里还没有副本', text: '设置了异地副本的任务备份之后，副本会传到这里。' }));
      return;
    }
    if (!prefix) {
      const { folders, loose } = topFolders(objects);
      const own = ctx.state.settings && ctx.state.settings.offsitePrefix;
      countLine.textContent = `${folders.length} 台机器的目录${loose.length ? `，${loose.length} 个不在目录里的对象` : ''}${more}`;
      list.replaceChildren(...folders.map((f) => folderRow(f, own)), ...loose.map((o) => objectRow(o, '')));
      return;
    }
    const local = objects.filter((o) => o.local).length;
    countLine.textContent = `${objects.length} 个副本，本地已有 ${local} 个${more}`;
    const dir = dirOf(prefix);
    list.replaceChildren(...[...objects].sort((a, b) => collator.compare(a.key, b.key)).map((o) => objectRow(o, dir)));
  }

  async function fetchCopy(o, name, btn) {
    const yes = await confirmDialog({
      title: '从异地取回？',
      message: `把「${iso(name)}」下载到备份目录的\n${o.path}\n下载完核对 SHA-256，对得上才算取回。`,
      confirmText: '取回',
    });
    if (!yes) return;
    await busy(btn, '正在启动', async () => {
      try {
        const res = await post('/api/offsite/fetch', { targetId, key: o.key });
        toast('已开始取回', 'ok');
        ctx.emit('runs');
        if (res && res.runId) ctx.openRun(res.runId);
      } catch (e) {
        toast(e.message, 'error');
      }
    });
  }

  function noTargets(text) {
    toolbar.hidden = true;
    body.replaceChildren(emptyState({
      icon: 'cloud', title: '还没有异地存储', text,
      actions: [h('a', { class: 'btn primary', href: '#/settings' }, [icon('settings', { size: 17 }), '去设置里添加'])],
    }));
  }

  ctx.loadSettings().then(() => { if (!gone && !prefix && objects.length) draw(); }, () => {});
  try {
    await ctx.loadTargets();
  } catch (e) {
    body.replaceChildren(emptyState({ icon: 'alert', title: '异地存储列表没有读出来', text: e.message }));
    return null;
  }
  const targets = ctx.state.targets || [];
  if (!targets.length) {
    targetId = 0;
    noTargets('先在「设置」里添加一个 S3 兼容的对象存储，再给任务勾上异地副本。');
  } else {
    if (!target()) targetId = targets[0].id;
    targetSel.replaceChildren(...targets.map((t) => h('option', { value: String(t.id), text: t.name })));
    targetSel.value = String(targetId);
    load();
  }
  // A fetch that ends brings its copy home; a finished upload adds one.
  const offs = [ctx.on('runs', () => load()), ctx.on('offsite', () => load())];
  return {
    cleanup() {
      gone = true;
      clearTimeout(typing);
      offs.forEach((off) => off());
    },
  };
}
