// Several CLI accounts on the page: the account list the pickers offer (null while the mode
// is off), account names, and the picker of the intake form, the chat and a session's
// 이어서 진행.
import { el, options } from './util.js';
import { failedWith } from './api.js';

const ERRORS = {
  'alias required': '계정 이름을 입력하세요.',
  'not found': '이 계정을 찾을 수 없습니다. 이미 삭제됐을 수 있습니다.',
  'not pinned': '기본 계정이 아직 고정되지 않았습니다. 계정 목록을 새로 불러온 뒤 다시 시도하세요.',
  'name/url invalid': '서버 이름과 https:// 로 시작하는 주소를 입력하세요.',
  'name required': '서버 이름이 필요합니다.',
  'no login in progress': '진행 중인 MCP 로그인이 없습니다. 로그인을 다시 시작하세요.',
  disabled: '여러 계정 기능이 꺼져 있습니다. Settings → 계정에서 켜세요.',
};

// The Korean sentence for a refusal of the account routes; the claude tool's own words
// (a failed MCP add or remove) follow `what`.
export function accountError(e, what = '계정 작업을 마치지 못했습니다') {
  const raw = (e && e.data && e.data.error) || '';
  if (ERRORS[raw]) return ERRORS[raw];
  if (raw.startsWith('list_failed')) return 'MCP 서버 목록을 가져오지 못했습니다. claude 도구가 설치되어 있는지 확인하세요.';
  return failedWith(e, what);
}

let cached = null;
let cachedAt = 0;
let pending = null;

// {accounts, active, main_alias, main} or null while several accounts are off (or the list
// cannot be read); kept 15 s so every picker of a screen asks once.
export async function accountList(api, { fresh = false } = {}) {
  if (!fresh && Date.now() - cachedAt < 15000) return cached;
  if (!pending) {
    pending = api.get('/api/ma/accounts')
      .then((r) => r, () => null)
      .then((r) => { cached = r; cachedAt = Date.now(); pending = null; return r; });
  }
  return pending;
}

export function forgetAccountList() { cachedAt = 0; }

export const activeAccount = (list) => (list && list.active) || 'main';

export function accountName(list, id) {
  if (!list) return '';
  if (!id || id === 'main') return list.main_alias || '기본 계정';
  const a = (list.accounts || []).find((x) => x.id === id);
  return a ? a.alias || a.id : id;
}

// The answer box's choice: "" keeps the card's account, else another account's id.
export function accountKeepOptions(select, list, current) {
  const items = [['main', accountName(list, 'main')], ...(list.accounts || []).map((a) => [a.id, a.alias || a.id])];
  options(select, [['', `계정 그대로 (${accountName(list, current || activeAccount(list))})`], ...items], '');
  return select;
}

// A labelled account picker, hidden while the mode is off; `pick.value()` is the chosen id
// ("" while hidden). `current()` names the preselected account (default: the active one).
export function accountPicker(api, { id, label = '계정', current, cls = 'account-field' } = {}) {
  const select = el('select', { id, name: 'account', class: 'account-pick', 'aria-label': label });
  const wrap = el('span', { class: cls, hidden: true },
    el('label', { for: id, class: 'account-label' }, label), select);
  let on = false;
  async function refresh() {
    const list = await accountList(api);
    on = !!list;
    wrap.hidden = !on;
    if (!on) return;
    const active = activeAccount(list);
    const mark = (aid) => (aid === active ? ' (활성)' : '');
    const items = [['main', accountName(list, 'main') + mark('main')],
      ...(list.accounts || []).map((a) => [a.id, (a.alias || a.id) + mark(a.id)])];
    const keep = select.dataset.touched ? select.value : (current && current()) || active;
    options(select, items, items.some(([v]) => v === keep) ? keep : active);
  }
  select.addEventListener('change', () => { select.dataset.touched = '1'; });
  refresh();
  return {
    el: wrap,
    select,
    refresh: () => refresh(),
    reset: () => { delete select.dataset.touched; return refresh(); },
    value: () => (on ? select.value : ''),
  };
}
