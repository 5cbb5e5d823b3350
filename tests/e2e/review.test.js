// The review loop on the page: option questions, plain answers, the permission button,
// queued messages and live activity of running cards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, waitFor } from './helpers.js';

let srv;
let browser;
let page;
let card;
let modal;
let create;

before(async () => ({ srv, browser, page, card, modal, create } = await openSession({ board: true })));
after(() => closeSession({ srv, browser }));

test('a JSON question is answered with buttons, one question at a time, and the card runs on to Done', async () => {
  const id = await create('[[fake:ask_json]] 분기 보고서');
  await card('review', '분기 보고서').waitFor();
  // The board shows the first question as plain text, not as JSON.
  assert.equal(await card('review', '분기 보고서').locator('.card-note').textContent(),
    '❓ 어떤 형식으로 보고서를 만들까요? (질문 2개)');

  await card('review', '분기 보고서').click();
  const m = modal();
  await m.locator('.ask-options button').first().waitFor();
  assert.deepEqual(await m.locator('.ask-options button').allTextContents(), ['Markdown', 'HTML', 'PDF']);
  assert.match(await m.locator('.ask-step').first().textContent(), /질문 1\/2/);
  assert.equal(await m.locator('.ask-q strong').textContent(), '형식');  // Markdown in the question
  assert.equal(await m.locator('.ask-free-input').count(), 1);
  await m.locator('.ask-options button', { hasText: 'HTML' }).click();

  // Second question allows several choices, plus a free answer.
  await m.locator('.ask-options button', { hasText: '요약' }).click();
  await m.locator('.ask-options button', { hasText: '차트' }).click();
  assert.equal(await m.locator('.ask-options button', { hasText: '차트' }).getAttribute('aria-pressed'), 'true');
  await m.locator('.ask-free-input').fill('부록');
  await m.locator('button', { hasText: '선택 완료' }).click();
  const answer = await m.locator('.answer-input').inputValue();
  assert.match(answer, /HTML/);
  assert.match(answer, /요약, 차트, 부록/);

  await m.locator('.answer-send').click();
  await m.locator('.pill.st-done').waitFor();
  assert.match(await m.locator('.d-result-body').textContent(), /답변대로 보고서를 완성했습니다/);
  const resumed = srv.fakeRuns().filter((r) => r.argv.includes('--resume')).pop();
  assert.ok(resumed, 'the answer continues the session');
  assert.match(resumed.prompt, /HTML/);
  assert.match(resumed.prompt, /요약, 차트, 부록/);
  const row = (await srv.api('GET', '/api/cards')).find((c) => c.id === id);
  assert.equal(row.status, 'done');
  assert.equal(row.question, '');
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('a plain question gets a text box; the answer keeps its model choice for the next run', async () => {
  await create('[[fake:ask_text]] 로그 정리');
  await card('review', '로그 정리').waitFor();
  assert.match(await card('review', '로그 정리').locator('.card-note').textContent(), /오래된 로그 파일도 지울까요/);
  await card('review', '로그 정리').click();
  const m = modal();
  await m.locator('.answer-input').waitFor();
  assert.equal(await m.locator('.ask-options').count(), 0);
  // An empty answer is not sent.
  await m.locator('.answer-send').click();
  await m.locator('.note.err').waitFor();
  await m.locator('.answer-input').fill('네, 30일 지난 것은 지워 주세요.');
  await m.locator('.a-model').selectOption('opus');
  await m.locator('.a-effort').selectOption('low');
  await m.locator('.answer-input').press('Control+Enter');
  await m.locator('.pill.st-done').waitFor();
  const resumed = srv.fakeRuns().filter((r) => r.argv.includes('--resume')).pop();
  assert.match(resumed.prompt, /30일 지난 것은 지워 주세요/);
  assert.equal(resumed.argv[resumed.argv.indexOf('--model') + 1], 'opus');
  assert.equal(resumed.argv[resumed.argv.indexOf('--effort') + 1], 'low');
  await page.keyboard.press('Escape');
});

test('허용하고 계속 answers with full permissions', async () => {
  await create('[[fake:ask_perm]] 스크립트 실행');
  await card('review', '스크립트 실행').waitFor();
  await card('review', '스크립트 실행').click();
  const m = modal();
  await m.locator('button', { hasText: '허용하고 계속' }).click();
  await m.locator('.pill.st-done').waitFor();
  const resumed = srv.fakeRuns().filter((r) => r.argv.includes('--resume')).pop();
  assert.equal(resumed.argv[resumed.argv.indexOf('--permission-mode') + 1], 'bypassPermissions');
  await page.keyboard.press('Escape');
});

test('a running card shows its current tool live and the log lists the calls', async () => {
  const id = await create('[[fake:slow]] 도구 구경');
  const c = card('running', '도구 구경');
  await c.locator('.tool-name').waitFor();
  const tools = ['Read', 'Grep', 'Bash', 'Edit', 'Write'];
  assert.ok(tools.includes(await c.locator('.tool-name').first().textContent()));
  // The tool changes while the run goes on, without a reload.
  const first = await c.locator('.tool-name').first().textContent();
  await waitFor(async () => {
    const now = await c.locator('.tool-name').first().textContent().catch(() => first);
    return now !== first;
  }, 8000, 'the next tool');
  // The log is a panel opened beside the board.
  await page.locator('.log-toggle').click();
  await page.locator('.log-item', { hasText: `#${id}` }).first().waitFor();
  assert.equal(await page.locator('.log-toggle').getAttribute('aria-expanded'), 'true');
  await card('done', '도구 구경').waitFor();
  assert.equal(await card('done', '도구 구경').locator('.card-live').isHidden(), true);
});

test('a message queued for a running card is shown as pending and sent when the run ends', async () => {
  await create('[[fake:hang]] 긴 실행');
  await card('running', '긴 실행').click();
  const m = modal();
  await m.locator('.chat-input').waitFor();
  await m.locator('.chat-input').fill('끝나면 요약도 붙여 줘');
  await m.locator('#chat-send').click();
  await m.locator('.pending-note').waitFor();
  assert.match(await m.locator('.pending-note').textContent(), /끝나면 요약도 붙여 줘/);
  await page.keyboard.press('Escape');
  await card('running', '긴 실행').locator('.live-line.pending').waitFor();
  // Stopping the run hands the message over to a continuation of the same session.
  await card('running', '긴 실행').click();
  await m.locator('.d-stop').click();
  // The page tells that the card runs on at once with the message.
  await m.locator('.note.ok', { hasText: '대기 중인 메시지가 있어 바로 이어서 실행됩니다' }).waitFor();
  await m.locator('.pill.st-done').waitFor();
  const resumed = srv.fakeRuns().filter((r) => r.argv.includes('--resume')).pop();
  assert.match(resumed.prompt, /끝나면 요약도 붙여 줘/);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

const draft = (id, kind) => page.evaluate((k) => localStorage.getItem(k), `quillory.draft.card.${id}.${kind}`);

test('a queued message can be cancelled, and then a stop really stops: the card stays in Review', async () => {
  const id = await create('[[fake:hang]] 멈출 실행');
  await card('running', '멈출 실행').click();
  const m = modal();
  // The message box keeps its draft through a reload.
  await m.locator('.chat-input').fill('취소할 메시지');
  await page.reload();
  await card('running', '멈출 실행').click();
  assert.equal(await m.locator('.chat-input').inputValue(), '취소할 메시지');
  await m.locator('#chat-send').click();
  await m.locator('.pending-note').waitFor();
  assert.equal(await draft(id, 'chat'), null);
  assert.equal(await m.locator('.chat-input').inputValue(), '');
  await m.locator('.pending-cancel').click();
  await m.locator('.note.ok', { hasText: '예약한 메시지를 취소했습니다' }).waitFor();
  await m.locator('.pending-note').waitFor({ state: 'hidden' });
  assert.equal((await srv.api('GET', `/api/cards/${id}`)).pending_input, '');

  const before = srv.fakeRuns().length;
  await m.locator('.d-stop').click();
  await m.locator('.note.ok', { hasText: '카드는 Review로 옮겨집니다' }).waitFor();
  await m.locator('.pill.st-review').waitFor();
  // The run has ended and the runner has let go of the card: nothing starts it again.
  await waitFor(async () => !(await srv.api('GET', '/api/events')).alive?.[String(id)], 5000, 'the run to end');
  await waitFor(async () => (await srv.api('GET', '/api/cards')).every((c) => c.status !== 'running' && c.status !== 'todo'),
    5000, 'no card running');
  assert.equal((await srv.api('GET', `/api/cards/${id}`)).status, 'review');
  assert.equal(srv.fakeRuns().length, before);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('a card that runs again after an answer shows its old reply without the question marker', async () => {
  const id = await create('[[fake:ask_hang]] 지역 보고서');
  await card('review', '지역 보고서').waitFor();
  assert.equal((await srv.api('POST', `/api/cards/${id}/answer`, { text: '서울' })).ok, true);
  // A long target is cut with an ellipsis; the tool's name stays whole on one line.
  const tool = card('running', '지역 보고서').locator('.live-line.tool');
  await tool.locator('.tool-target').waitFor();
  const g = await tool.evaluate((line) => {
    const name = line.querySelector('.tool-name');
    const target = line.querySelector('.tool-target');
    return { name: name.textContent, nameLines: Math.round(name.getBoundingClientRect().height / parseFloat(getComputedStyle(name).lineHeight)),
      nameCut: name.scrollWidth > name.clientWidth, targetCut: target.scrollWidth > target.clientWidth };
  });
  assert.deepEqual(g, { name: 'Bash', nameLines: 1, nameCut: false, targetCut: true });
  await card('running', '지역 보고서').click();
  const m = modal();
  await m.locator('.d-live').waitFor();
  await m.locator('.d-result-body').waitFor();
  const shown = await m.locator('.d-result-body').textContent();
  assert.match(shown, /초안을 만들었습니다/);
  assert.doesNotMatch(shown, /@@ASK@@|"q"|어느 지역부터/);
  await m.locator('.d-stop').click();
  await m.locator('.pill.st-review').waitFor();
  await page.keyboard.press('Escape');
});

test('focus starts on the first choice, moves on with each answer and ends on the send button', async () => {
  const id = await create('[[fake:ask_json]] 초점 보고서');
  await card('review', '초점 보고서').click();
  const m = modal();
  await m.locator('.ask-options button').first().waitFor();
  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    return a ? `${a.tagName.toLowerCase()}.${a.className}|${a.textContent.trim()}` : '';
  });
  await waitFor(async () => (await focused()).includes('|Markdown'), 3000, 'focus on the first option');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');  // HTML
  await waitFor(async () => (await focused()).includes('|요약'), 3000, 'focus on the next question');
  // 직접 입력 keeps its draft through a reload and comes back on the same question.
  await m.locator('.ask-free-input').fill('부록');
  await page.reload();
  await card('review', '초점 보고서').click();
  await m.locator('.ask-options button', { hasText: '요약' }).waitFor();
  assert.equal(await m.locator('.ask-free-input').inputValue(), '부록');
  await m.locator('.ask-free-input').press('Enter');  // adds the free answer to the choices
  assert.match(await focused(), /^input\.ask-free-input/);
  await m.locator('button', { hasText: '선택 완료' }).click();
  await waitFor(async () => (await focused()).includes('answer-send'), 3000, 'focus on the send button');
  assert.match(await m.locator('.answer-input').inputValue(), /부록/);
  await page.keyboard.press('Enter');
  await m.locator('.pill.st-done').waitFor();
  assert.match(srv.fakeRuns().filter((r) => r.argv.includes('--resume')).pop().prompt, /부록/);
  assert.deepEqual(await page.evaluate((p) => Object.keys(localStorage).filter((k) => k.startsWith(p)),
    `quillory.draft.card.${id}.`), []);
  await page.keyboard.press('Escape');
});

test('an answer typed but not sent survives a reload and is gone once the server took it', async () => {
  const id = await create('[[fake:ask_text]] 초안 답변 카드');
  await card('review', '초안 답변 카드').click();
  const m = modal();
  // A plain question: focus goes to the answer box, not to ✕.
  await waitFor(() => page.evaluate(() => document.activeElement?.classList.contains('answer-input')), 3000, 'focus in the answer box');
  await page.keyboard.type('반쯤 쓴 답변');
  await page.reload();
  await card('review', '초안 답변 카드').click();
  assert.equal(await m.locator('.answer-input').inputValue(), '반쯤 쓴 답변');
  await m.locator('.answer-input').press('Control+Enter');
  await m.locator('.pill.st-done').waitFor();
  assert.equal(await draft(id, 'answer'), null);
  // The done card's 이어서 시키기 box starts empty, and keeps its own draft.
  assert.equal(await m.locator('.answer-input').inputValue(), '');
  await m.locator('.answer-input').fill('다음에 시킬 일');
  await page.reload();
  await card('done', '초안 답변 카드').click();
  assert.equal(await m.locator('.answer-input').inputValue(), '다음에 시킬 일');
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});
