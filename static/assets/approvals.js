// Approvals on a Review card: keys a reply hands over for the vault ("금고에 저장", names only,
// never the values) and file operations the model could not do itself ("적용").
import { el, flash } from './util.js';
import { failureMessage } from './api.js';

const VAULT = ['@@ZEM_VAULT@@', '@@END_VAULT@@'];
const APPLY = ['@@ZEM_APPLY@@', '@@END_APPLY@@'];

// [start, end, body] of every complete block, each ending at the first end marker after it.
function blocks(text, [start, stop]) {
  const out = [];
  const s = String(text || '');
  let from = 0;
  for (;;) {
    const a = s.indexOf(start, from);
    if (a < 0) break;
    const b = s.indexOf(stop, a + start.length);
    if (b < 0) break;
    out.push([a, b + stop.length, s.slice(a + start.length, b).trim()]);
    from = b + stop.length;
  }
  return out;
}

// Keys of one vault block's body as {name, provider}; the value is read only to tell a line apart.
function bodyKeys(body) {
  const keys = [];
  for (const raw of body.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const p = line.split('|').map((x) => x.trim());
    if (p.length < 2) continue;
    const value = p.length === 2 ? p[1] : p.slice(2).join('|');
    if (p[0] && value) keys.push({ name: p[0], provider: p.length === 2 ? '' : p[1] });
  }
  return keys;
}

// Keys of the vault blocks, in block and line order.
export function vaultKeys(text) {
  return blocks(text, VAULT).flatMap(([, , body]) => bodyKeys(body));
}

// The result as shown: each vault block is replaced by the names it holds.
export function hideVaultValues(text) {
  const s = String(text || '');
  let out = '';
  let pos = 0;
  for (const [a, b, body] of blocks(s, VAULT)) {
    const names = bodyKeys(body).map((k) => k.name).join(', ');
    out += s.slice(pos, a) + `🔑 금고에 저장할 키: ${names || '(없음)'}`;
    pos = b;
  }
  return out + s.slice(pos);
}

// Words of one line as the shell splits them, without any expansion; null for an open quote.
function shellWords(line) {
  const words = [];
  let cur = '';
  let inWord = false;
  for (let i = 0; i < line.length;) {
    const c = line[i];
    if (c === ' ' || c === '\t' || c === '\r') {
      if (inWord) words.push(cur);
      cur = '';
      inWord = false;
      i++;
    } else if (c === '\\') {
      if (i + 1 >= line.length) return null;
      cur += line[i + 1];
      inWord = true;
      i += 2;
    } else if (c === "'") {
      const close = line.indexOf("'", i + 1);
      if (close < 0) return null;
      cur += line.slice(i + 1, close);
      inWord = true;
      i = close + 1;
    } else if (c === '"') {
      let j = i + 1;
      let closed = false;
      while (j < line.length) {
        const d = line[j];
        if (d === '"') { closed = true; j++; break; }
        if (d === '\\' && j + 1 < line.length && '$`"\\\n'.includes(line[j + 1])) { cur += line[j + 1]; j += 2; continue; }
        cur += d;
        j++;
      }
      if (!closed) return null;
      inWord = true;
      i = j;
    } else {
      cur += c;
      inWord = true;
      i++;
    }
  }
  if (inWord) words.push(cur);
  return words;
}

// The operations of the apply blocks, as the server will carry them out.
export function applyOps(text) {
  const ops = [];
  for (const [, , body] of blocks(text, APPLY)) {
    for (const raw of body.split('\n')) {
      const line = raw.split('#')[0].trim();
      if (!line) continue;
      const w = shellWords(line);
      if (!w || !w.length) continue;
      const op = w[0].toLowerCase();
      if (op === 'rm' && w.length === 2) ops.push({ op, dest: w[1] });
      else if ((op === 'cp' || op === 'mv') && w.length === 3) ops.push({ op, src: w[1], dest: w[2] });
    }
  }
  return ops;
}

const OP_WORD = { rm: '삭제', cp: '복사', mv: '이동' };
// The server's answers when it found nothing to carry out.
const NOTHING_DONE = new Set(['카드를 찾을 수 없습니다.', '저장할 API 키(@@ZEM_VAULT@@)가 없습니다.',
  '적용할 파일 작업(@@ZEM_APPLY@@)이 없습니다.']);

// The approval part of a Review card's detail, or null when its result holds no block.
// `msg` is the detail's note, which stays while the card goes on; `kick` refreshes the board.
export function approvalBox(c, { api, msg, kick }) {
  if (c.status !== 'review') return null;
  const keys = vaultKeys(c.result);
  const ops = applyOps(c.result);
  if (!keys.length && !ops.length) return null;
  const box = el('div', { class: 'approval' });

  async function approve(button, path, what) {
    button.disabled = true;
    let done = false;
    flash(msg, `${what} 중…`, 'busy', 0);
    try {
      const r = await api.post(`/api/cards/${c.id}/${path}`, {}, { raw: true });
      const lines = Array.isArray(r?.results) ? r.results.map(String) : [];
      const ok = !!r?.ok;
      // The server resumes a card with a session once anything was carried out, a failed file
      // operation included, so that the model sees the outcome.
      const ran = lines.length > 0 && !lines.some((l) => NOTHING_DONE.has(l));
      const goesOn = !!c.session_id && (ok || (path === 'apply-fs' && ran));
      const text = lines.join(' · ') || (r?.error ? failureMessage(r, 0) : `${what}하지 못했습니다.`);
      flash(msg, goesOn ? `${text} — 카드가 이 결과를 받아 이어서 진행합니다.` : text, ok ? 'ok' : 'err', 0);
      // Once carried out, a second press would do it all again (and resume the card twice).
      done = ok || ran;
    } catch (e) {
      flash(msg, e.message, 'err', 0);
    } finally {
      button.disabled = done;
      kick();
    }
  }

  // One approval: its heading, what it holds, a note, and the button that approves it.
  const part = (label, list, note, [cls, text, path]) => {
    const button = el('button', { type: 'button', class: `btn primary ${cls}` }, text);
    button.addEventListener('click', () => approve(button, path, text));
    box.append(el('div', { class: 'approval-part' }, el('div', { class: 'question-label' }, label), list,
      note ? el('p', { class: 'muted small' }, note) : null, el('div', { class: 'btn-row' }, button)));
  };
  if (keys.length) {
    part('🔑 금고에 저장할 API 키',
      el('ul', { class: 'approval-list vault-keys' },
        keys.map((k) => el('li', null, el('code', null, k.name), k.provider ? el('span', { class: 'muted' }, ` · ${k.provider}`) : null))),
      '키 값은 화면에 보이지 않고 금고에만 저장됩니다. Assets의 연결 자산에서 볼 수 있습니다.',
      ['approve-vault', '금고에 저장', 'apply-vault']);
  }
  if (ops.length) {
    part('🔓 승인을 기다리는 파일 작업',
      el('ol', { class: 'approval-list apply-ops' },
        ops.map((o) => el('li', null, el('strong', null, OP_WORD[o.op] + ' '),
          o.src ? [el('code', null, o.src), ' → '] : null, el('code', null, o.dest)))),
      '', ['approve-apply', '적용', 'apply-fs']);
  }
  return box;
}
