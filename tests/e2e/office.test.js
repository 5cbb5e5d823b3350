// The office: desks of the working folder's agents, creating, editing and refining an agent,
// loading, hiding and restoring, the main desk, and a desk that works while a card delegates.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, closeSession, openPage, waitFor } from './helpers.js';

let srv;
let browser;
let page;
let agentsDir;
let globalDir;

before(async () => {
  ({ srv, browser } = await openSession());
  agentsDir = path.join(srv.workdir, '.claude', 'agents');
  globalDir = path.join(srv.home, '.claude', 'agents');
  fs.mkdirSync(agentsDir, { recursive: true });
  fs.mkdirSync(globalDir, { recursive: true });
  fs.writeFileSync(path.join(agentsDir, 'analyst.md'),
    '---\nname: analyst\nlabel: "데이터 분석가"\ndescription: 수치와 표를 분석할 때\ndeskcolor: "#3ecf8e"\nshape: cat\n---\n\n# 분석가\n');
  fs.writeFileSync(path.join(agentsDir, 'writer.md'),
    '---\nname: writer\nlabel: 작가\ncolor: "#f5b83d"\nshape: robot\n---\n글을 쓴다\n');
  fs.writeFileSync(path.join(globalDir, 'shared-helper.md'), '---\nlabel: 전역 도우미\ndeskcolor: "#aa33cc"\n---\n돕는다\n');
  page = await openPage(browser, srv.url + '/#office');
  await page.locator('.desk[data-key="analyst"]').waitFor();
});
after(() => closeSession({ srv, browser }));

const desk = (key) => page.locator(`.desk[data-key="${key}"]`);
const deskColor = (key) => desk(key).evaluate((n) => n.style.getPropertyValue('--desk'));

test('the office shows the main desk and the fixture agents in their colours and shapes', async () => {
  assert.match(await desk('__main__').locator('.desk-label').textContent(), /공용 \(모델 직접\)/);
  assert.equal(await desk('analyst').locator('.desk-label').textContent(), '데이터 분석가');
  assert.equal(await desk('analyst').locator('.desk-desc').textContent(), '수치와 표를 분석할 때');
  assert.equal(await deskColor('analyst'), '#3ecf8e');
  assert.equal(await deskColor('writer'), '#f5b83d');  // the older colour key
  assert.equal(await desk('analyst').locator('svg.pet').getAttribute('data-shape'), 'cat');
  assert.equal(await desk('writer').locator('svg.pet').getAttribute('data-shape'), 'robot');
  assert.equal(await desk('shared-helper').count(), 0);  // not loaded into this folder
  assert.deepEqual(page.errors, []);
});

