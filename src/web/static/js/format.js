// Pure formatting functions: API values in, display text out. No DOM here.
//
// runStatus / itemStatus / serverStatus return {label, tone}; tone is one of
// "ok", "warn", "danger", "info", "run", "mute" (the CSS tone names).

export const pad = (n) => String(Math.trunc(Number(n) || 0)).padStart(2, '0');

const isNum = (n) => typeof n === 'number' && Number.isFinite(n);

export function fmtBytes(n, digits = 1) {
  if (!isNum(n)) return '—';
  if (Math.abs(n) < 1024) return `${Math.round(n)} B`;
  const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
  let v = n / 1024;
  let i = 0;
  while (Math.abs(v) >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${Math.abs(v) >= 100 ? Math.round(v) : v.toFixed(digits)} ${units[i]}`;
}

export function fmtDuration(ms) {
  if (!isNum(ms)) return '—';
  const s = Math.round(Math.max(0, ms) / 1000);
  if (s < 60) return `${s} 秒`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} 分 ${pad(s % 60)} 秒`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h} 小时 ${pad(m % 60)} 分`;
  return `${Math.floor(h / 24)} 天 ${h % 24} 小时`;
}

// An API time as a Date, or null for a missing or unreadable text or a year
// before 1971 (the zero time of the server reads as "never").
export function parseTime(text) {
  if (!text) return null;
  const d = new Date(text);
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 1971) return null;
  return d;
}

export function runDuration(run, now = Date.now()) {
  const start = parseTime(run && run.startedAt);
  if (!start) return 0;
  const finish = parseTime(run.finishedAt);
  const end = finish && run.status !== 'running' ? finish.getTime() : now;
  const ms = end - start.getTime();
  return ms > 0 ? ms : 0;
}

const ymd = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const hms = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;

export function fmtTime(text) {
  const d = parseTime(text);
  if (!d) return '—';
  const md = `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return d.getFullYear() === new Date().getFullYear() ? md : `${d.getFullYear()}-${md}`;
}

export function fmtFull(text) {
  const d = parseTime(text);
  return d ? `${ymd(d)} ${hms(d)}` : '—';
}

export function fmtClock(text) {
  const d = parseTime(text);
  return d ? hms(d) : '--:--:--';
}

export function relTime(text, now = Date.now()) {
  const d = parseTime(text);
  if (!d) return '从不';
  const diff = now - d.getTime();
  if (diff < 0) return fmtTime(text);
  if (diff < 45000) return '刚刚';
  if (diff < 3600000) return `${Math.max(1, Math.round(diff / 60000))} 分钟前`;
  if (diff < 86400000) return `${Math.round(diff / 3600000)} 小时前`;
  if (diff < 7 * 86400000) return `${Math.round(diff / 86400000)} 天前`;
  return fmtTime(text);
}

export function pct(part, total) {
  if (!total) return null;
  return Math.min(100, Math.round((part / total) * 100));
}

export const WEEKDAYS = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'];

export function scheduleText(job) {
  if (!job || job.interval === 'manual') return '仅手动执行';
  const every = job.every > 0 ? job.every : 1;
  const hm = `${pad(job.hour)}:${pad(job.minute)}`;
  switch (job.interval) {
    case 'hourly':
      return every === 1 ? `每小时第 ${pad(job.minute)} 分` : `每 ${every} 小时第 ${pad(job.minute)} 分`;
    case 'daily':
      return every === 1 ? `每天 ${hm}` : `每 ${every} 天 ${hm}`;
    case 'weekly': {
      const day = WEEKDAYS[job.weekday] || '周一';
      return every === 1 ? `${day} ${hm}` : `每 ${every} 周${day} ${hm}`;
    }
    case 'monthly':
      return `每月 ${job.dayOfMonth || 1} 日 ${hm}`;
    default:
      return '—';
  }
}

export function retentionText(job) {
  const parts = [];
  if (job && job.keepCount > 0) parts.push(`保留 ${job.keepCount} 份`);
  if (job && job.keepDays > 0) parts.push(`保留 ${job.keepDays} 天`);
  return parts.length ? parts.join('，') : '不自动清理';
}

