// The consent view on the built program, with sessions held by the real `hook` command in mode
// "ask": which session it shows and how, the bodies its answers send, the walk through the
// queue to the window's closing, the native host's messages, and outside text kept as text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import fs from 'node:fs';
import {
  eventually, launchBrowser, missingRoutes, newPage, shotsDir, sleep, startApp, startReportingServer
} from './lib/harness.mjs';

const CONSENT_TITLE_ZH = 'TraceLoom · 会话同步确认';
const CONSENT_TITLE_EN = 'TraceLoom · Session Sync Consent';
const SIZE = { width: 380, height: 244 };

let reporting;
let app;
let browser;
let missing = [];
const keys = {};
let workspaceA = '';

before(async () => {
  reporting = await startReportingServer();
  try {
    app = await startApp({ reporting });
  } catch (err) {
    if (!err.unavailable) throw err;
    missing = [`a desktop runner (${err.unavailable})`];
    console.log(`# skipped: the program has no desktop runner yet`);
    return;
  }
  browser = await launchBrowser();
  missing = await missingRoutes(app, ['/api/local/status']);
  if (missing.length) {
    console.log(`# the program lacks ${missing.join(', ')}: the consent tests are skipped`);
    return;
  }
  workspaceA = app.project('app', 'git@github.com:acme/app.git');
  const workspaceB = app.project('shop-api');
  const held = [
    ['a', { sessionId: 'a-1', prompt: 'Add login form validation', cwd: workspaceA }],
    ['b', { sessionId: 'b-1', prompt: 'Fix the flaky checkout test', cwd: workspaceB }],
    ['t', { sessionId: 't-1', prompt: 'Explain this regex', cwd: '' }]
  ];
  for (const [name, h] of held) {
    const r = app.hook(h);
    assert.equal(r.code, 0, r.err);
    assert.equal(r.out, '{}\n');
    keys[name] = 'claude-code:' + h.sessionId;
  }
  const list = await app.api('GET', '/api/local/pending');
  assert.equal(list.data.pending.length, 3, JSON.stringify(list.data));
});

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (reporting) await reporting.close();
});

function skipWithout(t) {
  if (missing.length) {
    t.skip(`needs ${missing.join(', ')} of the program`);
    return true;
  }
  return false;
}

// Records window.close() and the requests of the page.
async function consentPage({ native = false } = {}) {
  const page = await newPage(browser, { viewport: SIZE });
  await page.addInitScript((withNative) => {
    window.__closed = 0;
    window.close = () => { window.__closed++; };
    if (withNative) {
      window.__native = [];
      window.webkit = { messageHandlers: { traceLoom: { postMessage: (m) => window.__native.push(m) } } };
    }
  }, native);
  page.__posts = [];
  page.on('request', (req) => {
    if (req.method() === 'POST') page.__posts.push({ path: new URL(req.url()).pathname, body: req.postDataJSON() });
  });
  return page;
}

// The server's replies made to speak another language, without changing the server.
async function speak(page, lang) {
  for (const pattern of ['**/api/local/status*', '**/api/local/pending/detail*']) {
    await page.route(pattern, async (route) => {
      const res = await route.fetch();
      let body = {};
      try { body = await res.json(); } catch (e) { body = {}; }
      body.language = lang;
      body.resolved_language = lang;
      await route.fulfill({ response: res, json: body });
    });
  }
}

async function card(page) {
  await page.waitForFunction(() => !document.getElementById('consent-session-title').hasAttribute('data-i18n') ||
    !document.getElementById('consent-empty-state').classList.contains('is-hidden'));
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const shown = (id) => !el(id).classList.contains('is-hidden');
    return {
      title: el('consent-session-title').textContent,
      tooltip: el('consent-session-title').getAttribute('title'),
      agent: el('consent-agent-badge').textContent,
      agentClass: el('consent-agent-badge').className,
      more: shown('consent-more-badge') ? el('consent-more-badge').textContent : null,
      prompt: el('consent-event-badge').textContent,
      project: el('consent-project-name').textContent,
      path: el('consent-workspace-path').textContent,
      pathTip: el('consent-workspace-path').getAttribute('title'),
      box: el('allow-project-checkbox').checked,
      boxLabel: el('allow-project-label').textContent,
      deny: el('consent-btn-deny').textContent,
      empty: shown('consent-empty-state'),
      body: shown('consent-body'),
      windowTitle: document.title,
      lang: document.documentElement.lang
    };
  });
}

