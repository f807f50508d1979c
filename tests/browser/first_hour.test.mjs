// A new user's first hour on the built program, in both languages: a first load with no server
// set (no failed request, no console error, no made-up address, the dialog asking for one, the
// update card saying why it does not check), a sign-in start that fails or reaches the browser,
// the overview's figures and the relay lists after a failed load, and sessions whose events still
// wait in the upload queue.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { eventually, launchBrowser, newPage, shotsDir, startApp, startReportingServer } from './lib/harness.mjs';

const LANGS = ['zh-CN', 'en'];
const pick = (lang, zh, en) => (lang === 'en' ? en : zh);

let browser;
let unavailable = '';
const started = [];

before(async () => {
  try {
    const probe = await startApp({});
    started.push(probe);
  } catch (err) {
    if (!err.unavailable) throw err;
    unavailable = `the program has no desktop runner yet (${err.unavailable})`;
    return;
  }
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const a of started) await a.stop();
});

function skipped(t) {
  if (!unavailable) return false;
  t.skip(unavailable);
  return true;
}

async function app(options) {
  const a = await startApp(options);
  started.push(a);
  return a;
}

// A port nothing listens on: taken from the system, then closed again.
async function closedPort() {
  const srv = net.createServer();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

// Every failed request and console error of the page. The icon is watched apart: the program
// serves it from another change, and a browser asks for it on its own.
function watchFailures(page) {
  const failures = [];
  const icon = [];
  const isIcon = (url) => new URL(url).pathname === '/favicon.ico';
  page.on('response', (res) => {
    if (res.status() < 400) return;
    (isIcon(res.url()) ? icon : failures).push(`${res.status()} ${res.request().method()} ${new URL(res.url()).pathname}`);
  });
  page.on('requestfailed', (req) => {
    const why = req.failure() ? req.failure().errorText : '';
    // A stream the page itself closes when it goes away is no failure.
    if (/ERR_ABORTED/.test(why) && new URL(req.url()).pathname === '/api/local/events') return;
    (isIcon(req.url()) ? icon : failures).push(`failed ${req.method()} ${new URL(req.url()).pathname} ${why}`);
  });
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const where = msg.location() && msg.location().url ? msg.location().url : '';
    if (where && isIcon(where)) return;
    failures.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => failures.push(`page error: ${err.message}`));
  return { failures, icon };
}

async function toasts(page) {
  return page.$$eval('#toast-container .toast', (els) => els.map((e) => ({ text: e.textContent, error: e.classList.contains('toast-error') })));
}

async function setLanguage(a, lang) {
  const r = await a.api('POST', '/api/local/language', { language: lang });
  assert.equal(r.status, 200, JSON.stringify(r.data));
}

test('no server set: a clean first load, the dialog asks for the address, the update card says why', async (t) => {
  if (skipped(t)) return;
  for (const lang of LANGS) {
    const a = await app({});
    await setLanguage(a, lang);
    const page = await newPage(browser, { locale: lang });
    const { failures, icon } = watchFailures(page);
    const paths = [];
    page.on('request', (req) => paths.push(new URL(req.url()).pathname));
    await page.goto(a.page('', 'overview'));

    // The dialog opens by itself and asks for the address first; nothing made up is named.
    await page.waitForSelector('#onboarding-backdrop:not(.is-hidden)');
    assert.equal(await page.textContent('#ob-server-url-display'), pick(lang, '尚未设置', 'Not set'));
    assert.ok(await page.isVisible('#ob-server-url-input'), 'the address field is open');
    assert.ok(await page.isHidden('#ob-reset-server-btn'), 'no default to go back to');
    assert.match(await page.textContent('#ob-server-url-hint'), lang === 'en' ? /^No server URL is set yet/ : /^尚未设置服务端地址/);
    // The local scan answered and the status drew the overview: the load is done.
    await page.waitForFunction(() => window.TraceLoomShell.state.localScan && window.TraceLoomShell.state.queued);
    const html = await page.content();
    assert.ok(!/traceloom\.example\.com/.test(html), 'no built-in address of the page itself');
    await page.screenshot({ path: path.join(shotsDir(), `first-load-no-server-${lang}.png`) });

    // Signing in with nothing to sign in to asks again and sends nothing.
    await page.click('#ob-browser-login-btn');
    assert.match(await page.getAttribute('#ob-server-url-hint', 'class'), /is-error/);
    assert.ok(!paths.includes('/api/local/auth/login/start'));

    // The update card: not checked, and it says why.
    await page.click('#ob-close-btn');
    await page.evaluate(() => { window.location.hash = '#settings'; });
    await page.waitForSelector('#tab-settings[data-built="1"]');
    assert.equal(await page.textContent('#set-update-badge'), pick(lang, '未设置服务端', 'No Server'));
    assert.match(await page.textContent('#set-update-detail'), lang === 'en' ? /No server URL is set yet/ : /尚未设置服务端地址/);
    assert.ok(await page.isDisabled('#set-check-update-btn'));
    assert.ok(await page.isHidden('#set-open-web-console-btn'), 'no console to point at');
    assert.ok(await page.isHidden('#set-reset-server-btn'));
    assert.ok(!(await page.getAttribute('#set-server-url-input', 'placeholder')).includes('example.com'));
    assert.ok(!paths.includes('/api/local/update/check'), 'no automatic update check without a server');
    await page.screenshot({ path: path.join(shotsDir(), `first-load-no-server-settings-${lang}.png`) });

    assert.deepEqual(failures, [], 'a first load with no failed request and no console error');
    if (icon.length) t.diagnostic(`the icon is not served yet: ${icon.join('; ')}`);
    await page.context().close();
  }
});

