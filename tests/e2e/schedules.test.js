// Schedules and tasks on the page: a schedule set up together with the model until it is
// ready, its runs in the calendar; tasks, categories, the intake's task picker and the timeline.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, closeSession, openPage, waitFor } from './helpers.js';

let srv;
let browser;
let page;

before(async () => {
  ({ srv, browser } = await openSession());
  page = await openPage(browser, srv.url + '/#schedules');
});
after(() => closeSession({ srv, browser }));

const READY_NOTE = '[예약 자동 실행] 아래 작업을 사람 개입 없이 끝까지 수행하세요.';
const item = (title) => page.locator('.sched-item', { has: page.locator('.sched-title', { hasText: title }) });
const cards = () => srv.api('GET', '/api/cards');

test('a schedule in setup asks on the board, becomes ready with the stored prompt, and runs with full permissions', async () => {
  await page.locator('#sched-new').click();
  await page.locator('#sched-title').fill('주간 요약');
  await page.locator('#sched-prompt').fill('주간 보고서를 요약해줘 [[fake:sched_setup]]');
  await page.locator('#sched-kind').selectOption('weekly');
  await page.locator('label[for="sched-day-0"]').click();
  await page.locator('label[for="sched-day-4"]').click();
  await page.locator('#sched-time').fill('18:30');
  await page.locator('#sched-save').click();

  // The page starts the setup at once: a setup card is on the board.
  await item('주간 요약').waitFor();
  assert.equal(await item('주간 요약').locator('.sched-state').textContent(), '설정 중');
  assert.equal(await item('주간 요약').locator('.sched-period').textContent(), '월·금 18:30');
  const setupCard = await waitFor(async () => (await cards()).find((c) => c.title === '[예약] 주간 요약'), 10000, 'setup card');
  assert.ok(setupCard.prompt.startsWith('[예약 작업 — 설정 모드]'));
  assert.equal(setupCard.permmode, '');

  // The model asks first; the answer on the board leads to the ready block.
  await page.goto(srv.url + '/#board');
  const reviewCard = page.locator('[data-col="review"] .card', { hasText: '주간 요약' });
  await reviewCard.waitFor();
  await reviewCard.click();
  const m = page.locator('.modal.card-detail');
  await m.locator('.answer-input').waitFor();
  await m.locator('.answer-input').fill('reports 폴더입니다');
  await m.locator('.answer-send').click();
  await m.locator('.pill.st-done').waitFor();
  await m.locator('.d-result-body', { hasText: "'준비됨'으로 전환됐습니다" }).waitFor();
  await page.keyboard.press('Escape');

  await page.goto(srv.url + '/#schedules');
  await item('주간 요약').locator('.sched-state', { hasText: '준비됨' }).waitFor();
  const stored = (await srv.api('GET', '/api/schedules')).find((s) => s.title === '주간 요약');
  assert.equal(stored.ready, 1);
  assert.equal(stored.prompt, 'reports 폴더의 새 보고서를 읽고 요약을 summary.md 끝에 덧붙이세요.');
  await item('주간 요약').locator('.sched-prompt summary').click();
  assert.equal(await item('주간 요약').locator('.sched-prompt-text').textContent(), stored.prompt);

  // "지금 실행": a card with the ready note over the stored prompt, run with full permissions.
  const before = (await cards()).length;
  await item('주간 요약').locator('button', { hasText: '지금 실행' }).click();
  const run = await waitFor(async () => {
    const list = await cards();
    return list.length > before && list.find((c) => c.title === '[예약] 주간 요약' && c.id !== setupCard.id);
  }, 10000, 'run card');
  assert.ok(run.prompt.startsWith(READY_NOTE));
  assert.ok(run.prompt.endsWith('\n──────────\n' + stored.prompt));
  assert.equal(run.permmode, 'full');
  const fake = await waitFor(() => srv.fakeRuns().find((r) => r.env.ZEM_CARD === String(run.id)), 10000, 'the run');
  assert.equal(fake.argv[fake.argv.indexOf('--permission-mode') + 1], 'bypassPermissions');
  await waitFor(async () => (await cards()).find((c) => c.id === run.id)?.status === 'done', 10000, 'run done');
  assert.deepEqual(page.errors, []);
});

