// Records and files for the page checks, made through the API and in the
// backup folder: names that are markup, quotes, very long text, right-to-left
// marks and emoji, a failed run with its log, and archives to list and verify.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { until } from './service.mjs';

export const BAD = {
  script: '<script>alert("x")</script><img src=x onerror=alert(1)>',
  quotes: `引号 "双" '单' \`反\` &amp; \\n`,
  long: '这是一个非常非常长的中文名称用来检查换行是否正常'.repeat(2),
  rtl: '\u202E反向文字\u202C 与 \u200F עברית abc',
  emoji: '🚀 备份 👨‍👩‍👧 🌟',
};

// Servers on a closed port of loopback (a run fails at once), each with a bad
// name, and a job per server; one job is run so that the history has a
// failed run with log lines.
export async function seedRecords(svc) {
  const servers = [];
  for (const [key, name] of Object.entries(BAD)) {
    const { id } = await svc.api('POST', '/api/servers', {
      name: key === 'long' ? name.slice(0, 60) : name,
      kind: key === 'rtl' ? 'bt' : 'generic',
      host: '127.0.0.1',
      sshPort: 1,
      sshUser: 'nobody',
      mode: 'ssh',
      sshPassword: 'not-used',
    });
    servers.push({ id, key, name });
  }
  const jobs = [];
  for (const sv of servers) {
    const name = sv.key === 'long' ? BAD.long.slice(0, 80) : BAD[sv.key];
    const { id } = await svc.api('POST', '/api/jobs', {
      serverId: sv.id,
      name,
      targets: [
        { kind: 'site', name: `${BAD[sv.key].slice(0, 30)}-site`, path: `/srv/${sv.key}/<b>site</b>` },
        { kind: 'database', name: `db_${sv.key}"'`, dbType: 'mysql', path: '' },
      ],
      interval: sv.key === 'emoji' ? 'weekly' : 'daily',
      every: 1,
      hour: 3,
      minute: 0,
      weekday: 1,
      dayOfMonth: 1,
      keepCount: 7,
      keepDays: 0,
      excludes: ['*.log'],
      destSubdir: '',
      retryMinutes: 0,
      enabled: sv.key !== 'quotes',
    });
    jobs.push({ id, name, server: sv });
  }
  const { runId } = await svc.api('POST', `/api/jobs/${jobs[0].id}/run`);
  await until(async () => (await svc.api('GET', `/api/runs/${runId}`)).run.status !== 'running', {
    timeout: 60000,
    what: 'the seeded run to end',
  });
  return { servers, jobs, runId };
}

// A folder tree in the backup folder: a server folder with a bad name, a job
// folder, a real site archive, a real dump and a damaged archive.
export function seedFiles(svc) {
  const job = path.join(svc.backups, BAD.script.replace(/\//g, '_'), BAD.emoji);
  fs.mkdirSync(job, { recursive: true });
  const src = path.join(svc.dir, 'site-src');
  fs.mkdirSync(path.join(src, 'www'), { recursive: true });
  fs.writeFileSync(path.join(src, 'www', 'index.html'), '<h1>hello</h1>\n'.repeat(200));
  fs.writeFileSync(path.join(src, 'www', `${BAD.quotes.replace(/\//g, '_')}.txt`), 'quoted\n');
  const site = path.join(job, 'site_www_20240102-030000.tar.gz');
  execFileSync('tar', ['-czf', site, '-C', src, 'www']);
  const dump = path.join(job, 'db_shop_20240102-030000.sql.gz');
  execFileSync('sh', ['-c', `printf 'CREATE TABLE t (a int);\\n' | gzip -9 > '${dump}'`]);
  const broken = path.join(job, `${BAD.long.slice(0, 40)}_broken.tar.gz`);
  fs.writeFileSync(broken, fs.readFileSync(site).subarray(0, 40));
  fs.writeFileSync(path.join(svc.backups, `${BAD.rtl}.txt`), 'top-level file\n');
  return { jobDir: path.relative(svc.backups, job), site: path.basename(site), dump: path.basename(dump), broken: path.basename(broken) };
}
