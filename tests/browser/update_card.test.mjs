// The update card of the settings tab on the built program: the automatic check, the manual
// check's toasts, the detail line's sizes, the release note, progress events, a second apply,
// the navigation badge and the release-notes link. The update routes are answered by the test,
// so each reply is exactly the case under test; the status is the program's own.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeAppWithBrowser, eventually, newPage, openAppWithBrowser, sleep } from './lib/harness.mjs';

let reporting;
let app;
let browser;
let unavailable = '';

before(async () => {
  ({ reporting, app, browser, unavailable } = await openAppWithBrowser());
});

after(() => closeAppWithBrowser({ reporting, app, browser }));

function skipped(t) {
  if (!unavailable) return false;
  t.skip(unavailable);
  return true;
}

// The card's entry points reachable from the test (window.__upd); the shipped page publishes none.
async function exposeCard(page) {
  await page.route('**/app.js', async (route) => {
    const res = await route.fetch();
    const src = await res.text();
    const end = src.lastIndexOf('})();');
    const exported = 'window.__upd = { state, checkAppUpdate, applyAppUpdate, handleAppUpdateProgress, ' +
      'renderSettingsUpdateCard, refreshStatusAndPending };\n';
    await route.fulfill({ response: res, body: src.slice(0, end) + exported + src.slice(end) });
  });
}

const UPDATE = {
  current_version: '0.2.31', remote_version: '0.2.32', platform: 'linux-amd64', filename: 'trace-loom-linux-amd64',
  download_url: 'http://127.0.0.1:9/downloads/trace-loom-linux-amd64', has_update: true, up_to_date: false,
  can_auto_install: true, manifest_found: true, update_mode: 'full'
};
const IDLE = { status: 'idle', percent: 0, downloaded_bytes: 0, total_bytes: 0, message: '' };

// Scripted update routes: `check` and `apply` are functions giving { status, body }.
async function routeUpdates(page, script) {
  const seen = { check: 0, apply: 0, open: [] };
  await page.route('**/api/local/update/check', async (route) => {
    seen.check++;
    const r = script.check ? script.check() : { status: 200, body: { ok: true, check: UPDATE, in_progress: false, progress: IDLE } };
    await route.fulfill({ status: r.status || 200, json: r.body });
  });
  await page.route('**/api/local/update/apply', async (route) => {
    seen.apply++;
    const r = script.apply ? script.apply() : { status: 200, body: { ok: true, started: true, in_progress: true } };
    await route.fulfill({ status: r.status || 200, json: r.body });
  });
  await page.route('**/api/local/update/open-download', async (route) => {
    seen.open.push(JSON.parse(route.request().postData() || '{}'));
    await route.fulfill({ json: { ok: true } });
  });
  return seen;
}

async function openSettings(page) {
  await page.goto(app.page('', 'settings'));
  await page.waitForFunction(() => window.__upd && window.__upd.state.status && window.__upd.state.status.version);
  // The program's own status may count as signed out, which opens the onboarding dialog by
  // itself; it is closed so the card can be used.
  if (await page.isVisible('#onboarding-backdrop')) await page.click('#ob-close-btn');
}

const toasts = (page) => page.$$eval('#toast-container .toast', (els) => els.map((e) => e.textContent));
const txt = (page, id) => page.$eval('#' + id, (e) => e.textContent);
const hidden = (page, id) => page.$eval('#' + id, (e) => e.classList.contains('is-hidden'));

test('one silent automatic check once the status has a version; manual checks toast', async (t) => {
  if (skipped(t)) return;
  const page = await newPage(browser);
  await exposeCard(page);
  let reply = { status: 500, body: { error: 'boom' } };
  const seen = await routeUpdates(page, { check: () => reply });
  await openSettings(page);
  await eventually(() => seen.check === 1);
  await page.evaluate(() => window.__upd.refreshStatusAndPending());
  await sleep(300);
  assert.equal(seen.check, 1);
  assert.deepEqual(await toasts(page), [], 'the automatic check never toasts, also when it fails');

  await page.click('#set-check-update-btn');
  await eventually(async () => (await toasts(page)).length === 1);
  assert.deepEqual(await toasts(page), ['检查更新失败: boom']);

  reply = { status: 200, body: { ok: true, check: UPDATE, in_progress: false, progress: IDLE } };
  await page.click('#set-check-update-btn');
  await eventually(async () => (await toasts(page)).includes('发现新版本 v0.2.32'));

  reply = { status: 200, body: { ok: true, check: { ...UPDATE, has_update: false, up_to_date: true }, in_progress: false, progress: IDLE } };
  await page.click('#set-check-update-btn');
  await eventually(async () => (await toasts(page)).includes('当前已是最新版本 v0.2.31'));
  await page.close();
});

