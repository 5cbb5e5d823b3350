// Settings panel of the claude tool: its account, the installed and newest version with
// 업데이트, and the model families with 모델 새로고침.
import { el, clear, flash, setText } from './util.js';
import { loginBox } from './preflight.js';

let ctx;
const ui = {};
let checked = false;

function markNav(on) {
  const nav = document.querySelector('#nav .nav-item[data-section="settings"]');
  if (!nav) return;
  let dot = nav.querySelector('.cli-dot');
  if (on && !dot) nav.append(dot = el('span', { class: 'cli-dot', title: '새 버전이나 새 모델이 있습니다' }));
  if (!on && dot) dot.remove();
}

function fillCheck(r) {
  const cli = r.cli || {};
  setText(ui.installed, cli.installed || '—');
  setText(ui.latest, cli.latest || '알 수 없음');
  ui.updBadge.hidden = !cli.has_update;
  const fresh = (r.models && r.models.new) || [];
  clear(ui.newModels);
  if (fresh.length) ui.newModels.append('새 모델: ', fresh.join(', '), ' — 모델 새로고침을 누르면 고를 수 있습니다.');
  ui.newModels.hidden = !fresh.length;
  ui.modelBadge.hidden = !fresh.length;
  ui.badge.hidden = !r.has;
  markNav(!!r.has);
}

async function check() {
  try {
    fillCheck(await ctx.api.get('/api/update/check'));
    checked = true;
  } catch (e) {
    flash(ui.updNote, e.message, 'err', 0);
  }
}

async function account() {
  clear(ui.account);
  try {
    const pf = await ctx.api.get('/api/preflight');
    if (!pf.installed) ui.account.append(el('span', { class: 'pill off' }, '설치 안 됨'), ' claude 도구를 찾지 못했습니다.');
    else if (!pf.authed) ui.account.append(el('span', { class: 'pill warn' }, '로그인 필요'), ' 로그인되어 있지 않습니다.');
    else ui.account.append(el('span', { class: 'pill ok' }, '로그인됨'), ' ',
      pf.method === 'api_key' ? 'API 키' : [pf.email || '구독 계정', pf.plan ? ` (${pf.plan})` : ''].join(''));
  } catch (e) {
    ui.account.append(el('span', { class: 'note err' }, e.message));
  }
}

function buildUpdate() {
  ui.installed = el('dd', { id: 'cli-installed' }, '—');
  ui.latest = el('dd', { id: 'cli-latest' }, '—');
  ui.updBadge = el('span', { class: 'pill warn', id: 'cli-update-badge', hidden: true }, '새 버전');
  ui.updNote = el('p', { class: 'note', 'aria-live': 'polite' });
  ui.output = el('pre', { class: 'cli-log', id: 'cli-update-output', hidden: true });
  const run = el('button', { type: 'button', class: 'btn', id: 'cli-update' }, '업데이트');
  run.addEventListener('click', async () => {
    run.disabled = true;
    flash(ui.updNote, '업데이트하는 중… (몇 분 걸릴 수 있습니다)', 'busy', 0);
    try {
      const r = await ctx.api.post('/api/update/cli', {}, { raw: true });
      ui.output.hidden = !r.output;
      ui.output.textContent = r.output || '';
      if (r.ok) flash(ui.updNote, `업데이트를 마쳤습니다. 지금 버전: ${r.version || '알 수 없음'}`, 'ok', 0);
      else if (r.error === 'claude_not_found') flash(ui.updNote, 'claude 도구가 설치되어 있지 않습니다.', 'err', 0);
      else if (r.error === 'timeout') flash(ui.updNote, '업데이트가 5분 안에 끝나지 않아 멈췄습니다.', 'err', 0);
      // Any other error is the system's own words (the updater could not be started).
      else if (r.error) flash(ui.updNote, `업데이트하지 못했습니다: ${r.error}`, 'err', 0);
      else if (r.output) flash(ui.updNote, '업데이트하지 못했습니다. 아래 출력을 확인하세요.', 'err', 0);
      else flash(ui.updNote, '업데이트하지 못했습니다. claude update가 아무것도 출력하지 않고 실패했습니다.', 'err', 0);
      await check();
      ctx.refreshConfig().catch(() => {});
    } catch (e) {
      flash(ui.updNote, e.message, 'err', 0);
    } finally {
      run.disabled = false;
    }
  });
  return el('div', { class: 'cli-part' },
    el('dl', { class: 'facts' }, el('dt', null, '설치된 버전'), ui.installed, el('dt', null, '최신 버전'), ui.latest),
    el('div', { class: 'btn-row' }, run, ui.updBadge), ui.updNote, ui.output);
}

