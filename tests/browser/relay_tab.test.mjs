// The relay tab on the built program's page, over a stand-in of the local relay routes
// (lib/relay_stub.mjs): the inbox by status, the sent groups, the links box, answers and
// revocations, the events of the received-relay poller and of the automatic upload, the start
// parameters, the landing after a creation, colleagues' text kept as text, and the shared
// stage and artifact functions of relay.js driven through the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { closeAppWithBrowser, eventually, newPage, openAppWithBrowser, shotsDir, sleep } from './lib/harness.mjs';
import { routeRelayApi } from './lib/relay_stub.mjs';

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

const XSS = '<img src=x onerror="window.__xss=1">';
const XSS2 = '"><script>window.__xss=2</script>';

function received() {
  return [
    { id: 'r-p1', my_status: 'pending', stage: 'dev', title: 'Fix login', handoff_note: 'Check the token refresh', shared_by_name: 'Alice',
      project_name: 'app', agent_types: ['claude-code'], artifact_count: 2, session_count: 3, mcp_prompt: 'prompt-1', created_at: '2026-12-01T08:00:00Z' },
    { id: 'r-p2', my_status: '', stage: 'qa', title: 'Empty status', shared_by_name: 'Bob', project_key: 'github.com/acme/api',
      agent_types: ['codex'], created_at: '2026-12-02T09:30:00Z' },
    { id: 'r-p3', my_status: 'weird', stage: 'design', title: 'Unknown status', shared_by_name: 'Carol' },
    { id: 'r-x', my_status: 'PENDING', stage: 'general', title: XSS, handoff_note: XSS2, shared_by_name: XSS, project_name: XSS2, mcp_prompt: XSS },
    { id: 'r-a1', my_status: 'acknowledged', stage: 'dev', title: 'Accepted one', mcp_prompt: 'prompt-a' },
    { id: 'r-h1', my_status: 'Handed_Off ', stage: 'ops', title: 'Handed one', mcp_prompt: 'prompt-h' },
    { id: 'r-i1', my_status: 'ignored', stage: 'product', title: 'Ignored one', mcp_prompt: 'prompt-i' }
  ];
}

function sent() {
  return [
    { id: 's-1', stage: 'dev', title: 'Downstream one', downstream_count: 1, acknowledged_count: 0, viewed_count: 2,
      targets: [{ target_name: 'Dana' }, { target_name: 'QA Dept' }], mcp_prompt: 'p-s1', created_at: '2026-12-03T10:00:00Z', agent_types: ['cursor'] },
    { id: 's-2', stage: 'qa', title: 'Accepted by handing', handed_off_count: 1, targets: [] },
    { id: 's-3', stage: 'qa', title: 'Waiting one', chain_artifact_count: 4, artifact_count: 1 }
  ];
}

function links() {
  return [
    { id: 'l-1', status: 'active', title: 'Active link', share_url: 'https://share.example.test/l-1', expires_at: '2026-12-24T10:00:00Z', view_count: 5 },
    { id: 'l-2', status: 'revoked', title: 'Revoked link', share_url: 'https://share.example.test/l-2', view_count: 1 },
    { id: 'l-3', status: 'active', title: XSS, share_url: 'javascript:alert(1)', view_count: 0 }
  ];
}

// The shell's event dispatcher and state, reachable from the test (the shipped page has none).
async function exposeShell(page) {
  await page.route('**/app.js', async (route) => {
    const res = await route.fetch();
    const src = await res.text();
    const end = src.lastIndexOf('})();');
    await route.fulfill({ response: res, body: src.slice(0, end) + 'window.__relayTest = { handleServerEvent, state };\n' + src.slice(end) });
  });
}

async function openRelay(data, { query = '', hash = 'relay', lang = 'en' } = {}) {
  const page = await newPage(browser, { locale: lang === 'en' ? 'en-US' : 'zh-CN' });
  await exposeShell(page);
  const stub = await routeRelayApi(page, { lang, ...data });
  await page.goto(app.page(query, hash));
  await page.waitForFunction(() => window.__relayTest && window.__relayTest.state.status);
  return { page, stub };
}

