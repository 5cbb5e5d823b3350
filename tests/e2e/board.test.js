// The board: intake, a card's way through the columns, stop, clear done, untrusted results.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, waitFor } from './helpers.js';

let srv;
let browser;
let page;

before(async () => ({ srv, browser, page } = await openSession({ board: true })));
after(() => closeSession({ srv, browser }));

const card = (col, text) => page.locator(`[data-col="${col}"] .card`, { hasText: text });

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

test('a card written on the page goes from Todo through Running to Done with its result', async () => {
  // Korean text is stored and shown exactly as typed, up to its last character.
  await page.fill('#intake-prompt', '[[fake:slow]] 느린 보고서 작업');
  await page.press('#intake-prompt', 'Control+Enter');
  // It shows at once, before the worker has picked it.
  await page.locator('.card', { hasText: '느린 보고서' }).waitFor({ timeout: 1000 });
  assert.equal(await page.inputValue('#intake-prompt'), '');
  await card('running', '느린 보고서').waitFor();
  await card('running', '느린 보고서').locator('.tool-name').waitFor();
  await card('done', '느린 보고서').waitFor();
  const done = card('done', '느린 보고서');
  assert.equal(await done.locator('.card-title').textContent(), '[[fake:slow]] 느린 보고서 작업');
  assert.match(await done.locator('.card-note').textContent(), /느린 작업을 마쳤습니다/);
  assert.match(await done.locator('.cost').textContent(), /\$0\.03/);

  await done.click();
  const modal = page.locator('.modal.card-detail');
  await modal.waitFor();
  assert.match(await modal.locator('.d-result-body').textContent(), /느린 작업을 마쳤습니다\./);
  assert.equal(await modal.locator('.d-prompt-body').textContent(), '[[fake:slow]] 느린 보고서 작업');
  assert.match(await modal.locator('.facts').textContent(), /sonnet/);
  await page.keyboard.press('Escape');
  await modal.waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});

test('a failed send keeps the typed text and says why', async () => {
  await page.route('**/api/cards', (route) =>
    route.request().method() === 'POST' ? route.abort() : route.continue());
  await page.fill('#intake-prompt', '잃어버리면 안 되는 긴 요청');
  await page.click('#intake-send');
  await page.locator('.intake .note.err').waitFor();
  assert.match(await page.locator('.intake .note.err').textContent(), /서버에 연결할 수 없습니다/);
  assert.equal(await page.inputValue('#intake-prompt'), '잃어버리면 안 되는 긴 요청');
  await page.unroute('**/api/cards');

  // An empty prompt is not sent.
  await page.fill('#intake-prompt', '   ');
  await page.click('#intake-send');
  assert.match(await page.locator('.intake .note.err').textContent(), /요청 내용을 입력하세요/);
  await page.fill('#intake-prompt', '');
});

test('a long-running card is stopped from its detail view', async () => {
  const { id } = await srv.api('POST', '/api/cards', { prompt: '[[fake:hang]] 끝나지 않는 일' });
  await card('running', '끝나지 않는 일').waitFor();
  const run = await waitFor(() => srv.fakeRuns().find((r) => String(r.prompt || '').includes('끝나지 않는 일')), 5000, 'the run');
  assert.ok(alive(run.pid));
  await card('running', '끝나지 않는 일').click();
  const modal = page.locator('.modal.card-detail');
  await modal.locator('.d-live .tool-name').waitFor();
  assert.equal(await modal.locator('.d-live .tool-name').textContent(), 'Bash');
  await modal.locator('.d-stop').click();
  // The open dialog follows the card into Review.
  await modal.locator('.pill.st-review').waitFor();
  assert.match(await modal.locator('.question').textContent(), /사용자가 정지했습니다/);
  await page.keyboard.press('Escape');
  await card('review', '끝나지 않는 일').waitFor();
  const row = (await srv.api('GET', '/api/cards')).find((c) => c.id === id);
  assert.equal(row.status, 'review');
  await waitFor(() => !alive(run.pid), 5000, 'the stopped process to end');
});

test('a result holding markup is shown as text and never run', async () => {
  await page.fill('#intake-prompt', '[[fake:xss]] 마크업 결과');
  await page.click('#intake-send');
  await card('done', '마크업 결과').waitFor();
  await card('done', '마크업 결과').click();
  const body = page.locator('.modal.card-detail .d-result-body');
  await body.waitFor();
  const text = await body.textContent();
  assert.ok(text.includes('<img src=x onerror=alert(1)>'), text);
  assert.ok(text.includes('<script>alert(2)</script>'), text);
  assert.equal(await page.locator('.modal img, .card img, .modal script').count(), 0);
  assert.deepEqual(page.errors, []);  // an alert would have been recorded as a dialog
  await page.keyboard.press('Escape');
});

