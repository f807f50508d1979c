// The Control Center page and the consent view: shared helpers, the local API client, the
// event-stream client, the shell's navigation and overlays, and the consent view. One function
// run at load; state lives in its closure, and only the two window bridges are published
// (__traceLoomNavigate here, __snapConsentWindow by the head script of index.html).
//
// Outside text (the server's, the user's, a session's) reaches the page only through
// textContent, attributes set one by one, or escapeHtml where markup is built as text.
(function () {
  'use strict';

  const I18N = window.TraceLoomI18n;
  const t = (key, values) => I18N.t(key, values);
  const tr = (zh, en) => I18N.tr(zh, en);
  const tf = (zh, en, values) => I18N.tf(zh, en, values);

  const AGENTS = [
    { id: 'claude-code', label: 'Claude Code' },
    { id: 'codex', label: 'Codex' },
    { id: 'antigravity', label: 'Antigravity' },
    { id: 'workbuddy', label: 'WorkBuddy' },
    { id: 'cursor', label: 'Cursor' }
  ];
  const AGENT_COLORS = {
    'claude-code': '#ea580c',
    codex: '#059669',
    antigravity: '#2563eb',
    workbuddy: '#0891b2',
    cursor: '#7c3aed'
  };
  const AGENT_FALLBACK_COLOR = '#64748b';
  const MODEL_COLORS = ['#2563eb', '#4f46e5', '#059669', '#d97706', '#0891b2', '#7c3aed', '#db2777'];

  const VALID_TABS = ['relay', 'sessions', 'overview', 'assistant', 'settings'];
  // Escape closes the first open overlay of this list; the same list decides "an overlay is open".
  const OVERLAY_ORDER = [
    'confirm-modal-backdrop',
    'template-save-modal-backdrop',
    'engine-login-modal-backdrop',
    'engine-install-modal-backdrop',
    'delete-modal-backdrop',
    'share-modal-backdrop',
    'onboarding-backdrop',
    'drawer-backdrop'
  ];
  const SSE_BANNER_DELAY_MS = 1500;
  const TOAST_MS = 3400;

  const state = {
    token: '',
    mode: 'control',
    activeTab: 'relay',
    consent: { sessionKey: '', session: null, count: 0, loadSeq: 0, finishing: null },
    status: null,
    policy: null,
    pending: [],
    localScan: null,
    analytics: { days: 7, scope: 'mine', trendMetric: 'tokens', data: null, loading: false, error: '' },
    confirm: { open: false, busy: false, onConfirm: null },
    update: { checking: false, applying: false, check: null, releaseNotes: null, progress: null, checkedOnce: false },
    sse: { source: null, disconnected: false, timer: null, unloading: false },
    sessions: { startDate: '', endDate: '', loaded: false, loading: false },
    relay: { loaded: false, loading: false },
    assistant: { subtab: 'chat', initialized: false }
  };

  // The views of the tabs register their entry points here as they are built; a hand-off to a
  // view that is not there does nothing.
  const views = Object.create(null);
  function handOff(name, ...args) {
    const fn = views[name];
    if (typeof fn !== 'function') return undefined;
    try {
      return fn(...args);
    } catch (err) {
      console.error(name, err);
      return undefined;
    }
  }

  // --- small helpers ---------------------------------------------------------------------------

  function qs(id) {
    return document.getElementById(id);
  }

  function debounce(fn, wait) {
    const delay = wait === undefined ? 180 : wait;
    let timer = null;
    return function (...args) {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        fn.apply(this, args);
      }, delay);
    };
  }

  function escapeHtml(value) {
    if (value === null || value === undefined) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function text(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  function has(obj, key) {
    return obj !== null && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key);
  }

  function classifyProjectBinding(record) {
    const r = record || {};
    const key = text(r.project_key).trim();
    const path = text(r.workspace_path).trim();
    const lower = key.toLowerCase();
    const isTemporary = key === '' || lower === 'general' || lower.startsWith('general:');
    return { isTemporary, isBound: !isTemporary && (path !== '' || key !== '') };
  }

  function isAccountLoggedIn(status) {
    const s = status === undefined ? state.status : status;
    if (!s) return false;
    return s.connected === true || (s.auth_me && s.auth_me.authenticated === true) === true;
  }

  function isPolicyPaused(policy) {
    const p = policy === undefined ? state.policy : policy;
    if (!p || !p.paused_until) return false;
    const until = Date.parse(p.paused_until);
    return Number.isFinite(until) && until > Date.now();
  }

  function getHookTargetInfo(agent) {
    const list = state.status && Array.isArray(state.status.hook_targets) ? state.status.hook_targets : [];
    return list.find((entry) => entry && entry.target === agent) || null;
  }

  // --- formatting ------------------------------------------------------------------------------

  function formatNumber(value) {
    const n = Number(value);
    return (Number.isFinite(n) ? n : 0).toLocaleString(I18N.getLocale());
  }

  function formatCompactTokens(value) {
    const n = value === null || value === undefined || value === '' ? Number.NaN : Number(value);
    if (!Number.isFinite(n) || !(n > 0)) return '0';
    if (n >= 1e9) return (n / 1e9).toFixed(2) + 'B';
    if (n >= 1e6) return (n / 1e6).toFixed(2) + 'M';
    if (n >= 1e3) return (n / 1e3).toFixed(1) + 'K';
    return formatNumber(Math.round(n));
  }

  function formatUsd(value) {
    const n = typeof value === 'number' ? value : Number(value);
    if (!Number.isFinite(n) || !(n > 0)) return '$0.00';
    if (n < 0.01) return '$' + n.toFixed(4);
    return '$' + n.toFixed(2);
  }

  function formatShortDate(value) {
    const s = text(value);
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
    if (!m) return s;
    return Number(m[2]) + '/' + Number(m[3]);
  }

  function formatTime(value) {
    const s = text(value);
    if (!s) return '-';
    const d = new Date(s);
    if (Number.isNaN(d.getTime())) return s;
    return d.toLocaleString(I18N.getLocale(), { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' });
  }

  function formatFullTime(value) {
    const s = text(value);
    if (!s) return '-';
    const d = new Date(s);
    if (Number.isNaN(d.getTime())) return s;
    return d.toLocaleString(I18N.getLocale(), {
      year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false
    });
  }

  function formatLocalYMD(date) {
    const pad = (n) => String(n).padStart(2, '0');
    return String(date.getFullYear()).padStart(4, '0') + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate());
  }

  function getLocalTodayYMD() {
    return formatLocalYMD(new Date());
  }

  function shiftLocalYMD(ymd, days) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text(ymd));
    const now = new Date();
    const d = m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : new Date(now.getFullYear(), now.getMonth(), now.getDate());
    d.setDate(d.getDate() + (Number(days) || 0));
    return formatLocalYMD(d);
  }

  function computePresetRange(days) {
    const n = Math.max(1, Math.floor(Number(days)) || 1);
    const endDate = getLocalTodayYMD();
    const startDate = n === 1 ? endDate : shiftLocalYMD(endDate, -(n - 1));
    return { days: n, startDate, endDate };
  }

  function agentLabel(id) {
    const a = AGENTS.find((x) => x.id === id);
    if (a) return a.label;
    if (id) return String(id);
    return tr('未知', 'Unknown');
  }

  function agentColor(id) {
    return AGENT_COLORS[id] || AGENT_FALLBACK_COLOR;
  }

  function agentBadgeHtml(id) {
    const cls = escapeHtml(id || 'unknown');
    return '<span class="agent-badge agent-' + cls + '">' + escapeHtml(agentLabel(id)) + '</span>';
  }

  function syncStatusBadgeHtml(status, decision) {
    if (status === 'synced') return '<span class="badge badge-success">' + escapeHtml(tr('已同步', 'Synced')) + '</span>';
    if (status === 'partial') return '<span class="badge badge-warn">' + escapeHtml(tr('有更新', 'Updated')) + '</span>';
    if (decision === 'deny') {
      const tip = tr('该会话已被忽略或受目录忽略规则保护，不会自动上传；仍可手动同步',
        'Ignored by session or folder rule. Excluded from auto-sync; manual sync still works.');
      return '<span class="badge badge-danger" title="' + escapeHtml(tip) + '">' + escapeHtml(tr('已忽略', 'Ignored')) + '</span>';
    }
    return '<span class="badge badge-muted">' + escapeHtml(tr('未同步', 'Unsynced')) + '</span>';
  }

  // --- toasts and clipboard --------------------------------------------------------------------

  function showToast(message, kind) {
    const box = qs('toast-container');
    if (!box) return;
    const el = document.createElement('div');
    el.className = 'toast' + (kind === 'success' ? ' toast-success' : kind === 'error' ? ' toast-error' : '');
    el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    el.textContent = text(message);
    box.appendChild(el);
    setTimeout(() => el.remove(), TOAST_MS);
  }

  async function copyToClipboard(value, successMessage) {
    const s = text(value);
    if (!s) return;
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        await navigator.clipboard.writeText(s);
      } else {
        const area = document.createElement('textarea');
        area.value = s;
        area.setAttribute('readonly', '');
        area.style.position = 'fixed';
        area.style.opacity = '0';
        document.body.appendChild(area);
        area.select();
        const ok = document.execCommand('copy');
        area.remove();
        if (!ok) throw new Error('execCommand');
      }
      showToast(successMessage || tr('已复制到剪贴板', 'Copied to clipboard'), 'success');
    } catch (err) {
      showToast(tf('复制失败: {err}', 'Copy failed: {err}', { err: err && err.message ? err.message : String(err) }), 'error');
    }
  }

  // --- local token and requests ----------------------------------------------------------------

  function initToken() {
    let token = '';
    try {
      token = text(new URLSearchParams(window.location.search).get('token')).trim();
    } catch (e) { /* no query */ }
    if (token) {
      try { window.sessionStorage.setItem('km_local_token', token); } catch (e) { /* storage refused */ }
    } else {
      try { token = text(window.sessionStorage.getItem('km_local_token')).trim(); } catch (e) { token = ''; }
    }
    state.token = token;
    return token;
  }

  function isPlainObject(v) {
    return Object.prototype.toString.call(v) === '[object Object]';
  }

  function hasHeader(headers, name) {
    const lower = name.toLowerCase();
    return Object.keys(headers).some((k) => k.toLowerCase() === lower);
  }

  async function apiFetch(path, options) {
    const opts = options || {};
    const headers = Object.assign({}, opts.headers || {});
    if (state.token) headers['X-Local-Token'] = state.token;
    if (!hasHeader(headers, 'X-TraceLoom-Lang')) headers['X-TraceLoom-Lang'] = I18N.getLang();
    let body = opts.body;
    if (isPlainObject(body)) {
      if (!hasHeader(headers, 'Content-Type')) headers['Content-Type'] = 'application/json';
      body = JSON.stringify(body);
    }
    const init = { method: opts.method || 'GET', headers, credentials: 'same-origin' };
    if (body !== undefined) init.body = body;
    if (opts.signal) init.signal = opts.signal;
    const res = await fetch(path, init);
    const raw = await res.text();
    let data = null;
    if (raw) {
      try { data = JSON.parse(raw); } catch (e) { data = { raw }; }
    }
    if (res.status < 200 || res.status > 299) {
      const msg = (data && typeof data === 'object' && (data.error || data.message)) ||
        tf('请求失败 ({status})', 'Request failed ({status})', { status: res.status });
      const err = new Error(text(msg));
      err.status = res.status;
      err.payload = data;
      throw err;
    }
    return data === null || data === undefined ? {} : data;
  }

  function errorText(err) {
    return err && err.message ? err.message : text(err);
  }

  // --- overlays: confirmation modal and drawer --------------------------------------------------

  function isOverlayOpen(id) {
    const el = qs(id);
    return !!el && !el.classList.contains('is-hidden');
  }

  function isAnyOverlayOpen() {
    return OVERLAY_ORDER.some(isOverlayOpen);
  }

  function showOverlay(id) {
    const el = qs(id);
    if (!el) return;
    el.classList.remove('is-hidden');
    el.setAttribute('aria-hidden', 'false');
  }

  function hideOverlay(id) {
    const el = qs(id);
    if (!el) return;
    el.classList.add('is-hidden');
    el.setAttribute('aria-hidden', 'true');
  }

  function setConfirmButtonsEnabled(enabled) {
    ['confirm-modal-ok-btn', 'confirm-modal-cancel-btn'].forEach((id) => {
      const b = qs(id);
      if (b) b.disabled = !enabled;
    });
  }

  function openConfirmModal(options) {
    const o = options || {};
    const titleEl = qs('confirm-modal-title');
    if (titleEl) titleEl.textContent = text(o.title) || t('confirmModal.title');
    const descEl = qs('confirm-modal-desc');
    if (descEl) descEl.textContent = text(o.desc);
    const warnEl = qs('confirm-modal-warning');
    if (warnEl) {
      warnEl.textContent = text(o.warning);
      warnEl.classList.toggle('is-hidden', !text(o.warning));
    }
    const ok = qs('confirm-modal-ok-btn');
    if (ok) {
      const danger = o.confirmDanger !== false;
      ok.textContent = text(o.confirmText) || t('common.confirm');
      ok.classList.toggle('btn-danger', danger);
      ok.classList.toggle('btn-primary', !danger);
    }
    setConfirmButtonsEnabled(true);
    state.confirm = { open: true, busy: false, onConfirm: typeof o.onConfirm === 'function' ? o.onConfirm : null };
    showOverlay('confirm-modal-backdrop');
    requestAnimationFrame(() => {
      const cancel = qs('confirm-modal-cancel-btn');
      if (cancel) cancel.focus();
    });
  }

  function closeConfirmModal() {
    if (state.confirm.busy) return;
    state.confirm = { open: false, busy: false, onConfirm: null };
    hideOverlay('confirm-modal-backdrop');
  }

  async function runConfirmAction() {
    const record = state.confirm;
    if (record.busy || !record.onConfirm) {
      closeConfirmModal();
      return;
    }
    record.busy = true;
    setConfirmButtonsEnabled(false);
    let failed = null;
    try {
      await record.onConfirm();
    } catch (err) {
      failed = err || new Error('');
    }
    record.busy = false;
    setConfirmButtonsEnabled(true);
    if (failed) {
      showToast(errorText(failed) || tr('操作失败', 'Action failed'), 'error');
      return;
    }
    if (state.confirm === record) closeConfirmModal();
  }

  function openDrawer(kicker, title, bodyHtml, footerHtml) {
    const k = qs('drawer-kicker');
    if (k) k.textContent = text(kicker) || t('drawer.kickerDefault');
    const ti = qs('drawer-title');
    if (ti) ti.textContent = text(title);
    // Callers build the body and footer markup with escapeHtml around every outside value.
    const body = qs('drawer-body');
    if (body) body.innerHTML = text(bodyHtml);
    const footer = qs('drawer-footer');
    if (footer) {
      const f = text(footerHtml);
      footer.innerHTML = f;
      footer.classList.toggle('is-hidden', !f);
    }
    showOverlay('drawer-backdrop');
  }

  function closeDrawer() {
    hideOverlay('drawer-backdrop');
  }

  // The closing routine of each overlay; the views of later tabs register theirs.
  function closeOverlay(id) {
    if (id === 'confirm-modal-backdrop') return closeConfirmModal();
    if (id === 'drawer-backdrop') return closeDrawer();
    const name = 'closeOverlay:' + id;
    if (typeof views[name] === 'function') return handOff(name);
    return hideOverlay(id);
  }

  function closeTopmostOverlay() {
    const id = OVERLAY_ORDER.find(isOverlayOpen);
    if (!id) return false;
    closeOverlay(id);
    return !isOverlayOpen(id);
  }

  // --- status refresh --------------------------------------------------------------------------

  async function refreshStatusAndPending(options) {
    const opts = options || {};
    const seq = I18N.getMutationSeq();
    const statusReq = apiFetch('/api/local/status' + (opts.force ? '?refresh=1' : ''));
    const pendingReq = apiFetch('/api/local/pending').catch(() => ({ pending: [] }));
    let status;
    try {
      status = await statusReq;
    } catch (err) {
      await pendingReq;
      showToast(tf('刷新状态失败: {err}', 'Failed to refresh status: {err}', { err: errorText(err) }), 'error');
      return null;
    }
    const pending = await pendingReq;
    state.status = status;
    state.policy = status && isPlainObject(status.policy) ? status.policy : {};
    state.pending = pending && Array.isArray(pending.pending) ? pending.pending : [];
    I18N.syncFromBackend(status, { mutationSeq: seq });
    applyStatusPayload();
    return status;
  }

  function applyStatusPayload() {
    handOff('renderSidebarStatus');
    maybeAutoCheckAppUpdate();
    handOff('renderOverviewTab');
    handOff('renderSetupBanner');
    handOff('syncOnboardingModalState');
    handOff('maybeAutoOpenOnboarding');
    const signedIn = isAccountLoggedIn();
    if (signedIn && state.policy && !state.policy.onboarding_completed) handOff('markOnboardingCompleted');
    handOff('renderRelayBadge');
    switch (state.activeTab) {
      case 'relay': {
        const banner = qs('relay-offline-banner');
        if (banner) banner.classList.toggle('is-hidden', signedIn);
        if (signedIn && !state.relay.loaded && !state.relay.loading) handOff('loadRelayTab');
        break;
      }
      case 'sessions':
        handOff('renderSessionsOwnerScopeBar');
        break;
      case 'overview':
        if (signedIn && !state.analytics.data && !state.analytics.loading) handOff('loadAnalytics');
        break;
      case 'settings':
        handOff('renderSettingsTab');
        renderSettingsUpdateCard();
        break;
      default:
        break;
    }
  }

  // --- event stream ----------------------------------------------------------------------------

  const SSE_EVENTS = [
    'state_changed', 'consent_requested', 'consent_resolved', 'auth_login_done',
    'initial_sync_started', 'initial_sync_done', 'open_window',
    'assistant_chat_delta', 'assistant_chat_done', 'assistant_report_progress', 'assistant_report_done',
    'app_update_progress',
    'relay_analyze_progress', 'relay_analyze_done', 'relay_artifacts_progress', 'relay_artifacts_done',
    'relay_received'
  ];

  function setSSEBanner(shown) {
    state.sse.disconnected = shown;
    const banner = qs('sse-status-banner');
    if (banner) banner.classList.toggle('is-hidden', !shown);
  }

  function clearSSETimer() {
    if (state.sse.timer) {
      clearTimeout(state.sse.timer);
      state.sse.timer = null;
    }
  }

  function connectSSE() {
    const sse = state.sse;
    clearSSETimer();
    if (sse.source) {
      try { sse.source.close(); } catch (e) { /* already closed */ }
      sse.source = null;
    }
    const url = '/api/local/events' + (state.token ? '?token=' + encodeURIComponent(state.token) : '');
    let source;
    try {
      source = new EventSource(url);
    } catch (err) {
      return;
    }
    sse.source = source;
    source.onopen = () => {
      if (sse.source !== source) return;
      clearSSETimer();
      const wasShown = sse.disconnected;
      setSSEBanner(false);
      // Events sent while the stream was down are lost: read the state afresh.
      if (wasShown && state.mode === 'control') refreshStatusAndPending();
    };
    source.onerror = () => {
      if (sse.source !== source || state.mode !== 'control' || sse.unloading) return;
      if (sse.timer || sse.disconnected) return;
      sse.timer = setTimeout(() => {
        sse.timer = null;
        if (sse.unloading || sse.source !== source || source.readyState === 1) return;
        setSSEBanner(true);
      }, SSE_BANNER_DELAY_MS);
    };
    SSE_EVENTS.forEach((name) => {
      source.addEventListener(name, (ev) => {
        if (sse.source !== source) return;
        let data = {};
        try { data = JSON.parse(ev.data); } catch (e) { data = {}; }
        if (!isPlainObject(data)) data = {};
        handleServerEvent(name, data);
      });
    });
  }

  function reconnectSSE() {
    clearSSETimer();
    setSSEBanner(false);
    connectSSE();
    refreshStatusAndPending();
  }

  function handleServerEvent(name, data) {
    const control = state.mode === 'control';
    switch (name) {
      case 'state_changed':
        if (control) refreshStatusAndPending();
        return;
      case 'consent_requested': {
        if (!control) {
          const key = text(data.session_key).trim();
          if (key) {
            state.consent.sessionKey = key;
            loadConsentSession(key);
          }
          return;
        }
        refreshStatusAndPending();
        const title = text(data.title).trim();
        if (title) showToast(tf('待确认会话：{name}', 'Pending session: {name}', { name: title }), 'info');
        return;
      }
      case 'consent_resolved': {
        if (!control) {
          const key = text(data.session_key).trim();
          if (state.consent.session && (!key || key === state.consent.sessionKey)) handleConsentFinished();
          return;
        }
        refreshStatusAndPending();
        return;
      }
      default:
        break;
    }
    // Everything else concerns the Control Center only.
    if (!control) return;
    switch (name) {
      case 'auth_login_done':
        handOff('handleAuthLoginDone', data);
        return;
      case 'initial_sync_started': {
        const days = Number(data.days) > 0 ? Number(data.days) : 30;
        showToast(tf('正在自动扫描并同步近 {days} 天本地会话...', 'Scanning and syncing local sessions ({days}d)...', { days }), 'info');
        return;
      }
      case 'initial_sync_done':
        onInitialSyncDone(data);
        return;
      case 'open_window': {
        const tab = text(data.tab).trim();
        if (tab) switchTab(tab);
        return;
      }
      case 'app_update_progress':
        handleAppUpdateProgress(data);
        return;
      default:
        if (name.startsWith('assistant_')) handOff('handleAssistantEvent', name, data);
        else if (name.startsWith('relay_')) handOff('handleRelayEvent', name, data);
    }
  }

  function onInitialSyncDone(data) {
    const days = Number(data.days) > 0 ? Number(data.days) : 30;
    const err = text(data.error);
    if (err) {
      showToast(tf('首次自动同步部分未完成：{err}', 'Initial auto-sync partially incomplete: {err}', { err }), 'error');
    } else if (Number(data.sessions_synced) > 0) {
      const events = Number(data.events_uploaded) || Number(data.events_queued) || 0;
      showToast(tf('已自动同步近 {days} 天 {sessions} 个本地会话（{events} 轮）',
        'Auto-synced {sessions} local sessions ({events} turns) from the last {days} days',
        { days, sessions: Number(data.sessions_synced), events }), 'success');
    }
    refreshStatusAndPending({ force: true });
    handOff('runLocalScan');
    if (state.activeTab === 'sessions' || state.sessions.loaded) handOff('loadUnifiedSessions', { quiet: true });
    if (state.activeTab === 'overview') handOff('loadAnalytics');
  }

  // --- navigation ------------------------------------------------------------------------------

  function normalizeTabName(name) {
    const n = text(name).trim();
    if (n === 'sync' || n === 'remote') return 'sessions';
    if (n === 'shares') return 'relay';
    if (n === 'privacy') return 'privacy';
    if (VALID_TABS.includes(n)) return n;
    return 'relay';
  }

  function switchTab(name) {
    let tab = normalizeTabName(name);
    const privacy = tab === 'privacy';
    if (privacy) tab = 'settings';
    state.activeTab = tab;
    document.querySelectorAll('.nav-item').forEach((btn) => {
      const on = btn.getAttribute('data-tab') === tab;
      btn.classList.toggle('is-active', on);
      btn.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    VALID_TABS.forEach((id) => {
      const panel = qs('tab-' + id);
      if (panel) panel.classList.toggle('is-hidden', id !== tab);
    });
    try {
      window.history.replaceState(window.history.state, '',
        window.location.pathname + window.location.search + '#' + (privacy ? 'privacy' : tab));
    } catch (e) { /* the address stays as it was */ }
    enterTab(tab, privacy);
  }

  function enterTab(tab, privacy) {
    switch (tab) {
      case 'relay':
        handOff('loadRelayTab');
        break;
      case 'sessions':
        handOff('renderSessionsOwnerScopeBar');
        if (!state.sessions.loaded && !state.sessions.loading) handOff('loadUnifiedSessions');
        break;
      case 'overview':
        refreshStatusAndPending();
        if (!state.localScan) handOff('runLocalScan');
        handOff('loadAnalytics');
        break;
      case 'assistant':
        handOff('loadAssistantTab');
        break;
      case 'settings':
        handOff('renderSettingsTab');
        renderSettingsUpdateCard();
        if (privacy) openPrivacySection();
        break;
      default:
        break;
    }
  }

  function openPrivacySection() {
    const fold = qs('settings-rules-redact-fold');
    if (fold) {
      if ('open' in fold) fold.open = true;
      fold.classList.add('is-open');
    }
    requestAnimationFrame(() => {
      const target = fold || qs('settings-privacy-section');
      if (target && typeof target.scrollIntoView === 'function') target.scrollIntoView({ behavior: 'smooth', block: 'start' });
    });
  }

  function navigateToTarget(target) {
    const o = target || {};
    const get = (k) => text(o[k]).trim();
    const tab = get('tab');
    const subtab = get('subtab');
    const chatId = get('chat_id');
    const reportId = get('report_id');
    const status = get('status');
    if (tab) switchTab(tab);
    const targetTab = state.activeTab;
    if (targetTab === 'relay') {
      if (['pending', 'acknowledged', 'handed_off', 'ignored'].includes(status)) handOff('setRelayReceivedStatusFilter', status);
      if (['received', 'sent', 'links'].includes(subtab)) handOff('switchRelaySubtab', subtab);
      else if (status) handOff('switchRelaySubtab', 'received');
    } else if (targetTab === 'assistant') {
      if (subtab === 'reports' || reportId) {
        handOff('switchAssistantSubtab', 'reports');
        handOff('loadAssistantReports', reportId);
      } else {
        handOff('switchAssistantSubtab', 'chat');
        if (chatId) handOff('openAssistantChat', chatId);
      }
    }
  }

  function focusSearch() {
    const select = (el) => {
      el.focus();
      if (typeof el.select === 'function') el.select();
    };
    if (state.activeTab === 'relay' && qs('relay-search-input')) return select(qs('relay-search-input'));
    if (state.activeTab === 'sessions' && qs('sessions-search-input')) return select(qs('sessions-search-input'));
    if (state.activeTab === 'assistant' && state.assistant.subtab === 'chat' && qs('asst-chat-input')) {
      return qs('asst-chat-input').focus();
    }
    switchTab('sessions');
    requestAnimationFrame(() => {
      const input = qs('sessions-search-input');
      if (input) select(input);
    });
    return undefined;
  }

  function onKeyDown(e) {
    if (state.mode !== 'control') return;
    if (e.isComposing || e.keyCode === 229) return;
    if (e.key === 'Escape') {
      if (closeTopmostOverlay()) e.preventDefault();
      return;
    }
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
    if (isAnyOverlayOpen()) return;
    const index = ['1', '2', '3', '4', '5'].indexOf(e.key);
    if (index >= 0) {
      e.preventDefault();
      switchTab(['relay', 'sessions', 'overview', 'assistant', 'settings'][index]);
      return;
    }
    if (e.key === 'k' || e.key === 'K') {
      e.preventDefault();
      focusSearch();
    }
  }

  // --- consent view ----------------------------------------------------------------------------

  function lastSegment(value) {
    const parts = text(value).split(/[\\/]/).filter((p) => p.trim() !== '');
    return parts.length ? parts[parts.length - 1] : '';
  }

  function readableProjectLabel(record, fallback) {
    const r = record || {};
    const name = text(r.project_name).trim();
    if (name && !/^cli\s+project$/i.test(name)) return I18N.translateProjectName(name);
    const key = text(r.project_key).trim();
    const lower = key.toLowerCase();
    if (lower !== 'general' && !lower.startsWith('general:')) {
      const fromPath = lastSegment(r.workspace_path);
      if (fromPath) return fromPath;
      const fromKey = lastSegment(key);
      if (fromKey) return fromKey;
      if (key) return key;
    }
    return text(fallback);
  }

  function pickSession(list, key) {
    if (!list.length) return null;
    return (key && list.find((s) => s && s.session_key === key)) || list[0];
  }

  async function readPendingList() {
    try {
      const reply = await apiFetch('/api/local/pending');
      return reply && Array.isArray(reply.pending) ? reply.pending : [];
    } catch (e) {
      return [];
    }
  }

  async function loadConsentSession(sessionKey) {
    const key = text(sessionKey).trim();
    const seq = I18N.getMutationSeq();
    const mine = ++state.consent.loadSeq;
    try {
      const [status, reply] = await Promise.all([
        apiFetch('/api/local/status').catch(() => null),
        (key ? apiFetch('/api/local/pending/detail?session_key=' + encodeURIComponent(key)) : apiFetch('/api/local/pending'))
          .catch(() => null)
      ]);
      if (status) {
        state.status = status;
        if (isPlainObject(status.policy)) state.policy = status.policy;
      }
      const langSource = reply && (has(reply, 'language') || has(reply, 'resolved_language')) ? reply : status;
      if (langSource) I18N.syncFromBackend(langSource, { mutationSeq: seq });

      let count = status ? Number(status.pending_count) || 0 : 0;
      let session = null;
      if (reply && isPlainObject(reply.session)) {
        session = reply.session;
        if (isPlainObject(reply.policy)) state.policy = reply.policy;
      } else if (reply && has(reply, 'session_key')) {
        session = reply;
      } else if (reply && Array.isArray(reply.pending)) {
        state.pending = reply.pending;
        count = reply.pending.length;
        session = pickSession(reply.pending, key);
      }
      if (!session && key) {
        const list = await readPendingList();
        state.pending = list;
        count = list.length;
        session = pickSession(list, key);
      }
      // A newer request has been asked for meanwhile: it draws the card.
      if (mine !== state.consent.loadSeq) return;
      renderConsentCard(session, count);
    } catch (err) {
      if (mine !== state.consent.loadSeq) return;
      showToast(tf('加载待确认会话失败: {err}', 'Failed to load pending session: {err}', { err: errorText(err) }), 'error');
      renderConsentCard(null, 0);
    }
  }

  // Drawn from the record in code from now on, never reset to the dictionary's placeholder.
  function setDrawnText(el, value) {
    if (!el) return;
    el.removeAttribute('data-i18n');
    el.textContent = value;
  }

  function renderConsentCard(session, count) {
    state.consent.session = session || null;
    state.consent.count = Number(count) || 0;
    const body = qs('consent-body');
    const actions = qs('consent-actions');
    const empty = qs('consent-empty-state');
    if (!session) {
      if (body) body.classList.add('is-hidden');
      if (actions) actions.classList.add('is-hidden');
      if (empty) empty.classList.remove('is-hidden');
      return;
    }
    if (body) body.classList.remove('is-hidden');
    if (actions) actions.classList.remove('is-hidden');
    if (empty) empty.classList.add('is-hidden');
    state.consent.sessionKey = text(session.session_key) || state.consent.sessionKey;

    const agent = text(session.agent_type).trim();
    const agentEl = qs('consent-agent-badge');
    if (agentEl) {
      agentEl.className = 'agent-badge';
      agentEl.classList.add('agent-' + (agent || 'unknown').replace(/\s+/g, '-'));
      agentEl.textContent = agentLabel(agent);
    }

    const more = qs('consent-more-badge');
    if (more) {
      const n = state.consent.count - 1;
      if (state.consent.count > 1) setDrawnText(more, tf('队列中还有 {n} 个', '+{n} in queue', { n }));
      more.classList.toggle('is-hidden', !(state.consent.count > 1));
    }

    const titleEl = qs('consent-session-title');
    if (titleEl) {
      const title = text(session.title).trim() || text(session.session_id).trim() || tr('新 AI 会话', 'New AI Session');
      setDrawnText(titleEl, title);
      titleEl.setAttribute('title', title);
    }

    setDrawnText(qs('consent-event-badge'), tf('第 {n} 条提示词', 'Prompt #{n}', { n: Number(session.event_count) || 1 }));

    const binding = classifyProjectBinding(session);
    const nameEl = qs('consent-project-name');
    const pathEl = qs('consent-workspace-path');
    const box = qs('allow-project-checkbox');
    const label = qs('allow-project-label');
    const deny = qs('consent-btn-deny');
    if (binding.isBound) {
      if (nameEl) nameEl.textContent = readableProjectLabel(session, tr('未命名项目', 'Untitled Project'));
      if (pathEl) {
        const path = text(session.workspace_path).trim() || text(session.project_key).trim();
        pathEl.textContent = path;
        pathEl.setAttribute('title', path);
      }
      setDrawnText(label, tr('允许此项目后续会话自动同步', 'Auto-sync future sessions in this project'));
      setDrawnText(deny, t('consent.btnDenyProject'));
      if (box) box.checked = !(state.policy && state.policy.default_allow_project_box === false);
    } else {
      if (nameEl) nameEl.textContent = readableProjectLabel(session, tr('临时会话', 'Temp Session'));
      if (pathEl) {
        pathEl.textContent = tr('当前会话未关联本地项目文件夹', 'Not linked to a local project folder');
        pathEl.removeAttribute('title');
      }
      setDrawnText(label, tr('允许所有临时会话自动同步', 'Auto-sync all temporary sessions'));
      setDrawnText(deny, t('consent.btnDenySession'));
      if (box) box.checked = false;
    }
  }

  const CONSENT_BUTTONS = ['consent-btn-allow', 'consent-btn-skip', 'consent-btn-deny', 'consent-btn-later'];

  function setConsentButtonsDisabled(disabled) {
    CONSENT_BUTTONS.forEach((id) => {
      const b = qs(id);
      if (b) b.disabled = disabled;
    });
  }

  async function resolveConsent(allowSession, projectDecision) {
    const key = state.consent.sessionKey;
    if (!key) return;
    setConsentButtonsDisabled(true);
    try {
      await apiFetch('/api/local/pending/resolve', {
        method: 'POST',
        body: { session_key: key, allow_session: !!allowSession, project_decision: text(projectDecision) }
      });
    } catch (err) {
      showToast(tf('提交确认失败: {err}', 'Failed to submit choice: {err}', { err: errorText(err) }), 'error');
      setConsentButtonsDisabled(false);
      return;
    }
    try {
      await handleConsentFinished();
    } finally {
      setConsentButtonsDisabled(false);
    }
  }

  // The resolve reply and the server's "consent_resolved" both finish the view: they share one run.
  function handleConsentFinished() {
    if (state.consent.finishing) return state.consent.finishing;
    // Already finished (the empty state is drawn): a late second signal changes nothing.
    if (!state.consent.session) return Promise.resolve();
    const run = (async () => {
      let list = null;
      try {
        const reply = await apiFetch('/api/local/pending');
        list = reply && Array.isArray(reply.pending) ? reply.pending : [];
      } catch (e) {
        list = null;
      }
      if (list && list.length) {
        state.pending = list;
        state.consent.loadSeq++;
        renderConsentCard(list[0], list.length);
        return;
      }
      renderConsentCard(null, 0);
      await dismissConsentPopup();
    })();
    state.consent.finishing = run;
    run.finally(() => {
      if (state.consent.finishing === run) state.consent.finishing = null;
    });
    return run;
  }

  function nativeHost() {
    try {
      const w = window.webkit;
      return (w && w.messageHandlers && w.messageHandlers.traceLoom) || null;
    } catch (e) {
      return null;
    }
  }

  async function dismissConsentPopup() {
    try {
      await apiFetch('/api/local/pending/dismiss', { method: 'POST', body: { session_key: state.consent.sessionKey || '' } });
    } catch (e) { /* the window closes all the same */ }
    const host = nativeHost();
    if (host) {
      try { host.postMessage({ action: 'closeConsent' }); } catch (e) { /* host gone */ }
    }
    try { window.close(); } catch (e) { /* refused: the window stays on the empty state */ }
  }

  async function openMainFromConsent() {
    const host = nativeHost();
    if (host) {
      try {
        host.postMessage({ action: 'openMain', tab: 'overview' });
        return;
      } catch (e) { /* fall back to the local API */ }
    }
    try {
      await apiFetch('/api/local/window/open', { method: 'POST', body: { tab: 'overview' } });
      try { window.close(); } catch (e) { /* refused */ }
    } catch (err) {
      window.location.href = '/' + (state.token ? '?token=' + encodeURIComponent(state.token) : '') + '#overview';
    }
  }

  function bindConsentView() {
    const on = (id, fn) => {
      const el = qs(id);
      if (el) el.addEventListener('click', fn);
    };
    const boxChecked = () => {
      const box = qs('allow-project-checkbox');
      return !!(box && box.checked);
    };
    on('consent-btn-allow', () => resolveConsent(true, boxChecked() ? 'allow' : ''));
    on('consent-btn-skip', () => resolveConsent(false, ''));
    on('consent-btn-deny', () => {
      const bound = classifyProjectBinding(state.consent.session).isBound;
      resolveConsent(false, bound || boxChecked() ? 'deny' : '');
    });
    on('consent-btn-later', async () => {
      await dismissConsentPopup();
      showToast(tr('已保留在待确认列表，您可随时在控制中心处理', 'Kept in pending list — manage anytime in Control Center'), 'info');
    });
    on('consent-open-main-btn', () => openMainFromConsent());
  }

  // --- update card of the settings tab -------------------------------------------------------

  // The first status with a version starts one silent check; a server switch clears
  // checkedOnce (resetUpdateCheck) so that the next status draw checks again.
  function maybeAutoCheckAppUpdate() {
    const u = state.update;
    if (u.checkedOnce || !state.status || !text(state.status.version)) return;
    u.checkedOnce = true;
    checkAppUpdate(false);
  }

  function resetUpdateCheck() {
    state.update.check = null;
    state.update.checkedOnce = false;
    renderSettingsUpdateCard();
  }
  views.resetUpdateCheck = resetUpdateCheck;

  async function checkAppUpdate(manual) {
    const u = state.update;
    if (u.checking) return;
    u.checking = true;
    renderSettingsUpdateCard();
    try {
      const reply = await apiFetch('/api/local/update/check');
      u.check = isPlainObject(reply.check) ? reply.check : null;
      u.releaseNotes = isPlainObject(reply.release_notes) ? reply.release_notes : null;
      if (isPlainObject(reply.progress) && reply.progress.status && reply.progress.status !== 'idle') {
        u.progress = reply.progress;
        u.applying = !!reply.in_progress;
      }
      const c = u.check || {};
      if (manual) {
        if (c.has_update) {
          showToast(tf('发现新版本 v{ver}', 'New version available: v{ver}', { ver: text(c.remote_version) }), 'info');
        } else if (text(c.remote_version)) {
          showToast(tf('当前已是最新版本 v{ver}', 'You are up to date (v{ver})',
            { ver: text(c.current_version) || text(c.remote_version) }), 'success');
        }
      }
    } catch (err) {
      if (manual) showToast(tf('检查更新失败: {msg}', 'Update check failed: {msg}', { msg: errorText(err) }), 'error');
    } finally {
      u.checking = false;
      renderSettingsUpdateCard();
    }
  }

  async function applyAppUpdate() {
    const u = state.update;
    if (u.applying) return;
    u.applying = true;
    u.progress = { status: 'checking', percent: 0, message: tr('正在发起更新...', 'Starting update...') };
    renderSettingsUpdateCard();
    try {
      const reply = await apiFetch('/api/local/update/apply', { method: 'POST', body: { force: false } });
      if (isPlainObject(reply.progress)) u.progress = reply.progress;
    } catch (err) {
      u.applying = false;
      u.progress = { status: 'error', percent: 0, message: errorText(err), error: errorText(err) };
      showToast(tf('启动更新失败: {msg}', 'Failed to start update: {msg}', { msg: errorText(err) }), 'error');
    }
    renderSettingsUpdateCard();
  }

  function handleAppUpdateProgress(record) {
    const p = isPlainObject(record) ? record : {};
    const u = state.update;
    u.progress = p;
    switch (p.status) {
      case 'restarting':
        u.applying = false;
        showToast(text(p.message) || tr('更新完成，正在重启应用...', 'Update complete; restarting app...'), 'success');
        break;
      case 'manual_required':
        u.applying = false;
        showToast(text(p.message) || tr('已打开安装包，请拖拽完成安装', 'Installer opened; please finish installing'), 'info');
        break;
      case 'done':
        u.applying = false;
        showToast(text(p.message) || tr('当前已是最新版本', 'Already up to date'), 'success');
        break;
      case 'error':
        u.applying = false;
        showToast(tf('更新失败: {msg}', 'Update failed: {msg}',
          { msg: text(p.error) || text(p.message) || tr('未知错误', 'Unknown error') }), 'error');
        break;
      default:
        u.applying = true;
        break;
    }
    renderSettingsUpdateCard();
  }

  async function openUpdateDownload() {
    const c = state.update.check || {};
    try {
      await apiFetch('/api/local/update/open-download', { method: 'POST', body: { url: text(c.download_url) } });
    } catch (err) {
      showToast(errorText(err) || tr('打开下载链接失败', 'Failed to open download URL'), 'error');
    }
  }

  // Megabytes of a delta: one decimal from 0.1 MB, two below (never under 0.01), "0.0" for none.
  function deltaMegabytes(bytes) {
    const n = Number(bytes) || 0;
    if (n <= 0) return '0.0';
    const mb = n / 1048576;
    if (mb >= 0.1) return mb.toFixed(1);
    return Math.max(mb, 0.01).toFixed(2);
  }

  function releaseNotesURL(status) {
    const s = status || {};
    for (const candidate of [s.server_url, s.default_server_url]) {
      const raw = text(candidate).trim();
      if (!raw) continue;
      try {
        const u = new URL(raw);
        if (u.protocol === 'http:' || u.protocol === 'https:') return raw.replace(/\/+$/, '') + '/#release-notes';
      } catch (e) { /* not a URL: the next one */ }
    }
    return '';
  }

  function setShown(el, shown) {
    if (el) el.classList.toggle('is-hidden', !shown);
  }

  function renderSettingsUpdateCard() {
    const u = state.update;
    const c = u.check || {};
    const p = u.progress;
    const s = state.status || {};
    const hasUpdate = c.has_update === true;

    const navBadge = qs('nav-update-badge');
    if (navBadge) {
      navBadge.textContent = t('nav.updateNew');
      setShown(navBadge, hasUpdate);
    }
    if (!qs('settings-update-card')) return;

    qs('set-app-version').textContent = text(s.version) ? 'v' + text(s.version) : '-';
    const platform = text(c.platform) || [text(s.os), text(s.arch)].filter((x) => x).join('/');
    qs('set-app-platform').textContent = platform || '-';

    const checkBtn = qs('set-check-update-btn');
    checkBtn.disabled = u.checking || u.applying;
    checkBtn.textContent = u.checking ? tr('检查中...', 'Checking...') : tr('检查更新', 'Check Updates');

    const badge = qs('set-update-badge');
    if (u.checking) {
      badge.textContent = tr('检查中', 'Checking');
      badge.className = 'badge badge-muted';
    } else if (hasUpdate) {
      badge.textContent = tf('有新版本 v{ver}', 'New v{ver}', { ver: text(c.remote_version) });
      badge.className = 'badge badge-warn';
    } else if (text(c.remote_version)) {
      badge.textContent = tr('已是最新', 'Up to Date');
      badge.className = 'badge badge-success';
    } else {
      badge.textContent = tr('未检查', 'Not Checked');
      badge.className = 'badge badge-muted';
    }

    const detail = qs('set-update-detail');
    if (hasUpdate && c.update_mode === 'delta') {
      detail.textContent = tf('服务端最新版本：v{ver}（增量更新 · {hops} 跳差分 · {mb} MB）',
        'Latest version: v{ver} (Delta update · {hops} hop(s) · {mb} MB)',
        { ver: text(c.remote_version), hops: Number(c.delta_hops) || 1, mb: deltaMegabytes(c.delta_total_size) });
    } else if (hasUpdate) {
      const size = Number(c.remote_size) > 0 ? ' · ' + (Number(c.remote_size) / 1048576).toFixed(1) + ' MB' : '';
      detail.textContent = tf('服务端最新版本：v{ver}（{file}{size}）', 'Latest version: v{ver} ({file}{size})',
        { ver: text(c.remote_version), file: text(c.filename) || '-', size });
    } else if (text(c.remote_version)) {
      detail.textContent = tf('当前 v{cur} 已与服务端版本 v{rem} 同步', 'Current v{cur} matches latest server version v{rem}',
        { cur: text(s.version) || text(c.current_version), rem: text(c.remote_version) });
    } else {
      detail.textContent = tr('点击「检查更新」获取服务端最新发布版本', 'Click "Check Updates" to check for the latest release');
    }

    const applyBtn = qs('set-apply-update-btn');
    setShown(applyBtn, hasUpdate && c.can_auto_install === true);
    applyBtn.disabled = u.applying;
    applyBtn.textContent = u.applying ? tr('更新中...', 'Updating...') : tr('立即更新并重启', 'Update & Restart');
    setShown(qs('set-download-update-btn'), hasUpdate);

    const link = qs('set-release-notes-link');
    const notesURL = releaseNotesURL(s);
    link.setAttribute('href', notesURL || '#');
    setShown(link, !!notesURL);

    const box = qs('set-update-notes-box');
    const note = u.releaseNotes;
    const highlights = note && Array.isArray(note.highlights) ? note.highlights.slice(0, 5) : [];
    const summary = note ? text(note.summary) : '';
    if (hasUpdate && note && (summary || highlights.length)) {
      let html = '';
      if (summary) {
        const tag = text(note.tag) || 'v' + text(c.remote_version);
        html += '<div class="update-card-notes-summary">' + escapeHtml(tf('{tag} 更新内容：{summary}',
          '{tag} Release Notes: {summary}', { tag, summary })) + '</div>';
      }
      if (highlights.length) {
        html += '<ul>' + highlights.map((h) => '<li>' + escapeHtml(text(h && h.text)) + '</li>').join('') + '</ul>';
      }
      box.innerHTML = html;
      setShown(box, true);
    } else {
      box.innerHTML = '';
      setShown(box, false);
    }

    const wrap = qs('set-update-progress-wrap');
    if (p && p.status && p.status !== 'idle') {
      const pct = Math.min(100, Math.max(0, Number(p.percent) || 0));
      qs('set-update-progress-bar').style.width = pct + '%';
      qs('set-update-progress-text').textContent = text(p.error)
        ? tf('失败：{msg}', 'Failed: {msg}', { msg: text(p.error) })
        : text(p.message) || text(p.status);
      setShown(wrap, true);
    } else {
      setShown(wrap, false);
    }
  }

  function bindUpdateCard() {
    const on = (id, fn) => {
      const el = qs(id);
      if (el) el.addEventListener('click', fn);
    };
    on('set-check-update-btn', () => checkAppUpdate(true));
    on('set-apply-update-btn', () => applyAppUpdate());
    on('set-download-update-btn', () => openUpdateDownload());
  }

  // --- language --------------------------------------------------------------------------------

  function refreshUiForLanguageChange() {
    if (state.mode === 'consent') {
      if (state.consent.session) renderConsentCard(state.consent.session, state.consent.count);
      return;
    }
    const select = qs('set-language-select');
    if (select) select.value = I18N.getPref();
    handOff('renderSidebarStatus');
    handOff('renderSetupBanner');
    handOff('syncOnboardingModalState');
    handOff('renderOverviewTab');
    if (state.analytics.data) handOff('renderAnalytics');
    handOff('renderSessionsTab');
    handOff('renderRelayTab');
    handOff('renderSettingsTab');
    renderSettingsUpdateCard();
    handOff('renderAssistantTab');
    handOff('redrawOpenDialogs');
  }

  // --- start-up --------------------------------------------------------------------------------

  function queryValue(name) {
    try {
      return text(new URLSearchParams(window.location.search).get(name)).trim();
    } catch (e) {
      return '';
    }
  }

  function bindShell() {
    document.querySelectorAll('.nav-item[data-tab]').forEach((btn) => {
      btn.addEventListener('click', () => switchTab(btn.getAttribute('data-tab')));
    });
    OVERLAY_ORDER.forEach((id) => {
      const backdrop = qs(id);
      if (!backdrop) return;
      backdrop.addEventListener('click', (e) => {
        if (e.target === backdrop) closeOverlay(id);
      });
    });
    const on = (id, fn) => {
      const el = qs(id);
      if (el) el.addEventListener('click', fn);
    };
    on('drawer-close-btn', closeDrawer);
    on('confirm-modal-close-btn', closeConfirmModal);
    on('confirm-modal-cancel-btn', closeConfirmModal);
    on('confirm-modal-ok-btn', runConfirmAction);
    on('sse-reconnect-btn', reconnectSSE);
    document.addEventListener('keydown', onKeyDown);
    bindUpdateCard();
    handOff('bindControlCenterControls');
  }

  function show(id, shown) {
    const el = qs(id);
    if (el) el.classList.toggle('is-hidden', !shown);
  }

  function bootstrap() {
    initToken();
    window.addEventListener('beforeunload', () => { state.sse.unloading = true; });
    window.addEventListener('pagehide', () => { state.sse.unloading = true; });

    if (queryValue('view') === 'consent' || queryValue('mode') === 'consent') {
      state.mode = 'consent';
      state.consent.sessionKey = queryValue('session_key');
      document.body.className = 'mode-consent';
      I18N.applyDomI18n();
      show('consent-view', true);
      show('app-shell', false);
      if (typeof window.__snapConsentWindow === 'function') {
        window.__snapConsentWindow();
        requestAnimationFrame(() => window.__snapConsentWindow());
      }
      I18N.onChange(refreshUiForLanguageChange);
      bindConsentView();
      connectSSE();
      loadConsentSession(state.consent.sessionKey);
      return;
    }

    state.mode = 'control';
    document.body.className = 'mode-control-center';
    I18N.applyDomI18n();
    show('app-shell', true);
    show('consent-view', false);

    const range = computePresetRange(7);
    state.sessions.startDate = range.startDate;
    state.sessions.endDate = range.endDate;
    const start = qs('sessions-start-date');
    if (start) start.value = range.startDate;
    const end = qs('sessions-end-date');
    if (end) end.value = range.endDate;

    I18N.onChange(refreshUiForLanguageChange);
    bindShell();
    connectSSE();

    window.addEventListener('hashchange', () => {
      const hash = window.location.hash.replace(/^#/, '');
      if (hash) switchTab(hash);
    });

    const initial = normalizeTabName(queryValue('tab') || window.location.hash.replace(/^#/, '') || 'relay');
    if (initial !== 'overview') refreshStatusAndPending();
    switchTab(initial);

    const target = {
      subtab: queryValue('subtab'),
      chat_id: queryValue('chat_id'),
      report_id: queryValue('report_id'),
      status: queryValue('status')
    };
    if (target.subtab || target.chat_id || target.report_id || target.status) {
      navigateToTarget(Object.assign({ tab: initial }, target));
    }
  }

  window.__traceLoomNavigate = navigateToTarget;

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', bootstrap, { once: true });
  } else {
    bootstrap();
  }
})();
