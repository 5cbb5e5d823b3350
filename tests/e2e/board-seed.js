// A board of 300 cards as a long-used board holds them: mostly done, some errors, questions
// waiting in Review and to-do cards held back behind one of them.
export const NOW = Math.floor(Date.now() / 1000);
export const DONE = 220;
export const ERRORS = 30;
export const REVIEWS = 12;
export const FIRST_REVIEW = DONE + ERRORS + 1;

// Done card `id` finished at rank (id * 37) % DONE: an order unlike the ids.
export const doneRank = (id) => (id * 37) % DONE;

export function board300() {
  const cards = [];
  for (let id = 1; id <= 300; id++) {
    const n = String(id).padStart(3, '0');
    const c = { id, title: `작업 ${n}`, prompt: `보고서 ${n}을 정리해 주세요.`, created_at: NOW - 90000 + id, session_id: `s-${n}` };
    if (id <= DONE) {
      Object.assign(c, { status: 'done', result: `작업 ${n}을 마쳤습니다.`, cost: 0.01,
        started_at: NOW - 80000 + doneRank(id) * 60, finished_at: NOW - 80000 + doneRank(id) * 60 + 30 });
    } else if (id < FIRST_REVIEW) {
      Object.assign(c, { status: 'error', result: `작업 ${n}이 실패했습니다.`, finished_at: NOW - 3000 + id });
    } else if (id < FIRST_REVIEW + REVIEWS) {
      Object.assign(c, { status: 'review', result: '초안입니다.', question: `작업 ${n}: 어느 쪽으로 할까요?`, finished_at: NOW - 100 });
    } else {
      Object.assign(c, { status: 'todo', depends_on: FIRST_REVIEW, session_id: '' });
    }
    cards.push(c);
  }
  // A few cards to find by their words.
  cards[76].prompt = '분기 매출을 요약해 주세요.';
  cards[229].session_id = '';  // an error card without a session starts over when answered
  cards[FIRST_REVIEW].question = '이 질문은 길어서 카드에서 세 줄까지만 보입니다. '.repeat(8);
  return cards;
}
