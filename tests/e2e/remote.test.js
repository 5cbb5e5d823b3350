// Remote use: a request carrying proxy headers gets the login page until it logs in with
// the access password that the local user sets in Settings → 원격 접속.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { openSession, closeSession, openPage, startServer, waitFor, REPO } from './helpers.js';

let srv;
let browser;
// A reverse proxy of the user's own that keeps our address in Host.
const REMOTE = { 'X-Forwarded-For': '203.0.113.7', 'X-Forwarded-Host': 'console.example.test' };
const PASSWORD = 'tunnel-pass-2024';

before(async () => ({ srv, browser } = await openSession()));
after(() => closeSession({ srv, browser }));

// The answer box and its send button both lie within the part the keyboard leaves free.
async function answerAboveKeyboard(detail, visible) {
  for (const sel of ['.answer-input', '.answer-send']) {
    await waitFor(async () => {
      const b = await detail.locator(sel).boundingBox();
      return b && b.y >= 0 && b.y + b.height <= visible;
    }, 5000, `${sel} above the keyboard`);
  }
}
test('remote callers see the login page; a password set locally lets them reach the board', async () => {
  // Until the local user names the proxy's host, proxied requests are refused.
  const remote = await openPage(browser, srv.url, { headers: REMOTE, width: 375, height: 760 });
  await remote.getByText('bad host').waitFor();

  const local = await openPage(browser, srv.url + '/#settings');
  const panel = local.locator('#remote');
  await panel.getByText('리버스 프록시').waitFor();
  await local.fill('#set-remote-hosts', 'console.example.test/admin');
  await local.click('#remote-hosts-save');
  await panel.locator('.note.err', { hasText: '올바른 호스트 이름이 아닙니다' }).waitFor();
  assert.deepEqual((await srv.api('GET', '/api/config')).remote_hosts, []);
  await local.fill('#set-remote-hosts', 'https://Console.Example.test/, second.example.test');
  await local.press('#set-remote-hosts', 'Enter');
  await panel.locator('.note.ok', { hasText: '저장됨' }).waitFor();
  assert.deepEqual((await srv.api('GET', '/api/config')).remote_hosts, ['console.example.test', 'second.example.test']);
  assert.equal(await local.inputValue('#set-remote-hosts'), 'console.example.test, second.example.test');

  await remote.reload();
  await remote.getByText('원격 접속 — 비밀번호를 입력하세요').waitFor();
  await remote.getByText('[설정 → 원격 접속]').waitFor();
  assert.equal(await remote.locator('#intake-prompt').count(), 0);

  // The local user sets the password on the Settings page.
  await panel.getByText('설정된 비밀번호가 없습니다').waitFor();
  // The console listens on this computer only: other devices come in through 원격 접속.
  await panel.getByText('다른 기기는 원격 접속으로 보드에 들어옵니다').waitFor();
  assert.equal(await panel.getByText('이 컴퓨터 주소(').count(), 0);
  await local.fill('#set-password', 'short-pw');
  await local.click('#pw-save');
  await panel.locator('.note.err', { hasText: '10자 이상' }).waitFor();
  assert.equal(await local.inputValue('#set-password'), 'short-pw');  // kept for correcting
  await local.fill('#set-password', PASSWORD);
  await local.press('#set-password', 'Enter');
  await panel.getByText('비밀번호가 설정되어 있습니다').waitFor();
  assert.equal((await srv.api('GET', '/api/config')).has_password, true);
  assert.equal(await local.inputValue('#set-password'), '');

  // A wrong password is refused; the right one reaches the board.
  await remote.reload();
  await remote.fill('input[type="password"]', 'not-the-password');
  await remote.getByRole('button', { name: '접속' }).click();
  await remote.getByText('비밀번호가 틀렸습니다.').waitFor();
  await remote.fill('input[type="password"]', PASSWORD);
  await remote.press('input[type="password"]', 'Enter');
  await remote.waitForSelector('[data-col="todo"] .col-name');

  // The remote page works, but the password is for the local user only.
  await remote.fill('#intake-prompt', '원격에서 보낸 카드');
  await remote.click('#intake-send');
  await remote.locator('.card', { hasText: '원격에서 보낸 카드' }).waitFor();
  await remote.click('#nav .nav-item[data-section="settings"]');
  await remote.fill('#set-password', 'another-password-1');
  await remote.click('#pw-save');
  await remote.locator('#remote .note.err', { hasText: '이 컴퓨터에서만' }).waitFor();

  // Removing the password ends the remote session: the page falls back to the login page.
  await remote.click('#nav .nav-item[data-section="board"]');

  // A name taken off the list: the proxied page's requests are refused with a Korean reason.
  await local.fill('#set-remote-hosts', '');
  await local.click('#remote-hosts-save');
  await panel.locator('.note.ok', { hasText: '저장됨' }).waitFor();
  await remote.fill('#intake-prompt', '목록에서 빠진 주소');
  await remote.click('#intake-send');
  await remote.locator('.intake .note.err', { hasText: '호스트 이름을 추가하세요' }).waitFor();
  assert.equal(await remote.inputValue('#intake-prompt'), '목록에서 빠진 주소');
  await local.fill('#set-remote-hosts', 'console.example.test');
  await local.click('#remote-hosts-save');
  await panel.locator('.note.ok', { hasText: '저장됨' }).waitFor();
  await remote.fill('#intake-prompt', '');
  await remote.locator('.offline').waitFor({ state: 'hidden' });

  await panel.locator('#pw-remove').click();
  await panel.locator('#pw-remove').click();
  await panel.getByText('설정된 비밀번호가 없습니다').waitFor();
  await remote.getByText('[설정 → 원격 접속]').waitFor();
  assert.deepEqual(local.errors, []);
  assert.deepEqual(remote.errors, []);
});

