// The assistant tab's chat workbench on the built program: the fake agent tool stands in for
// Claude Code and Codex in the test's ~/.local/bin, a recording terminal program is first on
// PATH, and the reporting server signs in a department administrator with an MCP endpoint.
// One page load walks through the engine choice, a streamed and stopped answer, the Markdown
// of an answer, the install guide that resumes a send, the sign-in dialog, templates, deletion
// and the switch to English.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { eventually, launchBrowser, newPage, shotsDir, startApp } from './lib/harness.mjs';
import {
  claudeAnswer, installFakeAgent, line, recordLocalRequests, recordingTerminal, startAssistantReportingServer,
  writeAssistantSettings
} from './lib/assistant_fixture.mjs';

let reporting;
let terminal;
let app;
let browser;
let unavailable = '';

before(async () => {
  reporting = await startAssistantReportingServer();
  terminal = recordingTerminal();
  try {
    app = await startApp({ reporting, env: { PATH: terminal.path } });
  } catch (err) {
    if (!err.unavailable) throw err;
    unavailable = `the program has no desktop runner yet (${err.unavailable})`;
    return;
  }
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (reporting) await reporting.close();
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
      line({ type: 'assistant', message: { content: [{ type: 'tool_use', name: 'get_team_overview' }, { type: 'tool_use', name: 'get_team_overview' }] } }, 400),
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
