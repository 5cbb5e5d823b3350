// 의견 보내기: a bug report or a wish for the makers, with attached files or pasted
// screenshots (uploaded into the uploads folder; their names go with the report).
import * as api from './api.js';
import { el, clear, setText, drafts, sendOnCtrlEnter, UPLOAD_MAX, readAsDataUrl } from './util.js';
import { tr } from './i18n.js';

const CATEGORIES = ['버그', '기능 요청', '기타'];
const DRAFT = 'feedback';

function country() {
  const lang = navigator.language || '';
  const m = /[-_]([A-Za-z]{2})\b/.exec(lang);
  return m ? m[1].toUpperCase() : '';
}

export function openFeedback() {
  const category = el('select', { id: 'fb-category', name: 'category' },
    CATEGORIES.map((c) => el('option', { value: c }, tr(c))));
  const content = el('textarea', { id: 'fb-content', name: 'content', rows: '6', 'data-autofocus': true,
    placeholder: tr('무엇이 안 되었는지, 또는 무엇이 있으면 좋을지 적어 주세요. 스크린숏은 여기에 붙여 넣을 수 있습니다.') });
  content.value = drafts.get(DRAFT) || '';
  content.addEventListener('input', () => drafts.set(DRAFT, content.value));
  const email = el('input', { type: 'email', id: 'fb-email', name: 'email', autocomplete: 'email',
    placeholder: tr('답장 받을 이메일 (선택)') });
  const picker = el('input', { type: 'file', multiple: true, hidden: true, id: 'fb-file' });
  const attach = el('button', { type: 'button', class: 'btn ghost small', id: 'fb-attach' }, '📎 ' + tr('파일 첨부'));
  const files = el('ul', { class: 'fb-files', id: 'fb-files' });
  const note = el('p', { class: 'note', id: 'fb-note', 'aria-live': 'polite' });
  const send = el('button', { type: 'button', class: 'btn primary', id: 'fb-send' }, tr('보내기'));
  const attachments = [];  // stored names of the uploads

  const say = (text, kind) => { note.className = 'note ' + kind; setText(note, text); };
  function drawFiles() {
    clear(files);
    attachments.forEach((name, i) => {
      const x = el('button', { type: 'button', class: 'btn ghost icon small', 'aria-label': tr('첨부 빼기') + ' ' + name }, '✕');
      x.addEventListener('click', () => { attachments.splice(i, 1); drawFiles(); });
      files.append(el('li', null, name, ' ', x));
    });
  }
  const pending = new Set();  // uploads still on their way; a report waits for them
  function upload(file, name) {
    const p = uploadOne(file, name);
    pending.add(p);
    p.finally(() => pending.delete(p));
    return p;
  }
  async function uploadOne(file, name) {
    if (file.size > UPLOAD_MAX) { say(tr('파일이 너무 큽니다 (30MB 이하):') + ' ' + name, 'err'); return; }
    say(tr('올리는 중…') + ' ' + name, 'busy');
    try {
      const data = await readAsDataUrl(file);
      const r = await api.post('/api/upload', { data, name });
      attachments.push(String(r.path).split('/').pop());
      drawFiles();
      say(tr('첨부했습니다:') + ' ' + name, 'ok');
    } catch (e) {
      say(e.message || tr('파일을 올리지 못했습니다.'), 'err');
    }
  }
  attach.addEventListener('click', () => picker.click());
  picker.addEventListener('change', async () => {
    for (const f of [...picker.files]) await upload(f, f.name);
    picker.value = '';
  });
  content.addEventListener('paste', (ev) => {
    const items = [...(ev.clipboardData?.items || [])].filter((i) => i.kind === 'file' && /^image\//.test(i.type));
    if (!items.length) return;
    ev.preventDefault();
    items.forEach((it, n) => {
      const f = it.getAsFile();
      if (f) upload(f, `screenshot-${Date.now()}${n ? '-' + n : ''}.${(f.type.split('/')[1] || 'png').replace(/[^a-z0-9]/g, '')}`);
    });
  });

  const body = el('div', { class: 'fb-dialog' },
    el('label', { class: 'fb-label', for: 'fb-category' }, tr('종류')), category,
    el('label', { class: 'fb-label', for: 'fb-content' }, tr('내용')), content,
    el('div', { class: 'fb-attach' }, attach, picker, files),
    el('label', { class: 'fb-label', for: 'fb-email' }, tr('이메일 (선택)')), email,
    el('div', { class: 'upd-actions' }, send), note);
  const modal = window.openModal(tr('의견 보내기'), body);

  async function submit() {
    if (send.disabled) return;
    send.disabled = true;
    if (pending.size) {
      say(tr('첨부 파일을 올리는 중입니다…'), 'busy');
      await Promise.all([...pending]);
    }
    say(tr('보내는 중…'), 'busy');
    try {
      await api.post('/api/feedback', {
        category: category.value,
        content: content.value,
        email: email.value.trim(),
        attachments,
        claude_version: (window.CFG && window.CFG.cli_version) || '',
        country: country(),
      });
      drafts.set(DRAFT, '');
      modal.close();
      window.Quillory?.toast?.(tr('보냈습니다. 고맙습니다!'), 'ok');
    } catch (e) {
      // The text stays in the box; the reason is shown under it.
      say(e.message, 'err');
      send.disabled = false;
    }
  }
  send.addEventListener('click', submit);
  sendOnCtrlEnter(content, submit);
  return modal;
}
