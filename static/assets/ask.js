// Questions that a run asks through the reply marker: plain text, or a JSON array of
// {q, options, multi} shown one question at a time as buttons.
import { el, clear } from './util.js';
import { renderMarkdown } from './md.js';

// The list of option questions, or null when the question is plain text.
export function parseAskJson(question) {
  let s = String(question || '').trim();
  const fence = /^```(?:json)?\s*\n?([\s\S]*?)\n?```$/i.exec(s);
  if (fence) s = fence[1].trim();
  if (!s.startsWith('[')) return null;
  let v;
  try { v = JSON.parse(s); } catch { return null; }
  if (!Array.isArray(v) || !v.length) return null;
  const out = [];
  for (const item of v) {
    if (!item || typeof item !== 'object' || typeof item.q !== 'string') return null;
    const opts = Array.isArray(item.options) ? item.options.map((o) => (typeof o === 'string' ? o : JSON.stringify(o))) : [];
    out.push({ q: item.q, options: opts.filter((o) => o.trim()), multi: item.multi === true });
  }
  return out;
}

// The one line shown on a board card for a question.
export function questionLine(question) {
  const qs = parseAskJson(question);
  if (qs) {
    const first = plainLine(qs[0].q) || '질문';
    return qs.length > 1 ? `${first} (질문 ${qs.length}개)` : first;
  }
  return null;
}

// The first line of a Markdown text without its emphasis marks.
export function plainLine(md) {
  const line = String(md || '').split('\n').map((l) => l.trim()).find((l) => l) || '';
  return line.replace(/^#+\s*/, '').replace(/(\*\*|__|`|~~)/g, '');
}

// Joins the chosen answers into the one answer text sent back to the session.
export function composeAnswer(questions, answers) {
  if (questions.length === 1) return answers[0].join(', ');
  return questions.map((q, i) => {
    const title = plainLine(q.q) || `질문 ${i + 1}`;
    return `${i + 1}. ${title}\n→ ${answers[i].join(', ')}`;
  }).join('\n');
}

// The step-by-step chooser. state = {idx, answers} is kept by the caller so a redraw
// of the dialog does not lose the choices made so far. onDone(text) gets the answer.
// `store` keeps what was typed and chosen so it survives a reload: get(i) and set(i, text)
// for the 직접 입력 text of question i, changed(state) after every choice.
export function askChooser(questions, state, onDone, store = {}) {
  const freeStore = { get: store.get || (() => ''), set: store.set || (() => {}) };
  const changed = () => store.changed?.(state);
  const root = el('div', { class: 'ask', role: 'group', 'aria-label': '질문에 답하기' });
  if (!state.answers) state.answers = [];
  if (state.idx == null) state.idx = 0;

  function draw() {
    clear(root);
    if (state.idx >= questions.length) {
      root.append(
        el('p', { class: 'ask-done' }, '✔ 모든 질문에 답했습니다. 아래 답변을 확인하고 보내세요.'),
        el('button', {
          type: 'button', class: 'btn ghost small',
          onclick: () => { state.idx = 0; state.answers = []; changed(); draw(); root.querySelector('button')?.focus(); },
        }, '처음부터 다시 고르기'));
      return;
    }
    const q = questions[state.idx];
    const picked = new Set(state.answers[state.idx] || []);
    const head = el('div', { class: 'ask-head' },
      questions.length > 1 ? el('span', { class: 'ask-step' }, `질문 ${state.idx + 1}/${questions.length}`) : null,
      q.multi ? el('span', { class: 'ask-step' }, '여러 개 고를 수 있어요') : null);
    const text = renderMarkdown(q.q, 'md ask-q');
    const opts = el('div', { class: 'ask-options' });
    const next = (values) => {
      state.answers[state.idx] = values;
      state.idx++;
      changed();
      draw();
      // After the last question focus belongs to the composed answer (onDone places it),
      // never to the reset button.
      if (state.idx >= questions.length) return onDone(composeAnswer(questions, state.answers));
      root.querySelector('.ask-options button, .ask-free input')?.focus();
    };
    for (const o of q.options) {
      const b = el('button', {
        type: 'button', class: 'btn option' + (picked.has(o) ? ' on' : ''),
        'aria-pressed': q.multi ? String(picked.has(o)) : null,
      }, o);
      b.addEventListener('click', () => {
        if (!q.multi) return next([o]);
        if (picked.has(o)) picked.delete(o); else picked.add(o);
        b.classList.toggle('on', picked.has(o));
        b.setAttribute('aria-pressed', String(picked.has(o)));
        state.answers[state.idx] = [...picked];
        changed();
        done.disabled = !picked.size && !free.value.trim();
      });
      opts.append(b);
    }
    const idx = state.idx;
    const free = el('input', {
      type: 'text', class: 'ask-free-input', placeholder: '직접 입력', 'aria-label': '직접 입력', value: freeStore.get(idx),
    });
    free.addEventListener('input', () => freeStore.set(idx, free.value));
    const freeBtn = el('button', { type: 'button', class: 'btn small' }, q.multi ? '추가' : '이 답으로');
    const takeFree = () => {
      const v = free.value.trim();
      if (!v) { free.focus(); return; }
      if (q.multi) {
        picked.add(v);
        free.value = '';
        freeStore.set(idx, '');
        state.answers[state.idx] = [...picked];
        changed();
        draw();
        root.querySelector('.ask-free-input')?.focus();
        return;
      }
      next([v]);
    };
    freeBtn.addEventListener('click', takeFree);
    free.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.isComposing) { ev.preventDefault(); takeFree(); }
    });
    const freeRow = el('div', { class: 'ask-free' }, el('span', { class: 'ask-free-label' }, '직접 입력'), free, freeBtn);
    const done = el('button', { type: 'button', class: 'btn primary small', disabled: !picked.size && !free.value.trim() },
      state.idx + 1 < questions.length ? '선택 완료 · 다음' : '선택 완료');
    done.addEventListener('click', () => {
      const extra = free.value.trim();
      const vals = [...picked];
      if (extra && !vals.includes(extra)) vals.push(extra);
      if (vals.length) next(vals);
    });
    free.addEventListener('input', () => { if (q.multi) done.disabled = !picked.size && !free.value.trim(); });
    const nav = el('div', { class: 'ask-nav' },
      state.idx > 0 ? el('button', { type: 'button', class: 'btn ghost small', onclick: () => { state.idx--; changed(); draw(); } }, '← 이전 질문') : null,
      q.multi ? done : null);
    if (q.multi && picked.size) {
      const extras = [...picked].filter((p) => !q.options.includes(p));
      if (extras.length) opts.append(...extras.map((x) => el('span', { class: 'pill' }, x)));
    }
    root.append(head, text, opts, freeRow, nav);
  }
  draw();
  return root;
}
