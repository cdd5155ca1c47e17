// The terminal pane's path resolver and its reading of working-directory reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const context = { window: {} };
vm.runInNewContext(readFileSync(new URL('../../ui/remote-path.js', import.meta.url), 'utf8'), context);
const { RemotePath } = context.window;

test('resolve: typed and clicked paths against the directory and the home', () => {
  const at = { cwd: '/srv/app', home: '/home/me' };
  const cases = [
    ['/etc/hosts', at, '/etc/hosts'],
    ['/etc//nginx/./sites/../conf.d/', at, '/etc/nginx/conf.d'],
    ['logs/today.txt', at, '/srv/app/logs/today.txt'],
    ['./run.sh', at, '/srv/app/run.sh'],
    ['../../..', at, '/'],
    ['~', at, '/home/me'],
    ['~/notes.md', at, '/home/me/notes.md'],
    ['"/path with spaces/x"', at, '/path with spaces/x'],
    ["'rel dir'", at, '/srv/app/rel dir'],
    ['  /trimmed  ', at, '/trimmed'],
    ['~other/file', at, null],
    ['relative', { home: '/home/me' }, null],
    ['~/x', { cwd: '/srv' }, null],
    ['', at, null],
    ['/bad\0path', at, null],
    ['relative', { cwd: 'not/absolute' }, null],
  ];
  for (const [text, opts, want] of cases) assert.equal(RemotePath.resolve(text, opts), want, JSON.stringify(text));
});

test('fromReport: file URIs as bash, zsh and other shells print them', () => {
  const cases = [
    ['file://host/home/me', '/home/me'],
    ['file://host/tmp/My%20Docs', '/tmp/My Docs'],
    ['file://host/%C3%A9%25%23', '/é%#'],
    ['file:///var/log', '/var/log'],
    ['file://PC1/D:/Users/me', '/D:/Users/me'],
    ['file://host', null],
    ['http://host/x', null],
    ['file://host/%E0%A4%A', null],
    ['file://host/a%00b', null],
    [42, null],
  ];
  for (const [data, want] of cases) assert.equal(RemotePath.fromReport(data), want, String(data));
});
