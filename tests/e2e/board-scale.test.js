// A board of 300 cards on a desktop and on a phone: columns that scroll on their own under
// their headers, Done by finish time with 더 보기, phone tabs, search, quiet polls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, openBoard, waitFor } from './helpers.js';
import { board300, doneRank, DONE, ERRORS, REVIEWS, FIRST_REVIEW } from './board-seed.js';

let srv;
let browser;
let page;

before(async () => {
  ({ srv, browser, page } = await openSession({ board: true, cards: board300(), viewport: { width: 1440, height: 900 } }));
  await page.locator('[data-col="done"] .card').first().waitFor();
});
after(() => closeSession({ srv, browser }));

const doneIds = () => page.locator('[data-col="done"] .card').evaluateAll((ns) => ns.map((n) => Number(n.dataset.id)));
const visibleCards = () => page.locator('.board .card:visible').count();

test('each column scrolls on its own below a header that stays in view; the page stays short', async () => {
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight) < 2 * 900);
  await page.locator('.board').evaluate((b) => b.scrollIntoView());
  const scroller = page.locator('[data-col="error"] .col-scroll');
  await scroller.evaluate((n) => { n.scrollTop = n.scrollHeight; });
  const g = await page.evaluate(() => {
    const col = document.querySelector('[data-col="error"]');
    const head = col.querySelector('.col-head').getBoundingClientRect();
    const last = [...col.querySelectorAll('.card')].pop().getBoundingClientRect();
    const hit = document.elementFromPoint(head.left + 20, head.top + head.height / 2);
    return { headTop: head.top, headBottom: head.bottom, lastBottom: last.bottom, vh: innerHeight,
      headShown: col.querySelector('.col-head').contains(hit), scrolled: col.querySelector('.col-scroll').scrollTop };
  });
  assert.ok(g.scrolled > 0, JSON.stringify(g));
  assert.ok(g.headShown && g.headTop >= 0 && g.headBottom < g.vh, JSON.stringify(g));
  assert.ok(g.lastBottom <= g.vh, JSON.stringify(g));
  assert.equal(await page.locator('[data-col="error"] .col-count').textContent(), String(ERRORS));
});

test('a long note is cut after whole lines: no part of a fourth line shows', async () => {
  const note = page.locator(`[data-col="review"] .card[data-id="${FIRST_REVIEW + 1}"] .card-note`);
  const g = await note.evaluate((n) => {
    // The box that clips the text decides what can be seen of it.
    const clip = [n, ...n.querySelectorAll('*')].find((x) => getComputedStyle(x).overflow === 'hidden');
    const cs = getComputedStyle(clip);
    const inner = clip.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
    return { lines: clip.clientHeight / parseFloat(cs.lineHeight), whole: inner === clip.clientHeight, cut: clip.scrollHeight > clip.clientHeight };
  });
  assert.ok(g.cut && g.whole && Math.abs(g.lines - 3) < 0.05, JSON.stringify(g));
});

test('the tab title counts the cards waiting in Review', async () => {
  assert.equal(await page.title(), `(${REVIEWS}) Quillory`);
});

test('Done shows the 50 most recently finished first, and 더 보기 the rest', async () => {
  const ids = await doneIds();
  assert.equal(ids.length, 50);
  const byFinish = Array.from({ length: DONE }, (_, i) => i + 1).sort((a, b) => doneRank(b) - doneRank(a));
  assert.deepEqual(ids, byFinish.slice(0, 50));
  assert.equal(await page.locator('[data-col="done"] .col-count').textContent(), String(DONE));
  const more = page.locator('.done-more');
  assert.match(await more.textContent(), /더 보기/);
  await more.click();
  assert.deepEqual(await doneIds(), byFinish.slice(0, 100));
  await more.click();
  await more.click();
  await more.click();
  assert.equal((await doneIds()).length, DONE);
  assert.equal(await more.isHidden(), true);
});

test('the search box narrows the board to matching cards by #number, title or prompt', async () => {
  const all = await page.locator('.board .card').count();
  await page.fill('#board-search', '#123');
  await waitFor(async () => (await page.locator('.board .card').count()) === 1, 3000, 'one card');
  assert.equal(await page.locator('.board .card').getAttribute('data-id'), '123');
  await page.fill('#board-search', '매출');
  await waitFor(async () => (await page.locator('.board .card').count()) === 1, 3000, 'one card');
  assert.equal(await page.locator('.board .card').getAttribute('data-id'), '77');
  await page.fill('#board-search', '29 작업');  // every word somewhere: titles 029, 129, 229, 290–299
  await waitFor(async () => (await page.locator('.board .card').count()) === 13, 3000, 'thirteen cards');
  await page.fill('#board-search', '없는말');
  await page.locator('[data-col="todo"] .col-empty', { hasText: '찾는 카드가 없습니다' }).waitFor();
  await page.fill('#board-search', '');
  await waitFor(async () => (await page.locator('.board .card').count()) >= 50 + ERRORS + REVIEWS, 3000, 'every column back');
  assert.ok(all > 0);
});

