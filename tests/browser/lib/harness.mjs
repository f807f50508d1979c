// The browser tests' harness: the built program started headless on its own temporary data home
// and HOME, a fake reporting server, the real `hook` command to hold sessions, and Debian's
// Chromium driven by playwright-core (never a downloaded browser).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');

export function binaryPath() {
  const p = process.env.TL_BINARY || path.join(repoRoot, 'build/dev/trace-loom-gui');
  return path.resolve(p);
}

export function shotsDir() {
  const dir = process.env.TL_SHOTS_DIR || path.join(repoRoot, 'build/browser-shots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls fn until it returns a truthy value or the time runs out; returns the last value.
export async function eventually(fn, { timeout = 10000, every = 50 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last || Date.now() > end) return last;
    await sleep(every);
  }
}

// --- the browser ------------------------------------------------------------------------------

function findChromium() {
  if (process.env.TL_CHROMIUM) return process.env.TL_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    const r = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  }
  throw new Error('chromium is not on PATH (scripts/deps.sh installs it; TL_CHROMIUM names another)');
}

// A fresh profile each launch, and nothing the browser would fetch on its own.
export async function launchBrowser() {
  const args = [
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-default-apps',
    '--disable-extensions',
    '--disable-domain-reliability',
    '--disable-client-side-phishing-detection',
    '--disable-breakpad',
    '--no-first-run',
    '--no-default-browser-check',
    '--no-pings',
    '--metrics-recording-only',
    '--disable-dev-shm-usage',
    '--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,AutofillServerCommunication',
    // Only the loopback address resolves: whatever the browser might reach out to, it cannot.
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    '--lang=zh-CN'
  ];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

// A page of its own context (own storage), Chinese by default like the program.
export async function newPage(browser, { locale = 'zh-CN', viewport = { width: 1120, height: 760 } } = {}) {
  const context = await browser.newContext({ locale, viewport });
  const page = await context.newPage();
  page.on('pageerror', (err) => {
    page.__errors = page.__errors || [];
    page.__errors.push(err);
  });
  return page;
}

// --- the fake reporting server -----------------------------------------------------------------

export async function startReportingServer({ apiKey = 'k-browser' } = {}) {
  const events = [];
  const login = { polls: 0, codeUsed: false };
  const loginConfig = () => ({ api_key: apiKey, org: 'Acme', employee: { id: 'e-1', name: 'Lin Tester', department: 'QA' } });
  const requests = [];
  const state = { overview: null };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const reply = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const url = new URL(req.url, 'http://127.0.0.1');
      if (req.method === 'GET' && url.pathname === '/api/health') {
        return reply(200, { status: 'ok', version: '1.4.0', auth_required: true, login_required: true });
      }
      if (req.method === 'GET' && url.pathname === '/api/auth/me') {
        if (req.headers.authorization !== 'Bearer ' + apiKey) return reply(401, { error: 'invalid api key' });
        return reply(200, {
          authenticated: true,
          auth_method: 'api_key',
          user: { id: 1, username: 'lin', display_name: 'Lin Tester', name: 'Lin Tester', email: 'lin@example.test', role: 'member' }
        });
      }
      // The browser sign-in: approved after two pending polls; the one code signs in once and
      // is answered "consumed" after that.
      if (req.method === 'POST' && url.pathname === '/api/auth/cli/start') {
        login.polls = 0;
        return reply(200, { request_id: 'r-1', poll_secret: 's-1', user_code: 'TL-AB12-CD34',
          authorize_url: `http://127.0.0.1:${server.address().port}/authorize?request_id=r-1`, expires_in: 300, poll_interval_ms: 100 });
      }
      if (req.method === 'POST' && url.pathname === '/api/auth/cli/poll') {
        if (++login.polls <= 2) return reply(200, { status: 'pending' });
        return reply(200, { status: 'approved', config: loginConfig() });
      }
      if (req.method === 'POST' && url.pathname === '/api/auth/cli/exchange') {
        let parsed = {};
        try { parsed = JSON.parse(body); } catch (e) { /* refused below */ }
        if (parsed.exchange_code !== 'TL-AB12-CD34') return reply(400, { status: 'invalid', error: 'invalid exchange code' });
        if (login.codeUsed) return reply(409, { status: 'consumed', error: 'exchange code already used' });
        login.codeUsed = true;
        return reply(200, { status: 'approved', config: loginConfig() });
      }
      if (req.method === 'POST' && url.pathname === '/api/v1/events/batch') {
        let parsed = {};
        try { parsed = JSON.parse(body); } catch (e) { return reply(400, { error: 'bad json' }); }
        const list = Array.isArray(parsed.events) ? parsed.events : [];
        events.push(...list);
        return reply(200, { accepted: list.length });
      }
      // The organisation overview, as the test sets it on the returned object.
      if (req.method === 'GET' && url.pathname === '/api/v1/dashboard/overview') {
        return reply(200, state.overview || {});
      }
      return reply(404, { error: 'not found' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    apiKey,
    events,
    requests,
    // What GET /api/v1/dashboard/overview answers ({} until set).
    get overview() { return state.overview; },
    set overview(v) { state.overview = v; },
    close: () => new Promise((resolve) => server.close(resolve))
  };
}

// --- the program -------------------------------------------------------------------------------

function writeJSON(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value, null, 2));
}

