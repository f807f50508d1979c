// The relay wizard (session picker, modes, stage and note, recipients, artifact step, the
// submission with its sync and uploads) and the relay detail drawer, on the built program's page
// with the local API answered by tests/browser/lib/relay_wizard_stub.mjs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { closeAppWithBrowser, eventually, newPage, openAppWithBrowser, shotsDir } from './lib/harness.mjs';
import { relayFixture, routeRelayApi } from './lib/relay_wizard_stub.mjs';

let reporting;
let app;
let browser;
let unavailable = '';

before(async () => {
  ({ reporting, app, browser, unavailable } = await openAppWithBrowser());
});

after(() => closeAppWithBrowser({ reporting, app, browser }));

async function openPage(fx, lang = 'en') {
  fx.status.language = lang;
  fx.status.resolved_language = lang;
  const page = await newPage(browser, { locale: lang === 'en' ? 'en-US' : 'zh-CN' });
  const calls = await routeRelayApi(page, fx);
  await page.goto(app.page('lang=' + lang, 'relay'));
  await page.waitForFunction(() => window.TraceLoomShell && typeof window.TraceLoomShell.views.openShareModal === 'function' && window.__rw);
  await page.waitForFunction(() => window.TraceLoomShell.state.status);
  return { page, calls };
}

const EVIL = '<img src=x onerror="window.__xss=1">"><script>window.__xss=2</script>';
const openWizard = (page, opts) => page.evaluate((o) => window.TraceLoomShell.views.openShareModal(o), opts);
const toasts = (page) => page.$$eval('#toast-container .toast', (els) => els.map((e) => e.textContent));
const hasToast = (page, needle) => eventually(async () => (await toasts(page)).some((s) => s.includes(needle)));
const only = (calls, method, p) => calls.filter((c) => c.method === method && c.path === p);
const visible = (page, sel) => page.isVisible(sel);

// Records the "(i/n)" counts an element's text shows while it changes.
const watchCounts = (page, id) => page.evaluate((elId) => {
  const el = document.getElementById(elId);
  const seen = window.__counts = [];
  new MutationObserver(() => {
    const m = el.textContent.match(/\((\d+\/\d+)\)/);
    if (m && seen[seen.length - 1] !== m[1]) seen.push(m[1]);
  }).observe(el, { childList: true, characterData: true, subtree: true });
}, id);
const seenCounts = (page) => page.evaluate(() => window.__counts);

function session(over) {
  return { session_id: '', session_key: '', title: '', first_prompt: '', project_key: '', project_name: '', workspace_path: '',
    agent_type: 'claude-code', files_touched: [], last_activity_at: '2026-12-01T10:00:00Z', turn_count: 3, sync_status: '', synced_turns: 0, ...over };
}

function pickerSessions() {
  const alpha = Array.from({ length: 8 }, (_, i) => session({
    session_id: 'sa' + (i + 1), session_key: 'k-a' + (i + 1), title: 'Alpha task ' + (i + 1), project_key: 'acme/alpha', project_name: 'alpha',
    workspace_path: '/w/alpha', last_activity_at: `2026-12-0${i + 1}T10:00:00Z`, files_touched: ['/w/alpha/f' + i + '.md']
  }));
  const beta = [session({ session_id: 'sb1', session_key: 'k-b1', title: 'Beta task', project_key: 'acme/beta', project_name: 'beta',
    workspace_path: '/w/beta', agent_type: 'codex', last_activity_at: '2026-11-20T10:00:00Z' })];
  return { local: alpha.concat(beta), remote: [{ session_id: 'sa1', sync_status: 'synced', synced_turns: 3, turn_count: 3 }] };
}

// Ten users: dept 100 (all-digit id) with sub-depts 101 (and its 102, the viewer's) and 103, dept
// 200 whose parent is unknown, and one user without a known department. Thirteen adds three to
// dept 200.
function colleagues(extra = 0) {
  const departments = [
    { id: '100', parent_id: '', name: 'Engineering', sort_order: 1 },
    { id: '101', parent_id: '100', name: 'Platform', sort_order: 0 },
    { id: '102', parent_id: '101', name: 'Infra', sort_order: 0 },
    { id: '103', parent_id: '100', name: 'Quality', sort_order: 1 },
    { id: '200', parent_id: 'missing', name: 'Design', sort_order: 2 }
  ];
  const u = (id, name, dept, more = {}) => ({ id, username: 'u' + id, display_name: name, role: 'employee', department_id: dept, department_name: '', employee_id: 'e-' + id, email: `u${id}@example.test`, ...more });
  const users = [u(1, 'Ann', '100'), u(2, 'Bo', '100'), u(3, 'Cy', '100'), u(4, 'Di', '101'), u(5, 'Ed', '101'),
    u(6, 'Fay', '200'), u(7, 'Gus', '200'), u(8, 'Hal', '103'), u(9, 'Ivy', 'gone'), u(10, 'Jo', '102', { employee_id: 'e-viewer' })];
  for (let i = 0; i < extra; i += 1) users.push(u(11 + i, 'Extra' + i, '200'));
  return { departments, users };
}

