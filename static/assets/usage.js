// Usage: what the claude tool spent over a range of days — totals, a daily bar chart, models,
// projects, the top sessions, today's pace and a year-long heat map. Charts are SVG drawn here.
import { el, clear, setText, fmtCost } from './util.js';
import { ApiError } from './api.js';
import { limitsPanel } from './limits.js';

let ctx = null;
let root = null;
let loading = 0;
const ui = {};

const SVG = 'http://www.w3.org/2000/svg';
function s(tag, attrs, ...kids) {
  const n = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) n.setAttribute(k, String(v));
  for (const k of kids) n.appendChild(typeof k === 'string' ? document.createTextNode(k) : k);
  return n;
}

const num = (n) => (Number(n) || 0).toLocaleString('ko-KR');
export function compact(n) {
  const v = Number(n) || 0;
  const a = Math.abs(v);
  if (a >= 1e9) return (v / 1e9).toFixed(a >= 1e10 ? 0 : 1) + 'B';
  if (a >= 1e6) return (v / 1e6).toFixed(a >= 1e7 ? 0 : 1) + 'M';
  if (a >= 1e3) return (v / 1e3).toFixed(a >= 1e4 ? 0 : 1) + 'K';
  return String(v);
}

// Dates are calendar days in UTC+9, as the server counts them.
const KST_MS = 9 * 3600 * 1000;
const dayText = (ms) => new Date(ms + KST_MS).toISOString().slice(0, 10);
const today = () => dayText(Date.now());
const shift = (day, n) => dayText(Date.parse(day + 'T00:00:00Z') - KST_MS + n * 86400000);

const PICKS = [
  ['today', '오늘', () => [today(), today()]],
  ['7d', '7일', () => [shift(today(), -6), today()]],
  ['30d', '30일', () => [shift(today(), -29), today()]],
  ['month', '이번 달', () => [today().slice(0, 8) + '01', today()]],
];

export function paceText(p) {
  if (!p || p.pct == null) return '비교할 기록 없음';
  if (p.pct === 0) return '평소와 같음';
  return `평소보다 ${Math.abs(p.pct)}% ${p.pct > 0 ? '많음' : '적음'}`;
}

function stat(key, label) {
  const value = el('div', { class: 'u-value' }, '—');
  const box = el('div', { class: 'u-stat', dataset: { key } }, el('div', { class: 'u-label' }, label), value);
  ui.stats[key] = value;
  return box;
}

function card(title, body, cls = '') {
  return el('section', { class: 'u-card ' + cls }, el('h2', { class: 'u-title' }, title), body);
}

// ---- charts -------------------------------------------------------------------------

function dayBars(rows, from, to) {
  if (!rows.length) return el('p', { class: 'muted u-empty' }, '이 기간의 기록이 없습니다.');
  const days = [];
  for (let d = from; d <= to && days.length < 400; d = shift(d, 1)) days.push(d);
  const byDay = new Map(rows.map((r) => [r.date, r.tokens]));
  const max = Math.max(1, ...days.map((d) => byDay.get(d) || 0));
  const W = 720, H = 160, pad = 18, bw = Math.max(1, (W - pad) / Math.max(days.length, 1));
  const svg = s('svg', { viewBox: `0 0 ${W} ${H + 20}`, class: 'u-bars', role: 'img', 'aria-label': '일별 토큰 막대 그래프' });
  svg.appendChild(s('line', { x1: pad, y1: H, x2: W, y2: H, class: 'u-axis' }));
  svg.appendChild(s('text', { x: 0, y: 10, class: 'u-tick' }, compact(max)));
  days.forEach((d, i) => {
    const v = byDay.get(d) || 0;
    const h = v ? Math.max(1.5, (v / max) * (H - 14)) : 0;
    const bar = s('rect', { x: pad + i * bw + bw * 0.12, y: H - h, width: Math.max(0.8, bw * 0.76), height: h, rx: 1.5,
      class: 'u-bar', 'data-date': d, 'data-tokens': v }, s('title', {}, `${d} · ${num(v)} 토큰`));
    svg.appendChild(bar);
  });
  const label = (i, anchor) => s('text', { x: pad + i * bw + bw / 2, y: H + 15, class: 'u-tick', 'text-anchor': anchor }, days[i].slice(5));
  if (days.length) svg.appendChild(label(0, 'start'));
  if (days.length > 2) svg.appendChild(label(days.length - 1, 'end'));
  return svg;
}