test('a sign-in start that fails shows one error of ours and never "opened"', async (t) => {
  if (skipped(t)) return;
  const port = await closedPort();
  for (const lang of LANGS) {
    const a = await app({ config: { server_url: `http://127.0.0.1:${port}`, api_key: '' } });
    await setLanguage(a, lang);
    const page = await newPage(browser, { locale: lang });
    await page.goto(a.page('', 'settings'));
    await page.waitForSelector('#tab-settings[data-built="1"]');
    await page.evaluate(() => window.TraceLoomShell.state.status || null);
    await page.waitForFunction(() => window.TraceLoomShell.state.status);
    if (await page.isVisible('#onboarding-backdrop')) await page.click('#ob-close-btn');
    await page.click('#set-browser-login-btn');
    const shown = await eventually(async () => {
      const list = await toasts(page);
      return list.some((x) => x.error) ? list : null;
    }, { timeout: 20000 });
    assert.ok(shown, 'the failure is reported');
    assert.equal(shown.length, 1, JSON.stringify(shown));
    assert.ok(shown[0].error);
    assert.ok(shown[0].text.startsWith(pick(lang, '浏览器授权登录失败：', 'Browser sign-in failed: ')), shown[0].text);
    assert.ok(shown[0].text.includes(`127.0.0.1:${port}`), 'the server\'s text comes as the detail');
    assert.ok(await page.isHidden('#set-login-pending-banner'), 'nothing waits for a browser');
    assert.ok(!(await page.isDisabled('#set-browser-login-btn')), 'the button is free again');
    await page.screenshot({ path: path.join(shotsDir(), `signin-start-failed-${lang}.png`) });
    await page.context().close();
  }
});

