// The relay tab over the program's own local relay routes and its received-relay poller: the
// inbox read through the program from a fake reporting server, an answer that reaches that
// server, and a relay arriving while the page is open, which the poller's next pass (20 s
// after start) brings to the page as a toast, the badge and a reloaded inbox.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeAppWithBrowser, eventually, newPage, openAppWithBrowser } from './lib/harness.mjs';
import { startRelayReportingServer } from './lib/relay_reporting.mjs';

let reporting;
let app;
let browser;
let unavailable = '';

before(async () => {
  const relayServer = await startRelayReportingServer();
  relayServer.data.received.push({ id: 'r-1', title: 'Waiting at start', my_status: 'pending', stage: 'qa', shared_by_name: 'Bob',
    project_name: 'app', mcp_prompt: 'Read relay r-1', created_at: '2026-12-01T08:00:00Z' });
  ({ reporting, app, browser, unavailable } = await openAppWithBrowser({
    reporting: relayServer, config: { language: 'en' }, policy: { notifications_enabled: true } }));
});

after(() => closeAppWithBrowser({ reporting, app, browser }));

const pollerListings = () => reporting.requests.filter((r) => r.path === '/api/v1/shares' && r.query.limit === '50');

test('the inbox through the real routes, an answer, and a relay raised by the poller', { timeout: 90000 }, async (t) => {
  if (unavailable) return t.skip(unavailable);
  // The pass at start has only remembered r-1.
  assert.ok(await eventually(() => pollerListings().length >= 1, { timeout: 15000 }), 'the poller listed the received box at start');
  assert.deepEqual(pollerListings()[0].query, { box: 'received', limit: '50' });

  const page = await newPage(browser, { locale: 'en-US' });
  await page.goto(app.page('', 'relay'));
  await page.waitForSelector('.relay-card[data-share-id="r-1"]', { timeout: 15000 });
  assert.match(await page.textContent('.relay-card[data-share-id="r-1"]'), /Waiting at start/);

  await page.click('.relay-card[data-share-id="r-1"] >> text="Accept"');
  assert.ok(await eventually(() => reporting.requests.some((r) => r.method === 'POST' && r.path === '/api/v1/shares/r-1/ack')));
  const ack = reporting.requests.find((r) => r.path === '/api/v1/shares/r-1/ack');
  assert.equal(JSON.parse(ack.body).status, 'acknowledged');
  await page.waitForSelector('.relay-card[data-share-id="r-1"]', { state: 'detached' });

  // A new relay before the next pass: it arrives on the page by the event stream.
  reporting.data.received.unshift({ id: 'r-2', title: 'Arrived later', my_status: 'pending', stage: 'dev', shared_by_name: 'Alice' });
  await page.waitForSelector('.relay-card[data-share-id="r-2"]', { timeout: 40000 });
  const toasts = await page.$$eval('#toast-container .toast', (els) => els.map((e) => e.textContent));
  assert.ok(toasts.includes('Relay from Alice: Arrived later'), JSON.stringify(toasts));
  assert.equal(await page.textContent('#nav-relay-badge'), '1');
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});
