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

  // Who is signed in, from whatever the status holds: the saved account's employee and
  // organisation first, else the reporting server's own view of the key (auth_me), which is all
  // there is for a key given in config.json by hand or through the environment.
  function accountIdentity(status) {
    const s = (status === undefined ? state.status : status) || {};
    const emp = isPlainObject(s.employee) ? s.employee : {};
    const user = s.auth_me && isPlainObject(s.auth_me.user) ? s.auth_me.user : {};
    const first = (...values) => values.map((v) => text(v).trim()).find((v) => v) || '';
    return {
      name: first(emp.name, user.display_name, user.username, emp.email, user.email),
      department: first(emp.department, user.department_name),
      org: first(s.org, emp.org, user.enterprise_name, user.enterprise_slug, user.enterprise_id)
    };
  }

  // The address sign-in and update checks go to: the stored one, else the build's default
  // (which may be empty: then there is none, and the page asks for one).
  function configuredServerURL(status) {
    const s = (status === undefined ? state.status : status) || {};
    return text(s.server_url).trim() || text(s.default_server_url).trim();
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
    if (status === 'synced') {
      return '<span class="badge badge-success" title="' + escapeHtml(tr('本会话的事件已上传到服务端', 'This session\'s events are on the server')) + '">' +
        escapeHtml(tr('已同步', 'Synced')) + '</span>';
    }
    if (status === 'partial') {
      return '<span class="badge badge-warn" title="' + escapeHtml(tr('本地有新的对话轮次尚未上传到服务端', 'New local turns have not been uploaded yet')) + '">' +
        escapeHtml(tr('有更新', 'Updated')) + '</span>';
    }
    if (decision === 'deny') {
      const tip = tr('该会话已被忽略或受目录忽略规则保护，不会自动上传；仍可手动同步',
        'Ignored by session or folder rule. Excluded from auto-sync; manual sync still works.');
      return '<span class="badge badge-danger" title="' + escapeHtml(tip) + '">' + escapeHtml(tr('已忽略', 'Ignored')) + '</span>';
    }
    return '<span class="badge badge-muted" title="' + escapeHtml(tr('尚未上传到服务端；可点击「同步」上传', 'Not uploaded yet; use Sync to upload it')) + '">' +
      escapeHtml(tr('未同步', 'Unsynced')) + '</span>';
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
    dropSecretsFromAddress();
    return token;
  }

  // The token and the one-time launch code leave the address once read: an address stays in
  // the browser's history and is handed on. The server has answered the page with the token's
  // cookie, which lets the page's requests and its event stream in without either.
  function dropSecretsFromAddress() {
    try {
      const url = new URL(window.location.href);
      if (!url.searchParams.has('token') && !url.searchParams.has('launch')) return;
      url.searchParams.delete('token');
      url.searchParams.delete('launch');
      window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
    } catch (e) { /* no history to rewrite */ }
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
    state.statusAt = Date.now();
    handOff('renderSidebarStatus');
    handOff('syncQueueWatch');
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
    'state_changed', 'consent_requested', 'consent_resolved', 'auth_login_done', 'auth_login_opened',
    'initial_sync_started', 'initial_sync_done', 'open_window',
    'assistant_chat_delta', 'assistant_chat_done', 'assistant_report_progress', 'assistant_report_done',
    'app_update_progress',
    'relay_analyze_progress', 'relay_analyze_done', 'relay_artifacts_progress', 'relay_artifacts_done',
    'relay_received',
    'deeplink_confirm'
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
    // The token's cookie lets the stream in: its address carries no token.
    const url = '/api/local/events';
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
      case 'auth_login_opened':
        handOff('handleAuthLoginOpened', data);
        return;
      case 'deeplink_confirm':
        handOff('handleDeepLinkConfirm', data);
        return;
      case 'initial_sync_started': {
        const days = Number(data.days) > 0 ? Number(data.days) : 30;
        state.initialSyncLive = { at: Date.now(), data: { running: true, days } };
        handOff('syncQueueWatch');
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
    state.initialSyncLive = { at: Date.now(), data: Object.assign({}, data, { running: false }) };
    const remaining = Number(data.remaining_queue) || 0;
    if (err) {
      showToast(tf('首次自动同步部分未完成：{err}', 'Initial auto-sync partially incomplete: {err}', { err }), 'error');
    } else if (remaining > 0) {
      // Queued is not uploaded: say what is still on its way.
      showToast(tf('已扫描近 {days} 天 {sessions} 个本地会话，{remaining} 条事件仍在等待上传',
        'Scanned {sessions} local {sessions|session|sessions} from the last {days} days; {remaining} {remaining|event|events} still waiting for upload',
        { days, sessions: Number(data.sessions_synced) || 0, remaining }), 'info');
    } else if (Number(data.sessions_synced) > 0) {
      const events = Number(data.events_uploaded) || 0;
      showToast(tf('已自动同步近 {days} 天 {sessions} 个本地会话（已上传 {events} 条事件）',
        'Auto-synced {sessions} local {sessions|session|sessions} from the last {days} days ({events} {events|event|events} uploaded)',
        { days, sessions: Number(data.sessions_synced), events }), 'success');
    }
    handOff('syncQueueWatch');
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
      window.location.href = '/#overview';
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
    // Without a server there is nothing to ask: the card says so, and the first status that
    // names a server starts the check.
    if (!configuredServerURL()) return;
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

    const noServer = !!state.status && !configuredServerURL(s);
    const checkBtn = qs('set-check-update-btn');
    checkBtn.disabled = u.checking || u.applying || noServer;
    checkBtn.title = noServer ? tr('请先设置服务端地址', 'Set a server URL first') : '';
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
    } else if (noServer) {
      badge.textContent = tr('未设置服务端', 'No Server');
      badge.className = 'badge badge-muted';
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
    } else if (noServer) {
      detail.textContent = tr('尚未设置服务端地址：在「账号与服务端连接」中填写后即可检查更新。',
        'No server URL is set yet: enter one under "Account & Server" to check for updates.');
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

  // === Overview tab and sidebar status ==========================================================
  // Drawn from the one status reply: the sidebar's version, account button and badges, the
  // paused and sign-in banners, the cards of held sessions, the account card's status parts of
  // the settings tab (guarded: its markup comes with the settings page), and the usage board
  // over the reporting server's overview with its three charts.

  const ADMIN_ROLES = ['super_admin', 'org_admin', 'enterprise_admin', 'dept_admin', 'admin'];
  const TREND_BOX = { w: 780, h: 220, top: 22, right: 18, bottom: 32, left: 56 };

  // The first finite number among the keys of the record, else 0.
  function pickNumber(record, ...keys) {
    const r = record || {};
    for (const k of keys) {
      if (!has(r, k) || r[k] === null || r[k] === '') continue;
      const n = Number(r[k]);
      if (Number.isFinite(n)) return n;
    }
    return 0;
  }

  function pickText(record, ...keys) {
    const r = record || {};
    for (const k of keys) {
      const v = text(r[k]).trim();
      if (v) return v;
    }
    return '';
  }

  function setText(id, value) {
    const el = qs(id);
    if (el) el.textContent = text(value);
    return el;
  }

  function isAdminViewer() {
    const known = (state.sessions && state.sessions.viewer) || state.remoteViewer;
    if (known && typeof known.is_admin === 'boolean') return known.is_admin;
    const me = state.status && state.status.auth_me;
    const role = me && me.user ? text(me.user.role).toLowerCase() : '';
    return ADMIN_ROLES.includes(role);
  }

  function renderGlobalStatus() {
    const status = state.status || {};
    const pendingCount = Array.isArray(state.pending) && state.pending.length
      ? state.pending.length : Number(status.pending_count) || 0;
    const queueCount = Number(status.queue_count) || 0;
    const version = text(status.version);

    setText('sidebar-app-version', version ? 'v' + version : 'v-');
    setText('nav-settings-label', version ? tf('设置({v})', 'Settings ({v})', { v: version }) : tr('设置', 'Settings'));
    if (version && !state.update.autoChecked && configuredServerURL(status)) {
      state.update.autoChecked = true;
      handOff('checkAppUpdate', false);
    }

    const dot = qs('sidebar-account-dot');
    const label = qs('sidebar-account-label');
    const btn = qs('sidebar-account-btn');
    const { name, org } = accountIdentity(status);
    let dotClass = 'is-offline';
    let labelText = tr('点击登录', 'Sign In');
    let tip = tr('点击登录团队账号', 'Sign in to team account');
    if (isAccountLoggedIn()) {
      dotClass = 'is-online';
      labelText = name || org || tr('已登录', 'Signed In');
      const orgPart = name && org ? ' · ' + org : '';
      tip = tf('{name}{org}（点击查看账号设置）', '{name}{org} (Click to view account settings)',
        { name: name || org, org: orgPart });
    } else if (text(status.auth_error)) {
      dotClass = 'is-error';
      labelText = tr('连接异常', 'Connection Error');
      tip = tf('连接异常：{err}', 'Connection error: {err}', { err: text(status.auth_error) });
    }
    if (dot) dot.className = 'account-dot ' + dotClass;
    if (label) {
      label.removeAttribute('data-i18n');
      label.textContent = labelText;
    }
    if (btn) {
      btn.removeAttribute('data-i18n-title');
      btn.title = tip;
    }

    const pendingBadge = qs('nav-pending-badge');
    if (pendingBadge) {
      pendingBadge.textContent = String(pendingCount);
      pendingBadge.title = tf('{n} 个会话等待您确认是否同步', '{n} {n|session|sessions} waiting for your sync decision', { n: pendingCount });
      pendingBadge.classList.toggle('is-hidden', pendingCount <= 0);
    }
    const queueBadge = qs('nav-queue-badge');
    if (queueBadge) {
      queueBadge.textContent = String(queueCount);
      queueBadge.classList.toggle('is-hidden', queueCount <= 0);
      queueBadge.removeAttribute('data-i18n-title');
      queueBadge.title = tf('待发送队列: {n} 条事件在本机排队等待上传', 'Pending queue: {n} {n|event|events} waiting on this machine for upload', { n: queueCount });
    }

    const paused = isPolicyPaused();
    const banner = qs('paused-banner');
    if (banner) banner.classList.toggle('is-hidden', !paused);
    if (paused) {
      const el = setText('paused-until-text',
        tf('已暂停至 {t}', 'Paused until {t}', { t: formatTime(state.policy.paused_until) }));
      if (el) el.removeAttribute('data-i18n');
    }
  }

  function renderSettingsAccountStatus() {
    const status = state.status || {};
    const err = text(status.auth_error);
    const badge = qs('ov-conn-badge');
    if (badge) {
      if (status.connected === true) {
        badge.className = 'badge badge-success';
        badge.textContent = tr('在线已连接', 'Connected');
        badge.title = '';
      } else if (err) {
        badge.className = 'badge badge-danger';
        badge.textContent = tr('连接异常', 'Connection Error');
        badge.title = err;
      } else {
        badge.className = 'badge badge-warn';
        badge.textContent = tr('待认证/离线', 'Offline / Sign In');
        badge.title = '';
      }
    }
    const box = qs('ov-auth-error');
    if (box) {
      box.textContent = err ? tf('连接失败：{err}', 'Connection failed: {err}', { err }) : '';
      box.classList.toggle('is-hidden', !err);
    }
    handOff('refreshServerUrlFields');
    const who = accountIdentity(status);
    setText('ov-org', who.org || '-');
    setText('ov-employee', who.name ? (who.department ? who.name + ' (' + who.department + ')' : who.name) : tr('未配置', 'Not configured'));
    const targets = Array.isArray(status.hook_targets) ? status.hook_targets : [];
    const installed = targets.filter((x) => x && x.installed === true).length;
    setText('ov-hooks-summary', installed + ' / ' + (targets.length || 5));
  }

  function pendingCardHtml(session, defaultAllow) {
    const s = session || {};
    const binding = classifyProjectBinding(s);
    const bound = !binding.isTemporary;
    const key = text(s.session_key);
    const label = readableProjectLabel(s, bound ? tr('未命名项目', 'Untitled Project') : tr('临时会话', 'Temp Session'));
    const count = Number(s.event_count) > 0 ? Number(s.event_count) : 1;
    const when = formatTime(s.updated_at || s.created_at);
    const path = bound ? (text(s.workspace_path) || '-') : tr('临时会话', 'Temp Session');
    const preview = text(s.latest_prompt) || text(s.first_prompt) || text(s.title) || tr('（无提示词预览）', '(No prompt preview)');
    const checked = bound && defaultAllow;
    const boxLabel = bound ? tr('默认允许此项目自动同步', 'Auto-sync this project by default')
      : tr('默认允许临时会话自动同步', 'Auto-sync temporary sessions by default');
    const denyLabel = bound ? tr('忽略此项目', 'Ignore Project') : tr('忽略此会话', 'Ignore Session');
    const k = escapeHtml(key);
    return '<div class="ov-pending-item" data-pending-key="' + k + '" data-bound="' + (bound ? '1' : '0') + '">' +
      '<div class="ov-pending-meta">' + agentBadgeHtml(text(s.agent_type)) +
      '<span class="ov-pending-project">' + escapeHtml(label) + '</span>' +
      (text(s.model) ? '<span class="chip">' + escapeHtml(s.model) + '</span>' : '') +
      '<span class="ov-pending-when">' + escapeHtml(tf('{n} 条事件 · {t}', '{n} {n|event|events} · {t}', { n: count, t: when })) + '</span></div>' +
      '<div class="ov-pending-path mono" title="' + escapeHtml(path) + '">' + escapeHtml(path) + '</div>' +
      '<pre class="ov-pending-prompt">' + escapeHtml(preview) + '</pre>' +
      '<div class="ov-pending-actions"><label class="ov-pending-trust"><input type="checkbox" class="ov-pending-trust-cb"' +
      (checked ? ' checked' : '') + '> <span>' + escapeHtml(boxLabel) + '</span></label>' +
      '<button type="button" class="btn btn-sm btn-primary" data-ov-resolve="allow" data-key="' + k + '">' + escapeHtml(tr('同步此会话', 'Sync')) + '</button>' +
      '<button type="button" class="btn btn-sm btn-secondary" data-ov-resolve="skip" data-key="' + k + '">' + escapeHtml(tr('本次不同步', 'Skip')) + '</button>' +
      '<button type="button" class="btn btn-sm btn-danger-outline" data-ov-resolve="deny" data-key="' + k + '">' + escapeHtml(denyLabel) + '</button>' +
      '</div></div>';
  }

  function renderPendingCard() {
    const list = Array.isArray(state.pending) ? state.pending : [];
    const card = qs('ov-pending-card');
    if (card) card.classList.toggle('is-hidden', list.length === 0);
    setText('ov-pending-count-pill', String(list.length));
    const box = qs('ov-pending-list');
    if (!box) return;
    const defaultAllow = !(state.policy && state.policy.default_allow_project_box === false);
    box.innerHTML = list.map((s) => pendingCardHtml(s, defaultAllow)).join('');
  }

  async function resolvePendingCard(button) {
    const card = button.closest('[data-pending-key]');
    if (!card) return;
    const action = button.getAttribute('data-ov-resolve');
    const key = button.getAttribute('data-key') || card.getAttribute('data-pending-key');
    const bound = card.getAttribute('data-bound') !== '0';
    const cb = card.querySelector('.ov-pending-trust-cb');
    const boxed = !!(cb && cb.checked);
    let allow = false;
    let decision = '';
    if (action === 'allow') {
      allow = true;
      decision = boxed ? 'allow' : '';
    } else if (action === 'deny') {
      decision = bound || boxed ? 'deny' : '';
    }
    try {
      await apiFetch('/api/local/pending/resolve', {
        method: 'POST', body: { session_key: key, allow_session: allow, project_decision: decision }
      });
      showToast(tr('待确认会话已处理', 'Pending session resolved'), 'success');
      refreshStatusAndPending();
    } catch (err) {
      showToast(tf('处理失败: {msg}', 'Resolve failed: {msg}', { msg: errorText(err) }), 'error');
    }
  }

  async function resumeFromBanner() {
    try {
      await apiFetch('/api/local/policy/resume', { method: 'POST', body: {} });
      showToast(tr('已恢复实时同步', 'Real-time sync resumed'), 'success');
      refreshStatusAndPending();
    } catch (err) {
      showToast(tf('操作失败: {msg}', 'Action failed: {msg}', { msg: errorText(err) }), 'error');
    }
  }

  function renderOverviewSetupBanner() {
    const banner = qs('ov-setup-banner');
    if (!banner) return;
    if (!state.status) {
      banner.classList.add('is-hidden');
      return;
    }
    setText('ov-setup-banner-title', t('overview.setupTitle'));
    setText('ov-setup-banner-desc', t('overview.setupDesc'));
    banner.classList.toggle('is-hidden', isAccountLoggedIn());
  }

  function renderOverviewTab() {
    renderSettingsAccountStatus();
    handOff('renderSettingsPolicyStatus');
    renderPendingCard();
    renderOverviewAnalytics();
  }

  // --- usage board ---

  function renderAnalyticsScope() {
    const box = qs('ov-analytics-scope');
    const admin = isAccountLoggedIn() && isAdminViewer();
    if (!admin) state.analytics.scope = 'mine';
    if (!box) return;
    box.classList.toggle('is-hidden', !admin);
    box.querySelectorAll('[data-analytics-scope]').forEach((b) => {
      b.classList.toggle('is-active', b.getAttribute('data-analytics-scope') === state.analytics.scope);
    });
  }

  async function loadOverviewAnalytics() {
    const a = state.analytics;
    renderAnalyticsScope();
    if (!isAccountLoggedIn()) {
      a.data = null;
      a.error = '';
      renderOverviewAnalytics();
      return;
    }
    a.loading = true;
    a.error = '';
    const seq = (a.seq = (a.seq || 0) + 1);
    const range = computePresetRange(a.days);
    const q = new URLSearchParams({
      days: String(range.days), start_date: range.startDate, end_date: range.endDate,
      tz_offset: String(new Date().getTimezoneOffset()), mine_only: a.scope === 'team' ? '0' : '1'
    });
    try {
      const reply = await apiFetch('/api/local/remote/overview?' + q.toString());
      if (seq !== a.seq) return;
      a.data = isPlainObject(reply) ? reply : {};
      if (!state.remoteViewer && isPlainObject(a.data.viewer)) state.remoteViewer = a.data.viewer;
    } catch (err) {
      if (seq !== a.seq) return;
      a.data = null;
      a.error = errorText(err) || tr('加载看板数据失败', 'Failed to load analytics');
    } finally {
      if (seq === a.seq) a.loading = false;
    }
    renderOverviewAnalytics();
  }

  function renderOverviewAnalytics() {
    const a = state.analytics;
    const signedIn = isAccountLoggedIn();
    renderAnalyticsScope();
    const offline = qs('ov-analytics-offline');
    if (offline) offline.classList.toggle('is-hidden', signedIn);
    const days = a.days === 1 ? tr('今天', 'Today') : tf('近 {n} 天', 'Last {n} days', { n: a.days });
    const scope = a.scope === 'team' && isAdminViewer() ? tr('团队全局', 'Team') : tr('个人消耗', 'Personal');
    setText('ov-analytics-subtitle', tf('{days} · {scope}统计与多端占比分析', '{days} · {scope} usage & multi-agent breakdown',
      { days, scope }));
    renderOverviewKpis();
    const charts = ['ov-trend-chart', 'ov-agent-chart', 'ov-model-chart'];
    if (!signedIn || !a.data) {
      let msg = tr('正在加载消耗统计...', 'Loading usage analytics...');
      if (!signedIn) msg = tr('登录后展示云端消耗与占比分析', 'Sign in to view cloud usage & breakdown');
      else if (a.error) msg = tf('加载失败：{err}', 'Load failed: {err}', { err: a.error });
      charts.forEach((id) => {
        const el = qs(id);
        if (el) el.innerHTML = '<div class="ov-chart-empty">' + escapeHtml(msg) + '</div>';
      });
      return;
    }
    renderOverviewTrendChart();
    renderOverviewAgentChart();
    renderOverviewModelChart();
  }

  function renderOverviewKpis() {
    const a = state.analytics;
    const signedIn = isAccountLoggedIn();
    const tokens = qs('ov-kpi-tokens');
    if (signedIn && a.data) {
      const s = a.data.summary || {};
      const total = pickNumber(s, 'total_tokens');
      setText('ov-kpi-tokens', formatCompactTokens(total));
      if (tokens) tokens.title = tf('精确总计: {n} tokens', 'Exact total: {n} tokens', { n: formatNumber(total) });
      const cache = pickNumber(s, 'cache_read_tokens') + pickNumber(s, 'cache_creation_tokens');
      setText('ov-kpi-tokens-sub', tf('输入 {inTok} · 输出 {outTok} · 缓存 {cacheTok}', 'In {inTok} · Out {outTok} · Cache {cacheTok}', {
        inTok: formatCompactTokens(pickNumber(s, 'input_tokens')),
        outTok: formatCompactTokens(pickNumber(s, 'output_tokens')),
        cacheTok: formatCompactTokens(cache)
      }));
      const cost = pickNumber(s, 'estimated_cost_usd');
      const events = pickNumber(s, 'total_events');
      setText('ov-kpi-cost', formatUsd(cost));
      const costSub = setText('ov-kpi-cost-sub', events > 0
        ? tf('平均每次交互 {avg}', 'Avg {avg} per turn', { avg: formatUsd(cost / events) })
        : tr('按模型官方单价实时估算', 'Estimated at official model rates'));
      if (costSub) costSub.removeAttribute('data-i18n');
      setText('ov-kpi-projects', tf('{n} 个项目', '{n} {n|project|projects}', { n: formatNumber(pickNumber(s, 'active_projects')) }));
      setText('ov-kpi-projects-sub', tf('{sess} 个云端会话 · {ev} 次交互', '{sess} cloud {sess|session|sessions} · {ev} {ev|turn|turns}', {
        sess: formatNumber(pickNumber(s, 'total_sessions')), ev: formatNumber(events)
      }));
    } else {
      setText('ov-kpi-tokens', '-');
      if (tokens) tokens.title = '';
      setText('ov-kpi-cost', '-');
      setText('ov-kpi-projects', '-');
      const failed = signedIn && !a.loading && a.error;
      const waiting = failed ? tf('加载失败：{err}', 'Load failed: {err}', { err: a.error }) : tr('加载中...', 'Loading...');
      const tokSub = setText('ov-kpi-tokens-sub', signedIn ? waiting : tr('未连接团队账号', 'Not signed in'));
      const projSub = setText('ov-kpi-projects-sub', signedIn ? waiting : tr('登录后查看活跃项目', 'Sign in to view active projects'));
      [tokSub, projSub].forEach((el) => { if (el) el.classList.toggle('is-error', !!failed); });
      if (failed && tokSub) {
        tokSub.appendChild(document.createTextNode(' '));
        const retry = document.createElement('button');
        retry.type = 'button';
        retry.className = 'btn-link';
        retry.setAttribute('data-ov-analytics-retry', '1');
        retry.textContent = tr('重试', 'Retry');
        tokSub.appendChild(retry);
      }
    }
    ['ov-kpi-tokens-sub', 'ov-kpi-projects-sub'].forEach((id) => {
      const el = qs(id);
      if (el && !(signedIn && !a.data && !a.loading && a.error)) el.classList.remove('is-error');
    });
    renderLocalKpi();
  }

  function renderLocalKpi() {
    const scan = state.localScan;
    const sub = qs('ov-kpi-local-sub');
    if (scan && scan.error) {
      if (sub) {
        sub.removeAttribute('data-i18n');
        sub.textContent = tf('本地扫描失败：{err}', 'Local scan failed: {err}', { err: scan.error });
      }
      return;
    }
    if (!scan || !scan.result) return;  // still scanning
    const sessions = Array.isArray(scan.result.sessions) ? scan.result.sessions : [];
    setText('ov-kpi-local', tf('{n} 个会话', '{n} {n|session|sessions}', { n: formatNumber(sessions.length) }));
    const unsynced = sessions.filter((x) => x && x.sync_status !== 'synced').length;
    // A session whose events still wait in the queue is not on the server yet, whatever its
    // sync status says (that counts what was handed to the queue).
    const waiting = sessions.filter((x) => x && queuedEventsOf(x.session_key) > 0);
    const waitingEvents = waiting.reduce((sum, x) => sum + queuedEventsOf(x.session_key), 0);
    if (!sub) return;
    sub.removeAttribute('data-i18n');
    const queuedText = waiting.length ? tf('{n} 个会话待上传（{m} 条事件）', '{n} {n|session|sessions} queued for upload ({m} {m|event|events})',
      { n: waiting.length, m: formatNumber(waitingEvents) }) : '';
    if (unsynced > 0) {
      sub.innerHTML = escapeHtml(tf('待同步 {n} 个', '{n} pending sync', { n: unsynced }) + (queuedText ? ' · ' + queuedText : '')) +
        ' <button type="button" class="btn-link" id="ov-kpi-local-sync">' + escapeHtml(tr('前往同步 →', 'Sync Now →')) + '</button>';
    } else if (queuedText) {
      sub.textContent = queuedText;
    } else {
      sub.textContent = tr('近 7 天会话已全部同步', 'All 7-day sessions synced');
    }
    sub.title = queuedText ? tr('这些会话的事件已在本机排队，上传到服务端后即显示为已同步。',
      'These sessions\' events are queued on this machine; they show as synced once uploaded to the server.') : '';
  }

  // --- what still waits in the upload queue ---
  // The scan's sync status counts what was handed to the queue; the queue's own files say what
  // has not reached the server yet. Read while anything waits (or the first sync runs), so the
  // rows and the overview follow the upload as it drains.
  const QUEUE_POLL_MS = 3000;
  state.queued = null;
  state.queueWatch = { timer: null, loading: false };
  state.initialSyncLive = null;

  function queuedEventsOf(key) {
    const q = state.queued;
    const n = q && key ? Number(q.sessions[key]) : 0;
    return Number.isFinite(n) && n > 0 ? n : 0;
  }

  function initialSyncState() {
    const fromStatus = state.status && isPlainObject(state.status.initial_sync) ? state.status.initial_sync : null;
    const live = state.initialSyncLive;
    // The event is newer than a status read before it; a status read after it says the same.
    if (live && (!fromStatus || live.at > (state.statusAt || 0))) return live.data;
    return fromStatus || {};
  }

  async function loadQueuedSessions() {
    const w = state.queueWatch;
    if (w.loading) return state.queued;
    w.loading = true;
    const before = state.queued ? state.queued.total : -1;
    try {
      const r = await apiFetch('/api/local/queue/sessions');
      const sessions = isPlainObject(r.sessions) ? r.sessions : {};
      const total = Number(r.total) >= 0 ? Number(r.total) : Object.values(sessions).reduce((a, n) => a + (Number(n) || 0), 0);
      state.queued = { sessions, total };
      if (state.status) state.status.queue_count = total;
    } catch (err) {
      // Older programs lack the route; the page then knows only the total of the status.
    } finally {
      w.loading = false;
    }
    const after = state.queued ? state.queued.total : -1;
    if (after !== before) {
      renderGlobalStatus();
      renderLocalKpi();
      handOff('renderQueuedSessions');
      handOff('renderSettingsPolicyStatus');
    }
    renderUploadProgress();
    scheduleQueuePoll();
    return state.queued;
  }

  function scheduleQueuePoll() {
    const w = state.queueWatch;
    const busy = (state.queued && state.queued.total > 0) || initialSyncState().running === true;
    if (!busy || w.timer || state.mode !== 'control') return;
    w.timer = setTimeout(() => {
      w.timer = null;
      loadQueuedSessions();
    }, QUEUE_POLL_MS);
  }

  function syncQueueWatch() {
    if (state.mode !== 'control') return;
    const count = Number(state.status && state.status.queue_count) || 0;
    const known = state.queued ? state.queued.total : -1;
    if (count !== known) loadQueuedSessions();
    else scheduleQueuePoll();
    renderUploadProgress();
  }

  function renderUploadProgress() {
    const banner = qs('ov-upload-banner');
    if (!banner) return;
    const sync = initialSyncState();
    const running = sync.running === true;
    const total = state.queued ? state.queued.total : Number(state.status && state.status.queue_count) || 0;
    const sessions = state.queued ? Object.keys(state.queued.sessions).filter((k) => queuedEventsOf(k) > 0).length : 0;
    const days = Number(sync.days) > 0 ? Number(sync.days) : 30;
    banner.classList.toggle('is-hidden', !running && total <= 0);
    banner.classList.toggle('is-running', running || total > 0);
    if (!running && total <= 0) return;
    const badge = qs('ov-upload-badge');
    if (badge) {
      badge.textContent = running ? tr('首次同步中', 'First Sync') : tr('上传中', 'Uploading');
      badge.title = running ? tr('正在扫描本机近期的 AI 会话并排队上传', 'Scanning recent local AI sessions and queueing them for upload')
        : tr('本机队列中的事件正在上传到服务端', 'Events in the local queue are being uploaded to the server');
    }
    if (running) {
      setText('ov-upload-title', tf('正在首次同步近 {days} 天的本地会话', 'First sync of the last {days} days of local sessions in progress', { days }));
      setText('ov-upload-desc', total > 0
        ? tf('已排队 {n} 条事件，正在上传...', '{n} {n|event|events} queued, uploading...', { n: formatNumber(total) })
        : tr('正在扫描本地会话...', 'Scanning local sessions...'));
      return;
    }
    setText('ov-upload-title', tf('{n} 条事件等待上传', '{n} {n|event|events} waiting for upload', { n: formatNumber(total) }));
    setText('ov-upload-desc', sessions > 0
      ? tf('来自 {k} 个会话；上传完成前，这些会话显示为「待上传」。', 'From {k} {k|session|sessions}; they show as "Queued" until uploaded.', { k: sessions })
      : tr('上传完成前，相关会话显示为「待上传」。', 'Their sessions show as "Queued" until uploaded.'));
  }

  async function loadOverview7dStats() {
    const range = computePresetRange(7);
    loadQueuedSessions();
    try {
      const result = await apiFetch('/api/local/sync/scan', {
        method: 'POST',
        body: { days: 7, start_date: range.startDate, end_date: range.endDate, tz_offset: new Date().getTimezoneOffset() }
      });
      state.localScan = { result: isPlainObject(result) ? result : {}, error: '' };
    } catch (err) {
      // Until this program scans local sessions the route is not there: the figure keeps its
      // "scanning" line rather than reporting a failure.
      if (err && Number(err.status) === 404) return;
      const previous = state.localScan && state.localScan.result;
      state.localScan = { result: previous || null, error: errorText(err) };
    }
    renderLocalKpi();
  }

  // --- charts ---

  function trendValue(day, metric) {
    if (metric === 'events') return pickNumber(day, 'total_events', 'events');
    if (metric === 'cost') return pickNumber(day, 'estimated_cost_usd', 'cost_usd');
    return pickNumber(day, 'total_tokens', 'tokens');
  }

  function formatMetric(value, metric) {
    if (metric === 'events') return formatNumber(Math.round(value));
    if (metric === 'cost') return formatUsd(value);
    return formatCompactTokens(value);
  }

  function trendLabelStep(count) {
    if (count <= 10) return 1;
    if (count <= 16) return 2;
    return Math.ceil(count / 10);
  }

  function renderOverviewTrendChart() {
    const el = qs('ov-trend-chart');
    if (!el) return;
    const data = state.analytics.data || {};
    const days = Array.isArray(data.daily_trend) ? data.daily_trend : [];
    if (!days.length) {
      el.innerHTML = '<div class="ov-chart-empty">' + escapeHtml(tr('当前时间窗口内暂无每日趋势数据', 'No daily trend data in this time window')) + '</div>';
      return;
    }
    const metric = state.analytics.trendMetric;
    const B = TREND_BOX;
    const plotW = B.w - B.left - B.right;
    const plotH = B.h - B.top - B.bottom;
    const values = days.map((d) => Math.max(0, trendValue(d, metric)));
    const maxV = Math.max(...values);
    const top = maxV > 0 ? maxV * 1.15 : 1;
    const col = plotW / days.length;
    const barW = Math.min(34, Math.max(8, 0.54 * col));
    const baseY = B.top + plotH;
    const y = (v) => baseY - (v / top) * plotH;
    const parts = [];
    parts.push('<defs><linearGradient id="ov-trend-grad" x1="0" y1="0" x2="0" y2="1">' +
      '<stop offset="0%" stop-color="#3b82f6"/><stop offset="100%" stop-color="#93c5fd"/></linearGradient></defs>');
    [0, 0.25, 0.5, 0.75, 1].forEach((f) => {
      const gy = y(top * f);
      parts.push('<line class="ov-grid" x1="' + B.left + '" x2="' + (B.w - B.right) + '" y1="' + gy.toFixed(1) + '" y2="' + gy.toFixed(1) +
        '" stroke="#e2e8f0"' + (f === 0 ? '' : ' stroke-dasharray="3 3"') + '/>');
      parts.push('<text class="ov-axis-label" x="' + (B.left - 6) + '" y="' + (gy + 4).toFixed(1) + '" text-anchor="end">' +
        escapeHtml(formatMetric(top * f, metric)) + '</text>');
    });
    const step = trendLabelStep(days.length);
    const points = [];
    days.forEach((d, i) => {
      const v = values[i];
      const cx = B.left + col * i + col / 2;
      let h = (v / top) * plotH;
      if (v > 0 && h < 3) h = 3;
      const by = baseY - h;
      points.push([cx, by]);
      parts.push('<rect class="ov-trend-bar" x="' + (cx - barW / 2).toFixed(1) + '" y="' + by.toFixed(1) + '" width="' + barW.toFixed(1) +
        '" height="' + h.toFixed(1) + '" rx="4" fill="url(#ov-trend-grad)" opacity="0.88"/>');
      if (days.length <= 14 && v > 0) {
        parts.push('<text class="ov-trend-value" x="' + cx.toFixed(1) + '" y="' + (by - 6).toFixed(1) + '" text-anchor="middle">' +
          escapeHtml(formatMetric(v, metric)) + '</text>');
      }
      if (i % step === 0 || i === days.length - 1) {
        parts.push('<text class="ov-trend-date" x="' + cx.toFixed(1) + '" y="' + (B.h - 10) + '" text-anchor="middle">' +
          escapeHtml(formatShortDate(pickText(d, 'date', 'day'))) + '</text>');
      }
    });
    if (points.length >= 2) {
      parts.push('<polyline class="ov-trend-line" fill="none" stroke="#1d4ed8" stroke-width="2" points="' +
        points.map((p) => p[0].toFixed(1) + ',' + p[1].toFixed(1)).join(' ') + '"/>');
    }
    points.forEach((p) => {
      parts.push('<circle class="ov-trend-dot" cx="' + p[0].toFixed(1) + '" cy="' + p[1].toFixed(1) + '" r="3.2" fill="#1d4ed8" stroke="#fff"/>');
    });
    days.forEach((d, i) => {
      parts.push('<rect class="ov-trend-hit" data-index="' + i + '" x="' + (B.left + col * i).toFixed(1) + '" y="' + B.top + '" width="' + col.toFixed(1) +
        '" height="' + plotH + '" fill="transparent"/>');
    });
    el.innerHTML = '<div class="ov-chart-wrap"><svg viewBox="0 0 ' + B.w + ' ' + B.h + '" role="img" aria-label="' +
      escapeHtml(tr('每日消耗趋势图', 'Daily usage trend chart')) + '">' + parts.join('') + '</svg>' +
      '<div class="ov-tooltip is-hidden"></div></div>';
    const wrap = el.querySelector('.ov-chart-wrap');
    const tip = el.querySelector('.ov-tooltip');
    el.querySelectorAll('.ov-trend-hit').forEach((hit) => {
      hit.addEventListener('mouseenter', () => {
        const i = Number(hit.getAttribute('data-index'));
        const d = days[i];
        const turns = formatNumber(Math.round(pickNumber(d, 'total_events', 'events')));
        tip.innerHTML = '<div class="ov-tooltip-date">' + escapeHtml(pickText(d, 'date', 'day')) + '</div>' +
          '<div>' + escapeHtml(tr('Token：', 'Tokens: ')) + '<b>' + escapeHtml(formatNumber(pickNumber(d, 'total_tokens', 'tokens'))) + '</b></div>' +
          '<div>' + escapeHtml(tr('交互：', 'Turns: ')) + '<b>' + escapeHtml(turns + tr(' 次', '')) + '</b></div>' +
          '<div>' + escapeHtml(tr('费用：', 'Cost: ')) + '<b>' + escapeHtml(formatUsd(pickNumber(d, 'estimated_cost_usd', 'cost_usd'))) + '</b></div>';
        const scale = wrap.clientWidth / B.w || 1;
        const px = Math.min(Math.max(points[i][0] * scale, 75), Math.max(75, wrap.clientWidth - 75));
        const py = Math.max(points[i][1] * scale, 64);
        tip.style.left = px + 'px';
        tip.style.top = py + 'px';
        tip.classList.remove('is-hidden');
      });
      hit.addEventListener('mouseleave', () => tip.classList.add('is-hidden'));
    });
  }

  function renderOverviewAgentChart() {
    const el = qs('ov-agent-chart');
    if (!el) return;
    const data = state.analytics.data || {};
    const list = Array.isArray(data.by_agent) ? data.by_agent : [];
    if (!list.length) {
      el.innerHTML = '<div class="ov-chart-empty">' + escapeHtml(tr('暂无 AI 工具消耗占比数据', 'No AI tool breakdown data')) + '</div>';
      return;
    }
    const entries = list.map((x) => ({
      agent: pickText(x, 'agent_type', 'agent'),
      tokens: Math.max(0, pickNumber(x, 'total_tokens', 'tokens')),
      turns: Math.max(0, pickNumber(x, 'total_events', 'events'))
    }));
    const tokenTotal = entries.reduce((s, e) => s + e.tokens, 0);
    const byTurns = tokenTotal <= 0;
    const measure = (e) => (byTurns ? e.turns : e.tokens);
    const total = entries.reduce((s, e) => s + measure(e), 0);
    const r = 56;
    const circ = 2 * Math.PI * r;
    let offset = 0;
    const arcs = entries.map((e) => {
      const len = total > 0 ? (measure(e) / total) * circ : 0;
      const arc = '<circle class="ov-agent-arc" cx="80" cy="80" r="' + r + '" fill="none" stroke="' + escapeHtml(agentColor(e.agent)) +
        '" stroke-width="20" stroke-dasharray="' + len.toFixed(2) + ' ' + (circ - len).toFixed(2) + '" stroke-dashoffset="' +
        (-offset).toFixed(2) + '" transform="rotate(-90 80 80)"><title>' + escapeHtml(agentLabel(e.agent)) + '</title></circle>';
      offset += len;
      return arc;
    }).join('');
    const centre = byTurns ? formatNumber(total) : formatCompactTokens(total);
    const centreLabel = byTurns ? tr('总交互', 'Total Turns') : tr('总 Token', 'Total Tokens');
    const legend = entries.map((e) => {
      const share = total > 0 ? ((measure(e) / total) * 100).toFixed(1) : '0.0';
      return '<div class="ov-legend-row"><span class="ov-legend-dot" style="background:' + escapeHtml(agentColor(e.agent)) + '"></span>' +
        agentBadgeHtml(e.agent) + '<span class="ov-legend-val">' + escapeHtml(formatCompactTokens(e.tokens)) + '</span>' +
        '<span class="ov-legend-val">' + escapeHtml(tf('{n} 次', '{n} {n|turn|turns}', { n: formatNumber(e.turns) })) + '</span>' +
        '<span class="ov-legend-share">' + share + '%</span></div>';
    }).join('');
    el.innerHTML = '<div class="ov-agent-wrap"><svg class="ov-donut" viewBox="0 0 160 160" width="160" height="160" role="img" aria-label="' +
      escapeHtml(tr('AI 工具消耗占比环形图', 'AI tool usage share donut chart')) + '">' +
      '<circle cx="80" cy="80" r="' + r + '" fill="none" stroke="#f1f5f9" stroke-width="20"/>' + arcs +
      '<text class="ov-donut-total" x="80" y="80" text-anchor="middle">' + escapeHtml(centre) + '</text>' +
      '<text class="ov-donut-label" x="80" y="98" text-anchor="middle">' + escapeHtml(centreLabel) + '</text></svg>' +
      '<div class="ov-legend">' + legend + '</div></div>';
  }

  function renderOverviewModelChart() {
    const el = qs('ov-model-chart');
    if (!el) return;
    const data = state.analytics.data || {};
    const list = (Array.isArray(data.by_model) ? data.by_model : []).slice(0, 6);
    if (!list.length) {
      el.innerHTML = '<div class="ov-chart-empty">' + escapeHtml(tr('暂无模型消耗占比数据', 'No model usage breakdown data')) + '</div>';
      return;
    }
    const rows = list.map((x) => ({
      model: pickText(x, 'model') || 'unknown',
      tokens: Math.max(0, pickNumber(x, 'total_tokens', 'tokens')),
      cost: pickNumber(x, 'estimated_cost_usd', 'cost_usd')
    }));
    const sum = rows.reduce((s, r) => s + r.tokens, 0);
    const max = Math.max(...rows.map((r) => r.tokens));
    el.innerHTML = '<div class="ov-model-list">' + rows.map((r, i) => {
      const share = sum > 0 ? ((r.tokens / sum) * 100).toFixed(1) : '0.0';
      const width = Math.max(4, max > 0 ? (r.tokens / max) * 100 : 0);
      return '<div class="ov-model-row"><div class="ov-model-head"><span class="ov-model-name" title="' + escapeHtml(r.model) + '">' +
        escapeHtml(r.model) + '</span><span class="ov-model-meta">' + escapeHtml(formatCompactTokens(r.tokens) + ' · ' + share + '% · ' + formatUsd(r.cost)) +
        '</span></div><div class="ov-model-track"><div class="ov-model-bar" style="width:' + width.toFixed(1) + '%;background:' +
        MODEL_COLORS[i % MODEL_COLORS.length] + '"></div></div></div>';
    }).join('') + '</div>';
  }

  function bindOverviewControls() {
    const on = (id, fn) => {
      const el = qs(id);
      if (el) el.addEventListener('click', fn);
    };
    on('paused-resume-btn', resumeFromBanner);
    on('ov-setup-wizard-btn', () => handOff('openOnboardingModal'));
    on('ov-analytics-login-btn', () => handOff('startBrowserLogin'));
    on('sidebar-account-btn', () => {
      if (isAccountLoggedIn()) switchTab('settings');
      else handOff('openOnboardingModal');
    });
    on('ov-pending-list', (e) => {
      const btn = e.target.closest('[data-ov-resolve]');
      if (btn) resolvePendingCard(btn);
    });
    on('ov-kpi-local-sub', (e) => {
      if (e.target.closest('#ov-kpi-local-sync')) switchTab('sessions');
    });
    on('ov-kpi-tokens-sub', (e) => {
      if (e.target.closest('[data-ov-analytics-retry]')) loadOverviewAnalytics();
    });
    on('ov-analytics-scope', (e) => {
      const btn = e.target.closest('[data-analytics-scope]');
      if (!btn) return;
      const scope = btn.getAttribute('data-analytics-scope');
      if (scope === state.analytics.scope) return;
      state.analytics.scope = scope === 'team' ? 'team' : 'mine';
      loadOverviewAnalytics();
    });
    on('ov-analytics-presets', (e) => {
      const btn = e.target.closest('[data-days]');
      if (!btn) return;
      qs('ov-analytics-presets').querySelectorAll('[data-days]').forEach((b) => b.classList.toggle('is-active', b === btn));
      state.analytics.days = Number(btn.getAttribute('data-days')) || 7;
      loadOverviewAnalytics();
    });
    on('ov-trend-metric-switch', (e) => {
      const btn = e.target.closest('[data-metric]');
      if (!btn) return;
      state.analytics.trendMetric = btn.getAttribute('data-metric');
      qs('ov-trend-metric-switch').querySelectorAll('[data-metric]').forEach((b) => b.classList.toggle('is-active', b === btn));
      if (isAccountLoggedIn() && state.analytics.data) renderOverviewTrendChart();
    });
  }

  // The shell's entry points of this view (other views add their own controls beside these).
  views.renderSidebarStatus = renderGlobalStatus;
  views.syncQueueWatch = syncQueueWatch;
  views.renderOverviewTab = renderOverviewTab;
  views.renderSetupBanner = renderOverviewSetupBanner;
  views.loadAnalytics = loadOverviewAnalytics;
  views.runLocalScan = loadOverview7dStats;
  views.isAdminViewer = isAdminViewer;
  {
    const bindOthers = views.bindControlCenterControls;
    views.bindControlCenterControls = function () {
      bindOverviewControls();
      if (typeof bindOthers === 'function') bindOthers();
    };
  }
  // === end of the overview tab ===================================================================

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

  // ==============================================================================================
  // Settings tab, agent connections, onboarding, account and sign-in, cloud-session deletion.
  // The markup of the tab and of the onboarding and delete dialogs is built here on first use;
  // every outside text goes through escapeHtml or textContent.
  // ==============================================================================================

  // The page has no address of its own: the built-in default comes with the status
  // (default_server_url, empty unless the build set one); with none, the page asks for one.
  const SAMPLE_PRIVATE_HOST = '192.168.1.10';
  const AGENT_PATH_HINTS = {
    'claude-code': ['~/.claude/settings.json', 'CLAUDE_CONFIG_DIR'],
    codex: ['~/.codex/hooks.json', 'CODEX_HOME'],
    antigravity: ['~/.gemini/config/hooks.json', 'ANTIGRAVITY_CONFIG_DIR / GEMINI_CONFIG_DIR'],
    cursor: ['~/.cursor/hooks.json', 'CURSOR_CONFIG_DIR'],
    workbuddy: ['~/.workbuddy/settings.json · ~/.workbuddy-ai/settings.json · ~/.codebuddy/settings.json',
      'WORKBUDDY_CONFIG_DIR / CODEBUDDY_CONFIG_DIR']
  };

  state.onboarding = { dismissed: false, autoPrompted: false, autoCompletedSent: false, showServerEdit: false,
    showExchange: false, exchanging: false };
  state.serverConfig = { setDirty: false, obDirty: false, saving: false };
  state.deleteModal = { sessionIds: [] };
  // The terms box keeps a draft the user is typing: refilled only while it has no focus and no
  // edit since the last save or refill.
  state.termsDraftDirty = false;

  function statusOf() { return state.status || {}; }
  function policyOf() { return state.policy || {}; }
  function hookTargets() {
    const list = statusOf().hook_targets;
    return Array.isArray(list) ? list : [];
  }
  function findHookTarget(agent) { return hookTargets().find((h) => h && h.target === agent) || null; }
  function isDetectedCard(h) { return !!(h && (h.detected || h.installed)); }
  function onClick(id, fn) {
    const el = qs(id);
    if (el) el.addEventListener('click', fn);
  }
  function isValidServerURL(value) {
    return /^https?:\/\/[^\s]+$/i.test(value);
  }
  function draftTerms() {
    const box = qs('priv-terms-textarea');
    if (!box) return [];
    return box.value.split(/\r?\n/).map((s) => s.trim()).filter((s) => s !== '');
  }
  function savedTerms() {
    const list = policyOf().custom_redact_terms;
    return Array.isArray(list) ? list.map(text) : [];
  }

  // --- markup ----------------------------------------------------------------------------------

  function switchHtml(id) {
    return '<label class="ui-switch"><input type="checkbox" id="' + id + '"><span class="ui-switch-track"></span></label>';
  }

  function ensureSettingsMarkup() {
    const panel = qs('tab-settings');
    if (!panel || panel.getAttribute('data-built') === '1') return panel;
    panel.setAttribute('data-built', '1');
    // The tab's own cards go first; cards other views placed in the panel (the version card)
    // stay, the version card moving into its slot of the desktop card.
    const main = document.createElement('div');
    main.id = 'settings-main';
    main.className = 'settings-main';
    panel.insertBefore(main, panel.firstChild);
    main.innerHTML = `
      <div class="settings-grid">
        <div class="card settings-card" id="set-account-card">
          <div class="card-head"><h3 data-i18n="settings.account.title"></h3><span id="ov-conn-badge" class="badge badge-muted" data-i18n="settings.conn.checking"></span></div>
          <div class="settings-server">
            <div class="settings-row-line"><span class="muted" data-i18n="settings.server.label"></span>
              <button type="button" id="set-reset-server-btn" class="btn btn-ghost btn-xs" data-i18n="common.default" data-i18n-title="settings.server.resetTitle"></button></div>
            <div class="settings-row-line"><input type="url" id="set-server-url-input" class="mono text-input" data-i18n-aria-label="settings.server.aria">
              <button type="button" id="set-save-server-btn" class="btn btn-secondary btn-xs" data-i18n="common.save"></button></div>
            <div id="set-server-url-hint" class="server-url-hint is-hidden"></div>
          </div>
          <dl class="settings-facts">
            <dt data-i18n="settings.account.org"></dt><dd id="ov-org">-</dd>
            <dt data-i18n="settings.account.identity"></dt><dd id="ov-employee">-</dd>
            <dt data-i18n="settings.account.tools"></dt><dd id="ov-hooks-summary">0 / 5</dd>
          </dl>
          <div id="ov-auth-error" class="banner banner-error is-hidden"></div>
          <div id="set-login-pending-banner" class="banner banner-info is-hidden" data-i18n="settings.account.loginPending"></div>
          <div class="settings-actions">
            <button type="button" id="set-browser-login-btn" class="btn btn-primary btn-sm" data-i18n="auth.browserLoginBtn"></button>
            <a id="set-open-web-console-btn" class="btn btn-secondary btn-sm" target="_blank" rel="noopener noreferrer" data-i18n="settings.account.openWebConsole"></a>
            <button type="button" id="set-logout-btn" class="btn btn-danger-outline btn-sm is-hidden" data-i18n="settings.account.logout"></button>
          </div>
        </div>
        <div class="card settings-card" id="set-policy-card">
          <div class="card-head"><h3 data-i18n="settings.policy.title"></h3><span id="ov-mode-badge" class="badge badge-primary"></span></div>
          <div id="ov-mode-switch" class="segmented-control">
            <button type="button" class="seg-btn" data-mode="ask" data-i18n="settings.policy.ask"></button>
            <button type="button" class="seg-btn" data-mode="auto" data-i18n="settings.policy.auto"></button>
            <button type="button" class="seg-btn" data-mode="manual" data-i18n="settings.policy.manual"></button>
          </div>
          <p id="ov-mode-hint" class="muted small"></p>
          <label id="set-ask-remember-row" class="check-row"><input type="checkbox" id="priv-default-allow-box"> <span data-i18n="settings.policy.precheck"></span></label>
          <div class="settings-actions">
            <button type="button" id="ov-pause-btn" class="btn btn-secondary btn-sm" data-i18n="settings.policy.pause"></button>
            <button type="button" id="ov-resume-btn" class="btn btn-primary btn-sm is-hidden" data-i18n="settings.policy.resume"></button>
          </div>
        </div>
        <div class="card settings-card is-hidden" id="set-queue-card">
          <div class="card-head"><h3 data-i18n="settings.queue.title"></h3><span id="ov-queue-count" class="num queue-count">0</span></div>
          <p class="muted small" data-i18n="settings.queue.desc"></p>
          <div class="settings-actions">
            <button type="button" id="ov-flush-btn" class="btn btn-primary btn-sm" data-i18n="settings.queue.flush"></button>
            <button type="button" id="ov-clear-queue-btn" class="btn btn-danger-outline btn-sm" data-i18n="settings.queue.clear"></button>
          </div>
        </div>
      </div>
      <div class="card settings-card" id="settings-hooks-card">
        <div class="card-head"><div><h3 data-i18n="settings.hooks.title"></h3><p class="muted small" data-i18n="settings.hooks.desc"></p></div>
          <button type="button" id="set-scan-agents-btn" class="btn btn-secondary btn-sm" data-i18n="settings.hooks.scanBtn"></button></div>
        <div id="set-new-agents-banner" class="banner banner-info is-hidden"><span id="set-new-agents-text"></span>
          <button type="button" id="set-connect-new-agents-btn" class="btn btn-primary btn-xs" data-i18n="settings.hooks.connectAllBtn"></button></div>
        <div id="set-hooks-list" class="hooks-list"></div>
      </div>
      <section id="settings-privacy-section" class="card settings-card">
        <details id="settings-rules-redact-fold">
          <summary><span class="fold-title" data-i18n="settings.privacy.foldTitle"></span>
            <span class="muted small" data-i18n="settings.privacy.foldDesc"></span>
            <span id="priv-rules-count-badge" class="badge badge-muted"></span> <span id="priv-terms-count-badge" class="badge badge-muted"></span></summary>
          <div class="privacy-body">
            <h4 data-i18n="settings.privacy.rulesTitle"></h4>
            <p class="muted small" data-i18n="settings.privacy.rulesDesc"></p>
            <form id="priv-add-rule-form" class="rule-form">
              <input id="priv-rule-path" class="mono text-input" required placeholder="/Users/me/work/repo">
              <button type="button" id="priv-rule-pick-dir-btn" class="btn btn-secondary btn-xs" data-i18n="settings.privacy.browse"></button>
              <input id="priv-rule-name" class="text-input" data-i18n-placeholder="settings.privacy.namePlaceholder">
              <select id="priv-rule-decision">
                <option value="allow" selected data-i18n="settings.privacy.addAllow"></option>
                <option value="ask" data-i18n="settings.privacy.addAsk"></option>
                <option value="deny" data-i18n="settings.privacy.addDeny"></option>
              </select>
              <button type="submit" class="btn btn-primary btn-xs" data-i18n="settings.privacy.addRule"></button>
            </form>
            <div id="priv-rules-list"></div>
            <h4 data-i18n="settings.privacy.redactTitle"></h4>
            <p class="muted small" data-i18n="settings.privacy.redactDesc"></p>
            <div class="redact-grid">
              <div><textarea id="priv-terms-textarea" rows="6" class="mono" placeholder="ProjectPhoenix&#10;ACME-INTERNAL&#10;re:TKT-[0-9]+"></textarea>
                <button type="button" id="priv-save-terms-btn" class="btn btn-primary btn-xs" data-i18n="settings.privacy.saveTerms"></button></div>
              <div><textarea id="priv-redact-input" rows="3"></textarea>
                <button type="button" id="priv-test-redact-btn" class="btn btn-secondary btn-xs" data-i18n="settings.privacy.testBtn"></button>
                <span class="muted small" data-i18n="settings.privacy.testHint"></span>
                <pre id="priv-redact-output" class="mono redact-output" data-i18n="settings.privacy.ready"></pre></div>
            </div>
          </div>
        </details>
      </section>
      <div class="card settings-card" id="settings-autostart-card">
        <div class="settings-row"><span data-i18n="settings.lang.label"></span>
          <select id="set-language-select"><option value="auto" data-i18n="settings.lang.auto"></option><option value="zh-CN">简体中文</option><option value="en">English</option></select></div>
        <div class="settings-row"><span><span data-i18n="settings.autostart.label"></span><br><span class="muted small"><span data-i18n="settings.autostart.platform"></span><span id="set-os-label">-</span></span></span>${switchHtml('set-autostart-toggle')}</div>
        <div class="settings-row"><span><span data-i18n="settings.notifications.label"></span><br><span class="muted small" data-i18n="settings.notifications.desc"></span></span>${switchHtml('set-notifications-toggle')}</div>
        <div id="settings-version-slot"></div>
        <div class="settings-row"><span data-i18n="settings.quit.label"></span><button type="button" id="set-quit-app-btn" class="btn btn-danger-outline btn-sm" data-i18n="settings.quit.btn"></button></div>
      </div>`;
    I18N.applyDomI18n(main);
    const versionCard = qs('settings-update-card');
    const slot = qs('settings-version-slot');
    if (versionCard && slot) slot.appendChild(versionCard);
    bindSettingsControls();
    return panel;
  }

  // --- drawing ---------------------------------------------------------------------------------

  function platformLabel(os) {
    const v = text(os);
    if (!v) return '-';
    if (v === 'darwin') return tr('macOS (菜单栏常驻)', 'macOS (Menu Bar)');
    if (v === 'windows') return tr('Windows (系统托盘常驻)', 'Windows (System Tray)');
    if (v === 'linux') return tr('Linux (后台/浏览器模式)', 'Linux (Daemon / Web UI)');
    return v;
  }

  function renderSettingsTab() {
    if (!ensureSettingsMarkup()) return;
    const s = statusOf();
    const p = policyOf();
    renderAccountCard();
    setText('set-os-label', platformLabel(s.os));
    const auto = qs('set-autostart-toggle');
    if (auto) auto.checked = has(s, 'autostart') ? !!s.autostart : (has(p, 'auto_start') ? !!p.auto_start : true);
    const notes = qs('set-notifications-toggle');
    if (notes) notes.checked = p.notifications_enabled !== false;
    const select = qs('set-language-select');
    if (select) select.value = I18N.getPref();
    handOff('renderUpdateCard');
    renderSettingsPolicyCards();
    renderHookTargets();
    renderPrivacyTab();
  }

  // The policy and queue cards; the overview's renderer may draw the same elements.
  function renderSettingsPolicyCards() {
    const p = policyOf();
    const mode = ['ask', 'auto', 'manual'].includes(p.upload_mode) ? p.upload_mode : 'ask';
    setText('ov-mode-badge', I18N.translateMode(mode));
    setText('ov-mode-hint', I18N.translateModeHint(mode));
    document.querySelectorAll('#ov-mode-switch .seg-btn').forEach((b) => {
      b.classList.toggle('is-active', b.getAttribute('data-mode') === mode);
    });
    show('set-ask-remember-row', mode === 'ask');
    const paused = isPolicyPaused(p);
    show('ov-pause-btn', !paused);
    show('ov-resume-btn', paused);
    const count = Number(statusOf().queue_count) || 0;
    setText('ov-queue-count', String(count));
    show('set-queue-card', count > 0);
  }

  function renderPrivacyTab() {
    const p = policyOf();
    const box = qs('priv-default-allow-box');
    if (box) box.checked = p.default_allow_project_box !== false;
    const terms = qs('priv-terms-textarea');
    const saved = savedTerms();
    if (terms && document.activeElement !== terms && !state.termsDraftDirty) terms.value = saved.join('\n');
    const rules = Array.isArray(p.project_rules) ? p.project_rules : [];
    setText('priv-rules-count-badge', tf('{n} 条规则', '{n} {n|rule|rules}', { n: rules.length }));
    setText('priv-terms-count-badge', tf('{n} 条敏感词', '{n} {n|term|terms}', { n: saved.length }));
    const list = qs('priv-rules-list');
    if (!list) return;
    if (!rules.length) {
      list.innerHTML = '<p class="muted small">' + escapeHtml(tr('尚未配置任何项目目录规则。', 'No project directory rules configured yet.')) + '</p>';
      return;
    }
    const options = [['allow', tr('允许自动同步', 'Allow Auto Sync')], ['ask', tr('每次询问', 'Always Ask')], ['deny', tr('一律忽略', 'Always Ignore')]];
    const rows = rules.map((r, i) => {
      const name = text(r.project_name) ? I18N.translateProjectName(r.project_name)
        : (text(r.project_key) ? I18N.translateProjectName(r.project_key) : '-');
      const where = text(r.path) || text(r.project_key) || '-';
      const opts = options.map(([v, label]) => '<option value="' + v + '"' + (r.decision === v ? ' selected' : '') + '>' + escapeHtml(label) + '</option>').join('');
      return '<tr><td>' + escapeHtml(name) + '</td><td class="mono">' + escapeHtml(where) + '</td>' +
        '<td><select data-rule-index="' + i + '">' + opts + '</select></td><td>' + escapeHtml(formatTime(r.updated_at)) + '</td>' +
        '<td><button type="button" class="btn btn-ghost btn-xs" data-rule-delete="' + i + '">' + escapeHtml(tr('删除', 'Delete')) + '</button></td></tr>';
    }).join('');
    list.innerHTML = '<table class="rules-table"><thead><tr><th>' + escapeHtml(tr('项目名称', 'Project Name')) + '</th><th>' +
      escapeHtml(tr('目录路径 / Project Key', 'Directory Path / Project Key')) + '</th><th>' + escapeHtml(tr('当前策略', 'Policy')) +
      '</th><th>' + escapeHtml(tr('更新时间', 'Updated')) + '</th><th>' + escapeHtml(tr('操作', 'Action')) + '</th></tr></thead><tbody>' + rows + '</tbody></table>';
  }

  function renderHookTargets() {
    const list = qs('set-hooks-list');
    if (!list) return;
    const targets = hookTargets();
    if (!targets.length) {
      list.innerHTML = '<p class="muted small">' + escapeHtml(tr('暂未获取到 AI 工具检测信息。', 'No AI tool detection details available yet.')) + '</p>';
    } else {
      list.innerHTML = targets.map((h) => {
        const id = text(h.target);
        const detected = isDetectedCard(h);
        const statusBadge = h.installed ? '<span class="badge badge-success">' + escapeHtml(tr('已连接', 'Connected')) + '</span>'
          : (h.detected ? '<span class="badge badge-primary">' + escapeHtml(tr('已检测到 · 未连接', 'Detected · Not Connected')) + '</span>'
            : '<span class="badge badge-muted">' + escapeHtml(tr('未检测到应用', 'App Not Detected')) + '</span>');
        const configs = Array.isArray(h.config_paths) && h.config_paths.length > 1 ? h.config_paths.join(' ; ') : (text(h.config_path) || '-');
        return '<div class="hook-card" data-hook-card="' + escapeHtml(id) + '">' +
          '<div class="hook-card-head">' + agentBadgeHtml(id) +
          (h.variant ? ' <span class="badge badge-muted">' + escapeHtml(h.variant) + '</span>' : '') + ' ' + statusBadge +
          (h.is_custom ? ' <span class="badge badge-warn">' + escapeHtml(tr('自定义位置', 'Custom Path')) + '</span>' : '') +
          (h.warning ? ' <span class="badge badge-danger">' + escapeHtml(tr('连接异常', 'Connection Issue')) + '</span>' : '') +
          '<label class="ui-switch hook-switch"><input type="checkbox" data-set-hook-switch="' + escapeHtml(id) + '"' + (h.installed ? ' checked' : '') +
          '><span class="ui-switch-track"></span></label></div>' +
          '<div class="hook-path mono small" data-hook-app>' + escapeHtml(text(h.app_path) || tr('未检测到安装路径', 'Install path not detected')) + '</div>' +
          '<div class="hook-path mono small" data-hook-config>' + escapeHtml(configs) + '</div>' +
          (h.warning ? '<div class="hook-warning small">' + escapeHtml(h.warning) + '</div>' : '') +
          '<div class="hook-actions"><button type="button" class="btn btn-ghost btn-xs" data-config-agent-path="' + escapeHtml(id) + '">' +
          escapeHtml(detected ? tr('修改位置', 'Change Path') : tr('指定位置', 'Set Path')) + '</button>' +
          (h.is_custom ? '<button type="button" class="btn btn-ghost btn-xs" data-reset-agent-path="' + escapeHtml(id) + '">' + escapeHtml(tr('恢复默认', 'Reset Default')) + '</button>' : '') +
          '</div></div>';
      }).join('');
    }
    const waiting = agentsWaiting();
    const banner = qs('set-new-agents-banner');
    if (banner) banner.classList.toggle('is-hidden', !waiting.length);
    setText('set-new-agents-text', waiting.length ? tf('检测到 {n} 款已安装的本地 AI 工具尚未连接：{names}',
      'Detected {n} installed local AI tool(s) not yet connected: {names}',
      { n: waiting.length, names: waiting.map((h) => agentLabel(h.target)).join(I18N.getLang() === 'en' ? ', ' : '、') }) : '');
  }

  function agentsWaiting() {
    return hookTargets().filter((h) => h && h.detected && !h.installed && h.disabled !== true);
  }

  // --- account card and address fields ---------------------------------------------------------

  function setServerUrlHint(el, message, kind) {
    if (!el) return;
    el.textContent = text(message);
    el.className = 'server-url-hint' + (kind ? ' is-' + kind : '') + (text(message) ? '' : ' is-hidden');
  }

  function syncServerUrlInputs(force) {
    const s = statusOf();
    const placeholder = text(s.default_server_url).trim() ||
      tf('例如 http://{host}:8787', 'e.g. http://{host}:8787', { host: SAMPLE_PRIVATE_HOST });
    [['set-server-url-input', 'setDirty', 'set-server-url-hint'], ['ob-server-url-input', 'obDirty', 'ob-server-url-hint']].forEach(([id, dirty, hintId]) => {
      const input = qs(id);
      if (!input) return;
      input.placeholder = placeholder;
      if (force || (document.activeElement !== input && !state.serverConfig[dirty])) input.value = text(s.server_url);
      const hint = qs(hintId);
      if (s.server_url_env_override && hint && !hint.textContent) {
        setServerUrlHint(hint, tr('当前检测到环境变量 KESTREL_METRIC_SERVER_URL 覆盖', 'Overridden by KESTREL_METRIC_SERVER_URL environment variable'), 'warn');
      }
    });
    // "Default" only means something when the build has a default to go back to.
    const hasDefault = !!text(s.default_server_url).trim();
    show('set-reset-server-btn', hasDefault);
    show('ob-reset-server-btn', hasDefault);
  }

  function noServerHint() {
    return tr('尚未设置服务端地址：请先填写团队的服务地址，再授权登录。', 'No server URL is set yet: enter your team\'s server URL first, then sign in.');
  }

  // The web console of the configured server; none without an address that parses as http(s).
  function consoleURL() {
    const u = configuredServerURL(statusOf());
    try {
      const parsed = new URL(u);
      if (parsed.protocol === 'http:' || parsed.protocol === 'https:') return u;
    } catch (e) { /* no console to point at */ }
    return '';
  }

  function renderAccountCard() {
    const s = statusOf();
    const badge = qs('ov-conn-badge');
    if (badge) {
      if (s.connected) {
        badge.textContent = tr('在线已连接', 'Connected');
        badge.className = 'badge badge-success';
        badge.removeAttribute('title');
      } else if (text(s.auth_error)) {
        badge.textContent = tr('连接异常', 'Connection Error');
        badge.className = 'badge badge-danger';
        badge.title = text(s.auth_error);
      } else {
        badge.textContent = tr('待认证/离线', 'Offline / Sign In');
        badge.className = 'badge badge-warn';
      }
    }
    const errBox = qs('ov-auth-error');
    if (errBox) {
      const err = !s.connected ? text(s.auth_error) : '';
      errBox.textContent = err ? tf('连接失败：{err}', 'Connection failed: {err}', { err }) : '';
      errBox.classList.toggle('is-hidden', !err);
    }
    syncServerUrlInputs(false);
    const who = accountIdentity(s);
    setText('ov-org', who.org || '-');
    setText('ov-employee', who.name ? who.name + (who.department ? ' (' + who.department + ')' : '') : tr('未配置', 'Not configured'));
    const targets = hookTargets();
    setText('ov-hooks-summary', targets.filter((h) => h && h.installed).length + ' / ' + (targets.length || 5));
    const signedIn = isAccountLoggedIn();
    show('set-browser-login-btn', !signedIn);
    show('set-logout-btn', signedIn);
    if (signedIn) show('set-login-pending-banner', false);
    const link = qs('set-open-web-console-btn');
    if (link) {
      const url = consoleURL();
      if (url) link.href = url;
      else link.removeAttribute('href');
      show('set-open-web-console-btn', !!url);
    }
  }

  // --- settings controls -------------------------------------------------------------------------

  async function savePolicyPatch(patch, okMessage, failTemplate) {
    try {
      await apiFetch('/api/local/policy', { method: 'PUT', body: patch });
      if (okMessage) showToast(okMessage, 'success');
      await refreshStatusAndPending();
      return true;
    } catch (err) {
      showToast(tf(failTemplate[0], failTemplate[1], { err: errorText(err), msg: errorText(err) }), 'error');
      return false;
    }
  }

  async function postAndRefresh(path, body, okMessage, failTemplate, method) {
    try {
      const reply = await apiFetch(path, { method: method || 'POST', body: body || {} });
      if (okMessage) showToast(typeof okMessage === 'function' ? okMessage(reply) : okMessage, 'success');
      await refreshStatusAndPending();
      return reply;
    } catch (err) {
      if (failTemplate) showToast(tf(failTemplate[0], failTemplate[1], { msg: errorText(err), err: errorText(err) }), 'error');
      throw err;
    }
  }

  function currentRules() {
    const p = policyOf();
    return Array.isArray(p.project_rules) ? p.project_rules : [];
  }

  function bindSettingsControls() {
    const modeSwitch = qs('ov-mode-switch');
    if (modeSwitch) {
      modeSwitch.addEventListener('click', (e) => {
        const b = e.target.closest('[data-mode]');
        if (!b) return;
        savePolicyPatch({ upload_mode: b.getAttribute('data-mode') }, tr('上传模式已更新', 'Upload mode updated'), ['更新模式失败: {msg}', 'Failed to update mode: {msg}']);
      });
    }
    onClick('ov-pause-btn', () => postAndRefresh('/api/local/policy/pause', { minutes: 60 }, tr('已暂停自动同步 1 小时', 'Auto sync paused for 1 hour'), ['操作失败: {msg}', 'Action failed: {msg}']).catch(() => {}));
    onClick('ov-resume-btn', () => postAndRefresh('/api/local/policy/resume', {}, tr('已恢复实时同步', 'Real-time sync resumed'), ['操作失败: {msg}', 'Action failed: {msg}']).catch(() => {}));
    const precheck = qs('priv-default-allow-box');
    if (precheck) precheck.addEventListener('change', () => savePolicyPatch({ default_allow_project_box: precheck.checked }, tr('弹窗默认选项已更新', 'Prompt default updated'), ['保存策略失败: {err}', 'Failed to save policy: {err}']));
    onClick('ov-flush-btn', () => postAndRefresh('/api/local/queue/flush', {}, (r) => tf('队列上传完成（成功 {n} 条）', 'Queue flushed ({n} uploaded)', { n: Number(r && r.flushed) || 0 }), ['上传队列失败: {msg}', 'Queue upload failed: {msg}']).catch(() => {}));
    onClick('ov-clear-queue-btn', () => {
      const n = Number(statusOf().queue_count) || 0;
      if (n <= 0) {
        showToast(tr('当前本地上传队列为空', 'Local upload queue is empty'), 'info');
        return;
      }
      openConfirmModal({
        title: tr('确认清空本地上传队列', 'Clear Local Upload Queue'),
        desc: tf('确定要清空本地待发送队列中的 {n} 条事件吗？', 'Clear {n} pending event(s) from the local queue?', { n }),
        warning: tr('清空后这些尚未上传的事件将被永久移除，如需同步需后续通过历史扫描重新上传。', 'Cleared events will be permanently removed from the pending queue. Use Scan History to re-upload them later if needed.'),
        confirmText: tr('确认清空', 'Clear Queue'),
        onConfirm: () => postAndRefresh('/api/local/queue/clear', {}, tr('已清空本地上传队列', 'Local upload queue cleared'))
      });
    });
    onClick('priv-rule-pick-dir-btn', async (e) => {
      const btn = e.currentTarget;
      btn.disabled = true;
      try {
        const r = await apiFetch('/api/local/agents/pick-path', { method: 'POST', body: { kind: 'dir', title: tr('选择项目文件夹', 'Select Project Folder') } });
        if (r && r.ok && !r.cancelled && text(r.path)) {
          qs('priv-rule-path').value = r.path;
          const name = qs('priv-rule-name');
          if (name && !name.value.trim()) name.value = lastSegment(r.path);
        }
      } catch (err) {
        showToast(tf('选择文件夹失败: {msg}', 'Failed to select folder: {msg}', { msg: errorText(err) }), 'error');
      }
      btn.disabled = false;
    });
    const form = qs('priv-add-rule-form');
    if (form) {
      form.addEventListener('submit', async (e) => {
        e.preventDefault();
        const pathEl = qs('priv-rule-path');
        const nameEl = qs('priv-rule-name');
        const p = pathEl.value.trim();
        if (!p) return;
        try {
          await postAndRefresh('/api/local/policy/project-rule', { path: p, project_name: nameEl.value.trim(), decision: qs('priv-rule-decision').value },
            tr('项目规则已添加', 'Project rule added'), ['添加规则失败: {msg}', 'Failed to add rule: {msg}']);
          pathEl.value = '';
          nameEl.value = '';
        } catch (err) { /* toast shown */ }
      });
    }
    const rulesList = qs('priv-rules-list');
    if (rulesList) {
      rulesList.addEventListener('change', (e) => {
        const sel = e.target.closest('select[data-rule-index]');
        if (!sel) return;
        const r = currentRules()[Number(sel.getAttribute('data-rule-index'))];
        if (!r) return;
        const decision = sel.value;
        postAndRefresh('/api/local/policy/project-rule', { path: text(r.path), project_key: text(r.project_key), project_name: text(r.project_name), decision },
          tf('已更新为「{label}」', 'Updated to "{label}"', { label: I18N.translateDecision(decision) }), ['更新规则失败: {msg}', 'Failed to update rule: {msg}']).catch(() => {});
      });
      rulesList.addEventListener('click', (e) => {
        const b = e.target.closest('[data-rule-delete]');
        if (!b) return;
        const r = currentRules()[Number(b.getAttribute('data-rule-delete'))];
        if (!r) return;
        openConfirmModal({
          title: tr('确认删除项目目录规则', 'Delete Project Rule'),
          desc: tf('确定要删除 {target} 的同步规则吗？', 'Delete the sync rule for {target}?', { target: text(r.path) || text(r.project_key) || tr('该项目', 'this project') }),
          warning: tr('删除后该项目的新会话将恢复按默认同步策略处理。', 'After deletion, new sessions in this project will follow the default sync policy.'),
          confirmText: tr('确认删除', 'Delete'),
          onConfirm: () => postAndRefresh('/api/local/policy/project-rule', { path: text(r.path), project_key: text(r.project_key) }, tr('项目规则已删除', 'Project rule deleted'), null, 'DELETE')
        });
      });
    }
    const terms = qs('priv-terms-textarea');
    if (terms) terms.addEventListener('input', () => { state.termsDraftDirty = true; });
    onClick('priv-save-terms-btn', async () => {
      try {
        await apiFetch('/api/local/policy', { method: 'PUT', body: { custom_redact_terms: draftTerms() } });
        state.termsDraftDirty = false;
        showToast(tr('脱敏词库已保存', 'Redaction terms saved'), 'success');
        await refreshStatusAndPending();
        if (terms && !state.termsDraftDirty) terms.value = savedTerms().join('\n');
      } catch (err) {
        showToast(tf('保存词库失败: {msg}', 'Failed to save terms: {msg}', { msg: errorText(err) }), 'error');
      }
    });
    onClick('priv-test-redact-btn', async () => {
      try {
        const r = await apiFetch('/api/local/redact/preview', { method: 'POST', body: { text: qs('priv-redact-input').value, custom_terms: draftTerms() } });
        setText('priv-redact-output', text(r.redacted_text) || text(r.text));
      } catch (err) {
        showToast(tf('脱敏测试失败: {msg}', 'Redaction preview failed: {msg}', { msg: errorText(err) }), 'error');
      }
    });
    const lang = qs('set-language-select');
    if (lang) {
      lang.addEventListener('change', async () => {
        const r = await I18N.setLanguage(lang.value, { remote: true, token: state.token });
        if (r && r.ok === false) showToast(tr('保存语言设置失败', 'Failed to save language setting'), 'error');
        else showToast(tr('界面语言已更新', 'Display language updated'), 'success');
      });
    }
    const auto = qs('set-autostart-toggle');
    if (auto) {
      auto.addEventListener('change', async () => {
        const want = auto.checked;
        try {
          await apiFetch('/api/local/autostart', { method: 'POST', body: { enabled: want } });
          showToast(want ? tr('已开启开机自启动', 'Launch at login enabled') : tr('已关闭开机自启动', 'Launch at login disabled'), 'success');
          await refreshStatusAndPending();
        } catch (err) {
          auto.checked = !want;
          showToast(tf('设置自启动失败: {err}', 'Failed to update launch at login: {err}', { err: errorText(err) }), 'error');
        }
      });
    }
    const notes = qs('set-notifications-toggle');
    if (notes) {
      notes.addEventListener('change', () => {
        const on = notes.checked;
        savePolicyPatch({ notifications_enabled: on }, on ? tr('已开启系统桌面通知', 'Desktop notifications enabled') : tr('已关闭系统桌面通知', 'Desktop notifications disabled'),
          ['保存策略失败: {err}', 'Failed to save policy: {err}']);
      });
    }
    onClick('set-quit-app-btn', async () => {
      try { await apiFetch('/api/local/quit', { method: 'POST', body: {} }); } catch (e) { /* closing anyway */ }
      const host = nativeHost();
      if (host) {
        try { host.postMessage({ action: 'quitApp' }); } catch (e) { /* no host */ }
      }
      try { window.close(); } catch (e) { /* refused */ }
    });
    // Account card.
    const setInput = qs('set-server-url-input');
    if (setInput) {
      setInput.addEventListener('input', () => { state.serverConfig.setDirty = true; });
      setInput.addEventListener('keydown', (e) => { if (e.key === 'Enter') saveServerUrl(setInput, qs('set-server-url-hint'), qs('set-save-server-btn'), false); });
    }
    onClick('set-save-server-btn', () => saveServerUrl(qs('set-server-url-input'), qs('set-server-url-hint'), qs('set-save-server-btn'), false));
    onClick('set-reset-server-btn', () => saveServerUrl(qs('set-server-url-input'), qs('set-server-url-hint'), qs('set-reset-server-btn'), true));
    onClick('set-browser-login-btn', () => triggerBrowserLogin(qs('set-login-pending-banner'), setInput ? setInput.value.trim() : ''));
    onClick('set-logout-btn', () => openConfirmModal({
      title: tr('确认退出登录', 'Sign Out'),
      desc: tr('确定要退出当前团队账号并清除本地授权凭证吗？', 'Sign out of your team account and clear local credentials?'),
      warning: tr('退出后将暂停云端会话同步与协作接力；配置的服务端地址与本地项目规则会保留，随时可重新登录或切换账号。', 'Cloud session sync and team relays will pause until you sign in again. Server URL and local project rules are preserved.'),
      confirmText: tr('确认退出', 'Sign Out'),
      onConfirm: async () => {
        await apiFetch('/api/local/auth/logout', { method: 'POST', body: {} });
        resetRemoteViewsAfterServerSwitch();
        showToast(tr('已退出登录，可重新授权或切换其他账号', 'Signed out; you can sign in again or switch accounts'), 'success');
        await refreshStatusAndPending({ force: true });
      }
    }));
    // Agent cards.
    const hooks = qs('set-hooks-list');
    if (hooks) {
      hooks.addEventListener('change', (e) => {
        const sw = e.target.closest('[data-set-hook-switch]');
        if (sw) toggleHookTarget(sw.getAttribute('data-set-hook-switch'), sw.checked, sw);
      });
      hooks.addEventListener('click', (e) => {
        const cfg = e.target.closest('[data-config-agent-path]');
        if (cfg) openAgentPathDrawer(cfg.getAttribute('data-config-agent-path'), {});
        const reset = e.target.closest('[data-reset-agent-path]');
        if (reset) resetAgentPath(reset.getAttribute('data-reset-agent-path'));
      });
    }
    onClick('set-scan-agents-btn', (e) => runAgentScan(true, e.currentTarget));
    onClick('set-connect-new-agents-btn', (e) => connectAllWaitingAgents(e.currentTarget));
  }

  // --- agent connections -----------------------------------------------------------------------

  function agentConnectionsChanged() {
    state.sessions.loaded = false;
    state.localScan = null;
    handOff('runLocalScan');
    if (state.activeTab === 'sessions') handOff('loadUnifiedSessions');
  }

  async function toggleHookTarget(agent, on, sw) {
    const h = findHookTarget(agent);
    const name = agentLabel(agent);
    if (on && !isDetectedCard(h)) {
      if (sw) sw.checked = false;
      showToast(tf('未检测到 {name}，请先全盘扫描或手动指定应用/配置位置', '{name} not detected. Scan machine or specify its app/config path.', { name }), 'info');
      openAgentPathDrawer(agent, { connectOnSave: true });
      return;
    }
    if (sw) sw.disabled = true;
    try {
      await apiFetch(on ? '/api/local/hooks/install' : '/api/local/hooks/uninstall', { method: 'POST', body: { targets: [agent] } });
      showToast(on ? tf('{name} 已连接（新开终端/IDE 会话后生效）', '{name} connected (active in new terminal/IDE sessions)', { name })
        : tf('已断开 {name} 连接', 'Disconnected {name}', { name }), 'success');
      await refreshStatusAndPending();
      agentConnectionsChanged();
    } catch (err) {
      if (sw) sw.checked = !on;
      showToast(on ? tf('连接 {name} 失败: {err}', 'Failed to connect {name}: {err}', { name, err: errorText(err) })
        : tf('断开 {name} 失败: {err}', 'Failed to disconnect {name}: {err}', { name, err: errorText(err) }), 'error');
    }
    if (sw && sw.isConnected) sw.disabled = false;
  }

  async function runAgentScan(deep, btn) {
    const old = btn ? btn.textContent : '';
    if (btn) {
      btn.disabled = true;
      btn.textContent = deep ? tr('正在全盘扫描...', 'Scanning...') : tr('正在检测...', 'Detecting...');
    }
    let reply = null;
    try {
      reply = await apiFetch('/api/local/agents/detect', { method: 'POST', body: { deep: !!deep } });
      if (state.status && Array.isArray(reply.hook_targets)) {
        state.status.hook_targets = reply.hook_targets;
        applyStatusPayload();
      } else {
        await refreshStatusAndPending();
      }
      const n = Number(reply.detected_count) || 0;
      showToast(tf('扫描完成：已检测到 {n} 款本地 AI 工具', 'Scan complete: detected {n} local AI tools', { n }), n > 0 ? 'success' : 'info');
    } catch (err) {
      showToast(tf('扫描检测失败: {err}', 'Scan failed: {err}', { err: errorText(err) }), 'error');
    }
    if (btn) {
      btn.disabled = false;
      btn.textContent = old;
    }
    return reply;
  }

  async function connectAllWaitingAgents(btn) {
    const waiting = agentsWaiting().map((h) => h.target);
    if (!waiting.length) return;
    const old = btn ? btn.textContent : '';
    if (btn) {
      btn.disabled = true;
      btn.textContent = tr('连接中...', 'Connecting...');
    }
    try {
      await apiFetch('/api/local/hooks/install', { method: 'POST', body: { targets: waiting } });
      showToast(tf('已一键连接 {n} 款 AI 工具', 'Connected {n} AI tool(s)', { n: waiting.length }), 'success');
      await refreshStatusAndPending();
      agentConnectionsChanged();
    } catch (err) {
      showToast(tf('一键连接失败: {msg}', 'Quick connect failed: {msg}', { msg: errorText(err) }), 'error');
    }
    if (btn && btn.isConnected) {
      btn.disabled = false;
      btn.textContent = old;
    }
  }

  async function resetAgentPath(agent) {
    const name = agentLabel(agent);
    try {
      await apiFetch('/api/local/agents/config', { method: 'POST', body: { target: agent, reset: true } });
      showToast(tf('已恢复 {name} 默认自动检测', 'Restored auto-detection for {name}', { name }), 'success');
      await refreshStatusAndPending();
      agentConnectionsChanged();
      return true;
    } catch (err) {
      showToast(tf('恢复默认位置失败: {err}', 'Failed to reset path: {err}', { err: errorText(err) }), 'error');
      return false;
    }
  }

  function openAgentPathDrawer(agent, options) {
    const o = options || {};
    const h = findHookTarget(agent) || {};
    const name = agentLabel(agent);
    const hint = AGENT_PATH_HINTS[agent];
    const hintText = hint ? tf('默认配置文件：{file}；可通过环境变量 {env} 调整。', 'Default config: {file}; moved by {env}.', { file: hint[0], env: hint[1] })
      : tr('可填写可执行文件、安装目录、配置目录或 JSON 配置文件。', 'Give the executable, install folder, config folder or JSON config file.');
    const appValue = text(h.custom_app_path) || text(h.app_path);
    const cfgValue = text(h.custom_config_path) || (isDetectedCard(h) ? text(h.config_path) : '');
    const body = '<p class="muted small">' + escapeHtml(hintText) + '</p>' +
      '<button type="button" id="agent-drawer-scan-btn" class="btn btn-secondary btn-xs">' + escapeHtml(tr('全盘扫描检测', 'Scan Machine')) + '</button>' +
      '<label class="drawer-label">' + escapeHtml(tr('应用位置（可执行文件、应用包或安装目录）', 'App path (executable, app bundle or install folder)')) + '</label>' +
      '<div class="drawer-row"><input id="agent-app-path-input" class="mono text-input">' +
      '<button type="button" class="btn btn-ghost btn-xs" data-pick-kind="app" data-pick-field="agent-app-path-input">' + escapeHtml(tr('选择应用...', 'Choose App...')) + '</button>' +
      '<button type="button" class="btn btn-ghost btn-xs" data-pick-kind="dir" data-pick-field="agent-app-path-input">' + escapeHtml(tr('选择目录...', 'Choose Folder...')) + '</button></div>' +
      '<label class="drawer-label">' + escapeHtml(tr('配置位置（目录或 .json 文件）', 'Config path (folder or .json file)')) + '</label>' +
      '<div class="drawer-row"><input id="agent-config-path-input" class="mono text-input">' +
      '<button type="button" class="btn btn-ghost btn-xs" data-pick-kind="dir" data-pick-field="agent-config-path-input">' + escapeHtml(tr('选择目录...', 'Choose Folder...')) + '</button>' +
      '<button type="button" class="btn btn-ghost btn-xs" data-pick-kind="file" data-pick-field="agent-config-path-input">' + escapeHtml(tr('选择文件...', 'Choose File...')) + '</button></div>' +
      '<div id="agent-path-error" class="form-error"></div>';
    const footer = (h.is_custom ? '<button type="button" id="agent-path-restore-btn" class="btn btn-ghost btn-sm">' + escapeHtml(tr('恢复默认', 'Reset Default')) + '</button>' : '') +
      '<button type="button" id="agent-path-cancel-btn" class="btn btn-secondary btn-sm">' + escapeHtml(t('common.cancel')) + '</button>' +
      '<button type="button" id="agent-path-save-btn" class="btn btn-secondary btn-sm">' + escapeHtml(tr('仅保存位置', 'Save Paths Only')) + '</button>' +
      '<button type="button" id="agent-path-connect-btn" class="btn btn-primary btn-sm">' + escapeHtml(tr('保存并立即连接', 'Save & Connect')) + '</button>';
    openDrawer(tr('工具位置与连接配置', 'Tool Path & Hook Configuration'), tf('{name} · 位置检测与连接', '{name} · Path & Connection', { name }), body, footer);
    qs('agent-app-path-input').value = appValue;
    qs('agent-config-path-input').value = cfgValue;
    const errLine = qs('agent-path-error');
    if (o.connectOnSave) {
      errLine.textContent = tf('未在默认路径发现 {name}，请先「全盘扫描」或选择应用/配置位置后点击「保存并立即连接」。',
        '{name} was not found at default paths. Scan machine or pick paths below, then click Save & Connect.', { name });
    }
    onClick('agent-drawer-scan-btn', async (e) => {
      const reply = await runAgentScan(true, e.currentTarget);
      const now = findHookTarget(agent);
      if (reply && now) {
        if (text(now.app_path)) qs('agent-app-path-input').value = now.app_path;
        if (isDetectedCard(now) && text(now.config_path)) qs('agent-config-path-input').value = now.config_path;
      }
    });
    qs('drawer-body').querySelectorAll('[data-pick-kind]').forEach((b) => {
      b.addEventListener('click', async () => {
        const label = b.textContent;
        b.disabled = true;
        b.textContent = tr('选择中...', 'Choosing...');
        try {
          const r = await apiFetch('/api/local/agents/pick-path', { method: 'POST', body: { kind: b.getAttribute('data-pick-kind'), title: name + ' · ' + label.replace(/\.\.\.$/, '') } });
          if (r && !r.cancelled && text(r.path)) qs(b.getAttribute('data-pick-field')).value = r.path;
        } catch (err) {
          errLine.textContent = tf('打开系统选择器失败，可直接手动粘贴路径: {err}', 'System picker failed; paste path directly: {err}', { err: errorText(err) });
        }
        b.disabled = false;
        b.textContent = label;
      });
    });
    onClick('agent-path-cancel-btn', closeDrawer);
    onClick('agent-path-restore-btn', async () => {
      if (await resetAgentPath(agent)) closeDrawer();
    });
    const save = async (connect, btn) => {
      const app = qs('agent-app-path-input').value.trim();
      const cfg = qs('agent-config-path-input').value.trim();
      if (!app && !cfg) {
        errLine.textContent = tr('请至少填写或选择一个应用位置或配置位置', 'Please enter or select at least an app or config path');
        return;
      }
      const old = btn.textContent;
      btn.disabled = true;
      btn.textContent = connect ? tr('连接中...', 'Connecting...') : tr('保存中...', 'Saving...');
      try {
        await apiFetch('/api/local/agents/config', { method: 'POST', body: { target: agent, app_path: app, config_path: cfg, connect } });
        closeDrawer();
        showToast(connect ? tf('{name} 位置已保存并完成连接（新开会话后生效）', '{name} path saved & connected (active in new sessions)', { name })
          : tf('{name} 自定义位置已保存', 'Custom path saved for {name}', { name }), 'success');
        await refreshStatusAndPending();
        agentConnectionsChanged();
      } catch (err) {
        errLine.textContent = errorText(err);
      }
      btn.disabled = false;
      btn.textContent = old;
    };
    onClick('agent-path-save-btn', (e) => save(false, e.currentTarget));
    onClick('agent-path-connect-btn', (e) => save(true, e.currentTarget));
  }

  // --- onboarding, sign-in and server address --------------------------------------------------

  function ensureOnboardingMarkup() {
    const backdrop = qs('onboarding-backdrop');
    const modal = backdrop ? backdrop.querySelector('.modal') : null;
    if (!modal || modal.getAttribute('data-built') === '1') return modal;
    modal.setAttribute('data-built', '1');
    modal.classList.add('onboarding-modal');
    modal.innerHTML = `
      <header class="modal-header ob-header">
        <svg class="brand-logo" width="36" height="36" aria-hidden="true"><use href="#tl-logo"/></svg>
        <div><h2 class="modal-title" data-i18n="ob.title"></h2><p class="muted small" data-i18n="ob.subtitle"></p></div>
        <button type="button" id="ob-close-btn" class="btn btn-ghost btn-sm icon-btn" data-i18n-aria-label="ob.closeAria">✕</button>
      </header>
      <div class="modal-body">
        <div class="ob-server-bar"><span class="muted" data-i18n="ob.serverLabel"></span> <span id="ob-server-url-display" class="mono"></span>
          <span id="ob-step1-badge" class="badge badge-warn" data-i18n="ob.step1BadgePending"></span>
          <button type="button" id="ob-edit-server-btn" class="btn btn-ghost btn-xs" data-i18n="ob.editBtn"></button></div>
        <div id="ob-server-edit-row" class="ob-server-edit is-hidden">
          <input type="url" id="ob-server-url-input" class="mono text-input">
          <button type="button" id="ob-save-server-btn" class="btn btn-secondary btn-xs" data-i18n="ob.saveAndTestBtn"></button>
          <button type="button" id="ob-reset-server-btn" class="btn btn-ghost btn-xs" data-i18n="common.default"></button>
          <button type="button" id="ob-cancel-server-btn" class="btn btn-ghost btn-xs" data-i18n="ob.collapseBtn"></button>
        </div>
        <div id="ob-server-url-hint" class="server-url-hint is-hidden"></div>
        <div id="ob-login-account-summary" class="ob-summary is-hidden"></div>
        <button type="button" id="ob-browser-login-btn" class="btn btn-primary ob-login-btn" data-i18n="ob.browserLoginBtn"></button>
        <p id="ob-login-pending-hint" class="muted small is-hidden" data-i18n="ob.loginPendingHint"></p>
        <button type="button" id="ob-toggle-exchange-btn" class="btn btn-ghost btn-xs" data-i18n="ob.toggleExchangeBtn"></button>
        <div id="ob-exchange-wrap" class="ob-exchange is-hidden">
          <input id="ob-exchange-code-input" class="mono text-input" autocomplete="off" spellcheck="false" data-i18n-placeholder="ob.exchangePlaceholder" data-i18n-aria-label="ob.exchangeAria">
          <button type="button" id="ob-exchange-code-btn" class="btn btn-primary btn-xs" data-i18n="ob.exchangeConfirmBtn"></button>
          <div id="ob-exchange-error" class="form-error"></div>
        </div>
        <p class="muted small ob-note" data-i18n="ob.quietNote"></p>
      </div>`;
    I18N.applyDomI18n(modal);
    onClick('ob-close-btn', () => closeOnboardingModal());
    onClick('ob-edit-server-btn', () => {
      state.onboarding.showServerEdit = !state.onboarding.showServerEdit;
      syncOnboardingModalState();
      if (state.onboarding.showServerEdit) qs('ob-server-url-input').focus();
    });
    onClick('ob-cancel-server-btn', () => {
      state.onboarding.showServerEdit = false;
      syncOnboardingModalState();
    });
    const input = qs('ob-server-url-input');
    input.addEventListener('input', () => { state.serverConfig.obDirty = true; });
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') saveServerUrl(input, qs('ob-server-url-hint'), qs('ob-save-server-btn'), false); });
    onClick('ob-save-server-btn', () => saveServerUrl(input, qs('ob-server-url-hint'), qs('ob-save-server-btn'), false));
    onClick('ob-reset-server-btn', () => saveServerUrl(input, qs('ob-server-url-hint'), qs('ob-reset-server-btn'), true));
    onClick('ob-browser-login-btn', () => {
      if (!input.value.trim() && !configuredServerURL(statusOf())) {
        // Nothing to sign in to yet: ask for the address, send nothing.
        setServerUrlHint(qs('ob-server-url-hint'), noServerHint(), 'error');
        input.focus();
        return;
      }
      state.onboarding.showExchange = true;
      syncOnboardingModalState();
      triggerBrowserLogin(qs('ob-login-pending-hint'), input.value.trim());
    });
    onClick('ob-toggle-exchange-btn', () => {
      state.onboarding.showExchange = !state.onboarding.showExchange;
      syncOnboardingModalState();
      if (state.onboarding.showExchange) qs('ob-exchange-code-input').focus();
    });
    onClick('ob-exchange-code-btn', () => submitOnboardingExchangeCode());
    qs('ob-exchange-code-input').addEventListener('keydown', (e) => { if (e.key === 'Enter') submitOnboardingExchangeCode(); });
    return modal;
  }

  function syncOnboardingModalState() {
    if (!ensureOnboardingMarkup()) return;
    const s = statusOf();
    const known = configuredServerURL(s);
    const display = setText('ob-server-url-display', known || tr('尚未设置', 'Not set'));
    if (display) display.classList.toggle('is-unset', !known);
    // No address anywhere: the editor is the first thing the dialog shows, and stays open.
    if (!known && state.status) state.onboarding.showServerEdit = true;
    show('ob-edit-server-btn', !!known);
    show('ob-cancel-server-btn', !!known);
    const obHint = qs('ob-server-url-hint');
    if (obHint && state.status) {
      if (!known && !obHint.textContent) setServerUrlHint(obHint, noServerHint(), 'warn');
      else if (known && obHint.textContent === noServerHint()) setServerUrlHint(obHint, '', '');
    }
    const signedIn = isAccountLoggedIn();
    const badge = qs('ob-step1-badge');
    if (badge) {
      badge.textContent = signedIn ? tr('✓ 已授权', '✓ Authorized') : t('ob.step1BadgePending');
      badge.className = 'badge ' + (signedIn ? 'badge-success' : 'badge-warn');
    }
    setText('ob-browser-login-btn', signedIn ? tr('重新通过浏览器授权 / 切换账号', 'Re-authorize / Switch Account in Browser') : t('ob.browserLoginBtn'));
    const summary = qs('ob-login-account-summary');
    if (summary) {
      if (signedIn) {
        show('ob-login-pending-hint', false);
        const who = accountIdentity(s);
        const emp = who.name || tr('团队账号', 'Team Account');
        const orgName = who.org;
        summary.textContent = tf('当前已授权：{emp}{org}', 'Authorized as: {emp}{org}', { emp, org: orgName ? ' (' + orgName + ')' : '' });
        summary.classList.remove('is-hidden');
      } else {
        summary.textContent = '';
        summary.classList.add('is-hidden');
      }
    }
    show('ob-server-edit-row', state.onboarding.showServerEdit);
    show('ob-exchange-wrap', state.onboarding.showExchange);
    syncServerUrlInputs(false);
  }

  function openOnboardingModal() {
    if (!ensureOnboardingMarkup()) return;
    state.serverConfig.obDirty = false;
    state.onboarding.showServerEdit = false;
    state.onboarding.showExchange = false;
    state.onboarding.exchanging = false;
    setText('ob-exchange-error', '');
    syncOnboardingModalState();
    syncServerUrlInputs(true);
    showOverlay('onboarding-backdrop');
  }

  function closeOnboardingModal() {
    state.onboarding.dismissed = true;
    hideOverlay('onboarding-backdrop');
    markOnboardingCompleted();
  }

  function maybeAutoOpenOnboarding() {
    if (state.mode !== 'control' || !state.status) return;
    if (state.onboarding.autoPrompted || state.onboarding.dismissed || isAccountLoggedIn()) return;
    state.onboarding.autoPrompted = true;
    openOnboardingModal();
  }

  async function markOnboardingCompleted() {
    const p = policyOf();
    if (p.onboarding_completed || state.onboarding.autoCompletedSent) return;
    state.onboarding.autoCompletedSent = true;
    try {
      const r = await apiFetch('/api/local/policy', { method: 'PUT', body: { onboarding_completed: true } });
      if (r && isPlainObject(r.policy)) state.policy = r.policy;
      else if (state.policy) state.policy.onboarding_completed = true;
    } catch (err) {
      state.onboarding.autoCompletedSent = false;
    }
  }

  async function saveServerUrl(input, hint, btn, reset) {
    if (state.serverConfig.saving) return;
    const value = input ? input.value.trim() : '';
    if (!reset) {
      if (!value) {
        setServerUrlHint(hint, tf('请输入远端服务地址（例如 http://{host}:8787）', 'Enter a remote server URL (e.g. http://{host}:8787)', { host: SAMPLE_PRIVATE_HOST }), 'error');
        showToast(tr('请输入远端服务地址', 'Please enter a server URL'), 'error');
        return;
      }
      if (!isValidServerURL(value)) {
        const msg = tr('服务地址须以 http:// 或 https:// 开头', 'Server URL must start with http:// or https://');
        setServerUrlHint(hint, msg, 'error');
        showToast(msg, 'error');
        return;
      }
    }
    state.serverConfig.saving = true;
    const old = btn ? btn.textContent : '';
    if (btn) {
      btn.disabled = true;
      btn.textContent = tr('保存中...', 'Saving...');
    }
    try {
      const r = await apiFetch('/api/local/auth/config', { method: 'POST', body: reset ? { reset_default: true } : { server_url: value } });
      state.serverConfig.setDirty = false;
      state.serverConfig.obDirty = false;
      const saved = text(r.config && r.config.server_url);
      ['set-server-url-input', 'ob-server-url-input'].forEach((id) => { const el = qs(id); if (el) el.value = saved; });
      setText('ob-server-url-display', saved || text(statusOf().default_server_url).trim() || tr('尚未设置', 'Not set'));
      state.onboarding.showServerEdit = false;
      show('ob-server-edit-row', false);
      const hints = [qs('set-server-url-hint'), qs('ob-server-url-hint')];
      if (r.server_reachable) {
        const ver = text(r.server_version) ? ' (v' + text(r.server_version) + ')' : '';
        const msg = r.server_changed ? tf('已切换并连通服务端{ver}，请重新授权登录', 'Switched & connected to server{ver}; please sign in again', { ver })
          : tf('已保存并连通服务端{ver}', 'Saved & connected to server{ver}', { ver });
        hints.forEach((h) => setServerUrlHint(h, msg, 'ok'));
        showToast(msg, 'success');
      } else {
        const msg = tf('已保存地址，但暂无法连通：{reason}', 'URL saved, but server unreachable: {reason}', { reason: text(r.health_error) || tr('请检查地址与网络', 'Check URL and network') });
        hints.forEach((h) => setServerUrlHint(h, msg, 'warn'));
        showToast(msg, 'info');
      }
      if (r.server_changed) resetRemoteViewsAfterServerSwitch();
      await refreshStatusAndPending({ force: true });
      if (r.server_changed) reloadShownTab();
    } catch (err) {
      setServerUrlHint(hint, errorText(err), 'error');
      showToast(tf('保存服务地址失败: {err}', 'Failed to save server URL: {err}', { err: errorText(err) }), 'error');
    }
    state.serverConfig.saving = false;
    if (btn) {
      btn.disabled = false;
      btn.textContent = old;
    }
  }

  function reloadShownTab() {
    if (state.activeTab === 'relay') handOff('loadRelayTab');
    else if (state.activeTab === 'sessions') handOff('loadUnifiedSessions');
    else if (state.activeTab === 'overview') handOff('loadAnalytics');
  }

  // The start only says a sign-in began; the page claims an opened browser when the server
  // reports it ("auth_login_opened"), so a start that fails on its way there shows its failure
  // alone. Until then the sign-in buttons wait.
  state.login = { waitingEl: null, starting: false };
  const LOGIN_BUTTONS = ['set-browser-login-btn', 'ob-browser-login-btn', 'ov-analytics-login-btn'];

  function setLoginStarting(starting) {
    state.login.starting = starting;
    LOGIN_BUTTONS.forEach((id) => {
      const b = qs(id);
      if (!b) return;
      b.disabled = starting;
      b.classList.toggle('is-busy', starting);
    });
  }

  async function triggerBrowserLogin(waitingEl, override) {
    const o = text(override).trim();
    if (o && !isValidServerURL(o)) {
      showToast(tr('服务地址须以 http:// 或 https:// 开头', 'Server URL must start with http:// or https://'), 'error');
      return;
    }
    if (!o && !configuredServerURL(statusOf())) {
      // Nothing to sign in to yet: the dialog asks for the address (and sends nothing).
      if (!isOverlayOpen('onboarding-backdrop')) openOnboardingModal();
      setServerUrlHint(qs('ob-server-url-hint'), noServerHint(), 'error');
      const field = qs('ob-server-url-input');
      if (field) field.focus();
      return;
    }
    if (state.login.starting) return;
    state.login.waitingEl = waitingEl || qs('set-login-pending-banner');
    setLoginStarting(true);
    // A stream that is down would never bring the answer: the buttons do not wait for ever.
    const seq = (state.login.seq = (state.login.seq || 0) + 1);
    setTimeout(() => { if (state.login.seq === seq && state.login.starting) setLoginStarting(false); }, 30000);
    try {
      await apiFetch('/api/local/auth/login/start', { method: 'POST', body: o ? { server_url: o } : {} });
      state.serverConfig.setDirty = false;
      state.serverConfig.obDirty = false;
    } catch (err) {
      setLoginStarting(false);
      showToast(tf('启动登录失败：{err}', 'Failed to start sign-in: {err}', { err: errorText(err) }), 'error');
    }
  }

  function handleAuthLoginOpened(data) {
    const d = data || {};
    setLoginStarting(false);
    const el = state.login.waitingEl || qs('set-login-pending-banner');
    if (el && !isAccountLoggedIn()) el.classList.remove('is-hidden');
    if (d.opened === false) {
      const url = text(d.authorize_url);
      showToast(url ? tf('无法自动打开浏览器，请手动打开授权页面：{url}', 'Could not open the browser; open the authorization page yourself: {url}', { url })
        : tr('无法自动打开浏览器，请手动打开授权页面', 'Could not open the browser; open the authorization page yourself'), 'error');
      return;
    }
    showToast(tr('已在默认浏览器中打开授权页面', 'Opened authorization page in browser'), 'info');
  }

  async function submitOnboardingExchangeCode() {
    if (state.onboarding.exchanging) return;
    const input = qs('ob-exchange-code-input');
    const errLine = qs('ob-exchange-error');
    const code = input ? input.value.trim() : '';
    if (!code) {
      if (errLine) errLine.textContent = tr('请输入网页授权成功后显示的授权码', 'Enter the authorization code from your browser');
      if (input) input.focus();
      return;
    }
    state.onboarding.exchanging = true;
    if (errLine) errLine.textContent = '';
    const btn = qs('ob-exchange-code-btn');
    const old = btn ? btn.textContent : '';
    if (btn) {
      btn.disabled = true;
      btn.textContent = tr('验证中...', 'Verifying...');
    }
    try {
      const address = qs('ob-server-url-input') ? qs('ob-server-url-input').value.trim() : '';
      const body = { exchange_code: code };
      if (address) body.server_url = address;
      const r = await apiFetch('/api/local/auth/exchange', { method: 'POST', body });
      await handleAuthCompleted(r.connected_agents, !!r.already_authenticated);
    } catch (err) {
      const detail = errorText(err).trim();
      if (errLine) errLine.textContent = detail ? tf('授权码验证失败：{err}', 'Code verification failed: {err}', { err: detail })
        : tr('授权码验证失败，请核对后重试', 'Code verification failed. Check and try again.');
    }
    state.onboarding.exchanging = false;
    if (btn) {
      btn.disabled = false;
      btn.textContent = old;
    }
  }

  function hideWaiting() {
    show('set-login-pending-banner', false);
    show('ob-login-pending-hint', false);
  }

  function handleAuthLoginDone(data) {
    const d = data || {};
    hideWaiting();
    setLoginStarting(false);
    if (d.success === false) {
      // The server's text is a detail (it may be terse, technical or in another language).
      const detail = text(d.error).trim();
      showToast(detail ? tf('浏览器授权登录失败：{err}', 'Browser sign-in failed: {err}', { err: detail })
        : tr('浏览器授权登录失败', 'Browser sign-in failed'), 'error');
      refreshStatusAndPending({ force: true });
      return;
    }
    handleAuthCompleted(d.connected_agents, false);
  }

  async function handleAuthCompleted(agents, already) {
    const list = Array.isArray(agents) ? agents.filter((a) => text(a)) : [];
    if (isOverlayOpen('onboarding-backdrop')) closeOnboardingModal();
    const code = qs('ob-exchange-code-input');
    if (code) code.value = '';
    setText('ob-exchange-error', '');
    hideWaiting();
    const msg = already ? tr('已确认授权并完成登录', 'Authorization verified and signed in')
      : (list.length > 0 ? tf('授权成功，已自动连接 {n} 个 AI 工具', 'Signed in and auto-connected {n} AI {n|tool|tools}', { n: list.length })
        : tr('团队账号授权成功', 'Team account signed in'));
    showToast(msg, 'success');
    await refreshStatusAndPending({ force: true });
    state.sessions.loaded = false;
    handOff('runLocalScan');
    reloadShownTab();
    if (state.activeTab !== 'sessions') {
      try { handOff('loadUnifiedSessions', { quiet: true }); } catch (e) { /* background */ }
    }
  }

  function resetRemoteViewsAfterServerSwitch() {
    state.localScan = null;
    state.relay.loaded = false;
    state.analytics.data = null;
    state.analytics.error = '';
    handOff('resetUpdateCheck');
    state.sessions.loaded = false;
    state.sessions.remoteRaw = [];
    state.sessions.remoteError = '';
    state.relayColleagues = null;
    state.relayColleaguesError = '';
    handOff('resetRelayViews');
  }

  // A sign-in link naming another server waits for the user: the address is shown as text.
  async function openDeepLinkConfirm(data) {
    const serverURL = text(data && data.server_url);
    if (!serverURL) return;
    openConfirmModal({
      title: tr('切换服务端并登录？', 'Switch server and sign in?'),
      desc: tf('登录链接指向另一个服务端：{url}。确认切换并登录？', 'The sign-in link names another server: {url}. Switch and sign in?', { url: serverURL }),
      confirmText: tr('确认切换', 'Switch & Sign In'),
      confirmDanger: false,
      onConfirm: async () => {
        state.deepLinkAsk = '';
        const r = await apiFetch('/api/local/deeplink/confirm', { method: 'POST', body: { accept: true } });
        if (r && r.ok !== false) await handleAuthCompleted(r.connected_agents, !!r.already_authenticated);
      }
    });
    state.deepLinkAsk = serverURL;
  }

  // Cancelling the question (either button) declines the held link once.
  function declineHeldDeepLink() {
    if (!state.deepLinkAsk) return;
    state.deepLinkAsk = '';
    apiFetch('/api/local/deeplink/confirm', { method: 'POST', body: { accept: false } }).catch(() => {});
  }

  async function checkHeldDeepLink() {
    try {
      const r = await apiFetch('/api/local/deeplink/confirm');
      if (r && r.pending) openDeepLinkConfirm(r);
    } catch (e) { /* nothing held */ }
  }

  // --- deleting cloud sessions ------------------------------------------------------------------

  function ensureDeleteMarkup() {
    const backdrop = qs('delete-modal-backdrop');
    const modal = backdrop ? backdrop.querySelector('.modal') : null;
    if (!modal || modal.getAttribute('data-built') === '1') return modal;
    modal.setAttribute('data-built', '1');
    modal.innerHTML = `
      <header class="modal-header"><h2 class="modal-title" data-i18n="deleteModal.title"></h2>
        <button type="button" id="delete-modal-close-btn" class="btn btn-ghost btn-sm icon-btn" data-i18n-aria-label="common.cancel">✕</button></header>
      <div class="modal-body"><p id="delete-modal-desc" class="modal-desc"></p><p class="modal-warning" data-i18n="deleteModal.warning"></p></div>
      <footer class="modal-footer"><button type="button" id="delete-modal-cancel-btn" class="btn btn-secondary btn-sm" data-i18n="common.cancel"></button>
        <button type="button" id="delete-modal-confirm-btn" class="btn btn-danger btn-sm" data-i18n="deleteModal.confirm"></button></footer>`;
    I18N.applyDomI18n(modal);
    onClick('delete-modal-close-btn', closeDeleteModal);
    onClick('delete-modal-cancel-btn', closeDeleteModal);
    onClick('delete-modal-confirm-btn', confirmDeleteRemoteSessions);
    return modal;
  }

  function openDeleteModal(ids) {
    if (!ensureDeleteMarkup()) return;
    const list = (Array.isArray(ids) ? ids : [ids]).map(text).filter((s) => s);
    state.deleteModal.sessionIds = list;
    setText('delete-modal-desc', list.length === 1 ? tf('确定要永久删除云端会话 {id} 吗？', 'Permanently delete cloud session {id}?', { id: list[0] })
      : tf('确定要批量永久删除选中的 {n} 个云端会话吗？', 'Permanently delete the {n} selected cloud session(s)?', { n: list.length }));
    showOverlay('delete-modal-backdrop');
  }

  function closeDeleteModal() {
    hideOverlay('delete-modal-backdrop');
  }

  async function confirmDeleteRemoteSessions() {
    const ids = state.deleteModal.sessionIds.slice();
    if (!ids.length) return;
    const btn = qs('delete-modal-confirm-btn');
    if (btn) btn.disabled = true;
    try {
      if (ids.length === 1) await apiFetch('/api/local/remote/sessions?session_id=' + encodeURIComponent(ids[0]), { method: 'DELETE' });
      else await apiFetch('/api/local/remote/sessions/batch-delete', { method: 'POST', body: { session_ids: ids } });
      const sel = state.sessions.selectedUids;
      if (sel && typeof sel.delete === 'function') {
        ids.forEach((id) => sel.delete('remote:' + id));
        // A merged session keeps its local id; it leaves the selection with its cloud copy too.
        (Array.isArray(state.sessions.merged) ? state.sessions.merged : []).forEach((m) => {
          if (m && ids.includes(text(m.session_id)) && m.uid) sel.delete(m.uid);
        });
      }
      if (Array.isArray(state.sessions.merged)) state.sessions.merged = state.sessions.merged.filter((m) => !ids.includes(text(m && m.session_id)));
      closeDeleteModal();
      showToast(tf('已删除 {n} 个云端会话', 'Deleted {n} cloud session(s)', { n: ids.length }), 'success');
      handOff('loadUnifiedSessions');
    } catch (err) {
      showToast(tf('删除失败: {msg}', 'Delete failed: {msg}', { msg: errorText(err) }), 'error');
    }
    if (btn) btn.disabled = false;
  }

  function redrawSettingsDialogs() {
    if (isOverlayOpen('onboarding-backdrop')) syncOnboardingModalState();
  }

  Object.assign(views, {
    renderSettingsTab,
    renderPrivacyTab,
    savePolicyPatch,
    toggleHookTarget,
    runAgentScan,
    resetAgentPath,
    openAgentPathDrawer,
    syncOnboardingModalState,
    maybeAutoOpenOnboarding,
    markOnboardingCompleted,
    openOnboardingModal,
    triggerBrowserLogin,
    handleAuthLoginDone,
    handleAuthLoginOpened,
    handleAuthCompleted,
    resetRemoteViewsAfterServerSwitch,
    openDeleteModal,
    'closeOverlay:onboarding-backdrop': closeOnboardingModal,
    'closeOverlay:delete-modal-backdrop': closeDeleteModal
  });
  // Chained, so other views' bindings and redraws keep theirs.
  (function chainViews() {
    const chain = (name, fn) => {
      const prev = views[name];
      views[name] = function (...args) {
        if (typeof prev === 'function') prev(...args);
        return fn(...args);
      };
    };
    chain('bindControlCenterControls', () => {
      const account = qs('sidebar-account-btn');
      if (account) account.addEventListener('click', () => { if (!isAccountLoggedIn()) openOnboardingModal(); else switchTab('settings'); });
      ['confirm-modal-cancel-btn', 'confirm-modal-close-btn'].forEach((id) => onClick(id, declineHeldDeepLink));
      checkHeldDeepLink();
    });
    chain('redrawOpenDialogs', redrawSettingsDialogs);
    chain('handleDeepLinkConfirm', openDeepLinkConfirm);
  })();

  // Addresses from the server or from colleagues become links only when they are http(s); every
  // other scheme (javascript:, data:, file:) gives '' and the caller draws plain text.
  function resolveSafeHttpUrl(value) {
    const raw = text(value).trim();
    if (!raw) return '';
    try {
      const u = new URL(raw, window.location.href);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
    } catch (e) {
      return '';
    }
  }

  // The tabs drawn by files of their own (sessions.js, assistant.js, relay.js) reach the shell
  // through this one object; they register their entry points in `views` and chain shared hooks
  // with `chainView`. Those files load after this one and before the page's DOMContentLoaded,
  // so their views exist when bootstrap runs.
  function chainView(name, fn) {
    const prev = views[name];
    views[name] = function (...args) {
      if (typeof prev === 'function') prev(...args);
      return fn(...args);
    };
  }
  window.TraceLoomShell = Object.freeze({
    I18N, t, tr, tf, state, views, handOff, chainView,
    AGENTS, AGENT_COLORS, OVERLAY_ORDER,
    qs, debounce, escapeHtml, text, has, isPlainObject, classifyProjectBinding,
    isAccountLoggedIn, isPolicyPaused, getHookTargetInfo,
    formatNumber, formatCompactTokens, formatUsd, formatShortDate, formatTime, formatFullTime,
    formatLocalYMD, getLocalTodayYMD, shiftLocalYMD, computePresetRange,
    agentLabel, agentColor, agentBadgeHtml, syncStatusBadgeHtml,
    showToast, copyToClipboard, apiFetch, errorText, resolveSafeHttpUrl,
    isOverlayOpen, isAnyOverlayOpen, showOverlay, hideOverlay, closeOverlay,
    openConfirmModal, closeConfirmModal, openDrawer, closeDrawer,
    refreshStatusAndPending, switchTab, navigateToTarget, readableProjectLabel, lastSegment,
    isAdminViewer, queuedEventsOf, loadQueuedSessions,
    // The Sessions tab's preview sends the terms typed in the privacy box; before that box is
    // drawn, the saved terms stand in for it (an empty list would mean "no terms at all").
    getDraftCustomTerms: () => (qs('priv-terms-textarea') ? draftTerms() : savedTerms().map((s) => s.trim()).filter((s) => s)),
    triggerBrowserLogin: () => triggerBrowserLogin()
  });

  window.__traceLoomNavigate = navigateToTarget;

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', bootstrap, { once: true });
  } else {
    bootstrap();
  }
})();
