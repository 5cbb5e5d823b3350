// Settings: the global run settings and 원격 접속 (the access password).
import { el, clear, flash, options, poller, PERM_LABELS, EFFORTS, EFFORT_LABELS } from './util.js';

const TIMEOUTS = [0, 300, 600, 900, 1800, 3600, 7200, 10800, 21600];
const CONCURRENCY = [0, 1, 2, 3, 4, 5, 6, 8, 10];
const LANGS = [
  ['ko', '한국어'], ['en', 'English'], ['ja', '日本語'], ['zh', '中文'], ['es', 'Español'],
  ['pt', 'Português'], ['fr', 'Français'], ['de', 'Deutsch'], ['hi', 'हिन्दी'], ['vi', 'Tiếng Việt'],
];
const MIN_PW_LEN = 10;

function timeoutLabel(sec) {
  if (!sec) return '무제한';
  if (sec % 3600 === 0) return `${sec / 3600}시간`;
  if (sec % 60 === 0) return `${sec / 60}분`;
  return `${sec}초`;
}

let ctx;
let root;
const controls = {};

function row(id, label, control, help) {
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  const r = el('div', { class: 'set-row' },
    el('label', { class: 'set-label', for: id }, label),
    el('div', { class: 'set-control' }, control, note),
    help ? el('p', { class: 'set-help muted' }, help) : null);
  return { r, note };
}

// A setting saved as soon as it changes; on failure the choice stays visible with
// the reason, and the next change tries again.
function bindSave(control, note, send) {
  let chain = Promise.resolve();
  control.addEventListener('change', () => {
    // Changes are sent one after another, so the last choice is the one that stays.
    chain = chain.then(async () => {
      flash(note, '저장 중…', 'busy', 0);
      try {
        await send();
        flash(note, '저장됨', 'ok');
        await ctx.refreshConfig().catch(() => {});
      } catch (e) {
        flash(note, e.message, 'err', 0);
      }
    });
  });
}

function buildRun() {
  const { api } = ctx;
  const box = el('div', { class: 'panel' }, el('h2', { class: 'panel-title' }, '실행 설정'));

  const model = el('select', { id: 'set-model', name: 'model' });
  const m = row('set-model', '기본 모델', model, '새 카드가 따로 고르지 않으면 이 모델로 실행합니다.');
  bindSave(model, m.note, () => api.post('/api/model', { model: model.value }));

  const effort = el('select', { id: 'set-effort', name: 'effort' });
  const e = row('set-effort', '추론 강도', effort, '높을수록 더 오래 생각하고 비용이 늘어납니다.');
  bindSave(effort, e.note, () => api.post('/api/effort', { effort: effort.value }));

  const timeout = el('select', { id: 'set-timeout', name: 'timeout' });
  const t = row('set-timeout', '시간 제한', timeout,
    '한 번의 실행이 이 시간 안에 끝나지 않으면 멈추고 Error로 옮깁니다. 목표 모드 카드는 제한을 받지 않습니다.');
  bindSave(timeout, t.note, () => api.post('/api/timeout', { timeout: Number(timeout.value) }));

  const conc = el('select', { id: 'set-concurrency', name: 'concurrency' });
  const c = row('set-concurrency', '동시 실행', conc, '동시에 실행할 카드 수입니다.');
  bindSave(conc, c.note, () => api.post('/api/concurrency', { n: Number(conc.value) }));

  const perm = el('select', { id: 'set-permmode', name: 'permmode' });
  const p = row('set-permmode', '권한 모드', perm, '카드가 따로 정하지 않으면 이 권한으로 도구를 씁니다.');
  bindSave(perm, p.note, () => api.post('/api/permmode', { mode: perm.value }));

  const selfdev = el('input', { type: 'checkbox', id: 'set-selfdev', name: 'selfdev', class: 'switch' });
  const s = row('set-selfdev', '자기 개발 모드', selfdev,
    '켜면 카드가 콘솔 자체의 코드 폴더도 고칠 수 있습니다.');
  bindSave(selfdev, s.note, () => api.post('/api/selfdev', { on: selfdev.checked }));

  const lang = el('select', { id: 'set-language', name: 'language' });
  const l = row('set-language', '언어', lang, '화면 언어로 저장됩니다. (지금은 한국어 화면만 있습니다.)');
  bindSave(lang, l.note, () => api.post('/api/language', { lang: lang.value }));

  Object.assign(controls, { model, effort, timeout, conc, perm, selfdev, lang });
  box.append(m.r, e.r, t.r, c.r, p.r, s.r, l.r);
  return box;
}

