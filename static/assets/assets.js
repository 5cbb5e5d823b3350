// Assets: what the user's work can reach. The section is a list of parts; 연결 자산 holds the
// vault's keys and the MCP servers of the CLI (stored values come only to the local user, as the
// server decides, and only when "보기" asks for one); 작업 폴더 자산 the folder's knowledge by tier.
import { el, clear, flash, setText, confirmButton, fmtTime, fmtSize } from './util.js';
import { renderMarkdown } from './md.js';
import { openArtifact } from './artifacts.js';

let ctx = null;
const parts = [];

// ---- 연결 자산 -------------------------------------------------------------------------

const SRC_WORD = { manual: '직접 입력', chat: '카드에서 저장', env: '환경 변수', file: '.secrets 파일' };
const SCOPE_WORD = { user: '사용자 전체', local: '이 작업 폴더 (로컬)', project: '프로젝트 (.mcp.json)' };

function connectedPart() {
  const S = { data: null, sig: '' };
  const note = el('p', { class: 'note', 'aria-live': 'polite' });
  const keysBox = el('div', { class: 'asset-list', id: 'vault-keys' });
  const mcpBox = el('div', { class: 'asset-list', id: 'mcp-servers' });
  const addBox = el('div', { class: 'asset-add' });
  const importBox = el('div', { class: 'asset-import', hidden: true });

  async function refresh() {
    try {
      const data = await ctx.api.get('/api/connected');
      const sig = JSON.stringify(data);
      if (sig === S.sig) return;
      S.sig = sig;
      S.data = data;
      draw();
    } catch (e) {
      flash(note, e.message, 'err', 0);
    }
  }

  // `failText` names what failed when the server's reason is the CLI's or the system's own
  // (English) text, which then follows it.
  async function run(fn, okText, failText) {
    flash(note, '처리 중…', 'busy', 0);
    try {
      const r = await fn();
      flash(note, typeof okText === 'function' ? okText(r) : okText, 'ok', 5000);
      await refresh();
      return true;
    } catch (e) {
      flash(note, failText ? ctx.api.failedWith(e, failText) : e.message, 'err', 0);
      return false;
    }
  }

  function keyRow(k, reveal) {
    const value = el('code', { class: 'asset-value' }, k.masked);
    const buttons = el('div', { class: 'btn-row' });
    if (reveal && k.value) {
      const show = el('button', { type: 'button', class: 'btn small ghost key-show', 'aria-pressed': 'false' }, '보기');
      show.addEventListener('click', () => {
        const on = show.getAttribute('aria-pressed') !== 'true';
        show.setAttribute('aria-pressed', String(on));
        show.textContent = on ? '가리기' : '보기';
        value.textContent = on ? k.value : k.masked;
      });
      buttons.append(show);
    }
    buttons.append(confirmButton('삭제', '한 번 더 누르면 삭제', () => run(
      () => ctx.api.post(`/api/connected/key/${encodeURIComponent(k.id)}/delete`), `${k.name} 키를 지웠습니다.`), 'btn small danger'));
    return el('div', { class: 'asset-row key-row', dataset: { id: k.id } },
      el('div', { class: 'asset-main' },
        el('strong', { class: 'asset-name' }, k.name),
        el('span', { class: 'muted small' }, [k.provider || '제공자 미상', SRC_WORD[k.src] || k.src || '', k.kind === 'file' ? '파일' : '']
          .filter(Boolean).join(' · ')),
        value,
        k.added_at ? el('span', { class: 'muted small' }, fmtTime(k.added_at)) : null),
      buttons);
  }

  function mcpRow(m) {
    const tokenForm = el('form', { class: 'pw-row token-form', hidden: true, novalidate: true },
      el('input', { type: 'password', class: 'token-input', autocomplete: 'off', 'aria-label': `${m.name} 토큰`, placeholder: '액세스 토큰' }),
      el('button', { type: 'submit', class: 'btn small primary' }, '저장'));
    tokenForm.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const input = tokenForm.querySelector('input');
      const token = input.value.trim();
      if (!token) { flash(note, '토큰을 입력하세요.', 'err', 0); input.focus(); return; }
      if (await run(() => ctx.api.post('/api/connected/mcp/auth', { name: m.name, scope: m.scope, token }),
        `${m.name}에 토큰을 설정했습니다. 다음 실행부터 쓰입니다.`, `${m.name}의 토큰을 저장하지 못했습니다`)) input.value = '';
    });
    const setToken = el('button', { type: 'button', class: 'btn small mcp-token' }, '토큰 설정');
    setToken.addEventListener('click', () => {
      tokenForm.hidden = !tokenForm.hidden;
      if (!tokenForm.hidden) tokenForm.querySelector('input').focus();
    });
    const remove = confirmButton('삭제', '한 번 더 누르면 삭제', () => run(
      () => ctx.api.post(`/api/connected/mcp/${encodeURIComponent(m.name)}/delete`, { scope: m.scope }),
      `${m.name} MCP 서버를 지웠습니다.`, `${m.name} MCP 서버를 지우지 못했습니다`), 'btn small danger');
    return el('div', { class: 'asset-row mcp-row', dataset: { name: m.name } },
      el('div', { class: 'asset-main' },
        el('strong', { class: 'asset-name' }, m.name),
        el('span', { class: 'muted small' }, `${SCOPE_WORD[m.scope] || m.scope} · ${m.transport}`),
        m.has_cred ? el('code', { class: 'asset-value' }, m.masked) : el('span', { class: 'muted small' }, '토큰 없음')),
      el('div', { class: 'btn-row' }, setToken, remove),
      tokenForm);
  }

  function drawAdd(reveal) {
    clear(addBox);
    if (!reveal) {
      addBox.append(el('p', { class: 'muted small' }, '키 추가와 키 값 보기는 이 컴퓨터에서만 할 수 있습니다.'));
      return;
    }
    const name = el('input', { type: 'text', id: 'key-name', autocomplete: 'off', placeholder: '이름 (예: GEMINI_API_KEY)', 'aria-label': '키 이름' });
    const provider = el('input', { type: 'text', id: 'key-provider', autocomplete: 'off', placeholder: '제공자 (선택)', 'aria-label': '제공자' });
    const value = el('input', { type: 'password', id: 'key-value', autocomplete: 'off', placeholder: '키 값', 'aria-label': '키 값' });
    const form = el('form', { class: 'key-form', novalidate: true }, name, provider, value,
      el('button', { type: 'submit', class: 'btn primary', id: 'key-add' }, '키 추가'));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      if (!name.value.trim() || !value.value.trim()) { flash(note, '이름과 키 값이 필요합니다.', 'err', 0); return; }
      const body = { name: name.value, provider: provider.value, value: value.value };
      // What was typed stays in the fields until the server has it.
      if (await run(() => ctx.api.post('/api/connected/key', body), `${body.name.trim()} 키를 금고에 저장했습니다.`)) {
        name.value = provider.value = value.value = '';
      }
    });
    addBox.append(form);
  }

  // "가져오기" shows what an import would find first; a second button takes it in.
  async function showImport() {
    importBox.hidden = false;
    clear(importBox).append(el('p', { class: 'muted' }, '환경 변수와 .secrets 폴더를 살펴보는 중…'));
    try {
      const found = await ctx.api.get('/api/connected/scan');
      clear(importBox);
      const fresh = found.filter((f) => !f.held);
      if (!found.length) {
        importBox.append(el('p', { class: 'muted' }, '가져올 키 후보를 찾지 못했습니다.'));
        return;
      }
      importBox.append(el('ul', { class: 'approval-list import-list' }, found.map((f) => el('li', null,
        el('code', null, f.name), ' ', el('span', { class: 'muted small' },
          `${SRC_WORD[f.src] || f.src} · ${f.kind === 'file' ? '파일' : f.masked}${f.held ? ' · 이미 있음' : ''}`)))));
      const go = el('button', { type: 'button', class: 'btn primary', id: 'import-run', disabled: !fresh.length },
        fresh.length ? `${fresh.length}개 가져오기` : '새로 가져올 것이 없습니다');
      go.addEventListener('click', async () => {
        if (await run(() => ctx.api.post('/api/connected/import'), (r) => `${r.count}개를 금고로 가져왔습니다.`)) importBox.hidden = true;
      });
      const cancel = el('button', { type: 'button', class: 'btn ghost' }, '닫기');
      cancel.addEventListener('click', () => { importBox.hidden = true; });
      importBox.append(el('div', { class: 'btn-row' }, go, cancel));
    } catch (e) {
      clear(importBox).append(el('p', { class: 'note err' }, e.message));
    }
  }

  function draw() {
    const d = S.data || { keys: [], mcp: [], reveal: false };
    clear(keysBox);
    if (!d.keys.length) keysBox.append(el('p', { class: 'muted' }, '금고에 저장된 키가 없습니다.'));
    for (const k of d.keys) keysBox.append(keyRow(k, d.reveal));
    clear(mcpBox);
    if (!d.mcp.length) mcpBox.append(el('p', { class: 'muted' }, '설정된 MCP 서버가 없습니다. 카드에서 claude mcp add로 추가하면 여기에 보입니다.'));
    for (const m of d.mcp) mcpBox.append(mcpRow(m));
    drawAdd(d.reveal);
  }

  const importBtn = el('button', { type: 'button', class: 'btn', id: 'import-scan' }, '가져오기');
  importBtn.addEventListener('click', showImport);
  const root = el('section', { class: 'panel asset-part', id: 'assets-connected', 'aria-labelledby': 'assets-connected-title' },
    el('h2', { class: 'panel-title', id: 'assets-connected-title' }, '연결 자산'),
    el('p', { class: 'muted small' }, '작업이 쓸 수 있는 외부 서비스입니다. 카드가 알려 준 API 키는 승인한 뒤에만 금고에 저장됩니다.'),
    note,
    el('h3', { class: 'asset-head' }, 'API 키 금고'),
    keysBox, addBox,
    el('div', { class: 'btn-row' }, importBtn), importBox,
    el('h3', { class: 'asset-head' }, 'MCP 서버'),
    mcpBox);
  return { root, refresh };
}

