// Files a card's runs wrote or named: the list in the card detail, a viewer for each kind,
// and region edits of Markdown, text and HTML files carried out by the CLI, with undo.
import { el, clear, setText, flash, fmtSize, cardRefresh } from './util.js';
import { renderMarkdown } from './md.js';

const ICONS = { html: '🌐', image: '🖼️', pdf: '📕', csv: '📊', xlsx: '📗', text: '📄' };
const KIND_LABELS = { html: '웹 페이지', image: '이미지', pdf: 'PDF', csv: '표', xlsx: '스프레드시트', text: '문서' };
const EDITABLE = new Set(['.md', '.markdown', '.txt', '.htm', '.html']);
const CONTEXT_MAX = 2000;
const REFRESH_MS = 5000;  // while the card runs
const TABLE_ROWS = 500;
const TABLE_COLS = 60;

// The file through the preview route, by its path relative to the working folder.
const viewUrl = (a) => '/view?path=' + encodeURIComponent(a.rel);
// The preview route never serves a file below a dot-folder (such as `.claude`), and such
// files are not edited either; their text is still read through /api/filetext.
const inHiddenFolder = (a) => String(a.rel || '').split('/').some((s) => s.startsWith('.'));
const HIDDEN_NOTE = '숨김(.) 폴더 안의 파일이라 여기서 미리 볼 수 없습니다. ‘기본 앱으로 열기’나 ‘파일 위치 열기’를 쓰세요.';
const HANGUL = /[\uac00-\ud7a3]/;

// Comma- or tab-separated text as rows of cells; quoted cells may hold separators and line ends.
export function parseDelimited(text, sep) {
  const rows = [];
  let row = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') { cell += '"'; i++; }
      else if (ch === '"') quoted = false;
      else cell += ch;
    } else if (ch === '"' && cell === '') quoted = true;
    else if (ch === sep) { row.push(cell); cell = ''; }
    else if (ch === '\n' || ch === '\r') {
      if (ch === '\r' && text[i + 1] === '\n') i++;
      row.push(cell);
      rows.push(row);
      row = [];
      cell = '';
      if (rows.length >= TABLE_ROWS) return rows;
    } else cell += ch;
  }
  if (cell !== '' || row.length) { row.push(cell); rows.push(row); }
  return rows;
}

function table(rows) {
  if (!rows.length) return el('p', { class: 'muted' }, '빈 표입니다.');
  const body = el('tbody');
  rows.slice(0, TABLE_ROWS).forEach((r, i) => {
    const tr = el('tr', null, el('th', { class: 'row-no', scope: 'row' }, String(i + 1)));
    for (const c of r.slice(0, TABLE_COLS)) tr.appendChild(el('td', null, c == null ? '' : String(c)));
    body.appendChild(tr);
  });
  return el('div', { class: 'art-table-wrap' }, el('table', { class: 'art-table' }, body));
}

// The visible text of an HTML file, read into an inert document (nothing in it runs or
// loads), one block per line: what the user selects for a region edit.
function htmlText(source) {
  const doc = new DOMParser().parseFromString(source, 'text/html');
  for (const n of doc.querySelectorAll('script, style, noscript, template')) n.remove();
  const BLOCK = /^(P|DIV|H[1-6]|LI|TR|PRE|BLOCKQUOTE|SECTION|ARTICLE|HEADER|FOOTER|TABLE|UL|OL|BR|HR|DT|DD)$/;
  let out = '';
  const walk = (n) => {
    if (n.nodeType === 3) { out += n.nodeValue.replace(/\s+/g, ' '); return; }
    if (n.nodeType !== 1) return;
    const block = BLOCK.test(n.tagName);
    if (block && out && !out.endsWith('\n')) out += '\n';
    for (const c of n.childNodes) walk(c);
    if (block && out && !out.endsWith('\n')) out += '\n';
    if (n.tagName === 'TD' || n.tagName === 'TH') out += ' ';
  };
  if (doc.body) walk(doc.body);
  return out.split('\n').map((l) => l.trim()).filter(Boolean).join('\n');
}

