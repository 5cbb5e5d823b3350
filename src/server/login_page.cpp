// The login page for remote callers: one self-contained document, no other file needed.
#include <string>

#include "server/access.h"

namespace quillory {

std::string login_page_html(bool has_password) {
  std::string box;
  if (has_password) {
    box = R"(<input id="pw" type="password" placeholder="비밀번호" autocomplete="current-password" autofocus>
<button id="go" type="button">접속</button>
<div id="err" class="err"></div>)";
  } else {
    box = R"(<div class="err">이 콘솔의 Mac에서 [설정 → 원격 접속]에 비밀번호를 먼저 설정하세요.</div>)";
  }
  std::string script;
  if (has_password) {
    script = R"(<script>
(function () {
  var pw = document.getElementById('pw');
  var err = document.getElementById('err');
  function send() {
    err.textContent = '';
    fetch('/api/login', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({password: pw.value})
    }).then(function (r) { return r.json(); }).then(function (j) {
      if (j && j.ok === true) { location.reload(); return; }
      err.textContent = (j && j.error) || '오류';
    }).catch(function () { err.textContent = '오류'; });
  }
  document.getElementById('go').addEventListener('click', send);
  pw.addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); send(); } });
  pw.focus();
})();
</script>)";
  }
  return R"(<!DOCTYPE html>
<html lang="ko">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1,viewport-fit=cover">
<title>Quillory</title>
<style>
html, body { margin: 0; height: 100%; }
body {
  background: #0d0f12; color: #e6e8eb;
  font-family: -apple-system, BlinkMacSystemFont, "Apple SD Gothic Neo", "Segoe UI", system-ui, sans-serif;
  display: flex; align-items: center; justify-content: center;
}
.box {
  background: #15181d; border: 1px solid #2a2f37; border-radius: 14px; padding: 30px;
  width: 300px; max-width: 86vw; box-sizing: border-box;
}
h1 { margin: 0 0 6px; font-size: 18px; color: #4a9eff; }
.sub { margin: 0 0 18px; color: #8b929c; font-size: 13px; }
input {
  display: block; width: 100%; box-sizing: border-box; margin: 0 0 10px;
  background: #1c2027; border: 1px solid #2a2f37; border-radius: 9px; padding: 12px;
  color: #e6e8eb; font-size: 16px; font-family: inherit; outline: none;
}
button {
  display: block; width: 100%; box-sizing: border-box; border: 0; cursor: pointer;
  background: #4a9eff; color: #fff; font-weight: 600; border-radius: 9px; padding: 12px;
  font-size: 16px; font-family: inherit;
}
.err { color: #f5566c; font-size: 13px; min-height: 16px; margin-top: 10px; }
</style>
</head>
<body>
<div class="box">
<h1>Tamsorel</h1>
<p class="sub">원격 접속 — 비밀번호를 입력하세요</p>
)" + box + "\n</div>\n" +
         script + "\n</body>\n</html>\n";
}

}  // namespace quillory
