// Settings panel: 계정 — several claude logins side by side. The switch turns the mode on
// (the `multiaccount` feature); while it is on: the main account, each extra account with
// its limits and MCP servers, adding, renaming, removing, the active account and logins.
import { el, clear, flash, confirmButton } from './util.js';
import { loginBox } from './preflight.js';
import { limitsPanel } from './limits.js';
import { accountList, forgetAccountList, accountError, activeAccount } from './accounts.js';

let ctx = null;
let box = null;

const enc = encodeURIComponent;

function loginState(a) {
  return el('span', { class: `ma-login ${a.logged_in ? 'ok' : 'off'}` }, a.logged_in ? '로그인됨' : '로그인 필요');
}

function identity(a) {
  const bits = [a.email, a.org].filter(Boolean);
  return el('span', { class: 'muted small ma-who' }, bits.length ? bits.join(' · ') : '계정 정보 없음');
}

// The rows are drawn again, so what went well is told in the panel's note.
async function reload(okText) {
  forgetAccountList();
  await load();
  if (okText) flash(box.note, okText, 'ok');
}

// Runs one change and tells its outcome in the row's note; the typed text stays on failure.
async function change(note, fn, okText) {
  try {
    await fn();
    await reload(okText);
    return true;
  } catch (e) {
    flash(note, accountError(e), 'err', 0);
    return false;
  }
}

function renameForm(id, alias, note) {
  const input = el('input', { type: 'text', class: 'ma-alias-input', value: alias, maxlength: '20', 'aria-label': '계정 이름' });
  const save = el('button', { type: 'submit', class: 'btn small' }, '이름 바꾸기');
  const form = el('form', { class: 'ma-rename', novalidate: true }, input, save);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    save.disabled = true;
    change(note, () => ctx.api.post('/api/ma/alias', { id, alias: input.value }), '이름을 바꿨습니다.')
      .finally(() => { save.disabled = false; });
  });
  return form;
}

function openLogin(id, name) {
  const probe = async () => {
    const list = await accountList(ctx.api, { fresh: true });
    const a = id === 'main' ? list && list.main : list && (list.accounts || []).find((x) => x.id === id);
    return a && a.logged_in ? (a.email || name) : null;
  };
  window.openModal(`🔓 ${name} 로그인`, loginBox(ctx.api, {
    autostart: true,
    start: () => ctx.api.post('/api/ma/login', { id }),
    probe,
    onAuthed: () => reload(),
  }));
}

function actions(id, name, active, note) {
  const row = el('div', { class: 'btn-row ma-actions' });
  if (!active) {
    row.append(el('button', {
      type: 'button', class: 'btn small ma-activate',
      onclick: () => change(note, () => ctx.api.post('/api/ma/active', { id }), `${name}을(를) 활성 계정으로 정했습니다.`),
    }, '활성으로'));
  } else {
    row.append(el('span', { class: 'pill ma-active' }, '활성'));
  }
  row.append(el('button', { type: 'button', class: 'btn small ma-login-btn', onclick: () => openLogin(id, name) }, '로그인'));
  return row;
}

function mainRow(list) {
  const m = list.main || {};
  const name = list.main_alias || '기본 계정';
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  return el('div', { class: 'ma-row', dataset: { id: 'main' } },
    el('div', { class: 'ma-row-head' },
      el('strong', { class: 'ma-name' }, name),
      el('span', { class: 'pill' }, m.pinned ? '고정됨' : '고정 안 됨'),
      m.pinned ? loginState(m) : null,
      m.pinned ? identity(m) : el('span', { class: 'muted small' }, '이 컴퓨터의 claude 기본 로그인'),
      el('span', { class: 'grow' }), note),
    renameForm('main', list.main_alias || '', note),
    actions('main', name, activeAccount(list) === 'main', note),
    // The pinned folder keeps the main account's own MCP servers, the ones its runs see.
    m.pinned ? mcpServers({ id: 'main' }) : null);
}

// ---------------------------------------------------------------- MCP servers of an account

