// Office: one desk per visible agent plus the main agent's desk, each with its pet; who is
// working right now; the agent dialog (edit, save, delete, AI로 수정), creating agents,
// loading shared ones, hiding and restoring, and the main desk's look.
import { el, clear, setText, poller, confirmButton, flash, options, sendOnCtrlEnter, firstLine } from './util.js';
import { ApiError } from './api.js';

let ctx = null;
let root = null;
let grid = null;
let visible = false;
let agents = [];
let cards = [];
let events = null;
let poll = null;
let agentPoll = null;
let lastAgentsKey = '';
const desks = new Map();  // key -> desk element

const SHAPES = [
  ['default', '기본'], ['cat', '고양이'], ['dog', '강아지'], ['robot', '로봇'], ['slime', '슬라임'], ['penguin', '펭귄'],
];
const SHAPE_SET = new Set(SHAPES.map(([s]) => s));
const MAIN_KEY = '__main__';
const REFINE_TITLE = '에이전트 수정: ';

const cfg = () => window.CFG || {};
const validColor = (c) => /^#[0-9a-fA-F]{6}$/.test(String(c || ''));
const agentLabel = (a) => a.label || a.name || a.file;

// ---- pets ---------------------------------------------------------------------------

const SVG = 'http://www.w3.org/2000/svg';
function s(tag, attrs, ...kids) {
  const n = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) n.setAttribute(k, String(v));
  for (const k of kids) n.appendChild(k);
  return n;
}

function eyes(y, dx = 7, cx = 32) {
  return [
    s('circle', { cx: cx - dx, cy: y, r: 2.6, class: 'pet-eye' }),
    s('circle', { cx: cx + dx, cy: y, r: 2.6, class: 'pet-eye' }),
    s('circle', { cx: cx - dx + 0.9, cy: y - 0.9, r: 0.8, fill: '#fff' }),
    s('circle', { cx: cx + dx + 0.9, cy: y - 0.9, r: 0.8, fill: '#fff' }),
  ];
}
const cheeks = (y) => [
  s('ellipse', { cx: 20, cy: y, rx: 3, ry: 1.8, fill: '#ff8fa3', opacity: 0.55 }),
  s('ellipse', { cx: 44, cy: y, rx: 3, ry: 1.8, fill: '#ff8fa3', opacity: 0.55 }),
];
const smile = (y) => s('path', { d: `M28 ${y} q4 3.5 8 0`, fill: 'none', stroke: '#2b2f36', 'stroke-width': 1.8, 'stroke-linecap': 'round' });