test('the held session of the address, or the first of the queue, with the count', async (t) => {
  if (skipWithout(t)) return;
  const zh = await consentPage();
  await zh.goto(app.consentPage(keys.a));
  assert.deepEqual(await card(zh), {
    title: 'Add login form validation',
    tooltip: 'Add login form validation',
    agent: 'Claude Code',
    agentClass: 'agent-badge agent-claude-code',
    more: '队列中还有 2 个',
    prompt: '第 1 条提示词',
    project: 'app',
    path: workspaceA,
    pathTip: workspaceA,
    box: true,
    boxLabel: '允许此项目后续会话自动同步',
    deny: '忽略项目',
    empty: false,
    body: true,
    windowTitle: CONSENT_TITLE_ZH,
    lang: 'zh-CN'
  });
  await zh.screenshot({ path: path.join(shotsDir(), 'consent-zh.png') });
  await zh.context().close();

  const en = await consentPage();
  await speak(en, 'en');
  await en.goto(app.consentPage(keys.t));
  const c = await card(en);
  assert.deepEqual([c.title, c.more, c.prompt, c.windowTitle, c.lang], ['Explain this regex', '+2 in queue', 'Prompt #1', CONSENT_TITLE_EN, 'en']);
  assert.deepEqual([c.path, c.pathTip, c.box, c.boxLabel, c.deny],
    ['Not linked to a local project folder', null, false, 'Auto-sync all temporary sessions', 'Ignore']);
  assert.deepEqual(await en.evaluate(() => [...document.querySelectorAll('.consent-actions button')].map((b) => b.textContent)),
    ['Sync', 'Skip', 'Ignore', 'Later']);
  await en.screenshot({ path: path.join(shotsDir(), 'consent-en.png') });
  await en.context().close();

  // Without a key: the first of the pending list, counted by the list.
  const list = (await app.api('GET', '/api/local/pending')).data.pending;
  const nokey = await consentPage();
  await nokey.goto(app.consentPage());
  const first = await card(nokey);
  assert.equal(first.title, list[0].title);
  assert.equal(first.more, '队列中还有 2 个');
  await nokey.context().close();
});

test('the answers send the bodies of their table', async (t) => {
  if (skipWithout(t)) return;
  const page = await consentPage();
  const sent = [];
  let fail = false;
  await page.route('**/api/local/pending/resolve', async (route) => {
    sent.push(route.request().postDataJSON());
    await sleep(250);
    if (fail) return route.fulfill({ status: 500, json: { error: 'disk full' } });
    return route.fulfill({ json: { ok: true, enqueued_count: 0, pending_count: 3 } });
  });
  const cases = [
    { key: 'a', box: true, button: 'allow', want: [true, 'allow'] },
    { key: 'a', box: false, button: 'allow', want: [true, ''] },
    { key: 'a', box: true, button: 'skip', want: [false, ''] },
    { key: 'a', box: false, button: 'deny', want: [false, 'deny'] },
    { key: 'a', box: true, button: 'deny', want: [false, 'deny'] },
    { key: 't', box: false, button: 'deny', want: [false, ''] },
    { key: 't', box: true, button: 'deny', want: [false, 'deny'] },
    { key: 't', box: true, button: 'allow', want: [true, 'allow'] }
  ];
  for (const c of cases) {
    await page.goto(app.consentPage(keys[c.key]));
    await card(page);
    await page.setChecked('#allow-project-checkbox', c.box);
    const n = sent.length;
    await page.click(`#consent-btn-${c.button}`);
    assert.equal(await page.locator('#consent-btn-later').isDisabled(), true, 'buttons wait for the reply');
    await eventually(() => sent.length > n);
    assert.deepEqual(sent[n], { session_key: keys[c.key], allow_session: c.want[0], project_decision: c.want[1] },
      `${c.key} ${c.button} box=${c.box}`);
  }

  // A refused answer keeps the card and says why.
  fail = true;
  await page.goto(app.consentPage(keys.b));
  const beforeCard = await card(page);
  await page.click('#consent-btn-skip');
  await page.locator('.toast.toast-error', { hasText: '提交确认失败: disk full' }).waitFor();
  assert.deepEqual(await card(page), beforeCard);
  assert.equal(await page.locator('#consent-btn-allow').isDisabled(), false);
  assert.equal(await page.evaluate(() => window.__closed), 0);
  await page.context().close();
});

