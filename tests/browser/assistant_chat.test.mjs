// The assistant tab's chat workbench on the built program: the fake agent tool stands in for
// Claude Code and Codex in the test's ~/.local/bin, a recording terminal program is first on
// PATH, and the reporting server signs in a department administrator with an MCP endpoint.
// One page load walks through the engine choice, a streamed and stopped answer, the Markdown
// of an answer, the install guide that resumes a send, the sign-in dialog, templates, deletion
// and the switch to English.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { closeAppWithBrowser, eventually, newPage, openAppWithBrowser, shotsDir } from './lib/harness.mjs';
import {
  claudeAnswer, fakeAgentMissing, installFakeAgent, line, recordLocalRequests, recordingTerminal, startAssistantReportingServer,
  writeAssistantSettings
} from './lib/assistant_fixture.mjs';

let reporting;
let terminal;
let app;
let browser;
let unavailable = '';

before(async () => {
  unavailable = fakeAgentMissing();
  if (unavailable) return;
  terminal = recordingTerminal();
  ({ reporting, app, browser, unavailable } = await openAppWithBrowser({
    reporting: await startAssistantReportingServer(), env: { PATH: terminal.path } }));
});

after(async () => {
  await closeAppWithBrowser({ reporting, app, browser });
  if (terminal) terminal.remove();
});

const lastAssistant = '#asst-chat-messages .asst-msg-assistant:last-of-type';

async function toastSeen(page, needle) {
  return eventually(() => page.evaluate((n) =>
    Array.from(document.querySelectorAll('#toast-container .toast')).some((el) => el.textContent.includes(n)), needle));
}

async function reloadStatusByTabSwitch(page) {
  const loaded = page.waitForResponse((r) => r.url().includes('/api/local/assistant/status'));
  await page.click('.nav-item[data-tab="overview"]');
  await page.click('.nav-item[data-tab="assistant"]');
  await loaded;
  await page.waitForTimeout(100);
}