// A small figure in the desk's colour; `shape` is one of the six, anything else is drawn as the default.
export function petSvg(shape, color) {
  const c = validColor(color) ? color : '#7a8290';
  const svg = s('svg', { viewBox: '0 0 64 64', width: 56, height: 56, class: 'pet', 'aria-hidden': 'true', 'data-shape': shape });
  const body = [];
  switch (shape) {
    case 'cat':
      body.push(
        s('path', { d: 'M14 26 L18 10 L27 20 Z', fill: c }), s('path', { d: 'M50 26 L46 10 L37 20 Z', fill: c }),
        s('path', { d: 'M17.5 22 L19 14 L24 19 Z', fill: '#ffc2cf', opacity: 0.8 }),
        s('path', { d: 'M46.5 22 L45 14 L40 19 Z', fill: '#ffc2cf', opacity: 0.8 }),
        s('ellipse', { cx: 32, cy: 36, rx: 20, ry: 18, fill: c }),
        ...eyes(33), ...cheeks(40),
        s('path', { d: 'M30 38 l2 1.6 l2 -1.6', fill: 'none', stroke: '#2b2f36', 'stroke-width': 1.5, 'stroke-linecap': 'round' }),
        s('path', { d: 'M12 37 h7 M12 41 h7 M45 37 h7 M45 41 h7', stroke: '#2b2f36', 'stroke-width': 1, opacity: 0.5 }),
      );
      break;
    case 'dog':
      body.push(
        s('ellipse', { cx: 32, cy: 35, rx: 19, ry: 18, fill: c }),
        s('ellipse', { cx: 14, cy: 30, rx: 6, ry: 12, fill: c, class: 'pet-ear', transform: 'rotate(18 14 30)' }),
        s('ellipse', { cx: 50, cy: 30, rx: 6, ry: 12, fill: c, class: 'pet-ear', transform: 'rotate(-18 50 30)' }),
        s('ellipse', { cx: 14, cy: 31, rx: 4, ry: 9, fill: '#000', opacity: 0.15, transform: 'rotate(18 14 31)' }),
        s('ellipse', { cx: 50, cy: 31, rx: 4, ry: 9, fill: '#000', opacity: 0.15, transform: 'rotate(-18 50 31)' }),
        ...eyes(32), s('ellipse', { cx: 32, cy: 40, rx: 7, ry: 5, fill: '#fff', opacity: 0.7 }),
        s('ellipse', { cx: 32, cy: 38.5, rx: 2.6, ry: 1.9, fill: '#2b2f36' }),
        s('path', { d: 'M32 40.5 v2 M29 43 q3 2 6 0', fill: 'none', stroke: '#2b2f36', 'stroke-width': 1.4, 'stroke-linecap': 'round' }),
      );
      break;
    case 'robot':
      body.push(
        s('line', { x1: 32, y1: 8, x2: 32, y2: 17, stroke: c, 'stroke-width': 2.5 }),
        s('circle', { cx: 32, cy: 7, r: 3.2, fill: '#ffd166', class: 'pet-light' }),
        s('rect', { x: 13, y: 17, width: 38, height: 32, rx: 8, fill: c }),
        s('rect', { x: 18, y: 23, width: 28, height: 16, rx: 5, fill: '#1d2128', opacity: 0.85 }),
        s('rect', { x: 23, y: 28, width: 5, height: 5, rx: 1.5, fill: '#7cf7d4', class: 'pet-eye-led' }),
        s('rect', { x: 36, y: 28, width: 5, height: 5, rx: 1.5, fill: '#7cf7d4', class: 'pet-eye-led' }),
        s('rect', { x: 9, y: 27, width: 4, height: 10, rx: 2, fill: c }), s('rect', { x: 51, y: 27, width: 4, height: 10, rx: 2, fill: c }),
        s('path', { d: 'M25 44 h14', stroke: '#1d2128', 'stroke-width': 2, 'stroke-linecap': 'round', opacity: 0.6 }),
      );
      break;
    case 'slime':
      body.push(
        s('path', { d: 'M32 12 C40 22 54 28 54 42 C54 51 45 55 32 55 C19 55 10 51 10 42 C10 28 24 22 32 12 Z', fill: c, opacity: 0.92 }),
        s('ellipse', { cx: 23, cy: 30, rx: 4, ry: 6, fill: '#fff', opacity: 0.35, transform: 'rotate(25 23 30)' }),
        ...eyes(40), smile(45), ...cheeks(45),
      );
      break;
    case 'penguin':
      body.push(
        s('ellipse', { cx: 32, cy: 36, rx: 19, ry: 21, fill: '#2b2f36' }),
        s('ellipse', { cx: 32, cy: 40, rx: 13, ry: 15, fill: '#f4f4f4' }),
        s('ellipse', { cx: 13, cy: 40, rx: 4, ry: 10, fill: '#2b2f36', transform: 'rotate(15 13 40)', class: 'pet-ear' }),
        s('ellipse', { cx: 51, cy: 40, rx: 4, ry: 10, fill: '#2b2f36', transform: 'rotate(-15 51 40)', class: 'pet-ear' }),
        s('path', { d: 'M13 22 Q32 8 51 22 L51 25 Q32 18 13 25 Z', fill: c }),
        ...eyes(29, 6), s('path', { d: 'M28 34 L36 34 L32 39 Z', fill: '#f4a340' }),
        s('ellipse', { cx: 25, cy: 57, rx: 5, ry: 2.4, fill: '#f4a340' }), s('ellipse', { cx: 39, cy: 57, rx: 5, ry: 2.4, fill: '#f4a340' }),
      );
      break;
    default:
      body.push(
        s('circle', { cx: 32, cy: 36, r: 20, fill: c }),
        s('ellipse', { cx: 24, cy: 26, rx: 5, ry: 3, fill: '#fff', opacity: 0.3, transform: 'rotate(-30 24 26)' }),
        ...eyes(34), smile(40), ...cheeks(41),
      );
  }
  const g = s('g', { class: 'pet-body' }, ...body);
  svg.appendChild(s('ellipse', { cx: 32, cy: 60, rx: 16, ry: 2.6, fill: '#000', opacity: 0.18, class: 'pet-shadow' }));
  svg.appendChild(g);
  return svg;
}

// ---- desks --------------------------------------------------------------------------

