// The restore dialog: puts an archive of the backup folder back on a server.
// The files page and the run drawer open it (through archive.js) with the
// archive's path relative to the backup folder.
//
// What the dialog says is the service's own preview of the request, asked
// again (debounced) after every change, and the start button waits for the
// answer that matches the choices shown: what the administrator confirms is
// what the service will do, not what the page guessed. A database "replace"
// also needs the database's name typed again.
//
// Exports: openRestore(ctx, relPath) -> the modal's handle.
import { post } from './api.js';
import { baseName, iso } from './format.js';
import { h, toast, openModal, field, input, select, segmented, button, busy, maskSecrets } from './ui.js';

// The start of the service's refusal for an archive no backup in the history
// made: then the dialog asks what the archive holds.
const UNKNOWN_ARCHIVE = '备份记录里没有这个文件';

// A dump named only ".sql.gz" could come from any of these.
const ENGINES = [
  { value: '', label: '请选择' },
  { value: 'mysql', label: 'MySQL' },
  { value: 'mariadb', label: 'MariaDB' },
  { value: 'postgres', label: 'PostgreSQL' },
];

const TYPING_MS = 350;
const CHOICE_MS = 120;

// What an archive's name says it holds; dbType "" when the name does not tell.
function kindByName(name) {
  if (name.endsWith('.tar.gz')) return { kind: 'site', dbType: '' };
  if (name.endsWith('.archive.gz')) return { kind: 'database', dbType: 'mongodb' };
  if (name.endsWith('.sqlite.gz')) return { kind: 'database', dbType: 'sqlite' };
  return { kind: 'database', dbType: '' };
}

const hasSSH = (s) => !!(s.hasPassword || s.hasKey);
const serverLabel = (s) => (maskSecrets() ? iso(s.name) : `${iso(s.name)}（${iso(s.host)}）`);

