// A small Markdown renderer for untrusted text (model replies, questions, files).
// It builds DOM nodes only: every piece of the source ends up in a text node or in
// the attributes of a few safe elements; nothing is ever parsed as HTML.

const FENCE = /^\s{0,3}(`{3,}|~{3,})\s*([\w+#.-]*)\s*$/;
const HEADING = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const HR = /^\s{0,3}([-*_])(\s*\1){2,}\s*$/;
const QUOTE = /^\s{0,3}>\s?(.*)$/;
const ITEM = /^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$/;
const TABLE_SEP = /^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/;

// Only web and mail links; anything else (javascript:, data:, relative paths) stays text.
export function safeUrl(raw) {
  const s = String(raw || '').trim();
  if (!/^(https?:\/\/|mailto:)/i.test(s)) return null;
  try {
    const u = new URL(s);
    if (u.protocol !== 'http:' && u.protocol !== 'https:' && u.protocol !== 'mailto:') return null;
    return u.href;
  } catch {
    return null;
  }
}

function h(tag, cls) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  return n;
}

function link(href, children) {
  const a = h('a');
  a.href = href;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  for (const c of children) a.appendChild(c);
  return a;
}

// ---- inline ------------------------------------------------------------------

function findClose(s, token, from) {
  let i = from;
  for (;;) {
    i = s.indexOf(token, i);
    if (i < 0) return -1;
    if (s[i - 1] !== '\\') return i;
    i += token.length;
  }
}

function matchBracket(s, start) {
  // s[start] === '['; returns the index of its closing ']' or -1.
  let depth = 0;
  for (let i = start; i < s.length; i++) {
    const c = s[i];
    if (c === '\\') { i++; continue; }
    if (c === '[') depth++;
    else if (c === ']' && --depth === 0) return i;
  }
  return -1;
}

function matchParen(s, start) {
  // s[start] === '('; returns the index of its closing ')' or -1.
  let depth = 0;
  for (let i = start; i < s.length; i++) {
    const c = s[i];
    if (c === '(') depth++;
    else if (c === ')' && --depth === 0) return i;
    else if (c === '\n') return -1;
  }
  return -1;
}

const URL_START = /^(https?:\/\/|mailto:)/i;

export function inline(s) {
  const out = [];
  let text = '';
  const flush = () => {
    if (text) out.push(document.createTextNode(text));
    text = '';
  };
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    const rest = s.slice(i);
    if (c === '\\' && i + 1 < s.length && /[\\`*_{}\[\]()#+\-.!~|>]/.test(s[i + 1])) {
      text += s[i + 1];
      i += 2;
      continue;
    }
    if (c === '`') {
      const run = /^`+/.exec(rest)[0];
      const end = s.indexOf(run, i + run.length);
      if (end > 0) {
        flush();
        const code = h('code');
        code.textContent = s.slice(i + run.length, end).replace(/^ (.*) $/, '$1');
        out.push(code);
        i = end + run.length;
        continue;
      }
      text += run;
      i += run.length;
      continue;
    }
    if (c === '!' && s[i + 1] === '[') {
      // Images are not loaded from model output; they become links.
      const close = matchBracket(s, i + 1);
      if (close > 0 && s[close + 1] === '(') {
        const pend = matchParen(s, close + 1);
        if (pend > 0) {
          const href = safeUrl(s.slice(close + 2, pend).trim().split(/\s+/)[0]);
          const label = '🖼 ' + (s.slice(i + 2, close) || '이미지');
          flush();
          if (href) out.push(link(href, [document.createTextNode(label)]));
          else out.push(document.createTextNode(label));
          i = pend + 1;
          continue;
        }
      }
    }
    if (c === '[') {
      const close = matchBracket(s, i);
      if (close > 0 && s[close + 1] === '(') {
        const pend = matchParen(s, close + 1);
        if (pend > 0) {
          const href = safeUrl(s.slice(close + 2, pend).trim().split(/\s+/)[0]);
          const kids = inline(s.slice(i + 1, close));
          flush();
          if (href) out.push(link(href, kids));
          else out.push(...kids);
          i = pend + 1;
          continue;
        }
      }
    }
    if (c === '<' && URL_START.test(s.slice(i + 1))) {
      const end = s.indexOf('>', i);
      const href = end > 0 ? safeUrl(s.slice(i + 1, end)) : null;
      if (href) {
        flush();
        out.push(link(href, [document.createTextNode(s.slice(i + 1, end))]));
        i = end + 1;
        continue;
      }
    }
    if ((c === 'h' || c === 'H' || c === 'm' || c === 'M') && URL_START.test(rest) &&
        (i === 0 || /[\s(（\[「"'，,:]/.test(s[i - 1]))) {
      let m = /^\S+/.exec(rest)[0];
      // Trailing punctuation belongs to the sentence, not the address.
      m = m.replace(/[.,;:!?)\]}'"」）。、]+$/, '');
      const href = safeUrl(m);
      if (href && m.length > 8) {
        flush();
        out.push(link(href, [document.createTextNode(m)]));
        i += m.length;
        continue;
      }
    }
    if ((c === '*' || c === '_') && s[i + 1] === c) {
      const tok = c + c;
      // `__` only at word edges, so names like __init__ stay as they are.
      const edgeOk = c === '*' || i === 0 || !/[\p{L}\p{N}]/u.test(s[i - 1]);
      const end = edgeOk ? findClose(s, tok, i + 2) : -1;
      if (end > i + 2 && !/\s/.test(s[i + 2]) && !/\s/.test(s[end - 1]) &&
          (c === '*' || !/[\p{L}\p{N}]/u.test(s[end + 2] || ''))) {
        flush();
        const b = h('strong');
        b.append(...inline(s.slice(i + 2, end)));
        out.push(b);
        i = end + 2;
        continue;
      }
    }
    if (c === '~' && s[i + 1] === '~') {
      const end = findClose(s, '~~', i + 2);
      if (end > i + 2) {
        flush();
        const d = h('del');
        d.append(...inline(s.slice(i + 2, end)));
        out.push(d);
        i = end + 2;
        continue;
      }
    }
    if ((c === '*' || c === '_') && s[i + 1] !== c && s[i + 1] && !/\s/.test(s[i + 1])) {
      // `_` only at word edges, so snake_case names stay as they are.
      const edgeOk = c === '*' || i === 0 || !/[\p{L}\p{N}]/u.test(s[i - 1]);
      let end = edgeOk ? findClose(s, c, i + 1) : -1;
      while (end > 0 && s[end + 1] === c) end = findClose(s, c, end + 2);
      if (end > i + 1 && !/\s/.test(s[end - 1]) &&
          (c === '*' || !/[\p{L}\p{N}]/u.test(s[end + 1] || ''))) {
        flush();
        const e = h('em');
        e.append(...inline(s.slice(i + 1, end)));
        out.push(e);
        i = end + 1;
        continue;
      }
    }
    text += c;
    i++;
  }
  flush();
  return out;
}

// ---- blocks ------------------------------------------------------------------

function splitRow(line) {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|') && !t.endsWith('\\|')) t = t.slice(0, -1);
  const cells = [];
  let cur = '';
  for (let i = 0; i < t.length; i++) {
    if (t[i] === '\\' && t[i + 1] === '|') { cur += '|'; i++; continue; }
    if (t[i] === '|') { cells.push(cur.trim()); cur = ''; continue; }
    cur += t[i];
  }
  cells.push(cur.trim());
  return cells;
}

function startsBlock(line, next) {
  return FENCE.test(line) || HEADING.test(line) || HR.test(line) || QUOTE.test(line) ||
    ITEM.test(line) || (line.includes('|') && next !== undefined && TABLE_SEP.test(next));
}

function indentOf(line) {
  const m = /^[ \t]*/.exec(line)[0];
  return m.replace(/\t/g, '    ').length;
}

function renderList(lines, start, parent) {
  const first = ITEM.exec(lines[start]);
  const base = indentOf(lines[start]);
  const ordered = /\d/.test(first[2]);
  const list = h(ordered ? 'ol' : 'ul');
  if (ordered) {
    const n = parseInt(first[2], 10);
    if (n !== 1) list.start = n;
  }
  let i = start;
  while (i < lines.length) {
    const m = ITEM.exec(lines[i]);
    if (!m || indentOf(lines[i]) !== base || /\d/.test(m[2]) !== ordered) break;
    const body = [m[3]];
    i++;
    let sawBlank = false;
    while (i < lines.length) {
      const l = lines[i];
      if (!l.trim()) {
        // A blank line ends the list unless indented content follows.
        if (i + 1 < lines.length && indentOf(lines[i + 1]) > base && lines[i + 1].trim()) {
          body.push('');
          sawBlank = true;
          i++;
          continue;
        }
        break;
      }
      const ind = indentOf(l);
      if (ind > base) { body.push(l.replace(/^\s+/, (w) => w.slice(Math.min(w.length, base + 2)))); i++; continue; }
      if (ITEM.test(l) || startsBlock(l, lines[i + 1])) break;
      if (sawBlank) break;
      body.push(l.trim());  // lazy continuation
      i++;
    }
    const li = h('li');
    const task = /^\[([ xX])\]\s+/.exec(body[0]);
    if (task) {
      body[0] = body[0].slice(task[0].length);
      li.appendChild(document.createTextNode(task[1] === ' ' ? '☐ ' : '☑ '));
    }
    const nested = body.slice(1).some((l) => ITEM.test(l) || FENCE.test(l) || !l.trim());
    if (!nested) {
      appendInlineLines(li, body);
    } else {
      const firstPart = [];
      let k = 0;
      while (k < body.length && body[k].trim() && !(k > 0 && startsBlock(body[k], body[k + 1]))) firstPart.push(body[k++]);
      appendInlineLines(li, firstPart);
      renderBlocks(body.slice(k), li);
    }
    list.appendChild(li);
    while (i < lines.length && !lines[i].trim() && i + 1 < lines.length &&
           ITEM.test(lines[i + 1]) && indentOf(lines[i + 1]) === base) i++;  // loose list
  }
  parent.appendChild(list);
  return i;
}

function appendInlineLines(parent, lines) {
  lines.forEach((l, k) => {
    if (k) parent.appendChild(h('br'));
    parent.append(...inline(l.replace(/\s+$/, '')));
  });
}

function renderBlocks(lines, parent) {
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) { i++; continue; }
    let m;
    if ((m = FENCE.exec(line))) {
      const fence = m[1];
      const body = [];
      i++;
      while (i < lines.length && !(lines[i].trim().startsWith(fence[0].repeat(fence.length)) &&
             /^\s*[`~]+\s*$/.test(lines[i]))) body.push(lines[i++]);
      i++;
      const pre = h('pre');
      const code = h('code');
      if (m[2]) code.dataset.lang = m[2];
      code.textContent = body.join('\n');
      pre.appendChild(code);
      parent.appendChild(pre);
      continue;
    }
    if ((m = HEADING.exec(line))) {
      const hd = h('h' + Math.min(6, m[1].length));
      hd.append(...inline(m[2]));
      parent.appendChild(hd);
      i++;
      continue;
    }
    if (HR.test(line)) {
      parent.appendChild(h('hr'));
      i++;
      continue;
    }
    if (QUOTE.test(line)) {
      const inner = [];
      while (i < lines.length && lines[i].trim() && (m = QUOTE.exec(lines[i]) || [null, lines[i]])) {
        inner.push(m[1]);
        i++;
      }
      const bq = h('blockquote');
      renderBlocks(inner, bq);
      parent.appendChild(bq);
      continue;
    }
    if (ITEM.test(line)) {
      i = renderList(lines, i, parent);
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1])) {
      const head = splitRow(line);
      const aligns = splitRow(lines[i + 1]).map((c) =>
        c.startsWith(':') && c.endsWith(':') ? 'center' : c.endsWith(':') ? 'right' : '');
      i += 2;
      const wrap = h('div', 'md-table');
      const table = h('table');
      const thead = h('thead');
      const tr = h('tr');
      head.forEach((c, k) => {
        const th = h('th');
        if (aligns[k]) th.style.textAlign = aligns[k];
        th.append(...inline(c));
        tr.appendChild(th);
      });
      thead.appendChild(tr);
      table.appendChild(thead);
      const tbody = h('tbody');
      while (i < lines.length && lines[i].trim() && lines[i].includes('|')) {
        const row = h('tr');
        const cells = splitRow(lines[i]);
        for (let k = 0; k < head.length; k++) {
          const td = h('td');
          if (aligns[k]) td.style.textAlign = aligns[k];
          td.append(...inline(cells[k] || ''));
          row.appendChild(td);
        }
        tbody.appendChild(row);
        i++;
      }
      table.appendChild(tbody);
      wrap.appendChild(table);
      parent.appendChild(wrap);
      continue;
    }
    // Paragraph: single line breaks are kept, as replies are written line by line.
    const para = [];
    while (i < lines.length && lines[i].trim() && (para.length === 0 || !startsBlock(lines[i], lines[i + 1]))) {
      para.push(lines[i]);
      i++;
    }
    const p = h('p');
    appendInlineLines(p, para.map((l) => l.trim()));
    parent.appendChild(p);
  }
}

// Renders Markdown text into a fresh element (class "md").
export function renderMarkdown(text, cls = 'md') {
  const root = h('div', cls);
  const src = String(text == null ? '' : text).replace(/\r\n?/g, '\n');
  renderBlocks(src.split('\n'), root);
  return root;
}
