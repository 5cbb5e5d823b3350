// The pet page: the main desk's figure in its moods as the board changes, the count of cards
// waiting for an answer, the two looks, hover from the shell, and click / ✕ through the server;
// the Settings panel that switches the pet and the card notifications.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor } from './helpers.js';

let srv;
let browser;
let page;

before(async () => {
  srv = await startServer({ settings: { main_agent: { label: '내 펫', color: '#3ecf8e', shape: 'cat' } } });
  browser = await launchBrowser();
  page = await openPage(browser, srv.url + '/pet?win=1', { width: 260, height: 230 });
  await page.locator('#figure svg.pet').waitFor();
});
after(async () => {
  await browser?.close();
  await srv?.stop();
});

const state = () => page.locator('#frame').getAttribute('data-state');
const bubble = () => page.locator('#bubble').textContent();
const waitState = (want) => waitFor(async () => (await state()) === want, 15000, `pet state ${want}`);

test('an empty board: the main desk\'s figure at rest, no count', async () => {
  assert.equal(await page.locator('#figure svg.pet').getAttribute('data-shape'), 'cat');
  assert.equal(await page.locator('#name').textContent(), '내 펫');
  assert.equal(await state(), 'idle');
  assert.equal(await bubble(), '쉬는 중');
  assert.equal(await page.locator('#badge').isHidden(), true);
});

test('working, happy when a card finishes, then asking with the count of cards waiting', async () => {
  const hang = await srv.api('POST', '/api/cards', { prompt: '오래 걸리는 일 [[fake:hang]]' });
  await waitState('working');
  assert.equal(await bubble(), '일하는 중 · 카드 1개');

  await srv.api('POST', '/api/cards', { prompt: '금방 끝나는 일' });
  await waitState('happy');
  assert.equal(await bubble(), '카드를 끝냈어요!');
  // The mood passes by itself back to the running card.
  await waitState('working');

  for (const p of ['질문 하나 [[fake:ask_text]]', '질문 둘 [[fake:ask_json]]']) await srv.api('POST', '/api/cards', { prompt: p });
  await waitState('asking');
  await waitFor(async () => (await page.locator('#badge').textContent()) === '2', 15000, 'badge 2');
  assert.equal(await bubble(), '답을 기다리는 카드 2개');
  await srv.api('POST', `/api/cards/${hang.id}/stop`);
  assert.deepEqual(page.errors, []);
});

test('win=1 is an opaque card; without it the page is transparent', async () => {
  const looks = (p) => p.evaluate(() => ({
    body: getComputedStyle(document.body).backgroundColor,
    frame: getComputedStyle(document.getElementById('frame')).backgroundColor,
  }));
  assert.deepEqual(await looks(page), { body: 'rgba(0, 0, 0, 0)', frame: 'rgb(20, 23, 29)' });
  const bare = await openPage(browser, srv.url + '/pet', { width: 260, height: 230 });
  await bare.locator('#figure svg.pet').waitFor();
  assert.deepEqual(await looks(bare), { body: 'rgba(0, 0, 0, 0)', frame: 'rgba(0, 0, 0, 0)' });
  await bare.context().close();
});

test('the shell\'s hover call marks the page', async () => {
  const hovered = () => page.evaluate(() => document.body.classList.contains('hover'));
  await page.evaluate(() => window.__petHover(1));
  assert.equal(await hovered(), true);
  await page.evaluate(() => window.__petHover(0));
  assert.equal(await hovered(), false);
});

test('a click asks for the main window, a drag does not, ✕ dismisses', async () => {
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  const box = await page.locator('#figure').boundingBox();
  await page.mouse.move(box.x + 40, box.y + 40);
  await page.mouse.down();
  await page.mouse.move(box.x + 80, box.y + 70, { steps: 4 });
  await page.mouse.up();

  const focus = page.waitForResponse((r) => r.url().endsWith('/api/pet/focus'));
  await page.locator('#figure').click();
  assert.deepEqual(await (await focus).json(), { ok: true });
  assert.deepEqual(posts, ['/api/pet/focus'], 'the drag sent nothing');

  const dismiss = page.waitForResponse((r) => r.url().endsWith('/api/pet/dismiss'));
  await page.locator('#close').click();
  assert.deepEqual(await (await dismiss).json(), { ok: true });
  assert.deepEqual(page.errors, []);
});

test('Settings → 데스크톱 switches the pet window and card notifications, and the server keeps them', async () => {
  const p = await openPage(browser, srv.url + '/#settings');
  const pet = p.locator('#set-pet');
  const notify = p.locator('#set-notify-cards');
  await p.locator('#desktop .panel-title', { hasText: '데스크톱' }).waitFor();
  await waitFor(async () => (await notify.isChecked()) && !(await pet.isChecked()), 10000, 'the server\'s defaults');

  await pet.click();
  await p.locator('#desktop .note.ok', { hasText: '켜짐: 화면 오른쪽 아래에 펫 창이 뜹니다.' }).waitFor();
  await notify.click();
  await p.locator('#desktop .note.ok', { hasText: '꺼짐: 카드 알림을 보내지 않습니다.' }).waitFor();
  const cfg = await srv.api('GET', '/api/config');
  assert.deepEqual([cfg.pet, cfg.notify_cards], [true, false]);
  const stored = JSON.parse(fs.readFileSync(path.join(srv.data, 'console_config.json'), 'utf8'));
  assert.deepEqual([stored.pet, stored.notify_cards], [true, false]);

  await p.reload();
  await waitFor(async () => (await pet.isChecked()) && !(await notify.isChecked()), 10000, 'the kept choices');
  await pet.click();
  await notify.click();
  await waitFor(async () => {
    const c = await srv.api('GET', '/api/config');
    return c.pet === false && c.notify_cards === true;
  }, 10000, 'both back');
  assert.deepEqual(p.errors, []);
  await p.context().close();
});
