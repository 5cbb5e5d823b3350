// Choosing the working folder on the page: the first start without one opens the chooser, a
// new folder set up with a purpose gets the CLAUDE.md the stand-in writes and the board
// switches to it; a folder with stray agents, skills and .env keys is tidied after the switch;
// `/` at the start of a prompt completes commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor, REPO } from './helpers.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

test('a first start without a working folder leads to the chooser; a new folder set up with a purpose becomes the board\'s', async () => {
  const srv = await startServer({
    configured: false,
    env: { FAKE_CLAUDE_SCENARIO: path.join(REPO, 'tests', 'fake-claude-scenarios', 'workdir_overview.json') },
  });
  try {
    const old = await srv.api('POST', '/api/cards', { prompt: '이전 폴더의 카드', title: '이전 폴더의 카드' });
    assert.ok(old.id);
    const page = await openPage(browser, srv.url);
    const first = page.locator('#wd-first');
    await first.locator('#wd-first-title', { hasText: '작업 폴더 고르기' }).waitFor();
    await first.locator('#wd-dirs', { hasText: '하위 폴더가 없습니다.' }).waitFor();
    assert.equal(await first.locator('.wd-where').first().textContent(), fs.realpathSync(srv.home));

    await first.locator('#wd-new-name').fill('판매 보고');
    await first.locator('#wd-new').click();
    await first.locator('.note.ok', { hasText: '판매 보고 폴더를 만들었습니다.' }).waitFor();
    const dir = path.join(fs.realpathSync(srv.home), '판매 보고');
    await waitFor(async () => (await first.locator('.wd-where').first().textContent()) === dir, 5000, 'the new folder shown');
    await first.locator('#wd-pick-here').click();

    const purpose = first.locator('#wd-purpose');
    await purpose.waitFor();
    assert.equal(await first.locator('label[for="wd-purpose"]').textContent(), '이 폴더에서 무엇을 하나요?');
    await purpose.fill('매주 판매 데이터를 정리해 보고서를 만든다.');
    await first.locator('#wd-start').click();

    // The page comes back on the new folder's board.
    await page.locator('#workdir-btn', { hasText: '판매 보고' }).waitFor();
    await page.waitForSelector('#intake-prompt');
    assert.equal(await page.locator('#wd-first').count(), 0);
    const cfg = await srv.api('GET', '/api/config');
    assert.equal(cfg.configured, true);
    assert.equal(cfg.workdir, dir);
    assert.deepEqual(cfg.recent_workdirs, [dir]);
    assert.equal(await page.locator('.card', { hasText: '이전 폴더의 카드' }).count(), 0);

    const md = fs.readFileSync(path.join(dir, 'CLAUDE.md'), 'utf8');
    assert.ok(md.startsWith('# 판매 보고\n\n## 프로젝트 개요\n\n- 한 줄 소개: 매주 판매 데이터를 정리하는 보고서 작업실'), md);
    assert.ok(md.endsWith('꼼수 없이. 추측 없이. 사용자가 안 봐도 돌아가게.\n'));
    for (const d of ['reports', 'workflows', 'tools', 'knowledge', 'memory', '.claude/agents', '.claude/skills']) {
      assert.ok(fs.statSync(path.join(dir, d)).isDirectory(), d);
    }
    const overview = srv.fakeRuns().find((r) => String(r.prompt || '').includes('[폴더명] 판매 보고'));
    assert.ok(overview, 'the CLI wrote the overview');
    assert.match(overview.prompt, /\[프로젝트 목적\]\n매주 판매 데이터를 정리해 보고서를 만든다\.$/);

    // The Assets section lists the new folder's knowledge.
    fs.writeFileSync(path.join(dir, 'knowledge', 'method.md'), '# 분석 방법론\n\n본문');
    await page.locator('#nav .nav-item', { hasText: 'Assets' }).click();
    const tiers = page.locator('#assets-tiers');
    const claudeMd = tiers.locator('.tier-cat[data-cat="CLAUDE.md"] .tier-item');
    await claudeMd.waitFor();
    assert.match(await claudeMd.textContent(), /판매 보고/);
    assert.match(await tiers.locator('.tier-cat[data-cat="지식"] .tier-item').textContent(), /method\.md.*분석 방법론/);
    assert.deepEqual(page.errors, []);
  } finally {
    await srv.stop();
  }
});