function mainDesk() {
  const m = cfg().main_agent || {};
  return {
    key: MAIN_KEY, main: true, label: m.label || '공용 (모델 직접)', color: validColor(m.color) ? m.color : '#d97757',
    shape: SHAPE_SET.has(m.shape) ? m.shape : 'default', description: '에이전트를 지정하지 않은 카드를 모델이 직접 처리합니다.',
  };
}

function deskItems() {
  return [mainDesk(), ...agents.map((a) => ({
    key: a.file, agent: a, label: agentLabel(a), color: validColor(a.color) ? a.color : '#7a8290',
    shape: a.shape || 'default', description: a.description || '', external: !!a.external,
  }))];
}

function buildDesk(d) {
  const tool = el('div', { class: 'desk-tool', 'aria-live': 'polite' });
  const desk = el('button', {
    type: 'button', class: 'desk' + (d.main ? ' main' : ''), dataset: { key: d.key },
    'aria-label': `${d.label} 책상 열기`,
    onclick: () => (d.main ? openMainDialog() : openAgentDialog(d.agent)),
  },
  el('div', { class: 'desk-top' },
    el('div', { class: 'pet-wrap' }, petSvg(d.shape, d.color)),
    el('div', { class: 'desk-lamp', 'aria-hidden': 'true' })),
  el('div', { class: 'desk-label' }, d.label),
  d.external ? el('span', { class: 'desk-badge' }, '공유') : null,
  el('div', { class: 'desk-desc' }, firstLine(d.description, 110) || (d.main ? '' : '설명 없음')),
  tool);
  desk.style.setProperty('--desk', d.color);
  desk._tool = tool;
  return desk;
}

function renderDesks() {
  const items = deskItems();
  const key = JSON.stringify(items.map((d) => [d.key, d.label, d.color, d.shape, d.description, d.external]));
  if (key !== lastAgentsKey) {
    lastAgentsKey = key;
    clear(grid);
    desks.clear();
    for (const d of items) {
      const n = buildDesk(d);
      desks.set(d.key, n);
      grid.appendChild(n);
    }
  }
  renderWorking();
}

// Which desks work now: every running card's current delegate, else its own agent, else the main desk.
function workingMap() {
  const out = new Map();  // desk key -> {tool, target}
  if (!events) return out;
  const byName = new Map();
  for (const a of agents) {
    byName.set(a.file, a.file);
    if (a.name) byName.set(String(a.name).trim(), a.file);
  }
  const running = cards.filter((c) => c.status === 'running');
  const keys = new Set([...running.map((c) => String(c.id)), ...Object.keys(events.live || {})]);
  for (const k of keys) {
    if (k === 'chat') continue;
    const card = running.find((c) => String(c.id) === k);
    if (!card && !(events.alive || {})[k]) continue;
    const live = (events.live || {})[k] || {};
    const who = (events.delegate || {})[k] || (card && card.agent) || '';
    const desk = who ? byName.get(who) : MAIN_KEY;
    if (!desk) continue;
    out.set(desk, { tool: live.tool || '', target: live.target || '' });
  }
  return out;
}

function renderWorking() {
  const w = workingMap();
  for (const [key, desk] of desks) {
    const on = w.get(key);
    desk.classList.toggle('working', !!on);
    setText(desk._tool, on ? (on.tool ? `🛠 ${on.tool}${on.target ? ' · ' + on.target : ''}` : '작업 중…') : '');
  }
}

async function loadAgents() {
  agents = await ctx.api.get('/api/agents');
  renderDesks();
}

// The card list tells whether anything runs; the live records are asked for only then.
async function loadLive() {
  const cl = await ctx.api.get('/api/cards');
  cards = Array.isArray(cl) ? cl : [];
  events = cards.some((c) => c.status === 'running') ? await ctx.api.get('/api/events') : null;
  renderWorking();
}

// ---- dialogs ------------------------------------------------------------------------

const field = (id, label, control) => el('div', { class: 'field' }, el('label', { for: id }, label), control);

function shapeSelect(id, current) {
  const sel = el('select', { id, name: 'shape' });
  options(sel, SHAPES, SHAPE_SET.has(current) ? current : 'default');
  return sel;
}

function modelSelect(id, withDefault = true) {
  const sel = el('select', { id, name: 'model' });
  const c = cfg();
  const items = (c.models || ['sonnet', 'opus', 'haiku']).map((m) => [m, m]);
  options(sel, withDefault ? [['', `기본 (${c.model || 'sonnet'})`], ...items] : items, withDefault ? '' : (c.model || 'sonnet'));
  return sel;
}

