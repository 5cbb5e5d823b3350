// The page's one way to talk to the server: same-origin JSON requests.

const MESSAGES = {
  'local only': '이 컴퓨터에서만 할 수 있는 작업입니다.',
  'not found': '서버가 이 기능을 아직 지원하지 않습니다.',
  'not running': '이미 실행 중이 아닌 카드입니다.',
  'empty': '내용을 입력하세요.',
  'prompt required': '요청 내용을 입력하세요.',
  'bad model': '알 수 없는 모델입니다.',
  'bad effort': '알 수 없는 추론 강도입니다.',
  'bad lang': '지원하지 않는 언어입니다.',
  'too large': '보낸 내용이 너무 큽니다 (한 번에 8 MB까지). 첨부를 줄이거나 나눠서 보내세요.',
  'bad body': '보낸 내용을 읽을 수 없습니다. 페이지를 새로 고친 뒤 다시 시도하세요.',
  'bad host': '이 주소로는 콘솔을 쓸 수 없습니다. 이 컴퓨터의 설정 → 원격 접속에서 호스트 이름을 추가하세요.',
  'bad origin': '다른 사이트에서 보낸 요청이라 거절했습니다. 콘솔 주소로 직접 열어 주세요.',
};

const HANGUL = /[\uac00-\ud7a3]/;

export class ApiError extends Error {
  constructor(message, status = 0, data = null) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

// A short Korean sentence for a failed answer.
export function failureMessage(data, status) {
  const raw = data && typeof data === 'object' ? (data.error || data.reason || '') : '';
  if (raw && HANGUL.test(raw)) return String(raw);
  if (raw && MESSAGES[raw]) return MESSAGES[raw];
  if (status === 413) return MESSAGES['too large'];
  if (status === 403) return MESSAGES['local only'];
  if (status === 404) return MESSAGES['not found'];
  if (status >= 500) return `서버 오류가 났습니다 (${status}). 잠시 후 다시 시도하세요.`;
  if (status) return `요청이 처리되지 않았습니다 (${status}).`;
  return '요청이 처리되지 않았습니다.';
}

// The caller's own sentence for a refusal that came without a Korean reason (a bare 400
// {"ok": false}); every other failure keeps the message made above.
export function reasonOr(e, fallback) {
  const raw = (e && e.data && (e.data.error || e.data.reason)) || '';
  return e && e.status === 400 && !HANGUL.test(raw) ? fallback : e.message;
}

// For a failure whose reason is the system's or an outside program's own words (no Korean
// sentence of ours, no known code): the caller's sentence with those words after it, so the
// user learns what went wrong. Every other failure keeps the message made above.
export function failedWith(e, what) {
  const raw = (e && e.data && (e.data.error || e.data.reason)) || '';
  return typeof raw === 'string' && raw && !HANGUL.test(raw) && !MESSAGES[raw] ? `${what}: ${raw}` : e.message;
}

function authLost() {
  // The login cookie is gone or was revoked: the server answers GET / with the login page.
  location.reload();
}

async function send(method, path, body, headers, signal) {
  const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json', ...headers } };
  if (signal) init.signal = signal;
  if (headers) init.cache = 'no-store';  // our own validators: the 304 comes to us
  if (method === 'POST') {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body ?? {});
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(signal?.aborted ? '중지했습니다.' : '서버에 연결할 수 없습니다. 콘솔이 켜져 있는지 확인하세요.');
  }
  return res;
}

async function readJson(res) {
  const type = res.headers.get('Content-Type') || '';
  if (!type.includes('json')) {
    // A GET without a valid login is answered with the HTML login page.
    if (type.includes('text/html')) authLost();
    throw new ApiError('서버의 답을 읽을 수 없습니다.', res.status);
  }
  try {
    return await res.json();
  } catch {
    throw new ApiError('서버의 답을 읽을 수 없습니다.', res.status);
  }
}

// One JSON request. Resolves with the parsed answer; rejects with an ApiError whose
// message is ready to show. Answers carrying ok:false or error reject as well,
// unless {raw: true} is given.
export async function request(method, path, body, { raw = false } = {}) {
  const res = await send(method, path, body);
  if (res.status === 401) {
    authLost();
    throw new ApiError('다시 로그인해야 합니다.', 401);
  }
  let data = null;
  try {
    data = await readJson(res);
  } catch (e) {
    if (!res.ok) throw new ApiError(failureMessage(null, res.status), res.status);
    throw e;
  }
  if (raw) return data;
  if (!res.ok || (data && typeof data === 'object' && !Array.isArray(data) &&
      (data.ok === false || (data.error && data.ok !== true)))) {
    throw new ApiError(failureMessage(data, res.ok ? 0 : res.status), res.status, data);
  }
  return data;
}

// A GET that sends the ETag of the last answer. Resolves {changed: false} when the server
// answers 304, else {changed: true, data, etag, text}; `text` lets a caller that got no
// ETag see that the answer did not change either.
export async function getFresh(path, etag) {
  const res = await send('GET', path, undefined, etag ? { 'If-None-Match': etag } : {});
  if (res.status === 304) return { changed: false, etag };
  if (res.status === 401) {
    authLost();
    throw new ApiError('다시 로그인해야 합니다.', 401);
  }
  const type = res.headers.get('Content-Type') || '';
  if (!type.includes('json')) {
    if (type.includes('text/html')) authLost();
    throw new ApiError(res.ok ? '서버의 답을 읽을 수 없습니다.' : failureMessage(null, res.status), res.status);
  }
  let text;
  let data;
  try {
    text = await res.text();
    data = JSON.parse(text);
  } catch {
    throw new ApiError('서버의 답을 읽을 수 없습니다.', res.status);
  }
  if (!res.ok) throw new ApiError(failureMessage(data, res.status), res.status, data);
  return { changed: true, data, text, etag: res.headers.get('ETag') || '' };
}

export const get = (path, opts) => request('GET', path, undefined, opts);
export const post = (path, body, opts) => request('POST', path, body, opts);

// A streamed answer (application/x-ndjson): calls onLine for every JSON line, skipping
// the empty heartbeat lines; resolves with the last line. An aborted `signal` ends it by
// closing the connection (the rejection then says so).
export async function stream(path, body, onLine, { signal } = {}) {
  const res = await send('POST', path, body, undefined, signal);
  if (res.status === 401) {
    authLost();
    throw new ApiError('다시 로그인해야 합니다.', 401);
  }
  if (!res.ok || !res.body) {
    let data = null;
    try { data = await res.json(); } catch { /* not JSON */ }
    throw new ApiError(failureMessage(data, res.status), res.status, data);
  }
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  let last = null;
  const take = (line) => {
    if (!line.trim()) return;  // heartbeat
    let v;
    try { v = JSON.parse(line); } catch { return; }
    last = v;
    if (onLine) onLine(v);
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buf += decoder.decode(value, { stream: true });
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        take(buf.slice(0, i));
        buf = buf.slice(i + 1);
      }
    }
  } catch {
    throw new ApiError(signal?.aborted ? '중지했습니다.' : '서버와의 연결이 끊겼습니다.');
  }
  buf += decoder.decode();
  take(buf);
  if (last && typeof last === 'object' && last.error) {
    throw new ApiError(failureMessage(last, 0), 200, last);
  }
  return last;
}