function fillRun(cfg) {
  const active = document.activeElement;
  const keep = (n) => n === active;  // never pull a control out from under the user
  if (!keep(controls.model)) options(controls.model, (cfg.models || []).map((x) => [x, x]), cfg.model);
  if (!keep(controls.effort)) options(controls.effort, EFFORTS.map((x) => [x, `${EFFORT_LABELS[x]} (${x})`]), cfg.effort);
  if (!keep(controls.timeout)) {
    const list = TIMEOUTS.includes(cfg.timeout) ? TIMEOUTS : [...TIMEOUTS, cfg.timeout].sort((a, b) => a - b);
    options(controls.timeout, list.map((x) => [String(x), timeoutLabel(x)]), String(cfg.timeout ?? 0));
  }
  if (!keep(controls.conc)) {
    const list = CONCURRENCY.includes(cfg.concurrency) ? CONCURRENCY : [...CONCURRENCY, cfg.concurrency].sort((a, b) => a - b);
    options(controls.conc, list.map((x) => [String(x), x ? `${x}개` : '무제한']), String(cfg.concurrency ?? 0));
  }
  if (!keep(controls.perm)) options(controls.perm, Object.entries(PERM_LABELS), cfg.permmode || 'std');
  if (!keep(controls.selfdev)) controls.selfdev.checked = !!cfg.selfdev;
  if (!keep(controls.lang)) options(controls.lang, LANGS, cfg.language || 'ko');
}

// The remote tunnel: a public address for this console, kept alive by the server.
const TUNNEL_LABELS = { off: '꺼짐', connecting: '연결 중', connected: '연결됨', reconnecting: '다시 연결 중' };
const TUNNEL_PILLS = { off: 'off', connecting: 'busy', connected: 'ok', reconnecting: 'warn' };

function tunnelState(t, seen) {
  if (!t) return 'off';
  if (t.running && t.url) return 'connected';
  if (t.reconnecting && !t.running) return 'reconnecting';
  if (t.running || t.reconnecting) return seen ? 'reconnecting' : 'connecting';
  return 'off';
}