// The tunnel as the phone sees it: a small forwarding step stands in for Cloudflare's edge.
// It takes the phone's requests on a port of its own and hands them to the console as the
// tunnel would: the public host in Host, Cloudflare's proxy headers, https as the scheme.
function forwarder(target, publicHost) {
  const server = http.createServer((req, res) => {
    const headers = { ...req.headers, host: publicHost, 'cf-connecting-ip': '198.51.100.44',
      'cf-ray': '8f00aa11bb22cc33-ICN', 'x-forwarded-for': '198.51.100.44', 'x-forwarded-proto': 'https' };
    if (headers.origin) headers.origin = `https://${publicHost}`;
    const up = http.request({ host: '127.0.0.1', port: target, method: req.method, path: req.url, headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => { res.writeHead(502); res.end('tunnel down'); });
    req.pipe(up);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Controls a finger must hit: every visible one at least 40 px each way.
async function smallTargets(page, scope) {
  return page.evaluate((sel) => {
    const out = [];
    const root = document.querySelector(sel) || document;
    for (const n of root.querySelectorAll('button, a[href], input, select, textarea, summary, [role="tab"]')) {
      // A check box is tapped through the label around it.
      const target = (n.matches('input[type="checkbox"], input[type="radio"]') && n.closest('label')) || n;
      const r = target.getBoundingClientRect();
      const st = getComputedStyle(n);
      if (!r.width || !r.height || st.visibility === 'hidden') continue;
      if (r.height < 40 || r.width < 40) out.push(`${n.tagName.toLowerCase()}.${n.className} "${(n.textContent || n.value || '').trim().slice(0, 20)}" ${Math.round(r.width)}×${Math.round(r.height)}`);
    }
    return out;
  }, scope);
}

test('the tunnel is switched on from Settings and the board is worked from a phone through it', async () => {
  const own = await startServer();
  let phoneContext;
  let edge;
  try {
    const local = await openPage(browser, own.url + '/#settings');
    const panel = local.locator('#remote');
    await panel.locator('#tunnel-state', { hasText: '꺼짐' }).waitFor();
    await panel.getByText('먼저 위에서 접속 비밀번호를 설정하세요').waitFor();
    // Without a password nobody outside could do anything: the page asks for one first.
    await local.click('#set-tunnel');
    await panel.locator('#tunnel-note.err', { hasText: '먼저 접속 비밀번호를 설정하세요' }).waitFor();
    assert.equal(await local.isChecked('#set-tunnel'), false);
    assert.equal(await local.evaluate(() => document.activeElement.id), 'set-password');
    assert.equal((await own.api('GET', '/api/config')).tunnel.running, false);
    await local.fill('#set-password', PASSWORD);
    await local.press('#set-password', 'Enter');
    await panel.getByText('비밀번호가 설정되어 있습니다').waitFor();

    // The program is not there yet: the installer is offered, with its log.
    await local.click('#set-tunnel');
    await panel.locator('#tunnel-note.err', { hasText: 'cloudflared가 설치돼 있지 않습니다.' }).waitFor();
    assert.equal(await local.isChecked('#set-tunnel'), false);
    assert.equal((await own.api('GET', '/api/config')).tunnel.reconnecting, false);
    // A Homebrew of this machine installs the stand-in tool where the console looks for it.
    fs.writeFileSync(path.join(own.bin, 'brew'), `#!/bin/sh
echo "==> Fetching cloudflare/cloudflare/cloudflared"
sleep 0.3
echo "==> Pouring cloudflared--2025.1.0.bottle.tar.gz" >&2
mkdir -p "$HOME/.local/bin" && ln -s "${path.join(REPO, 'tests', 'fake-cloudflared')}" "$HOME/.local/bin/cloudflared"
`, { mode: 0o755 });
    await panel.getByRole('button', { name: 'cloudflared 설치' }).click();
    await panel.locator('#cloudflared-log', { hasText: '==> Pouring cloudflared' }).waitFor();
    assert.match(await local.textContent('#cloudflared-log'), /Homebrew로 cloudflared 설치 중/);
    // Once installed, the switch the user asked for goes on by itself.
    await panel.locator('#tunnel-state', { hasText: '연결됨' }).waitFor();
    assert.equal(await local.isChecked('#set-tunnel'), true);
    const url = await local.textContent('#tunnel-url');
    assert.match(url, /^https:\/\/[a-z0-9-]+\.trycloudflare\.com$/);
    assert.equal(await local.getAttribute('#tunnel-url', 'href'), url);
    await waitFor(() => local.evaluate(() => document.querySelector('#tunnel-qr').naturalWidth > 0), 5000, 'the QR image');
    assert.equal((await own.api('GET', '/api/config')).tunnel.url, url);
    await local.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: own.url });
    await local.click('#tunnel-copy');
    await panel.locator('#tunnel-note.ok', { hasText: '주소를 복사했습니다.' }).waitFor();
    assert.equal(await local.evaluate(() => navigator.clipboard.readText()), url);

    // The phone: 390 × 844, touch, through the forwarding step.
    edge = await forwarder(own.port, new URL(url).host);
    const phoneUrl = `http://127.0.0.1:${edge.address().port}/`;
    phoneContext = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true,
      deviceScaleFactor: 3, locale: 'ko-KR', colorScheme: 'dark' });
    const phone = await phoneContext.newPage();
    phone.setDefaultTimeout(15000);
    const errors = [];
    phone.on('pageerror', (e) => errors.push(e));
    await phone.goto(phoneUrl);
    await phone.getByText('원격 접속 — 비밀번호를 입력하세요').waitFor();
    await phone.fill('input[type="password"]', PASSWORD);
    await phone.getByRole('button', { name: '접속' }).tap();
    await phone.waitForSelector('#intake-prompt');
    await phone.locator('.col-tabs').waitFor();
    assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= innerWidth), 'no sideways scrolling');

    // A card that asks a question lands in Review; the phone answers it.
    const made = await own.api('POST', '/api/cards', { prompt: '[[fake:ask_text]] 휴대폰에서 답할 카드' });
    assert.ok(made.id);
    await phone.locator('.col-tab[data-tab="review"]').tap();
    const card = phone.locator('[data-col="review"] .card', { hasText: '휴대폰에서 답할 카드' });
    await card.waitFor();
    assert.deepEqual(await smallTargets(phone, 'main'), []);
    await card.tap();
    const detail = phone.locator('.modal.card-detail');
    await detail.locator('.answer-input').waitFor();
    // The card's detail takes the whole screen.
    assert.deepEqual(await detail.boundingBox(), { x: 0, y: 0, width: 390, height: 844 });
    assert.deepEqual(await smallTargets(phone, '.modal.card-detail'), []);
    await detail.locator('.answer-input').tap();
    await detail.locator('.answer-input').fill('네, 휴대폰에서 답합니다.');
    // The on-screen keyboard takes the lower half: the box and its button stay in sight.
    await phone.setViewportSize({ width: 390, height: 430 });
    await answerAboveKeyboard(detail, 430);
    await detail.locator('.answer-send').tap();
    await detail.locator('.pill.st-done').waitFor();
    await phone.setViewportSize({ width: 390, height: 844 });
    const resumed = own.fakeRuns().filter((r) => r.argv.includes('--resume')).pop();
    assert.match(resumed.prompt, /휴대폰에서 답합니다/);

    // Settings on the phone: the same panel, every control big enough for a finger.
    await phone.keyboard.press('Escape');
    await phone.locator('#nav .nav-item[data-section="settings"]').tap();
    await phone.locator('#tunnel-state', { hasText: '연결됨' }).waitFor();
    assert.equal(await phone.textContent('#tunnel-url'), url);
    assert.deepEqual(await smallTargets(phone, 'main'), []);
    assert.deepEqual(await smallTargets(phone, '#nav'), []);
    assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= innerWidth), 'no sideways scrolling');
    for (const [section, ready] of [['tasks', '#task-all'], ['schedules', '#sched-title']]) {
      await phone.locator(`#nav .nav-item[data-section="${section}"]`).tap();
      await phone.locator(`#section-${section} ${ready}`).waitFor({ state: 'attached' });
      assert.deepEqual(await smallTargets(phone, `#section-${section}`), [], section);
    }

    // A remote caller may look at the tunnel but not switch it.
    const state = await phone.evaluate(() => fetch('/api/tunnel').then((r) => r.json()));
    assert.equal(state.url, url);
    const refused = await phone.evaluate(() => fetch('/api/tunnel', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: '{"on":false}' }).then((r) => r.status));
    assert.equal(refused, 403);

    // Switched off on the computer, the address serves nothing any more.
    await local.click('#set-tunnel');
    await panel.locator('#tunnel-state', { hasText: '꺼짐' }).waitFor();
    assert.equal(await panel.locator('#tunnel-addr').isHidden(), true);
    const gone = await phone.evaluate(() => fetch('/api/cards').then(async (r) => [r.status, await r.json()]));
    assert.deepEqual(gone, [403, { error: 'bad host' }]);
    assert.equal((await own.api('GET', '/api/config')).tunnel.running, false);
    assert.deepEqual(local.errors, []);
    assert.deepEqual(errors, []);
  } finally {
    await phoneContext?.close();
    edge?.close();
    await own.stop();
  }
});