const cardsIn = (page) => page.$$eval('#relay-list .relay-card', (els) => els.map((e) => ({
  id: e.getAttribute('data-share-id') || e.getAttribute('data-link-id'),
  title: e.querySelector('.relay-card-title').textContent,
  buttons: Array.from(e.querySelectorAll('[data-relay-action]')).map((b) => b.textContent),
  text: e.textContent,
  group: e.getAttribute('data-group') || ''
})));

const counts = (page) => page.evaluate(() => Object.fromEntries(
  ['pending', 'ack', 'handed', 'ignored'].map((k) => {
    const el = document.getElementById('relay-status-' + k + '-count');
    return [k, el.classList.contains('is-hidden') ? 0 : Number(el.textContent)];
  })));

const toasts = (page) => page.$$eval('#toast-container .toast', (els) => els.map((e) => e.textContent));

const receivedLoads = (stub) => stub.calls.filter((c) => c.path === '/api/local/remote/shares' && c.method === 'GET' &&
  c.query.box === 'received' && !c.query.unacknowledged_only).length;

test('the inbox: statuses, counts, buttons, answers and text kept as text', async (t) => {
  if (skipped(t)) return;
  const { page, stub } = await openRelay({ received: received(), sent: sent(), links: links(), unack: 4 });
  await page.waitForSelector('#relay-list .relay-card');
  // The tab is the page's default: it is shown, on the inbox and its pending status.
  assert.equal(await page.isVisible('#tab-relay'), true);
  assert.deepEqual(await counts(page), { pending: 4, ack: 1, handed: 1, ignored: 1 });
  let cards = await cardsIn(page);
  assert.deepEqual(cards.map((c) => c.id), ['r-p1', 'r-p2', 'r-p3', 'r-x']);
  assert.deepEqual(cards[0].buttons, ['Copy Prompt', 'Accept', 'Hand Off', 'Ignore']);
  assert.deepEqual(cards[1].buttons, ['Accept', 'Hand Off', 'Ignore']);
  assert.match(cards[0].text, /From Alice/);
  assert.match(cards[0].text, /Artifacts 2/);
  assert.match(cards[0].text, /3 sessions/);
  assert.match(cards[0].text, /Development/);
  assert.match(cards[1].text, /github\.com\/acme\/api/);
  assert.equal(await page.textContent('#nav-relay-badge'), '4');
  await page.screenshot({ path: path.join(shotsDir(), 'relay-inbox-en.png'), fullPage: true });

  // Colleagues' text stays text: the title, note, sender and project show literally.
  const x = cards[3];
  assert.equal(x.title, XSS);
  assert.ok(x.text.includes(XSS2));
  assert.equal(await page.$$eval('#relay-list img, #relay-list script', (els) => els.length), 0);

  // Search and stage filter narrow the list, never the counts.
  await page.fill('#relay-search-input', 'fix');
  await eventually(async () => (await cardsIn(page)).length === 1);
  assert.deepEqual((await cardsIn(page)).map((c) => c.id), ['r-p1']);
  assert.deepEqual(await counts(page), { pending: 4, ack: 1, handed: 1, ignored: 1 });
  await page.fill('#relay-search-input', '');
  await page.selectOption('#relay-stage-filter', 'qa');
  await eventually(async () => (await cardsIn(page)).length === 1);
  assert.deepEqual((await cardsIn(page)).map((c) => c.id), ['r-p2']);
  assert.deepEqual(await counts(page), { pending: 4, ack: 1, handed: 1, ignored: 1 });
  // An empty pending list under a filter: the hint without its two buttons.
  await page.fill('#relay-search-input', 'nothing matches this');
  await eventually(async () => (await page.$$('#relay-list .relay-empty')).length === 1);
  assert.equal(await page.$$eval('#relay-list [data-relay-action]', (els) => els.length), 0);
  await page.fill('#relay-search-input', '');
  await page.selectOption('#relay-stage-filter', '');
  await eventually(async () => (await cardsIn(page)).length === 4);

  // The buttons of the other statuses; "Handed_Off " counts as handed off.
  const statusCards = async (status) => {
    await page.click(`[data-relay-status="${status}"]`);
    return cardsIn(page);
  };
  assert.deepEqual((await statusCards('acknowledged')).map((c) => c.buttons), [['Copy Prompt', 'Hand Off', 'Ignore']]);
  const handed = await statusCards('handed_off');
  assert.deepEqual(handed.map((c) => [c.id, c.buttons]), [['r-h1', ['Copy Prompt', 'Hand Off Again', 'Details']]]);
  assert.deepEqual((await statusCards('ignored')).map((c) => [c.id, c.buttons]), [['r-i1', ['Restore', 'Details']]]);

  // Restore, Accept and Ignore post the receipt and reload the inbox.
  const answer = async (status, id, label) => {
    const before = receivedLoads(stub);
    await page.click(`[data-relay-status="${status}"]`);
    await page.click(`.relay-card[data-share-id="${id}"] >> text="${label}"`);
    await eventually(() => receivedLoads(stub) > before);
    return stub.calls.filter((c) => c.path === '/api/local/remote/shares/ack').pop().body;
  };
  assert.deepEqual(await answer('ignored', 'r-i1', 'Restore'), { share_id: 'r-i1', memory_note: '', status: 'pending' });
  assert.deepEqual(await answer('pending', 'r-p1', 'Accept'), { share_id: 'r-p1', memory_note: '', status: 'acknowledged' });
  assert.deepEqual(await answer('pending', 'r-p2', 'Ignore'), { share_id: 'r-p2', memory_note: '', status: 'ignored' });
  await eventually(async () => (await counts(page)).ack === 2);
  assert.deepEqual(await counts(page), { pending: 3, ack: 2, handed: 1, ignored: 1 });
  assert.ok((await toasts(page)).includes('Relay ignored'));

  // A failed answer keeps the list and names the error.
  stub.data.failAck = 'server said no';
  await page.click('.relay-card[data-share-id="r-p3"] >> text="Accept"');
  await eventually(async () => (await toasts(page)).includes('Action failed: server said no'));

  // Copy Prompt of the crafted relay: the prompt goes to the clipboard and the toast is text.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.click('.relay-card[data-share-id="r-x"] >> text="Copy Prompt"');
  await eventually(async () => (await toasts(page)).includes('MCP relay prompt copied'));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), XSS);

  // A card click anywhere but on a button asks the drawer for that relay.
  await page.evaluate(() => {
    window.__opened = [];
    window.TraceLoomShell.views.openShareDetailDrawer = (id) => window.__opened.push(id);
    window.TraceLoomShell.views.openShareModal = (o) => window.__opened.push(o);
  });
  await page.click('.relay-card[data-share-id="r-x"] .relay-card-title');
  await page.click('.relay-card[data-share-id="r-x"] >> text="Hand Off"');
  const opened = await page.evaluate(() => window.__opened);
  assert.equal(opened[0], 'r-x');
  assert.equal(opened[1].parentShare.id, 'r-x');
  assert.equal(await page.evaluate(() => window.__xss), undefined);

  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('sent groups, links box, revocations, events and the landing after a creation', async (t) => {
  if (skipped(t)) return;
  const { page, stub } = await openRelay({ received: received(), sent: sent(), links: links() });
  await page.waitForSelector('#relay-list .relay-card');

  await page.click('[data-relay-tab="sent"]');
  await eventually(async () => (await cardsIn(page)).some((c) => c.id === 's-1'));
  assert.equal(await page.isVisible('#relay-received-status-tabs'), false);
  let cards = await cardsIn(page);
  assert.deepEqual(cards.map((c) => [c.id, c.group]), [['s-1', 'handed'], ['s-2', 'accepted'], ['s-3', 'awaiting']]);
  assert.deepEqual(await page.$$eval('.relay-group-head', (els) => els.map((e) => e.textContent)), ['Handed Off 1', 'Accepted 1', 'Awaiting Acceptance 1']);
  assert.match(cards[0].text, /To: Dana, QA Dept/);
  assert.match(cards[0].text, /Viewed 2 · Accepted 0 · Handed Off 1/);
  assert.match(cards[1].text, /To: Whole Team/);
  assert.match(cards[2].text, /Artifacts 4/);
  assert.deepEqual(cards[0].buttons, ['Copy Prompt', 'Details', 'Revoke']);
  assert.deepEqual(cards[1].buttons, ['Details', 'Revoke']);
  await page.screenshot({ path: path.join(shotsDir(), 'relay-sent-en.png'), fullPage: true });

  // The automatic upload's events: the job badge on the card, gone when done.
  await page.evaluate(() => window.__relayTest.handleServerEvent('relay_artifacts_progress', { share_id: 's-3', phase: 'uploading', message: 'sending 2 files' }));
  await page.waitForSelector('.relay-card[data-share-id="s-3"] [data-relay-job]');
  assert.equal((await page.textContent('.relay-card[data-share-id="s-3"] [data-relay-job]')).trim(), 'Uploading artifacts...');
  assert.equal(await page.getAttribute('.relay-card[data-share-id="s-3"] [data-relay-job]', 'title'), 'sending 2 files');
  await page.evaluate(() => window.__relayTest.handleServerEvent('relay_artifacts_progress', {}));
  await page.evaluate(() => window.__relayTest.handleServerEvent('relay_artifacts_done', { share_id: 's-3', status: 'done' }));
  await eventually(async () => (await page.$$('[data-relay-job]')).length === 0);

  // Revoking a sent relay asks first.
  await page.click('.relay-card[data-share-id="s-2"] >> text="Revoke"');
  await page.waitForSelector('#confirm-modal-backdrop:not(.is-hidden)');
  assert.equal(await page.textContent('#confirm-modal-title'), 'Revoke Team Relay');
  assert.equal(await page.textContent('#confirm-modal-desc'), 'Revoke "Accepted by handing"?');
  assert.equal(stub.calls.filter((c) => c.method === 'DELETE').length, 0);
  await page.click('#confirm-modal-ok-btn');
  await eventually(async () => !(await cardsIn(page)).some((c) => c.id === 's-2'));
  assert.deepEqual(stub.calls.filter((c) => c.method === 'DELETE').map((c) => [c.path, c.query]),
    [['/api/local/remote/shares', { share_id: 's-2' }]]);
  assert.ok((await toasts(page)).includes('Relay revoked'));

  // The links box lists every link under a stage filter, which it hides.
  await page.selectOption('#relay-stage-filter', 'qa');
  await page.click('[data-relay-tab="links"]');
  await eventually(async () => (await cardsIn(page)).length === 3);
  assert.equal(await page.isVisible('#relay-stage-filter'), false);
  cards = await cardsIn(page);
  assert.match(cards[0].text, /Active/);
  assert.match(cards[0].text, /Expires: /);
  assert.match(cards[0].text, /5 views/);
  assert.deepEqual(cards[0].buttons, ['Copy Link', 'Revoke']);
  assert.match(cards[1].text, /revoked/);
  assert.match(cards[1].text, /Never expires/);
  assert.deepEqual(cards[1].buttons, ['Copy Link']);
  assert.equal(await page.getAttribute('.relay-card[data-link-id="l-1"] a.relay-link-url', 'href'), 'https://share.example.test/l-1');
  // A javascript: address is plain text, no link, and the crafted title is text.
  assert.equal(await page.$$eval('.relay-card[data-link-id="l-3"] a', (els) => els.length), 0);
  assert.equal(cards[2].title, XSS);
  assert.match(cards[2].text, /javascript:alert\(1\)/);
  await page.screenshot({ path: path.join(shotsDir(), 'relay-links-en.png'), fullPage: true });
  await page.click('.relay-card[data-link-id="l-1"] >> text="Revoke"');
  await page.waitForSelector('#confirm-modal-backdrop:not(.is-hidden)');
  assert.equal(await page.textContent('#confirm-modal-title'), 'Revoke Read-Only Link');
  await page.click('#confirm-modal-cancel-btn');
  assert.equal(stub.calls.filter((c) => c.path === '/api/local/remote/share-links' && c.method === 'DELETE').length, 0);
  await page.click('.relay-card[data-link-id="l-1"] >> text="Revoke"');
  await page.click('#confirm-modal-ok-btn');
  await eventually(async () => (await toasts(page)).includes('Read-only link revoked'));
  assert.deepEqual(stub.calls.filter((c) => c.path === '/api/local/remote/share-links' && c.method === 'DELETE').map((c) => c.query), [{ id: 'l-1' }]);

  // "relay_received" while another tab shows: badge and toast, no load.
  await page.evaluate(() => window.TraceLoomShell.switchTab('settings'));
  const before = receivedLoads(stub);
  // The toasts are read at once: a loaded machine can outlast a toast's few seconds.
  const shown = await page.evaluate((x) => {
    window.__relayTest.handleServerEvent('relay_received',
      { unacknowledged_count: 9, new_count: 2, latest_title: x, latest_from: 'Alice' });
    return Array.from(document.querySelectorAll('#toast-container .toast')).map((el) => el.textContent);
  }, XSS);
  await eventually(async () => (await page.textContent('#nav-relay-badge')) === '9');
  assert.ok(shown.includes('Relay from Alice: ' + XSS), JSON.stringify(shown));
  await page.evaluate(() => window.__relayTest.handleServerEvent('relay_received', {}));
  await eventually(async () => (await toasts(page)).includes('New team relay received'));
  await sleep(200);
  assert.equal(receivedLoads(stub), before);
  assert.equal(await page.$$eval('#toast-container img', (els) => els.length), 0);
  // On the relay tab it reloads the inbox.
  await page.evaluate(() => window.TraceLoomShell.switchTab('relay'));
  const onTab = receivedLoads(stub);
  await page.evaluate(() => window.__relayTest.handleServerEvent('relay_received', { latest_title: 'Another' }));
  await eventually(() => receivedLoads(stub) > onTab);

  // After a creation: the stage filter of another stage is cleared, the new card highlighted
  // for 3.5 s.
  await page.click('[data-relay-tab="sent"]');
  await page.selectOption('#relay-stage-filter', 'qa');
  stub.data.sent.unshift({ id: 's-new', stage: 'dev', title: 'Brand new' });
  await page.evaluate(() => window.TraceLoomShell.views.navigateAfterShareCreated('sent', 's-new', 'dev'));
  await page.waitForSelector('.relay-card.is-highlight[data-share-id="s-new"]');
  assert.equal(await page.inputValue('#relay-stage-filter'), '');
  const shownAt = Date.now();
  await page.waitForSelector('.relay-card.is-highlight', { state: 'detached', timeout: 8000 });
  const lasted = Date.now() - shownAt;
  assert.ok(lasted > 2500, `the highlight went after ${lasted} ms`);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('start parameters, the signed-out state and the relay tab in Chinese', async (t) => {
  if (skipped(t)) return;
  let { page } = await openRelay({ received: received() }, { query: 'tab=relay&subtab=received&status=ignored', hash: '' });
  await eventually(async () => (await cardsIn(page)).length === 1);
  assert.deepEqual((await cardsIn(page)).map((c) => c.id), ['r-i1']);
  assert.equal(await page.getAttribute('[data-relay-status="ignored"]', 'aria-selected'), 'true');
  await page.context().close();

  ({ page } = await openRelay({ signedIn: false, received: received() }));
  await page.waitForSelector('#relay-list .relay-signed-out');
  assert.match(await page.textContent('#relay-list'), /Sign in to your team account to view incoming relays/);
  assert.equal(await page.isVisible('#relay-offline-banner'), true);
  // (the signed-out page opens the onboarding dialog over the tab by itself)
  await page.evaluate(() => document.getElementById('relay-new-btn').click());
  await eventually(async () => (await toasts(page)).includes('Please sign in first to start a relay'));
  assert.equal(await page.isVisible('#nav-relay-badge'), false);
  await page.context().close();

  ({ page } = await openRelay({ received: received(), sent: sent(), links: links() }, { lang: 'zh-CN' }));
  await page.waitForSelector('#relay-list .relay-card');
  assert.equal(await page.textContent('[data-relay-tab="received"] span'), '他人发起');
  assert.deepEqual((await cardsIn(page))[0].buttons, ['复制提示词', '确认接力', '继续移交', '忽略']);
  await page.screenshot({ path: path.join(shotsDir(), 'relay-inbox-zh.png'), fullPage: true });
  await page.click('[data-relay-tab="sent"]');
  await eventually(async () => (await cardsIn(page)).some((c) => c.id === 's-1'));
  await page.screenshot({ path: path.join(shotsDir(), 'relay-sent-zh.png'), fullPage: true });
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('stage and artifact functions through the page', async (t) => {
  if (skipped(t)) return;
  const { page, stub } = await openRelay({
    received: [],
    failUpload: { 'b.txt': { status: 500, text: 'disk full upstream' }, 'bad.txt': { status: 502, json: { error: 'refused b' } } }
  });
  const r = await page.evaluate(() => {
    const v = window.TraceLoomShell.views;
    return {
      bytes: [0, -1, 'abc', 1023, 1024, 1536, 1048576].map(v.formatBytes),
      next: ['product', 'qa', 'ops', 'general', '', 'Design', ' dev '].map(v.nextRelayStage),
      labels: [v.translateStageLabel('', '研发'), v.translateStageLabel('custom'), v.translateStageLabel('custom', '测试'),
        v.translateStageLabel('', ''), v.translateStageLabel(' QA '), v.translateStageLabel('planning')],
      known: [v.isKnownStage(' Reviewing '), v.isKnownStage('custom')],
      template: v.getStageHandoffTemplate('unknown').split('\n'),
      qaTemplate: v.getStageHandoffTemplate('qa').split('\n'),
      url: v.artifactDownloadUrl('s 1', 'a&2', true),
      source: [v.translateArtifactSource({ source: 'touched_file', source_label: '会话产物' }),
        v.translateArtifactSource({ source: 'session_artifact' }), v.translateArtifactSource({ source: 'x', source_label: 'Custom' })],
      zhKeys: Object.keys(v.ZH_TO_STAGE_KEY).length,
      max: v.MAX_ARTIFACT_BYTES
    };
  });
  assert.deepEqual(r.bytes, ['0 B', '0 B', '0 B', '1023 B', '1.0 KB', '1.5 KB', '1.00 MB']);
  assert.deepEqual(r.next, ['design', 'ops', 'ops', 'dev', 'dev', 'dev', 'qa']);
  assert.deepEqual(r.labels, ['Development', 'custom', 'QA', 'Collaboration', 'QA', 'Planning']);
  assert.deepEqual(r.known, [true, false]);
  assert.equal(r.template.length, 4);
  assert.match(r.template[1], /^- Done: /);
  assert.match(r.template[2], /^- Next: /);
  assert.match(r.template[3], /^- Watchouts: /);
  assert.match(r.qaTemplate[0], /defect triage/);
  assert.equal(r.url, `/api/local/remote/shares/artifacts/download?share_id=s+1&artifact_id=a%262&inline=1&token=${encodeURIComponent(app.token)}`);
  assert.deepEqual(r.source, ['Modified File', 'Session Artifact', 'Custom']);
  assert.equal(r.zhKeys, 16);
  assert.equal(r.max, 52428800);

  // The drop zone: the file of exactly 50 MiB is added, one byte more is skipped with its toast,
  // the others of the same drop are added.
  const drop = await page.evaluate(async () => {
    const v = window.TraceLoomShell.views;
    const host = document.createElement('div');
    host.innerHTML = '<div id="t-zone" tabindex="0">drop</div><input id="t-input" type="file" multiple hidden><div id="t-list"></div>';
    document.body.appendChild(host);
    const files = [];
    let changes = 0;
    v.bindArtifactDropzone('t-zone', 't-input', 't-list', () => files, () => { changes++; });
    v.bindArtifactDropzone('t-zone', 't-input', 't-list', () => files, () => { changes++; });
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(52428800)], 'exact.bin'));
    dt.items.add(new File([new Uint8Array(52428801)], 'over.bin'));
    dt.items.add(new File(['hello'], 'small.txt', { type: 'text/plain' }));
    document.getElementById('t-zone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const names = files.map((f) => f.file.name);
    const rows = Array.from(document.querySelectorAll('#t-list .relay-staged-row .relay-artifact-name')).map((e) => e.textContent);
    const changesAfterDrop = changes;
    document.querySelector('#t-list .relay-staged-remove').click();
    return { names, rows, changes: changesAfterDrop, after: files.map((f) => f.file.name), afterRemove: changes };
  });
  assert.deepEqual(drop.names, ['exact.bin', 'small.txt']);
  assert.deepEqual(drop.rows, ['exact.bin', 'small.txt']);
  assert.equal(drop.changes, 1, 'one change for the drop; a second bind adds no handler');
  assert.deepEqual(drop.after, ['small.txt']);
  assert.equal(drop.afterRemove, 2);
  assert.ok((await toasts(page)).includes('over.bin exceeds the 50MB limit and was skipped'));

  // Uploads: a nameless blob goes as artifact.bin, a plain-text failure reports its text, the
  // positions count across both kinds, a failure does not stop the next file.
  const up = await page.evaluate(async () => {
    const v = window.TraceLoomShell.views;
    const progress = [];
    const onProgress = (i, n, e) => progress.push(i + '/' + n + ' ' + ((e.file && e.file.name) || (e.candidate && e.candidate.name) || e.name || 'blob'));
    const local = await v.uploadLocalArtifactPaths(new Map([
      ['/w/plan.md', { candidate: { path: '/w/plan.md', name: 'plan.md' }, note: ' own note ' }],
      ['/w/bad.txt', { candidate: { path: '/w/bad.txt', name: 'bad.txt' }, note: '' }]
    ]), { idValue: 's-9', stage: 'dev', note: 'default note', roundNumber: 2, startIndex: 0, total: 5, onProgress });
    const staged = await v.uploadStagedArtifacts([
      { file: new Blob(['abc']), note: '' },
      { file: new File(['x'], 'b.txt', { type: 'text/plain' }), note: 'b note' },
      { file: new File(['yy'], 'c.txt'), note: '' }
    ], { idValue: 's-9', stage: 'dev', defaultNote: 'default note', startIndex: 2, total: 5, onProgress });
    return {
      progress,
      localFailures: local.failures.map((f) => [f.name, f.error]),
      stagedFailures: staged.failures.map((f) => [f.name, f.error]),
      uploaded: staged.uploaded.map((a) => a.file_name),
      prompt: staged.mcpPrompt
    };
  });
  assert.deepEqual(up.progress, ['1/5 plan.md', '2/5 bad.txt', '3/5 blob', '4/5 b.txt', '5/5 c.txt']);
  assert.deepEqual(up.localFailures, [['bad.txt', 'refused b']]);
  assert.deepEqual(up.stagedFailures, [['b.txt', 'disk full upstream']]);
  assert.deepEqual(up.uploaded, ['artifact.bin', 'c.txt']);
  assert.equal(up.prompt, 'prompt after c.txt');
  const fromPath = stub.calls.filter((c) => c.path === '/api/local/remote/shares/artifacts/from-path');
  assert.deepEqual(fromPath[0].body, { share_id: 's-9', path: '/w/plan.md', filename: 'plan.md', stage: 'dev', note: 'own note', round_number: 2 });
  assert.equal(fromPath[1].body.note, 'default note');
  const raw = stub.calls.filter((c) => c.path === '/api/local/remote/shares/artifacts');
  assert.deepEqual(raw[0].query, { share_id: 's-9', filename: 'artifact.bin', mime_type: 'application/octet-stream', stage: 'dev', note: 'default note' });
  assert.equal(raw[0].headers['content-type'], 'application/octet-stream');
  assert.equal(raw[0].headers['x-local-token'], app.token);
  assert.equal(raw[0].size, 3);
  assert.equal(raw[1].query.note, 'b note');
  assert.equal(raw[1].query.mime_type, 'text/plain');

  // The candidate list: counts, select all, notes, too-large rows.
  const list = await page.evaluate((XSS_NAME) => {
    const v = window.TraceLoomShell.views;
    const host = document.createElement('div');
    host.innerHTML = '<span id="c-count"></span><button id="c-all"></button><div id="c-list"></div>';
    document.body.appendChild(host);
    const sel = new Map();
    const cands = [
      { path: '/w/a.md', name: 'a.md', rel_path: 'docs/a.md', size: 2048, source: 'session_artifact', ai_recommended: true, ai_note: 'the plan' },
      { path: '/w/big.zip', name: 'big.zip', size: 60000000, source: 'touched_file', too_large: true },
      { path: '/w/b.png', name: XSS_NAME, size: 10, source: 'touched_file', source_label: '变更文件' }
    ];
    let changes = 0;
    v.renderLocalArtifactCandidates('c-list', 'c-count', 'c-all', cands, sel, () => { changes++; });
    const before = { count: document.getElementById('c-count').textContent, all: document.getElementById('c-all').textContent,
      disabled: Array.from(document.querySelectorAll('#c-list .relay-artifact-check')).map((b) => b.disabled),
      ai: document.querySelectorAll('#c-list .badge-ai').length, imgs: document.querySelectorAll('#c-list img').length };
    const box = document.querySelector('#c-list .relay-artifact-check[data-index="0"]');
    box.click();
    const note = document.querySelector('#c-list .relay-artifact-note').value;
    document.getElementById('c-all').click();
    const afterAll = { keys: Array.from(sel.keys()), label: document.getElementById('c-all').textContent };
    document.getElementById('c-all').click();
    const names = Array.from(document.querySelectorAll('#c-list .relay-artifact-name')).map((e) => e.textContent);
    const sources = Array.from(document.querySelectorAll('#c-list .badge-source-session, #c-list .badge-source-file')).map((e) => e.textContent);
    return { before, note, afterAll, afterNone: sel.size, changes, names, sources };
  }, XSS);
  assert.deepEqual(list.before, { count: '3', all: 'Select All', disabled: [false, true, false], ai: 1, imgs: 0 });
  assert.equal(list.note, 'the plan');
  assert.deepEqual(list.afterAll, { keys: ['/w/a.md', '/w/b.png'], label: 'Deselect All' });
  assert.equal(list.afterNone, 0);
  assert.equal(list.changes, 3);
  assert.deepEqual(list.names, ['a.md', 'big.zip', XSS]);
  assert.deepEqual(list.sources, ['Session Artifact', 'Modified File', 'Modified File']);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});