test('switching to a folder with stray agents, skills and keys offers to tidy them; `/` completes commands', async () => {
  const srv = await startServer();
  try {
    const legacy = path.join(fs.realpathSync(srv.home), 'legacy');
    fs.mkdirSync(path.join(legacy, 'agents'), { recursive: true });
    fs.writeFileSync(path.join(legacy, 'agents', 'helper.md'), '---\nname: helper\ndescription: 돕는다\n---\n');
    fs.mkdirSync(path.join(legacy, 'skills', 'weekly-report'), { recursive: true });
    fs.writeFileSync(path.join(legacy, 'skills', 'weekly-report', 'SKILL.md'), '---\ndescription: 주간 보고서를 쓴다\n---\n');
    const secret = 'sk-legacy-secret-0123456789';
    fs.writeFileSync(path.join(legacy, '.env'), `# keys\nOPENAI_API_KEY="${secret}"\nEMPTY=\n`);
    fs.writeFileSync(path.join(legacy, 'CLAUDE.md'), '# 기존 규칙\n');

    const page = await openPage(browser, srv.url);
    await page.waitForSelector('#intake-prompt');
    assert.equal(await page.locator('#wd-first').count(), 0);  // a configured folder: no chooser
    // Until the home folder's listing comes, the browser says it is loading.
    let release;
    const held = new Promise((r) => { release = r; });
    const hold = async (route) => { await held; await route.continue().catch(() => {}); };
    await page.route(/\/api\/browse/, hold);
    await page.locator('#workdir-btn').click();
    const chooser = page.locator('.wd-modal #wd-chooser');
    await chooser.locator('#wd-dirs', { hasText: '불러오는 중…' }).waitFor();
    release();
    await page.unroute(/\/api\/browse/, hold);
    await chooser.locator('.wd-dir', { hasText: 'legacy' }).click();
    await waitFor(async () => (await chooser.locator('.wd-where').first().textContent()) === legacy, 5000, 'legacy shown');
    await chooser.locator('#wd-pick-here').click();
    await chooser.locator('.wd-kept', { hasText: 'CLAUDE.md가 이미 있습니다' }).waitFor();
    assert.equal(await chooser.locator('.wd-purpose').isVisible(), false);
    await chooser.locator('#wd-start').click();

    const tidy = page.locator('.wd-tidy-modal');
    await tidy.waitFor();
    assert.match(await tidy.textContent(), /agents\/helper\.md/);
    assert.match(await tidy.textContent(), /skills\/weekly-report/);
    assert.deepEqual(await tidy.locator('.wd-keys code').allTextContents(), ['OPENAI_API_KEY']);
    assert.ok(!(await tidy.textContent()).includes(secret), 'key values are never shown');
    await tidy.locator('#wd-tidy').click();
    await tidy.locator('.note.ok', { hasText: '에이전트 1개를 옮겼습니다.' }).waitFor();
    assert.match(await tidy.locator('.note').textContent(), /스킬 1개를 옮겼습니다\..*금고에 키 1개를 가져왔습니다: OPENAI_API_KEY/);
    assert.ok(fs.existsSync(path.join(legacy, '.claude', 'agents', 'helper.md')));
    assert.ok(fs.existsSync(path.join(legacy, '.claude', 'skills', 'weekly-report', 'SKILL.md')));
    assert.equal(fs.readFileSync(path.join(legacy, 'CLAUDE.md'), 'utf8'), '# 기존 규칙\n');
    const vault = JSON.parse(fs.readFileSync(path.join(srv.data, 'vault.json'), 'utf8'));
    assert.deepEqual(vault.map((k) => [k.name, k.value, k.src]), [['OPENAI_API_KEY', secret, 'env']]);
    assert.equal(srv.fakeRuns().filter((r) => r.prompt).length, 0, 'a kept CLAUDE.md needs no CLI run');
    await tidy.locator('#wd-tidy-skip', { hasText: '닫기' }).click();

    await page.locator('#workdir-btn', { hasText: 'legacy' }).waitFor();
    const box = page.locator('#intake-prompt');
    await box.waitFor();
    // The moved skill is a command now; built-ins are marked.
    await box.fill('');
    await box.pressSequentially('/we');
    const menu = page.locator('.mention-menu:visible');
    const opt = menu.locator('.mention-opt', { hasText: '/weekly-report' });
    await opt.waitFor();
    assert.match(await opt.textContent(), /주간 보고서를 쓴다/);
    assert.equal(await opt.locator('.mention-badge').count(), 0);
    await box.press('Enter');
    assert.equal(await box.inputValue(), '/weekly-report ');
    await box.fill('');
    await box.pressSequentially('/co');
    await menu.locator('.mention-opt', { hasText: '/compact' }).waitFor();
    const names = await menu.locator('.mention-main').allTextContents();
    assert.deepEqual(names, ['/compact기본', '/config기본', '/cost기본']);
    // Only at the start of the box: later in the text the next completion is the file one.
    await box.fill('');
    await box.pressSequentially('보고서 /co @CLAUDE');
    await menu.locator('.mention-opt', { hasText: 'CLAUDE.md' }).waitFor();
    assert.equal(await menu.locator('.mention-opt', { hasText: '/compact' }).count(), 0);
    await box.press('Escape');

    // The recent list, with remove.
    await page.locator('#workdir-btn').click();
    const row = page.locator('.wd-modal .wd-recent-row', { hasText: 'legacy' });
    await row.waitFor();
    await row.locator('.wd-recent-remove').click();
    await waitFor(async () => (await page.locator('.wd-modal .wd-recent-row').count()) === 0, 5000, 'the row removed');
    assert.deepEqual((await srv.api('GET', '/api/config')).recent_workdirs, []);
    assert.deepEqual(page.errors, []);
  } finally {
    await srv.stop();
  }
});