export function itemsText(job) {
  const parts = [];
  const sites = (job && job.sites) || [];
  const dbs = (job && job.databases) || [];
  if (sites.length) parts.push(`${sites.length} 个网站`);
  if (dbs.length) parts.push(`${dbs.length} 个数据库`);
  return parts.length ? parts.join(' · ') : '未选择对象';
}

// A label table as a function: a value the table lacks shows as itself (or
// `unknown` when empty), in the neutral tone.
const lookup = (table, unknown) => (key) => table[key] || { label: key || unknown, tone: 'mute' };

export const runStatus = lookup(
  {
    running: { label: '进行中', tone: 'run' },
    success: { label: '成功', tone: 'ok' },
    partial: { label: '部分成功', tone: 'warn' },
    failed: { label: '失败', tone: 'danger' },
    canceled: { label: '已取消', tone: 'mute' },
  },
  '未知',
);

export const itemStatus = lookup(
  {
    queued: { label: '排队中', tone: 'mute' },
    running: { label: '传输中', tone: 'info' },
    ok: { label: '完成', tone: 'ok' },
    skipped: { label: '已跳过', tone: 'mute' },
    failed: { label: '失败', tone: 'danger' },
  },
  '—',
);

// Where an archive's copy in one offsite target stands.
export const offsiteState = lookup(
  {
    pending: { label: '等待上传', tone: 'mute', icon: 'clock' },
    uploading: { label: '上传中', tone: 'run', icon: 'cloud' },
    done: { label: '已上传', tone: 'ok', icon: 'check' },
    failed: { label: '上传失败', tone: 'danger', icon: 'alert' },
  },
  '—',
);

export function serverStatus(status) {
  if (status === 'ok') return { label: '连接正常', tone: 'ok' };
  if (status === 'error') return { label: '连接异常', tone: 'danger' };
  return { label: '未测试', tone: 'mute' };
}

export const triggerText = (trigger) => (trigger === 'manual' ? '手动' : '计划');

// A run's kind; runs recorded before kinds existed are backups.
// The badge tone stays neutral: the status badge beside it carries the colour.
const RUN_KINDS = {
  backup: { label: '备份', tone: 'mute', icon: 'drive' },
  restore: { label: '恢复', tone: 'mute', icon: 'restore' },
  drill: { label: '演练', tone: 'mute', icon: 'activity' },
  fetch: { label: '取回', tone: 'mute', icon: 'cloud' },
};
export const runKind = (kind) => RUN_KINDS[kind || 'backup'] || { label: kind, tone: 'mute', icon: 'info' };
export const isBackup = (run) => !run || !run.kind || run.kind === 'backup';

// The last element of a path.
export const baseName = (path) => String(path ?? '').slice(String(path ?? '').lastIndexOf('/') + 1);

// What a run is called in lists: a restore or a fetch by the archive it puts
// back or brings home, the others by their job; `fallback` when neither is known.
export function runName(run, fallback = '') {
  if (run && (run.kind === 'restore' || run.kind === 'fetch') && run.subject) return baseName(run.subject);
  return (run && run.jobName) || fallback;
}

const INSTALL = { fnos: '飞牛应用', docker: 'Docker', ipk: 'ipk 安装包', deb: 'deb 安装包', binary: '二进制' };

export const installLabel = (kind) => INSTALL[kind] || kind || '未知';

export const countText = (part, total, unit) => (part === total ? `${total} ${unit}` : `${part} / ${total} ${unit}`);

// A user value set inside a longer text: right-to-left text or a stray
// direction mark in it must not reorder the text around it.
const BIDI = /[\u0590-\u08ff\u200e\u200f\u202a-\u202e\u2066-\u2069\ufb1d-\ufdff\ufe70-\ufefc]/;
export const iso = (text) => (BIDI.test(text) ? `\u2068${text}\u2069` : String(text));

// Lines trimmed, empty ones dropped, repeats dropped (the first one stays).
export function excludeLines(text) {
  return [
    ...new Set(
      String(text)
        .split('\n')
        .map((l) => l.trim())
        .filter(Boolean),
    ),
  ];
}
