// A stand-in local API for the relay wizard and drawer tests, answered through page.route over
// the built program's page, and recorders around the functions of the other tab files that the
// wizard hands over to (the relay tab's landing and answer, the assistant's engine dialogs).

// Runs in the page before relay_wizard.js; the records are in window.__rw.
const PAGE_RECORDERS = String.raw`
(function () {
  const shell = window.TraceLoomShell;
  if (!shell) return;
  const v = shell.views;
  const rw = window.__rw = { install: [], login: [], navigate: [], ack: [] };
  const wrap = (name, record) => {
    const prev = v[name];
    v[name] = function (...args) {
      record(...args);
      return typeof prev === 'function' ? prev(...args) : undefined;
    };
  };
  wrap('openEngineInstallModal', (engine, action) => rw.install.push({ engine: engine && engine.id ? engine.id : engine, action }));
  wrap('openEngineLoginModal', (engine, opts) => rw.login.push({ engine: engine && engine.id ? engine.id : engine, opts }));
  wrap('navigateAfterShareCreated', (box, id, stage) => rw.navigate.push({ box, id, stage }));
  wrap('ackShare', (id, status) => rw.ack.push({ id, status }));
})();
`;

const PNG_1PX = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

const json = (value, status = 200, headers = {}) => ({ status, headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify(value) });

// The fixture the routes answer from; tests change its members between steps.
export function relayFixture() {
  return {
    status: {
      connected: true, os: 'linux', server_url: 'http://127.0.0.1:9', queue_count: 0, pending_count: 0,
      employee: { id: 'e-1', name: 'Lin Tester' }, auth_me: { authenticated: true, user: { display_name: 'Lin' } },
      language: 'zh-CN', resolved_language: 'zh-CN',
      policy: { upload_mode: 'ask', notifications_enabled: true, onboarding_completed: true },
      hook_targets: []
    },
    localSessions: [],
    remoteSessions: [],
    viewer: { employee_id: 'e-1' },
    syncRun: { ok: true },
    links: [],
    colleagues: { departments: [], users: [] },
    candidates: [],
    assistant: { engines: [], config: {} },
    analyze: { job: 'job-1', delayMs: 0, fail: null },
    details: {},
    failUploadName: '',
    shareReply: { share: { id: 'sh-new', stage: 'dev' } },
    shareFail: null,
    linkReply: { link: { id: 'lk-new' } }
  };
}

// Routes /api/local/** of the page to the fixture (the event stream stays the program's) and
// records every call but status and pending.
export async function routeRelayApi(page, fx) {
  const calls = [];
  await page.route('**/relay_wizard.js', async (route) => {
    const res = await route.fetch();
    const src = await res.text();
    await route.fulfill({ response: res, body: PAGE_RECORDERS + '\n' + src });
  });
  await page.route('**/api/local/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const p = url.pathname;
    const m = req.method();
    if (p === '/api/local/events') return route.continue();
    if (p === '/api/local/status') return route.fulfill(json(fx.status));
    if (p === '/api/local/pending') return route.fulfill(json({ pending: [] }));
    const raw = req.postDataBuffer();
    let body = null;
    const ctype = (req.headers()['content-type'] || '');
    if (raw && ctype.includes('json')) {
      try { body = JSON.parse(raw.toString('utf8')); } catch (e) { body = raw.toString('utf8'); }
    }
    const call = { method: m, path: p, query: Object.fromEntries(url.searchParams), body, bytes: raw ? raw.length : 0, at: Date.now() };
    calls.push(call);
    const key = m + ' ' + p;
    switch (key) {
      case 'GET /api/local/remote/share-links': return route.fulfill(json({ links: fx.links }));
      case 'POST /api/local/remote/share-links': return route.fulfill(json(fx.linkReply));
      case 'DELETE /api/local/remote/share-links': return route.fulfill(json({ ok: true }));
      case 'POST /api/local/remote/shares':
        return route.fulfill(fx.shareFail ? json(fx.shareFail.body, fx.shareFail.status) : json(fx.shareReply));
      case 'GET /api/local/remote/shares': return route.fulfill(json({ shares: [], unacknowledged_count: 0 }));
      case 'GET /api/local/remote/shares/detail': {
        const d = fx.details[url.searchParams.get('share_id')];
        return route.fulfill(d ? json(d) : json({ error: 'share not found' }, 404));
      }
      case 'GET /api/local/remote/colleagues': return route.fulfill(json(fx.colleagues));
      case 'POST /api/local/sync/scan': return route.fulfill(json({ sessions: fx.localSessions }));
      case 'GET /api/local/remote/sessions': return route.fulfill(json({ sessions: fx.remoteSessions, viewer: fx.viewer }));
      case 'POST /api/local/sync/run': return route.fulfill(json(fx.syncRun));
      case 'POST /api/local/sessions/artifacts': return route.fulfill(json({ items: fx.candidates }));
      case 'POST /api/local/relay/analyze-artifacts': {
        const a = fx.analyze;
        if (a.delayMs) await new Promise((r) => setTimeout(r, a.delayMs));
        if (a.fail) return route.fulfill(json(a.fail.body, a.fail.status));
        return route.fulfill(json({ job_id: a.job, engine: body && body.engine, engine_name: body && body.engine, status: 'running' }, 202));
      }
      case 'POST /api/local/relay/analyze-artifacts/abort': return route.fulfill(json({ ok: true }));
      case 'GET /api/local/assistant/status': return route.fulfill(json(fx.assistant));
      case 'PUT /api/local/assistant/config': return route.fulfill(json({ config: { ...fx.assistant.config, ...(body || {}) } }));
      case 'POST /api/local/hooks/install': return route.fulfill(json({ ok: true, results: [] }));
      case 'POST /api/local/remote/shares/artifacts/from-path':
      case 'POST /api/local/remote/share-links/artifacts/from-path': {
        const name = (body && body.filename) || '';
        if (fx.failUploadName && name === fx.failUploadName) return route.fulfill(json({ error: 'upload refused: ' + name }, 502));
        return route.fulfill(json({ artifact: { id: 'a-' + calls.length, file_name: name } }));
      }
      case 'POST /api/local/remote/shares/artifacts':
      case 'POST /api/local/remote/share-links/artifacts': {
        const name = url.searchParams.get('filename') || '';
        if (fx.failUploadName && name === fx.failUploadName) return route.fulfill(json({ error: 'upload refused: ' + name }, 502));
        return route.fulfill(json({ artifact: { id: 'a-' + calls.length, file_name: name } }));
      }
      case 'DELETE /api/local/remote/shares/artifacts': return route.fulfill(json({ ok: true }));
      case 'GET /api/local/remote/shares/artifacts/download': {
        const mime = url.searchParams.get('artifact_id') === 'img-png' ? 'image/png' : 'image/svg+xml';
        const inline = url.searchParams.get('inline') === '1' && mime === 'image/png';
        return route.fulfill({ status: 200, headers: { 'Content-Type': mime, 'Content-Disposition': (inline ? 'inline' : 'attachment') + '; filename="f"' }, body: mime === 'image/png' ? PNG_1PX : Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>') });
      }
      default: return route.fulfill(json({ ok: true }));
    }
  });
  return calls;
}
