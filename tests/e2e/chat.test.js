// The Chat section and custom features against the real server and the stand-in CLI.
// The program runs from a folder of its own (a copy of the binary beside a link to the page
// files), so its custom features folder is a temporary one with fixture features.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openFeatureSession, closeFeatureSession, openPage, waitFor } from './helpers.js';

let srv;
let browser;
let base;

const FEATURES = {
  // Runs first and throws: the next feature's script still runs.
  'a-throws': { meta: { name: '깨진 기능', enabled: true }, js: "throw new Error('일부러 던짐');" },
  'demo-btn': {
    meta: { name: '데모 버튼', desc: '서버 기능을 부르는 버튼', enabled: true, 설명: '모르는 키도 남는다' },
    js: `
      const b = document.createElement('button');
      b.id = 'demo-feature-btn';
      b.className = 'btn';
      b.textContent = esc('데모 <버튼>') && '데모 버튼';
      b.dataset.cfgModel = (window.CFG && window.CFG.model) || '';
      b.addEventListener('click', async () => {
        const r = await fetch('/api/x/demo-btn/hello/1?name=' + encodeURIComponent('퀼'));
        const data = await r.json();
        b.textContent = data.text;
      });
      document.querySelector('.topbar').appendChild(b);
      window.__demoGo = typeof go === 'function' && typeof openModal === 'function';
    `,
    py: `
def handle(method, subpath, payload, query):
    return 200, {"text": "안녕 " + query.get("name", ["?"])[0] + " · " + method + " " + subpath}
`,
  },
  // A folder without meta.json: listed, but it cannot be switched.
  'no-meta': {},
  'z-off': {
    meta: { name: '꺼진 기능', enabled: false },
    js: "document.body.appendChild(Object.assign(document.createElement('button'), { id: 'off-feature-btn' }));",
  },
};

before(async () => {
  ({ srv, browser, base } = await openFeatureSession('chat', FEATURES));
});
after(() => closeFeatureSession({ srv, browser, base }));

// The stand-in's chat runs (the program also asks it about its login and version).
const chatRuns = () => srv.fakeRuns().filter((r) => r.argv.includes('--include-partial-messages'));

// Every text the streaming reply showed, in order, recorded by the page itself.
async function recordReply(page) {
  await page.evaluate(() => {
    window.__seen = [];
    const list = document.querySelector('#section-chat .chat-scroll');
    new MutationObserver(() => {
      const last = [...list.querySelectorAll('.chat-msg.assistant .chat-text')].pop();
      const t = last ? last.textContent : '';
      if (t && window.__seen[window.__seen.length - 1] !== t) window.__seen.push(t);
    }).observe(list, { subtree: true, childList: true, characterData: true });
  });
}