// A GitHub-style year: one column a week (Sunday on top), five shades by quartile of the days in use.
function heatmap(h) {
  const byDay = new Map((h.days || []).map((d) => [d.date, d.tokens]));
  const used = [...byDay.values()].filter((v) => v > 0).sort((a, b) => a - b);
  const q = (p) => used[Math.min(used.length - 1, Math.floor(p * used.length))] || 0;
  const cuts = [q(0.25), q(0.5), q(0.75)];
  const level = (v) => (!v ? 0 : v <= cuts[0] ? 1 : v <= cuts[1] ? 2 : v <= cuts[2] ? 3 : 4);
  const first = h.from || shift(today(), -370);
  const last = h.to || today();
  const start = new Date(first + 'T00:00:00Z').getUTCDay();
  const cell = 12, gap = 3, top = 16, left = 26;
  const weeks = Math.ceil((start + 371) / 7);
  const svg = s('svg', { viewBox: `0 0 ${left + weeks * (cell + gap)} ${top + 7 * (cell + gap)}`, class: 'u-heat',
    role: 'img', 'aria-label': '1년 동안의 일별 토큰' });
  ['일', '', '화', '', '목', '', '토'].forEach((t, i) => t && svg.appendChild(
    s('text', { x: 0, y: top + i * (cell + gap) + cell - 2, class: 'u-tick' }, t)));
  let month = '';
  let i = 0;
  for (let d = first; d <= last; d = shift(d, 1), ++i) {
    const slot = start + i;
    const x = left + Math.floor(slot / 7) * (cell + gap);
    const y = top + (slot % 7) * (cell + gap);
    if (d.slice(5, 7) !== month && slot % 7 === 0) {
      month = d.slice(5, 7);
      svg.appendChild(s('text', { x, y: 10, class: 'u-tick' }, `${Number(month)}월`));
    }
    const v = byDay.get(d) || 0;
    svg.appendChild(s('rect', { x, y, width: cell, height: cell, rx: 2.5, class: `u-cell l${level(v)}`,
      'data-date': d, 'data-tokens': v }, s('title', {}, `${d} · ${num(v)} 토큰`)));
  }
  return svg;
}

// ---- drawing ------------------------------------------------------------------------

// Up to a hundred million the exact count; above, the short form with the count on hover.
function setCount(node, n) {
  const big = Math.abs(Number(n) || 0) >= 1e8;
  setText(node, big ? compact(n) : num(n));
  node.title = big ? num(n) : '';
}

function renderTotals(r) {
  const t = r.totals || {};
  setCount(ui.stats.tokens, t.tokens);
  setCount(ui.stats.input, t.input);
  setCount(ui.stats.output, t.output);
  setCount(ui.stats.cache, t.cache);
  setText(ui.stats.cost, fmtCost(t.cost));
  setText(ui.stats.sessions, num(t.sessions));
  setText(ui.stats.projects, num(t.projects));
  setText(ui.stats.messages, num(t.messages));
  setText(ui.stats.tool_calls, num(t.tool_calls));
  setText(ui.stats.split, `${compact(r.main_tokens)} / ${compact(r.side_tokens)}`);
}

function renderPace(p) {
  clear(ui.pace);
  for (const [key, label] of [['input', '입력'], ['output', '출력']]) {
    const x = (p || {})[key] || {};
    const cls = x.pct == null || x.pct === 0 ? '' : x.pct > 0 ? ' up' : ' down';
    ui.pace.appendChild(el('div', { class: 'u-pace-row', dataset: { key } },
      el('span', { class: 'u-label' }, `오늘 ${label}`),
      el('strong', {}, num(x.today)),
      el('span', { class: 'u-pace-text' + cls }, paceText(x)),
      x.avg != null ? el('span', { class: 'muted small' }, `최근 ${x.days}일 평균 ${num(x.avg)}`) : null));
  }
}

function tableRows(tbody, rows, cells, onclick) {
  clear(tbody);
  if (!rows.length) {
    tbody.appendChild(el('tr', {}, el('td', { colspan: '9', class: 'muted' }, '이 기간의 기록이 없습니다.')));
    return;
  }
  for (const r of rows) {
    const tr = el('tr', onclick ? { tabindex: '0', class: 'u-click', onclick: () => onclick(r),
      onkeydown: (e) => { if (e.key === 'Enter') onclick(r); } } : {}, ...cells(r).map((c) => el('td', {}, c)));
    tbody.appendChild(tr);
  }
}

function projectBars(rows) {
  clear(ui.projects);
  const max = Math.max(1, ...rows.map((p) => p.tokens));
  if (!rows.length) ui.projects.appendChild(el('p', { class: 'muted' }, '이 기간의 기록이 없습니다.'));
  for (const p of rows) {
    const bar = el('div', { class: 'u-pbar' });
    bar.style.width = `${Math.max(1, (p.tokens / max) * 100)}%`;
    ui.projects.appendChild(el('div', { class: 'u-project', dataset: { name: p.name } },
      el('div', { class: 'u-pname', title: p.name }, p.name),
      el('div', { class: 'u-ptrack' }, bar),
      el('div', { class: 'u-pnum' }, `${compact(p.tokens)} · ${p.sessions}세션`)));
  }
}

async function openTopSession(row) {
  try {
    const mod = await import('./sessions.js');
    await mod.openSession(ctx.api, { project: row.project, id: row.id, model: row.model }, { toast: ctx.toast });
  } catch (e) {
    ctx.toast(e instanceof ApiError ? e.message : '세션을 열지 못했습니다.', 'err');
  }
}

