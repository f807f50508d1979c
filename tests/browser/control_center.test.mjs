// The Control Center page on the built program: start-up from the address, navigation, the
// keyboard and overlays, the language layer, the request helper, the pure helpers and the
// event stream. One program for the file; few page loads, each serving several checks.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  eventually, exposeHelpers, launchBrowser, missingRoutes, newPage, shotsDir, sleep, startApp, startReportingServer
} from './lib/harness.mjs';

const TITLE_ZH = 'TraceLoom 桌面端 · 无感同步与智能协作';
const TITLE_EN = 'TraceLoom Desktop · Auto Sync & Smart Workspace';
const CONSENT_TITLE_ZH = 'TraceLoom · 会话同步确认';

let reporting;
let app;
let browser;
let missing = [];

let unavailable = '';

before(async () => {
  reporting = await startReportingServer();
  try {
    app = await startApp({ reporting });
  } catch (err) {
    if (!err.unavailable) throw err;
    unavailable = `the program has no desktop runner yet (${err.unavailable})`;
    console.log(`# skipped: ${unavailable}`);
    return;
  }
  browser = await launchBrowser();
  missing = await missingRoutes(app, ['/api/local/status', '/api/local/language']);
  if (missing.length) console.log(`# the program lacks ${missing.join(', ')}: tests that need them are skipped`);
});

// Every test starts with this: true (and the test skipped with the reason) when the program
// cannot serve it.
function skipped(t, needsRoutes = false) {
  if (unavailable) {
    t.skip(unavailable);
    return true;
  }
  if (needsRoutes && missing.length) {
    t.skip(`needs ${missing.join(', ')} of the program`);
    return true;
  }
  return false;
}

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (reporting) await reporting.close();
});

// Status replies answered by the test, so that the server's language cannot overtake what a
// check looks at; each reply is taken when the request arrives.
async function routeStatus(page, reply = () => ({})) {
  const seen = { status: 0, pending: 0 };
  await page.route('**/api/local/status*', async (route) => {
    seen.status++;
    const r = await reply();
    if (r.delay) await sleep(r.delay);
    // Signed in unless the reply says otherwise: a signed-out page opens the onboarding dialog
    // by itself, an overlay these checks do not expect.
    await route.fulfill({ json: { connected: true, ...(r.body || {}) } });
  });
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/api/local/pending') seen.pending++;
  });
  return seen;
}

async function ready(page) {
  await page.waitForFunction(() => !document.body.classList.contains('mode-loading'));
}

function shellState(page) {
  return page.evaluate(() => ({
    body: document.body.className,
    title: document.title,
    lang: document.documentElement.lang,
    hash: window.location.hash,
    active: [...document.querySelectorAll('.nav-item.is-active')].map((b) => b.dataset.tab),
    selected: [...document.querySelectorAll('.nav-item[aria-selected="true"]')].map((b) => b.dataset.tab),
    panels: [...document.querySelectorAll('.tab-panel')].filter((p) => !p.classList.contains('is-hidden')).map((p) => p.id),
    shell: !document.getElementById('app-shell').classList.contains('is-hidden'),
    consent: !document.getElementById('consent-view').classList.contains('is-hidden')
  }));
}

