// A stand-in local API for the relay wizard and drawer tests, answered through page.route over
// the built program's page, and stand-ins for the functions of the other tab files (stages and
// uploads of relay.js, the session tree of sessions.js, the assistant status and dialogs of
// assistant.js) that the wizard reaches through the shell's views. A stand-in is installed only
// where the served page has no function of that name, so the landed ones are used once merged.

// Runs in the page before relay_wizard.js. Records what the wizard hands to the other tabs in
// window.__rw.
const PAGE_STAND_INS = String.raw`
(function () {
  const shell = window.TraceLoomShell;
  if (!shell) return;
  const v = shell.views;
  const rw = window.__rw = { install: [], login: [], navigate: [], ack: [], progress: [] };
  const def = (name, fn) => { if (typeof v[name] !== 'function') v[name] = fn; };
  const wrap = (name, record) => {
    const prev = v[name];
    v[name] = function (...args) {
      record(...args);
      return typeof prev === 'function' ? prev(...args) : undefined;
    };
  };
  const esc = shell.escapeHtml;
  const tr = shell.tr;
  const LABELS = {
    general: ['通用协作', 'General'], product: ['产品规划', 'Product'], design: ['设计出图', 'Design'],
    dev: ['开发实现', 'Development'], qa: ['测试验收', 'QA'], ops: ['发布运维', 'Operations'],
    planning: ['需求规划', 'Planning'], implementing: ['功能实现', 'Implementing'], reviewing: ['代码评审', 'Reviewing']
  };
  const ORDER = ['product', 'design', 'dev', 'qa', 'ops'];
  def('isKnownStage', (s) => Object.prototype.hasOwnProperty.call(LABELS, String(s || '').trim().toLowerCase()));
  def('translateStageLabel', (s, label) => {
    const k = String(s || '').trim().toLowerCase();
    if (LABELS[k]) return tr(LABELS[k][0], LABELS[k][1]);
    if (String(label || '').trim()) return String(label).trim();
    return String(s || '') || tr('协作', 'Collaboration');
  });
  def('nextRelayStage', (s) => {
    const k = String(s || '').trim();
    if (k === 'ops') return 'ops';
    const i = ORDER.indexOf(k);
    return i >= 0 ? ORDER[i + 1] : 'dev';
  });
  def('getStageHandoffTemplate', (s) => {
    const k = LABELS[s] ? s : 'general';
    return tr('本轮' + LABELS[k][0] + '已完成。\n- 已完成：…\n- 待接力：…\n- 重点关注：…',
      'This ' + LABELS[k][1] + ' round is done.\n- Done: …\n- Next: …\n- Watchouts: …');
  });
  def('formatBytes', (n) => {
    const x = Number(n);
    if (!Number.isFinite(x) || x <= 0) return '0 B';
    if (x >= 1048576) return (x / 1048576).toFixed(2) + ' MB';
    if (x >= 1024) return (x / 1024).toFixed(1) + ' KB';
    return Math.round(x) + ' B';
  });
  def('artifactDownloadUrl', (shareId, artifactId, inline) => {
    const q = new URLSearchParams({ share_id: shareId, artifact_id: artifactId });
    if (inline) q.set('inline', '1');
    if (shell.state.token) q.set('token', shell.state.token);
    return '/api/local/remote/shares/artifacts/download?' + q.toString();
  });
  def('uploadArtifactFile', async (endpoint, idParam, idValue, file, stage, note) => {
    const q = new URLSearchParams({ [idParam]: idValue, filename: file.name || 'artifact.bin', mime_type: file.type || 'application/octet-stream' });
    if (stage) q.set('stage', stage);
    if (note) q.set('note', note);
    const res = await fetch(endpoint + '?' + q.toString(), { method: 'POST', body: file,
      headers: { 'Content-Type': file.type || 'application/octet-stream', 'X-Local-Token': shell.state.token } });
    const raw = await res.text();
    let data;
    try { data = JSON.parse(raw); } catch (e) { data = { error: raw }; }
    if (res.status < 200 || res.status > 299) throw new Error(data.error || ('Upload failed for ' + file.name + ' (HTTP ' + res.status + ')'));
    return { artifact: data.artifact || data, mcpPrompt: data.mcp_prompt || '' };
  });
  const progressOf = (o, i, entry) => {
    rw.progress.push((o.startIndex || 0) + i + 1 + '/' + o.total);
    if (typeof o.onProgress === 'function') o.onProgress((o.startIndex || 0) + i + 1, o.total, entry);
  };
  def('uploadStagedArtifacts', async (entries, o) => {
    const uploaded = []; const failures = [];
    for (let i = 0; i < entries.length; i += 1) {
      progressOf(o, i, entries[i]);
      try {
        const r = await v.uploadArtifactFile(o.endpoint, o.idParam, o.idValue, entries[i].file, o.stage, (entries[i].note || o.defaultNote || '').trim());
        uploaded.push(r.artifact);
      } catch (err) { failures.push({ file: entries[i].file, error: err }); }
    }
    return { uploaded, failures, mcpPrompt: '' };
  });
  def('uploadLocalArtifactPaths', async (entries, o) => {
    const uploaded = []; const failures = [];
    for (let i = 0; i < entries.length; i += 1) {
      const c = entries[i].candidate || entries[i];
      progressOf(o, i, entries[i]);
      try {
        const body = { [o.idParam]: o.idValue, path: c.path, filename: c.name || '', stage: o.stage || '', note: (entries[i].note || o.defaultNote || '').trim() };
        const r = await shell.apiFetch(o.endpoint, { method: 'POST', body });
        uploaded.push(r.artifact || r);
      } catch (err) { failures.push({ candidate: c, error: err }); }
    }
    return { uploaded, failures, mcpPrompt: '' };
  });
  def('renderLocalArtifactCandidates', (listId, countId, allId, cands, sel, onChange) => {
    const el = document.getElementById(listId);
    const count = document.getElementById(countId);
    if (count) count.textContent = String(cands.length);
    const selectable = cands.filter((c) => !c.too_large);
    const all = document.getElementById(allId);
    if (all) {
      all.disabled = !selectable.length;
      all.textContent = selectable.length && selectable.every((c) => sel.has(c.path)) ? tr('取消全选', 'Deselect All') : tr('全选可用', 'Select All');
    }
    if (!el) return;
    if (!cands.length) { el.textContent = tr('未在本机发现该会话的本地产物文件，可在下方手动拖拽或选择文件上传。', 'No local deliverable files detected. You can drag & drop or browse files below.'); return; }
    el.innerHTML = cands.map((c, i) => '<div class="cand-row" data-i="' + i + '"><label><input type="checkbox"' + (sel.has(c.path) ? ' checked' : '') + (c.too_large ? ' disabled' : '') + '>' +
      (c.ai_recommended ? '<span class="badge">' + esc(tr('AI 推荐', 'AI Pick')) + '</span>' : '') +
      '<span class="badge">' + esc(c.source_label || c.source || '') + '</span> <b>' + esc(c.name) + '</b> <span class="muted">' + esc(c.rel_path || c.path) + '</span></label>' +
      (sel.has(c.path) ? '<input class="text-input cand-note" value="' + esc(sel.get(c.path).note) + '">' : '') + '</div>').join('');
    el.querySelectorAll('.cand-row').forEach((row) => {
      const c = cands[Number(row.getAttribute('data-i'))];
      row.querySelector('input[type=checkbox]').addEventListener('change', (ev) => {
        if (ev.target.checked) sel.set(c.path, { candidate: c, note: c.ai_note || '' }); else sel.delete(c.path);
        v.renderLocalArtifactCandidates(listId, countId, allId, cands, sel, onChange);
        onChange();
      });
      const note = row.querySelector('.cand-note');
      if (note) note.addEventListener('input', () => { sel.get(c.path).note = note.value; });
    });
  });
  def('renderStagedArtifactsList', (listId, entries, onChange) => {
    const el = document.getElementById(listId);
    if (!el) return;
    el.innerHTML = entries.map((e, i) => '<div class="staged-row" data-i="' + i + '"><b>' + esc(e.file.name) + '</b> ' + esc(v.formatBytes(e.file.size)) +
      ' <button type="button" class="btn btn-ghost btn-sm">' + esc(tr('移除', 'Remove')) + '</button></div>').join('');
    el.querySelectorAll('.staged-row button').forEach((b) => b.addEventListener('click', () => {
      entries.splice(Number(b.parentElement.getAttribute('data-i')), 1);
      v.renderStagedArtifactsList(listId, entries, onChange);
      onChange();
    }));
  });
  def('bindArtifactDropzone', (zoneId, inputId, listId, getList, onChange) => {
    const zone = document.getElementById(zoneId);
    const input = document.getElementById(inputId);
    if (!zone || !input || zone.__bound) return;
    zone.__bound = true;
    zone.addEventListener('click', (ev) => { if (ev.target !== input) input.click(); });
    input.addEventListener('change', () => {
      const entries = getList();
      Array.from(input.files || []).forEach((file) => entries.push({ file, note: '' }));
      input.value = '';
      v.renderStagedArtifactsList(listId, entries, onChange);
      onChange();
    });
  });
  def('buildSessionTree', (items) => {
    const agents = [];
    items.forEach((s) => {
      let a = agents.find((x) => x.agentId === s.agent_type);
      if (!a) { a = { agentId: s.agent_type, projects: [] }; agents.push(a); }
      const key = s.workspace_path ? s.project_key || s.workspace_path : '__temp__';
      let p = a.projects.find((x) => x.projKey === key);
      if (!p) { p = { projKey: key, projName: key === '__temp__' ? tr('临时会话', 'Temporary Sessions') : (s.project_name || key), projPath: s.workspace_path || '', latestActivityAt: '', sessions: [] }; a.projects.push(p); }
      p.sessions.push(s);
      if (String(s.last_activity_at || '') > p.latestActivityAt) p.latestActivityAt = String(s.last_activity_at || '');
    });
    return agents;
  });
  def('mergeLocalAndRemoteSessions', (local, remote) => {
    const out = local.map((s) => ({ ...s, uid: 'local:' + s.session_key, hasLocal: true, hasRemote: false, is_mine: true }));
    remote.forEach((r) => {
      const hit = out.find((s) => s.session_id === r.session_id);
      if (hit) Object.assign(hit, { hasRemote: true, sync_status: r.sync_status, synced_turns: r.synced_turns });
      else out.push({ ...r, uid: 'remote:' + r.session_id, hasLocal: false, hasRemote: true, is_mine: r.is_mine !== false });
    });
    return out;
  });
  def('renderCleanTurnCards', (events, empty) => (events && events.length
    ? events.map((e) => '<div class="turn-card">' + esc(e.prompt || '') + '</div>').join('') : '<div class="muted">' + esc(empty) + '</div>'));
  def('renderSubagentSummarySection', (list) => (list && list.length ? '<div class="subagents">' + list.length + '</div>' : ''));
  def('loadAssistantStatus', async () => {
    const res = await shell.apiFetch('/api/local/assistant/status');
    const a = shell.state.assistant;
    a.engines = Array.isArray(res.engines) ? res.engines : [];
    a.config = res.config || {};
    if (!a.selectedEngine) a.selectedEngine = v.pickPreferredAssistantEngine(a.engines, a.config.default_engine);
    return res;
  });
  def('pickPreferredAssistantEngine', (engines, preferred) => {
    const id = String(preferred || '').trim();
    const list = engines || [];
    if (id && list.some((e) => e.id === id && e.available)) return id;
    const hooked = list.find((e) => e.available && e.hook_installed);
    if (hooked) return hooked.id;
    const avail = list.find((e) => e.available);
    if (avail) return avail.id;
    if (id && list.some((e) => e.id === id)) return id;
    return list[0] ? list[0].id : '';
  });
  def('looksLikeEngineAuthError', (s) => /not logged in|please log in|请先登录/i.test(String(s || '')));
  wrap('openEngineInstallModal', (engine, action) => rw.install.push({ engine: engine && engine.id ? engine.id : engine, action }));
  wrap('openEngineLoginModal', (engine, opts) => rw.login.push({ engine: engine && engine.id ? engine.id : engine, opts }));
  wrap('navigateAfterShareCreated', (box, id, stage) => rw.navigate.push({ box, id, stage }));
  wrap('ackShare', (id, status) => rw.ack.push({ id, status }));
})();
`;

export const STAND_INS = PAGE_STAND_INS;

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
    await route.fulfill({ response: res, body: PAGE_STAND_INS + '\n' + src });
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
      case 'POST /api/local/remote/shares': return route.fulfill(json(fx.shareReply));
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
        return route.fulfill({ status: 200, headers: { 'Content-Type': mime, 'Content-Disposition': (inline ? 'inline' : 'attachment') + '; filename="f"' }, body: Buffer.from('x') });
      }
      default: return route.fulfill(json({ ok: true }));
    }
  });
  return calls;
}