function mcpServers(a) {
  const list = el('ul', { class: 'ma-mcp-list' });
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  const name = el('input', { type: 'text', class: 'ma-mcp-name', placeholder: '서버 이름', 'aria-label': 'MCP 서버 이름' });
  const url = el('input', { type: 'url', class: 'ma-mcp-url', placeholder: 'https://…', 'aria-label': 'MCP 서버 주소' });
  const addBtn = el('button', { type: 'submit', class: 'btn small' }, '추가');
  const addForm = el('form', { class: 'ma-mcp-add', novalidate: true }, name, url, addBtn);
  const login = el('div', { class: 'ma-mcp-login', hidden: true });
  const base = `/api/ma/mcp/${enc(a.id)}`;

  async function load() {
    flash(note, 'MCP 서버를 확인하는 중…', 'busy', 0);
    let r;
    try {
      r = await ctx.api.get(base);
    } catch (e) {
      flash(note, accountError(e), 'err', 0);
      return;
    }
    flash(note, '', 'ok', 0);
    clear(list);
    if (!(r.servers || []).length) list.append(el('li', { class: 'muted small' }, '등록된 MCP 서버가 없습니다.'));
    for (const s of r.servers || []) {
      const state = s.connected ? '연결됨' : s.needs_auth ? '로그인 필요' : '연결 안 됨';
      list.append(el('li', { class: 'ma-mcp-row', dataset: { name: s.name } },
        el('span', { class: 'ma-mcp-server' }, s.name),
        el('code', { class: 'muted small' }, s.url),
        el('span', { class: `pill ${s.connected ? 'ok' : ''}` }, state),
        el('span', { class: 'grow' }),
        s.claudeai ? null : el('button', { type: 'button', class: 'btn small', onclick: () => startLogin(s.name) }, '로그인'),
        s.claudeai ? null : confirmButton('삭제', '정말 삭제', async () => {
          try {
            await ctx.api.post(`${base}/remove`, { name: s.name });
            flash(note, `${s.name} 서버를 지웠습니다.`, 'ok');
            load();
          } catch (e) {
            flash(note, accountError(e, 'MCP 서버를 지우지 못했습니다'), 'err', 0);
          }
        }, 'btn small danger')));
    }
  }

  addForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    addBtn.disabled = true;
    try {
      const r = await ctx.api.post(`${base}/add`, { name: name.value, url: url.value });
      name.value = '';
      url.value = '';
      flash(note, `${r.name} 서버를 추가했습니다.`, 'ok');
      load();
    } catch (e) {
      flash(note, accountError(e, 'MCP 서버를 추가하지 못했습니다'), 'err', 0);  // what was typed stays
    } finally {
      addBtn.disabled = false;
    }
  });

  // The login runs on the server; its sign-in address is shown here, and the address the
  // browser was sent back to can be pasted when the automatic hand-back fails.
  function startLogin(server) {
    const status = el('p', { class: 'note', 'aria-live': 'polite' });
    const link = el('p', { class: 'cli-url', hidden: true });
    const back = el('input', { type: 'text', class: 'ma-mcp-back', placeholder: '돌아온 주소 (http://localhost…)', 'aria-label': '브라우저가 돌아온 주소' });
    const send = el('button', { type: 'submit', class: 'btn small' }, '보내기');
    const form = el('form', { class: 'pw-row', novalidate: true }, back, send);
    clear(login).append(el('strong', null, `${server} 로그인`), status, link, form);
    login.hidden = false;
    let timer = null;
    const poll = async () => {
      timer = null;
      if (!login.isConnected) return;
      let s;
      try { s = await ctx.api.get('/api/ma/mcp/login-status'); } catch { s = null; }
      if (s && s.url) {
        clear(link).append('이 주소를 열어 로그인하세요: ',
          el('a', { href: s.url, target: '_blank', rel: 'noopener', class: 'ma-mcp-url-link' }, s.url));
        link.hidden = false;
      }
      if (s && s.done) {
        flash(status, s.ok ? '로그인을 마쳤습니다.' : '로그인이 완료되지 않은 채 끝났습니다. 다시 시도하세요.', s.ok ? 'ok' : 'err', 0);
        form.hidden = true;
        load();
        return;
      }
      timer = setTimeout(poll, 1500);
    };
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      if (!back.value.trim()) { flash(status, '브라우저가 돌아온 주소를 붙여 넣으세요.', 'err', 0); return; }
      try {
        await ctx.api.post('/api/ma/mcp/login-input', { text: back.value });
        back.value = '';
        flash(status, '주소를 보냈습니다. 로그인을 확인하는 중…', 'busy', 0);
      } catch (e) {
        flash(status, accountError(e, '주소를 보내지 못했습니다'), 'err', 0);
      }
    });
    flash(status, '로그인을 시작하는 중…', 'busy', 0);
    ctx.api.post(`${base}/login`, { name: server }).then(() => {
      flash(status, '브라우저에서 로그인하세요. 끝나면 자동으로 확인합니다.', 'busy', 0);
      clearTimeout(timer);
      poll();
    }, (e) => flash(status, accountError(e, 'MCP 로그인을 시작하지 못했습니다'), 'err', 0));
  }

  const wrap = el('details', { class: 'ma-mcp' }, el('summary', null, 'MCP 서버'), list, addForm, note, login);
  wrap.addEventListener('toggle', () => { if (wrap.open) load(); });
  return wrap;
}

