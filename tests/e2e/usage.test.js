// The Usage section over fixture transcripts (totals, models, pace, the year's heat map) and the
// office's level and weekly ranking, in the real program and page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, closeSession, openPage, startServer } from './helpers.js';

let srv;
let browser;
let page;

// A day `n` days from today in UTC+9, at noon there (03:00 UTC).
const KST = 9 * 3600 * 1000;
const day = (n) => new Date(Date.now() + KST + n * 86400000).toISOString().slice(0, 10);
const stamp = (n) => `${day(n)}T03:00:00.000Z`;

function assistant(n, model, usage, id, extra = {}) {
  return JSON.stringify({
    type: 'assistant', timestamp: stamp(n), requestId: 'req_' + id, cwd: '/w',
    message: { id: 'msg_' + id, model, role: 'assistant', content: extra.content || [{ type: 'text', text: 'ok' }], usage },
  });
}
const user = (n) => JSON.stringify({ type: 'user', timestamp: stamp(n), message: { role: 'user', content: '안녕' } });

before(async () => {
  ({ srv, browser } = await openSession());
  const projects = path.join(srv.home, '.claude', 'projects');
  const a = assistant(0, 'claude-opus-4-1', { input_tokens: 1000, output_tokens: 500 }, 'a1');
  fs.mkdirSync(path.join(projects, 'proj-a'), { recursive: true });
  fs.mkdirSync(path.join(projects, 'proj-b'), { recursive: true });
  // The same response on three lines (one per content block) counts once.
  fs.writeFileSync(path.join(projects, 'proj-a', 's1.jsonl'), [user(0), a, a, a,
    assistant(-1, 'claude-sonnet-4-5', { input_tokens: 2000 }, 'a2',
      { content: [{ type: 'tool_use', id: 't1', name: 'Task', input: { subagent_type: 'Explore', prompt: 'p' } }] }),
  ].join('\n') + '\n');
  fs.writeFileSync(path.join(projects, 'proj-b', 's2.jsonl'),
    assistant(-40, 'claude-haiku-4-5', { input_tokens: 1, cache_read_input_tokens: 2_000_000 }, 'b1') + '\n');
  page = await openPage(browser, srv.url + '/#usage');
  await page.locator('#section-usage[data-loaded]').waitFor();
});
after(() => closeSession({ srv, browser }));

const stat = (key) => page.locator(`.u-stat[data-key="${key}"] .u-value`).textContent();

test('the Usage section shows the de-duplicated totals of the last 30 days', async () => {
  assert.equal(await page.locator('.u-pick[aria-pressed="true"]').textContent(), '30일');
  assert.equal(await stat('tokens'), '3,500');
  assert.equal(await stat('input'), '3,000');
  assert.equal(await stat('output'), '500');
  assert.equal(await stat('sessions'), '1');
  assert.equal(await stat('messages'), '5');
  assert.equal(await stat('tool_calls'), '1');
  assert.equal(await stat('cost'), '$0.06');  // opus 1000 in + 500 out, sonnet 2000 in
  const models = await page.locator('.u-models tbody tr td:first-child').allTextContents();
  assert.deepEqual(models, ['sonnet', 'opus']);
  assert.equal(await page.locator('.u-bar[data-tokens="1500"]').count(), 1);
  assert.match(await page.locator('.u-pace-row[data-key="input"]').textContent(), /평소보다 50% 적음/);
  assert.match(await page.locator('.u-pace-row[data-key="output"]').textContent(), /비교할 기록 없음/);
  assert.deepEqual(page.errors, []);
});

test('quick picks and dates change the range', async () => {
  await page.click('.u-pick[data-pick="today"]');
  await page.locator(`#section-usage[data-loaded="${day(0)}..${day(0)}"]`).waitFor();
  assert.equal(await stat('tokens'), '1,500');
  await page.fill('#usage-from', day(-60));
  await page.locator('#usage-from').dispatchEvent('change');
  await page.locator(`#section-usage[data-loaded="${day(-60)}..${day(0)}"]`).waitFor();
  assert.equal(await stat('tokens'), '2,003,501');
  assert.equal(await stat('projects'), '2');
  assert.deepEqual(page.errors, []);
});

