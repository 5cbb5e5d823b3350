// Settings panel of the desktop program: the pet window at the lower right of the screen and
// the desktop notifications of cards that need the user.
import { el, settingSwitch } from './util.js';

const SWITCHES = [
  {
    id: 'set-pet', name: 'pet', route: '/api/pet', label: '펫 창', subject: '펫 창을',
    on: '켜짐: 화면 오른쪽 아래에 펫 창이 뜹니다.', off: '꺼짐: 펫 창을 띄우지 않습니다.',
    help: '화면 오른쪽 아래에 보드를 따라 움직이는 작은 펫 창을 띄웁니다. 누르면 이 창이 앞으로 오고, ✕로 잠시 숨깁니다. 데스크톱 앱에서만 보입니다.',
  },
  {
    id: 'set-notify-cards', name: 'notify_cards', route: '/api/notify-cards', label: '카드 알림', subject: '카드 알림을',
    on: '켜짐: 카드가 기다리면 알려 드립니다.', off: '꺼짐: 카드 알림을 보내지 않습니다.',
    help: '카드가 답을 기다리거나 오류로 멈추면, 또는 1분 넘게 걸린 실행이 끝나면 데스크톱 알림을 보냅니다. 몇 초 사이에 여러 개면 한 번에 모아 알립니다.',
  },
];

let boxes = [];

export function build(ctx) {
  boxes = SWITCHES.map((s) => ({ key: s.name, ...settingSwitch(ctx, s) }));
  return el('div', { class: 'panel', id: 'desktop' },
    el('h2', { class: 'panel-title' }, '데스크톱'), ...boxes.map((b) => b.row));
}

export function fill(cfg) {
  for (const b of boxes) {
    if (document.activeElement !== b.sw && b.key in cfg) b.sw.checked = cfg[b.key] === true;
  }
}