test('an agent written through the dialog gets its desk', async () => {
  await page.click('#office-create');
  const dlg = page.locator('.modal.create-dialog');
  await dlg.waitFor();
  await page.click('.new-go');
  assert.match(await dlg.locator('.note.err').textContent(), /이름과 역할을 모두 입력하세요/);
  await page.fill('#new-name', 'Report Writer');
  await page.fill('#new-role', '주간 보고서를 쓴다 [[fake:agent_md]]');
  await page.locator('#new-color').evaluate((n, v) => { n.value = v; n.dispatchEvent(new Event('input')); }, '#ff5500');
  await page.selectOption('#new-shape', 'penguin');
  await page.click('.new-go');
  await desk('report-writer').waitFor();
  await dlg.waitFor({ state: 'detached' });
  assert.equal(await desk('report-writer').locator('.desk-label').textContent(), 'Report Writer');
  assert.equal(await desk('report-writer').locator('.desk-desc').textContent(), '보고서를 쓸 때 부른다');
  assert.equal(await deskColor('report-writer'), '#ff5500');
  const text = fs.readFileSync(path.join(agentsDir, 'report-writer.md'), 'utf8');
  assert.match(text, /^---\nname: report-writer\nlabel: "Report Writer"\n/);
  assert.match(text, /\nshape: penguin\nconsole_created: true\n---\n\n# 보고서 작성자\n/);
});

test('an agent is edited and saved, with a backup left by the server', async () => {
  await desk('writer').click();
  const dlg = page.locator('.modal.agent-dialog');
  await dlg.waitFor();
  assert.match(await page.inputValue('#ag-raw'), /글을 쓴다/);
  await page.fill('#ag-label', '수석 "작가"');
  await page.fill('#ag-raw', '---\nname: writer\nshape: robot\n---\n더 잘 쓴다\n');
  await page.selectOption('#ag-shape', 'dog');
  await page.click('.ag-save');
  await dlg.locator('.note.ok').waitFor();
  assert.equal(fs.readFileSync(path.join(agentsDir, 'writer.md'), 'utf8'),
    '---\nname: writer\nshape: dog\nlabel: "수석 작가"\ndeskcolor: "#f5b83d"\n---\n더 잘 쓴다\n');
  assert.match(fs.readFileSync(path.join(agentsDir, 'writer.md.bak'), 'utf8'), /글을 쓴다/);
  await page.keyboard.press('Escape');
  await waitFor(async () => (await desk('writer').locator('.desk-label').textContent()) === '수석 작가', 5000, 'the new label');
  assert.equal(await desk('writer').locator('svg.pet').getAttribute('data-shape'), 'dog');

  // A file gone from the disk under the open dialog: the save says so in Korean, the text stays.
  await desk('writer').click();
  await dlg.waitFor();
  const file = path.join(agentsDir, 'writer.md');
  const moved = file + '.away';
  fs.renameSync(file, moved);
  try {
    await page.fill('#ag-raw', '---\nname: writer\n---\n사라진 파일에 쓴다\n');
    await page.click('.ag-save');
    await dlg.locator('.note.err', { hasText: '에이전트 파일에 저장하지 못했습니다.' }).waitFor();
    assert.match(await page.inputValue('#ag-raw'), /사라진 파일에 쓴다/);
    assert.equal(fs.existsSync(file), false);
  } finally {
    fs.renameSync(moved, file);
  }
  await page.keyboard.press('Escape');
  await dlg.waitFor({ state: 'detached' });
});

test('AI로 수정 puts the proposal into the editor and nothing is written before saving', async () => {
  const before = fs.readFileSync(path.join(agentsDir, 'analyst.md'), 'utf8');
  await desk('analyst').click();
  const dlg = page.locator('.modal.agent-dialog');
  await dlg.waitFor();
  await page.click('.ag-refine-open');
  await page.fill('#ag-instr', '더 꼼꼼하게 [[fake:agent_refine]]');
  await page.click('.ag-refine-go');
  await dlg.locator('.ag-refine .note.ok').waitFor();
  const proposal = await page.inputValue('#ag-raw');
  assert.match(proposal, /^---\nname: analyst\n/);
  assert.match(proposal, /console_created: true\n---\n\n# 더 꼼꼼한 분석가/);
  assert.equal(fs.readFileSync(path.join(agentsDir, 'analyst.md'), 'utf8'), before);
  await page.keyboard.press('Escape');
  await dlg.waitFor({ state: 'detached' });
});

test('sharing, hiding and restoring change the desks', async () => {
  await page.click('#office-share');
  const share = page.locator('.modal.share-dialog');
  await share.locator('.pick-item[data-slug="shared-helper"]').waitFor();
  await share.locator('.pick-item[data-slug="shared-helper"] input').check();
  await desk('shared-helper').waitFor();
  assert.equal(await deskColor('shared-helper'), '#aa33cc');
  await page.keyboard.press('Escape');

  await page.click('#office-hide');
  await page.locator('.modal.hide-dialog .pick-item[data-slug="writer"] button').click();
  await desk('writer').waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await page.click('#office-hidden');
  const hidden = page.locator('.modal.hidden-dialog');
  await hidden.locator('.pick-item[data-slug="writer"] button').click();
  await desk('writer').waitFor();
  await page.keyboard.press('Escape');
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(srv.workdir, '.claude', 'hidden_agents.json'), 'utf8')), []);
});

test('the main desk takes its own label, colour and shape', async () => {
  await desk('__main__').click();
  await page.fill('#main-label', '총괄 책상');
  await page.selectOption('#main-shape', 'slime');
  await page.click('.main-save');
  await waitFor(async () => /총괄 책상/.test(await desk('__main__').locator('.desk-label').textContent()), 5000, 'the main label');
  assert.equal(await desk('__main__').locator('svg.pet').getAttribute('data-shape'), 'slime');
  assert.equal((await srv.api('GET', '/api/config')).main_agent.label, '총괄 책상');
});