// What lies around the selection inside `root`: the selection in the middle, at most
// CONTEXT_MAX characters in all.
function selectionIn(root) {
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0 || sel.isCollapsed) return null;
  const range = sel.getRangeAt(0);
  if (!root.contains(range.commonAncestorContainer)) return null;
  const text = sel.toString();
  if (!text.trim()) return null;
  const before = document.createRange();
  before.selectNodeContents(root);
  before.setEnd(range.startContainer, range.startOffset);
  const full = root.textContent || '';
  const start = before.toString().length;
  const end = start + range.toString().length;
  const room = Math.max(0, CONTEXT_MAX - (end - start));
  const from = Math.max(0, start - Math.ceil(room / 2));
  const to = Math.min(full.length, end + room - (start - from));
  return { text, context: full.slice(from, to).slice(0, CONTEXT_MAX) };
}

// The viewer of one artifact, in a dialog of its own.
export function openArtifact(api, a) {
  const content = el('div', { class: 'art-view', dataset: { type: a.type } });
  const note = el('p', { class: 'note', 'aria-live': 'polite' });
  const hidden = inHiddenFolder(a);
  const editable = EDITABLE.has(a.ext) && !hidden;
  let textMode = hidden;  // HTML shown as its text, for selecting a region

  // A bare {ok: false} (nothing could be started, or the path is not allowed) gets the
  // button's own sentence.
  const post = async (path, okText, failText) => {
    try {
      const r = await api.post(path, { path: a.path });
      if (okText) flash(note, okText);
      return r;
    } catch (e) {
      flash(note, e.data && e.data.ok === false && !e.data.error ? failText : e.message, 'err', 0);
      return null;
    }
  };
  const copy = async () => {
    let r = null;
    try { r = await api.post('/api/copy', { path: a.path }, { raw: true }); } catch { /* the page may still copy */ }
    let text = r && r.ok && typeof r.text === 'string' ? r.text : null;
    // The page's own clipboard as well: the server's is another machine's through the tunnel,
    // and a desktop without a clipboard command has none.
    if (text == null && !(r && r.ok)) {
      try { text = (await api.get('/api/filetext?path=' + encodeURIComponent(a.path))).text; } catch { text = null; }
    }
    let mine = false;
    if (text != null && navigator.clipboard) {
      try { await navigator.clipboard.writeText(text); mine = true; } catch { /* not allowed here */ }
    }
    if (r && r.ok) flash(note, `${r.chars}자를 복사했습니다.`);
    else if (mine) flash(note, `${text.length}자를 복사했습니다.`);
    else flash(note, '복사하지 못했습니다. 클립보드를 쓸 수 없는 환경입니다.', 'err', 0);
  };
  const tools = el('div', { class: 'btn-row art-tools' },
    el('button', { type: 'button', class: 'btn small', onclick: () => post('/api/openfile', '기본 앱으로 열었습니다.', '기본 앱으로 열지 못했습니다. 이 컴퓨터에 파일을 열 프로그램이 없을 수 있습니다.') }, '기본 앱으로 열기'),
    el('button', { type: 'button', class: 'btn small', onclick: () => post('/api/reveal', '파일 위치를 열었습니다.', '파일 위치를 열지 못했습니다. 이 컴퓨터에 파일 관리자를 열 프로그램이 없을 수 있습니다.') }, '파일 위치 열기'),
    ['text', 'csv', 'html'].includes(a.type)
      ? el('button', { type: 'button', class: 'btn small', onclick: copy }, '텍스트 복사') : null);
  const textToggle = a.type === 'html' && !hidden
    ? el('button', { type: 'button', class: 'btn small ghost art-text-toggle', 'aria-pressed': 'false' }, '텍스트로 보기') : null;
  if (textToggle) {
    tools.appendChild(textToggle);
    textToggle.addEventListener('click', () => {
      textMode = !textMode;
      textToggle.setAttribute('aria-pressed', String(textMode));
      setText(textToggle, textMode ? '페이지로 보기' : '텍스트로 보기');
      load();
    });
  }

  async function load() {
    clear(content);
    const loading = el('p', { class: 'muted' }, '불러오는 중…');
    content.appendChild(loading);
    const bust = `&t=${Date.now()}`;
    try {
      if (hidden && (a.type === 'image' || a.type === 'pdf')) {
        clear(content).appendChild(el('p', { class: 'note art-hidden' }, HIDDEN_NOTE));
      } else if (a.type === 'html' && !textMode) {
        clear(content).appendChild(el('iframe', {
          class: 'art-frame', title: a.name, src: viewUrl(a) + bust,
          sandbox: 'allow-scripts allow-popups allow-forms allow-downloads', referrerpolicy: 'no-referrer',
        }));
      } else if (a.type === 'image') {
        clear(content).appendChild(el('img', { class: 'art-image', alt: a.name, src: viewUrl(a) + bust }));
      } else if (a.type === 'pdf') {
        clear(content).appendChild(el('iframe', { class: 'art-frame', title: a.name, src: viewUrl(a) + bust }));
      } else if (a.type === 'xlsx') {
        const r = await api.get('/api/xlsx?path=' + encodeURIComponent(a.path));
        clear(content).appendChild(table(r.rows || []));
      } else {
        const r = await api.get('/api/filetext?path=' + encodeURIComponent(a.path));
        const text = r.text || '';
        clear(content);
        if (a.type === 'csv') content.appendChild(table(parseDelimited(text, a.ext === '.tsv' ? '\t' : ',')));
        else if (a.type === 'html') {
          if (hidden) content.appendChild(el('p', { class: 'note art-hidden' }, '숨김(.) 폴더 안의 웹 페이지라 글자만 보여 줍니다.'));
          content.appendChild(el('div', { class: 'plain art-text' }, htmlText(text)));
        }
        else if (a.ext === '.md' || a.ext === '.markdown') content.appendChild(el('div', { class: 'art-md' }, renderMarkdown(text)));
        else content.appendChild(el('pre', { class: 'art-pre' }, text));
      }
    } catch (e) {
      clear(content).appendChild(el('p', { class: 'note err' }, e.message));
    }
  }

  const body = el('div', { class: 'artifact-viewer' }, tools, note, content);
  if (editable) body.appendChild(regionEditor(api, a, content, {
    reload: load,
    // HTML is selected in its text view: a framed page keeps its selection to itself.
    beforeSelect: () => {
      if (a.type === 'html' && !textMode) textToggle.click();
    },
  }));
  const modal = window.openModal(`${ICONS[a.type] || '📄'} ${a.name}`, body, { wide: true });
  modal.el.classList.add('artifact-modal');
  load();
  return modal;
}

