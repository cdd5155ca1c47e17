// Records what the policy let through, for the WebDriver tests to read.
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
});
window.addEventListener('DOMContentLoaded', () => {
  // An inline script placed into the page at run time has no hash in the policy.
  window.injectedInlineRan = false;
  const s = document.createElement('script');
  s.textContent = 'window.injectedInlineRan = true;';
  document.head.appendChild(s);
  // A style attribute written by a script is refused as well; the style object is not.
  const a = document.createElement('p');
  a.id = 'script-style-attribute';
  a.setAttribute('style', 'color: rgb(1, 2, 3)');
  document.body.appendChild(a);
  const o = document.createElement('p');
  o.id = 'script-style-object';
  o.style.color = 'rgb(4, 5, 6)';
  document.body.appendChild(o);
  // An injected <style> element is allowed.
  const st = document.createElement('style');
  st.textContent = '#script-style-object::after { content: "x"; } #by-injected-style { color: rgb(7, 8, 9); }';
  document.head.appendChild(st);
  const i = document.createElement('p');
  i.id = 'by-injected-style';
  document.body.appendChild(i);
  window.probeReady = true;
});
