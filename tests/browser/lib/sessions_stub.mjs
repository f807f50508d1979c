// A stand-in for the local API routes of the sessions tab, put in front of the built program with
// page.route: the scan, the cloud list and detail, the preview and the sync run answer what the
// test sets, every call is recorded, and any other route goes on to the program. The status
// reply is the program's own with the sign-in and the policy's rules and terms set by the test.

const DAY = '2026-12-';

function iso(day, hour = 10, minute = 0) {
  return `${DAY}${String(day).padStart(2, '0')}T${String(hour).padStart(2, '0')}:${String(minute).padStart(2, '0')}:00Z`;
}

function item(agent, id, extra = {}) {
  return {
    session_key: `${agent}:${id}`, agent_type: agent, session_id: id, title: `Session ${id}`, first_prompt: `prompt of ${id}`,
    latest_summary: `summary of ${id}`, project_key: 'github.com/acme/app', project_name: 'app', workspace_path: '/home/lin/src/app',
    git_repo: '', git_branch: '', model: 'gpt-5', turn_count: 3, synced_turns: 0, sync_status: 'unsynced', policy_decision: 'ask',
    tokens: { input_tokens: 100, output_tokens: 50, total_tokens: 150 }, tools_used: [], files_touched: [],
    first_activity_at: iso(15), last_activity_at: iso(15), transcript_path: '', ...extra
  };
}

export const XSS = '<img src=x onerror="window.__xss=1">';
export const XSS2 = '"><script>window.__xss=2</script>';
export const ODD_KEY = 'odd"]\'[key>';

// The scan's sessions: every agent, each status and decision, sub-agents, a temporary and a
// worktree project, a folded project of 12, and values holding markup.
export function localSessions() {
  const list = [
    item('claude-code', 's-partial', { title: 'Ten turns, four uploaded', turn_count: 10, synced_turns: 0, last_activity_at: iso(18, 9) }),
    item('claude-code', 's-local-partial', { turn_count: 6, synced_turns: 3, sync_status: 'partial', last_activity_at: iso(18, 8) }),
    item('claude-code', 's-deny', { title: 'Denied one', policy_decision: 'deny', project_key: 'github.com/acme/secret', project_name: 'secret',
      workspace_path: '/home/lin/src/secret', last_activity_at: iso(17) }),
    item('claude-code', 's-synced', { turn_count: 2, synced_turns: 2, sync_status: 'synced', project_key: 'github.com/acme/secret',
      project_name: 'secret', workspace_path: '/home/lin/src/secret', last_activity_at: iso(16) }),
    item('codex', 's-worktree', { project_key: 'github.com/acme/wt', project_name: '', workspace_path: '/home/lin/.codex/worktrees/ab12/wt',
      last_activity_at: iso(19, 12) }),
    item('codex', 's-plain', { project_key: 'github.com/acme/wt', project_name: '', workspace_path: '/home/lin/src/wt', last_activity_at: iso(19, 11) }),
    item('codex', 'shared-id', { title: 'Shared id local', project_key: 'github.com/acme/shared', project_name: 'shared',
      workspace_path: '/home/lin/src/shared', last_activity_at: iso(14) }),
    item('codex', 's-temp', { project_key: 'general', project_name: '', workspace_path: '', title: 'A temporary chat', last_activity_at: iso(13) }),
    item('workbuddy', 's-sub', { subagent_count: 2, project_key: 'github.com/acme/buddy', project_name: 'buddy',
      workspace_path: '/home/lin/src/buddy', last_activity_at: iso(12) }),
    item('antigravity', 's-xss', { title: XSS, first_prompt: XSS2, latest_summary: XSS, model: XSS2, project_key: ODD_KEY,
      project_name: XSS, workspace_path: '/home/lin/' + XSS2, last_activity_at: iso(11) })
  ];
  for (let i = 1; i <= 12; i++) {
    list.push(item('cursor', `fold-${String(i).padStart(2, '0')}`, { project_key: 'github.com/acme/big', project_name: 'big',
      workspace_path: '/home/lin/src/big', last_activity_at: iso(10, i) }));
  }
  return list;
}

export const VIEWER = { role: 'org_admin', is_admin: true, employee_id: 'e-1', username: 'lin', display_name: 'Lin Tester', email: 'lin@example.test' };

function remote(agent, id, extra = {}) {
  return {
    session_id: id, agent_type: agent, title: `Cloud ${id}`, latest_summary: `cloud summary ${id}`, model: 'claude-sonnet',
    project_key: 'github.com/acme/app', project_name: 'app', workspace_path: '/home/lin/src/app', total_events: 3, total_tokens: 300,
    last_activity_at: iso(15), files_touched: [], subagent_count: 0, active_share_count: 0, active_link_count: 0,
    employee_id: 'e-1', employee_name: 'Lin Tester', employee_email: 'lin@example.test', department: 'QA', is_mine: true, ...extra
  };
}

// The cloud list: the viewer's copies of two local sessions, a cloud-only session of the viewer,
// and another member's session that shares an id with a local one.
export function remoteSessions() {
  return [
    remote('claude-code', 's-partial', { total_events: 4 }),
    remote('claude-code', 's-local-partial', { total_events: 6 }),
    remote('claude-code', 'cloud-only-1', { title: 'Only in the cloud', project_key: 'github.com/acme/cloud', project_name: 'cloud',
      workspace_path: '/srv/cloud', total_events: 9, active_share_count: 2, active_link_count: 1, last_activity_at: iso(19, 13) }),
    remote('codex', 'shared-id', { title: 'Shared id of Wang', employee_id: 'e-2', employee_name: 'Wang Peer', employee_email: 'wang@example.test',
      department: 'Infra', is_mine: false, project_key: 'github.com/acme/shared', project_name: 'shared', workspace_path: '/home/wang/shared',
      total_events: 5, last_activity_at: iso(14, 12) })
  ];
}