// A live preview of colour and shape while the user picks them.
function lookPreview(colorInput, shapeSel) {
  const box = el('div', { class: 'look-preview' });
  const draw = () => { clear(box); box.appendChild(petSvg(shapeSel.value, colorInput.value)); };
  colorInput.addEventListener('input', draw);
  shapeSel.addEventListener('change', draw);
  draw();
  return box;
}

function openAgentDialog(a) {
  const slug = a.file;
  const enc = encodeURIComponent(slug);
  const raw = el('textarea', { id: 'ag-raw', class: 'ag-raw mono', rows: '16', spellcheck: 'false', value: a.raw || '' });
  const label = el('input', { type: 'text', id: 'ag-label', maxlength: '60', value: a.label || '' });
  const color = el('input', { type: 'color', id: 'ag-color', value: validColor(a.color) ? a.color : '#7a8290' });
  const shape = shapeSelect('ag-shape', a.shape);
  const note = el('p', { class: 'note', 'aria-live': 'polite' });
  const save = el('button', { type: 'button', class: 'btn primary ag-save' }, '저장');
  const hide = el('button', { type: 'button', class: 'btn ghost ag-hide' }, '숨기기');
  const del = confirmButton('삭제', '정말 삭제할까요?', async () => {
    try {
      await ctx.api.post(`/api/agents/${enc}/delete`);
      ctx.toast(`'${agentLabel(a)}' 에이전트를 삭제했습니다.`, 'ok');
      m.close();
      loadAgents();
    } catch (e) {
      flash(note, a.external ? '다른 폴더의 에이전트는 여기서 삭제할 수 없습니다. 숨기기를 쓰세요.' : ctx.api.reasonOr(e, '삭제하지 못했습니다.'), 'err', 0);
    }
  }, 'btn danger ag-delete');

  // AI로 수정: a preview to review here, or a board card that waits in Review.
  const instr = el('textarea', { id: 'ag-instr', rows: '3', placeholder: '예: 보고서를 항상 표로 요약하게 해 줘' });
  const rmodel = el('select', { id: 'ag-rmodel' });
  options(rmodel, [['sonnet', 'sonnet'], ['opus', 'opus'], ['haiku', 'haiku']], 'sonnet');
  const rnote = el('p', { class: 'note', 'aria-live': 'polite' });
  const preview = el('button', { type: 'button', class: 'btn ag-refine-go' }, '수정안 만들기');
  const asCard = el('button', { type: 'button', class: 'btn ghost ag-refine-card' }, '카드로 수정');
  const refineBox = el('div', { class: 'ag-refine', hidden: true },
    field('ag-instr', '무엇을 바꿀까요?', instr),
    el('div', { class: 'btn-row' }, field('ag-rmodel', '모델', rmodel), el('span', { class: 'grow' }), preview, asCard),
    rnote);
  const refineToggle = el('button', { type: 'button', class: 'btn ag-refine-open', 'aria-expanded': 'false' }, 'AI로 수정');
  refineToggle.addEventListener('click', () => {
    refineBox.hidden = !refineBox.hidden;
    refineToggle.setAttribute('aria-expanded', String(!refineBox.hidden));
    if (!refineBox.hidden) instr.focus();
  });

  const pending = el('div', { class: 'ag-pending' });
  const body = el('div', { class: 'ag-dialog' },
    el('div', { class: 'ag-look' },
      lookPreview(color, shape),
      el('div', { class: 'intake-grid' }, field('ag-label', '표시 이름', label), field('ag-color', '책상 색', color), field('ag-shape', '모양', shape))),
    el('p', { class: 'muted small' }, `파일: ${slug}.md${a.external ? ' (다른 폴더에서 불러옴)' : ''} · 이름: ${a.name || slug}`),
    pending,
    field('ag-raw', '정의 (마크다운)', raw),
    el('div', { class: 'btn-row' }, save, refineToggle, el('span', { class: 'grow' }), hide, del),
    note,
    refineBox);
  const m = window.openModal(`에이전트: ${agentLabel(a)}`, body, { wide: true });
  m.el.classList.add('agent-dialog');

  const doSave = async () => {
    if (!raw.value.trim()) { flash(note, '정의가 비어 있습니다.', 'err', 0); return; }
    save.disabled = true;
    flash(note, '저장하는 중…', 'busy', 0);
    try {
      await ctx.api.post(`/api/agents/${enc}`, { raw: raw.value, label: label.value, color: color.value, shape: shape.value });
      flash(note, '저장했습니다. 이전 내용은 .bak 파일로 남겨 두었습니다.', 'ok');
      await loadAgents();
      const fresh = agents.find((x) => x.file === slug);
      if (fresh) { raw.value = fresh.raw; a = fresh; }
    } catch (e) {
      flash(note, ctx.api.reasonOr(e, '에이전트 파일에 저장하지 못했습니다.'), 'err', 0);
    } finally {
      save.disabled = false;
    }
  };
  save.addEventListener('click', doSave);
  sendOnCtrlEnter(raw, doSave);
  hide.addEventListener('click', async () => {
    try {
      await ctx.api.post('/api/agents/hide', { slug, on: true });
      ctx.toast(`'${agentLabel(a)}'을(를) 숨겼습니다. '숨긴 에이전트'에서 다시 보이게 할 수 있습니다.`, 'ok');
      m.close();
      loadAgents();
    } catch (e) { flash(note, e.message, 'err', 0); }
  });

  let busy = false;
  preview.addEventListener('click', async () => {
    if (busy) return;
    if (!instr.value.trim()) { flash(rnote, '바꾸고 싶은 점을 적어 주세요.', 'err', 0); instr.focus(); return; }
    busy = true;
    preview.disabled = asCard.disabled = true;
    flash(rnote, 'CLI가 수정안을 쓰는 중… (최대 2분 30초)', 'busy', 0);
    rnote.prepend(el('span', { class: 'spin', 'aria-hidden': 'true' }));
    try {
      const r = await ctx.api.stream(`/api/agents/${enc}/refine`, { instruction: instr.value, model: rmodel.value });
      if (!r || !r.ok) throw new Error((r && r.error) || 'AI 수정 실패');
      raw.value = r.raw;
      flash(rnote, '수정안을 위 정의 칸에 넣었습니다. 확인한 뒤 저장을 누르세요.', 'ok', 0);
      raw.focus();
    } catch (e) {
      flash(rnote, e.message, 'err', 0);
    } finally {
      busy = false;
      preview.disabled = asCard.disabled = false;
    }
  });
  asCard.addEventListener('click', async () => {
    if (!instr.value.trim()) { flash(rnote, '바꾸고 싶은 점을 적어 주세요.', 'err', 0); instr.focus(); return; }
    try {
      const r = await ctx.api.post('/api/cards/agent_refine', { file: slug, instruction: instr.value, model: rmodel.value });
      flash(rnote, `#${r.card_id} 카드에서 수정안을 만듭니다. 끝나면 이 창이나 보드의 Review에서 저장하세요.`, 'ok', 0);
      instr.value = '';
    } catch (e) { flash(rnote, e.message, 'err', 0); }
  });

  renderPending(pending, slug, m);
}