function buildTunnel(pwField) {
  const { api } = ctx;
  const sw = el('input', { type: 'checkbox', id: 'set-tunnel', name: 'tunnel', class: 'switch', role: 'switch' });
  const state = el('span', { class: 'pill off', id: 'tunnel-state' }, TUNNEL_LABELS.off);
  const note = el('p', { class: 'note', id: 'tunnel-note', 'aria-live': 'polite' });
  const hint = el('p', { class: 'set-help muted', id: 'tunnel-hint' });
  const link = el('a', { id: 'tunnel-url', class: 'tunnel-url', target: '_blank', rel: 'noopener' });
  const copy = el('button', { type: 'button', class: 'btn small', id: 'tunnel-copy' }, '주소 복사');
  const qr = el('img', { id: 'tunnel-qr', class: 'tunnel-qr', alt: '이 주소의 QR 코드', width: '200', height: '200' });
  const addr = el('div', { class: 'tunnel-addr', id: 'tunnel-addr', hidden: true },
    el('div', { class: 'tunnel-addr-row' }, link, copy), qr,
    el('p', { class: 'set-help muted' },
      '휴대폰 카메라로 QR 코드를 찍으면 이 주소가 열립니다. 접속 비밀번호로 로그인하세요. 다시 연결될 때마다 주소가 바뀝니다.'));
  const install = el('button', { type: 'button', class: 'btn', id: 'cloudflared-install' }, 'cloudflared 설치');
  const log = el('pre', { class: 'cli-log', id: 'cloudflared-log', hidden: true });
  const installBox = el('div', { class: 'tunnel-install', id: 'tunnel-install', hidden: true },
    el('p', { class: 'muted small' }, '원격 터널에는 Cloudflare의 cloudflared 프로그램이 필요합니다.'), install, log);

  const t = { sw, state, note, hint, link, qr, addr, installBox, status: null, seen: false, busy: false, retry: false };
  const visible = () => root && root.isConnected && root.offsetParent !== null;
  const changing = () => ['connecting', 'reconnecting'].includes(tunnelState(t.status, t.seen));
  const look = async () => fillTunnel(await api.get('/api/tunnel'));
  t.poll = poller(look, 2000, () => visible() && changing());
  // A connected tunnel may still die: the watchdog then brings it back under a new address.
  t.watch = poller(look, 10000, () => visible() && tunnelState(t.status, t.seen) === 'connected');

  async function switchTo(on) {
    if (on && !(window.CFG && window.CFG.has_password)) {
      sw.checked = false;
      flash(note, '먼저 접속 비밀번호를 설정하세요. 비밀번호가 없으면 원격에서는 아무것도 할 수 없습니다.', 'err', 0);
      pwField.focus();
      return;
    }
    t.busy = true;
    sw.disabled = true;
    sw.checked = on;
    if (on) fillTunnel({ running: true, url: '', reconnecting: true }, true);
    flash(note, on ? '터널을 여는 중… (15초쯤 걸릴 수 있어요)' : '터널을 닫는 중…', 'busy', 0);
    try {
      await api.post('/api/tunnel', { on });
      flash(note, on ? '연결되었습니다.' : '터널을 닫았습니다.', 'ok');
    } catch (e) {
      // Back to what it was until the status says otherwise (a start still waiting for its address).
      sw.checked = !on;
      if (e.data && e.data.needs_install) {
        installBox.hidden = false;
        t.retry = true;  // switched on again once the program is there
      }
      flash(note, api.failedWith(e, on ? '터널을 열지 못했습니다' : '터널을 닫지 못했습니다'), 'err', 0);
    } finally {
      t.busy = false;
      sw.disabled = false;
      try { fillTunnel(await api.get('/api/tunnel')); } catch { /* the next look tries again */ }
    }
  }
  sw.addEventListener('change', () => switchTo(sw.checked));

  copy.addEventListener('click', async () => {
    const url = link.textContent;
    let ok = false;
    if (navigator.clipboard) {
      try { await navigator.clipboard.writeText(url); ok = true; } catch { /* not allowed here */ }
    }
    if (ok) flash(note, '주소를 복사했습니다.');
    else {
      // No clipboard for the page: the address is selected for copying by hand.
      const range = document.createRange();
      range.selectNodeContents(link);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      flash(note, '클립보드를 쓸 수 없어 주소를 선택해 두었습니다. 길게 눌러 복사하세요.', 'err', 0);
    }
  });

  install.addEventListener('click', async () => {
    install.disabled = true;
    log.hidden = false;
    clear(log);
    const started = Date.now();
    const add = (line) => {
      log.append(line + '\n');
      log.scrollTop = log.scrollHeight;
    };
    flash(note, 'cloudflared 설치 중…', 'busy', 0);
    try {
      const last = await api.stream('/api/cloudflared-install', {}, (ev) => {
        if (ev.type === 'log') add(ev.line);
        else if (ev.type === 'tick') flash(note, `cloudflared 설치 중… (${Math.round((Date.now() - started) / 1000)}초)`, 'busy', 0);
      });
      if (last && last.type === 'done' && last.ok) {
        install.hidden = true;
        flash(note, 'cloudflared를 설치했습니다.', 'ok', 6000);
        if (t.retry) {
          t.retry = false;
          await switchTo(true);
        }
      } else {
        flash(note, (last && last.error) || '설치가 끝나지 않았습니다.', 'err', 0);
      }
    } catch (e) {
      flash(note, api.failedWith(e, 'cloudflared를 설치하지 못했습니다'), 'err', 0);
    } finally {
      install.disabled = false;
    }
  });

  controls.tunnel = t;
  return el('div', { class: 'tunnel', id: 'tunnel' },
    el('div', { class: 'tunnel-head' },
      el('label', { for: 'set-tunnel', class: 'set-label' }, '원격 터널'), sw, state),
    hint, note, addr, installBox);
}

// `optimistic`: the page's own guess while a switch is on its way, drawn as it is.
function fillTunnel(status, optimistic = false) {
  const t = controls.tunnel;
  if (!t || !status) return;
  if (!optimistic) t.status = status;
  const st = tunnelState(status, t.seen && !optimistic);
  if (st === 'connected') t.seen = true;
  else if (st === 'off') t.seen = false;
  if (!t.busy) t.sw.checked = st !== 'off';
  t.state.textContent = TUNNEL_LABELS[st];
  t.state.className = 'pill ' + TUNNEL_PILLS[st];
  const url = st === 'connected' ? status.url : '';
  t.addr.hidden = !url;
  if (url && t.link.textContent !== url) {
    t.link.setAttribute('href', url);
    t.link.textContent = url;
    // The image follows the address: each reconnection brings a new one.
    t.qr.src = '/api/tunnel/qr?u=' + encodeURIComponent(url);
  }
  // Only when not already looking: a look that kicks its own poller would start the next at once.
  if (optimistic) return;
  if (st === 'connected') { if (!t.watch.active) t.watch.kick(10000); } else if (st !== 'off' && !t.poll.active) t.poll.kick(2000);
}

