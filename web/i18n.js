// The language layer of the Control Center page: the user's preference ("auto", "zh-CN" or
// "en"), the language in effect, the dictionary of fixed texts, the translation of the page's
// markup and the adoption of the server's language from its replies. Loaded before app.js; it
// publishes one window property, TraceLoomI18n.
(function () {
  'use strict';

  var STORAGE_KEY = 'tl_desktop_lang';
  var RESOLVED_STORAGE_KEY = 'tl_desktop_resolved_lang';
  var TOKEN_STORAGE_KEY = 'km_local_token';
  // A status reply that lands this soon after the user picked a language is older news.
  var MANUAL_CHANGE_GUARD_MS = 800;

  var TITLES = {
    control: { zh: 'TraceLoom 桌面端 · 无感同步与智能协作', en: 'TraceLoom Desktop · Auto Sync & Smart Workspace' },
    consent: { zh: 'TraceLoom · 会话同步确认', en: 'TraceLoom · Session Sync Consent' }
  };

  // Fixed texts by key, each [Chinese, English]. Every view's family is added with the view.
  var STATIC_DICT = {
    // common
    'common.loading': ['加载中...', 'Loading...'],
    'common.refresh': ['刷新', 'Refresh'],
    'common.close': ['关闭', 'Close'],
    'common.cancel': ['取消', 'Cancel'],
    'common.confirm': ['确认', 'Confirm'],
    'common.save': ['保存', 'Save'],
    'common.default': ['默认', 'Default'],
    'common.delete': ['删除', 'Delete'],
    'common.expandAll': ['全部展开', 'Expand all'],
    'common.collapseAll': ['全部收起', 'Collapse all'],
    'common.clear': ['清空', 'Clear'],
    'common.to': ['至', 'to'],
    'common.unknown': ['未知', 'Unknown'],

    // consent view
    'consent.aria': ['会话同步确认', 'Session sync consent'],
    'consent.heading': ['是否加入云端协作？', 'Join Cloud Sync?'],
    'consent.sub': ['选择是否将此项目会话归档到 TraceLoom，便于后续只读分享与团队接力',
      'Choose whether to archive this project session to TraceLoom for sharing and team relay'],
    'consent.moreInitial': ['队列中还有 0 个', '+0 in queue'],
    'consent.labelSession': ['当前会话', 'Session'],
    'consent.initialEventBadge': ['第 1 条提示词', 'Prompt #1'],
    'consent.labelProject': ['项目目录', 'Project'],
    'consent.allowProject': ['允许此项目后续会话自动同步', 'Auto-sync future sessions in this project'],
    'consent.btnAllow': ['同步会话', 'Sync'],
    'consent.btnSkip': ['本次跳过', 'Skip'],
    'consent.btnDenyProject': ['忽略项目', 'Ignore'],
    'consent.btnDenySession': ['忽略会话', 'Ignore'],
    'consent.btnLater': ['稍后', 'Later'],
    'consent.empty': ['当前没有待确认的会话。', 'No pending sessions to confirm.'],
    'consent.openMain': ['打开控制中心', 'Open Control Center'],

    // update card of the settings tab
    'nav.updateNew': ['新', 'New'],
    'settings.version.title': ['版本号', 'Version'],
    'settings.version.unchecked': ['未检查', 'Not checked'],
    'settings.version.checkHint': ['点击「检查更新」获取服务端最新发布版本', 'Click "Check Updates" to check the latest server release'],
    'settings.version.platformLabel': ['平台：', 'Platform: '],
    'settings.version.checkBtn': ['检查更新', 'Check Updates'],
    'settings.version.applyBtn': ['立即更新并重启', 'Update & Restart'],
    'settings.version.downloadBtn': ['浏览器下载', 'Download in Browser'],
    'settings.version.releaseNotes': ['更新日志 ↗', 'Changelog ↗'],
    'settings.version.preparing': ['准备中...', 'Preparing...'],

    // navigation
    'nav.aria': ['主导航', 'Main navigation'],
    'nav.relay': ['接力', 'Relay'],
    'nav.relay.title': ['接力 (⌘1)', 'Relay (⌘1)'],
    'nav.sessions': ['会话', 'Sessions'],
    'nav.sessions.title': ['会话 (⌘2)', 'Sessions (⌘2)'],
    'nav.overview': ['概览', 'Overview'],
    'nav.overview.title': ['概览 (⌘3)', 'Overview (⌘3)'],
    'nav.queueBadgeTitle': ['待上传队列', 'Upload queue'],
    'nav.assistant': ['AI 助手', 'Assistant'],
    'nav.assistant.title': ['AI 助手 (⌘4)', 'Assistant (⌘4)'],
    'nav.account.aria': ['账号状态', 'Account status'],
    'nav.account.login': ['登录', 'Sign in'],
    'nav.account.loginTitle': ['登录 TraceLoom 账号', 'Sign in to your TraceLoom account'],
    'nav.settings': ['设置', 'Settings'],
    'nav.settings.title': ['设置 (⌘5)', 'Settings (⌘5)'],

    // event stream
    'sse.disconnected': ['与本地后台实时连接已断开，正在尝试自动重连...',
      'Real-time connection to local daemon lost. Reconnecting...'],
    'sse.reconnect': ['立即重连', 'Reconnect'],

    // drawer and confirmation modal
    'drawer.kickerDefault': ['会话详情', 'Session Detail'],
    'drawer.closeAria': ['关闭抽屉', 'Close drawer'],
    'confirmModal.title': ['确认操作', 'Confirm Action'],

    // overview tab
    'overview.pausedInitial': ['同步已暂停', 'Sync paused'],
    'overview.resume': ['立即恢复', 'Resume'],
    'overview.setupBadge': ['快捷登录', 'Quick Sign-In'],
    'overview.setupTitle': ['尚未完成团队账号登录', 'Team account not signed in'],
    'overview.setupDesc': ['登录后将自动扫描连接本机已安装的 AI 工具，并默认开启本地脱敏自动同步。',
      'Sign in to auto-detect local AI coding tools and enable redacted auto-sync.'],
    'overview.setupBtn': ['立即登录授权', 'Sign In Now'],
    'overview.pendingTitle': ['待确认会话', 'Pending Sessions'],
    'overview.pendingSub': ['来自尚未加入项目规则目录的实时编码会话，确认后才会加入上传队列',
      'Live sessions from folders without a saved rule. Confirmed sessions enter the upload queue.'],
    'overview.analyticsTitle': ['AI 消耗与占比看板', 'AI Usage & Breakdown'],
    'overview.scopeMine': ['我的消耗', 'My Usage'],
    'overview.scopeTeam': ['团队全局', 'Team'],
    'overview.presetToday': ['今天', 'Today'],
    'overview.preset7': ['近7天', '7 Days'],
    'overview.preset30': ['近30天', '30 Days'],
    'overview.offline': ['登录后即可查看云端 Token 消耗趋势、AI 工具占比与模型费用分布。',
      'Sign in to view cloud token usage trends, tool share, and model cost distribution.'],
    'overview.loginBtn': ['浏览器登录', 'Sign In with Browser'],
    'overview.kpiTokens': ['总 Token 消耗', 'Total Tokens'],
    'overview.kpiCost': ['预估费用 (USD)', 'Estimated Cost (USD)'],
    'overview.kpiProjects': ['活跃项目与会话', 'Active Projects & Sessions'],
    'overview.kpiLocal': ['近 7 天本地会话', '7-Day Local Sessions'],
    'overview.costDefault': ['按模型官方单价实时估算', 'Estimated at official model rates'],
    'overview.localScanning': ['正在扫描本地目录...', 'Scanning local directories...'],
    'overview.trendTitle': ['每日消耗趋势', 'Daily Usage Trend'],
    'overview.metricTokens': ['Token 用量', 'Tokens'],
    'overview.metricEvents': ['交互轮次', 'Turns'],
    'overview.metricCost': ['预估费用', 'Est. Cost'],
    'overview.agentTitle': ['AI 工具消耗占比', 'Usage by AI Tool'],
    'overview.modelTitle': ['模型消耗与占比排行', 'Usage by Model'],
    // settings tab: policy, queue, privacy, language, launch at login, notifications, quit
    'settings.policy.title': ['默认同步策略', 'Default Sync Policy'],
    'settings.policy.ask': ['每次询问', 'Ask Every Time'],
    'settings.policy.auto': ['自动同步', 'Auto Sync'],
    'settings.policy.manual': ['仅手动', 'Manual Only'],
    'settings.policy.precheck': ['弹窗询问时默认勾选「允许当前项目自动同步」', 'Pre-check "Auto-sync future sessions" in consent popups'],
    'settings.policy.pause': ['暂停 1 小时', 'Pause 1h'],
    'settings.policy.resume': ['恢复同步', 'Resume Sync'],
    'settings.queue.title': ['本地离线上传队列', 'Local Offline Queue'],
    'settings.queue.desc': ['网络波动或暂停恢复后，待发送事件将按序安全上传至服务端。', 'Queued events are uploaded safely in order once connectivity or sync resumes.'],
    'settings.queue.flush': ['立即上传', 'Upload Now'],
    'settings.queue.clear': ['清空队列', 'Clear Queue'],
    'settings.privacy.foldTitle': ['项目文件夹规则与自定义脱敏', 'Project Folder Rules & Custom Redaction'],
    'settings.privacy.foldDesc': ['白名单 / 询问 / 忽略目录规则、自定义敏感词库与脱敏实时测试', 'Allow / Ask / Ignore folder rules, custom sensitive terms, and live redaction testing'],
    'settings.privacy.rulesTitle': ['项目文件夹规则（白名单 / 询问 / 忽略）', 'Project Folder Rules (Allow / Ask / Ignore)'],
    'settings.privacy.rulesDesc': ['按工作区路径前缀或项目 Key 匹配，精确控制每个仓库是否允许自动同步', 'Match by workspace path prefix or project key to control auto-sync per repository'],
    'settings.privacy.browse': ['浏览...', 'Browse...'],
    'settings.privacy.namePlaceholder': ['显示名称（可选）', 'Display name (optional)'],
    'settings.privacy.addAllow': ['允许自动同步', 'Allow Auto-Sync'],
    'settings.privacy.addAsk': ['每次询问', 'Ask Every Time'],
    'settings.privacy.addDeny': ['一律忽略', 'Always Ignore'],
    'settings.privacy.addRule': ['添加规则', 'Add Rule'],
    'settings.privacy.redactTitle': ['自定义脱敏词库与实时测试', 'Custom Redaction Terms & Live Test'],
    'settings.privacy.redactDesc': ['在内置密钥脱敏之外追加自定义敏感词，每行一个；以 re: 开头的行按正则表达式匹配。',
      'Extends the built-in secret redaction with your own terms, one per line; a line starting with re: is a regular expression.'],
    'settings.privacy.saveTerms': ['保存脱敏词库', 'Save Terms'],
    'settings.privacy.testBtn': ['测试脱敏效果', 'Test Redaction'],
    'settings.privacy.testHint': ['将实时使用左侧词库预览脱敏结果', 'Previews redaction live using the terms on the left'],
    'settings.privacy.ready': ['等待测试...', 'Ready to test...'],
    'settings.lang.label': ['界面语言', 'Display Language'],
    'settings.lang.auto': ['跟随系统自动检测', 'Auto (Follow System)'],
    'settings.autostart.label': ['开机自启动', 'Launch at Login'],
    'settings.autostart.platform': ['当前运行平台：', 'Platform: '],
    'settings.notifications.label': ['系统通知', 'System Notifications'],
    'settings.notifications.desc': ['收到团队接力、AI 助手回答完成或定时日/周报生成时发送系统桌面通知',
      'Show desktop notifications for new team relays, AI Assistant replies, and scheduled reports'],
    'settings.quit.label': ['退出客户端', 'Quit Client'],
    'settings.quit.btn': ['退出客户端', 'Quit Client'],

    // settings tab: agent connections
    'settings.hooks.title': ['AI 工具连接管理', 'AI Tool Connections'],
    'settings.hooks.desc': ['先检测本机 AI 编码工具及其配置位置，再开启连接；支持国际版目录与自定义配置路径，连接在新开的终端或 IDE 会话中生效。',
      'Detect local AI coding tools and their config locations first, then switch connections on. International editions and custom config paths are supported; a connection takes effect in new terminal or IDE sessions.'],
    'settings.hooks.scanBtn': ['全盘扫描检测', 'Scan Machine'],
    'settings.hooks.connectAllBtn': ['一键全部连接', 'Connect All'],

    // account, server and sign-in
    'auth.browserLoginBtn': ['通过浏览器一键授权', 'Sign In via Browser'],
    'settings.account.title': ['账号与服务端连接', 'Account & Server'],
    'settings.conn.checking': ['检查中', 'Checking'],
    'settings.server.label': ['服务地址', 'Server URL'],
    'settings.server.resetTitle': ['恢复默认官方服务地址', 'Reset to default official server URL'],
    'settings.server.aria': ['远端服务地址', 'Remote server URL'],
    'settings.account.org': ['企业 / 组织', 'Organization'],
    'settings.account.identity': ['汇报身份', 'Identity'],
    'settings.account.tools': ['已连接工具', 'Connected Tools'],
    'settings.account.loginPending': ['已在浏览器打开授权页面，请在网页中确认登录...', 'Authorization opened in your browser. Please confirm sign-in on the web page...'],
    'settings.account.openWebConsole': ['打开团队控制台 ↗', 'Open Web Console ↗'],
    'settings.account.logout': ['退出登录', 'Sign Out'],
    'deleteModal.title': ['确认删除云端会话', 'Confirm Cloud Session Deletion'],
    'deleteModal.warning': ['删除后将永久清除服务端该会话的所有事件记录，自动撤销关联的团队分享与只读外链，并标记本地策略避免再次自动重复上报。',
      'Permanently removes all server events for this session, revokes linked team shares & read-only links, and marks the local policy to prevent re-uploading.'],
    'deleteModal.confirm': ['确认永久删除', 'Delete Permanently'],
    'ob.title': ['欢迎使用 TraceLoom', 'Welcome to TraceLoom'],
    'ob.subtitle': ['一步完成团队账号登录 · 自动连接本机 AI 工具并开启本地脱敏自动同步', 'One-step team sign-in · Auto-connect local AI tools with redacted auto-sync'],
    'ob.closeAria': ['关闭登录引导', 'Close onboarding'],
    'ob.serverLabel': ['服务端：', 'Server:'],
    'ob.step1BadgePending': ['待授权', 'Pending'],
    'ob.editBtn': ['修改', 'Edit'],
    'ob.saveAndTestBtn': ['保存并测试', 'Save & Test'],
    'ob.collapseBtn': ['收起', 'Hide'],
    'ob.browserLoginBtn': ['打开浏览器一键授权登录', 'Sign In via Browser'],
    'ob.loginPendingHint': ['浏览器授权页面已打开，请在网页完成登录；授权后将自动跳回并关闭本窗口，若未自动跳转可将网页授权码粘贴下方：',
      'Browser sign-in page opened. Complete authorization there; this window closes automatically, or paste the one-time code below:'],
    'ob.toggleExchangeBtn': ['已有网页授权码？手动输入', 'Have a web authorization code? Enter manually'],
    'ob.exchangePlaceholder': ['粘贴网页授权码，例如 TL-XXXX-XXXX', 'Paste authorization code, e.g. TL-XXXX-XXXX'],
    'ob.exchangeAria': ['网页一次性授权码', 'One-time web authorization code'],
    'ob.exchangeConfirmBtn': ['确认授权', 'Verify Code'],
    'ob.quietNote': ['默认启用本地敏感词脱敏、自动同步与后台托盘驻留，随时可在「设置」调整或忽略单个项目。',
      'Local redaction, auto-sync, and tray mode are enabled by default. Adjust or ignore projects anytime in Settings.']
  };

  var MODE_LABELS_DICT = {
    ask: ['询问模式', 'Ask Mode'],
    auto: ['自动模式', 'Auto Mode'],
    manual: ['仅手动', 'Manual Only']
  };

  var MODE_HINTS_DICT = {
    ask: ['未配置规则的项目将弹出确认卡片，避免隐私会话误上传。',
      'Projects without a rule show a confirmation popup to prevent accidental uploads.'],
    auto: ['除明确设为“忽略”的项目外，捕获的会话将自动脱敏并加入上传队列。',
      'Captured sessions (except ignored projects) are automatically redacted and queued for sync.'],
    manual: ['已关闭实时连接自动/弹窗上报，仅通过“本地历史扫描同步”手动上传。',
      'Real-time auto and prompt sync are off. Sessions upload only when synced manually.']
  };

  var PROJECT_NAME_DICT = {
    '临时会话': ['临时会话', 'Temp Session'],
    '临时会话（未绑定目录）': ['临时会话（未绑定目录）', 'Temp Session (Unbound)'],
    '未命名项目': ['未命名项目', 'Untitled Project'],
    '未分配部门': ['未分配部门', 'Unassigned'],
    '未分组': ['未分配部门', 'Unassigned']
  };

  function storageGet(store, key) {
    try {
      var s = window[store];
      return s ? s.getItem(key) : null;
    } catch (e) {
      return null;
    }
  }

  function storageSet(store, key, value) {
    try {
      var s = window[store];
      if (s) s.setItem(key, value);
    } catch (e) { /* storage refused: keep the choice in memory only */ }
  }

  function queryParam(name) {
    try {
      return new URLSearchParams(window.location.search).get(name);
    } catch (e) {
      return null;
    }
  }

  function normalize(value) {
    var v = String(value == null ? '' : value).trim().toLowerCase().replace(/_/g, '-');
    if (v === '' || v === 'auto' || v === 'system') return '';
    if (v === 'zh' || v.indexOf('zh-') === 0) return 'zh-CN';
    if (v === 'en' || v.indexOf('en-') === 0) return 'en';
    return '';
  }

  function detectBrowser() {
    var nav = window.navigator || {};
    var list = [];
    if (nav.languages && nav.languages.length) list = Array.prototype.slice.call(nav.languages);
    else if (nav.language) list = [nav.language];
    for (var i = 0; i < list.length; i++) {
      var entry = String(list[i] || '').trim().toLowerCase();
      if (!entry) continue;
      if (entry === 'zh' || entry.indexOf('zh-') === 0 || entry.indexOf('zh_') === 0) return 'zh-CN';
      return 'en';
    }
    return 'zh-CN';
  }

  // --- state ---------------------------------------------------------------------------------

  var pref = 'auto';
  var lang = 'zh-CN';
  var mutationSeq = 0;
  var savesInFlight = 0;
  var lastManualChangeAt = 0;
  var listeners = [];
  var notifying = false;

  (function initialState() {
    var fromQuery = normalize(queryParam('lang'));
    if (fromQuery) {
      pref = fromQuery;
      lang = fromQuery;
      storageSet('localStorage', STORAGE_KEY, fromQuery);
      storageSet('localStorage', RESOLVED_STORAGE_KEY, fromQuery);
      return;
    }
    var stored = storageGet('localStorage', STORAGE_KEY);
    if (stored === 'auto') {
      pref = 'auto';
      lang = normalize(storageGet('localStorage', RESOLVED_STORAGE_KEY)) || detectBrowser();
      return;
    }
    var storedLang = normalize(stored);
    if (storedLang) {
      pref = storedLang;
      lang = storedLang;
      return;
    }
    pref = 'auto';
    lang = detectBrowser();
  })();

  function getLang() { return lang; }

  function getPref() {
    var stored = storageGet('localStorage', STORAGE_KEY);
    if (stored === 'auto') return 'auto';
    var n = normalize(stored);
    return n || pref;
  }

  function getLocale() { return lang === 'en' ? 'en-US' : 'zh-CN'; }

  function getMutationSeq() { return mutationSeq; }

  // --- texts ---------------------------------------------------------------------------------

  function interpolate(template, values) {
    var text = String(template == null ? '' : template);
    if (values == null) return text;
    if (Array.isArray(values)) {
      return text.replace(/\{(\d+)\}/g, function (whole, index) {
        var item = values[Number(index)];
        return item == null ? whole : String(item);
      });
    }
    if (typeof values === 'object') {
      // "{n|turn|turns}": the first form when the value is one, the second otherwise (English
      // counts; Chinese templates need none).
      text = text.replace(/\{([A-Za-z0-9_]+)\|([^|{}]*)\|([^|{}]*)\}/g, function (whole, name, one, many) {
        if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
        return Number(String(values[name]).replace(/[,\s]/g, '')) === 1 ? one : many;
      });
      return text.replace(/\{([A-Za-z0-9_]+)\}/g, function (whole, name) {
        if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
        var v = values[name];
        return v == null ? '' : String(v);
      });
    }
    return text;
  }

  function pickPair(pair) {
    if (!pair) return null;
    var first = lang === 'en' ? pair[1] : pair[0];
    var other = lang === 'en' ? pair[0] : pair[1];
    if (first != null && first !== '') return first;
    if (other != null && other !== '') return other;
    return null;
  }

  // The tabs kept in files of their own add their families of [zh, en] pairs here at load.
  function extend(entries) {
    Object.keys(entries || {}).forEach(function (key) { STATIC_DICT[key] = entries[key]; });
  }

  function t(key, values) {
    var pair = Object.prototype.hasOwnProperty.call(STATIC_DICT, key) ? STATIC_DICT[key] : null;
    var text = pickPair(pair);
    if (text == null) return String(key);
    return values === undefined ? text : interpolate(text, values);
  }

  function tr(zh, en) { return lang === 'en' ? en : zh; }

  function tf(zhTemplate, enTemplate, values) {
    return interpolate(lang === 'en' ? enTemplate : zhTemplate, values);
  }

  function translateMode(mode) {
    var pair = Object.prototype.hasOwnProperty.call(MODE_LABELS_DICT, mode) ? MODE_LABELS_DICT[mode] : null;
    return pair ? tr(pair[0], pair[1]) : String(mode == null ? '' : mode);
  }

  function translateModeHint(mode) {
    var pair = Object.prototype.hasOwnProperty.call(MODE_HINTS_DICT, mode) ? MODE_HINTS_DICT[mode] : null;
    return pair ? tr(pair[0], pair[1]) : '';
  }

  function translateDecision(decision) {
    if (decision === 'allow') return tr('允许自动同步', 'Allow Auto-Sync');
    if (decision === 'deny') return tr('一律忽略', 'Always Ignore');
    return tr('每次询问', 'Ask Every Time');
  }

  function translateProjectName(name) {
    var raw = String(name == null ? '' : name);
    var key = raw.trim();
    if (key === '') return '';
    if (Object.prototype.hasOwnProperty.call(PROJECT_NAME_DICT, key)) {
      var pair = PROJECT_NAME_DICT[key];
      return tr(pair[0], pair[1]);
    }
    return raw;
  }

  function isConsentMode() {
    try {
      if (document.body && document.body.classList.contains('mode-consent')) return true;
    } catch (e) { /* no body yet */ }
    return queryParam('view') === 'consent' || queryParam('mode') === 'consent';
  }

  function applyDomI18n(root) {
    var doc = window.document;
    try {
      doc.documentElement.setAttribute('lang', lang);
      var titles = isConsentMode() ? TITLES.consent : TITLES.control;
      doc.title = lang === 'en' ? titles.en : titles.zh;
    } catch (e) { /* no document element */ }
    var scope = root || doc;
    if (!scope || typeof scope.querySelectorAll !== 'function') return;

    function each(attr, apply) {
      var nodes = Array.prototype.slice.call(scope.querySelectorAll('[' + attr + ']'));
      if (scope.getAttribute && scope.hasAttribute && scope.hasAttribute(attr)) nodes.unshift(scope);
      nodes.forEach(function (el) {
        var key = el.getAttribute(attr);
        if (!key || !Object.prototype.hasOwnProperty.call(STATIC_DICT, key)) return;
        apply(el, t(key));
      });
    }
    each('data-i18n', function (el, text) { el.textContent = text; });
    // Only dictionary texts that hold markup of our own are written as HTML.
    each('data-i18n-html', function (el, text) { el.innerHTML = text; });
    each('data-i18n-placeholder', function (el, text) { el.setAttribute('placeholder', text); });
    each('data-i18n-title', function (el, text) { el.setAttribute('title', text); });
    each('data-i18n-aria-label', function (el, text) { el.setAttribute('aria-label', text); });

    var select = doc.getElementById('set-language-select');
    if (select) select.value = getPref();
  }

  // --- changes -------------------------------------------------------------------------------

  function notify() {
    if (notifying) return;
    notifying = true;
    try {
      listeners.slice().forEach(function (fn) {
        try { fn(lang, pref); } catch (e) { /* a broken view must not stop the others */ }
      });
    } finally {
      notifying = false;
    }
  }

  function store() {
    storageSet('localStorage', STORAGE_KEY, pref);
    storageSet('localStorage', RESOLVED_STORAGE_KEY, lang);
  }

  function htmlLang() {
    try { return document.documentElement.getAttribute('lang'); } catch (e) { return lang; }
  }

  function has(obj, key) {
    return obj != null && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key);
  }

  // Adopts the server's language from a reply. options: {ownSave, mutationSeq, force}.
  function syncFromBackend(reply, options) {
    var opts = options || {};
    if (!has(reply, 'language') && !has(reply, 'resolved_language')) return lang;
    if (!opts.ownSave) {
      if (savesInFlight > 0) return lang;
      if (opts.mutationSeq !== undefined && opts.mutationSeq !== null && opts.mutationSeq !== mutationSeq) return lang;
      if (!opts.force && lastManualChangeAt > 0 && Date.now() - lastManualChangeAt < MANUAL_CHANGE_GUARD_MS) return lang;
    }
    var nextPref = pref;
    if (has(reply, 'language')) nextPref = normalize(reply.language) || 'auto';
    var nextLang = normalize(reply.resolved_language);
    if (!nextLang) nextLang = nextPref !== 'auto' ? nextPref : detectBrowser();
    var changed = nextPref !== pref || nextLang !== lang;
    pref = nextPref;
    lang = nextLang;
    store();
    if (changed || htmlLang() !== lang) applyDomI18n();
    if (changed) notify();
    return lang;
  }

  function localToken() {
    var q = String(queryParam('token') || '').trim();
    if (q) return q;
    return String(storageGet('sessionStorage', TOKEN_STORAGE_KEY) || '').trim();
  }

  // Changes the preference; unless options.persistRemote is false, saves it through the local
  // API and returns the outcome (never throws).
  function setLanguage(value, options) {
    var opts = options || {};
    var raw = String(value == null ? '' : value).trim();
    var nextPref = raw === '' || raw.toLowerCase() === 'auto' ? 'auto' : (normalize(raw) || 'auto');
    mutationSeq += 1;
    var mySeq = mutationSeq;
    lastManualChangeAt = Date.now();
    var nextLang = nextPref === 'auto' ? detectBrowser() : nextPref;
    var changed = nextPref !== pref || nextLang !== lang;
    pref = nextPref;
    lang = nextLang;
    store();
    if (changed) {
      applyDomI18n();
      notify();
    }
    var wire = pref === 'auto' ? '' : pref;
    if (opts.persistRemote === false) {
      return Promise.resolve({ ok: true, language: wire, resolved_language: lang });
    }
    var headers = { 'Content-Type': 'application/json' };
    var token = localToken();
    if (token) headers['X-Local-Token'] = token;
    savesInFlight += 1;
    var settled = false;
    function done() {
      if (!settled) { settled = true; savesInFlight -= 1; }
    }
    return fetch('/api/local/language', {
      method: 'POST',
      credentials: 'same-origin',
      headers: headers,
      body: JSON.stringify({ language: pref })
    }).then(function (res) {
      return res.text().then(function (text) {
        var body = {};
        if (text) {
          try { body = JSON.parse(text); } catch (e) { body = { raw: text }; }
        }
        done();
        if (!res.ok) {
          var msg = (body && (body.error || body.message)) || tr('请求失败 (' + res.status + ')', 'Request failed (' + res.status + ')');
          return { ok: false, status: res.status, error: msg, language: wire, resolved_language: lang };
        }
        if (mySeq === mutationSeq && (has(body, 'language') || has(body, 'resolved_language'))) {
          syncFromBackend(body, { ownSave: true });
        }
        return body;
      });
    }).catch(function (err) {
      done();
      return { ok: false, error: err && err.message ? err.message : String(err), language: wire, resolved_language: lang };
    });
  }

  function toggleLang() {
    return setLanguage(lang === 'en' ? 'zh-CN' : 'en');
  }

  function onChange(fn) {
    if (typeof fn !== 'function') return function () {};
    listeners.push(fn);
    return function () {
      var i = listeners.indexOf(fn);
      if (i >= 0) listeners.splice(i, 1);
    };
  }

  var api = {
    getLang: getLang,
    getPref: getPref,
    getLocale: getLocale,
    getMutationSeq: getMutationSeq,
    normalize: normalize,
    normalizeLang: normalize,
    detectBrowser: detectBrowser,
    detectBrowserLang: detectBrowser,
    isConsentMode: isConsentMode,
    t: t,
    tr: tr,
    tf: tf,
    applyDomI18n: applyDomI18n,
    syncFromBackend: syncFromBackend,
    setLanguage: setLanguage,
    setLang: setLanguage,
    toggleLang: toggleLang,
    onChange: onChange,
    onLangChange: onChange,
    translateMode: translateMode,
    translateModeHint: translateModeHint,
    translateDecision: translateDecision,
    translateProjectName: translateProjectName,
    MODE_LABELS_DICT: MODE_LABELS_DICT,
    MODE_HINTS_DICT: MODE_HINTS_DICT,
    STORAGE_KEY: STORAGE_KEY,
    RESOLVED_STORAGE_KEY: RESOLVED_STORAGE_KEY,
    STATIC_DICT: STATIC_DICT,
    extend: extend
  };
  window.TraceLoomI18n = Object.freeze(api);
})();
