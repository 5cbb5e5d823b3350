// Small DOM and formatting helpers shared by the sections.

// el('div', {class: 'x', onclick: fn}, child, 'text', ...): text always goes in as text.
export function el(tag, attrs, ...children) {
  const n = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v == null || v === false) continue;
      if (k === 'class') n.className = v;
      else if (k === 'dataset') Object.assign(n.dataset, v);
      else if (k === 'style' && typeof v === 'object') Object.assign(n.style, v);
      else if (k.startsWith('on') && typeof v === 'function') n.addEventListener(k.slice(2), v);
      else if (k === 'value') n.value = v;
      else if (k === 'checked' || k === 'disabled' || k === 'selected' || k === 'hidden') n[k] = !!v;
      else if (k === 'text') n.textContent = v;
      else n.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(n, children);
  return n;
}

function append(n, children) {
  for (const c of children) {
    if (c == null || c === false) continue;
    if (Array.isArray(c)) append(n, c);
    else n.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function clear(n) {
  while (n.firstChild) n.removeChild(n.firstChild);
  return n;
}

// Sets text only when it changed, so selections and screen readers are left alone.
export function setText(n, t) {
  const s = t == null ? '' : String(t);
  if (n.textContent !== s) n.textContent = s;
}

export function firstLine(text, max = 140) {
  const line = String(text || '').split('\n').map((l) => l.trim()).find((l) => l) || '';
  return line.length > max ? line.slice(0, max - 1) + '…' : line;
}

export function fmtDuration(sec) {
  sec = Math.max(0, Math.floor(sec || 0));
  if (sec < 60) return `${sec}초`;
  const m = Math.floor(sec / 60);
  if (m < 60) return `${m}분 ${sec % 60}초`;
  const hr = Math.floor(m / 60);
  if (hr < 24) return `${hr}시간 ${m % 60}분`;
  return `${Math.floor(hr / 24)}일 ${hr % 24}시간`;
}

export function fmtCost(c) {
  const v = Number(c) || 0;
  if (v === 0) return '$0';
  if (v < 0.01) return '$' + v.toFixed(4);
  if (v < 100) return '$' + v.toFixed(2);
  return '$' + v.toFixed(0);
}

// Bytes the server accepts in one upload; bigger files are refused before they are read.
export const UPLOAD_MAX = 30000000;

// A file's contents as a data: URL, the form /api/upload takes.
export function readAsDataUrl(blob) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}

// The last part of a path, with either kind of slash (a bare root such as "/" stays as it is).
export const folderName = (p) => String(p || '').split(/[\\/]/).filter(Boolean).pop() || String(p || '');

// A file size in bytes as B, KB or MB with one decimal.
export function fmtSize(n) {
  const b = Number(n) || 0;
  if (b < 1024) return `${b} B`;
  if (b < 1024 * 1024) return `${(b / 1024).toFixed(1)} KB`;
  return `${(b / 1024 / 1024).toFixed(1)} MB`;
}

export function fmtTime(ts) {
  if (!ts) return '—';
  const d = new Date(ts * 1000);
  const now = new Date();
  const pad = (x) => String(x).padStart(2, '0');
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  if (d.toDateString() === now.toDateString()) return `오늘 ${hm}`;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${hm}`;
}

export const nowSec = () => Date.now() / 1000;

// Runs fn every `ms` while the page is visible and `active()` holds; restarts when
// visibility comes back. Returns {kick(), stop()}: kick() runs fn soon.
export function poller(fn, ms, active = () => true) {
  let timer = null;
  let running = false;
  let again = false;
  let stopped = false;
  const schedule = (delay) => {
    clearTimeout(timer);
    timer = null;
    if (stopped || document.hidden || !active()) return;
    timer = setTimeout(tick, delay);
  };
  async function tick() {
    timer = null;
    if (running) return;
    running = true;
    try { await fn(); } catch (e) { console.warn(e); }
    running = false;
    // A kick during the pass asks for a fresh look right after it.
    schedule(again ? 0 : ms);
    again = false;
  }
  const onVisibility = () => {
    if (!document.hidden) schedule(0);
    else { clearTimeout(timer); timer = null; }
  };
  document.addEventListener('visibilitychange', onVisibility);
  return {
    kick(delay = 0) { if (running) again = true; else schedule(delay); },
    stop() {
      stopped = true;
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    },
    get active() { return !!timer || running; },
  };
}

// The refresh of one section of a card's detail: `load(card)` at once whenever the card's run
// changes (status, session, finish) and every `ms` while the card runs. One load at a time, so
// an older answer never lands after a newer one; a load that failed (it answers false or
// throws) is tried again a few times, also for a card that no longer runs. Returns
// {update(card), close()}.
export function cardRefresh(load, ms) {
  let card = null;
  let key = '';
  let closed = false;
  let busy = false;
  let again = false;
  let retry = null;
  let fails = 0;
  async function run() {
    if (closed) return;
    if (busy) { again = true; return; }
    busy = true;
    let ok;
    try { ok = (await load(card)) !== false; } catch (e) { console.warn(e); ok = false; }
    busy = false;
    if (closed) return;
    if (again) { again = false; run(); return; }
    clearTimeout(retry);
    retry = null;
    if (ok) fails = 0;
    else if (++fails <= 5) retry = setTimeout(run, ms);
  }
  const poll = poller(run, ms, () => !closed && card?.status === 'running');
  return {
    update(c) {
      card = c;
      const k = JSON.stringify([c.id, c.status, c.session_id, c.resume_sid, c.finished_at]);
      if (k !== key) {
        key = k;
        fails = 0;
        run();
      }
      if (!poll.active) poll.kick(ms);
    },
    close() {
      closed = true;
      clearTimeout(retry);
      poll.stop();
    },
  };
}

// A button that asks for a second press before it acts (for deletions).
export function confirmButton(label, confirmLabel, onConfirm, cls = 'btn danger') {
  let armed = null;
  const b = el('button', { type: 'button', class: cls }, label);
  b.addEventListener('click', () => {
    if (!armed) {
      b.textContent = confirmLabel;
      b.classList.add('armed');
      armed = setTimeout(() => { armed = null; b.textContent = label; b.classList.remove('armed'); }, 4000);
      return;
    }
    clearTimeout(armed);
    armed = null;
    b.textContent = label;
    b.classList.remove('armed');
    onConfirm();
  });
  return b;
}

// The send shortcut as this keyboard names it.
export const SEND_KEYS = /Mac|iPhone|iPad|iPod/.test(navigator.userAgentData?.platform || navigator.platform || '') ||
  /Macintosh|iPhone|iPad/.test(navigator.userAgent) ? '⌘+Enter' : 'Ctrl+Enter';

// Drafts of text boxes, kept in localStorage so a reload or a discarded tab loses nothing.
// Each is {v: text, t: last change}; drafts untouched for a month are dropped at start.
const DRAFT_PREFIX = 'quillory.draft.';
const DRAFT_MAX_AGE = 30 * 24 * 3600 * 1000;
export const drafts = {
  get(key) {
    try {
      const d = JSON.parse(localStorage.getItem(DRAFT_PREFIX + key) || 'null');
      return d && typeof d.v === 'string' ? d.v : '';
    } catch { return ''; }
  },
  set(key, text) {
    try {
      if (text && text.trim()) localStorage.setItem(DRAFT_PREFIX + key, JSON.stringify({ v: text, t: Date.now() }));
      else localStorage.removeItem(DRAFT_PREFIX + key);
    } catch { /* private mode or full */ }
  },
  // Drops every draft whose key starts with `prefix`.
  drop(prefix) {
    for (const k of drafts.keys()) if (k.startsWith(prefix)) drafts.set(k, '');
  },
  keys() {
    const out = [];
    try {
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        if (k && k.startsWith(DRAFT_PREFIX)) out.push(k.slice(DRAFT_PREFIX.length));
      }
    } catch { /* private mode */ }
    return out;
  },
  prune() {
    const now = Date.now();
    for (const k of drafts.keys()) {
      try {
        const d = JSON.parse(localStorage.getItem(DRAFT_PREFIX + k) || 'null');
        if (!d || !(now - d.t < DRAFT_MAX_AGE)) drafts.set(k, '');
      } catch { drafts.set(k, ''); }
    }
  },
};

// Ctrl/⌘+Enter in a text box presses `send`.
export function sendOnCtrlEnter(input, send) {
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey) && !ev.isComposing) {
      ev.preventDefault();
      send();
    }
  });
}

// Shows a short status text beside a control; errors stay until the next action.
export function flash(node, text, kind = 'ok', ms = 2500) {
  node.textContent = text;
  node.className = 'note ' + kind;
  clearTimeout(node._t);
  if (kind === 'ok' && ms) node._t = setTimeout(() => { node.textContent = ''; }, ms);
}

// A Settings switch saved through POST `route` with { on }: `on` / `off` are the saved notes,
// `subject` begins the failure ("파일 잠금을"). Returns the row and its checkbox.
export function settingSwitch(ctx, { id, name, route, label, help, on: onText, off: offText, subject }) {
  const sw = el('input', { type: 'checkbox', id, name, class: 'switch' });
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  let chain = Promise.resolve();
  sw.addEventListener('change', () => {
    const on = sw.checked;
    // One change after another, so the last choice is the one that stays.
    chain = chain.then(async () => {
      flash(note, '저장 중…', 'busy', 0);
      try {
        await ctx.api.post(route, { on });
        flash(note, on ? onText : offText, 'ok', 5000);
        await ctx.refreshConfig().catch(() => {});
      } catch (e) {
        // Not saved: the switch goes back to what the server still has, unless a later
        // change is already on its way.
        if (sw.checked === on) sw.checked = !on;
        flash(note, `${subject} ${on ? '켜지' : '끄지'} 못했습니다. ${e.message}`, 'err', 0);
      }
    });
  });
  const row = el('div', { class: 'set-row' },
    el('label', { class: 'set-label', for: id }, label),
    el('div', { class: 'set-control' }, sw, note),
    el('p', { class: 'set-help muted' }, help));
  return { row, sw };
}

export const PERM_LABELS = {
  edits: '편집만 (파일 수정 자동 허용)',
  std: '표준 (읽기·편집·웹 도구 허용)',
  full: '전체 권한 (모든 도구 허용)',
};
export const PERM_SHORT = { edits: '편집만', std: '표준', full: '전체 권한' };
export const EFFORTS = ['low', 'medium', 'high', 'xhigh', 'max'];
export const EFFORT_LABELS = { low: '낮음', medium: '보통', high: '높음', xhigh: '매우 높음', max: '최대' };

export function options(select, items, current) {
  clear(select);
  for (const [value, label] of items) {
    select.appendChild(el('option', { value, selected: value === current }, label));
  }
  if (current != null && ![...select.options].some((o) => o.value === current)) {
    select.appendChild(el('option', { value: current, selected: true }, current));
  }
  select.value = current ?? select.value;
  return select;
}

// The model, effort and permission pickers of a run, each first offering the settings' default;
// what is chosen stays chosen when the settings change.
export function runPickers({ model, effort, perm }, cfg) {
  const c = cfg || {};
  if (model) options(model, [['', `기본 (${c.model || 'sonnet'})`], ...(c.models || []).map((m) => [m, m])], model.value);
  if (effort) options(effort, [['', `기본 (${EFFORT_LABELS[c.effort] || c.effort || '높음'})`], ...EFFORTS.map((e) => [e, EFFORT_LABELS[e]])], effort.value);
  if (perm) options(perm, [['', `기본 (${PERM_SHORT[c.permmode] || '표준'})`], ...Object.entries(PERM_SHORT)], perm.value);
}
