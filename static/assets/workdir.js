// The working folder: choosing one (recent folders, a browser of the home folder with 새 폴더,
// the system's own dialog), setting it up with its purpose while claude writes the project
// overview, and after the switch tidying stray agents, skills and .env keys.
import { el, clear, flash, setText, folderName } from './util.js';

// The page after a switch: every section shows the new folder's cards, agents and assets.
function reloadOnBoard() {
  history.replaceState(null, '', location.pathname + location.search + '#board');
  location.reload();
}

// The chooser's steps in `box`; `done()` once the program works in the chosen folder.
function chooser(ctx, box, { done }) {
  const { api } = ctx;
  const note = el('p', { class: 'note', 'aria-live': 'polite' });

  function pickStep() {
    const cfg = window.CFG || {};
    const recent = (cfg.recent_workdirs || []).filter(Boolean);
    const recentList = el('ul', { class: 'wd-recent', 'aria-label': '최근 폴더' });
    const drawRecent = (list) => {
      clear(recentList);
      for (const p of list) {
        const remove = el('button', { type: 'button', class: 'btn small ghost wd-recent-remove', title: '목록에서 빼기',
          'aria-label': `${folderName(p)}을(를) 최근 목록에서 빼기` }, '✕');
        remove.addEventListener('click', async () => {
          try {
            await api.post('/api/workdir/recent/remove', { path: p });
            list = list.filter((x) => x !== p);
            if (window.CFG) window.CFG.recent_workdirs = list;
            drawRecent(list);
            recentBox.hidden = !list.length;
          } catch (e) {
            flash(note, e.message, 'err', 0);
          }
        });
        recentList.append(el('li', { class: 'wd-recent-row' },
          el('button', { type: 'button', class: 'btn wd-recent-pick', title: p, onclick: () => setupStep(p) },
            el('strong', null, folderName(p)), el('span', { class: 'muted small wd-path' }, p)),
          remove));
      }
    };
    drawRecent(recent);
    const recentBox = el('section', { class: 'wd-part', hidden: !recent.length },
      el('h3', { class: 'wd-head' }, '최근 폴더'), recentList);

    // The home folder's browser.
    let cur = null;
    const where = el('code', { class: 'wd-where' });
    const up = el('button', { type: 'button', class: 'btn small', id: 'wd-up', disabled: true }, '⬆ 상위 폴더');
    const dirs = el('ul', { class: 'wd-dirs', id: 'wd-dirs', 'aria-label': '하위 폴더' },
      el('li', { class: 'muted small' }, '불러오는 중…'));
    const pickHere = el('button', { type: 'button', class: 'btn primary', id: 'wd-pick-here' }, '이 폴더 선택');
    const newName = el('input', { type: 'text', id: 'wd-new-name', autocomplete: 'off', placeholder: '새 폴더 이름',
      'aria-label': '새 폴더 이름' });
    const newForm = el('form', { class: 'wd-new', novalidate: true }, newName,
      el('button', { type: 'submit', class: 'btn', id: 'wd-new' }, '새 폴더'));
    async function browse(path) {
      try {
        const r = await api.get('/api/browse?path=' + encodeURIComponent(path || ''));
        cur = r;
        setText(where, r.path);
        where.title = r.path;
        up.disabled = !r.parent;
        clear(dirs);
        if (r.denied) dirs.append(el('li', { class: 'muted small' }, '이 폴더를 열어 볼 권한이 없습니다.'));
        else if (!r.dirs.length) dirs.append(el('li', { class: 'muted small' }, '하위 폴더가 없습니다.'));
        for (const d of r.dirs) {
          const sep = r.path.endsWith('/') ? '' : '/';
          dirs.append(el('li', null, el('button', { type: 'button', class: 'btn ghost wd-dir', onclick: () => browse(r.path + sep + d) },
            '📁 ', d)));
        }
      } catch (e) {
        if (!cur) clear(dirs);  // no folder shown yet: nothing is loading any more
        flash(note, e.message, 'err', 0);
      }
    }
    up.addEventListener('click', () => cur && cur.parent && browse(cur.parent));
    pickHere.addEventListener('click', () => cur && setupStep(cur.path));
    newForm.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const name = newName.value.trim();
      if (!name) { flash(note, '새 폴더 이름을 입력하세요.', 'err', 0); newName.focus(); return; }
      try {
        const r = await api.post('/api/mkdir', { parent: cur ? cur.path : '', name });
        newName.value = '';
        flash(note, `${name} 폴더를 만들었습니다.`);
        await browse(r.path);
      } catch (e) {
        flash(note, api.failedWith(e, '폴더를 만들지 못했습니다'), 'err', 0);  // the name stays in the field
      }
    });

    const system = el('button', { type: 'button', class: 'btn', id: 'wd-system' }, '폴더 선택…');
    system.addEventListener('click', async () => {
      system.disabled = true;
      flash(note, '폴더 선택 창에서 폴더를 고르세요…', 'busy', 0);
      try {
        const r = await api.post('/api/pickfolder', {}, { raw: true });
        if (r.error) flash(note, r.error, 'err', 0);
        else if (r.path) { setText(note, ''); setupStep(r.path); }
        else setText(note, '');
      } catch (e) {
        flash(note, e.message, 'err', 0);
      } finally {
        system.disabled = false;
      }
    });

    clear(box).append(el('div', { class: 'wd-step', dataset: { step: 'pick' } },
      recentBox,
      el('section', { class: 'wd-part' },
        el('h3', { class: 'wd-head' }, '홈 폴더에서 찾기'),
        el('div', { class: 'wd-bar' }, up, where),
        dirs,
        el('div', { class: 'btn-row' }, pickHere, newForm)),
      el('section', { class: 'wd-part' },
        el('h3', { class: 'wd-head' }, '다른 방법'),
        el('div', { class: 'btn-row' }, system,
          el('span', { class: 'muted small' }, '이 컴퓨터의 폴더 선택 창을 엽니다 (홈 폴더 안의 폴더만 쓸 수 있습니다).'))),
      note));
    browse('');
  }

  async function setupStep(path) {
    const status = el('p', { class: 'note', 'aria-live': 'polite' });
    const back = el('button', { type: 'button', class: 'btn ghost', id: 'wd-back' }, '← 다른 폴더');
    const go = el('button', { type: 'button', class: 'btn primary', id: 'wd-start' }, '이 폴더로 시작');
    const purpose = el('textarea', { id: 'wd-purpose', rows: '3', maxlength: '2000',
      placeholder: '예: 매주 판매 데이터를 정리해 경영진 보고서를 만든다.' });
    const purposeBox = el('div', { class: 'wd-purpose', hidden: true },
      el('label', { for: 'wd-purpose', class: 'set-label' }, '이 폴더에서 무엇을 하나요?'),
      el('p', { class: 'muted small' }, '한두 문장이면 됩니다. claude가 이를 바탕으로 CLAUDE.md의 프로젝트 개요를 씁니다. 비워 두어도 됩니다.'),
      purpose);
    const kept = el('p', { class: 'note ok wd-kept', hidden: true }, '이 폴더에는 CLAUDE.md가 이미 있습니다. 그 파일은 그대로 두고, 없는 자산 폴더만 만듭니다.');
    clear(box).append(el('div', { class: 'wd-step', dataset: { step: 'setup' } },
      el('h3', { class: 'wd-head' }, `📁 ${folderName(path)}`),
      el('code', { class: 'wd-where', title: path }, path),
      kept, purposeBox,
      el('div', { class: 'btn-row' }, back, go), status));
    back.addEventListener('click', pickStep);
    try {
      const c = await api.get('/api/checkclaude?path=' + encodeURIComponent(path));
      kept.hidden = !c.has_claude;
      purposeBox.hidden = !!c.has_claude;
    } catch {
      purposeBox.hidden = false;
    }
    if (!purposeBox.hidden) purpose.focus();
    else go.focus();

    go.addEventListener('click', async () => {
      const text = purposeBox.hidden ? '' : purpose.value;
      const writing = !!text.trim();
      const started = Date.now();
      const tick = () => {
        const s = Math.round((Date.now() - started) / 1000);
        clear(status).append(el('span', { class: 'spin', 'aria-hidden': 'true' }), ' ',
          writing ? `claude가 CLAUDE.md의 프로젝트 개요를 쓰는 중… (${s}초, 최대 2분)` : '폴더를 준비하는 중…');
        status.className = 'note busy';
      };
      go.disabled = back.disabled = purpose.disabled = true;
      tick();
      const timer = setInterval(tick, 1000);
      try {
        const r = await api.post('/api/setup', { path, purpose: text });
        clearInterval(timer);
        flash(status, `${folderName(r.path)} 폴더로 바꿨습니다.`, 'ok', 0);
        done(r.path);
      } catch (e) {
        clearInterval(timer);
        // What was typed stays in the box for another try.
        flash(status, api.failedWith(e, '작업 폴더를 준비하지 못했습니다'), 'err', 0);
        go.disabled = back.disabled = purpose.disabled = false;
      }
    });
  }

  pickStep();
}