test('the chat streams a reply word by word and continues the same session', async () => {
  const page = await openPage(browser, srv.url + '/#chat');
  await page.waitForSelector('#chat-input');
  await page.waitForSelector('#chat-model option[value="opus"]', { state: 'attached' });
  await recordReply(page);
  const before = chatRuns().length;
  await page.fill('#chat-input', '세어 줘 [[fake:chat_words]]');
  await page.click('#chat-send');
  await page.locator('#chat-stop').waitFor({ state: 'visible' });
  const first = page.locator('.chat-msg.assistant').first();
  await first.locator('.chat-foot').filter({ hasText: '비용 $0.01' }).waitFor();
  assert.equal(await first.locator('.chat-text').first().innerText(), '하나 둘 셋 넷 다섯 여섯');
  // The reply grew a word at a time while it was written.
  const seen = await page.evaluate(() => window.__seen);
  const words = '하나 둘 셋 넷 다섯 여섯'.split(' ');
  const partial = words.slice(0, -1).map((_, i) => words.slice(0, i + 1).join(' ') + ' ');
  // A busy browser may paint two words at once: some partial texts, never out of order.
  const shown = seen.filter((t) => partial.includes(t));
  assert.ok(shown.length >= 2, `grew while streaming: ${JSON.stringify(seen)}`);
  assert.deepEqual(shown, partial.filter((t) => shown.includes(t)), 'in order');
  // The tool call is a small step, finished.
  await first.locator('.chat-step.done[data-tool="Read"]').waitFor();
  assert.match(await first.locator('.chat-step').innerText(), /README\.md/);
  await page.locator('#chat-stop').waitFor({ state: 'hidden' });

  const runs = chatRuns().slice(before);
  assert.equal(runs.length, 1);
  assert.ok(!runs[0].argv.includes('--resume'));
  assert.ok(runs[0].argv.includes('--include-partial-messages'));
  const sid = fs.readFileSync(path.join(srv.data, 'chat_sessions.json'), 'utf8');
  const [session] = JSON.parse(sid);
  assert.ok(session);

  // The second message goes to the same session, and its reply shows under the first.
  await page.fill('#chat-input', '계속');
  await page.keyboard.press('Control+Enter');
  const second = page.locator('.chat-msg.assistant').nth(1);
  await second.locator('.chat-foot').filter({ hasText: '비용' }).waitFor();
  assert.equal(await second.locator('.chat-text').first().innerText(), '이어서 답합니다: 같은 세션');
  const next = chatRuns().slice(before + 1);
  assert.equal(next.length, 1);
  assert.equal(next[0].argv[next[0].argv.indexOf('--resume') + 1], session);
  assert.equal(await page.locator('.chat-msg.user').count(), 2);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(srv.data, 'chat_sessions.json'), 'utf8')), [session]);

  // 새 대화 starts over: no --resume on the next message.
  await page.click('#chat-new');
  assert.equal(await page.locator('.chat-msg').count(), 0);
  await page.fill('#chat-input', '다른 이야기');
  await page.click('#chat-send');
  await page.locator('.chat-msg.assistant .chat-foot').filter({ hasText: '비용' }).waitFor();
  const third = chatRuns().slice(before + 2);
  assert.equal(third.length, 1);
  assert.ok(!third[0].argv.includes('--resume'));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('Stop closes the stream and frees the message box', async () => {
  const page = await openPage(browser, srv.url + '/#chat');
  await page.waitForSelector('#chat-input');
  const before = chatRuns().length;
  await page.fill('#chat-input', '끝없이 [[fake:hang]]');
  await page.click('#chat-send');
  await waitFor(async () => (await srv.api('GET', '/api/events')).chat_active === true, 10000, 'chat active');
  // The reply has begun (a text, a finished tool step) and then goes quiet.
  await page.locator('.chat-msg.assistant .chat-text', { hasText: '오래 걸리는 작업을 시작합니다.' }).waitFor();
  await page.locator('.chat-step.done[data-tool="Bash"]').waitFor();
  await page.click('#chat-stop');
  await page.locator('.chat-msg.assistant .note.err').filter({ hasText: '중지했습니다.' }).waitFor();
  assert.equal(chatRuns().length, before + 1);
  assert.equal(await page.locator('.chat-msg.assistant.streaming').count(), 0);
  // The closed stream ends the run at the next heartbeat the server fails to write (the
  // server tests shorten that wait); the text box is free for the next message at once.
  assert.equal(await page.locator('#chat-send').isDisabled(), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the custom mode explains itself, runs with the rules and links the session', async () => {
  const page = await openPage(browser, srv.url + '/#chat');
  await page.waitForSelector('#chat-input');
  await page.click('#chat-tab-custom');
  await page.getByText('커스텀 기능(화면 스크립트와 서버 플러그인)').waitFor();
  assert.equal(await page.locator('#chat-perm').isVisible(), false);
  const before = chatRuns().length;
  await page.fill('#chat-input', 'custom_features/demo-btn 에 버튼을 하나 더');
  await page.click('#chat-send');
  await page.locator('.chat-linked').filter({ hasText: '이 대화가 만든 기능: demo-btn' }).waitFor();
  const run = chatRuns()[before];
  assert.ok(run.prompt.startsWith('[Quillory 커스텀 모드]'));
  assert.ok(run.prompt.endsWith('custom_features/demo-btn 에 버튼을 하나 더'));
  assert.equal(run.argv[run.argv.indexOf('--permission-mode') + 1], 'bypassPermissions');
  assert.ok(run.argv.includes(path.join(base, 'custom_features')));
  const list = await srv.api('GET', '/api/custom');
  const demo = list.find((f) => f.id === 'demo-btn');
  assert.equal(demo.sessions.length, 1);
  const meta = JSON.parse(fs.readFileSync(path.join(base, 'custom_features', 'demo-btn', 'meta.json'), 'utf8'));
  assert.equal(meta.설명, '모르는 키도 남는다');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an enabled feature adds its button and calls its server part; Settings switches and deletes', async () => {
  const page = await openPage(browser, srv.url + '/#board');
  const btn = page.locator('#demo-feature-btn');
  await btn.waitFor();
  assert.equal(await btn.getAttribute('data-cfg-model'), 'sonnet');
  assert.equal(await page.evaluate(() => window.__demoGo), true);
  assert.equal(await page.locator('#off-feature-btn').count(), 0);
  await btn.click();
  await page.locator('#demo-feature-btn', { hasText: '안녕 퀼 · GET hello/1' }).waitFor();

  await page.evaluate(() => window.go('settings'));
  const row = page.locator('#custom-features .custom-row[data-id="demo-btn"]');
  await row.waitFor();
  assert.match(await row.innerText(), /데모 버튼[\s\S]*화면[\s\S]*서버[\s\S]*서버 기능을 부르는 버튼/);
  assert.equal(await page.locator('#custom-on-z-off').isChecked(), false);
  await page.locator('#custom-on-demo-btn').uncheck();
  await page.locator('#custom-features .note').filter({ hasText: '데모 버튼: 껐습니다' }).waitFor();
  await waitFor(async () => !(await srv.api('GET', '/api/custom')).find((f) => f.id === 'demo-btn').enabled, 5000, 'off');
  const off = await fetch(srv.url + '/api/x/demo-btn/hello');
  assert.equal(off.status, 404);
  await page.locator('#custom-features button', { hasText: '새로고침' }).waitFor();

  // A feature without meta.json says why it cannot be switched, and its switch goes back.
  await page.locator('#custom-on-no-meta').click();
  await page.locator('#custom-features .custom-row[data-id="no-meta"] .note', { hasText: 'meta.json이 없거나 읽을 수 없어 켜고 끌 수 없습니다' }).waitFor();
  assert.equal(await page.locator('#custom-on-no-meta').isChecked(), true);

  // Deleting asks for a second press.
  const del = page.locator('#custom-features .custom-row[data-id="z-off"] button', { hasText: '삭제' });
  await del.click();
  await page.locator('#custom-features .custom-row[data-id="z-off"] button', { hasText: '정말 삭제' }).click();
  await page.locator('#custom-features .custom-row[data-id="z-off"]').waitFor({ state: 'detached' });
  assert.equal(fs.existsSync(path.join(base, 'custom_features', 'z-off')), false);

  // After a reload the switched-off feature's button is gone.
  await page.reload();
  await page.waitForSelector('#custom-features .custom-row[data-id="demo-btn"]');
  assert.equal(await page.locator('#demo-feature-btn').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
