// The one client of the JSON API: nothing else in the application calls
// fetch. (The live event stream is js/stream.js.)

// Sent as X-Requested-With on every write; the server's sign-in gate refuses
// state-changing requests without exactly this value.
export const REQUEST_MARKER = 'pelora-backup';

const NETWORK_ERROR = '连不上服务，请检查网络或服务是否在运行';
const UNAUTHORIZED = '未登录或登录已过期';

export class ApiError extends Error {
  constructor(message, status = 0, body = null) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

// request(method, path, body?, {signal, signIn}?)
// `signIn: true` is for the sign-in request itself: there a 401 means a wrong
// password, not an expired session, so the server's text is kept and the
// session-expired event is not raised.
export async function request(method, path, body, opts = {}) {
  if (typeof path !== 'string' || !path.startsWith('/')) throw new ApiError('接口地址必须是站内路径', 0);
  const headers = { Accept: 'application/json' };
  if (method !== 'GET' && method !== 'HEAD') headers['X-Requested-With'] = REQUEST_MARKER;
  const init = { method, headers, credentials: 'same-origin', signal: opts.signal };
  if (body !== undefined && body !== null) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError(NETWORK_ERROR, 0);
  }
  let data;
  try {
    data = (res.headers.get('Content-Type') || '').includes('json')
      ? await res.json().catch(() => null)
      : await res.text();
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError(NETWORK_ERROR, 0);
  }
  const serverText = data && typeof data === 'object' && typeof data.error === 'string' && data.error ? data.error : '';
  if (res.status === 401 && !opts.signIn) {
    window.dispatchEvent(new Event('zq:unauthorized'));
    throw new ApiError(UNAUTHORIZED, 401, data);
  }
  if (!res.ok) throw new ApiError(serverText || `请求没有成功（HTTP ${res.status}）`, res.status, data);
  return data;
}

// Reads started before the page that needs them exists, so that its data is
// on the way while the shell is built. A get() of the same path takes the
// answer once, and only while it is fresh; a later get() asks again.
const early = new Map();
const EARLY_FRESH_MS = 3000;

export function prefetch(path) {
  if (early.has(path)) return;
  const answer = request('GET', path);
  answer.catch(() => {}); // the page's own get() reports a failure
  early.set(path, { answer, at: Date.now() });
}

export const get = (path, opts) => {
  const e = early.get(path);
  if (e) {
    early.delete(path);
    // A read that failed early is asked again.
    if (Date.now() - e.at < EARLY_FRESH_MS) return e.answer.catch(() => request('GET', path, undefined, opts));
  }
  return request('GET', path, undefined, opts);
};
export const post = (path, body = {}, opts) => request('POST', path, body, opts);
export const put = (path, body = {}, opts) => request('PUT', path, body, opts);
export const del = (path, opts) => request('DELETE', path, undefined, opts);

export function downloadUrl(rel) {
  return '/api/files/download?path=' + encodeURIComponent(String(rel ?? '').replace(/^\/+/, ''));
}
