// The sessions tab on the built program, with the tab's routes answered by a recording stand-in
// (lib/sessions_stub.mjs): loading and date ranges, the merged tree and its edge cases, filters,
// selection, sync, relay hand-off, the detail drawer, the pure helpers as tables, values holding
// markup, both languages; and one check against the program's own scan route.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { eventually, launchBrowser, missingRoutes, newPage, shotsDir, startApp } from './lib/harness.mjs';
import { ODD_KEY, XSS, XSS2, installSessionsStub } from './lib/sessions_stub.mjs';

let app;
let browser;
let unavailable = '';

before(async () => {
  try {
    app = await startApp({});
  } catch (err) {
    if (!err.unavailable) throw err;
    unavailable = `the program has no desktop runner yet (${err.unavailable})`;
    return;
  }
  const missing = await missingRoutes(app, ['/api/local/status']);
  if (missing.length) unavailable = `the program lacks ${missing.join(', ')}`;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

function skipped(t) {
  if (!unavailable) return false;
  t.skip(unavailable);
  return true;
}

// A page on the sessions tab with the stand-in installed and the first load landed.
async function openTab(options = {}) {
  const page = await newPage(browser, { locale: options.locale || 'zh-CN', viewport: { width: 1280, height: 900 } });
  const stub = await installSessionsStub(page, options);
  await page.goto(app.page('tab=sessions'));
  await page.waitForSelector("#sessions-list .tree-node", { timeout: 15000 });
  if (options.signedIn !== false) await eventually(() => stub.calls("/api/local/remote/sessions").length > 0 && page.evaluate(() => !window.TraceLoomShell.state.sessions.loading));
  await page.waitForSelector("#sessions-list .tree-node", { timeout: 15000 });
  return { page, stub };
}

const leaf = (page, uid) => page.locator('#sessions-list .tree-leaf').filter({ has: page.locator(`xpath=self::*[@data-uid=${JSON.stringify(uid)}]`) });

async function leafByUid(page, uid) {
  return page.evaluateHandle((id) => Array.from(document.querySelectorAll('#sessions-list .tree-leaf')).find((el) => el.getAttribute('data-uid') === id) || null, uid);
}

async function leafText(page, uid) {
  return page.evaluate((id) => {
    const el = Array.from(document.querySelectorAll('#sessions-list .tree-leaf')).find((x) => x.getAttribute('data-uid') === id);
    return el ? el.textContent : null;
  }, uid);
}

async function nodeText(page, nodeId) {
  return page.evaluate((id) => {
    const el = Array.from(document.querySelectorAll('#sessions-list [data-node-id]')).find((x) => x.getAttribute('data-node-id') === id);
    return el ? el.querySelector(':scope > .tree-head').textContent : null;
  }, nodeId);
}

// The list may be drawn again at any time (a refresh after a sync): each click waits for its
// control to be there and clicks it once, in the same step.
async function clickInLeaf(page, uid, action) {
  await page.waitForFunction(([id, act]) => {
    const el = Array.from(document.querySelectorAll('#sessions-list .tree-leaf')).find((x) => x.getAttribute('data-uid') === id);
    const button = el && el.querySelector(`button[data-action="${act}"]`);
    if (!button) return false;
    button.click();
    return true;
  }, [uid, action]);
}

async function clickInNode(page, nodeId, selector) {
  await page.waitForFunction(([id, sel]) => {
    const el = Array.from(document.querySelectorAll('#sessions-list [data-node-id]')).find((x) => x.getAttribute('data-node-id') === id);
    const control = el && el.querySelector(`:scope > .tree-head ${sel}`);
    if (!control) return false;
    control.click();
    return true;
  }, [nodeId, selector]);
}

async function toasts(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#toast-container .toast')).map((el) => el.textContent));
}

async function waitToast(page, textPart) {
  const found = await eventually(async () => (await toasts(page)).find((x) => x.includes(textPart)), { timeout: 5000 });
  assert.ok(found, `no toast with ${JSON.stringify(textPart)}; toasts: ${JSON.stringify(await toasts(page))}`);
  return found;
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shotsDir(), name), fullPage: false });
}

void leaf;
void leafByUid;