test('wizard: picker, scopes, sync before sending, link and relay submissions, recipients, uploads', async (t) => {
  if (unavailable) return t.skip(unavailable);
  const fx = relayFixture();
  const ps = pickerSessions();
  fx.localSessions = ps.local;
  fx.remoteSessions = ps.remote;
  fx.colleagues = colleagues();
  const { page, calls } = await openPage(fx);

  // "+ New Relay" (the relay tab's button when it is there) opens the picker.
  if (await page.$('#relay-new-btn')) await page.click('#relay-new-btn');
  else await openWizard(page, {});
  await page.waitForSelector('#share-session-picker-box:not(.is-hidden)');
  await page.waitForSelector('[data-pick-group="claude-code::acme/alpha"]');
  const alphaRows = await page.$$('[data-group-id="claude-code::acme/alpha"] [data-pick-uid]');
  assert.equal(alphaRows.length, 5, 'a group of 8 shows 5');
  assert.ok((await page.textContent('[data-group-id="claude-code::acme/alpha"]')).includes('Show 3 more session(s)'));
  assert.equal(await page.textContent('#share-modal-title'), 'New Relay');

  // Next without a pick stays on step 1 with the toast.
  await page.click('#share-wizard-next-btn');
  assert.ok(await hasToast(page, 'Please select a project or session first'));
  assert.ok(await visible(page, '#share-step-1'));

  // The whole of a one-session project is a project bundle; a second project makes a multi-project one.
  await page.click('[data-pick-project="codex::acme/beta"]');
  assert.equal(await page.textContent('#share-modal-subtitle'), 'Project Bundle · beta (1 sessions)');
  assert.equal(await page.inputValue('#share-relay-title'), 'beta (Codex · 1 sessions)');
  await page.check('[data-pick-uid$="k-a8"]');
  const multiTitle = await page.inputValue('#share-relay-title');
  assert.match(multiTitle, /^Multi-Project Bundle \((Claude Code \/ Codex|Codex \/ Claude Code) · 2 sessions\)$/);
  assert.equal(await page.textContent('#share-wizard-footer-hint'), '2 session(s) attached · General');

  // Link mode: two steps, seven days first, "Never expires" sends 0.
  await page.click('[data-share-mode="link"]');
  assert.ok(await page.isHidden('#share-wizard-step3-pill'));
  assert.equal(await page.inputValue('#share-link-expiry'), '168');
  await page.selectOption('#share-link-expiry', '0');
  await page.click('#share-wizard-next-btn');
  assert.ok(await visible(page, '#share-step-2'));
  assert.ok(await visible(page, '#share-wizard-submit-btn'));
  assert.ok(await page.isHidden('#share-wizard-next-btn'));
  assert.equal(await page.textContent('#share-wizard-submit-btn'), 'Generate Read-Only Link');

  // The local-only picks are synced first; a flush error stops with its toast.
  fx.syncRun = { ok: true, flush_error: 'queue locked' };
  await page.click('#share-wizard-submit-btn');
  assert.ok(await hasToast(page, 'Auto sync failed: queue locked'));
  await eventually(() => page.isEnabled('#share-wizard-submit-btn'));
  assert.equal(only(calls, 'POST', '/api/local/remote/share-links').length, 0);
  const sync = only(calls, 'POST', '/api/local/sync/run')[0];
  assert.deepEqual(sync.body.session_keys.slice().sort(), ['k-a8', 'k-b1']);
  assert.equal(sync.body.flush, true);

  fx.syncRun = { ok: true };
  await page.click('#share-wizard-submit-btn');
  const linkPost = await eventually(() => only(calls, 'POST', '/api/local/remote/share-links')[0]);
  assert.equal(only(calls, 'POST', '/api/local/sync/run').length, 2);
  assert.equal(linkPost.body.expires_in_hours, 0);
  assert.equal(linkPost.body.share_scope, 'project');
  assert.deepEqual(linkPost.body.session_ids.slice().sort(), ['sa8', 'sb1']);
  assert.equal(linkPost.body.title, multiTitle);
  assert.deepEqual(await eventually(() => page.evaluate(() => window.__rw.navigate[0])), { box: 'links', id: 'lk-new', stage: 'general' });
  assert.ok(await hasToast(page, 'Read-only link created; navigated to Links'));

  // A downstream relay opens on the stage after its parent's, or on the parent's next_stage.
  const stages = [];
  for (const parent of [{ stage: 'design' }, { stage: 'ops' }, { stage: 'general' }, { stage: 'design', next_stage: 'qa' }, { stage: 'Design' }]) {
    await openWizard(page, { parentShare: { id: 'p-1', title: 'Up', session_ids: ['x1'], ...parent } });
    stages.push(await page.inputValue('#share-relay-stage'));
  }
  assert.deepEqual(stages, ['dev', 'ops', 'dev', 'qa', 'dev']);
  assert.equal(await page.textContent('#share-modal-title'), 'Continue Relay');

  // A typed note survives a stage change; the template button then replaces it.
  await openWizard(page, { sessionIds: ['s-1'], title: 'One session' });
  assert.equal(await page.inputValue('#share-relay-note'), await page.evaluate(() => window.TraceLoomShell.views.getStageHandoffTemplate('general')));
  await page.fill('#share-relay-note', 'my own note');
  await page.click('#share-relay-stage-pills [data-stage="qa"]');
  assert.equal(await page.inputValue('#share-relay-note'), 'my own note');
  assert.equal(await page.textContent('#share-apply-stage-template-btn'), 'Apply "QA" Template');
  await page.click('#share-apply-stage-template-btn');
  assert.equal(await page.inputValue('#share-relay-note'), await page.evaluate(() => window.TraceLoomShell.views.getStageHandoffTemplate('qa')));
  assert.ok(await hasToast(page, 'Reset to stage template'));

  // No recipient: the footer says the whole team, the relay goes with two empty lists.
  await page.click('#share-wizard-next-btn');
  await page.click('#share-wizard-next-btn');
  await page.waitForSelector('#share-org-tree [data-user-id]');
  assert.equal(await page.textContent('#share-wizard-footer-hint'), 'No recipients specified (visible to whole team)');
  // Ten users unfold every department and the unassigned group.
  assert.equal(await page.$$eval('#share-org-tree [data-fold-dept]', (els) => els.filter((e) => e.textContent === '▼').length), 6);
  assert.equal(await page.$$eval('#share-org-tree [data-dept-node="__unassigned__"] [data-dept-id]', (els) => els.length), 0, 'Unassigned has no Whole Dept box');
  await page.click('#share-wizard-submit-btn');
  const plain = await eventually(() => only(calls, 'POST', '/api/local/remote/shares')[0]);
  assert.deepEqual([plain.body.user_ids, plain.body.department_ids, plain.body.stage], [[], [], 'qa']);
  assert.equal(plain.body.parent_share_id, undefined);

  // Downstream relay with recipients and files: two candidates then two picked files, numbered
  // across both, the second picked file failing; two quick submits make one relay.
  await page.evaluate(() => localStorage.setItem('traceloom_recent_relay_users', JSON.stringify(['3', '5', '9', '11', '2', '8'])));
  fx.candidates = [
    { path: '/w/up/report.md', name: 'report.md', rel_path: 'report.md', size: 2048, mime_type: 'text/markdown', source: 'session_artifact', source_label: '会话产物' },
    { path: '/w/up/shot.png', name: 'shot.png', rel_path: 'shot.png', size: 4096, mime_type: 'image/png', source: 'touched_file' },
    { path: '/w/up/huge.bin', name: 'huge.bin', rel_path: 'huge.bin', size: 60e6, mime_type: 'application/octet-stream', source: 'touched_file', too_large: true }
  ];
  fx.failUploadName = 'two.txt';
  await openWizard(page, { parentShare: { id: 'p-parent', title: 'Upstream', stage: 'design', shared_by_name: 'Mia', session_ids: ['u1'] } });
  assert.ok((await page.textContent('#share-relay-upstream-banner')).includes('Downstream Relay · Upstream: Upstream'));
  await page.click('#share-wizard-next-btn');
  await page.waitForSelector('#share-local-artifacts-list input[type=checkbox]');
  await page.locator('#share-local-artifacts-list input[type=checkbox]').nth(0).click();
  await page.locator('#share-local-artifacts-list input[type=checkbox]').nth(1).click();
  await page.setInputFiles('#share-files-input', [
    { name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('one') },
    { name: 'two.txt', mimeType: 'text/plain', buffer: Buffer.from('two') }
  ]);
  assert.equal(await page.textContent('#share-wizard-footer-hint'), '4 artifact(s) selected to upload');
  await page.click('#share-wizard-next-btn');
  await page.waitForSelector('#share-org-tree [data-user-id="7"]');
  await page.check('#share-org-tree [data-user-id="7"]');
  await page.check('#share-org-tree [data-user-id="3"]');
  await page.check('#share-org-tree [data-dept-id="100"]');
  for (const id of ['1', '3', '4', '5']) {
    assert.equal(await page.isChecked(`#share-org-tree [data-user-id="${id}"]`), true, 'user ' + id + ' ticked');
    assert.equal(await page.isDisabled(`#share-org-tree [data-user-id="${id}"]`), true, 'user ' + id + ' included');
  }
  assert.equal(await page.textContent('#share-wizard-footer-hint'), 'Selected: 1 dept(s), 2 member(s)');
  await watchCounts(page, 'share-wizard-submit-btn');
  await page.evaluate(() => { const b = document.getElementById('share-wizard-submit-btn'); b.click(); b.click(); });
  await eventually(() => page.evaluate(() => window.__rw.navigate.length === 3));
  const relays = only(calls, 'POST', '/api/local/remote/shares');
  assert.equal(relays.length, 2, "the plain relay and one for the two quick submits");
  const sent = relays[1].body;
  assert.deepEqual([sent.user_ids, sent.department_ids, sent.parent_share_id, sent.stage], [[7, 3], ['100'], 'p-parent', 'dev']);
  const uploads = calls.filter((c) => c.method === 'POST' && c.path.startsWith('/api/local/remote/shares/artifacts'));
  assert.deepEqual(uploads.map((c) => c.body ? c.body.path : c.query.filename), ['/w/up/report.md', '/w/up/shot.png', 'one.txt', 'two.txt']);
  assert.ok(uploads.every((c) => (c.body ? c.body.share_id : c.query.share_id) === 'sh-new'));
  assert.deepEqual(await seenCounts(page), ['1/4', '2/4', '3/4', '4/4']);
  assert.ok(await hasToast(page, 'Relay created (navigated to Sent), but some artifacts failed to upload: upload refused: two.txt'));
  assert.deepEqual(await page.evaluate(() => window.__rw.navigate[2]), { box: 'sent', id: 'sh-new', stage: 'dev' });
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('traceloom_recent_relay_users'))), ['7', '3', '5', '9', '11', '2']);

  // A failed creation keeps the wizard open and shows the server's text as text.
  fx.shareFail = { status: 502, body: { error: EVIL } };
  await openWizard(page, { sessionIds: ['s-2'] });
  await page.click('#share-wizard-stepper [data-wizard-step="3"]');
  await page.click('#share-wizard-submit-btn');
  assert.ok(await hasToast(page, 'Failed to create relay: ' + EVIL));
  assert.equal(await page.$$eval('#toast-container img, #toast-container script', (els) => els.length), 0);
  assert.ok(await visible(page, '#share-step-3'));
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

