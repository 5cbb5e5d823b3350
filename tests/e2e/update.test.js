// The program's own update in the real program and page, against a stand-in update server:
// the header badge, the simple download verified by its digest (and refused with a wrong
// one), 새 기능 안내 after an update, and feedback sent to a stand-in receiver with its error
// shown; texts without a translation are reported once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { REPO, startServer, launchBrowser, openPage, waitFor } from './helpers.js';

const routes = new Map();
const received = [];
let site;
let siteUrl;
let browser;
let stubs;
const servers = [];

const PACKAGE = 'quillory 2.10.0 package bytes';
const sha = (text) => crypto.createHash('sha256').update(text).digest('hex');

function versionDoc(digest) {
  return JSON.stringify({
    version: '2.10.0',
    date: '2026-12-30',
    notes: ['카드 검색이 빨라졌습니다'],
    linux: { url: `${siteUrl}/dl/quillory_2.10.0_amd64.deb`, sha256: digest },
  });
}

before(async () => {
  site = http.createServer((req, res) => {
    let body = '';
    req.on('data', (b) => { body += b; });
    req.on('end', () => {
      const key = `${req.method} ${req.url.split('?')[0]}`;
      if (req.method === 'POST') received.push({ path: key, body, type: req.headers['content-type'], agent: req.headers['user-agent'] });
      const h = routes.get(key);
      if (!h) { res.writeHead(404, { 'Content-Type': 'application/json' }); res.end('{"error":"no stand-in route"}'); return; }
      const answer = h(res);
      if (!answer) return;  // the route answers by itself
      const [status, type, out] = answer;
      res.writeHead(status, { 'Content-Type': type });
      res.end(out);
    });
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  siteUrl = `http://127.0.0.1:${site.address().port}`;
  // The search path of the program: the stand-in CLI, and an xdg-open that only notes what
  // it was asked to open.
  stubs = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-upd-bin-'));
  fs.symlinkSync(path.join(REPO, 'tests', 'fake-claude'), path.join(stubs, 'claude'));
  fs.writeFileSync(path.join(stubs, 'xdg-open'), `#!/bin/sh\necho "$@" >> "${stubs}/opened.log"\n`, { mode: 0o755 });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const s of servers) await s.stop();
  site?.close();
  if (stubs) fs.rmSync(stubs, { recursive: true, force: true });
});

async function server(settings = {}) {
  const s = await startServer({
    settings: { app_update_base: siteUrl, feedback_url: `${siteUrl}/submit`, ...settings },
    env: { PATH: `${stubs}:${process.env.PATH}` },
  });
  servers.push(s);
  return s;
}

async function openSettings(page) {
  await page.locator('#intake-prompt').waitFor();  // the first section has loaded
  await page.evaluate(() => { location.hash = 'settings'; });
  await page.locator('#app-update-panel').waitFor();
}

const closeDialog = (page) => page.keyboard.press('Escape');

test('a new version shows in the header; the download is verified, a wrong digest refused', async () => {
  routes.set('GET /version.json', () => [200, 'application/json', versionDoc(sha(PACKAGE))]);
  routes.set('GET /dl/quillory_2.10.0_amd64.deb', () => [200, 'application/octet-stream', PACKAGE]);
  const srv = await server();
  const page = await openPage(browser, srv.url);
  await openSettings(page);
  await page.click('#app-update-check');
  const badge = page.locator('#update-badge');
  await badge.waitFor();
  assert.equal((await badge.textContent()).trim(), '새 버전 2.10.0');
  assert.equal((await page.textContent('#app-latest')).trim(), '2.10.0');

  await badge.click();
  const dialog = page.locator('.modal .upd-dialog');
  await dialog.waitFor();
  const text = await dialog.textContent();
  assert.match(text, /2\.10\.0/);
  assert.match(text, /2026-12-30/);
  assert.match(text, /카드 검색이 빨라졌습니다/);
  // Linux installs nothing by itself: only the download is offered.
  assert.equal(await page.locator('#upd-install').isVisible(), false);
  await page.click('#upd-download');
  const dest = path.join(srv.home, 'Downloads', 'quillory_2.10.0_amd64.deb');
  await page.waitForFunction(() => /받았습니다:/.test(document.getElementById('upd-state')?.textContent || ''));
  assert.match(await page.textContent('#upd-state'), new RegExp(dest.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.equal(fs.readFileSync(dest, 'utf8'), PACKAGE);
  await waitFor(() => fs.existsSync(path.join(stubs, 'opened.log')) &&
    fs.readFileSync(path.join(stubs, 'opened.log'), 'utf8').includes(path.join(srv.home, 'Downloads')), 5000, 'folder opened');
  await closeDialog(page);

  // The same address now answers other bytes than the document's digest.
  routes.set('GET /dl/quillory_2.10.0_amd64.deb', () => [200, 'application/octet-stream', 'forged bytes']);
  await badge.click();
  await page.click('#upd-download');
  await page.waitForFunction(() => /파일 검증 실패/.test(document.getElementById('upd-state')?.textContent || ''));
  assert.match(await page.textContent('#upd-state'), /파일 검증 실패 — 받은 파일을 지웠습니다\./);
  assert.match(await page.textContent('#upd-why'), /SHA-256/);
  assert.equal(fs.readFileSync(dest, 'utf8'), PACKAGE);
  assert.deepEqual(fs.readdirSync(path.join(srv.home, 'Downloads')), ['quillory_2.10.0_amd64.deb']);

  // Tried again in the same dialog once the address answers the right bytes: followed to its end.
  routes.set('GET /dl/quillory_2.10.0_amd64.deb', () => [200, 'application/octet-stream', PACKAGE]);
  await page.click('#upd-download');
  await page.waitForFunction(() => /받았습니다:/.test(document.getElementById('upd-state')?.textContent || ''));
  assert.equal(await page.locator('#upd-why').isVisible(), false);
  assert.equal(await page.isDisabled('#upd-download'), false);
  await closeDialog(page);
  assert.deepEqual(page.errors, []);
});

test('the dialog follows a download through its progress', async () => {
  // Half of the file comes at once; the rest only when the test lets it.
  const big = 'q'.repeat(20000);
  let release;
  const released = new Promise((r) => { release = r; });
  routes.set('GET /version.json', () => [200, 'application/json', versionDoc(sha(big))]);
  routes.set('GET /dl/quillory_2.10.0_amd64.deb', (res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(big.length) });
    res.write(big.slice(0, 10000));
    released.then(() => res.end(big.slice(10000)));
  });
  const srv = await server();
  const page = await openPage(browser, srv.url);
  await openSettings(page);
  await page.click('#app-update-check');
  await page.locator('#update-badge').waitFor();
  await page.click('#update-badge');
  await page.click('#upd-download');
  await page.waitForFunction(() => /내려받는 중… 50%/.test(document.getElementById('upd-state')?.textContent || ''));
  assert.equal(await page.evaluate(() => document.getElementById('upd-bar').value), 50);
  assert.equal(await page.locator('#upd-bar').isVisible(), true);
  assert.equal(await page.isDisabled('#upd-download'), true);
  release();
  await page.waitForFunction(() => /받았습니다:/.test(document.getElementById('upd-state')?.textContent || ''));
  assert.equal(await page.evaluate(() => document.getElementById('upd-bar').value), 100);
  assert.equal(fs.readFileSync(path.join(srv.home, 'Downloads', 'quillory_2.10.0_amd64.deb'), 'utf8'), big);
  await closeDialog(page);
  assert.deepEqual(page.errors, []);
});

test('after an update 새 기능 안내 shows what changed, once', async () => {
  routes.set('GET /version.json', () => [200, 'application/json', JSON.stringify({ version: '2.9.0' })]);
  const srv = await server();
  const context = await browser.newContext({ locale: 'ko-KR' });
  await context.addInitScript(() => {
    if (!sessionStorage.getItem('seeded')) {
      localStorage.setItem('quillory.release.seen', '2.8.0');
      sessionStorage.setItem('seeded', '1');
    }
  });
  const page = await context.newPage();
  await page.goto(srv.url);
  const notes = page.locator('#release-notes');
  await notes.waitFor();
  const shipped = JSON.parse(fs.readFileSync(path.join(REPO, 'static', 'release_notes.json'), 'utf8'));
  assert.match(await notes.textContent(), new RegExp(shipped[0].version.replace(/\./g, '\\.')));
  assert.ok((await notes.textContent()).includes(shipped[0].notes[0]));
  await closeDialog(page);
  assert.equal(await page.evaluate(() => localStorage.getItem('quillory.release.seen')), shipped[0].version);
  await page.reload();
  await page.locator('#section-board').waitFor();
  await openSettings(page);
  assert.equal(await notes.count(), 0);
  // Settings opens it at any time.
  await page.click('#app-release-notes');
  await notes.waitFor();
  await context.close();
});

test('feedback goes out with its attachments; the receiver\'s error is shown and the text kept', async () => {
  routes.set('GET /version.json', () => [200, 'application/json', JSON.stringify({ version: '2.9.0' })]);
  routes.set('POST /submit', () => [200, 'application/json', '{"ok":true}']);
  const srv = await server();
  const page = await openPage(browser, srv.url);
  await openSettings(page);

  await page.click('#feedback-open');
  await page.locator('#fb-content').waitFor();
  // Nothing to send yet.
  await page.click('#fb-send');
  await page.waitForFunction(() => /내용을 입력하거나 파일을 첨부하세요/.test(document.getElementById('fb-note')?.textContent || ''));
  await page.selectOption('#fb-category', '버그');
  await page.fill('#fb-content', '카드가 멈춥니다');
  await page.setInputFiles('#fb-file', { name: 'log.txt', mimeType: 'text/plain', buffer: Buffer.from('log line') });
  // Uploads finish in any order: the file is in before the screenshot comes.
  await page.waitForFunction(() => document.querySelectorAll('#fb-files li').length === 1);
  // A pasted screenshot is uploaded too.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10])], 'x.png', { type: 'image/png' }));
    document.getElementById('fb-content').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => document.querySelectorAll('#fb-files li').length === 2);
  const before = received.length;
  await page.click('#fb-send');
  await page.locator('#fb-content').waitFor({ state: 'detached' });
  const sent = received.slice(before).filter((r) => r.path === 'POST /submit');
  assert.equal(sent.length, 1);
  const body = JSON.parse(sent[0].body);
  assert.equal(body.category, '버그');
  assert.equal(body.content, '카드가 멈춥니다');
  assert.equal(body.zem_version, '2.9.0');
  assert.equal(body.attachments.length, 2);
  assert.match(body.attachments[0], /log.*\.txt$/);
  assert.match(body.attachments[1], /^screenshot-.*\.png$/);
  assert.match(sent[0].agent, /^Quillory\//);
  for (const name of body.attachments) assert.ok(fs.existsSync(path.join(srv.data, 'uploads', name)), name);

  routes.set('POST /submit', () => [500, 'text/plain', 'down']);
  await page.click('#feedback-open');
  await page.fill('#fb-content', '두 번째 제보');
  await page.click('#fb-send');
  await page.waitForFunction(() => /HTTP 500/.test(document.getElementById('fb-note')?.textContent || ''));
  assert.match(await page.textContent('#fb-note'), /제보를 보내지 못했습니다/);
  assert.equal(await page.inputValue('#fb-content'), '두 번째 제보');
  assert.deepEqual(page.errors, []);
});

test('a report sent while its file is still uploading waits for the file', async () => {
  routes.set('GET /version.json', () => [200, 'application/json', JSON.stringify({ version: '2.9.0' })]);
  routes.set('POST /submit', () => [200, 'application/json', '{"ok":true}']);
  const srv = await server();
  const page = await openPage(browser, srv.url);
  let release;
  const released = new Promise((r) => { release = r; });
  let held = false;
  await page.route('**/api/upload', async (route) => { held = true; await released; await route.continue(); });
  await openSettings(page);
  await page.click('#feedback-open');
  await page.fill('#fb-content', '첨부가 늦습니다');
  await page.setInputFiles('#fb-file', { name: 'slow.txt', mimeType: 'text/plain', buffer: Buffer.from('slow') });
  await waitFor(() => held, 5000, 'upload held');
  const before = received.length;
  await page.click('#fb-send');
  await page.waitForFunction(() => /첨부 파일을 올리는 중/.test(document.getElementById('fb-note')?.textContent || ''));
  assert.equal(received.slice(before).filter((r) => r.path === 'POST /submit').length, 0);
  release();
  await page.locator('#fb-content').waitFor({ state: 'detached' });
  const sent = received.slice(before).filter((r) => r.path === 'POST /submit');
  assert.equal(sent.length, 1);
  const body = JSON.parse(sent[0].body);
  assert.equal(body.attachments.length, 1);
  assert.match(body.attachments[0], /slow.*\.txt$/);
  assert.deepEqual(page.errors, []);
});

test('texts without a translation for the chosen language are reported once', async () => {
  routes.set('GET /version.json', () => [200, 'application/json', JSON.stringify({ version: '2.9.0' })]);
  const srv = await server({ language: 'en' });
  const page = await openPage(browser, srv.url);
  const reports = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/i18n-missing')) reports.push(JSON.parse(r.postData()).strings); });
  await openSettings(page);
  const file = path.join(srv.data, 'i18n_missing.json');
  await waitFor(() => fs.existsSync(file) && JSON.parse(fs.readFileSync(file, 'utf8')).includes('의견 보내기'), 10000, 'reported');
  for (let i = 0; i < 2; i++) {
    await page.click('#feedback-open');
    await page.locator('#fb-content').waitFor();
    await closeDialog(page);
  }
  await waitFor(() => JSON.parse(fs.readFileSync(file, 'utf8')).includes('보내기'), 10000, 'dialog texts reported');
  const times = (t) => reports.flat().filter((s) => s === t).length;
  assert.equal(times('의견 보내기'), 1);
  assert.equal(times('보내기'), 1);
  const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual(stored, [...stored].sort());
});
