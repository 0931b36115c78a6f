// The sshd and MariaDB test peers that scripts/test starts, and what the flow
// needs on them: a site folder the host probe finds and a database to list.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import crypto from 'node:crypto';

const NEED = ['PELORA_TEST_SSH_HOST', 'PELORA_TEST_SSH_PORT', 'PELORA_TEST_SSH_USER', 'PELORA_TEST_SSH_KEY', 'PELORA_TEST_MYSQL_SOCKET'];

// Why the peers cannot be used, or null. Under scripts/test a missing peer
// fails the suite; elsewhere the flow is skipped.
export function peersMissing() {
  const missing = NEED.filter((v) => !process.env[v]);
  return missing.length ? `test peers not started (${missing.join(', ')})` : null;
}
export const peersRequired = () => process.env.PELORA_REQUIRE_PEERS === '1';

export function sshPeer() {
  return {
    host: process.env.PELORA_TEST_SSH_HOST,
    port: Number(process.env.PELORA_TEST_SSH_PORT),
    user: process.env.PELORA_TEST_SSH_USER,
    key: fs.readFileSync(process.env.PELORA_TEST_SSH_KEY, 'utf8'),
  };
}

const home = (user) => execFileSync('getent', ['passwd', user], { encoding: 'utf8' }).split(':')[5];

// The database server the login's own client settings reach: the probe lists
// databases with them, so that is where the test database must be.
function mysqlSocket(user) {
  try {
    const cnf = fs.readFileSync(`${home(user)}/.my.cnf`, 'utf8');
    const m = cnf.match(/^socket=(.+)$/m);
    if (m) return m[1].trim();
  } catch {
    /* no client settings: the peer's own socket */
  }
  return process.env.PELORA_TEST_MYSQL_SOCKET;
}

const mysqlRoot = (sock, sql) => execFileSync('mariadb', ['--no-defaults', '--default-character-set=utf8mb4', '-S', sock, '-u', 'root', '-e', sql]);

// Makes ~/public_html of the login (the probe lists it as a site named after
// the user) with enough incompressible data that a run shows live progress,
// and, unless `database` is false, a MariaDB database. Returns the names, the
// site's folder and a clean-up function.
export function prepareRemote({ database = true } = {}) {
  const { user } = sshPeer();
  const site = `${home(user)}/public_html`;
  const madeSite = !fs.existsSync(site);
  fs.mkdirSync(site, { recursive: true });
  fs.writeFileSync(`${site}/index.html`, '<h1>pelora</h1>\n');
  fs.writeFileSync(`${site}/big.bin`, crypto.randomBytes(24 * 1024 * 1024));
  execFileSync('chown', ['-R', `${user}:`, site]);
  const db = database ? `pelora_ui_${process.pid}` : '';
  const sock = database ? mysqlSocket(user) : '';
  if (database) mysqlRoot(sock, `CREATE DATABASE \`${db}\` CHARACTER SET utf8mb4; CREATE TABLE \`${db}\`.orders (id INT PRIMARY KEY, note TEXT); INSERT INTO \`${db}\`.orders VALUES (1, '订单');`);
  return {
    site: user,
    sitePath: site,
    db,
    cleanup() {
      if (madeSite) fs.rmSync(site, { recursive: true, force: true });
      else fs.rmSync(`${site}/big.bin`, { force: true });
      if (!database) return;
      try {
        mysqlRoot(sock, `DROP DATABASE IF EXISTS \`${db}\``);
      } catch {
        /* the peer may be gone already */
      }
    },
  };
}
