// Several claude accounts in the page against the real server and the stand-in CLI: the
// switch in Settings → 계정, adding an account, choosing it in the intake form and the card's
// run getting that account's folder. The program runs from a folder of its own (a copy of the
// binary beside a link to the page files), so its custom features folder is a temporary one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openFeatureSession, closeFeatureSession, openPage, waitFor } from './helpers.js';

let srv;
let browser;
let base;

before(async () => {
  // The stand-in keeps MCP servers per configuration folder, as the real tool does.
  process.env.FAKE_CLAUDE_MCP = '@config';
  ({ srv, browser, base } = await openFeatureSession('accounts', { multiaccount: { meta: { id: 'multiaccount', name: '여러 계정', enabled: false } } }));
});
after(() => closeFeatureSession({ srv, browser, base }));

const runOf = (id) => srv.fakeRuns().find((r) => r.env && r.env.ZEM_CARD === String(id));

test('an account switched on, added and chosen in the intake runs its card in its folder', async () => {
  const page = await openPage(browser, srv.url + '/#settings');
  const sw = page.locator('#ma-switch');
  await sw.waitFor();
  assert.equal(await sw.isChecked(), false);
  assert.equal(await page.locator('#accounts .ma-body').isHidden(), true, 'nothing of it shows while off');

  await sw.check();
  await page.locator('.ma-row[data-id="main"]').waitFor();
  assert.match(await page.locator('.ma-row[data-id="main"]').innerText(), /고정됨/);
  const meta = JSON.parse(fs.readFileSync(path.join(base, 'custom_features', 'multiaccount', 'meta.json'), 'utf8'));
  assert.equal(meta.enabled, true);

  await page.fill('#ma-new-alias', '회사 구독');
  await page.click('#ma-add');
  const row = page.locator('.ma-row[data-id="a1"]');
  await row.waitFor();
  assert.match(await row.innerText(), /회사 구독/);
  const dir = path.join(srv.data, 'accounts', 'a1');
  assert.equal(await page.locator('.ma-login-cmd').innerText(), `CLAUDE_CONFIG_DIR="${dir}" claude`);

  await page.evaluate(() => { location.hash = '#board'; });
  await page.locator('.intake-opts summary').click();
  await page.waitForSelector('#intake-account option[value="a1"]', { state: 'attached' });
  assert.equal(await page.locator('#intake-account').inputValue(), 'main', 'the active account is the default');
  await page.selectOption('#intake-account', 'a1');
  await page.fill('#intake-prompt', '회사 계정으로 해 줘');
  await page.click('#intake-send');
  await page.locator('.intake .note', { hasText: '카드를 만들었습니다' }).waitFor();
  const cards = await srv.api('GET', '/api/cards');
  const card = cards.find((c) => c.prompt === '회사 계정으로 해 줘');
  assert.equal(card.account, 'a1');
  const run = await waitFor(() => runOf(card.id), 15000, "the card's run");
  assert.equal(run.env.CLAUDE_CONFIG_DIR, dir);
  // The card names its account, which is not the active one.
  await page.locator(`.card[data-id="${card.id}"] .card-account`, { hasText: '회사 구독' }).waitFor();

  // Switched off: the pickers go and the next card uses the default login.
  await page.evaluate(() => { location.hash = '#settings'; });
  await page.locator('#ma-switch').uncheck();
  await page.locator('#accounts .ma-body').waitFor({ state: 'hidden' });
  await page.evaluate(() => { location.hash = '#board'; });
  await page.locator('#intake-account').waitFor({ state: 'hidden' });
  const off = await srv.api('POST', '/api/cards', { prompt: '기본 로그인으로', account: 'a1' });
  const offRun = await waitFor(() => runOf(off.id), 15000, 'the run after switching off');
  assert.equal(offRun.env.CLAUDE_CONFIG_DIR, undefined);
  assert.deepEqual(page.errors, []);
});