test('the heat map covers a year, hovering names the day and its tokens', async () => {
  const cells = page.locator('.u-heat rect.u-cell');
  assert.equal(await cells.count(), 371);
  const old = page.locator(`.u-heat rect[data-date="${day(-40)}"]`);
  assert.equal(await old.getAttribute('data-tokens'), '2000001');
  assert.equal(await old.locator('title').textContent(), `${day(-40)} · 2,000,001 토큰`);
  assert.match(await old.getAttribute('class'), /l[1-4]/);
  assert.equal(await page.locator(`.u-heat rect[data-date="${day(-2)}"]`).getAttribute('class'), 'u-cell l0');
});

test('a top session opens the session itself', async () => {
  const rows = page.locator('.u-top tbody tr');
  assert.deepEqual(await rows.locator('td:first-child').allTextContents(), ['proj-b', 'proj-a']);
  await rows.first().click();
  await page.locator('.modal .session-detail[data-id="s2"]').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('.modal').waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});

test('the office shows its level and the weekly ranking', async () => {
  await page.goto(srv.url + '/#office');
  await page.locator('#office-level[data-level]').waitFor();
  assert.equal(await page.locator('#office-level .lv-num').textContent(), 'Lv. 1');
  assert.match(await page.locator('#office-level .lv-xp').textContent(), /경험치 2,003,501 \/ 6,000,000/);
  assert.equal(await page.locator('#office-level [role="progressbar"]').getAttribute('aria-valuenow'), '11.2');
  const row = page.locator('#office-ranking .rank-row[data-key="Explore"]');
  assert.equal(await row.getAttribute('data-origin'), 'builtin');
  assert.equal(await row.locator('.rank-count').textContent(), '1회');
  assert.equal(await row.locator('svg.pet').getAttribute('data-shape'), 'default');
  assert.deepEqual(page.errors, []);
});

test('with no history the section says so; a failed load says why in Korean', async () => {
  const empty = await startServer();
  const p = await openPage(browser, empty.url + '/#usage');
  try {
    await p.locator('#section-usage[data-loaded]').waitFor();
    assert.equal(await p.locator('.u-stat[data-key="tokens"] .u-value').textContent(), '0');
    assert.equal(await p.locator('.u-chart .u-empty').textContent(), '이 기간의 기록이 없습니다.');
    assert.match(await p.locator('.u-heatbox .u-empty').textContent(), /^아직 사용 기록이 없습니다\./);
    assert.equal(await p.locator('.u-heat rect.u-cell').count(), 371);
    assert.equal(await p.locator('.u-top tbody td').textContent(), '이 기간의 기록이 없습니다.');
    // The office's figures cannot be fetched: its level card says so.
    await p.route('**/api/office/level', (r) => r.abort());
    await p.evaluate(() => { location.hash = '#office'; });
    assert.equal(await p.locator('#office-level .note.err').textContent(),
      '레벨과 위임 순위를 불러오지 못했습니다. 서버에 연결할 수 없습니다. 콘솔이 켜져 있는지 확인하세요.');
    assert.deepEqual(p.errors, []);
    // The server is gone when the range changes.
    await p.evaluate(() => { location.hash = '#usage'; });
    await p.locator('#section-usage[data-loaded]').waitFor();
    await empty.stop();
    await p.click('.u-pick[data-pick="7d"]');
    await p.locator('#section-usage[data-failed]').waitFor();
    assert.equal(await p.locator('.u-note').textContent(),
      '사용량을 불러오지 못했습니다. 서버에 연결할 수 없습니다. 콘솔이 켜져 있는지 확인하세요.');
    assert.match(await p.locator('.u-note').getAttribute('class'), /\berr\b/);
  } finally {
    await p.context().close();
    await empty.stop();
  }
});