function regionEditor(api, a, content, { reload, beforeSelect }) {
  let picked = null;
  const shown = el('div', { class: 'art-selected muted' }, '바꿀 부분을 위 보기에서 드래그해 고르세요.');
  const instruction = el('textarea', {
    class: 'art-instruction', rows: '2', 'aria-label': '수정 지시', placeholder: '이 부분을 …로 바꿔줘',
  });
  const send = el('button', { type: 'button', class: 'btn primary art-edit-send' }, '부분 수정');
  const undo = el('button', { type: 'button', class: 'btn art-undo', hidden: true }, '되돌리기');
  const status = el('p', { class: 'note', 'aria-live': 'polite' });
  const box = el('section', { class: 'd-section art-edit' },
    el('h3', null, '부분 수정'),
    a.type === 'html' ? el('p', { class: 'muted small' }, '웹 페이지는 ‘텍스트로 보기’에서 부분을 고릅니다.') : null,
    shown, instruction, el('div', { class: 'btn-row' }, send, undo), status);

  const take = () => {
    const s = selectionIn(content);
    if (!s) return;
    picked = s;
    shown.classList.remove('muted');
    setText(shown, `선택: “${s.text.length > 200 ? s.text.slice(0, 199) + '…' : s.text}”`);
  };
  content.addEventListener('mouseup', take);
  content.addEventListener('keyup', take);
  content.addEventListener('touchend', () => setTimeout(take, 0));
  if (beforeSelect) shown.addEventListener('click', beforeSelect);

  let busy = false;
  send.addEventListener('click', async () => {
    if (busy) return;
    if (!picked) {
      if (beforeSelect) beforeSelect();
      flash(status, '먼저 바꿀 부분을 고르세요.', 'err', 0);
      return;
    }
    if (!instruction.value.trim()) {
      flash(status, '어떻게 바꿀지 적어 주세요.', 'err', 0);
      instruction.focus();
      return;
    }
    busy = true;
    send.disabled = true;
    undo.disabled = true;
    box.classList.add('busy');
    // The run may take minutes: the time it has taken so far shows that it still works.
    const started = Date.now();
    const working = () => {
      const s = Math.floor((Date.now() - started) / 1000);
      const took = s < 60 ? `${s}초` : `${Math.floor(s / 60)}분 ${s % 60}초`;
      flash(status, `⏳ Claude가 파일을 고치는 중입니다… ${took} 지남 (최대 5분)`, 'busy', 0);
    };
    working();
    const ticker = setInterval(working, 1000);
    try {
      const r = await api.stream('/api/artifacts/edit', {
        path: a.path, selected: picked.text, context: picked.context, instruction: instruction.value,
      });
      if (!r || r.ok !== true) throw new Error((r && r.error) || '수정하지 못했습니다.');
      instruction.value = '';
      picked = null;
      setText(shown, '바꿀 부분을 위 보기에서 드래그해 고르세요.');
      shown.classList.add('muted');
      flash(status, `✓ ${r.result}`, 'ok', 0);
      await reload();
    } catch (e) {
      // The CLI's own error output is passed on as it is, often in English.
      const raw = e.data && typeof e.data.error === 'string' ? e.data.error : '';
      flash(status, raw && !HANGUL.test(raw) ? `수정하지 못했습니다: ${raw}` : e.message, 'err', 0);
    } finally {
      clearInterval(ticker);
      // The backup is kept whether or not the edit went through.
      undo.hidden = false;
      busy = false;
      send.disabled = false;
      undo.disabled = false;
      box.classList.remove('busy');
    }
  });
  undo.addEventListener('click', async () => {
    undo.disabled = true;
    try {
      await api.post('/api/artifacts/undo', { path: a.path });
      undo.hidden = true;
      flash(status, '수정 전으로 되돌렸습니다.');
      await reload();
    } catch (e) {
      if (e.data && e.data.error === '되돌릴 백업이 없습니다.') undo.hidden = true;
      flash(status, e.message, 'err', 0);
    } finally {
      undo.disabled = false;
    }
  });
  return box;
}