test('periods in words, the switch, and the runs of the month in the calendar', async () => {
  await srv.api('POST', '/api/schedules', { title: '아침', prompt: '아침 점검', kind: 'daily', value: '9:00', ready: true });
  await srv.api('POST', '/api/schedules', { title: '주3회', prompt: '정리', kind: 'weekly', value: '4,0,2:18:30', ready: true });
  await srv.api('POST', '/api/schedules', { title: '매시', prompt: '확인', kind: 'interval', value: '60', ready: true });
  await page.reload();
  await item('매시').waitFor();
  assert.equal(await item('아침').locator('.sched-period').textContent(), '매일 09:00');
  assert.equal(await item('주3회').locator('.sched-period').textContent(), '월·수·금 18:30');
  assert.equal(await item('매시').locator('.sched-period').textContent(), '60분마다');

  await item('매시').locator('.sched-switch').click();
  await item('매시').locator('.sched-switch-label', { hasText: '꺼짐' }).waitFor();
  assert.equal((await srv.api('GET', '/api/schedules')).find((s) => s.title === '매시').enabled, 0);

  // Saving an edit of a schedule deleted meanwhile says so in Korean, the form kept open.
  await item('아침').locator('button', { hasText: '편집' }).click();
  const morning = (await srv.api('GET', '/api/schedules')).find((s) => s.title === '아침');
  await srv.api('POST', `/api/schedules/${morning.id}/delete`);
  await page.locator('#sched-save').click();
  await page.locator('#sched-form .note.err', { hasText: '이 예약을 찾지 못했습니다.' }).waitFor();
  await page.locator('#sched-form button', { hasText: '취소' }).click();

  // The runs of the first test are listed under their day; a setup card's record too.
  const runs = page.locator('.cal-run', { hasText: '주간 요약' });
  await waitFor(async () => (await runs.count()) === 2, 10000, 'two runs in the calendar');
  const done = runs.filter({ has: page.locator('.cal-facts', { hasText: '완료' }) });
  assert.equal(await done.count(), 2);
  await runs.first().locator('.cal-purge').click();
  await runs.first().locator('.cal-purge').click();
  await waitFor(async () => (await runs.count()) === 1, 10000, 'the purged run gone');

  // A run that wrote a page links to it; the link opens the page in the viewer.
  fs.writeFileSync(path.join(srv.workdir, 'report.html'), '<h1>주간</h1>');
  const rep = await srv.api('POST', '/api/schedules', { title: '보고서', prompt: '보고서 [[fake:sched_report]]', ready: true });
  await srv.api('POST', `/api/schedules/${rep.id}/run`);
  const link = page.locator('.cal-run', { hasText: '보고서' }).locator('.cal-art');
  await link.waitFor({ timeout: 20000 });
  assert.equal(await link.textContent(), '📄 report.html');
  await link.click();
  await page.locator('.modal iframe.art-frame[src^="/view?path=report.html"]').waitFor();
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('tasks with coloured categories, a new task from the intake, and the timeline', async () => {
  await page.goto(srv.url + '/#tasks');
  await page.locator('#cat-new').click();
  await page.locator('.cat-editor .cat-name-input').fill('운영');
  await page.locator('.cat-editor button', { hasText: '만들기' }).click();
  const chip = page.locator('#cat-bar .cat-chip', { hasText: '운영' });
  await chip.waitFor();
  assert.equal(await chip.evaluate((n) => n.style.getPropertyValue('--cat')), '#d97757');

  await page.locator('#task-new').click();
  await page.locator('#task-title').fill('서버 이전');
  await page.locator('#task-cat').selectOption({ label: '운영' });
  await page.locator('#task-save').click();
  await page.locator('.task-item', { hasText: '서버 이전' }).waitFor();

  // Deleting a category in use says why it cannot.
  await chip.click();
  const del = page.locator('.cat-editor button', { hasText: '삭제' });
  await del.click();
  await del.click();
  await page.locator('.cat-editor .note.err', { hasText: '진행 중 일감이 1개' }).waitFor();
  await page.keyboard.press('Escape');

  // The intake offers the task, and makes a new one inline.
  await page.goto(srv.url + '/#board');
  await page.locator('.intake-opts summary').click();
  await page.locator('#intake-task').selectOption('__new__');
  await page.locator('#intake-task-new').fill('문서 정리');
  await page.locator('#intake-prompt').fill('README를 다듬어줘');
  await page.locator('#intake-send').click();
  const made = await waitFor(async () => (await cards()).find((c) => c.prompt === 'README를 다듬어줘'), 10000, 'card');
  const tasks = await srv.api('GET', '/api/tasks');
  const docs = tasks.find((t) => t.title === '문서 정리');
  assert.ok(docs, JSON.stringify(tasks));
  assert.equal(made.task_id, docs.id);
  await waitFor(async () => (await cards()).find((c) => c.id === made.id)?.status === 'done', 10000, 'card done');
  const fake = srv.fakeRuns().find((r) => r.env.ZEM_CARD === String(made.id));
  assert.match(fake.prompt, /\[업무 맥락\] 이 작업은 일감 「문서 정리」의 일부입니다\./);

  await page.goto(srv.url + '/#tasks');
  const row = page.locator('.tl-row[data-task="' + docs.id + '"]');
  await row.waitFor();
  assert.equal(await row.locator('.tl-bar').count(), 1);
  assert.equal(await row.locator('.tl-bar').getAttribute('data-card'), String(made.id));

  // Completing hides a task unless completed ones are asked for.
  const docsItem = page.locator('.task-item', { hasText: '문서 정리' });
  await docsItem.locator('button', { hasText: '완료' }).click();
  await docsItem.waitFor({ state: 'detached' });
  await page.locator('#task-all').check();
  await page.locator('.task-item.archived', { hasText: '문서 정리' }).waitFor();
  assert.deepEqual(page.errors, []);
});
