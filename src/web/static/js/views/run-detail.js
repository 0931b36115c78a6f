// The run drawer, opened from any page through the shell's ctx.openRun(runId),
// which calls openRun(ctx, runId). Only one is open at a time. While the run
// goes on it refreshes every second; rows are patched in place, so a run with
// a hundred objects costs only the rows that changed.
import { get, downloadUrl } from '../api.js';
import { fmtBytes, fmtClock, fmtDuration, fmtFull, iso, pct, runDuration, runStatus, itemStatus, triggerText, runKind, runName, isBackup } from '../format.js';
import { h, icon, toast, button, openDrawer, confirmDialog, busy, badge, dot, bar, patchList } from '../ui.js';
import { verifyArchive, isRestorable, restoreArchive } from '../archive.js';

const MAX_LINES = 800;

let current = null;

const LEVEL_CLASS = { error: 'err', warn: 'warn', ok: 'ok' };

function parentOf(rel) {
  const i = rel.lastIndexOf('/');
  return i < 0 ? '' : rel.slice(0, i);
}

function itemKey(it) {
  return `${it.kind}/${it.name}`;
}

// Live values win over the stored item of the same key; without a live list
// the stored items show as they are.
function mergeItems(stored, live) {
  if (!live || !Array.isArray(live.items) || !live.items.length) return stored || [];
  const byKey = new Map((stored || []).map((it) => [itemKey(it), it]));
  const out = live.items.map((li) => {
    const key = itemKey(li);
    const base = byKey.get(key);
    byKey.delete(key);
    return { ...base, ...li };
  });
  return out.concat([...byKey.values()]);
}

