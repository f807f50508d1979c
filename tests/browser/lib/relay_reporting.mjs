// A fake reporting server for the relay tab over the program's real local routes: identity,
// the received and sent boxes, receipts and share links, with every request recorded. The
// received box is the test's to change while the program runs (the poller reads it too).
import http from 'node:http';

export async function startRelayReportingServer({ apiKey = 'k-relay' } = {}) {
  const requests = [];
  const data = { received: [], sent: [], links: [] };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body });
      const reply = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (url.pathname === '/api/health') return reply(200, { status: 'ok', version: '1.4.0', auth_required: true });
      if (req.headers.authorization !== 'Bearer ' + apiKey) return reply(401, { error: 'invalid api key' });
      if (url.pathname === '/api/auth/me') {
        return reply(200, { authenticated: true, auth_method: 'api_key',
          user: { id: 1, username: 'lin', display_name: 'Lin Tester', name: 'Lin Tester', email: 'lin@example.test', role: 'member' } });
      }
      if (req.method === 'GET' && url.pathname === '/api/v1/shares') {
        const box = url.searchParams.get('box');
        const pending = data.received.filter((s) => !s.my_status || s.my_status === 'pending').length;
        const shares = box === 'sent' ? data.sent : url.searchParams.get('unacknowledged_only') === 'true' ? [] : data.received;
        return reply(200, { box, total: shares.length, unacknowledged_count: pending, shares });
      }
      const ack = /^\/api\/v1\/shares\/([^/]+)\/ack$/.exec(url.pathname);
      if (req.method === 'POST' && ack) {
        const parsed = JSON.parse(body || '{}');
        const share = data.received.find((s) => s.id === decodeURIComponent(ack[1]));
        if (share) share.my_status = parsed.status;
        return reply(200, { ok: true, share_id: decodeURIComponent(ack[1]), receipt: { status: parsed.status } });
      }
      if (req.method === 'GET' && url.pathname === '/api/v1/shares/links') return reply(200, { total: data.links.length, links: data.links });
      if (req.method === 'POST' && url.pathname === '/api/v1/events/batch') return reply(200, { accepted: 0 });
      return reply(404, { error: 'not found' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    apiKey,
    requests,
    data,
    close: () => new Promise((resolve) => server.close(resolve))
  };
}
