// The program's own update: the header badge when a newer version exists, the update dialog
// (지금 업데이트 with its progress through download, verification and installation, or
// 다운로드만), and 새 기능 안내 after an update.
import * as api from './api.js';
import { el, clear, setText, poller } from './util.js';
import { tr } from './i18n.js';

const LOOK_MS = 30 * 60 * 1000;  // the server checks daily; the page only reads its answer
const PROGRESS_MS = 700;
const SEEN_KEY = 'quillory.release.seen';
const FINAL = new Set(['done', 'fallback', 'error', 'restarting']);

let status = null;  // the last GET /api/app-update/status
let badge = null;

function verParts(v) {
  const parts = String(v || '').split('.');
  if (!v || parts.some((p) => !/^\s*\d+\s*$/.test(p))) return [];
  return parts.map(Number);
}

// -1, 0 or 1, versions compared as lists of numbers (like the server).
export function compareVersions(a, b) {
  const x = verParts(a);
  const y = verParts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if (i >= x.length) return -1;
    if (i >= y.length) return 1;
    if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

function noteList(notes) {
  const list = el('ul', { class: 'upd-notes' });
  for (const n of Array.isArray(notes) ? notes : []) {
    const text = typeof n === 'string' ? n : (n && (n.text || n.title)) || JSON.stringify(n);
    list.append(el('li', null, text));
  }
  return list;
}

function paint(s) {
  status = s;
  if (!badge) return;
  badge.hidden = !(s && s.available);
  if (s && s.available) {
    setText(badge, tr('새 버전') + ' ' + (s.latest || ''));
    badge.title = tr('새 버전이 있습니다. 눌러서 업데이트하세요.');
  }
}

// GET /api/app-update/status; `force` checks the update server first.
export async function loadStatus(force = false) {
  const s = await api.get('/api/app-update/status' + (force ? '?force=1' : ''));
  paint(s);
  return s;
}

// What a failed step means for the user, after the server's own words.
function explain(error) {
  const e = String(error || '');
  if (e.startsWith('파일 검증 실패')) return tr('받은 파일이 게시된 SHA-256 값과 달라 쓰지 않았습니다. 잠시 후 다시 시도하세요.');
  if (e === '업데이트 URL 없음' || e === 'dmg_url 없음') return tr('업데이트 서버가 이 컴퓨터용 설치 파일 주소를 알려주지 않았습니다.');
  if (e.startsWith('다운로드 실패')) return tr('인터넷 연결을 확인한 뒤 다시 시도하세요.');
  return '';
}

function stateText(st) {
  switch (st.status) {
    case 'downloading': return tr('내려받는 중…') + ` ${st.progress || 0}%`;
    case 'verifying': return tr('파일 검증 중…');
    case 'installing': return tr('설치 중…');
    case 'restarting': return tr('새 버전으로 다시 시작합니다…');
    case 'done': return tr('받았습니다:') + ' ' + (st.path || '');
    case 'fallback': return tr('자동 설치를 할 수 없어 설치 파일을 열었습니다:') + ' ' + (st.path || '');
    case 'error': return tr('업데이트하지 못했습니다:') + ' ' + (st.error || '');
    default: return '';
  }
}

// After "restarting" the server goes away and the new version comes up: reload then.
function reloadWhenBack() {
  let wentAway = false;
  const look = async () => {
    try {
      await api.get('/api/config');
      if (wentAway) { location.reload(); return; }
    } catch {
      wentAway = true;
    }
    setTimeout(look, 2000);
  };
  setTimeout(look, 2000);
}

export async function openUpdateDialog() {
  let s = status;
  try { s = await loadStatus(); } catch { /* the last answer stays */ }
  if (!s || !s.available) {
    window.openModal(tr('앱 업데이트'), el('p', null, tr('지금 쓰는 버전이 최신입니다.') + ` (${(s && s.current) || ''})`));
    return;
  }
  const bar = el('progress', { class: 'upd-bar', id: 'upd-bar', max: '100', value: '0', hidden: true });
  const line = el('p', { class: 'note', id: 'upd-state', 'aria-live': 'polite' });
  const why = el('p', { class: 'muted small', id: 'upd-why', hidden: true });
  const install = el('button', { type: 'button', class: 'btn primary', id: 'upd-install', hidden: s.auto_install === false }, tr('지금 업데이트'));
  const download = el('button', { type: 'button', class: 'btn', id: 'upd-download' }, tr('다운로드만'));
  const body = el('div', { class: 'upd-dialog' },
    el('p', { class: 'upd-version' }, el('strong', null, s.latest || ''),
      s.current ? ` (${tr('지금')} ${s.current})` : '', s.date ? ` · ${s.date}` : ''),
    noteList(s.notes),
    s.auto_install === false
      ? el('p', { class: 'muted small' }, tr('이 컴퓨터에서는 자동 설치를 하지 않습니다. 다운로드만 한 뒤 패키지 관리자로 설치하세요.'))
      : null,
    el('div', { class: 'upd-actions' }, install, download),
    bar, line, why);
  const modal = window.openModal(tr('새 버전') + ' ' + (s.latest || ''), body);

  const show = (st) => {
    const busy = st.status && !FINAL.has(st.status) && st.status !== 'idle';
    bar.hidden = st.status === 'idle' || st.status === 'error';
    bar.value = st.progress || 0;
    line.className = 'note ' + (st.status === 'error' ? 'err' : FINAL.has(st.status) ? 'ok' : 'busy');
    setText(line, stateText(st));
    const hint = st.status === 'error' ? explain(st.error) : '';
    why.hidden = !hint;
    setText(why, hint);
    install.disabled = busy || st.status === 'restarting';
    download.disabled = busy || st.status === 'restarting';
  };
  // A watcher ends at a final state; a retry in the same dialog gets a fresh one.
  const follow = () => {
    const w = poller(async () => {
      if (modal.closed) { w.stop(); return; }
      // The state of a failed step carries `error`: it is shown, not thrown.
      const st = await api.get('/api/app-update/progress', { raw: true });
      show(st);
      if (FINAL.has(st.status)) {
        w.stop();
        if (st.status === 'restarting') reloadWhenBack();
      }
    }, PROGRESS_MS);
    return w;
  };
  let watch = follow();
  modal.onClose(() => watch.stop());
  // A download started elsewhere (another window) shows here too.
  try {
    const st = await api.get('/api/app-update/progress', { raw: true });
    if (st.status !== 'idle' && !FINAL.has(st.status)) { show(st); watch.kick(); }
  } catch { /* shown on the next step */ }

  const start = async (path) => {
    install.disabled = true;
    download.disabled = true;
    show({ status: 'downloading', progress: 0 });
    try {
      await api.post(path);
    } catch (e) {
      const gone = e.data && e.data.error === 'no_update';
      show({ status: 'error', error: gone ? tr('새 버전 정보가 없습니다. Settings에서 업데이트 확인을 다시 눌러 주세요.') : e.message });
      return;
    }
    watch.stop();
    watch = follow();
    watch.kick(PROGRESS_MS);
  };
  install.addEventListener('click', () => start('/api/app-update/install'));
  download.addEventListener('click', () => start('/api/app-update/download'));
}

function versionsBetween(list, after, upTo) {
  return (Array.isArray(list) ? list : []).filter((v) => v && v.version &&
    (!after || compareVersions(v.version, after) > 0) && compareVersions(v.version, upTo) <= 0)
    .sort((a, b) => compareVersions(b.version, a.version));
}

// 새 기능 안내: the notes of the versions after `after` up to the running one (all when
// `after` is empty).
export async function showReleaseNotes(after = '') {
  const r = await api.get('/api/release-notes');
  const list = versionsBetween(r.versions, after, r.current);
  const body = el('div', { class: 'upd-dialog', id: 'release-notes' });
  if (!list.length) body.append(el('p', { class: 'muted' }, tr('안내할 새 기능이 없습니다.')));
  for (const v of list) {
    body.append(el('h3', { class: 'upd-ver-title' }, v.version, v.date ? el('span', { class: 'muted small' }, ' · ' + v.date) : null),
      noteList(v.notes));
  }
  window.openModal(tr('새 기능 안내'), body);
  return r;
}

// After an update the page shows what changed once; a first start only remembers the version.
async function whatsNew() {
  const current = (window.CFG && window.CFG.version) || '';
  if (!current) return;
  let seen = '';
  try { seen = localStorage.getItem(SEEN_KEY) || ''; } catch { return; }
  const remember = () => { try { localStorage.setItem(SEEN_KEY, current); } catch { /* private mode */ } };
  if (!seen) { remember(); return; }
  if (compareVersions(seen, current) >= 0) return;
  try {
    await showReleaseNotes(seen);
    remember();
  } catch { /* tried again on the next load */ }
}

export function mountUpdate() {
  if (document.getElementById('update-badge')) return;
  badge = el('button', { type: 'button', class: 'upd-badge', id: 'update-badge', hidden: true });
  badge.addEventListener('click', () => openUpdateDialog());
  const info = document.getElementById('top-info');
  info?.parentNode.insertBefore(badge, info);
  poller(() => loadStatus().catch(() => {}), LOOK_MS).kick();
  whatsNew();
}

export const lastStatus = () => status;