// ---- 작업 폴더 자산: the working folder's knowledge by tier -------------------------------

// A report opens in the artifact viewer, by its path relative to the working folder.
function openReport(item) {
  const wd = String((window.CFG || {}).workdir || '').replace(/\/+$/, '');
  const rel = item.path.startsWith(wd + '/') ? item.path.slice(wd.length + 1) : item.name;
  const ext = (item.path.match(/\.[^./]+$/) || [''])[0].toLowerCase();
  return openArtifact(ctx.api, { path: item.path, rel, name: item.name, ext, type: ext === '.html' ? 'html' : 'text' });
}

// Any other asset as its text: Markdown rendered safely, scripts as they are.
async function openAsset(item) {
  const content = el('div', { class: 'asset-content' }, el('p', { class: 'muted' }, '불러오는 중…'));
  window.openModal(item.name, el('div', { class: 'asset-viewer' }, el('code', { class: 'wd-where' }, item.path), content), { wide: true });
  try {
    const r = await ctx.api.get('/api/asset?path=' + encodeURIComponent(item.path));
    const md = /\.md$/i.test(item.path) || !/\.[^./]+$/.test(item.path.split('/').pop());
    clear(content).append(md ? renderMarkdown(r.content || '') : el('pre', null, r.content || ''));
  } catch (e) {
    const text = e.status === 404 ? '이 자산을 읽을 수 없습니다. 작업 폴더나 전역 스킬 폴더 밖에 있거나 파일이 없습니다.' : e.message;
    clear(content).append(el('p', { class: 'note err' }, text));
  }
}