test('how a held session is drawn: titles, project labels and the box', async (t) => {
  if (skipWithout(t)) return;
  const page = await consentPage();
  let reply = {};
  await page.route('**/api/local/pending/detail*', (route) => route.fulfill(reply));
  const base = { session_key: 'codex:x-1', session_id: 'x-1', agent_type: 'codex', event_count: 0 };
  const cases = [
    {
      name: 'bound project, box off by policy',
      session: { ...base, title: 'T', project_key: 'github.com/acme/web', project_name: 'web', workspace_path: '/w/web', event_count: 4 },
      policy: { default_allow_project_box: false },
      want: { title: 'T', project: 'web', box: false, prompt: '第 4 条提示词', agent: 'Codex', agentClass: 'agent-badge agent-codex' }
    },
    {
      name: 'temporary session, box always off',
      session: { ...base, title: 'T', project_key: 'general', project_name: '' },
      policy: { default_allow_project_box: true },
      want: { project: '临时会话', box: false, path: '当前会话未关联本地项目文件夹', deny: '忽略会话' }
    },
    {
      name: 'no title: the id',
      session: { ...base, title: '', project_key: 'k/p', workspace_path: '/w/p' },
      want: { title: 'x-1', tooltip: 'x-1', box: true, project: 'p' }
    },
    {
      name: 'neither title nor id',
      session: { ...base, title: ' ', session_id: '', project_key: 'k/p' },
      want: { title: '新 AI 会话', project: 'p', path: 'k/p' }
    },
    {
      name: 'generic project name: the folder',
      session: { ...base, title: 'T', project_key: 'cli-project', project_name: 'CLI  Project', workspace_path: '/home/u/src/shop' },
      want: { project: 'shop' }
    },
    {
      name: 'bound project without a name or path',
      session: { ...base, title: 'T', project_key: 'C:\\work\\', project_name: '', workspace_path: '' },
      want: { project: 'work' }
    }
  ];
  for (const c of cases) {
    reply = { json: { session: c.session, events: null, policy: c.policy || {}, language: '', resolved_language: 'zh-CN' } };
    await page.goto(app.consentPage(c.session.session_key || 'codex:x-1'));
    const got = await card(page);
    for (const [k, v] of Object.entries(c.want)) assert.equal(got[k], v, `${c.name}: ${k}`);
  }

  // A key that is no longer held falls back to the queue.
  reply = { status: 404, json: { error: 'pending session not found' } };
  const list = (await app.api('GET', '/api/local/pending')).data.pending;
  await page.goto(app.consentPage('claude-code:gone'));
  const fallback = await card(page);
  assert.equal(fallback.title, list[0].title);
  assert.equal(fallback.more, `队列中还有 ${list.length - 1} 个`);
  await page.context().close();
});

test('answers walk the queue to the end, Later keeps the session, and the upload arrives', async (t) => {
  if (skipWithout(t)) return;
  const page = await consentPage();
  await page.goto(app.consentPage(keys.b));
  const shown = await card(page);
  assert.equal(shown.title, 'Fix the flaky checkout test');

  // Another session resolved elsewhere leaves the card as it is.
  const other = await app.api('POST', '/api/local/pending/resolve', { session_key: keys.t, allow_session: false, project_decision: '' });
  assert.equal(other.status, 200, JSON.stringify(other.data));
  await sleep(800);
  assert.deepEqual(await card(page), shown);

  // Later: dismissed, not resolved, still held.
  await page.click('#consent-btn-later');
  await eventually(() => page.evaluate(() => window.__closed === 1));
  assert.deepEqual(page.__posts, [{ path: '/api/local/pending/dismiss', body: { session_key: keys.b } }]);
  await page.locator('.toast', { hasText: '已保留在待确认列表，您可随时在控制中心处理' }).waitFor();
  const still = (await app.api('GET', '/api/local/pending')).data.pending.map((s) => s.session_key).sort();
  assert.deepEqual(still, [keys.a, keys.b].sort());

  // Sync the first: the next one is shown; Skip the last: dismissed and the window asked to close.
  await page.goto(app.consentPage(keys.a));
  assert.equal((await card(page)).more, '队列中还有 1 个');
  page.__posts.length = 0;
  await page.evaluate(() => { window.__closed = 0; });
  await page.click('#consent-btn-allow');
  await page.waitForFunction((title) => document.getElementById('consent-session-title').textContent === title, 'Fix the flaky checkout test');
  const next = await card(page);
  assert.equal(next.more, null);
  assert.equal(await page.evaluate(() => window.__closed), 0);
  await page.click('#consent-btn-skip');
  await eventually(() => page.evaluate(() => window.__closed >= 1));
  assert.equal((await card(page)).empty, true);
  const posted = page.__posts.map((p) => [p.path, p.body]);
  assert.deepEqual(posted[0], ['/api/local/pending/resolve', { session_key: keys.a, allow_session: true, project_decision: 'allow' }]);
  assert.deepEqual(posted[1], ['/api/local/pending/resolve', { session_key: keys.b, allow_session: false, project_decision: '' }]);
  assert.deepEqual(posted.slice(2).map((p) => p[0]), ['/api/local/pending/dismiss']);
  assert.deepEqual((await app.api('GET', '/api/local/pending')).data.pending, []);

  // The synced session reaches the reporting server within the consent flush's 20 s.
  const uploaded = await eventually(() => reporting.events.find((e) => e.session_id === 'a-1'), { timeout: 25000 });
  assert.ok(uploaded, 'the synced session is uploaded');
  assert.equal(uploaded.prompt, 'Add login form validation');
  assert.equal(reporting.events.some((e) => e.session_id === 'b-1' || e.session_id === 't-1'), false);
  await page.screenshot({ path: path.join(shotsDir(), 'consent-empty-zh.png') });
  await page.context().close();
});

