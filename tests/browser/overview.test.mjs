// The overview tab on the built program against the fake reporting server: held sessions and
// their answers, the paused banner, the account button, the scope of the usage board, and the
// figures and charts drawn from the server's overview.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, exposeHelpers, launchBrowser, missingRoutes, newPage, startApp, startReportingServer } from './lib/harness.mjs';

let reporting;
let app;
let browser;
let unavailable = '';

function trend(days) {
  const out = [];
  for (let i = 0; i < days; i++) {
    const d = new Date(Date.UTC(2026, 10, 1 + i));
    out.push({ date: d.toISOString().slice(0, 10), total_tokens: 1000 * (i + 1), total_events: i + 1, estimated_cost_usd: 0.1 * (i + 1) });
  }
  return out;
}

function overview(extra = {}) {
  return {
    summary: {
      total_tokens: 123456, input_tokens: 60000, output_tokens: 23456, cache_read_tokens: 30000, cache_creation_tokens: 10000,
      estimated_cost_usd: 12.5, active_projects: 3, total_sessions: 8, total_events: 42
    },
    daily_trend: trend(7),
    by_agent: [{ agent_type: 'claude-code', total_tokens: 80000, total_events: 30 }, { agent: 'codex', tokens: 43456, events: 12 }],
    by_model: [{ model: 'claude-sonnet', total_tokens: 80000, estimated_cost_usd: 9 }, { model: 'gpt-5', tokens: 43456, cost_usd: 3.5 }],
    viewer: { role: 'member', is_admin: false },
    ...extra
  };
}

before(async () => {
  reporting = await startReportingServer();
  reporting.overview = overview();
  try {
    app = await startApp({ reporting });
  } catch (err) {
    if (!err.unavailable) throw err;
    unavailable = `the program has no desktop runner yet (${err.unavailable})`;
    return;
  }
  const missing = await missingRoutes(app, ['/api/local/status', '/api/local/remote/overview', '/api/local/policy']);
  if (missing.length) unavailable = `the program lacks ${missing.join(', ')}`;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (reporting) await reporting.close();
});

function skipped(t) {
  if (!unavailable) return false;
  t.skip(unavailable);
  return true;
}

async function openOverview(lang) {
  await app.api('POST', '/api/local/language', { language: lang });
  const page = await newPage(browser, { locale: lang });
  await exposeHelpers(page);
  const requests = [];
  page.on('request', (req) => requests.push({ url: req.url(), method: req.method(), body: req.postData() }));
  await page.goto(app.page('', 'overview'));
  await page.waitForFunction(() => window.__tl && window.__tl.state.status);
  return { page, requests };
}

async function reloadBoard(page) {
  await page.evaluate(() => window.__tl.loadOverviewAnalytics());
}

test('held sessions: hidden without any, two cards with their answers', async (t) => {
  if (skipped(t)) return;
  const { page, requests } = await openOverview('en');
  assert.equal(await page.isHidden('#ov-pending-card'), true);
  assert.equal(await page.isHidden('#nav-pending-badge'), true);

  assert.equal(app.hook({ sessionId: 'temp-1', prompt: 'a temporary prompt' }).code, 0);
  const dir = app.project('shop', 'https://github.com/acme/shop.git');
  assert.equal(app.hook({ sessionId: 'bound-1', prompt: 'a project prompt', cwd: dir }).code, 0);
  await page.evaluate(() => window.__tl.refreshStatusAndPending());
  await page.waitForSelector('#ov-pending-card:not(.is-hidden)');
  assert.equal(await page.textContent('#ov-pending-count-pill'), '2');
  assert.equal(await page.textContent('#nav-pending-badge'), '2');
  assert.equal(await page.locator('#ov-pending-list [data-pending-key]').count(), 2);

  const temp = page.locator('[data-bound="0"]');
  assert.equal(await temp.locator('.ov-pending-trust-cb').isChecked(), false);
  assert.equal((await temp.locator('[data-ov-resolve="deny"]').textContent()).trim(), 'Ignore Session');
  const bound = page.locator('[data-bound="1"]');
  assert.equal(await bound.locator('.ov-pending-trust-cb').isChecked(), true);
  assert.equal((await bound.locator('[data-ov-resolve="deny"]').textContent()).trim(), 'Ignore Project');

  await temp.locator('[data-ov-resolve="deny"]').click();
  const sent = await eventually(() => requests.find((r) => r.url.endsWith('/api/local/pending/resolve')));
  const body = JSON.parse(sent.body);
  assert.equal(body.allow_session, false);
  assert.equal(body.project_decision, '');
  await eventually(async () => (await page.locator('#ov-pending-list [data-pending-key]').count()) === 1);
  await page.close();
});

test('paused banner shows the time and resumes', async (t) => {
  if (skipped(t)) return;
  assert.equal((await app.api('POST', '/api/local/policy/pause', { minutes: 15 })).status, 200);
  const { page, requests } = await openOverview('zh-CN');
  await page.waitForSelector('#paused-banner:not(.is-hidden)');
  assert.match(await page.textContent('#paused-until-text'), /^已暂停至 /);
  await page.click('#paused-resume-btn');
  await eventually(() => requests.find((r) => r.url.endsWith('/api/local/policy/resume') && r.method === 'POST'));
  await page.waitForSelector('#paused-banner.is-hidden', { state: 'attached' });
  await page.close();
});

