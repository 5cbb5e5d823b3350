// Schedules: recurring cards of the working folder, their setup with the model, and a month
// calendar of past runs.
import {
  el, clear, setText, fmtTime, fmtDuration, fmtCost, poller, confirmButton, flash, options, sendOnCtrlEnter,
  EFFORTS, EFFORT_LABELS, drafts,
} from './util.js';
import { STATUS_WORD } from './tasks.js';

const DAYS = ['월', '화', '수', '목', '금', '토', '일'];
const KINDS = [['interval', 'N분마다'], ['daily', '매일'], ['weekly', '요일마다']];
const KST = 9 * 3600 * 1000;
const DRAFT = 'schedule.new.prompt';
const GONE = '이 예약을 찾지 못했습니다. 목록을 새로 고칩니다.';

let ctx = null;
const S = {
  root: null, visible: false, list: [], listText: '', listBox: null, formBox: null, editing: null,
  month: null, calBox: null, calTitle: null, calNote: null, calText: '',
};
let poll = null;

const cfg = () => window.CFG || {};
const pad2 = (n) => String(n).padStart(2, '0');
const isInt = (t) => /^\s*[+-]?\d+\s*$/.test(String(t));

// The period as the server reads it: malformed values fall back the same way.
export function parsePeriod(kind, value) {
  const v = String(value ?? '');
  if (kind === 'daily') {
    const p = v.split(':');
    if (p.length === 2 && isInt(p[0]) && isInt(p[1])) {
      const h = Number(p[0]), m = Number(p[1]);
      if (h >= 0 && h <= 23 && m >= 0 && m <= 59) return { kind, h, m };
    }
    return { kind, h: 9, m: 0 };
  }
  if (kind === 'weekly') {
    const p = v.split(':');
    if (p.length >= 3 && isInt(p[1]) && isInt(p[2])) {
      const pieces = p[0].split(',').filter((x) => x.trim());
      const h = Number(p[1]), m = Number(p[2]);
      if (pieces.every(isInt) && h >= 0 && h <= 23 && m >= 0 && m <= 59) {
        const days = [...new Set(pieces.map((x) => ((Number(x) % 7) + 7) % 7))].sort((a, b) => a - b);
        return { kind, days: days.length ? days : [0], h, m };
      }
    }
    return { kind, days: [0], h: 9, m: 0 };
  }
  const n = isInt(v) ? Math.max(1, Number(v)) : 60;
  return { kind: 'interval', n };
}

export function periodWords(kind, value) {
  const p = parsePeriod(kind, value);
  const hm = (x) => `${pad2(x.h)}:${pad2(x.m)}`;
  if (p.kind === 'daily') return `매일 ${hm(p)}`;
  if (p.kind === 'weekly') return `${p.days.map((d) => DAYS[d]).join('·')} ${hm(p)}`;
  return `${p.n}분마다`;
}

const kstDay = (ms) => new Date(ms + KST).toISOString().slice(0, 10);

function explain(e) {
  if (e && e.data && e.data.error === 'prompt required') return '할 일(프롬프트)을 입력하세요.';
  // An edit answers a bare 400 when the schedule is gone (the prompt is checked before sending).
  return ctx.api.reasonOr(e, '이 예약을 찾지 못했습니다. 다른 창에서 지웠을 수 있습니다.');
}

// ---- add / edit form ----------------------------------------------------------------

