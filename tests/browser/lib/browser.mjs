// Debian's chromium through playwright-core, and a page that records every
// fault the application lets through: console errors, uncaught exceptions,
// failed or refused requests, alerts, and requests that leave the service.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
export const repoRoot = path.resolve(here, '../../..');
export const staticDir = path.join(repoRoot, 'src/web/static');
export const shotsDir = process.env.PELORA_SHOTS_DIR || path.join(repoRoot, 'build/browser-shots');

const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1280, height: 860 };

export async function launch() {
  return chromium.launch({
    executablePath: process.env.PELORA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
}

// A fresh context (no storage, no cookies) on the service. `cookie` signs it in.
// `intercept: false` leaves out the check that no request leaves the service:
// Playwright then stops every request for a round trip to Node, which timings
// must not include.
export async function openPage(browser, svc, { viewport = DESKTOP, colorScheme = 'light', cookie = false, hash = '', intercept = true } = {}) {
  const context = await openContext(browser, svc, { viewport, colorScheme, cookie });
  return openTab(context, svc, { hash, intercept });
}

// A context is one browser profile: its tabs share cookies, storage, Web
// Locks and the connections to the service.
export async function openContext(browser, svc, { viewport = DESKTOP, colorScheme = 'light', cookie = false } = {}) {
  const context = await browser.newContext({
    viewport,
    colorScheme,
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
    acceptDownloads: true,
    isMobile: false,
    hasTouch: viewport.width < 768,
  });
  if (cookie) await context.addCookies([svc.cookieFor()]);
  return context;
}

// One more tab of the context, its faults watched as openPage's are.
export async function openTab(context, svc, { hash = '', intercept = true } = {}) {
  const page = await context.newPage();
  page.faults = await watch(page, svc, intercept);
  if (hash !== null) await page.goto(`${svc.origin}/${hash ? `#${hash}` : ''}`);
  return page;
}

async function watch(page, svc, intercept) {
  const faults = [];
  // Faults a test provokes on purpose, added by allow().
  page.allowed = [];
  const allowed = (text) => page.allowed.some((re) => re.test(text));
  const add = (text) => {
    if (!allowed(text)) faults.push(text);
  };
  page.on('console', (msg) => {
    // A resource that failed to load is recorded below, with its status.
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) add(`console: ${msg.text()} (${msg.location().url})`);
  });
  page.on('pageerror', (err) => add(`page error: ${err.message}`));
  page.on('dialog', (d) => {
    add(`dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  page.on('requestfailed', (req) => {
    const why = req.failure()?.errorText || '';
    // Leaving a page cancels its open event stream; a download is cancelled
    // as a navigation once it turns into a file.
    if (why === 'net::ERR_ABORTED' && (/\/api\/events$/.test(req.url()) || /\/api\/files\/download/.test(req.url()))) return;
    add(`request failed: ${req.method()} ${req.url()} ${why}`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) add(`HTTP ${res.status()}: ${res.request().method()} ${res.url()}`);
  });
  if (!intercept) return faults;
  await page.route(
    (url) => !url.href.startsWith(svc.origin) && !url.href.startsWith('data:') && !url.href.startsWith('blob:'),
    (route) => {
      add(`request outside the service: ${route.request().url()}`);
      return route.abort();
    },
  );
  return faults;
}

// The path of a request's address, without its query.
export const pathOf = (req) => new URL(req.url()).pathname;

// map(request) of every request the page sends from now on that filter
// accepts, in order; by default "METHOD /path".
export function recordRequests(page, filter, map = (req) => `${req.method()} ${pathOf(req)}`) {
  const seen = [];
  page.on('request', (req) => {
    if (filter(req)) seen.push(map(req));
  });
  return seen;
}

// Lets a test expect an error status or message matching re on this page.
export function allow(page, re) {
  page.allowed.push(re);
}

// axe-core on the current document; findings of serious or critical impact.
// The script goes in through the debugging protocol, so the page's CSP stays on.
export async function axeFindings(page) {
  await page.evaluate(AXE_SOURCE);
  const res = await page.evaluate(() =>
    // eslint-disable-next-line no-undef
    axe.run(document, { resultTypes: ['violations'] }),
  );
  return res.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.help} — ${v.nodes
      .slice(0, 3)
      .map((n) => n.target.join(' '))
      .join(' | ')}`);
}

export async function shot(page, name) {
  fs.mkdirSync(shotsDir, { recursive: true });
  const file = path.join(shotsDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Layout faults a screenshot would show: the page scrolls sideways, or a
// text element is wider than the box it sits in and is not allowed to scroll.
export async function layoutFaults(page) {
  return page.evaluate(() => {
    const out = [];
    const doc = document.scrollingElement || document.documentElement;
    if (doc.scrollWidth > window.innerWidth + 1) out.push(`page scrolls sideways: ${doc.scrollWidth} > ${window.innerWidth}`);
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      if (r.right > window.innerWidth + 1 && getComputedStyle(el).position !== 'fixed') {
        let p = el.parentElement;
        let clipped = false;
        while (p && p !== document.body) {
          const cs = getComputedStyle(p);
          if (/(auto|scroll|hidden|clip)/.test(cs.overflowX)) {
            clipped = true;
            break;
          }
          p = p.parentElement;
        }
        if (!clipped) out.push(`sticks out to the right: <${el.tagName.toLowerCase()} class="${el.className?.baseVal ?? el.className}"> ${(el.textContent || '').slice(0, 40)}`);
      }
    }
    return out.slice(0, 10);
  });
}
