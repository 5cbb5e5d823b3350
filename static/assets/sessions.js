// Sessions: every past CLI session of the working folder — started here or in a terminal —
// newest first, searched on the server, read as a conversation and continued as a card. The
// board shows the sessions no card holds as session cards (drawn here, see sessionCards).
import {
  el, clear, setText, fmtTime, fmtSize, poller, flash, sendOnCtrlEnter, drafts, runPickers, SEND_KEYS,
} from './util.js';
import { accountPicker } from './accounts.js';
import { drawMessages } from './conversation.js';

const POLL_MS = 5000;
const FULL_SCAN = 601;  // the listing reads at most 600 lines of a transcript
const cfg = () => window.CFG || {};

const messagesText = (n) => (Number(n) >= FULL_SCAN ? '메시지 600+' : `메시지 ${Number(n) || 0}`);
const titleOf = (s) => s.preview || '(제목 없음)';
const sessionPath = (s) => `/api/session/${encodeURIComponent(s.project)}/${encodeURIComponent(s.id)}`;

// What a reader of the session wants to see of a message: the task without the program's rule
// preamble and file dumps, a reply without its question marker, an agent's report without tags.
const SEPARATOR = '── 일감 ──';
function shownText(m) {
  let t = String(m.text || '');
  if (m.role === 'assistant') {
    const q = t.lastIndexOf('@@ASK@@');
    return q >= 0 ? t.slice(0, q).trimEnd() : t;
  }
  if (t.includes('<task-notification>')) {
    return t.replace(/<(task-id|tool-use-id|output-file|status|summary|note)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, '')
      .replace(/<\/?(?:task-notification|result)\b[^>]*>/gi, '').trim();
  }
  const i = t.indexOf(SEPARATOR);
  if (i >= 0) t = t.slice(i + SEPARATOR.length).replace(/^\n+/, '');
  const a = t.indexOf('===== 첨부 ');
  return a >= 0 ? t.slice(0, a).trimEnd() : t;
}

// The listing's messages as conversation entries: the user on one side, the model and the
// delegated agents (a background agent's report comes as a user record) on the other.
function asEntries(list) {
  const out = [];
  for (const m of list) {
    const report = m.role === 'user' && String(m.text || '').includes('<task-notification>');
    const text = shownText(m);
    if (!text.trim()) continue;
    if (m.role === 'user' && !report) {
      out.push({ role: 'user', name: m.side ? (m.sub || '서브에이전트') + '에게' : '나', text });
      continue;
    }
    const agent = !!(m.sub || m.side || report);
    out.push({
      role: 'assistant', text, process: false, agent, shape: 'default', color: agent ? '#8b7fd0' : '#d97757',
      name: m.sub || (report ? '백그라운드 에이전트' : m.side ? '서브에이전트' : 'Claude'),
    });
  }
  return out;
}

