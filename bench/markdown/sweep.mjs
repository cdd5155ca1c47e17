// The measuring loop shared by the Node and the window run of the Markdown benchmark. A shape
// is rendered at doubling sizes up to the goal size; a size that takes longer than `cap`
// seconds ends the climb (a superlinear rule would otherwise run for hours), and the time at
// the goal size is then estimated from the last doubling's growth. At the goal size the
// render is repeated and the median and range reported.
//
// `runOnce(size)` answers the seconds of one render, or {seconds, ...figures}: the other
// figures of the goal-size runs are reported with their medians too.
export const GOAL_SIZE = 1 << 20;
export const GOAL_SECONDS = 1;

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return { median: v[v.length >> 1], min: v[0], max: v[v.length - 1] };
};

export async function sweep(runOnce, options = {}) {
  const goal = options.goal ?? GOAL_SIZE;
  const cap = options.cap ?? 10;
  const repeats = options.repeats ?? 3;
  const once = async (size) => {
    const r = await runOnce(size);
    return typeof r === 'number' ? { seconds: r } : r;
  };
  let size = options.start ?? goal >> 6;
  let previous = null;
  for (;;) {
    const first = await once(size);
    if (size >= goal) {
      const runs = [first];
      for (let i = 1; i < repeats; i++) runs.push(await once(size));
      const figures = {};
      for (const key of Object.keys(first)) {
        const values = runs.map((r) => r[key]).filter((v) => typeof v === 'number');
        if (values.length) figures[key] = median(values);
      }
      const growth = previous ? first.seconds / Math.max(previous.seconds, 1e-6) : null;
      return { measured: true, size, ...figures.seconds, figures, growth };
    }
    if (first.seconds > cap) {
      const growth = previous ? first.seconds / Math.max(previous.seconds, 1e-6) : 4;
      const doublings = Math.log2(goal / size);
      return { measured: false, size, seconds: first.seconds, growth, estimate: first.seconds * Math.pow(Math.max(growth, 1), doublings) };
    }
    previous = { size, seconds: first.seconds };
    size = Math.min(goal, size * 2);
  }
}

const fmt = (s) => (s >= 100 ? s.toFixed(0) : s >= 1 ? s.toFixed(2) : s.toFixed(3)) + ' s';
const spread = (f) => (f ? `${fmt(f.median)} (${fmt(f.min)}–${fmt(f.max)})` : '-');

// One table row: the shape, the time at the goal size (or the estimate), the growth of the
// last doubling (2 is linear, 4 quadratic), whether the goal holds, then the `extra` figures.
export function row(name, r, extra = []) {
  const growth = r.growth === null ? '-' : '×' + r.growth.toFixed(1);
  if (r.measured) {
    const ok = r.median < GOAL_SECONDS ? 'yes' : 'NO';
    return `| ${name} | ${spread(r)} | ${growth} | ${ok} |` + extra.map((k) => ` ${spread(r.figures[k])} |`).join('');
  }
  return `| ${name} | ~${fmt(r.estimate)} (estimated; ${fmt(r.seconds)} at ${Math.round(r.size / 1024)} KiB) | ${growth} | NO |` +
    extra.map(() => ' - |').join('');
}

export function header(extra = []) {
  return '| shape (1 MiB) | render: median (min–max) | growth per doubling | median under 1 s |' +
    extra.map((k) => ` ${k} |`).join('') + '\n|---|---|---|---|' + extra.map(() => '---|').join('');
}
