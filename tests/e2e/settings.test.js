// The page shell and the Settings section against the real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, openPage, waitFor } from './helpers.js';

let srv;
let browser;

before(async () => ({ srv, browser } = await openSession()));
after(() => closeSession({ srv, browser }));

test('the page loads with its sections, globals and dialogs', async () => {
  const page = await openPage(browser, srv.url);
  await page.waitForSelector('[data-col="todo"] .col-name');
  const cols = await page.locator('.col-name').allTextContents();
  assert.deepEqual(cols, ['Todo', 'Running', 'Review', 'Done', 'Error']);
  const nav = await page.locator('#nav .nav-item').allTextContents();
  assert.deepEqual(nav, ['Board', 'Office', 'Usage', 'Sessions', 'Chat', 'Schedules', 'Tasks', 'Assets', 'Settings']);

  const g = await page.evaluate(() => ({
    go: typeof window.go, openModal: typeof window.openModal,
    esc: window.esc('<a href="x">&\'</a>'), model: window.CFG && window.CFG.model,
  }));
  assert.equal(g.go, 'function');
  assert.equal(g.openModal, 'function');
  assert.equal(g.esc, '&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;');
  assert.equal(g.model, 'sonnet');

  await page.evaluate(() => window.go('settings'));
  await page.waitForSelector('#set-model', { state: 'visible' });
  assert.equal(await page.locator('#section-board').isHidden(), true);

  await page.evaluate(() => { window.openModal('시험 창', '<p id="probe">내용</p>'); });
  await page.waitForSelector('.modal #probe');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal', { state: 'detached' });
  assert.deepEqual(page.errors, []);

  // The pet window's page shows the board at a glance.
  await page.goto(srv.url + '/pet');
  await page.getByText('쉬는 중').waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('settings change the default model, time limit and more, and the server keeps them', async () => {
  const page = await openPage(browser, srv.url + '/#settings');
  await page.waitForSelector('#set-model option[value="opus"]', { state: 'attached' });
  assert.equal(await page.inputValue('#set-timeout'), '0');
  assert.equal(await page.locator('#set-timeout option:checked').textContent(), '무제한');
  assert.equal(await page.locator('#set-concurrency option:checked').textContent(), '무제한');

  await page.selectOption('#set-model', 'opus');
  await waitFor(async () => (await srv.api('GET', '/api/config')).model === 'opus', 5000, 'model opus');
  await page.selectOption('#set-timeout', '600');
  await waitFor(async () => (await srv.api('GET', '/api/config')).timeout === 600, 5000, 'timeout 600');
  await page.selectOption('#set-permmode', 'edits');
  await page.selectOption('#set-concurrency', '2');
  await page.check('#set-selfdev');
  await page.selectOption('#set-language', 'en');
  await waitFor(async () => {
    const c = await srv.api('GET', '/api/config');
    return c.permmode === 'edits' && c.concurrency === 2 && c.selfdev === true && c.language === 'en';
  }, 5000, 'permmode, concurrency, selfdev, language');
  await page.locator('.set-row', { hasText: '언어' }).locator('.note.ok').waitFor();

  // A fresh page shows what the server stored.
  await page.reload();
  await page.waitForSelector('#set-model option[value="opus"]', { state: 'attached' });
  assert.equal(await page.inputValue('#set-model'), 'opus');
  assert.equal(await page.locator('#set-timeout option:checked').textContent(), '10분');
  assert.equal(await page.inputValue('#set-permmode'), 'edits');
  assert.equal(await page.isChecked('#set-selfdev'), true);

  // The board's intake offers the new default.
  await page.click('#nav .nav-item[data-section="board"]');
  await page.waitForSelector('#intake-model', { state: 'attached' });
  assert.match(await page.locator('#intake-model option[value=""]').textContent(), /opus/);

  // Back to no limit.
  await page.click('#nav .nav-item[data-section="settings"]');
  await page.selectOption('#set-timeout', '0');
  await waitFor(async () => (await srv.api('GET', '/api/config')).timeout === 0, 5000, 'timeout 0');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