test('start-up follows the address: mode, first tab, language and the window title', async (t) => {
  if (skipped(t)) return;
  const page = await newPage(browser);
  await routeStatus(page);
  const cases = [
    { name: 'plain', query: '', tab: 'relay' },
    { name: 'shares', query: 'tab=shares', tab: 'relay' },
    { name: 'remote', query: 'tab=remote', tab: 'sessions' },
    { name: 'sync', query: 'tab=sync', tab: 'sessions' },
    { name: 'unknown', query: 'tab=nowhere', tab: 'relay' },
    { name: 'query beats hash', query: 'tab=settings', hash: 'overview', tab: 'settings' },
    { name: 'hash', query: '', hash: 'assistant', tab: 'assistant' },
    { name: 'encoded hash', query: '', hash: '%73ettings', tab: 'relay' },
    { name: 'view=consent', query: 'view=consent', consent: true },
    { name: 'mode=consent', query: 'mode=consent', consent: true },
    { name: 'view=Consent', query: 'view=Consent', tab: 'relay' }
  ];
  for (const c of cases) {
    await page.goto(app.page(c.query, c.hash));
    await ready(page);
    const s = await shellState(page);
    if (c.consent) {
      assert.equal(s.body, 'mode-consent', c.name);
      assert.equal(s.title, CONSENT_TITLE_ZH, c.name);
      assert.ok(s.consent && !s.shell, c.name);
      continue;
    }
    assert.equal(s.body, 'mode-control-center', c.name);
    assert.equal(s.title, TITLE_ZH, c.name);
    assert.ok(s.shell && !s.consent, c.name);
    assert.deepEqual(s.active, [c.tab], c.name);
    assert.deepEqual(s.selected, [c.tab], c.name);
    assert.deepEqual(s.panels, ['tab-' + c.tab], c.name);
    assert.equal(s.hash, '#' + c.tab, c.name);
  }

  // The shipped page publishes its bridges (language layer, shell for the tab files, navigation) and nothing else.
  await page.goto(app.url + '/no-such-file');
  const blank = await page.evaluate(() => Object.keys(window));
  const extra = async () => page.evaluate((base) => Object.keys(window).filter((k) => !base.includes(k)).sort(), blank);
  await page.goto(app.page());
  await ready(page);
  assert.deepEqual(await extra(), ['TraceLoomI18n', 'TraceLoomShell', '__traceLoomNavigate']);
  await page.goto(app.consentPage());
  await ready(page);
  assert.deepEqual(await extra(), ['TraceLoomI18n', 'TraceLoomShell', '__snapConsentWindow', '__traceLoomNavigate']);

  // The navigation bridge and hash changes go through the same tab switch.
  await page.goto(app.page());
  await ready(page);
  await page.evaluate(() => window.__traceLoomNavigate({ tab: ' remote ' }));
  assert.deepEqual((await shellState(page)).active, ['sessions']);
  await page.evaluate(() => { window.location.hash = 'overview'; });
  await eventually(async () => (await shellState(page)).active[0] === 'overview');
  assert.deepEqual((await shellState(page)).panels, ['tab-overview']);
  await page.goto(app.page('', 'privacy'));
  await ready(page);
  const privacy = await shellState(page);
  assert.deepEqual(privacy.active, ['settings']);
  assert.equal(privacy.hash, '#privacy');
  await page.goto(app.page());
  await ready(page);
  await page.screenshot({ path: path.join(shotsDir(), 'control-center-zh.png') });
  await page.context().close();

  // ?lang=en_US is adopted and stored under both keys; ?lang=fr is ignored.
  const en = await newPage(browser);
  await routeStatus(en);
  await en.goto(app.page('lang=en_US'));
  await ready(en);
  const enState = await shellState(en);
  assert.equal(enState.title, TITLE_EN);
  assert.equal(enState.lang, 'en');
  assert.deepEqual(await en.evaluate(() => [localStorage.getItem('tl_desktop_lang'), localStorage.getItem('tl_desktop_resolved_lang')]), ['en', 'en']);
  assert.equal(await en.locator('.nav-item[data-tab="relay"] .nav-label').textContent(), 'Relay');
  assert.equal(await en.locator('.nav-item[data-tab="relay"]').getAttribute('title'), 'Relay (⌘1)');
  await en.screenshot({ path: path.join(shotsDir(), 'control-center-en.png') });
  await en.context().close();

  const fr = await newPage(browser);
  await routeStatus(fr);
  await fr.goto(app.page('lang=fr'));
  await ready(fr);
  const frState = await shellState(fr);
  assert.equal(frState.title, TITLE_ZH);
  assert.equal(frState.lang, 'zh-CN');
  assert.equal(await fr.evaluate(() => localStorage.getItem('tl_desktop_lang')), null);
  await fr.context().close();
});

