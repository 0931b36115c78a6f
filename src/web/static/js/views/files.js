// The backup folder browser. The folder lives in the address ("?path="), so
// the browser's back button walks folders.
import { get, del, downloadUrl } from '../api.js';
import { fmtBytes, fmtTime, fmtFull, iso, offsiteState } from '../format.js';
import { h, icon, toast, button, confirmDialog, busy, badge, emptyState, skeleton, pageTitle, segmented, secret, timer } from '../ui.js';
import { verifyArchive, isRestorable, restoreArchive, archiveIcon } from '../archive.js';

const collator = new Intl.Collator('zh-CN', { numeric: true });
let knownRoot = '';

const normPath = (p) => (!p || p === '.' ? '' : String(p).replace(/^\/+|\/+$/g, ''));

const time = (e) => Date.parse(e.modTime) || 0;
const SORTS = {
  name: (a, b) => collator.compare(a.name, b.name),
  time: (a, b) => time(b) - time(a) || collator.compare(a.name, b.name),
  size: (a, b) => (b.size || 0) - (a.size || 0) || collator.compare(a.name, b.name),
};

// Folders first, then the chosen order.
export function sortEntries(entries, by) {
  const cmp = SORTS[by] || SORTS.name;
  return [...entries].sort((a, b) => (a.isDir === b.isDir ? cmp(a, b) : a.isDir ? -1 : 1));
}