test('a running card that delegates to an agent lights that desk up', async () => {
  const { id } = await srv.api('POST', '/api/cards', { prompt: '[[fake:delegate_analyst]] 분석해 줘' });
  await waitFor(async () => (await desk('analyst').getAttribute('class')).includes('working'), 10000, 'the analyst at work');
  assert.match(await desk('analyst').locator('.desk-tool').textContent(), /Read · data\.csv/);
  assert.ok(!(await desk('writer').getAttribute('class')).includes('working'));
  const run = srv.fakeRuns().find((r) => String(r.prompt || '').includes('분석해 줘'));
  const roster = JSON.parse(run.argv[run.argv.indexOf('--agents') + 1]);
  assert.ok(roster.analyst && roster['report-writer'] && roster['shared-helper']);
  await srv.api('POST', `/api/cards/${id}/stop`);
  await waitFor(async () => !(await desk('analyst').getAttribute('class')).includes('working'), 10000, 'the desk to rest');
});

test('the board offers the visible agents for a new card', async () => {
  await page.goto(srv.url + '/#board');
  await page.waitForSelector('#intake-prompt');
  await page.click('.intake-opts summary');
  await waitFor(async () => (await page.locator('#intake-agent option').count()) > 3, 5000, 'the agent list');
  const values = await page.locator('#intake-agent option').evaluateAll((os) => os.map((o) => o.value));
  assert.deepEqual(values.slice(0, 1), ['']);
  assert.ok(values.includes('analyst') && values.includes('report-writer'));
  await page.selectOption('#intake-agent', 'analyst');
  await page.fill('#intake-prompt', '에이전트에게 맡기는 카드');
  await page.click('#intake-send');
  const card = await waitFor(async () => (await srv.api('GET', '/api/cards')).find((c) => c.prompt === '에이전트에게 맡기는 카드'), 5000, 'the card');
  assert.equal(card.agent, 'analyst');
  const run = await waitFor(() => srv.fakeRuns().find((r) => r.prompt && r.prompt.includes('에이전트에게 맡기는 카드')), 10000, 'its run');
  assert.equal(run.argv[run.argv.indexOf('--agent') + 1], 'analyst');
  assert.deepEqual(page.errors, []);
});

test('a refine card waits in Review and its proposal is saved with 저장 on the board', async () => {
  await page.goto(srv.url + '/#office');
  await desk('analyst').click();
  const dlg = page.locator('.modal.agent-dialog');
  await page.click('.ag-refine-open');
  await page.fill('#ag-instr', '표로 요약하게 [[fake:agent_refine]]');
  await page.click('.ag-refine-card');
  await dlg.locator('.ag-refine .note.ok').waitFor();
  await page.keyboard.press('Escape');
  const before = fs.readFileSync(path.join(agentsDir, 'analyst.md'), 'utf8');

  await page.goto(srv.url + '/#board');
  const card = page.locator('[data-col="review"] .card', { hasText: '에이전트 수정: analyst' });
  await card.waitFor();
  assert.equal(fs.readFileSync(path.join(agentsDir, 'analyst.md'), 'utf8'), before);  // nothing written yet
  await card.click();
  const detail = page.locator('.modal.card-detail');
  await detail.locator('.d-agent-apply').click();
  await detail.locator('.pill.st-done').waitFor();
  const text = fs.readFileSync(path.join(agentsDir, 'analyst.md'), 'utf8');
  assert.match(text, /^---\nname: analyst\nlabel: 분석가\n/);
  assert.match(text, /# 더 꼼꼼한 분석가/);
  await page.keyboard.press('Escape');

  // A card that writes a new agent ends in Done and its desk appears.
  await page.goto(srv.url + '/#office');
  await page.click('#office-create');
  await page.fill('#new-name', 'Card Made');
  await page.fill('#new-role', '카드로 만든다 [[fake:agent_md]]');
  await page.click('.new-card');
  await page.locator('.modal.create-dialog').waitFor({ state: 'detached' });
  await waitFor(async () => (await srv.api('GET', '/api/cards')).some((c) => c.title === '에이전트 생성: Card Made' && c.status === 'done'), 10000, 'the create card');
  await desk('card-made').waitFor({ timeout: 15000 });
  assert.deepEqual(page.errors, []);
});
