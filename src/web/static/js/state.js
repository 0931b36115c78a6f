// What the application knows between pages, and the context `ctx` every page
// gets. It holds data and notifications only; the shell (js/app.js) adds the
// actions to ctx and paints its own part of the state through `paint`.
//
// Context handed to a page's render(container, ctx, params):
//   ctx.state {version, install, servers, jobs, settings, feedback, system (GET /api/system),
//              targets (the offsite targets)}
//   window events: "zq:theme" after a theme change, "zq:mask" after a masking change
//   ctx.live {runs, uploads (the offsite copies on their way), connected}
//   ctx.on(name, fn) -> remover; ctx.emit(name); names: overview live runs jobs servers settings targets
//       offsite (an archive's copy changed state)
//   ctx.runningCount()
//   ctx.loadServers() ctx.loadJobs() ctx.loadSettings() ctx.loadFeedback() ctx.loadSystem()
//   ctx.loadTargets() -> Promise<state>
//   ctx.navigate(path) ctx.isDark() ctx.setTheme("dark" | "light" | null) ctx.themeChoice() -> "dark"|"light"|null
//   ctx.openRun(runId)  ctx.runAll(button)  ctx.runJob(id, {open = true}) -> Promise<runId|null>
//   ctx.cancelJob(id)  ctx.cancelRun(runId) (any kind of run)  ctx.logout()
// ctx.openRun loads js/views/run-detail.js and calls its export
// openRun(ctx, runId). Pages return nothing or {cleanup()}. `params` is read-only:
// get/getAll/has/entries/keys/toString of the hash's query.
import { get } from './api.js';

// The shell's marks outside the pages: the running count in the navigation,
// the live mark in the top bar, the version under the navigation and the
// update mark. Whatever changes what they show calls these; the shell puts
// its painters here when it loads, and they do nothing while signed out.
export const paint = {
  badge() {},
  live() {},
  version() {},
  update() {}, // (latest): a newer version was announced
};

const listeners = new Map();

// A read asked for while the same read is on its way takes that answer: the
// shell's start and the first page ask for the same lists at the same time.
function shared(read) {
  let inFlight = null;
  return () => {
    if (!inFlight) inFlight = read().finally(() => (inFlight = null));
    return inFlight;
  };
}

export const ctx = {
  state: { version: '', install: '', servers: [], jobs: [], settings: null, feedback: null, system: null, targets: [] },
  live: { runs: [], uploads: [], connected: false },
  on(name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    const set = listeners.get(name);
    set.add(fn);
    return () => set.delete(fn);
  },
  emit(name) {
    for (const fn of [...(listeners.get(name) || [])]) fn();
  },
  runningCount() {
    return ctx.live.runs.length ? ctx.live.runs.length : ctx.state.jobs.filter((j) => j.running).length;
  },
  loadServers: shared(async () => {
    ctx.state.servers = (await get('/api/servers')) || [];
    return ctx.state;
  }),
  loadJobs: shared(async () => {
    ctx.state.jobs = (await get('/api/jobs')) || [];
    paint.badge();
    paint.live();
    return ctx.state;
  }),
  loadSettings: shared(async () => {
    ctx.state.settings = await get('/api/settings');
    return ctx.state;
  }),
  loadTargets: shared(async () => {
    ctx.state.targets = (await get('/api/offsite/targets')) || [];
    return ctx.state;
  }),
  async loadFeedback() {
    ctx.state.feedback = await get('/api/feedback/config');
    return ctx.state;
  },
  loadSystem: shared(async () => {
    const sys = await get('/api/system');
    ctx.state.system = sys;
    ctx.state.version = sys.commit ? `${sys.version}+${sys.commit}` : sys.version || '';
    ctx.state.install = sys.install || '';
    paint.version();
    return ctx.state;
  }),
};