function buildRemote() {
  const { api } = ctx;
  const status = el('p', { class: 'remote-status', id: 'remote-status' });
  const pw = el('input', {
    type: 'password', id: 'set-password', name: 'password', autocomplete: 'new-password',
    placeholder: `새 비밀번호 (${MIN_PW_LEN}자 이상)`, minlength: String(MIN_PW_LEN),
  });
  const note = el('p', { class: 'note', 'aria-live': 'polite' });
  const save = el('button', { type: 'submit', class: 'btn primary', id: 'pw-save' }, '비밀번호 설정');
  const remove = el('button', { type: 'button', class: 'btn danger', id: 'pw-remove' }, '비밀번호 제거');
  const lan = el('p', { class: 'muted small', id: 'remote-lan' });

  async function submit(value) {
    save.disabled = remove.disabled = true;
    flash(note, '저장 중…', 'busy', 0);
    try {
      const r = await api.post('/api/access-password', { password: value });
      pw.value = '';
      flash(note, r.has_password ? '비밀번호를 저장했습니다. 원격 로그인은 모두 다시 해야 합니다.' :
        '비밀번호를 지웠습니다. 이제 원격 접속이 꺼졌습니다.', 'ok', 6000);
      await ctx.refreshConfig().catch(() => {});
    } catch (e) {
      flash(note, e.message, 'err', 0);  // the typed password stays in the field
    } finally {
      save.disabled = remove.disabled = false;
    }
  }

  const form = el('form', { class: 'pw-form', novalidate: true },
    el('label', { for: 'set-password', class: 'set-label' }, '접속 비밀번호'),
    el('div', { class: 'pw-row' }, pw, save),
    note);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const v = pw.value.trim();
    if (!v) { flash(note, '비밀번호를 입력하세요.', 'err', 0); pw.focus(); return; }
    submit(pw.value);
  });
  let armed = null;
  remove.addEventListener('click', () => {
    if (!armed) {
      remove.textContent = '한 번 더 누르면 제거';
      armed = setTimeout(() => { armed = null; remove.textContent = '비밀번호 제거'; }, 4000);
      return;
    }
    clearTimeout(armed);
    armed = null;
    remove.textContent = '비밀번호 제거';
    submit('');
  });

  // Host names of the user's own reverse proxy; proxied requests for other names are refused.
  const hosts = el('input', {
    type: 'text', id: 'set-remote-hosts', name: 'remote_hosts', autocomplete: 'off', spellcheck: 'false',
    placeholder: '예: console.example.com',
  });
  const hostsSave = el('button', { type: 'submit', class: 'btn', id: 'remote-hosts-save' }, '저장');
  const hostsNote = el('p', { class: 'note', 'aria-live': 'polite' });
  const hostsForm = el('form', { class: 'pw-form', novalidate: true },
    el('label', { for: 'set-remote-hosts', class: 'set-label' }, '원격 호스트 이름'),
    el('div', { class: 'pw-row' }, hosts, hostsSave),
    el('p', { class: 'set-help muted' },
      '직접 운영하는 리버스 프록시(nginx, Caddy 등)로 이 콘솔을 열 때 그 주소의 호스트 이름을 적으세요. 여러 개는 쉼표로 나눕니다. 터널의 주소는 적지 않아도 됩니다. 여기에 없는 이름으로 프록시를 거쳐 온 요청은 거절됩니다.'),
    hostsNote);
  hostsForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    hostsSave.disabled = true;
    flash(hostsNote, '저장 중…', 'busy', 0);
    try {
      const list = hosts.value.split(/[\s,]+/).filter(Boolean);
      const r = await api.post('/api/remote-hosts', { hosts: list });
      hosts.value = (r.remote_hosts || []).join(', ');
      flash(hostsNote, '저장됨', 'ok');
      await ctx.refreshConfig().catch(() => {});
    } catch (e) {
      flash(hostsNote, e.message, 'err', 0);  // what was typed stays in the field
    } finally {
      hostsSave.disabled = false;
    }
  });

  controls.remote = { status, save, remove, lan, hosts };
  return el('div', { class: 'panel', id: 'remote' },
    el('h2', { class: 'panel-title' }, '원격 접속'),
    el('p', { class: 'muted' }, '휴대폰 등 다른 기기에서 이 콘솔에 들어올 때 쓰는 비밀번호입니다. 비밀번호가 없으면 원격 접속은 꺼져 있습니다. 이 컴퓨터에서만 바꿀 수 있습니다.'),
    status, form, el('div', { class: 'btn-row' }, remove), buildTunnel(pw), hostsForm, lan);
}

