// Chat: a free conversation with the CLI beside the board. Each message is one run whose
// events stream in as they are written; the next message continues the same session.
// The "기능 추가" mode is the same conversation with the rules that let the model write
// custom features; after its reply the session is linked to the features it touched.
import { el, clear, setText, fmtCost, drafts, sendOnCtrlEnter, SEND_KEYS, runPickers } from './util.js';
import { renderMarkdown } from './md.js';
import { attachMentions } from './mentions.js';
import { accountPicker } from './accounts.js';

const MODES = {
  chat: { label: '대화', intro: '보드 옆에서 claude와 바로 이야기합니다. 카드는 만들어지지 않고, 답은 쓰이는 대로 보입니다.' },
  custom: {
    label: '기능 추가',
    intro: '원하는 기능을 말로 설명하면 모델이 콘솔에 붙는 커스텀 기능(화면 스크립트와 서버 플러그인)을 직접 만듭니다. ' +
      '이 모드의 실행은 콘솔 폴더와 커스텀 기능 폴더까지 다룰 수 있고 항상 전체 권한으로 실행됩니다. ' +
      '만든 기능은 설정 → 커스텀 기능에서 켜고 끄거나 지울 수 있고, 화면 기능은 새로고침하면 반영됩니다.',
  },
};

let ctx = null;
const S = { mode: 'chat', convos: {}, running: null, ui: null };

// What a tool call was about, in a few words.
function toolTarget(name, input) {
  const i = input && typeof input === 'object' ? input : {};
  const t = i.file_path || i.path || i.command || i.pattern || i.url || i.query || i.description || i.subagent_type || '';
  const s = String(t).replace(/\s+/g, ' ').trim();
  return s.length > 90 ? s.slice(0, 89) + '…' : s;
}

function convo(mode) {
  if (!S.convos[mode]) {
    S.convos[mode] = {
      sid: '',
      list: el('div', { class: 'chat-list', role: 'log', 'aria-live': 'polite', 'aria-label': MODES[mode].label + ' 내용', dataset: { mode } }),
    };
  }
  return S.convos[mode];
}

// One assistant reply being written: text segments by block, tool steps by id.
function replyView(list) {
  const body = el('div', { class: 'chat-body' });
  const foot = el('div', { class: 'chat-foot muted small' });
  const node = el('div', { class: 'chat-msg assistant streaming' }, el('div', { class: 'chat-who' }, 'claude'), body, foot);
  list.appendChild(node);
  const segs = new Map();   // block key -> {el, text, done}
  const steps = new Map();  // tool id -> element
  let msgId = '';
  const scroll = () => {
    const box = list.parentElement;
    if (box && box.scrollHeight - box.scrollTop - box.clientHeight < 160) box.scrollTop = box.scrollHeight;
  };
  const seg = (key) => {
    let s = segs.get(key);
    if (!s) {
      s = { el: el('div', { class: 'chat-text' }), text: '', done: false };
      segs.set(key, s);
      body.appendChild(s.el);
    }
    return s;
  };
  const step = (id, name, input) => {
    let n = steps.get(id);
    if (!n) {
      n = el('div', { class: 'chat-step running', dataset: { tool: name } },
        el('span', { class: 'chat-step-icon', 'aria-hidden': 'true' }, '🔧'),
        el('span', { class: 'chat-step-name' }, name), el('span', { class: 'chat-step-target muted' }));
      steps.set(id, n);
      body.appendChild(n);
    }
    if (input && Object.keys(input).length) setText(n.querySelector('.chat-step-target'), toolTarget(name, input));
    return n;
  };
  return {
    node,
    event(ev) {
      if (ev.type === 'stream_event') {
        const e = ev.event || {};
        if (e.type === 'message_start') msgId = (e.message && e.message.id) || msgId + '+';
        else if (e.type === 'content_block_start' && e.content_block?.type === 'text') seg(`${msgId}:${e.index}`);
        else if (e.type === 'content_block_start' && e.content_block?.type === 'tool_use') step(e.content_block.id, e.content_block.name, null);
        else if (e.type === 'content_block_delta' && e.delta?.type === 'text_delta') {
          const s = seg(`${msgId}:${e.index}`);
          if (!s.done) {
            s.text += e.delta.text || '';
            s.el.textContent = s.text;
          }
        }
      } else if (ev.type === 'assistant') {
        const m = ev.message || {};
        for (const b of m.content || []) {
          if (b.type === 'text') {
            // The whole block: shown as Markdown in place of the streamed text.
            const open = [...segs.values()].find((s) => !s.done) || seg(`${m.id || msgId}:t${segs.size}`);
            open.done = true;
            open.text = b.text || '';
            clear(open.el).appendChild(renderMarkdown(open.text));
          } else if (b.type === 'tool_use') {
            step(b.id, b.name, b.input);
          }
        }
      } else if (ev.type === 'user') {
        for (const b of (ev.message && ev.message.content) || []) {
          if (b && b.type === 'tool_result') {
            const n = steps.get(b.tool_use_id);
            if (n) n.className = 'chat-step ' + (b.is_error ? 'failed' : 'done');
          }
        }
      }
      scroll();
    },
    result(ev) {
      node.classList.remove('streaming');
      if (ev.is_error && ev.result) body.appendChild(el('p', { class: 'note err' }, String(ev.result)));
      else if (!segs.size && ev.result) body.appendChild(renderMarkdown(ev.result));
      const parts = [];
      if (typeof ev.total_cost_usd === 'number') parts.push('비용 ' + fmtCost(ev.total_cost_usd));
      if (typeof ev.duration_ms === 'number') parts.push(Math.round(ev.duration_ms / 100) / 10 + '초');
      if (typeof ev.num_turns === 'number') parts.push(ev.num_turns + '턴');
      setText(foot, parts.join(' · '));
      scroll();
    },
    fail(text) {
      node.classList.remove('streaming');
      node.classList.add('failed');
      body.appendChild(el('p', { class: 'note err' }, text));
      scroll();
    },
    end() {
      node.classList.remove('streaming');
      for (const n of steps.values()) if (n.classList.contains('running')) n.className = 'chat-step stopped';
    },
  };
}

