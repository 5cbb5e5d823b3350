// Board: the card columns, the intake form, card details, answers and live activity.
import {
  el, clear, setText, firstLine, fmtDuration, fmtCost, fmtTime, nowSec, poller,
  confirmButton, sendOnCtrlEnter, flash, options, runPickers, PERM_SHORT, EFFORTS, EFFORT_LABELS, SEND_KEYS, drafts,
} from './util.js';
import { renderMarkdown } from './md.js';
import { artifactsView } from './artifacts.js';
import { attachMentions } from './mentions.js';
import { parseAskJson, questionLine, askChooser, plainLine } from './ask.js';
import { conversationView } from './conversation.js';
import { reloginButton } from './preflight.js';
import { sessionCards } from './sessions.js';
import { intakeTaskField } from './tasks.js';
import { approvalBox, hideVaultValues } from './approvals.js';
import { accountPicker, accountList, accountName, activeAccount, accountKeepOptions } from './accounts.js';

const COLUMNS = [
  { id: 'todo', label: 'Todo', empty: '대기 중인 카드가 없습니다.' },
  { id: 'running', label: 'Running', empty: '실행 중인 카드가 없습니다.' },
  { id: 'review', label: 'Review', empty: '답을 기다리는 카드가 없습니다.' },
  { id: 'done', label: 'Done', empty: '완료된 카드가 없습니다.' },
  { id: 'error', label: 'Error', empty: '오류 난 카드가 없습니다.' },
];

const STATUS = {
  todo: { mark: '○', label: '대기' },
  backlog: { mark: '◌', label: '보류' },
  running: { mark: '●', label: '실행 중' },
  review: { mark: '?', label: '답 필요' },
  done: { mark: '✓', label: '완료' },
  error: { mark: '✕', label: '오류' },
};

const ALLOW_MARK = '[허용하고 계속]';
const ASK_MARKER = '@@ASK@@';
const QUIET_AFTER = 20;  // seconds without a tool call before a run counts as quiet
const CONTINUE_TEXT = '이어서 계속 진행해줘.';
const DONE_PAGE = 50;    // Done cards shown at first and per "더 보기"
const LOG_OPEN_KEY = 'quillory.board.log';
const ALLOW_TEXT = '전체 권한을 허용했습니다. 이어서 진행해 주세요.';

let ctx;
const S = {
  root: null,
  visible: false,
  cards: new Map(),   // id -> card row
  nodes: new Map(),   // id -> {el, parts, sig, liveSig}
  lists: {},          // column id -> list element
  events: null,
  eventsAt: 0,
  detail: null,       // {id, modal, parts, keys}
  optimistic: new Map(),  // id -> card shown before the server lists it
  offline: false,
  loaded: false,
  etag: '',           // validator of the last card list
  listText: null,     // body of the last card list, for servers that send no ETag
  list: [],           // the last card list
  query: '',          // search box text
  tab: null,          // column shown on a phone
  follow: 0,          // card just sent from the intake: the phone tab follows it until the user picks one
  doneLimit: DONE_PAGE,
  accounts: null,     // the account list while several accounts are on, for the cards' account
  intakeAccount: null,
};

const statusOf = (c) => (STATUS[c.status] ? c.status : 'todo');
const columnOf = (c) => (statusOf(c) === 'backlog' ? 'backlog' : statusOf(c));
const anyRunning = () => [...S.cards.values()].some((c) => c.status === 'running');
const cfg = () => window.CFG || {};

// ---- polling -------------------------------------------------------------------

let cardPoll;
let eventPoll;
let ticker = null;

async function loadCards() {
  let r;
  try {
    r = await ctx.api.getFresh('/api/cards', S.etag);
    if (r.changed && !Array.isArray(r.data)) throw new Error('목록 형식이 올바르지 않습니다.');
  } catch (e) {
    setOffline(e.message || '서버에 연결할 수 없습니다.');
    return;
  }
  setOffline(null);
  if (r.changed) S.etag = r.etag;
  // An unchanged list leaves the page alone (nothing is redrawn), unless a card shown
  // before the server listed it is still waiting to be confirmed.
  const same = !r.changed || r.text === S.listText;
  if (same && S.loaded && !S.optimistic.size) return;
  if (!same) {
    S.list = r.data;
    S.listText = r.text;
  }
  const next = new Map(S.list.map((c) => [Number(c.id), c]));
  // A card just sent may be missing from a list that was read a moment before it was stored.
  for (const [id, o] of S.optimistic) {
    if (next.has(id) || nowSec() - o.created_at > 10) S.optimistic.delete(id);
    else next.set(id, o);
  }
  S.cards = next;
  S.loaded = true;
  render();
}

async function loadEvents() {
  try {
    S.events = await ctx.api.get('/api/events');
    S.eventsAt = nowSec();
  } catch {
    return;
  }
  renderLive();
}

function setOffline(msg) {
  const bar = S.root.querySelector('.offline');
  if (msg) {
    bar.hidden = false;
    setText(bar, `⚠ ${msg} 다시 연결하는 중…`);
  } else if (!bar.hidden) {
    bar.hidden = true;
  }
  S.offline = !!msg;
}

function startTicker() {
  if (ticker) return;
  ticker = setInterval(() => {
    if (!S.visible || document.hidden || !anyRunning()) {
      clearInterval(ticker);
      ticker = null;
      return;
    }
    updateClocks();
  }, 1000);
}

// ---- board rendering -------------------------------------------------------------

function durationText(c) {
  const st = statusOf(c);
  if (st === 'running' && c.started_at) return `${fmtDuration(nowSec() - c.started_at)} 경과`;
  if (st === 'todo' || st === 'backlog') return c.depends_on ? `#${c.depends_on} 완료 후 시작` : '대기 중';
  if (c.started_at && c.finished_at && c.finished_at >= c.started_at) return fmtDuration(c.finished_at - c.started_at);
  return '';
}

function whoText(c) {
  return c.agent ? `🤖 ${c.agent}` : (c.model || cfg().model || '');
}

function cardNote(c) {
  const st = statusOf(c);
  if (st === 'review') {
    const q = c.question || '';
    return { cls: 'q', text: '❓ ' + (short(questionLine(q) || plainLine(q)) || '확인이 필요합니다') };
  }
  // A key handed over in the reply never shows on the tile, approved or not.
  const line = short(plainLine(hideVaultValues(stripAsk(c.result))));
  if (st === 'error') return { cls: 'err', text: line || '오류로 멈췄습니다' };
  if (st === 'done') return { cls: 'res', text: line };
  return null;
}

