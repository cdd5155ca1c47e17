// The list of entry cards, drawn once per frame, and a card's selection clicks.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const P = App.transferShared;
  const { S, byId, errorText, connectionLabel, entryById, displayOrder, percentOf, isStaged, retryAllowed,
    statusOf, chipsOf, renderHeader } = P;

  // The list draws only the cards in and near its view (CardWindow). A card once built is kept
  // for its entry and changed in place; one that an event changed while it was not drawn is
  // brought up to date when it is drawn again.
  let cards = new Map();
  let stale = new Set();
  let shownOrder = [];
  let win = null;
  const drawing = { cards: new Set(), order: false, queued: false };

  function listWindow() {
    const list = byId('transfer-list');
    if (!list) return null;
    if (!win || win.list !== list) {
      list.replaceChildren();
      win = window.CardWindow.create(list, { ids: () => shownOrder, card: cardFor });
    }
    return win;
  }

  function cardFor(id) {
    const e = entryById(id);
    let card = cards.get(id);
    if (!card) {
      card = buildCard(e);
      cards.set(id, card);
    } else if (stale.has(id)) {
      fillCard(card, e);
    }
    stale.delete(id);
    return card;
  }

  // Everything built anew, now (a snapshot, a clear, a language switch).
  function renderList() {
    drawing.cards.clear();
    drawing.order = false;
    cards = new Map();
    stale = new Set();
    shownOrder = displayOrder().map((e) => e.id);
    const w = listWindow();
    if (w) w.render();
    renderHeader();
  }

  // `id`'s card is drawn again with the next frame; `placed` when the list's order changed.
  function scheduleRender(id, placed) {
    if (id) drawing.cards.add(id);
    if (placed) drawing.order = true;
    if (drawing.queued) return;
    drawing.queued = true;
    const run = () => {
      if (drawing.queued) flushRender();
    };
    window.requestAnimationFrame(run);
    // A page that is not shown gets no frames.
    window.setTimeout(run, 100);
  }

  function flushRender() {
    drawing.queued = false;
    for (const id of drawing.cards) {
      const card = cards.get(id);
      if (!card) continue;
      if (card.isConnected) refreshCard(id);
      else stale.add(id);
    }
    drawing.cards = new Set();
    if (drawing.order) {
      drawing.order = false;
      shownOrder = displayOrder().map((e) => e.id);
    }
    const w = listWindow();
    if (w) w.render();
    renderHeader();
  }

  // The card of a removed entry goes, from the list and from the kept cards.
  function forgetCard(id) {
    const card = cards.get(id);
    if (card) card.remove();
    cards.delete(id);
    stale.delete(id);
    if (win) win.forget(id);
  }

  function refreshCard(id) {
    const card = cards.get(id);
    const e = entryById(id);
    if (card && e) fillCard(card, e);
    stale.delete(id);
  }

  function sourceBadge(e) {
    if (e.sourceKind === 'remote') return el('span', { class: 'transfer-badge remote' }, connectionLabel(e.connectionId));
    return el('span', { class: 'transfer-badge ' + (isStaged(e) ? 'staged' : 'local') }, t('transfer.local.badge'));
  }

  // A card is built once and then changed in place: only the parts whose content changed are
  // drawn again (a fetch's start, progress and end touch its status line and bar alone), so the
  // page restyles and lays out what changed, not the whole list.
  function buildCard(e) {
    const card = el('div', { class: 'transfer-card', role: 'listitem', tabindex: '0', 'data-id': e.id });
    const box = el('input', {
      type: 'checkbox', class: 'transfer-check', 'aria-label': t('transfer.select', { name: e.name }),
    });
    box.checked = S.selection.has(e.id);
    box.addEventListener('change', () => {
      if (box.checked) S.selection.add(e.id);
      else S.selection.delete(e.id);
      S.anchor = e.id;
      paintSelection();
    });
    const more = el('button', {
      class: 'icon-btn tiny transfer-more', type: 'button', title: t('transfer.menu.more'), 'aria-label': t('transfer.menu.more'),
      onclick: (ev) => {
        ev.stopPropagation();
        if (S.menuEntry === e.id) P.closeMenu();
        else P.openMenu(e.id, more);
      },
    });
    more.appendChild(icon('more'));
    const top = el('div', { class: 'transfer-card-top' },
      box,
      el('div', { class: 'transfer-card-names' },
        el('div', { class: 'transfer-name', title: e.name }, e.name),
        el('div', { class: 'transfer-source muted', title: e.sourcePath }, e.sourcePath)),
      more);
    card.appendChild(top);
    card._top = top;
    card._parts = {};
    card.addEventListener('click', (ev) => onCardClick(e.id, ev));
    card.addEventListener('keydown', (ev) => {
      if (ev.key === ' ' && ev.target === card) {
        ev.preventDefault();
        if (S.selection.has(e.id)) S.selection.delete(e.id);
        else S.selection.add(e.id);
        S.anchor = e.id;
        paintSelection();
      }
    });
    fillCard(card, e);
    return card;
  }

  // The changing parts of a card, in their order: each with a key of what it shows and a
  // builder; null for a part the card does not show now.
  function cardParts(e) {
    const st = statusOf(e);
    const busy = st.cls === 'busy';
    const chips = chipsOf(e);
    const badge = e.sourceKind === 'remote' ? ['remote', connectionLabel(e.connectionId)]
      : [isStaged(e) ? 'staged' : 'local', t('transfer.local.badge')];
    const size = fmtBytes(e.size);
    const fetching = !!(st.job && st.job.kind === 'fetch');
    const parts = {
      meta: {
        key: JSON.stringify([badge, size, chips]),
        build: () => {
          const box = el('div', { class: 'transfer-chips' });
          for (const c of chips) box.appendChild(el('span', { class: 'transfer-chip ' + c.cls, title: c.title || null }, c.text));
          return el('div', { class: 'transfer-meta' }, sourceBadge(e), el('span', { class: 'transfer-size muted' }, size), box);
        },
      },
      status: {
        key: JSON.stringify([st.cls, st.text, fetching]),
        build: () => {
          const line = el('div', { class: 'transfer-status ' + st.cls }, el('span', { class: 'transfer-status-text' }, st.text));
          if (fetching) {
            line.appendChild(el('button', {
              class: 'link transfer-cancel', type: 'button', onclick: (ev) => {
                ev.stopPropagation();
                P.cancelFetch(e.id);
              },
            }, t('transfer.cancel')));
          }
          return line;
        },
      },
      bar: null,
      error: null,
    };
    if (busy && st.job) {
      const width = percentOf(st.job) + '%';
      parts.bar = {
        key: 'bar',
        build: () => el('div', { class: 'transfer-progress' }, el('span', { class: 'transfer-progress-fill' })),
        update: (bar) => {
          if (bar.firstChild.style.width !== width) bar.firstChild.style.width = width;
        },
      };
    }
    if (!busy && (e.error || e.status === 'error' || e.status === 'missing')) {
      const text = e.error ? errorText(e.error) : null;
      const label = !retryAllowed(e) ? null
        : e.status === 'error' || e.status === 'missing' ? t('transfer.retryFetch') : t('transfer.retrySend');
      if (text !== null || label !== null) {
        parts.error = {
          key: JSON.stringify([text, label]),
          build: () => {
            const line = el('div', { class: 'transfer-error' });
            if (text !== null) line.appendChild(el('span', { class: 'transfer-error-text' }, text));
            if (label !== null) {
              line.appendChild(el('button', {
                class: 'ghost tiny transfer-retry', type: 'button', onclick: (ev) => {
                  ev.stopPropagation();
                  P.retry(e.id);
                },
              }, label));
            }
            return line;
          },
        };
      }
    }
    return parts;
  }

  function fillCard(card, e) {
    card.classList.toggle('failed', e.status === 'error' || !!e.error);
    card.classList.toggle('selected', S.selection.has(e.id));
    if (card.getAttribute('data-status') !== e.status) card.setAttribute('data-status', e.status);
    const want = cardParts(e);
    let after = card._top;
    for (const name of ['meta', 'status', 'bar', 'error']) {
      const part = want[name];
      const shown = card._parts[name];
      if (!part) {
        if (shown) shown.node.remove();
        delete card._parts[name];
        continue;
      }
      if (!shown || shown.key !== part.key) {
        const node = part.build();
        if (shown) shown.node.replaceWith(node);
        else after.after(node);
        card._parts[name] = { key: part.key, node };
      }
      if (part.update) part.update(card._parts[name].node);
      after = card._parts[name].node;
    }
  }

  function paintSelection() {
    for (const [id, card] of cards) {
      const on = S.selection.has(id);
      card.classList.toggle('selected', on);
      const box = card.querySelector('.transfer-check');
      if (box) box.checked = on;
    }
  }

  function onCardClick(id, ev) {
    if (ev.target.closest('input, button, a, label, .link')) return;
    if (ev.shiftKey && S.anchor) {
      const order = displayOrder().map((e) => e.id);
      const a = order.indexOf(S.anchor);
      const b = order.indexOf(id);
      if (a >= 0 && b >= 0) {
        for (let i = Math.min(a, b); i <= Math.max(a, b); i++) S.selection.add(order[i]);
      } else {
        S.selection.add(id);
      }
    } else if (ev.ctrlKey || ev.metaKey) {
      if (S.selection.has(id)) S.selection.delete(id);
      else S.selection.add(id);
      S.anchor = id;
    } else {
      S.selection = new Set([id]);
      S.anchor = id;
    }
    paintSelection();
  }

  Object.assign(P, { renderList, scheduleRender, forgetCard });
})();
