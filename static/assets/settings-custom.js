// Settings panel: 커스텀 기능 — the features the model wrote in the chat's 기능 추가 mode,
// each with its parts, an on/off switch, deletion and the sessions that built it.
import { el, clear, flash, fmtTime, confirmButton } from './util.js';
import { openSession } from './sessions.js';

let ctx = null;
let box = null;

function partsOf(f) {
  const parts = [];
  if (f.frontend) parts.push('화면');
  if (f.backend) parts.push('서버');
  if (!parts.length) parts.push('파일 없음');
  return el('span', { class: 'custom-parts' }, parts.map((p) => el('span', { class: 'custom-part' }, p)));
}

// "not found" means the feature, not the server's support of the route.
function refusal(e, text) {
  return e && e.data && e.data.error === 'not found' ? text : e.message;
}

// After a change the page must be loaded again for the page scripts to follow.
function changed(text) {
  flash(box.note, text, 'ok', 0);
  box.reload.hidden = false;
}

// The session library's record of a linked session (size, model, messages), else the link itself.
async function openLinked(link) {
  let s = null;
  try {
    const found = await ctx.api.get('/api/sessions?q=' + encodeURIComponent(link.id));
    s = (found || []).find((x) => x.id === link.id && x.project === link.project) || null;
  } catch { /* the link is enough to open it */ }
  await openSession(ctx.api, s || { id: link.id, project: link.project, preview: link.preview, mtime: link.ts }, { toast: ctx.toast });
}

function sessionLinks(f) {
  const list = Array.isArray(f.sessions) ? f.sessions : [];
  if (!list.length) return null;
  return el('div', { class: 'custom-sessions' },
    el('span', { class: 'muted' }, '만든 대화:'),
    list.slice(0, 10).map((s) => el('button', {
      type: 'button',
      class: 'btn ghost small custom-session',
      title: s.id,
      onclick: () => openLinked(s).catch((e) => flash(box.note, e.message, 'err', 0)),
    }, `${s.preview || s.id} · ${fmtTime(s.ts)}`)));
}

function featureRow(f) {
  const id = 'custom-on-' + f.id.replace(/[^A-Za-z0-9_-]/g, '_');
  const sw = el('input', { type: 'checkbox', id, class: 'switch', checked: !!f.enabled, 'aria-label': `${f.name} 켜기` });
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  sw.addEventListener('change', async () => {
    sw.disabled = true;
    try {
      const r = await ctx.api.post(`/api/custom/${encodeURIComponent(f.id)}/toggle`);
      sw.checked = !!r.enabled;
      changed(`${f.name}: ${r.enabled ? '켰습니다' : '껐습니다'}. 새로고침하면 화면에 반영됩니다.`);
    } catch (e) {
      sw.checked = !sw.checked;
      flash(note, refusal(e, 'meta.json이 없거나 읽을 수 없어 켜고 끌 수 없습니다. 기능 폴더의 meta.json을 확인하세요.'), 'err', 0);
    }
    sw.disabled = false;
  });
  const del = confirmButton('삭제', '정말 삭제', async () => {
    try {
      await ctx.api.post(`/api/custom/${encodeURIComponent(f.id)}/delete`);
      changed(`${f.name} 기능을 지웠습니다. 새로고침하면 화면에서도 사라집니다.`);
      await load();
    } catch (e) {
      flash(note, refusal(e, '이 기능을 찾을 수 없어 지우지 못했습니다. 이미 지워졌을 수 있습니다.'), 'err', 0);
    }
  }, 'btn small danger');
  return el('div', { class: 'custom-row', dataset: { id: f.id } },
    el('div', { class: 'custom-row-head' },
      sw, el('label', { for: id, class: 'custom-name' }, f.name), el('code', { class: 'muted small' }, f.id),
      partsOf(f), el('span', { class: 'grow' }), note, del),
    f.desc ? el('p', { class: 'muted small' }, f.desc) : null,
    sessionLinks(f));
}

async function load() {
  let list;
  try {
    list = await ctx.api.get('/api/custom');
  } catch (e) {
    flash(box.note, '커스텀 기능 목록을 불러오지 못했습니다: ' + e.message, 'err', 0);
    return;
  }
  clear(box.list);
  if (!list.length) {
    box.list.appendChild(el('p', { class: 'muted small' }, '아직 커스텀 기능이 없습니다. Chat의 "기능 추가"에서 원하는 기능을 말해 보세요.'));
    return;
  }
  for (const f of list) box.list.appendChild(featureRow(f));
}

export function build(c) {
  ctx = c;
  box = {
    list: el('div', { class: 'custom-list', id: 'custom-list' }),
    note: el('span', { class: 'note', 'aria-live': 'polite' }),
    reload: el('button', { type: 'button', class: 'btn small', hidden: true, onclick: () => location.reload() }, '새로고침'),
  };
  const panel = el('div', { class: 'panel', id: 'custom-features' },
    el('h2', { class: 'panel-title' }, '커스텀 기능'),
    el('p', { class: 'set-help muted' },
      'Chat의 "기능 추가"에서 모델이 만든 기능입니다. 화면 기능은 새로고침하면, 서버 기능은 켜고 끄면 다시 읽힙니다.'),
    el('div', { class: 'custom-reload' }, box.note, box.reload),
    box.list);
  load();
  return panel;
}

export function show() {
  if (box) load();
}