function short(line, max = 140) {
  return line.length > max ? line.slice(0, max - 1) + '…' : line;
}

function stripAsk(text) {
  const s = String(text || '');
  const i = s.lastIndexOf(ASK_MARKER);
  return i >= 0 ? s.slice(0, i).trimEnd() : s;
}

function cardSig(c) {
  return JSON.stringify([c.status, c.title, c.cost, c.model, c.agent, c.question, firstLine(c.result),
    c.pending_input, c.depends_on, c.goal, c.started_at, c.finished_at, accountText(c)]);
}

// The card's account, shown only when it is not the active one.
function accountText(c) {
  const a = S.accounts;
  if (!a || !c.account || c.account === activeAccount(a)) return '';
  return '👤 ' + accountName(a, c.account);
}

async function loadAccounts() {
  const list = await accountList(ctx.api);
  if (JSON.stringify(list) === JSON.stringify(S.accounts)) return;
  S.accounts = list;
  if (S.loaded) render();
  S.intakeAccount?.refresh();
}

function buildCard(id) {
  const parts = {
    mark: el('span', { class: 'mark', 'aria-hidden': 'true' }),
    status: el('span', { class: 'st' }),
    id: el('span', { class: 'cid' }, `#${id}`),
    cost: el('span', { class: 'cost' }),
    title: el('div', { class: 'card-title' }),
    who: el('span', { class: 'who' }),
    acct: el('span', { class: 'card-account', hidden: true }),
    dur: el('span', { class: 'dur' }),
    note: el('div', { class: 'card-note' }),
    noteText: el('span', { class: 'clamp' }),
    live: el('div', { class: 'card-live' }),
  };
  const node = el('article', {
    class: 'card', tabindex: '0', role: 'button', dataset: { id: String(id) },
  },
  el('div', { class: 'card-top' }, parts.mark, parts.status, parts.id, el('span', { class: 'grow' }), parts.cost),
  parts.title,
  el('div', { class: 'card-meta' }, parts.who, parts.acct, parts.dur),
  parts.note, parts.live);
  parts.note.appendChild(parts.noteText);
  node.addEventListener('click', () => openDetail(id));
  node.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); openDetail(id); }
  });
  return { el: node, parts, sig: '', liveSig: '' };
}

function fillCard(n, c) {
  const st = statusOf(c);
  const sig = cardSig(c);
  if (sig === n.sig) return;
  n.sig = sig;
  n.el.className = `card s-${st}`;
  setText(n.parts.mark, STATUS[st].mark);
  setText(n.parts.status, STATUS[st].label);
  setText(n.parts.cost, fmtCost(c.cost));
  setText(n.parts.title, c.title || '(제목 없음)');
  setText(n.parts.who, whoText(c));
  const acct = accountText(c);
  setText(n.parts.acct, acct);
  n.parts.acct.hidden = !acct;
  setText(n.parts.dur, durationText(c));
  n.el.setAttribute('aria-label', `#${c.id} ${c.title || ''} — ${STATUS[st].label}`);
  const note = cardNote(c);
  n.parts.note.hidden = !note || !note.text;
  if (note) {
    n.parts.note.className = 'card-note ' + note.cls;
    setText(n.parts.noteText, note.text);
  }
  if (st !== 'running') {
    clear(n.parts.live);
    n.liveSig = '';
    n.parts.live.hidden = true;
  } else {
    fillLive(n, c);
  }
}

// Whether a card matches the search box: `#12` is that card, other words are looked up in
// the title and the prompt (every word must be found).
function matches(c, q) {
  if (!q) return true;
  const num = /^#(\d+)$/.exec(q);
  if (num) return Number(c.id) === Number(num[1]);
  const hay = `#${c.id} ${c.title || ''}\n${c.prompt || ''}`.toLowerCase();
  return q.toLowerCase().split(/\s+/).every((w) => hay.includes(w));
}

// Done cards: most recently finished first, so an old card that finishes again comes to the top.
const byFinished = (a, b) => (Number(b.finished_at) || 0) - (Number(a.finished_at) || 0) || b.id - a.id;

function render() {
  const ids = [...S.cards.keys()].sort((a, b) => b - a);
  const per = { todo: [], backlog: [], running: [], review: [], done: [], error: [] };
  const q = S.query.trim();
  let waiting = 0;
  for (const id of ids) {
    const c = S.cards.get(id);
    if (statusOf(c) === 'review') waiting++;
    if (!matches(c, q)) continue;
    per[columnOf(c)].push(c);
  }
  per.done.sort(byFinished);
  const doneTotal = per.done.length;
  per.done = per.done.slice(0, S.doneLimit);

  const shown = new Set();
  for (const [col, cards] of Object.entries(per)) {
    const list = S.lists[col];
    const nodes = cards.map((c) => {
      let n = S.nodes.get(c.id);
      if (!n) {
        n = buildCard(c.id);
        S.nodes.set(c.id, n);
      }
      fillCard(n, c);
      shown.add(c.id);
      return n.el;
    });
    // Move only what is out of place, so scroll position and focus stay put.
    nodes.forEach((node, i) => {
      if (list.children[i] !== node) list.insertBefore(node, list.children[i] || null);
    });
    while (list.children.length > nodes.length) list.lastElementChild.remove();
    if (col === 'backlog') continue;
    const count = String(col === 'done' ? doneTotal : nodes.length);
    setText(S.root.querySelector(`[data-col="${col}"] .col-count`), count);
    setText(S.root.querySelector(`.col-tab[data-tab="${col}"] .tab-count`), count);
    const empty = S.root.querySelector(`[data-col="${col}"] .col-empty`);
    empty.hidden = nodes.length > 0;
    setText(empty, q ? '찾는 카드가 없습니다.' : COLUMNS.find((x) => x.id === col).empty);
  }
  for (const [id, n] of S.nodes) {
    if (!shown.has(id)) {
      n.el.remove();
      S.nodes.delete(id);
    }
  }
  const more = S.root.querySelector('.done-more');
  more.hidden = doneTotal <= per.done.length;
  setText(more, `더 보기 (${doneTotal - per.done.length}개 더)`);
  const backlog = S.root.querySelector('.backlog');
  backlog.hidden = per.backlog.length === 0;
  setText(backlog.querySelector('.backlog-count'), String(per.backlog.length));
  S.sessions.update(S.list);
  S.root.querySelector('.clear-done').hidden = doneTotal === 0 && !S.sessions.el.childElementCount;
  ctx.setBadge?.(waiting);
  const followed = S.follow && S.cards.get(S.follow);
  if (followed) {
    const col = columnOf(followed) === 'backlog' ? 'todo' : columnOf(followed);
    if (S.tab !== col) selectTab(col);
  } else if (!S.tab && S.loaded) {
    // On a phone the first look goes to what needs the user; later the user picks.
    selectTab(waiting ? 'review' : (per.running.length ? 'running' : 'todo'));
  }

  if (S.detail) {
    const c = S.cards.get(S.detail.id);
    if (c) updateDetail(c);
    else {
      const id = S.detail.id;
      S.detail.modal.close();
      ctx.toast(`카드 #${id}은(는) 보드에서 사라졌습니다.`);
    }
  }
  if (anyRunning()) {
    eventPoll.kick();
    startTicker();
  } else if (S.events && Object.keys(S.events.live || {}).length) {
    loadEvents();  // one more look, so finished runs leave the live view
  }
}