test('on a phone a long question still leaves the answer box and its send button above the keyboard', async () => {
  const own = await startServer({ cards: [{ title: '긴 질문 카드', prompt: '정리해 줘', status: 'review',
    question: '어느 쪽으로 진행할까요? '.repeat(30), session_id: 'sess-long-q', created_at: Date.now() / 1000 }] });
  const phoneContext = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true,
    locale: 'ko-KR', colorScheme: 'dark' });
  try {
    const phone = await phoneContext.newPage();
    phone.setDefaultTimeout(15000);
    const errors = [];
    phone.on('pageerror', (e) => errors.push(e));
    await phone.goto(own.url);
    await phone.locator('.col-tab[data-tab="review"]').tap();
    await phone.locator('[data-col="review"] .card', { hasText: '긴 질문 카드' }).tap();
    const detail = phone.locator('.modal.card-detail');
    await detail.locator('.answer-input').tap();
    // The keyboard comes up: between the box and its buttons lies the row of the file button.
    await phone.setViewportSize({ width: 390, height: 430 });
    await answerAboveKeyboard(detail, 430);
    assert.deepEqual(errors, []);
  } finally {
    await phoneContext.close();
    await own.stop();
  }
});

test('the tunnel panel follows the tunnel: a steady look while it connects, and a dead tunnel shows as 다시 연결 중', async () => {
  // A tool that never names its address, then one that loses its connection soon after.
  const own = await startServer({ env: { FAKE_CLOUDFLARED_MODE: 'hang' } });
  try {
    fs.symlinkSync(path.join(REPO, 'tests', 'fake-cloudflared'), path.join(own.bin, 'cloudflared'));
    await own.api('POST', '/api/access-password', { password: PASSWORD });
    const starting = own.api('POST', '/api/tunnel', { on: true });
    await waitFor(async () => (await own.api('GET', '/api/tunnel')).running, 5000, 'the tool to start');
    const local = await openPage(browser, own.url + '/#settings');
    let looks = 0;
    local.on('request', (r) => { if (new URL(r.url()).pathname === '/api/tunnel') looks += 1; });
    await local.locator('#tunnel-state', { hasText: '연결 중' }).waitFor();
    const first = looks;
    await new Promise((r) => setTimeout(r, 3000));
    // One look every two seconds, not one right after another.
    assert.ok(looks - first <= 3, `${looks - first} looks in 3 s`);
    assert.equal((await starting).error, '주소를 받지 못했습니다(잠시 후 다시 시도).');
    assert.deepEqual(local.errors, []);
  } finally {
    await own.stop();
  }

  const again = await startServer({ env: { FAKE_CLOUDFLARED_DIE_AFTER: '1.5' } });
  try {
    fs.symlinkSync(path.join(REPO, 'tests', 'fake-cloudflared'), path.join(again.bin, 'cloudflared'));
    await again.api('POST', '/api/access-password', { password: PASSWORD });
    const local = await openPage(browser, again.url + '/#settings');
    const started = await again.api('POST', '/api/tunnel', { on: true });
    assert.equal(started.ok, true);
    await local.reload();
    await local.locator('#tunnel-state', { hasText: '연결됨' }).waitFor();
    // The tool ends by itself: the dead address and its QR code go, without a touch on the page.
    await local.locator('#tunnel-state', { hasText: '다시 연결 중' }).waitFor({ timeout: 14000 });
    assert.equal(await local.locator('#tunnel-addr').isHidden(), true);
    assert.deepEqual(local.errors, []);
  } finally {
    await again.stop();
  }
});
