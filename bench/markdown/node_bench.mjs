// The Markdown renderer over the hostile shapes under Node, for quick checks while changing
// it (the goal is measured in the window's engine: bench/markdown/run).
//   node bench/markdown/node_bench.mjs [shape name filter]
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { SHAPES } from './shapes.mjs';
import { header, row, sweep } from './sweep.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const context = { window: {} };
vm.runInNewContext(readFileSync(join(root, 'ui', 'markdown.js'), 'utf8'), context);
const Md = context.window.AppMarkdown;
const filter = process.argv[2] || '';

// The same fixed piece of work as the window run's reference, for comparing machines.
{
  const times = [];
  for (let r = 0; r < 3; r++) {
    const t0 = performance.now();
    const out = [];
    for (let i = 0; i < 131072; i++) out.push('<h1 id="setup-' + i + '">Setup<a class="md-anchor" href="#setup-' + i + '">#</a></h1>', '\n');
    out.join('');
    times.push(((performance.now() - t0) / 1000).toFixed(3) + ' s');
  }
  console.log(`reference (the machine's speed now): ${times.join(', ')}`);
}
console.log(header());
for (const [name, make] of SHAPES) {
  if (!name.includes(filter)) continue;
  const r = await sweep((size) => {
    const text = make(size);
    const t0 = performance.now();
    Md.render(text);
    return (performance.now() - t0) / 1000;
  });
  console.log(row(name, r));
}