function selectTab(col) {
  S.tab = col;
  const board = S.root.querySelector('.board');
  if (board.dataset.tab !== col) board.dataset.tab = col;
  for (const t of S.root.querySelectorAll('.col-tab')) {
    const on = t.dataset.tab === col;
    if (t.getAttribute('aria-selected') !== String(on)) t.setAttribute('aria-selected', String(on));
    t.tabIndex = on ? 0 : -1;
  }
}

function updateClocks() {
  for (const [id, n] of S.nodes) {
    const c = S.cards.get(id);
    if (c && c.status === 'running') {
      setText(n.parts.dur, durationText(c));
      fillLive(n, c, true);
    }
  }
  if (S.detail) {
    const c = S.cards.get(S.detail.id);
    if (c && c.status === 'running') { fillDetailHead(c); fillDetailLive(c); }
  }
}

// ---- live activity -----------------------------------------------------------------

function liveOf(id) {
  const ev = S.events || {};
  const k = String(id);
  const idleBase = ev.idle && ev.idle[k] != null ? Number(ev.idle[k]) : null;
  return {
    live: ev.live?.[k] || null,
    idle: idleBase == null ? null : idleBase + Math.max(0, nowSec() - S.eventsAt),
    delegated: ev.delegated?.[k] || [],
    delegate: ev.delegate?.[k] || '',
    waiting: ev.waiting?.[k] || '',
    goal: ev.goal?.[k] || null,
    bg: ev.bg?.[k] || null,
    alive: ev.alive?.[k],
  };
}

function idleText(idle) {
  if (idle == null) return '';
  const s = Math.round(idle);
  return s >= QUIET_AFTER ? `${fmtDuration(s)}째 조용함` : `${s}초 전`;
}

function uniq(list) {
  const out = [];
  for (const x of list) if (!out.includes(x)) out.push(x);
  return out;
}

// The live lines of a running card; `compact` for the board card.
function liveLines(c, compact) {
  const L = liveOf(c.id);
  const lines = [];
  if (L.live) {
    const quiet = L.idle != null && L.idle >= QUIET_AFTER;
    lines.push({
      cls: 'tool' + (quiet ? ' quiet' : ''),
      parts: [
        el('span', { class: 'spin', 'aria-hidden': 'true' }),
        el('b', { class: 'tool-name' }, L.live.tool || '도구'),
        L.live.target ? el('span', { class: 'tool-target' }, L.live.target) : null,
        el('span', { class: 'idle' }, idleText(L.idle)),
        !compact && L.live.n ? el('span', { class: 'muted' }, `· 도구 ${L.live.n}번째`) : null,
      ],
    });
  } else if (L.alive === false) {
    lines.push({ cls: 'tool', parts: [el('span', { class: 'spin', 'aria-hidden': 'true' }), '마무리하는 중…'] });
  } else {
    lines.push({ cls: 'tool', parts: [el('span', { class: 'spin', 'aria-hidden': 'true' }), '생각하는 중…'] });
  }
  if (L.delegated.length) {
    lines.push({ cls: 'deleg', parts: ['🤝 위임: ', uniq(L.delegated).join(', ')] });
  }
  if (L.bg && L.bg.agent) lines.push({ cls: 'deleg', parts: [`⏳ 백그라운드 위임: ${L.bg.agent}`] });
  if (L.waiting) lines.push({ cls: 'wait', parts: [`🔒 파일 잠금 대기: ${L.waiting}`] });
  const goal = L.goal || (c.goal ? { cond: c.goal } : null);
  if (goal) {
    const bits = [`🎯 ${compact ? firstLine(goal.cond, 60) : goal.cond}`];
    if (goal.turns != null) bits.push(`${goal.turns}턴`);
    lines.push({ cls: 'goal', parts: [bits.join(' · ')] });
    if (goal.reason) lines.push({ cls: 'goal-reason', parts: [`마지막 점검: ${compact ? firstLine(goal.reason, 80) : goal.reason}`] });
  }
  if (c.pending_input) lines.push({ cls: 'pending', parts: ['✉ 보낼 메시지 대기 중'] });
  return lines;
}

function linesSig(lines) {
  return JSON.stringify(lines.map((l) => [l.cls, l.parts.map((p) => (p instanceof Node ? p.textContent : p))]));
}

function drawLines(box, lines) {
  clear(box);
  for (const l of lines) box.appendChild(el('div', { class: 'live-line ' + l.cls }, l.parts));
}

function fillLive(n, c) {
  const lines = liveLines(c, true);
  const sig = linesSig(lines);
  n.parts.live.hidden = false;
  if (sig === n.liveSig) return;
  n.liveSig = sig;
  drawLines(n.parts.live, lines);
}

function renderLive() {
  for (const [id, n] of S.nodes) {
    const c = S.cards.get(id);
    if (c && c.status === 'running') fillLive(n, c);
  }
  if (S.detail) {
    const c = S.cards.get(S.detail.id);
    if (c) fillDetailLive(c);
  }
  renderLog();
}

function renderLog() {
  const box = S.root.querySelector('.log-list');
  const log = (S.events?.log || []).slice().reverse();
  const sig = JSON.stringify(log.map((e) => [e.ts, e.card_id, e.tool, e.target]));
  if (sig === box.dataset.sig) return;
  box.dataset.sig = sig;
  clear(box);
  S.root.querySelector('.log-empty').hidden = log.length > 0;
  for (const e of log) {
    const who = e.card_id === 'chat' ? '채팅' : `#${e.card_id}`;
    const d = new Date((e.ts || 0) * 1000);
    const pad = (x) => String(x).padStart(2, '0');
    const t = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    const item = el('li', { class: 'log-item' },
      el('span', { class: 'log-time' }, t),
      el('span', { class: 'log-card' }, who),
      e.agent ? el('span', { class: 'log-agent' }, e.agent) : null,
      el('b', { class: 'log-tool' }, e.tool || ''),
      el('span', { class: 'log-target' }, e.target || ''));
    if (e.card_id !== 'chat' && S.cards.has(Number(e.card_id))) {
      item.classList.add('link');
      item.tabIndex = 0;
      item.addEventListener('click', () => openDetail(Number(e.card_id)));
      item.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') openDetail(Number(e.card_id)); });
    }
    box.appendChild(item);
  }
}

