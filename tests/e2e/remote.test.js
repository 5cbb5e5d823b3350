// Remote use: a request carrying proxy headers gets the login page until it logs in with
// the access password that the local user sets in Settings → 원격 접속.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, openPage } from './helpers.js';

let srv;
let browser;
// A reverse proxy of the user's own that keeps our address in Host.
const REMOTE = { 'X-Forwarded-For': '203.0.113.7', 'X-Forwarded-Host': 'console.example.test' };
const PASSWORD = 'tunnel-pass-2024';

before(async () => ({ srv, browser } = await openSession()));
after(() => closeSession({ srv, browser }));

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
