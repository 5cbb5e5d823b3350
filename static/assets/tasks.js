// Tasks: long-lived pieces of work that group cards, their coloured categories, and a
// timeline of the cards run for them. Also the task picker of the board's intake form.
import { el, clear, setText, fmtTime, poller, confirmButton, flash, options, sendOnCtrlEnter, firstLine } from './util.js';

const NEW = '__new__';
const NO_COLOR = '#94a3b8';
export const STATUS_WORD = { todo: '대기', running: '실행 중', review: '답 필요', done: '완료', error: '오류', backlog: '보류' };
const WORDS = {
  'name required': '분류 이름을 입력하세요.',
  'title required': '일감 제목을 입력하세요.',
  'nothing to update': '바꿀 내용이 없습니다.',
  'bad id': '이 항목을 찾지 못했습니다.',
};

let ctx = null;
const S = {
  visible: false, all: false, cats: [], tasks: [], cards: [], sig: '', days: 7, tlSig: '',
  catBox: null, listBox: null, tlBox: null, note: null,
};
let poll = null;

// Colours go in as a style text: custom properties cannot be assigned as style fields.
const validColor = (c) => /^#[0-9a-fA-F]{6}$/.test(String(c || ''));
const say = (e) => (e && e.data && WORDS[e.data.error]) || (e && e.message) || String(e);
const catOf = (id) => S.cats.find((c) => Number(c.id) === Number(id));

function chip(cat, extra) {
  const color = cat && validColor(cat.color) ? cat.color : NO_COLOR;
  return el('span', { class: 'cat-chip' + (extra ? ' ' + extra : ''), style: `--cat: ${color}` },
    el('span', { class: 'cat-dot', 'aria-hidden': 'true' }), cat ? cat.name : '분류 없음');
}

// ---- the board's intake form ----------------------------------------------------------

// A task select with "＋ 새 일감", which names a task made when the card is sent.
// Returns {field, resolve() -> task id or 0 (may create the task)}; the choice stays for
// the next card, as the model's does.
export function intakeTaskField(c) {
  const select = el('select', { id: 'intake-task', name: 'task_id' });
  const title = el('input', { type: 'text', id: 'intake-task-new', placeholder: '새 일감 제목', hidden: true, 'aria-label': '새 일감 제목' });
  const fill = async () => {
    let list = [];
    try { list = await c.api.get('/api/tasks'); } catch { /* keep what is shown */ return; }
    const keep = select.value;
    options(select, [['', '없음'], ...list.map((t) => [String(t.id), t.title]), [NEW, '＋ 새 일감']], keep);
  };
  options(select, [['', '없음'], [NEW, '＋ 새 일감']], '');
  fill();
  select.addEventListener('focus', fill);
  select.addEventListener('change', () => {
    title.hidden = select.value !== NEW;
    if (!title.hidden) title.focus();
  });
  const field = el('div', { class: 'field intake-task' }, el('label', { for: 'intake-task' }, '일감'), select, title);
  return {
    field,
    async resolve() {
      if (select.value !== NEW) return Number(select.value) || 0;
      const t = title.value.trim();
      if (!t) throw new Error('새 일감 제목을 입력하세요.');
      let r;
      try { r = await c.api.post('/api/tasks', { title: t }); } catch (e) { throw new Error(say(e)); }
      // A retry after a failed card sends to the task just made instead of making another.
      select.appendChild(el('option', { value: String(r.id) }, t));
      select.value = String(r.id);
      title.value = '';
      title.hidden = true;
      return Number(r.id) || 0;
    },
  };
}

// ---- categories -------------------------------------------------------------------------