const MODELS_ERRORS = {
  no_credentials: '로그인이 필요합니다. claude 도구에 Claude 구독 계정으로 로그인하세요.',
  token_expired: '로그인이 만료되었습니다. 🔓 다시 로그인을 누르세요.',
  fetch_failed: '모델 목록을 가져오지 못했습니다. 네트워크 연결을 확인하세요.',
  http_429: '모델 서버에 요청이 많습니다. 잠시 후 다시 시도하세요.',
};

function modelsError(code) {
  const c = String(code || '');
  const m = /^http_(\d+)$/.exec(c);
  return MODELS_ERRORS[c] || (m ? `모델 서버가 오류로 답했습니다 (${m[1]}).` : '모델 목록을 가져오지 못했습니다.');
}

function buildModels() {
  ui.families = el('div', { class: 'cli-families', id: 'cli-families' });
  ui.newModels = el('p', { class: 'muted small', id: 'cli-new-models', hidden: true });
  ui.modelBadge = el('span', { class: 'pill warn', id: 'cli-model-badge', hidden: true }, '새 모델');
  ui.modelNote = el('p', { class: 'note', 'aria-live': 'polite', id: 'cli-models-note' });
  const refresh = el('button', { type: 'button', class: 'btn', id: 'cli-models-refresh' }, '모델 새로고침');
  refresh.addEventListener('click', async () => {
    refresh.disabled = true;
    flash(ui.modelNote, '모델 목록을 가져오는 중…', 'busy', 0);
    try {
      const r = await ctx.api.post('/api/models/refresh', {}, { raw: true });
      if (!r.ok) {
        flash(ui.modelNote, modelsError(r.error), 'err', 0);
        return;
      }
      const fresh = r.new || [];
      flash(ui.modelNote, fresh.length ? `새로 찾은 모델: ${fresh.join(', ')}` : '새 모델이 없습니다.', 'ok', 0);
      clear(ui.newModels).hidden = true;
      ui.modelBadge.hidden = true;
      await ctx.refreshConfig().catch(() => {});
      if (checked) check();
    } catch (e) {
      flash(ui.modelNote, e.message, 'err', 0);
    } finally {
      refresh.disabled = false;
    }
  });
  return el('div', { class: 'cli-part' },
    el('div', { class: 'set-label' }, '모델 계열'), ui.families, ui.newModels,
    el('div', { class: 'btn-row' }, refresh, ui.modelBadge), ui.modelNote);
}

function buildAccount() {
  ui.account = el('p', { class: 'cli-account', id: 'cli-account' });
  const relogin = el('button', { type: 'button', class: 'btn', id: 'cli-relogin' }, '🔓 다시 로그인');
  const logout = el('button', { type: 'button', class: 'btn ghost', id: 'cli-logout' }, '로그아웃');
  const note = el('p', { class: 'note', 'aria-live': 'polite' });
  relogin.addEventListener('click', () => {
    window.openModal('🔓 다시 로그인', loginBox(ctx.api, { autostart: true, onAuthed: () => account() }));
  });
  logout.addEventListener('click', async () => {
    logout.disabled = true;
    try {
      await ctx.api.post('/api/claude-logout');
      flash(note, '로그아웃했습니다.', 'ok');
      account();
    } catch (e) {
      flash(note, e.message, 'err', 0);
    } finally {
      logout.disabled = false;
    }
  });
  return el('div', { class: 'cli-part' }, ui.account, el('div', { class: 'btn-row' }, relogin, logout), note);
}

export function build(c) {
  ctx = c;
  ui.badge = el('span', { class: 'pill warn', id: 'cli-badge', hidden: true }, '업데이트 있음');
  // Built when Settings opens for the first time, which is a showing too.
  setTimeout(show, 0);
  return el('div', { class: 'panel', id: 'cli-panel' },
    el('h2', { class: 'panel-title' }, 'claude 도구 ', ui.badge),
    buildAccount(), buildUpdate(), buildModels());
}

export function fill(cfg) {
  if (!ui.families) return;
  clear(ui.families);
  for (const m of cfg.models || []) ui.families.append(el('span', { class: 'pill' }, m));
  if (!checked && cfg.cli_version) setText(ui.installed, cfg.cli_version);
}

export function show() {
  account();
  check();
}