function buildForm() {
  const title = el('input', { type: 'text', id: 'sched-title', placeholder: '예: 아침 보고서 요약' });
  const prompt = el('textarea', {
    id: 'sched-prompt', rows: '4',
    placeholder: '무엇을 반복할까요? 설정 모드에서는 모델이 모호한 점을 먼저 묻습니다.',
  });
  const model = el('select', { id: 'sched-model' });
  const effort = el('select', { id: 'sched-effort' });
  const kind = el('select', { id: 'sched-kind' });
  options(kind, KINDS, 'daily');
  const minutes = el('input', { type: 'number', id: 'sched-minutes', min: '1', step: '1', value: '60', inputmode: 'numeric' });
  const time = el('input', { type: 'time', id: 'sched-time', value: '09:00' });
  const dayBoxes = DAYS.map((d, i) => el('input', { type: 'checkbox', id: 'sched-day-' + i, value: String(i) }));
  const days = el('div', { class: 'sched-days', role: 'group', 'aria-label': '요일' },
    dayBoxes.map((b, i) => el('label', { class: 'sched-day', for: b.id }, b, DAYS[i])));
  const ready = el('input', { type: 'checkbox', id: 'sched-ready' });
  const readyRow = el('label', { class: 'sched-ready', for: 'sched-ready' }, ready,
    ' 바로 준비됨', el('span', { class: 'muted small' }, ' — 설정 대화 없이 이 프롬프트를 그대로 씁니다'));
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  const save = el('button', { type: 'submit', class: 'btn primary', id: 'sched-save' }, '예약 추가');
  const cancel = el('button', { type: 'button', class: 'btn ghost' }, '취소');
  const field = (id, label, control) => el('div', { class: 'field' }, el('label', { for: id }, label), control);
  const minutesField = field('sched-minutes', '간격 (분)', minutes);
  const timeField = field('sched-time', '시각', time);
  const daysField = el('div', { class: 'field' }, el('span', { class: 'small muted' }, '요일'), days);
  const heading = el('h3', { class: 'panel-title' }, '새 예약');
  const form = el('form', { class: 'panel sched-form', id: 'sched-form', novalidate: true, hidden: true },
    heading,
    el('div', { class: 'sched-grid' },
      field('sched-title', '제목', title),
      field('sched-model', '모델', model),
      field('sched-effort', '추론 강도', effort),
      field('sched-kind', '반복', kind),
      minutesField, timeField, daysField),
    field('sched-prompt', '할 일', prompt),
    readyRow,
    el('div', { class: 'btn-row' }, save, cancel, note));

  prompt.value = drafts.get(DRAFT);
  prompt.addEventListener('input', () => { if (!S.editing) drafts.set(DRAFT, prompt.value); });
  const fill = (c) => {
    options(model, [['', `기본 (${c.model || 'sonnet'})`], ...(c.models || []).map((m) => [m, m])], model.value);
    options(effort, [['', '기본'], ...EFFORTS.map((e) => [e, EFFORT_LABELS[e]])], effort.value);
  };
  fill(cfg());
  ctx.onConfig(fill);
  const showKind = () => {
    minutesField.hidden = kind.value !== 'interval';
    timeField.hidden = kind.value === 'interval';
    daysField.hidden = kind.value !== 'weekly';
  };
  kind.addEventListener('change', showKind);

  const value = () => {
    if (kind.value === 'interval') return String(Math.max(1, Math.floor(Number(minutes.value) || 60)));
    const [h, m] = (time.value || '09:00').split(':');
    const hm = `${pad2(Number(h) || 0)}:${pad2(Number(m) || 0)}`;
    if (kind.value === 'daily') return hm;
    const picked = dayBoxes.filter((b) => b.checked).map((b) => b.value);
    return `${(picked.length ? picked : ['0']).join(',')}:${hm}`;
  };

  const open = (s) => {
    S.editing = s || null;
    form.hidden = false;
    setText(heading, s ? `예약 편집 — ${s.title}` : '새 예약');
    setText(save, s ? '저장' : '예약 추가');
    readyRow.hidden = !!s;
    flash(note, '', 'ok', 0);
    title.value = s ? s.title : '';
    prompt.value = s ? s.prompt : drafts.get(DRAFT);
    // A stored model the list does not offer any more still shows as it is.
    options(model, [...model.options].map((o) => [o.value, o.textContent]), s ? s.model || '' : '');
    effort.value = s ? s.effort || '' : '';
    ready.checked = false;
    const k = s ? s.kind : 'daily';
    kind.value = KINDS.some(([v]) => v === k) ? k : 'interval';
    const p = parsePeriod(kind.value, s ? s.value : '09:00');
    if (p.kind === 'interval') minutes.value = String(p.n);
    else time.value = `${pad2(p.h)}:${pad2(p.m)}`;
    for (const b of dayBoxes) b.checked = p.kind === 'weekly' && p.days.includes(Number(b.value));
    showKind();
    (s ? prompt : title).focus();
  };
  const close = () => { form.hidden = true; S.editing = null; };
  cancel.addEventListener('click', close);

  let busy = false;
  const submit = async () => {
    if (busy) return;
    if (!prompt.value.trim()) {
      flash(note, '할 일(프롬프트)을 입력하세요.', 'err', 0);
      prompt.focus();
      return;
    }
    const body = {
      title: title.value.trim(), prompt: prompt.value, model: model.value, effort: effort.value,
      kind: kind.value, value: value(),
    };
    busy = true;
    save.disabled = true;
    flash(note, '저장하는 중…', 'busy', 0);
    try {
      if (S.editing) {
        await ctx.api.post(`/api/schedules/${S.editing.id}/edit`, body);
        ctx.toast('예약을 고쳤습니다.', 'ok');
      } else {
        body.ready = ready.checked;
        const r = await ctx.api.post('/api/schedules', body);
        drafts.set(DRAFT, '');
        // A schedule in setup starts its dialogue with the model at once, on the board.
        // The schedule is stored either way: the form closes, so sending again cannot add a twin.
        if (!Number(r.ready)) {
          try {
            await ctx.api.post(`/api/schedules/${r.id}/run`);
            ctx.toast('설정 카드를 만들었습니다 — Board에서 모델의 질문에 답하면 준비됩니다.', 'ok', 6000);
          } catch (e) {
            ctx.toast(`예약은 추가했지만 설정 카드를 만들지 못했습니다: ${e.message} 목록의 '지금 실행'으로 다시 시작하세요.`, 'err', 8000);
          }
        } else {
          ctx.toast('예약을 추가했습니다.', 'ok');
        }
      }
      close();
      await loadList();
    } catch (e) {
      flash(note, explain(e), 'err', 0);  // the form keeps what was typed
    } finally {
      busy = false;
      save.disabled = false;
    }
  };
  form.addEventListener('submit', (ev) => { ev.preventDefault(); submit(); });
  sendOnCtrlEnter(prompt, submit);
  return { form, open };
}

