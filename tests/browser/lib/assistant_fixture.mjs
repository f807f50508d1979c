// What the assistant tab's browser tests put around the built program: the fake agent tool
// (tl_fake_agent, built beside the program) installed under an engine's command name in the
// test's ~/.local/bin, a recording terminal program first on PATH, and a reporting server that
// signs in a department administrator and answers the MCP endpoint.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { binaryPath } from './harness.mjs';

// Why the assistant tests cannot run here, or '' when they can.
export function fakeAgentMissing() {
  try {
    fakeAgentSource();
    return '';
  } catch (err) {
    return err.message;
  }
}

export function fakeAgentSource() {
  const p = process.env.TL_FAKE_AGENT || path.join(path.dirname(binaryPath()), 'src/testutil/fake_agent/tl_fake_agent');
  if (!fs.existsSync(p)) throw new Error(`the fake agent tool is missing: ${p} (build the target tl_fake_agent)`);
  return p;
}

// One stream-JSON line of the fake's scenario.
export const line = (value, delayMs = 0) => ({ line: typeof value === 'string' ? value : JSON.stringify(value), ...(delayMs ? { delay_ms: delayMs } : {}) });

// A Claude Code stream that answers `text` in one piece.
export function claudeAnswer(text, { delayMs = 0, sessionId = 's-1' } = {}) {
  return [
    line({ type: 'system', subtype: 'init', session_id: sessionId }),
    line({ type: 'assistant', message: { content: [{ type: 'text', text }] } }, delayMs),
    line({ type: 'result', subtype: 'success', result: text, session_id: sessionId })
  ];
}

// The fake tool installed as `name` in <userHome>/.local/bin, where engine detection looks.
export function installFakeAgent(userHome, name, scenario = {}) {
  const dir = path.join(userHome, '.local/bin');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  fs.copyFileSync(fakeAgentSource(), file);
  fs.chmodSync(file, 0o755);
  const agent = {
    path: file,
    setScenario: (s) => fs.writeFileSync(file + '.scenario.json', JSON.stringify(s)),
    calls: () => {
      try {
        return fs.readFileSync(file + '.calls.jsonl', 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
      } catch (e) {
        return [];
      }
    },
    remove: () => fs.rmSync(file, { force: true }),
    reinstall: () => {
      fs.copyFileSync(fakeAgentSource(), file);
      fs.chmodSync(file, 0o755);
    }
  };
  agent.setScenario(scenario);
  return agent;
}

// A folder holding `x-terminal-emulator`, a shell script that records its arguments and exits;
// put first on the program's PATH, it is the terminal the sign-in launcher finds.
export function recordingTerminal() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tl-terminal-'));
  const log = path.join(dir, 'terminal.log');
  fs.writeFileSync(path.join(dir, 'x-terminal-emulator'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`, { mode: 0o755 });
  return {
    dir,
    path: `${dir}:/usr/bin:/bin`,
    calls: () => {
      try {
        return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean);
      } catch (e) {
        return [];
      }
    },
    remove: () => fs.rmSync(dir, { recursive: true, force: true })
  };
}

// The reporting server of these tests: a signed-in department administrator and an MCP
// endpoint with three tools. Other routes answer 404.
export async function startAssistantReportingServer({ apiKey = 'k-asst' } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body });
      const reply = (status, value, headers = {}) => {
        res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
        res.end(JSON.stringify(value));
      };
      const url = new URL(req.url, 'http://127.0.0.1');
      const authorised = req.headers.authorization === 'Bearer ' + apiKey;
      if (req.method === 'GET' && url.pathname === '/api/health') return reply(200, { status: 'ok', version: '1.4.0' });
      if (req.method === 'GET' && url.pathname === '/api/auth/me') {
        if (!authorised) return reply(401, { error: 'invalid api key' });
        return reply(200, {
          authenticated: true,
          auth_method: 'api_key',
          user: {
            id: 7, username: 'lin', display_name: 'Lin Tester', email: 'lin@example.test', role: 'dept_admin',
            employee_id: 'e-1', department_name: 'QA', enterprise_name: 'Acme', enterprise_slug: 'acme'
          }
        });
      }
      if (req.method === 'POST' && url.pathname === '/mcp') {
        if (!authorised) return reply(401, { error: 'unauthorized' });
        let rpc = {};
        try { rpc = JSON.parse(body); } catch (e) { return reply(400, { error: 'bad json' }); }
        if (rpc.method === 'initialize') {
          return reply(200, { jsonrpc: '2.0', id: rpc.id, result: { protocolVersion: '2025-03-26', capabilities: {} } }, { 'Mcp-Session-Id': 'mcp-s1' });
        }
        if (rpc.method === 'tools/list') {
          return reply(200, { jsonrpc: '2.0', id: rpc.id, result: { tools: [{ name: 'get_my_sessions' }, { name: 'get_team_overview' }, { name: 'get_relays' }] } });
        }
        return reply(200, { jsonrpc: '2.0', id: rpc.id, result: {} });
      }
      return reply(404, { error: 'not found' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    apiKey,
    requests,
    close: () => new Promise((resolve) => server.close(resolve))
  };
}

// The assistant settings file as the program reads it at start.
export function writeAssistantSettings(dataHome, settings) {
  const file = path.join(dataHome, 'assistant/config.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(settings, null, 2));
}

// Every request of the page to the local API, in order, with its parsed body.
export function recordLocalRequests(page) {
  const seen = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/api/local/') || url.pathname === '/api/local/events') return;
    let body = null;
    try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch (e) { body = req.postData(); }
    seen.push({ method: req.method(), path: url.pathname, search: url.search, body });
  });
  return seen;
}
