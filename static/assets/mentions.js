// Files and cards in prompt boxes: a file button, drag and drop and pasted images upload into
// the uploads folder and insert `@<path>`; typing `@` completes files and folders of the
// working folder, `#` completes cards, and `/` at the start of the box completes commands.
import { el, clear, setText, UPLOAD_MAX, readAsDataUrl } from './util.js';

const DEBOUNCE_MS = 150;
// `@frag` or `#frag` right before the caret, after white space or at the start.
const TRIGGER = /(^|\s)([@#])([^\s@#]*)$/;
// `/frag` as the whole text before the caret: a command is only expanded at the start.
const SLASH = /^\/([^\s/]*)$/;
const COMMANDS_TTL_MS = 30000;
let commands = { at: 0, list: null };

// The command list, asked again after a while (skills come and go with the working folder).
async function commandList(api) {
  if (!commands.list || Date.now() - commands.at > COMMANDS_TTL_MS) {
    commands = { at: Date.now(), list: await api.get('/api/commands') };
  }
  return commands.list;
}

// The completion the text before the caret asks for: {sym, frag, from}, or null.
function triggerOf(before) {
  const s = SLASH.exec(before);
  if (s) return { sym: '/', frag: s[1], from: 0 };
  const m = TRIGGER.exec(before);
  return m ? { sym: m[2], frag: m[3], from: before.length - m[3].length - 1 } : null;
}

// Puts `text` at the caret (replacing `from`..caret when given) and tells the box's
// listeners, so drafts keep it.
function insertAt(t, text, from) {
  const end = t.selectionEnd ?? t.value.length;
  const start = from ?? (t.selectionStart ?? end);
  const before = t.value.slice(0, start);
  const lead = from == null && before && !/\s$/.test(before) ? ' ' : '';
  t.value = before + lead + text + t.value.slice(end);
  const caret = start + lead.length + text.length;
  t.setSelectionRange(caret, caret);
  t.dispatchEvent(new Event('input', { bubbles: true }));
}

// Attaches the upload and completion helpers to a prompt textarea. Returns {el} (the
// wrapper that now holds the textarea) and detach().
export function attachMentions(t, api) {
  const wrap = el('div', { class: 'mention-wrap' });
  t.parentNode.insertBefore(wrap, t);
  wrap.appendChild(t);
  const menu = el('ul', { class: 'mention-menu', role: 'listbox', hidden: true, 'aria-label': '자동 완성' });
  const thumbs = el('div', { class: 'mention-thumbs', hidden: true });
  const note = el('span', { class: 'note mention-note', 'aria-live': 'polite' });
  const picker = el('input', { type: 'file', multiple: true, hidden: true, class: 'mention-file' });
  const fileBtn = el('button', { type: 'button', class: 'btn ghost small mention-attach', title: '파일 첨부' }, '📎 파일');
  const bar = el('div', { class: 'mention-bar' }, fileBtn, picker, note);
  wrap.append(menu, thumbs, bar);
  t.setAttribute('aria-autocomplete', 'list');

  const say = (text, kind = 'ok') => {
    note.className = 'note mention-note ' + kind;
    setText(note, text);
  };

  function thumb(src, path) {
    thumbs.hidden = false;
    const name = path.split('/').pop();
    thumbs.appendChild(el('figure', { class: 'mention-thumb', title: name },
      el('img', { src, alt: name }), el('figcaption', null, name)));
  }

  async function upload(file, name) {
    // Refused here rather than read and sent: the server would refuse it after the whole transfer.
    if (file.size > UPLOAD_MAX) {
      say(`파일이 너무 큽니다 (30MB 이하): ${name}`, 'err');
      return null;
    }
    say(`올리는 중… ${name}`, 'busy');
    let data;
    try {
      data = await readAsDataUrl(file);
    } catch {
      say(`파일을 읽지 못했습니다: ${name}`, 'err');
      return null;
    }
    try {
      const r = await api.post('/api/upload', { data, name });
      insertAt(t, `@${r.path} `);
      if (/^image\//.test(file.type || '')) thumb(data, r.path);
      say(`첨부했습니다: ${r.path.split('/').pop()}`);
      return r.path;
    } catch (e) {
      // A bare "bad file": the browser's data could not be decoded as a file.
      say(api.reasonOr(e, `파일 내용을 읽을 수 없어 올리지 못했습니다: ${name}`), 'err');
      return null;
    }
  }

  async function uploadAll(files) {
    for (const f of files) await upload(f, f.name || 'upload');
  }

  fileBtn.addEventListener('click', () => picker.click());
  picker.addEventListener('change', async () => {
    const files = [...picker.files];
    picker.value = '';
    await uploadAll(files);
    t.focus();
  });

  t.addEventListener('dragover', (ev) => {
    if (![...(ev.dataTransfer?.types || [])].includes('Files')) return;
    ev.preventDefault();
    wrap.classList.add('drop');
  });
  t.addEventListener('dragleave', () => wrap.classList.remove('drop'));
  t.addEventListener('drop', (ev) => {
    const files = [...(ev.dataTransfer?.files || [])];
    wrap.classList.remove('drop');
    if (!files.length) return;
    ev.preventDefault();
    uploadAll(files);
  });

  t.addEventListener('paste', async (ev) => {
    const cd = ev.clipboardData;
    const images = [...(cd?.items || [])].filter((i) => i.kind === 'file' && /^image\//.test(i.type)).map((i) => i.getAsFile()).filter(Boolean);
    if (images.length) {
      ev.preventDefault();
      // Named as the server names clipboard images: paste_<milliseconds>_<suffix>.<ext>.
      for (const img of images) {
        const ext = { 'image/jpeg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp' }[img.type] || 'png';
        await upload(img, `paste_${Date.now()}.${ext}`);
      }
      return;
    }
    // A desktop window whose web view hands over no clipboard data: the server reads the
    // system clipboard itself.
    if (cd && (cd.types || []).length) return;
    ev.preventDefault();
    try {
      const r = await api.post('/api/clipboard-image', {}, { raw: true });
      if (r && r.path) {
        insertAt(t, `@${r.path} `);
        if (r.dataUrl) thumb(r.dataUrl, r.path);
        say(`붙여넣은 이미지를 첨부했습니다: ${r.path.split('/').pop()}`);
      } else if (r && r.error) say(r.error, 'err');
      else say('클립보드에 붙여 넣을 이미지가 없습니다.', 'err');
    } catch (e) {
      say(e.message, 'err');
    }
  });

  // ---- completion ----------------------------------------------------------------
  let items = [];
  let active = -1;
  let trig = null;  // {sym, from, frag}
  let seq = 0;
  let timer = null;

  const close = () => {
    ++seq;  // an answer still on its way is for a list that is gone
    clearTimeout(timer);  // and a lookup still waiting for its keystroke pause would open it again
    menu.hidden = true;
    clear(menu);
    items = [];
    active = -1;
    t.removeAttribute('aria-activedescendant');
  };

  function highlight(i) {
    active = i;
    [...menu.children].forEach((li, k) => li.setAttribute('aria-selected', String(k === i)));
    if (menu.children[i]) {
      t.setAttribute('aria-activedescendant', menu.children[i].id);
      menu.children[i].scrollIntoView({ block: 'nearest' });
    }
  }

  function choose(i) {
    const it = items[i];
    if (!it || !trig) return;
    const from = trig.from;
    close();
    // A folder stays open for typing on into it.
    insertAt(t, it.insert + (it.insert.endsWith('/') ? '' : ' '), from);
    clearTimeout(timer);  // the insert's own input event: the folder is looked up at once below
    if (it.insert.endsWith('/')) lookup();
  }

  function show(list) {
    clear(menu);
    items = list;
    if (!list.length) { close(); return; }
    list.forEach((it, i) => {
      const li = el('li', { id: `mention-opt-${Math.random().toString(36).slice(2)}`, role: 'option', class: 'mention-opt' },
        el('span', { class: 'mention-main' }, it.label, it.badge ? el('span', { class: 'mention-badge' }, it.badge) : null),
        it.sub ? el('span', { class: 'muted mention-sub' }, it.sub) : null);
      li.addEventListener('mousedown', (ev) => { ev.preventDefault(); choose(i); });
      menu.appendChild(li);
    });
    // Right under the box, over the buttons below it.
    menu.style.top = `${t.offsetTop + t.offsetHeight + 2}px`;
    menu.hidden = false;
    highlight(0);
  }

  async function lookup() {
    const caret = t.selectionStart ?? t.value.length;
    if (t.selectionEnd !== caret) { close(); return; }
    const found = triggerOf(t.value.slice(0, caret));
    if (!found) { close(); trig = null; return; }
    trig = found;
    const asked = trig;
    const mine = ++seq;
    let list = [];
    try {
      if (trig.sym === '/') {
        const frag = trig.frag.toLowerCase();
        list = (await commandList(api)).filter((c) => c.name.toLowerCase().startsWith(frag))
          .map((c) => ({ insert: '/' + c.name, label: '/' + c.name, sub: c.desc, badge: c.builtin ? '기본' : null }));
      } else if (trig.sym === '@') {
        const files = await api.get('/api/files?q=' + encodeURIComponent(trig.frag));
        list = files.map((p) => ({ insert: '@' + p, label: p }));
      } else {
        const cards = await api.get('/api/card-search?q=' + encodeURIComponent(trig.frag));
        list = cards.map((c) => ({ insert: `#${c.id}`, label: `#${c.id} ${c.title || ''}`, sub: c.status }));
      }
    } catch {
      list = [];
    }
    if (mine !== seq || trig !== asked) return;  // a newer keystroke asked again, or the list closed
    const now = triggerOf(t.value.slice(0, t.selectionStart ?? t.value.length));
    if (!now || now.sym !== asked.sym || now.frag !== asked.frag) return;  // the text moved on
    show(list);
  }

  t.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(lookup, DEBOUNCE_MS);
  });
  t.addEventListener('keydown', (ev) => {
    if (menu.hidden || ev.isComposing) return;
    if (ev.key === 'ArrowDown') { ev.preventDefault(); highlight((active + 1) % items.length); }
    else if (ev.key === 'ArrowUp') { ev.preventDefault(); highlight((active - 1 + items.length) % items.length); }
    else if ((ev.key === 'Enter' || ev.key === 'Tab') && !ev.ctrlKey && !ev.metaKey && active >= 0) {
      ev.preventDefault();
      ev.stopPropagation();
      choose(active);
    } else if (ev.key === 'Escape') {
      // Only the list closes, not the dialog around the box.
      ev.preventDefault();
      ev.stopPropagation();
      close();
    }
  }, true);
  t.addEventListener('blur', () => setTimeout(close, 100));

  return {
    el: wrap,
    detach() { clearTimeout(timer); close(); },
  };
}