// ---- list ---------------------------------------------------------------------------

async function act(s, action, okText) {
  try {
    await ctx.api.post(`/api/schedules/${s.id}/${action}`);
    if (okText) ctx.toast(okText, 'ok');
  } catch (e) {
    ctx.toast(ctx.api.reasonOr(e, GONE), 'err');
  }
  await loadList();
}

function scheduleItem(s, openForm) {
  const ready = Number(s.ready) === 1;
  const on = Number(s.enabled) === 1;
  const sw = el('input', { type: 'checkbox', role: 'switch', class: 'sched-switch', checked: on, 'aria-label': `${s.title} 켜기` });
  sw.addEventListener('change', () => act(s, 'toggle', sw.checked ? '예약을 켰습니다.' : '예약을 껐습니다. 실행 중이던 카드는 완료 처리했습니다.'));
  const last = s.last_card;
  const lastLine = last
    ? el('div', { class: 'sched-last small' },
      el('span', { class: `pill st-${last.status}` }, STATUS_WORD[last.status] || last.status),
      ` #${last.id} `, el('span', { class: 'muted' }, fmtTime(last.at)),
      last.snippet ? el('span', { class: 'sched-snippet' }, ' — ' + last.snippet) : null)
    : el('div', { class: 'sched-last small muted' }, '아직 실행한 카드가 없습니다.');
  const promptBox = el('details', { class: 'sched-prompt' },
    el('summary', null, ready ? '저장된 최종 프롬프트' : '설정할 작업'),
    el('pre', { class: 'sched-prompt-text' }, s.prompt || ''));
  return el('li', { class: 'sched-item panel' + (on ? '' : ' off'), dataset: { id: String(s.id) } },
    el('div', { class: 'sched-head' },
      el('strong', { class: 'sched-title' }, s.title),
      el('span', { class: 'pill ' + (ready ? 'ok sched-state' : 'st-review sched-state') }, ready ? '준비됨' : '설정 중'),
      el('span', { class: 'grow' }),
      el('label', { class: 'sched-switch-label' }, sw, el('span', { class: 'small' }, on ? '켜짐' : '꺼짐'))),
    el('div', { class: 'sched-meta small' },
      el('span', { class: 'sched-period' }, periodWords(s.kind, s.value)),
      el('span', { class: 'muted' }, on ? ` · 다음 실행 ${fmtTime(s.next_run)}` : ' · 꺼져 있음'),
      s.model ? el('span', { class: 'muted' }, ` · ${s.model}`) : null),
    lastLine,
    promptBox,
    el('div', { class: 'btn-row' },
      el('button', { type: 'button', class: 'btn small', onclick: () => act(s, 'run', ready ? '카드를 만들었습니다.' : '설정 카드를 만들었습니다 — Board에서 답하세요.') }, '지금 실행'),
      el('button', { type: 'button', class: 'btn small', onclick: () => act(s, 'resetup', '다시 설정하는 카드를 만들었습니다 — Board에서 답하세요.') }, '다시 설정'),
      el('button', { type: 'button', class: 'btn small ghost', onclick: () => openForm(s) }, '편집'),
      confirmButton('삭제', '한 번 더 누르면 삭제', () => act(s, 'delete', '예약을 지웠습니다. 만든 카드는 남아 있습니다.'), 'btn small danger')));
}