function accountRow(a, list) {
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  const limits = el('details', { class: 'ma-limits' }, el('summary', null, '사용 한도'));
  let panel = null;
  limits.addEventListener('toggle', () => {
    if (!limits.open) return;
    if (!panel) limits.append((panel = limitsPanel(ctx.api, `/api/ma/limits/${enc(a.id)}`)).el);
    panel.load();
  });
  const remove = confirmButton('삭제', '정말 삭제', () =>
    change(note, () => ctx.api.post(`/api/ma/accounts/${enc(a.id)}/remove`), `${a.alias} 계정을 목록에서 지웠습니다. 로그인 폴더는 남아 있습니다.`),
  'btn small danger');
  const name = a.alias || a.id;
  return el('div', { class: 'ma-row', dataset: { id: a.id } },
    el('div', { class: 'ma-row-head' },
      el('strong', { class: 'ma-name' }, name), el('code', { class: 'muted small' }, a.id),
      loginState(a), identity(a), el('span', { class: 'grow' }), note, remove),
    renameForm(a.id, a.alias || '', note),
    actions(a.id, name, activeAccount(list) === a.id, note),
    limits, mcpServers(a));
}

function addForm() {
  const input = el('input', { type: 'text', id: 'ma-new-alias', maxlength: '20', placeholder: '예: 회사 구독' });
  const send = el('button', { type: 'submit', class: 'btn', id: 'ma-add' }, '계정 추가');
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  const cmd = el('p', { class: 'muted small ma-cmd', hidden: true });
  const form = el('form', { class: 'ma-add-form', novalidate: true },
    el('label', { for: 'ma-new-alias', class: 'set-label' }, '새 계정 이름'),
    el('div', { class: 'pw-row' }, input, send), note, cmd);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    send.disabled = true;
    try {
      const r = await ctx.api.post('/api/ma/accounts', { alias: input.value });
      input.value = '';
      clear(cmd).append('로그인 창이 열리지 않으면 터미널에서 이 명령으로 로그인할 수 있습니다: ',
        el('code', { class: 'ma-login-cmd' }, r.login_cmd));
      cmd.hidden = false;
      await reload();
      flash(note, `${r.alias} 계정을 추가했습니다. 이제 로그인하세요.`, 'ok', 0);
    } catch (e) {
      flash(note, accountError(e), 'err', 0);
    } finally {
      send.disabled = false;
    }
  });
  return form;
}

async function load() {
  // The switch waits for the server's word: a failed read is no sign that the mode is off.
  let list;
  try {
    list = await ctx.api.get('/api/ma/accounts');
  } catch (e) {
    if (!(e.status === 404 && e.data && e.data.error === 'disabled')) {
      const m = accountError(e, '계정 목록을 불러오지 못했습니다');
      flash(box.note, m === e.message ? `계정 목록을 불러오지 못했습니다. ${m}` : m, 'err', 0);
      box.note.dataset.load = '1';
      return;
    }
    list = null;
  }
  forgetAccountList();
  if (box.note.dataset.load) {
    delete box.note.dataset.load;
    flash(box.note, '', 'ok', 0);
  }
  box.sw.disabled = false;
  box.sw.checked = !!list;
  box.body.hidden = !list;
  if (!list) return;
  clear(box.rows).append(mainRow(list), ...(list.accounts || []).map((a) => accountRow(a, list)));
}

export function build(c) {
  ctx = c;
  const sw = el('input', { type: 'checkbox', id: 'ma-switch', class: 'switch', disabled: true });
  box = {
    sw,
    note: el('span', { class: 'note', 'aria-live': 'polite' }),
    rows: el('div', { class: 'ma-rows', id: 'ma-rows' }),
    body: el('div', { class: 'ma-body', hidden: true }),
  };
  box.body.append(box.rows, addForm());
  sw.addEventListener('change', async () => {
    sw.disabled = true;
    try {
      const r = await ctx.api.post('/api/custom/multiaccount/toggle');
      flash(box.note, r.enabled ? '여러 계정을 켰습니다. 지금 로그인은 기본 계정으로 고정했습니다.' : '여러 계정을 껐습니다. 모든 실행이 기본 로그인을 씁니다.', 'ok');
      await reload();
    } catch (e) {
      sw.checked = !sw.checked;
      flash(box.note, e.data && e.data.error === 'not found'
        ? '여러 계정 기능(multiaccount)이 설치되어 있지 않습니다.' : e.message, 'err', 0);
    }
    sw.disabled = false;
  });
  const panel = el('div', { class: 'panel', id: 'accounts' },
    el('h2', { class: 'panel-title' }, '계정'),
    el('div', { class: 'ma-switch-row' }, sw, el('label', { for: 'ma-switch' }, '여러 claude 계정 쓰기'), box.note),
    el('p', { class: 'set-help muted' },
      '구독 계정 여러 개를 나란히 로그인해 두고 카드, 채팅, 세션 이어가기마다 고를 수 있습니다. 끄면 모든 실행이 이 컴퓨터의 기본 로그인을 씁니다.'),
    box.body);
  flash(box.note, '불러오는 중…', 'busy', 0);
  box.note.dataset.load = '1';
  load();
  return panel;
}

export function show() {
  if (box) load();
}
