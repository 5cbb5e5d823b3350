// Artifacts in the card detail (list, viewers, region edit with undo) and files in prompt
// boxes (pasted images, @ and # completion).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, closeSession, waitFor } from './helpers.js';

let srv;
let browser;
let page;
let card;

before(async () => ({ srv, browser, page, card } = await openSession({ board: true })));
after(() => closeSession({ srv, browser }));

const detail = () => page.locator('.modal.card-detail');
const viewer = () => page.locator('.modal.artifact-modal');

// The report card's notes in the viewer, their sentence to change selected by the user as a
// drag would; the file and its text before any edit.
async function openNotesWithSelection() {
  const file = path.join(srv.workdir, 'notes.md');
  const before = fs.readFileSync(file, 'utf8');
  await card('done', '분기 보고서 작성').click();
  await detail().locator('.art-item', { hasText: 'notes.md' }).click();
  const v = viewer();
  const para = v.locator('.art-md p', { hasText: '바꿀 문장입니다.' });
  await para.waitFor();
  await para.evaluate((p) => {
    const range = document.createRange();
    range.selectNodeContents(p);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    p.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
  });
  return { file, before, v };
}

test('a card whose run wrote a report, a spreadsheet and notes lists them; the spreadsheet opens as a table', async () => {
  const r = await srv.api('POST', '/api/cards', { prompt: '[[fake:artifacts_report]] 분기 보고서 작성' });
  assert.ok(r.id, JSON.stringify(r));
  await card('done', '분기 보고서 작성').click();
  const d = detail();
  await d.locator('.d-artifacts .art-item').first().waitFor();
  // In the order the run first wrote or named them; the script it mentioned is no artifact.
  assert.deepEqual(await d.locator('.art-item').evaluateAll((ns) => ns.map((n) => n.dataset.rel)),
    ['out/분기_보고서.html', 'notes.md', 'out/매출.xlsx']);
  assert.deepEqual(await d.locator('.art-item').evaluateAll((ns) => ns.map((n) => n.dataset.type)), ['html', 'text', 'xlsx']);

  await d.locator('.art-item', { hasText: '매출.xlsx' }).click();
  const v = viewer();
  await v.locator('.art-table').waitFor();
  const rows = await v.locator('.art-table tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
  assert.deepEqual(rows, [['지역', '매출'], ['서울', '1200'], ['부산', '800']]);
  await page.keyboard.press('Escape');
  await v.waitFor({ state: 'detached' });

  // The HTML report in a sandboxed frame, served by the preview route.
  await d.locator('.art-item', { hasText: '분기_보고서.html' }).click();
  const frame = v.locator('iframe.art-frame');
  await frame.waitFor();
  assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-popups allow-forms allow-downloads');
  assert.equal(await page.frameLocator('.artifact-modal iframe.art-frame').locator('h1').textContent(), '분기 보고서');
  await page.keyboard.press('Escape');
  await v.waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('a region edit through the stand-in changes the file and undo restores it', async () => {
  const { file, before, v } = await openNotesWithSelection();
  assert.match(await v.locator('.art-selected').textContent(), /바꿀 문장입니다/);
  await v.locator('.art-instruction').fill('[[fake:region_edit]] 바뀐 문장입니다.');
  await v.locator('.art-edit-send').click();
  await v.locator('.art-edit .note.ok').waitFor();
  assert.match(await v.locator('.art-edit .note.ok').textContent(), /선택한 부분을 지시한 글로 바꿨습니다/);
  assert.equal(fs.readFileSync(file, 'utf8'), before.replace('바꿀 문장입니다.', '바뀐 문장입니다.'));
  await v.locator('.art-md p', { hasText: '바뀐 문장입니다.' }).waitFor();

  const edit = srv.fakeRuns().pop();
  assert.ok(edit.argv.includes('bypassPermissions'));
  assert.match(edit.prompt, /\[사용자가 선택한 부분\(보이는 텍스트\)\]\n바꿀 문장입니다\.\n/);
  assert.match(edit.prompt, /\[선택 부분의 맥락\]\n[^]*첫 문장은 그대로 둔다/);

  await v.locator('.art-undo').click();
  await v.locator('.art-md p', { hasText: '바꿀 문장입니다.' }).waitFor();
  assert.equal(fs.readFileSync(file, 'utf8'), before);
  assert.equal(await v.locator('.art-undo').isHidden(), true);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('a failed region edit says why in Korean, keeps the instruction and can still be undone', async () => {
  const { file, before, v } = await openNotesWithSelection();
  const instruction = '[[fake:region_edit_fails]] 더 짧게';
  await v.locator('.art-instruction').fill(instruction);
  await v.locator('.art-edit-send').click();
  await v.locator('.art-edit .note.err').waitFor();
  // The CLI's English error output comes with a Korean sentence around it.
  assert.equal(await v.locator('.art-edit .note.err').textContent(), '수정하지 못했습니다: API Error: 529 Overloaded');
  assert.equal(await v.locator('.art-instruction').inputValue(), instruction);
  assert.equal(fs.readFileSync(file, 'utf8'), before);
  assert.ok(fs.existsSync(file + '.zembak'));
  await v.locator('.art-undo').click();
  await v.locator('.art-edit .note.ok').waitFor();
  assert.equal(fs.existsSync(file + '.zembak'), false);
  assert.equal(fs.readFileSync(file, 'utf8'), before);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('files below a dot-folder are listed but shown as text or with a note, never through the preview route', async () => {
  const r = await srv.api('POST', '/api/cards', { prompt: '[[fake:hidden_artifacts]] 숨은 폴더 점검' });
  assert.ok(r.id, JSON.stringify(r));
  await card('done', '숨은 폴더 점검').click();
  const d = detail();
  await d.locator('.d-artifacts .art-item').first().waitFor();
  assert.deepEqual(await d.locator('.art-item').evaluateAll((ns) => ns.map((n) => n.dataset.rel)),
    ['.claude/reports/요약.html', '.claude/shot.svg']);

  await d.locator('.art-item', { hasText: '요약.html' }).click();
  const v = viewer();
  await v.locator('.art-text', { hasText: '숨은 요약' }).waitFor();
  assert.match(await v.locator('.art-hidden').textContent(), /숨김\(\.\) 폴더/);
  assert.equal(await v.locator('iframe').count(), 0);
  assert.equal(await v.locator('.art-text-toggle').count(), 0);
  assert.equal(await v.locator('.art-edit').count(), 0);  // such files are not edited
  await page.keyboard.press('Escape');
  await v.waitFor({ state: 'detached' });

  await d.locator('.art-item', { hasText: 'shot.svg' }).click();
  await v.locator('.art-hidden').waitFor();
  assert.match(await v.locator('.art-hidden').textContent(), /기본 앱으로 열기/);
  assert.equal(await v.locator('img').count(), 0);
  await page.keyboard.press('Escape');
  await v.waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('a file the run writes while the card runs appears in the open detail', async () => {
  await srv.api('POST', '/api/cards', { prompt: '[[fake:artifacts_while_running]] 초안 쓰기' });
  await card('running', '초안 쓰기').click();
  const d = detail();
  await d.locator('.d-live').waitFor();
  // The card's run does not change while the file appears: only the refresh brings it.
  await d.locator('.art-item[data-rel="draft/초안.md"]').waitFor();
  assert.equal(await card('running', '초안 쓰기').count(), 1);
  await d.locator('.d-stop').click();
  await d.locator('.pill.st-review').waitFor();
  await page.keyboard.press('Escape');
  await d.waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});

test('pasting an image into the intake uploads it, inserts its mention and shows a thumbnail', async () => {
  const box = page.locator('#intake-prompt');
  await box.fill('이 그림을 설명해 줘 ');
  await box.evaluate((t) => {
    // A 1×1 PNG, as a screenshot tool puts it on the clipboard.
    const b64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'image.png', { type: 'image/png' }));
    t.setSelectionRange(t.value.length, t.value.length);
    t.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await page.locator('#intake .mention-thumb img').waitFor();
  const text = await box.inputValue();
  const m = /^이 그림을 설명해 줘 @(\S+\/paste_\d+_[0-9a-f]{6}\.png) $/.exec(text);
  assert.ok(m, text);
  assert.equal(path.dirname(m[1]), path.join(srv.data, 'uploads'));
  assert.equal(fs.readFileSync(m[1]).subarray(1, 4).toString(), 'PNG');
  // The draft keeps the mention.
  assert.equal(await page.evaluate(() => localStorage.getItem('quillory.intake.prompt')), text);
  await box.fill('');
  assert.deepEqual(page.errors, []);
});

test('typing @ completes files and folders, # completes cards', async () => {
  const box = page.locator('#intake-prompt');
  await box.fill('');
  await box.pressSequentially('보고서는 @분기');
  const opt = page.locator('#intake .mention-menu .mention-opt');
  await opt.first().waitFor();
  assert.deepEqual(await opt.allTextContents(), ['out/분기_보고서.html']);
  await box.press('Enter');
  assert.equal(await box.inputValue(), '보고서는 @out/분기_보고서.html ');
  await waitFor(() => page.locator('#intake .mention-menu').isHidden(), 5000, 'the list to close');

  await box.pressSequentially('@ou');
  await opt.first().waitFor();
  assert.equal(await opt.first().textContent(), 'out/');
  await box.press('Tab');
  // A folder stays open for the next part of the path.
  assert.equal(await box.inputValue(), '보고서는 @out/분기_보고서.html @out/');
  await page.locator('#intake .mention-menu .mention-opt', { hasText: '매출.xlsx' }).waitFor();
  await box.press('Escape');
  assert.equal(await page.locator('.modal').count(), 0);
  // The folder's insert was typing too: its lookup, due after the keystroke pause, stays closed.
  await page.waitForTimeout(400);
  assert.equal(await page.locator('#intake .mention-menu').isHidden(), true);

  const id = (await srv.api('GET', '/api/cards')).find((c) => c.title.includes('분기 보고서')).id;
  await box.fill('');
  await box.pressSequentially('#분기');
  await opt.first().waitFor();
  assert.match(await opt.first().textContent(), new RegExp(`^#${id} `));
  await box.press('Enter');
  assert.equal(await box.inputValue(), `#${id} `);
  await box.fill('');
  assert.deepEqual(page.errors, []);
});