function userView(list, text) {
  list.appendChild(el('div', { class: 'chat-msg user' }, el('div', { class: 'chat-who' }, '나'), el('div', { class: 'chat-user-text' }, text)));
}

// After a custom-mode reply: which features the session touched.
async function linkFeatures(list, sid) {
  let r;
  try {
    r = await ctx.api.post('/api/custom/link', { session_id: sid });
  } catch (e) {
    list.appendChild(el('p', { class: 'note err chat-linked' }, '이 대화를 만든 기능에 잇지 못했습니다: ' + e.message));
    return;
  }
  const ids = (r && r.linked) || [];
  const note = ids.length
    ? el('div', { class: 'chat-linked' },
      el('span', null, '이 대화가 만든 기능: ' + ids.join(', ') + ' — 설정 → 커스텀 기능에서 켜고 끌 수 있습니다. 화면 기능은 새로고침하면 반영됩니다.'),
      el('button', { type: 'button', class: 'btn small', onclick: () => location.reload() }, '새로고침'))
    : el('p', { class: 'muted small chat-linked' }, '이 대화로 바뀐 커스텀 기능은 없습니다.');
  list.appendChild(note);
}

async function send() {
  const ui = S.ui;
  if (S.running) return;
  const text = ui.input.value.trim();
  if (!text) {
    setText(ui.note, '보낼 내용을 입력하세요.');
    return;
  }
  const mode = S.mode;
  const c = convo(mode);
  const body = {
    prompt: text,
    model: ui.model.value,
    effort: ui.effort.value,
    perm: mode === 'custom' ? 'full' : ui.perm.value,
    custom: mode === 'custom',
    session_id: c.sid,
  };
  if (ui.account.value()) body.account = ui.account.value();
  userView(c.list, text);
  const reply = replyView(c.list);
  const ctrl = new AbortController();
  S.running = { ctrl, mode };
  ui.input.value = '';
  drafts.set('chat.' + mode, '');
  setText(ui.note, '');
  busy(true);
  let result = null;
  let failed = '';
  let reached = false;  // the CLI took the message (some event of its own came)
  try {
    await ctx.api.stream('/api/chat', body, (ev) => {
      if (!ev || typeof ev !== 'object') return;
      if (ev.type === '_error') {
        failed = '실행하지 못했습니다: ' + (ev.error || '알 수 없는 오류');
        return;
      }
      reached = true;
      if (ev.session_id) c.sid = ev.session_id;
      if (ev.type === 'result') result = ev;
      else reply.event(ev);
    }, { signal: ctrl.signal });
  } catch (e) {
    if (!failed) failed = e.message;
  }
  // A message the CLI never took goes back into the box.
  if (!reached && !ctrl.signal.aborted && !ui.input.value) {
    ui.input.value = text;
    drafts.set('chat.' + mode, text);
  }
  if (result) reply.result(result);
  if (failed) reply.fail(failed);
  reply.end();
  S.running = null;
  busy(false);
  showSid(c);
  if (mode === 'custom' && c.sid && result) linkFeatures(c.list, c.sid);
}

function showSid(c) {
  setText(S.ui.sid, c.sid ? '세션 ' + c.sid.slice(0, 8) : '');
}