async function loadList() {
  let list;
  try { list = await ctx.api.get('/api/schedules'); } catch (e) {
    setText(S.listNote, e.message);
    S.listNote.className = 'note err';
    return;
  }
  setText(S.listNote, '');
  const text = JSON.stringify(list);
  if (text === S.listText) return;  // nothing changed: no redraw, no lost focus
  S.listText = text;
  S.list = list;
  const box = S.listBox;
  const focused = document.activeElement && box.contains(document.activeElement)
    ? document.activeElement.closest('[data-id]')?.dataset.id : null;
  clear(box);
  if (!list.length) box.appendChild(el('li', { class: 'muted sched-empty' }, '예약이 없습니다. ＋ 새 예약으로 반복할 일을 맡기세요.'));
  for (const s of list) box.appendChild(scheduleItem(s, S.openForm));
  if (focused) box.querySelector(`[data-id="${focused}"] .sched-switch`)?.focus();
  loadCalendar();
}

// ---- calendar -------------------------------------------------------------------------

function monthBounds(m) {
  return { from: `${m.y}-${pad2(m.m)}-01`, to: `${m.y}-${pad2(m.m)}-31` };
}

function runEntry(r) {
  const bits = [STATUS_WORD[r.status] || r.status];
  if (r.duration != null) bits.push(fmtDuration(r.duration));
  bits.push(fmtCost(r.cost));
  const item = el('li', { class: `cal-run s-${r.status}`, dataset: { card: String(r.card_id) } },
    el('span', { class: 'mark', 'aria-hidden': 'true' }, '●'),
    el('span', { class: 'cal-name' }, r.name),
    el('span', { class: 'cal-facts muted' }, bits.join(' · ')));
  if (r.has_artifact && r.link) {
    const name = r.link.name || '';
    const ext = name.includes('.') ? name.slice(name.lastIndexOf('.')).toLowerCase() : '';
    item.appendChild(el('button', {
      type: 'button', class: 'btn small ghost cal-art', title: r.link.path,
      onclick: async () => {
        try {
          const m = await import('./artifacts.js');
          // The viewer shows pages and images by their path inside the working folder.
          const wd = String(cfg().workdir || '').replace(/\/+$/, '');
          const path = String(r.link.path || '');
          const rel = wd && path.startsWith(wd + '/') ? path.slice(wd.length + 1) : name;
          m.openArtifact(ctx.api, { ...r.link, ext, rel });
        } catch (e) { ctx.toast('결과물을 열지 못했습니다.', 'err'); }
      },
    }, `📄 ${name}${r.artifact_count > 1 ? ` 외 ${r.artifact_count - 1}` : ''}`));
  }
  item.appendChild(confirmButton('기록 삭제', '한 번 더 누르면 삭제', async () => {
    try {
      await ctx.api.post(`/api/cards/${r.card_id}/purge`);
      ctx.toast(`#${r.card_id} 실행 기록을 지웠습니다.`, 'ok');
    } catch (e) { ctx.toast(e.message, 'err'); }
    S.calText = '';
    loadCalendar();
  }, 'btn small danger ghost cal-purge'));
  return item;
}

