// The page shell: navigation between sections, the shared configuration, toasts and
// the plug-in bundle.
import * as api from './api.js';
import { el, clear, setText, folderName } from './util.js';

// Every section is one entry; a section is shown once it has something to show.
const SECTIONS = [
  { id: 'board', label: 'Board', title: '작업 보드', load: () => import('./board.js') },
  { id: 'office', label: 'Office', title: '오피스', load: () => import('./office.js') },
  { id: 'usage', label: 'Usage', title: '사용량', load: () => import('./usage.js') },
  { id: 'sessions', label: 'Sessions', title: '세션', load: () => import('./sessions.js') },
  { id: 'chat', label: 'Chat', title: '대화', load: () => import('./chat.js') },
  { id: 'schedules', label: 'Schedules', title: '예약 작업', load: () => import('./schedules.js') },
  { id: 'tasks', label: 'Tasks', title: '일감', load: () => import('./tasks.js') },
  { id: 'assets', label: 'Assets', title: '자산', load: () => import('./assets.js') },
  { id: 'settings', label: 'Settings', title: '설정', load: () => import('./settings.js') },
];

const state = {
  current: null,
  badge: 0,     // cards waiting for the user, shown in the tab's title
  mounted: new Map(),  // id -> {root, mod}
};

const listeners = new Set();

// The last GET /api/config, shared as window.CFG.
export async function refreshConfig() {
  const cfg = await api.get('/api/config');
  window.CFG = cfg;
  for (const fn of listeners) {
    try { fn(cfg); } catch (e) { console.error(e); }
  }
  renderTopInfo();
  return cfg;
}

export function onConfig(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function toast(message, kind = 'info', ms = 4000) {
  const box = document.getElementById('toasts');
  const t = el('div', { class: 'toast ' + kind }, message);
  box.appendChild(t);
  setTimeout(() => t.classList.add('out'), ms);
  setTimeout(() => t.remove(), ms + 400);
}

function renderTopInfo() {
  const info = document.getElementById('top-info');
  const cfg = window.CFG;
  if (!info || !cfg) return;
  const wd = String(cfg.workdir || '');
  const name = folderName(wd);
  clear(info);
  // The working folder, and the way to choose another one.
  if (name) info.appendChild(el('button', {
    type: 'button', class: 'workdir', id: 'workdir-btn', title: `${wd} — 작업 폴더 바꾸기`,
    onclick: () => import('./workdir.js').then((m) => m.openChooser({ api, refreshConfig })).catch((e) => console.error(e)),
  }, '📁 ', name));
}

function renderNav() {
  const nav = document.getElementById('nav');
  clear(nav);
  for (const s of SECTIONS) {
    nav.appendChild(el('a', {
      href: '#' + s.id,
      class: 'nav-item',
      dataset: { section: s.id },
      'aria-current': s.id === state.current ? 'page' : null,
    }, s.label));
  }
}

async function show(id) {
  const sec = SECTIONS.find((s) => s.id === id) || SECTIONS[0];
  const main = document.getElementById('main');
  if (state.current === sec.id && state.mounted.has(sec.id)) return;
  const prev = state.mounted.get(state.current);
  if (prev) {
    prev.root.hidden = true;
    prev.mod.hide?.();
  }
  state.current = sec.id;
  for (const a of document.querySelectorAll('#nav .nav-item')) {
    if (a.dataset.section === sec.id) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  applyTitle();
  let m = state.mounted.get(sec.id);
  if (!m) {
    const root = el('section', { class: 'section', id: 'section-' + sec.id, 'aria-label': sec.title });
    main.appendChild(root);
    m = { root, mod: null };
    state.mounted.set(sec.id, m);
    try {
      m.mod = sec.mount ? { mount: sec.mount } : await sec.load();
      await m.mod.mount(root, { api, toast, refreshConfig, onConfig, go, setBadge });
    } catch (e) {
      console.error(e);
      root.appendChild(el('p', { class: 'note err' }, '이 화면을 불러오지 못했습니다: ' + (e.message || e)));
      m.mod = m.mod || {};
    }
  }
  if (state.current !== sec.id) return;  // navigated away while loading
  m.root.hidden = false;
  m.mod.show?.();
}

// A background tab tells at a glance how many cards wait for the user.
function applyTitle() {
  const sec = SECTIONS.find((s) => s.id === state.current);
  const title = state.badge > 0 ? `(${state.badge}) Quillory` : `${sec ? sec.label + ' · ' : ''}Quillory`;
  if (document.title !== title) document.title = title;
}

export function setBadge(n) {
  state.badge = Math.max(0, Number(n) || 0);
  applyTitle();
}

export function go(section) {
  const id = String(section || '').replace(/^#/, '');
  if (location.hash !== '#' + id) location.hash = id;
  else show(id);
}

// Plug-in scripts may add a section of their own: {id, label, title?, mount(root, ctx)}.
function addSection(def) {
  if (!def || !def.id || SECTIONS.some((s) => s.id === def.id)) return false;
  SECTIONS.push({ title: def.label, ...def });
  renderNav();
  return true;
}

async function loadBundle() {
  // Custom features join their page scripts into one bundle; a server without the
  // feature answers JSON instead, which is not run.
  try {
    const res = await fetch('/custom/bundle.js', { credentials: 'same-origin' });
    const type = res.headers.get('Content-Type') || '';
    if (!res.ok || !type.includes('javascript')) return;
    const code = await res.text();
    const s = document.createElement('script');
    s.textContent = code;
    document.body.appendChild(s);
  } catch { /* no bundle */ }
}

async function start() {
  window.__quilloryGo = go;
  window.Quillory = { addSection, toast, refreshConfig, api };
  renderNav();
  const boot = document.getElementById('boot');
  try {
    await refreshConfig();
    boot?.remove();
  } catch (e) {
    if (boot) {
      boot.textContent = e.message || '설정을 불러오지 못했습니다.';
      boot.className = 'boot note err';
    }
    setTimeout(start, 3000);
    return;
  }
  window.addEventListener('hashchange', () => show(location.hash.slice(1)));
  // Settings may have changed elsewhere (another window, the phone) while this one was away.
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) refreshConfig().catch(() => {});
  });
  const wanted = window.__quilloryPendingSection?.() || location.hash.slice(1) || 'board';
  await show(wanted);
  // The claude tool's first-start check and the plan limits badge; neither holds up the page.
  import('./preflight.js').then((m) => m.checkFirstStart({ api, refreshConfig, go })).catch((e) => console.error(e));
  // No working folder chosen yet: the folder chooser over the page.
  if (window.CFG && window.CFG.configured === false) {
    import('./workdir.js').then((m) => m.firstStart({ api, refreshConfig })).catch((e) => console.error(e));
  }
  import('./limits.js').then((m) => m.mountLimitsBadge(api)).catch((e) => console.error(e));
  // The program's own update: the header badge and, after an update, 새 기능 안내.
  import('./update.js').then((m) => m.mountUpdate()).catch((e) => console.error(e));
  loadBundle();
}

setText(document.getElementById('boot') || document.createElement('p'), '불러오는 중…');
start();