// Refine cards of this agent that wait in Review: "저장" writes the proposal and ends the card.
async function renderPending(box, slug, m) {
  let list = cards;
  try { list = await ctx.api.get('/api/cards'); } catch { /* keep the last list */ }
  clear(box);
  for (const c of list.filter((x) => x.status === 'review' && x.title === REFINE_TITLE + slug)) {
    const note = el('span', { class: 'note' });
    const b = el('button', { type: 'button', class: 'btn primary small ag-apply' }, '저장');
    b.addEventListener('click', async () => {
      b.disabled = true;
      try {
        await approveRefine(c.id);
        ctx.toast('수정안을 저장했습니다.', 'ok');
        m.close();
        loadAgents();
      } catch (e) { flash(note, e.message, 'err', 0); b.disabled = false; }
    });
    box.appendChild(el('div', { class: 'ag-pending-item' },
      el('span', null, `#${c.id} 수정안이 검토를 기다립니다: ${firstLine(c.prompt, 60)}`), el('span', { class: 'grow' }), note, b));
  }
}

export async function approveRefine(cardId) {
  await ctx.api.post('/api/cards/agent_apply', { card_id: cardId });
  await ctx.api.post(`/api/cards/${cardId}/done`);
}

function openMainDialog() {
  const m0 = mainDesk();
  const label = el('input', { type: 'text', id: 'main-label', maxlength: '40', value: m0.label });
  const color = el('input', { type: 'color', id: 'main-color', value: m0.color });
  const shape = shapeSelect('main-shape', m0.shape);
  const note = el('p', { class: 'note', 'aria-live': 'polite' });
  const save = el('button', { type: 'button', class: 'btn primary main-save' }, '저장');
  const body = el('div', { class: 'ag-dialog' },
    el('p', { class: 'muted small' }, '에이전트를 지정하지 않은 카드는 이 책상에서 모델이 직접 처리합니다.'),
    el('div', { class: 'ag-look' }, lookPreview(color, shape),
      el('div', { class: 'intake-grid' }, field('main-label', '표시 이름', label), field('main-color', '책상 색', color), field('main-shape', '모양', shape))),
    el('div', { class: 'btn-row' }, save), note);
  const m = window.openModal('공용 책상', body);
  save.addEventListener('click', async () => {
    try {
      await ctx.api.post('/api/main-agent', { label: label.value, color: color.value, shape: shape.value });
      await ctx.refreshConfig();
      renderDesks();
      m.close();
    } catch (e) { flash(note, e.message, 'err', 0); }
  });
}

