// Hostile Markdown shapes for the renderer benchmark. Each maker takes a size in characters
// and answers a document of about that size. The makers are sent to the window's page as
// source text, so each one is self-contained: no names from outside its own body.
export const SHAPES = [
  // Ordinary text first: what a large real document costs.
  ['ordinary document', (n) => {
    const part = '# Guide\n\nSome **bold** text, a [link](docs/a.md#x), `code`, and www.example.org.\n\n' +
      '- item one\n  - nested *item*\n- [x] done\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> quote\n\n' +
      '```js\nconst x = 1;\n```\n\n![pic](img/a.png "T")\n\n';
    return part.repeat(Math.ceil(n / part.length)).slice(0, n);
  }],
  ['repeated headings', (n) => '# Setup\n'.repeat(Math.ceil(n / 8))],
  ['unclosed images', (n) => '![a](x'.repeat(Math.ceil(n / 6))],
  ['unclosed links', (n) => '[a](x'.repeat(Math.ceil(n / 5))],
  ['unclosed images in a heading', (n) => '# ' + '![a](x'.repeat(Math.ceil(n / 6))],
  ['"[" x N then "](" x N', (n) => '['.repeat(Math.ceil(n / 3)) + ']('.repeat(Math.ceil(n / 3))],
  ['nested brackets', (n) => '['.repeat(Math.ceil(n / 2)) + ']'.repeat(Math.ceil(n / 2))],
  ['unclosed titles', (n) => '[a](b "'.repeat(Math.ceil(n / 7))],
  ['links in link targets', (n) => '[a]('.repeat(Math.ceil(n / 8)) + 'x)'.repeat(Math.ceil(n / 8))],
  ['many links', (n) => '[a](b.md) '.repeat(Math.ceil(n / 10))],
  ['nested emphasis', (n) => '**__~~*_'.repeat(Math.ceil(n / 16)) + 'x' + '_*~~__**'.repeat(Math.ceil(n / 16))],
  ['unclosed emphasis', (n) => '**a __b ~~c *d _e '.repeat(Math.ceil(n / 18))],
  ['long line of words', (n) => 'lorem ipsum dolor sit amet '.repeat(Math.ceil(n / 27))],
  ['long line of blanks', (n) => 'a' + ' '.repeat(n) + 'b\nc'],
  ['long line of backslashes', (n) => '\\'.repeat(n) + 'x\ny'],
  ['fence with blanks', (n) => '```' + ' '.repeat(n) + '!'],
  ['table separator of blanks', (n) => 'a|b\n' + ' '.repeat(n) + 'x'],
  ['heading of blanks', (n) => '# ' + ' '.repeat(n) + '\u2028x\u2028'],
  ['heading of dashes', (n) => '# a' + '-'.repeat(n) + 'b'],
  ['heading of tags', (n) => '# ' + '<'.repeat(n)],
  ['deep list', (n) => {
    const lines = [];
    let size = 0;
    for (let i = 0; size < n; i = (i + 1) % 1400) {
      const line = ' '.repeat(i) + '- x';
      lines.push(line);
      size += line.length + 1;
    }
    return lines.join('\n');
  }],
  ['long flat list', (n) => '- item\n'.repeat(Math.ceil(n / 7))],
  ['deep quote', (n) => '>'.repeat(n) + ' deep'],
  ['nested quote lines', (n) => {
    const lines = [];
    let size = 0;
    for (let i = 1; size < n; i = (i % 200) + 1) {
      const line = '>'.repeat(i) + ' x';
      lines.push(line);
      size += line.length + 1;
    }
    return lines.join('\n');
  }],
  ['many code spans', (n) => '`a` '.repeat(Math.ceil(n / 4))],
  ['unclosed code spans', (n) => '`a'.repeat(Math.ceil(n / 2))],
  ['bare addresses', (n) => 'http://a.b/c '.repeat(Math.ceil(n / 13))],
  ['address of closers', (n) => 'see http://x/' + ')'.repeat(n)],
  ['wide table, short rows', (n) => 'a|'.repeat(Math.ceil(n / 4)) + '\n---|---\n' + '|\n'.repeat(Math.ceil(n / 4))],
  ['many fences', (n) => '```\nx\n```\n'.repeat(Math.ceil(n / 10))],
];