test('a sign-in start that reaches the browser says "opened" once, then signs in', async (t) => {
  if (skipped(t)) return;
  const reporting = await startReportingServer();
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'tl-opener-'));
  const opened = path.join(bin, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  try {
    const a = await app({ reporting, config: { api_key: '' }, env: { PATH: `${bin}:${process.env.PATH}` } });
    await setLanguage(a, 'en');
    const page = await newPage(browser, { locale: 'en' });
    await page.goto(a.page('', 'settings'));
    await page.waitForSelector('#tab-settings[data-built="1"]');
    await page.waitForFunction(() => window.TraceLoomShell.state.status);
    if (await page.isVisible('#onboarding-backdrop')) await page.click('#ob-close-btn');
    await page.click('#set-browser-login-btn');
    assert.ok(await eventually(async () => (await toasts(page)).some((x) => x.text === 'Opened authorization page in browser')));
    assert.ok(await eventually(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').includes('/authorize?request_id=r-1')));
    assert.ok(await eventually(async () => (await toasts(page)).some((x) => /signed in/i.test(x.text)), { timeout: 20000 }));
    const list = await toasts(page);
    assert.equal(list.filter((x) => x.text === 'Opened authorization page in browser').length, 1);
    assert.deepEqual(list.filter((x) => x.error), []);
    await page.context().close();
  } finally {
    await reporting.close();
    fs.rmSync(bin, { recursive: true, force: true });
  }
});

test('failed loads show as failures with a retry: the overview figures and the relay lists', async (t) => {
  if (skipped(t)) return;
  const reporting = await startReportingServer();
  reporting.overview = { summary: { total_tokens: 2500, total_sessions: 1, total_events: 1, active_projects: 1 } };
  try {
    const a = await app({ reporting });
    for (const lang of LANGS) {
      await setLanguage(a, lang);
      const page = await newPage(browser, { locale: lang });
      const failing = { overview: true, received: true };
      await page.route('**/api/local/remote/overview?*', (route) => (failing.overview
        ? route.fulfill({ status: 502, json: { error: 'upstream down' } }) : route.continue()));
      await page.route('**/api/local/remote/shares?box=received', (route) => (failing.received
        ? route.fulfill({ status: 404, json: { error: 'not found' } }) : route.fulfill({ json: { shares: [], unacknowledged_count: 0 } })));

      await page.goto(a.page('', 'overview'));
      const failed = pick(lang, '加载失败：upstream down', 'Load failed: upstream down');
      await page.waitForFunction((want) => document.querySelector('#ov-kpi-tokens-sub').textContent.includes(want), failed);
      assert.ok((await page.textContent('#ov-kpi-projects-sub')).includes(failed));
      assert.ok(!(await page.textContent('#ov-kpi-tokens-sub')).includes(pick(lang, '加载中', 'Loading')));
      await page.screenshot({ path: path.join(shotsDir(), `overview-load-failed-${lang}.png`) });
      failing.overview = false;
      await page.click('#ov-kpi-tokens-sub [data-ov-analytics-retry]');
      await page.waitForFunction(() => document.querySelector('#ov-kpi-tokens').textContent === '2.5K');
      assert.ok(!(await page.textContent('#ov-kpi-tokens-sub')).includes(failed));

      await page.evaluate(() => { window.location.hash = '#relay'; });
      const relayFailed = pick(lang, '加载待接力失败：not found', 'Failed to load incoming relays: not found');
      await page.waitForSelector('#relay-list [data-relay-error="received"]');
      assert.equal(await page.textContent('#relay-list [data-relay-error="received"] p'), relayFailed);
      assert.ok(!(await page.textContent('#relay-list')).includes(pick(lang, '暂无待接力的协作任务', 'No pending relay tasks')));
      await page.screenshot({ path: path.join(shotsDir(), `relay-load-failed-${lang}.png`) });
      failing.received = false;
      await page.click('#relay-list [data-relay-action="retry-box"]');
      const empty = pick(lang, '暂无待接力的协作任务', 'No pending relay tasks');
      const drawn = await eventually(async () => {
        const list = await page.textContent('#relay-list');
        return list.includes(empty) ? list : null;
      }, { timeout: 20000 });
      assert.ok(drawn, await page.innerHTML('#relay-list'));
      assert.equal(await page.$('#relay-list [data-relay-error]'), null);
      await page.context().close();
    }
  } finally {
    await reporting.close();
  }
});

// Queue files as the hook and the back-fill write them: one compact event per file.
function enqueue(dataHome, agent, session, n) {
  const dir = path.join(dataHome, 'queue');
  fs.mkdirSync(dir, { recursive: true });
  const files = [];
  for (let i = 0; i < n; i++) {
    const file = path.join(dir, `${String(Date.now() * 1000 + i).padStart(20, '0')}-${session.slice(0, 4)}${i}abc.json`.replace(/[^\w./-]/g, 'x'));
    fs.writeFileSync(file, JSON.stringify({ event_uid: `${session}-${i}`, agent_type: agent, hook_event: 'turn_complete', session_id: session,
      turn_id: `t${i}`, timestamp: '2026-12-20T10:00:00Z', employee: {}, project: {}, model: '', prompt: 'p', response_summary: '',
      work_summary: '', tokens: {}, tools_used: [], files_touched: [], duration_ms: 0, status: '', raw_meta: {} }));
    files.push(file);
  }
  return files;
}

function scanSession(id, extra = {}) {
  const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  return {
    session_key: `claude-code:${id}`, agent_type: 'claude-code', session_id: id, title: `Session ${id}`, first_prompt: 'p', latest_summary: '',
    project_key: 'github.com/acme/app', project_name: 'app', workspace_path: '/home/lin/src/app', git_repo: '', git_branch: '', model: 'claude-sonnet',
    turn_count: 1, synced_turns: 1, sync_status: 'synced', policy_decision: 'allow', tokens: { total_tokens: 25720000 }, tools_used: [], files_touched: [],
    first_activity_at: now, last_activity_at: now, transcript_path: '', ...extra
  };
}

test('events still in the queue show their sessions as waiting, in the row and the overview', async (t) => {
  if (skipped(t)) return;
  const a = await app({ config: { server_url: '', api_key: '' } });
  for (const lang of LANGS) {
    await setLanguage(a, lang);
    const files = enqueue(a.dataHome, 'claude-code', 'waiting-1', 3);
    const page = await newPage(browser, { locale: lang, viewport: { width: 1280, height: 900 } });
    // The scan's answer is the test's (it says "synced": the events were handed to the queue);
    // the queue's counts are the program's own, read from the files above.
    const scan = { sessions: [scanSession('waiting-1'), scanSession('done-1')], start_date: '', end_date: '', days: 7, total: 2 };
    await page.route('**/api/local/sync/scan', (route) => route.fulfill({ json: scan }));
    await page.goto(a.page('', 'overview'));
    if (await page.isVisible('#onboarding-backdrop')) await page.click('#ob-close-btn');

    const local = pick(lang, '1 个会话待上传（3 条事件）', '1 session queued for upload (3 events)');
    await page.waitForFunction((want) => document.querySelector('#ov-kpi-local-sub').textContent.includes(want), local);
    assert.ok(!(await page.textContent('#ov-kpi-local-sub')).includes(pick(lang, '已全部同步', 'All 7-day sessions synced')));
    assert.ok(await page.isVisible('#ov-upload-banner'));
    assert.equal(await page.textContent('#ov-upload-title'), pick(lang, '3 条事件等待上传', '3 events waiting for upload'));
    await page.screenshot({ path: path.join(shotsDir(), `overview-queued-${lang}.png`) });

    await page.evaluate(() => { window.location.hash = '#sessions'; });
    await page.waitForSelector('#sessions-list .tree-leaf');
    const row = (id) => page.evaluate((uid) => {
      const el = Array.from(document.querySelectorAll('#sessions-list .tree-leaf')).find((x) => x.getAttribute('data-uid') === uid);
      const badge = el && el.querySelector('.sess-status .badge');
      return el ? { text: el.textContent, badge: badge.textContent, tip: badge.title } : null;
    }, `claude-code:${id}`);
    const waiting = await row('waiting-1');
    assert.equal(waiting.badge, pick(lang, '待上传 3', 'Queued 3'));
    assert.equal(waiting.tip, pick(lang, '3 条事件已在本机排队，等待上传到服务端', '3 events queued on this machine, waiting for upload to the server'));
    const done = await row('done-1');
    assert.equal(done.badge, pick(lang, '已同步', 'Synced'));
    assert.ok(done.tip, 'every badge explains itself');
    // Units and counts: "Token" in Chinese rows, singular English for one.
    if (lang === 'en') {
      assert.ok(done.text.includes('25.72M tokens') && done.text.includes('1/1 turn') && !done.text.includes('1/1 turns'), done.text);
    } else {
      assert.ok(done.text.includes('25.72M Token') && !done.text.includes('tokens'), done.text);
    }
    assert.ok((await page.textContent('#sessions-list-summary')).includes(pick(lang, '1 个待上传', '1 queued for upload')));
    await page.screenshot({ path: path.join(shotsDir(), `sessions-queued-${lang}.png`) });

    // The upload drains the queue: the row follows without a reload.
    for (const f of files) fs.rmSync(f);
    await page.waitForFunction(() => {
      const el = Array.from(document.querySelectorAll('#sessions-list .tree-leaf')).find((x) => x.getAttribute('data-uid') === 'claude-code:waiting-1');
      return el && !el.querySelector('.sess-queued-badge');
    }, null, { timeout: 20000 });
    assert.equal((await row('waiting-1')).badge, pick(lang, '已同步', 'Synced'));
    await page.context().close();
  }
});

test('a running first sync shows its progress from the status and its events', async (t) => {
  if (skipped(t)) return;
  const a = await app({ config: { server_url: '', api_key: '' } });
  for (const lang of LANGS) {
    await setLanguage(a, lang);
    const page = await newPage(browser, { locale: lang });
    const sync = { running: true, days: 30 };
    await page.route('**/api/local/status*', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      route.fulfill({ response: res, json: { ...body, initial_sync: sync.running ? { running: true, days: 30 } : { running: false, completed: true } } });
    });
    await page.goto(a.page('', 'overview'));
    if (await page.isVisible('#onboarding-backdrop')) await page.click('#ob-close-btn');
    const title = pick(lang, '正在首次同步近 30 天的本地会话', 'First sync of the last 30 days of local sessions in progress');
    await page.waitForFunction((want) => document.querySelector('#ov-upload-title').textContent === want, title);
    assert.ok(await page.isVisible('#ov-upload-banner'));
    assert.ok(await page.getAttribute('#ov-upload-badge', 'title'), 'the badge explains itself');
    // Queued events appear in the progress as the back-fill writes them.
    const files = enqueue(a.dataHome, 'codex', 'backfill-1', 2);
    await page.waitForFunction((want) => document.querySelector('#ov-upload-desc').textContent.includes(want),
      pick(lang, '已排队 2 条事件', '2 events queued'), { timeout: 20000 });
    // The run ends (the event "initial_sync_done" is handled as the program sends it), the
    // queue is uploaded: the banner goes.
    sync.running = false;
    for (const f of files) fs.rmSync(f);
    await page.evaluate(() => window.TraceLoomShell.refreshStatusAndPending());
    await page.waitForFunction(() => document.querySelector('#ov-upload-banner').classList.contains('is-hidden'), null, { timeout: 20000 });
    await page.context().close();
  }
});
