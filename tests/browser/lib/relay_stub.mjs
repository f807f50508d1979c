// A stand-in for the local relay routes, answered inside the browser (page.route) over the
// built program's page: the lists, receipts, revocations and artifact uploads in the shapes the
// local API gives them, with every request recorded. The status is answered too, so a test
// decides whether the page counts as signed in and in which language it draws.
export function relayStatus({ signedIn = true, lang = 'en' } = {}) {
  return {
    connected: signedIn,
    auth_me: signedIn ? { authenticated: true, user: { id: 1, display_name: 'Lin Tester' } } : null,
    version: '0.2.31',
    os: 'linux',
    queue_count: 0,
    pending_count: 0,
    server_url: 'http://127.0.0.1:9',
    org: 'Acme',
    employee: { name: 'Lin Tester', department: 'QA' },
    language: lang,
    resolved_language: lang,
    policy: { upload_mode: 'ask', notifications_enabled: true, onboarding_completed: true, initial_connect_done: true },
    hook_targets: []
  };
}

function clone(v) {
  return JSON.parse(JSON.stringify(v));
}

// data: { received, sent, links, unack, signedIn, lang, failUpload: { name: { status, text|json } } }
export async function routeRelayApi(page, data) {
  const calls = [];
  const d = data;
  d.received = d.received || [];
  d.sent = d.sent || [];
  d.links = d.links || [];
  await page.route('**/api/local/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const p = url.pathname;
    const q = url.searchParams;
    if (p === '/api/local/events') return route.continue();
    if (p === '/api/local/status') return route.fulfill({ json: relayStatus({ signedIn: d.signedIn !== false, lang: d.lang || 'en' }) });
    if (p === '/api/local/pending') return route.fulfill({ json: { pending: [] } });
    const raw = req.postDataBuffer();
    let body = null;
    const type = req.headers()['content-type'] || '';
    if (raw && type.includes('json')) {
      try { body = JSON.parse(raw.toString('utf8')); } catch (e) { body = raw.toString('utf8'); }
    }
    const call = { method: req.method(), path: p, query: Object.fromEntries(q), body, size: raw ? raw.length : 0, headers: req.headers() };
    calls.push(call);
    const json = (status, value) => route.fulfill({ status, json: value });
    if (p === '/api/local/remote/shares' && req.method() === 'GET') {
      if (q.get('box') === 'received') {
        const unack = d.unack !== undefined ? d.unack : d.received.filter((s) => !s.my_status || s.my_status === 'pending').length;
        if (q.get('unacknowledged_only') === 'true') return json(200, { box: 'received', unacknowledged_count: unack, shares: [] });
        return json(200, { box: 'received', unacknowledged_count: unack, shares: clone(d.received) });
      }
      return json(200, { box: 'sent', shares: clone(d.sent) });
    }
    if (p === '/api/local/remote/shares' && req.method() === 'DELETE') {
      d.sent = d.sent.filter((s) => s.id !== q.get('share_id'));
      return json(200, { ok: true, id: q.get('share_id'), status: 'revoked' });
    }
    if (p === '/api/local/remote/shares/ack') {
      if (d.failAck) return json(502, { error: d.failAck });
      const s = d.received.find((x) => x.id === (body && body.share_id));
      if (s) s.my_status = body.status;
      return json(200, { ok: true, share_id: body && body.share_id });
    }
    if (p === '/api/local/remote/share-links' && req.method() === 'GET') return json(200, { total: d.links.length, links: clone(d.links) });
    if (p === '/api/local/remote/share-links' && req.method() === 'DELETE') {
      const l = d.links.find((x) => x.id === q.get('id'));
      if (l) l.status = 'revoked';
      return json(200, { ok: true, id: q.get('id'), status: 'revoked' });
    }
    if (p === '/api/local/remote/shares/artifacts' || p === '/api/local/remote/share-links/artifacts') {
      const name = q.get('filename') || '';
      const fail = d.failUpload && d.failUpload[name];
      if (fail) {
        if (fail.text !== undefined) return route.fulfill({ status: fail.status || 500, contentType: 'text/plain', body: fail.text });
        return json(fail.status || 500, fail.json || { error: 'upload refused' });
      }
      return json(201, { ok: true, artifact: { id: 'art-' + calls.length, file_name: name, file_size: call.size }, mcp_prompt: 'prompt after ' + name });
    }
    if (p.endsWith('/artifacts/from-path')) {
      const name = (body && body.filename) || '';
      const fail = d.failUpload && d.failUpload[name];
      if (fail) return json(fail.status || 500, fail.json || { error: 'upload refused' });
      return json(201, { ok: true, artifact: { id: 'art-' + calls.length, file_name: name } });
    }
    return route.continue();
  });
  return { calls, data: d };
}