function categoryEditor(cat) {
  const name = el('input', { type: 'text', value: cat ? cat.name : '', 'aria-label': '분류 이름', class: 'cat-name-input', placeholder: '분류 이름' });
  const color = el('input', { type: 'color', value: cat && validColor(cat.color) ? cat.color : NO_COLOR, 'aria-label': '색' });
  let colorTouched = false;
  color.addEventListener('input', () => { colorTouched = true; });
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  const box = el('div', { class: 'cat-editor' }, name, color);
  const save = async () => {
    try {
      if (cat) {
        const body = {};
        if (name.value.trim() && name.value.trim() !== cat.name) body.name = name.value;
        if (color.value !== cat.color) body.color = color.value;
        await ctx.api.post(`/api/categories/${cat.id}/edit`, body);
      } else {
        // Without a colour of the user's own the next palette colour is given.
        await ctx.api.post('/api/categories', { name: name.value, color: colorTouched ? color.value : '' });
      }
      modal?.close();
      await load(true);
    } catch (e) { flash(note, say(e), 'err', 0); }
  };
  sendOnCtrlEnter(name, save);
  name.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && !ev.isComposing) { ev.preventDefault(); save(); } });
  const row = el('div', { class: 'btn-row' }, el('button', { type: 'button', class: 'btn primary small', onclick: save }, cat ? '저장' : '만들기'));
  if (cat) {
    row.appendChild(confirmButton('삭제', '한 번 더 누르면 삭제', async () => {
      try {
        const r = await ctx.api.post(`/api/categories/${cat.id}/delete`, {}, { raw: true });
        if (r && r.error === 'not empty') {
          flash(note, `이 분류를 쓰는 진행 중 일감이 ${r.count}개 있어 지울 수 없습니다. 그 일감을 완료하거나 다른 분류로 옮긴 뒤 지우세요.`, 'err', 0);
          return;
        }
        if (r && r.error) { flash(note, WORDS[r.error] || '지우지 못했습니다.', 'err', 0); return; }
        modal?.close();
        await load(true);
      } catch (e) { flash(note, say(e), 'err', 0); }
    }, 'btn danger small'));
  }
  row.appendChild(note);
  box.appendChild(row);
  const modal = window.openModal ? window.openModal(cat ? `분류 — ${cat.name}` : '새 분류', box) : null;
  name.focus();
}

function renderCats() {
  const box = clear(S.catBox);
  for (const c of S.cats) {
    box.appendChild(el('button', { type: 'button', class: 'cat-btn', title: '이름·색 바꾸기, 삭제', onclick: () => categoryEditor(c) }, chip(c)));
  }
  box.appendChild(el('button', { type: 'button', class: 'btn small ghost', id: 'cat-new', onclick: () => categoryEditor(null) }, '＋ 분류'));
}

// ---- tasks --------------------------------------------------------------------------------

function categorySelect(id, current) {
  const sel = el('select', { id });
  options(sel, [['0', '분류 없음'], ...S.cats.map((c) => [String(c.id), c.name]), [NEW, '＋ 새 분류…']], String(current || 0));
  return sel;
}

// The category as the server takes it: an id, or the name of a new one.
async function categoryValue(sel, nameInput) {
  if (sel.value !== NEW) return Number(sel.value) || 0;
  const n = nameInput.value.trim();
  if (!n) throw new Error('새 분류 이름을 입력하세요.');
  return n;
}

function taskEditor(task) {
  const title = el('input', { type: 'text', id: 'task-title', value: task ? task.title : '', placeholder: '예: 분기 보고서' });
  const detail = el('textarea', { id: 'task-detail', rows: '4', placeholder: '이 일감에 붙은 카드마다 앞에 들어갈 맥락 (선택)' });
  detail.value = task ? task.detail || '' : '';
  const cat = categorySelect('task-cat', task ? task.category_id : 0);
  const catName = el('input', { type: 'text', id: 'task-cat-new', placeholder: '새 분류 이름', hidden: true, 'aria-label': '새 분류 이름' });
  cat.addEventListener('change', () => { catName.hidden = cat.value !== NEW; if (!catName.hidden) catName.focus(); });
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  const field = (id, label, control, ...more) => el('div', { class: 'field' }, el('label', { for: id }, label), control, ...more);
  const save = async () => {
    try {
      const body = { title: title.value, detail: detail.value, category_id: await categoryValue(cat, catName) };
      if (task) await ctx.api.post(`/api/tasks/${task.id}/edit`, body);
      else await ctx.api.post('/api/tasks', body);
      modal?.close();
      await load(true);
    } catch (e) { flash(note, say(e), 'err', 0); }
  };
  const box = el('div', { class: 'task-editor' },
    field('task-title', '제목', title),
    field('task-cat', '분류', cat, catName),
    field('task-detail', '상세', detail),
    el('div', { class: 'btn-row' }, el('button', { type: 'button', class: 'btn primary', id: 'task-save', onclick: save }, task ? '저장' : '일감 만들기'), note));
  for (const n of [title, detail, catName]) sendOnCtrlEnter(n, save);
  const modal = window.openModal ? window.openModal(task ? '일감 편집' : '새 일감', box) : null;
  title.focus();
}

async function taskAction(task, action, okText) {
  try {
    await ctx.api.post(`/api/tasks/${task.id}/${action}`);
    if (okText) ctx.toast(okText, 'ok');
  } catch (e) { ctx.toast(say(e), 'err'); }
  await load(true);
}