// ---- intake -----------------------------------------------------------------------

const DRAFT_KEY = 'quillory.intake.prompt';

function buildIntake() {
  const prompt = el('textarea', {
    id: 'intake-prompt', name: 'prompt', rows: '3', class: 'intake-prompt',
    placeholder: `무엇을 시킬까요? 할 일을 자세히 적을수록 좋습니다. (${SEND_KEYS}로 보내기)`,
  });
  try { prompt.value = localStorage.getItem(DRAFT_KEY) || ''; } catch { /* private mode */ }
  prompt.addEventListener('input', () => {
    try { localStorage.setItem(DRAFT_KEY, prompt.value); } catch { /* private mode */ }
  });
  const title = el('input', { type: 'text', id: 'intake-title', name: 'title', placeholder: '비우면 요청 첫 줄로' });
  const model = el('select', { id: 'intake-model', name: 'model' });
  const agent = el('select', { id: 'intake-agent', name: 'agent' });
  const effort = el('select', { id: 'intake-effort', name: 'effort' });
  const perm = el('select', { id: 'intake-perm', name: 'perm' });
  const goal = el('input', { type: 'text', id: 'intake-goal', name: 'goal', maxlength: '500', placeholder: '예: 모든 테스트가 통과할 때까지' });
  const dep = el('input', { type: 'text', id: 'intake-dep', name: 'depends_on', inputmode: 'numeric', placeholder: '#번호' });
  const task = intakeTaskField(ctx);
  const account = S.intakeAccount = accountPicker(ctx.api, { id: 'intake-account', cls: 'field' });
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  const send = el('button', { type: 'submit', class: 'btn primary', id: 'intake-send' }, '카드 만들기');
  const field = (id, label, control) => el('div', { class: 'field' }, el('label', { for: id }, label), control);
  const opts = el('details', { class: 'intake-opts' },
    el('summary', null, '세부 설정'),
    el('div', { class: 'intake-grid' },
      field('intake-title', '제목', title),
      field('intake-model', '모델', model),
      field('intake-agent', '에이전트', agent),
      field('intake-effort', '추론 강도', effort),
      field('intake-perm', '권한 모드', perm),
      field('intake-goal', '목표 (이룰 때까지 반복)', goal),
      field('intake-dep', '먼저 끝나야 할 카드', dep),
      account.el,
      task.field));
  const form = el('form', { class: 'intake panel', id: 'intake', novalidate: true },
    el('label', { for: 'intake-prompt', class: 'sr-only' }, '새 카드 요청'),
    prompt,
    el('div', { class: 'intake-bar' }, opts, el('span', { class: 'grow' }), note, send));
  attachMentions(prompt, ctx.api);

  const fillSelects = (c) => runPickers({ model, effort, perm }, c);
  fillSelects(cfg());
  ctx.onConfig(fillSelects);
  // The visible agents of the working folder (by the name the CLI knows); empty = the main model.
  const fillAgents = async () => {
    let list;
    try { list = await ctx.api.get('/api/agents'); } catch { return; }
    const items = list.map((a) => [String(a.name || '').trim() || a.file, a.label || a.name || a.file]);
    options(agent, [['', '없음 (모델 직접)'], ...items], agent.value);
  };
  fillAgents();
  opts.addEventListener('toggle', () => { if (opts.open) fillAgents(); });

  let busy = false;
  const submit = async () => {
    if (busy) return;
    const text = prompt.value;
    if (!text.trim()) {
      flash(note, '요청 내용을 입력하세요.', 'err', 0);
      prompt.focus();
      return;
    }
    let depends = 0;
    const d = dep.value.trim().replace(/^#/, '');
    if (d) {
      if (!/^\d+$/.test(d)) {
        flash(note, '먼저 끝나야 할 카드는 #번호로 적으세요.', 'err', 0);
        opts.open = true;
        dep.focus();
        return;
      }
      depends = Number(d);
    }
    const body = { prompt: text, title: title.value.trim() };
    if (model.value) body.model = model.value;
    if (agent.value) body.agent = agent.value;
    if (effort.value) body.effort = effort.value;
    if (perm.value) body.perm = perm.value;
    if (goal.value.trim()) body.goal = goal.value.trim();
    if (depends) body.depends_on = depends;
    if (account.value()) body.account = account.value();
    busy = true;
    send.disabled = true;
    flash(note, '보내는 중…', 'busy', 0);
    try {
      const taskId = await task.resolve();
      if (taskId) body.task_id = taskId;
      const r = await ctx.api.post('/api/cards', body);
      const id = Number(r.id);
      // Show the card at once; the next poll brings the stored row.
      if (id && !S.cards.has(id)) {
        const t = body.title || firstLine(text, 1000).slice(0, 40) || '(제목 없음)';
        const card = {
          id, title: t, prompt: text.trim(), status: 'todo', model: body.model || cfg().model, agent: body.agent || '',
          cost: 0, created_at: nowSec(), depends_on: depends, goal: body.goal || '', effort: body.effort || '',
          permmode: body.perm || '', result: '', question: '', pending_input: '',
        };
        S.cards.set(id, card);
        S.optimistic.set(id, card);
      }
      if (id) {
        S.follow = id;
        render();
      }
      prompt.value = '';
      title.value = '';
      goal.value = '';
      dep.value = '';
      account.reset();
      try { localStorage.removeItem(DRAFT_KEY); } catch { /* private mode */ }
      flash(note, `#${id} 카드를 만들었습니다.`, 'ok');
      cardPoll.kick();
    } catch (e) {
      flash(note, e.message, 'err', 0);  // the text stays in the box
    } finally {
      busy = false;
      send.disabled = false;
    }
  };
  form.addEventListener('submit', (ev) => { ev.preventDefault(); submit(); });
  // A complaint about the form goes away as soon as the user starts fixing it.
  form.addEventListener('input', () => { if (note.classList.contains('err')) flash(note, '', 'ok', 0); });
  sendOnCtrlEnter(prompt, submit);
  for (const n of [title, goal, dep]) sendOnCtrlEnter(n, submit);
  return form;
}

// ---- board frame ------------------------------------------------------------------

function buildBoard() {
  const tabs = el('div', { class: 'col-tabs', role: 'tablist', 'aria-label': '칸' });
  const board = el('div', { class: 'board', id: 'board' });
  for (const col of COLUMNS) {
    const tab = el('button', {
      type: 'button', class: `col-tab tab-${col.id}`, role: 'tab', dataset: { tab: col.id },
      'aria-selected': 'false', 'aria-controls': `col-${col.id}`, tabindex: '-1',
    }, el('span', { class: 'col-dot', 'aria-hidden': 'true' }), col.label, ' ', el('span', { class: 'tab-count' }, '0'));
    tab.addEventListener('click', () => { S.follow = 0; selectTab(col.id); });
    tabs.appendChild(tab);

    const list = el('div', { class: 'col-list', role: 'list' });
    S.lists[col.id] = list;
    const head = el('header', { class: 'col-head' },
      el('span', { class: 'col-dot', 'aria-hidden': 'true' }),
      el('h2', { class: 'col-name' }, col.label),
      el('span', { class: 'col-count', 'aria-label': '카드 수' }, '0'),
      el('span', { class: 'grow' }));
    // The header stays put while the cards scroll below it.
    const scroll = el('div', { class: 'col-scroll' }, list, el('p', { class: 'col-empty muted' }, col.empty));
    if (col.id === 'done') {
      const btn = confirmButton('완료 비우기', '한 번 더 누르면 비웁니다', clearDone, 'btn ghost small clear-done');
      btn.hidden = true;
      head.appendChild(btn);
      scroll.appendChild(el('button', {
        type: 'button', class: 'btn ghost done-more', hidden: true,
        onclick: () => { S.doneLimit += DONE_PAGE; render(); },
      }, '더 보기'));
      scroll.appendChild(S.sessions.el);
    }
    if (col.id === 'todo') {
      const bl = el('div', { class: 'col-list', role: 'list' });
      S.lists.backlog = bl;
      scroll.appendChild(el('details', { class: 'backlog', hidden: true },
        el('summary', null, 'Backlog ', el('span', { class: 'backlog-count' }, '0')), bl));
    }
    board.appendChild(el('section', {
      class: `col col-${col.id}`, id: `col-${col.id}`, dataset: { col: col.id }, 'aria-label': col.label, role: 'tabpanel',
    }, head, scroll));
  }
  tabs.addEventListener('keydown', (ev) => {
    const ids = COLUMNS.map((c) => c.id);
    const i = ids.indexOf(S.tab);
    const step = { ArrowRight: 1, ArrowLeft: -1 }[ev.key];
    if (!step || i < 0) return;
    ev.preventDefault();
    S.follow = 0;
    selectTab(ids[(i + step + ids.length) % ids.length]);
    tabs.querySelector(`[data-tab="${S.tab}"]`).focus();
  });
  return { tabs, board };
}

function buildTools(log) {
  const search = el('input', {
    type: 'search', id: 'board-search', class: 'board-search', 'aria-label': '카드 찾기',
    placeholder: '제목, 요청 내용, #번호로 찾기', autocomplete: 'off',
  });
  search.addEventListener('input', () => {
    S.query = search.value;
    S.doneLimit = DONE_PAGE;
    render();
  });
  search.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && search.value) { ev.preventDefault(); search.value = ''; S.query = ''; render(); }
  });
  const toggle = el('button', { type: 'button', class: 'btn ghost log-toggle', 'aria-controls': 'live-log' }, '실시간 로그');
  const setOpen = (open) => {
    log.hidden = !open;
    toggle.setAttribute('aria-expanded', String(open));
    S.root.querySelector('.board-wrap')?.classList.toggle('log-open', open);
    try { localStorage.setItem(LOG_OPEN_KEY, open ? '1' : '0'); } catch { /* private mode */ }
  };
  toggle.addEventListener('click', () => setOpen(log.hidden));
  let open = false;
  try { open = localStorage.getItem(LOG_OPEN_KEY) === '1'; } catch { /* private mode */ }
  return { row: el('div', { class: 'board-tools' }, search, toggle), setOpen: () => setOpen(open) };
}

