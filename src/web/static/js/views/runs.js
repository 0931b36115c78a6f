// The run history: filters, the list with live bars, clearing. Loads never
// overlap: a load asked for while one is in flight runs once when it ends.
import { get, post } from '../api.js';
import { fmtBytes, fmtDuration, fmtFull, fmtTime, relTime, runDuration, runStatus, triggerText, runKind, runName, isBackup } from '../format.js';
import { h, toast, button, confirmDialog, busy, badge, dot, emptyState, skeleton, pageTitle, select, timer, serial, activate, liveLine } from '../ui.js';

const PAGE = 50;
const MAX = 500;
const STATUSES = [
  ['', '全部'], ['running', '进行中'], ['success', '成功'], ['partial', '部分成功'], ['failed', '失败'], ['canceled', '已取消'],
];
const KINDS = [['', '全部类型'], ['backup', '备份'], ['restore', '恢复'], ['drill', '演练'], ['fetch', '取回']];

function liveOf(ctx, runId) {
  return (ctx.live.runs || []).find((l) => l.runId === runId) || null;
}

function runRowSide(run) {
  const fail = run.failCount || 0;
  return h('div', { class: 'list-side' }, [
    h('div', { class: 'small nowrap' }, [
      h('span', { class: 'text-ok', text: `${run.okCount || 0} 成功` }),
      ' · ',
      h('span', { class: fail > 0 ? 'text-danger' : 'muted', text: `${fail} 失败` }),
    ]),
    h('div', { class: 'muted small nowrap', text: fmtTime(run.finishedAt) }),
  ]);
}

