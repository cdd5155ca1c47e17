// What the window shows in the language that is not the current one: after a switch, a text of
// the page still in the old language. In English any Chinese character counts (the language
// button "中文" aside; the full-width signs of some English texts are no Chinese); in Chinese any
// English text of the text table whose Chinese text differs, its placeholders standing for any
// text. In either language a text that is a key of the table itself (a lookup that found no
// text) counts too. Covers the texts drawn, the tooltips, placeholders and accessible labels of
// the elements shown, and the options of the selects shown; `staleTextsAnywhereScript` covers
// the hidden ones as well, which a later view shows without drawing them again (a closed
// viewer, the mini panel, a bar that empties). The terminal's screen and the editor's text are
// the user's own and are left out, and so is a toast on its way out. Answers one line per text
// found: where, the text, its key.
const script = (anywhere) => `return (() => {
  const anywhere = ${anywhere};
  const lang = getLang();
  const dict = window.I18N_DICT;
  const skip = (e) => !!e.closest('.xterm, textarea, script, style, template, svg, .toast.leaving');
  const shown = (e) => anywhere || (e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden');
  const name = (e) => e.id ? '#' + e.id : e.tagName.toLowerCase() + (typeof e.className === 'string' && e.className ? '.' + e.className.trim().split(/\\s+/)[0] : '');
  const where = (e) => {
    const parts = [];
    for (let x = e; x && x !== document.body && parts.length < 3; x = x.parentElement) {
      parts.unshift(name(x));
      if (x.id) break;
    }
    return parts.join(' > ');
  };
  const seen = [];
  const add = (e, kind, text) => {
    const value = String(text || '').trim();
    if (value) seen.push({ where: where(e) + (kind ? ' [' + kind + ']' : ''), text: value, e });
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const e = n.parentElement;
    if (!e || skip(e) || e.tagName === 'OPTION' || !shown(e)) continue;
    add(e, '', n.nodeValue);
  }
  for (const e of document.body.querySelectorAll('[title], [placeholder], [aria-label]')) {
    if (skip(e) || !shown(e)) continue;
    if (e.hasAttribute('title')) add(e, 'title', e.getAttribute('title'));
    if (e.hasAttribute('placeholder')) add(e, 'placeholder', e.getAttribute('placeholder'));
    if (e.hasAttribute('aria-label')) add(e, 'aria-label', e.getAttribute('aria-label'));
  }
  for (const s of document.body.querySelectorAll('select')) {
    if (skip(s) || !shown(s)) continue;
    for (const o of s.options) add(s, 'option', o.text);
  }
  const keys = new Set(Object.keys(dict.en).filter((k) => k.includes('.')));
  const raw = seen.filter((s) => keys.has(s.text)).map((s) => Object.assign(s, { key: s.text }));
  let stale;
  if (lang === 'en') {
    const han = /[\\u3400-\\u4dbf\\u4e00-\\u9fff]/;
    stale = seen.filter((s) => han.test(s.text) && !(s.e.closest('#lang-switch') && s.text === '中文'));
  } else {
    const esc = (s) => s.replace(/[.*+?^$()|[\\]\\\\]/g, '\\\\$&');
    const chinese = Object.values(dict.zh);
    const patterns = [];
    for (const key of Object.keys(dict.en)) {
      const en = dict.en[key];
      if (en === dict.zh[key]) continue;
      const literal = en.replace(/\\{[A-Za-z0-9_]+\\}/g, ' ');
      if (!/[A-Za-z]{3,}/.test(literal)) continue;
      const body = esc(en).replace(/\\\\\\{[A-Za-z0-9_]+\\\\\\}|\\{[A-Za-z0-9_]+\\}/g, '[\\\\s\\\\S]*?');
      const re = new RegExp('^\\\\s*(?:' + body + ')[\\\\s…:.]*$');
      if (chinese.some((zh) => re.test(zh))) continue;
      patterns.push({ key, re });
    }
    stale = seen.filter((s) => /[A-Za-z]{3,}/.test(s.text) && patterns.some((p) => p.re.test(s.text)))
      .map((s) => Object.assign(s, { key: patterns.find((p) => p.re.test(s.text)).key }));
  }
  return Array.from(new Set([...raw, ...stale].map((s) => s.where + ': ' + s.text + (s.key ? ' (' + s.key + ')' : ''))));
})();`;

export const staleTextsScript = script(false);
export const staleTextsAnywhereScript = script(true);

// Runs each case both ways: draws its texts in one language (`make`), switches to the other
// and collects what the page still shows of the first, the texts the script finds (`anywhere`
// takes the hidden ones too) and each check of `expect` that is false; a screenshot after each
// switch, named after the case and the switch; `after` puts the page back. `reset` runs before
// each case (toasts of an earlier one cleared, say). Answers one line per fault.
export async function switchEachWay(cases, { driver, setLang, shot, reset, anywhere = false }) {
  const faults = [];
  for (const c of cases) {
    for (const [from, to] of [['zh', 'en'], ['en', 'zh']]) {
      if (reset) await reset();
      await setLang(from);
      await c.make();
      await setLang(to);
      const left = await driver.executeScript(anywhere ? staleTextsAnywhereScript : staleTextsScript);
      await shot(`switch-${c.name.replaceAll(' ', '-')}-${from}-to-${to}`);
      for (const s of left) faults.push(`${c.name}, ${from} to ${to}: ${s}`);
      const checks = c.expect ? await c.expect() : {};
      for (const [what, ok] of Object.entries(checks)) if (!ok) faults.push(`${c.name}, ${from} to ${to}: ${what} not in the new language`);
      if (c.after) await c.after();
    }
  }
  return faults;
}