function busy(on) {
  const ui = S.ui;
  ui.send.disabled = on;
  ui.stop.hidden = !on;
  ui.fresh.disabled = on;
  for (const b of ui.tabs) b.disabled = on && b.dataset.mode !== S.mode;
}

function setMode(mode) {
  const ui = S.ui;
  if (S.running) return;
  drafts.set('chat.' + S.mode, ui.input.value);
  S.mode = mode;
  for (const b of ui.tabs) b.setAttribute('aria-selected', String(b.dataset.mode === mode));
  setText(ui.intro, MODES[mode].intro);
  ui.root.classList.toggle('custom-mode', mode === 'custom');
  ui.permField.hidden = mode === 'custom';
  const c = convo(mode);
  clear(ui.box).appendChild(c.list);
  ui.input.value = drafts.get('chat.' + mode);
  ui.input.placeholder = mode === 'custom'
    ? `어떤 기능을 추가할까요? 예: 보드 위에 오늘 끝낸 카드 수를 보여줘 (${SEND_KEYS}로 보내기)`
    : `메시지를 입력하세요. @파일, #카드 (${SEND_KEYS}로 보내기)`;
  showSid(c);
}

function fillPickers(cfg) {
  if (S.ui && cfg) runPickers(S.ui, cfg);
}

export function mount(root, c) {
  ctx = c;
  root.classList.add('chat-section');
  const field = (id, label, control) => el('div', { class: 'field' }, el('label', { for: id }, label), control);
  const ui = {
    root,
    model: el('select', { id: 'chat-model', name: 'model' }),
    effort: el('select', { id: 'chat-effort', name: 'effort' }),
    perm: el('select', { id: 'chat-perm', name: 'perm' }),
    input: el('textarea', { id: 'chat-input', name: 'prompt', rows: '3', class: 'chat-input', 'aria-label': '메시지' }),
    send: el('button', { type: 'submit', class: 'btn primary', id: 'chat-send' }, '보내기'),
    stop: el('button', { type: 'button', class: 'btn danger', id: 'chat-stop', hidden: true }, '중지'),
    fresh: el('button', { type: 'button', class: 'btn ghost', id: 'chat-new' }, '새 대화'),
    note: el('span', { class: 'note', 'aria-live': 'polite' }),
    sid: el('span', { class: 'muted small chat-sid' }),
    intro: el('p', { class: 'muted small chat-intro' }),
    box: el('div', { class: 'chat-scroll' }),
    tabs: Object.entries(MODES).map(([m, d]) =>
      el('button', { type: 'button', class: 'btn ghost chat-tab', role: 'tab', dataset: { mode: m }, id: 'chat-tab-' + m }, d.label)),
  };
  S.ui = ui;
  ui.account = accountPicker(ctx.api, { id: 'chat-account', cls: 'field' });
  // A session lives in one account's folder: another account starts a new conversation.
  ui.account.select.addEventListener('change', () => {
    const cv = convo(S.mode);
    if (!cv.sid) return;
    cv.sid = '';
    showSid(cv);
    setText(ui.note, '계정을 바꿔 다음 메시지부터 새 대화로 시작합니다.');
  });
  ui.permField = field('chat-perm', '권한 모드', ui.perm);
  const form = el('form', { class: 'chat-form panel', novalidate: true },
    ui.input,
    el('div', { class: 'chat-bar' },
      field('chat-model', '모델', ui.model), field('chat-effort', '추론 강도', ui.effort), ui.permField, ui.account.el,
      el('span', { class: 'grow' }), ui.note, ui.stop, ui.send));
  root.append(
    el('div', { class: 'chat-top' },
      el('h1', { class: 'section-title' }, '대화'),
      el('div', { class: 'chat-tabs', role: 'tablist', 'aria-label': '대화 방식' }, ui.tabs),
      el('span', { class: 'grow' }), ui.sid, ui.fresh),
    ui.intro, ui.box, form);
  attachMentions(ui.input, ctx.api);
  sendOnCtrlEnter(ui.input, send);
  form.addEventListener('submit', (ev) => { ev.preventDefault(); send(); });
  ui.input.addEventListener('input', () => drafts.set('chat.' + S.mode, ui.input.value));
  ui.stop.addEventListener('click', () => S.running?.ctrl.abort());
  ui.fresh.addEventListener('click', () => {
    if (S.running) return;
    const cv = convo(S.mode);
    cv.sid = '';
    clear(cv.list);
    showSid(cv);
    setText(ui.note, '새 대화를 시작합니다.');
    ui.input.focus();
  });
  for (const b of ui.tabs) b.addEventListener('click', () => setMode(b.dataset.mode));
  fillPickers(window.CFG);
  ctx.onConfig(fillPickers);
  setMode('chat');
}

export function show() {
  S.ui?.account.refresh();
  S.ui?.input.focus({ preventScroll: true });
}
