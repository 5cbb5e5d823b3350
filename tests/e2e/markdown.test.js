// The page's own Markdown renderer, run in the browser on untrusted text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession } from './helpers.js';

let srv;
let browser;
let page;

before(async () => ({ srv, browser, page } = await openSession({ board: true })));
after(() => closeSession({ srv, browser }));

// Renders each source and returns the resulting markup for inspection.
async function render(sources) {
  return page.evaluate(async (list) => {
    const { renderMarkdown } = await import('/static/assets/md.js');
    return list.map((s) => renderMarkdown(s).innerHTML);
  }, sources);
}

test('markup in the text stays text', async () => {
  const [html, attr, fence] = await render([
    '<img src=x onerror="window.__hit=1"> <b>bold</b> <script>window.__hit=2</script>',
    '[click](javascript:window.__hit=3) and [data](data:text/html,hi) and ![pic](https://example.com/a.png)',
    '```html\n<iframe src="https://example.com"></iframe>\n```',
  ]);
  assert.equal(html, '<p>&lt;img src=x onerror="window.__hit=1"&gt; &lt;b&gt;bold&lt;/b&gt; &lt;script&gt;window.__hit=2&lt;/script&gt;</p>');
  assert.ok(!/href="javascript/.test(attr), attr);
  assert.match(attr, /^<p>click and data and /);
  assert.ok(!/href="data:/.test(attr), attr);
  assert.ok(!attr.includes('<img'), attr);
  assert.match(attr, /<a href="https:\/\/example\.com\/a\.png" target="_blank" rel="noopener noreferrer">🖼 pic<\/a>/);
  assert.equal(fence, '<pre><code data-lang="html">&lt;iframe src="https://example.com"&gt;&lt;/iframe&gt;</code></pre>');
  assert.equal(await page.evaluate(() => window.__hit), undefined);
});

test('links open in a new tab and only for web and mail addresses', async () => {
  const [md] = await render([
    '[문서](https://example.com/a_b?x=1) <https://example.org> 참고: https://example.net/path). [메일](mailto:a@b.c) [상대](/etc/passwd) [ftp](ftp://x.y)',
  ]);
  const links = await page.evaluate((h) => {
    const d = document.createElement('div');
    d.innerHTML = h;
    return [...d.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel]);
  }, md);
  assert.deepEqual(links, [
    ['문서', 'https://example.com/a_b?x=1', '_blank', 'noopener noreferrer'],
    ['https://example.org', 'https://example.org/', '_blank', 'noopener noreferrer'],
    ['https://example.net/path', 'https://example.net/path', '_blank', 'noopener noreferrer'],
    ['메일', 'mailto:a@b.c', '_blank', 'noopener noreferrer'],
  ]);
  assert.match(md, /상대/);
  assert.match(md, /ftp/);
});

test('the usual Markdown of replies is rendered', async () => {
  const cases = [
    ['# 제목\n본문 **굵게** *기울임* `코드` ~~취소~~',
      '<h1>제목</h1><p>본문 <strong>굵게</strong> <em>기울임</em> <code>코드</code> <del>취소</del></p>'],
    ['- 하나\n- 둘\n  - 안쪽\n- 셋', '<ul><li>하나</li><li>둘<ul><li>안쪽</li></ul></li><li>셋</li></ul>'],
    ['3. 셋\n4. 넷', '<ol start="3"><li>셋</li><li>넷</li></ol>'],
    ['| 이름 | 값 |\n|---|--:|\n| a | 1 |', '<div class="md-table"><table><thead><tr><th>이름</th><th style="text-align: right;">값</th></tr></thead><tbody><tr><td>a</td><td style="text-align: right;">1</td></tr></tbody></table></div>'],
    ['> 인용\n> 둘째', '<blockquote><p>인용<br>둘째</p></blockquote>'],
    ['첫 줄\n둘째 줄\n\n새 문단', '<p>첫 줄<br>둘째 줄</p><p>새 문단</p>'],
    ['snake_case_name 과 a__b__c', '<p>snake_case_name 과 a__b__c</p>'],
    ['__굵게__ 와 _기울임_', '<p><strong>굵게</strong> 와 <em>기울임</em></p>'],
    ['---', '<hr>'],
    ['- [x] 끝\n- [ ] 남음', '<ul><li>☑ 끝</li><li>☐ 남음</li></ul>'],
  ];
  const out = await render(cases.map((c) => c[0]));
  cases.forEach(([src, want], i) => assert.equal(out[i], want, src));
});
