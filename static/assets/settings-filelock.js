// Settings panel: the file-lock switch. While it is on, cards running at once take turns
// writing the same file; a card that waits shows the file on the board.
import { el, flash } from './util.js';

let box = null;

export function build(ctx) {
  const sw = el('input', { type: 'checkbox', id: 'set-filelock', name: 'filelock', class: 'switch' });
  const note = el('span', { class: 'note', 'aria-live': 'polite' });
  let chain = Promise.resolve();
  sw.addEventListener('change', () => {
    const on = sw.checked;
    // One change after another, so the last choice is the one that stays.
    chain = chain.then(async () => {
      flash(note, '저장 중…', 'busy', 0);
      try {
        await ctx.api.post('/api/filelock', { on });
        flash(note, on ? '켜짐: 같은 파일은 한 카드씩 씁니다.' : '꺼짐: 카드들이 같은 파일을 동시에 쓸 수 있습니다.', 'ok', 5000);
        await ctx.refreshConfig().catch(() => {});
      } catch (e) {
        // Not saved: the switch goes back to what the server still has, unless a later
        // change is already on its way.
        if (sw.checked === on) sw.checked = !on;
        flash(note, `파일 잠금을 ${on ? '켜지' : '끄지'} 못했습니다. ${e.message}`, 'err', 0);
      }
    });
  });
  box = { sw };
  return el('div', { class: 'panel', id: 'filelock' },
    el('h2', { class: 'panel-title' }, '파일 잠금'),
    el('div', { class: 'set-row' },
      el('label', { class: 'set-label', for: 'set-filelock' }, '파일 잠금'),
      el('div', { class: 'set-control' }, sw, note),
      el('p', { class: 'set-help muted' },
        '여러 카드가 동시에 실행될 때 같은 파일을 한 번에 하나씩만 고치게 합니다. 기다리는 카드는 보드에 어떤 파일을 기다리는지 표시됩니다.')));
}

export function fill(cfg) {
  if (!box || document.activeElement === box.sw) return;
  box.sw.checked = cfg.filelock !== false;
}