function render(r) {
  renderTotals(r);
  renderPace(r.pace);
  clear(ui.bars).appendChild(dayBars(r.by_day || [], r.range.from, r.range.to));
  tableRows(ui.models, r.by_model || [], (m) => [m.model, num(m.tokens), num(m.input), num(m.output), num(m.cache), fmtCost(m.cost)]);
  projectBars(r.by_project || []);
  tableRows(ui.top, r.top_sessions || [], (x) => [x.project, x.id.slice(0, 8), x.model, num(x.tokens), num(x.msgs)], openTopSession);
}

async function load() {
  const from = ui.from.value || today();
  const to = ui.to.value || today();
  const mine = ++loading;
  setText(ui.note, '불러오는 중…');
  ui.note.classList.remove('err');
  delete root.dataset.failed;
  try {
    const [r, h] = await Promise.all([
      ctx.api.get(`/api/usage?from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}`),
      ctx.api.get('/api/usage/heatmap'),
    ]);
    if (mine !== loading) return;
    ui.from.value = r.range.from;
    ui.to.value = r.range.to;
    render(r);
    clear(ui.heat).appendChild(heatmap(h));
    if (!(h.days || []).length) {
      ui.heat.prepend(el('p', { class: 'muted u-empty' }, '아직 사용 기록이 없습니다. claude로 작업하면 날마다 여기에 쌓입니다.'));
    }
    setText(ui.note, `${r.range.from} ~ ${r.range.to} · 하루는 한국 시간(UTC+9) 기준`);
    root.dataset.loaded = `${r.range.from}..${r.range.to}`;
  } catch (e) {
    if (mine !== loading) return;
    // The server's own sentence when it gave one; a fault in drawing has no words to show.
    const why = e instanceof ApiError ? ' ' + e.message : '';
    ui.note.classList.add('err');
    setText(ui.note, `사용량을 불러오지 못했습니다.${why}`);
    root.dataset.failed = 'true';
  }
}

function pick(key) {
  const p = PICKS.find((x) => x[0] === key);
  [ui.from.value, ui.to.value] = p[2]();
  for (const b of ui.picks) b.setAttribute('aria-pressed', String(b.dataset.pick === key));
  load();
}

export async function mount(r, c) {
  ctx = c;
  root = r;
  ui.stats = {};
  ui.from = el('input', { type: 'date', id: 'usage-from', 'aria-label': '시작일' });
  ui.to = el('input', { type: 'date', id: 'usage-to', 'aria-label': '종료일' });
  for (const i of [ui.from, ui.to]) i.addEventListener('change', () => {
    for (const b of ui.picks) b.setAttribute('aria-pressed', 'false');
    load();
  });
  ui.picks = PICKS.map(([key, label]) => el('button', { type: 'button', class: 'btn ghost u-pick', dataset: { pick: key },
    'aria-pressed': 'false', onclick: () => pick(key) }, label));
  ui.note = el('p', { class: 'muted small u-note', 'aria-live': 'polite' });
  ui.pace = el('div', { class: 'u-pace' });
  ui.bars = el('div', { class: 'u-chart' });
  ui.heat = el('div', { class: 'u-heatbox' });
  ui.projects = el('div', { class: 'u-projects' });
  const head = (...names) => el('thead', {}, el('tr', {}, ...names.map((n) => el('th', {}, n))));
  ui.models = el('tbody');
  ui.top = el('tbody');
  const stats = el('div', { class: 'u-stats' },
    stat('tokens', '토큰'), stat('input', '입력'), stat('output', '출력'), stat('cache', '캐시'), stat('cost', '비용 (USD)'),
    stat('sessions', '세션'), stat('projects', '프로젝트'), stat('messages', '메시지'), stat('tool_calls', '도구 호출'),
    stat('split', '메인 / 서브에이전트'));
  root.appendChild(el('div', { class: 'usage' },
    el('div', { class: 'btn-row u-bar-top' }, el('h1', { class: 'section-title grow' }, '사용량'),
      ...ui.picks, ui.from, el('span', { class: 'muted' }, '~'), ui.to),
    ui.note,
    stats,
    el('div', { class: 'u-grid' },
      card('플랜 한도', (ui.limits = limitsPanel(ctx.api)).el, 'u-wide'),
      card('일별 토큰', ui.bars, 'u-wide'),
      card('오늘의 속도', ui.pace),
      card('모델별', el('table', { class: 'u-table u-models' }, head('모델', '토큰', '입력', '출력', '캐시', '비용'), ui.models)),
      card('프로젝트별', ui.projects),
      card('많이 쓴 세션', el('table', { class: 'u-table u-top' }, head('프로젝트', '세션', '모델', '토큰', '메시지'), ui.top), 'u-wide'),
      card('1년 기록', ui.heat, 'u-wide'))));
  pick('30d');
}

export function show() {
  ui.limits?.load();
  if (ctx && (root?.dataset.loaded || root?.dataset.failed)) load();
}

export function hide() {}