function taskItem(t) {
  const archived = t.status === 'archived';
  const cards = S.cards.filter((c) => Number(c.task_id) === Number(t.id));
  const list = cards.length
    ? el('ul', { class: 'task-cards' }, cards.map((c) => el('li', { class: `task-card s-${c.status}` },
      el('span', { class: 'mark', 'aria-hidden': 'true' }, '●'), ` #${c.id} `, c.title || '(제목 없음)',
      el('span', { class: 'muted small' }, ` · ${STATUS_WORD[c.status] || c.status}`))))
    : el('p', { class: 'muted small' }, '이 작업 폴더의 보드에 붙은 카드가 없습니다.');
  return el('li', { class: 'task-item panel' + (archived ? ' archived' : ''), dataset: { id: String(t.id) } },
    el('div', { class: 'task-head' },
      chip(catOf(t.category_id) || (Number(t.category_id) ? { name: '(지운 분류)', color: NO_COLOR } : null)),
      el('strong', { class: 'task-title' }, t.title),
      archived ? el('span', { class: 'pill off' }, '완료') : null,
      el('span', { class: 'grow' }),
      el('span', { class: 'muted small task-count' }, `카드 ${Number(t.card_count) || 0}장`)),
    t.detail ? el('p', { class: 'task-detail small muted' }, firstLine(t.detail, 200)) : null,
    el('details', { class: 'task-cards-box' }, el('summary', { class: 'small' }, '카드 보기'), list),
    el('div', { class: 'btn-row' },
      el('button', { type: 'button', class: 'btn small ghost', onclick: () => taskEditor(t) }, '편집'),
      archived
        ? el('button', { type: 'button', class: 'btn small', onclick: () => taskAction(t, 'reopen', '일감을 다시 열었습니다.') }, '다시 열기')
        : el('button', { type: 'button', class: 'btn small', onclick: () => taskAction(t, 'complete', '일감을 완료했습니다.') }, '완료'),
      confirmButton('삭제', '한 번 더 누르면 삭제', () => taskAction(t, 'delete', '일감을 지웠습니다. 카드는 보드에 남습니다.'), 'btn small danger')));
}

function renderTasks() {
  const box = clear(S.listBox);
  if (!S.tasks.length) box.appendChild(el('li', { class: 'muted task-empty' }, S.all ? '일감이 없습니다.' : '진행 중인 일감이 없습니다.'));
  for (const t of S.tasks) box.appendChild(taskItem(t));
}

// ---- timeline ---------------------------------------------------------------------------

function renderTimeline(tl) {
  const box = clear(S.tlBox);
  const span = Math.max(1, tl.end - tl.start);
  const byTask = new Map();
  for (const c of tl.cards || []) {
    if (!byTask.has(c.task_id)) byTask.set(c.task_id, []);
    byTask.get(c.task_id).push(c);
  }
  const tasks = (tl.tasks || []).filter((t) => byTask.has(t.id));
  if (!tasks.length) {
    box.appendChild(el('p', { class: 'muted small' }, `최근 ${tl.days}일 동안 일감에 붙어 실행된 카드가 없습니다.`));
    return;
  }
  // Day marks along the top, one per local day (at most about a dozen labels).
  const axis = el('div', { class: 'tl-axis' });
  const step = Math.max(1, Math.ceil(tl.days / 12));
  for (let i = 0; i < tl.days; i += step) {
    const d = new Date((tl.start + i * 86400) * 1000);
    axis.appendChild(el('span', { class: 'tl-tick', style: { left: `${(i * 86400 / span) * 100}%` } }, `${d.getMonth() + 1}/${d.getDate()}`));
  }
  box.appendChild(el('div', { class: 'tl-row tl-head' }, el('div', { class: 'tl-label' }), axis));
  const cats = new Map((tl.categories || []).map((c) => [c.id, c]));
  for (const t of tasks) {
    const cat = cats.get(t.category_id);
    const color = cat && validColor(cat.color) ? cat.color : NO_COLOR;
    const lane = el('div', { class: 'tl-lane' });
    for (const c of byTask.get(t.id)) {
      const from = Math.max(tl.start, Number(c.started_at || c.created_at) || tl.start);
      const running = c.status === 'running' || c.status === 'todo';
      const to = Math.min(tl.end, Math.max(from, Number(c.finished_at) && !running ? Number(c.finished_at) : (running ? tl.now : from)));
      const left = ((from - tl.start) / span) * 100;
      const width = Math.max(0.4, ((to - from) / span) * 100);
      lane.appendChild(el('span', {
        class: `tl-bar s-${c.status}`, style: `left: ${left}%; width: ${width}%; --cat: ${color}`,
        title: `#${c.id} ${c.title || ''} · ${STATUS_WORD[c.status] || c.status} · ${fmtTime(from)}${c.finished_at ? ' → ' + fmtTime(Number(c.finished_at)) : ''}`,
        dataset: { card: String(c.id) },
      }));
    }
    box.appendChild(el('div', { class: 'tl-row', dataset: { task: String(t.id) } },
      el('div', { class: 'tl-label', title: t.title }, el('span', { class: 'cat-dot', style: `--cat: ${color}` }), t.title), lane));
  }
}