// A preview with root turns (a placeholder summary, tokens at each size, tools) and sub-agents.
export function preview(session) {
  return {
    session: { ...session, title: 'Redacted ' + session.title },
    turns: [
      { event_uid: 'u1', prompt: 'Fix the [REDACTED] login', response_summary: 'Fixed it.', model: 'gpt-5', tokens: { total_tokens: 1234 },
        tools_used: ['Read', 'Bash'], raw_meta: { tools_used: ['Bash', ' Edit '] }, timestamp: iso(18, 9, 1) },
      { event_uid: 'u2', prompt: '', work_summary: 'Completed agent turn', timestamp: iso(18, 9, 2) },
      { event_uid: 'u3', prompt: 'Second question\nwith two lines', work_summary: 'Second question', tokens: { input_tokens: 4000000, output_tokens: 560000 },
        timestamp: iso(18, 9, 3) },
      { event_uid: 'u4', prompt: '', work_summary: 'Used tools: Read', timestamp: iso(18, 9, 4) },
      { event_uid: 'u5', prompt: XSS2, response_summary: XSS, model: XSS, total_tokens: 7890000000, raw_meta: { subagent_name: XSS2 }, timestamp: iso(18, 9, 5) }
    ],
    subagent_summaries: [
      { subagent_key: 'explorer', subagent_name: 'Explorer', model: 'gpt-5-mini', turn_count: 4, total_tokens: 2500, tools_used: ['Grep', 'Read'],
        latest_summary: 'Looked around' },
      { subagent_key: XSS, turn_count: 0, total_tokens: 0, latest_summary: XSS2 }
    ]
  };
}

export function cloudDetail(id) {
  const files = [];
  for (let i = 1; i <= 10; i++) files.push(i === 3 ? `plain/file-${i}.txt` : { path: `src/file-${i}.go`, touch_count: i });
  return {
    session: { session_id: id, title: 'Only in the cloud', model: 'claude-sonnet', project_name: 'cloud', employee_name: 'Lin Tester' },
    events: [
      { prompt: 'Cloud prompt', response_summary: 'Cloud reply', model: 'claude-sonnet', total_tokens: 999, timestamp: iso(19, 13) },
      { prompt: '', work_summary: 'Session ended' }
    ],
    total_events: 9, raw_event_count: 9, files_touched: files, shares: [], share_links: [],
    subagent_summaries: [{ subagent_key: 'k1', subagent_name: 'Helper', event_count: 3, total_tokens: 1500000, tools_used: ['Write'] }]
  };
}

// Installs the stand-in on the page; the returned object holds the record and the replies.
export async function installSessionsStub(page, options = {}) {
  const stub = {
    requests: [],
    signedIn: options.signedIn !== false,
    admin: options.admin !== false,
    projectRules: options.projectRules || [],
    customTerms: options.customTerms || [],
    scan: () => ({ status: 200, body: { start_date: '2026-12-13', end_date: '2026-12-19', days: 7, total: localSessions().length, by_agent: {},
      projects: [], sessions: localSessions() } }),
    remoteList: () => ({ status: 200, body: { days: 7, total: 4, viewer: stub.admin ? VIEWER : { ...VIEWER, role: 'member', is_admin: false },
      sessions: remoteSessions() } }),
    preview: (body) => {
      const s = localSessions().find((x) => x.session_key === body.session_key);
      return s ? { status: 200, body: preview(s) } : { status: 404, body: { error: 'session not found' } };
    },
    run: () => ({ status: 200, body: { ok: true, scanned_sessions: 1, parsed_events: 3, enqueued_events: 3, flushed_events: 3, remaining_queue: 0,
      flush_error: '', summary: {} } }),
    detail: (id) => ({ status: 200, body: cloudDetail(id) }),
    del: () => ({ status: 200, body: { ok: true, deleted: 1 } }),
    calls(pathname) { return stub.requests.filter((r) => r.path === pathname); },
    last(pathname) { const l = stub.calls(pathname); return l[l.length - 1]; }
  };
  const json = (route, { status, body }) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  await page.route('**/api/local/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    let body = null;
    try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch (e) { body = req.postData(); }
    const record = { method: req.method(), path: url.pathname, query: Object.fromEntries(url.searchParams), body };
    const p = url.pathname;
    if (p === '/api/local/status') {
      // A page closed while the program answers leaves nothing to fulfil.
      let res;
      let status;
      try {
        res = await route.fetch();
        status = await res.json();
      } catch (e) {
        return undefined;
      }
      status.connected = stub.signedIn;
      status.auth_me = stub.signedIn ? { authenticated: true, user: { role: stub.admin ? 'org_admin' : 'member', display_name: 'Lin Tester' } } : null;
      status.policy = { ...(status.policy || {}), project_rules: stub.projectRules, custom_redact_terms: stub.customTerms };
      return route.fulfill({ response: res, body: JSON.stringify(status) }).catch(() => {});
    }
    const routes = {
      'POST /api/local/sync/scan': () => stub.scan(body),
      'GET /api/local/remote/sessions': () => stub.remoteList(record.query),
      'DELETE /api/local/remote/sessions': () => stub.del(record.query),
      'POST /api/local/remote/sessions/batch-delete': () => stub.del(body),
      'POST /api/local/sync/preview': () => stub.preview(body || {}),
      'POST /api/local/sync/run': () => stub.run(body || {}),
      'GET /api/local/remote/sessions/detail': () => stub.detail(record.query.session_id)
    };
    const handler = routes[`${req.method()} ${p}`];
    if (!handler) return route.continue();
    stub.requests.push(record);
    return json(route, await handler()).catch(() => {});
  });
  return stub;
}