test('a failed sign-in check shows the connection error', async (t) => {
  if (skipped(t)) return;
  const page = await newPage(browser, { locale: 'en' });
  await page.route('**/api/local/status*', (route) => route.fulfill({
    json: { version: '0.2.31', connected: false, auth_error: 'dial tcp: refused', auth_me: null, language: 'en', resolved_language: 'en', policy: {}, hook_targets: [] }
  }));
  await page.goto(app.page('', 'overview'));
  await page.waitForFunction(() => document.getElementById('sidebar-account-label').textContent === 'Connection Error');
  assert.match(await page.getAttribute('#sidebar-account-dot', 'class'), /is-error/);
  assert.equal(await page.textContent('#sidebar-app-version'), 'v0.2.31');
  await page.close();
});

test('the scope control belongs to administrators', async (t) => {
  if (skipped(t)) return;
  // What the page asks of the local API (the program leaves a false mine_only out upstream).
  const asked = (requests) => requests.filter((r) => new URL(r.url).pathname === '/api/local/remote/overview')
    .map((r) => new URL(r.url).searchParams.get('mine_only'));
  reporting.overview = overview();
  let { page, requests } = await openOverview('en');
  await eventually(() => asked(requests).length > 0);
  assert.equal(await page.isHidden('#ov-analytics-scope'), true);
  await page.click('[data-days="30"]');
  await eventually(() => asked(requests).length > 1);
  assert.deepEqual([...new Set(asked(requests))], ['1']);
  await page.close();

  reporting.overview = overview({ viewer: { role: 'org_admin', is_admin: true } });
  ({ page, requests } = await openOverview('en'));
  await page.waitForSelector('#ov-analytics-scope:not(.is-hidden)');
  const before = asked(requests).length;
  const upstream = () => reporting.requests.filter((r) => r.url.startsWith('/api/v1/dashboard/overview'));
  const upstreamBefore = upstream().length;
  await page.click('[data-analytics-scope="team"]');
  await eventually(() => asked(requests).length > before);
  assert.equal(asked(requests).at(-1), '0');
  // The team request reaches the server without mine_only; an earlier load still in flight may
  // arrive after it, so look at every request since the click rather than the last one.
  assert.ok(await eventually(() => upstream().slice(upstreamBefore)
    .some((r) => !new URL(r.url, 'http://x').searchParams.has('mine_only'))));
  await page.close();
});

test('figures and charts from the overview', async (t) => {
  if (skipped(t)) return;
  reporting.overview = overview({ daily_trend: trend(30) });
  const { page } = await openOverview('en');
  await page.waitForSelector('#ov-trend-chart svg');
  assert.equal(await page.textContent('#ov-kpi-tokens'), '123.5K');
  assert.equal(await page.textContent('#ov-kpi-cost'), '$12.50');
  assert.equal(await page.textContent('#ov-kpi-projects'), '3 projects');
  assert.equal(await page.locator('.ov-kpi').count(), 4);
  assert.ok(await page.locator('#ov-agent-chart svg').count());
  assert.ok(await page.locator('#ov-model-chart .ov-model-row').count());

  // 30 days: every third day and the last, no values over the bars.
  assert.equal(await page.locator('.ov-trend-date').count(), 11);
  assert.equal(await page.locator('.ov-trend-value').count(), 0);

  const draw = async (value) => {
    reporting.overview = value;
    await reloadBoard(page);
  };
  await draw(overview({ daily_trend: trend(12) }));
  assert.equal(await page.locator('.ov-trend-date').count(), 7);
  assert.equal(await page.locator('.ov-trend-value').count(), 12);
  assert.equal(await page.locator('.ov-trend-line').count(), 1);
  await draw(overview({ daily_trend: trend(1) }));
  assert.equal(await page.locator('.ov-trend-line').count(), 0);

  await draw(overview({ by_agent: [{ agent_type: 'codex', total_tokens: 0, total_events: 7 }, { agent_type: 'cursor', total_tokens: 0, total_events: 3 }] }));
  assert.match(await page.textContent('#ov-agent-chart .ov-donut-label'), /Total Turns/);
  assert.equal(await page.textContent('#ov-agent-chart .ov-donut-total'), '10');

  const models = Array.from({ length: 8 }, (_, i) => ({ model: 'm' + i, total_tokens: 100 * (8 - i), estimated_cost_usd: 1 }));
  await draw(overview({ by_model: models }));
  assert.equal(await page.locator('.ov-model-row').count(), 6);
  // Shares are of the six ranked models: 800 of 800+700+...+300 = 3300.
  assert.match(await page.textContent('.ov-model-row >> nth=0'), /24\.2%/);

  await draw(overview({ summary: { estimated_cost_usd: 0.005, total_events: 1 } }));
  assert.equal(await page.textContent('#ov-kpi-cost-sub'), 'Avg $0.0050 per turn');

  const evil = '<img src=x onerror=alert(1)>';
  await draw(overview({ by_agent: [{ agent_type: evil, total_tokens: 5, total_events: 1 }], by_model: [{ model: evil, total_tokens: 5 }] }));
  assert.equal(await page.locator('#ov-analytics-section img').count(), 0);
  assert.match(await page.textContent('#ov-model-chart'), /<img src=x onerror=alert\(1\)>/);
  assert.match(await page.textContent('#ov-agent-chart .ov-legend'), /<img src=x/);
  await page.hover('.ov-trend-hit >> nth=0');
  assert.equal(await page.isHidden('#ov-trend-chart .ov-tooltip'), false);
  await page.close();
});