test('keyboard shortcuts and the overlay order', async (t) => {
  if (skipped(t)) return;
  const page = await newPage(browser);
  await routeStatus(page);
  await exposeHelpers(page);
  await page.goto(app.page());
  await ready(page);
  const active = async () => (await shellState(page)).active[0];

  const order = ['relay', 'sessions', 'overview', 'assistant', 'settings'];
  for (let i = order.length; i >= 1; i--) {
    await page.keyboard.press(`Control+${i}`);
    assert.equal(await active(), order[i - 1], `Ctrl+${i}`);
  }
  await page.keyboard.press('Control+Shift+3');
  assert.equal(await active(), 'relay', 'Ctrl+Shift+3 does nothing');

  const open = (id) => page.evaluate((x) => !document.getElementById(x).classList.contains('is-hidden'), id);
  const aria = (id) => page.evaluate((x) => document.getElementById(x).getAttribute('aria-hidden'), id);

  // The confirmation modal over the drawer: Escape closes the modal, then the drawer.
  await page.evaluate(() => {
    window.__tl.openDrawer('', 'Drawer title', '<p id="drawer-probe">body</p>', '');
    window.__tl.openConfirmModal({ title: 'Delete it?', desc: 'It goes for good.', onConfirm: async () => {} });
  });
  assert.equal(await page.locator('#drawer-kicker').textContent(), '会话详情');
  assert.ok(await page.locator('#drawer-footer').evaluate((el) => el.classList.contains('is-hidden')));
  assert.equal(await aria('drawer-backdrop'), 'false');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-modal-cancel-btn');
  await page.screenshot({ path: path.join(shotsDir(), 'overlays-zh.png') });
  await page.keyboard.press('Control+3');
  assert.equal(await active(), 'relay', 'Ctrl+3 with an overlay open does nothing');
  await page.keyboard.press('Escape');
  assert.deepEqual([await open('confirm-modal-backdrop'), await open('drawer-backdrop')], [false, true]);
  assert.equal(await aria('confirm-modal-backdrop'), 'true');
  await page.keyboard.press('Escape');
  assert.equal(await open('drawer-backdrop'), false);

  // A click on a backdrop closes its overlay; a click inside the panel does not.
  await page.evaluate(() => window.__tl.openDrawer('K', 'T', '', '<button class="btn">ok</button>'));
  assert.equal(await page.locator('#drawer-kicker').textContent(), 'K');
  await page.locator('#drawer-probe').waitFor({ state: 'detached' });
  await page.locator('#drawer-title').click();
  assert.equal(await open('drawer-backdrop'), true);
  await page.mouse.click(20, 300);
  assert.equal(await open('drawer-backdrop'), false);
  await page.evaluate(() => window.__tl.openConfirmModal({}));
  assert.equal(await page.locator('#confirm-modal-title').textContent(), '确认操作');
  assert.equal(await page.locator('#confirm-modal-ok-btn').textContent(), '确认');
  await page.mouse.click(10, 10);
  assert.equal(await open('confirm-modal-backdrop'), false);

  // A failing action keeps the modal open with its buttons enabled; Escape waits for it.
  await page.evaluate(() => {
    window.__tl.openConfirmModal({
      title: 'Clear?', warning: 'No way back', confirmText: 'Clear', confirmDanger: false,
      onConfirm: () => new Promise((_, reject) => setTimeout(() => reject(new Error('queue is locked')), 700))
    });
  });
  assert.ok(await page.locator('#confirm-modal-ok-btn').evaluate((b) => b.classList.contains('btn-primary')));
  assert.equal(await page.locator('#confirm-modal-warning').isVisible(), true);
  await page.click('#confirm-modal-ok-btn');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('confirm-modal-ok-btn').disabled,
    document.getElementById('confirm-modal-cancel-btn').disabled]), [true, true]);
  await page.keyboard.press('Escape');
  await page.mouse.click(10, 10);
  assert.equal(await open('confirm-modal-backdrop'), true, 'Escape and the backdrop wait for the action');
  await page.locator('.toast.toast-error', { hasText: 'queue is locked' }).waitFor();
  assert.equal(await open('confirm-modal-backdrop'), true);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('confirm-modal-ok-btn').disabled,
    document.getElementById('confirm-modal-cancel-btn').disabled]), [false, false]);
  // A second try that succeeds closes it.
  await page.evaluate(() => {
    window.__tl.state.confirm.onConfirm = async () => { window.__confirmed = true; };
  });
  await page.click('#confirm-modal-ok-btn');
  await eventually(async () => !(await open('confirm-modal-backdrop')));
  assert.equal(await page.evaluate(() => window.__confirmed), true);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('language layer: guards against stale replies, dictionary and interpolation', async (t) => {
  if (skipped(t)) return;
  const page = await newPage(browser);
  let next = { body: {} };
  await routeStatus(page, () => next);
  await exposeHelpers(page);
  await page.goto(app.page());
  await ready(page);

  const lang = () => page.evaluate(() => [TraceLoomI18n.getPref(), TraceLoomI18n.getLang(), document.title]);

  // language "" with resolved "en": automatic preference, English in effect.
  next = { body: { language: '', resolved_language: 'en' } };
  await page.evaluate(() => window.__tl.refreshStatusAndPending());
  assert.deepEqual(await lang(), ['auto', 'en', TITLE_EN]);
  assert.equal(await page.locator('.nav-item[data-tab="settings"] .nav-label').textContent(), 'Settings');

  // A reply within 800 ms of a manual change does not switch back; a later one does.
  next = { body: { language: 'zh-CN', resolved_language: 'zh-CN' } };
  assert.equal(await page.evaluate(async () => {
    await TraceLoomI18n.setLanguage('en', { persistRemote: false });
    await window.__tl.refreshStatusAndPending();
    return TraceLoomI18n.getLang();
  }), 'en');
  await sleep(900);
  await page.evaluate(() => window.__tl.refreshStatusAndPending());
  assert.deepEqual(await lang(), ['zh-CN', 'zh-CN', TITLE_ZH]);

  // A reply requested before the change does not undo it, however late it arrives.
  next = { body: { language: 'zh-CN', resolved_language: 'zh-CN' }, delay: 1200 };
  assert.equal(await page.evaluate(async () => {
    const refresh = window.__tl.refreshStatusAndPending();
    await new Promise((r) => setTimeout(r, 100));
    await TraceLoomI18n.setLanguage('en', { persistRemote: false });
    await refresh;
    return TraceLoomI18n.getLang();
  }), 'en');

  const pure = await page.evaluate(() => {
    const I = window.TraceLoomI18n;
    return {
      unknown: I.t('no.such.key'),
      nullValue: I.tf('共 {n} 个', '{n} in all', { n: null }),
      missingName: I.tf('共 {n} 个', '{n} in all', { m: 1 }),
      list: I.tf('{0}-{1}', '{0}-{1}', ['a']),
      noValues: I.tf('{n}', '{n}'),
      normalize: ['System', '', 'zh_TW', 'EN_us', 'fr', ' auto '].map(I.normalize),
      dictFallback: I.t('sse.reconnect'),
      decision: ['allow', 'deny', 'ask'].map(I.translateDecision),
      project: ['未分组', ' 临时会话 ', '', 'acme'].map(I.translateProjectName),
      mode: ['manual', 'weird'].map(I.translateMode)
    };
  });
  assert.deepEqual(pure, {
    unknown: 'no.such.key',
    nullValue: ' in all',
    missingName: '{n} in all',
    list: 'a-{1}',
    noValues: '{n}',
    normalize: ['', '', 'zh-CN', 'en', '', ''],
    dictFallback: 'Reconnect',
    decision: ['Allow Auto-Sync', 'Always Ignore', 'Ask Every Time'],
    project: ['Unassigned', 'Temp Session', '', 'acme'],
    mode: ['Manual Only', 'weird']
  });
  await page.context().close();
});

