// The assistant tab's reports sub-tab on the built program, with the fake agent tool as Claude
// Code: the schedule form and its switches, a report run at once, its preview, export and
// deletion, the navigation badge, and the sign-in dialog of a manual report (a scheduled one
// only toasts).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { eventually, newPage, openAppWithBrowser, shotsDir, startApp } from './lib/harness.mjs';
import {
  claudeAnswer, fakeAgentMissing, installFakeAgent, line, recordLocalRequests, startAssistantReportingServer, writeAssistantSettings
} from './lib/assistant_fixture.mjs';

let reporting;
let browser;
const apps = [];
let unavailable = '';

async function start(options = {}) {
  const app = await startApp({ reporting, ...options });
  apps.push(app);
  return app;
}

before(async () => {
  unavailable = fakeAgentMissing();
  if (unavailable) return;
  let app;
  ({ reporting, app, browser, unavailable } = await openAppWithBrowser({ reporting: await startAssistantReportingServer() }));
  if (app) apps.push(app);
});

after(async () => {
  if (browser) await browser.close();
  for (const app of apps) await app.stop();
  if (reporting) await reporting.close();
});

async function toastSeen(page, needle, timeout = 10000) {
  return eventually(() => page.evaluate((n) =>
    Array.from(document.querySelectorAll('#toast-container .toast')).some((el) => el.textContent.includes(n)), needle), { timeout });
}

const REPORT = '## 一、个人工作进展\n\n- 完成 **接力** 三项\n\n| 项目 | 会话 |\n| --- | --- |\n| trace-loom | 4 |';

