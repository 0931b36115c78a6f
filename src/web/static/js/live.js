// What the live events mean to the application: the running runs and jobs
// in ctx, the notifications pages listen for, the update notice. The stream
// itself, shared by the browser's tabs, is js/stream.js.
import { connectEvents } from './stream.js';
import { ctx, paint } from './state.js';
import { navigate } from './router.js';
import { safeUrl } from './dom.js';
import { toast } from './overlays.js';
import { pref, setPref } from './prefs.js';

let events = null;

// Progress arrives only while something runs, so the shell forgets runs
// itself: a "run.finished" drops its run, and a new connection ("hello")
// starts from nothing until the next progress. The jobs' running flags follow
// the run events for the same reason. The first "hello" of a stream only
// confirms what the pages have just read; a later one follows a drop that may
// have missed events, so the pages read again.
let helloSeen = false;

// The live table also carries the offsite uploads (kind "offsite", under
// their copy's id negated): they are no runs and no job is running for
// them, so they are kept apart from the runs.
function setLiveRuns(entries) {
  ctx.live.runs = entries.filter((r) => r.kind !== 'offsite');
  ctx.live.uploads = entries.filter((r) => r.kind === 'offsite');
  paint.badge();
  paint.live();
  ctx.emit('live');
}

function markJob(jobId, running) {
  const job = ctx.state.jobs.find((j) => j.id === jobId);
  if (job) job.running = running;
}

function onEvent(type, data) {
  switch (type) {
    case 'hello':
      if (helloSeen) {
        ctx.emit('overview');
        ctx.emit('runs');
        ctx.emit('jobs');
      }
      helloSeen = true;
      setLiveRuns([]);
      break;
    case 'progress':
      setLiveRuns(Array.isArray(data) ? data : []);
      break;
    case 'run.started':
    case 'run.finished': {
      const finished = type === 'run.finished';
      if (data && data.jobId != null) markJob(data.jobId, !finished);
      if (finished && data && data.runId != null) setLiveRuns(ctx.live.runs.filter((r) => r.runId !== data.runId));
      else {
        paint.badge();
        paint.live();
      }
      ctx.emit('runs');
      ctx.emit('jobs');
      break;
    }
    case 'jobs.changed':
      ctx.emit('jobs');
      break;
    case 'servers.changed':
      ctx.emit('servers');
      ctx.emit('overview');
      break;
    case 'offsite.changed':
      ctx.emit('offsite');
      break;
    case 'settings.changed':
      ctx.emit('settings');
      ctx.emit('overview');
      break;
    case 'update.available':
      updateNotice(data);
      break;
    default:
      break;
  }
}

function onStreamState(connected) {
  ctx.live.connected = connected;
  paint.live();
}

// `onSignedOut(expired)` runs when another tab signs out or finds the
// session expired.
export function startEvents(onSignedOut) {
  stopEvents();
  helloSeen = false;
  events = connectEvents(onEvent, onStreamState, onSignedOut);
}

// `signOut` ('signed-out' or 'expired') tells the other tabs, which share the
// session cookie and so the sign-out.
export function stopEvents(signOut) {
  if (events) events.close(signOut);
  events = null;
  ctx.live.runs = [];
  ctx.live.uploads = [];
  ctx.live.connected = false;
}

function updateNotice(st) {
  if (!st || !st.available || !st.latest) return;
  if (pref('updateSeen') === st.latest) return;
  const download = safeUrl(st.download);
  toast(`新版本 ${st.latest} 已发布`, 'info', {
    timeout: 12000,
    action: download ? { label: '下载', href: download } : { label: '查看', onClick: () => navigate('/settings') },
  });
  paint.update(st.latest);
  setPref('updateSeen', st.latest);
}
