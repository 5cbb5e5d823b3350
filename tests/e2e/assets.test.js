// Approvals and connected assets on the page: a key a reply hands over is approved on the
// card and shows masked in 연결 자산, a file operation is approved with 적용, MCP servers get
// a token, and the file-lock switch in Settings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, closeSession, startServer, openPage, waitFor } from './helpers.js';

let srv;
let browser;
let page;
let card;
let modal;
let create;

before(async () => ({ srv, browser, page, card, modal, create } = await openSession({ board: true })));
after(() => closeSession({ srv, browser }));

const SECRET = 'AIzaSyE2eTestKey0123456789';

test('a key handed over in a reply is stored on approval, shown masked, and the card ends done', async () => {
  const id = await create('[[fake:vault_key]] Gemini 키 저장');
  await card('review', 'Gemini 키 저장').waitFor();
  assert.match(await card('review', 'Gemini 키 저장').locator('.card-note').textContent(), /금고에 저장/);
  await card('review', 'Gemini 키 저장').click();
  const m = modal();
  await m.locator('.approve-vault').waitFor();
  assert.deepEqual(await m.locator('.vault-keys li code').allTextContents(), ['GEMINI_API_KEY']);
  // The value never shows in the card, neither in the approval nor in the result.
  assert.ok(!(await m.textContent()).includes(SECRET));
  assert.match(await m.locator('.d-result-body').textContent(), /금고에 저장할 키: GEMINI_API_KEY/);

  await m.locator('.approve-vault', { hasText: '금고에 저장' }).click();
  await m.locator('.note.ok', { hasText: '저장 ✓ GEMINI_API_KEY' }).waitFor();
  await m.locator('.pill.st-done').waitFor();
  assert.match(await m.locator('.d-result-body').textContent(), /키 저장을 확인했고/);
  const resumed = srv.fakeRuns().filter((r) => r.argv.includes('--resume')).pop();
  assert.ok(resumed, 'the approval continues the session');
  assert.match(resumed.prompt, /방금 보고한 API 키를 콘솔 금고에 저장했습니다 \(저장 ✓ GEMINI_API_KEY\)/);
  assert.ok(!resumed.prompt.includes(SECRET));
  const row = (await srv.api('GET', '/api/cards')).find((c) => c.id === id);
  assert.equal(row.status, 'done');
  await page.keyboard.press('Escape');

  await page.locator('#nav .nav-item', { hasText: 'Assets' }).click();
  const part = page.locator('#assets-connected');
  await part.locator('.panel-title', { hasText: '연결 자산' }).waitFor();
  const key = part.locator('.key-row', { hasText: 'GEMINI_API_KEY' });
  await key.waitFor();
  assert.equal(await key.locator('.asset-value').textContent(), 'AIza••••89');
  assert.match(await key.textContent(), /Google/);
  assert.match(await key.textContent(), /카드에서 저장/);
  // The local user may look at the value.
  await key.locator('.key-show').click();
  assert.equal(await key.locator('.asset-value').textContent(), SECRET);
  await key.locator('.key-show').click();
  assert.equal(await key.locator('.asset-value').textContent(), 'AIza••••89');
  const vault = JSON.parse(fs.readFileSync(path.join(srv.data, 'vault.json'), 'utf8'));
  assert.equal(vault[0].value, SECRET);
  assert.equal(fs.statSync(path.join(srv.data, 'vault.json')).mode & 0o777, 0o600);
  assert.deepEqual(page.errors, []);
});

test('a board tile never shows a key that stands in a card\'s result', async () => {
  const secret = 'sk-tile-secret-0123456789';
  const block = `@@ZEM_VAULT@@ OPENAI_API_KEY | OpenAI | ${secret} @@END_VAULT@@ 저장해 주세요`;
  const own = await startServer({ cards: [
    { title: '끝난 키 카드', prompt: '키', status: 'done', result: block, created_at: Date.now() / 1000 },
    { title: '멈춘 키 카드', prompt: '키', status: 'error', result: block, created_at: Date.now() / 1000 },
  ] });
  let p;
  try {
    p = await openPage(browser, own.url + '/#board');
    for (const [col, title] of [['done', '끝난 키 카드'], ['error', '멈춘 키 카드']]) {
      const note = p.locator(`[data-col="${col}"] .card`, { hasText: title }).locator('.card-note');
      await note.waitFor();
      assert.match(await note.textContent(), /금고에 저장할 키: OPENAI_API_KEY/, col);
    }
    assert.ok(!(await p.locator('#board').textContent()).includes(secret));
    assert.deepEqual(p.errors, []);
  } finally {
    await p?.context().close();
    await own.stop();
  }
});