// One session read, with a form that continues it as a card. `onDone(cardId)` after success.
export async function openSession(api, s, { toast, onDone } = {}) {
  const list = el('div', { class: 'convo-list session-convo' });
  const note = el('p', { class: 'muted' }, '불러오는 중…');
  const key = `session.${s.id}.continue`;
  const text = el('textarea', {
    class: 'answer-input session-continue-text', rows: '3', 'aria-label': '이어서 진행할 내용',
    placeholder: `이 세션에 이어서 시킬 내용 (${SEND_KEYS}로 보내기)`,
  });
  text.value = drafts.get(key);
  text.addEventListener('input', () => drafts.set(key, text.value));
  const model = el('select', { class: 'sc-model', 'aria-label': '모델' });
  const perm = el('select', { class: 'sc-perm', 'aria-label': '권한 모드' });
  const effort = el('select', { class: 'sc-effort', 'aria-label': '추론 강도' });
  runPickers({ model, effort, perm }, cfg());
  const account = accountPicker(api, { id: 'sc-account-' + s.id.replace(/[^A-Za-z0-9_-]/g, '_') });
  const msg = el('p', { class: 'note', 'aria-live': 'polite' });
  const go = el('button', { type: 'button', class: 'btn primary session-continue' }, '이어서 진행');
  const meta = el('p', { class: 'muted session-meta' },
    [s.model, fmtSize(s.size), fmtTime(s.mtime), messagesText(s.messages), s.side ? '🤝 서브에이전트' : null]
      .filter(Boolean).join(' · '));
  const body = el('div', { class: 'session-detail', dataset: { id: s.id } }, meta, note, list,
    el('section', { class: 'd-section session-continue-box' },
      el('h3', null, '이어서 진행'), text, el('div', { class: 'answer-opts' }, model, perm, effort, account.el),
      el('div', { class: 'btn-row' }, go), msg));
  const modal = window.openModal(titleOf(s), body, { wide: true });
  modal.el.classList.add('session-dialog');

  let busy = false;
  const submit = async () => {
    if (busy) return;
    if (!text.value.trim()) { flash(msg, '이어서 진행할 내용을 입력하세요.', 'err', 0); text.focus(); return; }
    busy = true;
    go.disabled = true;
    flash(msg, '보내는 중…', 'busy', 0);
    try {
      const r = await api.post(`${sessionPath(s)}/continue`, {
        text: text.value, model: model.value, perm: perm.value, effort: effort.value, account: account.value(),
      });
      drafts.set(key, '');
      modal.close();
      toast?.(`#${r.card_id} 카드로 이어서 진행합니다.`, 'ok');
      onDone?.(r.card_id);
    } catch (e) {
      flash(msg, e.message, 'err', 0);  // the text stays in the box
    } finally {
      busy = false;
      go.disabled = false;
    }
  };
  go.addEventListener('click', submit);
  sendOnCtrlEnter(text, submit);

  try {
    const msgs = await api.get(sessionPath(s));
    note.hidden = msgs.length > 0;
    setText(note, '읽을 수 있는 메시지가 없습니다.');
    drawMessages(list, asEntries(msgs));
  } catch (e) {
    setText(note, e.message);
  }
  return modal;
}

function sessionItem(s, { onOpen, onHide, card = false }) {
  const hide = el('button', { type: 'button', class: 'btn ghost small session-hide', 'aria-label': '세션 숨기기' }, '숨기기');
  hide.addEventListener('click', (ev) => { ev.stopPropagation(); onHide(s, hide); });
  const node = el('article', {
    class: card ? 'card session-card' : 'session-item', tabindex: '0', role: 'button',
    dataset: { id: s.id, project: s.project }, 'aria-label': `세션 ${titleOf(s)}`,
  },
  el('div', { class: 'card-top' }, el('span', { class: 'mark', 'aria-hidden': 'true' }, '◆'),
    el('span', { class: 'st' }, '세션'), s.side ? el('span', { class: 'side-mark', title: '서브에이전트 대화 포함' }, '🤝') : null,
    el('span', { class: 'grow' }), el('span', { class: 'muted' }, fmtTime(s.mtime))),
  el('div', { class: 'card-title session-title' }, titleOf(s)),
  el('div', { class: 'card-meta session-meta' },
    el('span', null, [s.model || '모델 모름', fmtSize(s.size), messagesText(s.messages)].join(' · ')), hide));
  node.addEventListener('click', () => onOpen(s));
  node.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); onOpen(s); } });
  return node;
}

async function hideSession(api, s, button, done) {
  button.disabled = true;
  try {
    await api.post('/api/sessions/hide', { id: s.id });
    done();
  } catch (e) {
    button.disabled = false;
    window.Quillory?.toast?.(e.message, 'err');
  }
}

// The board's session cards: the `kanban` listing without the sessions a card holds.
// `update(cards)` with the board's card list; `refresh()` asks the server again.
export function sessionCards(api, ctx) {
  const list = el('div', { class: 'col-list session-cards', role: 'list', 'aria-label': '세션 카드' });
  let sessions = [];
  let text = null;
  let held = new Set();
  let loading = false;
  // Sessions started in a terminal appear without any card changing: a poll of its own, while shown.
  const poll = poller(() => refresh(), POLL_MS, () => list.offsetParent !== null);
  const draw = () => {
    const shown = sessions.filter((s) => !held.has(s.id));
    const sig = JSON.stringify(shown.map((s) => [s.id, s.mtime, s.preview, s.size]));
    if (sig === list.dataset.sig) return;
    list.dataset.sig = sig;
    clear(list);
    for (const s of shown) {
      list.appendChild(sessionItem(s, {
        card: true,
        onOpen: (x) => openSession(api, x, { toast: ctx.toast, onDone: () => ctx.kick?.() }),
        onHide: (x, b) => hideSession(api, x, b, refresh),
      }));
    }
    ctx.drawn?.();
  };
  async function refresh() {
    if (loading) return;
    loading = true;
    try {
      const r = await api.getFresh('/api/sessions?kanban=1', '');
      if (r.text !== text && Array.isArray(r.data)) {
        text = r.text;
        sessions = r.data;
      }
    } catch { /* the board's own poll reports a lost server */ }
    loading = false;
    draw();
  }
  return {
    el: list,
    update(cards) {
      held = new Set();
      for (const c of cards || []) {
        if (c.session_id) held.add(c.session_id);
        if (c.resume_sid) held.add(c.resume_sid);
      }
      draw();
      if (!poll.active) poll.kick();
    },
    refresh,
  };
}