function openCreateDialog() {
  const name = el('input', { type: 'text', id: 'new-name', maxlength: '60', placeholder: '예: 데이터 분석가' });
  const role = el('textarea', { id: 'new-role', rows: '5', placeholder: '무슨 일을 맡길지 자세히 적어 주세요. CLI가 이 내용을 바탕으로 에이전트를 씁니다.' });
  const model = modelSelect('new-model', false);
  const color = el('input', { type: 'color', id: 'new-color', value: '#7a8290' });
  const shape = shapeSelect('new-shape', 'default');
  const scope = el('select', { id: 'new-scope' });
  options(scope, [['folder', '이 작업 폴더'], ['global', '모든 폴더 (전역)']], 'folder');
  const note = el('p', { class: 'note', 'aria-live': 'polite' });
  const go = el('button', { type: 'button', class: 'btn primary new-go' }, '만들기');
  const asCard = el('button', { type: 'button', class: 'btn ghost new-card' }, '카드로 만들기');
  const body = el('div', { class: 'ag-dialog' },
    field('new-name', '표시 이름', name),
    field('new-role', '역할 설명', role),
    el('div', { class: 'ag-look' }, lookPreview(color, shape),
      el('div', { class: 'intake-grid' }, field('new-model', '모델', model), field('new-color', '책상 색', color),
        field('new-shape', '모양', shape), field('new-scope', '저장 위치', scope))),
    el('div', { class: 'btn-row' }, go, asCard), note);
  const m = window.openModal('＋에이전트 생성', body, { wide: true });
  m.el.classList.add('create-dialog');
  const fields = () => ({ name: name.value, role: role.value, model: model.value, color: color.value, shape: shape.value, scope: scope.value });
  const check = () => {
    if (!name.value.trim() || !role.value.trim()) {
      flash(note, '이름과 역할을 모두 입력하세요.', 'err', 0);
      (name.value.trim() ? role : name).focus();
      return false;
    }
    return true;
  };
  let busy = false;
  const lock = (on) => { busy = on; for (const n of [go, asCard, name, role]) n.disabled = on; };
  go.addEventListener('click', async () => {
    if (busy || !check()) return;
    lock(true);
    flash(note, 'CLI가 에이전트를 쓰는 중… (최대 2분)', 'busy', 0);
    note.prepend(el('span', { class: 'spin', 'aria-hidden': 'true' }));
    try {
      const r = await ctx.api.stream('/api/agents/create', fields());
      if (!r || !r.ok) throw new Error((r && r.error) || '에이전트를 만들지 못했습니다.');
      ctx.toast(`'${r.label}' 에이전트를 만들었습니다.`, 'ok');
      m.close();
      await loadAgents();
    } catch (e) {
      flash(note, e.message, 'err', 0);  // the typed text stays
    } finally {
      lock(false);
    }
  });
  asCard.addEventListener('click', async () => {
    if (busy || !check()) return;
    lock(true);
    try {
      const r = await ctx.api.post('/api/cards/agent_create', fields());
      ctx.toast(`#${r.card_id} 카드에서 에이전트를 만듭니다.`, 'ok');
      m.close();
    } catch (e) {
      flash(note, e.message, 'err', 0);
    } finally {
      lock(false);
    }
  });
  sendOnCtrlEnter(role, () => go.click());
}

