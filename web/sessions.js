// The sessions tab: local sessions of the scan and uploaded sessions of the reporting server in
// one tree (agent → project → session; member first in the team view), its filters, selection,
// sync, relay hand-off and detail drawer. Loaded after app.js; reaches the shell through
// window.TraceLoomShell.
//
// Every value of a session is outside text: markup is built as text with escapeHtml around each
// value, and node ids made of agents and project keys live in data attributes that are read back
// and compared, never put into a selector or an inline handler.
(function () {
  'use strict';
  const shell = window.TraceLoomShell;
  if (!shell) return;

  const { I18N, state, views, handOff, qs, escapeHtml, text, apiFetch, showToast, errorText } = shell;
  const t = (key, values) => I18N.t(key, values);

  const SESSION_FOLD_LIMIT = 5;
  const PRESETS = [1, 3, 7, 14, 30, 90];
  const PLACEHOLDER_SUMMARIES = ['Submitted prompt', 'Completed agent turn', 'Session ended'];

  I18N.extend({
    'sessions.preset.1d': ['今天', 'Today'],
    'sessions.preset.3d': ['近3天', '3d'],
    'sessions.preset.7d': ['近7天', '7d'],
    'sessions.preset.14d': ['近14天', '14d'],
    'sessions.preset.30d': ['近30天', '30d'],
    'sessions.preset.90d': ['近90天', '90d'],
    'sessions.startDateAria': ['开始日期', 'Start date'],
    'sessions.endDateAria': ['结束日期', 'End date'],
    'sessions.scopeAria': ['会话视角', 'Session scope'],
    'sessions.scopeMine': ['我的会话', 'My Sessions'],
    'sessions.scopeTeam': ['团队全部', 'All Team'],
    'sessions.agentFilterAria': ['按 AI 工具筛选', 'Filter by AI tool'],
    'sessions.allAgents': ['全部 AI 工具', 'All AI Tools'],
    'sessions.projectFilterAria': ['按项目筛选', 'Filter by project'],
    'sessions.allProjects': ['全部项目', 'All Projects'],
    'sessions.statusFilterAria': ['按状态筛选', 'Filter by status'],
    'sessions.statusAll': ['全部状态', 'All Status'],
    'sessions.statusSynced': ['已同步', 'Synced'],
    'sessions.statusPartial': ['有更新', 'Updated'],
    'sessions.statusUnsynced': ['未同步', 'Unsynced'],
    'sessions.searchPlaceholder': ['搜索会话标题、提示词、项目名、路径或成员...', 'Search title, prompt, project, path, or member...'],
    'sessions.selectAll': ['全选', 'Select All'],
    'sessions.selectPending': ['仅选待同步', 'Select Pending'],
    'sessions.summaryDefault': ['共 0 个会话 · 0 已同步', '0 sessions · 0 synced'],
    'sessions.selectedDefault': ['已选 0 个会话', '0 sessions selected'],
    'sessions.batchSyncDefault': ['同步到云端 (0)', 'Sync to Cloud (0)'],
    'sessions.batchDeleteDefault': ['删除云端 (0)', 'Delete Cloud (0)'],
    // list, tree and bar
    'sessions.scanning': ['正在并行扫描本地与云端会话，请稍候...', 'Scanning local and cloud sessions...'],
    'sessions.requestFailed': ['请求失败', 'Request failed'],
    'sessions.loadFailedList': ['加载会话失败：{err}', 'Failed to load sessions: {err}'],
    'sessions.loadFailedToast': ['加载会话失败: {err}', 'Failed to load sessions: {err}'],
    'sessions.hintNotSignedIn': ['未登录团队账号，当前仅展示本地会话；登录后可自动合并云端会话并发起接力。',
      'Not signed in — showing local sessions only. Sign in to merge cloud sessions and start relays.'],
    'sessions.hintRemoteFailed': ['云端会话加载失败（{err}），当前仅展示本地会话。', 'Failed to load cloud sessions ({err}); showing local sessions only.'],
    'sessions.signInBrowser': ['通过浏览器一键授权', 'Sign In via Browser'],
    'sessions.allAgentsCount': ['全部 AI 工具 ({n})', 'All AI Tools ({n})'],
    'sessions.summary': ['共 {total} 个会话 · {synced} 已同步', '{total} {total|session|sessions} · {synced} synced'],
    'sessions.summaryQueued': [' · {q} 个待上传', ' · {q} queued for upload'],
    'sessions.noMatch': ['当前筛选条件下没有匹配的会话记录。', 'No matching sessions for the current filters.'],
    'sessions.noMatchTeam': ['当前筛选条件下没有匹配的团队会话记录。', 'No matching team sessions for the current filters.'],
    'sessions.resetFilters': ['一键重置筛选条件', 'Reset Filters'],
    'sessions.empty': ['当前条件下没有匹配到本地或云端会话记录。', 'No local or cloud sessions found for this range.'],
    'sessions.emptyTeam': ['当前条件下没有匹配到团队会话记录。', 'No team sessions found for this range.'],
    'sessions.me': ['我', 'Me'],
    'sessions.mine': ['我的', 'Mine'],
    'sessions.nSessions': ['{n} 个会话', '{n} {n|session|sessions}'],
    'sessions.projectsSessions': ['{p} 个项目 · {s} 个会话', '{p} {p|project|projects} · {s} {s|session|sessions}'],
    'sessions.nPending': ['{n} 待同步', '{n} pending'],
    'sessions.nPendingAgentTip': ['该 AI 工具有 {n} 个会话尚未完整上传到服务端', '{n} {n|session|sessions} of this AI tool not fully uploaded yet'],
    'sessions.nPendingTip': ['本项目有 {n} 个会话尚未完整上传到服务端', '{n} {n|session|sessions} of this project not fully uploaded yet'],
    'sessions.relaySelected': ['接力勾选（{n}个会话）', 'Relay Selected ({n})'],
    'sessions.relayProject': ['接力整个项目', 'Relay Project'],
    'sessions.showMore': ['展开其余 {n} 个会话（共 {total} 个）', 'Show {n} more ({total} total)'],
    'sessions.collapseMore': ['收起其余 {n} 个会话', 'Collapse {n} more {n|session|sessions}'],
    'sessions.ruleAllowTip': ['项目目录规则：允许自动同步', 'Folder rule: Allow Auto-Sync'],
    'sessions.ruleDenyTip': ['项目目录规则：一律忽略', 'Folder rule: Always Ignore'],
    'sessions.ruleAllow': ['允许自动同步', 'Allow Auto-Sync'],
    'sessions.ruleDeny': ['一律忽略', 'Always Ignore'],
    'sessions.untitledProject': ['未命名项目', 'Untitled Project'],
    'sessions.tempUnbound': ['临时会话（未绑定目录）', 'Temp Session (Unbound)'],
    'sessions.turnsOf': ['{synced}/{total} 轮', '{synced}/{total} {total|turn|turns}'],
    'sessions.nEvents': ['{n} 事件', '{n} {n|event|events}'],
    'sessions.relayed': ['已接力 {n}', 'Relayed {n}'],
    'sessions.links': ['外链 {n}', 'Links {n}'],
    'sessions.member': ['成员：{name}', 'Member: {name}'],
    'sessions.nSubagents': ['含 {n} 个子代理', '{n} {n|subagent|subagents}'],
    'sessions.lastActive': ['最近活动：{t}', 'Last active: {t}'],
    'sessions.details': ['详情', 'Details'],
    'sessions.sync': ['同步', 'Sync'],
    'sessions.delete': ['删除', 'Delete'],
    'sessions.badgeSynced': ['已同步', 'Synced'],
    'sessions.badgeUpdated': ['有更新', 'Updated'],
    'sessions.badgeIgnored': ['已忽略', 'Ignored'],
    'sessions.badgeUnsynced': ['未同步', 'Unsynced'],
    'sessions.badgeQueued': ['待上传 {n}', 'Queued {n}'],
    'sessions.syncedTip': ['本会话的事件已上传到服务端', 'This session\'s events are on the server'],
    'sessions.updatedTip': ['本地有新的对话轮次尚未上传到服务端', 'New local turns have not been uploaded yet'],
    'sessions.unsyncedTip': ['尚未上传到服务端；可点击「同步」上传', 'Not uploaded yet; use Sync to upload it'],
    'sessions.queuedTip': ['{n} 条事件已在本机排队，等待上传到服务端', '{n} {n|event|events} queued on this machine, waiting for upload to the server'],
    'sessions.tokens': ['{n} Token', '{n} tokens'],
    'sessions.ignoredTip': ['该会话已被忽略或受目录忽略规则保护，不会自动上传；仍可手动同步',
      'Ignored by session or folder rule. Excluded from auto-sync; manual sync still works.'],
    'sessions.nSelected': ['已选 {n} 个会话', '{n} {n|session|sessions} selected'],
    'sessions.kPending': ['其中 {k} 个待同步', '{k} pending sync'],
    'sessions.allSyncedHint': ['已同步至云端，可通过项目头部「接力勾选」发起接力', 'Synced to cloud — click "Relay Selected" on a project header to hand off'],
    'sessions.batchSync': ['同步到云端 ({k})', 'Sync to Cloud ({k})'],
    'sessions.batchDelete': ['删除云端 ({m})', 'Delete Cloud ({m})'],
    // sync and drawer
    'sessions.signInToSync': ['请先登录团队账号后再同步到云端', 'Please sign in before syncing to cloud'],
    'sessions.signInToRelay': ['请先登录团队账号后再同步并发起接力', 'Please sign in before syncing and starting a relay'],
    'sessions.syncing': ['同步中...', 'Syncing...'],
    'sessions.autoSyncing': ['正在自动同步到云端...', 'Auto-syncing to cloud...'],
    'sessions.autoSyncFailed': ['自动同步失败: {err}', 'Auto-sync failed: {err}'],
    'sessions.syncFailed': ['同步失败: {err}', 'Sync failed: {err}'],
    'sessions.synced': ['已同步 {n} 个会话（入队 {enq} 条，已上传 {flushed} 条）', 'Synced {n} {n|session|sessions} ({enq} queued, {flushed} uploaded)'],
    'sessions.projectSessions': ['项目会话', 'Project Sessions'],
    'sessions.relayTitle': ['{proj}（{agent} · {n} 个会话）', '{proj} ({agent} · {n} {n|session|sessions})'],
    'sessions.detailLocalKicker': ['会话详情（本地 + 云端）', 'Session Detail (Local + Cloud)'],
    'sessions.detailKicker': ['会话详情', 'Session Detail'],
    'sessions.loadingPreview': ['加载并执行实时脱敏预览中...', 'Loading and redacting preview...'],
    'sessions.projectLabel': ['项目：', 'Project: '],
    'sessions.redactedTurns': ['共 {n} 条脱敏对话 · {tok} tokens', '{n} redacted {n|turn|turns} · {tok} tokens'],
    'sessions.syncOnly': ['仅同步', 'Sync Only'],
    'sessions.deleteCloud': ['删除云端', 'Delete Cloud'],
    'sessions.previewFailed': ['加载预览失败：{err}', 'Failed to load preview: {err}'],
    'sessions.cloudKicker': ['云端会话详情', 'Cloud Session Detail'],
    'sessions.loadingCloud': ['加载云端事件记录中...', 'Loading cloud events...'],
    'sessions.filesTouched': ['涉及文件：', 'Files touched: '],
    'sessions.noCloudEvents': ['暂无有效对话事件明细。', 'No conversation events available.'],
    'sessions.detailFailed': ['加载详情失败：{err}', 'Failed to load detail: {err}'],
    'sessions.noTurns': ['该会话暂无可展示的对话事件。', 'No displayable conversation events in this session.'],
    'sessions.subagentName': ['子代理 {name}', 'Subagent {name}'],
    'sessions.turnTools': ['调用 {n} 个工具', '{n} {n|tool|tools}'],
    'sessions.subagentTools': ['工具 {n}', '{n} {n|tool|tools}'],
    'sessions.userPrompt': ['用户提示词', 'User Prompt'],
    'sessions.assistantReply': ['助手回复', 'Assistant Reply'],
    'sessions.subagent': ['子代理', 'Subagent'],
    'sessions.nTurns': ['{n} 轮', '{n} {n|turn|turns}'],
    'sessions.subagentActivity': ['子代理协作记录（共 {n} 个子代理）', 'Subagent Activity ({n})']
  });

  // --- state -----------------------------------------------------------------------------------

  const S = state.sessions;
  const defaults = {
    days: 7, startDate: '', endDate: '', agentFilter: '', projectFilter: '', statusFilter: 'all', query: '',
    ownerScope: 'mine', viewer: null, localRaw: [], remoteRaw: [], merged: [],
    selectedUids: new Set(), collapsedNodes: new Set(), expandedMembers: new Set(), expandedProjectLeaves: new Set(),
    projectNodes: new Map(), loading: false, loaded: false, remoteError: ''
  };
  Object.keys(defaults).forEach((k) => { if (!(k in S)) S[k] = defaults[k]; });
  // The preset shown selected (0: an explicit range chosen by refresh), the uids under each node
  // of the last drawn tree, and the sequence number that lets only the latest load land.
  let activePreset = 7;
  let nodeUids = new Map();
  let memberKeys = [];
  let loadSeq = 0;
  // A load started before the page's first status could not know the sign-in; the status that
  // follows (the shell redraws the scope bar with it) loads again when it says signed in.
  let loadedBeforeStatus = false;
  let drawerSeq = 0;

  const has = (name) => typeof views[name] === 'function';
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  const trim = (v) => text(v).trim();
  const collator = () => new Intl.Collator(I18N.getLocale());

  // --- pure helpers ----------------------------------------------------------------------------

  function isGenericProjectName(name) {
    return /^cli\s+project$/i.test(trim(name));
  }

  function isTemporaryKey(key) {
    const lower = trim(key).toLowerCase();
    return lower === 'general' || lower.startsWith('general:');
  }

  function lastSegment(value) {
    return shell.lastSegment(value);
  }

  function sessionTokens(s) {
    const tok = s && s.tokens;
    if (tok && typeof tok === 'object' && tok.total_tokens !== undefined && tok.total_tokens !== null) return num(tok.total_tokens);
    return num(s && s.total_tokens);
  }

  function isOwnedByViewer(session, viewer) {
    const s = session || {};
    if (s.is_mine === true) return true;
    const v = viewer || {};
    const id = trim(s.employee_id);
    if (id && trim(v.employee_id) && id === trim(v.employee_id)) return true;
    const email = trim(s.employee_email).toLowerCase();
    if (email && email === trim(v.email).toLowerCase()) return true;
    if (id && trim(v.username) && id.toLowerCase() === trim(v.username).toLowerCase()) return true;
    if (!id && trim(s.employee_name) && trim(s.employee_name) === trim(v.display_name)) return true;
    return false;
  }

  function unifiedStatus(local, remote) {
    if (local && remote) {
      const ls = text(local.sync_status);
      const events = num(remote.total_events);
      if (ls === 'partial' || (ls === 'unsynced' && events > 0 && events < num(local.turn_count))) return 'partial';
      return 'synced';
    }
    if (remote) return 'synced';
    return text(local && local.sync_status) || 'unsynced';
  }

  function unifiedSyncedTurns(local, remote, status) {
    if (local && remote) {
      const events = num(remote.total_events);
      const turns = num(local.turn_count);
      const a = turns || events;
      const c = events > 0 ? events : (status === 'synced' ? turns : 0);
      const b = Math.max(num(local.synced_turns), c);
      return Math.min(a, b);
    }
    if (local) return num(local.synced_turns);
    return num(remote && remote.total_events);
  }

  function unifiedProjectName(local, remote, workspace, key) {
    const ln = trim(local && local.project_name);
    const rn = trim(remote && remote.project_name);
    if (ln && !isGenericProjectName(ln)) return { name: ln, explicit: true };
    if (rn && !isGenericProjectName(rn)) return { name: rn, explicit: true };
    if (!isTemporaryKey(key)) {
      const fromPath = lastSegment(workspace) || lastSegment(key);
      if (fromPath) return { name: fromPath, explicit: false };
    }
    return { name: ln || rn, explicit: false };
  }

  function buildUnifiedSessionObject(local, remote) {
    const l = local || null;
    const r = remote || null;
    const pick = (field) => {
      const lv = l ? l[field] : undefined;
      if (lv !== undefined && lv !== null && text(lv) !== '') return lv;
      const rv = r ? r[field] : undefined;
      return rv === undefined || rv === null ? '' : rv;
    };
    const status = unifiedStatus(l, r);
    const workspace = text(pick('workspace_path'));
    const key = text(pick('project_key'));
    const project = unifiedProjectName(l, r, workspace, key);
    const localTokens = l && l.tokens && typeof l.tokens === 'object' ? l.tokens : null;
    const lastL = text(l && l.last_activity_at);
    const lastR = text(r && r.last_activity_at);
    const filesL = l && Array.isArray(l.files_touched) && l.files_touched.length ? l.files_touched : null;
    const filesR = r && Array.isArray(r.files_touched) && r.files_touched.length ? r.files_touched : null;
    return {
      uid: l ? text(l.session_key) : 'remote:' + text(r && r.session_id),
      session_key: l ? text(l.session_key) : '',
      session_id: text(r && r.session_id) || text(l && l.session_id),
      agent_type: text(pick('agent_type')) || 'unknown',
      title: text(l && l.title) || text(r && r.title) || text(l && l.first_prompt) || text(r && r.session_id),
      first_prompt: text(l && l.first_prompt),
      latest_summary: text(pick('latest_summary')),
      model: text(pick('model')),
      hasLocal: !!l,
      hasRemote: !!r,
      sync_status: status,
      workspace_path: workspace,
      project_key: key,
      project_name: project.name,
      _hasExplicitProjectName: project.explicit,
      policy_decision: text(l && l.policy_decision),
      files_touched: filesL || filesR || [],
      subagent_count: num(l && l.subagent_count) || num(r && r.subagent_count),
      turn_count: num(l && l.turn_count) || num(r && r.total_events),
      synced_turns: unifiedSyncedTurns(l, r, status),
      active_share_count: num(r && r.active_share_count),
      active_link_count: num(r && r.active_link_count),
      employee_name: text(r && r.employee_name),
      employee_id: text(r && r.employee_id),
      employee_email: text(r && r.employee_email),
      department: text(r && r.department),
      is_mine: l ? true : isOwnedByViewer(r, S.viewer),
      total_tokens: Math.max(localTokens ? num(localTokens.total_tokens) : 0, num(r && r.total_tokens)),
      tokens: localTokens || { total_tokens: num(r && r.total_tokens) },
      last_activity_at: lastL && lastR ? (lastR > lastL ? lastR : lastL) : (lastL || lastR)
    };
  }

  function mergeLocalAndRemoteSessions(localItems, remoteSessions, scope) {
    const locals = Array.isArray(localItems) ? localItems.filter((x) => x && typeof x === 'object') : [];
    const remotes = Array.isArray(remoteSessions) ? remoteSessions.filter((x) => x && typeof x === 'object') : [];
    const viewer = S.viewer;
    const matchable = scope === 'team' ? remotes.filter((r) => isOwnedByViewer(r, viewer)) : remotes;
    const byAgentId = new Map();
    const byId = new Map();
    const push = (map, key, r) => {
      if (!map.has(key)) map.set(key, []);
      map.get(key).push(r);
    };
    matchable.forEach((r) => {
      const id = text(r.session_id);
      push(byAgentId, text(r.agent_type) + '::' + id, r);
      push(byId, id, r);
    });
    const used = new Set();
    const firstUnused = (list) => (list || []).find((r) => !used.has(r));
    const out = [];
    locals.forEach((l) => {
      const id = text(l.session_id);
      const r = firstUnused(byAgentId.get(text(l.agent_type) + '::' + id)) || firstUnused(byId.get(id));
      if (r) used.add(r);
      out.push(buildUnifiedSessionObject(l, r || null));
    });
    remotes.forEach((r) => { if (!used.has(r)) out.push(buildUnifiedSessionObject(null, r)); });
    const c = collator();
    return out
      .map((s, i) => ({ s, i }))
      .sort((a, b) => c.compare(b.s.last_activity_at, a.s.last_activity_at) || a.i - b.i)
      .map((x) => x.s);
  }

  // --- folder rules ----------------------------------------------------------------------------

  function normalizeRulePath(value) {
    const raw = trim(value);
    if (!raw) return { path: '', windows: false, unc: false };
    const unc = /^[\\/]{2}/.test(raw);
    const windows = /^[a-zA-Z]:/.test(raw) || unc;
    let p = raw.replace(/[\\/]+/g, '/');
    if (/^[a-zA-Z]:$/.test(p)) p += '/';
    if (p.length > 1 && p.endsWith('/') && !/^[a-zA-Z]:\/$/.test(p)) p = p.slice(0, -1);
    if (windows) p = p.toLowerCase();
    return { path: p, windows, unc };
  }

  function isBroadParent(n) {
    const p = n.path;
    if (n.unc) return /^\/[^/]+(\/[^/]+)?$/.test(p);
    if (n.windows) return /^[a-z]:\/$/.test(p) || /^[a-z]:\/users(\/[^/]+)?$/.test(p);
    return p === '/' || /^\/(root|home|Users|users)$/.test(p) || /^\/(Users|users|home)\/[^/]+$/.test(p);
  }

  function isParentPath(parent, child) {
    if (parent === child) return false;
    const prefix = parent.endsWith('/') ? parent : parent + '/';
    return child.startsWith(prefix);
  }

  function resolveProjectPolicyDecision(workspacePath, projectKey, rulesOverride) {
    const rules = Array.isArray(rulesOverride) ? rulesOverride
      : (state.policy && Array.isArray(state.policy.project_rules) ? state.policy.project_rules : []);
    const key = trim(projectKey);
    const temporary = isTemporaryKey(key);
    const ws = normalizeRulePath(workspacePath);
    let best = null;
    let bestLen = -1;
    if (ws.path) {
      rules.forEach((rule) => {
        if (!rule || !trim(rule.decision)) return;
        const rp = normalizeRulePath(rule.path);
        if (!rp.path) return;
        const exact = rp.path === ws.path;
        const parent = !exact && !temporary && !isBroadParent(rp) && isParentPath(rp.path, ws.path);
        if ((exact || parent) && rp.path.length > bestLen) {
          best = trim(rule.decision);
          bestLen = rp.path.length;
        }
      });
    }
    if (best) return best;
    if (key) {
      const byKey = rules.find((rule) => rule && !trim(rule.path) && trim(rule.project_key) === key && trim(rule.decision));
      if (byKey) return trim(byKey.decision);
    }
    return '';
  }

  // --- the tree --------------------------------------------------------------------------------

  function isAgentWorktreePath(p) {
    return /(^|[\\/])\.codex[\\/]+worktrees([\\/]|$)/i.test(p) || /(^|[\\/])\.gemini[\\/]+antigravity[\\/]+worktrees([\\/]|$)/i.test(p);
  }

  function isBetterWorkspace(candidate, current) {
    if (!candidate) return false;
    if (!current) return true;
    const ci = isAgentWorktreePath(candidate);
    const cu = isAgentWorktreePath(current);
    if (ci !== cu) return !ci;
    return candidate.length < current.length;
  }

  function projectInfoOf(s) {
    const workspace = trim(s.workspace_path);
    const key = trim(s.project_key);
    const temporary = !workspace && isTemporaryKey(key);
    const rawName = trim(s.project_name);
    const explicitName = rawName && !isGenericProjectName(rawName) && s._hasExplicitProjectName !== false ? rawName : '';
    let groupKey;
    if (temporary) groupKey = '__temp__';
    else groupKey = (!isTemporaryKey(key) && key) || workspace || key || explicitName || rawName || 'unknown';
    let label;
    if (temporary) label = '临时会话';
    else label = explicitName || lastSegment(workspace) || lastSegment(key) || key;
    return { workspace, key, temporary, explicitName, groupKey, label };
  }

  function displayNameOf(info) {
    if (info.temporary) return t('sessions.tempUnbound');
    return (info.label && I18N.translateProjectName(info.label)) || t('sessions.untitledProject');
  }

  function shownPathOf(info, label) {
    if (info.temporary) return '';
    if (info.workspace) return info.workspace;
    return info.key !== label ? info.key : '';
  }

  function isPending(s) {
    return s.sync_status !== 'synced' && !(s.sync_status === 'unsynced' && s.policy_decision === 'deny');
  }

  // Called as (sessions, id field, sync mode) or (sessions, {idField, syncMode}).
  function buildSessionTree(sessions, idFieldOrOptions, syncModeArg) {
    const named = idFieldOrOptions && typeof idFieldOrOptions === 'object' ? idFieldOrOptions : null;
    const idField = named ? named.idField : idFieldOrOptions;
    const syncMode = named ? !!named.syncMode : !!syncModeArg;
    const list = Array.isArray(sessions) ? sessions.filter((x) => x && typeof x === 'object') : [];
    const agents = new Map();
    list.forEach((s) => {
      const agent = trim(s.agent_type) || 'unknown';
      if (!agents.has(agent)) {
        agents.set(agent, { agent, projects: [], projectMap: new Map(), projectCount: 0, sessionCount: 0, pendingCount: 0, tokens: 0 });
      }
      const group = agents.get(agent);
      const info = projectInfoOf(s);
      let p = group.projectMap.get(info.groupKey);
      if (!p) {
        p = {
          key: info.groupKey, displayName: displayNameOf(info), label: info.label, explicit: !!info.explicitName,
          shownPath: shownPathOf(info, info.label), workspacePath: info.workspace, projectKey: info.key,
          temporary: info.temporary, decision: '', sessions: [], pendingCount: 0, tokens: 0, latest: ''
        };
        if (syncMode) p.decision = resolveProjectPolicyDecision(p.workspacePath, p.projectKey);
        group.projectMap.set(info.groupKey, p);
        group.projects.push(p);
      } else if (!p.temporary) {
        if (!p.explicit && info.explicitName) {
          p.explicit = true;
          p.label = info.explicitName;
          p.displayName = displayNameOf({ temporary: false, label: info.explicitName });
          if (!p.workspacePath) p.shownPath = info.key;
        }
        if (isBetterWorkspace(info.workspace, p.workspacePath)) {
          p.workspacePath = info.workspace;
          p.shownPath = info.workspace;
          if (!p.explicit) {
            p.label = lastSegment(info.workspace) || p.label;
            p.displayName = displayNameOf({ temporary: false, label: p.label });
          }
          if (syncMode) p.decision = resolveProjectPolicyDecision(p.workspacePath, p.projectKey);
        }
      }
      p.sessions.push(s);
      const tok = sessionTokens(s);
      p.tokens += tok;
      group.tokens += tok;
      group.sessionCount += 1;
      if (syncMode && isPending(s)) {
        p.pendingCount += 1;
        group.pendingCount += 1;
      }
      const last = text(s.last_activity_at);
      if (last > p.latest) p.latest = last;
    });
    const order = shell.AGENTS.map((a) => a.id);
    const out = Array.from(agents.values());
    out.sort((a, b) => {
      const ia = order.indexOf(a.agent);
      const ib = order.indexOf(b.agent);
      if (ia >= 0 && ib >= 0) return ia - ib;
      if (ia >= 0) return -1;
      if (ib >= 0) return 1;
      return a.agent < b.agent ? -1 : a.agent > b.agent ? 1 : 0;
    });
    out.forEach((g) => {
      g.projects.sort((a, b) => (a.latest < b.latest ? 1 : a.latest > b.latest ? -1 : 0));
      g.projects.forEach((p) => p.sessions.sort((a, b) => {
        const la = text(a.last_activity_at);
        const lb = text(b.last_activity_at);
        return la < lb ? 1 : la > lb ? -1 : 0;
      }));
      g.projectCount = g.projects.length;
      delete g.projectMap;
      // The relay pages read the nodes under these names too.
      g.agentId = g.agent;
      g.projects.forEach((p) => {
        p.projKey = p.key;
        p.projName = p.displayName;
        p.projPath = p.shownPath;
        p.latestActivityAt = p.latest;
      });
    });
    void idField;
    return out;
  }

  // --- markup of the tree ----------------------------------------------------------------------

  // Events still in the local queue are not on the server yet, whatever the sync status (which
  // counts what was handed to the queue) says.
  function queuedOf(s) {
    return s && s.hasLocal && typeof shell.queuedEventsOf === 'function' ? shell.queuedEventsOf(s.session_key) : 0;
  }

  function statusBadgeHtml(status, decision, queued) {
    const badge = (cls, label, tip) => '<span class="badge ' + cls + '" title="' + escapeHtml(tip) + '">' + escapeHtml(label) + '</span>';
    if (queued > 0) {
      return badge('badge-info sess-queued-badge', t('sessions.badgeQueued', { n: queued }), t('sessions.queuedTip', { n: queued }));
    }
    if (status === 'synced') return badge('badge-success', t('sessions.badgeSynced'), t('sessions.syncedTip'));
    if (status === 'partial') return badge('badge-warn', t('sessions.badgeUpdated'), t('sessions.updatedTip'));
    if (decision === 'deny') return badge('badge-danger', t('sessions.badgeIgnored'), t('sessions.ignoredTip'));
    return badge('badge-muted', t('sessions.badgeUnsynced'), t('sessions.unsyncedTip'));
  }

  function tokensText(n) {
    return t('sessions.tokens', { n: shell.formatCompactTokens(n) });
  }

  function tokensHtml(n) {
    return '<span class="sess-tokens">' + escapeHtml(tokensText(n)) + '</span>';
  }

  function checkboxHtml(kind, ids, selected, extraAttrs) {
    const total = ids.length;
    const picked = ids.filter((id) => selected.has(id)).length;
    const checked = total > 0 && picked === total;
    const mixed = picked > 0 && picked < total;
    return '<input type="checkbox" class="tree-check" data-check-kind="' + kind + '"' + (extraAttrs || '') +
      (checked ? ' checked' : '') + (mixed ? ' data-mixed="1"' : '') + '>';
  }

  function renderUnifiedLeafRow(s, opts) {
    const o = opts || {};
    const selected = o.selected || S.selectedUids;
    const id = text(s[o.idField || 'uid']);
    const title = text(s.title) || text(s.first_prompt) || text(s.session_id);
    const snippet = text(s.latest_summary) || text(s.first_prompt);
    const meta = [];
    if (o.teamView && s.employee_name) meta.push(t('sessions.member', { name: s.employee_name }));
    if (s.model) meta.push(text(s.model));
    if (num(s.subagent_count) > 0) meta.push(t('sessions.nSubagents', { n: num(s.subagent_count) }));
    if (s.hasLocal) meta.push(t('sessions.turnsOf', { synced: num(s.synced_turns), total: num(s.turn_count) }));
    else meta.push(t('sessions.nEvents', { n: num(s.turn_count) }));
    meta.push(tokensText(sessionTokens(s)));
    if (s.last_activity_at) meta.push(t('sessions.lastActive', { t: shell.formatTime(s.last_activity_at) }));
    const badges = [];
    if (num(s.active_share_count) > 0) badges.push('<span class="badge badge-primary">' + escapeHtml(t('sessions.relayed', { n: num(s.active_share_count) })) + '</span>');
    if (num(s.active_link_count) > 0) badges.push('<span class="badge badge-primary">' + escapeHtml(t('sessions.links', { n: num(s.active_link_count) })) + '</span>');
    const actions = ['<button type="button" class="btn btn-secondary btn-xs" data-action="details">' + escapeHtml(t('sessions.details')) + '</button>'];
    if (o.syncMode !== false && s.hasLocal && s.sync_status !== 'synced') {
      actions.push('<button type="button" class="btn btn-primary btn-xs" data-action="sync">' + escapeHtml(t('sessions.sync')) + '</button>');
    }
    if (o.syncMode !== false && s.hasRemote && s.session_id && has('openDeleteModal')) {
      actions.push('<button type="button" class="btn btn-danger-outline btn-xs" data-action="delete">' + escapeHtml(t('sessions.delete')) + '</button>');
    }
    return '<div class="tree-leaf" data-uid="' + escapeHtml(id) + '">' +
      '<label class="tree-leaf-check">' + checkboxHtml('leaf', [id], selected) + '</label>' +
      '<div class="tree-leaf-main">' +
      '<div class="tree-leaf-title-row"><span class="sess-status">' + statusBadgeHtml(s.sync_status, s.policy_decision, queuedOf(s)) + '</span>' +
      ' <span class="tree-leaf-title">' + escapeHtml(title) + '</span> ' + badges.join(' ') + '</div>' +
      (snippet ? '<div class="tree-leaf-snippet">' + escapeHtml(snippet) + '</div>' : '') +
      '<div class="tree-leaf-meta">' + meta.map((m) => '<span>' + escapeHtml(m) + '</span>').join('') + '</div>' +
      '</div><div class="tree-leaf-actions">' + actions.join('') + '</div></div>';
  }

  function renderProjectNode(p, agent, nodeId, o) {
    const uids = p.sessions.map((s) => text(s[o.idField]));
    o.nodeUids.set(nodeId, uids);
    if (o.projectNodes) {
      o.projectNodes.set(nodeId, {
        agent, projectKey: p.projectKey, displayName: p.displayName, rawName: p.label,
        workspacePath: p.workspacePath, sessions: p.sessions
      });
    }
    const collapsed = o.collapsed.has(nodeId);
    const parts = [];
    parts.push('<span class="tree-caret" aria-hidden="true">' + (collapsed ? '▸' : '▾') + '</span>');
    parts.push(checkboxHtml('node', uids, o.selected));
    parts.push('<svg class="tree-folder" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true"><path d="M1.5 3.5h4l1.5 1.5h7.5v8h-13z" fill="#fbbf24" stroke="#d97706"/></svg>');
    parts.push('<span class="tree-project-name">' + escapeHtml(p.displayName) + '</span>');
    if (o.syncMode && p.decision === 'allow') {
      parts.push('<span class="badge badge-success" title="' + escapeHtml(t('sessions.ruleAllowTip')) + '">' + escapeHtml(t('sessions.ruleAllow')) + '</span>');
    } else if (o.syncMode && p.decision === 'deny') {
      parts.push('<span class="badge badge-danger" title="' + escapeHtml(t('sessions.ruleDenyTip')) + '">' + escapeHtml(t('sessions.ruleDeny')) + '</span>');
    }
    if (p.shownPath) parts.push('<span class="tree-path mono" title="' + escapeHtml(p.shownPath) + '">' + escapeHtml(p.shownPath) + '</span>');
    parts.push('<span class="tree-count">' + escapeHtml(t('sessions.nSessions', { n: p.sessions.length })) + '</span>');
    if (o.syncMode && p.pendingCount > 0) {
      parts.push('<span class="badge badge-warn" title="' + escapeHtml(t('sessions.nPendingTip', { n: p.pendingCount })) + '">' +
        escapeHtml(t('sessions.nPending', { n: p.pendingCount })) + '</span>');
    }
    parts.push(tokensHtml(p.tokens));
    if (p.latest) parts.push('<span class="tree-latest muted small">' + escapeHtml(shell.formatTime(p.latest)) + '</span>');
    if (o.projectAction === 'relay' && has('openShareModal')) {
      const picked = uids.filter((id) => o.selected.has(id)).length;
      parts.push('<span class="tree-actions">' +
        '<button type="button" class="btn btn-secondary btn-xs" data-action="relay-selected"' + (picked ? '' : ' disabled') + '>' +
        escapeHtml(t('sessions.relaySelected', { n: picked })) + '</button>' +
        '<button type="button" class="btn btn-primary btn-xs" data-action="relay-project">' + escapeHtml(t('sessions.relayProject')) + '</button></span>');
    }
    let rows = '';
    if (!collapsed) {
      const open = o.expandedProjects.has(nodeId);
      const shown = p.sessions.length > SESSION_FOLD_LIMIT && !open ? p.sessions.slice(0, SESSION_FOLD_LIMIT) : p.sessions;
      rows = shown.map((s) => o.renderLeaf(s, o)).join('');
      const more = p.sessions.length - SESSION_FOLD_LIMIT;
      if (more > 0) {
        rows += '<button type="button" class="btn btn-link btn-xs tree-fold-more" data-action="fold-more">' +
          escapeHtml(open ? t('sessions.collapseMore', { n: more }) : t('sessions.showMore', { n: more, total: p.sessions.length })) + '</button>';
      }
    }
    return '<div class="tree-node tree-project' + (collapsed ? ' is-collapsed' : '') + '" data-node-id="' + escapeHtml(nodeId) + '" data-node-kind="project">' +
      '<div class="tree-head" data-fold="1">' + parts.join(' ') + '</div>' +
      (collapsed ? '' : '<div class="tree-children">' + rows + '</div>') + '</div>';
  }

  function renderAgentGroupHtml(group, opts) {
    const o = opts;
    const prefix = o.nodePrefix ? o.nodePrefix + '::' : '';
    const nodeId = o.nodePrefix ? prefix + group.agent : 'agent:' + group.agent;
    const uids = [];
    group.projects.forEach((p) => p.sessions.forEach((s) => uids.push(text(s[o.idField]))));
    o.nodeUids.set(nodeId, uids);
    const collapsed = o.collapsed.has(nodeId);
    const head = [
      '<span class="tree-caret" aria-hidden="true">' + (collapsed ? '▸' : '▾') + '</span>',
      checkboxHtml('node', uids, o.selected),
      shell.agentBadgeHtml(group.agent),
      '<span class="tree-count">' + escapeHtml(t('sessions.projectsSessions', { p: group.projectCount, s: group.sessionCount })) + '</span>'
    ];
    if (o.syncMode && group.pendingCount > 0) {
      head.push('<span class="badge badge-warn" title="' + escapeHtml(t('sessions.nPendingAgentTip', { n: group.pendingCount })) + '">' +
        escapeHtml(t('sessions.nPending', { n: group.pendingCount })) + '</span>');
    }
    head.push(tokensHtml(group.tokens));
    const children = collapsed ? '' : group.projects.map((p) => {
      const pid = o.nodePrefix ? prefix + group.agent + '::' + p.key : 'project:' + group.agent + '::' + p.key;
      return renderProjectNode(p, group.agent, pid, o);
    }).join('');
    return '<div class="tree-node tree-agent' + (collapsed ? ' is-collapsed' : '') + '" data-node-id="' + escapeHtml(nodeId) + '" data-node-kind="agent">' +
      '<div class="tree-head" data-fold="1">' + head.join(' ') + '</div>' +
      (collapsed ? '' : '<div class="tree-children">' + children + '</div>') + '</div>';
  }

  function treeOptions(opts) {
    const o = Object.assign({
      idField: 'uid', selected: new Set(), collapsed: new Set(), expandedProjects: new Set(), syncMode: false,
      projectNodes: null, projectAction: '', nodePrefix: '', emptyMessage: '', nodeUids: new Map()
    }, opts || {});
    if (typeof o.renderLeaf !== 'function') o.renderLeaf = renderUnifiedLeafRow;
    return o;
  }

  // The agent tree of a list of sessions; the options say which field is the id, which sets hold
  // the selection and folding, and where the node → sessions map of the drawn tree goes.
  function renderSessionTree(groups, opts) {
    const o = treeOptions(opts);
    if (!groups || !groups.length) return o.emptyMessage ? '<div class="sess-empty">' + escapeHtml(o.emptyMessage) + '</div>' : '';
    return groups.map((g) => renderAgentGroupHtml(g, o)).join('');
  }

  // Sets the mixed state that markup cannot carry.
  function applyMixedChecks(container) {
    container.querySelectorAll('input.tree-check').forEach((el) => { el.indeterminate = el.getAttribute('data-mixed') === '1'; });
  }

  // One delegated listener per container; `getOpts` gives the current options (sets, maps and the
  // callbacks onSelectionChange, onRedraw and onAction) at each event.
  function bindTreeInteractions(container, getOpts) {
    if (!container || container.getAttribute('data-tree-bound') === '1') return;
    container.setAttribute('data-tree-bound', '1');
    container.addEventListener('change', (e) => {
      const box = e.target.closest && e.target.closest('input.tree-check');
      if (!box || !container.contains(box)) return;
      const o = getOpts();
      let ids = [];
      if (box.getAttribute('data-check-kind') === 'leaf') {
        const leaf = box.closest('.tree-leaf');
        ids = leaf ? [text(leaf.getAttribute('data-uid'))] : [];
      } else {
        const node = box.closest('[data-node-id]');
        ids = node ? (o.nodeUids.get(text(node.getAttribute('data-node-id'))) || []) : [];
      }
      if (!ids.length) return;
      const all = ids.every((id) => o.selected.has(id));
      ids.forEach((id) => { if (all) o.selected.delete(id); else o.selected.add(id); });
      if (typeof o.onSelectionChange === 'function') o.onSelectionChange();
    });
    container.addEventListener('click', (e) => {
      const target = e.target;
      if (!target || !target.closest) return;
      const o = getOpts();
      const button = target.closest('button[data-action]');
      if (button && container.contains(button)) {
        const action = button.getAttribute('data-action');
        const node = button.closest('[data-node-id]');
        const nodeId = node ? text(node.getAttribute('data-node-id')) : '';
        if (action === 'fold-more') {
          if (o.expandedProjects.has(nodeId)) o.expandedProjects.delete(nodeId);
          else o.expandedProjects.add(nodeId);
          if (typeof o.onRedraw === 'function') o.onRedraw();
          return;
        }
        const leaf = button.closest('.tree-leaf');
        if (typeof o.onAction === 'function') o.onAction(action, { uid: leaf ? text(leaf.getAttribute('data-uid')) : '', nodeId, button });
        return;
      }
      if (target.closest('button, input, a, select, label, textarea')) return;
      const head = target.closest('.tree-head[data-fold]');
      if (!head || !container.contains(head)) return;
      const node = head.closest('[data-node-id]');
      if (!node) return;
      const nodeId = text(node.getAttribute('data-node-id'));
      if (node.getAttribute('data-node-kind') === 'member') {
        const key = text(node.getAttribute('data-member-key'));
        const open = !node.classList.contains('is-collapsed');
        if (open) {
          o.collapsed.add(nodeId);
          if (o.expandedMembers) o.expandedMembers.delete(key);
        } else {
          o.collapsed.delete(nodeId);
          if (o.expandedMembers) o.expandedMembers.add(key);
        }
      } else if (o.collapsed.has(nodeId)) o.collapsed.delete(nodeId);
      else o.collapsed.add(nodeId);
      if (typeof o.onRedraw === 'function') o.onRedraw();
    });
  }

  // --- the tab's own list ----------------------------------------------------------------------

  function isTeamView() {
    return S.ownerScope === 'team' && shell.isAdminViewer();
  }

  function getFilteredUnifiedSessions(list) {
    const all = Array.isArray(list) ? list : S.merged;
    const q = trim(S.query).toLowerCase();
    return all.filter((s) => {
      if (S.agentFilter && s.agent_type !== S.agentFilter) return false;
      if (S.projectFilter && text(s.project_name) !== S.projectFilter && text(s.project_key) !== S.projectFilter) return false;
      if (S.statusFilter && S.statusFilter !== 'all' && s.sync_status !== S.statusFilter) return false;
      if (q) {
        const hay = [s.title, s.first_prompt, s.latest_summary, s.project_name, s.project_key, s.workspace_path, s.employee_name, s.session_id]
          .map(text).join(' ').toLowerCase();
        if (!hay.includes(q)) return false;
      }
      return true;
    });
  }

  function memberKeyOf(s) {
    if (s.hasLocal || isOwnedByViewer(s, S.viewer)) return '__me__';
    return trim(s.employee_id) || trim(s.employee_email).toLowerCase() || trim(s.employee_name) || 'unknown';
  }

  function ownMemberName(sessions) {
    const v = S.viewer || {};
    const conf = state.status && state.status.employee ? trim(state.status.employee.name) : '';
    const fromSession = (sessions.find((s) => trim(s.employee_name)) || {}).employee_name;
    return trim(v.display_name) || conf || trim(fromSession) || t('sessions.me');
  }

  function buildMemberGroups(list) {
    const groups = new Map();
    list.forEach((s) => {
      const key = memberKeyOf(s);
      if (!groups.has(key)) groups.set(key, { key, own: key === '__me__', sessions: [], tokens: 0, latest: '', department: '' });
      const g = groups.get(key);
      g.sessions.push(s);
      g.tokens += sessionTokens(s);
      if (text(s.last_activity_at) > g.latest) g.latest = text(s.last_activity_at);
      if (!g.department && trim(s.department)) g.department = trim(s.department);
    });
    const out = Array.from(groups.values());
    out.forEach((g) => {
      g.name = g.own ? ownMemberName(g.sessions) : (trim((g.sessions.find((s) => trim(s.employee_name)) || {}).employee_name) || g.key);
    });
    out.sort((a, b) => (a.own !== b.own ? (a.own ? -1 : 1) : (a.latest < b.latest ? 1 : a.latest > b.latest ? -1 : 0)));
    return out;
  }

  function tabTreeOptions() {
    return treeOptions({
      idField: 'uid', selected: S.selectedUids, collapsed: S.collapsedNodes, expandedProjects: S.expandedProjectLeaves,
      expandedMembers: S.expandedMembers, syncMode: true, projectNodes: S.projectNodes, projectAction: 'relay',
      nodeUids, teamView: isTeamView(),
      onSelectionChange: () => { renderUnifiedList(); },
      onRedraw: () => { renderUnifiedList(); },
      onAction: onTreeAction
    });
  }

  function renderMemberNode(g, o) {
    const nodeId = 'member:' + g.key;
    const uids = g.sessions.map((s) => text(s.uid));
    o.nodeUids.set(nodeId, uids);
    const open = !o.collapsed.has(nodeId) && (g.own || S.expandedMembers.has(g.key));
    const head = [
      '<span class="tree-caret" aria-hidden="true">' + (open ? '▾' : '▸') + '</span>',
      checkboxHtml('node', uids, o.selected),
      '<span class="tree-avatar">' + escapeHtml(Array.from(g.name)[0] ? Array.from(g.name)[0].toUpperCase() : '?') + '</span>',
      '<span class="tree-member-name">' + escapeHtml(g.name) + '</span>'
    ];
    if (g.own) head.push('<span class="badge badge-primary">' + escapeHtml(t('sessions.mine')) + '</span>');
    if (g.department) head.push('<span class="muted small">' + escapeHtml(g.department) + '</span>');
    head.push('<span class="tree-count">' + escapeHtml(t('sessions.nSessions', { n: g.sessions.length })) + '</span>');
    head.push(tokensHtml(g.tokens));
    if (g.latest) head.push('<span class="tree-latest muted small">' + escapeHtml(shell.formatTime(g.latest)) + '</span>');
    const inner = open ? buildSessionTree(g.sessions, 'uid', true).map((ag) => renderAgentGroupHtml(ag, Object.assign({}, o, { nodePrefix: g.key }))).join('') : '';
    return '<div class="tree-node tree-member' + (open ? '' : ' is-collapsed') + '" data-node-id="' + escapeHtml(nodeId) +
      '" data-node-kind="member" data-member-key="' + escapeHtml(g.key) + '">' +
      '<div class="tree-head" data-fold="1">' + head.join(' ') + '</div>' +
      (open ? '<div class="tree-children">' + inner + '</div>' : '') + '</div>';
  }

  function renderListSummary(filtered) {
    const summary = qs('sessions-list-summary');
    if (!summary) return;
    const queued = filtered.filter((s) => queuedOf(s) > 0).length;
    const synced = filtered.filter((s) => s.sync_status === 'synced' && queuedOf(s) === 0).length;
    summary.textContent = t('sessions.summary', { total: filtered.length, synced }) +
      (queued > 0 ? t('sessions.summaryQueued', { q: queued }) : '');
  }

  // The queue drained or grew: only the badges and the summary change, in place, so a poll
  // never moves what the user is looking at.
  function renderQueuedSessions() {
    if (!S.loaded || S.loading || S.loadError) return;
    const box = qs('sessions-list');
    if (!box) return;
    const byUid = new Map(S.merged.map((s) => [s.uid, s]));
    box.querySelectorAll('.tree-leaf[data-uid]').forEach((leaf) => {
      const s = byUid.get(leaf.getAttribute('data-uid'));
      const slot = leaf.querySelector('.sess-status');
      if (s && slot) slot.innerHTML = statusBadgeHtml(s.sync_status, s.policy_decision, queuedOf(s));
    });
    renderListSummary(getFilteredUnifiedSessions());
  }

  function renderUnifiedList() {
    const box = qs('sessions-list');
    if (!box) return;
    if (S.loading && !S.loaded) {
      box.innerHTML = '<div class="sess-empty">' + escapeHtml(t('sessions.scanning')) + '</div>';
      return;
    }
    if (S.loadError) {
      box.innerHTML = '<div class="sess-empty sess-error">' + escapeHtml(t('sessions.loadFailedList', { err: S.loadError })) + '</div>';
      renderStickyBar();
      return;
    }
    const team = isTeamView();
    const filtered = getFilteredUnifiedSessions();
    renderListSummary(filtered);
    nodeUids = new Map();
    S.projectNodes = new Map();
    const o = tabTreeOptions();
    o.nodeUids = nodeUids;
    o.projectNodes = S.projectNodes;
    if (!filtered.length) {
      if (S.merged.length) {
        box.innerHTML = '<div class="sess-empty">' + escapeHtml(t(team ? 'sessions.noMatchTeam' : 'sessions.noMatch')) +
          ' <button type="button" id="sessions-reset-filters-btn" class="btn btn-secondary btn-xs">' + escapeHtml(t('sessions.resetFilters')) + '</button></div>';
        const reset = qs('sessions-reset-filters-btn');
        if (reset) reset.addEventListener('click', resetFilters);
      } else {
        box.innerHTML = '<div class="sess-empty">' + escapeHtml(t(team ? 'sessions.emptyTeam' : 'sessions.empty')) + '</div>';
      }
      memberKeys = [];
      renderStickyBar();
      return;
    }
    if (team) {
      const groups = buildMemberGroups(filtered);
      memberKeys = groups.map((g) => g.key);
      box.innerHTML = groups.map((g) => renderMemberNode(g, o)).join('');
    } else {
      memberKeys = [];
      box.innerHTML = renderSessionTree(buildSessionTree(filtered, 'uid', true), o);
    }
    applyMixedChecks(box);
    renderStickyBar();
  }

  function expandAllTreeNodes() {
    S.collapsedNodes.clear();
    memberKeys.forEach((k) => S.expandedMembers.add(k));
    renderUnifiedList();
  }

  function collapseAllTreeNodes() {
    nodeUids.forEach((_, id) => S.collapsedNodes.add(id));
    // Agent and project nodes inside members that are not drawn yet fold too.
    const team = isTeamView();
    const list = getFilteredUnifiedSessions();
    if (team) {
      buildMemberGroups(list).forEach((g) => {
        S.collapsedNodes.add('member:' + g.key);
        buildSessionTree(g.sessions, 'uid', true).forEach((ag) => {
          S.collapsedNodes.add(g.key + '::' + ag.agent);
          ag.projects.forEach((p) => S.collapsedNodes.add(g.key + '::' + ag.agent + '::' + p.key));
        });
      });
    } else {
      buildSessionTree(list, 'uid', true).forEach((ag) => {
        S.collapsedNodes.add('agent:' + ag.agent);
        ag.projects.forEach((p) => S.collapsedNodes.add('project:' + ag.agent + '::' + p.key));
      });
    }
    S.expandedMembers.clear();
    renderUnifiedList();
  }

  function selectedSessions() {
    return S.merged.filter((s) => S.selectedUids.has(s.uid));
  }

  function renderStickyBar() {
    const bar = qs('sessions-sticky-bar');
    if (!bar) return;
    const picked = selectedSessions();
    bar.classList.toggle('is-hidden', picked.length === 0);
    const pending = picked.filter((s) => s.hasLocal && s.sync_status !== 'synced');
    const cloud = picked.filter((s) => s.hasRemote && s.session_id);
    const count = qs('sessions-selected-count');
    if (count) count.textContent = t('sessions.nSelected', { n: picked.length });
    const hint = qs('sessions-selected-hint');
    if (hint) hint.textContent = pending.length ? t('sessions.kPending', { k: pending.length }) : t('sessions.allSyncedHint');
    const sync = qs('sessions-batch-sync-btn');
    if (sync && !sync.getAttribute('data-busy')) {
      sync.textContent = t('sessions.batchSync', { k: pending.length });
      sync.disabled = pending.length === 0;
    }
    const del = qs('sessions-batch-delete-btn');
    if (del) {
      del.classList.toggle('is-hidden', !has('openDeleteModal'));
      del.textContent = t('sessions.batchDelete', { m: cloud.length });
      del.disabled = cloud.length === 0;
    }
  }

  function renderFilterChoices() {
    const agentSel = qs('sessions-agent-filter');
    if (agentSel) {
      const counts = new Map();
      S.merged.forEach((s) => counts.set(s.agent_type, (counts.get(s.agent_type) || 0) + 1));
      const ids = shell.AGENTS.map((a) => a.id);
      Array.from(counts.keys()).sort().forEach((id) => { if (!ids.includes(id)) ids.push(id); });
      if (S.agentFilter && !ids.includes(S.agentFilter)) ids.push(S.agentFilter);
      agentSel.textContent = '';
      const all = document.createElement('option');
      all.value = '';
      all.textContent = t('sessions.allAgentsCount', { n: S.merged.length });
      agentSel.appendChild(all);
      ids.forEach((id) => {
        const opt = document.createElement('option');
        opt.value = id;
        opt.textContent = shell.agentLabel(id) + ' (' + (counts.get(id) || 0) + ')';
        agentSel.appendChild(opt);
      });
      agentSel.value = S.agentFilter;
    }
    const projSel = qs('sessions-project-filter');
    if (projSel) {
      const names = new Set();
      S.merged.forEach((s) => {
        const n = trim(s.project_name) || trim(s.project_key);
        if (n) names.add(n);
      });
      if (S.projectFilter) names.add(S.projectFilter);
      const c = collator();
      const sorted = Array.from(names).sort((a, b) => c.compare(a, b));
      projSel.textContent = '';
      const all = document.createElement('option');
      all.value = '';
      all.textContent = t('sessions.allProjects');
      projSel.appendChild(all);
      sorted.forEach((n) => {
        const opt = document.createElement('option');
        opt.value = n;
        opt.textContent = I18N.translateProjectName(n) || n;
        projSel.appendChild(opt);
      });
      projSel.value = S.projectFilter;
    }
    const statusSel = qs('sessions-status-filter');
    if (statusSel) statusSel.value = S.statusFilter || 'all';
    const search = qs('sessions-search-input');
    if (search && document.activeElement !== search) search.value = S.query;
  }

  function renderSessionsOwnerScopeBar() {
    const bar = qs('sessions-scope-bar');
    if (!bar) return;
    const admin = shell.isAdminViewer();
    if (!admin && S.ownerScope !== 'mine') S.ownerScope = 'mine';
    bar.classList.toggle('is-hidden', !admin);
    bar.querySelectorAll('button[data-scope]').forEach((b) => {
      const on = b.getAttribute('data-scope') === S.ownerScope;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
  }

  function renderServerHint() {
    const hint = qs('sessions-server-hint');
    const label = qs('sessions-server-hint-text');
    const btn = qs('sessions-login-btn');
    if (!hint || !label) return;
    if (!shell.isAccountLoggedIn()) {
      label.textContent = t('sessions.hintNotSignedIn');
      if (btn) {
        btn.textContent = t('sessions.signInBrowser');
        btn.classList.toggle('is-hidden', typeof shell.triggerBrowserLogin !== 'function');
      }
      hint.classList.remove('is-hidden');
    } else if (S.remoteError) {
      label.textContent = t('sessions.hintRemoteFailed', { err: S.remoteError });
      if (btn) btn.classList.add('is-hidden');
      hint.classList.remove('is-hidden');
    } else {
      hint.classList.add('is-hidden');
    }
  }

  function renderPresets() {
    document.querySelectorAll('#sessions-preset-group button[data-days]').forEach((b) => {
      const on = Number(b.getAttribute('data-days')) === activePreset;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
  }

  function renderSessionsTab() {
    renderPresets();
    renderSessionsOwnerScopeBar();
    renderServerHint();
    renderFilterChoices();
    renderUnifiedList();
  }

  function resetFilters() {
    S.agentFilter = '';
    S.projectFilter = '';
    S.statusFilter = 'all';
    S.query = '';
    const search = qs('sessions-search-input');
    if (search) search.value = '';
    renderFilterChoices();
    renderUnifiedList();
  }

  // --- loading ---------------------------------------------------------------------------------

  async function loadUnifiedSessions(options) {
    const quiet = !!(options && options.quiet);
    const seq = ++loadSeq;
    const refresh = qs('sessions-refresh-btn');
    if (refresh) refresh.disabled = true;
    S.loading = true;
    S.remoteError = '';
    S.loadError = '';
    renderSessionsOwnerScopeBar();
    const box = qs('sessions-list');
    if (box) box.innerHTML = '<div class="sess-empty">' + escapeHtml(t('sessions.scanning')) + '</div>';
    const tz = new Date().getTimezoneOffset();
    const signedIn = shell.isAccountLoggedIn();
    loadedBeforeStatus = !state.status;
    const scan = apiFetch('/api/local/sync/scan', {
      method: 'POST', body: { days: S.days, start_date: S.startDate, end_date: S.endDate, tz_offset: tz }
    });
    // Never fails; the rows of the first drawing already know what waits in the queue.
    const queued = typeof shell.loadQueuedSessions === 'function' ? shell.loadQueuedSessions() : null;
    let remote = Promise.resolve(null);
    if (signedIn) {
      const q = new URLSearchParams();
      if (S.startDate && S.endDate) {
        q.set('start_date', S.startDate);
        q.set('end_date', S.endDate);
      } else q.set('days', String(S.days || 7));
      q.set('tz_offset', String(tz));
      q.set('mine_only', S.ownerScope === 'team' ? '0' : '1');
      q.set('limit', S.ownerScope === 'team' ? '500' : '200');
      remote = apiFetch('/api/local/remote/sessions?' + q.toString()).catch((err) => {
        if (seq === loadSeq) S.remoteError = errorText(err) || t('sessions.requestFailed');
        return null;
      });
    }
    try {
      const [scanReply, remoteReply] = await Promise.all([scan, remote, queued]);
      if (seq !== loadSeq) return;
      const result = scanReply || {};
      if (!S.startDate) { const el = qs('sessions-start-date'); if (el && result.start_date) el.value = text(result.start_date); }
      if (!S.endDate) { const el = qs('sessions-end-date'); if (el && result.end_date) el.value = text(result.end_date); }
      if (remoteReply && remoteReply.viewer && typeof remoteReply.viewer === 'object') {
        S.viewer = remoteReply.viewer;
        state.remoteViewer = remoteReply.viewer;
      }
      S.localRaw = Array.isArray(result.sessions) ? result.sessions : [];
      S.remoteRaw = remoteReply && Array.isArray(remoteReply.sessions) ? remoteReply.sessions : [];
      renderSessionsOwnerScopeBar();
      S.merged = mergeLocalAndRemoteSessions(S.localRaw, S.remoteRaw, S.ownerScope);
      S.loaded = true;
      const known = new Set(S.merged.map((s) => s.uid));
      Array.from(S.selectedUids).forEach((id) => { if (!known.has(id)) S.selectedUids.delete(id); });
      S.loading = false;
      renderSessionsTab();
    } catch (err) {
      if (seq !== loadSeq) return;
      S.loading = false;
      S.loadError = errorText(err) || t('sessions.requestFailed');
      renderServerHint();
      renderUnifiedList();
      if (!quiet) showToast(t('sessions.loadFailedToast', { err: S.loadError }), 'error');
    } finally {
      if (seq === loadSeq) {
        S.loading = false;
        if (refresh) refresh.disabled = false;
      }
    }
  }

  function applyPreset(days) {
    const range = shell.computePresetRange(days);
    S.days = range.days;
    S.startDate = range.startDate;
    S.endDate = range.endDate;
    activePreset = range.days;
    const start = qs('sessions-start-date');
    if (start) start.value = range.startDate;
    const end = qs('sessions-end-date');
    if (end) end.value = range.endDate;
    renderPresets();
    loadUnifiedSessions();
  }

  function refreshWithInputs() {
    const start = qs('sessions-start-date');
    const end = qs('sessions-end-date');
    const sv = start ? start.value : '';
    const ev = end ? end.value : '';
    if (sv !== S.startDate || ev !== S.endDate) {
      S.startDate = sv;
      S.endDate = ev;
      activePreset = 0;
      renderPresets();
    }
    loadUnifiedSessions();
  }

  // --- sync and relay --------------------------------------------------------------------------

  async function runUnifiedSync(keys, button, after) {
    const list = (Array.isArray(keys) ? keys : []).map(text).filter((k) => k);
    if (!list.length) return false;
    if (!shell.isAccountLoggedIn()) {
      showToast(t('sessions.signInToSync'), 'error');
      return false;
    }
    const old = button ? button.textContent : '';
    if (button) {
      button.disabled = true;
      button.setAttribute('data-busy', '1');
      button.textContent = t('sessions.syncing');
    }
    let ok = false;
    try {
      const r = await apiFetch('/api/local/sync/run', { method: 'POST', body: { session_keys: list, flush: true } }) || {};
      const failure = syncRunFailure(r);
      if (failure) {
        showToast(t('sessions.syncFailed', { err: failure }), 'error');
      } else {
        const enq = r.enqueued_events !== undefined && r.enqueued_events !== null ? num(r.enqueued_events)
          : (r.parsed_events !== undefined && r.parsed_events !== null ? num(r.parsed_events) : 0);
        showToast(t('sessions.synced', { n: list.length, enq, flushed: num(r.flushed_events) }), 'success');
        ok = true;
        loadUnifiedSessions({ quiet: true });
        shell.refreshStatusAndPending();
      }
    } catch (err) {
      showToast(t('sessions.syncFailed', { err: errorText(err) }), 'error');
    } finally {
      if (button) {
        button.removeAttribute('data-busy');
        button.disabled = false;
        button.textContent = old;
      }
      renderStickyBar();
    }
    if (ok && typeof after === 'function') after();
    return ok;
  }

  // A sync run that queued nothing answers ok false with its error; a failed upload after a
  // queued run is in flush_error.
  function syncRunFailure(r) {
    if (r.ok === false) return text(r.error || r.flush_error) || t('sessions.requestFailed');
    return trim(r.flush_error) ? text(r.flush_error) : '';
  }

  async function ensureSessionsSyncedAndRelay(sessions, project, button) {
    const list = Array.isArray(sessions) ? sessions : [];
    const p = project || {};
    const toSync = list.filter((s) => s.hasLocal && s.session_key && (!s.hasRemote || s.sync_status !== 'synced'));
    if (toSync.length) {
      if (!shell.isAccountLoggedIn()) {
        showToast(t('sessions.signInToRelay'), 'error');
        return false;
      }
      const old = button ? button.textContent : '';
      if (button) {
        button.disabled = true;
        button.textContent = t('sessions.syncing');
      }
      showToast(t('sessions.autoSyncing'), 'info');
      let failed = '';
      try {
        const r = await apiFetch('/api/local/sync/run', { method: 'POST', body: { session_keys: toSync.map((s) => s.session_key), flush: true } }) || {};
        failed = syncRunFailure(r);
      } catch (err) {
        failed = errorText(err) || t('sessions.requestFailed');
      } finally {
        if (button) {
          button.disabled = false;
          button.textContent = old;
        }
      }
      if (failed) {
        showToast(t('sessions.autoSyncFailed', { err: failed }), 'error');
        return false;
      }
      toSync.forEach((s) => {
        s.hasRemote = true;
        s.sync_status = 'synced';
        s.synced_turns = num(s.turn_count);
      });
      renderUnifiedList();
      loadUnifiedSessions({ quiet: true });
      shell.refreshStatusAndPending();
    }
    const agent = text(p.agent) || text(list[0] && list[0].agent_type);
    const name = text(p.displayName) || t('sessions.projectSessions');
    const base = {
      shareScope: 'project',
      projectKey: text(p.projectKey),
      projectName: name,
      agentTypes: agent ? [agent] : [],
      workspacePath: text(p.workspacePath),
      title: t('sessions.relayTitle', { proj: name, agent: shell.agentLabel(agent), n: list.length })
    };
    const built = handOff('buildRelayModalOptsFromSessions', list, base);
    handOff('openShareModal', built && typeof built === 'object' ? built : Object.assign({ sessions: list }, base));
    return true;
  }

  function onTreeAction(action, ctx) {
    const s = ctx.uid ? S.merged.find((x) => x.uid === ctx.uid) : null;
    if (action === 'details' && s) return openUnifiedSessionDetailDrawer(s);
    if (action === 'sync' && s) return runUnifiedSync([s.session_key], ctx.button);
    if (action === 'delete' && s) return handOff('openDeleteModal', [s.session_id]);
    if (action === 'relay-selected' || action === 'relay-project') {
      const node = S.projectNodes.get(ctx.nodeId);
      if (!node) return undefined;
      const chosen = action === 'relay-project' ? node.sessions.slice() : node.sessions.filter((x) => S.selectedUids.has(x.uid));
      if (!chosen.length) return undefined;
      return ensureSessionsSyncedAndRelay(chosen, node, ctx.button);
    }
    return undefined;
  }

  // --- the detail drawer -----------------------------------------------------------------------

  function translateWorkSummary(value) {
    const s = text(value);
    if (I18N.getLang() === 'en') {
      if (s === '提交提示词') return 'Submitted prompt';
      if (s === '完成一轮交互') return 'Completed agent turn';
      if (s === '会话结束') return 'Session ended';
      if (s.startsWith('调用工具: ') || s.startsWith('调用工具：')) return 'Used tools: ' + s.slice(5).trim();
      return s;
    }
    if (s === 'Submitted prompt') return '提交提示词';
    if (s === 'Completed agent turn') return '完成一轮交互';
    if (s === 'Session ended') return '会话结束';
    if (s.startsWith('Used tools: ')) return '调用工具: ' + s.slice('Used tools: '.length);
    return s;
  }

  function isPlaceholderSummary(summary, prompt) {
    const s = trim(summary);
    if (!s) return true;
    if (PLACEHOLDER_SUMMARIES.includes(s) || s.startsWith('Used tools:')) return true;
    const firstLine = text(prompt).split(/\r?\n/).map((l) => l.trim()).find((l) => l !== '');
    return firstLine !== undefined && s === firstLine;
  }

  function rawMetaOf(ev) {
    const m = ev && ev.raw_meta;
    if (m && typeof m === 'object') return m;
    if (typeof m === 'string' && m.trim().startsWith('{')) {
      try { return JSON.parse(m); } catch (e) { return {}; }
    }
    return {};
  }

  function eventTokens(ev) {
    const tok = ev && ev.tokens && typeof ev.tokens === 'object' ? ev.tokens : null;
    if (tok && num(tok.total_tokens) > 0) return num(tok.total_tokens);
    if (num(ev && ev.total_tokens) > 0) return num(ev.total_tokens);
    const src = tok || ev || {};
    return num(src.input_tokens) + num(src.output_tokens) + num(src.cache_read_tokens) + num(src.cache_creation_tokens);
  }

  function toolNames(...lists) {
    const out = [];
    lists.forEach((l) => (Array.isArray(l) ? l : []).forEach((x) => {
      const n = trim(x);
      if (n && !out.includes(n)) out.push(n);
    }));
    return out;
  }

  function renderCleanTurnCards(events, emptyText) {
    const cards = [];
    (Array.isArray(events) ? events : []).forEach((ev) => {
      if (!ev || typeof ev !== 'object') return;
      const prompt = trim(ev.prompt);
      let reply = trim(ev.response_summary);
      if (!reply && !isPlaceholderSummary(ev.work_summary, ev.prompt)) reply = trim(translateWorkSummary(trim(ev.work_summary)));
      if (!prompt && !reply) return;
      const meta = rawMetaOf(ev);
      const head = ['<span class="turn-index">#' + (cards.length + 1) + '</span>'];
      if (trim(ev.model)) head.push('<span class="badge badge-muted">' + escapeHtml(trim(ev.model)) + '</span>');
      if (trim(meta.subagent_name)) head.push('<span class="badge badge-primary">' + escapeHtml(t('sessions.subagentName', { name: trim(meta.subagent_name) })) + '</span>');
      const tok = eventTokens(ev);
      if (tok > 0) head.push('<span class="sess-tokens">' + escapeHtml(shell.formatCompactTokens(tok) + ' tokens') + '</span>');
      const tools = toolNames(ev.tools_used, meta.tools_used);
      if (tools.length) head.push('<span class="badge badge-muted" title="' + escapeHtml(tools.join(', ')) + '">' + escapeHtml(t('sessions.turnTools', { n: tools.length })) + '</span>');
      if (ev.timestamp) head.push('<span class="muted small">' + escapeHtml(shell.formatFullTime(ev.timestamp)) + '</span>');
      let body = '';
      if (prompt) body += '<div class="turn-label">' + escapeHtml(t('sessions.userPrompt')) + '</div><pre class="turn-text">' + escapeHtml(prompt) + '</pre>';
      if (reply) body += '<div class="turn-label">' + escapeHtml(t('sessions.assistantReply')) + '</div><pre class="turn-text">' + escapeHtml(reply) + '</pre>';
      cards.push('<div class="turn-card"><div class="turn-head">' + head.join(' ') + '</div>' + body + '</div>');
    });
    if (!cards.length) return '<div class="sess-empty">' + escapeHtml(emptyText || t('sessions.noTurns')) + '</div>';
    return '<div class="turn-cards">' + cards.join('') + '</div>';
  }

  function renderSubagentSummarySection(list) {
    const items = (Array.isArray(list) ? list : []).filter((x) => x && typeof x === 'object');
    if (!items.length) return '';
    const cards = items.map((a) => {
      const name = trim(a.subagent_name) || trim(a.subagent_key) || trim(a.session_id) || t('sessions.subagent');
      const parts = ['<span class="subagent-name">' + escapeHtml(name) + '</span>'];
      if (trim(a.model)) parts.push('<span class="badge badge-muted">' + escapeHtml(trim(a.model)) + '</span>');
      const turns = num(a.turn_count) || num(a.event_count);
      if (turns > 0) parts.push('<span>' + escapeHtml(t('sessions.nTurns', { n: turns })) + '</span>');
      if (num(a.total_tokens) > 0) parts.push('<span class="sess-tokens">' + escapeHtml(shell.formatCompactTokens(a.total_tokens) + ' tokens') + '</span>');
      const tools = toolNames(a.tools_used);
      if (tools.length) parts.push('<span class="badge badge-muted" title="' + escapeHtml(tools.join(', ')) + '">' + escapeHtml(t('sessions.subagentTools', { n: tools.length })) + '</span>');
      const summary = trim(a.latest_summary);
      return '<div class="subagent-card"><div class="subagent-head">' + parts.join(' ') + '</div>' +
        (summary ? '<div class="subagent-summary">' + escapeHtml(summary) + '</div>' : '') + '</div>';
    });
    return '<details class="sess-subagents" open><summary class="fold-title">' + escapeHtml(t('sessions.subagentActivity', { n: items.length })) +
      '</summary>' + cards.join('') + '</details>';
  }

  function drawerFooterHtml(s, withSync) {
    const buttons = [];
    if (withSync) buttons.push('<button type="button" id="sessions-drawer-sync-btn" class="btn btn-primary btn-sm">' + escapeHtml(t('sessions.syncOnly')) + '</button>');
    if (s.hasRemote && s.session_id && has('openDeleteModal')) {
      buttons.push('<button type="button" id="sessions-drawer-delete-btn" class="btn btn-danger-outline btn-sm">' + escapeHtml(t('sessions.deleteCloud')) + '</button>');
    }
    return buttons.join('');
  }

  function bindDrawerFooter(s) {
    const sync = qs('sessions-drawer-sync-btn');
    if (sync) sync.addEventListener('click', () => runUnifiedSync([s.session_key], sync, () => shell.closeDrawer()));
    const del = qs('sessions-drawer-delete-btn');
    if (del) del.addEventListener('click', () => {
      shell.closeDrawer();
      handOff('openDeleteModal', [s.session_id]);
    });
  }

  // The drawer's body replaced by one error line, as text.
  function showDrawerError(message) {
    const body = qs('drawer-body');
    if (!body) return;
    body.textContent = '';
    const line = document.createElement('div');
    line.className = 'sess-empty sess-error';
    line.textContent = message;
    body.appendChild(line);
  }

  function loadingHtml(key) {
    return '<div class="sess-empty">' + escapeHtml(t(key)) + '</div>';
  }

  async function openUnifiedSessionDetailDrawer(s) {
    if (!s) return;
    const seq = ++drawerSeq;
    if (s.hasLocal) {
      shell.openDrawer(t('sessions.detailLocalKicker'), text(s.title) || text(s.session_key), loadingHtml('sessions.loadingPreview'));
      try {
        const terms = typeof shell.getDraftCustomTerms === 'function' ? shell.getDraftCustomTerms() : [];
        const r = await apiFetch('/api/local/sync/preview', { method: 'POST', body: { session_key: s.session_key, custom_terms: terms } }) || {};
        if (seq !== drawerSeq || !shell.isOverlayOpen('drawer-backdrop')) return;
        const ps = r.session && typeof r.session === 'object' ? r.session : {};
        // With a cloud copy, the row's merged status stands unless the preview finds the session
        // partly uploaded: a local "unsynced" session whose cloud copy holds only some of its
        // turns stays "Updated" here as in the list, not "Synced".
        const status = s.hasRemote ? (ps.sync_status === 'partial' ? 'partial' : s.sync_status) : (text(ps.sync_status) || s.sync_status);
        const turns = Array.isArray(r.turns) ? r.turns : [];
        const tok = sessionTokens(ps) || sessionTokens(s);
        const badges = [shell.agentBadgeHtml(s.agent_type), statusBadgeHtml(status, text(ps.policy_decision) || s.policy_decision, queuedOf(s))];
        const model = trim(ps.model) || trim(s.model);
        if (model) badges.push('<span class="badge badge-muted">' + escapeHtml(model) + '</span>');
        if (num(s.active_share_count) > 0) badges.push('<span class="badge badge-primary">' + escapeHtml(t('sessions.relayed', { n: num(s.active_share_count) })) + '</span>');
        if (num(s.active_link_count) > 0) badges.push('<span class="badge badge-primary">' + escapeHtml(t('sessions.links', { n: num(s.active_link_count) })) + '</span>');
        const project = shell.readableProjectLabel(Object.assign({}, s, ps.project_name ? { project_name: ps.project_name } : {}), '') || '-';
        const body = '<div class="card sess-detail-card"><div class="sess-detail-badges">' + badges.join(' ') + '</div>' +
          '<div class="drawer-row"><span class="drawer-label">' + escapeHtml(t('sessions.projectLabel')) + '</span>' + escapeHtml(project) +
          ' <span class="mono small">' + escapeHtml(trim(ps.workspace_path) || trim(s.workspace_path) || '-') + '</span></div>' +
          '<div class="drawer-row muted">' + escapeHtml(t('sessions.redactedTurns', { n: turns.length, tok: shell.formatCompactTokens(tok) })) + '</div></div>' +
          renderCleanTurnCards(turns) + renderSubagentSummarySection(r.subagent_summaries);
        shell.openDrawer(t('sessions.detailKicker'), text(ps.title) || text(s.title) || text(s.session_key), body,
          drawerFooterHtml(s, s.sync_status !== 'synced'));
        bindDrawerFooter(s);
      } catch (err) {
        if (seq !== drawerSeq || !shell.isOverlayOpen('drawer-backdrop')) return;
        showDrawerError(t('sessions.previewFailed', { err: errorText(err) }));
      }
      return;
    }
    shell.openDrawer(t('sessions.cloudKicker'), text(s.title) || text(s.session_id), loadingHtml('sessions.loadingCloud'));
    try {
      const r = await apiFetch('/api/local/remote/sessions/detail?session_id=' + encodeURIComponent(s.session_id)) || {};
      if (seq !== drawerSeq || !shell.isOverlayOpen('drawer-backdrop')) return;
      const rs = r.session && typeof r.session === 'object' ? r.session : {};
      const events = Array.isArray(r.events) ? r.events : [];
      const total = r.total_events !== undefined && r.total_events !== null ? num(r.total_events) : events.length;
      const model = trim(rs.model) || trim(s.model);
      const badges = [shell.agentBadgeHtml(s.agent_type), statusBadgeHtml('synced', '')];
      if (model) badges.push('<span class="badge badge-muted">' + escapeHtml(model) + '</span>');
      badges.push('<span class="badge badge-muted">' + escapeHtml(t('sessions.nEvents', { n: total })) + '</span>');
      const project = trim(rs.project_name) || trim(s.project_name) || trim(rs.project_key) || trim(s.project_key) || '-';
      const member = trim(rs.employee_name) || trim(s.employee_name) || '-';
      const files = (Array.isArray(r.files_touched) ? r.files_touched : []).slice(0, 8)
        .map((f) => (f && typeof f === 'object' ? text(f.path) : text(f))).filter((f) => f);
      const body = '<div class="card sess-detail-card"><div class="sess-detail-badges">' + badges.join(' ') + '</div>' +
        '<div class="drawer-row"><span class="drawer-label">' + escapeHtml(t('sessions.projectLabel')) + '</span>' +
        escapeHtml(I18N.translateProjectName(project) || project) + '</div>' +
        '<div class="drawer-row">' + escapeHtml(t('sessions.member', { name: member })) + '</div>' +
        (files.length ? '<div class="drawer-row"><span class="drawer-label">' + escapeHtml(t('sessions.filesTouched')) + '</span><ul class="sess-files">' +
          files.map((f) => '<li class="mono small">' + escapeHtml(f) + '</li>').join('') + '</ul></div>' : '') + '</div>' +
        renderCleanTurnCards(events, t('sessions.noCloudEvents')) + renderSubagentSummarySection(r.subagent_summaries);
      shell.openDrawer(t('sessions.cloudKicker'), text(rs.title) || text(s.title) || text(s.session_id), body, drawerFooterHtml(s, false));
      bindDrawerFooter(s);
    } catch (err) {
      if (seq !== drawerSeq || !shell.isOverlayOpen('drawer-backdrop')) return;
      showDrawerError(t('sessions.detailFailed', { err: errorText(err) }));
    }
  }

  // --- the panel -------------------------------------------------------------------------------

  function buildPanel() {
    const panel = qs('tab-sessions');
    if (!panel || panel.getAttribute('data-built') === '1') return;
    panel.setAttribute('data-built', '1');
    const presets = PRESETS.map((d) => '<button type="button" class="seg-btn" data-days="' + d + '" data-i18n="sessions.preset.' + d + 'd"></button>').join('');
    panel.innerHTML = `
      <div class="sess-toolbar">
        <div id="sessions-preset-group" class="segmented-control">${presets}</div>
        <input type="date" id="sessions-start-date" class="text-input" data-i18n-aria-label="sessions.startDateAria">
        <span class="muted">–</span>
        <input type="date" id="sessions-end-date" class="text-input" data-i18n-aria-label="sessions.endDateAria">
        <button type="button" id="sessions-refresh-btn" class="btn btn-secondary btn-sm" data-i18n="common.refresh"></button>
        <div id="sessions-scope-bar" class="segmented-control is-hidden" role="group" data-i18n-aria-label="sessions.scopeAria">
          <button type="button" class="seg-btn" data-scope="mine" data-i18n="sessions.scopeMine"></button>
          <button type="button" class="seg-btn" data-scope="team" data-i18n="sessions.scopeTeam"></button>
        </div>
      </div>
      <div id="sessions-server-hint" class="banner banner-info is-hidden">
        <span id="sessions-server-hint-text"></span>
        <button type="button" id="sessions-login-btn" class="btn btn-primary btn-xs is-hidden"></button>
      </div>
      <div class="sess-filters">
        <select id="sessions-agent-filter" class="text-input" data-i18n-aria-label="sessions.agentFilterAria"></select>
        <select id="sessions-project-filter" class="text-input" data-i18n-aria-label="sessions.projectFilterAria"></select>
        <select id="sessions-status-filter" class="text-input" data-i18n-aria-label="sessions.statusFilterAria">
          <option value="all" data-i18n="sessions.statusAll"></option>
          <option value="synced" data-i18n="sessions.statusSynced"></option>
          <option value="partial" data-i18n="sessions.statusPartial"></option>
          <option value="unsynced" data-i18n="sessions.statusUnsynced"></option>
        </select>
        <input type="search" id="sessions-search-input" class="text-input sess-search" data-i18n-placeholder="sessions.searchPlaceholder">
      </div>
      <div class="sess-actions">
        <button type="button" id="sessions-select-all-btn" class="btn btn-ghost btn-xs" data-i18n="sessions.selectAll"></button>
        <button type="button" id="sessions-select-pending-btn" class="btn btn-ghost btn-xs" data-i18n="sessions.selectPending"></button>
        <button type="button" id="sessions-clear-btn" class="btn btn-ghost btn-xs" data-i18n="common.clear"></button>
        <button type="button" id="sessions-expand-all-btn" class="btn btn-ghost btn-xs" data-i18n="common.expandAll"></button>
        <button type="button" id="sessions-collapse-all-btn" class="btn btn-ghost btn-xs" data-i18n="common.collapseAll"></button>
        <span id="sessions-list-summary" class="muted small"></span>
      </div>
      <div id="sessions-list" class="sess-list"></div>
      <div id="sessions-sticky-bar" class="sess-sticky is-hidden">
        <span id="sessions-selected-count"></span>
        <span id="sessions-selected-hint" class="muted small"></span>
        <span class="sess-sticky-actions">
          <button type="button" id="sessions-batch-sync-btn" class="btn btn-primary btn-sm"></button>
          <button type="button" id="sessions-batch-delete-btn" class="btn btn-danger-outline btn-sm"></button>
        </span>
      </div>`;
    I18N.applyDomI18n(panel);
    const summary = qs('sessions-list-summary');
    if (summary) summary.textContent = t('sessions.summaryDefault');
    const sel = qs('sessions-selected-count');
    if (sel) sel.textContent = t('sessions.selectedDefault');
    const bs = qs('sessions-batch-sync-btn');
    if (bs) bs.textContent = t('sessions.batchSyncDefault');
    const bd = qs('sessions-batch-delete-btn');
    if (bd) bd.textContent = t('sessions.batchDeleteDefault');
    renderPresets();
    bindPanel();
  }

  function bindPanel() {
    const on = (id, ev, fn) => {
      const el = qs(id);
      if (el) el.addEventListener(ev, fn);
    };
    const group = qs('sessions-preset-group');
    if (group) group.addEventListener('click', (e) => {
      const b = e.target.closest && e.target.closest('button[data-days]');
      if (b) applyPreset(Number(b.getAttribute('data-days')));
    });
    on('sessions-refresh-btn', 'click', refreshWithInputs);
    const scope = qs('sessions-scope-bar');
    if (scope) scope.addEventListener('click', (e) => {
      const b = e.target.closest && e.target.closest('button[data-scope]');
      if (!b) return;
      const v = b.getAttribute('data-scope') === 'team' ? 'team' : 'mine';
      if (v === S.ownerScope) return;
      S.ownerScope = v;
      S.selectedUids.clear();
      renderSessionsOwnerScopeBar();
      loadUnifiedSessions();
    });
    on('sessions-login-btn', 'click', () => { if (typeof shell.triggerBrowserLogin === 'function') shell.triggerBrowserLogin(); });
    on('sessions-agent-filter', 'change', (e) => { S.agentFilter = e.target.value; renderUnifiedList(); });
    on('sessions-project-filter', 'change', (e) => { S.projectFilter = e.target.value; renderUnifiedList(); });
    on('sessions-status-filter', 'change', (e) => { S.statusFilter = e.target.value || 'all'; renderUnifiedList(); });
    const redrawSoon = shell.debounce(() => renderUnifiedList(), 180);
    on('sessions-search-input', 'input', (e) => { S.query = e.target.value; redrawSoon(); });
    on('sessions-select-all-btn', 'click', () => { getFilteredUnifiedSessions().forEach((s) => S.selectedUids.add(s.uid)); renderUnifiedList(); });
    on('sessions-select-pending-btn', 'click', () => {
      getFilteredUnifiedSessions().forEach((s) => { if (s.hasLocal && s.sync_status !== 'synced') S.selectedUids.add(s.uid); });
      renderUnifiedList();
    });
    on('sessions-clear-btn', 'click', () => { S.selectedUids.clear(); renderUnifiedList(); });
    on('sessions-expand-all-btn', 'click', expandAllTreeNodes);
    on('sessions-collapse-all-btn', 'click', collapseAllTreeNodes);
    on('sessions-batch-sync-btn', 'click', (e) => {
      const keys = selectedSessions().filter((s) => s.hasLocal && s.sync_status !== 'synced' && s.session_key).map((s) => s.session_key);
      runUnifiedSync(keys, e.currentTarget);
    });
    on('sessions-batch-delete-btn', 'click', () => {
      const ids = selectedSessions().filter((s) => s.hasRemote && s.session_id).map((s) => s.session_id);
      if (ids.length) handOff('openDeleteModal', ids);
    });
    bindTreeInteractions(qs('sessions-list'), tabTreeOptions);
  }

  buildPanel();

  // The shell's start writes the preset range into the date inputs and the state; until a preset
  // or a refresh chooses a range, the scan picks it, so the state's range starts empty.
  shell.chainView('bindControlCenterControls', () => {
    S.startDate = '';
    S.endDate = '';
  });

  Object.assign(views, {
    loadUnifiedSessions,
    renderSessionsTab,
    renderQueuedSessions,
    renderSessionsOwnerScopeBar: () => {
      renderSessionsOwnerScopeBar();
      if (loadedBeforeStatus && state.status) {
        loadedBeforeStatus = false;
        if (shell.isAccountLoggedIn()) loadUnifiedSessions({ quiet: true });
        else renderServerHint();
      }
    },
    mergeLocalAndRemoteSessions,
    buildUnifiedSessionObject,
    buildSessionTree,
    renderSessionTree,
    renderAgentGroupHtml: (group, opts) => renderAgentGroupHtml(group, treeOptions(opts)),
    renderUnifiedLeafRow,
    getFilteredUnifiedSessions,
    bindTreeInteractions,
    applyTreeMixedChecks: applyMixedChecks,
    expandAllTreeNodes,
    collapseAllTreeNodes,
    runUnifiedSync,
    ensureSessionsSyncedAndRelay,
    openUnifiedSessionDetailDrawer,
    renderCleanTurnCards,
    translateWorkSummary,
    renderSubagentSummarySection,
    readableProjectLabel: shell.readableProjectLabel,
    resolveProjectPolicyDecision,
    SESSION_FOLD_LIMIT
  });
})();
