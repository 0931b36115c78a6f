// Tables for the pure functions of the browser application: what the pages
// print for sizes, durations, times and schedules, and the limits the forms
// check before anything is sent.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as f from '../../src/web/static/js/format.js';
import { checkFeedback } from '../../src/web/static/js/views/feedback.js';
import { sortEntries } from '../../src/web/static/js/views/files.js';
import { dbTypeKey, manualDb, manualSite } from '../../src/web/static/js/views/jobs.js';
import { topFolders } from '../../src/web/static/js/views/offsite.js';

test('fmtBytes', () => {
  for (const [n, digits, want] of [
    [undefined, 1, '—'],
    ['12', 1, '—'],
    [0, 1, '0 B'],
    [1023.4, 1, '1023 B'],
    [1024, 1, '1.0 KB'],
    [1536, 1, '1.5 KB'],
    [1536, 2, '1.50 KB'],
    [99.94 * 1024, 1, '99.9 KB'],
    [100 * 1024, 1, '100 KB'],
    [1023 * 1024 * 1024, 1, '1023 MB'],
    [5 * 1024 ** 5, 1, '5.0 PB'],
    [2048 * 1024 ** 5, 1, '2048 PB'],
  ]) {
    assert.equal(f.fmtBytes(n, digits), want, `fmtBytes(${n}, ${digits})`);
  }
});

test('fmtDuration', () => {
  for (const [ms, want] of [
    [null, '—'],
    [0, '0 秒'],
    [59499, '59 秒'],
    [59500, '1 分 00 秒'],
    [90000, '1 分 30 秒'],
    [3599000, '59 分 59 秒'],
    [3600000, '1 小时 00 分'],
    [86399000, '23 小时 59 分'],
    [90000000, '1 天 1 小时'],
  ]) {
    assert.equal(f.fmtDuration(ms), want, `fmtDuration(${ms})`);
  }
});

test('times: none, this year, other years, relative', () => {
  const year = new Date().getFullYear();
  const local = `${year}-12-05T03:00:12+08:00`;
  assert.equal(f.fmtTime(local), '12-05 03:00');
  assert.equal(f.fmtTime('2019-12-05T03:00:12+08:00'), '2019-12-05 03:00');
  assert.equal(f.fmtFull(local), `${year}-12-05 03:00:12`);
  assert.equal(f.fmtClock(local), '03:00:12');
  for (const none of ['', null, 'not a time', '0001-01-01T00:00:00Z', '1970-06-01T00:00:00Z']) {
    assert.equal(f.fmtTime(none), '—', `fmtTime(${none})`);
    assert.equal(f.fmtClock(none), '--:--:--');
    assert.equal(f.relTime(none), '从不');
  }
  const now = Date.parse('2026-12-14T12:00:00+08:00');
  const ago = (s) => new Date(now - s * 1000).toISOString();
  for (const [seconds, want] of [
    [44, '刚刚'],
    [45, '1 分钟前'],
    [89, '1 分钟前'],
    [3599, '60 分钟前'],
    [3600, '1 小时前'],
    [86399, '24 小时前'],
    [86400, '1 天前'],
    [6 * 86400, '6 天前'],
  ]) {
    assert.equal(f.relTime(ago(seconds), now), want, `${seconds}s ago`);
  }
  assert.equal(f.relTime(ago(7 * 86400), now), f.fmtTime(ago(7 * 86400)));
  assert.equal(f.relTime(ago(-600), now), f.fmtTime(ago(-600)), 'a future time is printed');
});

test('runDuration', () => {
  const now = Date.parse('2026-12-14T12:00:00+08:00');
  const run = (status, startedAt, finishedAt) => ({ status, startedAt, finishedAt });
  assert.equal(f.runDuration(run('success', '2026-12-14T11:00:00+08:00', '2026-12-14T11:01:30+08:00'), now), 90000);
  assert.equal(f.runDuration(run('running', '2026-12-14T11:59:00+08:00', ''), now), 60000);
  assert.equal(f.runDuration(run('success', 'junk', '2026-12-14T11:01:30+08:00'), now), 0);
  assert.equal(f.runDuration(run('success', '2026-12-14T11:05:00+08:00', '2026-12-14T11:01:30+08:00'), now), 0);
});

