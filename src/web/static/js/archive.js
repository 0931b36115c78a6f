// Actions on a backup archive that more than one page offers.
import { post } from './api.js';
import { toast } from './overlays.js';

// Checks the archive at `relPath` (relative to the backup folder) on the
// server and says how it went in a toast; `prefix` names the file there.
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

// The archives the service can put back on a server: site archives and the
// dumps of the database kinds it backs up.
const RESTORABLE = ['.tar.gz', '.sql.gz', '.archive.gz', '.sqlite.gz'];
export const isRestorable = (name) => RESTORABLE.some((ext) => String(name ?? '').endsWith(ext));

// The icon of an archive by its name: a database dump, a site archive, or
// something else.
export function archiveIcon(name) {
  const n = String(name ?? '');
  if (n.endsWith('.sql.gz') || n.endsWith('.archive.gz') || n.endsWith('.sqlite.gz')) return 'database';
  if (n.endsWith('.tar.gz') || n.endsWith('.tgz')) return 'drive';
  return 'file';
}

// Opens the restore dialog for the archive at `relPath`. Its module loads on
// first use: most visits to a page never restore anything.
export function restoreArchive(ctx, relPath) {
  return import('./restore.js')
    .then((m) => m.openRestore(ctx, relPath))
    .catch((e) => toast(e.message, 'error'));
}
