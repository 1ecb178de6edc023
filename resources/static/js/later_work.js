// The question before an action takes later work away (or makes a stage's own finished work
// again): the three answers, and the answer as the program takes it.
import { ApiError } from './api.js';
import { dialog, el } from './dom.js';

// Asks before an action takes away later work the user has (the program names what goes):
// 'reset' (清空后续; 并重新生成 where the cleared work is made again by itself), 'keep'
// (保留后续: the new result is confirmed, the later work stays marked), or null (取消). A run that makes the stage's own finished images again asks
// only to go on. Nothing to ask: 'reset'.
export async function askLaterWork(later) {
  if (!later || !later.holds_work) return 'reset';
  const ownOnly = !(later.records || []).length && !(later.confirmed || []).length && Object.keys(later.made || {}).length === 0;
  if (ownOnly) {
    const ok = await dialog('重新生成已完成的内容', el('p', { id: 'later-text' }, `${later.text}。新的生成完成前，原有内容和确认状态保留；停止后未重新生成的保持原样。继续吗？`), [
      { label: '取消', value: null },
      { label: '重新生成', value: 'reset', danger: true },
    ]);
    return ok || null;
  }
  // The reset answer of a confirmation in the step mode clears only: the next stage waits.
  const reset = later.regenerates === false
    ? ['清空后续', '「清空后续」删除以上后续工作，无法恢复，下一阶段需再点“开始生成”']
    : ['清空后续并重新生成', '「清空后续并重新生成」删除以上后续工作，无法恢复'];
  const answer = await dialog(
    '后续工作',
    el(
      'div',
      {},
      el('p', { id: 'later-text' }, `${later.text}。`),
      el('p', { class: 'muted' }, `${reset[1]}；「保留后续」确认新结果，后续阶段的内容和素材保持不变，并标记为“上游已修改”，直到重新生成。`),
    ),
    [
      { label: '取消', value: null },
      { label: '保留后续', value: 'keep', primary: true },
      { label: reset[0], value: 'reset', danger: true },
    ],
  );
  return answer || null;
}

// The answer as the program takes it: the choice and the digest of what the question showed.
export function laterFields(answer, later) {
  return answer && later && later.holds_work ? { later: answer, later_digest: later.digest || '' } : {};
}

// A request that may take away later work: when the program asks first, the user is asked and
// the request is sent again with the answer (asked again when the later work changed meanwhile).
// Null when the user says 取消 (nothing was changed).
export async function withLaterWorkYes(send) {
  let fields = {};
  for (let i = 0; i < 3; i++) {
    try {
      return await send(fields);
    } catch (e) {
      if (!(e instanceof ApiError) || e.status !== 409 || !e.body || !e.body.reset_later_required) throw e;
      const later = e.body.later_work;
      const answer = await askLaterWork(later);
      if (!answer) return null;
      fields = laterFields(answer, later);
    }
  }
  throw new Error('后续工作一直在变化，请稍后重试');
}
