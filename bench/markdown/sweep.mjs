// The measuring loop shared by the Node and the window run of the Markdown benchmark. A shape
// is rendered at doubling sizes up to the goal size; a size that takes longer than `cap`
// seconds ends the climb (a superlinear rule would otherwise run for hours), and the time at
// the goal size is then estimated from the last doubling's growth. At the goal size the
// render is repeated and the median and range reported.
export const GOAL_SIZE = 1 << 20;
export const GOAL_SECONDS = 1;

export async function sweep(runOnce, options = {}) {
  const goal = options.goal ?? GOAL_SIZE;
  const cap = options.cap ?? 10;
  const repeats = options.repeats ?? 3;
  let size = options.start ?? goal >> 6;
  let previous = null;
  for (;;) {
    const seconds = await runOnce(size);
    if (size >= goal) {
      const times = [seconds];
      for (let i = 1; i < repeats; i++) times.push(await runOnce(size));
      times.sort((a, b) => a - b);
      const growth = previous ? seconds / Math.max(previous.seconds, 1e-6) : null;
      return { measured: true, size, median: times[times.length >> 1], min: times[0], max: times[times.length - 1], growth };
    }
    if (seconds > cap) {
      const growth = previous ? seconds / Math.max(previous.seconds, 1e-6) : 4;
      const doublings = Math.log2(goal / size);
      return { measured: false, size, seconds, growth, estimate: seconds * Math.pow(Math.max(growth, 1), doublings) };
    }
    previous = { size, seconds };
    size = Math.min(goal, size * 2);
  }
}

const fmt = (s) => (s >= 100 ? s.toFixed(0) : s >= 1 ? s.toFixed(2) : s.toFixed(3)) + ' s';

// One table row: the shape, the time at the goal size (or the estimate), the growth of the
// last doubling (2 is linear, 4 quadratic) and whether the goal holds.
export function row(name, r) {
  const growth = r.growth === null ? '-' : '×' + r.growth.toFixed(1);
  if (r.measured) {
    const ok = r.max < GOAL_SECONDS ? 'yes' : 'NO';
    return `| ${name} | ${fmt(r.median)} (${fmt(r.min)}–${fmt(r.max)}) | ${growth} | ${ok} |`;
  }
  return `| ${name} | ~${fmt(r.estimate)} (estimated; ${fmt(r.seconds)} at ${Math.round(r.size / 1024)} KiB) | ${growth} | NO |`;
}

export const HEADER = '| shape (1 MiB) | render: median (min–max) | growth per doubling | under 1 s |\n|---|---|---|---|';
