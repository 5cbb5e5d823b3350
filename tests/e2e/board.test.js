// The board: intake, a card's way through the columns, stop, clear done, untrusted results.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, waitFor } from './helpers.js';

let srv;
let browser;
let page;
let card;

before(async () => ({ srv, browser, page, card } = await openSession({ board: true })));
after(() => closeSession({ srv, browser }));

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

  // A request the server refuses as too large is named in Korean, and the text stays.
  const huge = '큰 요청 ' + 'x'.repeat(9 * 1024 * 1024);
  await page.evaluate((v) => {
    const t = document.querySelector('#intake-prompt');
    t.value = v;
    t.dispatchEvent(new Event('input', { bubbles: true }));
  }, huge);
  await page.click('#intake-send');
  await page.locator('.intake .note.err', { hasText: '보낸 내용이 너무 큽니다' }).waitFor();
  assert.equal((await page.inputValue('#intake-prompt')).length, huge.length);
  assert.equal(await page.locator('.card', { hasText: '큰 요청' }).count(), 0);
  await page.fill('#intake-prompt', '');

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

// Measures an open card dialog: its box, its scroller and whatever sticks out sideways.
async function dialogGeometry() {
  return page.evaluate(() => {
    const box = document.querySelector('.modal.card-detail');
    const body = box.querySelector('.modal-body');
    const r = box.getBoundingClientRect();
    // The result's own box: the conversation below shows the same reply again.
    const pre = box.querySelector('.d-result .md pre');
    const table = box.querySelector('.d-result .md .md-table');
    return {
      vw: innerWidth, vh: innerHeight, left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width,
      bodyScrolls: body.scrollHeight > body.clientHeight, bodyWide: body.scrollWidth > body.clientWidth,
      preScrolls: pre.scrollWidth > pre.clientWidth, preRight: pre.getBoundingClientRect().right,
      tableScrolls: table.scrollWidth > table.clientWidth,
      pageWide: document.documentElement.scrollWidth > innerWidth,
    };
  });
}

test('a long reply fits: a box that scrolls inside on the desktop, a full-screen sheet on a phone', async () => {
  await srv.api('POST', '/api/cards', { prompt: '[[fake:long_reply]] 긴 보고서' });
  await card('done', '긴 보고서').waitFor();
  const modal = page.locator('.modal.card-detail');
  for (const vp of [{ width: 1440, height: 900 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(vp);
    await page.locator('.card', { hasText: '긴 보고서' }).first().click();
    await modal.locator('.d-result .md pre').waitFor();
    const g = await dialogGeometry();
    // The 194-character code line (wider than the box in any monospace font) and the wide table scroll inside themselves.
    assert.ok(g.preScrolls && g.tableScrolls, JSON.stringify(g));
    assert.ok(!g.bodyWide && !g.pageWide && g.preRight <= g.right, JSON.stringify(g));
    assert.ok(g.left >= 0 && g.right <= g.vw, JSON.stringify(g));
    assert.ok(g.bodyScrolls, JSON.stringify(g));
    if (vp.width > 720) {
      assert.ok(g.width <= 820 && g.top > 0 && g.bottom < g.vh, JSON.stringify(g));
    } else {
      assert.deepEqual([g.left, g.top, g.right, g.bottom], [0, 0, g.vw, g.vh]);
    }
    // Scrolled to its end, the last control is on screen and nothing of the board shows through.
    const last = modal.locator('.modal-body button').last();
    await last.scrollIntoViewIfNeeded();
    const end = await page.evaluate(() => {
      const box = document.querySelector('.modal.card-detail');
      const btn = [...box.querySelectorAll('.modal-body button')].pop().getBoundingClientRect();
      const probes = [[innerWidth / 2, innerHeight - 4], [4, innerHeight - 4], [innerWidth - 4, innerHeight / 2]];
      return {
        btnOnScreen: btn.top >= 0 && btn.bottom <= innerHeight,
        covered: probes.map(([x, y]) => box.contains(document.elementFromPoint(x, y))),
      };
    });
    assert.ok(end.btnOnScreen, JSON.stringify(end));
    if (vp.width <= 720) assert.deepEqual(end.covered, [true, true, true]);
    await page.keyboard.press('Escape');
    await modal.waitFor({ state: 'detached' });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  assert.deepEqual(page.errors, []);
});

test('messages say what happened: own number as dependency, a fixed intake error, removal by toast', async () => {
  // The server refuses a card waiting for itself; the page reports what was stored.
  const review = (await srv.api('GET', '/api/cards')).find((c) => c.status === 'review');
  const { id } = await srv.api('POST', '/api/cards', { prompt: '자기 자신 카드', depends_on: review.id });
  await srv.api('POST', `/api/cards/${id}/move`, { status: 'backlog' });
  await page.locator('.backlog').evaluate((d) => { d.open = true; });
  await page.locator('.backlog .card', { hasText: '자기 자신 카드' }).click();
  const modal = page.locator('.modal.card-detail');
  await modal.locator('.dep-input').fill(`#${id}`);
  await modal.locator('button', { hasText: '의존 설정' }).click();
  await modal.locator('.note.ok', { hasText: '자기 자신을 기다릴 수 없어' }).waitFor();
  assert.doesNotMatch(await modal.locator('.d-actions + .note').textContent(), /카드가 끝난 뒤 시작합니다/);
  assert.equal((await srv.api('GET', `/api/cards/${id}`)).depends_on, 0);
  await page.keyboard.press('Escape');

  // An intake complaint goes away with the next edit.
  await page.fill('#intake-prompt', '의존 번호가 틀린 카드');
  await page.locator('.intake-opts summary').click();
  await page.fill('#intake-dep', '열두');
  await page.click('#intake-send');
  await page.locator('.intake .note.err', { hasText: '#번호로 적으세요' }).waitFor();
  await page.fill('#intake-dep', '');
  assert.equal(await page.locator('.intake .note.err').count(), 0);
  await page.fill('#intake-prompt', '');
  await page.locator('.intake-opts summary').click();

  // 보드에서 치우기 closes the dialog and says so in a toast.
  await srv.api('POST', `/api/cards/${id}/done`);
  await card('done', '자기 자신 카드').click();
  await modal.locator('button', { hasText: '보드에서 치우기' }).click();
  await modal.waitFor({ state: 'detached' });
  await page.locator('.toast.ok', { hasText: `#${id} 카드를 보드에서 치웠습니다` }).waitFor();
  await card('done', '자기 자신 카드').waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});

test('a Mac keyboard is told ⌘+Enter, others Ctrl+Enter', async () => {
  const context = await browser.newContext({
    userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36',
  });
  const mac = await context.newPage();
  await mac.goto(srv.url);
  await mac.waitForSelector('#intake-prompt');
  assert.match(await mac.getAttribute('#intake-prompt', 'placeholder'), /⌘\+Enter/);
  await context.close();
  assert.match(await page.getAttribute('#intake-prompt', 'placeholder'), /Ctrl\+Enter/);
});
