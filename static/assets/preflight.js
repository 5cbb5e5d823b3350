// The claude tool on first start: installing it with the installer's live log, logging in
// (with a pasted code when the tool asks for one) and confirming the account. The login part
// also serves a card whose run found the login expired, and the Settings panel.
import { el, clear, flash, setText } from './util.js';

const PLAN = { max: 'Max', pro: 'Pro', team: 'Team', enterprise: 'Enterprise' };

function accountText(pf) {
  if (pf.method === 'api_key') return 'API 키(ANTHROPIC_API_KEY)로 로그인되어 있습니다.';
  const who = pf.email || '로그인된 계정';
  const plan = pf.plan ? ` · ${PLAN[pf.plan] || pf.plan} 플랜` : '';
  const org = pf.org ? ` · ${pf.org}` : '';
  return `${who}${plan}${org}`;
}

// The installer's output as it comes; "tick" lines only keep a running indicator alive.
export function installBox(api, { onDone } = {}) {
  const log = el('pre', { class: 'cli-log', id: 'pf-install-log', 'aria-live': 'polite', hidden: true });
  const status = el('p', { class: 'note', 'aria-live': 'polite' });
  const go = el('button', { type: 'button', class: 'btn primary', id: 'pf-install' }, '설치');
  let started = 0;
  let timer = null;
  const running = () => {
    clear(status).append(el('span', { class: 'spin', 'aria-hidden': 'true' }),
      ` 설치하는 중… (${Math.round((Date.now() - started) / 1000)}초)`);
    status.className = 'note busy cli-running';
  };
  go.addEventListener('click', async () => {
    go.disabled = true;
    clear(log).hidden = false;
    started = Date.now();
    running();
    timer = setInterval(running, 1000);
    let last = null;
    try {
      last = await api.stream('/api/claude-install', {}, (line) => {
        if (line.type === 'log') {
          log.append(line.line + '\n');
          log.scrollTop = log.scrollHeight;
        } else if (line.type === 'tick') {
          running();
        }
      });
    } catch (e) {
      last = { type: 'done', ok: false, error: e.message };
    } finally {
      clearInterval(timer);
    }
    if (last && last.type === 'done' && last.ok) {
      flash(status, 'claude 도구를 설치했습니다.', 'ok', 0);
      go.hidden = true;
      onDone?.();
    } else {
      // The server's reason is Korean already; a dropped connection says so in Korean too.
      const why = last && last.error ? `: ${String(last.error).replace(/\.\s*$/, '')}` : '';
      flash(status, `설치를 마치지 못했습니다${why}. 로그를 확인한 뒤 다시 시도하세요.`, 'err', 0);
      go.textContent = '다시 설치';
      go.disabled = false;
    }
  });
  return el('div', { class: 'cli-install' }, go, status, log);
}