test('loading: the scan body, presets, refresh with edited dates, and a failed scan', async (t) => {
  if (skipped(t)) return;
  const { page, stub } = await openTab();
  const first = stub.calls('/api/local/sync/scan')[0];
  assert.deepEqual(Object.keys(first.body).sort(), ['days', 'end_date', 'start_date', 'tz_offset']);
  assert.equal(first.body.days, 7);
  assert.equal(first.body.start_date, '');
  assert.equal(first.body.end_date, '');
  assert.equal(first.body.tz_offset, await page.evaluate(() => new Date().getTimezoneOffset()));
  // The date inputs take the scan's range; the cloud list asks by days in "mine" scope.
  assert.equal(await page.inputValue('#sessions-start-date'), '2026-12-13');
  assert.equal(await page.inputValue('#sessions-end-date'), '2026-12-19');
  const list = stub.calls('/api/local/remote/sessions')[0];
  assert.deepEqual(list.query, { days: '7', tz_offset: String(first.body.tz_offset), mine_only: '1', limit: '200' });

  const scans = () => stub.calls('/api/local/sync/scan').length;
  let n = scans();
  const today = await page.evaluate(() => window.TraceLoomShell.getLocalTodayYMD());
  await page.click('#sessions-preset-group button[data-days="1"]');
  await eventually(() => scans() === n + 1);
  n = scans();
  assert.deepEqual(stub.last('/api/local/sync/scan').body, { days: 1, start_date: today, end_date: today, tz_offset: first.body.tz_offset });
  assert.equal(stub.last('/api/local/remote/sessions').query.start_date, today);
  await page.click('#sessions-preset-group button[data-days="90"]');
  await eventually(() => scans() === n + 1);
  n = scans();
  const ninety = stub.last('/api/local/sync/scan').body;
  assert.equal(ninety.days, 90);
  assert.equal(ninety.end_date, today);
  assert.equal(ninety.start_date, await page.evaluate((d) => window.TraceLoomShell.shiftLocalYMD(d, -89), today));
  assert.equal(await page.inputValue('#sessions-start-date'), ninety.start_date);
  assert.equal(await page.getAttribute('#sessions-preset-group button[data-days="90"]', 'aria-pressed'), 'true');

  await page.fill('#sessions-start-date', '2026-11-01');
  await page.click('#sessions-refresh-btn');
  await eventually(() => scans() === n + 1);
  n = scans();
  assert.deepEqual(stub.last('/api/local/sync/scan').body, { days: 90, start_date: '2026-11-01', end_date: today, tz_offset: first.body.tz_offset });
  assert.equal(await page.locator('#sessions-preset-group button.is-active').count(), 0);

  stub.scan = () => ({ status: 500, body: { error: 'disk <b>gone</b>' } });
  await page.click('#sessions-refresh-btn');
  await page.waitForSelector('#sessions-list .sess-error');
  assert.equal(await page.textContent('#sessions-list'), '加载会话失败：disk <b>gone</b>');
  await waitToast(page, '加载会话失败: disk <b>gone</b>');
  assert.equal(await page.isDisabled('#sessions-refresh-btn'), false);
  // A quiet load shows the failure in the list only.
  await page.evaluate(() => { document.getElementById('toast-container').textContent = ''; });
  stub.scan = () => ({ status: 500, body: { error: 'quiet failure' } });
  n = scans();
  await page.evaluate(() => window.TraceLoomShell.views.loadUnifiedSessions({ quiet: true }));
  await eventually(() => scans() === n + 1);
  await eventually(async () => (await page.textContent('#sessions-list')) === '加载会话失败：quiet failure');
  await page.waitForTimeout(300);
  assert.deepEqual(await toasts(page), []);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('the merged tree: statuses, pending counts, folding, worktree paths, filters and the team view', async (t) => {
  if (skipped(t)) return;
  const { page, stub } = await openTab({ projectRules: [{ path: '/home/lin/src/secret', decision: 'deny' }, { path: '/home', decision: 'allow' }] });
  // A local "unsynced" session of 10 turns with 4 events on the server is partial, 4 of 10.
  const partial = await leafText(page, 'claude-code:s-partial');
  assert.match(partial, /有更新/);
  assert.match(partial, /4\/10 轮/);
  // A local "partial" one stays partial with every event on the server.
  assert.match(await leafText(page, 'claude-code:s-local-partial'), /有更新/);
  assert.match(await leafText(page, 'claude-code:s-local-partial'), /6\/6 轮/);
  // Denied and unsynced: "Ignored" with its tip, and not pending; the folder rule shows on its project.
  const denied = await page.evaluate(() => {
    const el = Array.from(document.querySelectorAll('#sessions-list .tree-leaf')).find((x) => x.getAttribute('data-uid') === 'claude-code:s-deny');
    const badge = el.querySelector('.badge-danger');
    return { text: badge.textContent, tip: badge.getAttribute('title') };
  });
  assert.deepEqual(denied, { text: '已忽略', tip: '该会话已被忽略或受目录忽略规则保护，不会自动上传；仍可手动同步' });
  const secret = await nodeText(page, 'project:claude-code::github.com/acme/secret');
  assert.match(secret, /一律忽略/);
  assert.doesNotMatch(secret, /待同步/);
  // The broad parent /home matches only exactly: no folder badge on the app project.
  assert.doesNotMatch(await nodeText(page, 'project:claude-code::github.com/acme/app'), /允许自动同步/);
  // Agent: 2 pending of claude-code (the partial pair); the cloud-only session is synced.
  assert.match(await nodeText(page, 'agent:claude-code'), /3 个项目 · 5 个会话/);
  assert.match(await nodeText(page, 'agent:claude-code'), /2 待同步/);
  // The cloud-only session shows its events, relays and links, and a delete button.
  const cloud = await leafText(page, 'remote:cloud-only-1');
  assert.match(cloud, /9 事件/);
  assert.match(cloud, /已接力 2/);
  assert.match(cloud, /外链 1/);
  // Another member's session with a local id is merged in "mine" scope.
  assert.equal(await leafText(page, 'remote:shared-id'), null);
  assert.match(await leafText(page, 'codex:shared-id'), /已同步/);
  // The worktree session comes first, yet the project shows the plain folder.
  const wt = await nodeText(page, 'project:codex::github.com/acme/wt');
  assert.match(wt, /\/home\/lin\/src\/wt/);
  assert.doesNotMatch(wt, /worktrees/);
  assert.match(await nodeText(page, 'project:codex::__temp__'), /临时会话（未绑定目录）/);
  assert.match(await leafText(page, 'workbuddy:s-sub'), /含 2 个子代理/);

  // 12 sessions: 5 shown and the fold button, then all 12 and the collapse button.
  const big = 'project:cursor::github.com/acme/big';
  const leavesIn = (id) => page.evaluate((nid) => Array.from(document.querySelectorAll('#sessions-list [data-node-id]'))
    .find((x) => x.getAttribute('data-node-id') === nid).querySelectorAll('.tree-leaf').length, id);
  assert.equal(await leavesIn(big), 5);
  const foldText = () => page.evaluate((nid) => Array.from(document.querySelectorAll('#sessions-list [data-node-id]'))
    .find((x) => x.getAttribute('data-node-id') === nid).querySelector('.tree-fold-more').textContent, big);
  assert.equal(await foldText(), '展开其余 7 个会话（共 12 个）');
  await page.evaluate((nid) => Array.from(document.querySelectorAll('#sessions-list [data-node-id]'))
    .find((x) => x.getAttribute('data-node-id') === nid).querySelector('.tree-fold-more').click(), big);
  assert.equal(await leavesIn(big), 12);
  assert.equal(await foldText(), '收起其余 7 个会话');
  await shot(page, 'sessions-tree-zh.png');
  await page.locator('#sessions-list .tree-agent[data-node-kind="agent"]').last().screenshot({ path: path.join(shotsDir(), 'sessions-tree-fold-zh.png') }).catch(() => {});

  // Selection: a project checkbox takes all 12 (folded ones too); the agent box shows them.
  await clickInNode(page, big, 'input.tree-check');
  assert.equal(await page.textContent('#sessions-selected-count'), '已选 12 个会话');
  assert.equal(await page.textContent('#sessions-selected-hint'), '其中 12 个待同步');
  assert.equal(await page.textContent('#sessions-batch-sync-btn'), '同步到云端 (12)');
  await page.click('#sessions-clear-btn');
  assert.equal(await page.isVisible('#sessions-sticky-bar'), false);

  // Folding by header click, Collapse All and Expand All.
  await clickInNode(page, 'agent:codex', '.tree-caret');
  assert.equal(await nodeText(page, 'project:codex::github.com/acme/wt'), null);
  await page.click('#sessions-collapse-all-btn');
  assert.equal(await page.locator('#sessions-list .tree-leaf').count(), 0);
  await page.click('#sessions-expand-all-btn');
  assert.ok(await page.locator('#sessions-list .tree-leaf').count() > 10);

  // Filters apply in the page: no server call, and "Reset Filters" clears all four.
  const calls = stub.requests.length;
  await page.selectOption('#sessions-agent-filter', 'cursor');
  assert.equal(await page.locator('#sessions-list .tree-leaf').count(), 12);
  await page.selectOption('#sessions-status-filter', 'synced');
  await page.selectOption('#sessions-project-filter', 'big');
  await page.fill('#sessions-search-input', 'no such words');
  await page.waitForSelector('#sessions-reset-filters-btn');
  assert.match(await page.textContent('#sessions-list'), /当前筛选条件下没有匹配的会话记录。/);
  await page.click('#sessions-reset-filters-btn');
  assert.deepEqual(await page.evaluate(() => {
    const s = window.TraceLoomShell.state.sessions;
    return [s.agentFilter, s.projectFilter, s.statusFilter, s.query, document.getElementById('sessions-search-input').value,
      document.getElementById('sessions-agent-filter').value, document.getElementById('sessions-status-filter').value];
  }), ['', '', 'all', '', '', '', 'all']);
  await page.fill('#sessions-search-input', 'wang');
  await eventually(async () => (await page.locator('#sessions-list .tree-leaf').count()) === 0);
  await page.fill('#sessions-search-input', '');
  assert.equal(stub.requests.length, calls);

  // Team scope: the other member's session stands apart under its member; the list asks for all.
  await page.click('#sessions-scope-bar button[data-scope="team"]');
  await eventually(() => stub.last('/api/local/remote/sessions').query.mine_only === '0');
  assert.equal(stub.last('/api/local/remote/sessions').query.limit, '500');
  await page.waitForSelector('#sessions-list .tree-member');
  await eventually(() => page.evaluate(() => !window.TraceLoomShell.state.sessions.loading));
  const members = await page.evaluate(() => Array.from(document.querySelectorAll('#sessions-list .tree-member'))
    .map((el) => [el.getAttribute('data-member-key'), el.querySelector(':scope > .tree-head').textContent]));
  assert.equal(members[0][0], '__me__');
  assert.match(members[0][1], /Lin Tester/);
  assert.match(members[0][1], /我的/);
  assert.equal(members[1][0], 'e-2');
  assert.match(members[1][1], /Wang Peer/);
  assert.match(members[1][1], /Infra/);
  assert.match(await leafText(page, 'codex:shared-id'), /未同步/);
  // The other member's group is folded until opened.
  assert.equal(await leafText(page, 'remote:shared-id'), null);
  await clickInNode(page, 'member:e-2', '.tree-member-name');
  assert.match(await leafText(page, 'remote:shared-id'), /成员：Wang Peer/);
  await shot(page, 'sessions-team-zh.png');
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('not signed in: local sessions only with their own statuses, the hint, and sync stops', async (t) => {
  if (skipped(t)) return;
  const { page, stub } = await openTab({ signedIn: false });
  await eventually(() => page.isVisible('#sessions-server-hint'));
  assert.equal(stub.calls('/api/local/remote/sessions').length, 0);
  assert.equal(await page.textContent('#sessions-server-hint-text'),
    '未登录团队账号，当前仅展示本地会话；登录后可自动合并云端会话并发起接力。');
  assert.equal(await page.isVisible('#sessions-login-btn'), true);
  assert.equal(await leafText(page, 'remote:cloud-only-1'), null);
  assert.match(await leafText(page, 'claude-code:s-partial'), /未同步/);
  assert.match(await leafText(page, 'claude-code:s-partial'), /0\/10 轮/);
  assert.match(await leafText(page, 'claude-code:s-local-partial'), /3\/6 轮/);
  assert.match(await leafText(page, 'codex:shared-id'), /未同步/);
  await clickInLeaf(page, 'claude-code:s-partial', 'sync');
  await waitToast(page, '请先登录团队账号后再同步到云端');
  assert.equal(stub.calls('/api/local/sync/run').length, 0);
  // The sign-in button starts the browser sign-in of the shell.
  const logins = [];
  await page.route('**/api/local/auth/login/start', (route) => { logins.push(route.request().method()); return route.fulfill({ status: 200, body: '{}' }); });
  await eventually(() => page.isVisible('#onboarding-backdrop'), { timeout: 2000 });
  await page.evaluate(() => window.TraceLoomShell.closeOverlay('onboarding-backdrop'));
  await page.click('#sessions-login-btn');
  await eventually(() => logins.length === 1);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('sync: the run body, the toasts with their fallbacks, failures, and the button restored', async (t) => {
  if (skipped(t)) return;
  const { page, stub } = await openTab();
  const cases = [
    { reply: { status: 200, body: { enqueued_events: 3, flushed_events: 2, parsed_events: 9, flush_error: '' } }, toast: '已同步 1 个会话（入队 3 条，已上传 2 条）' },
    { reply: { status: 200, body: { parsed_events: 5 } }, toast: '已同步 1 个会话（入队 5 条，已上传 0 条）' },
    { reply: { status: 200, body: {} }, toast: '已同步 1 个会话（入队 0 条，已上传 0 条）' },
    { reply: { status: 200, body: { enqueued_events: 3, flush_error: 'server <i>down</i>' } }, toast: '同步失败: server <i>down</i>' },
    { reply: { status: 500, body: { error: 'boom' } }, toast: '同步失败: boom' },
    { reply: { status: 502, body: {} }, toast: '同步失败: 请求失败 (502)' }
  ];
  for (const c of cases) {
    let release;
    const gate = new Promise((r) => { release = r; });
    stub.run = async () => { await gate; return c.reply; };
    const n = stub.calls('/api/local/sync/run').length;
    await clickInLeaf(page, 'claude-code:s-partial', 'sync');
    await eventually(() => stub.calls('/api/local/sync/run').length === n + 1);
    const busy = await page.evaluate(() => {
      const el = Array.from(document.querySelectorAll('#sessions-list .tree-leaf')).find((x) => x.getAttribute('data-uid') === 'claude-code:s-partial');
      const b = el.querySelector('button[data-action="sync"]');
      return [b.textContent, b.disabled];
    });
    assert.deepEqual(busy, ['同步中...', true]);
    release();
    await waitToast(page, c.toast);
    assert.deepEqual(stub.last('/api/local/sync/run').body, { session_keys: ['claude-code:s-partial'], flush: true });
    await eventually(() => page.evaluate(() => !window.TraceLoomShell.state.sessions.loading));
    const restored = await eventually(() => page.evaluate(() => {
      const el = Array.from(document.querySelectorAll('#sessions-list .tree-leaf')).find((x) => x.getAttribute('data-uid') === 'claude-code:s-partial');
      const b = el.querySelector('button[data-action="sync"]');
      return b.textContent === '同步' && !b.disabled;
    }));
    assert.ok(restored, `the sync button is back after ${c.toast}`);
  }
  // The sticky bar syncs the selected local sessions that are not synced, by key.
  stub.run = () => ({ status: 200, body: { enqueued_events: 4, flushed_events: 4 } });
  await page.click('#sessions-select-pending-btn');
  const pending = await page.evaluate(() => window.TraceLoomShell.state.sessions.selectedUids.size);
  assert.ok(pending > 10);
  await page.evaluate(() => {
    const s = window.TraceLoomShell.state.sessions;
    s.selectedUids.clear();
    ['claude-code:s-partial', 'codex:s-plain', 'claude-code:s-synced', 'remote:cloud-only-1'].forEach((id) => s.selectedUids.add(id));
    window.TraceLoomShell.views.renderSessionsTab();
  });
  assert.equal(await page.textContent('#sessions-selected-count'), '已选 4 个会话');
  assert.equal(await page.textContent('#sessions-selected-hint'), '其中 2 个待同步');
  assert.equal(await page.textContent('#sessions-batch-delete-btn'), '删除云端 (2)');
  await page.click('#sessions-batch-sync-btn');
  await waitToast(page, '已同步 2 个会话（入队 4 条，已上传 4 条）');
  assert.deepEqual(stub.last('/api/local/sync/run').body, { session_keys: ['codex:s-plain', 'claude-code:s-partial'], flush: true });
  await eventually(async () => (await page.textContent('#sessions-batch-sync-btn')) === '同步到云端 (2)');
  assert.equal(await page.isDisabled('#sessions-batch-sync-btn'), false);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('relay: an all-synced project opens the dialog at once; one with local work syncs first', async (t) => {
  if (skipped(t)) return;
  const { page, stub } = await openTab();
  // Without the relay dialog no relay control is drawn.
  await page.evaluate(() => {
    const v = window.TraceLoomShell.views;
    delete v.openShareModal;
    v.renderSessionsTab();
  });
  assert.equal(await page.locator('#sessions-list button[data-action="relay-project"]').count(), 0);
  await page.evaluate(() => {
    const v = window.TraceLoomShell.views;
    window.__shares = [];
    v.openShareModal = (opts) => window.__shares.push(JSON.parse(JSON.stringify(opts)));
    v.buildRelayModalOptsFromSessions = (sessions, base) => ({ ...base, sessionIds: sessions.map((s) => s.session_id) });
    v.renderSessionsTab();
  });
  const runs = stub.calls('/api/local/sync/run').length;
  await clickInNode(page, 'project:claude-code::github.com/acme/cloud', 'button[data-action="relay-project"]');
  await eventually(() => page.evaluate(() => window.__shares.length === 1));
  assert.equal(stub.calls('/api/local/sync/run').length, runs);
  assert.deepEqual(await page.evaluate(() => window.__shares[0]), {
    shareScope: 'project', projectKey: 'github.com/acme/cloud', projectName: 'cloud', agentTypes: ['claude-code'],
    workspacePath: '/srv/cloud', title: 'cloud（Claude Code · 1 个会话）', sessionIds: ['cloud-only-1']
  });
  // "Relay Selected" is disabled until a session of the project is selected.
  const relaySel = () => page.evaluate(() => {
    const el = Array.from(document.querySelectorAll('#sessions-list [data-node-id]')).find((x) => x.getAttribute('data-node-id') === 'project:codex::github.com/acme/wt');
    const b = el.querySelector(':scope > .tree-head button[data-action="relay-selected"]');
    return [b.textContent, b.disabled];
  });
  assert.deepEqual(await relaySel(), ['接力勾选（0个会话）', true]);
  await page.evaluate(() => {
    const el = Array.from(document.querySelectorAll('#sessions-list .tree-leaf')).find((x) => x.getAttribute('data-uid') === 'codex:s-plain');
    el.querySelector('input.tree-check').click();
  });
  assert.deepEqual(await relaySel(), ['接力勾选（1个会话）', false]);
  let release;
  const gate = new Promise((r) => { release = r; });
  stub.run = async () => { await gate; return { status: 200, body: { enqueued_events: 3, flushed_events: 3 } }; };
  await clickInNode(page, 'project:codex::github.com/acme/wt', 'button[data-action="relay-selected"]');
  await waitToast(page, '正在自动同步到云端...');
  assert.equal(await page.evaluate(() => window.__shares.length), 1);
  release();
  await eventually(() => page.evaluate(() => window.__shares.length === 2));
  assert.deepEqual(stub.last('/api/local/sync/run').body, { session_keys: ['codex:s-plain'], flush: true });
  assert.deepEqual(await page.evaluate(() => window.__shares[1]), {
    shareScope: 'project', projectKey: 'github.com/acme/wt', projectName: 'wt', agentTypes: ['codex'],
    workspacePath: '/home/lin/src/wt', title: 'wt（Codex · 1 个会话）', sessionIds: ['s-plain']
  });
  // A failed auto-sync stops before the dialog.
  stub.run = () => ({ status: 200, body: { flush_error: 'offline' } });
  await clickInNode(page, 'project:codex::github.com/acme/wt', 'button[data-action="relay-project"]');
  await waitToast(page, '自动同步失败: offline');
  assert.equal(await page.evaluate(() => window.__shares.length), 2);
  // Not signed in: the relay with local work stops with its own message.
  await page.evaluate(() => { window.TraceLoomShell.state.status.connected = false; window.TraceLoomShell.state.status.auth_me = null; });
  const before = stub.calls('/api/local/sync/run').length;
  await clickInNode(page, 'project:codex::github.com/acme/wt', 'button[data-action="relay-project"]');
  await waitToast(page, '请先登录团队账号后再同步并发起接力');
  assert.equal(stub.calls('/api/local/sync/run').length, before);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('drawer: the redacted preview of a local session, the cloud detail, and failures', async (t) => {
  if (skipped(t)) return;
  const { page, stub } = await openTab({ customTerms: ['ACME', 'Phoenix'] });
  await clickInLeaf(page, 'claude-code:s-partial', 'details');
  await page.waitForSelector('#drawer-body .turn-card');
  assert.deepEqual(stub.last('/api/local/sync/preview').body, { session_key: 'claude-code:s-partial', custom_terms: ['ACME', 'Phoenix'] });
  assert.equal(await page.textContent('#drawer-kicker'), '会话详情');
  assert.equal(await page.textContent('#drawer-title'), 'Redacted Ten turns, four uploaded');
  const card = await page.textContent('#drawer-body .sess-detail-card');
  assert.match(card, /Claude Code/);
  assert.match(card, /有更新/);
  assert.match(card, /项目：app/);
  assert.match(card, /\/home\/lin\/src\/app/);
  assert.match(card, /共 5 条脱敏对话 · 150 tokens/);
  const cards = await page.evaluate(() => Array.from(document.querySelectorAll('#drawer-body .turn-card')).map((c) => ({
    head: c.querySelector('.turn-head').textContent,
    tools: (c.querySelector('.turn-head [title]') || {}).title || '',
    texts: Array.from(c.querySelectorAll('pre')).map((p) => p.textContent)
  })));
  // The placeholder summaries (a stock text, "Used tools:", the prompt's first line) are skipped.
  assert.equal(cards.length, 3);
  assert.match(cards[0].head, /^#1/);
  assert.match(cards[0].head, /1\.2K tokens/);
  assert.match(cards[0].head, /调用 3 个工具/);
  assert.equal(cards[0].tools, 'Read, Bash, Edit');
  assert.deepEqual(cards[0].texts, ['Fix the [REDACTED] login', 'Fixed it.']);
  assert.match(cards[1].head, /^#2/);
  assert.match(cards[1].head, /4\.56M tokens/);
  assert.deepEqual(cards[1].texts, ['Second question\nwith two lines']);
  assert.match(cards[2].head, /7\.89B tokens/);
  assert.match(cards[2].head, new RegExp('子代理 ' + XSS2.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.deepEqual(cards[2].texts, [XSS2, XSS]);
  const sub = await page.textContent('#drawer-body .sess-subagents');
  assert.match(sub, /子代理协作记录（共 2 个子代理）/);
  assert.match(sub, /Explorer/);
  assert.match(sub, /4 轮/);
  assert.match(sub, /2\.5K tokens/);
  assert.match(sub, /工具 2/);
  assert.match(sub, /Looked around/);
  assert.equal(await page.getAttribute('#drawer-body .subagent-card .badge[title]', 'title'), 'Grep, Read');
  // The footer: sync for a session not synced, delete for one with a cloud copy.
  assert.equal(await page.textContent('#sessions-drawer-sync-btn'), '仅同步');
  assert.equal(await page.textContent('#sessions-drawer-delete-btn'), '删除云端');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#drawer-body img, #drawer-body script').length), 0);
  await shot(page, 'sessions-drawer-zh.png');
  await page.click('#sessions-drawer-sync-btn');
  await waitToast(page, '已同步 1 个会话');
  await eventually(async () => !(await page.isVisible('#drawer-backdrop')));

  // A server-only session: the detail route, at most 8 files, a delete footer.
  await clickInLeaf(page, 'remote:cloud-only-1', 'details');
  await page.waitForSelector('#drawer-body .sess-files');
  assert.deepEqual(stub.last('/api/local/remote/sessions/detail').query, { session_id: 'cloud-only-1' });
  assert.equal(await page.textContent('#drawer-kicker'), '云端会话详情');
  const files = await page.evaluate(() => Array.from(document.querySelectorAll('#drawer-body .sess-files li')).map((li) => li.textContent));
  assert.deepEqual(files, ['src/file-1.go', 'src/file-2.go', 'plain/file-3.txt', 'src/file-4.go', 'src/file-5.go', 'src/file-6.go', 'src/file-7.go', 'src/file-8.go']);
  const body = await page.textContent('#drawer-body');
  assert.match(body, /9 事件/);
  assert.match(body, /项目：cloud/);
  assert.match(body, /成员：Lin Tester/);
  assert.match(body, /涉及文件：/);
  assert.match(body, /Cloud reply/);
  assert.match(body, /Helper/);
  assert.match(body, /1\.50M tokens/);
  assert.equal(await page.locator('#drawer-body .turn-card').count(), 1);
  assert.equal(await page.isVisible('#sessions-drawer-sync-btn'), false);
  assert.equal(await page.textContent('#sessions-drawer-delete-btn'), '删除云端');

  // Failures replace the body with their message.
  stub.preview = () => ({ status: 404, body: { error: 'session <b>gone</b>' } });
  await page.evaluate(() => window.TraceLoomShell.closeDrawer());
  await clickInLeaf(page, 'codex:s-plain', 'details');
  await eventually(async () => (await page.textContent('#drawer-body')) === '加载预览失败：session <b>gone</b>');
  stub.detail = () => ({ status: 502, body: { message: 'upstream' } });
  await page.evaluate(() => window.TraceLoomShell.closeDrawer());
  await clickInLeaf(page, 'remote:cloud-only-1', 'details');
  await eventually(async () => (await page.textContent('#drawer-body')) === '加载详情失败：upstream');
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('cloud delete from the tab: a server-only session\'s delete control, the dialog, the request and the reload', async (t) => {
  if (skipped(t)) return;
  const { page, stub } = await openTab();
  const scans = stub.calls('/api/local/sync/scan').length;
  await page.evaluate(() => window.TraceLoomShell.state.sessions.selectedUids.add('remote:cloud-only-1'));
  await clickInLeaf(page, 'remote:cloud-only-1', 'delete');
  await page.waitForSelector('#delete-modal-backdrop:not(.is-hidden)');
  assert.match(await page.textContent('#delete-modal-desc'), /cloud-only-1/);
  await page.click('#delete-modal-confirm-btn');
  await waitToast(page, '已删除 1 个云端会话');
  assert.deepEqual(stub.calls('/api/local/remote/sessions').filter((r) => r.method === 'DELETE').map((r) => r.query), [{ session_id: 'cloud-only-1' }]);
  await eventually(() => stub.calls('/api/local/sync/scan').length > scans);
  assert.equal(await page.evaluate(() => window.TraceLoomShell.state.sessions.selectedUids.has('remote:cloud-only-1')), false);
  // Several from the sticky bar go by the batch route.
  await page.evaluate(() => {
    const s = window.TraceLoomShell.state.sessions;
    ['claude-code:s-partial', 'remote:cloud-only-1', 'codex:s-plain'].forEach((id) => s.selectedUids.add(id));
    window.TraceLoomShell.views.renderSessionsTab();
  });
  await eventually(() => page.evaluate(() => !window.TraceLoomShell.state.sessions.loading));
  await page.evaluate(() => {
    const s = window.TraceLoomShell.state.sessions;
    ['claude-code:s-partial', 'remote:cloud-only-1', 'codex:s-plain'].forEach((id) => s.selectedUids.add(id));
    window.TraceLoomShell.views.renderSessionsTab();
  });
  assert.equal(await page.textContent('#sessions-batch-delete-btn'), '删除云端 (2)');
  await page.click('#sessions-batch-delete-btn');
  await page.click('#delete-modal-confirm-btn');
  await waitToast(page, '已删除 2 个云端会话');
  assert.deepEqual(stub.last('/api/local/remote/sessions/batch-delete').body, { session_ids: ['cloud-only-1', 's-partial'] });
  // The merged session leaves the selection with its cloud copy; the local-only one stays.
  assert.deepEqual(await page.evaluate(() => ['claude-code:s-partial', 'codex:s-plain'].map((id) => window.TraceLoomShell.state.sessions.selectedUids.has(id))), [false, true]);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

// The pure helpers of the tab, as tables run in the page.
test('pure helpers: merge, status and synced turns, project names, tree grouping, folder rules, work summaries', async (t) => {
  if (skipped(t)) return;
  const { page } = await openTab();
  const result = await page.evaluate(() => {
    const shell = window.TraceLoomShell;
    const v = shell.views;
    const S = shell.state.sessions;
    const out = {};
    const L = (id, extra = {}) => ({ session_key: 'codex:' + id, agent_type: 'codex', session_id: id, title: '', first_prompt: '', turn_count: 10,
      synced_turns: 0, sync_status: 'unsynced', project_key: '', project_name: '', workspace_path: '', last_activity_at: '2026-12-10T00:00:00Z',
      tokens: { total_tokens: 10 }, ...extra });
    const R = (id, extra = {}) => ({ session_id: id, agent_type: 'codex', total_events: 0, total_tokens: 0, last_activity_at: '2026-12-09T00:00:00Z', ...extra });
    const one = (l, r) => {
      const u = v.buildUnifiedSessionObject(l, r);
      return [u.uid, u.sync_status, u.synced_turns, u.turn_count];
    };
    // status and synced turns: [local, remote] → [uid, status, synced, turns]
    out.status = [
      one(L('a'), R('a', { total_events: 4 })),
      one(L('a', { sync_status: 'partial', synced_turns: 3 }), R('a', { total_events: 10 })),
      one(L('a'), R('a', { total_events: 10 })),
      one(L('a'), R('a', { total_events: 12 })),
      one(L('a', { sync_status: 'synced', synced_turns: 10 }), R('a')),
      one(L('a', { turn_count: 0 }), R('a', { total_events: 5 })),
      one(L('a', { synced_turns: 2 }), null),
      one(L('a', { sync_status: '' }), null),
      one(null, R('z', { total_events: 7 }))
    ];
    // other fields of a merged pair
    const both = v.buildUnifiedSessionObject(L('a', { title: '', first_prompt: 'first', tokens: { total_tokens: 50 }, last_activity_at: '2026-12-01' }),
      R('a', { title: 'cloud title', total_tokens: 70, last_activity_at: '2026-12-05', employee_name: 'Lin', active_share_count: 3 }));
    out.both = [both.title, both.total_tokens, both.tokens.total_tokens, both.last_activity_at, both.employee_name, both.active_share_count, both.is_mine];
    const cloudOnly = v.buildUnifiedSessionObject(null, R('q', { total_tokens: 70, is_mine: false, employee_id: 'x' }));
    out.cloudOnly = [cloudOnly.title, cloudOnly.tokens, cloudOnly.is_mine, cloudOnly.agent_type, cloudOnly.session_key];
    // project names: [local fields, remote fields] → [name, explicit]
    const pn = (l, r) => { const u = v.buildUnifiedSessionObject(l ? L('p', l) : null, r ? R('p', r) : null); return [u.project_name, u._hasExplicitProjectName]; };
    out.names = [
      pn({ project_name: ' app ' }, { project_name: 'other' }),
      pn({ project_name: 'CLI  Project' }, { project_name: 'cloud-name' }),
      pn({ project_name: 'cli project', project_key: 'github.com/acme/repo', workspace_path: 'C:\\work\\repo-win' }, null),
      pn({ project_key: 'github.com/acme/repo' }, null),
      pn({ project_key: 'general', project_name: 'cli project' }, null),
      pn({ project_key: 'general:abc' }, null)
    ];
    // labels
    out.labels = [
      shell.readableProjectLabel({ project_name: '临时会话' }, 'x'),
      shell.readableProjectLabel({ project_name: 'cli project', workspace_path: '/a/b/proj' }, 'x'),
      shell.readableProjectLabel({ project_key: 'general' }, 'Untitled'),
      shell.readableProjectLabel({ project_key: 'gitlab.com/g/sub/repo' }, 'x')
    ];
    // merge: scope, viewer ownership and order
    S.viewer = { employee_id: 'e-1', email: 'Me@Example.test', username: 'me', display_name: 'Me Person' };
    const remotes = [
      R('m1', { employee_id: 'e-2', last_activity_at: '2026-12-11' }),
      R('m1', { employee_id: 'e-1', last_activity_at: '2026-12-11' }),
      R('m2', { agent_type: 'cursor', employee_email: 'me@example.TEST' }),
      R('m3', { employee_id: 'ME' }),
      R('m4', { employee_name: 'Me Person' }),
      R('m5', { employee_id: 'e-9', employee_name: 'Me Person' })
    ];
    const locals = [L('m1'), L('m2'), L('m3'), L('m4'), L('m5')];
    const shape = (list) => list.map((u) => u.uid + (u.hasLocal && u.hasRemote ? '=' + u.employee_id : ''));
    out.mergeMine = shape(v.mergeLocalAndRemoteSessions(locals, remotes, 'mine'));
    out.mergeTeam = shape(v.mergeLocalAndRemoteSessions(locals, remotes, 'team'));
    out.order = v.mergeLocalAndRemoteSessions([L('o1', { last_activity_at: '2026-12-01' }), L('o2', { last_activity_at: '2026-12-03' })],
      [R('o3', { last_activity_at: '2026-12-02' })], 'mine').map((u) => u.session_id);
    S.viewer = null;

    // tree grouping, counters and order
    const U = (agent, id, extra = {}) => ({ uid: agent + ':' + id, agent_type: agent, session_id: id, project_key: '', project_name: '', workspace_path: '',
      sync_status: 'unsynced', policy_decision: 'ask', last_activity_at: '2026-12-10', tokens: { total_tokens: 1 }, _hasExplicitProjectName: true, ...extra });
    const tree = v.buildSessionTree([
      U('zeta', 'z1'),
      U('cursor', 'c1', { project_key: 'general', last_activity_at: '2026-12-12' }),
      U('cursor', 'c2', { project_key: 'general:x', last_activity_at: '2026-12-13' }),
      U('cursor', 'c3', { project_key: 'k1', project_name: '', workspace_path: '', last_activity_at: '2026-12-01', total_tokens: 9, tokens: null }),
      U('cursor', 'c4', { project_key: 'k1', project_name: 'Named', last_activity_at: '2026-12-02', sync_status: 'synced' }),
      U('cursor', 'c5', { project_key: 'general', workspace_path: '/w/tmp', last_activity_at: '2026-12-03', sync_status: 'unsynced', policy_decision: 'deny' }),
      U('claude-code', 'a1', { project_name: 'only-name', last_activity_at: '2026-12-04' }),
      U('claude-code', 'a2', { project_key: 'k2', workspace_path: 'D:\\Work\\.Codex\\Worktrees\\1\\k2', last_activity_at: '2026-12-09' }),
      U('claude-code', 'a3', { project_key: 'k2', workspace_path: 'D:\\Work\\k2-longer-name', last_activity_at: '2026-12-08' }),
      U('claude-code', 'a4', { project_key: 'k2', workspace_path: 'D:\\Work\\k2', last_activity_at: '2026-12-07', sync_status: 'partial' }),
      U('abc', 'b1')
    ], 'uid', true);
    out.tree = tree.map((g) => [g.agent, g.projectCount, g.sessionCount, g.pendingCount, g.tokens,
      g.projects.map((p) => [p.key, p.displayName, p.shownPath, p.sessions.map((s) => s.session_id).join(','), p.pendingCount])]);

    out.named = v.buildSessionTree([U('cursor', 'n1', { project_key: 'k9', workspace_path: '/w/k9', last_activity_at: '2026-12-02' })], { idField: 'uid', syncMode: true })
      .map((g) => [g.agentId, g.pendingCount, g.projects.map((p) => [p.projKey, p.projName, p.projPath, p.latestActivityAt])]);
    // folder rules with Windows and POSIX paths
    const rules = [
      { path: 'C:\\Users\\lin', decision: 'allow' },
      { path: 'c:/users/lin/src/app/', decision: 'deny' },
      { path: '\\\\server\\share', decision: 'allow' },
      { path: '\\\\server\\share\\team', decision: 'deny' },
      { path: '/home/lin', decision: 'allow' },
      { path: '/home/lin/src//web/', decision: 'deny' },
      { path: '/opt', decision: 'allow' },
      { path: '/', decision: 'deny' },
      { path: 'E:', decision: 'deny' },
      { path: '', project_key: 'github.com/acme/keyed', decision: 'allow' },
      { path: '', project_key: 'github.com/acme/keyed', decision: 'deny' },
      { path: '/srv/temp-only', decision: 'deny' }
    ];
    const rule = (ws, key) => v.resolveProjectPolicyDecision(ws, key || 'k', rules);
    out.rules = [
      rule('C:\\Users\\Lin\\src\\App\\sub'),
      rule('C:\\Users\\lin\\other'),
      rule('c:\\users\\lin'),
      rule('\\\\SERVER\\share\\team\\x'),
      rule('\\\\server\\share\\other'),
      rule('/home/lin/src/web/x'),
      rule('/home/lin/src/other'),
      rule('/home/lin'),
      rule('/opt/tools/x'),
      rule('/var/x'),
      rule('/'),
      rule('E:\\data'),
      rule('e:\\'),
      rule('', 'github.com/acme/keyed'),
      rule('/var/y', 'github.com/acme/keyed'),
      rule('/srv/temp-only/x', 'general'),
      rule('/srv/temp-only', 'general:1'),
      rule('/Home/lin/x')
    ];

    // work summaries both ways
    const ws = (lang, values) => { shell.I18N.setLanguage(lang); return values.map((x) => v.translateWorkSummary(x)); };
    out.zh = ws('zh-CN', ['Submitted prompt', 'Completed agent turn', 'Session ended', 'Used tools: Read, Bash', 'Used tools:Read', '提交提示词', 'other']);
    out.en = ws('en', ['提交提示词', '完成一轮交互', '会话结束', '调用工具: Read, Bash', '调用工具：Edit ', 'Submitted prompt', 'other']);
    shell.I18N.setLanguage('zh-CN');

    // turn cards: placeholders skipped, token sizes, empty text
    const cardTexts = (html) => { const d = document.createElement('div'); d.innerHTML = html; return Array.from(d.querySelectorAll('.turn-card')).map((c) => [c.querySelector('.turn-head').textContent,
      ...Array.from(c.querySelectorAll('pre')).map((x) => x.textContent)]); };
    out.cards = cardTexts(v.renderCleanTurnCards([
      { prompt: '', work_summary: 'Submitted prompt' },
      { prompt: 'p', work_summary: 'Session ended' },
      { prompt: '  ', work_summary: '  first line  ', response_summary: '' },
      { prompt: '\n first line \nmore', work_summary: 'first line' },
      { prompt: '', work_summary: 'Did a real thing', tokens: { input_tokens: 600, output_tokens: 400, cache_read_tokens: 150, cache_creation_tokens: 50 } },
      { prompt: 'q', total_tokens: 999 }
    ]));
    const empty = document.createElement('div');
    empty.innerHTML = v.renderCleanTurnCards([{ prompt: '', work_summary: 'Used tools: Read' }], 'Nothing here');
    out.emptyCards = empty.textContent;
    out.noSub = v.renderSubagentSummarySection([]);
    return out;
  });
  assert.deepEqual(result.status, [
    ['codex:a', 'partial', 4, 10],
    ['codex:a', 'partial', 10, 10],
    ['codex:a', 'synced', 10, 10],
    ['codex:a', 'synced', 10, 10],
    ['codex:a', 'synced', 10, 10],
    ['codex:a', 'synced', 5, 5],
    ['codex:a', 'unsynced', 2, 10],
    ['codex:a', 'unsynced', 0, 10],
    ['remote:z', 'synced', 7, 7]
  ]);
  assert.deepEqual(result.both, ['cloud title', 70, 50, '2026-12-05', 'Lin', 3, true]);
  assert.deepEqual(result.cloudOnly, ['q', { total_tokens: 70 }, false, 'codex', '']);
  assert.deepEqual(result.names, [
    ['app', true], ['cloud-name', true], ['repo-win', false], ['repo', false], ['cli project', false], ['', false]
  ]);
  assert.deepEqual(result.labels, ['临时会话', 'proj', 'Untitled', 'repo']);
  // "mine": each local takes the first server copy of its id (m2 across agents); "team": only the
  // viewer's copies match (by id, e-mail, user name, or name without an id), others stand apart.
  assert.deepEqual(result.mergeMine.slice().sort(), ['codex:m1=e-2', 'codex:m2=', 'codex:m3=ME', 'codex:m4=', 'codex:m5=e-9', 'remote:m1'].sort());
  assert.deepEqual(result.mergeTeam.slice().sort(), ['codex:m1=e-1', 'codex:m2=', 'codex:m3=ME', 'codex:m4=', 'codex:m5', 'remote:m1', 'remote:m5'].sort());
  assert.deepEqual(result.order, ['o2', 'o3', 'o1']);
  assert.deepEqual(result.tree, [
    ['claude-code', 2, 4, 4, 4, [
      ['k2', 'k2', 'D:\\Work\\k2', 'a2,a3,a4', 3],
      ['only-name', 'only-name', '', 'a1', 1]
    ]],
    ['cursor', 3, 5, 3, 13, [
      ['__temp__', '临时会话（未绑定目录）', '', 'c2,c1', 2],
      ['/w/tmp', 'tmp', '/w/tmp', 'c5', 0],
      ['k1', 'Named', 'k1', 'c4,c3', 1]
    ]],
    ['abc', 1, 1, 1, 1, [['unknown', '未命名项目', '', 'b1', 1]]],
    ['zeta', 1, 1, 1, 1, [['unknown', '未命名项目', '', 'z1', 1]]]
  ]);
  assert.deepEqual(result.named, [['cursor', 1, [['k9', 'k9', '/w/k9', '2026-12-02']]]]);
  assert.deepEqual(result.rules, [
    'deny', '', 'allow', 'deny', '', 'deny', '', 'allow', 'allow', '', 'deny', '', 'deny', 'allow', 'allow', '', 'deny', ''
  ]);
  assert.deepEqual(result.zh, ['提交提示词', '完成一轮交互', '会话结束', '调用工具: Read, Bash', 'Used tools:Read', '提交提示词', 'other']);
  assert.deepEqual(result.en, ['Submitted prompt', 'Completed agent turn', 'Session ended', 'Used tools: Read, Bash', 'Used tools: Edit', 'Submitted prompt', 'other']);
  // A stock or tool-list summary, or one equal to the prompt's first line, is no reply.
  assert.deepEqual(result.cards, [
    ['#1', 'p'],
    ['#2', 'first line'],
    ['#3', 'first line \nmore'],
    ['#4 1.2K tokens', 'Did a real thing'],
    ['#5 999 tokens', 'q']
  ]);
  assert.equal(result.emptyCards, 'Nothing here');
  assert.equal(result.noSub, '');
  await page.context().close();
});

test('values holding markup stay text and break no selection or folding; the tab in English', async (t) => {
  if (skipped(t)) return;
  const { page, stub } = await openTab();
  const tab = await page.evaluate(() => ({
    imgs: document.querySelectorAll('#tab-sessions img').length,
    scripts: document.querySelectorAll('#tab-sessions script').length,
    xss: window.__xss === undefined,
    onerror: document.querySelectorAll('#tab-sessions [onerror]').length
  }));
  assert.deepEqual(tab, { imgs: 0, scripts: 0, xss: true, onerror: 0 });
  const row = await leafText(page, 'antigravity:s-xss');
  assert.ok(row.includes(XSS), 'the title shows as text');
  assert.ok(row.includes(XSS2), 'the model shows as text');
  const nodeId = 'project:antigravity::' + ODD_KEY;
  const head = await nodeText(page, nodeId);
  assert.ok(head.includes(XSS), 'the project name shows as text');
  assert.ok(head.includes('/home/lin/' + XSS2), 'the path shows as text');
  // The project whose key holds quotes and brackets selects and folds like any other.
  await clickInNode(page, nodeId, 'input.tree-check');
  assert.deepEqual(await page.evaluate(() => Array.from(window.TraceLoomShell.state.sessions.selectedUids)), ['antigravity:s-xss']);
  await clickInNode(page, nodeId, '.tree-project-name');
  assert.equal(await page.evaluate(() => window.TraceLoomShell.state.sessions.collapsedNodes.has('project:antigravity::odd"]\'[key>')), true);
  assert.equal(await leafText(page, 'antigravity:s-xss'), null);
  await clickInNode(page, nodeId, '.tree-project-name');
  assert.ok(await leafText(page, 'antigravity:s-xss'));
  // The search finds the markup as plain words.
  await page.fill('#sessions-search-input', '<script>');
  await eventually(async () => (await page.locator('#sessions-list .tree-leaf').count()) === 1);
  await page.fill('#sessions-search-input', '');
  await eventually(async () => (await page.locator('#sessions-list .tree-leaf').count()) > 10);
  await page.click('#sessions-clear-btn');

  // English: the tab's texts follow the language at once.
  await page.evaluate(() => window.TraceLoomShell.I18N.setLanguage('en'));
  await eventually(async () => (await page.textContent('#sessions-preset-group button[data-days="1"]')) === 'Today');
  assert.equal(await page.getAttribute('#sessions-search-input', 'placeholder'), 'Search title, prompt, project, path, or member...');
  assert.match(await page.textContent('#sessions-list-summary'), /^23 sessions · 3 synced$/);
  assert.match(await page.textContent('#sessions-agent-filter option[value=""]'), /^All AI Tools \(23\)$/);
  assert.match(await nodeText(page, 'agent:claude-code'), /3 projects · 5 sessions/);
  assert.match(await nodeText(page, 'agent:claude-code'), /2 pending/);
  assert.match(await leafText(page, 'claude-code:s-partial'), /Updated.*4\/10 turns/s);
  assert.match(await leafText(page, 'claude-code:s-deny'), /Ignored/);
  assert.match(await leafText(page, 'remote:cloud-only-1'), /Relayed 2.*Links 1.*9 events/s);
  assert.match(await nodeText(page, 'project:codex::__temp__'), /Temp Session \(Unbound\)/);
  await shot(page, 'sessions-tree-en.png');
  await clickInLeaf(page, 'claude-code:s-partial', 'details');
  await page.waitForSelector('#drawer-body .turn-card');
  assert.equal(await page.textContent('#drawer-kicker'), 'Session Detail');
  const body = await page.textContent('#drawer-body');
  assert.match(body, /Project: app/);
  assert.match(body, /5 redacted turns · 150 tokens/);
  assert.match(body, /User Prompt/);
  assert.match(body, /Assistant Reply/);
  assert.match(body, /3 tools/);
  assert.match(body, /Subagent Activity \(2\)/);
  assert.equal(await page.textContent('#sessions-drawer-sync-btn'), 'Sync Only');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#drawer-body img, #drawer-body script').length), 0);
  await shot(page, 'sessions-drawer-en.png');
  await page.evaluate(() => window.TraceLoomShell.closeDrawer());
  await page.evaluate(() => { window.TraceLoomShell.state.status.connected = false; window.TraceLoomShell.state.status.auth_me = null; });
  await clickInLeaf(page, 'claude-code:s-partial', 'sync');
  await waitToast(page, 'Please sign in before syncing to cloud');
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  // The language choice is the program's own setting: put it back for the tests that follow.
  await page.evaluate(() => window.TraceLoomShell.I18N.setLanguage('zh-CN'));
  await eventually(async () => (await page.textContent('#sessions-preset-group button[data-days="1"]')) === '今天');
  void stub;
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

// The tab against the program's own routes: its scan finds a Claude Code session the real hook
// saw, and the drawer's preview of it comes from the program too.
test('against the built program: the scan and the preview of a real local session', async (t) => {
  if (skipped(t)) return;
  const cwd = app.project('real-app', 'git@github.com:acme/real-app.git');
  const hook = app.hook({ sessionId: 'real-session-1', prompt: 'Explain the <b>build</b>', cwd });
  assert.equal(hook.code, 0, hook.err);
  const page = await newPage(browser, { viewport: { width: 1280, height: 900 } });
  const seen = [];
  page.on('request', (req) => { if (req.url().includes('/api/local/sync/')) seen.push(new URL(req.url()).pathname); });
  await page.goto(app.page('tab=sessions'));
  await page.waitForSelector('#sessions-list .tree-leaf, #sessions-list .sess-empty:not(:empty)', { timeout: 20000 });
  await eventually(() => page.evaluate(() => window.TraceLoomShell.state.sessions.loaded && !window.TraceLoomShell.state.sessions.loading), { timeout: 20000 });
  const s = await page.evaluate(() => window.TraceLoomShell.state.sessions.merged.map((x) => [x.uid, x.hasLocal, x.project_name, x.title]));
  assert.ok(seen.includes('/api/local/sync/scan'));
  const real = s.find((x) => x[0] === 'claude-code:real-session-1');
  assert.ok(real, `the scan lists the hooked session: ${JSON.stringify(s)}`);
  assert.equal(real[1], true);
  assert.match(await leafText(page, 'claude-code:real-session-1'), /Explain the <b>build<\/b>/);
  await clickInLeaf(page, 'claude-code:real-session-1', 'details');
  await eventually(() => seen.includes('/api/local/sync/preview'));
  await page.waitForSelector('#drawer-body .turn-card, #drawer-body .sess-empty:not(:empty)');
  await eventually(async () => !/加载并执行实时脱敏预览中/.test(await page.textContent('#drawer-body')));
  assert.match(await page.textContent('#drawer-kicker'), /^(会话详情|Session Detail)$/);
  assert.match(await page.textContent('#drawer-body'), /Explain the <b>build<\/b>/);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});