async function openShareDialog() {
  const list = el('div', { class: 'pick-list' }, el('p', { class: 'muted' }, '불러오는 중…'));
  const m = window.openModal('공유 에이전트 불러오기', el('div', null,
    el('p', { class: 'muted small' }, '전역 폴더와 projects 안의 에이전트 중 이 작업 폴더의 오피스에 들일 것을 고르세요.'), list));
  m.el.classList.add('share-dialog');
  let items;
  try { items = await ctx.api.get('/api/agents/global'); } catch (e) { clear(list); list.appendChild(el('p', { class: 'note err' }, e.message)); return; }
  clear(list);
  if (!items.length) list.appendChild(el('p', { class: 'muted' }, '다른 폴더에 에이전트가 없습니다.'));
  for (const a of items) {
    const id = 'share-' + a.file;
    const box = el('input', { type: 'checkbox', class: 'switch', id, checked: !!a.loaded });
    const note = el('span', { class: 'note' });
    box.addEventListener('change', async () => {
      try {
        await ctx.api.post('/api/agents/share', { slug: a.file, on: box.checked });
        loadAgents();
      } catch (e) { box.checked = !box.checked; flash(note, e.message, 'err', 0); }
    });
    list.appendChild(el('div', { class: 'pick-item', dataset: { slug: a.file } },
      petSvg(a.shape, a.color),
      el('label', { for: id, class: 'grow' }, el('strong', null, agentLabel(a)), el('span', { class: 'muted small' }, ' ' + firstLine(a.description, 80))),
      note, box));
  }
}

async function openHiddenDialog() {
  const list = el('div', { class: 'pick-list' }, el('p', { class: 'muted' }, '불러오는 중…'));
  const m = window.openModal('숨긴 에이전트', list);
  m.el.classList.add('hidden-dialog');
  const draw = async () => {
    let items;
    try { items = await ctx.api.get('/api/agents/hidden'); } catch (e) { clear(list); list.appendChild(el('p', { class: 'note err' }, e.message)); return; }
    clear(list);
    if (!items.length) list.appendChild(el('p', { class: 'muted' }, '숨긴 에이전트가 없습니다.'));
    for (const h of items) {
      const b = el('button', { type: 'button', class: 'btn small' }, '다시 보이기');
      b.addEventListener('click', async () => {
        b.disabled = true;
        try { await ctx.api.post('/api/agents/hide', { slug: h.file, on: false }); await loadAgents(); draw(); } catch (e) { b.disabled = false; ctx.toast(e.message, 'err'); }
      });
      list.appendChild(el('div', { class: 'pick-item', dataset: { slug: h.file } }, el('span', { class: 'grow' }, h.label), b));
    }
  };
  draw();
}

function openHideDialog() {
  const list = el('div', { class: 'pick-list' });
  const m = window.openModal('에이전트 숨기기', el('div', null,
    el('p', { class: 'muted small' }, '숨긴 에이전트는 이 폴더의 오피스, 선택 목록, 위임 명단에서 빠집니다. 파일은 그대로 둡니다.'), list));
  m.el.classList.add('hide-dialog');
  if (!agents.length) list.appendChild(el('p', { class: 'muted' }, '숨길 에이전트가 없습니다.'));
  for (const a of agents) {
    const b = el('button', { type: 'button', class: 'btn small' }, '숨기기');
    b.addEventListener('click', async () => {
      b.disabled = true;
      try { await ctx.api.post('/api/agents/hide', { slug: a.file, on: true }); b.closest('.pick-item').remove(); loadAgents(); } catch (e) { b.disabled = false; ctx.toast(e.message, 'err'); }
    });
    list.appendChild(el('div', { class: 'pick-item', dataset: { slug: a.file } }, petSvg(a.shape, a.color), el('span', { class: 'grow' }, agentLabel(a)), b));
  }
}

// ---- level and ranking ----------------------------------------------------------------

const ORIGINS = { managed: '이 폴더', external: '다른 폴더', builtin: '기본 제공' };
let levelBox = null;
let rankBox = null;
let statsPoll = null;
let lastStatsKey = '';

