// Settings panel of the program itself: its version, 업데이트 확인 with the update dialog,
// 새 기능 안내 and 의견 보내기.
import { el, flash, setText } from './util.js';
import { tr } from './i18n.js';
import { loadStatus, openUpdateDialog, showReleaseNotes } from './update.js';
import { openFeedback } from './feedback.js';

const ui = {};

function paint(s) {
  setText(ui.latest, s.available ? s.latest : (s.latest || s.current || '—'));
  ui.open.hidden = !s.available;
}

async function check() {
  ui.check.disabled = true;
  flash(ui.note, tr('확인 중…'), 'busy', 0);
  try {
    const s = await loadStatus(true);
    paint(s);
    if (s.check_failed) flash(ui.note, tr('업데이트 서버에 연결하지 못했습니다. 잠시 후 다시 확인하세요.'), 'err', 0);
    else if (s.available) flash(ui.note, tr('새 버전이 있습니다:') + ' ' + s.latest, 'ok', 0);
    else flash(ui.note, tr('최신 버전입니다.'), 'ok');
  } catch (e) {
    flash(ui.note, e.message, 'err', 0);
  } finally {
    ui.check.disabled = false;
  }
}

export function build() {
  ui.current = el('dd', { id: 'app-current' }, (window.CFG && window.CFG.version) || '—');
  ui.latest = el('dd', { id: 'app-latest' }, '—');
  ui.check = el('button', { type: 'button', class: 'btn', id: 'app-update-check' }, tr('업데이트 확인'));
  ui.open = el('button', { type: 'button', class: 'btn primary', id: 'app-update-open', hidden: true }, tr('업데이트…'));
  ui.note = el('span', { class: 'note', 'aria-live': 'polite' });
  const notes = el('button', { type: 'button', class: 'btn ghost', id: 'app-release-notes' }, tr('새 기능 안내'));
  const feedback = el('button', { type: 'button', class: 'btn', id: 'feedback-open' }, tr('의견 보내기'));
  ui.check.addEventListener('click', check);
  ui.open.addEventListener('click', () => openUpdateDialog());
  notes.addEventListener('click', () => showReleaseNotes('').catch((e) => flash(ui.note, e.message, 'err', 0)));
  feedback.addEventListener('click', () => openFeedback());
  loadStatus().then(paint).catch(() => {});
  return el('div', { class: 'panel', id: 'app-update-panel' },
    el('h2', { class: 'panel-title' }, tr('앱 업데이트 · 의견')),
    el('dl', { class: 'facts' }, el('dt', null, tr('지금 버전')), ui.current, el('dt', null, tr('최신 버전')), ui.latest),
    el('div', { class: 'upd-actions' }, ui.check, ui.open, notes, ui.note),
    el('p', { class: 'set-help muted' }, tr('버그나 바라는 기능을 알려 주세요. 스크린숏을 붙여 넣을 수 있습니다.')),
    el('div', { class: 'upd-actions' }, feedback));
}

export function fill(cfg) {
  if (ui.current && cfg.version) setText(ui.current, cfg.version);
}