test('chat workbench: engine choice, streaming, Markdown, install guide, sign-in, templates, deletion, English', async (t) => {
  if (unavailable) return t.skip(unavailable);
  // A stored default that is not installed; Claude Code available without hooks, Codex with.
  writeAssistantSettings(app.dataHome, { default_engine: 'antigravity', default_permission: 'read-only' });
  const claude = installFakeAgent(app.userHome, 'claude', { stdout: claudeAnswer('unused') });
  installFakeAgent(app.userHome, 'codex', {});
  const hooks = await app.api('POST', '/api/local/hooks/install', { targets: ['codex'] });
  assert.equal(hooks.status, 200);

  const page = await newPage(browser);
  const requests = recordLocalRequests(page);
  await page.goto(app.page('', 'assistant'));
  const select = page.locator('#asst-engine-select');
  await eventually(async () => (await select.inputValue()) === 'codex');
  assert.equal(await select.inputValue(), 'codex', 'the first available engine with hooks wins over an uninstalled default');
  assert.match(await page.textContent('#asst-mcp-badge'), /MCP 已连通 \(3 工具\)/);
  assert.equal(await page.getAttribute('#asst-scope-badge', 'class'), 'badge badge-info');
  assert.ok(!requests.some((r) => r.method === 'PUT'), 'adopting the preferred engine saves nothing');
  await page.click('#asst-mcp-sync-btn');
  await toastSeen(page, 'MCP 连通成功，共 3 个可用工具');
  assert.ok(requests.some((r) => r.method === 'POST' && r.path === '/api/local/assistant/mcp/sync'));
  assert.equal(await page.isDisabled('#asst-mcp-sync-btn'), false);

  // A pick is saved and survives status loads, even while its engine is gone.
  await select.selectOption('claude-code');
  await eventually(() => requests.some((r) => r.method === 'PUT' && r.body && r.body.default_engine === 'claude-code'));
  claude.remove();
  await reloadStatusByTabSwitch(page);
  assert.equal(await select.inputValue(), 'claude-code');
  assert.ok(await page.isVisible('#asst-engine-hint-banner'));
  assert.match(await page.textContent('#asst-engine-hint-banner'), /Claude Code.*claude/);
  claude.reinstall();
  await reloadStatusByTabSwitch(page);
  assert.ok(!(await page.isVisible('#asst-engine-hint-banner')));
  assert.equal(await select.inputValue(), 'claude-code');

  // A streamed answer: text and two calls of one tool, the first of which ends; then Stop. The
  // stream starts after a pause, as events for a message the page does not hold yet are dropped.
  claude.setScenario({
    stdout: [
      line({ type: 'system', subtype: 'init', session_id: 's-stream' }),
      line({ type: 'assistant', message: { content: [{ type: 'tool_use', name: 'get_team_overview' }, { type: 'tool_use', name: 'get_team_overview' }] } }, 800),
      line({ type: 'assistant', message: { content: [{ type: 'text', text: 'Working on it' }] } }, 100),
      line({ type: 'user', message: { content: [{ type: 'tool_result', name: 'get_team_overview' }] } }, 100)
    ],
    hang: true
  });
  await page.fill('#asst-chat-input', 'Show <b>me</b> the data');
  await page.press('#asst-chat-input', 'Enter');
  await page.waitForSelector(lastAssistant + ' .asst-tool-chip');
  await eventually(async () => (await page.locator(lastAssistant + ' .asst-tool-chip').evaluateAll((els) =>
    els.map((e) => e.getAttribute('data-tool-status')).join(','))) === 'done,running');
  assert.deepEqual(await page.locator(lastAssistant + ' .asst-tool-chip').evaluateAll((els) => els.map((e) => e.getAttribute('data-tool-status'))),
    ['done', 'running'], 'a "done" event ends the earliest running call of that name');
  assert.match(await page.textContent(lastAssistant + ' .asst-msg-bubble'), /Working on it/);
  assert.match(await page.textContent(lastAssistant + ' .asst-msg-label'), /生成中\.\.\./);
  assert.equal(await page.inputValue('#asst-chat-input'), '', 'a prompt from the input clears it');
  const user = page.locator('#asst-chat-messages .asst-msg-user').last();
  assert.equal(await user.locator('.asst-msg-text').textContent(), 'Show <b>me</b> the data');
  assert.equal(await user.locator('b').count(), 0, 'HTML of a prompt shows as text');
  assert.ok(await page.isVisible('#asst-abort-btn'));
  assert.ok(!(await page.isVisible('#asst-send-btn')));
  await page.click('#asst-abort-btn');
  await eventually(async () => /已停止/.test(await page.textContent(lastAssistant + ' .asst-msg-label')));
  assert.match(await page.textContent(lastAssistant + ' .asst-msg-label'), /已停止/);
  await page.waitForSelector('#asst-send-btn', { state: 'visible' });

  // Markdown of an answer: HTML stays text, a link of another scheme stays text, a "|" line
  // without a separator below it is a paragraph, a real table and a link are drawn.
  const answer = 'Result <img src=x onerror="window.__pwned=1"> end\n\n' +
    '[bad](javascript:alert(1)) and [good](https://example.com/docs)\n\n' +
    '| just a pipe line\nnext line\n\n' +
    '| Name | Count |\n| --- | ---: |\n| relays | 3 |\n\n' +
    '## Summary\n\n- **one**\n- `two`\n\n```js\nconst x = 1;\n```';
  claude.setScenario({ stdout: claudeAnswer(answer, { delayMs: 50 }) });
  await page.fill('#asst-chat-input', 'Summarise my relays');
  await page.click('#asst-send-btn');
  await eventually(async () => (await page.locator(lastAssistant).getAttribute('data-msg-status')) === 'done');
  const md = page.locator(lastAssistant + ' .asst-msg-md');
  assert.equal(await md.locator('img').count(), 0);
  assert.match(await md.textContent(), /Result <img src=x onerror="window.__pwned=1"> end/);
  assert.equal(await md.locator('a').count(), 1);
  assert.equal(await md.locator('a').getAttribute('href'), 'https://example.com/docs');
  assert.equal(await md.locator('a').getAttribute('target'), '_blank');
  assert.match(await md.locator('a').getAttribute('rel'), /noreferrer/);
  assert.match(await md.textContent(), /\[bad\]\(javascript:alert\(1\)\)/);
  assert.equal(await md.locator('p', { hasText: '| just a pipe line' }).count(), 1);
  assert.deepEqual(await md.locator('table th').allTextContents(), ['Name', 'Count']);
  assert.deepEqual(await md.locator('table td').allTextContents(), ['relays', '3']);
  assert.equal(await md.locator('h2').textContent(), 'Summary');
  assert.equal(await md.locator('li strong').textContent(), 'one');
  assert.equal(await md.locator('pre[data-lang="js"] code').textContent(), 'const x = 1;');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.evaluate(() => { document.getElementById('toast-container').textContent = ''; });
  await page.screenshot({ path: path.join(shotsDir(), 'assistant-chat-zh.png') });

  // The engine went away behind the page's back: the server's "engine_not_installed" opens the
  // install guide with the prompt kept; a re-check after the tool is back sends it by itself
  // and saves no default engine.
  claude.remove();
  const putsBefore = requests.filter((r) => r.method === 'PUT').length;
  const sendsBefore = requests.filter((r) => r.path === '/api/local/assistant/chat/send').length;
  await page.fill('#asst-chat-input', 'Resume me later');
  await page.press('#asst-chat-input', 'Enter');
  await page.waitForSelector('#engine-install-modal-backdrop:not(.is-hidden)');
  assert.match(await page.textContent('#engine-install-modal-title'), /Claude Code/);
  assert.match(await page.textContent('#engine-install-modal-subtitle'), /提问已保留/);
  assert.equal(await page.inputValue('#asst-chat-input'), 'Resume me later');
  assert.equal(await page.getAttribute('#engine-install-modal-backdrop', 'aria-hidden'), 'false');
  await page.click('#engine-install-recheck-btn');
  await page.waitForSelector('#engine-install-recheck-hint:not(.is-hidden)');
  assert.match(await page.textContent('#engine-install-recheck-hint'), /仍未检测到 claude/);
  claude.reinstall();
  claude.setScenario({ stdout: claudeAnswer('Resumed answer') });
  await page.click('#engine-install-recheck-btn');
  await page.waitForSelector('#engine-install-modal-backdrop.is-hidden', { state: 'attached' });
  await eventually(async () => /Resumed answer/.test(await page.textContent(lastAssistant + ' .asst-msg-bubble')));
  assert.match(await page.textContent(lastAssistant + ' .asst-msg-bubble'), /Resumed answer/);
  const sends = requests.filter((r) => r.path === '/api/local/assistant/chat/send').slice(sendsBefore);
  assert.deepEqual(sends.map((r) => r.body.prompt), ['Resume me later', 'Resume me later']);
  assert.equal(requests.filter((r) => r.method === 'PUT').length, putsBefore, 'a re-check saves no default engine');
  await toastSeen(page, '已检测到 Claude Code');

  // An answer asking to sign in opens the sign-in dialog; its terminal button posts
  // engine/login and the recording terminal is started with the script.
  claude.setScenario({ stdout: [line({ type: 'result', result: 'Please run /login to continue' })] });
  await page.fill('#asst-chat-input', 'Who am I?');
  await page.press('#asst-chat-input', 'Enter');
  await page.waitForSelector('#engine-login-modal-backdrop:not(.is-hidden)');
  assert.match(await page.textContent('#engine-login-modal-title'), /Claude Code/);
  assert.match(await page.textContent('#engine-login-error-box'), /Please run \/login/);
  assert.ok(await page.isVisible('#engine-login-retry-btn'), 'the prompt is kept to retry');
  assert.match(await page.textContent('#engine-login-cmd-code'), /claude auth login/);
  assert.equal(await page.locator(lastAssistant + ' .asst-signin-card').count(), 1);
  await page.click('#engine-login-open-terminal-btn');
  await page.waitForSelector('#engine-login-terminal-hint:not(.is-hidden)');
  assert.match(await page.textContent('#engine-login-terminal-hint'), /x-terminal-emulator/);
  assert.ok(requests.some((r) => r.method === 'POST' && r.path === '/api/local/assistant/engine/login' && r.body.engine === 'claude-code'));
  const launched = await eventually(() => terminal.calls().length > 0 && terminal.calls());
  assert.match(launched[0], /^-e .*login-claude-code-\d+\.sh$/);
  await page.click('#engine-login-cancel-btn');
  assert.ok(await page.isHidden('#engine-login-modal-backdrop'));

  // Templates: the name is prefilled from a 30-character prompt, cut to 16; the new entry goes
  // without an id; a failed save still closes the dialog.
  const prompt = 'Summarize  my  team progress.!';
  assert.equal(prompt.length, 30);
  await page.click('#asst-new-chat-btn');
  await page.fill('#asst-chat-input', prompt);
  await page.click('#asst-save-template-btn');
  await page.waitForSelector('#template-save-modal-backdrop:not(.is-hidden)');
  const name = await page.inputValue('#tpl-save-name-input');
  assert.equal(name, 'Summarize my tea');
  assert.equal(name.length, 16);
  assert.equal(await page.inputValue('#tpl-save-prompt-input'), prompt);
  await page.click('#tpl-save-confirm-btn');
  await page.waitForSelector('#template-save-modal-backdrop.is-hidden', { state: 'attached' });
  await toastSeen(page, '已保存常用提示词');
  const saved = requests.filter((r) => r.method === 'PUT').pop();
  assert.deepEqual(saved.body.custom_templates, [{ name: 'Summarize my tea', description: '', prompt }]);
  const card = page.locator('.asst-template-card', { hasText: 'Summarize my tea' });
  await card.waitFor();
  await page.route('**/api/local/assistant/config', (route) => route.fulfill({ status: 500, json: { error: 'disk full' } }), { times: 1 });
  await page.click('#asst-save-template-btn');
  await page.fill('#tpl-save-name-input', 'Second');
  await page.click('#tpl-save-confirm-btn');
  await page.waitForSelector('#template-save-modal-backdrop.is-hidden', { state: 'attached' });
  await toastSeen(page, '保存配置失败: disk full');

  // Deleting a template and a chat asks first.
  await card.locator('[data-tpl-del]').click();
  await page.waitForSelector('#confirm-modal-backdrop:not(.is-hidden)');
  assert.equal(await page.textContent('#confirm-modal-title'), '确认删除常用提示词');
  assert.match(await page.textContent('#confirm-modal-desc'), /Summarize my tea/);
  await page.click('#confirm-modal-ok-btn');
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(requests.filter((r) => r.method === 'PUT').pop().body.custom_templates, []);

  // A template card sends its prompt at once, into a new chat.
  claude.setScenario({ stdout: claudeAnswer('Template answer') });
  const builtin = page.locator('.asst-template-card').first();
  const builtinPrompt = await page.evaluate(() => window.TraceLoomShell.state.assistant.templates[0].prompt);
  await builtin.click();
  await eventually(async () => (await page.locator(lastAssistant).getAttribute('data-msg-status')) === 'done');
  assert.equal(requests.filter((r) => r.path === '/api/local/assistant/chat/send').pop().body.prompt, builtinPrompt.trim());
  const items = page.locator('#asst-chat-list .asst-chat-item');
  await eventually(async () => (await items.count()) === 2);
  const chatCount = await items.count();
  assert.equal(chatCount, 2);
  await items.first().locator('[data-chat-del]').click();
  await page.waitForSelector('#confirm-modal-backdrop:not(.is-hidden)');
  assert.equal(await page.textContent('#confirm-modal-title'), '确认删除对话');
  assert.equal(await page.textContent('#confirm-modal-ok-btn'), '确认删除');
  await page.click('#confirm-modal-ok-btn');
  await eventually(async () => (await items.count()) === chatCount - 1);
  assert.equal(await items.count(), chatCount - 1);
  await toastSeen(page, '对话已删除');

  // With the open chat gone, the remaining one opens by itself.
  await eventually(async () => /Who am I\?/.test(await page.textContent('#asst-chat-messages')));

  // English redraws every text of the tab.
  await page.evaluate(() => window.TraceLoomI18n.setLanguage('en'));
  await eventually(async () => (await page.textContent('[data-asst-subtab="chat"]')) === 'Chat Workbench');
  assert.equal(await page.textContent('[data-asst-subtab="reports"]'), 'Scheduled Reports');
  assert.equal(await page.textContent('#asst-send-btn'), 'Send');
  assert.equal(await page.textContent('#asst-new-chat-btn'), '+ New Chat');
  assert.equal(await page.getAttribute('#asst-chat-input', 'placeholder').then((p) => p.startsWith('Ask a question')), true);
  assert.match(await page.textContent('#asst-mcp-badge'), /MCP Connected \(3 tools\)/);
  // The scope label is the server's, in the language of the status reload that follows.
  await eventually(async () => /Sub-departments Only/.test(await page.textContent('#asst-scope-badge')));
  assert.match(await page.textContent('#asst-scope-badge'), /Acme · QA & Sub-departments Only/);
  assert.match(await select.locator('option[value="codex"]').textContent(), /✓ Connected/);
  assert.match(await page.textContent('#asst-active-chat-meta'), /Read-only \+ MCP/);
  assert.match(await page.textContent('#asst-chat-list'), /msg\(s\)/);
  const labels = await page.locator('#asst-chat-messages .asst-msg-label').allTextContents();
  assert.ok(labels.some((l) => l === 'Me'));
  assert.ok(labels.some((l) => l.startsWith('Assistant (claude-code)')));
  assert.match(await page.textContent('#asst-chat-messages'), /Sign in to local Claude Code/);
  await page.evaluate(() => { document.getElementById('toast-container').textContent = ''; });
  await page.screenshot({ path: path.join(shotsDir(), 'assistant-chat-en.png') });
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

// The page's own helpers as tables, and the install guide's and sign-in dialog's choices for a
// pending report, against answers the test gives (page.route) so each request can be read.
test('assistant helpers and the engine dialogs for a pending report', async (t) => {
  if (unavailable) return t.skip(unavailable);
  // The program's language is Chinese again, whatever an earlier test chose.
  assert.equal((await app.api('POST', '/api/local/language', { language: 'zh-CN' })).status, 200);
  const engines = [
    { id: 'claude-code', name: 'Claude Code', command: 'claude', available: false, hook_installed: true, install_cmd: 'npm install -g @anthropic-ai/claude-code', install_url: 'javascript:alert(1)' },
    { id: 'codex', name: 'Codex', command: 'codex', available: true, hook_installed: false, login_cmd: 'codex login' },
    { id: 'cursor', name: 'Cursor', command: 'cursor-agent', available: true, hook_installed: true }
  ];
  const status = {
    engines,
    mcp: { configured: true, endpoint: 'http://127.0.0.1:9/mcp', connected: false, tool_count: 0, error: 'MCP HTTP 502: bad gateway' },
    role_context: { role: 'employee', is_admin: false, scope_label: '个人可见' },
    config: { default_engine: 'claude-code', default_permission: 'full',
      daily_report: { enabled: false, time: '18:00', workdays_only: true, weekday: 0, engine: 'claude-code' },
      weekly_report: { enabled: false, time: '17:30', weekday: 5 } },
    templates: [],
    default_daily_prompt: 'daily default',
    default_weekly_prompt: 'weekly default'
  };
  const page = await newPage(browser);
  const calls = [];
  await page.route('**/api/local/assistant/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    let body = null;
    try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch (e) { body = null; }
    calls.push({ method: req.method(), path: url.pathname, body });
    if (url.pathname === '/api/local/assistant/status') return route.fulfill({ json: status });
    if (url.pathname === '/api/local/assistant/engine/login') {
      return route.fulfill({ status: 400, json: { error: 'Local Codex CLI tool is not installed', code: 'engine_not_installed', engine: { ...engines[1], available: false } } });
    }
    if (url.pathname === '/api/local/assistant/reports/generate') return route.fulfill({ json: { ok: true, report: { id: 'rep_1' } } });
    if (url.pathname === '/api/local/assistant/config') return route.fulfill({ json: { ok: true, config: body } });
    if (url.pathname === '/api/local/assistant/chats') return route.fulfill({ json: { chats: [] } });
    if (url.pathname === '/api/local/assistant/reports') return route.fulfill({ json: { reports: [] } });
    return route.fulfill({ json: { ok: true } });
  });
  await page.goto(app.page('tab=assistant&subtab=reports'));
  await eventually(async () => (await page.inputValue('#asst-engine-select')) === 'cursor');
  assert.equal(await page.inputValue('#asst-engine-select'), 'cursor', 'an unavailable default gives way to the first available hooked engine');
  assert.equal(await page.textContent('#asst-mcp-badge'), 'MCP 连接异常');
  assert.equal(await page.getAttribute('#asst-mcp-badge', 'title'), 'MCP HTTP 502: bad gateway');
  assert.equal(await page.getAttribute('#asst-scope-badge', 'class'), 'badge badge-muted');
  assert.match(await page.textContent('#asst-report-scope-banner'), /个人汇报模式/);
  assert.equal(await page.getAttribute('[data-asst-perm="full"]', 'class'), 'seg-btn is-active');

  const results = await page.evaluate(() => {
    const v = window.TraceLoomShell.views;
    const auth = ['Error: INVALID API KEY provided', '请先登录后再继续使用', 'You logged in successfully', '', '   ', 'Please Run /Login'];
    const E = (id, available, hooked) => ({ id, available, hook_installed: hooked });
    const picks = [
      [[E('a', true, false), E('b', true, true)], 'a'],
      [[E('a', false, true), E('b', true, false), E('c', true, true)], 'a'],
      [[E('a', false, true), E('b', true, false)], ''],
      [[E('a', false, false), E('b', false, false)], ' b '],
      [[E('a', false, false), E('b', false, false)], 'zzz'],
      [[], 'a']
    ];
    const md = (s) => v.renderMarkdown(s);
    return {
      auth: auth.map((s) => v.looksLikeEngineAuthError(s)),
      picks: picks.map(([list, want]) => v.pickPreferredAssistantEngine(list, want)),
      scope: ['', '个人可见', 'Acme · 仅QA及下级部门'].map((s) => v.translateScopeLabel(s)),
      md: {
        blank: md('  \r\n '),
        quote: md('> one\r\n> two'),
        numbered: md('1. a\n2. b'),
        hr: md('***'),
        h5: md('##### five'),
        inline: md('use `a **b**` and *em* [x](http://h/p?q=1&r=2)'),
        paraThenHeading: md('line one\nline two\n# Head'),
        tableInPara: md('text\n| a | b |\n|---|---|')
      }
    };
  });
  assert.deepEqual(results.auth, [true, true, false, false, false, true]);
  assert.deepEqual(results.picks, ['a', 'c', 'b', 'b', 'a', '']);
  assert.deepEqual(results.scope, ['未登录', '个人可见', 'Acme · 仅QA及下级部门']);
  assert.equal(results.md.blank, '');
  assert.equal(results.md.quote, '<blockquote>one<br>two</blockquote>');
  assert.equal(results.md.numbered, '<ol><li>a</li><li>b</li></ol>');
  assert.equal(results.md.hr, '<hr>');
  assert.equal(results.md.h5, '<p>##### five</p>');
  assert.equal(results.md.inline, '<p>use <code>a **b**</code> and <em>em</em> <a href="http://h/p?q=1&amp;r=2" target="_blank" rel="noopener noreferrer">x</a></p>');
  assert.equal(results.md.paraThenHeading, '<p>line one<br>line two</p>\n<h1>Head</h1>');
  assert.equal(results.md.tableInPara, '<p>text<br>| a | b |<br>|---|---|</p>');

  // A pending daily report whose select names an engine: switching changes that select, saves
  // the preference and resumes the report with the new engine.
  await page.evaluate(() => window.TraceLoomShell.views.openEngineInstallModal('claude-code', { action: 'report', reportKind: 'daily' }));
  await page.waitForSelector('#engine-install-modal-backdrop:not(.is-hidden)');
  assert.match(await page.textContent('#engine-install-modal-subtitle'), /自动继续生成日\/周报/);
  assert.equal(await page.textContent('#engine-install-cmd-code'), 'npm install -g @anthropic-ai/claude-code');
  assert.ok(await page.isHidden('#engine-install-doc-link'), 'a documentation address that is not http(s) gives no link');
  assert.deepEqual(await page.locator('#engine-install-switch-list button').allTextContents(),
    ['改用 Codex (codex) 并生成报告', '改用 Cursor (cursor-agent) 并生成报告']);
  await page.screenshot({ path: path.join(shotsDir(), 'assistant-install-guide-zh.png') });
  await page.click('#engine-install-switch-list button >> nth=0');
  assert.ok(await page.isHidden('#engine-install-modal-backdrop'));
  assert.equal(await page.inputValue('#asst-daily-engine'), 'codex');
  assert.equal(await page.inputValue('#asst-engine-select'), 'codex');
  await eventually(() => calls.some((c) => c.path.endsWith('/reports/generate')));
  assert.deepEqual(calls.find((c) => c.path.endsWith('/reports/generate')).body, { kind: 'daily', engine: 'codex', prompt: '' });
  assert.ok(calls.some((c) => c.method === 'PUT' && c.body.default_engine === 'codex' && c.body.default_permission === 'full'));

  // A weekly select on the follow-default option stays so.
  await page.evaluate(() => window.TraceLoomShell.views.openEngineInstallModal('claude-code', { action: 'report', reportKind: 'weekly' }));
  await page.click('#engine-install-switch-list button >> text=Cursor');
  assert.equal(await page.inputValue('#asst-weekly-engine'), '');
  await eventually(() => calls.filter((c) => c.path.endsWith('/reports/generate')).length === 2);
  assert.deepEqual(calls.filter((c) => c.path.endsWith('/reports/generate'))[1].body, { kind: 'weekly', engine: 'cursor', prompt: '' });

  // The sign-in dialog for an engine that is not available is the install guide, with the
  // pending action; a terminal start answered "engine_not_installed" does the same.
  await page.evaluate(() => window.TraceLoomShell.views.openEngineLoginModal('claude-code', { pendingAction: { action: 'chat', prompt: 'kept' } }));
  await page.waitForSelector('#engine-install-modal-backdrop:not(.is-hidden)');
  assert.ok(await page.isHidden('#engine-login-modal-backdrop'));
  assert.match(await page.textContent('#engine-install-modal-subtitle'), /提问已保留/);
  await page.click('#engine-install-cancel-btn');
  await page.evaluate(() => window.TraceLoomShell.views.openEngineLoginModal('codex', { errorDetail: ' expired ', pendingAction: { action: 'report', reportKind: 'weekly' } }));
  await page.waitForSelector('#engine-login-modal-backdrop:not(.is-hidden)');
  assert.equal(await page.textContent('#engine-login-error-box'), '引擎返回提示：expired');
  assert.deepEqual(await page.locator('#engine-login-switch-list button').allTextContents(), ['改用 Cursor (cursor-agent) 并生成报告']);
  await page.screenshot({ path: path.join(shotsDir(), 'assistant-sign-in-zh.png') });
  await page.click('#engine-login-open-terminal-btn');
  await page.waitForSelector('#engine-install-modal-backdrop:not(.is-hidden)');
  assert.ok(await page.isHidden('#engine-login-modal-backdrop'));
  assert.match(await page.textContent('#engine-install-modal-title'), /Codex/);
  assert.match(await page.textContent('#engine-install-modal-subtitle'), /自动继续生成日\/周报/, 'the pending report is kept');
  await page.keyboard.press('Escape');
  assert.ok(await page.isHidden('#engine-install-modal-backdrop'));
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});
