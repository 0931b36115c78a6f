// Backup jobs: the list with live progress, and the job form with the remote
// pickers and the schedule editor.
import { get, post, put, del } from '../api.js';
import { fmtFull, pad, relTime, scheduleText, retentionText, itemsText, iso, excludeLines, WEEKDAYS } from '../format.js';
import {
  h, icon, toast, button, openDrawer, confirmDialog, busy, badge, dot, emptyState, skeleton, pageTitle,
  field, input, textarea, select, switchControl, num, str, maskSecrets, listen, timer, serial, liveLine,
} from '../ui.js';

const LAST = { success: '上次成功', partial: '上次部分成功', failed: '上次失败', canceled: '上次取消' };
const DRILL_EVERY = [
  { value: 'backup', label: '每次备份成功后' },
  { value: 'week', label: '每周一次' },
];

// The job's last restore drill in one line: how many objects passed, the
// first failure, when. Null when the job has none.
function drillSummary(job) {
  const all = Object.entries(job.lastDrill || {});
  if (!job.drillServerId && !all.length) return null;
  if (!all.length) return { tone: 'mute', text: '还没演练过', title: '' };
  const failed = all.filter(([, d]) => d.status !== 'ok');
  const newest = all.map(([, d]) => d.at).sort().pop();
  const what = ([key, d]) => `${key.split('/').slice(1).join('/')}：${d.status === 'ok'
    ? (d.tables !== undefined ? `${d.tables} 张表，${d.rows} 行` : `${d.files} 个文件`)
    : d.message}`;
  return failed.length
    ? { tone: 'danger', text: `演练失败 ${relTime(newest)}`, title: failed.map(what).join('\n') }
    : { tone: 'ok', text: `演练通过 ${relTime(newest)}`, title: all.map(what).join('\n') };
}
const DB_TYPES = [
  { value: 'mysql', label: 'MySQL / MariaDB' },
  { value: 'postgres', label: 'PostgreSQL' },
  { value: 'mongodb', label: 'MongoDB' },
  { value: 'sqlite', label: 'SQLite' },
];

// The database type key for a type a server lists ("MariaDB", "pgsql", …).
export function dbTypeKey(type) {
  const t = String(type || '').toLowerCase();
  if (t.includes('maria') || t.includes('mysql')) return 'mysql';
  if (t.includes('postgres') || t.includes('pgsql')) return 'postgres';
  if (t.includes('mongo')) return 'mongodb';
  if (t.includes('sqlite')) return 'sqlite';
  return '';
}

const lastSegment = (p) => p.replace(/\/+$/, '').split('/').pop();

// A manually typed site: an absolute path names the site by its last folder.
export function manualSite(text) {
  const v = text.trim();
  if (!v) return null;
  if (v.startsWith('/')) {
    const name = lastSegment(v);
    return name ? { name, path: v } : null;
  }
  return { name: v, path: '' };
}

// A manually typed database; for SQLite the text is the file's path.
export function manualDb(text, dbType) {
  const v = text.trim();
  if (!v) return null;
  if (dbType === 'sqlite') {
    const name = lastSegment(v);
    return name ? { name, path: v, dbType } : null;
  }
  return { name: v, path: '', dbType };
}

// `selected` maps names to what the user or the stored job gave; `listed`
// maps names to what the server lists.
function buildTargets(selSites, selDbs, listedSites, listedDbs) {
  const out = [];
  for (const [name, v] of selSites) {
    const listed = listedSites.get(name);
    out.push({ kind: 'site', name, path: v.path || (listed && listed.path) || '' });
  }
  for (const [name, v] of selDbs) {
    const listed = listedDbs.get(name);
    out.push({ kind: 'database', name, dbType: v.dbType || (listed ? dbTypeKey(listed.type) : ''), path: v.path || '' });
  }
  return out;
}

function matchJob(job, q) {
  if (!q) return true;
  return [job.name, ...(job.sites || []), ...(job.databases || [])].some((t) => String(t).toLowerCase().includes(q));
}

