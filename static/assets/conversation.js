// A CLI conversation drawn like a messenger: the user's messages on one side; the model, the
// card's agent, sub-agents and background agents on the other with their office avatars.
// Intermediate replies fold under "작업 과정"; final answers and questions stay open.
import { el, clear, setText, cardRefresh } from './util.js';
import { renderMarkdown } from './md.js';
import { petSvg } from './office.js';
import { hideVaultValues } from './approvals.js';

// A pasted image of the uploads folder, as the server writes it into a user message.
const UPLOAD_IMAGE = /^!\[붙여넣은 이미지\]\(\/static\/uploads\/([^)/\\]+)\)$/;
const REFRESH_MS = 3000;  // while the card runs

// Markdown of untrusted text, with the upload image lines shown as images.
function messageBody(text) {
  const box = el('div', { class: 'msg-body' });
  let chunk = [];
  const flush = () => {
    if (chunk.join('\n').trim()) box.appendChild(renderMarkdown(chunk.join('\n')));
    chunk = [];
  };
  for (const line of String(text || '').split('\n')) {
    const m = UPLOAD_IMAGE.exec(line.trim());
    if (!m) { chunk.push(line); continue; }
    flush();
    let name = m[1];
    try { name = decodeURIComponent(name); } catch { /* taken as written */ }
    box.appendChild(el('img', {
      class: 'msg-image', alt: '붙여넣은 이미지', loading: 'lazy', src: '/static/uploads/' + encodeURIComponent(name),
    }));
  }
  flush();
  return box;
}

function avatar(m) {
  const box = el('span', { class: 'msg-avatar', 'aria-hidden': 'true' });
  box.appendChild(petSvg(m.shape || 'default', m.color || ''));
  return box;
}

function bubble(m) {
  if (m.role === 'user') {
    return el('div', { class: 'msg user' },
      el('div', { class: 'msg-col' }, el('div', { class: 'msg-name' }, m.name || '나'), messageBody(m.text)));
  }
  const node = el('div', { class: 'msg assistant' + (m.agent ? ' agent' : '') },
    avatar(m),
    el('div', { class: 'msg-col' }, el('div', { class: 'msg-name' }, m.name || 'Claude'), messageBody(hideVaultValues(m.text))));
  node.dataset.speaker = m.name || '';
  if (m.color) node.style.setProperty('--who', m.color);
  return node;
}

// Messages in order; each run of intermediate replies becomes one folded group.
export function drawMessages(list, msgs, openGroups = new Set()) {
  clear(list);
  let group = null;
  let groupNo = 0;
  for (const m of msgs) {
    if (m.role === 'assistant' && m.process) {
      if (!group) {
        const no = groupNo++;
        group = el('details', { class: 'convo-steps', dataset: { group: String(no) }, open: openGroups.has(no) },
          el('summary', null, '작업 과정 ', el('span', { class: 'steps-count' })));
        const g = group;
        g.addEventListener('toggle', () => { if (g.open) openGroups.add(no); else openGroups.delete(no); });
        list.appendChild(group);
      }
      group.appendChild(bubble(m));
      setText(group.querySelector('.steps-count'), `(${group.querySelectorAll('.msg').length})`);
      continue;
    }
    group = null;
    list.appendChild(bubble(m));
  }
}

function gauge(pct) {
  const n = Math.max(0, Math.round(Number(pct) || 0));
  const bar = el('span', { class: 'ctx-bar', 'aria-hidden': 'true' }, el('span', { class: 'ctx-fill', style: { width: Math.min(100, n) + '%' } }));
  return el('span', { class: 'ctx-gauge' + (n >= 80 ? ' high' : ''), title: '세션 컨텍스트 사용량' }, bar, `컨텍스트 ${n}%`);
}

// The conversation section of a card's detail: {el, update(card), close()}.
export function conversationView(api) {
  const head = el('div', { class: 'convo-head' }, el('h3', null, '대화'), el('span', { class: 'grow' }));
  const gaugeBox = el('span', { class: 'convo-gauge' });
  head.appendChild(gaugeBox);
  const list = el('div', { class: 'convo-list', 'aria-live': 'off' });
  const note = el('p', { class: 'muted convo-empty' }, '불러오는 중…');
  const root = el('section', { class: 'd-section d-convo' }, head, note, list);
  const openGroups = new Set();
  let card = null;
  let lastText = null;
  let closed = false;
  let busy = false;

  async function load() {
    if (!card || busy || closed) return;
    busy = true;
    let conv;
    try {
      conv = await api.get(`/api/cards/${card.id}/conversation`);
    } catch (e) {
      if (lastText == null) { note.hidden = false; setText(note, e.message); }
      return false;
    } finally {
      busy = false;
    }
    const text = JSON.stringify(conv);
    if (text === lastText || closed) return;
    lastText = text;
    const msgs = Array.isArray(conv.msgs) ? conv.msgs : [];
    note.hidden = msgs.length > 0;
    setText(note, card.session_id || card.resume_sid ? '아직 기록된 대화가 없습니다.' : '아직 실행되지 않은 카드입니다.');
    clear(gaugeBox);
    if (msgs.length) gaugeBox.appendChild(gauge(conv.ctx));
    // New messages below keep the reader where they were, unless they were at the end.
    const scroller = root.closest('.modal-body');
    const atEnd = scroller && scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 40;
    const top = scroller ? scroller.scrollTop : 0;
    drawMessages(list, msgs, openGroups);
    if (scroller) scroller.scrollTop = atEnd && card.status === 'running' ? scroller.scrollHeight : top;
  }

  // A new run, a finished run or a new session changes what the transcript holds.
  const refresh = cardRefresh((c) => { card = c; return load(); }, REFRESH_MS);
  return {
    el: root,
    update: refresh.update,
    close() {
      closed = true;
      refresh.close();
    },
  };
}
