// The settings tab, the agent connection cards and the onboarding dialog on the built program.
// Most checks answer the page's status and policy requests themselves (page.route), so each
// control's request can be read exactly; the connection of Claude Code runs against the real
// program and a fixture settings.json.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { closeAppWithBrowser, eventually, newPage, openAppWithBrowser, shotsDir, startApp } from './lib/harness.mjs';

let reporting;
let app;
let browser;
let unavailable = '';

before(async () => {
  ({ reporting, app, browser, unavailable } = await openAppWithBrowser());
});

after(() => closeAppWithBrowser({ reporting, app, browser }));

const AGENTS = ['claude-code', 'codex', 'antigravity', 'workbuddy', 'cursor'];

function baseStatus(over = {}) {
  return {
    connected: true,
    os: 'linux',
    autostart: false,
    queue_count: 0,
    pending_count: 0,
    server_url: 'http://127.0.0.1:9',
    default_server_url: 'https://traceloom.example.com',
    org: 'Acme',
    employee: { name: 'Lin Tester', department: 'QA' },
    auth_me: { authenticated: true, user: { display_name: 'Lin' } },
    language: 'zh-CN',
    resolved_language: 'zh-CN',
    policy: { upload_mode: 'ask', default_allow_project_box: true, notifications_enabled: true, onboarding_completed: true,
      project_rules: [{ path: '', project_key: '', project_name: '', decision: 'ask', updated_at: '2026-01-02T03:04:05Z' }],
      custom_redact_terms: ['ProjectPhoenix'] },
    hook_targets: AGENTS.map((t) => ({ target: t, config_path: '', detected: false, installed: false, detail: '' })),
    ...over
  };
}

// Answers status, pending and the writes the test names; records every other local API call.
async function routed(page, { status, replies = {} }) {
  const calls = [];
  const current = { status };
  await page.route('**/api/local/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.pathname === '/api/local/status') return route.fulfill({ json: current.status });
    if (url.pathname === '/api/local/pending') return route.fulfill({ json: { pending: [] } });
    if (url.pathname === '/api/local/events') return route.continue();
    let body = null;
    try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch (e) { body = req.postData(); }
    calls.push({ method: req.method(), path: url.pathname, query: url.search, body });
    const r = replies[req.method() + ' ' + url.pathname];
    if (r) {
      const answer = typeof r === 'function' ? await r(body, current) : r;
      return route.fulfill({ status: answer.status || 200, json: answer.json || { ok: true } });
    }
    return route.fulfill({ json: { ok: true } });
  });
  return { calls, current };
}

async function openSettings(page, query = '') {
  await page.goto(app.page(query, 'settings'));
  await page.waitForSelector('#tab-settings[data-built="1"]');
}

async function toasts(page) {
  return page.$$eval('#toast-container .toast', (els) => els.map((e) => e.textContent));
}