function tiersPart() {
  const S = { tier: 'global', sig: '' };
  const note = el('p', { class: 'note', 'aria-live': 'polite' });
  const where = el('code', { class: 'wd-where' });
  const tabs = el('div', { class: 'asset-tabs', role: 'tablist', 'aria-label': '자산 범위' });
  const cats = el('div', { class: 'tier-cats', role: 'tabpanel', id: 'tier-panel' },
    el('p', { class: 'muted tier-loading' }, '불러오는 중…'));

  function itemRow(cat, item) {
    const open = el('button', { type: 'button', class: 'asset-open', title: item.path }, item.name);
    open.addEventListener('click', () => (cat === '리포트' ? openReport(item) : openAsset(item)));
    return el('div', { class: 'asset-row tier-item', dataset: { path: item.path } },
      el('div', { class: 'asset-main' }, open,
        item.desc ? el('span', { class: 'muted small asset-desc' }, item.desc) : null),
      el('span', { class: 'muted small' }, fmtSize(item.size)));
  }

  function draw(d) {
    clear(tabs);
    for (const t of d.tiers) {
      const tab = el('button', { type: 'button', role: 'tab', class: 'asset-tab', 'aria-selected': String(t.id === d.tier),
        'aria-controls': 'tier-panel', dataset: { tier: t.id } }, t.label);
      tab.addEventListener('click', () => { S.tier = t.id; refresh(); });
      tabs.append(tab);
    }
    clear(cats);
    for (const c of d.cats) {
      const list = el('div', { class: 'asset-list' });
      if (!c.items.length) list.append(el('p', { class: 'muted small' }, '없음'));
      for (const it of c.items) list.append(itemRow(c.cat, it));
      cats.append(el('section', { class: 'tier-cat', dataset: { cat: c.cat } },
        el('h3', { class: 'asset-head' }, c.cat, ' ', el('span', { class: 'muted small' }, String(c.items.length))), list));
    }
  }

  async function refresh() {
    setText(where, (window.CFG || {}).workdir || '');
    try {
      const d = await ctx.api.get('/api/assets?tier=' + encodeURIComponent(S.tier));
      S.tier = d.tier;
      const sig = JSON.stringify(d);
      if (sig === S.sig) return;
      S.sig = sig;
      draw(d);
    } catch (e) {
      flash(note, e.message, 'err', 0);
    }
  }

  const openDir = el('button', { type: 'button', class: 'btn', id: 'open-workdir' }, '폴더 열기');
  openDir.addEventListener('click', async () => {
    try {
      await ctx.api.post('/api/open-workdir');
      flash(note, '작업 폴더를 파일 관리자에서 열었습니다.');
    } catch (e) {
      flash(note, e.data && e.data.ok === false ? '파일 관리자를 열지 못했습니다. 이 컴퓨터에 파일 관리자를 열 프로그램이 없을 수 있습니다.' : e.message, 'err', 0);
    }
  });
  const change = el('button', { type: 'button', class: 'btn ghost', id: 'change-workdir' }, '폴더 바꾸기');
  change.addEventListener('click', () => import('./workdir.js').then((m) => m.openChooser(ctx)));
  const root = el('section', { class: 'panel asset-part', id: 'assets-tiers', 'aria-labelledby': 'assets-tiers-title' },
    el('h2', { class: 'panel-title', id: 'assets-tiers-title' }, '작업 폴더 자산'),
    el('p', { class: 'muted small' }, '카드가 기대는 지식입니다: 작업 폴더와 projects/ 안의 각 프로젝트별 CLAUDE.md, 에이전트, 리포트, 메모리, 워크플로우, 도구, 지식, 스킬.'),
    el('div', { class: 'btn-row' }, where, openDir, change),
    note, tabs, cats);
  return { root, refresh };
}

// ---- the section ----------------------------------------------------------------------

// Parts in their order; later parts join this list.
const PARTS = [connectedPart, tiersPart];

export function mount(container, c) {
  ctx = c;
  container.append(el('h1', { class: 'section-title' }, 'Assets'));
  for (const make of PARTS) {
    const p = make();
    parts.push(p);
    container.append(p.root);
  }
}

export function show() {
  for (const p of parts) p.refresh();
}