async function loadCalendar() {
  const m = S.month;
  setText(S.calTitle, `${m.y}년 ${m.m}월`);
  const { from, to } = monthBounds(m);
  let cal;
  try { cal = await ctx.api.get(`/api/schedules/calendar?from=${from}&to=${to}`); } catch (e) {
    flash(S.calNote, e.message, 'err', 0);
    return;
  }
  const text = `${from}|${JSON.stringify(cal)}`;
  if (text === S.calText) return;
  S.calText = text;
  flash(S.calNote, cal.count ? `이 달 실행 ${cal.count}번` : '이 달에는 실행 기록이 없습니다.', 'busy', 0);
  const grid = clear(S.calBox);
  for (const d of DAYS) grid.appendChild(el('div', { class: 'cal-dow' }, d));
  const first = new Date(Date.UTC(m.y, m.m - 1, 1));
  const lead = (first.getUTCDay() + 6) % 7;  // Monday first
  const count = new Date(Date.UTC(m.y, m.m, 0)).getUTCDate();
  for (let i = 0; i < lead; i++) grid.appendChild(el('div', { class: 'cal-day blank', 'aria-hidden': 'true' }));
  const today = kstDay(Date.now());
  for (let d = 1; d <= count; d++) {
    const key = `${m.y}-${pad2(m.m)}-${pad2(d)}`;
    const runs = (cal.days && cal.days[key]) || [];
    grid.appendChild(el('div', { class: 'cal-day' + (key === today ? ' today' : '') + (runs.length ? ' has' : ''), dataset: { day: key } },
      el('div', { class: 'cal-date' }, String(d)),
      runs.length ? el('ul', { class: 'cal-runs' }, runs.map(runEntry)) : null));
  }
}

function buildCalendar() {
  const now = kstDay(Date.now());
  S.month = { y: Number(now.slice(0, 4)), m: Number(now.slice(5, 7)) };
  S.calTitle = el('h3', { class: 'panel-title cal-title' });
  S.calNote = el('p', { class: 'note' });
  S.calBox = el('div', { class: 'cal-grid' });
  const move = (delta) => {
    let { y, m } = S.month;
    m += delta;
    if (m < 1) { m = 12; y--; }
    if (m > 12) { m = 1; y++; }
    S.month = { y, m };
    loadCalendar();
  };
  return el('section', { class: 'panel sched-cal', 'aria-label': '실행 달력' },
    el('div', { class: 'cal-bar' },
      el('button', { type: 'button', class: 'btn small ghost', 'aria-label': '이전 달', onclick: () => move(-1) }, '‹'),
      S.calTitle,
      el('button', { type: 'button', class: 'btn small ghost', 'aria-label': '다음 달', onclick: () => move(1) }, '›'),
      el('span', { class: 'grow' }),
      el('span', { class: 'muted small' }, '날짜는 한국 시간 기준')),
    S.calNote,
    S.calBox);
}

// ---- section --------------------------------------------------------------------------

export function mount(root, c) {
  ctx = c;
  S.root = root;
  root.classList.add('sched-section');
  const { form, open } = buildForm();
  S.openForm = open;
  S.listBox = el('ul', { class: 'sched-list', id: 'sched-list' });
  S.listNote = el('p', { class: 'note', role: 'status' });
  root.append(
    el('div', { class: 'sched-bar' },
      el('h1', { class: 'section-title' }, '예약 작업'),
      el('span', { class: 'grow' }),
      el('button', { type: 'button', class: 'btn primary', id: 'sched-new', onclick: () => open(null) }, '＋ 새 예약')),
    el('p', { class: 'muted small sched-intro' },
      '예약은 처음에 "설정 중"으로 시작합니다. 모델이 모호한 점을 Board의 Review 칸에서 묻고, 다 정해지면 최종 프롬프트를 넘겨 "준비됨"이 됩니다. 그 뒤로는 묻지 않고 전체 권한으로 실행합니다.'),
    form,
    S.listNote,
    S.listBox,
    buildCalendar());
  poll = poller(loadList, 4000, () => S.visible);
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