export function openRun(ctx, runId) {
  if (current) current.close();
  let closed = false;
  let inFlight = false;
  let stopTimer = null;
  let run = null;
  let items = []; // the stored objects, as the detail last gave them
  let live = null; // the newest live record of the run
  let lastSeq = 0;
  let totalLines = 0;
  let footState = '';

  const summary = h('div', { class: 'summary-grid' });
  const subject = h('div', { class: 'summary-cell subject', hidden: true });
  const message = h('div', { class: 'note prewrap', hidden: true });
  const progress = h('div', { class: 'stack', hidden: true });
  const progressBar = bar(0, {});
  const progressText = h('span', { class: 'muted small' });
  progress.append(progressBar, progressText);
  const itemsCount = h('span', { class: 'muted small' });
  const itemsList = h('div', { class: 'list item-list' });
  const logCount = h('span', { class: 'muted small', text: '0 行' });
  const logBox = h('div', { class: 'log', tabindex: '0', role: 'log', 'aria-label': '日志' });
  const itemsSection = h('section', { class: 'stack' }, [h('div', { class: 'row' }, [h('h3', { class: 'sub-head', text: '每个对象' }), itemsCount]), itemsList]);
  const body = h('div', { class: 'stack run-detail' }, [
    summary, subject, message, progress,
    itemsSection,
    h('section', { class: 'stack' }, [h('div', { class: 'row' }, [h('h3', { class: 'sub-head', text: '日志' }), logCount]), logBox]),
  ]);

  const drawer = openDrawer({
    title: '运行明细',
    subtitle: `#${runId}`,
    content: body,
    wide: true,
    onClose: () => {
      closed = true;
      if (stopTimer) stopTimer();
      if (current === handle) current = null;
    },
  });
  const handle = { close: () => drawer.close() };
  current = handle;

  const closeBtn = () => button('关闭', { onclick: () => drawer.close() });

  const streamed = () => (ctx.live.runs || []).find((l) => l.runId === runId) || null;

  function cell(label, value) {
    return h('div', { class: 'summary-cell' }, [h('div', { class: 'muted small', text: label }), h('div', { class: 'summary-value' }, value)]);
  }

  function paintSummary() {
    const running = run.status === 'running';
    const now = running ? live : null;
    const st = runStatus(run.status);
    const ok = now ? now.done - now.failed : run.okCount || 0;
    const failed = now ? now.failed : run.failCount || 0;
    const kind = runKind(run.kind);
    summary.replaceChildren(
      cell('状态', badge(st.label, st.tone)),
      cell('类型', `${kind.label} · ${triggerText(run.trigger)}`),
      cell('开始时间', fmtFull(run.startedAt)),
      cell('结束时间', run.finishedAt ? fmtFull(run.finishedAt) : running ? '还在进行' : '—'),
      cell('用时', fmtDuration(runDuration(run))),
      cell('已传输', fmtBytes(now ? now.bytes : run.bytes)),
      cell('成功', `${ok} 个`),
      cell('失败', h('span', { class: failed > 0 ? 'text-danger' : '', text: `${failed} 个` })),
    );
    const tone = { failed: 'danger', partial: 'warn', canceled: 'warn', success: 'ok' }[run.status] || 'info';
    message.hidden = !run.message;
    message.className = `note prewrap tone-${tone}`;
    message.textContent = run.message || '';
    // A restore names the archive it puts back (its server is in the title),
    // a fetch the copy it brings home.
    subject.hidden = !run.subject;
    if (run.subject) {
      subject.replaceChildren(
        h('div', { class: 'muted small', text: run.kind === 'fetch' ? '取回的副本' : '恢复的备份文件' }),
        h('div', { class: 'summary-value mono', text: run.subject }),
      );
    }
    progress.hidden = !now;
    if (now && now.totalBytes > 0) {
      // A restore or a fetch moves one archive: its progress is bytes, step by step.
      progressBar.set(pct(now.bytes || 0, now.totalBytes) || 0);
      progressText.textContent = `${now.phase ? `${now.phase} · ` : ''}${fmtBytes(now.bytes || 0)} / ${fmtBytes(now.totalBytes)}`;
    } else if (now) {
      progressBar.set(pct(now.done, now.total) || 0);
      progressText.textContent = `${now.phase ? `${now.phase} · ` : ''}${now.done} / ${now.total} 个对象完成${now.failed ? `，${now.failed} 个失败` : ''}`;
    }
  }

  function itemRow(it) {
    const st = it.status;
    const ist = itemStatus(st);
    const moving = st === 'queued' || st === 'running';
    const size = h('span', { class: 'muted small item-bytes', text: fmtBytes(it.bytes) });
    const actions = [];
    if (it.relPath) {
      actions.push(
        h('a', { class: 'btn sm', href: downloadUrl(it.relPath), download: '' }, [icon('download', { size: 15 }), '下载']),
        button('校验', { icon: 'shield', size: 'sm', onclick: (e) => busy(e.currentTarget, '校验中', () => verifyArchive(it.relPath)) }),
        isRestorable(it.relPath) ? button('恢复', { icon: 'restore', size: 'sm', onclick: () => restoreArchive(ctx, it.relPath) }) : null,
        button('目录', {
          icon: 'folder', size: 'sm',
          onclick: () => { drawer.close(); ctx.navigate(`/files?path=${encodeURIComponent(parentOf(it.relPath))}`); },
        }),
      );
    } else if (it.fileGone) {
      actions.push(h('span', { class: 'muted small', text: '文件已清理' }));
    }
    return [
      h('div', { class: 'list-main' }, [
        h('div', { class: 'list-title tline' }, [
          dot(ist.tone),
          icon(it.kind === 'database' ? 'database' : 'globe', { size: 16 }),
          h('span', { class: 'name', text: it.name }),
          badge(ist.label, ist.tone),
          moving ? size : null,
        ]),
        it.error ? h('div', { class: 'small prewrap text-danger', text: it.error }) : null,
        h('div', { class: 'row item-actions' }, [
          it.durationMs ? h('span', { class: 'muted small', text: fmtDuration(it.durationMs) }) : null,
          ...actions,
        ]),
      ]),
      moving ? null : h('div', { class: 'list-side' }, size),
    ];
  }

  function paintItems(items) {
    // A restore keeps no objects once it has ended: its summary says it all.
    itemsSection.hidden = !items.length && !isBackup(run);
    itemsCount.textContent = `${items.length} 个对象`;
    if (!items.length) {
      itemsList.replaceChildren(h('div', { class: 'muted small empty-line', text: '还没有对象。' }));
      return;
    }
    patchList(itemsList, items, itemKey,
      (it) => [it.status, it.error, it.durationMs, it.relPath, it.fileGone].join('\u0000'),
      (it) => h('div', { class: 'list-row' }, itemRow(it)),
      (it, el) => {
        const size = el.querySelector('.item-bytes');
        const text = fmtBytes(it.bytes);
        if (size && size.textContent !== text) size.textContent = text;
      });
  }

  function appendLogs(lines) {
    if (!lines.length) return;
    const atBottom = logBox.scrollHeight - logBox.scrollTop - logBox.clientHeight <= 48;
    const frag = document.createDocumentFragment();
    for (const ln of lines) {
      frag.append(h('div', { class: ['log-line', LEVEL_CLASS[ln.level]] }, [
        h('span', { class: 't', text: fmtClock(ln.at) }),
        h('span', { class: 'm', text: ln.message }),
      ]));
      if (ln.seq > lastSeq) lastSeq = ln.seq;
    }
    totalLines += lines.length;
    logBox.append(frag);
    while (logBox.childElementCount > MAX_LINES) logBox.firstElementChild.remove();
    logCount.textContent = `${totalLines} 行`;
    if (atBottom) logBox.scrollTop = logBox.scrollHeight;
  }

  function paintFooter() {
    const running = run && run.status === 'running';
    const backup = isBackup(run);
    // Only a backup can run again: a restore is asked for anew from its archive.
    const state = running ? 'running' : backup && run && run.jobName ? 'again' : 'done';
    if (state === footState) return;
    footState = state;
    const btns = [closeBtn()];
    if (running && backup) {
      btns.unshift(button('停止这次备份', {
        icon: 'stop', variant: 'danger',
        onclick: async () => {
          if (await confirmDialog('停止这次备份？', '正在传输的对象会被丢弃，已经传完的不受影响。', '停止', '取消', true)) ctx.cancelJob(run.jobId);
        },
      }));
    } else if (running) {
      const kind = runKind(run.kind).label;
      const why = {
        restore: '服务器上正在执行的命令会被终止。覆盖网站时会把原来的目录改回去；覆盖数据库之前导出的那份留在备份目录里。',
        fetch: '下载会停下来，存储桶里的副本不受影响，之后可以再取回一次。',
      }[run.kind] || '服务器上正在执行的命令会被终止。';
      btns.unshift(button(`停止这次${kind}`, {
        icon: 'stop', variant: 'danger',
        onclick: async () => {
          if (await confirmDialog(`停止这次${kind}？`, why, '停止', '取消', true)) ctx.cancelRun(run.id);
        },
      }));
    } else if (state === 'again') {
      btns.unshift(button('再跑一次', {
        icon: 'play', variant: 'primary',
        onclick: () => { const jobId = run.jobId; drawer.close(); ctx.runJob(jobId); },
      }));
    }
    drawer.setActions(btns);
  }

  async function loadDetail() {
    const detail = await get(`/api/runs/${runId}`);
    run = detail.run;
    items = detail.items || [];
    live = detail.live || streamed();
  }

  function paint() {
    const name = runName(run);
    const kind = isBackup(run) ? '' : ` · ${runKind(run.kind).label}`;
    drawer.setTitle(name ? `运行明细 · ${iso(name)}` : '运行明细', `#${run.id}${kind}${run.serverName ? ` · ${iso(run.serverName)}` : ''}`);
    paintSummary();
    paintItems(mergeItems(items, run.status === 'running' ? live : null));
    paintFooter();
  }

  // The detail (every object with its file) is read at open and once more when
  // the run has ended. In between a tick reads only the new log lines, whose
  // answer carries the run, and the objects move with the live stream; while
  // the stream is down the detail is the only news of them, so each tick reads
  // it too.
  async function refresh() {
    if (inFlight || closed) return;
    inFlight = true;
    try {
      if (!run || !ctx.live.connected) {
        await loadDetail();
        if (closed) return;
        paint();
      }
      const logs = await get(`/api/runs/${runId}/logs?after=${lastSeq}`);
      if (closed) return;
      appendLogs((logs && logs.lines) || []);
      const now = logs && logs.run;
      if (now && now.status) {
        if (run.status === 'running' && now.status !== 'running') await loadDetail();
        else run = now;
        if (closed) return;
      }
      if (ctx.live.connected) live = streamed() || live;
      paint();
      if (run.status !== 'running' && stopTimer) {
        stopTimer();
        stopTimer = null;
      }
    } catch (e) {
      if (closed) return;
      if (stopTimer) stopTimer();
      stopTimer = null;
      drawer.setContent(h('div', { class: 'note tone-danger' }, [h('strong', { text: '没有加载出来：' }), h('span', { text: e.message })]));
      footState = 'error';
      drawer.setActions([closeBtn()]);
    } finally {
      inFlight = false;
    }
  }

  drawer.setActions([closeBtn()]);
  const iv = setInterval(refresh, 1000);
  stopTimer = () => clearInterval(iv);
  refresh();
  return handle;
}