test('under a native host the view posts its messages to it', async (t) => {
  if (skipWithout(t)) return;
  const r = app.hook({ sessionId: 'n-1', prompt: 'Native host check', cwd: '' });
  assert.equal(r.code, 0, r.err);
  const page = await consentPage({ native: true });
  await page.goto(app.consentPage('claude-code:n-1'));
  assert.equal((await card(page)).title, 'Native host check');
  await page.click('#consent-btn-later');
  await eventually(() => page.evaluate(() => window.__native.length === 1));
  assert.deepEqual(await page.evaluate(() => window.__native), [{ action: 'closeConsent' }]);

  // Resolved elsewhere while shown: the queue is empty, the view closes through the host.
  await app.api('POST', '/api/local/pending/resolve', { session_key: 'claude-code:n-1', allow_session: false, project_decision: '' });
  await eventually(() => page.evaluate(() => window.__native.length === 2));
  assert.equal((await card(page)).empty, true);
  await page.click('#consent-open-main-btn');
  await eventually(() => page.evaluate(() => window.__native.length === 3));
  assert.deepEqual(await page.evaluate(() => window.__native.slice(1)), [{ action: 'closeConsent' }, { action: 'openMain', tab: 'overview' }]);
  await sleep(200);
  assert.equal(page.__posts.some((p) => p.path === '/api/local/window/open'), false);
  await page.context().close();
});

test('outside text stays text in the toast and the card', async (t) => {
  if (skipWithout(t)) return;
  const evil = '<img src=x onerror="window.__pwned=1">"><script>window.__pwned=2</script>';
  const folder = '"><svg onload=window.__pwned=3>';
  const dir = path.join(app.userHome, 'src', folder);
  fs.mkdirSync(dir, { recursive: true });

  const control = await newPage(browser);
  await control.goto(app.page());
  await control.waitForFunction(() => document.body.classList.contains('mode-control-center'));
  const consent = await consentPage();
  await consent.goto(app.consentPage());
  assert.equal((await card(consent)).empty, true);
  await sleep(500);

  const r = app.hook({ sessionId: 'x-1', prompt: evil, cwd: dir });
  assert.equal(r.code, 0, r.err);
  // The Control Center's toast, and the consent view following "consent_requested".
  await control.locator('.toast', { hasText: '待确认会话：' + evil }).waitFor({ timeout: 10000 });
  await consent.waitForFunction((title) => document.getElementById('consent-session-title').textContent === title, evil, { timeout: 10000 });
  const c = await card(consent);
  assert.deepEqual([c.title, c.tooltip, c.project, c.path, c.pathTip], [evil, evil, folder, dir, dir]);
  for (const page of [control, consent]) {
    const dom = await page.evaluate(() => ({
      pwned: window.__pwned,
      imgs: document.querySelectorAll('img').length,
      scripts: document.querySelectorAll('script').length,
      handlers: document.querySelectorAll('[onload],[onerror]').length
    }));
    assert.deepEqual(dom, { pwned: undefined, imgs: 0, scripts: 7, handlers: 0 });
  }
  await control.context().close();
  await consent.context().close();
});
