// Preferences kept in the browser (theme, narrow sidebar, masked values, the
// last update announced), and the names this application takes in spaces the
// browser shares.

// localStorage, Web Lock names and BroadcastChannel names are shared by every
// page of the origin, and several applications can share one origin (behind
// a reverse proxy on one address, or a NAS vendor's portal). So every key this
// application stores carries this prefix: nothing else's keys are read or
// overwritten, and ours are told apart at a glance. pref() and setPref() add
// it; callers name the key without it.
export const KEY_PREFIX = 'zq.';

// The Web Lock and the BroadcastChannel of the shared event stream
// (js/stream.js) carry the product's name instead, and it stays as it is: a
// tab opened before an upgrade and one opened after must still meet on it,
// or the browser holds two streams.
export const STREAM_NAME = 'pelora-events';

// pref(key) -> the stored text, or null (also when storage is refused)
export function pref(key) {
  try {
    return localStorage.getItem(KEY_PREFIX + key);
  } catch {
    return null;
  }
}

// setPref(key, value | null): null removes the key; failures are ignored
export function setPref(key, value) {
  try {
    if (value == null) localStorage.removeItem(KEY_PREFIX + key);
    else localStorage.setItem(KEY_PREFIX + key, String(value));
  } catch {
    // Private windows and full storage: the default stays in effect.
  }
}