async function clearDone() {
  try {
    const r = await ctx.api.post('/api/cards/clear-done', {});
    ctx.toast(`완료 카드 ${r.deleted ?? 0}개를 비웠습니다.`, 'ok');
  } catch (e) {
    ctx.toast(e.message, 'err');
  }
  cardPoll.kick();
  S.sessions.refresh();
}

function buildLog() {
  return el('aside', { class: 'panel live-log', id: 'live-log', 'aria-label': '실시간 로그', hidden: true },
    el('h2', { class: 'panel-title' }, '실시간 로그'),
    el('p', { class: 'log-empty muted' }, '아직 도구 호출이 없습니다.'),
    el('ol', { class: 'log-list', 'aria-live': 'off' }));
}

// ---- card detail ------------------------------------------------------------------

// Drafts of a card's boxes: `answer` (the reply to a question), `continue` (이어서 시키기),
// `chat` (the queued message) and `free.N` (직접 입력 of option question N).
const draftKey = (id, kind) => `card.${id}.${kind}`;

function textBox(id, kind, attrs) {
  const t = el('textarea', attrs);
  t.value = drafts.get(draftKey(id, kind));
  t.addEventListener('input', () => drafts.set(draftKey(id, kind), t.value));
  return t;
}

// The first control worth pressing once a dialog is filled. On a touch screen a text box
// is not focused, so the keyboard does not cover the card being read.
function focusDetail() {
  const d = S.detail;
  if (!d) return;
  const p = d.parts;
  let f = p.interact.querySelector('.ask-options button, textarea, input, .btn') || p.actions.querySelector('.btn');
  if (f && f.matches('textarea, input') && matchMedia('(pointer: coarse)').matches) f = null;
  // The dialog opens at its top, however far down the control sits.
  (f || d.modal.titleEl).focus({ preventScroll: true });
}