export function openRestore(ctx, relPath) {
  const file = baseName(relPath);
  const byName = kindByName(file);
  const st = {
    serverId: 0, // 0 asks for the server whose job made the archive
    original: 0, // that server, once a preview has named it
    mode: 'copy',
    edited: false, // the target was typed: it is sent; otherwise the service chooses
    unknown: false, // no backup made the archive: its kind (and engine) are asked
    kind: byName.kind,
    engine: '',
  };
  let preview = null; // the answer for the choices shown, or null
  let pending = true; // a change not yet answered
  let seq = 0;
  let timerId = 0;
  let confirmWanted = '';
  let serversRead = (ctx.state.servers || []).length > 0;

  const kindSeg = segmented(
    [{ value: 'site', label: '网站' }, { value: 'database', label: '数据库' }],
    st.kind,
    (v) => {
      st.kind = v;
      syncKind();
      ask(CHOICE_MS);
    },
    { label: '备份内容' },
  );
  const kindField = field('这个文件是', kindSeg, { hint: '备份记录里没有这个文件，请说明它是网站还是数据库的备份。' });
  const engineSel = select({ onchange: () => { st.engine = engineSel.value; ask(CHOICE_MS); } }, ENGINES);
  const engineField = field('数据库类型', engineSel, { hint: '从文件名看不出是哪种数据库。' });
  const serverSel = select({ onchange: () => { st.serverId = Number(serverSel.value) || 0; ask(CHOICE_MS); } }, []);
  const modeSeg = segmented(
    [{ value: 'copy', label: '恢复为副本' }, { value: 'replace', label: '覆盖原处' }],
    st.mode,
    (v) => {
      st.mode = v;
      ask(CHOICE_MS);
    },
    { label: '恢复方式' },
  );
  const targetIn = input({
    class: 'mono',
    autocomplete: 'off',
    spellcheck: 'false',
    oninput: () => {
      // Emptied, the target is the service's choice again.
      st.edited = targetIn.value.trim() !== '';
      ask(TYPING_MS);
    },
  });
  const targetField = field('目标', targetIn, { hint: ' ' });
  const summary = h('p', { class: 'note restore-summary', role: 'status' }, '正在确认要做什么…');
  const ownerNote = h('p', { class: 'note tone-warn', hidden: true });
  const confirmIn = input({ autocomplete: 'off', spellcheck: 'false', class: 'mono', oninput: () => paintStart() });
  const confirmField = field('再输入一遍确认', confirmIn, { hint: ' ' });
  confirmField.hidden = true;

  const startBtn = button('开始恢复', { icon: 'restore', variant: 'primary', disabled: true, onclick: () => start() });
  const form = h('form', { class: 'stack restore-form', novalidate: true, onsubmit: (e) => e.preventDefault() }, [
    kindField,
    engineField,
    field('恢复到服务器', serverSel),
    field('恢复方式', modeSeg),
    targetField,
    summary,
    ownerNote,
    confirmField,
  ]);
  const dialog = openModal({
    title: '恢复备份',
    subtitle: iso(file),
    content: form,
    actions: [button('取消', { onclick: () => dialog.close() }), startBtn],
    className: 'restore-dialog',
    initialFocus: serverSel,
    onClose: () => clearTimeout(timerId),
  });

  const setText = (el, sel, text) => {
    el.querySelector(sel).textContent = text;
  };

  function syncKind() {
    kindField.hidden = !st.unknown;
    engineField.hidden = !(st.unknown && st.kind === 'database' && !byName.dbType);
    paintTarget();
  }

  function paintTarget() {
    const kind = preview ? preview.kind : st.kind;
    const sqlite = (preview ? preview.dbType : byName.dbType) === 'sqlite';
    const replace = st.mode === 'replace';
    let label;
    let hint;
    if (kind === 'site') {
      label = '网站目录';
      hint = replace ? '服务器上的绝对路径；现有的目录会先改名留着。' : '服务器上的绝对路径；解压到它旁边带时间的新目录里。';
    } else if (sqlite) {
      label = '数据库文件';
      hint = '服务器上 SQLite 数据库文件的绝对路径。';
    } else {
      label = '数据库名';
      hint = replace ? '要覆盖的数据库。' : '恢复成的新数据库，可以改名。';
    }
    setText(targetField, '.field-label', label);
    setText(targetField, '.hint', hint);
  }

  function fillServers() {
    const list = ctx.state.servers || [];
    const ordered = [...list.filter((s) => s.id === st.original), ...list.filter((s) => s.id !== st.original)];
    const options = [];
    if (!st.serverId) options.push(h('option', { value: '' }, list.length ? '请选择服务器' : serversRead ? '还没有服务器' : '正在读取服务器…'));
    for (const s of ordered) {
      const note = s.id === st.original ? ' · 原服务器' : hasSSH(s) ? '' : ' · 没有 SSH 登录';
      options.push(h('option', { value: String(s.id), disabled: !hasSSH(s) }, `${serverLabel(s)}${note}`));
    }
    serverSel.replaceChildren(...options);
    serverSel.value = st.serverId ? String(st.serverId) : '';
  }

  function paintStart() {
    const replace = st.mode === 'replace';
    const need = preview && preview.confirm;
    if (!startBtn.dataset.busy) {
      startBtn.classList.toggle('danger', replace);
      startBtn.classList.toggle('primary', !replace);
      startBtn.lastChild.textContent = replace ? '覆盖恢复' : '开始恢复';
      startBtn.disabled = pending || !preview || (need && confirmIn.value.trim() !== preview.confirm);
    }
  }

  // `p` the preview, or `text` in its place (a refusal, or a choice to make).
  function show(p, text = '', tone = 'danger') {
    preview = p;
    // A replace changes what is there now: its sentence reads as a warning.
    summary.className = `note restore-summary tone-${p ? (p.mode === 'replace' ? 'warn' : 'info') : tone}`;
    summary.textContent = p ? p.summary : text;
    ownerNote.hidden = !(p && p.ownerNote);
    ownerNote.textContent = (p && p.ownerNote) || '';
    const want = (p && p.confirm) || '';
    // A name typed for one target never stands for another.
    if (want !== confirmWanted) confirmIn.value = '';
    confirmWanted = want;
    confirmField.hidden = !want;
    if (want) {
      const sqlite = p.dbType === 'sqlite';
      setText(confirmField, '.field-label', sqlite ? '再输入一遍文件路径确认' : '再输入一遍数据库名确认');
      setText(confirmField, '.hint', `覆盖会替换现有数据：请输入 ${want}`);
    }
    paintTarget();
    paintStart();
  }

  function ask(delay) {
    pending = true;
    summary.classList.add('stale');
    paintStart();
    clearTimeout(timerId);
    timerId = setTimeout(refresh, delay);
  }

  function request() {
    return {
      path: relPath,
      serverId: st.serverId,
      mode: st.mode,
      target: st.edited ? targetIn.value.trim() : '',
      kind: st.unknown ? st.kind : '',
      engine: st.unknown && st.kind === 'database' && !byName.dbType ? st.engine : '',
    };
  }

  async function refresh() {
    const mine = ++seq;
    const req = request();
    if (st.unknown && st.kind === 'database' && !byName.dbType && !st.engine) {
      pending = false;
      show(null, '请选择数据库类型。', 'info');
      return;
    }
    try {
      const p = await post('/api/restore/preview', req);
      if (mine !== seq || dialog.closed) return;
      pending = false;
      if (!req.serverId && p.serverId) {
        st.original = p.serverId;
        st.serverId = p.serverId;
        fillServers();
      }
      if (!st.edited) targetIn.value = p.target || '';
      show(p);
    } catch (e) {
      if (mine !== seq || dialog.closed) return;
      if (!st.unknown && e.status === 400 && String(e.message).startsWith(UNKNOWN_ARCHIVE)) {
        // Asked again at once with the kind the name suggests; the choice shows.
        st.unknown = true;
        syncKind();
        refresh();
        return;
      }
      pending = false;
      show(null, e.message);
    }
  }

  async function start() {
    if (!preview || pending) return;
    const req = {
      ...request(),
      serverId: preview.serverId,
      target: preview.target,
      confirm: preview.confirm ? confirmIn.value.trim() : '',
      // The names the preview showed are the ones made.
      stamp: preview.stamp,
    };
    await busy(startBtn, '正在启动', async () => {
      try {
        const res = await post('/api/restore', req);
        dialog.close();
        toast('已开始恢复', 'ok');
        ctx.emit('runs');
        if (res && res.runId) ctx.openRun(res.runId);
      } catch (e) {
        toast(e.message, 'error');
      }
    });
    if (!dialog.closed) paintStart();
  }

  syncKind();
  fillServers();
  ctx
    .loadServers()
    .then(() => {
      serversRead = true;
      if (!dialog.closed) fillServers();
    })
    .catch(() => {});
  refresh();
  return dialog;
}