test('schedule, retention and objects texts', () => {
  const job = (o) => ({ interval: 'daily', every: 1, hour: 3, minute: 5, weekday: 1, dayOfMonth: 0, ...o });
  for (const [j, want] of [
    [null, '仅手动执行'],
    [job({ interval: 'manual' }), '仅手动执行'],
    [job({ interval: 'hourly' }), '每小时第 05 分'],
    [job({ interval: 'hourly', every: 6 }), '每 6 小时第 05 分'],
    [job({ every: 0 }), '每天 03:05'],
    [job({ every: 2 }), '每 2 天 03:05'],
    [job({ interval: 'weekly', weekday: 0 }), '周日 03:05'],
    [job({ interval: 'weekly', weekday: 9, every: 2 }), '每 2 周周一 03:05'],
    [job({ interval: 'monthly' }), '每月 1 日 03:05'],
    [job({ interval: 'monthly', dayOfMonth: 31 }), '每月 31 日 03:05'],
    [job({ interval: 'yearly' }), '—'],
  ]) {
    assert.equal(f.scheduleText(j), want, JSON.stringify(j));
  }
  assert.equal(f.retentionText({ keepCount: 7, keepDays: 30 }), '保留 7 份，保留 30 天');
  assert.equal(f.retentionText({ keepCount: 0, keepDays: 0 }), '不自动清理');
  assert.equal(f.itemsText({ sites: ['a'], databases: ['b', 'c'] }), '1 个网站 · 2 个数据库');
  assert.equal(f.itemsText({ sites: [], databases: [] }), '未选择对象');
  assert.equal(f.pct(3, 0), null);
  assert.equal(f.pct(7, 3), 100);
  assert.equal(f.countText(3, 3, '个'), '3 个');
  assert.equal(f.countText(1, 3, '个'), '1 / 3 个');
  assert.deepEqual(f.runStatus('partial'), { label: '部分成功', tone: 'warn' });
  assert.equal(f.runStatus('weird').label, 'weird');
  assert.equal(f.runStatus('').label, '未知');
  assert.equal(f.itemStatus('').label, '—');
  assert.equal(f.installLabel(''), '未知');
});

test('feedback limits count characters, not UTF-16 units', () => {
  for (const [content, contact, want] of [
    ['四个字啊', '', '再多写几个字吧，至少 5 个字'],
    ['  五个字啊  ', '', '再多写几个字吧，至少 5 个字'],
    ['正好五个字', '', ''],
    ['😀😀😀😀😀', '', ''],
    ['😀'.repeat(1500), '', ''],
    ['字'.repeat(1501), '', '内容太长了，最多 1500 个字，现在是 1501 个字'],
    ['正好五个字', '😀'.repeat(100), ''],
    ['正好五个字', 'c'.repeat(101), '联系方式最长 100 个字'],
  ]) {
    assert.equal(checkFeedback(content, contact), want, `${[...content].length} chars, contact ${[...contact].length}`);
  }
});

test('default exclude lines: trimmed, blank and repeated lines dropped', () => {
  assert.deepEqual(f.excludeLines(' *.log \n\ncache/\r\n*.log\n  \n'), ['*.log', 'cache/']);
  assert.deepEqual(f.excludeLines(''), []);
});

