// Page globals that plug-in scripts (custom.js, custom feature bundle) rely on.
// A classic script on purpose: it runs before any inline plug-in script, while the
// modules of the app are still being loaded.
(function () {
  'use strict';

  // HTML escaping for the few places that build markup from known text.
  function esc(text) {
    return String(text == null ? '' : text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  // --- dialogs ---------------------------------------------------------------
  var stack = [];

  function focusables(root) {
    return Array.prototype.filter.call(
      root.querySelectorAll('a[href],button,input,select,textarea,[tabindex]:not([tabindex="-1"])'),
      function (n) { return !n.disabled && n.offsetParent !== null; });
  }

  function closeTop() {
    var top = stack[stack.length - 1];
    if (top) top.close();
  }

  // openModal(title, body): body is an element or an HTML string written by the page
  // itself (never model output). Returns {el, body, close, onClose(fn)}.
  function openModal(title, body, opts) {
    opts = opts || {};
    var prevFocus = document.activeElement;
    var back = document.createElement('div');
    back.className = 'modal-back';
    var box = document.createElement('div');
    box.className = 'modal' + (opts.wide ? ' wide' : '');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    var head = document.createElement('div');
    head.className = 'modal-head';
    var h = document.createElement('h2');
    h.className = 'modal-title';
    h.id = 'modal-title-' + Date.now() + '-' + stack.length;
    h.textContent = title == null ? '' : String(title);
    box.setAttribute('aria-labelledby', h.id);
    var x = document.createElement('button');
    x.type = 'button';
    x.className = 'btn ghost icon modal-close';
    x.setAttribute('aria-label', '닫기');
    x.textContent = '✕';
    head.appendChild(h);
    head.appendChild(x);
    var content = document.createElement('div');
    content.className = 'modal-body';
    if (body instanceof Node) content.appendChild(body);
    else if (body != null) content.innerHTML = String(body);
    box.appendChild(head);
    box.appendChild(content);
    back.appendChild(box);

    var closers = [];
    var handle = {
      el: box,
      body: content,
      titleEl: h,
      closed: false,
      setTitle: function (t) { h.textContent = t; },
      onClose: function (fn) { closers.push(fn); return handle; },
      close: function () {
        if (handle.closed) return;
        handle.closed = true;
        var i = stack.indexOf(handle);
        if (i >= 0) stack.splice(i, 1);
        back.remove();
        if (!stack.length) document.body.classList.remove('modal-open');
        closers.forEach(function (fn) { try { fn(); } catch (e) { console.error(e); } });
        if (prevFocus && typeof prevFocus.focus === 'function' && document.contains(prevFocus)) prevFocus.focus();
      }
    };
    x.addEventListener('click', handle.close);
    back.addEventListener('mousedown', function (ev) { if (ev.target === back) handle.close(); });
    document.body.appendChild(back);
    document.body.classList.add('modal-open');
    stack.push(handle);
    // Looked up after the caller has filled the body; a caller that placed focus itself keeps it.
    setTimeout(function () {
      if (handle.closed || box.contains(document.activeElement)) return;
      var first = content.querySelector('[data-autofocus]') || focusables(content)[0] || x;
      first.focus();
    }, 0);
    return handle;
  }

  document.addEventListener('keydown', function (ev) {
    if (!stack.length) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      closeTop();
      return;
    }
    if (ev.key === 'Tab') {
      // Keep Tab inside the dialog on top.
      var box = stack[stack.length - 1].el;
      var f = focusables(box);
      if (!f.length) return;
      var i = f.indexOf(document.activeElement);
      if (ev.shiftKey && (i <= 0)) { ev.preventDefault(); f[f.length - 1].focus(); }
      else if (!ev.shiftKey && i === f.length - 1) { ev.preventDefault(); f[0].focus(); }
    }
  });

  // On a phone the on-screen keyboard covers the lower part of the window. Where the browser
  // does not shrink the page for it, the visible part is still known: dialogs take its size
  // (--vvh, --vvt in the page's style), and the box being typed into is kept in sight.
  // The button that sends what the box holds; other rows (files, options) may lie between.
  function sendButtonOf(f) {
    var wrap = f.closest('.answer, .chat-box, .session-continue-box');
    var send = wrap && wrap.querySelector('.answer-send, #chat-send, .session-continue');
    return send && send.getClientRects().length ? send : null;
  }
  function keepInSight(f) {
    var body = f.closest('.modal-body');
    if (!body) return f.scrollIntoView({ block: 'nearest' });
    var r = f.getBoundingClientRect();
    var b = body.getBoundingClientRect();
    var send = sendButtonOf(f);
    var end = send ? Math.max(r.bottom, send.getBoundingClientRect().bottom) + 8 : r.bottom + 56;
    if (r.top < b.top) body.scrollTop -= b.top - r.top;
    else if (end > b.bottom) body.scrollTop += Math.min(end - b.bottom, r.top - b.top);
  }
  if (window.visualViewport) {
    var vv = window.visualViewport;
    var fitViewport = function () {
      var root = document.documentElement.style;
      root.setProperty('--vvh', vv.height + 'px');
      root.setProperty('--vvt', vv.offsetTop + 'px');
      var f = document.activeElement;
      if (stack.length && f && stack[stack.length - 1].el.contains(f) && /^(TEXTAREA|INPUT|SELECT)$/.test(f.tagName)) {
        keepInSight(f);
      }
    };
    vv.addEventListener('resize', fitViewport);
    vv.addEventListener('scroll', fitViewport);
    fitViewport();
  }

  // go(section) works before the app is loaded: the wish is kept and taken up at start.
  var pendingSection = null;
  function go(section) {
    if (window.__quilloryGo) return window.__quilloryGo(section);
    pendingSection = section;
  }

  window.esc = esc;
  window.openModal = openModal;
  window.closeModal = closeTop;
  window.go = go;
  window.CFG = window.CFG || null;
  window.__quilloryPendingSection = function () { var s = pendingSection; pendingSection = null; return s; };
})();