test('setLanguage saves through the local API and the refresh that follows keeps it', async (t) => {
  if (skipped(t, true)) return;
  const page = await newPage(browser);
  const first = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/local/status');
  await page.goto(app.page());
  await ready(page);
  await first;
  const posted = page.waitForRequest((r) => r.url().endsWith('/api/local/language') && r.method() === 'POST');
  const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/local/status', { timeout: 5000 });
  const result = await page.evaluate(() => TraceLoomI18n.setLanguage('en'));
  const req = await posted;
  assert.equal(req.headers()['x-local-token'], app.token);
  assert.deepEqual(req.postDataJSON(), { language: 'en' });
  assert.equal(result.ok, true);
  await refreshed;
  await sleep(300);
  assert.deepEqual(await page.evaluate(() => [TraceLoomI18n.getPref(), TraceLoomI18n.getLang(), document.title]), ['en', 'en', TITLE_EN]);
  // Back to Chinese for the other tests of this program.
  assert.equal((await app.api('POST', '/api/local/language', { language: 'zh-CN' })).status, 200);
  await page.context().close();
});

test('the request helper and the pure helpers', async (t) => {
  if (skipped(t)) return;
  const page = await newPage(browser);
  await routeStatus(page);
  await exposeHelpers(page);
  const echoed = [];
  await page.route('**/api/test/**', async (route) => {
    const req = route.request();
    const name = new URL(req.url()).pathname.split('/').pop();
    echoed.push({ name, headers: req.headers(), body: req.postData() });
    const replies = {
      unauthorized: { status: 401, contentType: 'application/json', body: '{"error":"unauthorized: missing or invalid local token"}' },
      message: { status: 403, contentType: 'application/json', body: '{"message":"not yours"}' },
      broken: { status: 500, body: '' },
      empty: { status: 200, body: '' },
      word: { status: 200, contentType: 'text/plain', body: 'pong' },
      json: { status: 200, contentType: 'application/json', body: '{"ok":true}' }
    };
    await route.fulfill(replies[name]);
  });
  await page.goto(app.page());
  await ready(page);

  const call = (name, options) => page.evaluate(async ([n, o]) => {
    try {
      return { value: await window.__tl.apiFetch('/api/test/' + n, o) };
    } catch (err) {
      return { error: err.message, status: err.status, payload: err.payload === undefined ? 'undefined' : err.payload };
    }
  }, [name, options]);

  assert.deepEqual(await call('unauthorized'), {
    error: 'unauthorized: missing or invalid local token', status: 401,
    payload: { error: 'unauthorized: missing or invalid local token' }
  });
  assert.deepEqual(await call('message'), { error: 'not yours', status: 403, payload: { message: 'not yours' } });
  assert.deepEqual(await call('broken'), { error: '请求失败 (500)', status: 500, payload: null });
  assert.deepEqual(await call('empty'), { value: {} });
  assert.deepEqual(await call('word'), { value: { raw: 'pong' } });
  assert.deepEqual(await call('json', { method: 'POST', body: { a: 1 } }), { value: { ok: true } });
  const sent = echoed.find((e) => e.name === 'json');
  assert.equal(sent.headers['x-local-token'], app.token);
  assert.equal(sent.headers['content-type'], 'application/json');
  assert.equal(sent.headers['x-traceloom-lang'], 'zh-CN');
  assert.equal(sent.body, '{"a":1}');
  await page.evaluate(() => TraceLoomI18n.setLanguage('en', { persistRemote: false }));
  assert.equal((await call('broken')).error, 'Request failed (500)');

  const today = new Date();
  const ymd = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const sixBefore = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 6);
  const helpers = await page.evaluate(() => {
    const h = window.__tl;
    return {
      compact: [0, -5, 'many', null, 999, 1500, 2345678, 3000000000].map(h.formatCompactTokens),
      usd: [0, 0.005, 1.2, -3, 'x'].map(h.formatUsd),
      week: h.computePresetRange(7),
      zero: h.computePresetRange(0),
      escape: [h.escapeHtml('&lt;'), h.escapeHtml(null), h.escapeHtml(undefined), h.escapeHtml(`<a href="x">'&`)],
      binding: [{ project_key: 'General:abc' }, { project_key: 'GENERAL' }, { project_key: '', workspace_path: '/w/app' },
        { project_key: 'acme/app' }, { project_key: ' ', workspace_path: ' ' }].map(h.classifyProjectBinding),
      label: [
        [{ project_name: 'CLI  Project', workspace_path: '/home/u/src/shop-api' }, 'x'],
        [{ project_name: ' cli project ', project_key: 'acme/web' }, 'x'],
        [{ project_name: '未命名项目' }, 'x'],
        [{ project_name: '', project_key: 'general:1', workspace_path: '/tmp/a' }, 'fallback'],
        [{ project_name: 'Shop', workspace_path: 'C:\\work\\shop' }, 'x'],
        [{ project_name: '', workspace_path: 'C:\\work\\shop\\' }, 'x']
      ].map(([r, f]) => h.readableProjectLabel(r, f)),
      shortDate: [h.formatShortDate('2026-03-07'), h.formatShortDate('soon')],
      time: h.formatTime(''),
      agents: [h.agentLabel('codex'), h.agentLabel('other'), h.agentLabel('')],
      badge: h.agentBadgeHtml('"><img src=x>'),
      loggedIn: [h.isAccountLoggedIn(null), h.isAccountLoggedIn({ connected: true }), h.isAccountLoggedIn({ auth_me: { authenticated: true } })],
      paused: [h.isPolicyPaused({ paused_until: '2999-01-01T00:00:00Z' }), h.isPolicyPaused({ paused_until: '2000-01-01T00:00:00Z' }), h.isPolicyPaused({})],
      tabs: ['sync', 'remote', 'shares', 'privacy', ' settings ', 'Settings', ''].map(h.normalizeTabName)
    };
  });
  assert.deepEqual(helpers, {
    compact: ['0', '0', '0', '0', '999', '1.5K', '2.35M', '3.00B'],
    usd: ['$0.00', '$0.0050', '$1.20', '$0.00', '$0.00'],
    week: { days: 7, startDate: ymd(sixBefore), endDate: ymd(today) },
    zero: { days: 1, startDate: ymd(today), endDate: ymd(today) },
    escape: ['&amp;lt;', '', '', '&lt;a href=&quot;x&quot;&gt;&#39;&amp;'],
    binding: [{ isTemporary: true, isBound: false }, { isTemporary: true, isBound: false }, { isTemporary: true, isBound: false },
      { isTemporary: false, isBound: true }, { isTemporary: true, isBound: false }],
    label: ['shop-api', 'web', 'Untitled Project', 'fallback', 'Shop', 'shop'],
    shortDate: ['3/7', 'soon'],
    time: '-',
    agents: ['Codex', 'other', 'Unknown'],
    badge: '<span class="agent-badge agent-&quot;&gt;&lt;img src=x&gt;">&quot;&gt;&lt;img src=x&gt;</span>',
    loggedIn: [false, true, true],
    paused: [true, false, false],
    tabs: ['sessions', 'sessions', 'relay', 'privacy', 'settings', 'relay', 'relay']
  });
  await page.context().close();
});

