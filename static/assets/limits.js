// The plan's limits: each window's use as a bar with its reset time in words, in the Usage
// section and as a small badge in the header. The server keeps the answer for a minute.
import { el, clear, setText, poller } from './util.js';

const ERRORS = {
  no_credentials: '로그인이 필요합니다. claude 도구에 Claude 구독 계정으로 로그인하면 한도가 보입니다.',
  token_expired: '로그인이 만료되었습니다. Settings에서 다시 로그인하세요.',
  fetch_failed: '한도 정보를 가져오지 못했습니다. 네트워크 연결을 확인하세요.',
  http_429: '한도 서버에 요청이 많아 잠시 후 다시 가져옵니다.',
};

export function errorText(code) {
  const c = String(code || '');
  if (ERRORS[c]) return ERRORS[c];
  const m = /^http_(\d+)$/.exec(c);
  if (m) return `한도 서버가 오류로 답했습니다 (${m[1]}).`;
  return '한도 정보를 가져오지 못했습니다.';
}

// "2시간 13분 후 초기화" for a reset time (ISO text or seconds since the epoch).
export function resetText(resetsAt, now = Date.now()) {
  if (resetsAt == null || resetsAt === '') return '초기화 시각 모름';
  const at = typeof resetsAt === 'number' ? resetsAt * 1000 : Date.parse(resetsAt);
  if (!Number.isFinite(at)) return '초기화 시각 모름';
  const min = Math.floor((at - now) / 60000);
  if (min < 1) return '곧 초기화';
  const d = Math.floor(min / 1440), h = Math.floor((min % 1440) / 60), m = min % 60;
  if (d > 0) return `${d}일 ${h}시간 후 초기화`;
  if (h > 0) return `${h}시간 ${m}분 후 초기화`;
  return `${m}분 후 초기화`;
}

function pct(u) {
  if (u == null || u === '') return null;  // Number() would make them 0 %
  const v = Number(u);
  return Number.isFinite(v) ? Math.max(0, Math.min(100, v)) : null;
}

const pctText = (p) => (p == null ? '—' : `${Math.round(p)}%`);
const level = (p) => (p == null ? '' : p >= 90 ? 'hot' : p >= 70 ? 'warm' : '');

function stamp(ts) {
  const d = new Date(Number(ts) * 1000);
  if (!Number.isFinite(d.getTime())) return '';
  return d.toLocaleTimeString('ko-KR', { hour: '2-digit', minute: '2-digit' });
}

// The panel: {el, load()}; it refreshes itself every minute while it is on screen.
// `path`: another account's limits (same answer form), in a box without the section's id.
export function limitsPanel(api, path = '/api/limits') {
  const rows = el('div', { class: 'lim-rows' });
  const foot = el('p', { class: 'muted small lim-foot' });
  const note = el('p', { class: 'note', 'aria-live': 'polite' });
  const box = el('div', { class: 'lim', id: path === '/api/limits' ? 'limits' : null }, rows, note, foot);
  let sig = '';
  async function load() {
    let r;
    try {
      r = await api.get(path, { raw: true });
    } catch (e) {
      note.textContent = e.message;
      note.className = 'note err';
      sig = '';  // the next answer, even the same one, replaces this message
      return;
    }
    const s = JSON.stringify(r);
    if (s === sig) return;
    sig = s;
    if (r.error) {
      clear(rows);
      note.textContent = errorText(r.error);
      note.className = 'note err lim-error';
      note.dataset.error = r.error;
      setText(foot, '');
      return;
    }
    note.textContent = '';
    note.className = 'note';
    delete note.dataset.error;
    clear(rows);
    for (const w of r.limits || []) {
      const p = pct(w.utilization);
      rows.append(el('div', { class: `lim-row ${level(p)}`, dataset: { key: w.key } },
        el('div', { class: 'lim-head' },
          el('span', { class: 'lim-label' }, w.label),
          el('span', { class: 'lim-pct' }, pctText(p))),
        el('div', { class: 'lim-bar', role: 'meter', 'aria-label': w.label, 'aria-valuemin': '0', 'aria-valuemax': '100',
          'aria-valuenow': p == null ? null : String(Math.round(p)) },
        el('div', { class: 'lim-fill', style: { width: `${p ?? 0}%` } })),
        el('div', { class: 'lim-reset muted small', title: w.resets_at ? new Date(w.resets_at).toLocaleString('ko-KR') : null },
          resetText(w.resets_at))));
    }
    if (!(r.limits || []).length) rows.append(el('p', { class: 'muted' }, '표시할 한도가 없습니다.'));
    setText(foot, r.fetched_at ? `${stamp(r.fetched_at)}에 가져옴` : '');
  }
  const poll = poller(load, 60000, () => box.isConnected && !box.closest('[hidden]'));
  return { el: box, load: () => { sig = ''; poll.kick(); } };
}

// The header badge: the five-hour window's use; hidden while no limits can be read.
export function mountLimitsBadge(api) {
  if (document.getElementById('limits-badge')) return;
  const badge = el('a', { href: '#usage', class: 'lim-badge', id: 'limits-badge', hidden: true });
  const info = document.getElementById('top-info');
  info?.parentNode.insertBefore(badge, info);
  async function load() {
    let r;
    try { r = await api.get('/api/limits', { raw: true }); } catch { return; }
    const rows = r.limits || [];
    if (r.error || !rows.length) {
      badge.hidden = true;
      return;
    }
    const top = rows.reduce((a, b) => ((pct(b.utilization) ?? -1) > (pct(a.utilization) ?? -1) ? b : a));
    const p = pct(top.utilization);
    setText(badge, `${top.label} ${pctText(p)}`);
    badge.className = `lim-badge ${level(p)}`;
    badge.title = rows.map((w) => `${w.label}: ${pctText(pct(w.utilization))} · ${resetText(w.resets_at)}`).join('\n');
    badge.hidden = false;
  }
  poller(load, 60000).kick();
}
