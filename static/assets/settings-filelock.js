// Settings panel: the file-lock switch. While it is on, cards running at once take turns
// writing the same file; a card that waits shows the file on the board.
import { el, settingSwitch } from './util.js';

let box = null;

export function build(ctx) {
  box = settingSwitch(ctx, {
    id: 'set-filelock', name: 'filelock', route: '/api/filelock', label: '파일 잠금', subject: '파일 잠금을',
    on: '켜짐: 같은 파일은 한 카드씩 씁니다.', off: '꺼짐: 카드들이 같은 파일을 동시에 쓸 수 있습니다.',
    help: '여러 카드가 동시에 실행될 때 같은 파일을 한 번에 하나씩만 고치게 합니다. 기다리는 카드는 보드에 어떤 파일을 기다리는지 표시됩니다.',
  });
  return el('div', { class: 'panel', id: 'filelock' }, el('h2', { class: 'panel-title' }, '파일 잠금'), box.row);
}

export function fill(cfg) {
  if (!box || document.activeElement === box.sw) return;
  box.sw.checked = cfg.filelock !== false;
}