// Where the archive's copy in each offsite target stands; a failure's reason
// is in its title.
export function offsiteBadges(copies) {
  if (!Array.isArray(copies) || !copies.length) return null;
  return h('div', { class: 'chips offsite-badges' }, copies.map((c) => {
    const st = offsiteState(c.state);
    const el = badge(`${c.targetName || `#${c.targetId}`} · ${st.label}`, st.tone, st.icon);
    el.dataset.state = c.state;
    const title = c.state === 'failed' ? `上传失败：${c.error || '原因不明'}`
      : c.state === 'uploading' && c.bytes > 0 ? `已传 ${fmtBytes(c.bytes)}`
        : c.state === 'done' ? c.key : '';
    if (title) el.title = title;
    return el;
  }));
}

// Without the event stream, copies on their way are looked at this often.
const OFFSITE_POLL_MS = 5000;
const moving = (e) => (e.offsite || []).some((c) => c.state === 'pending' || c.state === 'uploading');

export async function render(container, ctx, params) {
  let path = normPath(params.get('path'));
  let entries = [];
  let usage = null;
  let query = '';
  let sortBy = 'name';
  let gone = false;

  const goto = (p) => ctx.navigate(p ? `/files?path=${encodeURIComponent(p)}` : '/files');

  const search = h('input', {
    class: 'input search', type: 'search', placeholder: '在当前目录里找…', 'aria-label': '在当前目录里找',
    oninput: () => { query = search.value.trim().toLowerCase(); draw(); },
  });
  const sort = segmented([{ value: 'name', label: '按名称' }, { value: 'time', label: '按时间' }, { value: 'size', label: '按大小' }],
    sortBy, (v) => { sortBy = v; draw(); }, { label: '排序' });
  const refreshBtn = button('', { icon: 'refresh', title: '刷新', 'aria-label': '刷新', onclick: () => load() });
  const crumbs = h('nav', { class: 'crumbs', 'aria-label': '当前位置' });
  const countLine = h('p', { class: 'count-line' });
  const list = h('div', { class: 'list' }, [skeleton(6, 52)]);

  container.append(
    pageTitle('备份文件', '已经存到本机的备份包。网站是 tar.gz，数据库是 mysqldump 导出的 sql.gz，可以下载，也可以直接恢复到服务器上。', [
      h('a', { class: 'btn', href: '#/offsite' }, [icon('cloud', { size: 17 }), '异地副本']),
    ]),
    h('div', { class: 'toolbar' }, [search, sort, refreshBtn]),
    h('section', { class: 'card' }, [crumbs, countLine, list]),
  );

  function drawCrumbs() {
    const parts = path ? path.split('/') : [];
    const items = [h('button', { class: 'crumb', type: 'button', onclick: () => goto('') }, [icon('folder', { size: 15 }), '备份目录'])];
    parts.forEach((seg, i) => {
      const to = parts.slice(0, i + 1).join('/');
      items.push(h('span', { class: 'crumb-sep', 'aria-hidden': 'true', text: '/' }),
        h('button', { class: 'crumb', type: 'button', 'aria-current': i === parts.length - 1 ? 'location' : null, onclick: () => goto(to) }, seg));
    });
    const root = knownRoot || (ctx.state.settings && ctx.state.settings.destRoot) || '';
    crumbs.replaceChildren(h('div', { class: 'crumb-list' }, items));
    if (root) crumbs.append(secret(root, { mono: true, className: 'crumb-root' }));
  }

  async function load() {
    try {
      const [res, ov] = await Promise.all([
        get(`/api/files?path=${encodeURIComponent(path)}`),
        path ? null : get('/api/overview').catch(() => null),
      ]);
      if (gone) return;
      path = normPath(res.path);
      entries = Array.isArray(res.entries) ? res.entries : [];
      if (ov) {
        usage = ov.usage || null;
        knownRoot = ov.destRoot || knownRoot;
      }
      draw();
    } catch (e) {
      if (gone) return;
      entries = [];
      drawCrumbs();
      countLine.textContent = '';
      list.replaceChildren(emptyState({ icon: 'alert', title: '这个目录打不开', text: e.message, actions: [button('回到备份目录', { onclick: () => goto('') })] }));
    }
  }

  async function remove(entry, btn) {
    const yes = entry.isDir
      ? await confirmDialog(`删除文件夹「${iso(entry.name)}」？`, '里面的全部备份会一起删掉，删了就找不回来了。\n运行记录不受影响。', '删除', '取消', true)
      : await confirmDialog(`删除「${iso(entry.name)}」？`, '删了就找不回来了。\n运行记录不受影响。', '删除', '取消', true);
    if (!yes) return;
    await busy(btn, '删除中', async () => {
      try {
        await del(`/api/files?path=${encodeURIComponent(entry.path)}`);
        toast('已删除', 'ok');
        load();
      } catch (e) {
        toast(e.message, 'error');
      }
    });
  }

  function delBtn(entry, title) {
    return button('删除', { icon: 'trash', size: 'sm', variant: 'danger-ghost', title, onclick: (e) => remove(entry, e.currentTarget) });
  }

  function folderRow(entry) {
    const used = !path && usage && Array.isArray(usage.top) ? usage.top.find((u) => u.name === entry.name) : null;
    const open = () => goto(entry.path);
    return h('div', { class: 'list-row file-row' }, [
      h('button', { class: 'list-main file-open', type: 'button', onclick: open }, [
        h('span', { class: 'list-title tline' }, [icon('folder', { className: 'file-icon dir' }), h('span', { class: 'name', text: entry.name })]),
        h('span', { class: 'list-meta', text: used ? `${fmtBytes(used.bytes)} · ${used.files} 个文件` : '文件夹' }),
      ]),
      h('div', { class: 'list-side row' }, [delBtn(entry, '删除这个文件夹和里面的全部备份')]),
    ]);
  }

  function fileRow(entry) {
    return h('div', { class: 'list-row file-row' }, [
      h('div', { class: 'list-main' }, [
        h('div', { class: 'list-title tline' }, [icon(archiveIcon(entry.name), { className: 'file-icon' }), h('span', { class: 'name', text: entry.name })]),
        h('div', { class: 'list-meta' }, [
          h('span', { text: fmtBytes(entry.size) }), h('span', { title: fmtFull(entry.modTime), text: fmtTime(entry.modTime) }),
        ]),
        offsiteBadges(entry.offsite),
      ]),
      h('div', { class: 'list-side row' }, [
        h('a', { class: 'btn sm', href: downloadUrl(entry.path), download: entry.name }, [icon('download', { size: 15 }), '下载']),
        button('校验', { icon: 'shield', size: 'sm', onclick: (e) => busy(e.currentTarget, '校验中', () => verifyArchive(entry.path, `「${iso(entry.name)}」`)) }),
        isRestorable(entry.name) ? button('恢复', { icon: 'restore', size: 'sm', title: '把这个备份放回服务器', onclick: () => restoreArchive(ctx, entry.path) }) : null,
        delBtn(entry),
      ]),
    ]);
  }

  function draw() {
    drawCrumbs();
    const shown = sortEntries(query ? entries.filter((e) => e.name.toLowerCase().includes(query)) : entries, sortBy);
    const dirs = shown.filter((e) => e.isDir).length;
    countLine.textContent = `${dirs} 个文件夹，${shown.length - dirs} 个文件${query ? `（共 ${entries.length} 项）` : ''}`;
    if (!entries.length) {
      list.replaceChildren(path
        ? emptyState({ icon: 'folder', title: '这个目录是空的', text: '任务往这里写过备份之后才会出现文件。' })
        : emptyState({
          icon: 'folder', title: '还没有备份文件', text: '任务跑过之后，这里会出现按服务器和任务分好的备份包。',
          actions: [h('a', { class: 'btn', href: '#/jobs', text: '去任务页运行' })],
        }));
      return;
    }
    if (!shown.length) {
      list.replaceChildren(emptyState({ icon: 'search', title: '没有匹配的文件' }));
      return;
    }
    list.replaceChildren(...shown.map((e) => (e.isDir ? folderRow(e) : fileRow(e))));
  }

  const offs = [
    ctx.on('runs', () => load()),
    ctx.on('offsite', () => load()),
    timer(() => { if (!ctx.live.connected && !document.hidden && entries.some(moving)) load(); }, OFFSITE_POLL_MS),
  ];
  load();
  return {
    cleanup() {
      gone = true;
      offs.forEach((off) => off());
    },
  };
}