const engine = (id, name, available, hook, command) => ({ id, name, command, available, hook_installed: hook, login_cmd: '' });

async function toArtifactStep(page, fx, assistant) {
  fx.assistant = assistant;
  await openWizard(page, { sessionIds: ['s1'], workspacePath: '/w/p', title: 'T' });
  await page.click('#share-wizard-next-btn');
  await page.waitForSelector('#share-step-2:not(.is-hidden)');
}

async function candidateRows(page) {
  return page.$$eval('#share-local-artifacts-list input[type=checkbox]', (els) => els.map((box) => {
    let row = box;
    while (row.parentElement && row.parentElement.id !== 'share-local-artifacts-list') row = row.parentElement;
    return { text: row.textContent, checked: box.checked };
  }));
}

test('artifact step: readiness states, analysis with recommendations, stop, late reply, engine dialogs', async (t) => {
  if (unavailable) return t.skip(unavailable);
  const fx = relayFixture();
  fx.status.hook_targets = [{ target: 'codex', detected: true, installed: false, disabled: false }];
  const { page, calls } = await openPage(fx);
  const claude = (a, h) => engine('claude-code', 'Claude Code', a, h, 'claude');
  const codex = (a, h) => engine('codex', 'Codex', a, h, 'codex');

  // The six readiness states, and the choice of engine behind them.
  const table = [
    { engines: [], want: 'loading' },
    { engines: [claude(false, false), codex(false, false)], want: 'not_connected', guide: ['(Detected Codex — connect first)', 'Quick Connect Detected'] },
    { engines: [claude(false, true)], want: 'hooked_no_cli', guide: ['Connected to Claude Code, but executable local CLI was not found (claude)'], selectHidden: true },
    { engines: [claude(false, false), codex(true, true)], config: { relay_auto_analyze_engine: 'claude-code' }, want: 'ready', selected: 'codex' },
    { engines: [codex(true, false)], want: 'cli_unconnected', guide: ['Detected Codex locally, but it is not connected to TraceLoom yet', 'Quick Connect Tool'] },
    { engines: [claude(true, true)], want: 'ready', selected: 'claude-code', badge: '✓ Claude Code Connected' }
  ];
  for (const row of table) {
    await toArtifactStep(page, fx, { engines: row.engines, config: row.config || {} });
    const got = await eventually(async () => {
      const r = await page.getAttribute('#share-analyze-card', 'data-readiness');
      return r === row.want ? r : null;
    }, { timeout: 3000 });
    assert.equal(got, row.want, JSON.stringify(row.engines.map((e) => e.id)));
    const guide = await page.textContent('#share-relay-agent-guide');
    for (const g of row.guide || []) assert.ok(guide.includes(g), `${row.want}: ${guide}`);
    if (row.selected) assert.equal(await page.inputValue('#share-relay-agent-engine'), row.selected);
    if (row.selectHidden) assert.ok(await page.isHidden('#share-relay-agent-engine'));
    if (row.badge) assert.equal(await page.textContent('#share-relay-auto-art-badge'), row.badge);
    if (row.want === 'ready') assert.ok(await page.isHidden('#share-relay-agent-guide'));
  }

  // Quick connect installs the pending targets.
  await toArtifactStep(page, fx, { engines: [codex(true, false)], config: {} });
  await page.waitForSelector('#share-relay-agent-guide [data-guide-action="connect"]');
  await page.click('#share-relay-agent-guide [data-guide-action="connect"]');
  const install = await eventually(() => only(calls, 'POST', '/api/local/hooks/install')[0]);
  assert.deepEqual(install.body, { targets: ['codex'] });
  assert.ok(await hasToast(page, 'Connected 1 local AI tool(s)'));

  // A chosen engine that is missing while another is available: "Use <name>"; each change of
  // engine stores only that preference.
  await toArtifactStep(page, fx, { engines: [claude(false, false), codex(true, true)], config: {} });
  await eventually(async () => (await page.getAttribute('#share-analyze-card', 'data-readiness')) === 'ready');
  await page.selectOption('#share-relay-agent-engine', 'claude-code');
  assert.equal(await page.getAttribute('#share-analyze-card', 'data-readiness'), 'selected_not_installed');
  assert.ok((await page.textContent('#share-relay-agent-guide')).includes('Use Codex'));
  await page.click('#share-relay-agent-guide [data-guide-action="switch"]');
  assert.equal(await page.getAttribute('#share-analyze-card', 'data-readiness'), 'ready');
  const puts = await eventually(() => { const l = only(calls, 'PUT', '/api/local/assistant/config'); return l.length >= 2 ? l : null; });
  assert.deepEqual(puts.map((c) => c.body), [{ relay_auto_analyze_engine: 'claude-code' }, { relay_auto_analyze_engine: 'codex' }]);

  // An analysis: 202, progress, done; recommendations merged, ticked, one appended.
  const cand = (name, more = {}) => ({ path: '/w/p/' + name, name, rel_path: name, size: 100, mime_type: 'text/markdown', source: 'touched_file', ...more });
  fx.candidates = [cand('a.md'), cand('b.md', { source: 'session_artifact', source_label: 'Session Artifact' })];
  const ready = { engines: [claude(true, true), codex(false, false)], config: {} };
  await toArtifactStep(page, fx, ready);
  await eventually(async () => (await candidateRows(page)).length === 2);
  await eventually(async () => (await page.getAttribute('#share-analyze-card', 'data-readiness')) === 'ready');
  fx.analyze = { job: 'job-1' };
  await page.click('#share-analyze-artifacts-btn');
  const start = await eventually(() => only(calls, 'POST', '/api/local/relay/analyze-artifacts')[0]);
  assert.deepEqual([start.body.engine, start.body.session_ids, start.body.workspace_path, start.body.mode, start.body.stage, start.body.title],
    ['claude-code', ['s1'], '/w/p', 'relay', 'general', 'T']);
  await eventually(async () => (await page.textContent('#share-analyze-progress-text')).startsWith('Started claude-code'));
  const emit = (name, data) => page.evaluate(([n, d]) => window.TraceLoomShell.views.handleRelayEvent(n, d), [name, data]);
  await emit('relay_analyze_progress', { job_id: 'job-1', message: 'Reading the session' });
  assert.equal(await page.textContent('#share-analyze-progress-text'), 'Reading the session');
  await emit('relay_analyze_done', { job_id: 'job-1', status: 'done', summary: 'Two found', recommended: [
    { path: '/w/p/b.md', note: 'the design notes' }, { path: '/w/p/z.png', name: 'z.png', rel_path: 'z.png', size: 10, source: 'workspace_deliverable', note: 'new one' }] });
  let rows = await candidateRows(page);
  assert.deepEqual(rows.map((r) => [r.text.includes('AI Pick'), r.checked]), [[true, true], [true, true], [false, false]]);
  assert.ok(rows[0].text.includes('b.md') && rows[0].text.includes('Session Artifact'), 'the candidate keeps its source badge');
  assert.ok(rows[1].text.includes('z.png'));
  assert.equal(await page.textContent('#share-analyze-summary'), 'Two found · Auto-selected 2 recommended artifact(s) with notes. Review or adjust below.');
  assert.ok(await hasToast(page, 'Detected and selected 2 artifact(s)'));
  assert.equal(await page.textContent('#share-wizard-footer-hint'), '2 artifact(s) selected to upload');

  // A rescan keeps the marks of paths still found and puts the missing recommended ones in front.
  fx.candidates = [cand('b.md'), cand('c.md')];
  await page.click('#share-local-rescan-btn');
  await eventually(async () => (await candidateRows(page)).some((r) => r.text.includes('c.md')));
  rows = await candidateRows(page);
  assert.deepEqual(rows.map((r) => [r.text.match(/[a-z]\.(md|png)/)[0], r.text.includes('AI Pick')]), [['z.png', true], ['b.md', true], ['c.md', false]]);

  // Stop, then that job's "done": nothing changes.
  fx.analyze = { job: 'job-2' };
  await page.click('#share-analyze-artifacts-btn');
  await eventually(async () => (await page.textContent('#share-analyze-progress-text')).startsWith('Started'));
  await page.click('#share-analyze-abort-btn');
  const abort = await eventually(() => only(calls, 'POST', '/api/local/relay/analyze-artifacts/abort')[0]);
  assert.deepEqual(abort.body, { job_id: 'job-2' });
  assert.ok(await hasToast(page, 'Stopped local agent detection'));
  const stopped = await page.textContent('#share-analyze-summary');
  await emit('relay_analyze_done', { job_id: 'job-2', status: 'done', recommended: [{ path: '/w/p/c.md', note: 'late' }] });
  assert.deepEqual(await candidateRows(page), rows);
  assert.equal(await page.textContent('#share-analyze-summary'), stopped);

  // A start reply after the wizard closed sends the abort for its job.
  fx.analyze = { job: 'job-3', delayMs: 500 };
  await page.click('#share-analyze-artifacts-btn');
  await page.evaluate(() => window.TraceLoomShell.views.closeShareModal());
  const late = await eventually(() => only(calls, 'POST', '/api/local/relay/analyze-artifacts/abort').find((c) => c.body.job_id === 'job-3'));
  assert.ok(late);

  // "engine_not_installed" opens the install guide with the pending action; the switch there
  // resumes the analysis with that engine.
  await toArtifactStep(page, fx, ready);
  await eventually(async () => (await page.getAttribute('#share-analyze-card', 'data-readiness')) === 'ready');
  fx.analyze = { fail: { status: 400, body: { error: 'codex is not installed', code: 'engine_not_installed', engine: 'codex' } } };
  const before = only(calls, 'POST', '/api/local/relay/analyze-artifacts').length;
  await page.click('#share-analyze-artifacts-btn');
  const dialog = await eventually(() => page.evaluate(() => window.__rw.install[window.__rw.install.length - 1]));
  assert.deepEqual(dialog, { engine: 'codex', action: { action: 'relay_analyze_preview' } });
  assert.equal((await toasts(page)).some((s) => s.includes('Failed to start detection')), false);
  fx.analyze = { job: 'job-4' };
  const putsBefore = only(calls, 'PUT', '/api/local/assistant/config').length;
  const switchBtn = '#engine-install-modal-backdrop [data-eng-switch="claude-code"]';
  await page.waitForSelector(switchBtn);
  await page.click(switchBtn);
  const resumed = await eventually(() => only(calls, 'POST', '/api/local/relay/analyze-artifacts')[before + 1]);
  assert.equal(resumed.body.engine, 'claude-code');
  const relayPuts = only(calls, 'PUT', '/api/local/assistant/config').slice(putsBefore).filter((c) => 'relay_auto_analyze_engine' in c.body);
  // The wizard's own store of the preference is that key alone (the assistant tab saves its own
  // preferences beside it).
  assert.ok(relayPuts.some((c) => JSON.stringify(c.body) === JSON.stringify({ relay_auto_analyze_engine: 'claude-code' })), JSON.stringify(relayPuts.map((c) => c.body)));

  // A sign-in failure in "done" opens the sign-in dialog with the pending action.
  await eventually(async () => (await page.textContent('#share-analyze-progress-text')).startsWith('Started'));
  await emit('relay_analyze_done', { job_id: 'job-4', status: 'error', error: 'Please log in first', auth_required: true });
  assert.ok(await hasToast(page, 'Artifact detection failed: Please log in first'));
  assert.equal(await page.textContent('#share-analyze-summary'), 'Detection failed: Please log in first');
  const login = await page.evaluate(() => window.__rw.login[0]);
  assert.deepEqual([login.engine, login.opts.pendingAction], ['claude-code', { action: 'relay_analyze_preview' }]);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('a colleague list that failed to load says so with a retry, not "no colleagues"', async (t) => {
  if (unavailable) return t.skip(unavailable);
  for (const lang of ['zh-CN', 'en']) {
    const fx = relayFixture();
    fx.colleagues = colleagues();
    const { page } = await openPage(fx, lang);
    let failing = true;
    await page.route('**/api/local/remote/colleagues', (route) => (failing
      ? route.fulfill({ status: 502, json: { error: 'upstream timeout' } }) : route.fallback()));
    await openWizard(page, { sessionIds: ['s1'] });
    await page.click('#share-wizard-stepper [data-wizard-step="3"]');
    await page.waitForSelector('#share-org-tree [data-colleagues-error]');
    const shown = await page.textContent('#share-org-tree');
    assert.ok(shown.includes(lang === 'en' ? 'Failed to load the organization directory: upstream timeout' : '加载组织架构失败：upstream timeout'), shown);
    assert.ok(!shown.includes(lang === 'en' ? 'No colleagues' : '暂无可选同事'), shown);
    failing = false;
    await page.click('#share-org-tree [data-retry-colleagues]');
    await page.waitForSelector('#share-org-tree [data-user-id]');
    assert.equal(await page.$('#share-org-tree [data-colleagues-error]'), null);
    await page.context().close();
  }
});

test('recipients, session choice and the detail drawer; colleagues\' text stays text, previews only for four image types', async (t) => {
  if (unavailable) return t.skip(unavailable);
  const fx = relayFixture();
  fx.colleagues = colleagues(3);
  fx.colleagues.users[5].display_name = EVIL;
  const { page, calls } = await openPage(fx);
  const tree = () => page.$$eval('#share-org-tree [data-dept-node]', (els) => els.map((e) => [e.getAttribute('data-dept-node'), e.querySelector('[data-fold-dept]').textContent]));

  // Thirteen users unfold the roots and the viewer's path only; a stored value that is not JSON
  // is no recent list.
  await page.evaluate(() => { window.TraceLoomShell.state.sessions.viewer = { employee_id: 'e-viewer' }; localStorage.setItem('traceloom_recent_relay_users', '{not json'); });
  await openWizard(page, { sessionIds: ['s1'] });
  await page.click('#share-wizard-stepper [data-wizard-step="3"]');
  await page.waitForSelector('#share-org-tree [data-user-id]');
  assert.deepEqual(Object.fromEntries(await tree()), { 100: '▼', 101: '▼', 102: '▼', 103: '▶', 200: '▼', __unassigned__: '▼' });
  assert.ok(await page.isHidden('#share-recent-recipients-wrap'));
  assert.deepEqual(await page.evaluate(() => window.TraceLoomShell.views.loadRecentRelayUserIds()), []);
  // The colleague's name is text in the tree and in the chosen bar.
  await page.check('#share-org-tree [data-user-id="6"]');
  assert.ok((await page.textContent('#share-selected-recipients-bar')).includes(EVIL));
  assert.equal(await page.$$eval('#share-step-3 img, #share-step-3 script', (els) => els.length), 0);
  // Searching a department's name shows all its users and its sub-department's.
  await page.fill('#share-recipient-filter', 'platform');
  const shown = await page.$$eval('#share-org-tree [data-user-id]', (els) => els.map((e) => e.getAttribute('data-user-id')).sort());
  assert.deepEqual(shown, ['10', '4', '5']);

  // The upstream choice: one of my synced sessions replaces the parent's, then back.
  fx.remoteSessions = [{ session_id: 'm1', title: 'Mine', agent_type: 'codex', project_name: 'mine', project_key: 'acme/mine', workspace_path: '/w/m', files_touched: ['/w/m/x'] }];
  await openWizard(page, { parentShare: { id: 'p-9', title: 'Up', share_scope: 'project', project_name: 'up', session_ids: ['u1', 'u2'], files_touched: ['/w/u/y'] }, filesTouched: ['/w/u/y'] });
  await page.waitForSelector('#share-relay-session-select option[value="m1"]', { state: 'attached' });
  assert.deepEqual(await page.$$eval('#share-relay-session-select option', (els) => els.map((e) => e.textContent)),
    ['Reuse upstream project bundle (up · 2 sessions)', '[Codex] mine · Mine']);
  const scans = () => only(calls, 'POST', '/api/local/sessions/artifacts');
  let n = scans().length;
  await page.selectOption('#share-relay-session-select', 'm1');
  let scan = await eventually(() => scans()[n]);
  assert.deepEqual([scan.body.session_ids, scan.body.files_touched, scan.body.workspace_path], [['m1'], [], '/w/m']);
  assert.ok((await page.textContent('#share-attached-summary')).includes('Selected Session'));
  n = scans().length;
  await page.selectOption('#share-relay-session-select', '__upstream__');
  scan = await eventually(() => scans()[n]);
  assert.deepEqual([scan.body.session_ids, scan.body.files_touched], [['u1', 'u2'], ['/w/u/y']]);
  assert.ok((await page.textContent('#share-attached-summary')).includes('up · 2 sessions'));

  // The picker reuses the sessions tab's list when it covers 30 days, and loads its own for 7.
  const mine = session({ session_id: 'r1', session_key: 'k-r1', title: 'From the tab', project_key: 'k', project_name: 'tabproj', workspace_path: '/w/t', uid: 'local:k-r1', hasLocal: true, is_mine: true });
  const theirs = { ...mine, session_id: 'r2', uid: 'remote:r2', title: 'Not mine', is_mine: false };
  await page.evaluate(([a, b]) => Object.assign(window.TraceLoomShell.state.sessions, { loaded: true, days: 30, merged: [a, b] }), [mine, theirs]);
  n = only(calls, 'POST', '/api/local/sync/scan').length;
  await openWizard(page, {});
  await page.waitForSelector('[data-pick-uid="local:k-r1"]');
  assert.equal(await page.$$eval('[data-pick-uid]', (els) => els.length), 1);
  assert.equal(only(calls, 'POST', '/api/local/sync/scan').length, n);
  await page.evaluate(() => { window.TraceLoomShell.state.sessions.days = 7; });
  await openWizard(page, {});
  const ownScan = await eventually(() => only(calls, 'POST', '/api/local/sync/scan')[n]);
  assert.equal(ownScan.body.days, 30);
  assert.ok(await eventually(() => calls.some((c) => c.path === '/api/local/remote/sessions' && c.query.days === '30' && c.query.mine_only === '1' && c.query.limit === '100')));

  // The links box shows an address as text, never as a link.
  fx.links = [{ id: 'l-1', status: 'active', share_url: 'javascript:alert(1)', session_id: 's1', artifact_count: 2 }, { id: 'l-2', status: 'revoked', session_id: 's1' }];
  await openWizard(page, { sessionIds: ['s1'], defaultTab: 'link' });
  await eventually(async () => (await page.textContent('#share-existing-links-list')).includes('javascript:alert(1)'));
  assert.equal(await page.$$eval('#share-existing-links-list a', (els) => els.length), 0);
  assert.equal(await page.$$eval('#share-existing-links-list [data-link-revoke]', (els) => els.length), 1, 'only the active link');
  await page.evaluate(() => window.TraceLoomShell.views.closeShareModal());

  // The drawer of a received relay: chain artifacts over artifacts, a bundle of 1, a known stage
  // that is not offered, previews for png only, uploads numbered across both lists.
  const artifact = (id, name, mime, more = {}) => ({ id, share_id: 'sh-recv', round_number: 1, stage: 'design', file_name: name, file_size: 2048, mime_type: mime, uploaded_by_name: 'Mia', created_at: '2026-12-01T10:00:00Z', can_delete: true, ...more });
  fx.details['sh-recv'] = {
    share: { id: 'sh-recv', title: EVIL, stage: 'planning', share_scope: 'project', session_ids: ['s1', 's2'], parent_share_id: 'abcdefghijkl', shared_by_name: EVIL,
      handoff_note: EVIL, mcp_prompt: 'prompt ' + EVIL, my_status: 'pending', is_recipient: true, agent_types: ['codex'] },
    sessions: [{ session: { title: 'S1', agent_type: 'codex', total_tokens: 1234 }, events: [{ prompt: 'hello' }], total_events: 1 }],
    relay_chain: [{ round_number: 1, stage: 'design', title: EVIL, shared_by_name: 'Mia', handoff_note: 'chain ' + EVIL, artifact_count: 1 }, { title: 'Second', is_current: true }],
    chain_artifacts: [artifact('img-png', 'shot.png', 'image/png', { note: EVIL }), artifact('img-svg', 'logo.svg', 'image/svg+xml', { text_preview: EVIL, can_delete: false })],
    artifacts: [artifact('x-1', 'ignored.txt', 'text/plain')],
    session: { workspace_path: '/w/recv' },
    files_touched: [{ path: '/w/recv/a.md' }, '/w/recv/b.md']
  };
  fx.candidates = [{ path: '/w/recv/a.md', name: 'a.md', size: 10, source: 'touched_file' }, { path: '/w/recv/b.md', name: 'b.md', size: 10, source: 'touched_file' }];
  const details = () => calls.filter((c) => c.path === '/api/local/remote/shares/detail').length;
  await page.evaluate(() => window.TraceLoomShell.views.openShareDetailDrawer('sh-recv'));
  await page.waitForSelector('#drawer-artifact-upload-btn');
  const drawerText = await page.textContent('#drawer-body');
  for (const s of ['Project Bundle · 1 session', 'Relayed from #abcdefgh', 'Relay Chain (2 rounds)', 'Deliverables (2)', 'Current']) assert.ok(drawerText.includes(s), s);
  assert.ok(!drawerText.includes('1 sessions'), 'one session is singular');
  assert.ok(!drawerText.includes('ignored.txt'));
  assert.equal(await page.textContent('#drawer-title'), EVIL);
  assert.equal((drawerText.split(EVIL).length - 1) >= 6, true, 'title, sender, note, prompt, chain title and note, artifact note, preview shown literally');
  assert.equal(await page.$$eval('#drawer-body script, #drawer-body img[src="x"]', (els) => els.length), 0);
  const imgs = await page.$$eval('#drawer-body img', (els) => els.map((e) => e.getAttribute('src')));
  assert.equal(imgs.length, 1, 'only the png is previewed');
  assert.ok(imgs[0].includes('artifact_id=img-png') && imgs[0].includes('inline=1'));
  const svgLink = await page.$eval('[data-artifact-download][href*="img-svg"]', (a) => ({ href: a.getAttribute('href'), download: a.getAttribute('download') }));
  assert.equal(svgLink.download, 'logo.svg');
  const disposition = await page.evaluate((href) => fetch(href).then((r) => r.headers.get('content-disposition')), svgLink.href);
  assert.match(disposition, /^attachment/);
  assert.equal(await page.inputValue('#drawer-artifact-stage'), '', 'planning is known but not offered');
  assert.ok(await page.isVisible('#drawer-ack-share-btn'));

  await page.click('#drawer-scan-local-artifacts-btn');
  const drawerScan = await eventually(() => calls.filter((c) => c.path === '/api/local/sessions/artifacts').pop());
  assert.deepEqual([drawerScan.body.session_ids, drawerScan.body.workspace_path, drawerScan.body.files_touched], [['s1', 's2'], '/w/recv', ['/w/recv/a.md', '/w/recv/b.md']]);
  await page.waitForSelector('#drawer-local-artifacts-list input[type=checkbox]');
  await page.click('#drawer-local-select-all-btn');
  fx.failUploadName = 'bad.txt';
  await page.setInputFiles('#drawer-artifact-files-input', [{ name: 'bad.txt', mimeType: 'text/plain', buffer: Buffer.from('bad') }]);
  assert.equal(await page.textContent('#drawer-artifact-upload-btn'), 'Upload Selected (3)');
  const d0 = details();
  await watchCounts(page, 'drawer-artifact-upload-btn');
  await page.click('#drawer-artifact-upload-btn');
  assert.ok(await hasToast(page, 'Some artifact uploads failed (upload refused: bad.txt)'));
  assert.ok(await hasToast(page, 'Uploaded 2 artifact(s)'));
  assert.deepEqual(await seenCounts(page), ['1/3', '2/3', '3/3']);
  await eventually(() => details() > d0);
  const drawerUploads = calls.filter((c) => c.method === 'POST' && c.path.startsWith('/api/local/remote/shares/artifacts'));
  assert.deepEqual(drawerUploads.map((c) => (c.body ? c.body.stage : c.query.stage)), ['planning', 'planning', 'planning']);

  // Deleting an artifact redraws; accepting answers the relay and closes the drawer.
  await page.waitForSelector('[data-delete-artifact="img-png"]');
  const d1 = details();
  await page.click('[data-delete-artifact="img-png"]');
  const del = await eventually(() => only(calls, 'DELETE', '/api/local/remote/shares/artifacts')[0]);
  assert.deepEqual([del.query.share_id, del.query.artifact_id], ['sh-recv', 'img-png']);
  assert.ok(await hasToast(page, 'Artifact deleted'));
  await eventually(() => details() > d1);
  await page.waitForSelector('#drawer-ack-share-btn');
  await page.click('#drawer-ack-share-btn');
  assert.deepEqual(await eventually(() => page.evaluate(() => window.__rw.ack[0])), { id: 'sh-recv', status: 'acknowledged' });

  // A sent relay and an acknowledged one have no accept button; a short parent id shows whole;
  // an unknown stage opens the select on general; empty chain artifacts show the relay's.
  const cases = [
    { id: 'sh-sent', share: { id: 'sh-sent', title: 'Sent', stage: 'weird', is_recipient: false, parent_share_id: 'abc' }, chain_artifacts: [], artifacts: [artifact('t-1', 'notes.txt', 'text/plain')] },
    { id: 'sh-ack', share: { id: 'sh-ack', title: 'Acked', stage: 'qa', my_status: 'acknowledged', share_scope: 'session' }, sessions: [{ session: {}, events: [] }] }
  ];
  for (const c of cases) {
    fx.details[c.id] = c;
    await page.evaluate((id) => window.TraceLoomShell.views.openShareDetailDrawer(id), c.id);
    await page.waitForFunction((title) => document.getElementById('drawer-title').textContent === title, c.share.title);
    assert.equal(await page.$('#drawer-ack-share-btn'), null, c.id);
  }
  assert.equal(await page.inputValue('#drawer-artifact-stage'), 'qa');
  fx.details['sh-sent'] = cases[0];
  await page.evaluate(() => window.TraceLoomShell.views.openShareDetailDrawer('sh-sent'));
  await page.waitForFunction(() => document.getElementById('drawer-title').textContent === 'Sent');
  const sentText = await page.textContent('#drawer-body');
  assert.ok(sentText.includes('Relayed from #abc') && sentText.includes('notes.txt') && !sentText.includes('Project Bundle'));
  assert.equal(await page.inputValue('#drawer-artifact-stage'), 'general');
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('the wizard\'s three steps and the drawer in both languages (screenshots)', async (t) => {
  if (unavailable) return t.skip(unavailable);
  for (const lang of ['zh-CN', 'en']) {
    const fx = relayFixture();
    const ps = pickerSessions();
    fx.localSessions = ps.local;
    fx.remoteSessions = ps.remote;
    fx.colleagues = colleagues();
    fx.candidates = [
      { path: '/w/alpha/docs/prd.md', name: 'prd.md', rel_path: 'docs/prd.md', size: 18432, mime_type: 'text/markdown', source: 'session_artifact', source_label: '会话产物' },
      { path: '/w/alpha/src/api.go', name: 'api.go', rel_path: 'src/api.go', size: 5120, mime_type: 'text/x-go', source: 'touched_file' }
    ];
    fx.assistant = { engines: [engine('claude-code', 'Claude Code', true, true, 'claude'), engine('codex', 'Codex', false, false, 'codex')], config: {} };
    const { page } = await openPage(fx, lang);
    await page.setViewportSize({ width: 1120, height: 900 });
    const shot = (name) => page.screenshot({ path: path.join(shotsDir(), `relay-${name}-${lang}.png`) });
    await openWizard(page, {});
    await page.waitForSelector('[data-pick-group="claude-code::acme/alpha"]');
    await page.click('[data-pick-project="claude-code::acme/alpha"]');
    await shot('wizard-step1');
    await page.click('#share-wizard-next-btn');
    await page.waitForSelector('#share-local-artifacts-list input[type=checkbox]');
    await eventually(async () => (await page.getAttribute('#share-analyze-card', 'data-readiness')) === 'ready');
    await page.locator('#share-local-artifacts-list input[type=checkbox]').nth(0).click();
    await page.setInputFiles('#share-files-input', [{ name: 'screenshot.png', mimeType: 'image/png', buffer: Buffer.alloc(3000) }]);
    await shot('wizard-step2');
    await page.click('#share-wizard-next-btn');
    await page.waitForSelector('#share-org-tree [data-user-id="4"]');
    await page.check('#share-org-tree [data-dept-id="101"]');
    await page.check('#share-org-tree [data-user-id="7"]');
    await shot('wizard-step3');
    await page.evaluate(() => window.TraceLoomShell.views.closeShareModal());
    fx.details['sh-1'] = {
      share: { id: 'sh-1', title: lang === 'en' ? 'Checkout flow handoff' : '结算流程交接', stage: 'dev', share_scope: 'session', session_ids: ['s1'], parent_share_id: 'p-12345678',
        shared_by_name: 'Mia', handoff_note: 'Core flow done.\n- Next: integration tests', mcp_prompt: 'Use traceloom.get_relay sh-1', my_status: 'pending', is_recipient: true, agent_types: ['claude-code'] },
      events: [{ prompt: 'Implement the checkout API' }],
      relay_chain: [{ round_number: 1, stage: 'design', title: 'Checkout design', shared_by_name: 'Ann', created_at: '2026-12-01T10:00:00Z', handoff_note: 'Figma exported', artifact_count: 1 },
        { round_number: 2, stage: 'dev', title: 'Checkout flow handoff', shared_by_name: 'Mia', created_at: '2026-12-03T10:00:00Z', is_current: true }],
      chain_artifacts: [{ id: 'img-png', share_id: 'sh-1', round_number: 1, stage: 'design', file_name: 'flow.png', file_size: 245760, mime_type: 'image/png', uploaded_by_name: 'Ann', created_at: '2026-12-01T10:00:00Z', note: 'Main flow' },
        { id: 'doc-1', share_id: 'sh-1', round_number: 2, stage: 'dev', file_name: 'api.md', file_size: 3072, mime_type: 'text/markdown', uploaded_by_name: 'Mia', created_at: '2026-12-03T10:00:00Z', can_delete: true, text_preview: '# API' }]
    };
    await page.evaluate(() => window.TraceLoomShell.views.openShareDetailDrawer('sh-1'));
    await page.waitForSelector('#drawer-artifact-upload-btn');
    await shot('drawer');
    assert.deepEqual(page.__errors || [], []);
    await page.context().close();
  }
});