// After a switch: the scan's stray agents and skills offered for moving into .claude/, and the
// .env keys the vault lacks offered for importing (names only). Resolves once closed.
export function tidyDialog(ctx, scan) {
  const { api } = ctx;
  return new Promise((resolve) => {
    const agents = scan.agents || [];
    const skills = scan.skills || [];
    const keys = (scan.env && scan.env.keys) || [];
    const note = el('div', { class: 'note', 'aria-live': 'polite' });
    const moveAgents = el('input', { type: 'checkbox', id: 'wd-move-agents', checked: true });
    const moveSkills = el('input', { type: 'checkbox', id: 'wd-move-skills', checked: true });
    const keyBoxes = keys.map((k) => el('input', { type: 'checkbox', class: 'wd-key', value: k, checked: true, 'aria-label': k }));
    const list = (items) => el('ul', { class: 'approval-list' }, items.map((i) => el('li', null, el('code', null, i))));
    const run = el('button', { type: 'button', class: 'btn primary', id: 'wd-tidy' }, '정리하기');
    const skip = el('button', { type: 'button', class: 'btn ghost', id: 'wd-tidy-skip' }, '그대로 두기');
    const body = el('div', { class: 'wd-tidy' },
      el('p', null, '이 폴더에 claude가 찾지 못하는 자리에 둔 자산이 있습니다. 제자리로 옮기면 카드에서 바로 쓸 수 있습니다.'),
      agents.length ? el('section', { class: 'wd-part' },
        el('label', { class: 'check' }, moveAgents, ` 에이전트 ${agents.length}개를 .claude/agents로 옮기기`), list(agents)) : null,
      skills.length ? el('section', { class: 'wd-part' },
        el('label', { class: 'check' }, moveSkills, ` 스킬 ${skills.length}개를 .claude/skills로 옮기기`), list(skills)) : null,
      keys.length ? el('section', { class: 'wd-part' },
        el('h3', { class: 'wd-head' }, '.env의 키를 금고로 가져오기'),
        el('p', { class: 'muted small' }, '이름만 보여 드립니다. 값은 금고에만 저장되고 .env는 그대로 둡니다.'),
        el('ul', { class: 'wd-keys' }, keys.map((k, i) => el('li', null, el('label', { class: 'check' }, keyBoxes[i], ' ', el('code', null, k)))))) : null,
      note,
      el('div', { class: 'btn-row' }, run, skip));
    const modal = window.openModal('작업 폴더 정리', body);
    modal.el.classList.add('wd-tidy-modal');
    modal.onClose(() => resolve());
    skip.addEventListener('click', () => modal.close());
    run.addEventListener('click', async () => {
      run.disabled = skip.disabled = true;
      flash(note, '정리하는 중…', 'busy', 0);
      const lines = [];
      try {
        const wantAgents = agents.length > 0 && moveAgents.checked;
        const wantSkills = skills.length > 0 && moveSkills.checked;
        if (wantAgents || wantSkills) {
          const r = await api.post('/api/workdir/organize', { agents: wantAgents, skills: wantSkills });
          if (r.agents.length) lines.push(`에이전트 ${r.agents.length}개를 옮겼습니다.`);
          if (r.skills.length) lines.push(`스킬 ${r.skills.length}개를 옮겼습니다.`);
          if (r.skipped.length) lines.push(`같은 이름이 이미 있어 그대로 둔 것: ${r.skipped.join(', ')}`);
        }
        const chosen = keyBoxes.filter((b) => b.checked).map((b) => b.value);
        if (chosen.length) {
          const r = await api.post('/api/workdir/import-env', { keys: chosen });
          if (r.added.length) lines.push(`금고에 키 ${r.added.length}개를 가져왔습니다: ${r.added.join(', ')}`);
        }
        clear(note).append(...(lines.length ? lines : ['옮기거나 가져온 것이 없습니다.']).map((l) => el('div', null, l)));
        note.className = 'note ok';
        setText(skip, '닫기');
        skip.disabled = false;
        skip.focus();
      } catch (e) {
        flash(note, e.message, 'err', 0);
        run.disabled = skip.disabled = false;
      }
    });
  });
}

