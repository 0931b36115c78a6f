// The overview: figures, the runs going on now, recent runs, storage and the
// getting-started steps. Live progress repaints only the status line and the
// running card, patching rows in place.
import { get } from '../api.js';
import { fmtBytes, fmtDuration, fmtFull, pct, relTime, runDuration, runStatus, itemStatus, runKind, runName, isBackup, baseName } from '../format.js';
import { h, icon, toast, button, card, badge, dot, bar, emptyState, skeleton, kpi, pageTitle, secret, timer, serial, patchList, activate } from '../ui.js';

function statusLine(running, jobs, onlyBackups) {
  if (running > 0) return `有 ${running} 个${onlyBackups ? '备份任务' : '任务'}正在进行，下面能看到实时进度。`;
  return jobs > 0 ? '现在没有正在进行的备份，一切就绪。' : '还没有备份任务。先添加一台服务器，再创建任务。';
}

function ring(share) {
  const known = share !== null;
  return h('div', { class: 'ring', style: { '--p': known ? share : 0 } }, [
    h('div', { class: 'ring-label' }, [
      h('strong', { text: known ? `${share}%` : '—' }),
      h('span', { class: 'muted small', text: known ? '已用' : '磁盘信息不可用' }),
    ]),
  ]);
}

export async function render(container, ctx) {
  let data = null;
  let servers = [];
  let gone = false;

  const status = h('span', {});
  const runningBody = h('div', { class: 'running-list' });
  const recentBody = h('div', { class: 'list' });
  const kpis = h('div', { class: 'kpis' });
  const storageBody = h('div', { class: 'stack storage' });
  const guideBody = h('div', { class: 'stack guide' });
  const main = h('div', { class: 'page-grid' }, [
    h('div', { class: 'stack' }, [card({ title: '正在进行', icon: 'activity' }, runningBody), card({ title: '最近运行', sub: '最近 8 次', icon: 'clock' }, recentBody)]),
    h('div', { class: 'stack' }, [card({ title: '存储空间', icon: 'disk' }, storageBody), card({ title: '上手指南', icon: 'list' }, guideBody)]),
  ]);
  container.append(
    pageTitle('概览', status, [
      button('刷新', { icon: 'refresh', onclick: () => load(true) }),
      h('a', { class: 'btn', href: '#/jobs?new=1' }, [icon('plus', { size: 17 }), '新建任务']),
      h('a', { class: 'btn', href: '#/jobs' }, [icon('tasks', { size: 17 }), '管理任务']),
    ]),
    kpis,
    main,
  );
  kpis.append(skeleton(4, 96));

  function runningRuns() {
    const live = ctx.live.runs || [];
    if (ctx.live.connected && live.length) return live;
    return (data && data.running) || [];
  }

  function paintStatus() {
    status.textContent = statusLine(ctx.runningCount(), data ? data.jobs : (ctx.state.jobs || []).length, runningRuns().every(isBackup));
  }

  function chip(it) {
    const st = itemStatus(it.status);
    return h('span', { class: ['chip', `tone-${st.tone}`], title: it.error || it.name }, [
      icon(it.kind === 'database' ? 'database' : 'globe', { size: 14 }),
      h('span', { class: 'chip-text', text: it.name }),
      h('span', { class: 'chip-sub', text: it.status === 'running' ? fmtBytes(it.bytes) : st.label }),
    ]);
  }

  // One running run's block: built once, then `el.update(run)` on each repaint
  // patches its rows.
  function runBlock() {
    const name = h('strong', { class: 'name' });
    const kind = h('span', { class: 'badge tone-mute', hidden: true });
    const elapsed = h('span', { class: 'muted small' });
    const progressBar = bar(0, {});
    const count = h('span', { class: 'small' });
    const bytes = h('span', { class: 'muted small' });
    const chips = h('div', { class: 'chips' });
    let run = null;
    // Restores and drills have no job to stop them through.
    const stop = button('停止', { icon: 'stop', size: 'sm', onclick: () => (isBackup(run) ? ctx.cancelJob(run.jobId) : ctx.cancelRun(run.runId)) });
    const el = h('div', { class: 'stack running-run' }, [
      h('div', { class: 'row' }, [name, kind, badge('进行中', 'run'), elapsed, h('span', { class: 'spacer' }), stop]),
      progressBar,
      h('div', { class: 'row' }, [count, bytes]),
      chips,
    ]);
    el.update = (next) => {
      run = next;
      const total = Math.max(1, run.total || (run.items || []).length);
      const done = run.done || 0;
      const backup = isBackup(run);
      // A live restore or fetch is named by its archive, or else by its object.
      name.textContent = run.jobName || (run.subject ? baseName(run.subject) : '') || (!backup && run.items && run.items[0] ? run.items[0].name : '') || (backup ? '备份任务' : runKind(run.kind).label);
      kind.hidden = backup;
      if (!backup && kind.dataset.kind !== run.kind) {
        kind.dataset.kind = run.kind;
        kind.replaceChildren(icon(runKind(run.kind).icon, { size: 13 }), runKind(run.kind).label);
      }
      elapsed.textContent = `已用时 ${fmtDuration(runDuration(run))}`;
      if (run.totalBytes > 0) {
        progressBar.set(pct(run.bytes || 0, run.totalBytes));
        count.textContent = run.phase || `${pct(run.bytes || 0, run.totalBytes)}%`;
        bytes.textContent = `已传输 ${fmtBytes(run.bytes || 0)} / ${fmtBytes(run.totalBytes)}`;
      } else {
        progressBar.set(pct(done, total));
        count.textContent = `${run.phase ? `${run.phase} · ` : ''}${done} / ${total} 个对象完成`;
        bytes.textContent = `已传输 ${fmtBytes(run.bytes)}`;
      }
      patchList(chips, run.items || [], (it) => `${it.kind}/${it.name}`, (it) => `${it.status}\u0000${it.error || ''}`, chip, (it, el) => {
        if (it.status === 'running') el.lastChild.textContent = fmtBytes(it.bytes);
      });
    };
    return el;
  }

  function paintRunning() {
    const runs = runningRuns();
    if (!runs.length) {
      const jobs = data ? data.jobs : 0;
      runningBody.replaceChildren(jobs
        ? emptyState({
          icon: 'check-circle', title: '现在没有正在进行的备份', text: '到点会自动开始，也可以现在就跑一遍。',
          actions: [button('全部备份', { icon: 'zap', variant: 'primary', onclick: (e) => ctx.runAll(e.currentTarget) })],
        })
        : emptyState({ icon: 'check-circle', title: '现在没有正在进行的备份', text: '创建任务之后，这里会显示每个对象的实时进度。' }));
      return;
    }
    patchList(runningBody, runs, (r) => String(r.runId), null, (r, key, old) => {
      const el = old || runBlock();
      el.update(r);
      return el;
    });
  }

  function paintRecent() {
    const runs = (data && data.lastRuns) || [];
    if (!runs.length) {
      recentBody.replaceChildren(emptyState({ icon: 'clock', title: '还没有运行记录', text: '任务跑过之后，这里会列出每一次的结果。' }));
      return;
    }
    recentBody.replaceChildren(...runs.map((run) => {
      const st = runStatus(run.status);
      return activate(h('div', { class: 'list-row clickable' }, h('div', { class: 'list-main' }, [
        h('div', { class: 'list-title tline' }, [
          dot(st.tone),
          h('span', { class: 'name', text: runName(run, '任务') }),
          isBackup(run) ? null : badge(runKind(run.kind).label, runKind(run.kind).tone, runKind(run.kind).icon),
          badge(st.label, st.tone),
        ]),
        h('div', { class: 'list-meta' }, [
          h('span', { title: fmtFull(run.startedAt), text: relTime(run.startedAt) }),
          h('span', { text: fmtDuration(runDuration(run)) }),
          run.trigger === 'manual' ? h('span', { text: '手动触发' }) : null,
          h('span', { text: fmtBytes(run.bytes) }),
          h('span', { text: `${run.okCount || 0} 成功${run.failCount ? ` · ${run.failCount} 失败` : ''}` }),
        ]),
      ])), () => ctx.openRun(run.id));
    }));
  }

  function paintKpis() {
    const okServers = servers.filter((s) => s.status === 'ok').length;
    const st = data.stats || {};
    const finished = (st.successes || 0) + (st.partials || 0) + (st.failures || 0);
    const rate = pct(st.successes || 0, finished);
    kpis.replaceChildren(
      kpi({ label: '服务器', value: String(data.servers), sub: data.servers ? `${okServers} 台连接正常，共 ${data.servers} 台` : '还没有添加', iconName: 'server', tone: 'info' }),
      kpi({ label: '备份任务', value: data.jobs ? `${data.enabledJobs} / ${data.jobs}` : '0', sub: data.jobs ? '已启用 / 全部' : '还没有创建', iconName: 'tasks', tone: 'run' }),
      kpi({ label: '已备份', value: fmtBytes((data.usage && data.usage.bytes) || 0), sub: `${(data.usage && data.usage.files) || 0} 个备份文件`, iconName: 'drive', tone: 'ok' }),
      kpi({
        label: '成功率', value: rate === null ? '—' : `${rate}%`,
        sub: st.runs ? `累计 ${st.runs || 0} 次运行${st.failures ? `，${st.failures} 次失败` : ''}` : '还没有运行记录',
        iconName: 'check', tone: st.failures ? 'warn' : 'ok',
      }),
    );
  }

  function paintStorage() {
    const disk = data.disk || {};
    const total = disk.total || 0;
    const used = Math.max(0, total - (disk.free || 0));
    const usage = data.usage || {};
    const top = Array.isArray(usage.top) ? usage.top : [];
    const figure = (label, value) => h('div', { class: 'figure' }, [h('span', { class: 'muted small', text: label }), h('strong', { text: value })]);
    storageBody.replaceChildren(...[
      h('div', { class: 'row storage-head' }, [
        ring(total ? pct(used, total) : null),
        h('div', { class: 'figures' }, [figure('已用', fmtBytes(used)), figure('可用', fmtBytes(disk.free || 0)), figure('总容量', fmtBytes(total))]),
      ]),
      data.diskKnown === false ? h('p', { class: 'muted small', text: '读不到备份目录所在的磁盘空间。' }) : null,
      h('h3', { class: 'sub-head', text: '各台服务器占用' }),
      top.length
        ? h('div', { class: 'stack usage-list' }, top.map((e) => h('div', { class: 'usage-row' }, [
          h('div', { class: 'row usage-line' }, [
            h('span', { class: 'name', text: e.name }),
            h('span', { class: 'spacer' }),
            h('span', { class: 'muted small nowrap', text: `${fmtBytes(e.bytes)} · ${e.files} 个` }),
          ]),
          bar(pct(e.bytes, usage.bytes) || 0, { thin: true }),
        ])))
        : h('p', { class: 'muted small', text: '还没有备份文件。' }),
      h('div', { class: 'row dest-line' }, [
        icon('folder', { size: 16 }),
        secret(data.destRoot || '', { mono: true }),
        h('a', { class: 'btn sm', href: '#/files', text: '浏览' }),
      ]),
    ].filter(Boolean));
  }

  function paintGuide() {
    const st = data.stats || {};
    const steps = [
      { text: '设置备份存放目录', done: true, href: '#/settings', action: '查看' },
      { text: '添加一台服务器', done: data.servers > 0, href: '#/servers?new=1', action: '添加' },
      { text: '创建备份任务', done: data.jobs > 0, href: '#/jobs?new=1', action: '创建' },
      { text: '跑第一次备份', done: (st.runs || 0) > 0, href: '#/jobs', action: '运行' },
    ];
    const next = steps.find((s) => !s.done);
    guideBody.replaceChildren(
      h('ol', { class: 'steps' }, steps.map((s) => h('li', { class: ['step', s.done ? 'done' : 'todo'] }, [
        h('span', { class: ['step-mark', s.done ? 'tone-ok' : 'tone-mute'] }, [icon(s.done ? 'check' : 'more', { size: 14 })]),
        h('span', { class: 'step-text', text: s.text }),
        s.done ? h('span', { class: 'muted small', text: '已完成' }) : h('a', { class: 'btn sm', href: s.href, text: `去${s.action}` }),
      ]))),
      h('p', { class: 'muted small', text: next ? `下一步：${next.text}。` : '四步都完成了。之后可以在「任务」里调整计划，在「设置」里开启完成通知。' }),
      h('a', { class: 'small', href: '#/feedback' }, [icon('heart', { size: 14 }), ' 有问题或建议？去反馈']),
    );
  }

  const load = serial(async (manual) => {
    if (gone) return;
    try {
      const [ov, sv] = await Promise.all([get('/api/overview'), get('/api/servers')]);
      if (gone) return;
      data = ov || {};
      servers = Array.isArray(sv) ? sv : [];
      paintStatus();
      paintKpis();
      paintRunning();
      paintRecent();
      paintStorage();
      paintGuide();
    } catch (e) {
      if (gone) return;
      // Background reloads stay quiet; the next one tries again.
      if (!data) kpis.replaceChildren(emptyState({ icon: 'alert', title: '没有加载出来', text: e.message }));
      else if (manual) toast(e.message, 'error');
    }
  });

  const offs = [
    ...['runs', 'servers', 'overview', 'jobs'].map((n) => ctx.on(n, () => load())),
    ctx.on('live', () => { paintStatus(); if (data) paintRunning(); }),
    timer(() => { if (data) { paintRecent(); paintRunning(); } }, 30000),
    timer(() => { if (!ctx.live.connected) load(); }, 10000),
  ];
  paintStatus();
  load();
  return {
    cleanup() {
      gone = true;
      offs.forEach((off) => off());
    },
  };
}