// A stand-in for the browser's event stream, installed before the page loads, so that the
// test decides when the stream fails and reopens.
function installFakeEventSource() {
  window.__streams = [];
  class FakeEventSource extends EventTarget {
    constructor(url) {
      super();
      this.url = url;
      this.readyState = 0;
      this.onopen = null;
      this.onerror = null;
      window.__streams.push(this);
    }
    close() { this.readyState = 2; }
    fail() { this.readyState = 0; if (this.onerror) this.onerror(new Event('error')); }
    open() { this.readyState = 1; if (this.onopen) this.onopen(new Event('open')); }
    emit(name, data) { this.dispatchEvent(new MessageEvent(name, { data })); }
  }
  window.EventSource = FakeEventSource;
}

test('event stream: banner timing, reconnection and the events of the table', async (t) => {
  if (skipped(t)) return;
  const page = await newPage(browser);
  const seen = await routeStatus(page);
  await page.addInitScript(installFakeEventSource);
  await page.goto(app.page());
  await ready(page);
  await eventually(() => seen.status >= 1 && seen.pending >= 1);
  await sleep(200);
  const banner = () => page.evaluate(() => !document.getElementById('sse-status-banner').classList.contains('is-hidden'));
  const stream = (js) => page.evaluate(js);
  // The token left the address for session storage; the stream goes in by the token's cookie.
  assert.equal(await page.evaluate(() => window.__streams[0].url), '/api/local/events');
  assert.equal(await page.evaluate(() => window.location.search), '');
  assert.equal(await page.evaluate(() => window.sessionStorage.getItem('km_local_token')), app.token);

  // A failure that recovers within 1.5 s shows nothing and refreshes nothing.
  const before = { ...seen };
  await stream(() => window.__streams[0].fail());
  await sleep(900);
  await stream(() => window.__streams[0].open());
  await sleep(1000);
  assert.equal(await banner(), false);
  assert.deepEqual(seen, before);

  // A longer one shows the banner; the reopened stream hides it and refreshes once.
  await stream(() => window.__streams[0].fail());
  await sleep(1700);
  assert.equal(await banner(), true);
  assert.equal(await page.locator('#sse-status-text').textContent(), '与本地后台实时连接已断开，正在尝试自动重连...');
  await stream(() => window.__streams[0].open());
  assert.equal(await banner(), false);
  await eventually(() => seen.status === before.status + 1 && seen.pending === before.pending + 1);
  await sleep(300);
  assert.deepEqual(seen, { status: before.status + 1, pending: before.pending + 1 });

  // The reconnect button opens a new stream at once and refreshes.
  await stream(() => window.__streams[0].fail());
  await sleep(1700);
  await page.click('#sse-reconnect-btn');
  assert.equal(await banner(), false);
  assert.equal(await page.evaluate(() => [window.__streams.length, window.__streams[0].readyState]).then((x) => x.join()), '2,2');
  await eventually(() => seen.status === before.status + 2);

  // Events: open_window opens its tab, undecodable data counts as no fields.
  await stream(() => window.__streams[1].emit('open_window', '{"tab":"settings"}'));
  assert.deepEqual((await shellState(page)).active, ['settings']);
  await stream(() => window.__streams[1].emit('open_window', 'not json'));
  await stream(() => window.__streams[1].emit('consent_requested', 'not json'));
  await stream(() => window.__streams[1].emit('initial_sync_started', '{}'));
  await page.locator('.toast', { hasText: '正在自动扫描并同步近 30 天本地会话...' }).waitFor();
  assert.deepEqual((await shellState(page)).active, ['settings']);
  assert.equal(await page.locator('.toast', { hasText: '待确认会话' }).count(), 0);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('the real stream: open_window, a held session\'s toast, and a killed server', async (t) => {
  if (skipped(t)) return;
  const page = await newPage(browser);
  await page.goto(app.page());
  await ready(page);
  const consent = await newPage(browser, { viewport: { width: 380, height: 244 } });
  await consent.goto(app.consentPage());
  await ready(consent);
  await sleep(500);

  assert.equal((await app.api('POST', '/api/local/window/open', { tab: 'settings' })).status, 200);
  await eventually(async () => (await shellState(page)).active[0] === 'settings');

  const held = app.hook({ sessionId: 'cc-toast-1', prompt: 'Refactor the <b>parser</b> & "tests"' });
  assert.equal(held.code, 0, held.err);
  await page.locator('.toast', { hasText: '待确认会话：Refactor the <b>parser</b> & "tests"' }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator('.toast b').count(), 0);

  // With the server gone the Control Center shows the banner after 1.5 s; the consent view never.
  await app.kill();
  const killedAt = Date.now();
  const bannerShown = (p) => p.evaluate(() => !document.getElementById('sse-status-banner').classList.contains('is-hidden'));
  await sleep(700);
  assert.equal(await bannerShown(page), false, 'not before 1.5 s');
  assert.ok(await eventually(() => bannerShown(page), { timeout: 5000 }), 'the banner shows');
  assert.ok(Date.now() - killedAt >= 1500);
  assert.equal(await page.locator('#sse-status-banner').isVisible(), true);
  await sleep(1000);
  assert.equal(await bannerShown(consent), false);
  await page.screenshot({ path: path.join(shotsDir(), 'control-center-disconnected-zh.png') });
  await page.context().close();
  await consent.context().close();
});