export async function render(container, ctx, params) {
  let limit = PAGE;
  let status = '';
  let jobId = params.get('job') || '';
  let kind = KINDS.some(([k]) => k && k === params.get('kind')) ? params.get('kind') : '';
  let runs = [];
  let gone = false;
  let liveRows = []; // {run, elapsed, bytes, line}

  const statusSel = select({ class: 'search', 'aria-label': '状态', onchange: () => { status = statusSel.value; limit = PAGE; load(); } },
    STATUSES.map(([value, label]) => ({ value, label })));
  const kindSel = select({ class: 'search', 'aria-label': '类型', value: kind, onchange: () => { kind = kindSel.value; limit = PAGE; load(); } },
    KINDS.map(([value, label]) => ({ value, label })));
  const jobSel = select({ class: 'search', 'aria-label': '任务', onchange: () => { jobId = jobSel.value; limit = PAGE; load(); } }, []);
  const refreshBtn = button('刷新', { icon: 'refresh', onclick: () => load() });
  const clearBtn = button('清空记录', { icon: 'trash', disabled: true, onclick: () => clear() });
  const countLine = h('p', { class: 'count-line' });
  const list = h('div', { class: 'list' }, [skeleton(5, 64)]);
  const foot = h('div', { class: 'row muted small list-foot' });

  container.append(
    pageTitle('运行记录', '每次备份和恢复的开始时间、用时和结果。点开一条能看每个对象的情况和日志。', [refreshBtn, clearBtn]),
    h('div', { class: 'toolbar' }, [statusSel, kindSel, jobSel]),
    countLine,
    h('section', { class: 'card' }, [list, foot]),
  );

  function fillJobs(check) {
    const jobs = ctx.state.jobs || [];
    if (check && jobId && !jobs.some((j) => String(j.id) === String(jobId))) jobId = '';
    jobSel.replaceChildren(...[{ value: '', label: '全部任务' }, ...jobs.map((j) => ({ value: String(j.id), label: j.name }))]
      .map((o) => h('option', { value: o.value, text: o.label })));
    if (jobId && !jobSel.querySelector(`option[value="${CSS.escape(jobId)}"]`)) jobSel.append(h('option', { value: jobId, text: `#${jobId}` }));
    jobSel.value = jobId;
  }

  async function loadJobs() {
    try {
      await ctx.loadJobs();
    } catch (e) {
      /* the filter keeps its old list */
    }
    if (gone) return;
    const before = jobId;
    fillJobs(true);
    if (before !== jobId) load();
  }

  const load = serial(async () => {
    if (gone) return;
    try {
      const q = new URLSearchParams({ limit: String(limit) });
      if (jobId) q.set('jobId', jobId);
      if (status) q.set('status', status);
      if (kind) q.set('kind', kind);
      const res = await get(`/api/runs?${q}`);
      if (gone) return;
      runs = Array.isArray(res) ? res : [];
      draw();
    } catch (e) {
      if (gone) return;
      list.replaceChildren(emptyState({ icon: 'alert', title: '没有加载出来', text: e.message }));
    }
  });

  function row(run) {
    const st = runStatus(run.status);
    const running = run.status === 'running';
    const live = running ? liveOf(ctx, run.id) : null;
    const elapsed = h('span', { text: `${running ? '已用时 ' : '用时 '}${fmtDuration(runDuration(run))}` });
    const bytes = h('span', { text: fmtBytes(live ? live.bytes : run.bytes) });
    const head = [
      dot(st.tone),
      h('span', { class: 'name', text: runName(run, '已删除的任务') }),
      isBackup(run) ? null : badge(runKind(run.kind).label, runKind(run.kind).tone, runKind(run.kind).icon),
      badge(st.label, st.tone),
      h('span', { class: 'muted small', text: triggerText(run.trigger) }),
    ];
    const msg = run.status !== 'success' && run.message
      ? h('div', { class: ['small', 'ellipsis', run.status === 'failed' ? 'text-danger' : 'muted'], title: run.message, text: run.message })
      : null;
    const meta = h('div', { class: 'list-meta' }, [
      run.serverName ? h('span', { text: run.serverName }) : null,
      h('span', { title: fmtFull(run.startedAt), text: relTime(run.startedAt) }),
      elapsed,
      bytes,
    ]);
    const line = running ? liveLine(live) : null;
    if (line) liveRows.push({ run, elapsed, bytes, line });
    return activate(h('div', { class: 'list-row clickable run-row' }, [
      h('div', { class: 'list-main' }, [h('div', { class: 'list-title tline' }, head), msg, meta, line]),
      runRowSide(run),
    ]), () => ctx.openRun(run.id));
  }

  function draw() {
    liveRows = [];
    clearBtn.disabled = runs.length === 0;
    countLine.textContent = `显示最近 ${runs.length} 次运行`;
    if (!runs.length) {
      list.replaceChildren(status || jobId || kind
        ? emptyState({ icon: 'search', title: '没有符合条件的记录', text: '换个筛选条件试试。' })
        : emptyState({ icon: 'clock', title: '还没有运行记录', actions: [h('a', { class: 'btn', href: '#/jobs', text: '去任务页运行' })] }));
      foot.replaceChildren();
      return;
    }
    list.replaceChildren(...runs.map(row));
    if (runs.length >= limit && limit < MAX) {
      foot.replaceChildren(
        h('span', { text: '可能还有更早的记录' }),
        button('加载更早的记录', { size: 'sm', onclick: () => { limit = Math.min(MAX, limit + PAGE); load(); } }),
      );
    } else {
      foot.replaceChildren(h('span', { text: '已经显示全部记录' }));
    }
  }

  function tick() {
    for (const r of liveRows) r.elapsed.textContent = `已用时 ${fmtDuration(runDuration(r.run))}`;
  }

  function moveLive() {
    for (const r of liveRows) {
      const live = liveOf(ctx, r.run.id);
      if (!live) continue;
      r.line.set(live);
      r.bytes.textContent = fmtBytes(live.bytes);
    }
  }

  async function clear() {
    const yes = await confirmDialog('清空运行记录？', '已经结束的记录会全部删除，进行中的不受影响。\n备份文件本身不会被删除。', '清空', '取消', true);
    if (!yes) return;
    await busy(clearBtn, '正在清空', async () => {
      try {
        const res = await post('/api/runs/clear');
        toast(`已清空 ${(res && res.removed) || 0} 条记录`, 'ok');
        limit = PAGE;
        load();
      } catch (e) {
        toast(e.message, 'error');
      }
    });
  }

  const offs = [
    ctx.on('runs', () => load()),
    ctx.on('jobs', () => loadJobs()),
    ctx.on('live', moveLive),
    timer(tick, 1000),
    timer(() => { if (!runs.some((r) => r.status === 'running')) draw(); }, 60000),
  ];
  fillJobs();
  loadJobs();
  load();
  return {
    cleanup() {
      gone = true;
      offs.forEach((off) => off());
    },
  };
}