export async function render(container, ctx, params) {
  let gone = false;
  let query = '';
  let drawnRunning = '';
  let rowsLive = new Map(); // jobId -> its live line

  const search = input({
    class: 'search', type: 'search', placeholder: '搜索任务或对象…', 'aria-label': '搜索任务或对象',
    oninput: () => { query = search.value.trim().toLowerCase(); draw(); },
  });
  const countLine = h('p', { class: 'count-line' });
  const list = h('div', { class: 'list' }, [skeleton(4, 92)]);
  container.append(
    pageTitle('任务', '每个任务对应一台服务器上要备份的一组网站或数据库。', [
      button('新建任务', { icon: 'plus', variant: 'primary', onclick: () => openForm(null) }),
    ]),
    h('div', { class: 'toolbar' }, [search]),
    countLine,
    h('section', { class: 'card' }, [list]),
  );

  const jobs = () => ctx.state.jobs || [];
  const servers = () => ctx.state.servers || [];
  const liveFor = (job) => (ctx.live.runs || []).find((l) => l.jobId === job.id) || null;
  const isRunning = (job) => !!job.running || !!liveFor(job);
  const runningKey = () => jobs().filter(isRunning).map((j) => j.id).join(',');

  const load = serial(async () => {
    if (gone) return;
    try {
      await Promise.all([ctx.loadJobs(), ctx.loadServers(), ctx.loadTargets().catch(() => {})]);
      if (!gone) draw();
    } catch (e) {
      if (!gone && !list.querySelector('.list-row')) list.replaceChildren(emptyState({ icon: 'alert', title: '没有加载出来', text: e.message }));
    }
  });

  function jobRow(job) {
    const sv = servers().find((s) => s.id === job.serverId);
    const running = isRunning(job);
    const live = liveFor(job);
    const sites = job.sites || [];
    const dbs = job.databases || [];
    const rest = Math.max(0, sites.length - 4) + Math.max(0, dbs.length - 3);
    const last = job.lastRunAt
      ? h('span', { class: job.lastStatus === 'failed' ? 'text-danger' : job.lastStatus === 'partial' ? 'text-warn' : '', title: fmtFull(job.lastRunAt) },
        `${LAST[job.lastStatus] || '上次'} ${relTime(job.lastRunAt)}`)
      : h('span', { text: '还没跑过' });
    const line = running ? liveLine(live) : null;
    if (line) rowsLive.set(job.id, line);
    const drill = drillSummary(job);
    const toggle = switchControl(job.enabled, (on) => setEnabled(job, on, toggle), running, { name: `enabled-${job.id}` });
    toggle.input.setAttribute('aria-label', `启用「${iso(job.name)}」`);
    return h('div', { class: 'list-row job-row' }, [
      h('div', { class: 'list-main' }, [
        h('div', { class: 'list-title tline' }, [
          dot(running ? 'run' : job.enabled ? 'ok' : 'mute'),
          h('span', { class: 'name', text: job.name }),
          running ? badge('进行中', 'run') : null,
          !running && !job.enabled ? badge('已停用', 'mute') : null,
          !running && job.lastStatus === 'failed' ? badge(LAST.failed, 'danger') : null,
          !running && job.lastStatus === 'partial' ? badge(LAST.partial, 'warn') : null,
          drill && drill.tone === 'danger' ? badge('演练失败', 'danger') : null,
        ]),
        h('div', { class: 'list-meta' }, [
          sv ? h('span', { title: sv.host, text: sv.name }) : h('span', { class: 'text-danger', text: '服务器已删除' }),
          h('span', { text: itemsText(job) }),
          h('span', { text: scheduleText(job) }),
          h('span', { text: retentionText(job) }),
          last,
          job.nextRunAt ? h('span', { title: fmtFull(job.nextRunAt), text: `下次 ${relTime(job.nextRunAt)}` }) : null,
          drill ? h('span', { class: drill.tone === 'danger' ? 'text-danger' : '', title: drill.title || null, text: drill.text }) : null,
          offsiteMark(job),
        ]),
        sites.length || dbs.length
          ? h('div', { class: 'chips' }, [
            sites.slice(0, 4).map((n) => h('span', { class: 'chip', title: n }, [icon('globe', { size: 13 }), h('span', { class: 'chip-text', text: n })])),
            dbs.slice(0, 3).map((n) => h('span', { class: 'chip', title: n }, [icon('database', { size: 13 }), h('span', { class: 'chip-text', text: n })])),
            rest ? h('span', { class: 'chip', text: `+${rest}` }) : null,
          ])
          : null,
        line,
      ]),
      h('div', { class: 'list-side row job-actions' }, [
        toggle,
        running
          ? button('停止', { icon: 'stop', size: 'sm', variant: 'danger', onclick: () => ctx.cancelJob(job.id) })
          : button('立即备份', {
            icon: 'play', size: 'sm', variant: 'primary', disabled: !sv, title: sv ? null : '服务器已删除，无法运行',
            onclick: (e) => busy(e.currentTarget, '正在启动', () => ctx.runJob(job.id)),
          }),
        job.drillServerId
          ? button('演练', { icon: 'shield', size: 'sm', title: '现在把最新的备份恢复到演练服务器上验证一遍', onclick: (e) => busy(e.currentTarget, '正在启动', () => drillNow(job)) })
          : null,
        button('编辑', { icon: 'edit', size: 'sm', onclick: () => openForm(job) }),
        button('记录', { icon: 'clock', size: 'sm', onclick: () => ctx.navigate(`/runs?job=${job.id}`) }),
        button('复制', { icon: 'copy', size: 'sm', onclick: (e) => clone(job, e.currentTarget) }),
        button('删除', { icon: 'trash', size: 'sm', variant: 'danger-ghost', onclick: () => remove(job) }),
      ]),
    ]);
  }

  // The job's offsite copies in one line: how many targets, named in the title.
  function offsiteMark(job) {
    const ids = job.offsiteTargetIds || [];
    if (!ids.length) return null;
    const names = ids.map((id) => (ctx.state.targets.find((t) => t.id === id) || { name: `#${id}` }).name);
    const keep = job.offsiteKeep > 0 ? `，保留 ${job.offsiteKeep} 份` : '';
    return h('span', { class: 'offsite-mark', title: `异地副本：${names.join('、')}${keep}` }, [icon('cloud', { size: 14 }), `异地 ${ids.length} 处`]);
  }

  function draw() {
    const all = jobs();
    const shown = all.filter((j) => matchJob(j, query));
    const enabled = all.filter((j) => j.enabled).length;
    rowsLive = new Map();
    drawnRunning = runningKey();
    countLine.textContent = all.length
      ? `共 ${all.length} 个任务，${enabled} 个已启用${query ? `，当前显示 ${shown.length} 个` : ''}`
      : '';
    if (!all.length) {
      list.replaceChildren(servers().length
        ? emptyState({
          icon: 'tasks', title: '还没有备份任务', text: '新建一个任务，选择要备份的网站和数据库。',
          actions: [button('新建任务', { icon: 'plus', variant: 'primary', onclick: () => openForm(null) })],
        })
        : emptyState({
          icon: 'tasks', title: '还没有备份任务', text: '先添加一台服务器，再来创建任务。',
          actions: [h('a', { class: 'btn primary', href: '#/servers?new=1' }, [icon('plus', { size: 17 }), '添加服务器'])],
        }));
      return;
    }
    if (!shown.length) {
      list.replaceChildren(emptyState({ icon: 'search', title: '没有匹配的任务', text: '换个关键词试试。' }));
      return;
    }
    list.replaceChildren(...shown.map(jobRow));
  }

  // Progress moves bars in place; only a change in which jobs run redraws.
  function onLive() {
    if (runningKey() !== drawnRunning) {
      draw();
      return;
    }
    for (const job of jobs()) {
      const line = rowsLive.get(job.id);
      if (line) line.set(liveFor(job));
    }
  }

  async function setEnabled(job, on, toggle) {
    try {
      await post(`/api/jobs/${job.id}/enabled`, { enabled: on });
      toast(on ? `已启用「${iso(job.name)}」` : `已停用「${iso(job.name)}」`, 'ok');
      job.enabled = on;
      draw();
    } catch (e) {
      toast(e.message, 'error');
      toggle.set(job.enabled);
      draw();
    }
  }

  async function drillNow(job) {
    try {
      const res = await post(`/api/jobs/${job.id}/drill`);
      toast('已开始恢复演练', 'ok');
      if (res && res.runId) ctx.openRun(res.runId);
    } catch (e) {
      toast(e.message, 'error');
    }
  }

  async function clone(job, btn) {
    await busy(btn, '复制中', async () => {
      try {
        const res = await post(`/api/jobs/${job.id}/clone`);
        toast('已复制，新任务默认是停用的，改好名字和对象后记得启用', 'ok');
        await load();
        const copy = jobs().find((j) => j.id === (res && res.id));
        if (copy && !gone) openForm(copy);
      } catch (e) {
        toast(e.message, 'error');
      }
    });
  }

  async function remove(job) {
    if (!(await confirmDialog(`删除任务「${iso(job.name)}」？`, '它的运行记录会一并删除。\n已经备份到本机的文件不受影响。', '删除', '取消', true))) return;
    try {
      await del(`/api/jobs/${job.id}`);
      toast('已删除', 'ok');
      load();
    } catch (e) {
      toast(e.message, 'error');
    }
  }

  function openForm(job) {
    const isNew = !job;
    const sel = { sites: new Map(), dbs: new Map() };
    for (const t of (job && job.targets) || []) {
      if (t.kind === 'database') sel.dbs.set(t.name, { path: t.path || '', dbType: t.dbType || '' });
      else sel.sites.set(t.name, { path: t.path || '' });
    }
    let listed = { sites: new Map(), dbs: new Map() };
    let host = null;
    let listState = ''; // '', 'loading', 'failed', 'none'
    let remoteToken = 0;

    // Server choice.
    const svList = servers();
    const svLabel = (s) => (maskSecrets() ? s.name : `${iso(s.name)}（${iso(s.host)}）`);
    const initialServer = job ? job.serverId : svList.length === 1 ? svList[0].id : '';
    const svSelect = select({ name: 'serverId', value: String(initialServer || ''), onchange: () => serverChanged() }, [
      { value: '', label: '选择服务器…', disabled: true },
      ...svList.map((s) => ({ value: String(s.id), label: svLabel(s) })),
    ]);
    if (job && !svList.some((s) => s.id === job.serverId)) svSelect.value = '';
    const reread = button('重新读取', { icon: 'refresh', size: 'sm', onclick: () => loadRemote() });
    const stateLine = h('p', { class: 'small muted picker-state', role: 'status' });

    // Pickers.
    const siteBox = h('div', { class: 'pick-list' });
    const dbBox = h('div', { class: 'pick-list' });
    const siteHead = h('span', { class: 'muted small' });
    const dbHead = h('span', { class: 'muted small' });
    const siteAll = button('全选', { size: 'sm', variant: 'quiet', onclick: () => { for (const s of listed.sites.keys()) if (!sel.sites.has(s)) sel.sites.set(s, { path: '' }); paintPickers(); } });
    const siteNone = button('清空', { size: 'sm', variant: 'quiet', onclick: () => { sel.sites.clear(); paintPickers(); } });
    const dbAll = button('全选', { size: 'sm', variant: 'quiet', onclick: () => { for (const d of listed.dbs.keys()) if (!sel.dbs.has(d)) sel.dbs.set(d, { path: '', dbType: '' }); paintPickers(); } });
    const dbNone = button('清空', { size: 'sm', variant: 'quiet', onclick: () => { sel.dbs.clear(); paintPickers(); } });
    const siteIn = input({ placeholder: '网站目录名或绝对路径', 'aria-label': '手动添加网站', onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); addSite(); } } });
    const dbIn = input({ placeholder: '数据库名，SQLite 填文件绝对路径', 'aria-label': '手动添加数据库', onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); addDb(); } } });
    const dbTypeSel = select({ 'aria-label': '数据库类型', value: 'mysql' }, DB_TYPES);
    const pickers = h('div', { class: 'grid-2 pickers' }, [
      h('div', { class: 'picker' }, [
        h('div', { class: 'row picker-head' }, [icon('globe', { size: 16 }), h('strong', { text: '网站' }), siteHead, h('span', { class: 'spacer' }), siteAll, siteNone]),
        siteBox,
        h('div', { class: 'row picker-add' }, [siteIn, button('', { icon: 'plus', size: 'sm', 'aria-label': '添加网站', onclick: () => addSite() })]),
      ]),
      h('div', { class: 'picker' }, [
        h('div', { class: 'row picker-head' }, [icon('database', { size: 16 }), h('strong', { text: '数据库' }), dbHead, h('span', { class: 'spacer' }), dbAll, dbNone]),
        dbBox,
        h('div', { class: 'row picker-add' }, [dbIn, dbTypeSel, button('', { icon: 'plus', size: 'sm', 'aria-label': '添加数据库', onclick: () => addDb() })]),
      ]),
    ]);

    function addSite() {
      const v = manualSite(siteIn.value);
      if (!v) return;
      sel.sites.set(v.name, { path: v.path });
      siteIn.value = '';
      paintPickers();
    }
    function addDb() {
      const v = manualDb(dbIn.value, dbTypeSel.value);
      if (!v) return;
      sel.dbs.set(v.name, { path: v.path, dbType: v.dbType });
      dbIn.value = '';
      paintPickers();
    }

    function pickRow(name, sub, checked, missing, onToggle) {
      return h('label', { class: ['pick-row', missing && 'missing'] }, [
        h('input', { type: 'checkbox', checked, disabled: listState === 'loading', onchange: (e) => onToggle(e.target.checked) }),
        h('span', { class: 'pick-text' }, [
          h('span', { class: 'name', text: name }),
          sub ? h('span', { class: 'muted small mono', text: sub }) : null,
        ]),
        missing ? badge('列表里没有', 'warn') : null,
      ]);
    }

    function paintList(box, head, listedMap, selMap, subOf, fresh) {
      // Chosen names the server no longer lists come first, where they are seen.
      const names = [...selMap.keys()].filter((n) => !listedMap.has(n)).concat([...listedMap.keys()]);
      head.textContent = `共 ${listedMap.size} 个`;
      box.replaceChildren(...names.map((n) => {
        const missing = !listedMap.has(n) && listState !== 'loading';
        return pickRow(n, subOf(n), selMap.has(n), missing, (on) => {
          if (on) selMap.set(n, fresh());
          else selMap.delete(n);
          paintState();
        });
      }));
      if (!names.length) box.append(h('p', { class: 'muted small empty-line', text: '—' }));
    }

    function paintPickers() {
      const loading = listState === 'loading';
      for (const b of [siteAll, siteNone, dbAll, dbNone]) b.disabled = loading;
      paintList(siteBox, siteHead, listed.sites, sel.sites,
        (n) => (sel.sites.get(n) && sel.sites.get(n).path) || (listed.sites.get(n) && listed.sites.get(n).path) || '', () => ({ path: '' }));
      paintList(dbBox, dbHead, listed.dbs, sel.dbs, (n) => {
        const s = sel.dbs.get(n);
        const l = listed.dbs.get(n);
        if (s && s.path) return s.path;
        if (s && s.dbType) return (DB_TYPES.find((t) => t.value === s.dbType) || {}).label || s.dbType;
        return (l && l.type) || '';
      }, () => ({ path: '', dbType: '' }));
      paintState();
    }

    function paintState() {
      let text = '';
      if (host) {
        const parts = [host.system, (host.panels || []).join(' / '), host.arch].filter(Boolean);
        if (parts.length) text += `服务器：${parts.join(' · ')}。`;
      }
      text += `已选 ${sel.sites.size} 个网站、${sel.dbs.size} 个数据库。`;
      if (!sel.sites.size && !sel.dbs.size) text += ' 至少选一个才能保存。';
      if (listState === 'loading') text += ' 正在从服务器读取列表…';
      else if (listState === 'failed') text += ' 列表读取失败，可以在下面手动填写。';
      else if (listState === 'none') text += ' 这台服务器上没有找到网站或数据库，可以在下面手动填写。';
      stateLine.textContent = text;
    }

    async function loadRemote() {
      const id = svSelect.value;
      const token = ++remoteToken;
      listed = { sites: new Map(), dbs: new Map() };
      host = null;
      if (!id) {
        listState = '';
        paintPickers();
        return;
      }
      listState = 'loading';
      reread.disabled = true;
      paintPickers();
      try {
        const res = await get(`/api/servers/${id}/remote`);
        if (token !== remoteToken || drawer.closed) return;
        for (const s of res.sites || []) listed.sites.set(s.name, s);
        for (const d of res.databases || []) listed.dbs.set(d.name, d);
        host = res.host || null;
        listState = !listed.sites.size && !listed.dbs.size ? 'none' : '';
      } catch (e) {
        if (token !== remoteToken || drawer.closed) return;
        listState = 'failed';
      }
      reread.disabled = false;
      paintPickers();
    }

    function serverChanged() {
      if (isNew) {
        sel.sites.clear();
        sel.dbs.clear();
      }
      loadRemote();
    }

    // Schedule.
    const interval = (job && job.interval) || 'daily';
    const minutes = [];
    for (let m = 0; m < 60; m += 5) minutes.push(m);
    const ownMinute = job ? job.minute || 0 : 0;
    if (ownMinute % 5) minutes.push(ownMinute);
    minutes.sort((a, b) => a - b);
    const hours = Array.from({ length: 24 }, (_, i) => ({ value: i, label: pad(i) }));
    const freq = select({ name: 'interval', value: interval, onchange: () => syncSchedule() }, [
      { value: 'daily', label: '每天' }, { value: 'hourly', label: '每小时' }, { value: 'weekly', label: '每周' },
      { value: 'monthly', label: '每月' }, { value: 'manual', label: '仅手动' },
    ]);
    const everyField = field('间隔', input({ name: 'every', type: 'number', min: 1, max: 100, value: String((job && job.every) || 1), oninput: () => syncSchedule() }),
      { hint: '1 表示每个单位都跑；2 表示隔一个跑一次。' });
    const hourField = field('小时', select({ name: 'hour', value: String(job ? job.hour : 3), onchange: () => syncSchedule() }, hours));
    const minuteField = field('分钟', select({ name: 'minute', value: String(ownMinute), onchange: () => syncSchedule() }, minutes.map((m) => ({ value: m, label: pad(m) }))));
    const weekField = field('星期', select({ name: 'weekday', value: String(job ? job.weekday : 1), onchange: () => syncSchedule() }, WEEKDAYS.map((d, i) => ({ value: i, label: d }))));
    const domField = field('每月几号', input({ name: 'dayOfMonth', type: 'number', min: 1, max: 31, value: String((job && job.dayOfMonth) || 1), oninput: () => syncSchedule() }),
      { hint: '填 31 时，没有 31 号的月份不会运行。' });
    const schedHint = h('p', { class: 'note tone-info small' });

    const keepDays = input({ name: 'keepDays', type: 'number', min: 0, max: 3650, placeholder: '0', value: job ? String(job.keepDays || 0) : '' });
    const excludes = textarea({ name: 'excludes', rows: 4, class: 'mono', spellcheck: 'false' });
    excludes.value = ((job && job.excludes) || []).join('\n');
    const enabled = switchControl(job ? job.enabled : true, null, false, { name: 'enabled' });
    const drillServer = select({ name: 'drillServerId', value: String((job && job.drillServerId) || 0), onchange: () => syncDrill() }, [
      { value: '0', label: '不演练' },
      ...svList.map((s) => ({ value: String(s.id), label: svLabel(s) })),
    ]);
    const drillEvery = select({ name: 'drillEvery', value: (job && job.drillEvery) || 'backup' }, DRILL_EVERY);
    const drillEveryField = field('演练频率', drillEvery);
    const drillHint = h('p', { class: 'note tone-info small' });
    function syncDrill() {
      const on = drillServer.value !== '0';
      drillEveryField.hidden = !on;
      drillHint.textContent = on
        ? '把每个对象最新的备份恢复到这台服务器上的临时数据库或临时目录，核对表数、行数或文件数，然后删掉。MySQL/MariaDB、PostgreSQL 和网站可以演练。'
        : '演练会定期证明备份真的能恢复。选一台有数据库的服务器（可以就是这台）即可开启。';
    }
    syncDrill();

    // Offsite copies: the targets to copy to and how many copies they keep.
    const offsiteSel = new Set((job && job.offsiteTargetIds) || []);
    const offsiteBox = h('div', { class: 'stack offsite-pick' });
    const offsiteKeep = input({ name: 'offsiteKeep', type: 'number', min: 0, max: 3650, inputmode: 'numeric', value: String((job && job.offsiteKeep) || 0) });
    const offsiteKeepField = field('异地保留份数', offsiteKeep, { hint: '每个对象在异地留最近这么多份。0 表示与本地的保留份数相同。' });
    let offsiteRead = ''; // '' while the targets are read, then 'ok' or why not
    function paintOffsite() {
      const targets = ctx.state.targets || [];
      const error = offsiteRead !== 'ok' && offsiteRead;
      offsiteKeepField.hidden = !targets.length;
      if (!offsiteRead && !targets.length) {
        offsiteBox.replaceChildren(h('p', { class: 'muted small', text: '正在读取异地存储…' }));
        return;
      }
      if (error && !targets.length) {
        offsiteBox.replaceChildren(h('p', { class: 'note tone-danger small', text: `异地存储列表没有读出来：${error}` }));
        return;
      }
      if (!targets.length) {
        offsiteBox.replaceChildren(h('p', { class: 'note small' }, [
          '还没有异地存储。先到',
          h('a', { href: '#/settings', onclick: () => drawer.close() }, '设置'),
          '里添加一个 S3 兼容的对象存储，这里就能选了。',
        ]));
        return;
      }
      offsiteBox.replaceChildren(h('div', { class: 'pick-list' }, targets.map((t) =>
        h('label', { class: 'pick-row' }, [
          h('input', {
            type: 'checkbox', name: 'offsiteTargetIds', value: String(t.id), checked: offsiteSel.has(t.id),
            onchange: (e) => (e.target.checked ? offsiteSel.add(t.id) : offsiteSel.delete(t.id)),
          }),
          h('span', { class: 'pick-text' }, [
            h('span', { class: 'name', text: t.name }),
            h('span', { class: 'muted small mono', text: t.prefix ? `${t.bucket}/${t.prefix}` : t.bucket }),
          ]),
        ]))));
    }

    const form = h('form', { class: 'stack job-form', novalidate: true, onsubmit: (e) => e.preventDefault() }, [
      h('div', { class: 'form-grid' }, [
        field('任务名称', input({ name: 'name', maxlength: 80, autocomplete: 'off', value: (job && job.name) || '' }), { required: true, className: 'span-2' }),
        field('服务器', h('div', { class: 'row nowrap server-pick' }, [svSelect, reread]), { required: true, className: 'span-2' }),
      ]),
      stateLine,
      pickers,
      h('h3', { class: 'sub-head', text: '计划' }),
      h('div', { class: 'form-grid' }, [field('频率', freq), everyField, hourField, minuteField, weekField, domField]),
      schedHint,
      h('h3', { class: 'sub-head', text: '保留与其它' }),
      h('div', { class: 'form-grid' }, [
        field('保留份数', input({ name: 'keepCount', type: 'number', min: 0, max: 3650, value: String(job ? job.keepCount || 0 : 7) }),
          { hint: '每个对象留最近这么多份，超出的最旧的删掉。0 表示不限。' }),
        field('保留天数', keepDays, { hint: '超过这么多天的备份删掉。0 表示不限。' }),
        field('排除规则（每行一条）', excludes,
          { hint: '网站里不想要的文件或目录，写法与 tar 的 --exclude 相同，例如 *.log 或 cache/。最多 50 条，不能以 - 开头。', className: 'span-2' }),
        field('失败后隔几分钟重试', input({ name: 'retryMinutes', type: 'number', min: 0, max: 1440, value: String(job ? job.retryMinutes || 0 : 30) }), { hint: '0 表示不重试。' }),
        field('存放到子目录', input({ name: 'destSubdir', maxlength: 80, placeholder: '留空则用任务名', value: (job && job.destSubdir) || '' }),
          { hint: '备份目录 / 服务器 / 这里的名字。' }),
        field('启用这个任务', enabled, { hint: '停用后不按计划运行，也不会被「全部备份」带上。', className: 'span-2' }),
      ]),
      h('h3', { class: 'sub-head', text: '恢复演练' }),
      h('div', { class: 'form-grid' }, [field('演练服务器', drillServer), drillEveryField]),
      drillHint,
      h('h3', { class: 'sub-head', text: '异地副本' }),
      offsiteBox,
      h('div', { class: 'form-grid' }, [offsiteKeepField]),
    ]);

    function scheduleOf() {
      return {
        interval: freq.value,
        every: Math.max(1, num(form, 'every', 1)),
        hour: num(form, 'hour', 3),
        minute: num(form, 'minute', 0),
        weekday: num(form, 'weekday', 1),
        dayOfMonth: num(form, 'dayOfMonth', 1) || 1,
      };
    }
    function syncSchedule() {
      const iv = freq.value;
      everyField.hidden = !['hourly', 'daily', 'weekly'].includes(iv);
      hourField.hidden = iv === 'manual' || iv === 'hourly';
      minuteField.hidden = iv === 'manual';
      weekField.hidden = iv !== 'weekly';
      domField.hidden = iv !== 'monthly';
      schedHint.textContent = iv === 'manual' ? '只在点「立即备份」时运行。' : `按现在的设置：${scheduleText(scheduleOf())}。`;
    }
    syncSchedule();

    const saveBtn = button(isNew ? '创建任务' : '保存', { icon: 'check', variant: 'primary', onclick: () => save() });
    const drawer = openDrawer({
      title: isNew ? '新建任务' : '编辑任务',
      subtitle: isNew ? '选好服务器后，会自动读出它上面的网站与数据库' : job.name,
      content: form,
      actions: [button('取消', { onclick: () => drawer.close() }), saveBtn],
      wide: true,
      onClose: () => offMask(),
    });
    const offMask = listen(window, 'zq:mask', () => {
      for (const opt of svSelect.options) {
        const s = svList.find((x) => String(x.id) === opt.value);
        if (s) opt.textContent = svLabel(s);
      }
    });

    if (isNew) {
      get('/api/settings').then((st) => {
        if (drawer.closed || !st) return;
        if (!excludes.value.trim() && Array.isArray(st.defaultExcludes)) excludes.value = st.defaultExcludes.join('\n');
        if (keepDays.value === '' && st.retainDays) keepDays.value = String(st.retainDays);
      }).catch(() => {});
    }
    paintPickers();
    if (svSelect.value) loadRemote();
    paintOffsite();
    ctx.loadTargets().then(() => (offsiteRead = 'ok'), (e) => (offsiteRead = e.message || '读取失败')).then(() => {
      if (!drawer.closed) paintOffsite();
    });

    async function save() {
      const body = {
        serverId: Number(svSelect.value) || 0,
        name: str(form, 'name'),
        targets: buildTargets(sel.sites, sel.dbs, listed.sites, listed.dbs),
        ...scheduleOf(),
        keepCount: num(form, 'keepCount'),
        keepDays: num(form, 'keepDays'),
        excludes: excludeLines(excludes.value),
        destSubdir: str(form, 'destSubdir'),
        retryMinutes: num(form, 'retryMinutes'),
        enabled: enabled.checked,
        drillServerId: Number(drillServer.value) || 0,
        drillEvery: Number(drillServer.value) ? drillEvery.value : '',
        // A target deleted since the job was saved is dropped; unread, the
        // list cannot tell, and the job keeps what it had.
        offsiteTargetIds: offsiteRead === 'ok' ? ctx.state.targets.filter((t) => offsiteSel.has(t.id)).map((t) => t.id) : [...offsiteSel],
        offsiteKeep: num(form, 'offsiteKeep'),
      };
      const problem = !body.name ? '请填写任务名称' : !body.serverId ? '请选择服务器' : !body.targets.length ? '至少选择一个网站或数据库' : '';
      if (problem) {
        toast(problem, 'error');
        return;
      }
      await busy(saveBtn, '保存中', async () => {
        try {
          if (isNew) await post('/api/jobs', body);
          else await put(`/api/jobs/${job.id}`, body);
          toast(isNew ? '任务已创建' : '已保存', 'ok');
          drawer.close();
          load();
        } catch (e) {
          toast(e.message, 'error');
        }
      });
    }
  }

  const offs = [
    ctx.on('jobs', () => load()),
    ctx.on('servers', () => load()),
    ctx.on('live', onLive),
    timer(() => { if (!ctx.live.connected) load(); }, 10000),
  ];
  if (ctx.state.jobs && ctx.state.jobs.length) draw();
  const loaded = load();
  if (params.get('new') === '1') {
    history.replaceState(null, '', '#/jobs');
    // The form lists the servers, which the shell does not load at start.
    loaded.then(() => { if (!gone) openForm(null); });
  }
  return {
    cleanup() {
      gone = true;
      offs.forEach((off) => off());
    },
  };
}