test('a poll that finds nothing new leaves the page untouched, and a 304 keeps the list', async () => {
  // Nothing runs: the seeded to-do cards wait for a card in Review.
  const seen = [];
  const onReq = (r) => { if (new URL(r.url()).pathname === '/api/cards') seen.push(r.headers()['if-none-match'] || ''); };
  const done = [];
  const onDone = (r) => { if (new URL(r.url()).pathname === '/api/cards') done.push(r); };
  page.on('request', onReq);
  page.on('response', onDone);  // (Chromium reports a 304 to a fetch as a failed request)
  await page.evaluate(() => {
    window.__mutations = 0;
    window.__observer = new MutationObserver((list) => { window.__mutations += list.length; });
    window.__observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await waitFor(() => done.length >= 3, 10000, 'three polls');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal(await page.evaluate(() => window.__mutations), 0);

  // A server that answers 304 to the ETag it gave: the page sends it back and keeps its cards.
  let tag = 0;
  await page.route('**/api/cards', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    if (tag && route.request().headers()['if-none-match'] === `"v${tag}"`) return route.fulfill({ status: 304, headers: { ETag: `"v${tag}"` } });
    const { 'if-none-match': _, ...headers } = route.request().headers();
    const res = await route.fetch({ headers });  // a full answer, whatever the real server does
    tag++;
    return route.fulfill({ response: res, headers: { ...res.headers(), etag: `"v${tag}"` } });
  });
  seen.length = 0;
  await waitFor(() => seen.filter((h) => h === `"v${tag}"`).length >= 2, 10000, 'conditional polls');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal(await page.evaluate(() => window.__mutations), 0);
  assert.equal(await page.locator('[data-col="error"] .col-count').textContent(), String(ERRORS));
  await page.unroute('**/api/cards');
  await page.evaluate(() => window.__observer.disconnect());
  page.off('request', onReq);
  page.off('response', onDone);
  assert.deepEqual(page.errors, []);
});

test('an old card that finishes again comes to the top of Done', async () => {
  const old = FIRST_REVIEW - 1 - (ERRORS - 10);  // an error card with a low number, no session
  assert.equal((await srv.api('GET', `/api/cards/${old}`)).session_id, '');
  assert.equal((await srv.api('POST', `/api/cards/${old}/answer`, { text: '' })).ok, true);
  await waitFor(async () => (await doneIds())[0] === old, 10000, `#${old} on top of Done`);
});

test('on a phone one column shows at a time, Review first, switched with the tab row', async () => {
  const phone = await openBoard(browser, srv.url, { width: 390, height: 844 });
  await phone.locator('.col-tab[aria-selected="true"]', { hasText: 'Review' }).waitFor();
  const shownCols = () => phone.locator('.board > .col:visible').evaluateAll((ns) => ns.map((n) => n.dataset.col));
  assert.deepEqual(await shownCols(), ['review']);
  assert.equal(await phone.locator('.col-tab[data-tab="review"] .tab-count').textContent(), String(REVIEWS));
  assert.equal(await phone.locator('.col-tab[data-tab="error"] .tab-count').textContent(), String(ERRORS - 1));
  await phone.locator('.col-tab[data-tab="error"]').click();
  assert.deepEqual(await shownCols(), ['error']);
  assert.equal(await phone.locator('.col-tab[data-tab="error"]').getAttribute('aria-selected'), 'true');
  await phone.locator('.col-tab[data-tab="running"]').click();
  await phone.locator('[data-col="running"] .col-empty', { hasText: '실행 중인 카드가 없습니다' }).waitFor();
  // Nothing is wider than the phone, and boxes take 16 px type so tapping does not zoom.
  assert.equal(await phone.evaluate(() => document.documentElement.scrollWidth), 390);
  assert.equal(await phone.locator('#board-search').evaluate((n) => getComputedStyle(n).fontSize), '16px');
  assert.equal(await phone.locator('#intake-prompt').evaluate((n) => getComputedStyle(n).fontSize), '16px');
  assert.deepEqual(phone.errors, []);
  await phone.context().close();
});
