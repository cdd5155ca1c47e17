// The structured views of the open document: JSON tree, CSV table and hex dump.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const Views = window.AppFileViews;
  const F = App.files;
  const P = App.filesShared;
  const { byIds, VirtualRows, cssPixels, recordRecent, textView, knownSize, structuredKind, canStructure,
    showHeader, setInfo, setEditorAreaVisible, inStructuredView, refreshEditorActions, dropDocumentViews } = P;

  // ---- Structured views: JSON, CSV and hex ---------------------------------------------------
  const structured = { list: null, csv: null };

  const structuredEls = () => byIds({
    panel: 'structured-view',
    info: 'structured-info',
    download: 'structured-download',
    state: 'structured-state',
    body: 'structured-body',
  });

  // Empties the view's body and puts its scroll back to the start. A body already empty was put
  // back when it was emptied: setting its scroll again would lay the page out on every open. The
  // scroll goes first, while the page is still laid out: after the view's rows are gone it would
  // lay the page out at once.
  function emptyBody(body) {
    if (!body || !body.firstChild) return;
    body.scrollTop = 0;
    body.scrollLeft = 0;
    body.replaceChildren();
  }

  F.resetStructuredView = function () {
    const s = structuredEls();
    stopTreeWork();
    if (structured.list) structured.list.destroy();
    structured.list = null;
    structured.csv = null;
    if (!s.panel) return;
    emptyBody(s.body);
    s.panel.hidden = true;
    s.panel.className = 'structured-view';
    if (s.info) s.info.textContent = '';
    if (s.state) {
      s.state.textContent = '';
      s.state.hidden = true;
    }
    if (s.download) s.download.hidden = true;
  };

  function setStructuredState(lines) {
    const s = structuredEls();
    if (!s.state) return;
    const list = (lines || []).filter((l) => l);
    setText(s.state, list.join('\n'));
    setHidden(s.state, list.length === 0);
  }

  F.showStructuredError = function (failure) {
    const s = structuredEls();
    stopTreeWork();
    if (structured.list) structured.list.destroy();
    structured.list = null;
    emptyBody(s.body);
    let text;
    if (failure.reason === 'empty') text = t('files.view.empty');
    else if (failure.reason === 'too-deep') text = t('files.view.tooDeep');
    else if (failure.reason === 'too-complex') text = t('files.view.tooComplex');
    else if (failure.line !== null && failure.line !== undefined) {
      text = t('files.view.jsonErrorAt', { line: failure.line, column: failure.column, message: failure.message });
    } else {
      text = t('files.view.jsonError', { message: failure.message });
    }
    setStructuredState([text]);
  };

  function jsonLeaf(value) {
    if (typeof value === 'string') return el('span', { class: 'json-string' }, JSON.stringify(value));
    if (typeof value === 'number') return el('span', { class: 'json-number' }, String(value));
    if (typeof value === 'boolean') return el('span', { class: 'json-boolean' }, String(value));
    return el('span', { class: 'json-null' }, 'null');
  }

  // The values the tree shows: the first JSON_RENDER of a walk in document order, whether
  // their branch is open or not. Answers, for each object or array shown, how many of its
  // members are shown, and whether the walk stopped before the end.
  function jsonShown(root, limit) {
    const shown = new Map();
    let left = limit;
    let capped = false;
    // Frames of the walk: a container and the index of its next member.
    const stack = [];
    const enter = (value) => {
      left--;
      if (value !== null && typeof value === 'object') {
        const keys = Array.isArray(value) ? null : Object.keys(value);
        shown.set(value, 0);
        stack.push({ value, keys, count: keys ? keys.length : value.length, next: 0 });
      }
    };
    enter(root);
    while (stack.length) {
      const top = stack[stack.length - 1];
      if (top.next >= top.count) {
        stack.pop();
        continue;
      }
      if (left <= 0) {
        capped = true;
        break;
      }
      const i = top.next++;
      shown.set(top.value, i + 1);
      enter(top.keys ? top.value[top.keys[i]] : top.value[i]);
    }
    return { shown, capped };
  }

  // The tree's members are made in turns of a few milliseconds, and only while the end of what
  // is made lies within two screens or so of the view (a mark below the tree, watched by an
  // intersection observer): a tree of thousands of values costs what is near the view, and the
  // page never holds still for all of them. The jobs are a stack, so the members are made in
  // the document's order.
  const TREE_TURN_MS = 12;
  const TREE_AHEAD_PX = 1600;
  // The members an open makes before its first screen is painted: more than a screen holds.
  const TREE_FIRST_MEMBERS = 120;
  const treeWork = { jobs: [], timer: 0, wanted: true, observer: null, watchFrame: 0 };
  // The tree on show: the document it draws, how many members of each container it shows
  // (`jsonShown`), its list, the mark below it and the note of its cap.
  let tree = null;

  function stopTreeWork() {
    tree = null;
    if (treeWork.timer) clearTimeout(treeWork.timer);
    treeWork.timer = 0;
    treeWork.jobs = [];
    if (treeWork.observer) treeWork.observer.disconnect();
    treeWork.observer = null;
    if (treeWork.watchFrame) cancelAnimationFrame(treeWork.watchFrame);
    treeWork.watchFrame = 0;
    treeWork.wanted = true;
  }

  // A branch the user opened is made whole; the first levels only as the view nears their end.
  function scheduleTreeWork() {
    const top = treeWork.jobs[treeWork.jobs.length - 1];
    if (!treeWork.timer && top && (treeWork.wanted || top.opened)) treeWork.timer = setTimeout(() => runTreeWork(), 0);
  }

  // `most`: the members to make at most in this turn.
  function runTreeWork(most) {
    if (treeWork.timer) clearTimeout(treeWork.timer);
    treeWork.timer = 0;
    const end = performance.now() + TREE_TURN_MS;
    let left = most || Infinity;
    while (treeWork.jobs.length && performance.now() < end && left-- > 0) {
      const job = treeWork.jobs[treeWork.jobs.length - 1];
      if (job.next >= job.count) {
        treeWork.jobs.pop();
        continue;
      }
      makeJsonMember(job.node, job.next++, queueTreeWork);
    }
    scheduleTreeWork();
  }

  // The job that makes the members of `node` the tree shows from its `from`th on.
  function membersJob(node, from) {
    return { node, next: from, count: tree ? tree.shown.get(node.value) || 0 : 0, opened: node.opened };
  }

  function queueTreeWork(node) {
    const job = membersJob(node, node.members.length);
    if (job.next >= job.count) return;
    treeWork.jobs.push(job);
    scheduleTreeWork();
  }

  // Makes members while `mark` (below the tree) is near the view of `scroller`, from the frame
  // after the tree's first screen is painted (what is made before it is a screenful).
  function watchTreeEnd(scroller, mark) {
    if (typeof IntersectionObserver !== 'function') return;
    treeWork.wanted = false;
    treeWork.watchFrame = requestAnimationFrame(() => {
      treeWork.watchFrame = requestAnimationFrame(() => {
        treeWork.watchFrame = 0;
        treeWork.observer = new IntersectionObserver((entries) => {
          treeWork.wanted = entries.some((e) => e.isIntersecting);
          scheduleTreeWork();
        }, { root: scroller, rootMargin: '0px 0px ' + TREE_AHEAD_PX + 'px 0px' });
        treeWork.observer.observe(mark);
      });
    });
  }

  const isLeaf = (value) => value === null || typeof value !== 'object';
  const shapeOf = (value, keys) => (keys ? '{' + keys.length + '}' : '[' + value.length + ']');

  // One value of the tree, as a node: its row (`item`) and, for an object or an array, its
  // branch and the members made so far. A branch's members are made when it is first opened
  // (the first two levels are open from the start), so a large document costs what is shown;
  // `queue(node)` asks for them to be made.
  function makeJsonNode(key, value, depth, queue) {
    const item = el('li', { class: 'json-node' });
    const node = { key, value, depth, item, keys: null, shape: null, children: null, members: [], made: false, opened: false };
    const keyEl = key === null ? null : el('span', { class: 'json-key' }, key + ': ');
    if (isLeaf(value)) {
      item.append(...[keyEl, jsonLeaf(value)].filter(Boolean));
      return node;
    }
    node.keys = Array.isArray(value) ? null : Object.keys(value);
    const branch = el('details', { class: 'json-branch' });
    node.shape = el('span', { class: 'json-shape' }, shapeOf(value, node.keys));
    node.children = el('ul', { class: 'json-children' });
    branch.append(el('summary', null, keyEl, node.shape), node.children);
    if (depth <= 2) {
      node.made = true;
      branch.open = true;
      queue(node);
    } else {
      branch.addEventListener('toggle', () => {
        if (!branch.open || node.made) return;
        node.made = true;
        node.opened = true;
        queueTreeWork(node);
        runTreeWork();
      });
    }
    item.appendChild(branch);
    return node;
  }

  function memberKey(node, i) {
    return node.keys ? node.keys[i] : String(i);
  }

  function memberValue(node, i) {
    return node.keys ? node.value[node.keys[i]] : node.value[i];
  }

  function makeJsonMember(node, i, queue) {
    const member = makeJsonNode(memberKey(node, i), memberValue(node, i), node.depth + 1, queue);
    node.members.push(member);
    node.children.appendChild(member.item);
  }

  // The node of `node`'s place in the tree made for `value` instead: `node` itself where its row
  // reads the same, with its branch open or closed as the reader left it, the members it has
  // made that the tree still shows taken over in the same way and those it no longer shows
  // removed; else a node made afresh. `queue(node)` asks for the members still to make.
  function keepJsonNode(node, key, value, queue) {
    if (node.key !== key || isLeaf(value) !== isLeaf(node.value)) return makeJsonNode(key, value, node.depth, queue);
    if (isLeaf(value)) return value === node.value ? node : makeJsonNode(key, value, node.depth, queue);
    const keys = Array.isArray(value) ? null : Object.keys(value);
    if (!keys !== !node.keys) return makeJsonNode(key, value, node.depth, queue);
    node.value = value;
    node.keys = keys;
    setText(node.shape, shapeOf(value, keys));
    if (!node.made) return node;
    const count = tree.shown.get(value) || 0;
    while (node.members.length > count) node.members.pop().item.remove();
    for (let i = 0; i < node.members.length; i++) {
      const old = node.members[i];
      const kept = keepJsonNode(old, memberKey(node, i), memberValue(node, i), queue);
      if (kept === old) continue;
      old.item.replaceWith(kept.item);
      node.members[i] = kept;
    }
    queue(node);
    return node;
  }

  // The parse of the document's text for its structured view, kept with the document while
  // the text is the same (an open parses before it shows anything; a re-render after an edit
  // or a save parses again).
  function parseStructured(doc, kind, text) {
    const tsv = doc.path.toLowerCase().endsWith('.tsv');
    const kept = doc.structuredParse;
    if (kept && kept.kind === kind && kept.text === text) return kept.value;
    const value = kind === 'json' ? Views.parseJson(text) : Views.parseDelimited(text, tsv ? { delimiter: '\t' } : {});
    doc.structuredParse = { kind, text, value };
    return value;
  }

  // The same parse for an open, spread over turns of about half a million characters each:
  // `stale()` ends each turn and answers whether the open was overtaken, and then the parse
  // stops and this answers false.
  const TURN_CHARS = 1 << 19;
  async function parseStructuredInTurns(doc, kind, text, stale) {
    const tsv = doc.path.toLowerCase().endsWith('.tsv');
    const parser = kind === 'json' ? Views.jsonParser(text) : Views.delimitedParser(text, tsv ? { delimiter: '\t' } : {});
    for (;;) {
      const value = parser.step(TURN_CHARS);
      if (value) {
        doc.structuredParse = { kind, text, value };
        // And the walk over what the tree of it shows.
        if (kind === 'json' && value.ok) {
          if (await stale()) return false;
          shownOf(doc, value);
        }
        return !(await stale());
      }
      if (await stale()) return false;
    }
  }

  // The same for the first part of a document whose rest is still read: a JSON text cut after
  // its last whole member, a table after its last line end. Answers whether the part shows.
  function parseStructuredPart(doc, kind, text) {
    const tsv = doc.path.toLowerCase().endsWith('.tsv');
    const value = kind === 'json' ? Views.parseJsonPrefix(text)
      : Views.parseDelimited(text.slice(0, text.lastIndexOf('\n') + 1), tsv ? { delimiter: '\t' } : {});
    doc.structuredParse = { kind, text, value };
    return value.ok === true;
  }

  // What the tree shows of the document's parse (see `jsonShown`), kept with the parse: an open
  // walks it in a turn of its own, before the turn that draws the tree.
  function shownOf(doc, parsed) {
    const kept = doc.structuredParse;
    if (!kept || kept.kind !== 'json' || kept.value !== parsed) return jsonShown(parsed.value, Views.LIMITS.JSON_RENDER);
    if (!kept.shown) kept.shown = jsonShown(parsed.value, Views.LIMITS.JSON_RENDER);
    return kept.shown;
  }

  // Whether the tree on show is the one of `doc`, still in the page.
  function showsTreeOf(doc) {
    return !!doc && !!tree && tree.doc === doc && tree.list.isConnected;
  }

  // `keep`: the document whose tree shows and which `doc` replaces (the whole read of a document
  // after its first part). The part's rows are kept where they read the same, with their open
  // branches, scroll and selection, and the tree only grows from there: drawn afresh, every row
  // would be laid out and painted again in the turn the whole comes in.
  function renderJson(doc, keep) {
    const s = structuredEls();
    const parsed = parseStructured(doc, 'json', F.editorText());
    if (s.info) setText(s.info, t('files.view.json'));
    if (s.download) setHidden(s.download, true);
    if (!parsed.ok) {
      F.showStructuredError(parsed);
      return;
    }
    setStructuredState([]);
    const { shown, capped } = shownOf(doc, parsed);
    if (showsTreeOf(keep)) {
      tree.doc = doc;
      tree.shown = shown;
      if (treeWork.timer) clearTimeout(treeWork.timer);
      treeWork.timer = 0;
      const pending = [];
      const root = keepJsonNode(tree.root, null, parsed.value, (node) => {
        const job = membersJob(node, node.members.length);
        if (job.next < job.count) pending.push(job);
      });
      if (root !== tree.root) {
        tree.root.item.replaceWith(root.item);
        tree.root = root;
      }
      // The jobs came in the document's order of the members they make: the stack takes them
      // last first, with a branch the reader opened on top, as an open makes it whole.
      pending.reverse();
      treeWork.jobs = pending.filter((job) => !job.opened).concat(pending.filter((job) => job.opened));
      if (treeWork.wanted) runTreeWork(TREE_FIRST_MEMBERS);
      else scheduleTreeWork();
    } else {
      stopTreeWork();
      tree = { doc, shown, list: el('ul', { class: 'json-tree' }), mark: el('div', { class: 'json-more', 'aria-hidden': 'true' }), note: null, root: null };
      tree.root = makeJsonNode(null, parsed.value, 1, queueTreeWork);
      tree.list.appendChild(tree.root.item);
      s.body.replaceChildren(tree.list, tree.mark);
      watchTreeEnd(s.body, tree.mark);
      runTreeWork(TREE_FIRST_MEMBERS);
    }
    // The note of the cap, below the tree while the document's tree is capped.
    if (capped && !tree.note) {
      tree.note = el('p', { class: 'structured-note' }, t('files.view.treeCapped', { n: Views.LIMITS.JSON_RENDER }));
      s.body.appendChild(tree.note);
    } else if (!capped && tree.note) {
      tree.note.remove();
      tree.note = null;
    }
  }

  function delimiterName(d) {
    if (d === ';') return t('files.view.delimiterSemicolon');
    if (d === '\t') return t('files.view.delimiterTab');
    return t('files.view.delimiterComma');
  }

  // Column widths from the first rows, so rows drawn later never shift the columns.
  function csvColumnWidths(rows, cols) {
    const widths = new Array(cols).fill(4);
    const sample = Math.min(rows.length, 200);
    for (let r = 0; r < sample; r++) {
      for (let c = 0; c < cols; c++) widths[c] = Math.max(widths[c], Math.min(40, (rows[r][c] || '').length + 2));
    }
    return widths;
  }

  function renderCsvTable(doc) {
    const s = structuredEls();
    const parsed = parseStructured(doc, 'csv', F.editorText());
    if (s.download) s.download.hidden = true;
    if (!parsed.ok) {
      if (s.info) s.info.textContent = '';
      F.showStructuredError({ reason: 'empty' });
      return;
    }
    if (s.info) {
      s.info.textContent = t('files.view.csvInfo', { rows: parsed.totalRows, cols: parsed.totalCols }) + ' · ' +
        delimiterName(parsed.delimiter);
    }
    setStructuredState([
      parsed.rowsTruncated ? t('files.view.rowsCapped', { n: Views.LIMITS.CSV_ROWS, total: parsed.totalRows }) : '',
      parsed.colsTruncated ? t('files.view.colsCapped', { n: Views.LIMITS.CSV_COLS }) : '',
      parsed.cellsTruncated ? t('files.view.cellsCapped') : '',
    ]);
    const cols = parsed.totalCols;
    const widths = csvColumnWidths(parsed.rows, cols);
    const colgroup = el('colgroup', null, el('col', { class: 'csv-rownum-col' }));
    for (const w of widths) {
      const col = el('col');
      col.style.width = w + 'ch';
      colgroup.appendChild(col);
    }
    const cellsOf = (row, number, tag) => {
      const tr = el('tr', null, el(tag, { class: 'csv-rownum' }, String(number)));
      for (let c = 0; c < cols; c++) {
        const text = row[c] || '';
        tr.appendChild(el(tag, { title: text.length > 40 ? text : null }, text));
      }
      return tr;
    };
    const header = parsed.rows[0] || [];
    const table = el('table', { class: 'csv-table', 'aria-label': t('files.view.csv') }, colgroup,
      el('thead', null, cellsOf(header, 1, 'th')));
    const tbody = el('tbody');
    table.appendChild(tbody);
    const wrap = el('div', { class: 'csv-wrap' }, table);
    s.body.replaceChildren(wrap);
    s.body.scrollTop = 0;
    const body = parsed.rows.slice(1);
    const topCell = el('td', { colspan: String(cols + 1) });
    const bottomCell = el('td', { colspan: String(cols + 1) });
    const top = el('tr', { class: 'csv-spacer', 'aria-hidden': 'true' }, topCell);
    const bottom = el('tr', { class: 'csv-spacer', 'aria-hidden': 'true' }, bottomCell);
    structured.csv = { parsed };
    const rowHeight = () => cssPixels(s.body, '--csv-row-h', 24);
    const headHeight = () => (table.tHead ? table.tHead.offsetHeight : 0);
    structured.list = new VirtualRows(s.body, {
      windowElement: el('div'),
      rowHeight,
      count: () => body.length,
      offsetTop: headHeight,
      overscan: 20,
      paint: (_win, first, last) => {
        const h = rowHeight();
        topCell.style.height = first * h + 'px';
        bottomCell.style.height = Math.max(0, body.length - 1 - last) * h + 'px';
        const rows = [top];
        for (let i = first; i <= last; i++) rows.push(cellsOf(body[i], i + 2, 'td'));
        rows.push(bottom);
        tbody.replaceChildren(...rows);
      },
    });
    structured.list.render();
  }
  F.renderCsvTable = renderCsvTable;

  // `keep`: the document `doc` replaces, whose tree may stay (see `renderJson`).
  F.renderStructuredView = function (keep) {
    const doc = App.state.openFile;
    const s = structuredEls();
    if (!doc || !s.panel) return;
    const kept = doc.viewMode === 'json' && showsTreeOf(keep) ? keep : null;
    if (!kept) {
      stopTreeWork();
      if (structured.list) structured.list.destroy();
      structured.list = null;
      emptyBody(s.body);
    }
    if (doc.viewMode === 'json') renderJson(doc, kept);
    else if (doc.viewMode === 'csv') renderCsvTable(doc);
    else if (doc.viewMode === 'hex') renderHexView(doc);
  };

  function applyStructuredChrome(doc) {
    const s = structuredEls();
    if (!s.panel) return;
    setAttr(s.panel, 'class', 'structured-view ' + doc.viewMode);
    setHidden(s.panel, false);
  }
  F.applyStructuredChrome = applyStructuredChrome;

  // `keep`: as for `renderStructuredView`.
  F.setFileViewMode = function (mode, keep) {
    const doc = App.state.openFile;
    if (!doc || doc.isImage || doc.isPdf) return;
    let next = 'source';
    if ((mode === 'json' || mode === 'csv') && canStructure(doc) && structuredKind(doc.path) === mode) next = mode;
    else if (mode === 'hex' && doc.binary) next = 'hex';
    doc.viewMode = next;
    P.setMarkdownVisible(false);
    if (next === 'source') {
      F.resetStructuredView();
      setEditorAreaVisible(true);
      refreshEditorActions();
      F.syncGutter();
      if (!doc.readOnly) {
        const view = textView();
        if (view) view.focus();
      }
      return;
    }
    setEditorAreaVisible(false);
    applyStructuredChrome(doc);
    refreshEditorActions();
    F.renderStructuredView(keep);
  };

  F.toggleFileView = function () {
    const doc = App.state.openFile;
    if (!doc) return;
    const kind = structuredKind(doc.path);
    F.setFileViewMode(inStructuredView(doc) ? 'source' : kind);
  };

  function hexInfo(doc) {
    const shown = Math.min(doc.rawBytes ? doc.rawBytes.length : 0, Views.LIMITS.HEX_BYTES);
    if (knownSize(doc.totalSize) !== null && doc.totalSize > shown) {
      return t('files.hex.infoTruncated', { size: fmtBytes(doc.totalSize), shown: fmtBytes(shown) });
    }
    return t('files.hex.info', { size: fmtBytes(doc.totalSize) });
  }

  function renderHexView(doc) {
    const s = structuredEls();
    const info = hexInfo(doc);
    if (s.info) s.info.textContent = info;
    setInfo(info);
    if (s.download) s.download.hidden = false;
    const bytes = doc.rawBytes || new Uint8Array(0);
    if (bytes.length === 0) {
      setStructuredState([t('files.hex.empty')]);
      return;
    }
    setStructuredState([]);
    // The lines are formatted as they come into view: the first screen costs its own lines, not
    // the 4096 of the whole dump.
    const shownBytes = Math.min(bytes.length, Views.LIMITS.HEX_BYTES);
    const cols = Views.LIMITS.HEX_COLS;
    const pre = el('pre', { class: 'hex-dump' });
    // A hidden panel keeps its old scroll offset: start at the top once it is shown.
    s.body.scrollTop = 0;
    structured.list = new VirtualRows(s.body, {
      windowElement: pre,
      rowHeight: () => cssPixels(s.body, '--hex-row-h', 18),
      count: () => Math.ceil(shownBytes / cols),
      overscan: 30,
      paint: (win, first, last) => {
        const part = bytes.subarray(first * cols, Math.min(shownBytes, (last + 1) * cols));
        win.textContent = Views.formatHex(part, { offset: first * cols }).lines.join('\n');
      },
    });
    s.body.replaceChildren(structured.list.sizer);
    structured.list.render();
  }
  F.renderHexView = renderHexView;

  function openHexFile(e, target, answer, bytes) {
    const doc = {
      __target: target,
      path: e.path,
      name: e.name,
      binary: true,
      readOnly: true,
      isImage: false,
      isPdf: false,
      viewMode: 'hex',
      encoding: 'binary',
      content: '',
      original: '',
      rawBytes: bytes,
      totalSize: knownSize(answer.totalSize) !== null ? answer.totalSize : bytes.length,
      bytes: knownSize(answer.bytes) !== null ? answer.bytes : bytes.length,
      truncated: answer.truncated === true,
      mtime: answer.mtime,
      mode: answer.mode,
      dirty: false,
      saving: false,
      editSerial: 0,
    };
    doc.size = doc.totalSize;
    dropDocumentViews();
    App.state.openFile = doc;
    showHeader(doc);
    setEditorAreaVisible(false);
    const view = textView();
    if (view) view.setText('', true);
    applyStructuredChrome(doc);
    refreshEditorActions();
    renderHexView(doc);
    recordRecent(doc);
    return true;
  }
  F.openHexFile = openHexFile;

  Object.assign(P, { structured, parseStructured, parseStructuredInTurns, parseStructuredPart, renderHexView, openHexFile });
})();