// The environment of every process the tests start: the temporary homes and nothing of the
// machine's own language or reporting server.
function programEnv(dataHome, userHome, extra = {}) {
  const env = { ...process.env };
  for (const k of ['LANG', 'LANGUAGE', 'LC_ALL', 'LC_MESSAGES', 'TRACE_LOOM_INTERNAL',
    'KESTREL_METRIC_SERVER_URL', 'KESTREL_METRIC_API_KEY', 'KESTREL_METRIC_LANG']) delete env[k];
  return { ...env, KESTREL_METRIC_HOME: dataHome, HOME: userHome, USERPROFILE: userHome, ...extra };
}

// Starts `<binary> --headless --port 0` on fresh homes; the policy asks for consent, the
// configuration points at the fake reporting server, the initial sync counts as done.
export async function startApp({ reporting, policy = {}, config = {}, env: extraEnv = {} } = {}) {
  const bin = binaryPath();
  if (!fs.existsSync(bin)) throw new Error(`the built program is missing: ${bin}`);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tl-browser-'));
  const dataHome = path.join(root, 'data');
  const userHome = path.join(root, 'home');
  fs.mkdirSync(dataHome, { recursive: true });
  fs.mkdirSync(userHome, { recursive: true });
  writeJSON(path.join(dataHome, 'config.json'), {
    server_url: reporting ? reporting.url : '',
    api_key: reporting ? reporting.apiKey : '',
    initial_sync_at: '2026-01-01T00:00:00Z',
    language: '',
    employee: { id: 'e-1', name: 'Lin Tester', email: 'lin@example.test', department: 'QA' },
    ...config
  });
  writeJSON(path.join(dataHome, 'policy.json'), {
    frontend_enabled: true,
    upload_mode: 'ask',
    default_allow_project_box: true,
    notifications_enabled: false,
    auto_start: false,
    auto_start_configured: true,
    onboarding_completed: true,
    initial_connect_done: true,
    ...policy
  });

  const env = { ...programEnv(dataHome, userHome), ...extraEnv };
  const child = spawn(bin, ['--headless', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exited = null;
  const exitPromise = new Promise((resolve) => child.on('exit', (code, signal) => {
    exited = { code, signal };
    resolve(exited);
  }));

  const guiFile = path.join(dataHome, 'gui.json');
  const gui = await eventually(() => {
    if (exited) return { failed: true };
    try {
      const g = JSON.parse(fs.readFileSync(guiFile, 'utf8'));
      return g.url && g.token ? g : null;
    } catch (e) {
      return null;
    }
  }, { timeout: 15000 });
  if (!gui || gui.failed) {
    child.kill('SIGKILL');
    fs.rmSync(root, { recursive: true, force: true });
    const err = new Error(`the program did not write gui.json (exit ${JSON.stringify(exited)}):\n${output}`);
    // A build without the desktop runner says so and exits 1: the tests are then skipped.
    if (/desktop application is not available|桌面应用在此版本中不可用/.test(output)) err.unavailable = output.trim();
    throw err;
  }

  const app = {
    url: gui.url,
    token: gui.token,
    dataHome,
    userHome,
    output: () => output,
    page: (query = '', hash = '') => `${gui.url}/?token=${encodeURIComponent(gui.token)}${query ? '&' + query : ''}${hash ? '#' + hash : ''}`,
    consentPage: (key = '', more = '') =>
      `${gui.url}/?token=${encodeURIComponent(gui.token)}&view=consent${key ? '&session_key=' + encodeURIComponent(key) : ''}${more ? '&' + more : ''}`,
    // Calls the local API as another page would.
    api: async (method, route, body) => {
      const res = await fetch(gui.url + route, {
        method,
        headers: { 'X-Local-Token': gui.token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
        body: body ? JSON.stringify(body) : undefined
      });
      const text = await res.text();
      let data = null;
      try { data = text ? JSON.parse(text) : {}; } catch (e) { data = { raw: text }; }
      return { status: res.status, data };
    },
    // Runs the real hook as Claude Code does for a submitted prompt; an empty cwd is a session
    // without a project folder.
    hook: ({ sessionId, prompt, cwd = '' }) => {
      const transcript = path.join(userHome, '.claude/projects/browser', `${sessionId}.jsonl`);
      fs.mkdirSync(path.dirname(transcript), { recursive: true });
      fs.writeFileSync(transcript, JSON.stringify({ type: 'user', message: { role: 'user', content: prompt } }) + '\n');
      const payload = { session_id: sessionId, transcript_path: transcript, cwd, hook_event_name: 'UserPromptSubmit', prompt };
      const r = spawnSync(bin, ['hook', '--agent', 'claude-code', '--event', 'UserPromptSubmit'], {
        env: programEnv(dataHome, userHome), input: JSON.stringify(payload), encoding: 'utf8', timeout: 60000
      });
      return { code: r.status, out: r.stdout, err: r.stderr };
    },
    // A git clone of acme/<repo> under HOME, so that a session belongs to a project.
    project: (folder, remote) => {
      const dir = path.join(userHome, 'src', folder);
      fs.mkdirSync(path.join(dir, '.git'), { recursive: true });
      fs.writeFileSync(path.join(dir, '.git/HEAD'), 'ref: refs/heads/main\n');
      if (remote) fs.writeFileSync(path.join(dir, '.git/config'), `[remote "origin"]\n\turl = ${remote}\n`);
      return dir;
    },
    kill: async () => {
      if (!exited) child.kill('SIGKILL');
      await exitPromise;
    },
    stop: async () => {
      if (!exited) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exitPromise;
        clearTimeout(timer);
      }
      fs.rmSync(root, { recursive: true, force: true });
    }
  };
  return app;
}

// Whether the landed program has the routes a test needs; a test that lacks them is skipped
// with the reason printed.
export async function missingRoutes(app, routes) {
  const missing = [];
  for (const r of routes) {
    const res = await app.api('GET', r);
    if (res.status === 404) missing.push(r);
  }
  return missing;
}

// Serves app.js with its helpers made reachable from the test (window.__tl), so the pure helpers
// and the overlays can be driven on the real page. The shipped script publishes no such thing.
export const TEST_EXPORTS = [
  'escapeHtml', 'classifyProjectBinding', 'isAccountLoggedIn', 'isPolicyPaused', 'formatNumber',
  'formatCompactTokens', 'formatUsd', 'formatShortDate', 'formatTime', 'computePresetRange',
  'shiftLocalYMD', 'getLocalTodayYMD', 'agentLabel', 'agentBadgeHtml', 'syncStatusBadgeHtml', 'showToast',
  'apiFetch', 'openConfirmModal', 'closeConfirmModal', 'openDrawer', 'closeDrawer', 'closeTopmostOverlay',
  'refreshStatusAndPending', 'readableProjectLabel', 'normalizeTabName', 'state',
  // the overview tab
  'isAdminViewer', 'loadOverviewAnalytics'
];

export async function exposeHelpers(page) {
  await page.route('**/app.js', async (route) => {
    const res = await route.fetch();
    const src = await res.text();
    const end = src.lastIndexOf('})();');
    if (end < 0) throw new Error('app.js does not end with its closing "})();"');
    const exported = `window.__tl = { ${TEST_EXPORTS.join(', ')} };\n`;
    await route.fulfill({ response: res, body: src.slice(0, end) + exported + src.slice(end) });
  });
}

// The start-up that page tests share: a fake reporting server, the program against it and a
// browser. `unavailable` says why the tests skip when the program has no desktop runner (then
// there is no browser); any other failure of the start closes what was opened and is thrown.
export async function openAppWithBrowser(appOptions = {}) {
  // A file that needs a stand-in with more routes starts it and passes it as
  // appOptions.reporting; it is closed with the rest all the same.
  const reporting = appOptions.reporting || await startReportingServer();
  let app;
  try {
    app = await startApp({ reporting, ...appOptions });
  } catch (err) {
    if (!err.unavailable) {
      await reporting.close();
      throw err;
    }
    return { reporting, app: undefined, browser: undefined,
      unavailable: `the program has no desktop runner yet (${err.unavailable})` };
  }
  return { reporting, app, browser: await launchBrowser(), unavailable: '' };
}

// Closes what openAppWithBrowser opened: the browser, the program, the reporting server.
export async function closeAppWithBrowser({ reporting, app, browser } = {}) {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (reporting) await reporting.close();
}