function fillRemote(cfg) {
  const r = controls.remote;
  clear(r.status);
  if (cfg.has_password) {
    r.status.append(el('span', { class: 'pill ok' }, '켜짐'), ' 비밀번호가 설정되어 있습니다.');
    r.save.textContent = '비밀번호 변경';
    r.remove.hidden = false;
  } else {
    r.status.append(el('span', { class: 'pill off' }, '꺼짐'), ' 설정된 비밀번호가 없습니다.');
    r.save.textContent = '비밀번호 설정';
    r.remove.hidden = true;
  }
  if (document.activeElement !== r.hosts) r.hosts.value = (cfg.remote_hosts || []).join(', ');
  r.lan.textContent = '콘솔은 이 컴퓨터 안에서만 열려 있어, 휴대폰 등 다른 기기는 원격 접속으로 보드에 들어옵니다.';
  controls.tunnel.hint.textContent = cfg.has_password
    ? '켜면 Cloudflare의 임시 주소로 이 콘솔이 열립니다. 계정은 필요 없습니다.'
    : '원격 터널을 켜려면 먼저 위에서 접속 비밀번호를 설정하세요.';
  fillTunnel(cfg.tunnel);
}

function buildAbout() {
  const dl = el('dl', { class: 'facts', id: 'about-facts' });
  controls.about = dl;
  return el('div', { class: 'panel' }, el('h2', { class: 'panel-title' }, '정보'), dl);
}

function fillAbout(cfg) {
  const dl = clear(controls.about);
  const facts = [
    ['작업 폴더', cfg.workdir],
    ['claude 실행 파일', cfg.claude_found === false || !cfg.claude_bin ? '찾지 못함' : cfg.claude_bin],
    ['claude 버전', cfg.cli_version || '—'],
    ['콘솔 버전', cfg.version || '—'],
  ];
  for (const [k, v] of facts) dl.append(el('dt', null, k), el('dd', null, v || '—'));
}

// Panels that other features own, in their order: each module exports build(ctx) → element
// and may export fill(cfg) (called with every new configuration) and show().
const PANELS = [
  () => import('./settings-filelock.js'),
  () => import('./settings-desktop.js'),
  () => import('./settings-cli.js'),
  () => import('./settings-accounts.js'),
  () => import('./settings-custom.js'),
  () => import('./settings-update.js'),
];
const panels = [];

function fill(cfg) {
  if (!cfg) return;
  fillRun(cfg);
  fillRemote(cfg);
  fillAbout(cfg);
  for (const p of panels) if (p.fill) p.fill(cfg);
}

async function mountPanels(grid, about) {
  const mods = await Promise.all(PANELS.map((load) => load().catch((e) => ({ failed: e }))));
  for (const mod of mods) {
    if (mod.failed) {
      grid.insertBefore(el('div', { class: 'panel' }, el('p', { class: 'note err' },
        '설정 일부를 불러오지 못했습니다. 새로고침해 보세요.')), about);
      continue;
    }
    grid.insertBefore(mod.build(ctx), about);
    panels.push(mod);
    if (mod.fill && window.CFG) mod.fill(window.CFG);
  }
}

export function mount(container, c) {
  ctx = c;
  root = container;
  const about = buildAbout();
  const grid = el('div', { class: 'settings-grid' }, buildRun(), buildRemote(), about);
  root.append(el('h1', { class: 'section-title' }, 'Settings'), grid);
  fill(window.CFG);
  ctx.onConfig(fill);
  mountPanels(grid, about);
}

export function show() {
  ctx.refreshConfig().catch(() => {});
  for (const p of panels) if (p.show) p.show();
}