function openDetail(id) {
  const c = S.cards.get(id);
  if (!c) return;
  if (S.detail) {
    if (S.detail.id === id) return;
    S.detail.modal.close();
  }
  const parts = {
    head: el('div', { class: 'd-head' }),
    live: el('div', { class: 'd-live' }),
    interact: el('div', { class: 'd-interact' }),
    msg: el('p', { class: 'note', 'aria-live': 'polite' }),
    actions: el('div', { class: 'btn-row d-actions' }),
    result: el('div', { class: 'd-result-body' }),
    resultBox: null,
    prompt: el('div', { class: 'd-prompt-body' }),
    facts: el('dl', { class: 'facts' }),
    arts: artifactsView(ctx.api),
    convo: conversationView(ctx.api),
  };
  parts.resultBox = el('section', { class: 'd-section d-result' }, el('h3', null, '결과'), parts.result);
  const body = el('div', { class: 'detail', dataset: { id: String(id) } },
    parts.head, parts.live, parts.interact, parts.actions, parts.msg, parts.resultBox,
    el('section', { class: 'd-section' }, el('h3', null, '요청'), parts.prompt),
    parts.arts.el,
    parts.convo.el,
    el('section', { class: 'd-section' }, el('h3', null, '정보'), parts.facts));
  const modal = window.openModal(`#${id} ${c.title || ''}`, body, { wide: true });
  modal.el.classList.add('card-detail');
  modal.onClose(() => parts.arts.close());
  S.detail = { id, modal, parts, keys: {} };
  modal.onClose(() => {
    parts.convo.close();
    if (S.detail && S.detail.modal === modal) S.detail = null;
  });
  modal.titleEl.tabIndex = -1;
  updateDetail(c);
  focusDetail();
}

function fillDetailHead(c) {
  const st = statusOf(c);
  const p = S.detail.parts;
  const sig = JSON.stringify([st, c.cost, whoText(c), durationText(c)]);
  if (p.head.dataset.sig === sig) return;
  p.head.dataset.sig = sig;
  clear(p.head).append(...[
    el('span', { class: `pill st-${st}` }, `${STATUS[st].mark} ${STATUS[st].label}`),
    el('span', { class: 'muted' }, whoText(c)),
    el('span', { class: 'muted' }, fmtCost(c.cost)),
    durationText(c) ? el('span', { class: 'muted' }, durationText(c)) : null].filter(Boolean));
}

function fillDetailLive(c) {
  const p = S.detail.parts;
  if (c.status !== 'running') {
    if (p.live.dataset.sig) { clear(p.live); p.live.dataset.sig = ''; }
    p.live.hidden = true;
    return;
  }
  const lines = liveLines(c, false);
  const sig = linesSig(lines);
  p.live.hidden = false;
  if (p.live.dataset.sig === sig) return;
  p.live.dataset.sig = sig;
  drawLines(p.live, lines);
}

function updateDetail(c) {
  const d = S.detail;
  const p = d.parts;
  d.modal.setTitle(`#${c.id} ${c.title || '(제목 없음)'}`);
  fillDetailHead(c);
  fillDetailLive(c);

  // Boxes and buttons are rebuilt only when what they act on changes, so typed text,
  // focus and choices survive the polls.
  // The account list may arrive after the detail opened: the answer box gets its picker then.
  const accounts = S.accounts ? (S.accounts.accounts || []).map((a) => [a.id, a.alias]) : null;
  const ikey = JSON.stringify([c.status, c.question, !!c.session_id, hasAllow(c), accounts]);
  if (d.keys.interact !== ikey) {
    d.keys.interact = ikey;
    buildInteract(c);
    buildActions(c);
    // A finished card leads with its result; a waiting one with its question.
    const after = ['done', 'error'].includes(statusOf(c))
      ? [p.resultBox, p.interact, p.actions, p.msg]
      : [p.interact, p.actions, p.msg, p.resultBox];
    const body = p.live.parentNode;
    let ref = p.live.nextSibling;
    for (const n of after) {
      if (n !== ref) body.insertBefore(n, ref);
      ref = n.nextSibling;
    }
  }
  const pend = p.interact.querySelector('.pending-note');
  if (pend) {
    pend.hidden = !c.pending_input;
    setText(pend.querySelector('.pending-text'), c.pending_input ? `✉ 실행이 끝나면 보낼 메시지: ${c.pending_input}` : '');
  }

  // The question has its own place; the marker and what follows it are never shown as the reply.
  const shown = hideVaultValues(stripAsk(c.result));
  if (d.keys.result !== shown) {
    d.keys.result = shown;
    clear(p.result);
    if (shown.trim()) p.result.appendChild(renderMarkdown(shown));
    p.resultBox.hidden = !shown.trim();
  }
  if (d.keys.prompt !== c.prompt) {
    d.keys.prompt = c.prompt;
    clear(p.prompt).appendChild(el('div', { class: 'plain' }, c.prompt || ''));
  }
  const facts = [
    ['상태', STATUS[statusOf(c)].label],
    [c.agent ? '에이전트' : '모델', c.agent || c.model || '—'],
    ['권한 모드', c.permmode ? PERM_SHORT[c.permmode] || c.permmode : `기본 (${PERM_SHORT[cfg().permmode] || '표준'})`],
    ['추론 강도', c.effort ? EFFORT_LABELS[c.effort] || c.effort : `기본 (${EFFORT_LABELS[cfg().effort] || cfg().effort || '높음'})`],
    ['비용', fmtCost(c.cost)],
    ['먼저 끝나야 할 카드', c.depends_on ? `#${c.depends_on}` : '없음'],
    c.goal ? ['목표', c.goal] : null,
    ['세션', c.session_id || '—'],
    ['만든 시각', fmtTime(c.created_at)],
    ['시작', fmtTime(c.started_at)],
    ['끝', c.status === 'running' ? '실행 중' : fmtTime(c.finished_at)],
  ].filter(Boolean);
  const fsig = JSON.stringify(facts);
  if (d.keys.facts !== fsig) {
    d.keys.facts = fsig;
    clear(p.facts);
    for (const [k, v] of facts) p.facts.append(el('dt', null, k), el('dd', null, v));
  }
  // The conversation and the artifacts come last: a fault in either never hides the result,
  // the question or the buttons drawn above.
  for (const part of [p.convo, p.arts]) {
    try { part.update(c); } catch (e) { console.error(e); }
  }
}

// What the server now holds as the card's queued message, shown before the next poll.
function setPending(id, text) {
  const c = S.cards.get(id);
  if (!c) return;
  c.pending_input = text;
  if (S.detail?.id === id) updateDetail(c);
}

// The choices made so far for this question of the card, kept with the drafts.
function askState(id, question) {
  try {
    const d = JSON.parse(drafts.get(draftKey(id, 'ask')) || 'null');
    if (d && d.q === question && Number.isInteger(d.idx) && Array.isArray(d.answers)) return { idx: d.idx, answers: d.answers };
  } catch { /* an old or broken draft */ }
  return {};
}

function hasAllow(c) {
  return String(c.question || '').includes(ALLOW_MARK) || String(c.result || '').includes(ALLOW_MARK);
}

