// Sending entries to a folder of a connection: the plan, a dialog for each conflict, the send.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const P = App.transferShared;
  const { S, failure, targetAvailability, availabilityText, joinDir, entryById, closeMenu } = P;

  function conflictDialog(item, entry) {
    return new Promise((resolve) => {
      const before = document.activeElement;
      let answered = false;
      const answer = (v) => {
        if (answered) return;
        answered = true;
        resolve(v);
        if (before && typeof before.focus === 'function') before.focus();
      };
      const canOverwrite = item.overwriteAllowed === true && item.kind !== 'dir';
      const choice = (value, title, desc, disabled) => {
        const radio = el('input', { type: 'radio', name: 'transfer-conflict', value, disabled: !!disabled });
        return el('label', { class: 'transfer-choice' + (disabled ? ' disabled' : ''), 'data-choice': value },
          radio, el('span', { class: 'transfer-choice-text' }, el('strong', null, title), el('span', { class: 'muted' }, desc)));
      };
      const skip = choice('skip', t('transfer.conflict.skip'), t('transfer.conflict.skipDesc'));
      const over = choice('overwrite', t('transfer.conflict.overwrite'),
        canOverwrite ? t('transfer.conflict.overwriteDesc') : t('transfer.conflict.dirOnly'), !canOverwrite);
      const ren = choice('rename', t('transfer.conflict.rename'), t('transfer.conflict.renameDesc'));
      const nameInput = el('input', { id: 'transfer-rename', class: 'field-input', type: 'text', spellcheck: 'false', value: item.suggestedName || '' });
      const nameField = el('div', { class: 'field transfer-rename', hidden: true },
        el('label', { class: 'field-label', for: 'transfer-rename' }, t('transfer.conflict.renameLabel')), nameInput);
      const all = el('input', { id: 'transfer-apply-all', type: 'checkbox' });
      skip.querySelector('input').checked = true;
      const chosen = () => {
        const c = document.querySelector('input[name=transfer-conflict]:checked');
        return c ? c.value : 'skip';
      };
      const body = el('div', { class: 'transfer-conflict' },
        el('div', { class: 'transfer-conflict-head warn' }, icon('alert'), t('transfer.conflict.title')),
        el('p', { class: 'muted' }, t('transfer.conflict.sub')),
        el('div', { class: 'transfer-conflict-grid' },
          el('span', { class: 'muted' }, t('transfer.conflict.source')), el('span', null, (entry && entry.sourcePath) || item.name),
          el('span', { class: 'muted' }, t('transfer.conflict.target')), el('span', null, item.targetPath),
          el('span', { class: 'muted' }, t('transfer.conflict.size')), el('span', null, fmtBytes(entry ? entry.size : item.size))),
        canOverwrite ? null : el('div', { class: 'field-warn' }, t('transfer.conflict.dirOnly')),
        el('div', { class: 'transfer-choices' }, skip, over, ren),
        nameField,
        el('label', { class: 'transfer-apply-all' }, all, t('transfer.conflict.applyAll')));
      for (const r of body.querySelectorAll('input[name=transfer-conflict]')) {
        r.addEventListener('change', () => {
          nameField.hidden = chosen() !== 'rename';
          if (!nameField.hidden) nameInput.focus();
        });
      }
      App.modal({
        title: t('transfer.conflict.title'),
        width: 520,
        body,
        onClose: () => answer(null),
        buttons: [
          { id: 'transfer-conflict-cancel', label: t('transfer.conflict.cancel'), class: 'ghost', onClick: (close) => { answer(null); close(); } },
          {
            id: 'transfer-conflict-continue', label: t('transfer.conflict.continue'), class: 'primary', onClick: (close) => {
              const action = chosen();
              let newName = null;
              if (action === 'rename') {
                newName = nameInput.value.trim();
                if (!newName || newName.includes('/') || newName.includes('\\')) {
                  App.toast(() => t('transfer.conflict.renameRequired'), { type: 'warn' });
                  return;
                }
              }
              answer({ action, newName, all: all.checked });
              close();
            },
          },
        ],
      });
      setTimeout(() => skip.querySelector('input').focus(), 40);
    });
  }

  async function sendEntriesTo(connectionId, targetDir, ids) {
    closeMenu();
    if (!ids || !ids.length) {
      App.toast(() => t('transfer.plan.empty'), { type: 'info' });
      return;
    }
    const av = targetAvailability(connectionId);
    if (!av.ok) {
      App.toast(() => availabilityText(av), { type: 'warn' });
      return;
    }
    if (!targetDir) {
      App.toast(() => t('transfer.target.none'), { type: 'warn' });
      return;
    }
    let plan;
    try {
      plan = await api.transfer.planSend(connectionId, targetDir, ids);
    } catch (e) {
      failure(e, () => t('transfer.plan.failed'));
      return;
    }
    const items = (plan && plan.items) || [];
    if (!items.length) {
      App.toast(() => t('transfer.plan.empty'), { type: 'warn' });
      return;
    }
    const decisions = [];
    const planned = [];
    let held = null;
    for (const item of items) {
      if (!item.exists) {
        planned.push({ entryId: item.entryId, targetPath: item.targetPath });
        continue;
      }
      const overwriteOk = item.overwriteAllowed === true && item.kind !== 'dir';
      let answer = held && (held.action !== 'overwrite' || overwriteOk) ? held : null;
      if (!answer) {
        answer = await conflictDialog(item, entryById(item.entryId));
        if (!answer) {
          App.toast(() => t('transfer.conflict.cancelled'), { type: 'warn' });
          return;
        }
        if (answer.all) held = { action: answer.action, newName: null };
      }
      if (answer.action === 'skip') {
        decisions.push({ entryId: item.entryId, action: 'skip', newName: null });
      } else if (answer.action === 'rename') {
        const name = answer.newName || item.suggestedName;
        decisions.push({ entryId: item.entryId, action: 'rename', newName: name });
        planned.push({ entryId: item.entryId, targetPath: joinDir(plan.targetDir || targetDir, name) });
      } else {
        decisions.push({ entryId: item.entryId, action: 'overwrite', newName: null });
        planned.push({ entryId: item.entryId, targetPath: item.targetPath });
      }
    }
    const recorded = [];
    for (const p of planned) {
      recorded.push([p.entryId, S.lastTargets.get(p.entryId)]);
      S.lastTargets.set(p.entryId, { connectionId, targetDir, targetPath: p.targetPath });
    }
    try {
      const r = await api.transfer.executeSend(plan.planId, decisions);
      const n = (r && r.jobIds && r.jobIds.length) || 0;
      if (n > 0) App.toast(() => t('transfer.batch.started', { n }), { type: 'info', timeout: 2200 });
    } catch (e) {
      for (const [id, prev] of recorded) {
        if (prev) S.lastTargets.set(id, prev);
        else S.lastTargets.delete(id);
      }
      failure(e, () => t('transfer.error'));
    }
  }

  Object.assign(P, { sendEntriesTo });
})();
