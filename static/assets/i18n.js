// Page texts in the chosen language (Settings → 언어). The page is written in Korean; for
// another language a text is looked up in TRANSLATIONS, and a text without a translation is
// shown in Korean and reported to the server once (POST /api/i18n-missing), so the missing
// ones can be translated.
import * as api from './api.js';

// language code -> { Korean text: translation }. Empty until translations are written.
const TRANSLATIONS = {};

const SENT_KEY = 'quillory.i18n.sent.';
const FLUSH_MS = 2000;
const queue = new Set();
const seen = new Set();  // lang + text reported in this page's life
let timer = null;

function language() {
  const l = (window.CFG && window.CFG.language) || 'ko';
  return String(l).toLowerCase();
}

function sentSet(lang) {
  try { return new Set(JSON.parse(localStorage.getItem(SENT_KEY + lang) || '[]')); } catch { return new Set(); }
}

async function flush() {
  timer = null;
  const lang = language();
  const strings = [...queue];
  queue.clear();
  if (!strings.length) return;
  try {
    await api.post('/api/i18n-missing', { strings });
    const sent = sentSet(lang);
    for (const s of strings) sent.add(s);
    try { localStorage.setItem(SENT_KEY + lang, JSON.stringify([...sent])); } catch { /* storage full */ }
  } catch {
    // Reported again the next time the page shows them.
    for (const s of strings) seen.delete(lang + '\n' + s);
  }
}

function report(text) {
  const lang = language();
  const key = lang + '\n' + text;
  if (seen.has(key)) return;
  seen.add(key);
  if (sentSet(lang).has(text)) return;
  queue.add(text);
  if (!timer) timer = setTimeout(flush, FLUSH_MS);
}

// The text in the page's language.
export function tr(text) {
  const s = String(text);
  const lang = language();
  if (lang === 'ko' || !s.trim()) return s;
  const hit = TRANSLATIONS[lang] && TRANSLATIONS[lang][s];
  if (hit) return hit;
  report(s);
  return s;
}