test('detail line, release note, badge and link', async (t) => {
  if (skipped(t)) return;
  const page = await newPage(browser);
  await exposeCard(page);
  const six = [1, 2, 3, 4, 5, 6].map((i) => ({ type: 'fix', text: i === 1 ? '<b>bold</b>' : 'item ' + i }));
  let reply;
  await routeUpdates(page, { check: () => reply });
  const cases = [
    { name: 'delta 40,000 bytes', check: { ...UPDATE, update_mode: 'delta', delta_hops: 2, delta_total_size: 40000 },
      detail: '服务端最新版本：v0.2.32（增量更新 · 2 跳差分 · 0.04 MB）' },
    { name: 'delta 0 bytes', check: { ...UPDATE, update_mode: 'delta', delta_hops: 0, delta_total_size: 0 },
      detail: '服务端最新版本：v0.2.32（增量更新 · 1 跳差分 · 0.0 MB）' },
    { name: 'full without size', check: UPDATE, detail: '服务端最新版本：v0.2.32（trace-loom-linux-amd64）' },
    { name: 'full with size', check: { ...UPDATE, remote_size: 3 * 1048576 }, detail: '服务端最新版本：v0.2.32（trace-loom-linux-amd64 · 3.0 MB）' }
  ];
  reply = { status: 200, body: { ok: true, check: UPDATE, in_progress: false, progress: IDLE } };
  await openSettings(page);
  for (const c of cases) {
    reply = { status: 200, body: { ok: true, check: c.check, in_progress: false, progress: IDLE } };
    await page.evaluate(() => window.__upd.checkAppUpdate(false));
    assert.equal(await txt(page, 'set-update-detail'), c.detail, c.name);
  }

  reply = { status: 200, body: { ok: true, check: UPDATE, in_progress: false, progress: IDLE,
    release_notes: { version: '0.2.32', tag: 'V0.2.32', summary: 'faster <i>sync</i>', highlights: six } } };
  await page.evaluate(() => window.__upd.checkAppUpdate(false));
  const items = await page.$$eval('#set-update-notes-box li', (els) => els.map((e) => e.textContent));
  assert.deepEqual(items, ['<b>bold</b>', 'item 2', 'item 3', 'item 4', 'item 5']);
  assert.equal(await page.$$eval('#set-update-notes-box b, #set-update-notes-box i', (els) => els.length), 0);
  assert.match(await txt(page, 'set-update-notes-box'), /^V0\.2\.32 更新内容：faster <i>sync<\/i>/);
  assert.equal(await hidden(page, 'nav-update-badge'), false);
  assert.equal(await hidden(page, 'set-apply-update-btn'), false);
  assert.equal(await page.$eval('#set-release-notes-link', (e) => e.getAttribute('href')), reporting.url + '/#release-notes');

  // Without an update: no note, no badge, no update buttons.
  reply = { status: 200, body: { ok: true, check: { ...UPDATE, has_update: false, up_to_date: true }, in_progress: false,
    progress: IDLE, release_notes: { version: '0.2.31', summary: 'current' } } };
  await page.evaluate(() => window.__upd.checkAppUpdate(false));
  assert.equal(await hidden(page, 'set-update-notes-box'), true);
  assert.equal(await hidden(page, 'nav-update-badge'), true);
  assert.equal(await hidden(page, 'set-apply-update-btn'), true);
  assert.equal(await hidden(page, 'set-download-update-btn'), true);
  assert.equal(await txt(page, 'set-update-badge'), '已是最新');
  await page.close();
});

test('progress events drive the update button and the progress line', async (t) => {
  if (skipped(t)) return;
  const page = await newPage(browser);
  await exposeCard(page);
  let apply = { status: 200, body: { ok: true, started: true, in_progress: true } };
  const seen = await routeUpdates(page, { apply: () => apply });
  await openSettings(page);
  await eventually(() => seen.check === 1);
  await page.waitForFunction(() => !document.getElementById('set-apply-update-btn').classList.contains('is-hidden'));

  await page.evaluate(() => window.__upd.handleAppUpdateProgress(
    { status: 'downloading', percent: 40, downloaded_bytes: 4, total_bytes: 10, message: '正在下载 v0.2.32 (40%)...' }));
  assert.equal(await page.$eval('#set-apply-update-btn', (e) => e.disabled), true);
  assert.equal(await page.$eval('#set-check-update-btn', (e) => e.disabled), true);
  assert.equal(await page.$eval('#set-update-progress-bar', (e) => e.style.width), '40%');
  assert.equal(await txt(page, 'set-update-progress-text'), '正在下载 v0.2.32 (40%)...');

  await page.evaluate(() => window.__upd.handleAppUpdateProgress({ status: 'error', percent: 0, message: 'x', error: 'bad hash' }));
  assert.equal(await page.$eval('#set-apply-update-btn', (e) => e.disabled), false);
  assert.equal(await txt(page, 'set-update-progress-text'), '失败：bad hash');
  assert.ok((await toasts(page)).includes('更新失败: bad hash'));

  // An apply while a job runs shows that job's progress at once.
  apply = { status: 200, body: { ok: true, started: false, in_progress: true,
    progress: { status: 'downloading', percent: 66, downloaded_bytes: 0, total_bytes: 0, message: 'running job' } } };
  await page.click('#set-apply-update-btn');
  await eventually(async () => (await txt(page, 'set-update-progress-text')) === 'running job');
  assert.equal(await page.$eval('#set-update-progress-bar', (e) => e.style.width), '66%');
  assert.equal(seen.apply, 1);

  // The download button sends the check's download address.
  await page.click('#set-download-update-btn');
  await eventually(() => seen.open.length === 1);
  assert.deepEqual(seen.open, [{ url: UPDATE.download_url }]);
  await page.close();
});