// After the switch: the tidy dialog when the scan found something, then the new folder's board.
async function afterSwitch(ctx) {
  let scan = null;
  try { scan = await ctx.api.get('/api/workdir/scan'); } catch { scan = null; }
  if (scan && ((scan.agents || []).length || (scan.skills || []).length || scan.env)) await tidyDialog(ctx, scan);
  reloadOnBoard();
}

// The chooser as a dialog (from the header or the Assets section).
export function openChooser(ctx) {
  const box = el('div', { class: 'wd-chooser', id: 'wd-chooser' });
  const modal = window.openModal('작업 폴더', box, { wide: true });
  modal.el.classList.add('wd-modal');
  chooser(ctx, box, { done: () => { modal.close(); afterSwitch(ctx); } });
  return modal;
}

// First start without a working folder: the chooser over the page.
export function firstStart(ctx) {
  if (document.getElementById('wd-first')) return null;
  const box = el('div', { class: 'wd-chooser', id: 'wd-chooser' });
  const later = el('button', { type: 'button', class: 'btn ghost', id: 'wd-later' }, '나중에 하기');
  const screen = el('div', { class: 'pf-screen wd-screen', id: 'wd-first' },
    el('div', { class: 'pf-box', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'wd-first-title' },
      el('h1', { id: 'wd-first-title', class: 'pf-title' }, '작업 폴더 고르기'),
      el('p', { class: 'muted' }, 'Quillory는 카드를 모두 작업 폴더 안에서 실행합니다. 홈 폴더 안의 폴더를 고르거나 새로 만드세요.'),
      box,
      el('div', { class: 'btn-row pf-foot' }, later)));
  later.addEventListener('click', () => screen.remove());
  chooser(ctx, box, { done: () => { screen.remove(); afterSwitch(ctx); } });
  // Under the claude tool's own first-start screen, which comes first.
  const pf = document.getElementById('preflight');
  if (pf) document.body.insertBefore(screen, pf);
  else document.body.appendChild(screen);
  return screen;
}