function renderLevel(lv) {
  clear(levelBox);
  const pct = Math.max(0, Math.min(100, Number(lv.pct) || 0));
  const bar = el('div', { class: 'lv-fill' });
  bar.style.width = pct + '%';
  const top = lv.level >= 100;
  levelBox.dataset.level = lv.level;
  levelBox.append(
    el('div', { class: 'lv-head' },
      el('strong', { class: 'lv-num' }, `Lv. ${lv.level}`),
      el('span', { class: 'muted small lv-xp' }, top ? `경험치 ${Number(lv.xp).toLocaleString('ko-KR')} · 최고 레벨`
        : `경험치 ${Number(lv.xp).toLocaleString('ko-KR')} / ${Number(lv.xp_next_level).toLocaleString('ko-KR')}`)),
    el('div', { class: 'lv-track', role: 'progressbar', 'aria-label': '다음 레벨까지', 'aria-valuemin': '0',
      'aria-valuemax': '100', 'aria-valuenow': String(pct) }, bar),
    el('div', { class: 'muted small lv-pct' }, top ? '모든 레벨을 달성했습니다' : `다음 레벨까지 ${pct}% · 토큰 하나하나가 경험치가 됩니다`));
}

function renderRanking(list) {
  clear(rankBox);
  const used = list.filter((a) => a.count > 0);
  if (!used.length) rankBox.appendChild(el('p', { class: 'muted small' }, '이번 주에는 아직 위임한 기록이 없습니다.'));
  for (const a of list) {
    rankBox.appendChild(el('li', { class: 'rank-row' + (a.count ? '' : ' idle'), dataset: { key: a.key, origin: a.origin } },
      el('span', { class: 'rank-num' }, String(a.rank)),
      el('span', { class: 'rank-pet' }, petSvg(SHAPE_SET.has(a.shape) ? a.shape : 'default', a.color)),
      el('span', { class: 'rank-name', title: a.key }, a.name),
      el('span', { class: 'rank-origin' }, ORIGINS[a.origin] || a.origin),
      el('span', { class: 'rank-count' }, `${a.count}회`)));
  }
}

async function loadStats() {
  const [lv, list] = await Promise.all([ctx.api.get('/api/office/level'), ctx.api.get('/api/agent/stats')]);
  const key = JSON.stringify([lv, list]);
  if (key === lastStatsKey) return;
  lastStatsKey = key;
  renderLevel(lv);
  renderRanking(Array.isArray(list) ? list : []);
}

// Figures shown once stay through a passing failure; before any, the failure is said.
function statsFailed(e) {
  if (levelBox.dataset.level) return;
  clear(levelBox).appendChild(el('p', { class: 'note err' },
    `레벨과 위임 순위를 불러오지 못했습니다. ${e instanceof ApiError ? e.message : ''}`.trim()));
}

// ---- section ------------------------------------------------------------------------

export async function mount(r, c) {
  ctx = c;
  root = r;
  grid = el('div', { class: 'office-grid', id: 'office-grid', role: 'list', 'aria-label': '책상' });
  const bar = el('div', { class: 'office-bar btn-row' },
    el('h1', { class: 'section-title grow' }, '오피스'),
    el('button', { type: 'button', class: 'btn primary', id: 'office-create', onclick: openCreateDialog }, '＋에이전트 생성'),
    el('button', { type: 'button', class: 'btn', id: 'office-share', onclick: openShareDialog }, '공유 에이전트 불러오기'),
    el('button', { type: 'button', class: 'btn ghost', id: 'office-hide', onclick: openHideDialog }, '숨기기'),
    el('button', { type: 'button', class: 'btn ghost', id: 'office-hidden', onclick: openHiddenDialog }, '숨긴 에이전트'));
  levelBox = el('div', { class: 'office-level', id: 'office-level', 'aria-live': 'polite' });
  rankBox = el('ol', { class: 'office-ranking', id: 'office-ranking', 'aria-label': '이번 주 위임 순위' });
  const stats = el('div', { class: 'office-stats' },
    el('section', { class: 'office-card' }, el('h2', { class: 'office-h' }, '오피스 레벨'), levelBox),
    el('section', { class: 'office-card' }, el('h2', { class: 'office-h' }, '이번 주 위임 순위'), rankBox));
  root.appendChild(el('div', { class: 'office' }, bar, stats, grid));
  ctx.onConfig(() => renderDesks());
  poll = poller(loadLive, 1500, () => visible);
  agentPoll = poller(loadAgents, 10000, () => visible);
  statsPoll = poller(() => loadStats().catch(statsFailed), 30000, () => visible);
  renderDesks();
  await loadAgents().catch((e) => ctx.toast(e.message, 'err'));
}

export function show() {
  visible = true;
  poll?.kick();
  agentPoll?.kick();
  statsPoll?.kick();
}

export function hide() {
  visible = false;
}