test("the answer box and the chat run under the account chosen there; the main account's MCP servers are listed", async () => {
  const on = await srv.api('POST', '/api/custom/multiaccount/toggle');
  assert.equal(on.enabled, true, JSON.stringify(on));
  const added = await srv.api('POST', '/api/ma/accounts', { alias: '개인' });
  const dir = path.join(srv.data, 'accounts', added.id);
  const made = await srv.api('POST', '/api/cards', { prompt: '기본 계정으로 시작' });
  const firstRun = await waitFor(() => runOf(made.id), 15000, "the first card's run");
  assert.equal(firstRun.env.CLAUDE_CONFIG_DIR, path.join(srv.data, 'accounts', 'main'), 'the pinned main account');

  // The account list arrives late, after the detail was opened: the answer box still gets
  // its picker.
  const page = await openPage(browser, 'about:blank');
  let late = true;
  await page.route('**/api/ma/accounts', async (route) => {
    if (late) await new Promise((r) => setTimeout(r, 2000));
    late = false;
    await route.continue();
  });
  await page.goto(srv.url + '/#board');
  const card = page.locator(`.card[data-id="${made.id}"]`);
  await page.locator(`[data-col="done"] .card[data-id="${made.id}"]`).waitFor();
  await card.click();
  const m = page.locator('.modal.card-detail');
  await m.locator('.answer-input').waitFor();
  await m.locator(`.a-account option[value="${added.id}"]`).waitFor({ state: 'attached' });
  assert.equal(await m.locator('.a-account').inputValue(), '', 'the card keeps its account unless another is chosen');
  await m.locator('.a-account').selectOption(added.id);
  await m.locator('.answer-input').fill('개인 계정으로 이어서');
  await m.locator('.answer-send').click();
  const resumed = await waitFor(() => srv.fakeRuns().find((r) => r.env && r.env.ZEM_CARD === String(made.id)
    && r.argv.includes('--resume')), 15000, 'the continued run');
  assert.equal(resumed.env.CLAUDE_CONFIG_DIR, dir);
  const sid = resumed.argv[resumed.argv.indexOf('--resume') + 1];
  const copied = fs.readdirSync(path.join(dir, 'projects'), { recursive: true }).some((f) => f.endsWith(`${sid}.jsonl`));
  assert.ok(copied, "the transcript was copied into the account's folder");
  await page.keyboard.press('Escape');

  await page.evaluate(() => { location.hash = '#chat'; });
  await page.locator(`#chat-account option[value="${added.id}"]`).waitFor({ state: 'attached' });
  assert.equal(await page.locator('#chat-account').inputValue(), 'main', 'the active account is the default');
  await page.locator('#chat-account').selectOption(added.id);
  const chatsBefore = srv.fakeRuns().filter((r) => !r.env.ZEM_CARD && r.argv[0] === '-p').length;
  await page.fill('#chat-input', '개인 계정으로 대화');
  await page.click('#chat-send');
  const chat = await waitFor(() => srv.fakeRuns().filter((r) => !r.env.ZEM_CARD && r.argv[0] === '-p')[chatsBefore],
    15000, 'the chat run');
  assert.equal(chat.env.CLAUDE_CONFIG_DIR, dir);

  await page.evaluate(() => { location.hash = '#settings'; });
  const mcp = page.locator('.ma-row[data-id="main"] details.ma-mcp');
  await mcp.locator('summary').click();
  await mcp.locator('.ma-mcp-list li', { hasText: '등록된 MCP 서버가 없습니다.' }).waitFor();
  const list = srv.fakeRuns().filter((r) => r.argv[0] === 'mcp' && r.argv[1] === 'list').pop();
  assert.equal(list.env.CLAUDE_CONFIG_DIR, path.join(srv.data, 'accounts', 'main'));
  assert.deepEqual(page.errors, []);
});

test("Settings → 계정 waits for the list, tells a failed read, and shows the claude tool's own words for a refused MCP change", async () => {
  const state = await srv.api('GET', '/api/ma/accounts');
  if (state.error === 'disabled') await srv.api('POST', '/api/custom/multiaccount/toggle');
  const added = await srv.api('POST', '/api/ma/accounts', { alias: 'MCP 시험' });

  // A failed read of the list is no sign that the mode is off: the switch stays out of reach.
  const page = await openPage(browser, 'about:blank');
  await page.route('**/api/ma/accounts', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{}' }));
  await page.goto(srv.url + '/#settings');
  const note = page.locator('#accounts .ma-switch-row .note');
  await note.filter({ hasText: '계정 목록을 불러오지 못했습니다' }).waitFor();
  assert.match(await note.innerText(), /서버 오류가 났습니다 \(500\)/);
  assert.equal(await page.locator('#ma-switch').isDisabled(), true);
  await page.unroute('**/api/ma/accounts');
  await page.evaluate(() => { location.hash = '#board'; });
  await page.locator('#intake-prompt').waitFor();
  await page.evaluate(() => { location.hash = '#settings'; });
  await page.locator('#ma-switch:not([disabled])').waitFor();
  assert.equal(await page.locator('#ma-switch').isChecked(), true);
  assert.equal(await note.innerText(), '');

  const mcp = page.locator(`.ma-row[data-id="${added.id}"] details.ma-mcp`);
  await mcp.locator('summary').click();
  await mcp.locator('.ma-mcp-list li', { hasText: '등록된 MCP 서버가 없습니다.' }).waitFor();
  await mcp.locator('.ma-mcp-name').fill('my srv!');
  await mcp.locator('.ma-mcp-url').fill('https://mcp.example.test/x');
  await mcp.locator('.ma-mcp-add button').click();
  const row = mcp.locator('.ma-mcp-row[data-name="mysrv"]');
  await row.waitFor();
  // Gone behind the page's back: the tool refuses, and says why.
  const gone = await srv.api('POST', `/api/ma/mcp/${added.id}/remove`, { name: 'mysrv' });
  assert.equal(gone.ok, true, JSON.stringify(gone));
  await row.locator('button.danger').click();
  await row.locator('button.danger').click();
  await mcp.locator('.note.err').waitFor();
  assert.equal(await mcp.locator('.note.err').innerText(), 'MCP 서버를 지우지 못했습니다: No MCP server found with name: "mysrv"');
  assert.deepEqual(page.errors.filter((e) => !/500/.test(e)), []);
});