// The browser sign-in: the address as a link when the browser did not open, a code field
// when the tool asks for one, and a re-check. `onAuthed(preflight)` once logged in;
// `autostart`: the sign-in starts at once (the user pressed 🔓 다시 로그인 already).
// `start` and `probe` replace the default login's start and check (another account's
// folder): probe answers the text of the signed-in account, or null while not signed in.
export function loginBox(api, { onAuthed, autostart = false, start: startLogin, probe } = {}) {
  const status = el('p', { class: 'note', 'aria-live': 'polite' });
  const start = el('button', { type: 'button', class: 'btn primary', id: 'pf-login' }, '로그인');
  const recheck = el('button', { type: 'button', class: 'btn', id: 'pf-recheck' }, '다시 확인');
  const link = el('p', { class: 'cli-url', hidden: true });
  const code = el('input', { type: 'text', id: 'pf-code', name: 'code', autocomplete: 'off', spellcheck: 'false',
    placeholder: '브라우저에 표시된 코드' });
  const send = el('button', { type: 'submit', class: 'btn', id: 'pf-code-send' }, '코드 보내기');
  const codeNote = el('p', { class: 'note', 'aria-live': 'polite' });
  const codeForm = el('form', { class: 'cli-code', hidden: true, novalidate: true },
    el('label', { for: 'pf-code', class: 'set-label' }, '브라우저에서 로그인한 뒤 보이는 코드를 붙여 넣으세요.'),
    el('div', { class: 'pw-row' }, code, send), codeNote);
  let polling = null;
  let done = false;

  const stop = () => { clearTimeout(polling); polling = null; };
  async function check(quiet) {
    try {
      const pf = probe ? null : await api.get('/api/preflight');
      const who = probe ? await probe() : pf.authed ? accountText(pf) : null;
      if (who != null) {
        done = true;
        stop();
        flash(status, '로그인되었습니다: ' + who, 'ok', 0);
        start.hidden = true;
        codeForm.hidden = true;
        onAuthed?.(pf);
        return true;
      }
      if (!quiet) flash(status, '아직 로그인되지 않았습니다. 브라우저에서 로그인을 마쳤는지 확인하세요.', 'err', 0);
    } catch (e) {
      if (!quiet) flash(status, e.message, 'err', 0);
    }
    return false;
  }
  async function poll() {
    polling = null;
    if (done || !box.isConnected) return;
    let s = null;
    try {
      s = await api.get('/api/login-url');
      if (s.url) {
        clear(link).append('브라우저가 열리지 않았다면 ',
          el('a', { href: s.url, target: '_blank', rel: 'noopener', id: 'pf-url' }, '이 주소에서 로그인'), '하세요.');
        link.hidden = false;
      }
      if (s.needs_code && codeForm.hidden) {
        codeForm.hidden = false;
        code.focus();
      }
    } catch { /* the next look tries again */ }
    if (await check(true)) return;
    if (s && s.running === false) {
      // The tool ended (a wrong code, a cancelled sign-in) and left no login behind.
      codeForm.hidden = true;
      setText(codeNote, '');
      flash(status, '로그인이 완료되지 않은 채 끝났습니다. 코드가 맞는지 확인하고 로그인 다시 시작을 누르세요.', 'err', 0);
      return;
    }
    polling = setTimeout(poll, 1500);
  }
  start.addEventListener('click', async () => {
    start.disabled = true;
    flash(status, '로그인을 시작하는 중…', 'busy', 0);
    try {
      await (startLogin ? startLogin() : api.post('/api/claude-login'));
      flash(status, '브라우저에서 Claude 계정으로 로그인하세요. 끝나면 자동으로 확인합니다.', 'busy', 0);
      stop();
      poll();
    } catch (e) {
      // ok:false carries the tool's own start failure, which is no sentence for the page.
      const m = e.data && e.data.ok === false ? 'claude 도구로 로그인을 시작하지 못했습니다. 도구가 설치되어 있는지 확인하세요.' : e.message;
      flash(status, m, 'err', 0);
    } finally {
      start.disabled = false;
      start.textContent = '로그인 다시 시작';
    }
  });
  codeForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const v = code.value.trim();
    if (!v) { flash(codeNote, '코드를 입력하세요.', 'err', 0); code.focus(); return; }
    send.disabled = true;
    try {
      await api.post('/api/claude-login-code', { code: v });
      code.value = '';
      flash(codeNote, '코드를 보냈습니다. 로그인을 확인하는 중…', 'busy', 0);
    } catch (e) {
      const err = e.data && e.data.ok === false ? e.data.error : null;
      const m = err === 'no active login' ? '진행 중인 로그인이 없습니다. 로그인을 다시 시작하세요.'
        : err ? '로그인 과정이 코드를 받지 못했습니다. 로그인을 다시 시작하세요.' : e.message;
      flash(codeNote, m, 'err', 0);  // the code stays in the field
    } finally {
      send.disabled = false;
    }
  });
  recheck.addEventListener('click', () => check(false));
  const box = el('div', { class: 'cli-login' }, el('div', { class: 'btn-row' }, start, recheck), status, link, codeForm);
  if (autostart) setTimeout(() => start.click(), 0);
  return box;
}

