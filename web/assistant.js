// The assistant tab: the chat workbench with its engine and permission choice, streamed
// replies, prompt templates and the Markdown renderer; the engine install guide and sign-in
// dialog with the request they keep to resume; and the reports sub-tab with its schedule form,
// report list and preview. Loaded after app.js; reaches the shell through window.TraceLoomShell.
//
// Every outside text (engine output, chat and report content, names from the server) reaches
// the page through textContent, attributes, or escapeHtml where markup is built as text.
(function () {
  'use strict';
  const shell = window.TraceLoomShell;
  if (!shell) return;
  const {
    I18N, t, tr, tf, state, views, handOff, chainView, qs, escapeHtml, text, isPlainObject,
    showToast, copyToClipboard, apiFetch, errorText, showOverlay, hideOverlay,
    openConfirmModal, resolveSafeHttpUrl
  } = shell;

  // --- dictionary ------------------------------------------------------------------------------

  I18N.extend({
    'asst.tab.chat': ['对话工作台', 'Chat Workbench'],
    'asst.tab.reports': ['定时日/周报', 'Scheduled Reports'],
    'asst.scopeLoading': ['数据范围加载中', 'Loading scope'],
    'asst.mcpUnchecked': ['MCP 未检测', 'MCP Unchecked'],
    'asst.mcpSyncBtn': ['检测 / 同步 MCP', 'Check / Sync MCP'],
    'asst.localEngine': ['本地引擎', 'Local Engine'],
    'asst.engineLoginBtn': ['终端登录', 'Terminal Sign-In'],
    'asst.engineLoginTitle': ['打开本地终端登录当前 AI 引擎', 'Open local terminal to sign in to the selected AI engine'],
    'asst.permissionLabel': ['执行权限', 'Permissions'],
    'asst.permAria': ['助手执行权限', 'Assistant permissions'],
    'asst.permReadOnly': ['只读 + MCP', 'Read-Only + MCP'],
    'asst.permFull': ['允许执行/编辑', 'Allow Exec / Edit'],
    'asst.mcpBuiltin': ['内置 TraceLoom MCP', 'Built-in TraceLoom MCP'],
    'asst.goLoginBtn': ['去登录账号', 'Sign In'],
    'asst.chatHistory': ['对话记录', 'Conversations'],
    'asst.newChatBtn': ['+ 新建对话', '+ New Chat'],
    'asst.newChatTitle': ['新对话', 'New Chat'],
    'asst.saveTplBtn': ['+ 存为常用提示词', '+ Save as Prompt Template'],
    'asst.emptyHeroTitle': ['直接调用本地 AI 工具 + 内置 TraceLoom MCP', 'Invoke Local AI CLI Tools + Built-in TraceLoom MCP'],
    'asst.emptyHeroDesc': ['支持自由提问，或点击下方常用提示词快速查询项目进展、个人与团队日/周报、协作接力上下文。',
      'Ask freely or pick a saved template below to query project progress, daily/weekly reports, or relay context.'],
    'asst.chatInputPlaceholder': ['输入问题或固定指令，例如：请通过 MCP 查询我今天的工作进展并生成日报（Enter 发送，Shift+Enter 换行）',
      'Ask a question or instruction, e.g. Query my progress today via MCP and draft a daily report (Enter to send, Shift+Enter for newline)'],
    'asst.sendBtn': ['发送', 'Send'],
    'asst.abortBtn': ['停止', 'Stop'],
    'tplSave.title': ['存为常用提示词', 'Save Prompt Template'],
    'tplSave.desc': ['保存后可直接在 AI 助手空白页或快捷栏一键复用', 'Reuse saved prompts from the AI Assistant home screen or quick bar'],
    'tplSave.nameLabel': ['模板名称', 'Template Name'],
    'tplSave.namePlaceholder': ['例如：今日工作日报汇总', 'e.g. Daily Work Summary'],
    'tplSave.descLabel': ['简短说明（可选）', 'Short Description (optional)'],
    'tplSave.descPlaceholder': ['例如：汇总今天的代码提交与协作进展', 'e.g. Summarize today’s commits and relay activity'],
    'tplSave.promptLabel': ['提示词内容', 'Prompt Content'],
    'tplSave.promptPlaceholder': ['输入常用提示词内容...', 'Enter prompt text...'],
    'tplSave.saveBtn': ['保存模板', 'Save Template'],

    'engInstall.title': ['需要安装本地 AI 工具', 'Local AI Tool Installation Required'],
    'engInstall.subtitle': ['安装并完成登录后，点击「重新检测」即可继续执行。', 'After installing and signing in, click "Re-detect" to continue.'],
    'engInstall.tabsAria': ['切换本地引擎安装指引', 'Select local engine install guide'],
    'engInstall.cmdLabel': ['终端安装命令', 'Terminal Install Command'],
    'engInstall.copyCmdBtn': ['复制安装命令', 'Copy Command'],
    'engInstall.stepsLabel': ['安装与配置步骤', 'Setup Instructions'],
    'engInstall.docLink': ['查看官方文档 ↗', 'Official Docs ↗'],
    'engInstall.switchLabel': ['或者直接切换至本机已安装引擎', 'Or switch to an installed local engine'],
    'engInstall.cancelBtn': ['暂不安装', 'Not Now'],
    'engInstall.loginBtn': ['打开终端登录', 'Open Terminal Login'],
    'engInstall.recheckBtn': ['重新检测本地引擎', 'Re-detect Engines'],
    'engLogin.title': ['需要登录本地 AI 工具', 'Local AI Tool Sign-In Required'],
    'engLogin.subtitle': ['可一键打开本地终端完成交互式登录授权，完成后点击「已完成登录，立即重试」。',
      'Open your local terminal to complete interactive sign-in, then click "Signed In, Retry Now".'],
    'engLogin.heroTitle': ['打开本机终端完成登录', 'Sign In via Local Terminal'],
    'engLogin.heroDesc': ['TraceLoom 将自动为您打开本地终端窗口并执行登录命令。', 'TraceLoom will open a terminal window and run the sign-in command.'],
    'engLogin.openTerminalBtn': ['打开本地终端登录', 'Open Terminal Login'],
    'engLogin.cmdLabel': ['终端登录命令（也可手动复制执行）', 'Terminal Sign-In Command (or copy & run manually)'],
    'engLogin.copyCmdBtn': ['复制登录命令', 'Copy Command'],
    'engLogin.stepsLabel': ['登录操作指引', 'Sign-In Steps'],
    'engLogin.switchLabel': ['或者直接切换至其他已安装引擎', 'Or switch to another installed engine'],
    'engLogin.cancelBtn': ['稍后再说', 'Later'],
    'engLogin.retryBtn': ['已完成登录，立即重试', 'Signed In, Retry Now'],

    'asst.reportScopeLoading': ['正在加载账号权限与可见范围...', 'Loading account permissions and data scope...'],
    'asst.daily.title': ['定时日报', 'Scheduled Daily Report'],
    'asst.daily.desc': ['每天定时汇总今日进展（管理员自动合并「个人 + 团队可见范围」）',
      'Auto-summarize daily progress (admins combine personal + team scope automatically)'],
    'asst.daily.switchAria': ['启用定时日报', 'Enable daily report schedule'],
    'asst.report.timeLabel': ['生成时间', 'Run Time'],
    'asst.report.engineLabel': ['执行引擎', 'Engine'],
    'asst.daily.workdays': ['仅工作日（周一至周五）自动生成', 'Weekdays only (Mon–Fri)'],
    'asst.daily.promptHeadHtml': ['固定提示词（支持变量 <code>{{date}}</code> <code>{{employee_name}}</code> <code>{{scope_label}}</code>，留空使用默认）',
      'Prompt template (supports <code>{{date}}</code> <code>{{employee_name}}</code> <code>{{scope_label}}</code>; leave blank for default)'],
    'asst.report.resetBtn': ['恢复默认', 'Reset Default'],
    'asst.report.notRunYet': ['尚未定时生成', 'Not run yet'],
    'asst.daily.runBtn': ['立即生成日报', 'Run Daily Now'],
    'asst.weekly.title': ['定时周报', 'Scheduled Weekly Report'],
    'asst.weekly.desc': ['每周固定时间生成本周总结（错过时间将在下次打开客户端时自动补跑）',
      'Weekly summary on schedule (missed runs catch up automatically on next launch)'],
    'asst.weekly.switchAria': ['启用定时周报', 'Enable weekly report schedule'],
    'asst.weekly.weekdayLabel': ['星期', 'Day'],
    'asst.weekday.1': ['每周一', 'Monday'],
    'asst.weekday.2': ['每周二', 'Tuesday'],
    'asst.weekday.3': ['每周三', 'Wednesday'],
    'asst.weekday.4': ['每周四', 'Thursday'],
    'asst.weekday.5': ['每周五', 'Friday'],
    'asst.weekday.6': ['每周六', 'Saturday'],
    'asst.weekday.0': ['每周日', 'Sunday'],
    'asst.weekly.promptHeadHtml': ['固定提示词（支持变量 <code>{{week_range}}</code> <code>{{employee_name}}</code> <code>{{scope_label}}</code>，留空使用默认）',
      'Prompt template (supports <code>{{week_range}}</code> <code>{{employee_name}}</code> <code>{{scope_label}}</code>; leave blank for default)'],
    'asst.weekly.runBtn': ['立即生成周报', 'Run Weekly Now'],
    'asst.reports.readOnlyNoteHtml': ['所有定时与手动报告均以「只读 + MCP 查询」模式运行，结果本地保存在 <code>~/.kestrel-metric/reports/</code>。',
      'Scheduled and manual reports run in Read-Only + MCP mode and are saved locally under <code>~/.kestrel-metric/reports/</code>.'],
    'asst.saveScheduleBtn': ['保存定时配置', 'Save Schedule'],
    'asst.history.title': ['历史日 / 周报', 'Report History'],
    'asst.history.desc': ['查看、复制或导出 Markdown 报告', 'View, copy, or export Markdown reports'],
    'asst.history.all': ['全部', 'All'],
    'asst.history.daily': ['日报', 'Daily'],
    'asst.history.weekly': ['周报', 'Weekly'],
    'asst.history.copyMd': ['复制 Markdown', 'Copy Markdown'],
    'asst.history.exportMd': ['导出 .md', 'Export .md'],
    'asst.history.emptyPreview': ['选择左侧一条报告预览详情，或点击上方「立即生成日报 / 周报」。',
      'Select a report on the left to preview, or click Run Daily/Weekly Now above.']
  });

  // --- state -----------------------------------------------------------------------------------

  // app.js seeds `subtab` and `initialized`; `subtab` stays in step with `subTab` for the shell's
  // shortcut that focuses the chat input.
  const A = state.assistant;
  Object.assign(A, {
    initialized: !!A.initialized,
    subTab: A.subtab === 'reports' ? 'reports' : 'chat',
    engines: [],
    mcp: null,
    roleContext: null,
    config: null,
    templates: [],
    defaultDailyPrompt: '',
    defaultWeeklyPrompt: '',
    selectedEngine: '',
    userPickedEngine: false,
    permissionMode: 'read-only',
    chats: [],
    activeChat: null,
    autoScroll: true,
    streamingRunId: '',
    streamingChatId: '',
    streamingMessageId: '',
    reports: [],
    reportFilter: 'all',
    activeReport: null,
    unreadReports: 0,
    installModal: { open: false, activeEngineId: '', pendingAction: null, checking: false, recheckNotice: '' },
    loginModal: { open: false, engineId: '', errorDetail: '', pendingAction: null, launching: false, terminalHint: '' },
    mcpSyncing: false,
    templateSaving: false
  });

  const trim = (v) => text(v).trim();
  const list = (v) => (Array.isArray(v) ? v : []);
  const setShown = (el, shown) => { if (el) el.classList.toggle('is-hidden', !shown); };
  // Elements whose text is drawn from data stop following their initial dictionary key, so a
  // later translation pass of the whole page does not put the initial text back.
  const own = (el) => { if (el) el.removeAttribute('data-i18n'); return el; };
  const setTextOf = (id, value) => { const el = own(qs(id)); if (el) el.textContent = text(value); return el; };
  const errData = (err) => (err && isPlainObject(err.payload) ? err.payload : {});

  // --- helpers ---------------------------------------------------------------------------------

  const SCOPE_LABELS_EN = {
    '未登录': 'Signed Out',
    '个人可见': 'Personal Only',
    '个人数据': 'Personal Only',
    '仅个人': 'Personal Only',
    '个人': 'Personal',
    '部门可见': 'Department Scope',
    '本部门': 'Department Scope',
    '全团队可见': 'Entire Team',
    '团队可见': 'Team Scope',
    '全企业可见': 'Entire Organization',
    '全企业': 'Entire Organization'
  };

  function translateScopeLabel(label) {
    const raw = text(label);
    const key = raw.trim();
    if (!key) return tr('未登录', 'Signed Out');
    if (I18N.getLang() !== 'en') return raw;
    return Object.prototype.hasOwnProperty.call(SCOPE_LABELS_EN, key) ? SCOPE_LABELS_EN[key] : raw;
  }

  const AUTH_PHRASES = [
    'not logged in', 'please log in', 'please login', 'please sign in', 'must be logged in', 'login required',
    'authentication required', 'not authenticated', 'unauthenticated', 'please run /login', 'run /login',
    'claude auth login', 'codex login', 'cursor-agent login', 'agy login', 'invalid api key', 'invalid_api_key',
    'missing api key', 'oauth token has expired', 'token has expired', 'token expired', '401 unauthorized',
    '请先登录', '未登录', '需要登录', '登录已过期', '登录失效', '重新登录', '授权已过期', '请完成登录'
  ];

  function looksLikeEngineAuthError(value) {
    const lower = text(value).toLowerCase();
    if (!lower.trim()) return false;
    return AUTH_PHRASES.some((p) => lower.includes(p));
  }

  function findEngine(id) {
    const key = trim(id);
    if (!key) return null;
    return A.engines.find((e) => e && e.id === key) || null;
  }

  function engineName(e) {
    return e ? trim(e.name) || trim(e.id) : '';
  }

  function pickPreferredAssistantEngine(engines, preferred) {
    const all = list(engines).filter((e) => e && trim(e.id));
    const want = trim(preferred);
    if (want) {
      const hit = all.find((e) => e.id === want && e.available);
      if (hit) return hit.id;
    }
    const hooked = all.find((e) => e.available && e.hook_installed);
    if (hooked) return hooked.id;
    const avail = all.find((e) => e.available);
    if (avail) return avail.id;
    if (want && all.some((e) => e.id === want)) return want;
    return all.length ? all[0].id : '';
  }

  function getSelectedAssistantEngine(id) {
    if (!A.engines.length) return null;
    const select = qs('asst-engine-select');
    const want = trim(id) || trim(A.selectedEngine) || (select ? trim(select.value) : '');
    return findEngine(want) || A.engines[0] || null;
  }

  function secondsText(ms) {
    return (Number(ms) / 1000).toFixed(1) + 's';
  }

  function permissionLabel(mode) {
    return mode === 'full' ? tr('允许执行/编辑', 'Allow Edit/Run') : tr('只读 + MCP', 'Read-only + MCP');
  }

  function isAssistantTabShown() {
    return state.activeTab === 'assistant';
  }

  // --- Markdown --------------------------------------------------------------------------------

  function inlineMarkdown(source) {
    let s = escapeHtml(source);
    const codes = [];
    s = s.replace(/`([^`]+)`/g, (m, code) => {
      codes.push('<code>' + code + '</code>');
      return '\u0001' + (codes.length - 1) + '\u0001';
    });
    s = s.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
    s = s.replace(/\*([^*]+)\*/g, '<em>$1</em>');
    s = s.replace(/\[([^\]]+)\]\(([^)\s]*)\)/g, (m, label, url) => {
      if (!/^https?:\/\//i.test(url)) return m;
      return '<a href="' + url + '" target="_blank" rel="noopener noreferrer">' + label + '</a>';
    });
    return s.replace(/\u0001(\d+)\u0001/g, (m, i) => codes[Number(i)] || '');
  }

  const MD_HEADING = /^(#{1,4})\s+(.*)$/;
  const MD_HR = /^(-{3,}|\*{3,})$/;
  const MD_BULLET = /^[-*+]\s+(.*)$/;
  const MD_NUMBERED = /^\d+\.\s+(.*)$/;
  const MD_TABLE_SEP = /^\s*\|?[-:\s]+\|/;
  const MD_CODE_TOKEN = /^\u0000(\d+)\u0000$/;

  function splitTableRow(line) {
    let s = line.trim();
    if (s.startsWith('|')) s = s.slice(1);
    if (s.endsWith('|')) s = s.slice(0, -1);
    return s.split('|').map((c) => c.trim());
  }

  function renderMarkdown(source) {
    const src = text(source).replace(/\r\n/g, '\n');
    if (!src.trim()) return '';
    const blocks = [];
    const withTokens = src.replace(/```([A-Za-z0-9_-]*)\n([\s\S]*?)```/g, (m, lang, body) => {
      const code = body.replace(/\n$/, '');
      blocks.push('<pre class="md-code"' + (lang ? ' data-lang="' + escapeHtml(lang) + '"' : '') + '><code>' + escapeHtml(code) + '</code></pre>');
      return '\n\u0000' + (blocks.length - 1) + '\u0000\n';
    });
    const lines = withTokens.split('\n');
    const out = [];
    const startsBlock = (l) => MD_HEADING.test(l) || MD_BULLET.test(l) || MD_NUMBERED.test(l) || l.startsWith('>') ||
      MD_HR.test(l) || MD_CODE_TOKEN.test(l);
    let i = 0;
    while (i < lines.length) {
      const line = lines[i].trim();
      const code = MD_CODE_TOKEN.exec(line);
      if (code) { out.push(blocks[Number(code[1])] || ''); i++; continue; }
      if (!line) { i++; continue; }
      if (MD_HR.test(line)) { out.push('<hr>'); i++; continue; }
      const h = MD_HEADING.exec(line);
      if (h) {
        const level = h[1].length;
        out.push('<h' + level + '>' + inlineMarkdown(h[2]) + '</h' + level + '>');
        i++;
        continue;
      }
      if (line.startsWith('>')) {
        const parts = [];
        while (i < lines.length && lines[i].trim().startsWith('>')) {
          parts.push(inlineMarkdown(lines[i].trim().replace(/^> ?/, '')));
          i++;
        }
        out.push('<blockquote>' + parts.join('<br>') + '</blockquote>');
        continue;
      }
      if (line.startsWith('|') && i + 1 < lines.length && MD_TABLE_SEP.test(lines[i + 1])) {
        const head = splitTableRow(line);
        i += 2;
        const rows = [];
        while (i < lines.length && lines[i].includes('|')) {
          rows.push(splitTableRow(lines[i]));
          i++;
        }
        out.push('<table class="md-table"><thead><tr>' + head.map((c) => '<th>' + inlineMarkdown(c) + '</th>').join('') +
          '</tr></thead><tbody>' + rows.map((r) => '<tr>' + r.map((c) => '<td>' + inlineMarkdown(c) + '</td>').join('') + '</tr>').join('') +
          '</tbody></table>');
        continue;
      }
      if (MD_BULLET.test(line) || MD_NUMBERED.test(line)) {
        const re = MD_BULLET.test(line) ? MD_BULLET : MD_NUMBERED;
        const tag = re === MD_BULLET ? 'ul' : 'ol';
        const items = [];
        while (i < lines.length) {
          const m = re.exec(lines[i].trim());
          if (!m) break;
          items.push('<li>' + inlineMarkdown(m[1]) + '</li>');
          i++;
        }
        out.push('<' + tag + '>' + items.join('') + '</' + tag + '>');
        continue;
      }
      const para = [inlineMarkdown(line)];
      i++;
      while (i < lines.length) {
        const next = lines[i].trim();
        if (!next || startsBlock(next)) break;
        para.push(inlineMarkdown(next));
        i++;
      }
      out.push('<p>' + para.join('<br>') + '</p>');
    }
    return out.join('\n');
  }

  // --- markup of the tab and the dialogs ---------------------------------------------------------

  function switchHtml(id, ariaKey) {
    return '<label class="ui-switch"><input type="checkbox" id="' + id + '" data-i18n-aria-label="' + ariaKey +
      '"><span class="ui-switch-track"></span></label>';
  }

  function ensureAssistantMarkup() {
    const panel = qs('tab-assistant');
    if (!panel || panel.getAttribute('data-built') === '1') return panel;
    panel.setAttribute('data-built', '1');
    const weekdays = [1, 2, 3, 4, 5, 6, 0].map((d) =>
      '<option value="' + d + '"' + (d === 5 ? ' selected' : '') + ' data-i18n="asst.weekday.' + d + '"></option>').join('');
    panel.innerHTML = `
      <div class="asst-header">
        <div class="segmented-control asst-subtabs" role="tablist">
          <button type="button" class="seg-btn is-active" data-asst-subtab="chat" data-i18n="asst.tab.chat"></button>
          <button type="button" class="seg-btn" data-asst-subtab="reports" data-i18n="asst.tab.reports"></button>
        </div>
        <div class="asst-header-badges">
          <span id="asst-scope-badge" class="badge badge-muted" data-i18n="asst.scopeLoading"></span>
          <span id="asst-mcp-badge" class="badge badge-muted" data-i18n="asst.mcpUnchecked"></span>
          <button type="button" id="asst-mcp-sync-btn" class="btn btn-secondary btn-xs" data-i18n="asst.mcpSyncBtn"></button>
        </div>
      </div>
      <div id="asst-pane-chat" class="asst-pane">
        <div class="asst-toolbar card">
          <label class="asst-tool-field"><span class="muted small" data-i18n="asst.localEngine"></span>
            <select id="asst-engine-select" class="asst-select"></select></label>
          <button type="button" id="asst-engine-login-btn" class="btn btn-ghost btn-xs is-hidden" data-i18n="asst.engineLoginBtn" data-i18n-title="asst.engineLoginTitle"></button>
          <span class="muted small" data-i18n="asst.permissionLabel"></span>
          <div id="asst-perm-seg" class="segmented-control" role="group" data-i18n-aria-label="asst.permAria">
            <button type="button" class="seg-btn is-active" data-asst-perm="read-only" data-i18n="asst.permReadOnly"></button>
            <button type="button" class="seg-btn" data-asst-perm="full" data-i18n="asst.permFull"></button>
          </div>
          <span id="asst-mcp-endpoint-meta" class="muted small asst-endpoint" data-i18n="asst.mcpBuiltin"></span>
          <button type="button" id="asst-go-login-btn" class="btn btn-primary btn-xs is-hidden" data-i18n="asst.goLoginBtn"></button>
        </div>
        <div id="asst-engine-hint-banner" class="banner banner-error asst-hint-banner is-hidden"></div>
        <div class="asst-workbench">
          <aside class="asst-side card">
            <div class="asst-side-head"><span class="asst-side-title" data-i18n="asst.chatHistory"></span>
              <button type="button" id="asst-new-chat-btn" class="btn btn-ghost btn-xs" data-i18n="asst.newChatBtn"></button></div>
            <div id="asst-chat-list" class="asst-chat-list"></div>
          </aside>
          <section class="asst-main card">
            <div class="asst-main-head">
              <div class="asst-main-titles"><div id="asst-active-chat-title" class="asst-chat-title" data-i18n="asst.newChatTitle"></div>
                <div id="asst-active-chat-meta" class="muted small"></div></div>
              <button type="button" id="asst-save-template-btn" class="btn btn-ghost btn-xs" data-i18n="asst.saveTplBtn"></button>
            </div>
            <div id="asst-chat-scroll" class="asst-chat-scroll">
              <div id="asst-empty-prompts" class="asst-empty">
                <h3 class="asst-empty-title" data-i18n="asst.emptyHeroTitle"></h3>
                <p class="muted" data-i18n="asst.emptyHeroDesc"></p>
                <div id="asst-template-cards" class="asst-template-cards"></div>
              </div>
              <div id="asst-chat-messages" class="asst-messages is-hidden"></div>
            </div>
            <div class="asst-composer">
              <div id="asst-quick-templates" class="asst-quick"></div>
              <div class="asst-composer-row">
                <textarea id="asst-chat-input" class="asst-input" rows="3" data-i18n-placeholder="asst.chatInputPlaceholder"></textarea>
                <div class="asst-composer-actions">
                  <button type="button" id="asst-send-btn" class="btn btn-primary btn-sm" data-i18n="asst.sendBtn"></button>
                  <button type="button" id="asst-abort-btn" class="btn btn-danger-outline btn-sm is-hidden" data-i18n="asst.abortBtn"></button>
                </div>
              </div>
            </div>
          </section>
        </div>
      </div>
      <div id="asst-pane-reports" class="asst-pane is-hidden">
        <div id="asst-report-scope-banner" class="asst-scope-banner" data-i18n="asst.reportScopeLoading"></div>
        <div class="asst-sched-grid">
          <div class="card asst-sched-card">
            <div class="asst-sched-head"><div><h3 data-i18n="asst.daily.title"></h3><p class="muted small" data-i18n="asst.daily.desc"></p></div>
              ${switchHtml('asst-daily-enabled', 'asst.daily.switchAria')}</div>
            <div class="asst-sched-row">
              <label class="asst-field"><span class="muted small" data-i18n="asst.report.timeLabel"></span><input type="time" id="asst-daily-time" class="text-input" value="18:00"></label>
              <label class="asst-field"><span class="muted small" data-i18n="asst.report.engineLabel"></span><select id="asst-daily-engine" class="asst-select"></select></label>
            </div>
            <label class="check-row"><input type="checkbox" id="asst-daily-workdays" checked><span data-i18n="asst.daily.workdays"></span></label>
            <div class="asst-prompt-head"><span class="muted small" data-i18n-html="asst.daily.promptHeadHtml"></span>
              <button type="button" id="asst-daily-reset-btn" class="btn btn-ghost btn-xs" data-i18n="asst.report.resetBtn"></button></div>
            <textarea id="asst-daily-prompt" class="asst-input" rows="5"></textarea>
            <div class="asst-sched-foot"><span id="asst-daily-status" class="muted small" data-i18n="asst.report.notRunYet"></span>
              <button type="button" id="asst-daily-run-btn" class="btn btn-secondary btn-sm" data-i18n="asst.daily.runBtn"></button></div>
          </div>
          <div class="card asst-sched-card">
            <div class="asst-sched-head"><div><h3 data-i18n="asst.weekly.title"></h3><p class="muted small" data-i18n="asst.weekly.desc"></p></div>
              ${switchHtml('asst-weekly-enabled', 'asst.weekly.switchAria')}</div>
            <div class="asst-sched-row">
              <label class="asst-field"><span class="muted small" data-i18n="asst.weekly.weekdayLabel"></span><select id="asst-weekly-weekday" class="asst-select">${weekdays}</select></label>
              <label class="asst-field"><span class="muted small" data-i18n="asst.report.timeLabel"></span><input type="time" id="asst-weekly-time" class="text-input" value="17:30"></label>
              <label class="asst-field"><span class="muted small" data-i18n="asst.report.engineLabel"></span><select id="asst-weekly-engine" class="asst-select"></select></label>
            </div>
            <div class="asst-prompt-head"><span class="muted small" data-i18n-html="asst.weekly.promptHeadHtml"></span>
              <button type="button" id="asst-weekly-reset-btn" class="btn btn-ghost btn-xs" data-i18n="asst.report.resetBtn"></button></div>
            <textarea id="asst-weekly-prompt" class="asst-input" rows="5"></textarea>
            <div class="asst-sched-foot"><span id="asst-weekly-status" class="muted small" data-i18n="asst.report.notRunYet"></span>
              <button type="button" id="asst-weekly-run-btn" class="btn btn-secondary btn-sm" data-i18n="asst.weekly.runBtn"></button></div>
          </div>
        </div>
        <div class="asst-sched-actions"><p class="muted small" data-i18n-html="asst.reports.readOnlyNoteHtml"></p>
          <button type="button" id="asst-save-schedule-btn" class="btn btn-primary btn-sm" data-i18n="asst.saveScheduleBtn"></button></div>
        <div class="card asst-history">
          <div class="asst-history-head">
            <div><h3 data-i18n="asst.history.title"></h3><p class="muted small" data-i18n="asst.history.desc"></p></div>
            <div class="asst-history-tools">
              <div id="asst-report-filter-seg" class="segmented-control">
                <button type="button" class="seg-btn is-active" data-rep-kind="all" data-i18n="asst.history.all"></button>
                <button type="button" class="seg-btn" data-rep-kind="daily" data-i18n="asst.history.daily"></button>
                <button type="button" class="seg-btn" data-rep-kind="weekly" data-i18n="asst.history.weekly"></button>
              </div>
              <button type="button" id="asst-reports-refresh-btn" class="btn btn-secondary btn-xs" data-i18n="common.refresh"></button>
            </div>
          </div>
          <div class="asst-history-body">
            <div id="asst-reports-list" class="asst-reports-list"></div>
            <div class="asst-report-preview">
              <div id="asst-report-preview-head" class="asst-report-preview-head is-hidden">
                <div class="asst-main-titles"><div id="asst-report-preview-title" class="asst-chat-title"></div><div id="asst-report-preview-meta" class="muted small"></div></div>
                <div class="asst-report-actions">
                  <button type="button" id="asst-report-copy-btn" class="btn btn-ghost btn-xs" data-i18n="asst.history.copyMd"></button>
                  <button type="button" id="asst-report-export-btn" class="btn btn-ghost btn-xs" data-i18n="asst.history.exportMd"></button>
                  <button type="button" id="asst-report-delete-btn" class="btn btn-danger-outline btn-xs" data-i18n="common.delete"></button>
                </div>
              </div>
              <div id="asst-report-preview-body" class="asst-report-body md-body" data-i18n="asst.history.emptyPreview"></div>
            </div>
          </div>
        </div>
      </div>`;
    I18N.applyDomI18n(panel);
    bindAssistantPanel(panel);
    return panel;
  }

  function modalOf(backdropId) {
    const backdrop = qs(backdropId);
    return backdrop ? backdrop.querySelector('.modal') : null;
  }

  function ensureDialogsMarkup() {
    const tpl = modalOf('template-save-modal-backdrop');
    if (tpl && tpl.getAttribute('data-built') !== '1') {
      tpl.setAttribute('data-built', '1');
      tpl.classList.add('modal-sm', 'asst-tpl-modal');
      tpl.innerHTML = `
        <header class="modal-header"><div><h2 class="modal-title" data-i18n="tplSave.title"></h2><p class="muted small" data-i18n="tplSave.desc"></p></div>
          <button type="button" id="tpl-save-close-btn" class="btn btn-ghost btn-sm icon-btn" data-i18n-aria-label="common.close">✕</button></header>
        <div class="modal-body asst-form">
          <label class="asst-form-row"><span class="small" data-i18n="tplSave.nameLabel"></span><input id="tpl-save-name-input" class="text-input" maxlength="40" data-i18n-placeholder="tplSave.namePlaceholder"></label>
          <label class="asst-form-row"><span class="small" data-i18n="tplSave.descLabel"></span><input id="tpl-save-desc-input" class="text-input" maxlength="80" data-i18n-placeholder="tplSave.descPlaceholder"></label>
          <label class="asst-form-row"><span class="small" data-i18n="tplSave.promptLabel"></span><textarea id="tpl-save-prompt-input" class="asst-input" rows="5" data-i18n-placeholder="tplSave.promptPlaceholder"></textarea></label>
        </div>
        <footer class="modal-footer"><button type="button" id="tpl-save-cancel-btn" class="btn btn-secondary btn-sm" data-i18n="common.cancel"></button>
          <button type="button" id="tpl-save-confirm-btn" class="btn btn-primary btn-sm" data-i18n="tplSave.saveBtn"></button></footer>`;
      I18N.applyDomI18n(tpl);
      onClick('tpl-save-close-btn', closeTemplateSaveModal);
      onClick('tpl-save-cancel-btn', closeTemplateSaveModal);
      onClick('tpl-save-confirm-btn', confirmTemplateSave);
      qs('tpl-save-name-input').addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.isComposing && e.keyCode !== 229) {
          e.preventDefault();
          confirmTemplateSave();
        }
      });
    }
    const inst = unbuiltEngineModal('engine-install-modal-backdrop');
    if (inst) {
      inst.innerHTML = engineModalHeader('install', 'engInstall') + `
        <div class="modal-body">
          <div id="engine-install-tabs" class="asst-eng-tabs" role="tablist" data-i18n-aria-label="engInstall.tabsAria"></div>
          <div id="engine-install-status-box" class="asst-eng-status"></div>
          <div id="engine-install-cmd-wrap" class="asst-eng-block"><div class="asst-eng-label" data-i18n="engInstall.cmdLabel"></div>
            <div class="asst-eng-cmd"><code id="engine-install-cmd-code"></code><button type="button" id="engine-install-copy-cmd-btn" class="btn btn-secondary btn-xs" data-i18n="engInstall.copyCmdBtn"></button></div></div>
          <div id="engine-install-steps-wrap" class="asst-eng-block"><div class="asst-eng-label"><span data-i18n="engInstall.stepsLabel"></span>
            <a id="engine-install-doc-link" class="asst-eng-doc" href="#" target="_blank" rel="noopener noreferrer" data-i18n="engInstall.docLink"></a></div>
            <ol id="engine-install-steps-list" class="asst-eng-steps"></ol></div>
          <div id="engine-install-switch-wrap" class="asst-eng-block"><div class="asst-eng-label" data-i18n="engInstall.switchLabel"></div>
            <div id="engine-install-switch-list" class="asst-eng-switch"></div></div>
          <div id="engine-install-recheck-hint" class="asst-eng-notice is-hidden"></div>
        </div>
        <footer class="modal-footer"><button type="button" id="engine-install-cancel-btn" class="btn btn-secondary btn-sm" data-i18n="engInstall.cancelBtn"></button>
          <button type="button" id="engine-install-login-btn" class="btn btn-secondary btn-sm is-hidden" data-i18n="engInstall.loginBtn"></button>
          <button type="button" id="engine-install-recheck-btn" class="btn btn-primary btn-sm" data-i18n="engInstall.recheckBtn"></button></footer>`;
      I18N.applyDomI18n(inst);
      onClick('engine-install-close-btn', closeEngineInstallModal);
      onClick('engine-install-cancel-btn', closeEngineInstallModal);
      onClick('engine-install-recheck-btn', recheckEngines);
      onClick('engine-install-copy-cmd-btn', () => copyToClipboard(qs('engine-install-cmd-code').textContent, tr('已复制安装命令', 'Install command copied')));
      onClick('engine-install-login-btn', () => {
        const m = A.installModal;
        const shown = installShownEngine();
        const action = m.pendingAction;
        closeEngineInstallModal();
        openEngineLoginModal(shown ? shown.id : A.selectedEngine, { pendingAction: action });
      });
      inst.addEventListener('click', (e) => {
        const tab = e.target.closest('[data-eng-install-tab]');
        if (tab) {
          A.installModal.activeEngineId = tab.getAttribute('data-eng-install-tab');
          A.installModal.recheckNotice = '';
          renderEngineInstallModal();
          return;
        }
        const sw = e.target.closest('[data-eng-switch]');
        if (sw) switchEngineFromDialog(sw.getAttribute('data-eng-switch'), 'install');
      });
    }
    const login = unbuiltEngineModal('engine-login-modal-backdrop');
    if (login) {
      login.innerHTML = engineModalHeader('login', 'engLogin') + `
        <div class="modal-body">
          <div id="engine-login-error-box" class="asst-eng-error is-hidden"></div>
          <div class="asst-eng-hero"><div class="asst-eng-hero-text"><div id="engine-login-hero-title" class="asst-eng-hero-title" data-i18n="engLogin.heroTitle"></div>
            <div id="engine-login-hero-desc" class="muted small" data-i18n="engLogin.heroDesc"></div></div>
            <button type="button" id="engine-login-open-terminal-btn" class="btn btn-primary btn-sm" data-i18n="engLogin.openTerminalBtn"></button></div>
          <div id="engine-login-terminal-hint" class="asst-eng-notice is-hidden"></div>
          <div id="engine-login-cmd-wrap" class="asst-eng-block"><div class="asst-eng-label" data-i18n="engLogin.cmdLabel"></div>
            <div class="asst-eng-cmd"><code id="engine-login-cmd-code"></code><button type="button" id="engine-login-copy-cmd-btn" class="btn btn-secondary btn-xs" data-i18n="engLogin.copyCmdBtn"></button></div></div>
          <div class="asst-eng-block"><div class="asst-eng-label" data-i18n="engLogin.stepsLabel"></div><ol id="engine-login-steps-list" class="asst-eng-steps"></ol></div>
          <div id="engine-login-switch-wrap" class="asst-eng-block"><div class="asst-eng-label" data-i18n="engLogin.switchLabel"></div>
            <div id="engine-login-switch-list" class="asst-eng-switch"></div></div>
        </div>
        <footer class="modal-footer"><button type="button" id="engine-login-cancel-btn" class="btn btn-secondary btn-sm" data-i18n="engLogin.cancelBtn"></button>
          <button type="button" id="engine-login-retry-btn" class="btn btn-primary btn-sm is-hidden" data-i18n="engLogin.retryBtn"></button></footer>`;
      I18N.applyDomI18n(login);
      onClick('engine-login-close-btn', closeEngineLoginModal);
      onClick('engine-login-cancel-btn', closeEngineLoginModal);
      onClick('engine-login-open-terminal-btn', () => launchEngineTerminalLogin('', true));
      onClick('engine-login-copy-cmd-btn', () => copyToClipboard(qs('engine-login-cmd-code').textContent, tr('已复制登录命令', 'Login command copied')));
      onClick('engine-login-retry-btn', () => {
        const action = A.loginModal.pendingAction;
        closeEngineLoginModal();
        resumePendingActionAfterEngineReady(action);
      });
      login.addEventListener('click', (e) => {
        const sw = e.target.closest('[data-eng-switch]');
        if (sw) switchEngineFromDialog(sw.getAttribute('data-eng-switch'), 'login');
      });
    }
  }

  // An engine dialog's backdrop the first time it is needed, marked built and styled; null once
  // it has been built (or when the page lacks it).
  function unbuiltEngineModal(id) {
    const el = modalOf(id);
    if (!el || el.getAttribute('data-built') === '1') return null;
    el.setAttribute('data-built', '1');
    el.classList.add('asst-engine-modal');
    return el;
  }

  // The head both engine dialogs share: title, subtitle and close button, with the ids
  // "engine-<kind>-..." and the dictionary keys "<family>.title" / "<family>.subtitle".
  function engineModalHeader(kind, family) {
    return `
        <header class="modal-header"><div><h2 id="engine-${kind}-modal-title" class="modal-title" data-i18n="${family}.title"></h2>
          <p id="engine-${kind}-modal-subtitle" class="muted small" data-i18n="${family}.subtitle"></p></div>
          <button type="button" id="engine-${kind}-close-btn" class="btn btn-ghost btn-sm icon-btn" data-i18n-aria-label="common.close">✕</button></header>`;
  }

  function onClick(id, fn) {
    const el = qs(id);
    if (el) el.addEventListener('click', fn);
  }

  function bindAssistantPanel(panel) {
    panel.addEventListener('click', onPanelClick);
    const select = qs('asst-engine-select');
    select.addEventListener('change', () => {
      A.selectedEngine = trim(select.value);
      A.userPickedEngine = true;
      renderAssistantEngineSelectors();
      persistAssistantPreferences();
    });
    const input = qs('asst-chat-input');
    input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.shiftKey || e.isComposing || e.keyCode === 229) return;
      e.preventDefault();
      sendAssistantMessage();
    });
    const scroller = qs('asst-chat-scroll');
    scroller.addEventListener('scroll', () => {
      A.autoScroll = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= 48;
    });
    qs('asst-daily-enabled').addEventListener('change', (e) => {
      saveAssistantSchedule(e.target.checked ? tr('定时日报已开启', 'Scheduled daily report enabled') : tr('定时日报已关闭', 'Scheduled daily report disabled'));
    });
    qs('asst-weekly-enabled').addEventListener('change', (e) => {
      saveAssistantSchedule(e.target.checked ? tr('定时周报已开启', 'Scheduled weekly report enabled') : tr('定时周报已关闭', 'Scheduled weekly report disabled'));
    });
  }

  function onPanelClick(e) {
    const target = e.target;
    if (!(target instanceof Element)) return;
    const hit = (sel) => target.closest(sel);
    let el;
    if ((el = hit('[data-asst-subtab]'))) return switchAssistantSubTab(el.getAttribute('data-asst-subtab'));
    if ((el = hit('[data-asst-perm]'))) {
      A.permissionMode = el.getAttribute('data-asst-perm') === 'full' ? 'full' : 'read-only';
      renderAssistantEngineSelectors();
      persistAssistantPreferences();
      return undefined;
    }
    if ((el = hit('[data-chat-del]'))) { e.stopPropagation(); return confirmDeleteChat(el.getAttribute('data-chat-del')); }
    if ((el = hit('[data-chat-open]'))) return openAssistantChat(el.getAttribute('data-chat-open'));
    if ((el = hit('[data-tpl-del]'))) { e.stopPropagation(); return confirmDeleteTemplate(el.getAttribute('data-tpl-del')); }
    if ((el = hit('[data-tpl-send]'))) {
      const tpl = A.templates.find((x) => x && x.id === el.getAttribute('data-tpl-send'));
      if (tpl) sendAssistantMessage(text(tpl.prompt));
      return undefined;
    }
    if ((el = hit('[data-tpl-pill]'))) {
      const tpl = A.templates.find((x) => x && x.id === el.getAttribute('data-tpl-pill'));
      const input = qs('asst-chat-input');
      if (tpl && input) { input.value = text(tpl.prompt); input.focus(); }
      return undefined;
    }
    if ((el = hit('[data-msg-copy]'))) {
      const msg = findMessage(el.getAttribute('data-msg-copy'));
      if (msg) copyToClipboard(text(msg.content), msg.role === 'user' ? tr('已复制提问内容', 'Prompt copied') : tr('已复制回复内容', 'Response copied'));
      return undefined;
    }
    if ((el = hit('[data-msg-regen]'))) return regenerateMessage(el.getAttribute('data-msg-regen'));
    if ((el = hit('[data-msg-login-term]'))) return launchEngineTerminalLogin(el.getAttribute('data-msg-login-term'), false);
    if ((el = hit('[data-msg-login-guide]'))) {
      const msg = findMessage(el.getAttribute('data-msg-login-guide'));
      if (!msg) return undefined;
      const prior = earlierUserPrompt(msg.id);
      openEngineLoginModal(messageEngineId(msg), {
        errorDetail: text(msg.error) || text(msg.content),
        pendingAction: prior ? { action: 'chat', prompt: prior, overridePrompt: prior } : null
      });
      return undefined;
    }
    if ((el = hit('[data-hint-install]'))) return openEngineInstallModal(el.getAttribute('data-hint-install'), null);
    if ((el = hit('[data-rep-kind]'))) {
      A.reportFilter = ['daily', 'weekly'].includes(el.getAttribute('data-rep-kind')) ? el.getAttribute('data-rep-kind') : 'all';
      document.querySelectorAll('#asst-report-filter-seg [data-rep-kind]').forEach((b) =>
        b.classList.toggle('is-active', b.getAttribute('data-rep-kind') === A.reportFilter));
      return loadAssistantReports();
    }
    if ((el = hit('[data-report-open]'))) {
      const rep = A.reports.find((r) => r && r.id === el.getAttribute('data-report-open'));
      if (rep) {
        A.activeReport = rep;
        renderAssistantReportsList();
        renderAssistantReportPreview();
      }
      return undefined;
    }
    if ((el = hit('[data-rep-login-term]'))) {
      const rep = A.activeReport;
      return launchEngineTerminalLogin(rep && trim(rep.engine) ? rep.engine : A.selectedEngine, false);
    }
    if ((el = hit('[data-rep-login-guide]'))) {
      const rep = A.activeReport || {};
      openEngineLoginModal(trim(rep.engine) || A.selectedEngine, {
        errorDetail: text(rep.error),
        pendingAction: { action: 'report', reportKind: rep.kind === 'weekly' ? 'weekly' : 'daily' }
      });
      return undefined;
    }
    if ((el = hit('[data-rep-retry]'))) {
      const rep = A.activeReport || {};
      return triggerReportGenerate(rep.kind === 'weekly' ? 'weekly' : 'daily');
    }
    switch (target.closest('button') ? target.closest('button').id : '') {
      case 'asst-mcp-sync-btn': return runMcpSync();
      case 'asst-go-login-btn': return handOff('openOnboardingModal');
      case 'asst-engine-login-btn': return openEngineLoginModal(A.selectedEngine, {});
      case 'asst-new-chat-btn': return startNewChat();
      case 'asst-save-template-btn': return openTemplateSaveModal();
      case 'asst-send-btn': return sendAssistantMessage();
      case 'asst-abort-btn': return abortAssistantRun();
      case 'asst-daily-reset-btn': { const f = qs('asst-daily-prompt'); if (f) f.value = A.defaultDailyPrompt; return undefined; }
      case 'asst-weekly-reset-btn': { const f = qs('asst-weekly-prompt'); if (f) f.value = A.defaultWeeklyPrompt; return undefined; }
      case 'asst-save-schedule-btn': return saveAssistantSchedule(tr('定时日/周报配置已保存', 'Report schedule saved'));
      case 'asst-daily-run-btn': return triggerReportGenerate('daily');
      case 'asst-weekly-run-btn': return triggerReportGenerate('weekly');
      case 'asst-reports-refresh-btn': return loadAssistantReports();
      case 'asst-report-copy-btn': {
        const rep = A.activeReport;
        if (rep && text(rep.content)) copyToClipboard(text(rep.content), tr('已复制报告 Markdown', 'Report Markdown copied'));
        return undefined;
      }
      case 'asst-report-export-btn': return exportActiveReport();
      case 'asst-report-delete-btn': return confirmDeleteReport();
      default: return undefined;
    }
  }

  // --- tab entry and sub-tabs ------------------------------------------------------------------

  async function loadAssistantTab() {
    ensureAssistantMarkup();
    ensureDialogsMarkup();
    if (!A.initialized) {
      A.initialized = true;
      switchAssistantSubTab(A.subTab, { noReload: true });
      await Promise.all([loadAssistantStatus(true), loadAssistantChats(), loadAssistantReports()]);
      return;
    }
    switchAssistantSubTab(A.subTab);
    loadAssistantStatus(false);
  }

  function switchAssistantSubTab(name, options) {
    ensureAssistantMarkup();
    const sub = name === 'reports' ? 'reports' : 'chat';
    A.subTab = sub;
    A.subtab = sub;
    const panel = qs('tab-assistant');
    if (panel) panel.classList.toggle('asst-mode-chat', sub === 'chat');
    panel.querySelectorAll('[data-asst-subtab]').forEach((b) => b.classList.toggle('is-active', b.getAttribute('data-asst-subtab') === sub));
    setShown(qs('asst-pane-chat'), sub === 'chat');
    setShown(qs('asst-pane-reports'), sub === 'reports');
    if (sub === 'reports') {
      A.unreadReports = 0;
      updateAssistantNavBadge();
      if (!(options && options.noReload)) loadAssistantReports();
    }
  }

  function updateAssistantNavBadge() {
    const badge = qs('nav-assistant-badge');
    if (!badge) return;
    const n = Number(A.unreadReports) || 0;
    badge.textContent = String(n);
    badge.classList.toggle('is-hidden', n <= 0);
  }

  // --- status, header and selectors --------------------------------------------------------------

  async function loadAssistantStatus(checkMcp) {
    let reply;
    try {
      reply = await apiFetch('/api/local/assistant/status' + (checkMcp ? '?check_mcp=1' : ''));
    } catch (err) {
      showToast(tf('加载 AI 助手状态失败: {msg}', 'Failed to load AI Assistant status: {msg}', { msg: errorText(err) }), 'error');
      return null;
    }
    A.engines = list(reply.engines).filter((e) => isPlainObject(e));
    if (checkMcp || !A.mcp) A.mcp = isPlainObject(reply.mcp) ? reply.mcp : null;
    A.roleContext = isPlainObject(reply.role_context) ? reply.role_context : null;
    A.config = isPlainObject(reply.config) ? reply.config : {};
    A.templates = list(reply.templates).filter((x) => isPlainObject(x));
    A.defaultDailyPrompt = text(reply.default_daily_prompt);
    A.defaultWeeklyPrompt = text(reply.default_weekly_prompt);
    if (!A.selectedEngine || !A.userPickedEngine) {
      A.selectedEngine = pickPreferredAssistantEngine(A.engines, A.selectedEngine || text(A.config.default_engine));
    }
    if (trim(A.config.default_permission)) A.permissionMode = A.config.default_permission === 'full' ? 'full' : 'read-only';
    ensureAssistantMarkup();
    renderAssistantHeader();
    renderAssistantEngineSelectors();
    renderAssistantTemplates();
    renderAssistantScheduleForm();
    if (handOff('isShareModalOpen')) handOff('renderShareAnalyzeCard');
    return reply;
  }

  function renderAssistantHeader() {
    const rc = A.roleContext;
    const scope = rc ? own(qs('asst-scope-badge')) : null;
    if (scope && rc) {
      scope.textContent = translateScopeLabel(rc.scope_label);
      scope.className = 'badge ' + (rc.is_admin ? 'badge-info' : 'badge-muted');
    }
    const m = A.mcp;
    const badge = own(qs('asst-mcp-badge'));
    if (badge) {
      badge.removeAttribute('title');
      if (!m || !m.configured) {
        badge.textContent = tr('MCP 未配置', 'MCP Not Configured');
        badge.className = 'badge badge-muted';
      } else if (m.connected) {
        badge.textContent = tf('MCP 已连通 ({n} 工具)', 'MCP Connected ({n} tools)', { n: Number(m.tool_count) || 0 });
        badge.className = 'badge badge-success';
      } else if (trim(m.error)) {
        badge.textContent = tr('MCP 连接异常', 'MCP Connection Issue');
        badge.className = 'badge badge-danger';
        badge.setAttribute('title', text(m.error));
      } else {
        badge.textContent = tr('MCP 就绪', 'MCP Ready');
        badge.className = 'badge badge-info';
      }
    }
    setTextOf('asst-mcp-endpoint-meta', m && trim(m.endpoint)
      ? tf('内置 MCP: {endpoint}', 'Built-in MCP: {endpoint}', { endpoint: text(m.endpoint) })
      : tr('请先登录团队账号以启用 MCP', 'Sign in to enable built-in MCP'));
    setShown(qs('asst-go-login-btn'), !(m && m.configured));
    renderReportScopeBanner();
  }

  function renderReportScopeBanner() {
    const rc = A.roleContext;
    const banner = rc ? own(qs('asst-report-scope-banner')) : null;
    if (!banner) return;
    const scope = escapeHtml(translateScopeLabel(rc.scope_label));
    banner.classList.toggle('is-admin', !!rc.is_admin);
    banner.innerHTML = rc.is_admin
      ? tf('<strong>管理员融合模式：</strong>当前身份为 <code>{role}</code>（{scope}）。生成日/周报时将自动合并为一份文档：包含「一、个人工作进展」与「二、团队/部门整体进展」。',
        '<strong>Admin Combined Mode:</strong> Signed in as <code>{role}</code> ({scope}). Reports will combine into one document: Part 1 Personal Progress and Part 2 Team/Department Progress.',
        { role: escapeHtml(rc.role), scope })
      : tf('<strong>个人汇报模式：</strong>当前可见范围为 {scope}，日/周报将自动通过 MCP 汇总您的个人工作动态。',
        '<strong>Personal Report Mode:</strong> Current visibility scope is {scope}. Daily/weekly reports will summarize your personal progress via MCP.',
        { scope });
  }

  function engineOptionLabel(e) {
    const tag = e.available
      ? (e.hook_installed ? tr('✓ 已连接', '✓ Connected') : tr('✓ 可用', '✓ Available'))
      : tr('未安装', 'Not Installed');
    return engineName(e) + ' (' + text(e.command) + ' · ' + tag + ')';
  }

  function fillSelect(select, options, value) {
    if (!select) return;
    select.textContent = '';
    options.forEach((o) => {
      const opt = document.createElement('option');
      opt.value = o.value;
      opt.textContent = o.label;
      select.appendChild(opt);
    });
    select.value = value;
  }

  function renderAssistantEngineSelectors() {
    const engines = A.engines;
    fillSelect(qs('asst-engine-select'), engines.map((e) => ({ value: text(e.id), label: engineOptionLabel(e) })), A.selectedEngine);
    const selected = findEngine(A.selectedEngine);
    const followLabel = selected
      ? tf('跟随默认引擎（{name}）', 'Follow default ({name})', { name: engineName(selected) })
      : tr('跟随默认引擎', 'Follow default');
    const cfg = A.config || {};
    [['asst-daily-engine', cfg.daily_report], ['asst-weekly-engine', cfg.weekly_report]].forEach(([id, sched]) => {
      const select = qs(id);
      if (!select) return;
      const opts = [{ value: '', label: followLabel }].concat(engines.map((e) => ({ value: text(e.id), label: engineOptionLabel(e) })));
      const current = select.getAttribute('data-drawn') === '1' ? select.value : trim(sched && sched.engine);
      fillSelect(select, opts, opts.some((o) => o.value === current) ? current : '');
      select.setAttribute('data-drawn', '1');
    });
    document.querySelectorAll('#asst-perm-seg [data-asst-perm]').forEach((b) =>
      b.classList.toggle('is-active', b.getAttribute('data-asst-perm') === A.permissionMode));
    const loginBtn = qs('asst-engine-login-btn');
    if (loginBtn) {
      setShown(loginBtn, !!(selected && selected.available));
      if (selected) {
        loginBtn.setAttribute('title', tf('打开本地终端登录 {name} ({cmd})', 'Open terminal to sign in to {name} ({cmd})',
          { name: engineName(selected), cmd: trim(selected.login_cmd) || text(selected.command) }));
      }
    }
    const banner = qs('asst-engine-hint-banner');
    if (banner) {
      const anyAvailable = engines.some((e) => e.available);
      let html = '';
      if (engines.length && !anyAvailable) {
        html = escapeHtml(tr('未检测到可用的本地 AI CLI（claude / codex / agy / cursor-agent / codebuddy），请先安装至少一个本地工具。',
          'No local AI CLI detected (claude / codex / agy / cursor-agent / codebuddy). Please install at least one local tool.'));
      } else if (selected && !selected.available) {
        html = tf('当前选择的 <strong>{name}</strong> 未在本地检测到 <code>{cmd}</code>。', 'Selected <strong>{name}</strong> CLI (<code>{cmd}</code>) was not found locally.',
          { name: escapeHtml(engineName(selected)), cmd: escapeHtml(selected.command) });
      }
      if (html) {
        const target = selected || engines[0];
        banner.innerHTML = '<span>' + html + '</span><button type="button" class="btn btn-secondary btn-xs" data-hint-install="' +
          escapeHtml(target ? target.id : '') + '">' + escapeHtml(tr('查看安装引导', 'Install Guide')) + '</button>';
      } else {
        banner.textContent = '';
      }
      setShown(banner, !!html);
    }
  }

  async function saveAssistantConfigPatch(settings, toastText) {
    const body = isPlainObject(settings) ? settings : {};
    try {
      const reply = await apiFetch('/api/local/assistant/config', { method: 'PUT', body });
      A.config = reply && isPlainObject(reply.config) ? reply.config : body;
      if (toastText) showToast(toastText, 'success');
      return true;
    } catch (err) {
      if (toastText) showToast(tf('保存配置失败: {msg}', 'Failed to save config: {msg}', { msg: errorText(err) }), 'error');
      return false;
    }
  }

  function persistAssistantPreferences() {
    if (!A.config) return Promise.resolve(false);
    const cfg = Object.assign({}, A.config);
    cfg.default_engine = trim(A.selectedEngine) || trim(cfg.default_engine) || '';
    cfg.default_permission = trim(A.permissionMode) || trim(cfg.default_permission) || 'read-only';
    return saveAssistantConfigPatch(cfg, '');
  }

  async function runMcpSync() {
    if (A.mcpSyncing) return;
    A.mcpSyncing = true;
    const btn = qs('asst-mcp-sync-btn');
    if (btn) btn.disabled = true;
    try {
      const reply = await apiFetch('/api/local/assistant/mcp/sync', { method: 'POST', body: {} });
      if (isPlainObject(reply.mcp)) A.mcp = reply.mcp;
      if (Array.isArray(reply.engines)) A.engines = reply.engines.filter((e) => isPlainObject(e));
      renderAssistantHeader();
      renderAssistantEngineSelectors();
      if (A.mcp && A.mcp.connected) {
        showToast(tf('MCP 连通成功，共 {n} 个可用工具', 'MCP connected ({n} tools available)', { n: Number(A.mcp.tool_count) || 0 }), 'success');
      } else {
        showToast(text(A.mcp && A.mcp.error) || tr('MCP 连接未就绪', 'MCP connection not ready'), 'error');
      }
    } catch (err) {
      showToast(errorText(err) || tr('MCP 检测失败', 'MCP check failed'), 'error');
    } finally {
      A.mcpSyncing = false;
      if (btn) btn.disabled = false;
    }
  }

  // --- chats -----------------------------------------------------------------------------------

  async function loadAssistantChats() {
    try {
      const reply = await apiFetch('/api/local/assistant/chats');
      A.chats = list(reply.chats).filter((c) => isPlainObject(c));
    } catch (err) {
      return;
    }
    renderAssistantChatList();
    if (!A.activeChat && A.chats.length) await openAssistantChat(A.chats[0].id);
    else renderAssistantChatMessages();
  }

  function renderAssistantChatList() {
    const box = qs('asst-chat-list');
    if (!box) return;
    if (!A.chats.length) {
      box.innerHTML = '<div class="asst-list-empty muted small">' +
        escapeHtml(tr('暂无历史对话，直接在右侧提问即可开始。', 'No chat history yet. Ask a question on the right to start.')) + '</div>';
      return;
    }
    const openId = A.activeChat ? A.activeChat.id : '';
    box.innerHTML = A.chats.map((c) => {
      const id = escapeHtml(c.id);
      return '<div class="asst-chat-item' + (c.id === openId ? ' is-active' : '') + '" data-chat-open="' + id + '" role="button" tabindex="0">' +
        '<div class="asst-chat-item-text"><div class="asst-chat-item-title">' + escapeHtml(trim(c.title) || tr('新对话', 'New Chat')) + '</div>' +
        '<div class="asst-chat-item-meta muted small">' + escapeHtml((trim(c.engine) || '-') + ' · ' +
          tf('{n} 条', '{n} msg(s)', { n: Number(c.message_count) || 0 })) + '</div></div>' +
        '<button type="button" class="btn btn-ghost btn-xs asst-item-del" data-chat-del="' + id + '" title="' +
        escapeHtml(tr('删除对话', 'Delete chat')) + '">×</button></div>';
    }).join('');
  }

  async function openAssistantChat(id) {
    const key = trim(id);
    if (!key) return;
    ensureAssistantMarkup();
    try {
      const reply = await apiFetch('/api/local/assistant/chats/detail?id=' + encodeURIComponent(key));
      if (!isPlainObject(reply.chat)) return;
      A.activeChat = reply.chat;
      A.autoScroll = true;
      if (trim(reply.chat.engine)) A.selectedEngine = trim(reply.chat.engine);
      if (trim(reply.chat.permission_mode)) A.permissionMode = reply.chat.permission_mode === 'full' ? 'full' : 'read-only';
      renderAssistantEngineSelectors();
      renderAssistantChatList();
      renderAssistantChatMessages({ scrollToEnd: true });
    } catch (err) {
      showToast(tf('打开对话失败: {msg}', 'Failed to open chat: {msg}', { msg: errorText(err) }), 'error');
    }
  }

  function startNewChat() {
    A.activeChat = null;
    renderAssistantChatList();
    renderAssistantChatMessages();
    const input = qs('asst-chat-input');
    if (input) input.focus();
  }

  function confirmDeleteChat(id) {
    const chat = A.chats.find((c) => c && c.id === id) || (A.activeChat && A.activeChat.id === id ? A.activeChat : null);
    if (!chat) return;
    openConfirmModal({
      title: tr('确认删除对话', 'Delete Chat'),
      desc: tf('确定要删除对话「{title}」吗？', 'Delete chat "{title}"?', { title: trim(chat.title) || tr('新对话', 'New Chat') }),
      warning: tr('删除后本地对话记录将永久移除，无法恢复。', 'Deleted chat history cannot be recovered.'),
      confirmText: tr('确认删除', 'Delete'),
      onConfirm: async () => {
        await apiFetch('/api/local/assistant/chats?id=' + encodeURIComponent(id), { method: 'DELETE' });
        if (A.activeChat && A.activeChat.id === id) A.activeChat = null;
        showToast(tr('对话已删除', 'Chat deleted'), 'success');
        await loadAssistantChats();
        renderAssistantChatList();
        renderAssistantChatMessages();
      }
    });
  }

  function findMessage(id) {
    const msgs = A.activeChat ? list(A.activeChat.messages) : [];
    return msgs.find((m) => m && m.id === id) || null;
  }

  function earlierUserPrompt(messageId) {
    const msgs = A.activeChat ? list(A.activeChat.messages) : [];
    const idx = msgs.findIndex((m) => m && m.id === messageId);
    for (let i = (idx < 0 ? msgs.length : idx) - 1; i >= 0; i--) {
      const m = msgs[i];
      if (m && m.role === 'user' && trim(m.content)) return trim(m.content);
    }
    return '';
  }

  function messageEngineId(msg) {
    return trim(msg && msg.engine) || trim(A.activeChat && A.activeChat.engine) || trim(A.selectedEngine);
  }

  function messageNeedsSignIn(msg) {
    return msg.status === 'error' && (msg.auth_required === true || looksLikeEngineAuthError(trim(msg.error) ? msg.error : msg.content));
  }

  function toolChipHtml(tc) {
    const status = text(tc.status);
    const cls = status === 'running' ? ' is-running' : (status === 'error' || status === 'failed') ? ' is-failed' : '';
    const server = trim(tc.server);
    return '<span class="asst-tool-chip' + cls + '" data-tool-status="' + escapeHtml(status) + '">' +
      escapeHtml((server ? server + '/' : '') + text(tc.name)) + ' (' + escapeHtml(status) + ')</span>';
  }

  function renderAssistantChatMessages(options) {
    const opts = options || {};
    const chat = A.activeChat;
    setTextOf('asst-active-chat-title', chat ? trim(chat.title) || tr('新对话', 'New Chat') : tr('新对话', 'New Chat'));
    setTextOf('asst-active-chat-meta', chat ? text(chat.engine) + ' · ' + permissionLabel(chat.permission_mode) : '');
    const msgs = chat ? list(chat.messages).filter((m) => isPlainObject(m)) : [];
    const box = qs('asst-chat-messages');
    setShown(qs('asst-empty-prompts'), !msgs.length);
    setShown(box, msgs.length > 0);
    const streaming = !!A.streamingRunId;
    if (box) {
      box.innerHTML = msgs.map((m, index) => {
        const isUser = m.role === 'user';
        const eng = trim(m.engine) || trim(chat.engine) || '-';
        let label = isUser ? tr('我', 'Me') : tf('助手 ({engine})', 'Assistant ({engine})', { engine: eng });
        if (m.status === 'streaming') label += ' · ' + tr('生成中...', 'Generating...');
        else if (m.status === 'aborted') label += ' · ' + tr('已停止', 'Stopped');
        if (Number(m.duration_ms) > 0) label += ' · ' + secondsText(m.duration_ms);
        let body = '';
        if (!isUser && list(m.tool_calls).length) {
          body += '<div class="asst-tool-chips">' + list(m.tool_calls).filter((x) => isPlainObject(x)).map(toolChipHtml).join('') + '</div>';
        }
        const content = text(m.content);
        if (isUser) {
          body += '<div class="asst-msg-text">' + escapeHtml(content) + '</div>';
        } else if (m.status === 'error' && !content.trim()) {
          body += '<div class="asst-msg-error">' + escapeHtml(tf('执行失败：{msg}', 'Execution failed: {msg}', { msg: trim(m.error) || tr('未知错误', 'Unknown error') })) + '</div>';
        } else if (!content.trim() && m.status === 'streaming') {
          body += '<div class="asst-msg-wait muted">' + escapeHtml(tr('正在调用本地 CLI 与 MCP 查询中...', 'Querying local CLI & MCP...')) + '</div>';
        } else {
          body += '<div class="asst-msg-md md-body">' + renderMarkdown(content) + '</div>';
          if (trim(m.error)) body += '<div class="asst-msg-error">' + escapeHtml(tf('异常：{msg}', 'Error: {msg}', { msg: text(m.error) })) + '</div>';
        }
        const id = escapeHtml(m.id);
        const prior = !isUser ? earlierUserPrompt(m.id) : '';
        if (!isUser && messageNeedsSignIn(m)) {
          const eid = messageEngineId(m);
          const e = findEngine(eid);
          const name = trim(m.engine) || trim(chat.engine) || trim(A.selectedEngine) ? engineName(e) || eid : tr('AI CLI', 'AI CLI');
          body += '<div class="asst-signin-card"><div class="asst-signin-title">' +
            escapeHtml(tf('需要完成本地 {name} 登录授权', 'Sign in to local {name}', { name })) + '</div>' +
            '<div class="muted small">' + escapeHtml(tr('检测到本地工具尚未登录或凭证已过期，可点击下方按钮直接拉起本地终端完成登录。',
              'Local CLI is not signed in or token expired. Click below to open terminal and sign in.')) + '</div>' +
            '<div class="asst-signin-actions"><button type="button" class="btn btn-primary btn-xs" data-msg-login-term="' + escapeHtml(eid) + '">' +
            escapeHtml(tr('打开终端登录', 'Open Terminal Login')) + '</button>' +
            '<button type="button" class="btn btn-secondary btn-xs" data-msg-login-guide="' + id + '">' + escapeHtml(tr('查看登录指引', 'View Login Guide')) + '</button>' +
            (prior ? '<button type="button" class="btn btn-secondary btn-xs" data-msg-regen="' + id + '"' + (streaming ? ' disabled' : '') + '>' +
              escapeHtml(tr('已登录，重试', 'Signed In — Retry')) + '</button>' : '') + '</div></div>';
        }
        let actions = '';
        if (m.status !== 'streaming') {
          if (content.trim()) {
            actions += '<button type="button" class="btn btn-ghost btn-xs" data-msg-copy="' + id + '" title="' +
              escapeHtml(isUser ? tr('复制提问', 'Copy prompt') : tr('复制 Markdown', 'Copy Markdown')) + '">' + escapeHtml(tr('复制', 'Copy')) + '</button>';
          }
          if (!isUser && prior && index > 0) {
            actions += '<button type="button" class="btn btn-ghost btn-xs" data-msg-regen="' + id + '" title="' +
              escapeHtml(tr('使用当前引擎重新生成', 'Regenerate with current engine')) + '"' + (streaming ? ' disabled' : '') + '>' +
              escapeHtml(tr('重新生成', 'Regenerate')) + '</button>';
          }
        }
        return '<div class="asst-msg ' + (isUser ? 'asst-msg-user' : 'asst-msg-assistant') + '" data-msg-id="' + id +
          '" data-msg-status="' + escapeHtml(text(m.status)) + '"><div class="asst-msg-label muted small">' + escapeHtml(label) + '</div>' +
          '<div class="asst-msg-bubble">' + body + '</div>' + (actions ? '<div class="asst-msg-actions">' + actions + '</div>' : '') + '</div>';
      }).join('');
    }
    const scroller = qs('asst-chat-scroll');
    if (scroller && (opts.scrollToEnd || A.autoScroll)) scroller.scrollTop = scroller.scrollHeight;
    setShown(qs('asst-send-btn'), !streaming);
    setShown(qs('asst-abort-btn'), streaming);
  }

  function regenerateMessage(messageId) {
    if (A.streamingRunId) return;
    const msgs = A.activeChat ? list(A.activeChat.messages) : [];
    const idx = msgs.findIndex((m) => m && m.id === messageId);
    if (idx <= 0) return;
    const prompt = earlierUserPrompt(messageId);
    if (prompt) sendAssistantMessage(prompt);
  }

  async function sendAssistantMessage(givenPrompt) {
    if (A.streamingRunId) return;
    const input = qs('asst-chat-input');
    const given = trim(givenPrompt);
    const fromInput = !given;
    const prompt = given || (input ? trim(input.value) : '');
    if (!prompt) return;
    if (!A.engines.length) await loadAssistantStatus(false);
    const selected = findEngine(A.selectedEngine);
    if (selected && !selected.available) {
      openEngineInstallModal(selected, { action: 'chat', prompt, overridePrompt: given });
      return;
    }
    if (fromInput && input) input.value = '';
    try {
      const reply = await apiFetch('/api/local/assistant/chat/send', {
        method: 'POST',
        body: { chat_id: A.activeChat ? text(A.activeChat.id) : '', prompt, engine: A.selectedEngine, permission_mode: A.permissionMode }
      });
      if (isPlainObject(reply.chat)) A.activeChat = reply.chat;
      A.autoScroll = true;
      A.streamingRunId = text(reply.run_id);
      A.streamingChatId = text(reply.chat_id);
      A.streamingMessageId = text(reply.message_id);
      renderAssistantChatMessages({ scrollToEnd: true });
      loadAssistantChats();
      // A quick engine can finish before this reply is read; its end event was kept.
      const early = earlyDone.get(A.streamingRunId);
      if (early) {
        earlyDone.delete(A.streamingRunId);
        handleChatDone(early);
      }
    } catch (err) {
      if (fromInput && input && !trim(input.value)) input.value = prompt;
      const data = errData(err);
      if (data.code === 'engine_not_installed') {
        const rec = isPlainObject(data.engine) ? data.engine : null;
        openEngineInstallModal(rec || A.selectedEngine, { action: 'chat', prompt, overridePrompt: given, engineInfo: rec });
        return;
      }
      showToast(errorText(err) || tr('发送失败', 'Failed to send'), 'error');
    }
  }

  function abortAssistantRun() {
    const runId = A.streamingRunId;
    if (!runId) return;
    apiFetch('/api/local/assistant/chat/abort', { method: 'POST', body: { run_id: runId } }).catch(() => {});
  }

  function handleChatDelta(d) {
    const chat = A.activeChat;
    if (!chat || chat.id !== text(d.chat_id)) return;
    const msg = list(chat.messages).find((m) => m && m.id === text(d.message_id));
    if (!msg) return;
    if (typeof d.delta === 'string' && d.delta) msg.content = text(msg.content) + d.delta;
    const ev = d.tool_event;
    if (isPlainObject(ev)) {
      if (!Array.isArray(msg.tool_calls)) msg.tool_calls = [];
      const running = ev.status !== 'running'
        ? msg.tool_calls.find((tc) => tc && tc.name === ev.name && tc.status === 'running')
        : null;
      if (running) running.status = ev.status;
      else msg.tool_calls.push(Object.assign({}, ev));
    }
    renderAssistantChatMessages();
  }

  // End events of runs the page does not track yet, by run id: a send whose reply is still on
  // its way would otherwise stay "streaming" with the stop button shown for good.
  const earlyDone = new Map();
  const EARLY_DONE_MAX = 20;

  function handleChatDone(d) {
    const runId = text(d.run_id);
    const chatMsg = A.activeChat && A.activeChat.id === text(d.chat_id)
      ? list(A.activeChat.messages).find((m) => m && m.id === text(d.message_id)) : null;
    if (runId && runId !== A.streamingRunId && !chatMsg) {
      earlyDone.set(runId, d);
      while (earlyDone.size > EARLY_DONE_MAX) earlyDone.delete(earlyDone.keys().next().value);
    }
    if (text(d.run_id) && text(d.run_id) === A.streamingRunId) {
      A.streamingRunId = '';
      A.streamingChatId = '';
      A.streamingMessageId = '';
    }
    let openLogin = null;
    const chat = A.activeChat;
    if (chat && chat.id === text(d.chat_id)) {
      if (trim(d.external_session_id)) chat.external_session_id = d.external_session_id;
      const msg = list(chat.messages).find((m) => m && m.id === text(d.message_id));
      if (msg) {
        if (text(d.content)) msg.content = d.content;
        if (Array.isArray(d.tool_calls) && d.tool_calls.length) msg.tool_calls = d.tool_calls;
        msg.status = trim(d.status) || 'done';
        msg.error = text(d.error);
        msg.auth_required = d.auth_required === true;
        msg.duration_ms = Number(d.duration_ms) || 0;
        if (trim(d.engine)) msg.engine = d.engine;
        if (messageNeedsSignIn(msg)) {
          const prior = earlierUserPrompt(msg.id);
          openLogin = {
            engine: trim(d.engine) || trim(msg.engine) || trim(chat.engine) || A.selectedEngine,
            detail: text(d.error) || text(isPlainObject(d.auth_hint) ? d.auth_hint.reason : ''),
            pendingAction: prior ? { action: 'chat', prompt: prior, overridePrompt: prior } : null
          };
        }
      }
    }
    renderAssistantChatMessages();
    loadAssistantChats();
    if (openLogin) openEngineLoginModal(openLogin.engine, { errorDetail: openLogin.detail, pendingAction: openLogin.pendingAction });
  }

  // --- templates -------------------------------------------------------------------------------

  function renderAssistantTemplates() {
    const cards = qs('asst-template-cards');
    if (cards) {
      cards.innerHTML = A.templates.map((tpl) => {
        const id = escapeHtml(tpl.id);
        const desc = trim(tpl.description) || Array.from(text(tpl.prompt)).slice(0, 60).join('');
        return '<div class="asst-template-card" data-tpl-send="' + id + '" role="button" tabindex="0">' +
          '<div class="asst-template-name">' + escapeHtml(tpl.name) + '</div><div class="asst-template-desc muted small">' + escapeHtml(desc) + '</div>' +
          (tpl.builtin ? '' : '<button type="button" class="btn btn-ghost btn-xs asst-item-del" data-tpl-del="' + id + '" title="' +
            escapeHtml(tr('删除模板', 'Delete template')) + '">×</button>') + '</div>';
      }).join('');
    }
    const pills = qs('asst-quick-templates');
    if (pills) {
      pills.innerHTML = A.templates.map((tpl) =>
        '<button type="button" class="asst-pill" data-tpl-pill="' + escapeHtml(tpl.id) + '">' + escapeHtml(tpl.name) + '</button>').join('');
    }
  }

  function customTemplates() {
    return list(A.config && A.config.custom_templates).filter((x) => isPlainObject(x));
  }

  function confirmDeleteTemplate(id) {
    const tpl = A.templates.find((x) => x && x.id === id);
    openConfirmModal({
      title: tr('确认删除常用提示词', 'Delete Prompt Template'),
      desc: tf('确定要删除常用提示词「{name}」吗？', 'Delete prompt template "{name}"?', { name: trim(tpl && tpl.name) || tr('该模板', 'this template') }),
      confirmText: tr('确认删除', 'Delete'),
      onConfirm: async () => {
        const cfg = Object.assign({}, A.config || {}, { custom_templates: customTemplates().filter((x) => x.id !== id) });
        await saveAssistantConfigPatch(cfg, tr('已删除模板', 'Template deleted'));
        await loadAssistantStatus(false);
      }
    });
  }

  function openTemplateSaveModal() {
    ensureDialogsMarkup();
    const input = qs('asst-chat-input');
    let source = input ? trim(input.value) : '';
    if (!source && A.activeChat) {
      const users = list(A.activeChat.messages).filter((m) => m && m.role === 'user' && trim(m.content));
      if (users.length) source = trim(users[users.length - 1].content);
    }
    if (!source) {
      showToast(tr('请先在输入框输入提示词或发送一条提问', 'Enter a prompt or send a message first'), 'error');
      return;
    }
    const name = qs('tpl-save-name-input');
    name.value = Array.from(source.replace(/\s+/g, ' ')).slice(0, 16).join('');
    qs('tpl-save-desc-input').value = '';
    qs('tpl-save-prompt-input').value = source;
    showOverlay('template-save-modal-backdrop');
    name.focus();
    name.select();
  }

  function closeTemplateSaveModal() {
    hideOverlay('template-save-modal-backdrop');
  }

  async function confirmTemplateSave() {
    if (A.templateSaving) return;
    const nameEl = qs('tpl-save-name-input');
    const promptEl = qs('tpl-save-prompt-input');
    const name = trim(nameEl.value);
    const prompt = trim(promptEl.value);
    if (!name) { showToast(tr('请输入模板名称', 'Please enter a template name'), 'error'); nameEl.focus(); return; }
    if (!prompt) { showToast(tr('提示词内容不能为空', 'Prompt content cannot be empty'), 'error'); promptEl.focus(); return; }
    const btn = qs('tpl-save-confirm-btn');
    A.templateSaving = true;
    if (btn) btn.disabled = true;
    try {
      const entry = { name, description: trim(qs('tpl-save-desc-input').value), prompt };
      const cfg = Object.assign({}, A.config || {}, { custom_templates: customTemplates().concat([entry]) });
      await saveAssistantConfigPatch(cfg, tr('已保存常用提示词', 'Prompt template saved'));
      closeTemplateSaveModal();
      await loadAssistantStatus(false);
    } finally {
      A.templateSaving = false;
      if (btn) btn.disabled = false;
    }
  }

  // --- engine install guide and sign-in dialog ---------------------------------------------------

  function actionSuffix(action, dialog) {
    const kind = action && action.action;
    if (kind === 'report') return tr('并生成报告', '& generate report');
    if (kind === 'chat') return tr('并发送', '& send');
    if (kind === 'relay_analyze_preview') return dialog === 'login' ? tr('并重试识别', '& retry detection') : tr('并识别产物', '& detect artifacts');
    return '';
  }

  function switchButtonsHtml(engines, action, dialog) {
    const suffix = actionSuffix(action, dialog);
    return engines.map((e) => '<button type="button" class="btn btn-secondary btn-xs" data-eng-switch="' + escapeHtml(e.id) + '">' +
      escapeHtml(tf('改用 {name} ({cmd})', 'Use {name} ({cmd})', { name: engineName(e), cmd: text(e.command) }) + (suffix ? ' ' + suffix : '')) +
      '</button>').join('');
  }

  function openEngineInstallModal(engineOrId, pendingAction) {
    ensureDialogsMarkup();
    const rec = isPlainObject(engineOrId) ? engineOrId : null;
    const wanted = rec ? trim(rec.id) : trim(engineOrId);
    const engine = findEngine(wanted) || (rec && trim(rec.id) ? rec : null) ||
      A.engines.find((e) => !e.available) || A.engines[0] || null;
    const action = isPlainObject(pendingAction) ? Object.assign({}, pendingAction) : null;
    if (action && rec && trim(rec.id) && !action.engineInfo) action.engineInfo = rec;
    A.installModal = { open: true, activeEngineId: engine ? text(engine.id) : '', pendingAction: action, checking: false, recheckNotice: '' };
    renderEngineInstallModal();
    showOverlay('engine-install-modal-backdrop');
  }

  function closeEngineInstallModal() {
    A.installModal.open = false;
    A.installModal.pendingAction = null;
    A.installModal.recheckNotice = '';
    hideOverlay('engine-install-modal-backdrop');
  }

  function installShownEngine() {
    const m = A.installModal;
    const info = m.pendingAction && isPlainObject(m.pendingAction.engineInfo) ? m.pendingAction.engineInfo : null;
    const shown = findEngine(m.activeEngineId) || (info && info.id === m.activeEngineId ? info : null) || A.engines[0] || null;
    m.activeEngineId = shown ? text(shown.id) : '';
    return shown;
  }

  function renderEngineInstallModal() {
    if (!qs('engine-install-modal-title')) return;
    const m = A.installModal;
    const e = installShownEngine();
    const kind = m.pendingAction && m.pendingAction.action;
    setTextOf('engine-install-modal-title', e
      ? tf('{name} 未安装，按以下指引安装后即可使用', '{name} is not installed. Follow the steps below to install:', { name: engineName(e) })
      : tr('需要安装本地 AI 工具', 'Local AI Tool Required'));
    let sub = tr('AI 助手直接调用您本机安装的 AI CLI 工具与内置 TraceLoom MCP 协作。', 'The AI Assistant uses your local AI CLI tools together with built-in TraceLoom MCP.');
    if (kind === 'report') sub = tr('安装并登录完成后点击「重新检测」，将自动继续生成日/周报；也可直接切换为本机已安装工具。', 'After installing and signing in, click "Recheck" to auto-generate the report, or switch to an installed tool below.');
    else if (kind === 'chat') sub = tr('您的提问已保留在输入框，安装完成并点击「重新检测」后将自动发送；也可直接切换为本机已安装工具。', 'Your message is saved. After installing, click "Recheck" to send automatically, or switch to an installed tool.');
    else if (kind === 'relay_analyze_preview') sub = tr('安装并登录本地 Agent CLI 后点击「重新检测」，即可智能识别本轮移交产物；也可直接切换为本机已安装工具。', 'After installing and signing in, click "Recheck" to auto-detect relay artifacts, or switch to an installed tool.');
    setTextOf('engine-install-modal-subtitle', sub);
    const tabs = qs('engine-install-tabs');
    tabs.innerHTML = A.engines.map((x) => '<button type="button" class="asst-eng-tab' + (e && x.id === e.id ? ' is-active' : '') +
      '" role="tab" data-eng-install-tab="' + escapeHtml(x.id) + '">' + escapeHtml(engineName(x)) + ' <span class="asst-eng-mark">' +
      escapeHtml(x.available ? '✓' : tr('未安装', 'Not installed')) + '</span></button>').join('');
    const box = qs('engine-install-status-box');
    box.classList.toggle('is-ready', !!(e && e.available));
    if (!e) {
      box.textContent = tr('暂未检测到支持的本地引擎元数据，请点击下方重新检测。', 'No local engine metadata yet. Click Recheck below.');
    } else if (e.available) {
      const p = trim(e.binary_path) ? ' · <code>' + escapeHtml(e.binary_path) + '</code>' : '';
      box.innerHTML = tf('<strong>✓ 已检测到 {name}</strong>（命令 <code>{cmd}</code>{path}），可直接用于 AI 助手对话与报告生成。',
        '<strong>✓ Detected {name}</strong> (command <code>{cmd}</code>{path}); ready for assistant chat and reports.',
        { name: escapeHtml(engineName(e)), cmd: escapeHtml(e.command), path: p });
    } else {
      box.innerHTML = tf('未在本机 PATH 或常用安装目录检测到 <strong>{name}</strong> 的命令 <code>{cmd}</code>。请按下方步骤安装并完成登录授权。',
        'Command <code>{cmd}</code> for <strong>{name}</strong> was not found in PATH or common directories. Follow the steps below to install and sign in.',
        { name: escapeHtml(engineName(e)), cmd: escapeHtml(e ? e.command : '') });
    }
    const cmd = trim(e && e.install_cmd);
    setTextOf('engine-install-cmd-code', cmd);
    setShown(qs('engine-install-cmd-wrap'), !!cmd);
    let steps = list(e && e.install_steps).map(text);
    if (!steps.length) {
      steps = trim(e && e.install_hint)
        ? [tf('参考安装指引：{hint}', 'Install guide: {hint}', { hint: text(e.install_hint) }),
          tr('完成后回到本页面点击「重新检测本地引擎」', 'When finished, return here and click "Recheck Local Tools"')]
        : [tr('请先安装对应 CLI 工具并添加到 PATH，再点击「重新检测本地引擎」', 'Install the CLI tool, add it to PATH, and click "Recheck Local Tools"')];
    }
    qs('engine-install-steps-list').innerHTML = steps.map((s) => '<li>' + escapeHtml(s) + '</li>').join('');
    const doc = qs('engine-install-doc-link');
    const url = resolveSafeHttpUrl(e && e.install_url);
    if (url) doc.setAttribute('href', url); else doc.setAttribute('href', '#');
    setShown(doc, !!url);
    const avail = A.engines.filter((x) => x.available);
    qs('engine-install-switch-list').innerHTML = switchButtonsHtml(avail, m.pendingAction, 'install');
    setShown(qs('engine-install-switch-wrap'), avail.length > 0);
    const notice = qs('engine-install-recheck-hint');
    notice.textContent = m.recheckNotice;
    setShown(notice, !!m.recheckNotice);
    setShown(qs('engine-install-login-btn'), !!(e && e.available));
    const re = own(qs('engine-install-recheck-btn'));
    re.disabled = m.checking;
    re.textContent = m.checking ? tr('检测中...', 'Checking...') : tr('重新检测本地引擎', 'Recheck Local Tools');
  }

  function openEngineLoginModal(engineOrId, options) {
    ensureDialogsMarkup();
    const o = options || {};
    const rec = isPlainObject(engineOrId) ? engineOrId : null;
    const wanted = (rec ? trim(rec.id) : trim(engineOrId)) || trim(A.selectedEngine);
    const engine = findEngine(wanted) || (rec && trim(rec.id) ? rec : null) || findEngine(A.selectedEngine) || A.engines[0] || null;
    const action = isPlainObject(o.pendingAction) ? o.pendingAction : null;
    if (engine && !engine.available) {
      openEngineInstallModal(engine, action);
      return;
    }
    A.loginModal = {
      open: true, engineId: engine ? text(engine.id) : wanted, errorDetail: trim(o.errorDetail),
      pendingAction: action, launching: false, terminalHint: ''
    };
    renderEngineLoginModal();
    showOverlay('engine-login-modal-backdrop');
  }

  function closeEngineLoginModal() {
    A.loginModal.open = false;
    A.loginModal.pendingAction = null;
    A.loginModal.errorDetail = '';
    A.loginModal.terminalHint = '';
    hideOverlay('engine-login-modal-backdrop');
  }

  function renderEngineLoginModal() {
    if (!qs('engine-login-modal-title')) return;
    const m = A.loginModal;
    const e = findEngine(m.engineId) || findEngine(A.selectedEngine) || A.engines[0] || null;
    if (e) m.engineId = text(e.id);
    const name = e ? engineName(e) : '';
    setTextOf('engine-login-modal-title', e ? tf('需要登录 {name}', 'Sign in to {name}', { name }) : tr('需要登录本地 AI 工具', 'Sign In to Local AI Tool'));
    setTextOf('engine-login-modal-subtitle', m.pendingAction
      ? tr('在本地终端完成账号登录授权后，点击「已完成登录，立即重试」即可自动继续之前的操作。', 'After signing in via terminal, click "Signed In — Retry" to resume automatically.')
      : tr('点击下方按钮直接打开本地终端运行登录命令，完成账号授权即可正常对话与生成报告。', 'Click below to open your terminal and run the login command.'));
    setTextOf('engine-login-hero-title', e ? tf('一键打开终端登录 {name}', 'Open Terminal to Sign In to {name}', { name }) : tr('打开本机终端完成登录', 'Open Terminal to Sign In'));
    setTextOf('engine-login-hero-desc', e && trim(e.login_cmd)
      ? tf('将自动打开终端窗口并运行 {cmd}', 'Opens terminal and runs: {cmd}', { cmd: trim(e.login_cmd) })
      : tr('TraceLoom 将自动打开终端引导登录流程。', 'TraceLoom will open terminal to guide sign-in.'));
    const errBox = qs('engine-login-error-box');
    errBox.textContent = m.errorDetail ? tf('引擎返回提示：{msg}', 'Engine message: {msg}', { msg: m.errorDetail }) : '';
    setShown(errBox, !!m.errorDetail);
    const hint = qs('engine-login-terminal-hint');
    hint.textContent = m.terminalHint;
    setShown(hint, !!m.terminalHint);
    const open = own(qs('engine-login-open-terminal-btn'));
    open.disabled = m.launching || !(e && e.available);
    open.textContent = m.launching ? tr('正在打开终端...', 'Opening Terminal...') : tr('打开本地终端登录', 'Open Terminal to Sign In');
    const cmd = e ? trim(e.login_cmd) || trim(e.command) : '';
    setTextOf('engine-login-cmd-code', cmd);
    setShown(qs('engine-login-cmd-wrap'), !!cmd);
    let steps = list(e && e.login_steps).map(text);
    if (!steps.length) {
      steps = [
        tf('点击上方「打开本地终端登录」（或手动在终端运行 {cmd}）', 'Click "Open Terminal to Sign In" above (or run: {cmd})', { cmd: cmd || tr('对应登录命令', 'the login command') }),
        tr('按终端及浏览器提示完成账号授权或密钥配置', 'Complete authentication or API key setup in terminal/browser'),
        tr('回到 TraceLoom 点击「已完成登录，立即重试」', 'Return to TraceLoom and click "Signed In — Retry"')
      ];
    }
    qs('engine-login-steps-list').innerHTML = steps.map((s) => '<li>' + escapeHtml(s) + '</li>').join('');
    const others = A.engines.filter((x) => x.available && (!e || x.id !== e.id));
    qs('engine-login-switch-list').innerHTML = switchButtonsHtml(others, m.pendingAction, 'login');
    setShown(qs('engine-login-switch-wrap'), others.length > 0);
    setShown(qs('engine-login-retry-btn'), !!m.pendingAction);
  }

  // The engine a pending report will use: the report kind's select when it names an engine (the
  // follow-default option stays as it is). The relay wizard takes its analysis engine, and saves
  // it, when the relay pages resume their action (`resumeRelayAnalyzePreview`).
  function adoptEngineForAction(id, action) {
    const kind = action && action.action;
    if (kind === 'report') {
      const select = qs(action.reportKind === 'weekly' ? 'asst-weekly-engine' : 'asst-daily-engine');
      if (select && trim(select.value)) select.value = id;
    }
  }

  function switchEngineFromDialog(id, dialog) {
    const e = findEngine(id);
    if (!e || !e.available) return;
    const action = dialog === 'login' ? A.loginModal.pendingAction : A.installModal.pendingAction;
    A.selectedEngine = e.id;
    adoptEngineForAction(e.id, action);
    renderAssistantEngineSelectors();
    persistAssistantPreferences();
    if (dialog === 'login') {
      A.loginModal.pendingAction = null;
      closeEngineLoginModal();
    } else {
      A.installModal.pendingAction = null;
      closeEngineInstallModal();
    }
    showToast(tf('已切换本地引擎为 {name}', 'Switched local tool to {name}', { name: engineName(e) }), 'success');
    resumePendingActionAfterEngineReady(action);
  }

  async function recheckEngines() {
    const m = A.installModal;
    if (m.checking) return;
    m.checking = true;
    m.recheckNotice = '';
    renderEngineInstallModal();
    await loadAssistantStatus(false);
    m.checking = false;
    if (!m.open) return;
    const shownId = m.activeEngineId;
    const e = findEngine(shownId);
    if (e && e.available) {
      const action = m.pendingAction;
      A.selectedEngine = e.id;
      adoptEngineForAction(e.id, action);
      renderAssistantEngineSelectors();
      m.pendingAction = null;
      closeEngineInstallModal();
      showToast(tf('已检测到 {name}，正在继续...', 'Detected {name}; continuing...', { name: engineName(e) }), 'success');
      resumePendingActionAfterEngineReady(action);
      return;
    }
    const ready = A.engines.find((x) => x.available);
    const shown = installShownEngine();
    if (!m.pendingAction && ready) {
      m.recheckNotice = tf('已检测到可用引擎 {ready}，当前选择的 {cur} 仍未检测到。', 'Available engine {ready} detected, but {cur} is still not found.',
        { ready: engineName(ready), cur: engineName(shown) });
    } else {
      m.recheckNotice = tf('仍未检测到 {cmd}。请确认已完成安装并登录，若刚修改过系统 PATH 请重启 TraceLoom 后再试。',
        '{cmd} still not found. Verify installation & sign-in; restart TraceLoom if you just updated PATH.',
        { cmd: trim(shown && shown.command) || tr('对应 CLI', 'CLI') });
    }
    renderEngineInstallModal();
  }

  function resumePendingActionAfterEngineReady(action) {
    if (!isPlainObject(action)) return;
    if (action.action === 'chat') {
      sendAssistantMessage(trim(action.overridePrompt) || trim(action.prompt));
    } else if (action.action === 'report') {
      triggerReportGenerate(action.reportKind === 'weekly' ? 'weekly' : 'daily');
    } else if (action.action === 'relay_analyze_preview') {
      handOff('resumeRelayAnalyzePreview', A.selectedEngine);
    }
  }

  async function launchEngineTerminalLogin(engineId, fromDialog) {
    const m = A.loginModal;
    const id = trim(engineId) || (m.open ? trim(m.engineId) : '') || trim(A.selectedEngine);
    if (!id) {
      showToast(tr('请先选择本地 AI 引擎', 'Please select a local AI tool first'), 'error');
      return;
    }
    if (fromDialog) {
      m.launching = true;
      m.terminalHint = '';
      renderEngineLoginModal();
    }
    try {
      const reply = await apiFetch('/api/local/assistant/engine/login', { method: 'POST', body: { engine: id } });
      showToast(trim(reply.message) || tr('已打开本地终端引导登录', 'Opened local terminal for sign-in'), 'success');
      if (fromDialog || A.loginModal.open) {
        A.loginModal.terminalHint = tf('已在 {term} 中启动「{cmd}」。请在弹出的终端窗口完成登录，再点击下方「已完成登录，立即重试」。',
          'Launched "{cmd}" in {term}. Complete sign-in there, then click "Signed In — Retry" below.',
          { term: trim(reply.terminal) || tr('本地终端', 'Terminal'), cmd: trim(reply.login_cmd) || id });
      }
    } catch (err) {
      const data = errData(err);
      if (data.code === 'engine_not_installed') {
        const action = A.loginModal.pendingAction;
        if (A.loginModal.open) {
          A.loginModal.open = false;
          hideOverlay('engine-login-modal-backdrop');
        }
        A.loginModal.launching = false;
        openEngineInstallModal(isPlainObject(data.engine) ? data.engine : id, action);
        return;
      }
      showToast(errorText(err) || tr('打开终端失败', 'Failed to open terminal'), 'error');
      if (fromDialog || A.loginModal.open) {
        A.loginModal.terminalHint = tf('自动打开终端失败：{msg}。请点击下方「复制登录命令」在您的终端中手动运行。',
          'Failed to launch terminal: {msg}. Copy the login command below and run it manually.', { msg: errorText(err) || tr('未知错误', 'Unknown error') });
      }
    }
    if (fromDialog || A.loginModal.open) {
      A.loginModal.launching = false;
      renderEngineLoginModal();
    }
  }

  // --- reports ---------------------------------------------------------------------------------

  function renderAssistantScheduleForm() {
    if (!qs('asst-daily-enabled')) return;
    const cfg = A.config || {};
    const d = isPlainObject(cfg.daily_report) ? cfg.daily_report : {};
    const w = isPlainObject(cfg.weekly_report) ? cfg.weekly_report : {};
    qs('asst-daily-enabled').checked = d.enabled === true;
    qs('asst-weekly-enabled').checked = w.enabled === true;
    qs('asst-daily-time').value = trim(d.time) || '18:00';
    qs('asst-weekly-time').value = trim(w.time) || '17:30';
    qs('asst-daily-workdays').checked = d.workdays_only !== false;
    const wd = Number.isInteger(w.weekday) && w.weekday >= 0 && w.weekday <= 6 ? w.weekday : 5;
    qs('asst-weekly-weekday').value = String(wd);
    qs('asst-daily-prompt').value = text(d.prompt);
    qs('asst-weekly-prompt').value = text(w.prompt);
    qs('asst-daily-prompt').setAttribute('placeholder', A.defaultDailyPrompt);
    qs('asst-weekly-prompt').setAttribute('placeholder', A.defaultWeeklyPrompt);
    const statusLine = (s) => (trim(s.last_run_period)
      ? tf('上次：{period} ({status})', 'Last: {period} ({status})', { period: text(s.last_run_period), status: trim(s.last_status) || '-' })
      : tr('尚未定时生成', 'Not yet run'));
    setTextOf('asst-daily-status', statusLine(d));
    setTextOf('asst-weekly-status', statusLine(w));
    ['asst-daily-engine', 'asst-weekly-engine'].forEach((id) => { const s = qs(id); if (s) s.removeAttribute('data-drawn'); });
    renderAssistantEngineSelectors();
  }

  async function saveAssistantSchedule(toastText) {
    if (!qs('asst-daily-enabled')) return false;
    const cfg = Object.assign({}, A.config || {});
    cfg.default_engine = trim(A.selectedEngine) || text(cfg.default_engine);
    cfg.default_permission = trim(A.permissionMode) || trim(cfg.default_permission) || 'read-only';
    const weekday = parseInt(qs('asst-weekly-weekday').value, 10);
    cfg.daily_report = {
      enabled: qs('asst-daily-enabled').checked,
      time: trim(qs('asst-daily-time').value) || '18:00',
      workdays_only: qs('asst-daily-workdays').checked,
      engine: trim(qs('asst-daily-engine').value),
      prompt: qs('asst-daily-prompt').value
    };
    cfg.weekly_report = {
      enabled: qs('asst-weekly-enabled').checked,
      weekday: Number.isInteger(weekday) ? weekday : 5,
      time: trim(qs('asst-weekly-time').value) || '17:30',
      engine: trim(qs('asst-weekly-engine').value),
      prompt: qs('asst-weekly-prompt').value
    };
    const ok = await saveAssistantConfigPatch(cfg, toastText);
    renderAssistantScheduleForm();
    return ok;
  }

  async function triggerReportGenerate(kind) {
    const k = kind === 'weekly' ? 'weekly' : 'daily';
    ensureAssistantMarkup();
    if (!A.engines.length) await loadAssistantStatus(false);
    const select = qs(k === 'weekly' ? 'asst-weekly-engine' : 'asst-daily-engine');
    const engineId = (select && trim(select.value)) || trim(A.selectedEngine);
    const promptEl = qs(k === 'weekly' ? 'asst-weekly-prompt' : 'asst-daily-prompt');
    const prompt = promptEl ? promptEl.value : '';
    const known = findEngine(engineId);
    if ((known && !known.available) || !A.engines.some((e) => e.available)) {
      openEngineInstallModal(known || engineId, { action: 'report', reportKind: k });
      return;
    }
    try {
      const reply = await apiFetch('/api/local/assistant/reports/generate', { method: 'POST', body: { kind: k, engine: engineId, prompt } });
      showToast(k === 'weekly' ? tr('已开始生成周报...', 'Generating weekly report...') : tr('已开始生成日报...', 'Generating daily report...'), 'info');
      await loadAssistantReports(reply && reply.report ? text(reply.report.id) : '');
    } catch (err) {
      const data = errData(err);
      if (data.code === 'engine_not_installed') {
        const rec = isPlainObject(data.engine) ? data.engine : null;
        openEngineInstallModal(rec || engineId, { action: 'report', reportKind: k, engineInfo: rec });
        return;
      }
      showToast(errorText(err) || tr('触发生成失败', 'Failed to start generation'), 'error');
    }
  }

  async function loadAssistantReports(selectId) {
    ensureAssistantMarkup();
    let reply;
    try {
      reply = await apiFetch('/api/local/assistant/reports?kind=' + encodeURIComponent(A.reportFilter) + '&limit=50');
    } catch (err) {
      return;
    }
    A.reports = list(reply.reports).filter((r) => isPlainObject(r));
    const want = trim(selectId);
    if (want) {
      const hit = A.reports.find((r) => r.id === want);
      if (hit) A.activeReport = hit;
    } else if (A.activeReport) {
      const fresh = A.reports.find((r) => r.id === A.activeReport.id);
      if (fresh) A.activeReport = fresh;
    } else if (A.reports.length) {
      A.activeReport = A.reports[0];
    }
    renderAssistantReportsList();
    renderAssistantReportPreview();
  }

  function reportStatusText(status) {
    if (status === 'running') return tr('生成中...', 'Generating...');
    if (status === 'error') return tr('失败', 'Failed');
    return tr('已完成', 'Done');
  }

  function renderAssistantReportsList() {
    const box = qs('asst-reports-list');
    if (!box) return;
    if (!A.reports.length) {
      box.innerHTML = '<div class="asst-list-empty muted small">' + escapeHtml(tr('暂无历史报告。', 'No reports generated yet.')) + '</div>';
      return;
    }
    const activeId = A.activeReport ? A.activeReport.id : '';
    box.innerHTML = A.reports.map((r) => {
      let trigger = '';
      if (r.triggered_by === 'catchup') trigger = ' · ' + tr('补跑', 'Catch-up');
      else if (r.triggered_by === 'schedule') trigger = ' · ' + tr('定时', 'Scheduled');
      const meta = (trim(r.engine) || '-') + ' · ' + reportStatusText(r.status) + trigger;
      return '<div class="asst-report-item' + (r.id === activeId ? ' is-active' : '') + '" data-report-open="' + escapeHtml(r.id) +
        '" data-report-status="' + escapeHtml(text(r.status)) + '" role="button" tabindex="0">' +
        '<div class="asst-chat-item-title">' + escapeHtml(trim(r.title) || text(r.period_key)) + '</div>' +
        '<div class="asst-chat-item-meta muted small"><span>' + escapeHtml(meta) + '</span><span>' + escapeHtml(text(r.created_at).slice(0, 10)) + '</span></div></div>';
    }).join('');
  }

  function renderAssistantReportPreview() {
    const head = qs('asst-report-preview-head');
    const body = qs('asst-report-preview-body');
    if (!head || !body) return;
    body.removeAttribute('data-i18n');
    const r = A.activeReport;
    if (!r) {
      setShown(head, false);
      body.innerHTML = '<div class="asst-list-empty muted">' + escapeHtml(tr('选择左侧一条报告预览详情，或点击上方「立即生成日报 / 周报」。',
        'Select a report on the left to preview, or click Generate Daily / Weekly Report above.')) + '</div>';
      return;
    }
    setShown(head, true);
    setTextOf('asst-report-preview-title', trim(r.title) || text(r.period_key));
    let meta = (trim(r.scope_label) ? translateScopeLabel(r.scope_label) : '') + ' · ' + text(r.engine);
    if (Number(r.duration_ms) > 0) meta += ' · ' + tf('耗时 {sec}s', '{sec}s', { sec: (Number(r.duration_ms) / 1000).toFixed(1) });
    setTextOf('asst-report-preview-meta', meta);
    if (r.status === 'running') {
      body.innerHTML = '<div class="asst-msg-wait muted">' + escapeHtml(tr('正在通过本地 CLI 与 TraceLoom MCP 生成报告，请稍候...', 'Generating report via local CLI & TraceLoom MCP...')) + '</div>';
    } else if (r.status === 'error') {
      let html = '<div class="asst-msg-error">' + escapeHtml(tf('生成失败：{msg}', 'Generation failed: {msg}', { msg: trim(r.error) || tr('未知错误', 'Unknown error') })) + '</div>';
      if (r.auth_required === true || looksLikeEngineAuthError(r.error)) {
        const e = findEngine(r.engine);
        const name = trim(r.engine) ? engineName(e) || trim(r.engine) : tr('AI CLI', 'AI CLI');
        html += '<div class="asst-signin-card"><div class="asst-signin-title">' + escapeHtml(tf('需要完成本地 {name} 登录授权', 'Sign in to local {name}', { name })) + '</div>' +
          '<div class="muted small">' + escapeHtml(tr('检测到本地工具未登录或凭证过期，可一键打开终端完成授权后重新生成。', 'Local CLI is not signed in or token expired. Open terminal to sign in, then retry.')) + '</div>' +
          '<div class="asst-signin-actions"><button type="button" class="btn btn-primary btn-xs" data-rep-login-term="1">' + escapeHtml(tr('打开终端登录', 'Open Terminal Login')) + '</button>' +
          '<button type="button" class="btn btn-secondary btn-xs" data-rep-login-guide="1">' + escapeHtml(tr('查看登录指引', 'View Login Guide')) + '</button>' +
          '<button type="button" class="btn btn-secondary btn-xs" data-rep-retry="1">' + escapeHtml(tr('已登录，重新生成', 'Signed In — Retry')) + '</button></div></div>';
      }
      body.innerHTML = html;
    } else {
      body.innerHTML = renderMarkdown(r.content);
    }
  }

  function exportActiveReport() {
    const r = A.activeReport;
    if (!r) return;
    const url = '/api/local/assistant/reports/export?id=' + encodeURIComponent(text(r.id)) +
      (state.token ? '&token=' + encodeURIComponent(state.token) : '');
    window.open(url, '_blank');
  }

  function confirmDeleteReport() {
    const r = A.activeReport;
    if (!r) return;
    const id = text(r.id);
    openConfirmModal({
      title: tr('确认删除历史报告', 'Delete Report'),
      desc: tf('确定要删除「{title}」吗？', 'Delete "{title}"?', { title: trim(r.title) || trim(r.period_key) || tr('该报告', 'this report') }),
      warning: tr('删除后本地保存的 Markdown 报告文件将被移除。', 'The locally saved Markdown report file will be removed.'),
      confirmText: tr('确认删除', 'Delete'),
      onConfirm: async () => {
        await apiFetch('/api/local/assistant/reports?id=' + encodeURIComponent(id), { method: 'DELETE' });
        A.activeReport = null;
        showToast(tr('报告已删除', 'Report deleted'), 'success');
        await loadAssistantReports();
      }
    });
  }

  function reportsSubTabShown() {
    return isAssistantTabShown() && A.subTab === 'reports';
  }

  function handleReportProgress(d) {
    if (reportsSubTabShown()) loadAssistantReports();
    if (trim(d.title)) showToast(tf('正在生成：{title}', 'Generating: {title}', { title: text(d.title) }), 'info');
  }

  function handleReportDone(d) {
    if (d.status === 'done') {
      showToast(tf('报告已生成：{title}', 'Report generated: {title}', { title: text(d.title) }), 'success');
      if (!reportsSubTabShown()) {
        A.unreadReports = (Number(A.unreadReports) || 0) + 1;
        updateAssistantNavBadge();
      }
    } else {
      showToast(tf('报告生成失败：{err}', 'Report generation failed: {err}', { err: text(d.error) || text(d.title) }), 'error');
    }
    if (A.initialized) {
      loadAssistantStatus(false);
      loadAssistantReports(text(d.report_id));
    }
    if (d.status === 'error' && d.triggered_by === 'manual' && (d.auth_required === true || looksLikeEngineAuthError(d.error))) {
      openEngineLoginModal(trim(d.engine) || A.selectedEngine, {
        errorDetail: text(d.error) || text(isPlainObject(d.auth_hint) ? d.auth_hint.reason : ''),
        pendingAction: { action: 'report', reportKind: d.kind === 'weekly' ? 'weekly' : 'daily' }
      });
    }
  }

  function handleAssistantEvent(name, data) {
    const d = isPlainObject(data) ? data : {};
    switch (name) {
      case 'assistant_chat_delta': return handleChatDelta(d);
      case 'assistant_chat_done': return handleChatDone(d);
      case 'assistant_report_progress': return handleReportProgress(d);
      case 'assistant_report_done': return handleReportDone(d);
      default: return undefined;
    }
  }

  // --- language change -------------------------------------------------------------------------

  function renderAssistantTab() {
    if (!qs('tab-assistant') || qs('tab-assistant').getAttribute('data-built') !== '1') return;
    renderAssistantHeader();
    renderAssistantEngineSelectors();
    renderAssistantTemplates();
    renderAssistantScheduleForm();
    renderAssistantChatList();
    renderAssistantChatMessages();
    renderAssistantReportsList();
    renderAssistantReportPreview();
    if (A.installModal.open) renderEngineInstallModal();
    if (A.loginModal.open) renderEngineLoginModal();
    if (A.initialized) {
      loadAssistantStatus(false);
      // The server words the scope label and the default prompts in the language it holds,
      // which the language save changes a moment after this redraw: read them once more.
      setTimeout(() => loadAssistantStatus(false), 700);
    }
  }

  // --- registration ----------------------------------------------------------------------------

  Object.assign(views, {
    loadAssistantTab,
    renderAssistantTab,
    handleAssistantEvent,
    switchAssistantSubTab,
    switchAssistantSubtab: switchAssistantSubTab,
    openAssistantChat,
    loadAssistantReports,
    loadAssistantStatus,
    pickPreferredAssistantEngine,
    getSelectedAssistantEngine,
    renderAssistantEngineSelectors,
    renderMarkdown,
    sendAssistantMessage,
    saveAssistantConfigPatch,
    persistAssistantPreferences,
    updateAssistantNavBadge,
    translateScopeLabel,
    looksLikeEngineAuthError,
    openEngineInstallModal,
    closeEngineInstallModal,
    renderEngineInstallModal,
    openEngineLoginModal,
    closeEngineLoginModal,
    renderEngineLoginModal,
    launchEngineTerminalLogin,
    resumePendingActionAfterEngineReady,
    triggerReportGenerate,
    renderAssistantScheduleForm,
    saveAssistantSchedule,
    renderAssistantReportsList,
    renderAssistantReportPreview,
    'closeOverlay:template-save-modal-backdrop': closeTemplateSaveModal,
    'closeOverlay:engine-install-modal-backdrop': closeEngineInstallModal,
    'closeOverlay:engine-login-modal-backdrop': closeEngineLoginModal
  });
  chainView('bindControlCenterControls', () => {
    ensureAssistantMarkup();
    ensureDialogsMarkup();
  });
})();