test('the Assets section shows each tier\'s knowledge; an asset opens as safe text, a report in the artifact viewer, 폴더 열기 starts the file manager', async () => {
  const srv = await startServer();
  try {
    const put = (p, text) => {
      fs.mkdirSync(path.dirname(p), { recursive: true });
      fs.writeFileSync(p, text);
    };
    const wd = srv.workdir;
    const agent = '---\ndescription: "보고서를 쓴다"\n---\n';
    put(path.join(wd, 'CLAUDE.md'), '# 전역 규칙\n');
    put(path.join(wd, '.claude', 'agents', 'writer.md'), agent);
    put(path.join(wd, 'memory', 'note.md'), '# 회의 메모\n\n<img src=x onerror="window.__pwned=1">\n\n**결정**: 다음 주 출시\n');
    put(path.join(wd, 'reports', 'weekly.html'), '<h1>주간 보고</h1>');
    put(path.join(wd, 'projects', 'alpha', 'CLAUDE.md'), '# 알파 프로젝트\n');
    put(path.join(wd, 'projects', 'alpha', 'knowledge', 'a.md'), '알파 지식');
    put(path.join(wd, 'projects', 'nomd', 'knowledge', 'x.md'), 'no CLAUDE.md: no tier');
    put(path.join(srv.home, '.claude', 'skills', 'gskill', 'SKILL.md'), 'description: 전역 스킬');
    const opened = path.join(srv.root, 'opened.log');
    fs.writeFileSync(path.join(srv.bin, 'xdg-open'), `#!/bin/sh\necho "$@" >> "${opened}"\n`, { mode: 0o755 });

    // Until the first answer comes, the part says it is loading.
    const page = await openPage(browser, srv.url);
    await page.waitForSelector('#intake-prompt');
    let release;
    const held = new Promise((r) => { release = r; });
    const hold = async (route) => { await held; await route.continue().catch(() => {}); };
    await page.route(/\/api\/assets\?/, hold);
    await page.locator('#nav .nav-item', { hasText: 'Assets' }).click();
    const part = page.locator('#assets-tiers');
    await part.locator('#tier-panel', { hasText: '불러오는 중…' }).waitFor();
    release();
    await page.unroute(/\/api\/assets\?/, hold);
    await part.locator('.asset-tab').first().waitFor();
    assert.equal(await part.locator('.tier-loading').count(), 0);
    assert.deepEqual(await part.locator('.asset-tab').allTextContents(), ['전역', 'alpha']);
    const cats = () => part.locator('.tier-cat').evaluateAll((s) => s.map((n) => n.dataset.cat));
    assert.deepEqual(await cats(), ['CLAUDE.md', '에이전트', '리포트', '메모리', '워크플로우', '도구', '지식', '스킬 (전역)']);
    const writer = part.locator('.tier-cat[data-cat="에이전트"] .tier-item');
    assert.equal(await writer.locator('.asset-open').textContent(), 'writer.md');
    assert.equal(await writer.locator('.asset-desc').textContent(), '보고서를 쓴다');
    assert.match(await writer.textContent(), new RegExp(`${Buffer.byteLength(agent)} B$`));
    assert.match(await part.locator('.tier-cat[data-cat="스킬 (전역)"] .tier-item').textContent(), /gskill.*전역 스킬/);

    // A note's Markdown is rendered, its HTML shown as text and never run.
    await part.locator('.tier-cat[data-cat="메모리"] .asset-open', { hasText: 'note.md' }).click();
    const viewer = page.locator('.modal .asset-viewer');
    await viewer.locator('strong', { hasText: '결정' }).waitFor();
    assert.match(await viewer.textContent(), /<img src=x onerror=/);
    assert.equal(await viewer.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.keyboard.press('Escape');

    await part.locator('.tier-cat[data-cat="리포트"] .asset-open', { hasText: 'weekly.html' }).click();
    await page.locator('.modal .artifact-viewer iframe.art-frame').waitFor();
    await page.keyboard.press('Escape');

    await part.locator('.asset-tab', { hasText: 'alpha' }).click();
    await part.locator('.asset-tab[aria-selected="true"]', { hasText: 'alpha' }).waitFor();
    await waitFor(async () => (await cats()).length === 6, 5000, 'the project\'s categories');
    assert.deepEqual(await cats(), ['CLAUDE.md', '리포트', '메모리', '워크플로우', '도구', '지식']);
    assert.match(await part.locator('.tier-cat[data-cat="지식"] .tier-item').textContent(), /a\.md.*알파 지식/);

    await part.locator('#open-workdir', { hasText: '폴더 열기' }).click();
    await part.locator('.note', { hasText: '작업 폴더를 파일 관리자에서 열었습니다.' }).waitFor();
    await waitFor(() => fs.existsSync(opened), 5000, 'the file manager started');
    assert.equal(fs.readFileSync(opened, 'utf8'), `${wd}\n`);
    assert.deepEqual(page.errors, []);
  } finally {
    await srv.stop();
  }
});
