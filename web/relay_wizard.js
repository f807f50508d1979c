// The relay wizard, its session choice, artifact step and recipient picker, and the relay detail
// drawer. Loaded after relay.js; reaches the shell through window.TraceLoomShell.
//
// Everything a colleague or the server wrote (titles, notes, names, addresses, previews) reaches
// the page as text: escapeHtml where markup is built, textContent or attributes set one by one
// elsewhere; an address becomes a link only through resolveSafeHttpUrl. Functions of the other
// tab files (stages, uploads, session tree, assistant status, dialogs) are reached through
// views/handOff, so a missing one does nothing.
(function () {
  'use strict';
  const shell = window.TraceLoomShell;
  if (!shell) return;

  const { I18N, t, tr, tf, state, views, handOff, qs, escapeHtml: esc, text, apiFetch, errorText,
    showToast, copyToClipboard, agentBadgeHtml, agentLabel, formatTime, formatNumber } = shell;

  const KNOWN_STAGES = ['general', 'product', 'design', 'dev', 'qa', 'ops', 'planning', 'implementing', 'reviewing'];
  const OFFERED_STAGES = KNOWN_STAGES.slice(0, 6);
  const RECENT_KEY = 'traceloom_recent_relay_users';
  const RECENT_MAX = 6;
  const PICKER_GROUP_LIMIT = 30;
  const PICKER_FOLD_AT = 5;
  const UNASSIGNED = '__unassigned__';
  const UPSTREAM = '__upstream__';
  const PREVIEW_MIME = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];

  I18N.extend({
    'share.titleDefault': ['发起接力', 'New Relay'],
    'share.stepperAria': ['接力步骤', 'Relay wizard steps'],
    'share.step1': ['方式与说明', 'Mode & Notes'],
    'share.step2': ['识别与上传产物', 'Artifacts'],
    'share.step3': ['选择目标人员', 'Recipients'],
    'share.modeLabel': ['接力方式', 'Share Mode'],
    'share.modeAria': ['接力方式', 'Share mode'],
    'share.modeRelayTitle': ['团队 MCP 接力', 'Team MCP Relay'],
    'share.modeRelayBadge': ['3 步', '3 steps'],
    'share.modeRelayDesc': ['定向移交同事或部门，生成 MCP 接力提示词继承完整上下文', 'Hand off to teammates or departments with an MCP prompt carrying full context'],
    'share.modeLinkTitle': ['免登录只读外链', 'Read-Only Share Link'],
    'share.modeLinkBadge': ['2 步', '2 steps'],
    'share.modeLinkDesc': ['生成脱敏只读分享链接，无需选人，确认产物后直接生成', 'Create a redacted read-only link without picking recipients'],
    'share.expiryLabel': ['外链有效期', 'Link Expiration'],
    'share.expiry.24': ['24 小时', '24 hours'],
    'share.expiry.168': ['7 天', '7 days'],
    'share.expiry.720': ['30 天', '30 days'],
    'share.expiry.0': ['永久有效', 'Never expires'],
    'share.stageLabel': ['接力阶段', 'Handoff Stage'],
    'share.stageAria': ['交接阶段', 'Handoff stage'],
    'share.titleFieldLabel': ['标题', 'Title'],
    'share.titleFieldPlaceholder': ['简要描述当前进展或待接力问题', 'Briefly describe current progress or handoff goal'],
    'share.noteFieldLabel': ['接力描述（已按阶段预设，可自由修改）', 'Handoff Notes (pre-filled per stage; editable)'],
    'share.resetTemplateBtn': ['重置为当前阶段预设模板', 'Reset to Stage Template'],
    'share.noteFieldPlaceholder': ['向接力同事或 AI 说明已完成部分、待接力事项与重点关注点...', 'Describe completed work, pending tasks, and key caveats for teammates or AI...'],
    'share.existingLinksLabel': ['该会话已生成的有效外链', 'Active Share Links for This Session'],
    'share.wizard.prev': ['← 上一步', '← Back'],
    'share.wizard.next': ['下一步 →', 'Next →'],
    'share.wizard.submitRelay': ['发起团队接力', 'Send Team Relay'],
    'share.picker.label': ['选择要接力的项目或会话', 'Select project or sessions to relay'],
    'share.picker.placeholder': ['搜索项目、工具、路径或会话标题...', 'Search project, agent, path, or session title...'],
    'share.upstreamSelectLabel': ['本轮关联会话（沿用上游或选择我已同步的会话）', 'Linked session (keep upstream or choose one of your synced sessions)'],
    'share.analyze.title': ['本地 Agent 智能识别本轮产物', 'Detect Deliverables with Local Agent'],
    'share.analyze.desc': ['点击后以只读模式分析本轮阶段、说明与会话内容，自动勾选关键交付物并填写备注供您确认（不会直接发起流转）。', 'Analyzes session context in read-only mode to pre-select key deliverables and draft notes for your review.'],
    'share.analyze.engineAria': ['选择本地 Agent 工具', 'Select local Agent CLI'],
    'share.analyze.btn': ['⚡ 智能识别本轮产物', '⚡ Detect Deliverables'],
    'share.analyze.loginBtn': ['终端登录', 'Terminal Sign-In'],
    'share.analyze.loginTitle': ['打开本地终端登录所选 Agent', 'Open local terminal to sign in to selected Agent'],
    'share.analyze.progressDefault': ['正在分析本轮会话与工作区产物...', 'Analyzing session context and workspace files...'],
    'share.analyze.abortBtn': ['停止识别', 'Stop'],
    'share.localArtifacts.title': ['本地候选产物（可勾选、修改备注或补充）', 'Local Artifact Candidates (check, edit notes, or add files)'],
    'share.localArtifacts.selectAll': ['全选可用', 'Select All'],
    'share.localArtifacts.rescan': ['重新扫描', 'Rescan'],
    'share.localArtifacts.scanning': ['正在扫描当前会话关联产物...', 'Scanning local artifacts for this session...'],
    'share.dropzoneAria': ['选择或拖拽其他本地文件', 'Select or drop local files'],
    'share.dropzoneHtml': ['将其他产物文件拖拽到此处，或 <span class="rw-link">点击选择文件</span>（可多选，单个不超过 50MB）',
      'Drag other artifact files here, or <span class="rw-link">browse files</span> (multiple allowed, up to 50MB each)'],
    'share.recipients.noneSelected': ['未指定对象（留空默认全团队可见）', 'No specific recipients (visible to entire team by default)'],
    'share.recipients.filterPlaceholder': ['搜索同事姓名、邮箱或部门...', 'Search teammate name, email, or department...'],
    'share.recipients.loadingOrg': ['加载组织架构与同事列表中...', 'Loading organization directory...']
  });

  // --- small helpers ---------------------------------------------------------------------------

  const trim = (v) => text(v).trim();
  const lower = (v) => trim(v).toLowerCase();
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const list = (v) => (Array.isArray(v) ? v : []);
  const uniq = (arr) => Array.from(new Set(arr));

  function setText(id, value) {
    const el = qs(id);
    if (el) el.textContent = text(value);
  }

  function toggle(id, hidden) {
    const el = qs(id);
    if (el) el.classList.toggle('is-hidden', !!hidden);
  }

  function on(id, event, fn) {
    const el = qs(id);
    if (el) el.addEventListener(event, fn);
  }

  function isKnownStage(stage) {
    const r = handOff('isKnownStage', stage);
    return r === undefined ? KNOWN_STAGES.includes(lower(stage)) : !!r;
  }

  function stageLabel(stage, label) {
    const r = handOff('translateStageLabel', stage, label);
    return r === undefined ? (trim(label) || trim(stage) || tr('协作', 'Collaboration')) : text(r);
  }

  function stageOptionText(key) {
    const k = 'stage.opt.' + key;
    const s = t(k);
    return s === k ? stageLabel(key) + ' (' + key + ')' : s;
  }

  function stageBadgeHtml(stage, label) {
    return '<span class="badge badge-primary rw-stage-badge">' + esc(stageLabel(stage, label)) + '</span>';
  }

  function nextStage(stage) {
    const r = handOff('nextRelayStage', stage);
    return r === undefined ? 'dev' : text(r);
  }

  function stageTemplate(stage) {
    const r = handOff('getStageHandoffTemplate', stage);
    return r === undefined ? '' : text(r);
  }

  function bytes(n) {
    const r = handOff('formatBytes', n);
    return r === undefined ? text(n) + ' B' : text(r);
  }

  function projectLabel(name, key) {
    const n = trim(name);
    if (n) return I18N.translateProjectName(n);
    return trim(key);
  }

  function agentBadges(types) {
    return uniq(list(types).map(trim).filter(Boolean)).map((a) => agentBadgeHtml(a)).join('');
  }

  function joinList(items) {
    return items.join(I18N.getLang() === 'en' ? ', ' : '、');
  }

  function isRelayTabShown() {
    return state.activeTab === 'relay';
  }

  function reloadRelayTab() {
    return handOff('loadRelayTab');
  }

  function viewerEmployeeId() {
    const fromSessions = state.sessions && state.sessions.viewer && trim(state.sessions.viewer.employee_id);
    if (fromSessions) return fromSessions;
    const fromPicker = relayViewer && trim(relayViewer.employee_id);
    if (fromPicker) return fromPicker;
    return trim(state.status && state.status.employee && state.status.employee.id);
  }

  // --- wizard state ----------------------------------------------------------------------------

  let W = newWizardState({});
  let wizardOpen = false;
  let built = false;
  let analyzeSeq = 0;
  let relayViewer = null;
  // Job ids the page stopped or abandoned, across openings: their events are never applied.
  const abortedJobIds = new Set();

  function newWizardState(o) {
    return {
      step: 1,
      mode: 'relay',
      pickerMode: false,
      sessionId: '',
      sessionIds: [],
      shareScope: 'session',
      projectKey: '',
      projectName: '',
      agentTypes: [],
      title: '',
      workspacePath: '',
      filesTouched: [],
      parentShare: null,
      upstreamConfig: null,
      mineSessions: [],
      upstreamLoading: false,
      pickerQuery: '',
      pickerSessions: [],
      pickerLoading: false,
      pickedUids: new Set(),
      pickerProjectGroups: {},
      pickerExpandedProjects: new Set(),
      stage: 'general',
      titleEdited: false,
      noteEditedByUser: false,
      submitting: false,
      localArtifacts: [],
      selectedPaths: new Map(),
      stagedFiles: [],
      analyzeEngine: '',
      analyzeJob: null,
      analyzeSummary: '',
      analyzeError: '',
      selectedUserIds: new Set(),
      selectedDeptIds: new Set(),
      recipientQuery: '',
      expandedDeptIds: new Set(),
      orgTreeInitDone: false,
      linksSeq: 0,
      scanSeq: 0,
      assistantLoaded: false,
      ...o
    };
  }

  // --- markup ----------------------------------------------------------------------------------

  function buildShareModal() {
    if (built) return true;
    const modal = document.querySelector('#share-modal-backdrop .modal');
    if (!modal) return false;
    built = true;
    modal.classList.add('rw-modal');
    const expiry = ['24', '168', '720', '0'].map((h) =>
      `<option value="${h}"${h === '168' ? ' selected' : ''} data-i18n="share.expiry.${h}"></option>`).join('');
    modal.innerHTML = `
      <div class="modal-header rw-header">
        <div><h2 id="share-modal-title" class="modal-title" data-i18n="share.titleDefault"></h2>
        <div id="share-modal-subtitle" class="muted rw-subtitle"></div></div>
        <button type="button" id="share-modal-close-btn" class="btn btn-ghost btn-sm icon-btn" data-i18n-aria-label="common.close">✕</button>
      </div>
      <div id="share-wizard-stepper" class="rw-stepper" role="tablist" data-i18n-aria-label="share.stepperAria">
        <button type="button" class="rw-step-pill" data-wizard-step="1"><span class="rw-step-num">1</span><span data-i18n="share.step1"></span></button>
        <span class="rw-step-sep"></span>
        <button type="button" class="rw-step-pill" data-wizard-step="2"><span class="rw-step-num">2</span><span data-i18n="share.step2"></span></button>
        <span class="rw-step-sep" id="share-wizard-step3-sep"></span>
        <button type="button" class="rw-step-pill" data-wizard-step="3" id="share-wizard-step3-pill"><span class="rw-step-num">3</span><span data-i18n="share.step3"></span></button>
      </div>
      <div class="modal-body rw-body" id="share-modal-body">
        <section id="share-step-1" class="rw-step">
          <div id="share-relay-upstream-banner" class="rw-banner is-hidden"></div>
          <div id="share-session-picker-box" class="rw-field is-hidden">
            <label class="rw-label" for="share-session-picker-search" data-i18n="share.picker.label"></label>
            <input id="share-session-picker-search" class="text-input" type="search" autocomplete="off" data-i18n-placeholder="share.picker.placeholder">
            <div id="share-session-picker-list" class="rw-picker-list"></div>
          </div>
          <div id="share-attached-summary" class="rw-summary is-hidden"></div>
          <div id="share-bundle-preview" class="is-hidden"></div>
          <div id="share-relay-session-wrap" class="rw-field is-hidden">
            <label class="rw-label" for="share-relay-session-select" data-i18n="share.upstreamSelectLabel"></label>
            <select id="share-relay-session-select" class="text-input"></select>
          </div>
          <div class="rw-field">
            <div class="rw-label" data-i18n="share.modeLabel"></div>
            <div id="share-mode-cards" class="rw-mode-cards" role="radiogroup" data-i18n-aria-label="share.modeAria">
              <button type="button" class="rw-mode-card" data-share-mode="relay" role="radio">
                <span class="rw-mode-title"><b data-i18n="share.modeRelayTitle"></b><span class="badge badge-muted" data-i18n="share.modeRelayBadge"></span></span>
                <span class="muted" data-i18n="share.modeRelayDesc"></span></button>
              <button type="button" class="rw-mode-card" data-share-mode="link" role="radio">
                <span class="rw-mode-title"><b data-i18n="share.modeLinkTitle"></b><span class="badge badge-muted" data-i18n="share.modeLinkBadge"></span></span>
                <span class="muted" data-i18n="share.modeLinkDesc"></span></button>
            </div>
          </div>
          <div id="share-link-expiry-wrap" class="rw-field is-hidden">
            <label class="rw-label" for="share-link-expiry" data-i18n="share.expiryLabel"></label>
            <select id="share-link-expiry" class="text-input">${expiry}</select>
          </div>
          <div class="rw-field">
            <div class="rw-label" data-i18n="share.stageLabel"></div>
            <div id="share-relay-stage-pills" class="rw-stage-pills" role="radiogroup" data-i18n-aria-label="share.stageAria"></div>
            <select id="share-relay-stage" class="is-hidden" aria-hidden="true" tabindex="-1"></select>
          </div>
          <div class="rw-field">
            <label class="rw-label" for="share-relay-title" data-i18n="share.titleFieldLabel"></label>
            <input id="share-relay-title" class="text-input" type="text" autocomplete="off" data-i18n-placeholder="share.titleFieldPlaceholder">
          </div>
          <div class="rw-field">
            <div class="rw-label-row"><label class="rw-label" for="share-relay-note" data-i18n="share.noteFieldLabel"></label>
              <button type="button" id="share-apply-stage-template-btn" class="btn btn-ghost btn-sm" data-i18n="share.resetTemplateBtn"></button></div>
            <textarea id="share-relay-note" class="text-input rw-note" rows="5" data-i18n-placeholder="share.noteFieldPlaceholder"></textarea>
          </div>
          <div id="share-existing-links-wrap" class="rw-field is-hidden">
            <div class="rw-label" data-i18n="share.existingLinksLabel"></div>
            <div id="share-existing-links-list" class="rw-links"></div>
          </div>
        </section>
        <section id="share-step-2" class="rw-step is-hidden">
          <div id="share-analyze-card" class="rw-analyze-card">
            <div class="rw-analyze-head"><b data-i18n="share.analyze.title"></b><span id="share-relay-auto-art-badge" class="badge badge-muted"></span></div>
            <div class="muted rw-small" data-i18n="share.analyze.desc"></div>
            <div id="share-analyze-controls-row" class="rw-row">
              <select id="share-relay-agent-engine" class="text-input rw-engine" data-i18n-aria-label="share.analyze.engineAria"></select>
              <button type="button" id="share-analyze-artifacts-btn" class="btn btn-primary btn-sm" data-i18n="share.analyze.btn"></button>
              <button type="button" id="share-relay-agent-login-btn" class="btn btn-sm is-hidden" data-i18n="share.analyze.loginBtn" data-i18n-title="share.analyze.loginTitle"></button>
            </div>
            <div id="share-relay-agent-guide" class="rw-guide is-hidden"></div>
            <div id="share-analyze-progress" class="rw-progress is-hidden"><span class="rw-spinner"></span>
              <span id="share-analyze-progress-text" data-i18n="share.analyze.progressDefault"></span>
              <button type="button" id="share-analyze-abort-btn" class="btn btn-ghost btn-sm" data-i18n="share.analyze.abortBtn"></button></div>
            <div id="share-analyze-summary" class="rw-analyze-summary is-hidden"></div>
          </div>
          <div id="share-local-artifacts-box" class="rw-local-box">
            <div class="rw-label-row"><span class="rw-label"><span data-i18n="share.localArtifacts.title"></span> <span id="share-local-count" class="badge badge-muted">0</span></span>
              <span><button type="button" id="share-local-select-all-btn" class="btn btn-ghost btn-sm" data-i18n="share.localArtifacts.selectAll"></button>
              <button type="button" id="share-local-rescan-btn" class="btn btn-ghost btn-sm" data-i18n="share.localArtifacts.rescan"></button></span></div>
            <div id="share-local-artifacts-list" class="rw-cand-list"></div>
          </div>
          <div id="share-dropzone" class="rw-dropzone" role="button" tabindex="0" data-i18n-aria-label="share.dropzoneAria">
            <span data-i18n-html="share.dropzoneHtml"></span>
            <input id="share-files-input" type="file" multiple class="is-hidden">
          </div>
          <div id="share-staged-list" class="rw-staged"></div>
        </section>
        <section id="share-step-3" class="rw-step is-hidden">
          <div id="share-selected-recipients-bar" class="rw-chosen-bar"></div>
          <div id="share-recent-recipients-wrap" class="rw-recent is-hidden"></div>
          <div class="rw-row">
            <input id="share-recipient-filter" class="text-input" type="search" autocomplete="off" data-i18n-placeholder="share.recipients.filterPlaceholder">
            <button type="button" id="share-org-tree-toggle-all-btn" class="btn btn-ghost btn-sm" data-i18n="common.expandAll"></button>
          </div>
          <div id="share-org-tree" class="rw-org-tree"><span class="muted" data-i18n="share.recipients.loadingOrg"></span></div>
          <div id="share-step3-summary" class="rw-step3-summary"></div>
        </section>
      </div>
      <footer id="share-wizard-footer" class="rw-footer">
        <button type="button" id="share-wizard-prev-btn" class="btn btn-sm" data-i18n="share.wizard.prev"></button>
        <span id="share-wizard-footer-hint" class="muted rw-footer-hint"></span>
        <button type="button" id="share-wizard-next-btn" class="btn btn-primary btn-sm" data-i18n="share.wizard.next"></button>
        <button type="button" id="share-wizard-submit-btn" class="btn btn-primary btn-sm" data-i18n="share.wizard.submitRelay"></button>
      </footer>`;
    I18N.applyDomI18n(modal);
    bindShareModal();
    return true;
  }

  function bindShareModal() {
    on('share-modal-close-btn', 'click', closeShareModal);
    on('share-wizard-stepper', 'click', (ev) => {
      const pill = ev.target.closest('[data-wizard-step]');
      if (pill) goToStep(Number(pill.getAttribute('data-wizard-step')));
    });
    on('share-mode-cards', 'click', (ev) => {
      const card = ev.target.closest('[data-share-mode]');
      if (card) applyShareMode(card.getAttribute('data-share-mode'));
    });
    on('share-relay-stage-pills', 'click', (ev) => {
      const pill = ev.target.closest('[data-stage]');
      if (!pill) return;
      setShareModalStage(pill.getAttribute('data-stage'), false);
      renderShareFooter();
    });
    on('share-relay-title', 'input', () => { W.titleEdited = true; });
    on('share-relay-note', 'input', () => {
      W.noteEditedByUser = true;
      renderTemplateButton();
    });
    on('share-apply-stage-template-btn', 'click', () => {
      setShareModalStage(W.stage, true);
      showToast(tr('已重置为当前阶段预设描述', 'Reset to stage template'), 'success');
    });
    on('share-wizard-prev-btn', 'click', () => goToStep(W.step - 1));
    on('share-wizard-next-btn', 'click', () => goToStep(W.step + 1));
    on('share-wizard-submit-btn', 'click', () => submitShareWizard());
    on('share-existing-links-list', 'click', onExistingLinksClick);
    // session choice
    on('share-session-picker-search', 'input', (ev) => {
      W.pickerQuery = ev.target.value;
      renderShareSessionPicker();
    });
    on('share-session-picker-list', 'click', onPickerClick);
    on('share-session-picker-list', 'change', onPickerChange);
    on('share-relay-session-select', 'change', (ev) => applyUpstreamSessionConfig(ev.target.value));
    // artifact step
    on('share-relay-agent-engine', 'change', (ev) => {
      W.analyzeEngine = ev.target.value;
      renderShareAnalyzeCard();
      persistRelayAnalyzeEnginePreference();
    });
    on('share-analyze-artifacts-btn', 'click', () => startRelayAnalyzePreview());
    on('share-analyze-abort-btn', 'click', () => abortRelayAnalyzePreview({ silent: false }));
    on('share-relay-agent-login-btn', 'click', () => {
      const r = getRelayAgentReadiness();
      if (r.selected) handOff('openEngineLoginModal', r.selected, { pendingAction: pendingAnalyzeAction() });
    });
    on('share-relay-agent-guide', 'click', onGuideClick);
    on('share-local-rescan-btn', 'click', () => loadModalLocalArtifacts());
    // recipients
    on('share-recipient-filter', 'input', (ev) => {
      W.recipientQuery = ev.target.value;
      renderRecipientStep();
    });
    on('share-org-tree-toggle-all-btn', 'click', toggleAllDepartments);
    ['share-org-tree', 'share-selected-recipients-bar', 'share-recent-recipients-wrap'].forEach((id) => {
      on(id, 'click', onRecipientClick);
      on(id, 'change', onRecipientClick);
    });
  }

  function bindModalDropzone() {
    handOff('bindArtifactDropzone', 'share-dropzone', 'share-files-input', 'share-staged-list',
      () => W.stagedFiles, () => { renderStagedList(); renderShareFooter(); });
  }

  function renderStagedList() {
    handOff('renderStagedArtifactsList', 'share-staged-list', W.stagedFiles, () => renderShareFooter());
  }

  // --- opening and closing ---------------------------------------------------------------------

  function openShareModal(options) {
    const o = isObj(options) ? options : {};
    if (!buildShareModal()) return;
    const parent = isObj(o.parentShare) ? o.parentShare : null;
    let ids = list(o.sessionIds).map(trim).filter(Boolean);
    if (!ids.length && parent) ids = list(parent.session_ids).map(trim).filter(Boolean);
    const primary = trim(o.sessionId) || ids[0] || (parent ? trim(parent.session_id) : '');
    if (!ids.length && primary) ids = [primary];
    const pickerMode = !parent && !ids.length;
    const scope = trim(o.shareScope) || (parent && trim(parent.share_scope)) || (ids.length > 1 ? 'project' : 'session');
    const agentTypes = list(o.agentTypes).length ? list(o.agentTypes) : list(parent && parent.agent_types);
    const projectKey = trim(o.projectKey) || (parent ? trim(parent.project_key) : '');
    const projectName = trim(o.projectName) || (parent ? trim(parent.project_name) : '');
    const title = trim(o.title) || (parent ? tf('接力：{title}', 'Relay: {title}', { title: trim(parent.title) }) : '');
    let stage;
    if (parent) stage = trim(parent.next_stage) || nextStage(parent.stage);
    else stage = trim(o.stage) || 'general';
    if (W && W.analyzeJob) abortRelayAnalyzePreview({ silent: true });
    W = newWizardState({
      mode: o.defaultTab === 'link' ? 'link' : 'relay',
      pickerMode,
      sessionId: primary,
      sessionIds: ids,
      shareScope: scope,
      projectKey,
      projectName,
      agentTypes: uniq(agentTypes.map(trim).filter(Boolean)),
      title,
      workspacePath: trim(o.workspacePath),
      filesTouched: list(o.filesTouched).slice(),
      parentShare: parent,
      stage
    });
    W.upstreamConfig = {
      sessionId: W.sessionId, sessionIds: W.sessionIds.slice(), shareScope: W.shareScope, projectKey, projectName,
      agentTypes: W.agentTypes.slice(), workspacePath: W.workspacePath, filesTouched: W.filesTouched.slice()
    };
    const wiz = W;

    renderUpstreamBanner();
    setText('share-modal-title', parent ? tr('继续接力', 'Continue Relay') : tr('发起接力', 'New Relay'));
    renderSubtitle();
    const search = qs('share-session-picker-search');
    if (search) search.value = '';
    const filter = qs('share-recipient-filter');
    if (filter) filter.value = '';
    const titleEl = qs('share-relay-title');
    if (titleEl) titleEl.value = title;
    renderStagePills();
    setShareModalStage(stage, true);
    applyShareMode(W.mode, { keepStep: true });
    bindModalDropzone();
    renderStagedList();
    renderShareAttachedSummary();
    renderShareSessionPicker();
    renderShareAnalyzeCard();
    renderShareAnalyzeProgress();
    renderShareStep();
    wizardOpen = true;
    shell.showOverlay('share-modal-backdrop');

    loadColleaguesForModal();
    populateRelaySessionSelect(parent, W.upstreamConfig);
    loadModalLocalArtifacts();
    // The settings' relay engine is not copied into the wizard's own choice: it stays a wish that
    // the readiness replaces by an available engine when it is missing.
    Promise.resolve(handOff('loadAssistantStatus')).then(() => {
      if (W !== wiz) return;
      wiz.assistantLoaded = true;
      if (wizardOpen) renderShareAnalyzeCard();
    }).catch(() => { wiz.assistantLoaded = true; });
    if (pickerMode) {
      loadSharePickerSessions();
      setText('share-existing-links-list', tr('请先选择一个会话查看有效外链。', 'Select a session first to view active links.'));
    } else {
      loadShareExistingLinks();
    }
  }

  function closeShareModal() {
    if (W.analyzeJob) abortRelayAnalyzePreview({ silent: true });
    wizardOpen = false;
    shell.hideOverlay('share-modal-backdrop');
  }

  function renderUpstreamBanner() {
    const el = qs('share-relay-upstream-banner');
    if (!el) return;
    const p = W.parentShare;
    if (!p) {
      el.innerHTML = '';
      el.classList.add('is-hidden');
      return;
    }
    const node = trim(p.title) || trim(p.id);
    el.innerHTML = '<div><b>' + esc(tf('下游协作接力 · 上游节点：{node}', 'Downstream Relay · Upstream: {node}', { node })) + '</b></div>' +
      '<div class="muted rw-small">' + esc(tr('发起人：', 'Sender: ')) + esc(trim(p.shared_by_name) || '-') +
      ' · ' + esc(tr('上游阶段：', 'Upstream Stage: ')) + stageBadgeHtml(p.stage, p.stage_label) + '</div>';
    el.classList.remove('is-hidden');
  }

  function renderSubtitle() {
    let s;
    if (W.pickerMode && !W.pickedUids.size) {
      s = tr('从本地或云端按项目勾选要接力的会话（支持多选或整项目接力）', 'Pick local or cloud sessions by project (supports multi-select or whole-project relay)');
    } else if (W.parentShare) {
      s = tf('下游接力 · 上游：{node}', 'Downstream Relay · Upstream: {node}', { node: trim(W.parentShare.title) || trim(W.parentShare.id) });
    } else if (W.shareScope === 'project' || W.sessionIds.length > 1) {
      s = tf('项目打包 · {proj}（{n} 个会话）', 'Project Bundle · {proj} ({n} sessions)',
        { proj: projectLabel(W.projectName, W.projectKey) || tr('所选会话', 'Selected Sessions'), n: W.sessionIds.length });
    } else if (W.pickerMode) {
      s = tf('已选会话：{title}', 'Selected session: {title}', { title: currentTitle() || W.sessionId });
    } else {
      s = tf('会话：{title}', 'Session: {title}', { title: W.title || W.sessionId });
    }
    setText('share-modal-subtitle', s);
  }

  function currentTitle() {
    const el = qs('share-relay-title');
    return el ? trim(el.value) : W.title;
  }

  // --- mode, stage and note --------------------------------------------------------------------

  function applyShareMode(mode, opts) {
    W.mode = mode === 'link' ? 'link' : 'relay';
    document.querySelectorAll('#share-mode-cards [data-share-mode]').forEach((card) => {
      const onIt = card.getAttribute('data-share-mode') === W.mode;
      card.classList.toggle('is-active', onIt);
      card.setAttribute('aria-checked', onIt ? 'true' : 'false');
    });
    const link = W.mode === 'link';
    toggle('share-link-expiry-wrap', !link);
    toggle('share-existing-links-wrap', !link);
    toggle('share-wizard-step3-pill', link);
    toggle('share-wizard-step3-sep', link);
    if (link && W.step === 3) W.step = 2;
    if (!(opts && opts.keepStep)) renderShareStep();
  }

  function renderStagePills() {
    const pills = qs('share-relay-stage-pills');
    if (pills) {
      pills.innerHTML = OFFERED_STAGES.map((k) =>
        `<button type="button" class="rw-stage-pill" role="radio" data-stage="${esc(k)}">${esc(stageLabel(k))}</button>`).join('');
    }
    const sel = qs('share-relay-stage');
    if (sel) sel.innerHTML = OFFERED_STAGES.map((k) => `<option value="${esc(k)}">${esc(stageOptionText(k))}</option>`).join('');
  }

  function setShareModalStage(stage, force) {
    const key = isKnownStage(stage) ? lower(stage) : 'general';
    W.stage = key;
    const sel = qs('share-relay-stage');
    if (sel) sel.value = key;
    document.querySelectorAll('#share-relay-stage-pills [data-stage]').forEach((pill) => {
      const onIt = pill.getAttribute('data-stage') === key;
      pill.classList.toggle('is-active', onIt);
      pill.setAttribute('aria-checked', onIt ? 'true' : 'false');
    });
    const note = qs('share-relay-note');
    if (force || !W.noteEditedByUser) {
      if (note) note.value = stageTemplate(key);
      if (force) W.noteEditedByUser = false;
    }
    renderTemplateButton();
  }

  function renderTemplateButton() {
    const label = stageLabel(W.stage) || tr('当前阶段', 'Current Stage');
    setText('share-apply-stage-template-btn', W.noteEditedByUser
      ? tf('应用「{stage}」预设模板', 'Apply "{stage}" Template', { stage: label })
      : tf('重置为「{stage}」模板', 'Reset to "{stage}" Template', { stage: label }));
  }

  // --- existing links --------------------------------------------------------------------------

  async function loadShareExistingLinks() {
    const box = qs('share-existing-links-list');
    if (!box) return;
    const wiz = W;
    const seq = ++wiz.linksSeq;
    const ids = wiz.sessionIds.slice();
    box.textContent = tr('加载中...', 'Loading...');
    const path = ids.length > 1 ? '/api/local/remote/share-links'
      : '/api/local/remote/share-links?session_id=' + encodeURIComponent(ids[0] || wiz.sessionId || '');
    try {
      const res = await apiFetch(path);
      if (W !== wiz || seq !== wiz.linksSeq) return;
      let links = list(res && (res.links || res.share_links)).filter((l) => isObj(l) && trim(l.status) === 'active');
      if (ids.length > 1) {
        links = links.filter((l) => ids.includes(trim(l.session_id)) || list(l.session_ids).some((s) => ids.includes(trim(s))));
      }
      if (!links.length) {
        box.textContent = tr('暂未创建有效只读外链。', 'No active read-only links yet.');
        return;
      }
      box.innerHTML = links.map((l) => {
        const url = trim(l.share_url);
        const count = Number(l.artifact_count) || 0;
        return `<div class="rw-link-row"><span class="mono rw-link-url">${esc(url || trim(l.id))}</span>` +
          (count > 0 ? `<span class="badge badge-muted">${esc(tf('产物 {n}', 'Artifacts {n}', { n: count }))}</span>` : '') +
          `<button type="button" class="btn btn-ghost btn-sm" data-link-copy data-link-url="${esc(url)}">${esc(tr('复制', 'Copy'))}</button>` +
          `<button type="button" class="btn btn-danger-outline btn-sm" data-link-revoke data-link-id="${esc(trim(l.id))}">${esc(tr('撤销', 'Revoke'))}</button></div>`;
      }).join('');
    } catch (err) {
      if (W !== wiz || seq !== wiz.linksSeq) return;
      box.textContent = tf('加载外链失败: {msg}', 'Failed to load links: {msg}', { msg: errorText(err) });
    }
  }

  function onExistingLinksClick(ev) {
    const copy = ev.target.closest('[data-link-copy]');
    if (copy) {
      copyToClipboard(copy.getAttribute('data-link-url'), tr('已复制分享链接', 'Share link copied'));
      return;
    }
    const revoke = ev.target.closest('[data-link-revoke]');
    if (!revoke) return;
    const id = revoke.getAttribute('data-link-id');
    shell.openConfirmModal({
      title: tr('确认撤销只读外链', 'Revoke Read-Only Link'),
      desc: tr('确定要撤销这条只读分享外链吗？', 'Revoke this read-only share link?'),
      warning: tr('撤销后该外链将立即失效，外部访问者无法继续查看。', 'Once revoked, this link expires immediately and external viewers will no longer have access.'),
      confirmText: tr('确认撤销', 'Revoke'),
      onConfirm: async () => {
        await apiFetch('/api/local/remote/share-links?id=' + encodeURIComponent(id), { method: 'DELETE' });
        showToast(tr('已撤销外链', 'Link revoked'), 'success');
        loadShareExistingLinks();
        if (isRelayTabShown()) reloadRelayTab();
      }
    });
  }

  // --- steps and footer ------------------------------------------------------------------------

  function lastStep() {
    return W.mode === 'link' ? 2 : 3;
  }

  function step1Valid() {
    return !(W.pickerMode && !W.sessionIds.length);
  }

  function goToStep(n) {
    const target = Number(n);
    if (!Number.isFinite(target) || target < 1 || target > lastStep()) return;
    if (target > 1 && !step1Valid()) {
      showToast(tr('请先选择要接力的项目或会话', 'Please select a project or session first'), 'error');
      return;
    }
    W.step = target;
    renderShareStep();
  }

  function renderShareStep() {
    const last = lastStep();
    if (W.step > last) W.step = last;
    for (let i = 1; i <= 3; i += 1) toggle('share-step-' + i, i !== W.step);
    document.querySelectorAll('#share-wizard-stepper [data-wizard-step]').forEach((pill) => {
      const n = Number(pill.getAttribute('data-wizard-step'));
      pill.classList.toggle('is-done', n < W.step);
      pill.classList.toggle('is-active', n === W.step);
      if (n === W.step) pill.setAttribute('aria-current', 'step');
      else pill.removeAttribute('aria-current');
    });
    if (W.step === 2) {
      renderShareAnalyzeCard();
      renderShareAnalyzeProgress();
    }
    if (W.step === 3 && W.mode === 'relay') renderRecipientStep();
    const body = qs('share-modal-body');
    if (body) body.scrollTop = 0;
    renderShareFooter();
  }

  function chosenFileCount() {
    return W.selectedPaths.size + W.stagedFiles.length;
  }

  function recipientTargetsText() {
    const parts = [];
    if (W.selectedDeptIds.size) parts.push(tf('{n} 个部门', '{n} dept(s)', { n: W.selectedDeptIds.size }));
    if (W.selectedUserIds.size) parts.push(tf('{n} 位同事', '{n} member(s)', { n: W.selectedUserIds.size }));
    return parts;
  }

  function renderShareFooter() {
    const last = lastStep();
    toggle('share-wizard-prev-btn', W.step === 1);
    toggle('share-wizard-next-btn', W.step === last);
    toggle('share-wizard-submit-btn', W.step !== last);
    const submit = qs('share-wizard-submit-btn');
    if (submit && !W.submitting) {
      submit.textContent = W.mode === 'link' ? tr('生成只读分享链接', 'Generate Read-Only Link') : tr('发起团队接力', 'Send Team Relay');
    }
    let hint;
    if (W.step === 1) {
      hint = W.sessionIds.length
        ? tf('已关联 {n} 个会话 · {stage}', '{n} session(s) attached · {stage}', { n: W.sessionIds.length, stage: stageLabel(W.stage) })
        : tr('请先选择要接力的会话或项目', 'Please select a session or project first');
    } else if (W.step === 2) {
      const n = chosenFileCount();
      hint = n ? tf('已选 {n} 个本轮产物随流转上传', '{n} artifact(s) selected to upload', { n }) : tr('无附件可直接进入下一步', 'No attachments; proceed to next step');
    } else {
      const parts = recipientTargetsText();
      hint = parts.length ? tf('已选接收方：{targets}', 'Selected: {targets}', { targets: joinList(parts) })
        : tr('未指定人员（默认全团队可见）', 'No recipients specified (visible to whole team)');
    }
    setText('share-wizard-footer-hint', hint);
  }

  // --- session choice --------------------------------------------------------------------------

  function touchedPaths(files) {
    return list(files).map((f) => (isObj(f) ? trim(f.path) : trim(f))).filter(Boolean);
  }

  function buildRelayModalOptsFromSessions(sessions, baseOptions) {
    const items = list(sessions).filter(isObj);
    const base = isObj(baseOptions) ? baseOptions : {};
    const ids = items.map((s) => trim(s.session_id)).filter(Boolean);
    const agents = uniq(items.map((s) => trim(s.agent_type)).filter(Boolean));
    const keys = uniq(items.map((s) => trim(s.project_key)).filter(Boolean));
    const names = uniq(items.map((s) => trim(s.project_name) || trim(s.project_key)).filter(Boolean));
    const ws = (items.find((s) => trim(s.workspace_path)) || {}).workspace_path;
    const files = uniq(items.flatMap((s) => touchedPaths(s.files_touched)));
    const keepIds = (out) => {
      Object.keys(base).forEach((k) => {
        const v = base[k];
        // A blank value of the base leaves the computed one in place.
        if (v === undefined || v === null || (typeof v === 'string' && !v.trim()) || (Array.isArray(v) && !v.length)) return;
        out[k] = v;
      });
      return out;
    };
    if (items.length === 1 && base.shareScope !== 'project') {
      const s = items[0];
      return keepIds({
        shareScope: 'session',
        sessionId: trim(s.session_id),
        sessionIds: ids,
        agentTypes: agents,
        projectKey: trim(s.project_key),
        projectName: trim(s.project_name) || trim(s.project_key),
        title: trim(s.title) || trim(s.first_prompt) || trim(s.session_id),
        workspacePath: trim(s.workspace_path),
        filesTouched: files
      });
    }
    const agentText = agents.length ? agents.map(agentLabel).join(' / ') : tr('AI 工具', 'AI Tool');
    const projectName = trim(base.projectName) || (names.length === 1 ? names[0] : tr('多项目合集', 'Multi-Project Bundle'));
    let title = trim(base.title);
    if (!title) {
      title = names.length === 1
        ? tf('{proj}（{agents} · {n} 个会话）', '{proj} ({agents} · {n} sessions)', { proj: I18N.translateProjectName(projectName), agents: agentText, n: items.length })
        : tf('多项目会话合集（{agents} · {n} 个会话）', 'Multi-Project Bundle ({agents} · {n} sessions)', { agents: agentText, n: items.length });
    }
    return keepIds({
      shareScope: 'project',
      sessionId: ids[0] || '',
      sessionIds: ids,
      agentTypes: agents,
      projectKey: trim(base.projectKey) || keys[0] || '',
      projectName,
      title,
      workspacePath: trim(base.workspacePath) || trim(ws),
      filesTouched: list(base.filesTouched).length ? list(base.filesTouched) : files
    });
  }

  function renderShareAttachedSummary() {
    const el = qs('share-attached-summary');
    if (!el) return;
    if (W.pickerMode) {
      el.classList.add('is-hidden');
      el.innerHTML = '';
      return;
    }
    let html;
    if (W.sessionIds.length > 1 || W.shareScope === 'project') {
      const proj = projectLabel(W.projectName, W.projectKey) || tr('项目合集', 'Project Bundle');
      html = `<span class="badge badge-primary">${esc(tr('项目打包', 'Project Bundle'))}</span> <b>${esc(tf('{proj} · {n} 个会话', '{proj} · {n} {n|session|sessions}', { proj, n: W.sessionIds.length }))}</b>`;
    } else {
      const head = W.title || projectLabel(W.projectName, W.projectKey) || W.sessionId || tr('已关联会话', 'Attached Session');
      html = `<span class="badge badge-primary">${esc(tr('已选会话', 'Selected Session'))}</span> <b>${esc(head)}</b>` +
        (W.projectName ? ` <span class="muted">${esc(projectLabel(W.projectName, ''))}</span>` : '');
    }
    el.innerHTML = html + ' ' + agentBadges(W.agentTypes);
    el.classList.remove('is-hidden');
  }

  function sessionSyncState(s) {
    const turns = Number(s.turn_count) || 0;
    const synced = Number(s.synced_turns) || 0;
    if (s.hasRemote && trim(s.sync_status) === 'partial') return 'partial';
    if (s.hasRemote && (trim(s.sync_status) === 'synced' || (turns > 0 && synced >= turns))) return 'synced';
    if (s.hasRemote || synced > 0) return 'partial';
    return 'local';
  }

  function sessionsTabWindowDays() {
    const ss = state.sessions || {};
    const days = Number(ss.days);
    if (Number.isFinite(days) && days > 0) return days;
    if (ss.startDate && ss.endDate) {
      const d = (Date.parse(ss.endDate) - Date.parse(ss.startDate)) / 86400000 + 1;
      if (Number.isFinite(d)) return d;
    }
    return 0;
  }

  async function loadSharePickerSessions() {
    const wiz = W;
    const ss = state.sessions || {};
    if (ss.loaded && sessionsTabWindowDays() >= 30 && list(ss.merged).length) {
      wiz.pickerSessions = list(ss.merged).filter((s) => isObj(s) && s.is_mine !== false);
      renderShareSessionPicker();
      return;
    }
    wiz.pickerLoading = true;
    renderShareSessionPicker();
    const tz = new Date().getTimezoneOffset();
    const localReq = apiFetch('/api/local/sync/scan', { method: 'POST', body: { days: 30, tz_offset: tz } })
      .then((r) => list(r && r.sessions)).catch(() => []);
    const remoteReq = shell.isAccountLoggedIn()
      ? apiFetch('/api/local/remote/sessions?mine_only=1&days=30&limit=100&tz_offset=' + encodeURIComponent(tz)).catch(() => null)
      : Promise.resolve(null);
    const [local, remote] = await Promise.all([localReq, remoteReq]);
    if (W !== wiz) return;
    if (remote && isObj(remote.viewer)) {
      relayViewer = remote.viewer;
      if (state.sessions && !state.sessions.viewer) state.sessions.viewer = remote.viewer;
    }
    const merged = handOff('mergeLocalAndRemoteSessions', local, list(remote && remote.sessions), 'mine');
    wiz.pickerSessions = list(merged).filter((s) => isObj(s) && s.is_mine !== false);
    wiz.pickerLoading = false;
    renderShareSessionPicker();
  }

  function pickerGroups(items) {
    const tree = list(handOff('buildSessionTree', items, 'uid', true));
    const groups = [];
    tree.forEach((agent) => {
      const agentId = text(agent && (agent.agentId || agent.agent));
      list(agent && agent.projects).forEach((p) => {
        const projKey = text(p.projKey || p.key);
        groups.push({
          id: agentId + '::' + projKey,
          agentId,
          projKey,
          temporary: p.temporary === true || projKey === '__temp__',
          projName: text(p.projName || p.displayName || p.label),
          projPath: text(p.projPath || p.shownPath || p.workspacePath),
          latest: text(p.latestActivityAt || p.latest),
          sessions: list(p.sessions)
        });
      });
    });
    groups.sort((a, b) => (a.latest < b.latest ? 1 : a.latest > b.latest ? -1 : 0));
    return groups.slice(0, PICKER_GROUP_LIMIT);
  }

  function renderShareSessionPicker() {
    const box = qs('share-session-picker-box');
    if (box) box.classList.toggle('is-hidden', !W.pickerMode);
    const el = qs('share-session-picker-list');
    if (!el || !W.pickerMode) return;
    if (W.pickerLoading) {
      el.innerHTML = `<div class="muted rw-empty">${esc(tr('正在加载本地与云端会话...', 'Loading local and cloud sessions...'))}</div>`;
      return;
    }
    const needle = lower(W.pickerQuery);
    const items = W.pickerSessions.filter((s) => !needle || [s.title, s.first_prompt, s.project_name, s.project_key,
      s.workspace_path, s.agent_type, s.session_id].map(text).join(' ').toLowerCase().includes(needle));
    if (!items.length) {
      el.innerHTML = `<div class="muted rw-empty">${esc(tr('未找到匹配的项目或会话，可尝试清空搜索词。', 'No matching projects or sessions found. Try clearing your search.'))}</div>`;
      W.pickerProjectGroups = {};
      return;
    }
    const groups = pickerGroups(items);
    W.pickerProjectGroups = {};
    el.innerHTML = groups.map((g) => {
      W.pickerProjectGroups[g.id] = g;
      const uids = g.sessions.map((s) => text(s.uid));
      const picked = uids.filter((u) => W.pickedUids.has(u)).length;
      const all = picked === uids.length && uids.length > 0;
      const expanded = W.pickerExpandedProjects.has(g.id);
      const showAll = expanded || needle || g.sessions.length <= PICKER_FOLD_AT;
      const shown = showAll ? g.sessions : g.sessions.slice(0, PICKER_FOLD_AT);
      const rows = shown.map((s) => {
        const uid = text(s.uid);
        const sync = sessionSyncState(s);
        const badge = sync === 'synced' ? `<span class="badge badge-success">${esc(tr('已同步', 'Synced'))}</span>`
          : sync === 'partial' ? `<span class="badge badge-warn">${esc(tr('有更新·自动同步', 'Updated · Auto Sync'))}</span>`
            : `<span class="badge badge-muted">${esc(tr('本地·自动同步', 'Local · Auto Sync'))}</span>`;
        const title = trim(s.title) || trim(s.first_prompt) || trim(s.session_id) || tr('未命名会话', 'Untitled Session');
        return `<label class="rw-session-row"><input type="checkbox" data-pick-uid="${esc(uid)}"${W.pickedUids.has(uid) ? ' checked' : ''}>` +
          `<span class="rw-session-title">${esc(title)}</span><span class="muted rw-small">${esc(formatTime(s.last_activity_at))}</span>` +
          `<span class="muted rw-small">${esc(tf('{n} 轮', '{n} {n|turn|turns}', { n: Number(s.turn_count) || 0 }))}</span>${badge}</label>`;
      }).join('');
      let more = '';
      if (!needle && g.sessions.length > PICKER_FOLD_AT) {
        more = expanded
          ? `<button type="button" class="btn btn-ghost btn-sm" data-pick-fold="${esc(g.id)}">${esc(tr('收起至最新 5 个会话', 'Collapse to latest 5'))}</button>`
          : `<button type="button" class="btn btn-ghost btn-sm" data-pick-fold="${esc(g.id)}">${esc(tf('展开其余 {n} 个会话', 'Show {n} more session(s)', { n: g.sessions.length - PICKER_FOLD_AT }))}</button>`;
      }
      return `<div class="rw-pick-group" data-group-id="${esc(g.id)}"><div class="rw-pick-head">` +
        `<input type="checkbox" data-pick-group="${esc(g.id)}"${all ? ' checked' : ''}${picked && !all ? ' data-indeterminate="1"' : ''}>` +
        agentBadgeHtml(g.agentId) + `<b title="${esc(g.projPath)}">${esc(g.projName)}</b>` +
        `<span class="muted rw-small">${esc(tf('{n} 个会话', '{n} {n|session|sessions}', { n: g.sessions.length }))}</span>` +
        (picked ? `<span class="badge badge-primary">${esc(tf('已选 {n}', '{n} selected', { n: picked }))}</span>` : '') +
        `<button type="button" class="btn btn-ghost btn-sm rw-push" data-pick-project="${esc(g.id)}">${esc(all ? tr('取消整项目', 'Unselect Project') : tr('接力整项目', 'Relay Project'))}</button>` +
        `</div>${rows}${more}</div>`;
    }).join('');
    el.querySelectorAll('[data-indeterminate]').forEach((box2) => { box2.indeterminate = true; });
  }

  function onPickerClick(ev) {
    const fold = ev.target.closest('[data-pick-fold]');
    if (fold) {
      const id = fold.getAttribute('data-pick-fold');
      if (W.pickerExpandedProjects.has(id)) W.pickerExpandedProjects.delete(id);
      else W.pickerExpandedProjects.add(id);
      renderShareSessionPicker();
      return;
    }
    const proj = ev.target.closest('[data-pick-project]');
    if (proj) setGroupPicked(proj.getAttribute('data-pick-project'));
  }

  function onPickerChange(ev) {
    const box = ev.target;
    if (box.hasAttribute('data-pick-group')) {
      setGroupPicked(box.getAttribute('data-pick-group'), box.checked);
      return;
    }
    const uid = box.getAttribute('data-pick-uid');
    if (uid === null) return;
    if (box.checked) W.pickedUids.add(uid);
    else W.pickedUids.delete(uid);
    syncShareModalFromPickedUids();
  }

  function setGroupPicked(groupId, want) {
    const g = W.pickerProjectGroups[groupId];
    if (!g) return;
    const uids = g.sessions.map((s) => text(s.uid));
    const all = uids.every((u) => W.pickedUids.has(u));
    const pick = want === undefined ? !all : want;
    uids.forEach((u) => { if (pick) W.pickedUids.add(u); else W.pickedUids.delete(u); });
    syncShareModalFromPickedUids();
  }

  function getPickedShareSessions() {
    return W.pickerSessions.filter((s) => W.pickedUids.has(text(s.uid)));
  }

  function syncShareModalFromPickedUids() {
    const picked = getPickedShareSessions();
    const titleEl = qs('share-relay-title');
    if (!picked.length) {
      Object.assign(W, { sessionId: '', sessionIds: [], shareScope: 'session', projectKey: '', projectName: '', agentTypes: [], workspacePath: '', filesTouched: [] });
      if (!W.titleEdited && titleEl) titleEl.value = '';
      renderSubtitle();
      setText('share-existing-links-list', tr('请先选择一个项目或会话查看有效外链。', 'Select a project or session to view active links.'));
    } else {
      const pickedSet = new Set(picked.map((s) => text(s.uid)));
      const wholeGroup = Object.values(W.pickerProjectGroups).some((g) => !g.temporary &&
        g.sessions.length === pickedSet.size && g.sessions.every((s) => pickedSet.has(text(s.uid))));
      const scope = picked.length > 1 || wholeGroup ? 'project' : 'session';
      const built2 = buildRelayModalOptsFromSessions(picked, { shareScope: scope });
      Object.assign(W, {
        sessionId: built2.sessionId, sessionIds: built2.sessionIds, shareScope: built2.shareScope, projectKey: built2.projectKey,
        projectName: built2.projectName, agentTypes: built2.agentTypes, workspacePath: built2.workspacePath, filesTouched: built2.filesTouched
      });
      if (!W.titleEdited && titleEl) titleEl.value = built2.title;
      W.title = built2.title;
      if (scope === 'project') {
        setText('share-modal-subtitle', tf('项目打包 · {proj}（{n} 个会话）', 'Project Bundle · {proj} ({n} sessions)',
          { proj: projectLabel(W.projectName, W.projectKey), n: W.sessionIds.length }));
      } else {
        setText('share-modal-subtitle', tf('已选会话：{title}', 'Selected session: {title}', { title: currentTitle() || built2.title }));
      }
      const uploaded = picked.filter((s) => s.hasRemote);
      if (uploaded.length) {
        const keep = W.sessionIds;
        W.sessionIds = uploaded.map((s) => trim(s.session_id)).filter(Boolean);
        loadShareExistingLinks();
        W.sessionIds = keep;
      } else {
        setText('share-existing-links-list', tr('会话同步并生成外链后将显示在此处。', 'Active links will appear here once synced and created.'));
      }
    }
    renderShareSessionPicker();
    loadModalLocalArtifacts();
    renderShareFooter();
  }

  async function populateRelaySessionSelect(parent, upstream) {
    const wrap = qs('share-relay-session-wrap');
    const sel = qs('share-relay-session-select');
    if (!wrap || !sel) return;
    if (!parent) {
      wrap.classList.add('is-hidden');
      sel.innerHTML = '';
      return;
    }
    wrap.classList.remove('is-hidden');
    const up = upstream || {};
    const n = Math.max(1, list(up.sessionIds).length);
    const first = up.shareScope === 'project' || list(up.sessionIds).length > 1
      ? tf('沿用上游项目会话合集（{proj} · {n} 个会话）', 'Reuse upstream project bundle ({proj} · {n} sessions)',
        { proj: projectLabel(up.projectName, up.projectKey) || tr('项目', 'Project'), n })
      : tf('沿用上游会话：{title}', 'Reuse upstream session: {title}',
        { title: trim(parent.title) || trim(up.sessionId) || tr('当前会话', 'Current Session') });
    const firstOpt = document.createElement('option');
    firstOpt.value = UPSTREAM;
    firstOpt.textContent = first;
    sel.replaceChildren(firstOpt);
    const loading = document.createElement('option');
    loading.disabled = true;
    loading.textContent = tr('正在加载我已同步的会话...', 'Loading my synced sessions...');
    sel.appendChild(loading);
    sel.value = UPSTREAM;
    const wiz = W;
    let sessions = [];
    try {
      const tz = new Date().getTimezoneOffset();
      const res = await apiFetch('/api/local/remote/sessions?mine_only=1&days=30&limit=100&tz_offset=' + encodeURIComponent(tz));
      sessions = list(res && res.sessions).filter((s) => isObj(s) && trim(s.session_id));
    } catch (e) {
      sessions = [];
    }
    if (W !== wiz) return;
    wiz.mineSessions = sessions;
    loading.remove();
    sessions.forEach((s) => {
      const opt = document.createElement('option');
      opt.value = trim(s.session_id);
      const proj = projectLabel(s.project_name, s.project_key);
      opt.textContent = '[' + agentLabel(trim(s.agent_type)) + '] ' + (proj ? proj + ' · ' : '') + (trim(s.title) || trim(s.session_id));
      sel.appendChild(opt);
    });
    sel.value = UPSTREAM;
  }

  function applyUpstreamSessionConfig(value) {
    if (value === UPSTREAM || !value) {
      const up = W.upstreamConfig || {};
      Object.assign(W, {
        sessionId: up.sessionId || '', sessionIds: list(up.sessionIds).slice(), shareScope: up.shareScope || 'session',
        projectKey: up.projectKey || '', projectName: up.projectName || '', agentTypes: list(up.agentTypes).slice(),
        workspacePath: up.workspacePath || '', filesTouched: list(up.filesTouched).slice()
      });
    } else {
      const s = W.mineSessions.find((m) => trim(m.session_id) === value);
      if (!s) return;
      Object.assign(W, {
        sessionId: trim(s.session_id), sessionIds: [trim(s.session_id)], shareScope: 'session',
        projectKey: trim(s.project_key), projectName: trim(s.project_name) || trim(s.project_key),
        agentTypes: trim(s.agent_type) ? [trim(s.agent_type)] : [], workspacePath: trim(s.workspace_path), filesTouched: []
      });
    }
    renderShareAttachedSummary();
    loadShareExistingLinks();
    loadModalLocalArtifacts();
    renderShareFooter();
  }

  // --- artifact step ---------------------------------------------------------------------------

  async function loadModalLocalArtifacts() {
    const wiz = W;
    const seq = ++wiz.scanSeq;
    const listEl = qs('share-local-artifacts-list');
    const failEmpty = (message) => {
      wiz.localArtifacts = [];
      if (listEl) listEl.textContent = message;
      setText('share-local-count', '0');
      const all = qs('share-local-select-all-btn');
      if (all) all.disabled = true;
      renderShareFooter();
    };
    if (wiz.pickerMode && !wiz.sessionIds.length) {
      wiz.selectedPaths.clear();
      failEmpty(tr('请先在第一步选择一个会话以扫描本地产物。', 'Select a session in Step 1 first to scan local artifacts.'));
      return;
    }
    if (listEl) listEl.textContent = tr('正在扫描当前会话关联产物...', 'Scanning session artifacts...');
    try {
      const res = await apiFetch('/api/local/sessions/artifacts', {
        method: 'POST', body: { session_ids: wiz.sessionIds.slice(), workspace_path: wiz.workspacePath, files_touched: touchedPaths(wiz.filesTouched) }
      });
      if (W !== wiz || seq !== wiz.scanSeq) return;
      const items = list(res && res.items).filter(isObj).map((c) => ({ ...c }));
      const before = new Map(wiz.localArtifacts.filter((c) => c.ai_recommended).map((c) => [text(c.path), c]));
      const paths = new Set(items.map((c) => text(c.path)));
      items.forEach((c) => {
        const prev = before.get(text(c.path));
        if (prev) {
          c.ai_recommended = true;
          c.ai_note = text(prev.ai_note);
        }
      });
      const missing = Array.from(before.values()).filter((c) => !paths.has(text(c.path)));
      wiz.localArtifacts = missing.concat(items);
      const selectable = new Set(wiz.localArtifacts.filter((c) => !c.too_large).map((c) => text(c.path)));
      Array.from(wiz.selectedPaths.keys()).forEach((p) => { if (!selectable.has(p)) wiz.selectedPaths.delete(p); });
      renderModalLocalArtifactsLists();
    } catch (err) {
      if (W !== wiz || seq !== wiz.scanSeq) return;
      failEmpty(tf('扫描本地产物失败：{msg}', 'Failed to scan local artifacts: {msg}', { msg: errorText(err) }));
    }
  }

  function orderedCandidates() {
    const rec = W.localArtifacts.filter((c) => c.ai_recommended);
    return rec.concat(W.localArtifacts.filter((c) => !c.ai_recommended));
  }

  // The candidate list binds its own "Select All" (ticking the others with their ai_note, which
  // only recommended candidates have); every change redraws the footer.
  function renderModalLocalArtifactsLists() {
    handOff('renderLocalArtifactCandidates', 'share-local-artifacts-list', 'share-local-count', 'share-local-select-all-btn',
      orderedCandidates(), W.selectedPaths, () => renderShareFooter());
    renderShareFooter();
  }

  function pendingHookTargets() {
    return list(state.status && state.status.hook_targets)
      .filter((h) => isObj(h) && h.detected && !h.installed && !h.disabled).map((h) => trim(h.target)).filter(Boolean);
  }

  function getRelayAgentReadiness() {
    const a = state.assistant || {};
    const engines = list(a.engines).filter(isObj);
    const cfg = isObj(a.config) ? a.config : {};
    const available = engines.filter((e) => e.available);
    const availableHooked = available.filter((e) => e.hook_installed);
    const hooked = engines.filter((e) => e.hook_installed);
    const hookedNoCli = hooked.filter((e) => !e.available);
    const own = trim(W.analyzeEngine);
    const wanted = own || trim(cfg.relay_auto_analyze_engine) || trim(a.selectedEngine) || trim(cfg.default_engine);
    let selected = engines.find((e) => trim(e.id) === wanted) || null;
    if (!selected || (!selected.available && available.length && !own)) {
      const picked = handOff('pickPreferredAssistantEngine', engines, wanted);
      const id = picked === undefined ? wanted : trim(picked);
      selected = engines.find((e) => trim(e.id) === id) || selected;
    }
    let readiness;
    if (!engines.length) readiness = 'loading';
    else if (!available.length && !hooked.length) readiness = 'not_connected';
    else if (!available.length) readiness = 'hooked_no_cli';
    else if (!selected || !selected.available) readiness = 'selected_not_installed';
    else if (!selected.hook_installed) readiness = 'cli_unconnected';
    else readiness = 'ready';
    return { engines, available, availableHooked, hookedNoCli, pendingTargets: pendingHookTargets(), selected, readiness };
  }

  function engineName(e) {
    return e ? (trim(e.name) || trim(e.id)) : '';
  }

  function guideButton(label, action, value, primary) {
    return `<button type="button" class="btn btn-sm${primary ? ' btn-primary' : ''}" data-guide-action="${esc(action)}"` +
      (value !== undefined ? ` data-guide-value="${esc(value)}"` : '') + `>${esc(label)}</button>`;
  }

  function renderShareAnalyzeCard() {
    const card = qs('share-analyze-card');
    if (!card) return;
    const r = getRelayAgentReadiness();
    card.classList.toggle('is-ready', r.readiness === 'ready');
    card.classList.toggle('is-attention', r.readiness !== 'ready' && r.readiness !== 'loading');
    card.setAttribute('data-readiness', r.readiness);
    const name = engineName(r.selected);
    const badges = {
      loading: tr('检测本地工具中...', 'Detecting local tools...'),
      ready: tf('✓ {name} 已连接', '✓ {name} Connected', { name: name || tr('本地 Agent', 'Local Agent') }),
      cli_unconnected: tr('未连接 TraceLoom', 'Not Connected'),
      hooked_no_cli: tr('CLI 未就绪', 'CLI Not Ready'),
      selected_not_installed: tr('CLI 未就绪', 'CLI Not Ready'),
      not_connected: tr('未连接本地 Agent', 'No Local Agent Connected')
    };
    setText('share-relay-auto-art-badge', badges[r.readiness]);
    const sel = qs('share-relay-agent-engine');
    if (sel) {
      // Only an available engine of this opening's status becomes the wizard's own choice; a
      // missing one stays replaceable.
      if (W.assistantLoaded && r.engines.length && !W.analyzeEngine && r.selected && r.selected.available) W.analyzeEngine = trim(r.selected.id);
      sel.replaceChildren(...r.engines.map((e) => {
        const opt = document.createElement('option');
        opt.value = trim(e.id);
        const tag = e.available && e.hook_installed ? tr('✓ 已连接', '✓ Connected')
          : e.available ? tr('✓ 可用 · 未连接', '✓ Available · Unconnected')
            : e.hook_installed ? tr('已连接 · 缺 CLI', 'Connected · No CLI') : tr('未安装', 'Not Installed');
        opt.textContent = engineName(e) + ' (' + trim(e.command) + ' · ' + tag + ')';
        return opt;
      }));
      if (r.selected) sel.value = trim(r.selected.id);
      sel.classList.toggle('is-hidden', !r.available.length);
    }
    const btn = qs('share-analyze-artifacts-btn');
    if (btn) {
      btn.disabled = !!W.analyzeJob;
      btn.textContent = W.analyzeJob ? tr('正在智能识别...', 'Detecting...') : tr('⚡ 智能识别本轮产物', '⚡ Auto-Detect Artifacts');
    }
    const login = qs('share-relay-agent-login-btn');
    if (login) {
      const show = !!(r.selected && r.selected.available);
      login.classList.toggle('is-hidden', !show);
      if (show) {
        login.title = tf('打开本地终端登录 {name} ({cmd})', 'Open terminal to sign in to {name} ({cmd})',
          { name, cmd: trim(r.selected.login_cmd) || trim(r.selected.command) });
      }
    }
    renderAnalyzeGuide(r);
  }

  function renderAnalyzeGuide(r) {
    const guide = qs('share-relay-agent-guide');
    if (!guide) return;
    if (r.readiness === 'ready') {
      guide.classList.add('is-hidden');
      guide.innerHTML = '';
      return;
    }
    guide.classList.remove('is-hidden');
    if (r.readiness === 'loading') {
      guide.innerHTML = `<div class="muted">${esc(tr('正在检测本地已安装与已连接的 Agent 工具...', 'Detecting installed and connected local agent tools...'))}</div>`;
      return;
    }
    const sel = r.selected;
    const name = engineName(sel);
    const recheck = guideButton(tr('重新检测', 'Recheck'), 'recheck');
    let title = '';
    let line = '';
    let buttons = '';
    if (r.readiness === 'cli_unconnected') {
      title = esc(tf('本地检测到 {name}，但尚未与 TraceLoom 建立工具连接', 'Detected {name} locally, but it is not connected to TraceLoom yet', { name: name || tr('AI 工具', 'AI Tool') }));
      line = tr('建议先一键连接本地 Agent 工具以完整关联会话上下文（点击上方按钮仍可尝试识别，或先连接后使用）。', 'Connect your local agent tool first for full session context (you can still try auto-detect above, or connect first).');
      const targets = r.pendingTargets.length ? r.pendingTargets.join(',') : trim(sel && sel.id);
      buttons = guideButton(tr('一键连接本地工具', 'Quick Connect Tool'), 'connect', targets, true) +
        guideButton(tr('前往设置连接', 'Go to Settings'), 'settings') + recheck;
    } else if (r.readiness === 'selected_not_installed') {
      const cmd = trim(sel && sel.command);
      const open = I18N.getLang() === 'en' ? ' (' : '（';
      const close = I18N.getLang() === 'en' ? ')' : '）';
      title = esc(tf('当前选择的 {name} 未检测到本地 CLI', 'Local CLI not detected for {name}', { name: name || tr('AI 工具', 'AI Tool') })) +
        (cmd ? esc(open) + '<code>' + esc(cmd) + '</code>' + esc(close) : '');
      const fallback = r.availableHooked[0] || r.available[0] || null;
      line = tf('请按指引安装对应 CLI，或直接切换为本机已就绪的 {fallback}。', 'Install the CLI using the guide, or switch to {fallback} already available on this machine.',
        { fallback: fallback ? engineName(fallback) : tr('其他引擎', 'another engine') });
      buttons = guideButton(tr('查看安装与连接引导', 'Setup & Install Guide'), 'install', trim(sel && sel.id), true) +
        (fallback ? guideButton(tf('改用 {name}', 'Use {name}', { name: engineName(fallback) }), 'switch', trim(fallback.id)) : '') + recheck;
    } else if (r.readiness === 'hooked_no_cli') {
      const names = r.hookedNoCli.map(engineName);
      const cmds = r.hookedNoCli.map((e) => trim(e.command)).filter(Boolean);
      title = esc(tf('已连接 {names}，但未检测到可执行的本地 CLI（{cmds}）', 'Connected to {names}, but executable local CLI was not found ({cmds})',
        { names: joinList(names), cmds: cmds.join(' / ') }));
      line = tr('智能识别本轮产物需要调用本地 Agent CLI 工具，请先按指引启用 CLI 命令后再试。', 'Auto-detecting artifacts requires a local Agent CLI. Enable the CLI command first and retry.');
      buttons = guideButton(tr('查看 CLI 启用引导', 'View CLI Setup Guide'), 'install', trim(r.hookedNoCli[0] && r.hookedNoCli[0].id), true) +
        guideButton(tr('前往设置管理', 'Manage in Settings'), 'settings') + recheck;
    } else {
      title = esc(tr('本地尚未连接可用的 Agent 工具', 'No local Agent tool connected'));
      line = tr('需安装并连接至少一款本地 AI CLI 工具（Claude Code / Codex / Antigravity / Cursor / CodeBuddy），才可使用智能识别本轮产物；也可直接下方手动选择或拖拽文件上传。',
        'Install and connect at least one local AI CLI (Claude Code / Codex / Antigravity / Cursor / CodeBuddy) to use Auto-Detect Artifacts, or select/drop files below.');
      if (r.pendingTargets.length) {
        line += tf('（已检测到 {names}，可先连接）', ' (Detected {names} — connect first)', { names: joinList(r.pendingTargets.map(agentLabel)) });
      }
      buttons = guideButton(tr('连接 / 安装本地 Agent', 'Connect / Install Local Agent'), 'install', trim(r.engines[0] && r.engines[0].id), true) +
        (r.pendingTargets.length ? guideButton(tr('一键连接已检测工具', 'Quick Connect Detected'), 'connect', r.pendingTargets.join(',')) : '') +
        guideButton(tr('前往设置连接', 'Go to Settings'), 'settings') + recheck;
    }
    guide.innerHTML = `<div class="rw-guide-title">${title}</div><div class="muted rw-small">${esc(line)}</div><div class="rw-row">${buttons}</div>`;
  }

  function pendingAnalyzeAction() {
    return { action: 'relay_analyze_preview' };
  }

  function findEngine(id) {
    return list(state.assistant && state.assistant.engines).find((e) => isObj(e) && trim(e.id) === trim(id)) || null;
  }

  async function onGuideClick(ev) {
    const btn = ev.target.closest('[data-guide-action]');
    if (!btn) return;
    const action = btn.getAttribute('data-guide-action');
    const value = text(btn.getAttribute('data-guide-value'));
    if (action === 'install') {
      handOff('openEngineInstallModal', findEngine(value) || value, pendingAnalyzeAction());
    } else if (action === 'switch') {
      W.analyzeEngine = value;
      renderShareAnalyzeCard();
      persistRelayAnalyzeEnginePreference();
    } else if (action === 'settings') {
      closeShareModal();
      shell.switchTab('settings');
      setTimeout(() => {
        const card = qs('settings-hooks-card');
        if (card && card.scrollIntoView) card.scrollIntoView({ behavior: 'smooth', block: 'start' });
      }, 60);
    } else if (action === 'connect') {
      const targets = value.split(',').map((s) => s.trim()).filter(Boolean);
      if (!targets.length) return;
      const label = btn.textContent;
      btn.disabled = true;
      btn.textContent = tr('连接中...', 'Connecting...');
      try {
        await apiFetch('/api/local/hooks/install', { method: 'POST', body: { targets } });
        showToast(tf('已成功连接 {n} 款本地 AI 工具', 'Connected {n} local AI tool(s)', { n: targets.length }), 'success');
        await Promise.all([shell.refreshStatusAndPending({ force: true }), Promise.resolve(handOff('loadAssistantStatus'))]);
        handOff('onAgentConnectionsChanged');
        renderShareAnalyzeCard();
      } catch (err) {
        showToast(tf('连接本地工具失败: {msg}', 'Failed to connect tool: {msg}', { msg: errorText(err) }), 'error');
      }
      btn.disabled = false;
      btn.textContent = label;
    } else if (action === 'recheck') {
      const label = btn.textContent;
      btn.disabled = true;
      btn.textContent = tr('检测中...', 'Checking...');
      await Promise.all([shell.refreshStatusAndPending({ force: true }), Promise.resolve(handOff('loadAssistantStatus'))]).catch(() => {});
      renderShareAnalyzeCard();
      const r = getRelayAgentReadiness();
      if (r.readiness === 'ready') showToast(tf('已检测到本地 Agent：{name}', 'Detected local agent: {name}', { name: engineName(r.selected) || tr('可用', 'Ready') }), 'success');
      else showToast(tr('已完成重新检测', 'Recheck complete'), 'info');
      btn.disabled = false;
      btn.textContent = label;
    }
  }

  async function persistRelayAnalyzeEnginePreference() {
    const engine = trim(W.analyzeEngine);
    if (!state.assistant) return;
    state.assistant.config = { ...(isObj(state.assistant.config) ? state.assistant.config : {}), relay_auto_analyze_engine: engine };
    try {
      const res = await apiFetch('/api/local/assistant/config', { method: 'PUT', body: { relay_auto_analyze_engine: engine } });
      if (res && isObj(res.config)) state.assistant.config = res.config;
    } catch (e) { /* the page keeps its copy; the next status load corrects it */ }
  }

  function renderShareAnalyzeProgress() {
    const job = W.analyzeJob;
    toggle('share-analyze-progress', !job);
    const summary = qs('share-analyze-summary');
    if (job) {
      setText('share-analyze-progress-text', job.message || tr('正在分析本轮会话与工作区产物...', 'Analyzing session and workspace artifacts...'));
      if (summary) summary.classList.add('is-hidden');
      return;
    }
    if (!summary) return;
    const msg = W.analyzeError || W.analyzeSummary;
    summary.textContent = msg;
    summary.classList.toggle('is-error', !!W.analyzeError);
    summary.classList.toggle('is-hidden', !msg);
  }

  // The start request is never cut off: a job the server started must get its abort, so a reply
  // that comes after a stop, a replacement or the closing of the wizard is abandoned and its job
  // aborted.
  async function startRelayAnalyzePreview() {
    const wiz = W;
    if (wiz.analyzeJob) return;
    if (!step1Valid()) {
      showToast(tr('请先选择要接力的项目或会话', 'Please select a project or session first'), 'error');
      return;
    }
    if (!list(state.assistant && state.assistant.engines).length) await Promise.resolve(handOff('loadAssistantStatus'));
    if (W !== wiz || wiz.analyzeJob) return;
    const r = getRelayAgentReadiness();
    const sel = r.selected;
    if (!sel || !sel.available) {
      const target = sel || r.engines.find((e) => e.hook_installed && !trim(e.command)) || r.engines[0] || null;
      handOff('openEngineInstallModal', target, pendingAnalyzeAction());
      return;
    }
    const seq = ++analyzeSeq;
    wiz.analyzeError = '';
    wiz.analyzeSummary = '';
    wiz.analyzeJob = { seq, jobId: '', engine: trim(sel.id), engineName: engineName(sel), status: 'running',
      message: tf('正在启动 {name}...', 'Starting {name}...', { name: engineName(sel) }) };
    renderShareAnalyzeCard();
    renderShareAnalyzeProgress();
    const body = {
      session_id: wiz.sessionId,
      session_ids: wiz.sessionIds.slice(),
      workspace_path: wiz.workspacePath,
      files_touched: touchedPaths(wiz.filesTouched),
      stage: wiz.stage || 'general',
      title: currentTitle(),
      handoff_note: trim(qs('share-relay-note') && qs('share-relay-note').value),
      mode: wiz.mode,
      engine: trim(sel.id)
    };
    const current = () => wizardOpen && W === wiz && wiz.analyzeJob && wiz.analyzeJob.seq === seq;
    try {
      const res = await apiFetch('/api/local/relay/analyze-artifacts', { method: 'POST', body });
      const jobId = trim(res && res.job_id);
      if (!current()) {
        if (jobId) {
          abortedJobIds.add(jobId);
          apiFetch('/api/local/relay/analyze-artifacts/abort', { method: 'POST', body: { job_id: jobId } }).catch(() => {});
        }
        return;
      }
      const job = wiz.analyzeJob;
      job.jobId = jobId;
      job.engine = trim(res && res.engine) || job.engine;
      job.engineName = trim(res && res.engine_name) || job.engineName;
      job.message = tf('已启动 {name}，正在收集会话上下文与候选文件...', 'Started {name}; gathering session context and candidate files...', { name: job.engineName });
      renderShareAnalyzeProgress();
    } catch (err) {
      if (!wiz.analyzeJob || wiz.analyzeJob.seq !== seq) return;
      wiz.analyzeJob = null;
      const data = (err && err.payload) || {};
      if (W !== wiz) return;
      if (trim(data.code) === 'engine_not_installed') {
        renderShareAnalyzeCard();
        renderShareAnalyzeProgress();
        const id = trim(data.engine) || trim(sel.id);
        handOff('openEngineInstallModal', findEngine(id) || id, pendingAnalyzeAction());
        return;
      }
      wiz.analyzeError = tf('启动智能识别失败：{msg}', 'Failed to start artifact detection: {msg}', { msg: errorText(err) });
      showToast(tf('启动智能识别失败: {msg}', 'Failed to start detection: {msg}', { msg: errorText(err) }), 'error');
      renderShareAnalyzeCard();
      renderShareAnalyzeProgress();
    }
  }

  function abortRelayAnalyzePreview(options) {
    const silent = !!(options && options.silent);
    const job = W.analyzeJob;
    if (!job) return;
    if (job.jobId) abortedJobIds.add(job.jobId);
    W.analyzeJob = null;
    W.analyzeError = '';
    W.analyzeSummary = silent ? '' : tr('已停止本地 Agent 智能识别，您可手动勾选或拖拽上传产物。', 'Stopped local agent detection. You can manually select or drop artifact files.');
    renderShareAnalyzeCard();
    renderShareAnalyzeProgress();
    if (!silent) showToast(tr('已停止本地 Agent 智能识别', 'Stopped local agent detection'), 'info');
    if (job.jobId) apiFetch('/api/local/relay/analyze-artifacts/abort', { method: 'POST', body: { job_id: job.jobId } }).catch(() => {});
  }

  function eventForJob(data) {
    const id = trim(data.job_id);
    const job = W.analyzeJob;
    if (!job) return null;
    if (id && job.jobId && id !== job.jobId) return null;
    return job;
  }

  function handleRelayAnalyzeProgress(payload) {
    const data = isObj(payload) ? payload : {};
    if (abortedJobIds.has(trim(data.job_id))) return;
    const job = eventForJob(data);
    if (!job) return;
    job.message = trim(data.message) || job.message || tr('正在分析本轮移交产物...', 'Analyzing handoff artifacts...');
    renderShareAnalyzeProgress();
  }

  function handleRelayAnalyzeDone(payload) {
    const data = isObj(payload) ? payload : {};
    const id = trim(data.job_id);
    if (id && abortedJobIds.has(id)) {
      abortedJobIds.delete(id);
      return;
    }
    const job = eventForJob(data);
    if (!job) return;
    const status = trim(data.status) || 'done';
    W.analyzeJob = null;
    if (status === 'aborted') {
      W.analyzeError = '';
      W.analyzeSummary = tr('已停止本地 Agent 智能识别，您可手动勾选或拖拽上传产物。', 'Stopped local agent detection. You can manually select or drop artifact files.');
    } else if (status === 'error') {
      const msg = trim(data.error) || tr('本地 Agent 识别产物失败', 'Local agent artifact detection failed');
      W.analyzeError = tf('识别失败：{msg}', 'Detection failed: {msg}', { msg });
      showToast(tf('产物智能识别失败：{msg}', 'Artifact detection failed: {msg}', { msg }), 'error');
      const authTest = handOff('looksLikeEngineAuthError', msg);
      if (data.auth_required || authTest === true) {
        const engineId = trim(data.engine) || job.engine || trim(state.assistant && state.assistant.selectedEngine);
        handOff('openEngineLoginModal', findEngine(engineId) || engineId, { errorDetail: msg, pendingAction: pendingAnalyzeAction() });
      }
    } else {
      W.localArtifacts.forEach((c) => { c.ai_recommended = false; });
      const recs = list(data.recommended).filter((r) => isObj(r) && trim(r.path));
      recs.forEach((r) => {
        const path = trim(r.path);
        let cand = W.localArtifacts.find((c) => text(c.path) === path);
        const earlierNote = cand ? text(cand.ai_note) : '';
        const { note, ...values } = r;
        if (cand) Object.assign(cand, values);
        else {
          cand = { ...values };
          W.localArtifacts.push(cand);
        }
        cand.ai_recommended = true;
        cand.ai_note = trim(note) || earlierNote || '';
        const prev = W.selectedPaths.get(path);
        W.selectedPaths.set(path, { candidate: cand, note: trim(note) || (prev ? text(prev.note) : '') });
      });
      renderModalLocalArtifactsLists();
      const summary = trim(data.summary);
      if (recs.length) {
        W.analyzeSummary = (summary ? summary + ' · ' : '') + tf('已为您勾选 {n} 个推荐产物并生成备注，请核对或微调。', 'Auto-selected {n} recommended artifact(s) with notes. Review or adjust below.', { n: recs.length });
        showToast(tf('已识别并自动勾选 {n} 个本轮产物', 'Detected and selected {n} artifact(s)', { n: recs.length }), 'success');
      } else {
        W.analyzeSummary = summary || tr('分析完成，本轮未发现需要作为独立附件上传的交付产物。', 'Analysis complete. No standalone deliverable artifacts were detected.');
        showToast(tr('分析完成，未发现需要额外上传的交付产物', 'Analysis complete; no additional artifacts to upload'), 'info');
      }
      W.analyzeError = '';
    }
    renderShareAnalyzeCard();
    renderShareAnalyzeProgress();
    renderShareFooter();
  }

  // The assistant tab's dialogs set the analysis engine when the user switches there.
  function setRelayAnalyzeEngine(engineId, options) {
    const id = trim(engineId);
    if (!id) return;
    W.analyzeEngine = id;
    if (options && options.persist) persistRelayAnalyzeEnginePreference();
    renderShareAnalyzeCard();
  }

  // The assistant tab's install and sign-in dialogs resume "relay_analyze_preview" here once an
  // engine is ready.
  function resumeRelayAnalyzePreview(engineId) {
    const id = trim(engineId) || trim(state.assistant && state.assistant.selectedEngine);
    if (id) W.analyzeEngine = id;
    persistRelayAnalyzeEnginePreference();
    renderShareAnalyzeCard();
    if (wizardOpen) startRelayAnalyzePreview();
  }

  // --- recipients ------------------------------------------------------------------------------

  function collator() {
    try {
      return new Intl.Collator(I18N.getLang() === 'en' ? 'en-US' : 'zh-Hans-CN');
    } catch (e) {
      return new Intl.Collator();
    }
  }

  function userName(u) {
    return trim(u.display_name) || trim(u.username) || text(u.id);
  }

  function buildColleaguesOrgTree(departments, users) {
    const col = collator();
    const byId = new Map();
    list(departments).filter(isObj).forEach((d) => {
      const id = text(d.id);
      if (!id) return;
      byId.set(id, { id, name: text(d.name), parentId: text(d.parent_id), sortOrder: Number(d.sort_order) || 0, children: [], users: [], totalUsers: 0 });
    });
    const roots = [];
    byId.forEach((node) => {
      const parent = node.parentId && node.parentId !== node.id ? byId.get(node.parentId) : null;
      if (parent) parent.children.push(node);
      else roots.push(node);
    });
    const unassigned = { id: UNASSIGNED, name: tr('未分配部门', 'Unassigned'), virtual: true, children: [], users: [], totalUsers: 0 };
    list(users).filter(isObj).forEach((u) => {
      const dept = byId.get(text(u.department_id));
      (dept || unassigned).users.push(u);
    });
    const byOrder = (a, b) => (a.sortOrder - b.sortOrder) || col.compare(a.name, b.name);
    const byName = (a, b) => col.compare(userName(a), userName(b));
    const ancestors = new Map();
    const walk = (node, path, seen) => {
      if (seen.has(node.id)) return 0;
      seen.add(node.id);
      ancestors.set(node.id, new Set(path));
      node.children.sort(byOrder);
      node.users.sort(byName);
      node.totalUsers = node.users.length + node.children.reduce((sum, c) => sum + walk(c, path.concat(node.id), seen), 0);
      return node.totalUsers;
    };
    roots.sort(byOrder);
    const seen = new Set();
    roots.forEach((r) => walk(r, [], seen));
    // Departments whose parents point at one another never reach a root; they become roots.
    byId.forEach((node) => {
      if (!seen.has(node.id)) {
        roots.push(node);
        walk(node, [], seen);
      }
    });
    unassigned.users.sort(byName);
    unassigned.totalUsers = unassigned.users.length;
    if (unassigned.users.length) roots.push(unassigned);
    return { roots, byId, ancestors, unassigned: unassigned.users.length ? unassigned : null };
  }

  function getUserInheritedDeptId(user, ancestors, chosenDepts) {
    const own = text(user && user.department_id);
    if (!own || !chosenDepts || !chosenDepts.size) return '';
    if (chosenDepts.has(own)) return own;
    const anc = ancestors && ancestors.get(own);
    if (!anc) return '';
    for (const id of anc) if (chosenDepts.has(id)) return id;
    return '';
  }

  function colleagues() {
    const c = state.relayColleagues;
    return isObj(c) ? c : { departments: [], users: [] };
  }

  async function loadColleaguesForModal() {
    const wiz = W;
    const tree = qs('share-org-tree');
    if (tree) tree.textContent = tr('加载组织架构与同事列表中...', 'Loading organization directory...');
    try {
      const res = await apiFetch('/api/local/remote/colleagues');
      state.relayColleagues = { departments: list(res && res.departments), users: list(res && res.users) };
      state.relayColleaguesError = '';
      if (W !== wiz) return;
      renderRecipientStep();
    } catch (err) {
      // Kept, so that a redraw of the step shows the failure rather than "no colleagues".
      state.relayColleaguesError = errorText(err) || tr('请求失败', 'Request failed');
      if (W !== wiz) return;
      renderRecipientStep();
    }
  }

  function loadRecentRelayUserIds() {
    try {
      const raw = window.localStorage.getItem(RECENT_KEY);
      if (!raw) return [];
      const parsed = JSON.parse(raw);
      if (!Array.isArray(parsed)) return [];
      return parsed.map((v) => (v === null || v === undefined ? '' : String(v).trim())).filter(Boolean);
    } catch (e) {
      return [];
    }
  }

  function saveRecentRelayUserIds(ids) {
    const given = uniq(list(ids).map((v) => (v === null || v === undefined ? '' : String(v).trim())).filter(Boolean));
    if (!given.length) return;
    const next = given.concat(loadRecentRelayUserIds().filter((id) => !given.includes(id))).slice(0, RECENT_MAX);
    try {
      window.localStorage.setItem(RECENT_KEY, JSON.stringify(next));
    } catch (e) { /* a full or refused store keeps the old list */ }
  }

  function renderRecipientStep() {
    renderModalRecipientTree();
    renderShareStep3Summary();
    renderShareFooter();
  }

  function firstUnfold(tree, data) {
    if (W.orgTreeInitDone) return;
    const users = list(data.users);
    if (!users.length && !list(data.departments).length) return;
    W.orgTreeInitDone = true;
    if (users.length <= 12) {
      tree.byId.forEach((_, id) => W.expandedDeptIds.add(id));
      W.expandedDeptIds.add(UNASSIGNED);
      return;
    }
    tree.roots.forEach((r) => W.expandedDeptIds.add(r.id));
    const me = viewerEmployeeId();
    const viewer = me ? users.find((u) => isObj(u) && trim(u.employee_id) === me) : null;
    const dept = viewer ? text(viewer.department_id) : '';
    if (dept && tree.byId.has(dept)) {
      W.expandedDeptIds.add(dept);
      (tree.ancestors.get(dept) || new Set()).forEach((id) => W.expandedDeptIds.add(id));
    }
  }

  function renderModalRecipientTree() {
    const data = colleagues();
    const tree = buildColleaguesOrgTree(data.departments, data.users);
    firstUnfold(tree, data);
    const usersById = new Map(list(data.users).filter(isObj).map((u) => [text(u.id), u]));
    // chosen bar
    const bar = qs('share-selected-recipients-bar');
    if (bar) {
      const pills = [];
      W.selectedDeptIds.forEach((id) => {
        const d = tree.byId.get(id);
        if (d) pills.push(`<span class="rw-pill">${esc(tr('部门:', 'Dept:'))} ${esc(d.name)}<button type="button" class="rw-pill-x" data-remove-dept="${esc(id)}" aria-label="${esc(tr('移除', 'Remove'))}">×</button></span>`);
      });
      W.selectedUserIds.forEach((id) => {
        const u = usersById.get(id);
        if (u) pills.push(`<span class="rw-pill">${esc(trim(u.display_name) || trim(u.username))}<button type="button" class="rw-pill-x" data-remove-user="${esc(id)}" aria-label="${esc(tr('移除', 'Remove'))}">×</button></span>`);
      });
      bar.innerHTML = pills.length
        ? pills.join('') + `<button type="button" class="btn btn-ghost btn-sm" data-clear-recipients>${esc(tr('清空', 'Clear'))}</button>`
        : `<span class="muted">${esc(tr('未指定对象（留空默认全团队可见）', 'No recipients specified (visible to whole team)'))}</span>`;
    }
    // recent
    const recentWrap = qs('share-recent-recipients-wrap');
    if (recentWrap) {
      const recent = loadRecentRelayUserIds().filter((id) => usersById.has(id)).slice(0, RECENT_MAX);
      recentWrap.classList.toggle('is-hidden', !recent.length);
      recentWrap.innerHTML = recent.length ? `<span class="muted">${esc(tr('最近接力：', 'Recent:'))}</span>` + recent.map((id) => {
        const u = usersById.get(id);
        const chosen = W.selectedUserIds.has(id);
        return `<button type="button" class="rw-chip${chosen ? ' is-active' : ''}" data-recent-user="${esc(id)}">${chosen ? '✓ ' : ''}${esc(trim(u.display_name) || trim(u.username))}</button>`;
      }).join('') : '';
    }
    // unfold-all button
    const allIds = Array.from(tree.byId.keys()).concat(tree.unassigned ? [UNASSIGNED] : []);
    const allOpen = allIds.length > 0 && allIds.every((id) => W.expandedDeptIds.has(id));
    setText('share-org-tree-toggle-all-btn', allOpen ? tr('收起全部', 'Collapse All') : tr('展开全部', 'Expand All'));
    // tree
    const el = qs('share-org-tree');
    if (!el) return;
    if (state.relayColleaguesError && !list(data.users).length && !list(data.departments).length) {
      el.innerHTML = `<div class="rw-empty rw-error" data-colleagues-error>${esc(tf('加载组织架构失败：{msg}', 'Failed to load the organization directory: {msg}', { msg: state.relayColleaguesError }))} ` +
        `<button type="button" class="btn btn-secondary btn-xs" data-retry-colleagues>${esc(tr('重试', 'Retry'))}</button></div>`;
      return;
    }
    if (!list(data.users).length && !list(data.departments).length) {
      el.innerHTML = `<div class="muted rw-empty">${esc(tr('暂无可选同事或部门（留空默认全团队可见）', 'No colleagues or departments available (visible to whole team)'))}</div>`;
      return;
    }
    const needle = lower(W.recipientQuery);
    const userMatches = (u) => [u.display_name, u.username, u.email, u.employee_id, u.department_name].map(text).join(' ').toLowerCase().includes(needle);
    const userRow = (u) => {
      const id = text(u.id);
      const inherited = getUserInheritedDeptId(u, tree.ancestors, W.selectedDeptIds);
      const ticked = W.selectedUserIds.has(id) || !!inherited;
      const name = userName(u);
      const meta = [trim(u.email) || trim(u.username), trim(u.role) && trim(u.role) !== 'employee' ? trim(u.role) : ''].filter(Boolean).join(' · ');
      return `<label class="rw-user-row${inherited ? ' is-included' : ''}"><input type="checkbox" data-user-id="${esc(id)}"${ticked ? ' checked' : ''}${inherited ? ' disabled' : ''}>` +
        `<span class="rw-avatar">${esc(Array.from(name)[0] || '?')}</span><span class="rw-user-name">${esc(name)}</span>` +
        (meta ? `<span class="muted rw-small">${esc(meta)}</span>` : '') +
        (inherited ? `<span class="badge badge-muted">${esc(tr('已随部门包含', 'Included via Dept'))}</span>` : '') + '</label>';
    };
    // Returns markup, or '' when the department is not shown under the search.
    const deptHtml = (node, showAll) => {
      const nameHit = !!needle && lower(node.name).includes(needle);
      const all = !needle || showAll || nameHit;
      const users = all ? node.users : node.users.filter(userMatches);
      const kids = node.children.map((c) => deptHtml(c, all)).filter(Boolean);
      if (!all && !users.length && !kids.length) return '';
      const open = !!needle || W.expandedDeptIds.has(node.id);
      const chosen = W.selectedDeptIds.has(node.id);
      const head = `<div class="rw-dept-head"><button type="button" class="rw-fold" data-fold-dept="${esc(node.id)}">${open ? '▼' : '▶'}</button>` +
        `<span class="rw-dept-name">${esc(node.id === UNASSIGNED ? tr('未分配部门', 'Unassigned') : node.name)}</span><span class="muted">(${esc(node.totalUsers)})</span>` +
        (node.virtual ? '' : `<label class="rw-whole-dept"><input type="checkbox" data-dept-id="${esc(node.id)}"${chosen ? ' checked' : ''}> ${esc(tr('选整部门', 'Whole Dept'))}</label>`) + '</div>';
      let inner = '';
      if (open) {
        inner = kids.join('') + users.map(userRow).join('');
        if (!inner) inner = `<div class="muted rw-small rw-indent">${esc(tr('该部门暂无成员', 'No members in this department'))}</div>`;
        inner = `<div class="rw-dept-body">${inner}</div>`;
      }
      return `<div class="rw-dept" data-dept-node="${esc(node.id)}">${head}${inner}</div>`;
    };
    const html = tree.roots.map((r) => deptHtml(r, false)).filter(Boolean).join('');
    el.innerHTML = html || `<div class="muted rw-empty">${esc(tr('没有匹配的部门或同事', 'No matching departments or colleagues'))}</div>`;
  }

  function renderShareStep3Summary() {
    const el = qs('share-step3-summary');
    if (!el) return;
    const parts = [];
    if (W.selectedDeptIds.size) parts.push(tf('{n} 个部门', '{n} dept(s)', { n: W.selectedDeptIds.size }));
    if (W.selectedUserIds.size) parts.push(tf('{n} 位同事', '{n} member(s)', { n: W.selectedUserIds.size }));
    el.innerHTML = `<span>${esc(tr('阶段：', 'Stage: '))}<b>${esc(stageLabel(W.stage))}</b></span>` +
      `<span>${esc(tr('产物：', 'Artifacts: '))}<b>${esc(tf('{n} 个', '{n}', { n: chosenFileCount() }))}</b></span>` +
      `<span>${esc(tr('接收方：', 'Recipients: '))}<b>${esc(parts.length ? parts.join(' + ') : tr('全团队成员可见', 'Visible to whole team'))}</b></span>`;
  }

  function onRecipientClick(ev) {
    const target = ev.target;
    if (ev.type === 'change') {
      if (target.hasAttribute('data-dept-id')) {
        const id = target.getAttribute('data-dept-id');
        if (target.checked) W.selectedDeptIds.add(id);
        else W.selectedDeptIds.delete(id);
        renderRecipientStep();
      } else if (target.hasAttribute('data-user-id')) {
        const id = target.getAttribute('data-user-id');
        if (target.checked) W.selectedUserIds.add(id);
        else W.selectedUserIds.delete(id);
        renderRecipientStep();
      }
      return;
    }
    const fold = target.closest('[data-fold-dept]');
    if (fold) {
      const id = fold.getAttribute('data-fold-dept');
      if (W.expandedDeptIds.has(id)) W.expandedDeptIds.delete(id);
      else W.expandedDeptIds.add(id);
      W.orgTreeInitDone = true;
      renderRecipientStep();
      return;
    }
    if (target.closest('[data-retry-colleagues]')) {
      loadColleaguesForModal();
      return;
    }
    const rd = target.closest('[data-remove-dept]');
    if (rd) { W.selectedDeptIds.delete(rd.getAttribute('data-remove-dept')); renderRecipientStep(); return; }
    const ru = target.closest('[data-remove-user]');
    if (ru) { W.selectedUserIds.delete(ru.getAttribute('data-remove-user')); renderRecipientStep(); return; }
    if (target.closest('[data-clear-recipients]')) {
      W.selectedDeptIds.clear();
      W.selectedUserIds.clear();
      renderRecipientStep();
      return;
    }
    const chip = target.closest('[data-recent-user]');
    if (chip) {
      const id = chip.getAttribute('data-recent-user');
      if (W.selectedUserIds.has(id)) W.selectedUserIds.delete(id);
      else W.selectedUserIds.add(id);
      renderRecipientStep();
    }
  }

  function toggleAllDepartments() {
    const data = colleagues();
    const tree = buildColleaguesOrgTree(data.departments, data.users);
    const allIds = Array.from(tree.byId.keys()).concat(tree.unassigned ? [UNASSIGNED] : []);
    if (!allIds.length) return;
    const allOpen = allIds.every((id) => W.expandedDeptIds.has(id));
    if (allOpen) allIds.forEach((id) => W.expandedDeptIds.delete(id));
    else allIds.forEach((id) => W.expandedDeptIds.add(id));
    W.orgTreeInitDone = true;
    renderRecipientStep();
  }

  // --- submission ------------------------------------------------------------------------------

  function selectedCandidates() {
    return Array.from(W.selectedPaths.values());
  }

  async function uploadChosen(opts) {
    const cands = selectedCandidates();
    const staged = W.stagedFiles.slice();
    const total = cands.length + staged.length;
    const uploaded = [];
    const failures = [];
    if (!total || !opts.idValue) return { uploaded, failures };
    const btn = qs('share-wizard-submit-btn');
    const progress = (idx, tot) => {
      if (btn) btn.textContent = tf('上传中 ({idx}/{tot})...', 'Uploading artifacts ({idx}/{tot})...', { idx, tot });
    };
    const common = { idParam: opts.idParam, idValue: opts.idValue, stage: opts.stage, note: '', total, onProgress: progress };
    if (cands.length) {
      const r = await Promise.resolve(handOff('uploadLocalArtifactPaths', cands, { ...common, endpoint: opts.pathEndpoint, startIndex: 0 }));
      if (r) { uploaded.push(...list(r.uploaded)); failures.push(...list(r.failures)); }
    }
    if (staged.length) {
      const r = await Promise.resolve(handOff('uploadStagedArtifacts', staged, { ...common, endpoint: opts.fileEndpoint, startIndex: cands.length }));
      if (r) { uploaded.push(...list(r.uploaded)); failures.push(...list(r.failures)); }
    }
    return { uploaded, failures };
  }

  function failureText(f) {
    if (!f) return '';
    const e = f.error;
    return e && e.message ? e.message : text(e || f.message);
  }

  async function syncPickedBeforeSending(btn) {
    if (!W.pickerMode) return true;
    const need = getPickedShareSessions().filter((s) => s.hasLocal && trim(s.session_key) && sessionSyncState(s) !== 'synced');
    if (!need.length) return true;
    if (!shell.isAccountLoggedIn()) {
      showToast(tr('请先登录团队账号后再同步并接力', 'Please sign in to sync and start a relay'), 'error');
      return false;
    }
    const n = need.length;
    if (btn) btn.textContent = n > 1 ? tf('正在自动同步 {n} 个会话...', 'Syncing {n} sessions...', { n }) : tr('正在自动同步会话...', 'Syncing session...');
    showToast(tf('正在自动同步 {n} 个会话到云端...', 'Auto-syncing {n} session(s) to cloud...', { n }), 'info');
    const res = await apiFetch('/api/local/sync/run', { method: 'POST', body: { session_keys: need.map((s) => trim(s.session_key)), flush: true } });
    if (res && trim(res.flush_error)) {
      showToast(tf('自动同步失败: {msg}', 'Auto sync failed: {msg}', { msg: trim(res.flush_error) }), 'error');
      return false;
    }
    need.forEach((s) => {
      s.hasRemote = true;
      s.sync_status = 'synced';
      s.synced_turns = s.turn_count;
    });
    renderShareSessionPicker();
    if (state.sessions && state.sessions.loaded) handOff('loadUnifiedSessions', { quiet: true });
    return true;
  }

  async function submitShareWizard() {
    const wiz = W;
    if (wiz.submitting) return;
    if (!step1Valid()) {
      wiz.step = 1;
      renderShareStep();
      showToast(tr('请先选择要接力的项目或会话', 'Please select a project or session first'), 'error');
      return;
    }
    wiz.submitting = true;
    const btn = qs('share-wizard-submit-btn');
    const btnText = btn ? btn.textContent : '';
    if (btn) btn.disabled = true;
    const mode = wiz.mode;
    const sel = qs('share-relay-stage');
    const stage = wiz.stage || (sel && sel.value) || 'general';
    const title = currentTitle();
    const note = trim(qs('share-relay-note') && qs('share-relay-note').value);
    try {
      if (!(await syncPickedBeforeSending(btn))) return;
      const common = {
        session_id: wiz.sessionId, session_ids: wiz.sessionIds.slice(), share_scope: wiz.shareScope,
        project_key: wiz.projectKey, project_name: wiz.projectName, agent_types: wiz.agentTypes.slice(), title
      };
      if (mode === 'link') {
        const expSel = qs('share-link-expiry');
        const raw = expSel ? trim(expSel.value) : '';
        const hours = raw === '' ? 168 : Number(raw);
        if (btn) btn.textContent = tr('正在生成外链...', 'Creating link...');
        const res = await apiFetch('/api/local/remote/share-links', { method: 'POST', body: { ...common, note, expires_in_hours: hours } });
        const link = isObj(res && res.link) ? res.link : (res || {});
        const up = await uploadChosen({ idParam: 'link_id', idValue: trim(link.id), stage,
          pathEndpoint: '/api/local/remote/share-links/artifacts/from-path', fileEndpoint: '/api/local/remote/share-links/artifacts' });
        if (up.failures.length) showToast(tf('只读外链已生成，已跳转至「只读外链」，但部分产物上传失败: {msg}', 'Link created (navigated to Links), but some artifacts failed to upload: {msg}', { msg: failureText(up.failures[0]) }), 'error');
        else if (up.uploaded.length) showToast(tf('只读外链已生成（附带 {n} 个产物），已跳转至「只读外链」', 'Read-only link created with {n} artifact(s); navigated to Links', { n: up.uploaded.length }), 'success');
        else showToast(tr('只读分享外链已生成，已跳转至「只读外链」', 'Read-only link created; navigated to Links'), 'success');
        landAfterCreation(wiz, 'links', trim(link.id), stage);
      } else {
        if (btn) btn.textContent = tr('正在创建接力...', 'Creating relay...');
        const userIds = Array.from(wiz.selectedUserIds).map(Number).filter((n) => Number.isFinite(n));
        const body = { ...common, stage, handoff_note: note, user_ids: userIds, department_ids: Array.from(wiz.selectedDeptIds).map(String) };
        if (wiz.parentShare && trim(wiz.parentShare.id)) body.parent_share_id = trim(wiz.parentShare.id);
        const res = await apiFetch('/api/local/remote/shares', { method: 'POST', body });
        const share = isObj(res && res.share) ? res.share : (res || {});
        saveRecentRelayUserIds(Array.from(wiz.selectedUserIds));
        const up = await uploadChosen({ idParam: 'share_id', idValue: trim(share.id), stage,
          pathEndpoint: '/api/local/remote/shares/artifacts/from-path', fileEndpoint: '/api/local/remote/shares/artifacts' });
        if (up.failures.length) showToast(tf('接力已创建，已跳转至「我发起的」，但部分产物上传失败: {msg}', 'Relay created (navigated to Sent), but some artifacts failed to upload: {msg}', { msg: failureText(up.failures[0]) }), 'error');
        else if (up.uploaded.length) showToast(tf('团队接力已创建（附带 {n} 个交付产物），已跳转至「我发起的」', 'Team relay created with {n} artifact(s); navigated to Sent', { n: up.uploaded.length }), 'success');
        else showToast(tr('团队接力已创建，已跳转至「我发起的」，可直接点击「复制提示词」', 'Team relay created; navigated to Sent — click "Copy Prompt" to hand off'), 'success');
        landAfterCreation(wiz, 'sent', trim(share.id), stage);
      }
    } catch (err) {
      showToast((mode === 'link' ? tr('生成外链失败', 'Failed to create link') : tr('发起接力失败', 'Failed to create relay')) + ': ' + errorText(err), 'error');
    } finally {
      wiz.submitting = false;
      if (btn) {
        btn.disabled = false;
        btn.textContent = btnText;
      }
      if (W === wiz) renderShareFooter();
    }
  }

  // Closes the wizard that sent it only: one opened meanwhile (the send took its time) stays.
  function landAfterCreation(wiz, box, id, stage) {
    const mine = W === wiz;
    if (typeof views.navigateAfterShareCreated === 'function') {
      handOff('navigateAfterShareCreated', box, id, stage);
      if (wizardOpen && mine) closeShareModal();
    } else {
      if (mine) closeShareModal();
      shell.switchTab('relay');
    }
  }

  // --- detail drawer ---------------------------------------------------------------------------

  function artifactUrl(shareId, artifactId, inline) {
    const r = handOff('artifactDownloadUrl', shareId, artifactId, inline);
    return r === undefined ? '' : text(r);
  }

  function renderRelayChainTimeline(chain) {
    const steps = list(chain).filter(isObj);
    if (!steps.length) return '';
    const rows = steps.map((s, i) => {
      const round = Number(s.round_number) || i + 1;
      const count = Array.isArray(s.artifacts) ? s.artifacts.length : (Number(s.artifact_count) || 0);
      return `<li class="rw-chain-step${s.is_current ? ' is-current' : ''}"><div class="rw-row">` +
        `<span class="badge badge-primary">${esc(tf('第 {r} 轮 · {stage}', 'Round {r} · {stage}', { r: round, stage: stageLabel(s.stage, s.stage_label) }))}</span>` +
        `<b>${esc(trim(s.title) || trim(s.id))}</b>` +
        (s.is_current ? `<span class="badge badge-success">${esc(tr('当前节点', 'Current'))}</span>` : '') +
        (count > 0 ? `<span class="badge badge-muted">${esc(tf('产物 {n}', '{n} {n|artifact|artifacts}', { n: count }))}</span>` : '') +
        `</div><div class="muted rw-small">${esc(trim(s.shared_by_name) || '-')} · ${esc(formatTime(s.created_at))}</div>` +
        (trim(s.handoff_note) ? `<div class="rw-pre">${esc(s.handoff_note)}</div>` : '') + '</li>';
    }).join('');
    return `<div class="card rw-drawer-card"><h3>${esc(tf('协作接力链（共 {n} 轮）', 'Relay Chain ({n} rounds)', { n: steps.length }))}</h3><ol class="rw-chain">${rows}</ol></div>`;
  }

  function renderArtifactsSection(shareId, artifacts) {
    const arts = list(artifacts).filter(isObj);
    const items = arts.map((a) => {
      const owner = trim(a.share_id) || shareId;
      const name = trim(a.file_name);
      const mime = lower(a.mime_type);
      const dl = artifactUrl(owner, trim(a.id), false);
      const inline = PREVIEW_MIME.includes(mime) ? artifactUrl(owner, trim(a.id), true) : '';
      return `<div class="rw-artifact"><div class="rw-row">` +
        `<span class="badge badge-primary">${esc(tf('第 {r} 轮 · {stage}', 'Round {r} · {stage}', { r: Number(a.round_number) || 1, stage: stageLabel(a.stage, a.stage_label) }))}</span>` +
        `<b class="rw-artifact-name">${esc(name || tr('未命名产物', 'Untitled Artifact'))}</b>` +
        `<span class="muted rw-small">${esc(bytes(a.file_size))}</span>` +
        (trim(a.uploaded_by_name) ? `<span class="muted rw-small">${esc(tf('上传者：{name}', 'By: {name}', { name: trim(a.uploaded_by_name) }))}</span>` : '') +
        `<span class="muted rw-small">${esc(formatTime(a.created_at))}</span><span class="rw-push"></span>` +
        (dl ? `<a class="btn btn-sm" data-artifact-download href="${esc(dl)}" target="_blank" rel="noopener" download="${esc(name || 'artifact')}">${esc(tr('下载', 'Download'))}</a>` : '') +
        (a.can_delete ? `<button type="button" class="btn btn-danger-outline btn-sm" data-delete-artifact="${esc(trim(a.id))}" data-artifact-share="${esc(owner)}">${esc(tr('删除', 'Delete'))}</button>` : '') +
        '</div>' +
        (trim(a.note) ? `<div class="rw-small">${esc(tr('说明：', 'Note: '))}${esc(a.note)}</div>` : '') +
        (inline ? `<img class="rw-thumb" loading="lazy" alt="${esc(name)}" src="${esc(inline)}">` : '') +
        (trim(a.text_preview) ? `<details class="rw-text-preview"><summary>${esc(tr('预览文本内容', 'Preview text content'))}</summary><pre>${esc(a.text_preview)}</pre></details>` : '') +
        '</div>';
    }).join('');
    const stageOpts = OFFERED_STAGES.map((k) => `<option value="${esc(k)}">${esc(stageOptionText(k))}</option>`).join('');
    return `<div class="card rw-drawer-card"><h3>${esc(tf('各轮交付产物（{n}）', 'Deliverables ({n})', { n: arts.length }))}</h3>` +
      (arts.length ? items : `<div class="muted">${esc(tr('暂无本轮或上游交付产物，可在下方追加上传。', 'No deliverables yet. Upload additional artifacts below.'))}</div>`) +
      `<div class="rw-upload-panel"><h4>${esc(tr('+ 追加上传本轮/接力产物', '+ Upload Additional Deliverables'))}</h4>` +
      `<div class="rw-row"><label class="rw-small">${esc(tr('阶段', 'Stage'))} <select id="drawer-artifact-stage" class="text-input">${stageOpts}</select></label>` +
      `<label class="rw-small rw-grow">${esc(tr('默认产物说明（可选）', 'Default Artifact Note (optional)'))} <input id="drawer-artifact-note" class="text-input" type="text" placeholder="${esc(tr('如：PRD v2 定稿 / 联调报错截图', 'e.g. PRD v2 final / API error screenshot'))}"></label></div>` +
      `<div id="drawer-artifact-dropzone" class="rw-dropzone" role="button" tabindex="0" aria-label="${esc(tr('选择或拖拽追加产物', 'Drop or choose artifact files'))}">` +
      `<span>${esc(tr('拖拽文件到此处，或点击选择文件（单个不超过 50MB）', 'Drop files here or click to browse (up to 50MB each)'))}</span>` +
      `<input id="drawer-artifact-files-input" type="file" multiple class="is-hidden"></div>` +
      `<div id="drawer-artifact-staged-list" class="rw-staged"></div>` +
      `<div class="rw-row"><button type="button" id="drawer-scan-local-artifacts-btn" class="btn btn-sm">${esc(tr('扫描当前会话本地产物', 'Scan Local Artifacts'))}</button>` +
      `<button type="button" id="drawer-artifact-upload-btn" class="btn btn-primary btn-sm" disabled>${esc(tr('上传已选产物', 'Upload Selected'))}</button></div>` +
      `<div id="drawer-local-artifacts-box" class="rw-local-box is-hidden"><div class="rw-label-row"><span class="rw-label">${esc(tr('识别到的本地产物', 'Detected Local Artifacts'))} <span id="drawer-local-count" class="badge badge-muted">0</span></span>` +
      `<button type="button" id="drawer-local-select-all-btn" class="btn btn-ghost btn-sm">${esc(tr('全选可用', 'Select All'))}</button></div>` +
      `<div id="drawer-local-artifacts-list" class="rw-cand-list"></div></div></div></div>`;
  }

  function renderDrawerSessions(reply, bundle) {
    if (bundle) {
      return list(reply.sessions).filter(isObj).map((entry, i) => {
        const s = isObj(entry.session) ? entry.session : {};
        const events = list(entry.events);
        const n = Number(entry.total_events) || events.length;
        const title = trim(s.title) || trim(s.session_id) || tf('会话 #{idx}', 'Session #{idx}', { idx: i + 1 });
        const turns = text(handOff('renderCleanTurnCards', events, tr('该会话暂无对话事件明细。', 'No conversation turn details for this session.')));
        const subs = text(handOff('renderSubagentSummarySection', list(entry.subagent_summaries)));
        return `<details class="card rw-drawer-card"${i === 0 ? ' open' : ''}><summary class="rw-row">${agentBadgeHtml(trim(s.agent_type))}<b>${esc(title)}</b>` +
          (trim(s.model) ? `<span class="muted rw-small">${esc(s.model)}</span>` : '') +
          `<span class="muted rw-small">${esc(tf('{n} 轮 · {tok} Token', '{n} {n|turn|turns} · {tok} tokens', { n, tok: formatNumber(s.total_tokens) }))}</span></summary>${turns}${subs}</details>`;
      }).join('');
    }
    return text(handOff('renderCleanTurnCards', list(reply.events), tr('暂无有效对话事件明细。', 'No valid conversation turn details yet.')));
  }

  let drawerSeq = 0;

  async function openShareDetailDrawer(shareId) {
    const id = trim(shareId);
    if (!id) return;
    const seq = ++drawerSeq;
    const kicker = tr('团队协作分享详情', 'Team Relay Details');
    shell.openDrawer(kicker, id, `<div class="muted">${esc(tr('加载中...', 'Loading...'))}</div>`, '');
    let reply;
    try {
      reply = await apiFetch('/api/local/remote/shares/detail?share_id=' + encodeURIComponent(id));
    } catch (err) {
      if (seq !== drawerSeq) return;
      const body = qs('drawer-body');
      if (body) body.textContent = tf('加载失败：{msg}', 'Load failed: {msg}', { msg: errorText(err) });
      return;
    }
    if (seq !== drawerSeq) return;
    drawDetail(id, isObj(reply) ? reply : {});
  }

  function drawDetail(id, reply) {
    const share = isObj(reply.share) ? reply.share : reply;
    const chainArts = list(reply.chain_artifacts);
    const artifacts = chainArts.length ? chainArts : (Array.isArray(reply.artifacts) ? reply.artifacts : list(share.artifacts));
    const sessions = list(reply.sessions);
    const bundle = sessions.length > 1 || (trim(share.share_scope) === 'project' && sessions.length >= 1);
    const count = Number(share.session_count) || sessions.length || 1;
    const parentId = trim(share.parent_share_id);
    const prompt = text(share.mcp_prompt);
    const header = `<div class="card rw-drawer-card"><div class="rw-row">${stageBadgeHtml(share.stage, share.stage_label)}` +
      (bundle ? `<span class="badge badge-muted">${esc(tf('项目分享 · {n} 会话', 'Project Bundle · {n} {n|session|sessions}', { n: count }))}</span>` : '') +
      (parentId ? `<span class="badge badge-muted">${esc(tf('接力自 #{id}', 'Relayed from #{id}', { id: parentId.slice(0, 8) }))}</span>` : '') +
      agentBadges(share.agent_types) + '</div>' +
      `<div class="rw-small"><span class="muted">${esc(tr('来自', 'From'))}</span> <b>${esc(trim(share.shared_by_name) || '-')}</b></div>` +
      (trim(share.handoff_note) ? `<pre class="rw-pre">${esc(share.handoff_note)}</pre>` : '') +
      (trim(prompt) ? `<div class="rw-label">${esc(tr('MCP 接力提示词', 'MCP Relay Prompt'))}</div><pre class="rw-code">${esc(prompt)}</pre>` : '') + '</div>';
    const body = header + renderRelayChainTimeline(reply.relay_chain) + renderArtifactsSection(id, artifacts) + renderDrawerSessions(reply, bundle);
    const status = lower(share.my_status);
    const footer = (trim(prompt) ? `<button type="button" id="drawer-copy-mcp-btn" class="btn btn-sm">${esc(tr('复制 MCP 提示词', 'Copy MCP Prompt'))}</button>` : '') +
      `<button type="button" id="drawer-relay-next-btn" class="btn btn-sm">${esc(tr('继续向下游接力分享', 'Hand Off Downstream'))}</button>` +
      (status !== 'acknowledged' && share.is_recipient !== false ? `<button type="button" id="drawer-ack-share-btn" class="btn btn-primary btn-sm">${esc(tr('确认接收', 'Accept Relay'))}</button>` : '');
    shell.openDrawer(tr('团队协作分享详情', 'Team Relay Details'), trim(share.title) || id, body, footer);
    bindDetailDrawer(id, reply, share, prompt);
  }

  function bindDetailDrawer(id, reply, share, prompt) {
    const picked = [];
    const selection = new Map();
    let candidates = [];
    const stageSel = qs('drawer-artifact-stage');
    const relayStage = trim(share.stage);
    if (stageSel && relayStage) {
      // A known stage that is not offered (planning) leaves the select without a choice.
      stageSel.value = isKnownStage(relayStage) ? relayStage : 'general';
    }
    const uploadBtn = qs('drawer-artifact-upload-btn');
    const syncUpload = () => {
      if (!uploadBtn) return;
      const n = selection.size + picked.length;
      uploadBtn.disabled = n === 0;
      uploadBtn.textContent = n ? tf('上传已选产物 ({n})', 'Upload Selected ({n})', { n }) : tr('上传已选产物', 'Upload Selected');
    };
    const drawCandidates = () => {
      handOff('renderLocalArtifactCandidates', 'drawer-local-artifacts-list', 'drawer-local-count', 'drawer-local-select-all-btn', candidates, selection, syncUpload);
      syncUpload();
    };
    handOff('bindArtifactDropzone', 'drawer-artifact-dropzone', 'drawer-artifact-files-input', 'drawer-artifact-staged-list', () => picked, () => {
      handOff('renderStagedArtifactsList', 'drawer-artifact-staged-list', picked, syncUpload);
      syncUpload();
    });
    on('drawer-scan-local-artifacts-btn', 'click', async (ev) => {
      const btn = ev.currentTarget;
      toggle('drawer-local-artifacts-box', false);
      setText('drawer-local-artifacts-list', tr('正在扫描当前会话关联产物...', 'Scanning session artifacts...'));
      btn.disabled = true;
      const ids = list(share.session_ids).map(trim).filter(Boolean);
      try {
        const res = await apiFetch('/api/local/sessions/artifacts', { method: 'POST', body: {
          session_ids: ids.length ? ids : (trim(share.session_id) ? [trim(share.session_id)] : []),
          workspace_path: trim(isObj(reply.session) ? reply.session.workspace_path : ''),
          files_touched: touchedPaths(reply.files_touched)
        } });
        candidates = list(res && res.items).filter(isObj);
        const selectable = new Set(candidates.filter((c) => !c.too_large).map((c) => text(c.path)));
        Array.from(selection.keys()).forEach((p) => { if (!selectable.has(p)) selection.delete(p); });
        drawCandidates();
      } catch (err) {
        setText('drawer-local-artifacts-list', tf('扫描失败：{msg}', 'Scan failed: {msg}', { msg: errorText(err) }));
      }
      btn.disabled = false;
    });
    on('drawer-artifact-upload-btn', 'click', async () => {
      const cands = Array.from(selection.values());
      const files = picked.slice();
      const total = cands.length + files.length;
      if (!total) return;
      const note = trim(qs('drawer-artifact-note') && qs('drawer-artifact-note').value);
      const stage = (stageSel && stageSel.value) || relayStage || 'general';
      uploadBtn.disabled = true;
      const progress = (idx, tot) => { uploadBtn.textContent = tf('上传中 ({idx}/{tot})...', 'Uploading ({idx}/{tot})...', { idx, tot }); };
      const common = { idParam: 'share_id', idValue: id, stage, note, total, onProgress: progress };
      const uploaded = [];
      const failures = [];
      if (cands.length) {
        const r = await Promise.resolve(handOff('uploadLocalArtifactPaths', cands, { ...common, endpoint: '/api/local/remote/shares/artifacts/from-path', startIndex: 0 }));
        if (r) { uploaded.push(...list(r.uploaded)); failures.push(...list(r.failures)); }
      }
      if (files.length) {
        const r = await Promise.resolve(handOff('uploadStagedArtifacts', files, { ...common, endpoint: '/api/local/remote/shares/artifacts', startIndex: cands.length }));
        if (r) { uploaded.push(...list(r.uploaded)); failures.push(...list(r.failures)); }
      }
      if (failures.length) showToast(tf('部分产物上传失败 ({msg})', 'Some artifact uploads failed ({msg})', { msg: failureText(failures[0]) }), 'error');
      if (uploaded.length) {
        showToast(tf('已成功上传 {n} 个交付产物', 'Uploaded {n} artifact(s)', { n: uploaded.length }), 'success');
        openShareDetailDrawer(id);
        reloadRelayTab();
      } else {
        syncUpload();
      }
    });
    const body = qs('drawer-body');
    if (body) {
      body.querySelectorAll('[data-delete-artifact]').forEach((btn) => btn.addEventListener('click', async () => {
        btn.disabled = true;
        const owner = btn.getAttribute('data-artifact-share') || id;
        try {
          await apiFetch('/api/local/remote/shares/artifacts?share_id=' + encodeURIComponent(owner) +
            '&artifact_id=' + encodeURIComponent(btn.getAttribute('data-delete-artifact')), { method: 'DELETE' });
          showToast(tr('已删除交付产物', 'Artifact deleted'), 'success');
          openShareDetailDrawer(id);
          reloadRelayTab();
        } catch (err) {
          btn.disabled = false;
          showToast(tf('删除失败: {msg}', 'Delete failed: {msg}', { msg: errorText(err) }), 'error');
        }
      }));
    }
    on('drawer-copy-mcp-btn', 'click', () => copyToClipboard(prompt, tr('已复制 MCP 提示词', 'MCP prompt copied')));
    on('drawer-relay-next-btn', 'click', () => {
      shell.closeDrawer();
      openShareModal({ parentShare: { ...share, id: trim(share.id) || id } });
    });
    on('drawer-ack-share-btn', 'click', async () => {
      await Promise.resolve(handOff('ackShare', trim(share.id) || id, 'acknowledged'));
      shell.closeDrawer();
    });
  }

  // --- language change and registration -----------------------------------------------------

  function redrawWizard() {
    if (!wizardOpen) return;
    renderUpstreamBanner();
    renderSubtitle();
    renderStagePills();
    setShareModalStage(W.stage, false);
    renderShareAttachedSummary();
    renderShareSessionPicker();
    renderShareAnalyzeCard();
    renderShareAnalyzeProgress();
    renderModalLocalArtifactsLists();
    renderStagedList();
    renderRecipientStep();
    renderShareStep();
  }

  Object.assign(views, {
    openShareModal,
    closeShareModal,
    submitShareWizard,
    buildRelayModalOptsFromSessions,
    openShareDetailDrawer,
    renderRelayChainTimeline,
    renderArtifactsSection,
    buildColleaguesOrgTree,
    getUserInheritedDeptId,
    loadRecentRelayUserIds,
    saveRecentRelayUserIds,
    loadModalLocalArtifacts,
    getRelayAgentReadiness,
    renderShareAnalyzeCard,
    startRelayAnalyzePreview,
    abortRelayAnalyzePreview,
    persistRelayAnalyzeEnginePreference,
    handleRelayAnalyzeProgress,
    handleRelayAnalyzeDone,
    resumeRelayAnalyzePreview,
    setRelayAnalyzeEngine,
    isShareModalOpen: () => wizardOpen,
    'closeOverlay:share-modal-backdrop': closeShareModal
  });
  shell.chainView('handleRelayEvent', (name, data) => {
    if (name === 'relay_analyze_progress') handleRelayAnalyzeProgress(data);
    else if (name === 'relay_analyze_done') handleRelayAnalyzeDone(data);
  });
  shell.chainView('redrawOpenDialogs', redrawWizard);
})();
