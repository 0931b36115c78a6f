// The run drawer, opened from any page through the shell's ctx.openRun(runId),
// which calls openRun(ctx, runId). Only one is open at a time. While the run
// goes on it refreshes every second; rows are patched in place, so a run with
// a hundred objects costs only the rows that changed.
import { get, post, downloadUrl } from '../api.js';
import { fmtBytes, fmtClock, fmtDuration, fmtFull, runDuration, runStatus, itemStatus, triggerText } from '../format.js';
import { h, icon, toast, button, openDrawer, confirmDialog, busy, badge, dot, bar } from '../ui.js';

const MAX_LINES = 800;

// A user value set inside a longer text: right-to-left text or a stray
// direction mark in it must not reorder the text around it.
const BIDI = /[\u0590-\u08ff\u200e\u200f\u202a-\u202e\u2066-\u2069\ufb1d-\ufdff\ufe70-\ufefc]/;
export const iso = (text) => (BIDI.test(text) ? `\u2068${text}\u2069` : String(text));
let current = null;

const LEVEL_CLASS = { error: 'err', warn: 'warn', ok: 'ok' };

// The verify action shared with the files page; `prefix` names the file.
export async function verifyArchive(relPath, prefix = '') {
  try {
    const res = await post(`/api/files/verify?path=${encodeURIComponent(relPath)}`);
    if (res && res.ok) {
      toast(`${prefix}校验通过：文件完好，共 ${res.entries} 个条目，用时 ${(res.durationMs / 1000).toFixed(1)} 秒`, 'ok', { timeout: 6000 });
    } else {
      toast(`${prefix}校验没通过：${(res && res.message) || ''}`, 'error', { timeout: 9000 });
    }
  } catch (e) {
    toast(e.message, 'error');
  }
}

function parentOf(rel) {
  const i = rel.lastIndexOf('/');
  return i < 0 ? '' : rel.slice(0, i);
}

const lists = new WeakMap();

// Keeps `box` showing one element per item, in order, rebuilding only the
// items whose signature changed (every item when `sig` is null) and leaving
// the rest of the DOM alone, focus included. `update(item, el)`, when given,
// refreshes the cheap parts (a byte count) of an element that is kept.
export function patchList(box, items, key, sig, build, update) {
  let recs = lists.get(box);
  if (!recs) lists.set(box, (recs = new Map()));
  const seen = new Set();
  let prev = null;
  for (const it of items) {
    const k = key(it);
    if (seen.has(k)) continue;
    seen.add(k);
    const s = sig ? sig(it) : null;
    let rec = recs.get(k);
    if (!rec || !sig || rec.sig !== s) {
      const el = build(it, k);
      if (rec && rec.el !== el) rec.el.replaceWith(el);
      recs.set(k, (rec = { el, sig: s }));
    } else if (update) {
      update(it, rec.el);
    }
    const want = prev ? prev.nextSibling : box.firstChild;
    if (want !== rec.el) box.insertBefore(rec.el, want);
    prev = rec.el;
  }
  for (const [k, rec] of recs) {
    if (!seen.has(k)) {
      rec.el.remove();
      recs.delete(k);
    }
  }
  if (!prev) box.replaceChildren();
  else while (prev.nextSibling) prev.nextSibling.remove();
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
  let lastSeq = 0;
  let totalLines = 0;
  let footState = '';

  const summary = h('div', { class: 'summary-grid' });
  const message = h('div', { class: 'note prewrap', hidden: true });
  const progress = h('div', { class: 'stack live-line', hidden: true });
  const progressBar = bar(0, {});
  const progressText = h('span', { class: 'muted small' });
  progress.append(progressBar, progressText);
  const itemsCount = h('span', { class: 'muted small' });
  const itemsList = h('div', { class: 'list item-list' });
  const logCount = h('span', { class: 'muted small', text: '0 行' });
  const logBox = h('div', { class: 'log', tabindex: '0', role: 'log', 'aria-label': '日志' });
  const body = h('div', { class: 'stack run-detail' }, [
    summary, message, progress,
    h('section', { class: 'stack' }, [h('div', { class: 'row' }, [h('h3', { class: 'sub-head', text: '每个对象' }), itemsCount]), itemsList]),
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

  function liveFor(detail) {
    return detail.live || (ctx.live.runs || []).find((l) => l.runId === runId) || null;
  }

  function cell(label, value) {
    return h('div', { class: 'summary-cell' }, [h('div', { class: 'muted small', text: label }), h('div', { class: 'summary-value' }, value)]);
  }

  function paintSummary(live) {
    const running = run.status === 'running';
    const st = runStatus(run.status);
    const ok = running && live ? live.done - live.failed : run.okCount || 0;
    const failed = running && live ? live.failed : run.failCount || 0;
    summary.replaceChildren(
      cell('状态', badge(st.label, st.tone)),
      cell('触发方式', triggerText(run.trigger)),
      cell('开始时间', fmtFull(run.startedAt)),
      cell('结束时间', run.finishedAt ? fmtFull(run.finishedAt) : running ? '还在进行' : '—'),
      cell('用时', fmtDuration(runDuration(run))),
      cell('已传输', fmtBytes(running && live ? live.bytes : run.bytes)),
      cell('成功', `${ok} 个`),
      cell('失败', h('span', { class: failed > 0 ? 'text-danger' : '', text: `${failed} 个` })),
    );
    const tone = { failed: 'danger', partial: 'warn', canceled: 'warn', success: 'ok' }[run.status] || 'info';
    message.hidden = !run.message;
    message.className = `note prewrap tone-${tone}`;
    message.textContent = run.message || '';
    progress.hidden = !(running && live);
    if (running && live) {
      progressBar.set(live.total ? (live.done / live.total) * 100 : 0);
      progressText.textContent = `${live.done} / ${live.total} 个对象完成${live.failed ? `，${live.failed} 个失败` : ''}`;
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
    const state = running ? 'running' : run && run.jobName ? 'again' : 'done';
    if (state === footState) return;
    footState = state;
    const btns = [closeBtn()];
    if (running) {
      btns.unshift(button('停止这次备份', {
        icon: 'stop', variant: 'danger',
        onclick: async () => {
          if (await confirmDialog('停止这次备份？', '正在传输的对象会被丢弃，已经传完的不受影响。', '停止', '取消', true)) ctx.cancelJob(run.jobId);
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

  async function refresh() {
    if (inFlight || closed) return;
    inFlight = true;
    try {
      const detail = await get(`/api/runs/${runId}`);
      if (closed) return;
      run = detail.run;
      drawer.setTitle(run.jobName ? `运行明细 · ${iso(run.jobName)}` : '运行明细', `#${run.id}${run.serverName ? ` · ${iso(run.serverName)}` : ''}`);
      const live = run.status === 'running' ? liveFor(detail) : null;
      paintSummary(live);
      paintItems(mergeItems(detail.items, live));
      const logs = await get(`/api/runs/${runId}/logs?after=${lastSeq}`);
      if (closed) return;
      appendLogs((logs && logs.lines) || []);
      if (run.status !== 'running' && stopTimer) {
        stopTimer();
        stopTimer = null;
      }
      paintFooter();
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