// Runs one card operation, reports in the dialog, refreshes the board. `okText` may be a
// function of the server's answer, so the report says what the server did. With `close`
// the dialog closes on success and the report goes to a toast.
async function act(fn, okText, failText, { close = false } = {}) {
  const msg = S.detail?.parts.msg;
  if (msg) flash(msg, '처리 중…', 'busy', 0);
  try {
    const r = await fn();
    const text = typeof okText === 'function' ? okText(r) : okText;
    if (close) {
      S.detail?.modal.close();
      ctx.toast(text, 'ok');
    } else if (msg && S.detail) flash(msg, text, 'ok', 5000);
    cardPoll.kick();
    return true;
  } catch (e) {
    const m = ctx.api.reasonOr(e, failText);
    if (msg && S.detail) flash(msg, m, 'err', 0);
    else ctx.toast(m, 'err');
    cardPoll.kick();
    return false;
  }
}

function runSelectors(c) {
  const model = el('select', { class: 'a-model', 'aria-label': '다음 실행 모델' });
  options(model, [['', `모델 그대로 (${c.agent ? c.agent : c.model || cfg().model})`], ...(cfg().models || []).map((m) => [m, m])], '');
  const perm = el('select', { class: 'a-perm', 'aria-label': '다음 실행 권한 모드' });
  options(perm, [['', `권한 그대로 (${PERM_SHORT[c.permmode || cfg().permmode] || '표준'})`], ...Object.entries(PERM_SHORT)], '');
  const effort = el('select', { class: 'a-effort', 'aria-label': '다음 실행 추론 강도' });
  options(effort, [['', `강도 그대로 (${EFFORT_LABELS[c.effort || cfg().effort] || '높음'})`], ...EFFORTS.map((e) => [e, EFFORT_LABELS[e]])], '');
  // Another account continues the same session from a copy of its transcript.
  const account = S.accounts
    ? accountKeepOptions(el('select', { class: 'a-account', 'aria-label': '다음 실행 계정' }), S.accounts, c.account)
    : null;
  return { model, perm, effort, account, row: el('div', { class: 'answer-opts' }, model, perm, effort, account) };
}

function buildInteract(c) {
  const p = S.detail.parts;
  const box = clear(p.interact);
  const id = c.id;
  const st = statusOf(c);

  if (st === 'running') {
    const t = textBox(id, 'chat', {
      class: 'chat-input', rows: '2', 'aria-label': '실행이 끝나면 보낼 메시지',
      placeholder: `실행이 끝나면 이어서 보낼 메시지 (${SEND_KEYS})`,
    });
    const send = el('button', { type: 'button', class: 'btn', id: 'chat-send' }, '메시지 예약');
    const go = () => {
      const text = t.value.trim();
      if (!text) { flash(p.msg, '보낼 메시지를 입력하세요.', 'err', 0); t.focus(); return; }
      act(async () => {
        await ctx.api.post(`/api/cards/${id}/chat`, { text });
        t.value = '';
        drafts.set(draftKey(id, 'chat'), '');
        setPending(id, text);
      }, '메시지를 예약했습니다. 이번 실행이 끝나면 같은 대화로 보냅니다.', '실행 중인 카드에만 메시지를 예약할 수 있습니다.');
    };
    send.addEventListener('click', go);
    sendOnCtrlEnter(t, go);
    const cancel = el('button', { type: 'button', class: 'btn ghost small pending-cancel' }, '취소');
    cancel.addEventListener('click', () => act(async () => {
      await ctx.api.post(`/api/cards/${id}/chat`, { cancel: true });
      setPending(id, '');
    }, '예약한 메시지를 취소했습니다.', '예약한 메시지를 취소하지 못했습니다.'));
    box.append(el('div', { class: 'chat-box' }, t, send),
      el('div', { class: 'pending-note', hidden: true }, el('span', { class: 'pending-text' }), cancel));
    return;
  }

  if (st === 'review' || st === 'error' || st === 'done') {
    const wrap = el('div', { class: 'answer' });
    if (st === 'review') {
      const q = c.question || '';
      const qs = parseAskJson(q);
      const qbox = el('div', { class: 'question' }, el('div', { class: 'question-label' }, '❓ 질문'));
      const t = textBox(id, 'answer', {
        class: 'answer-input', rows: '3', 'aria-label': '답변',
        placeholder: qs ? '고른 답이 여기에 모입니다. 고쳐서 보내도 됩니다.' : `답변을 적으세요 (${SEND_KEYS}로 보내기)`,
      });
      if (qs) {
        qbox.appendChild(askChooser(qs, askState(id, q), (text) => {
          t.value = text;
          drafts.set(draftKey(id, 'answer'), text);
          wrap.querySelector('.answer-send')?.focus();
        }, {
          get: (i) => drafts.get(draftKey(id, `free.${i}`)),
          set: (i, v) => drafts.set(draftKey(id, `free.${i}`), v),
          changed: (state) => drafts.set(draftKey(id, 'ask'), JSON.stringify({ q, idx: state.idx, answers: state.answers })),
        }));
      } else {
        qbox.appendChild(renderMarkdown(q || '확인이 필요합니다.'));
      }
      wrap.appendChild(qbox);
      const approval = approvalBox(c, { api: ctx.api, msg: S.detail.parts.msg, kick: () => cardPoll.kick() });
      if (approval) wrap.appendChild(approval);
      wrap.appendChild(t);
    } else {
      wrap.appendChild(textBox(id, 'continue', {
        class: 'answer-input', rows: '2', 'aria-label': '이어서 시킬 내용',
        placeholder: st === 'error' ? '이어서 시킬 내용 (비우면 같은 대화로 다시 시도)' : `이어서 시킬 내용 (${SEND_KEYS}로 보내기)`,
      }));
    }
    const sel = runSelectors(c);
    const t = wrap.querySelector('.answer-input');
    attachMentions(t, ctx.api);
    const send = (text, overrides = {}) => {
      const body = { text, model: sel.model.value, perm: sel.perm.value, effort: sel.effort.value,
        account: sel.account ? sel.account.value : '', ...overrides };
      for (const k of ['model', 'perm', 'effort', 'account']) if (!body[k]) delete body[k];
      return act(async () => {
        await ctx.api.post(`/api/cards/${id}/answer`, body);
        t.value = '';
        // The server has the text now; the drafts of every answer box of the card go.
        for (const k of ['answer', 'continue', 'free.', 'ask']) drafts.drop(draftKey(id, k));
      }, '보냈습니다. 곧 같은 대화로 다시 실행합니다.', '이 카드는 지금 답을 받을 수 없습니다.');
    };
    const primary = () => {
      const text = t.value.trim();
      if (!text && st !== 'error') {
        if (st === 'review') { flash(S.detail.parts.msg, '답변을 입력하거나 고르세요.', 'err', 0); t.focus(); return; }
        flash(S.detail.parts.msg, '이어서 시킬 내용을 입력하세요.', 'err', 0);
        t.focus();
        return;
      }
      send(text);
    };
    sendOnCtrlEnter(t, primary);
    const buttons = el('div', { class: 'btn-row' });
    if (st === 'review') {
      buttons.append(el('button', { type: 'button', class: 'btn primary answer-send', onclick: primary }, '답변 보내기'));
      buttons.append(el('button', {
        type: 'button', class: 'btn', onclick: () => send(t.value.trim() || CONTINUE_TEXT),
      }, '이어서 시키기'));
    } else {
      buttons.append(el('button', { type: 'button', class: 'btn primary answer-send', onclick: primary }, '이어서 시키기'));
    }
    if (st === 'error') {
      // The expired-login message sends the user to this button, then to 다시 시도.
      if (String(c.result || '').includes('🔓 다시 로그인')) buttons.append(reloginButton(ctx.api, () => send('')));
      buttons.append(el('button', { type: 'button', class: 'btn', onclick: () => send('') }, '다시 시도'));
    }
    if (hasAllow(c)) {
      buttons.append(el('button', {
        type: 'button', class: 'btn allow', onclick: () => send(t.value.trim() || ALLOW_TEXT, { perm: 'full' }),
      }, '허용하고 계속'));
    }
    wrap.append(sel.row, buttons);
    box.appendChild(wrap);
  }
}