// ---- section --------------------------------------------------------------------------

let ctx;
let root;
let poll;
let visible = false;
let lastText = null;

function query() {
  const q = root.querySelector('#sessions-search').value.trim();
  const from = root.querySelector('#sessions-from').value;
  const to = root.querySelector('#sessions-to').value;
  const p = new URLSearchParams();
  if (q) p.set('q', q);
  // The days of the range are the user's own, from the first second to the last.
  if (from) p.set('since', String(new Date(from + 'T00:00:00').getTime() / 1000));
  if (to) p.set('until', String(new Date(to + 'T23:59:59.999').getTime() / 1000));
  const s = p.toString();
  return '/api/sessions' + (s ? '?' + s : '');
}

async function load() {
  const status = root.querySelector('.sessions-status');
  const path = query();
  let r;
  try {
    r = await ctx.api.getFresh(path, '');
  } catch (e) {
    flash(status, e.message, 'err', 0);
    return;
  }
  if (path !== query()) return;  // the user typed on while this was on its way
  if (r.text === lastText || !Array.isArray(r.data)) return;
  lastText = r.text;
  const list = r.data;
  const box = root.querySelector('.sessions-list');
  clear(box);
  for (const s of list) {
    box.appendChild(sessionItem(s, {
      onOpen: (x) => openSession(ctx.api, x, { toast: ctx.toast, onDone: () => ctx.go('board') }),
      onHide: (x, b) => hideSession(ctx.api, x, b, () => { lastText = null; load(); }),
    }));
  }
  const filtered = path !== '/api/sessions';
  const empty = root.querySelector('.sessions-empty');
  empty.hidden = list.length > 0;
  setText(empty, filtered ? '조건에 맞는 세션이 없습니다.' : '이 작업 폴더의 세션이 아직 없습니다.');
  setText(status, filtered ? `찾은 세션 ${list.length}개` : `최근 세션 ${list.length}개`);
  status.className = 'note sessions-status';
}

export function mount(r, c) {
  ctx = c;
  root = r;
  root.classList.add('sessions-section');
  const search = el('input', {
    type: 'search', id: 'sessions-search', class: 'board-search', autocomplete: 'off',
    'aria-label': '세션 찾기', placeholder: '제목이나 대화 내용으로 찾기',
  });
  const from = el('input', { type: 'date', id: 'sessions-from', 'aria-label': '시작 날짜' });
  const to = el('input', { type: 'date', id: 'sessions-to', 'aria-label': '끝 날짜' });
  let t = null;
  const soon = () => { clearTimeout(t); t = setTimeout(() => { lastText = null; load(); }, 300); };
  search.addEventListener('input', soon);
  search.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { clearTimeout(t); lastText = null; load(); } });
  from.addEventListener('change', soon);
  to.addEventListener('change', soon);
  root.append(
    el('h1', { class: 'sr-only' }, 'Sessions'),
    el('div', { class: 'board-tools sessions-tools' }, search,
      el('label', { class: 'sessions-range' }, from, el('span', { class: 'muted' }, '~'), to)),
    el('p', { class: 'note sessions-status', 'aria-live': 'polite' }),
    el('div', { class: 'sessions-list', role: 'list' }),
    el('p', { class: 'muted sessions-empty', hidden: true }));
  poll = poller(load, POLL_MS, () => visible);
  visible = true;
  poll.kick();
}

export function show() {
  visible = true;
  poll?.kick();
}

export function hide() {
  visible = false;
}