test('pure helpers: file order, manual objects and listed database types', () => {
  const e = (name, isDir, size, modTime) => ({ name, isDir, size, modTime });
  const entries = [
    e('b.tar.gz', false, 5, '2024-01-02T00:00:00Z'),
    e('dir', true, 0, '2020-01-01T00:00:00Z'),
    e('a.tar.gz', false, 5, '2024-01-03T00:00:00Z'),
    e('c.sql.gz', false, 9, '2024-01-01T00:00:00Z'),
  ];
  for (const [by, want] of [
    ['name', ['dir', 'a.tar.gz', 'b.tar.gz', 'c.sql.gz']],
    ['time', ['dir', 'a.tar.gz', 'b.tar.gz', 'c.sql.gz']],
    ['size', ['dir', 'c.sql.gz', 'a.tar.gz', 'b.tar.gz']],
  ]) assert.deepEqual(sortEntries(entries, by).map((x) => x.name), want, by);
  assert.deepEqual(sortEntries([e('x10', false), e('x9', false)], 'name').map((x) => x.name), ['x9', 'x10'], 'numbers compare as numbers');

  assert.deepEqual(manualSite(' /www/wwwroot/a.com/ '), { name: 'a.com', path: '/www/wwwroot/a.com/' });
  assert.deepEqual(manualSite('a.com'), { name: 'a.com', path: '' });
  assert.equal(manualSite('/'), null);
  assert.deepEqual(manualDb('/data/app.db', 'sqlite'), { name: 'app.db', path: '/data/app.db', dbType: 'sqlite' });
  assert.deepEqual(manualDb('shop', 'mysql'), { name: 'shop', path: '', dbType: 'mysql' });
  for (const [listed, key] of [['MariaDB', 'mysql'], ['mysql', 'mysql'], ['PostgreSQL', 'postgres'], ['pgsql', 'postgres'], ['mongo', 'mongodb'], ['SQLite', 'sqlite'], ['redis', '']]) {
    assert.equal(dbTypeKey(listed), key, listed);
  }
});

test('offsite: instance folders of a listing, and the names of fetch runs', () => {
  const o = (key, size, lastModified) => ({ key, size, lastModified });
  const { folders, loose } = topFolders([
    o('host10/a/x.tar.gz', 5, '2024-01-02T00:00:00+08:00'),
    o('stray.txt', 1, '2024-01-01T00:00:00Z'),
    o('host9/b.sql.gz', 7, '2024-01-01T00:00:00Z'),
    // Later than the first although its text sorts before it.
    o('host10/a/y.tar.gz', 3, '2024-01-01T23:00:00Z'),
    o('host10/', 0, '2020-01-01T00:00:00Z'),
  ]);
  assert.deepEqual(folders, [
    { name: 'host9', count: 1, size: 7, newest: '2024-01-01T00:00:00Z' },
    { name: 'host10', count: 3, size: 8, newest: '2024-01-01T23:00:00Z' },
  ]);
  assert.deepEqual(loose.map((x) => x.key), ['stray.txt']);

  assert.equal(f.runName({ kind: 'fetch', subject: 'srv/job/site_a_20240102-030000.tar.gz', jobName: '' }), 'site_a_20240102-030000.tar.gz');
});

test('an early read is taken once while fresh, and a failed one is asked again', async () => {
  const asked = [];
  let status = 200;
  globalThis.window ??= new EventTarget();
  globalThis.fetch = async (path) => {
    asked.push(path);
    return new Response(JSON.stringify({ n: asked.length }), { status, headers: { 'Content-Type': 'application/json' } });
  };
  const api = await import('../../src/web/static/js/api.js');

  api.prefetch('/api/overview');
  api.prefetch('/api/overview'); // already on its way
  assert.deepEqual(await api.get('/api/overview'), { n: 1 });
  assert.deepEqual(await api.get('/api/overview'), { n: 2 }); // taken once: the next read asks again

  status = 401; // sent before the sign-in was known
  api.prefetch('/api/servers');
  status = 200;
  assert.deepEqual(await api.get('/api/servers'), { n: 4 });
  assert.deepEqual(asked, ['/api/overview', '/api/overview', '/api/servers', '/api/servers']);
});