function buildActions(c) {
  const p = S.detail.parts;
  const box = clear(p.actions);
  const id = c.id;
  const st = statusOf(c);
  const post = (path, body) => () => ctx.api.post(`/api/cards/${id}/${path}`, body || {});
  const btn = (label, cls, onclick) => el('button', { type: 'button', class: 'btn ' + cls, onclick }, label);

  if (st === 'running') {
    // A queued message is handed over as soon as the run ends, so the card runs on at once.
    box.append(btn('■ 정지', 'danger d-stop', () => act(post('stop'), () => (S.cards.get(id)?.pending_input
      ? '정지했습니다. 대기 중인 메시지가 있어 바로 이어서 실행됩니다.'
      : '정지했습니다. 카드는 Review로 옮겨집니다.'), '이미 실행이 끝난 카드입니다.')));
  }
  // An agent's refine card waits in Review until its proposal is saved to the agent file.
  if (st === 'review' && String(c.title || '').startsWith('에이전트 수정: ')) {
    box.append(btn('저장', 'primary d-agent-apply', () => act(async () => {
      await ctx.api.post('/api/cards/agent_apply', { card_id: id });
      return ctx.api.post(`/api/cards/${id}/done`);
    }, '수정안을 에이전트 파일에 저장했습니다.', '저장하지 못했습니다.')));
  }
  if (st === 'todo') {
    box.append(btn('Backlog로 보내기', 'ghost', () => act(post('move', { status: 'backlog' }), 'Backlog로 옮겼습니다.', '대기 중인 카드만 옮길 수 있습니다.')));
  }
  if (st === 'backlog') {
    box.append(btn('Todo로 되돌리기', '', () => act(post('move', { status: 'todo' }), 'Todo로 옮겼습니다.', 'Backlog 카드만 되돌릴 수 있습니다.')));
  }
  if (st === 'todo' || st === 'backlog') {
    const dep = el('input', {
      type: 'text', inputmode: 'numeric', class: 'dep-input', 'aria-label': '먼저 끝나야 할 카드 번호',
      placeholder: '#번호', value: c.depends_on ? `#${c.depends_on}` : '',
    });
    const set = btn('의존 설정', 'ghost', () => {
      const v = dep.value.trim().replace(/^#/, '');
      if (v && !/^\d+$/.test(v)) { flash(p.msg, '카드 번호를 #숫자로 적으세요.', 'err', 0); return; }
      const asked = Number(v || 0);
      act(post('depends', { depends_on: asked }), (r) => {
        const stored = Number(r?.depends_on) || 0;
        if (stored) return `#${stored} 카드가 끝난 뒤 시작합니다.`;
        return asked ? '카드는 자기 자신을 기다릴 수 없어 의존을 지웠습니다.' : '의존을 지웠습니다.';
      }, '의존을 바꾸지 못했습니다.');
    });
    box.append(el('span', { class: 'dep' }, dep, set));
  }
  if ((st === 'review' || st === 'error' || st === 'done') && c.session_id) {
    box.append(btn('압축', 'ghost', () => act(post('compact'), '대화를 압축합니다. 끝나면 Review로 돌아옵니다.', '압축할 수 없는 카드입니다.')));
  }
  if (st !== 'done') {
    box.append(btn('완료 처리', 'ghost', () => act(post('done'), '완료로 옮겼습니다.', '완료로 옮기지 못했습니다.')));
  }
  if (st === 'done') {
    box.append(btn('보드에서 치우기', 'ghost', () =>
      act(post('remove'), `#${id} 카드를 보드에서 치웠습니다.`, '완료된 카드만 치울 수 있습니다.', { close: true })));
  }
  // A running card is stopped first, so no run is left working for a card that is gone.
  if (st !== 'running') box.append(confirmButton('완전 삭제', '한 번 더 누르면 삭제', () =>
    act(post('purge'), `#${id} 카드를 삭제했습니다.`, '삭제하지 못했습니다.', { close: true }), 'btn danger ghost'));
}

// ---- section --------------------------------------------------------------------------

export function mount(root, c) {
  ctx = c;
  S.root = root;
  S.sessions = sessionCards(ctx.api, { toast: ctx.toast, kick: () => cardPoll.kick(), drawn: () => S.loaded && render() });
  root.classList.add('board-section');
  const { tabs, board } = buildBoard();
  const log = buildLog();
  const tools = buildTools(log);
  root.append(
    el('h1', { class: 'sr-only' }, 'Board'),
    el('p', { class: 'offline note err', hidden: true, role: 'status' }),
    buildIntake(),
    tools.row,
    tabs,
    el('div', { class: 'board-wrap' }, board, log));
  tools.setOpen();
  drafts.prune();
  cardPoll = poller(loadCards, 1500, () => S.visible);
  eventPoll = poller(loadEvents, 1000, () => S.visible && anyRunning());
  S.visible = true;
  cardPoll.kick();
  loadAccounts();
  loadEvents();  // the log of earlier runs
}

export function show() {
  S.visible = true;
  cardPoll.kick();
  loadAccounts();
  S.sessions.refresh();
}

export function hide() {
  S.visible = false;
}