async function loadTimeline(force) {
  let tl;
  try { tl = await ctx.api.get(`/api/timeline?days=${S.days}`); } catch (e) { flash(S.note, e.message, 'err', 0); return; }
  // `now` moves every call; the drawing only changes when the rest does or a card runs.
  const { now, ...rest } = tl;
  const sig = JSON.stringify(rest) + ((tl.cards || []).some((c) => c.status === 'running') ? Math.floor(now / 60) : '');
  if (!force && sig === S.tlSig) return;
  S.tlSig = sig;
  renderTimeline(tl);
}

// ---- section --------------------------------------------------------------------------

async function load(force = false) {
  let cats, tasks, cards;
  try {
    [cats, tasks, cards] = await Promise.all([
      ctx.api.get('/api/categories'), ctx.api.get('/api/tasks' + (S.all ? '?all=1' : '')), ctx.api.get('/api/cards'),
    ]);
  } catch (e) { flash(S.note, e.message, 'err', 0); return; }
  flash(S.note, '', 'ok', 0);
  cards = cards.filter((c) => Number(c.task_id) > 0);
  const sig = JSON.stringify([cats, tasks, cards.map((c) => [c.id, c.task_id, c.status, c.title])]);
  if (force || sig !== S.sig) {
    S.sig = sig;
    S.cats = cats;
    S.tasks = tasks;
    S.cards = cards;
    renderCats();
    renderTasks();
  }
  await loadTimeline(force);
}

export function mount(root, c) {
  ctx = c;
  root.classList.add('tasks-section');
  S.catBox = el('div', { class: 'cat-bar', id: 'cat-bar' });
  S.listBox = el('ul', { class: 'task-list', id: 'task-list' });
  S.tlBox = el('div', { class: 'tl', id: 'timeline' });
  S.note = el('p', { class: 'note', role: 'status' });
  const all = el('input', { type: 'checkbox', id: 'task-all' });
  all.addEventListener('change', () => { S.all = all.checked; load(true); });
  const days = el('select', { id: 'tl-days', 'aria-label': '기간' });
  options(days, [['7', '최근 7일'], ['14', '최근 14일'], ['30', '최근 30일'], ['60', '최근 60일'], ['120', '최근 120일']], '7');
  days.addEventListener('change', () => { S.days = Number(days.value) || 7; loadTimeline(true); });
  root.append(
    el('div', { class: 'tasks-bar' },
      el('h1', { class: 'section-title' }, '일감'),
      el('span', { class: 'grow' }),
      el('button', { type: 'button', class: 'btn primary', id: 'task-new', onclick: () => taskEditor(null) }, '＋ 새 일감')),
    el('p', { class: 'muted small' }, '일감은 여러 카드에 걸친 일입니다. 카드를 만들 때 일감을 고르면 일감의 맥락이 프롬프트 앞에 붙습니다. 일감과 분류는 모든 작업 폴더가 함께 씁니다.'),
    S.note,
    el('section', { class: 'panel', 'aria-label': '분류' }, el('h2', { class: 'panel-title' }, '분류'), S.catBox),
    el('div', { class: 'task-tools' }, el('label', { for: 'task-all', class: 'small' }, all, ' 완료한 일감도 보기')),
    S.listBox,
    el('section', { class: 'panel tl-panel', 'aria-label': '타임라인' },
      el('div', { class: 'tl-bar-top' }, el('h2', { class: 'panel-title' }, '타임라인'), el('span', { class: 'grow' }), days),
      S.tlBox));
  poll = poller(() => load(false), 5000, () => S.visible);
  S.visible = true;
  poll.kick();
}

export function show() {
  S.visible = true;
  poll?.kick();
}

export function hide() {
  S.visible = false;
}