test('a blocked file operation is listed and carried out with 적용', async () => {
  await page.goto(srv.url + '/#board');
  await page.waitForSelector('#intake-prompt');
  await create('[[fake:apply_agent]] 에이전트 설치');
  await card('review', '에이전트 설치').waitFor();
  await card('review', '에이전트 설치').click();
  const m = modal();
  await m.locator('.approve-apply').waitFor();
  assert.deepEqual((await m.locator('.apply-ops li').allTextContents()).map((t) => t.replace(/\s+/g, ' ')),
    ['복사 .zem_stage/helper.md → ~/.claude/agents/helper.md']);
  // The board's looks are held back, so the detail is not redrawn before the button is checked.
  let release;
  const held = new Promise((r) => { release = r; });
  const hold = async (route) => {
    if (route.request().method() === 'GET') await held;
    await route.continue().catch(() => {});
  };
  await page.route(/\/api\/cards/, hold);
  await m.locator('.approve-apply', { hasText: '적용' }).click();
  await m.locator('.note.ok', { hasText: '복사 ✓ helper.md →' }).waitFor();
  assert.equal(await m.locator('.approve-apply').isDisabled(), true, 'a second press would copy and resume again');
  release();
  await page.unroute(/\/api\/cards/, hold);
  await m.locator('.pill.st-done').waitFor();
  const installed = path.join(srv.home, '.claude', 'agents', 'helper.md');
  assert.match(fs.readFileSync(installed, 'utf8'), /name: helper/);
  const resumed = srv.fakeRuns().filter((r) => r.argv.includes('--resume')).pop();
  assert.match(resumed.prompt, /민감 파일 작업을 콘솔이 직접 처리했습니다 \(결과: 복사 ✓ helper\.md →/);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('a file operation that fails is told, and the card still goes on with the outcome', async () => {
  await page.goto(srv.url + '/#board');
  await page.waitForSelector('#intake-prompt');
  await create('[[fake:apply_partial]] 에이전트 정리');
  await card('review', '에이전트 정리').waitFor();
  await card('review', '에이전트 정리').click();
  const m = modal();
  await m.locator('.approve-apply', { hasText: '적용' }).click();
  const agents = path.join(fs.realpathSync(srv.home), '.claude', 'agents');
  const note = m.locator('.note.err');
  await note.waitFor();
  assert.equal(await note.textContent(), `복사 ✓ tidy.md → ${agents}/tidy.md · 대상 없음: ${agents}/gone-already.md`
    + ' — 카드가 이 결과를 받아 이어서 진행합니다.');
  await m.locator('.pill.st-done').waitFor();
  const resumed = srv.fakeRuns().filter((r) => r.argv.includes('--resume')).pop();
  assert.match(resumed.prompt, /\(결과: 복사 ✓ tidy\.md → .*; 대상 없음: .*gone-already\.md\)/);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('connected assets: a typed key, an import shown before it runs, and an MCP token', async () => {
  fs.mkdirSync(path.join(srv.workdir, '.secrets'), { recursive: true });
  fs.writeFileSync(path.join(srv.workdir, '.secrets', 'notion.token'), 'ntn_x');
  fs.writeFileSync(path.join(srv.home, '.claude.json'), JSON.stringify({
    numStartups: 1,
    mcpServers: { figma: { url: 'https://figma.example/mcp' } },
  }, null, 2));
  await page.goto(srv.url + '/#assets');
  const part = page.locator('#assets-connected');
  await part.locator('#key-name').waitFor();

  await part.locator('#key-name').fill('OPENAI_API_KEY');
  await part.locator('#key-value').fill('sk-typed-by-hand-123');
  await part.locator('#key-add').click();
  const typed = part.locator('.key-row', { hasText: 'OPENAI_API_KEY' });
  await typed.waitFor();
  assert.equal(await typed.locator('.asset-value').textContent(), 'sk-t••••23');
  assert.match(await typed.textContent(), /직접 입력/);
  assert.equal(await part.locator('#key-value').inputValue(), '');

  await part.locator('#import-scan').click();
  const found = part.locator('.import-list li', { hasText: 'notion.token' });
  await found.waitFor();
  assert.match(await found.textContent(), /\.secrets 파일/);
  await part.locator('#import-run').click();
  await part.locator('.note.ok', { hasText: '금고로 가져왔습니다' }).waitFor();
  await part.locator('.key-row', { hasText: 'notion.token' }).waitFor();

  const figma = part.locator('.mcp-row', { hasText: 'figma' });
  await figma.waitFor();
  assert.match(await figma.textContent(), /토큰 없음/);
  await figma.locator('.mcp-token').click();
  await figma.locator('.token-input').fill('figd_secret_token');
  await figma.locator('.token-form button[type="submit"]').click();
  await part.locator('.mcp-row', { hasText: 'Bear••••en' }).waitFor();
  const conf = JSON.parse(fs.readFileSync(path.join(srv.home, '.claude.json'), 'utf8'));
  assert.equal(conf.mcpServers.figma.headers.Authorization, 'Bearer figd_secret_token');
  assert.equal(conf.numStartups, 1);

  await typed.locator('button', { hasText: '삭제' }).click();
  await typed.locator('button', { hasText: '한 번 더 누르면 삭제' }).click();
  await waitFor(async () => (await part.locator('.key-row', { hasText: 'OPENAI_API_KEY' }).count()) === 0, 10000, 'the key to go');
  assert.deepEqual(page.errors, []);
});

test('a removal the CLI refuses is told in Korean with the CLI\'s own reason', async () => {
  const other = await startServer({ env: { FAKE_CLAUDE_MCP_REMOVE_RC: '1' } });
  try {
    fs.writeFileSync(path.join(other.home, '.claude.json'),
      JSON.stringify({ mcpServers: { figma: { url: 'https://figma.example/mcp' } } }, null, 2));
    const p = await openPage(browser, other.url + '/#assets');
    const part = p.locator('#assets-connected');
    const figma = part.locator('.mcp-row', { hasText: 'figma' });
    await figma.locator('button', { hasText: '삭제' }).click();
    await figma.locator('button', { hasText: '한 번 더 누르면 삭제' }).click();
    await part.locator('.note.err', { hasText: 'figma MCP 서버를 지우지 못했습니다: No MCP server found with name: "figma"' }).waitFor();
    assert.equal(await part.locator('.mcp-row', { hasText: 'figma' }).count(), 1);
    assert.deepEqual(p.errors, []);
    await p.context().close();
  } finally {
    await other.stop();
  }
});

test('a running card shows the file it waits for', async () => {
  await page.goto(srv.url + '/#board');
  await page.waitForSelector('#intake-prompt');
  const id = await create('[[fake:hang]] 긴 보고서 작성');
  await card('running', '긴 보고서 작성').waitFor();
  // The note the lock hook writes while the card waits for another card's file.
  fs.mkdirSync(path.join(srv.data, 'waiting'), { recursive: true });
  fs.writeFileSync(path.join(srv.data, 'waiting', String(id)), '보고서.md');
  await card('running', '긴 보고서 작성').locator('.live-line', { hasText: '🔒 파일 잠금 대기: 보고서.md' }).waitFor();
  fs.rmSync(path.join(srv.data, 'waiting', String(id)));
  await waitFor(async () => (await card('running', '긴 보고서 작성').locator('.live-line', { hasText: '파일 잠금 대기' }).count()) === 0,
    10000, 'the note to go');
  await srv.api('POST', `/api/cards/${id}/stop`, {});
  await card('review', '긴 보고서 작성').waitFor();
  assert.deepEqual(page.errors, []);
});

test('the file-lock switch in Settings', async () => {
  await page.goto(srv.url + '/#settings');
  const sw = page.locator('#set-filelock');
  await sw.waitFor();
  assert.equal(await sw.isChecked(), true);
  const off = path.join(srv.data, 'locks_off');
  await sw.click();
  await waitFor(() => fs.existsSync(off), 10000, 'locks_off');
  assert.equal((await srv.api('GET', '/api/config')).filelock, false);
  await sw.click();
  await waitFor(() => !fs.existsSync(off), 10000, 'locks_off to go');
  assert.deepEqual(page.errors, []);
});

test('a file-lock switch the server never got goes back and says so', async () => {
  const other = await startServer();
  let p;
  try {
    p = await openPage(browser, other.url + '/#settings');
    const sw = p.locator('#set-filelock');
    await sw.waitFor();
    await waitFor(() => sw.isChecked(), 10000, 'the switch to show the server\'s state');
    await other.stop();
    await sw.click();
    await p.locator('#filelock .note.err', { hasText: '파일 잠금을 끄지 못했습니다. 서버에 연결할 수 없습니다.' }).waitFor();
    assert.equal(await sw.isChecked(), true);
  } finally {
    await p?.context().close();
    await other.stop();
  }
});