// "🔓 다시 로그인" of a card whose run found the login expired; "다시 시도" once logged in.
export function reloginButton(api, retry) {
  return el('button', {
    type: 'button', class: 'btn d-relogin', onclick: () => {
      const again = el('button', { type: 'button', class: 'btn primary', id: 'pf-retry', hidden: true }, '다시 시도');
      let modal = null;
      again.addEventListener('click', () => { modal?.close(); retry(); });
      const body = el('div', { class: 'cli-relogin' },
        el('p', { class: 'muted' }, 'claude 도구의 로그인이 만료되었습니다. 다시 로그인한 뒤 카드를 다시 시도하세요.'),
        loginBox(api, { autostart: true, onAuthed: () => { again.hidden = false; again.focus(); } }),
        el('div', { class: 'btn-row' }, again));
      modal = window.openModal('🔓 다시 로그인', body);
    },
  }, '🔓 다시 로그인');
}

// The first-start screen over the page until the tool is installed and logged in.
function screen(ctx, pf) {
  const { api } = ctx;
  const steps = el('div', { class: 'pf-steps' });
  const later = el('button', { type: 'button', class: 'btn ghost', id: 'pf-later' }, '나중에 하기');
  const box = el('div', { class: 'pf-box', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'pf-title' },
    el('h1', { id: 'pf-title', class: 'pf-title' }, 'claude 도구 준비'),
    steps, el('div', { class: 'btn-row pf-foot' }, later));
  const back = el('div', { class: 'pf-screen', id: 'preflight' }, box);
  const close = () => back.remove();
  later.addEventListener('click', close);

  function confirmStep(p) {
    const go = el('button', { type: 'button', class: 'btn primary', id: 'pf-continue' }, '계속');
    const note = el('p', { class: 'note', 'aria-live': 'polite' });
    go.addEventListener('click', async () => {
      go.disabled = true;
      try {
        await api.post('/api/account/confirm');
        close();
        ctx.refreshConfig().catch(() => {});
      } catch (e) {
        flash(note, e.message, 'err', 0);
        go.disabled = false;
      }
    });
    clear(steps).append(el('section', { class: 'pf-step', dataset: { step: 'ready' } },
      el('h2', null, '준비되었습니다'),
      el('p', { class: 'pf-account' }, accountText(p)),
      el('p', { class: 'muted' }, '이 계정으로 카드를 실행합니다. 다른 계정을 쓰려면 Settings에서 다시 로그인하세요.'),
      el('div', { class: 'btn-row' }, go), note));
    go.focus();
  }
  function loginStep() {
    clear(steps).append(el('section', { class: 'pf-step', dataset: { step: 'login' } },
      el('h2', null, 'claude 로그인'),
      el('p', { class: 'muted' }, 'claude 도구가 설치되어 있지만 로그인되어 있지 않습니다. Claude 구독 계정으로 로그인하세요.'),
      loginBox(api, { onAuthed: (p) => setTimeout(() => confirmStep(p), 600) })));
  }
  async function next() {
    let p;
    try { p = await api.get('/api/preflight'); } catch { return; }
    if (!p.installed) return;
    if (p.authed) confirmStep(p);
    else loginStep();
  }
  function installStep() {
    clear(steps).append(el('section', { class: 'pf-step', dataset: { step: 'install' } },
      el('h2', null, 'claude 도구 설치'),
      el('p', null, 'Quillory는 카드를 Anthropic의 claude 명령줄 도구(Claude Code)로 실행하는데, 이 컴퓨터에서 찾지 못했습니다.'),
      el('p', { class: 'muted' }, '설치를 누르면 공식 설치 스크립트를 내려받아 실행하고, 진행 과정을 아래에 보여 줍니다.'),
      installBox(api, { onDone: () => setTimeout(next, 800) })));
  }
  if (!pf.installed) installStep();
  else if (!pf.authed) loginStep();
  else confirmStep(pf);
  document.body.appendChild(back);
  return back;
}

// Runs once the first configuration is known: a page of a confirmed account, or one whose
// tool is installed and logged in already, shows nothing (the latter is confirmed at once).
export async function checkFirstStart(ctx) {
  const cfg = window.CFG || {};
  if (cfg.acct_confirmed) return;
  let pf;
  try { pf = await ctx.api.get('/api/preflight'); } catch { return; }
  if (pf.installed && pf.authed) {
    ctx.api.post('/api/account/confirm').catch(() => {});
    return;
  }
  screen(ctx, pf);
}