test('the Done column is cleared with its button', async () => {
  await card('done', '마크업 결과').waitFor();
  assert.ok(await page.locator('[data-col="done"] .card').count() >= 2);
  const btn = page.locator('.clear-done');
  await btn.click();
  assert.match(await btn.textContent(), /한 번 더/);
  await btn.click();
  await page.locator('[data-col="done"] .card').first().waitFor({ state: 'detached' });
  assert.equal(await page.locator('[data-col="done"] .card').count(), 0);
  const cards = await srv.api('GET', '/api/cards');
  assert.equal(cards.filter((c) => c.status === 'done').length, 0);
  // Other columns are left alone.
  await card('review', '끝나지 않는 일').waitFor();
});

test('cards move between Todo and Backlog and take a dependency', async () => {
  // Hold the new card back behind the card in review, so it stays in Todo.
  const review = (await srv.api('GET', '/api/cards')).find((c) => c.status === 'review');
  const { id } = await srv.api('POST', '/api/cards', { prompt: '기다리는 카드', depends_on: review.id });
  await card('todo', '기다리는 카드').click();
  const modal = page.locator('.modal.card-detail');
  assert.match(await modal.locator('.facts').textContent(), new RegExp(`#${review.id}`));
  await modal.locator('button', { hasText: 'Backlog로 보내기' }).click();
  await modal.locator('.pill', { hasText: '보류' }).waitFor();
  await page.keyboard.press('Escape');
  await page.locator('.backlog summary').click();
  await page.locator('.backlog .card', { hasText: '기다리는 카드' }).click();
  await modal.locator('button', { hasText: 'Todo로 되돌리기' }).click();
  await modal.locator('.pill', { hasText: '대기' }).waitFor();
  await modal.locator('.dep-input').fill('');
  await modal.locator('button', { hasText: '의존 설정' }).click();
  await modal.locator('.note.ok', { hasText: '의존을 지웠습니다' }).waitFor();
  // Without the dependency it runs to the end.
  await modal.locator('.pill.st-done').waitFor();
  const row = (await srv.api('GET', '/api/cards')).find((c) => c.id === id);
  assert.equal(row.depends_on, 0);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('updates change cards in place: the same element, the scroll position and typed text stay', async () => {
  await page.setViewportSize({ width: 1280, height: 420 });
  await srv.api('POST', '/api/cards', { prompt: '[[fake:slow]] 제자리 카드' });
  await card('running', '제자리 카드').waitFor();
  await card('running', '제자리 카드').evaluate((n) => { n.__mark = 'same'; });
  await page.fill('#intake-prompt', '아직 쓰는 중인 글');
  await page.evaluate(() => window.scrollTo(0, 150));
  const y = await page.evaluate(() => window.scrollY);
  assert.ok(y > 0);
  await card('done', '제자리 카드').waitFor();
  assert.equal(await card('done', '제자리 카드').evaluate((n) => n.__mark), 'same');
  assert.equal(await page.evaluate(() => window.scrollY), y);
  assert.equal(await page.inputValue('#intake-prompt'), '아직 쓰는 중인 글');
  await page.fill('#intake-prompt', '');
  await page.setViewportSize({ width: 1280, height: 900 });

  // Keyboard: a card is reached with Tab focus and opened with Enter; Esc gives focus back.
  await card('done', '제자리 카드').focus();
  await page.keyboard.press('Enter');
  await page.locator('.modal.card-detail').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await card('done', '제자리 카드').evaluate((n) => n === document.activeElement), true);
});

test('polls pause while the page is hidden and the live poll runs only while a card runs', async () => {
  const seen = { cards: 0, events: 0 };
  const count = (req) => {
    const u = new URL(req.url());
    if (u.pathname === '/api/cards') seen.cards++;
    if (u.pathname === '/api/events') seen.events++;
  };
  page.on('request', count);
  const settle = (ms) => new Promise((r) => setTimeout(r, ms));
  // Nothing runs: the board polls, the live poll does not.
  await waitFor(async () => (await srv.api('GET', '/api/cards')).every((c) => c.status !== 'running'), 5000, 'no running card');
  await settle(2000);
  seen.cards = 0;
  seen.events = 0;
  await settle(3200);
  assert.ok(seen.cards >= 1, `board polls: ${seen.cards}`);
  assert.equal(seen.events, 0);

  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await settle(500);
  seen.cards = 0;
  await settle(3200);
  assert.equal(seen.cards, 0);

  await page.evaluate(() => {
    delete document.hidden;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  // Back in view: polling starts again at once, and the live poll follows a running card.
  await srv.api('POST', '/api/cards', { prompt: '[[fake:slow]] 보이는 동안' });
  await card('running', '보이는 동안').waitFor();
  await waitFor(() => seen.events >= 2, 5000, 'live polls');
  page.off('request', count);
});