test('settings controls send only their key, the queue card follows the count, failures restore', async (t) => {
  if (unavailable) return t.skip(unavailable);
  const page = await newPage(browser);
  const { calls, current } = await routed(page, {
    status: baseStatus(),
    replies: {
      'POST /api/local/queue/flush': { json: { ok: true, flushed: 0, locked_by_other: true } },
      'POST /api/local/autostart': { status: 500, json: { error: 'registry refused' } },
      'PUT /api/local/policy': { status: 500, json: { error: 'disk full' } },
      'POST /api/local/redact/preview': (body) => ({ json: { redacted_text: 'seen:' + JSON.stringify(body.custom_terms) } }),
      'POST /api/local/policy/pause': (body, cur) => {
        cur.status = baseStatus({ policy: { ...cur.status.policy, paused_until: '2999-01-01T00:00:00Z' } });
        return { json: { ok: true } };
      }
    }
  });
  await openSettings(page);
  assert.equal(await page.textContent('#set-os-label'), 'Linux (后台/浏览器模式)');
  assert.ok(await page.isHidden('#set-queue-card'), 'empty queue hides the card');

  // A mode button: one PUT with upload_mode only; the failure toast carries the server's message.
  await page.click('#ov-mode-switch [data-mode="auto"]');
  await eventually(() => calls.find((c) => c.path === '/api/local/policy'));
  assert.deepEqual(calls.find((c) => c.path === '/api/local/policy').body, { upload_mode: 'auto' });
  assert.ok((await eventually(async () => (await toasts(page)).find((s) => s.includes('更新模式失败: disk full')))));

  // Notifications: the failure leaves the switch where the user put it.
  await page.click('#set-notifications-toggle');
  await eventually(() => calls.filter((c) => c.path === '/api/local/policy').length === 2);
  assert.deepEqual(calls.filter((c) => c.path === '/api/local/policy')[1].body, { notifications_enabled: false });
  assert.equal(await page.isChecked('#set-notifications-toggle'), false);

  // Launch at login: the failure puts the switch back.
  await page.click('#set-autostart-toggle');
  await eventually(async () => (await toasts(page)).some((s) => s.includes('设置自启动失败: registry refused')));
  assert.equal(await page.isChecked('#set-autostart-toggle'), false);

  // Upload now while another flush holds the lock: 0 uploaded.
  current.status = baseStatus({ queue_count: 3 });
  await page.evaluate(() => window.location.hash = '#overview');
  await page.evaluate(() => window.location.hash = '#settings');
  await page.waitForSelector('#set-queue-card:not(.is-hidden)');
  assert.equal(await page.textContent('#ov-queue-count'), '3');
  await page.click('#ov-flush-btn');
  assert.ok(await eventually(async () => (await toasts(page)).some((s) => s.includes('队列上传完成（成功 0 条）'))));

  // "ask" shows the pre-check row, "auto" hides it.
  assert.ok(await page.isVisible('#set-ask-remember-row'));
  current.status = baseStatus({ policy: { ...baseStatus().policy, upload_mode: 'auto' } });
  await page.evaluate(() => { window.location.hash = '#overview'; });
  await page.evaluate(() => { window.location.hash = '#settings'; });
  await eventually(() => page.isHidden('#set-ask-remember-row'));
  current.status = baseStatus();

  // A rule with neither name nor key reads "-", and a decision change posts its stored empty name.
  await page.click('#settings-rules-redact-fold summary');
  const firstCell = await page.textContent('#priv-rules-list tbody tr td');
  assert.equal(firstCell, '-');
  await page.selectOption('#priv-rules-list select[data-rule-index="0"]', 'deny');
  const ruleCall = await eventually(() => calls.find((c) => c.path === '/api/local/policy/project-rule'));
  assert.deepEqual(ruleCall.body, { path: '', project_key: '', project_name: '', decision: 'deny' });

  // A rule path of blanks sends nothing.
  const before = calls.length;
  await page.fill('#priv-rule-path', '   ');
  await page.click('#priv-add-rule-form button[type="submit"]');
  await page.waitForTimeout(200);
  assert.equal(calls.filter((c) => c.path === '/api/local/policy/project-rule').length, 1);
  assert.ok(calls.length >= before);

  // Saved terms and an empty box: the preview sends an empty list (built-in rules only).
  await page.fill('#priv-terms-textarea', '');
  await page.fill('#priv-redact-input', 'key ProjectPhoenix');
  await page.click('#priv-test-redact-btn');
  await eventually(async () => (await page.textContent('#priv-redact-output')).startsWith('seen:'));
  assert.equal(await page.textContent('#priv-redact-output'), 'seen:[]');

  // A typed draft survives a status re-apply (a pause from the page); pause swaps the buttons.
  await page.fill('#priv-terms-textarea', 'Draft-One\nDraft-Two');
  await page.click('#ov-pause-btn');
  await eventually(() => page.isVisible('#ov-resume-btn'));
  assert.ok(await page.isHidden('#ov-pause-btn'));
  assert.equal(await page.inputValue('#priv-terms-textarea'), 'Draft-One\nDraft-Two');

  // Quit: the request fails, the window still asks to close.
  await page.evaluate(() => { window.__closed = false; window.close = () => { window.__closed = true; }; });
  await page.route('**/api/local/quit', (route) => route.fulfill({ status: 500, json: { error: 'nope' } }));
  await page.click('#set-quit-app-btn');
  assert.ok(await eventually(() => page.evaluate(() => window.__closed)));
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('settings tab and onboarding dialog in both languages (screenshots)', async (t) => {
  if (unavailable) return t.skip(unavailable);
  for (const lang of ['zh-CN', 'en']) {
    const page = await newPage(browser, { locale: lang });
    const detected = baseStatus({ language: lang, resolved_language: lang, queue_count: 3 });
    detected.hook_targets[0] = { target: 'claude-code', config_path: '/home/u/.claude/settings.json', app_path: '/usr/bin/<b>claude</b>', detected: true, installed: true, detail: '' };
    detected.hook_targets[1] = { target: 'codex', config_path: '/home/u/.codex/hooks.json', detected: true, installed: false, detail: '' };
    await routed(page, { status: detected });
    await openSettings(page, 'lang=' + lang);
    await page.click('#settings-rules-redact-fold summary');
    await page.screenshot({ path: path.join(shotsDir(), `settings-${lang}.png`), fullPage: true });
    // A path holding markup is shown as text.
    assert.equal(await page.textContent('[data-hook-card="claude-code"] [data-hook-app]'), '/usr/bin/<b>claude</b>');
    assert.equal(await page.$$eval('[data-hook-card="claude-code"] b', (els) => els.length), 0);
    await page.context().close();

    const signedOut = await newPage(browser, { locale: lang });
    const { calls } = await routed(signedOut, {
      status: baseStatus({ language: lang, resolved_language: lang, connected: false, auth_me: null,
        policy: { ...baseStatus().policy, onboarding_completed: false } })
    });
    await signedOut.goto(app.page('lang=' + lang));
    await signedOut.waitForSelector('#onboarding-backdrop:not(.is-hidden)');
    await signedOut.screenshot({ path: path.join(shotsDir(), `onboarding-${lang}.png`) });
    await signedOut.click('#ob-close-btn');
    await eventually(() => calls.find((c) => c.path === '/api/local/policy'));
    assert.deepEqual(calls.filter((c) => c.path === '/api/local/policy').map((c) => c.body), [{ onboarding_completed: true }]);
    await signedOut.context().close();
  }
});

test('agent cards: an undetected agent opens the drawer, the scan toast, saving paths, connecting for real', async (t) => {
  if (unavailable) return t.skip(unavailable);
  const page = await newPage(browser);
  const { calls } = await routed(page, {
    status: baseStatus(),
    replies: {
      'POST /api/local/agents/detect': { json: { ok: true, deep: true, detected_count: 0, hook_targets: baseStatus().hook_targets } },
      'POST /api/local/agents/pick-path': { json: { ok: true, cancelled: true, path: '' } },
      'POST /api/local/agents/config': (body) => (body.connect ? { status: 400, json: { error: 'codex not detected: scan first' } } : { json: { ok: true } })
    }
  });
  await openSettings(page);
  await page.click('[data-set-hook-switch="codex"]');
  await page.waitForSelector('#drawer-backdrop:not(.is-hidden)');
  assert.equal(await page.isChecked('[data-set-hook-switch="codex"]'), false);
  assert.match(await page.textContent('#agent-path-error'), /未在默认路径发现 Codex/);
  assert.equal(calls.filter((c) => c.path.startsWith('/api/local/hooks')).length, 0);

  // A cancelled pick leaves the field; save & connect that still fails keeps the drawer open.
  await page.fill('#agent-app-path-input', '/opt/codex');
  await page.click('[data-pick-kind="app"]');
  await eventually(() => calls.find((c) => c.path === '/api/local/agents/pick-path'));
  assert.deepEqual(calls.find((c) => c.path === '/api/local/agents/pick-path').body, { kind: 'app', title: 'Codex · 选择应用' });
  assert.equal(await page.inputValue('#agent-app-path-input'), '/opt/codex');
  await page.click('#agent-path-connect-btn');
  await eventually(async () => (await page.textContent('#agent-path-error')) === 'codex not detected: scan first');
  assert.ok(await page.isVisible('#drawer-backdrop'));
  // Save paths only, application path alone: an empty config_path is sent.
  await page.click('#agent-path-save-btn');
  await eventually(() => calls.filter((c) => c.path === '/api/local/agents/config').length === 2);
  assert.deepEqual(calls.filter((c) => c.path === '/api/local/agents/config')[1].body,
    { target: 'codex', app_path: '/opt/codex', config_path: '', connect: false });

  // A scan that detects nothing: the information toast with 0.
  await page.click('#set-scan-agents-btn');
  assert.ok(await eventually(async () => (await toasts(page)).some((s) => s.includes('扫描完成：已检测到 0 款本地 AI 工具'))));
  await page.context().close();

  // An agent switched off earlier is not offered in the banner.
  const banner = await newPage(browser);
  const st = baseStatus();
  st.hook_targets[1] = { target: 'codex', config_path: '/x', detected: true, installed: false, disabled: true };
  st.hook_targets[4] = { target: 'cursor', config_path: '/y', detected: true, installed: false };
  await routed(banner, { status: st });
  await openSettings(banner);
  assert.equal(await banner.textContent('#set-new-agents-text'), '检测到 1 款已安装的本地 AI 工具尚未连接：Cursor');
  await banner.context().close();

  // The real program: switching Claude Code on writes its settings.json, the card reads "已连接".
  const settingsFile = path.join(app.userHome, '.claude/settings.json');
  fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
  fs.writeFileSync(settingsFile, JSON.stringify({ theme: 'dark' }));
  const real = await newPage(browser);
  await real.goto(app.page('', 'settings'));
  await real.waitForSelector('[data-set-hook-switch="claude-code"]');
  // Whether this program counts as signed in depends on the fake's answer; the dialog may open.
  await real.waitForTimeout(300);
  if (await real.isVisible('#onboarding-backdrop')) await real.click('#ob-close-btn');
  await real.click('[data-set-hook-switch="claude-code"]');
  await real.waitForFunction(() => {
    const card = document.querySelector('[data-hook-card="claude-code"]');
    return card && card.textContent.includes('已连接');
  }, null, { timeout: 15000 });
  assert.match(fs.readFileSync(settingsFile, 'utf8'), /hook --agent claude-code/);
  await real.context().close();
});

test('the address comes from the status: a built-in default, or none and the dialog asks; the account card shows the status', async (t) => {
  if (unavailable) return t.skip(unavailable);
  for (const lang of ['zh-CN', 'en']) {
    const en = lang === 'en';
    const signedOut = { language: lang, resolved_language: lang, connected: false, auth_me: null, server_url: '' };

    // A build with a default: it is the address shown, the placeholder, the console and "Default".
    let page = await newPage(browser, { locale: lang });
    await routed(page, { status: baseStatus({ ...signedOut, default_server_url: 'https://traceloom.example.com' }) });
    await page.goto(app.page('lang=' + lang));
    await page.waitForSelector('#onboarding-backdrop:not(.is-hidden)');
    assert.equal(await page.textContent('#ob-server-url-display'), 'https://traceloom.example.com');
    assert.equal(await page.getAttribute('#ob-server-url-input', 'placeholder'), 'https://traceloom.example.com');
    assert.ok(await page.isHidden('#ob-server-edit-row'), 'nothing to ask: the editor stays closed');
    await page.click('#ob-close-btn');
    await page.evaluate(() => { window.location.hash = '#settings'; });
    await page.waitForSelector('#tab-settings[data-built="1"]');
    assert.equal(await page.getAttribute('#set-open-web-console-btn', 'href'), 'https://traceloom.example.com');
    assert.ok(await page.isVisible('#set-reset-server-btn'));
    await page.context().close();

    // No default and no address: nothing made up; the dialog asks first and sends nothing.
    page = await newPage(browser, { locale: lang });
    const { calls } = await routed(page, { status: baseStatus({ ...signedOut, default_server_url: '' }) });
    await page.goto(app.page('lang=' + lang));
    await page.waitForSelector('#onboarding-backdrop:not(.is-hidden)');
    assert.equal(await page.textContent('#ob-server-url-display'), en ? 'Not set' : '尚未设置');
    assert.ok(await page.isVisible('#ob-server-url-input'), 'the editor is open from the start');
    assert.ok(await page.isHidden('#ob-cancel-server-btn') && await page.isHidden('#ob-reset-server-btn'));
    assert.ok(!(await page.content()).includes('traceloom.example.com'));
    await page.click('#ob-browser-login-btn');
    assert.match(await page.getAttribute('#ob-server-url-hint', 'class'), /is-error/);
    assert.equal(calls.filter((c) => c.path === '/api/local/auth/login/start').length, 0);
    // An address typed in is signed in to directly.
    await page.fill('#ob-server-url-input', 'http://10.0.0.5:8787');
    await page.click('#ob-browser-login-btn');
    await eventually(() => calls.find((c) => c.path === '/api/local/auth/login/start'));
    assert.deepEqual(calls.find((c) => c.path === '/api/local/auth/login/start').body, { server_url: 'http://10.0.0.5:8787' });
    await page.screenshot({ path: path.join(shotsDir(), `onboarding-no-server-${lang}.png`) });
    await page.context().close();

    // A key from config.json or the environment: no saved employee or organisation, but the
    // server's view of the key names both.
    page = await newPage(browser, { locale: lang });
    await routed(page, { status: baseStatus({ language: lang, resolved_language: lang, org: '',
      employee: { id: '', name: '', email: '', department: '' },
      auth_me: { authenticated: true, user: { display_name: 'Lin Env', username: 'lin', enterprise_id: 'ent-7', enterprise_name: 'Acme Env', department_name: 'Ops' } } }) });
    await openSettings(page, 'lang=' + lang);
    await eventually(async () => (await page.textContent('#ov-org')) === 'Acme Env');
    assert.equal(await page.textContent('#ov-org'), 'Acme Env');
    assert.equal(await page.textContent('#ov-employee'), 'Lin Env (Ops)');
    assert.equal(await page.textContent('#sidebar-account-label'), 'Lin Env');
    await page.context().close();
  }
});

test('onboarding: addresses checked in the page, a deep link to another server asks first', async (t) => {
  if (unavailable) return t.skip(unavailable);
  const page = await newPage(browser);
  const { calls } = await routed(page, {
    status: baseStatus({ connected: false, auth_me: null, server_url_env_override: true }),
    replies: {
      'POST /api/local/auth/config': (body) => ({ json: { ok: true, config: { server_url: body.server_url }, server_reachable: false, health_error: 'dial tcp: refused' } }),
      'GET /api/local/deeplink/confirm': { json: { pending: true, server_url: 'https://other.example/<i>x</i>' } },
      'POST /api/local/deeplink/confirm': { json: { ok: true, action: 'auth', connected_agents: [] } }
    }
  });
  await page.goto(app.page('', 'settings'));
  // The held link asks first, naming the address as text.
  await page.waitForSelector('#confirm-modal-backdrop:not(.is-hidden)');
  assert.match(await page.textContent('#confirm-modal-desc'), /https:\/\/other\.example\/<i>x<\/i>/);
  assert.equal(calls.filter((c) => c.path === '/api/local/deeplink/confirm' && c.method === 'POST').length, 0);
  await page.click('#confirm-modal-cancel-btn');
  await eventually(() => calls.find((c) => c.path === '/api/local/deeplink/confirm' && c.method === 'POST'));
  assert.deepEqual(calls.find((c) => c.path === '/api/local/deeplink/confirm' && c.method === 'POST').body, { accept: false });

  await page.waitForSelector('#onboarding-backdrop:not(.is-hidden)');
  assert.match(await page.textContent('#set-server-url-hint'), /KESTREL_METRIC_SERVER_URL/);
  await page.click('#ob-edit-server-btn');
  for (const bad of ['http://a b', 'ftp://x']) {
    await page.fill('#ob-server-url-input', bad);
    await page.click('#ob-save-server-btn');
    await eventually(async () => (await page.textContent('#ob-server-url-hint')).includes('http://'));
  }
  assert.equal(calls.filter((c) => c.path === '/api/local/auth/config').length, 0);
  await page.fill('#ob-server-url-input', 'HTTP://Example.TEST:8787');
  await page.click('#ob-save-server-btn');
  await eventually(() => calls.find((c) => c.path === '/api/local/auth/config'));
  assert.deepEqual(calls.find((c) => c.path === '/api/local/auth/config').body, { server_url: 'HTTP://Example.TEST:8787' });
  assert.ok(await eventually(async () => (await toasts(page)).some((s) => s.includes('已保存地址，但暂无法连通：dial tcp: refused'))));
  assert.match(await page.getAttribute('#ob-server-url-hint', 'class'), /is-warn/);
  await page.context().close();
});

test('a browser sign-in against the fake closes the dialog with the count of connected agents', async (t) => {
  if (unavailable) return t.skip(unavailable);
  // The system URL opener is a recorder first on PATH.
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'tl-opener-'));
  const opened = path.join(bin, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
  const signedOut = await startApp({ reporting, config: { api_key: '' }, policy: { onboarding_completed: false },
    env: { PATH: bin + ':' + process.env.PATH } });
  try {
    const settingsFile = path.join(signedOut.userHome, '.claude/settings.json');
    fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
    fs.writeFileSync(settingsFile, '{}');
    const page = await newPage(browser);
    await page.goto(signedOut.page());
    await page.waitForSelector('#onboarding-backdrop:not(.is-hidden)');
    await page.click('#ob-browser-login-btn');
    await page.waitForSelector('#onboarding-backdrop.is-hidden', { state: 'attached', timeout: 20000 });
    assert.ok(await eventually(async () => (await toasts(page)).some((s) => s.includes('授权成功，已自动连接 1 个 AI 工具'))));
    assert.match(fs.readFileSync(opened, 'utf8'), /\/authorize\?request_id=r-1/);
    assert.match(fs.readFileSync(settingsFile, 'utf8'), /hook --agent claude-code/);
    await page.context().close();
  } finally {
    await signedOut.stop();
    fs.rmSync(bin, { recursive: true, force: true });
  }
});

test('a code answered already_authenticated closes the dialog; sign-out asks first', async (t) => {
  if (unavailable) return t.skip(unavailable);
  const page = await newPage(browser);
  const { calls, current } = await routed(page, {
    status: baseStatus({ connected: false, auth_me: null }),
    replies: {
      'POST /api/local/auth/exchange': (body, cur) => {
        cur.status = baseStatus();
        return { json: { ok: true, already_authenticated: true, connected: true } };
      }
    }
  });
  await page.goto(app.page());
  await page.waitForSelector('#onboarding-backdrop:not(.is-hidden)');
  await page.click('#ob-toggle-exchange-btn');
  await page.click('#ob-exchange-code-btn');
  assert.equal(await page.textContent('#ob-exchange-error'), '请输入网页授权成功后显示的授权码');
  await page.fill('#ob-exchange-code-input', ' TL-AB12-CD34 ');
  await page.click('#ob-exchange-code-btn');
  await page.waitForSelector('#onboarding-backdrop.is-hidden', { state: 'attached' });
  assert.ok(await eventually(async () => (await toasts(page)).some((s) => s.includes('已确认授权并完成登录'))));
  assert.deepEqual(calls.find((c) => c.path === '/api/local/auth/exchange').body, { exchange_code: 'TL-AB12-CD34', server_url: 'http://127.0.0.1:9' });

  // Sign-out: the question first, then the request and a fresh status.
  await page.evaluate(() => { window.location.hash = '#settings'; });
  await page.waitForSelector('#set-logout-btn:not(.is-hidden)');
  await page.click('#set-logout-btn');
  await page.waitForSelector('#confirm-modal-backdrop:not(.is-hidden)');
  assert.equal(calls.filter((c) => c.path === '/api/local/auth/logout').length, 0);
  current.status = baseStatus({ connected: false, auth_me: null });
  await page.click('#confirm-modal-ok-btn');
  await eventually(() => calls.find((c) => c.path === '/api/local/auth/logout'));
  await page.waitForSelector('#set-browser-login-btn:not(.is-hidden)');
  await page.context().close();
});