test('reports page: schedule form, run now, preview, export, delete, badge, both languages', async (t) => {
  if (unavailable) return t.skip(unavailable);
  const app = apps[0];
  const claude = installFakeAgent(app.userHome, 'claude', { stdout: claudeAnswer(REPORT, { delayMs: 700 }) });
  const page = await newPage(browser);
  const requests = recordLocalRequests(page);
  await page.goto(app.page('tab=assistant&subtab=reports'));
  await page.waitForSelector('#asst-pane-reports:not(.is-hidden)');
  await eventually(async () => /管理员融合模式/.test(await page.textContent('#asst-report-scope-banner')));
  assert.match(await page.textContent('#asst-report-scope-banner'), /dept_admin/);
  assert.equal(await page.inputValue('#asst-daily-time'), '18:00');
  assert.equal(await page.inputValue('#asst-weekly-weekday'), '5');
  assert.deepEqual(await page.locator('#asst-weekly-weekday option').evaluateAll((os) => os.map((o) => o.value)), ['1', '2', '3', '4', '5', '6', '0']);
  assert.ok((await page.getAttribute('#asst-daily-prompt', 'placeholder')).includes('TraceLoom MCP'), 'the default prompt is the placeholder');

  // A switch saves at once with its toast; the two schedule objects carry only the form's members.
  await page.click('#asst-daily-enabled');
  await toastSeen(page, '定时日报已开启');
  const first = requests.filter((r) => r.method === 'PUT').pop();
  assert.deepEqual(Object.keys(first.body.daily_report), ['enabled', 'time', 'workdays_only', 'engine', 'prompt']);
  assert.deepEqual(Object.keys(first.body.weekly_report), ['enabled', 'weekday', 'time', 'engine', 'prompt']);
  assert.deepEqual(first.body.daily_report, { enabled: true, time: '18:00', workdays_only: true, engine: '', prompt: '' });
  await page.fill('#asst-daily-time', '09:30');
  await page.uncheck('#asst-daily-workdays');
  await page.selectOption('#asst-weekly-weekday', '0');
  await page.fill('#asst-weekly-prompt', 'Weekly for {{week_range}}');
  await page.click('#asst-save-schedule-btn');
  await toastSeen(page, '定时日/周报配置已保存');
  const stored = (await app.api('GET', '/api/local/assistant/config')).data;
  assert.equal(stored.daily_report.enabled, true);
  assert.equal(stored.daily_report.time, '09:30');
  assert.equal(stored.daily_report.workdays_only, false);
  assert.equal(stored.weekly_report.weekday, 0);
  assert.equal(stored.weekly_report.prompt, 'Weekly for {{week_range}}');
  assert.equal(await page.inputValue('#asst-weekly-weekday'), '0', 'the form is redrawn from the saved settings');
  await page.click('#asst-weekly-reset-btn');
  assert.ok((await page.inputValue('#asst-weekly-prompt')).includes('TraceLoom MCP'));

  // Run Daily Now: a toast, "Generating..." in the list, then the preview's Markdown.
  await page.click('#asst-daily-run-btn');
  await toastSeen(page, '已开始生成日报...');
  const gen = requests.find((r) => r.path === '/api/local/assistant/reports/generate');
  assert.deepEqual(gen.body, { kind: 'daily', engine: 'claude-code', prompt: '' });
  await page.waitForSelector('#asst-reports-list .asst-report-item[data-report-status="running"]');
  assert.match(await page.textContent('#asst-reports-list'), /生成中\.\.\./);
  assert.match(await page.textContent('#asst-report-preview-body'), /正在通过本地 CLI/);
  await page.waitForSelector('#asst-report-preview-body h2', { timeout: 20000 });
  assert.equal(await page.textContent('#asst-report-preview-body h2'), '一、个人工作进展');
  assert.deepEqual(await page.locator('#asst-report-preview-body td').allTextContents(), ['trace-loom', '4']);
  assert.match(await page.textContent('#asst-reports-list'), /已完成/);
  assert.match(await page.textContent('#asst-report-preview-title'), /工作日报/);
  assert.equal(await page.isVisible('#nav-assistant-badge'), false, 'a report seen on its own sub-tab raises no badge');
  await page.evaluate(() => { document.getElementById('toast-container').textContent = ''; });
  await page.screenshot({ path: path.join(shotsDir(), 'assistant-reports-zh.png'), fullPage: true });

  // Export opens a new window on the export address with the token in its query; that window
  // receives the file.
  const report = (await app.api('GET', '/api/local/assistant/reports?limit=5')).data.reports[0];
  const downloads = [];
  // Chromium reports a download started by a new window on the window that opened it.
  page.on('download', (d) => downloads.push(d));
  page.context().on('page', (p) => p.on('download', (d) => downloads.push(d)));
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#asst-report-export-btn')]);
  assert.ok(popup);
  await eventually(() => downloads.length > 0);
  assert.equal(downloads.length, 1, 'the new window receives the file as a download');
  const exportUrl = new URL(downloads[0].url());
  assert.equal(exportUrl.pathname, '/api/local/assistant/reports/export');
  assert.equal(exportUrl.searchParams.get('id'), report.id);
  assert.equal(exportUrl.searchParams.get('token'), app.token);
  assert.match(downloads[0].suggestedFilename(), /^traceloom-daily-\d{4}-\d{2}-\d{2}\.md$/);
  assert.equal(fs.readFileSync(await downloads[0].path(), 'utf8'), report.content);

  // Delete asks first.
  await page.click('#asst-report-delete-btn');
  await page.waitForSelector('#confirm-modal-backdrop:not(.is-hidden)');
  assert.equal(await page.textContent('#confirm-modal-title'), '确认删除历史报告');
  assert.match(await page.textContent('#confirm-modal-desc'), /工作日报/);
  assert.equal((await app.api('GET', '/api/local/assistant/reports')).data.reports.length, 1, 'nothing is deleted before the answer');
  await page.click('#confirm-modal-ok-btn');
  await toastSeen(page, '报告已删除');
  await eventually(async () => /暂无历史报告/.test(await page.textContent('#asst-reports-list')));
  assert.equal((await app.api('GET', '/api/local/assistant/reports')).data.reports.length, 0);
  assert.ok(await page.isHidden('#asst-report-preview-head'));

  // Reports finishing while the chat sub-tab shows raise the badge; the reports sub-tab clears it.
  claude.setScenario({ stdout: claudeAnswer(REPORT) });
  await page.click('[data-asst-subtab="chat"]');
  for (const [kind, count] of [['daily', '1'], ['weekly', '2']]) {
    const r = await app.api('POST', '/api/local/assistant/reports/generate', { kind });
    assert.equal(r.status, 200);
    await eventually(async () => (await page.textContent('#nav-assistant-badge')) === count, { timeout: 20000 });
    assert.equal(await page.textContent('#nav-assistant-badge'), count);
    assert.ok(await page.isVisible('#nav-assistant-badge'));
  }
  await page.click('[data-asst-subtab="reports"]');
  assert.ok(await page.isHidden('#nav-assistant-badge'));
  assert.equal(await page.textContent('#nav-assistant-badge'), '0');

  // The weekly filter lists weekly reports only.
  await page.click('#asst-report-filter-seg [data-rep-kind="weekly"]');
  await eventually(async () => (await page.locator('#asst-reports-list .asst-report-item').count()) === 1);
  assert.match(await page.textContent('#asst-reports-list'), /工作周报/);
  assert.ok(requests.some((r) => r.path === '/api/local/assistant/reports' && r.search === '?kind=weekly&limit=50'));
  await page.click('#asst-report-filter-seg [data-rep-kind="all"]');
  await eventually(async () => (await page.locator('#asst-reports-list .asst-report-item').count()) === 2);

  // English redraws the sub-tab.
  await page.evaluate(() => window.TraceLoomI18n.setLanguage('en'));
  await eventually(async () => /Admin Combined Mode/.test(await page.textContent('#asst-report-scope-banner')));
  assert.equal(await page.textContent('#asst-daily-run-btn'), 'Run Daily Now');
  assert.equal(await page.textContent('#asst-save-schedule-btn'), 'Save Schedule');
  assert.match(await page.textContent('#asst-reports-list'), /Done/);
  assert.match(await page.textContent('#asst-daily-status'), /^Last: \d{4}-\d{2}-\d{2} \(done\)$/);
  assert.equal(await page.textContent('#asst-weekly-weekday option[value="0"]'), 'Sunday');
  assert.match(await page.textContent('#asst-daily-engine option[value=""]'), /^Follow default \(Claude Code\)$/);
  await eventually(async () => /Sub-departments Only/.test(await page.textContent('#asst-report-scope-banner')));
  await page.evaluate(() => { document.getElementById('toast-container').textContent = ''; });
  await page.screenshot({ path: path.join(shotsDir(), 'assistant-reports-en.png'), fullPage: true });
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('reports page: a scheduled report failing to sign in only toasts, a manual one opens the sign-in dialog and retries', async (t) => {
  if (unavailable) return t.skip(unavailable);
  // A daily schedule whose time has passed: the scheduler catches it up after its first pause.
  const app = await start();
  writeAssistantSettings(app.dataHome, {
    default_engine: 'claude-code',
    daily_report: { enabled: true, time: '00:00', workdays_only: false },
    weekly_report: { enabled: false, time: '17:30', weekday: 5 }
  });
  const claude = installFakeAgent(app.userHome, 'claude', { stdout: [line({ type: 'result', result: 'Not logged in · Please run /login' })] });
  const page = await newPage(browser);
  const requests = recordLocalRequests(page);
  await page.goto(app.page('tab=assistant&subtab=reports'));
  await page.waitForSelector('#asst-pane-reports:not(.is-hidden)');
  assert.ok(await toastSeen(page, '报告生成失败', 30000), 'the scheduled report ends in a failure toast');
  await eventually(async () => /补跑/.test(await page.textContent('#asst-reports-list')));
  assert.ok(await page.isHidden('#engine-login-modal-backdrop'), 'a scheduled report opens no dialog');
  assert.equal(await page.locator('#asst-report-preview-body .asst-signin-card').count(), 1, 'the preview offers the sign-in');

  await page.click('#asst-daily-run-btn');
  await page.waitForSelector('#engine-login-modal-backdrop:not(.is-hidden)', { timeout: 20000 });
  assert.match(await page.textContent('#engine-login-error-box'), /Please run \/login/);
  assert.ok(await page.isVisible('#engine-login-retry-btn'));
  assert.match(await page.textContent('#engine-login-modal-subtitle'), /自动继续/);
  // Signed in meanwhile: the retry writes the report.
  claude.setScenario({ stdout: claudeAnswer('## Done after sign-in', { delayMs: 300 }) });
  const before = requests.filter((r) => r.path === '/api/local/assistant/reports/generate').length;
  await page.click('#engine-login-retry-btn');
  assert.ok(await page.isHidden('#engine-login-modal-backdrop'));
  await eventually(() => requests.filter((r) => r.path === '/api/local/assistant/reports/generate').length === before + 1);
  const retried = requests.filter((r) => r.path === '/api/local/assistant/reports/generate').pop();
  assert.equal(retried.body.kind, 'daily');
  await toastSeen(page, '已开始生成日报...');
  await page.waitForSelector('#asst-report-preview-body h2', { timeout: 20000 });
  assert.equal(await page.textContent('#asst-report-preview-body h2'), 'Done after sign-in');
  assert.ok(await page.isHidden('#engine-login-modal-backdrop'));
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});
