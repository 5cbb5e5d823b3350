// Shared set-up of the browser tests: the real quillory binary in temporary folders with
// the stand-in CLI as `claude`, and headless Chromium driven by playwright-core.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '..', '..');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      const p = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
      if (p) return p;
    } catch { /* not on PATH */ }
  }
  return '/usr/bin/chromium';
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(fn, ms, what) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) { last = e; }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
}

const CARD_COLUMNS = ['id', 'title', 'prompt', 'model', 'status', 'result', 'cost', 'session_id', 'created_at',
  'started_at', 'finished_at', 'agent', 'question', 'resume_sid', 'resume_input', 'workdir', 'permmode',
  'depends_on', 'sched_id', 'effort', 'archived', 'pending_input', 'account', 'task_id', 'bg_resumes', 'goal'];

// Writes cards straight into a new board file, the way a long-used board holds them; the
// server takes the file over at start (its migrations find the columns already there).
function seedCards(dbPath, cards) {
  const quote = (v) => (v == null ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replace(/'/g, "''")}'`);
  const defaults = { model: 'sonnet', status: 'todo', result: '', cost: 0, workdir: '', archived: 0, depends_on: 0,
    sched_id: 0, task_id: 0, bg_resumes: 0, created_at: 1700000000 };
  const sql = ['BEGIN;', `CREATE TABLE cards (id INTEGER PRIMARY KEY AUTOINCREMENT, ${CARD_COLUMNS.slice(1)
    .map((c) => `${c} ${['cost', 'created_at', 'started_at', 'finished_at'].includes(c) ? 'REAL'
      : ['depends_on', 'sched_id', 'archived', 'task_id', 'bg_resumes'].includes(c) ? 'INTEGER' : 'TEXT'}`).join(', ')});`];
  for (const card of cards) {
    const row = { ...defaults, ...card };
    const cols = CARD_COLUMNS.filter((c) => row[c] !== undefined);
    sql.push(`INSERT INTO cards (${cols.join(', ')}) VALUES (${cols.map((c) => quote(row[c])).join(', ')});`);
  }
  sql.push('COMMIT;');
  execFileSync('sqlite3', [dbPath], { input: sql.join('\n') });
}

// The outside services the page reaches through the server, pointed at a closed loopback
// port unless a test gives its stand-in: no test ever calls a real outside address.
const CLOSED = 'http://127.0.0.1:9';
const OUTSIDE = ['oauth_usage_base', 'oauth_token_base', 'models_base', 'cli_release_base', 'cli_install_base',
  'app_update_base', 'feedback_url'];

// Starts quillory; returns {url, port, data, home, workdir, log(), api(), stop()}.
// `cards`: rows written into the board file before the start; `settings`: keys of the
// settings file before the start; `env`: more environment for the server (and the stand-in
// CLI it starts); `claude` false: no `claude` on the search path; `configured` false: no working
// folder chosen yet (the page then opens on the folder chooser), else `workdir` is the chosen one.
export async function startServer({ cards, settings, env: extraEnv, claude = true, configured = true } = {}) {
  const bin = path.resolve(REPO, process.env.QUILLORY_BIN || 'build/quillory');
  if (!fs.existsSync(bin)) throw new Error(`quillory binary not found: ${bin} (set QUILLORY_BIN)`);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-e2e-'));
  const dirs = {
    root,
    data: path.join(root, 'data'),
    home: path.join(root, 'home'),
    workdir: path.join(root, 'work'),
    bin: path.join(root, 'bin'),
  };
  for (const d of [dirs.data, dirs.home, dirs.workdir, dirs.bin]) fs.mkdirSync(d, { recursive: true });
  if (cards) seedCards(path.join(dirs.data, 'console.db'), cards);
  const record = Object.fromEntries(OUTSIDE.map((k) => [k, CLOSED]));
  if (configured) record.workdir = dirs.workdir;
  fs.writeFileSync(path.join(dirs.data, 'console_config.json'), JSON.stringify({ ...record, ...settings }));
  if (claude) fs.symlinkSync(path.join(REPO, 'tests', 'fake-claude'), path.join(dirs.bin, 'claude'));
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: dirs.home,
    QUILLORY_DATA: dirs.data,
    QUILLORY_PORT: String(port),
    CLAUDE_HOME: dirs.workdir,
    PATH: `${dirs.bin}:${process.env.PATH}`,
    FAKE_CLAUDE_LOG: path.join(root, 'fake-claude.log'),
    FAKE_CLAUDE_SCENARIOS: path.join(REPO, 'tests', 'fake-claude-scenarios'),
    IS_SANDBOX: '1',  // the stand-in, like the real tool, refuses full permissions to root otherwise
    ...extraEnv,
  };
  const proc = spawn(bin, [], { env, cwd: dirs.workdir, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let output = '';
  proc.stdout.on('data', (b) => { output += b; });
  proc.stderr.on('data', (b) => { output += b; });
  let exited = false;
  proc.on('exit', () => { exited = true; });
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitFor(async () => {
      if (exited) throw new Error('quillory exited:\n' + output);
      const r = await fetch(url + '/api/config');
      return r.ok && (r.headers.get('content-type') || '').includes('json');
    }, 15000, 'GET /api/config');
  } catch (e) {
    try { process.kill(-proc.pid, 'SIGKILL'); } catch { /* gone */ }
    throw e;
  }
  const fakeLog = env.FAKE_CLAUDE_LOG;
  return {
    url,
    port,
    ...dirs,
    output: () => output,
    // The stand-in's runs so far, one object per invocation, in order.
    fakeRuns() {
      try {
        return fs.readFileSync(fakeLog, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
      } catch {
        return [];
      }
    },
    async api(method, p, body) {
      const r = await fetch(url + p, {
        method,
        headers: body ? { 'Content-Type': 'application/json' } : {},
        body: body ? JSON.stringify(body) : undefined,
      });
      return r.json();
    },
    async stop() {
      if (!exited) {
        const gone = new Promise((r) => proc.once('exit', r));
        try { process.kill(-proc.pid, 'SIGTERM'); } catch { /* gone */ }
        const t = setTimeout(() => { try { process.kill(-proc.pid, 'SIGKILL'); } catch { /* gone */ } }, 3000);
        await gone;
        clearTimeout(t);
      }
      // A short CLI call the server made just before it stopped (`auth status`, in a session of
      // its own) ends by itself a moment later and may still be writing its record meanwhile.
      for (let i = 0; ; i++) {
        try {
          fs.rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
          break;
        } catch (e) {
          if (i >= 20) throw e;
          await new Promise((r) => setTimeout(r, 500));
        }
      }
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: findChromium(), headless: true });
}

// A page that fails the test on any uncaught script error.
export async function openPage(browser, url, { width = 1280, height = 900, headers, scheme = 'dark' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'ko-KR', colorScheme: scheme });
  if (headers) await context.setExtraHTTPHeaders(headers);
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  page.on('dialog', (d) => { page.errors.push(new Error('unexpected dialog: ' + d.message())); d.dismiss(); });
  await page.goto(url);
  return page;
}

// The board page, ready for typing into the intake.
export async function openBoard(browser, url, options) {
  const page = await openPage(browser, url, options);
  await page.waitForSelector('#intake-prompt');
  return page;
}

// What the board tests reach for: a card in a column by its text, the open card detail, and
// a new card made through the server (its id).
function boardParts(srv, page) {
  return {
    card: (col, text) => page.locator(`[data-col="${col}"] .card`, { hasText: text }),
    modal: () => page.locator('.modal.card-detail'),
    async create(prompt) {
      const r = await srv.api('POST', '/api/cards', { prompt });
      assert.ok(r.id, JSON.stringify(r));
      return r.id;
    },
  };
}

// One server and one browser for all tests of a file, and with `board` a page open on the
// board (with the parts above). Whatever was started is ended again when a later step fails.
export async function openSession({ board = false, cards, viewport } = {}) {
  const srv = await startServer({ cards });
  let browser;
  try {
    browser = await launchBrowser();
    if (!board) return { srv, browser };
    const page = await openBoard(browser, srv.url, viewport);
    return { srv, browser, page, ...boardParts(srv, page) };
  } catch (e) {
    await closeSession({ srv, browser });
    throw e;
  }
}

export async function closeSession({ srv, browser } = {}) {
  await browser?.close();
  await srv?.stop();
}

// A session whose program is a copy in a folder of its own, with custom features beside it
// (the program finds them next to itself): `features` maps an id to its meta, page script
// and server part. The folder is `base`; closeFeatureSession removes it.
export async function openFeatureSession(name, features) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), `quillory-${name}-base-`));
  const bin = path.resolve(REPO, process.env.QUILLORY_BIN || 'build/quillory');
  fs.copyFileSync(bin, path.join(base, 'quillory'));
  fs.chmodSync(path.join(base, 'quillory'), 0o755);
  fs.symlinkSync(path.join(REPO, 'static'), path.join(base, 'static'));
  for (const [id, f] of Object.entries(features)) {
    const dir = path.join(base, 'custom_features', id);
    fs.mkdirSync(dir, { recursive: true });
    if (f.meta) fs.writeFileSync(path.join(dir, 'meta.json'), JSON.stringify(f.meta));
    if (f.js) fs.writeFileSync(path.join(dir, 'feature.js'), f.js);
    if (f.py) fs.writeFileSync(path.join(dir, 'backend.py'), f.py);
  }
  const saved = process.env.QUILLORY_BIN;
  process.env.QUILLORY_BIN = path.join(base, 'quillory');
  try {
    return { ...(await openSession()), base };
  } finally {
    if (saved === undefined) delete process.env.QUILLORY_BIN;
    else process.env.QUILLORY_BIN = saved;
  }
}

export async function closeFeatureSession({ srv, browser, base } = {}) {
  await closeSession({ srv, browser });
  if (base) fs.rmSync(base, { recursive: true, force: true });
}

export { waitFor };