// The artifact section of a card's detail: {el, update(card), close()}.
export function artifactsView(api) {
  const list = el('ul', { class: 'art-list' });
  const root = el('section', { class: 'd-section d-artifacts', hidden: true }, el('h3', null, '산출물'), list);
  let lastText = null;
  let closed = false;

  function draw(items) {
    clear(list);
    for (const a of items) {
      list.appendChild(el('li', null, el('button', {
        type: 'button', class: 'art-item', dataset: { type: a.type, rel: a.rel },
        title: a.rel, onclick: () => openArtifact(api, a),
      },
      el('span', { class: 'art-icon', 'aria-hidden': 'true' }, ICONS[a.type] || '📄'),
      el('span', { class: 'art-name' }, a.name),
      el('span', { class: 'art-meta muted' }, `${KIND_LABELS[a.type] || a.type} · ${fmtSize(a.size)}`),
      a.rel !== a.name ? el('span', { class: 'art-rel muted' }, a.rel) : null)));
    }
    root.hidden = items.length === 0;
  }

  async function load(card) {
    if (!card || closed) return;
    const sid = card.session_id || card.resume_sid || '';
    if (!sid) { draw([]); return; }
    let items;
    try {
      items = await api.get('/api/artifacts?session=' + encodeURIComponent(sid));
    } catch {
      return false;  // tried again shortly
    }
    const text = JSON.stringify(items);
    if (closed || text === lastText) return;
    lastText = text;
    draw(Array.isArray(items) ? items : []);
  }

  const refresh = cardRefresh(load, REFRESH_MS);

  return {
    el: root,
    update: (c) => refresh.update(c),
    close() {
      closed = true;
      refresh.close();
    },
  };
}
