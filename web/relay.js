// The relay tab, and the stage vocabulary and artifact functions that the tab, the wizard and the
// drawer share. Loaded after app.js; reaches the shell through window.TraceLoomShell. What the
// wizard and drawer (relay_wizard.js) need is published in `views` under its own name.
(function () {
  'use strict';
  const shell = window.TraceLoomShell;
  if (!shell) return;

  const { I18N, tr, tf, state, views, escapeHtml, text, qs, showToast, apiFetch, errorText } = shell;

  // --- relay stages --------------------------------------------------------------------------

  // Labels of every known stage; the first six are the ones offered for choice.
  const STAGE_DICT = Object.freeze({
    general: Object.freeze(['通用协作', 'General']),
    product: Object.freeze(['产品规划', 'Product']),
    design: Object.freeze(['设计出图', 'Design']),
    dev: Object.freeze(['开发实现', 'Development']),
    qa: Object.freeze(['测试验收', 'QA']),
    ops: Object.freeze(['发布运维', 'Operations']),
    planning: Object.freeze(['需求规划', 'Planning']),
    implementing: Object.freeze(['功能实现', 'Implementing']),
    reviewing: Object.freeze(['代码评审', 'Reviewing'])
  });
  const OFFERED_STAGES = Object.freeze(['general', 'product', 'design', 'dev', 'qa', 'ops']);
  const STAGE_SHORT = Object.freeze({
    general: ['通用', 'General'],
    product: ['产品', 'Product'],
    design: ['设计', 'Design'],
    dev: ['开发', 'Dev'],
    qa: ['测试', 'QA'],
    ops: ['运维', 'Ops']
  });

  // Older servers and colleagues' clients send the Chinese label where a key belongs.
  const ZH_TO_STAGE_KEY = Object.freeze({
    '通用协作': 'general', '产品规划': 'product', '设计出图': 'design', '开发实现': 'dev',
    '测试验收': 'qa', '发布运维': 'ops', '需求规划': 'planning', '功能实现': 'implementing',
    '代码评审': 'reviewing',
    '通用': 'general', '产品': 'product', '设计': 'design', '开发': 'dev', '测试': 'qa', '运维': 'ops',
    '研发': 'dev'
  });

  const STAGE_PROGRESSION = Object.freeze(['product', 'design', 'dev', 'qa', 'ops']);

  // Four lines each: what this round finished, what was done, what the next person does, and
  // what to look at first.
  const STAGE_HANDOFF_TEMPLATES = Object.freeze({
    product: [
      [
        '本轮已完成需求梳理与范围确认，现移交下一环节。',
        '- 已完成：明确业务目标、核心流程与边界场景',
        '- 待接力：请基于附带的需求文档与会话上下文进行设计或技术评审',
        '- 重点关注：异常状态处理与权限边界'
      ],
      [
        'This round settled the requirements and scope; handing over to the next step.',
        '- Done: business goals, core flows and edge cases are defined',
        '- Next: please run the design or technical review from the attached requirements doc and session context',
        '- Watchouts: error states and permission boundaries'
      ]
    ],
    design: [
      [
        '本轮已完成交互流程与视觉规范的设计。',
        '- 已完成：页面布局、各状态样式与导出的设计规范',
        '- 待接力：请依据设计稿与附带的交付物进行开发实现',
        '- 重点关注：空状态、异常状态与关键过渡效果'
      ],
      [
        'This round finished the interaction flows and the visual guidelines.',
        '- Done: layouts, state styles and the exported design documents',
        '- Next: please implement from the design and the attached deliverables',
        '- Watchouts: empty and error states, and the key transitions'
      ]
    ],
    dev: [
      [
        '本轮已完成核心功能开发与本地自测。',
        '- 已完成：主要功能实现，本地自测通过',
        '- 待接力：请进行联调测试、回归验证与边界场景验收',
        '- 重点关注：配置项变更、数据结构变更与已知限制'
      ],
      [
        'This round finished the core implementation and local self-tests.',
        '- Done: main features implemented, local self-tests pass',
        '- Next: please run integration tests, regression and edge-case acceptance',
        '- Watchouts: configuration changes, data-structure changes and known limits'
      ]
    ],
    qa: [
      [
        '本轮已完成功能验证与缺陷分级。',
        '- 已完成：主流程与边界场景回归，整理出问题清单',
        '- 待接力：请修复阻塞性缺陷或准备发布',
        '- 重点关注：高优先级问题的复现步骤与验收标准'
      ],
      [
        'This round finished functional verification and defect triage.',
        '- Done: main-flow and edge-case regression, with an issue list',
        '- Next: please fix the blocking defects or prepare the release',
        '- Watchouts: reproduction steps and acceptance criteria of high-priority issues'
      ]
    ],
    ops: [
      [
        '本轮已完成部署（或运维排查）与验证。',
        '- 已完成：变更记录、环境配置与验证说明',
        '- 待接力：请持续观察线上运行情况或进行后续优化',
        '- 重点关注：回滚方案、关键环境变量与告警阈值'
      ],
      [
        'This round finished the deployment (or operations troubleshooting) and its verification.',
        '- Done: change log, environment configuration and verification notes',
        '- Next: please monitor production or follow up with optimisations',
        '- Watchouts: rollback plan, key environment variables and alert thresholds'
      ]
    ],
    general: [
      [
        '本轮已完成阶段性的排查与工作，现将完整上下文移交给你。',
        '- 已完成：进展与结论已记录在会话与附带的产物中',
        '- 待接力：请基于当前上下文继续推进',
        '- 重点关注：优先查看未决问题与阻塞点'
      ],
      [
        'This round finished a phase of investigation and work; the full context is handed over to you.',
        '- Done: progress and findings are in the session record and the attached artifacts',
        '- Next: please carry on from this context',
        '- Watchouts: look at the open questions and blockers first'
      ]
    ]
  });

  const MAX_ARTIFACT_BYTES = 50 * 1024 * 1024;

  function pickLang(pair) {
    return I18N.getLang() === 'en' ? pair[1] : pair[0];
  }

  function translateStageLabel(stage, label) {
    const trimmedLabel = text(label).trim();
    let key = text(stage).trim().toLowerCase();
    if (!key && trimmedLabel) key = ZH_TO_STAGE_KEY[trimmedLabel] || '';
    if (key && Object.prototype.hasOwnProperty.call(STAGE_DICT, key)) return pickLang(STAGE_DICT[key]);
    if (trimmedLabel) {
      const mapped = ZH_TO_STAGE_KEY[trimmedLabel];
      return mapped ? pickLang(STAGE_DICT[mapped]) : trimmedLabel;
    }
    const given = text(stage);
    return given ? given : tr('协作', 'Collaboration');
  }

  function isKnownStage(stage) {
    return Object.prototype.hasOwnProperty.call(STAGE_DICT, text(stage).trim().toLowerCase());
  }

  function nextRelayStage(stage) {
    const s = text(stage).trim();
    const i = STAGE_PROGRESSION.indexOf(s);
    if (i < 0) return 'dev';
    return STAGE_PROGRESSION[Math.min(i + 1, STAGE_PROGRESSION.length - 1)];
  }

  function getStageHandoffTemplate(stage) {
    const key = text(stage).trim().toLowerCase();
    const entry = STAGE_HANDOFF_TEMPLATES[key] || STAGE_HANDOFF_TEMPLATES.general;
    return pickLang(entry).join('\n');
  }

  function stageShortLabel(stage) {
    const key = text(stage).trim().toLowerCase();
    return STAGE_SHORT[key] ? pickLang(STAGE_SHORT[key]) : translateStageLabel(stage);
  }

  // The <option> markup of the offered stages, for the selects of the tab, wizard and drawer.
  function stageOptionsHtml(selected, withAll) {
    const sel = text(selected);
    let html = withAll ? '<option value=""' + (sel === '' ? ' selected' : '') + '>' + escapeHtml(shell.t('relay.stage.all')) + '</option>' : '';
    OFFERED_STAGES.forEach((key) => {
      html += '<option value="' + key + '"' + (sel === key ? ' selected' : '') + '>' + escapeHtml(shell.t('stage.opt.' + key)) + '</option>';
    });
    return html;
  }

  function translateArtifactSource(candidate) {
    const c = candidate || {};
    const label = text(c.source_label).trim();
    const isSession = text(c.source) === 'session_artifact';
    if (I18N.getLang() !== 'en') {
      if (label) return label;
      return isSession ? '会话产物' : '变更文件';
    }
    if (!label || label === '会话产物') return isSession ? 'Session Artifact' : 'Modified File';
    if (label === '变更文件') return 'Modified File';
    return label;
  }

  // --- sizes, links and uploads --------------------------------------------------------------

  function formatBytes(value) {
    const n = typeof value === 'number' ? value : Number(value);
    if (!Number.isFinite(n) || !(n > 0)) return '0 B';
    if (n >= 1048576) return (n / 1048576).toFixed(2) + ' MB';
    if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
    return Math.round(n) + ' B';
  }

  function artifactDownloadUrl(shareId, artifactId, inline) {
    const q = new URLSearchParams();
    q.set('share_id', text(shareId));
    q.set('artifact_id', text(artifactId));
    if (inline) q.set('inline', '1');
    if (state.token) q.set('token', state.token);
    return '/api/local/remote/shares/artifacts/download?' + q.toString();
  }

  // The bytes of a picked or dropped file go as the raw body; the local route streams them on.
  async function uploadArtifactFile(endpoint, idParam, idValue, file, stage, note, roundNumber) {
    const f = file || {};
    const name = text(f.name) || 'artifact.bin';
    const type = text(f.type) || 'application/octet-stream';
    const q = new URLSearchParams();
    q.set(text(idParam), text(idValue));
    q.set('filename', name);
    q.set('mime_type', type);
    if (text(stage)) q.set('stage', text(stage));
    if (text(note)) q.set('note', text(note));
    if (Number(roundNumber) > 0) q.set('round_number', String(Math.floor(Number(roundNumber))));
    const headers = { 'Content-Type': type };
    if (state.token) headers['X-Local-Token'] = state.token;
    const res = await fetch(endpoint + '?' + q.toString(), { method: 'POST', headers, body: file, credentials: 'same-origin' });
    const raw = await res.text();
    let data = {};
    if (raw) {
      try {
        data = JSON.parse(raw);
      } catch (e) {
        data = { error: raw };
      }
    }
    if (data === null || typeof data !== 'object') data = {};
    if (res.status < 200 || res.status > 299) {
      throw new Error(text(data.error) || tf('上传 {name} 失败 (HTTP {status})', 'Upload failed for {name} (HTTP {status})', { name, status: res.status }));
    }
    return { artifact: data.artifact || data, mcpPrompt: text(data.mcp_prompt) };
  }

  function entryNote(entry, fallback) {
    const own = text(entry && entry.note).trim();
    return own || text(fallback).trim();
  }

  // The default note of the upload options: `defaultNote`, or `note` for short.
  function defaultNoteOf(o) {
    return o.defaultNote !== undefined && o.defaultNote !== null ? o.defaultNote : o.note;
  }

  // Picked files are entries { file, note } (a bare File counts as its own entry).
  async function uploadStagedArtifacts(entries, options) {
    const o = options || {};
    const list = Array.isArray(entries) ? entries.slice() : [];
    const endpoint = o.endpoint || '/api/local/remote/shares/artifacts';
    const idParam = o.idParam || 'share_id';
    const start = Number(o.startIndex) || 0;
    const total = Number(o.total) || start + list.length;
    const result = { uploaded: [], failures: [], mcpPrompt: '' };
    for (let i = 0; i < list.length; i++) {
      const entry = list[i];
      const file = entry && entry.file ? entry.file : entry;
      if (typeof o.onProgress === 'function') {
        try { o.onProgress(start + i + 1, total, entry); } catch (e) { /* progress only */ }
      }
      try {
        const r = await uploadArtifactFile(endpoint, idParam, o.idValue, file, o.stage, entryNote(entry, defaultNoteOf(o)), o.roundNumber);
        result.uploaded.push(r.artifact);
        if (r.mcpPrompt) result.mcpPrompt = r.mcpPrompt;
      } catch (err) {
        result.failures.push({ entry, name: text(file && file.name) || 'artifact.bin', error: errorText(err) });
      }
    }
    return result;
  }

  // Candidates chosen from the local list: entries { candidate, note } of the selection map (or
  // the map itself), or bare candidates. The desktop process reads each file from its path.
  async function uploadLocalArtifactPaths(entries, options) {
    const o = options || {};
    let list = [];
    if (entries instanceof Map) list = Array.from(entries.values());
    else if (Array.isArray(entries)) list = entries.slice();
    else if (entries && typeof entries === 'object') list = Object.values(entries);
    const endpoint = o.endpoint || '/api/local/remote/shares/artifacts/from-path';
    const idParam = o.idParam || 'share_id';
    const start = Number(o.startIndex) || 0;
    const total = Number(o.total) || start + list.length;
    const result = { uploaded: [], failures: [], mcpPrompt: '' };
    for (let i = 0; i < list.length; i++) {
      const entry = list[i] || {};
      const cand = entry.candidate || entry;
      if (typeof o.onProgress === 'function') {
        try { o.onProgress(start + i + 1, total, entry); } catch (e) { /* progress only */ }
      }
      const body = {};
      body[idParam] = text(o.idValue);
      body.path = text(cand.path);
      body.filename = text(cand.name);
      body.stage = text(o.stage);
      body.note = entry.candidate ? entryNote(entry, defaultNoteOf(o)) : text(defaultNoteOf(o)).trim();
      if (Number(o.roundNumber) > 0) body.round_number = Math.floor(Number(o.roundNumber));
      try {
        const r = await apiFetch(endpoint, { method: 'POST', body });
        result.uploaded.push((r && r.artifact) || r);
        if (r && text(r.mcp_prompt)) result.mcpPrompt = text(r.mcp_prompt);
      } catch (err) {
        result.failures.push({ entry, name: text(cand.name) || text(cand.path), error: errorText(err) });
      }
    }
    return result;
  }

  // --- candidate list, picked files and drop zone ---------------------------------------------

  // The selection is a Map from path to { candidate, note }; a plain object keyed by path works too.
  function selGet(sel, key) { return sel instanceof Map ? sel.get(key) : (sel && Object.prototype.hasOwnProperty.call(sel, key) ? sel[key] : undefined); }
  function selHas(sel, key) { return sel instanceof Map ? sel.has(key) : !!(sel && Object.prototype.hasOwnProperty.call(sel, key)); }
  function selSet(sel, key, value) { if (sel instanceof Map) sel.set(key, value); else if (sel) sel[key] = value; }
  function selDelete(sel, key) { if (sel instanceof Map) sel.delete(key); else if (sel) delete sel[key]; }

  function candidateRowHtml(c, index, selection) {
    const path = text(c.path);
    const tooLarge = c.too_large === true;
    const checked = !tooLarge && selHas(selection, path);
    const entry = checked ? selGet(selection, path) : null;
    const rel = text(c.rel_path);
    const isSession = text(c.source) === 'session_artifact';
    let html = '<div class="relay-artifact-row' + (checked ? ' is-checked' : '') + (tooLarge ? ' is-disabled' : '') + '" data-index="' + index + '">';
    html += '<label class="relay-artifact-main"><input type="checkbox" class="relay-artifact-check" data-index="' + index + '"' +
      (checked ? ' checked' : '') + (tooLarge ? ' disabled' : '') + '>';
    if (c.ai_recommended === true) html += '<span class="badge badge-ai">' + escapeHtml(tr('AI 推荐', 'AI Pick')) + '</span>';
    html += '<span class="badge ' + (isSession ? 'badge-source-session' : 'badge-source-file') + '">' + escapeHtml(translateArtifactSource(c)) + '</span>';
    html += '<span class="relay-artifact-name">' + escapeHtml(text(c.name)) + '</span>';
    html += '<span class="relay-artifact-path" title="' + escapeHtml(path) + '">' + escapeHtml(rel || path) + '</span>';
    html += '<span class="relay-artifact-size">' + escapeHtml(formatBytes(c.size)) + '</span>';
    if (tooLarge) html += '<span class="badge badge-danger">' + escapeHtml(tr('超过 50MB', 'Over 50MB')) + '</span>';
    html += '</label>';
    if (checked) {
      const note = entry && text(entry.note) ? text(entry.note) : text(c.ai_note);
      html += '<input type="text" class="input relay-artifact-note" data-index="' + index + '" placeholder="' +
        escapeHtml(tr('产物备注（可选）', 'Artifact note (optional)')) + '" value="' + escapeHtml(note) + '">';
    }
    html += '</div>';
    return html;
  }

  function renderLocalArtifactCandidates(listId, countId, selectAllId, candidates, selection, onChange) {
    const list = qs(listId);
    const items = Array.isArray(candidates) ? candidates : [];
    const changed = () => { if (typeof onChange === 'function') onChange(); };
    const redraw = () => renderLocalArtifactCandidates(listId, countId, selectAllId, candidates, selection, onChange);
    const count = qs(countId);
    if (count) count.textContent = String(items.length);
    const selectable = items.filter((c) => c && c.too_large !== true && text(c.path));
    const allSelected = selectable.length > 0 && selectable.every((c) => selHas(selection, text(c.path)));
    const selectAll = qs(selectAllId);
    if (selectAll) {
      selectAll.disabled = selectable.length === 0;
      selectAll.textContent = allSelected ? tr('取消全选', 'Deselect All') : tr('全选可用', 'Select All');
      selectAll.onclick = () => {
        if (allSelected) {
          selectable.forEach((c) => selDelete(selection, text(c.path)));
        } else {
          selectable.forEach((c) => {
            const p = text(c.path);
            if (!selHas(selection, p)) selSet(selection, p, { candidate: c, note: text(c.ai_note) });
          });
        }
        redraw();
        changed();
      };
    }
    if (!list) return;
    if (items.length === 0) {
      list.innerHTML = '<div class="relay-artifact-empty">' + escapeHtml(tr('未在本机发现该会话的本地产物文件，可在下方手动拖拽或选择文件上传。',
        'No local deliverable files detected. You can drag & drop or browse files below.')) + '</div>';
    } else {
      list.innerHTML = items.map((c, i) => candidateRowHtml(c || {}, i, selection)).join('');
    }
    list.onchange = (e) => {
      const box = e.target;
      if (!box || !box.classList || !box.classList.contains('relay-artifact-check')) return;
      const c = items[Number(box.getAttribute('data-index'))];
      if (!c || c.too_large === true) return;
      const p = text(c.path);
      if (box.checked) {
        const before = selGet(selection, p);
        const note = before && text(before.note) ? text(before.note) : text(c.ai_note);
        selSet(selection, p, { candidate: c, note });
      } else {
        selDelete(selection, p);
      }
      redraw();
      changed();
    };
    list.oninput = (e) => {
      const field = e.target;
      if (!field || !field.classList || !field.classList.contains('relay-artifact-note')) return;
      const c = items[Number(field.getAttribute('data-index'))];
      if (!c) return;
      const entry = selGet(selection, text(c.path));
      if (entry) entry.note = field.value;
    };
  }

  // Picked files are kept by the caller in one array of { file, note }; this list edits it in place.
  function renderStagedArtifactsList(listId, files, onChange) {
    const list = qs(listId);
    if (!list) return;
    const items = Array.isArray(files) ? files : [];
    if (items.length === 0) {
      list.innerHTML = '';
      return;
    }
    list.innerHTML = items.map((entry, i) => {
      const f = (entry && entry.file) || {};
      return '<div class="relay-staged-row" data-index="' + i + '">' +
        '<span class="relay-artifact-name">' + escapeHtml(text(f.name) || 'artifact.bin') + '</span>' +
        '<span class="relay-artifact-size">' + escapeHtml(formatBytes(f.size)) + '</span>' +
        '<input type="text" class="input relay-staged-note" data-index="' + i + '" placeholder="' +
        escapeHtml(tr('产物备注（可选）', 'Artifact note (optional)')) + '" value="' + escapeHtml(text(entry && entry.note)) + '">' +
        '<button type="button" class="btn btn-ghost btn-sm relay-staged-remove" data-index="' + i + '">' + escapeHtml(tr('移除', 'Remove')) + '</button>' +
        '</div>';
    }).join('');
    list.oninput = (e) => {
      const field = e.target;
      if (!field || !field.classList || !field.classList.contains('relay-staged-note')) return;
      const entry = items[Number(field.getAttribute('data-index'))];
      if (entry) entry.note = field.value;
    };
    list.onclick = (e) => {
      const btn = e.target && e.target.closest ? e.target.closest('.relay-staged-remove') : null;
      if (!btn) return;
      const i = Number(btn.getAttribute('data-index'));
      if (i >= 0 && i < items.length) items.splice(i, 1);
      renderStagedArtifactsList(listId, items, onChange);
      if (typeof onChange === 'function') onChange();
    };
  }

  // Adds the accepted files to the caller's list (getFiles() returns that array) and reports the
  // ones over the limit; returns how many were added.
  function addPickedFiles(fileList, getFiles, listId, onChange) {
    const files = Array.from(fileList || []);
    const target = typeof getFiles === 'function' ? getFiles() : null;
    if (!Array.isArray(target)) return 0;
    let added = 0;
    files.forEach((f) => {
      if (!f) return;
      if (Number(f.size) > MAX_ARTIFACT_BYTES) {
        showToast(tf('{name} 超过 50MB 单文件限制，已跳过', '{name} exceeds the 50MB limit and was skipped', { name: text(f.name) }), 'error');
        return;
      }
      target.push({ file: f, note: '' });
      added++;
    });
    if (added > 0) {
      renderStagedArtifactsList(listId, target, onChange);
      if (typeof onChange === 'function') onChange();
    }
    return added;
  }

  function bindArtifactDropzone(zoneId, inputId, listId, getFiles, onChange) {
    const zone = qs(zoneId);
    const input = qs(inputId);
    if (!zone || zone.dataset.relayDropzoneBound === '1') return;
    zone.dataset.relayDropzoneBound = '1';
    const openChooser = () => { if (input) input.click(); };
    zone.addEventListener('click', (e) => {
      if (input && e.target === input) return;
      openChooser();
    });
    zone.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        openChooser();
      }
    });
    zone.addEventListener('dragover', (e) => {
      e.preventDefault();
      zone.classList.add('is-dragover');
    });
    zone.addEventListener('dragenter', (e) => {
      e.preventDefault();
      zone.classList.add('is-dragover');
    });
    ['dragleave', 'dragend'].forEach((name) => zone.addEventListener(name, () => zone.classList.remove('is-dragover')));
    zone.addEventListener('drop', (e) => {
      e.preventDefault();
      zone.classList.remove('is-dragover');
      const dt = e.dataTransfer;
      if (dt && dt.files) addPickedFiles(dt.files, getFiles, listId, onChange);
    });
    if (input) {
      input.addEventListener('click', (e) => e.stopPropagation());
      input.addEventListener('change', () => {
        addPickedFiles(input.files, getFiles, listId, onChange);
        input.value = '';
      });
    }
  }

  I18N.extend({
    'stage.general': ['通用协作', 'General'],
    'stage.product': ['产品规划', 'Product'],
    'stage.design': ['设计出图', 'Design'],
    'stage.dev': ['开发实现', 'Development'],
    'stage.qa': ['测试验收', 'QA'],
    'stage.ops': ['发布运维', 'Operations'],
    'stage.short.general': ['通用', 'General'],
    'stage.short.product': ['产品', 'Product'],
    'stage.short.design': ['设计', 'Design'],
    'stage.short.dev': ['开发', 'Dev'],
    'stage.short.qa': ['测试', 'QA'],
    'stage.short.ops': ['运维', 'Ops'],
    'stage.opt.general': ['通用协作 (general)', 'General (general)'],
    'stage.opt.product': ['产品规划 (product)', 'Product (product)'],
    'stage.opt.design': ['设计出图 (design)', 'Design (design)'],
    'stage.opt.dev': ['开发实现 (dev)', 'Development (dev)'],
    'stage.opt.qa': ['测试验收 (qa)', 'QA (qa)'],
    'stage.opt.ops': ['发布运维 (ops)', 'Operations (ops)'],
    'relay.stage.all': ['全部阶段', 'All Stages']
  });

  Object.assign(views, {
    STAGE_DICT, ZH_TO_STAGE_KEY, STAGE_PROGRESSION, OFFERED_STAGES, STAGE_HANDOFF_TEMPLATES, MAX_ARTIFACT_BYTES,
    translateStageLabel, getStageLabel: translateStageLabel, stageLabel: translateStageLabel,
    isKnownStage, nextRelayStage, getStageHandoffTemplate, stageShortLabel, stageOptionsHtml,
    translateArtifactSource, formatBytes, artifactDownloadUrl,
    uploadArtifactFile, uploadStagedArtifacts, uploadLocalArtifactPaths,
    renderLocalArtifactCandidates, renderStagedArtifactsList, bindArtifactDropzone, addPickedFiles
  });

  // --- the relay tab ---------------------------------------------------------------------------

  const RECEIVED_STATUSES = ['pending', 'acknowledged', 'handed_off', 'ignored'];
  const HIGHLIGHT_MS = 3500;

  // The tab's record lives in the shell's state.relay, whose `loaded` and `loading` the shell
  // reads (loaded is "loaded at least once").
  const rs = state.relay;
  Object.assign(rs, {
    subTab: 'received',
    receivedStatusTab: 'pending',
    stageFilter: '',
    query: '',
    receivedShares: null,
    sentShares: null,
    shareLinks: null,
    highlightShareId: '',
    highlightLinkId: '',
    highlightTimer: null,
    unackCount: 0,
    loading: false,
    loaded: false,
    badgeFetching: false,
    autoArtifactJobs: Object.create(null)
  });

  const signedIn = () => shell.isAccountLoggedIn();

  function receivedStatusOf(share) {
    const s = text(share && share.my_status).trim().toLowerCase();
    return RECEIVED_STATUSES.includes(s) ? s : 'pending';
  }

  function countOf(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }

  function projectLabel(share) {
    const raw = text(share.project_name).trim() || text(share.project_key).trim();
    if (!raw) return tr('未绑定项目', 'Unbound project');
    const translated = typeof I18N.translateProjectName === 'function' ? I18N.translateProjectName(raw) : raw;
    return text(translated) || raw;
  }

  function sessionCountOf(share) {
    const n = countOf(share.session_count);
    if (n > 0) return n;
    if (Array.isArray(share.session_ids) && share.session_ids.length > 0) return share.session_ids.length;
    return 1;
  }

  function agentBadges(share) {
    const list = Array.isArray(share.agent_types) ? share.agent_types : [];
    return list.map((a) => shell.agentBadgeHtml(text(a))).join('');
  }

  function matchesNeedle(needle, fields) {
    if (!needle) return true;
    return fields.map((f) => text(f)).join(' ').toLowerCase().includes(needle);
  }

  function stageBadge(share) {
    return '<span class="badge relay-stage-badge">' + escapeHtml(translateStageLabel(share.stage, share.stage_label)) + '</span>';
  }

  function artifactsBadge(share) {
    const n = countOf(share.chain_artifact_count) > 0 ? countOf(share.chain_artifact_count) : countOf(share.artifact_count);
    return n > 0 ? '<span class="badge badge-muted">' + escapeHtml(tf('产物 {n}', 'Artifacts {n}', { n })) + '</span>' : '';
  }

  function sessionsBadge(share) {
    const n = sessionCountOf(share);
    return n > 1 ? '<span class="badge badge-muted">' + escapeHtml(tf('{n} 会话', '{n} {n|session|sessions}', { n })) + '</span>' : '';
  }

  function actionBtn(action, label, attrs, cls) {
    return '<button type="button" class="btn btn-xs ' + (cls || 'btn-secondary') + '" data-relay-action="' + action + '"' + (attrs || '') + '>' +
      escapeHtml(label) + '</button>';
  }

  function cardTimeHtml(value) {
    return text(value) ? '<span class="relay-card-time">' + escapeHtml(shell.formatTime(value)) + '</span>' : '';
  }

  function idAttr(name, value) {
    return ' ' + name + '="' + escapeHtml(text(value)) + '"';
  }

  // --- markup of the header ---------------------------------------------------------------------

  function ensureRelayShell() {
    const panel = qs('tab-relay');
    if (!panel) return null;
    if (!qs('relay-list')) {
      const statusBtn = (status, countId) =>
        '<button type="button" class="relay-status-btn" role="tab" data-relay-status="' + status + '">' +
        '<span data-i18n="relay.status.' + status + '"></span><span id="' + countId + '" class="relay-count is-hidden">0</span></button>';
      const boxBtn = (box, countId) =>
        '<button type="button" class="relay-box-btn" role="tab" data-relay-tab="' + box + '">' +
        '<span data-i18n="relay.tab.' + box + '"></span><span id="' + countId + '" class="relay-count is-hidden">0</span></button>';
      panel.innerHTML =
        '<div class="relay-head">' +
        '<div class="relay-boxes" role="tablist" data-i18n-aria-label="relay.tabsAria">' +
        boxBtn('received', 'relay-recv-count') + boxBtn('sent', 'relay-sent-count') + boxBtn('links', 'relay-links-count') +
        '</div>' +
        '<div class="relay-tools">' +
        '<input id="relay-search-input" class="relay-search" type="search" autocomplete="off" data-i18n-placeholder="relay.searchPlaceholder" data-i18n-aria-label="relay.searchAria">' +
        '<select id="relay-stage-filter" class="relay-select" data-i18n-aria-label="relay.stageFilterAria"></select>' +
        '<button type="button" id="relay-refresh-btn" class="btn btn-sm btn-secondary" data-i18n="relay.refresh"></button>' +
        '<button type="button" id="relay-new-btn" class="btn btn-sm btn-primary" data-i18n="relay.newBtn"></button>' +
        '</div></div>' +
        '<div id="relay-received-status-tabs" class="relay-status-tabs" role="tablist" data-i18n-aria-label="relay.statusTabsAria">' +
        statusBtn('pending', 'relay-status-pending-count') + statusBtn('acknowledged', 'relay-status-ack-count') +
        statusBtn('handed_off', 'relay-status-handed-count') + statusBtn('ignored', 'relay-status-ignored-count') +
        '</div>' +
        '<div id="relay-offline-banner" class="relay-offline-banner is-hidden"><span data-i18n="relay.offlineBanner"></span>' +
        '<button type="button" id="relay-login-btn" class="btn btn-sm btn-primary" data-i18n="relay.loginBtn"></button></div>' +
        '<div id="relay-list" class="relay-list"></div>';
      bindRelayShell();
    }
    I18N.applyDomI18n(panel);
    const filter = qs('relay-stage-filter');
    if (filter) {
      filter.innerHTML = stageOptionsHtml(rs.stageFilter, true);
      filter.value = rs.stageFilter;
    }
    const search = qs('relay-search-input');
    if (search && search.value !== rs.query && document.activeElement !== search) search.value = rs.query;
    return panel;
  }

  function bindRelayShell() {
    document.querySelectorAll('#tab-relay [data-relay-tab]').forEach((btn) => {
      btn.addEventListener('click', () => switchRelaySubTab(btn.getAttribute('data-relay-tab')));
    });
    document.querySelectorAll('#tab-relay [data-relay-status]').forEach((btn) => {
      btn.addEventListener('click', () => setRelayReceivedStatusFilter(btn.getAttribute('data-relay-status'), true));
    });
    const search = qs('relay-search-input');
    const redraw = shell.debounce(() => renderRelayList(), 180);
    if (search) {
      search.addEventListener('input', () => {
        rs.query = search.value;
        redraw();
      });
    }
    const filter = qs('relay-stage-filter');
    if (filter) {
      filter.addEventListener('change', () => {
        rs.stageFilter = filter.value;
        renderRelayList();
      });
    }
    const on = (id, fn) => { const el = qs(id); if (el) el.addEventListener('click', fn); };
    on('relay-refresh-btn', () => loadRelayTab());
    on('relay-new-btn', openNewRelay);
    on('relay-login-btn', () => views.triggerBrowserLogin ? shell.handOff('triggerBrowserLogin', qs('set-login-pending-banner'))
      : shell.handOff('startBrowserLogin'));
    const list = qs('relay-list');
    if (list) list.addEventListener('click', onRelayListClick);
  }

  function openNewRelay() {
    if (!signedIn()) {
      showToast(tr('请先登录团队账号后再发起接力', 'Please sign in first to start a relay'), 'error');
      return;
    }
    shell.handOff('openShareModal', {});
  }

  // --- badges and the filter bar ----------------------------------------------------------------

  function setCount(id, n) {
    const el = qs(id);
    if (!el) return;
    el.textContent = String(n);
    el.classList.toggle('is-hidden', !(n > 0));
  }

  function updateRelayBadges() {
    setCount('nav-relay-badge', rs.unackCount);
    setCount('relay-recv-count', rs.unackCount);
    setCount('relay-sent-count', Array.isArray(rs.sentShares) ? rs.sentShares.length : 0);
    setCount('relay-links-count', Array.isArray(rs.shareLinks) ? rs.shareLinks.length : 0);
  }

  async function refreshRelayUnreadBadge() {
    if (!signedIn()) {
      rs.unackCount = 0;
      updateRelayBadges();
      return;
    }
    if (rs.badgeFetching) return;
    rs.badgeFetching = true;
    try {
      const r = await apiFetch('/api/local/remote/shares?box=received&unacknowledged_only=true&limit=1');
      rs.unackCount = countOf(r && r.unacknowledged_count);
      updateRelayBadges();
    } catch (e) {
      // the badges stay as they were
    } finally {
      rs.badgeFetching = false;
    }
  }

  function updateRelayStatusTabCounts() {
    const counts = { pending: 0, acknowledged: 0, handed_off: 0, ignored: 0 };
    (rs.receivedShares || []).forEach((s) => { counts[receivedStatusOf(s)]++; });
    setCount('relay-status-pending-count', counts.pending);
    setCount('relay-status-ack-count', counts.acknowledged);
    setCount('relay-status-handed-count', counts.handed_off);
    setCount('relay-status-ignored-count', counts.ignored);
    return counts;
  }

  function syncRelayFilterBarVisibility() {
    const filter = qs('relay-stage-filter');
    if (filter) filter.classList.toggle('is-hidden', rs.subTab === 'links');
    const bar = qs('relay-received-status-tabs');
    if (bar) bar.classList.toggle('is-hidden', rs.subTab !== 'received');
    document.querySelectorAll('#tab-relay [data-relay-status]').forEach((btn) => {
      const on = btn.getAttribute('data-relay-status') === rs.receivedStatusTab;
      btn.classList.toggle('is-active', on);
      btn.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    document.querySelectorAll('#tab-relay [data-relay-tab]').forEach((btn) => {
      const on = btn.getAttribute('data-relay-tab') === rs.subTab;
      btn.classList.toggle('is-active', on);
      btn.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    const banner = qs('relay-offline-banner');
    if (banner) banner.classList.toggle('is-hidden', signedIn());
  }

  // --- loading ------------------------------------------------------------------------------------

  const BOXES = {
    received: {
      key: 'receivedShares',
      path: '/api/local/remote/shares?box=received',
      loading: ['正在加载待接力列表...', 'Loading incoming relays...'],
      failed: ['加载待接力失败：{msg}', 'Failed to load incoming relays: {msg}'],
      pick: (r) => (Array.isArray(r.shares) ? r.shares : [])
    },
    sent: {
      key: 'sentShares',
      path: '/api/local/remote/shares?box=sent',
      loading: ['正在加载我发起的接力...', 'Loading sent relays...'],
      failed: ['加载我发起的接力失败：{msg}', 'Failed to load sent relays: {msg}'],
      pick: (r) => (Array.isArray(r.shares) ? r.shares : [])
    },
    links: {
      key: 'shareLinks',
      path: '/api/local/remote/share-links',
      loading: ['正在加载只读外链...', 'Loading read-only links...'],
      failed: ['加载只读外链失败：{msg}', 'Failed to load read-only links: {msg}'],
      pick: (r) => (Array.isArray(r.links) ? r.links : Array.isArray(r.share_links) ? r.share_links : [])
    }
  };

  // The last load's failure of each box, shown in place of its list (an empty list would claim
  // there is nothing) until a load of that box succeeds.
  const boxErrors = {};

  function boxErrorHtml(box) {
    const def = BOXES[box];
    return '<div class="relay-empty is-error" data-relay-error="' + box + '"><p>' +
      escapeHtml(tf(def.failed[0], def.failed[1], { msg: boxErrors[box] })) + '</p>' +
      '<div class="relay-empty-actions">' + actionBtn('retry-box', tr('重试', 'Retry'), ' data-box="' + box + '"', 'btn-primary') + '</div></div>';
  }

  function setListMessage(message, cls) {
    const list = qs('relay-list');
    if (!list) return;
    list.innerHTML = '<div class="relay-empty ' + (cls || '') + '">' + escapeHtml(message) + '</div>';
  }

  async function loadRelayBox(box, draw) {
    const def = BOXES[box];
    if (draw && rs.subTab === box && !Array.isArray(rs[def.key])) setListMessage(tr(def.loading[0], def.loading[1]), 'is-loading');
    try {
      const r = (await apiFetch(def.path)) || {};
      rs[def.key] = def.pick(r);
      delete boxErrors[box];
      if (box === 'received') rs.unackCount = countOf(r.unacknowledged_count);
      updateRelayBadges();
      if (draw && rs.subTab === box) renderRelayList();
      return true;
    } catch (err) {
      boxErrors[box] = errorText(err) || tr('请求失败', 'Request failed');
      if (draw && rs.subTab === box) renderRelayList();
      return false;
    }
  }

  const loadRelayReceivedShares = (draw) => loadRelayBox('received', draw);
  const loadRelaySentShares = (draw) => loadRelayBox('sent', draw);
  const loadRelayShareLinks = (draw) => loadRelayBox('links', draw);

  async function loadRelayTab() {
    ensureRelayShell();
    syncRelayFilterBarVisibility();
    if (!signedIn()) {
      rs.unackCount = 0;
      updateRelayBadges();
      renderRelayList();
      return;
    }
    rs.loading = true;
    rs.loaded = true;
    try {
      await Promise.all(['received', 'sent', 'links'].map((box) => loadRelayBox(box, rs.subTab === box)));
      renderRelayList();
    } finally {
      rs.loading = false;
    }
  }

  function switchRelaySubTab(box, options) {
    const o = options || {};
    rs.subTab = box === 'sent' || box === 'links' ? box : 'received';
    ensureRelayShell();
    syncRelayFilterBarVisibility();
    if (o.noLoad) return undefined;
    if (!signedIn()) {
      renderRelayList();
      return undefined;
    }
    return loadRelayBox(rs.subTab, true);
  }

  function setRelayReceivedStatusFilter(status, draw) {
    if (!RECEIVED_STATUSES.includes(status)) return;
    rs.receivedStatusTab = status;
    syncRelayFilterBarVisibility();
    if (draw !== false) renderRelayList();
  }

  // --- drawing ------------------------------------------------------------------------------------

  function signedOutHtml() {
    return '<div class="relay-empty relay-signed-out"><p>' +
      escapeHtml(tr('请先登录团队账号，即可查看待接力任务、我发起的接力及只读外链。',
        'Sign in to your team account to view incoming relays, sent relays, and read-only links.')) + '</p>' +
      actionBtn('sign-in', tr('立即登录账号', 'Sign In Now'), '', 'btn-primary') + '</div>';
  }

  function emptyHtml(message, buttons) {
    let html = '<div class="relay-empty"><p>' + escapeHtml(message) + '</p>';
    if (buttons) {
      html += '<div class="relay-empty-actions">' + actionBtn('view-sessions', tr('查看我的会话', 'View My Sessions')) +
        actionBtn('new-relay', buttons === 'links' ? tr('+ 发起接力', '+ New Relay') : tr('+ 发起首次接力', '+ Start First Relay'), '', 'btn-primary') +
        '</div>';
    }
    return html + '</div>';
  }

  const RECEIVED_STATUS_LABELS = {
    pending: ['待接力', 'Pending'],
    acknowledged: ['已接力', 'Accepted'],
    handed_off: ['已移交', 'Handed Off'],
    ignored: ['已忽略', 'Ignored']
  };

  function receivedCardHtml(share) {
    const status = receivedStatusOf(share);
    const id = text(share.id);
    const title = text(share.title) || text(share.session_id) || tr('协作接力', 'Team Relay');
    const note = text(share.handoff_note);
    const from = text(share.shared_by_name).trim() || '-';
    const hasPrompt = text(share.mcp_prompt) !== '';
    const ids = idAttr('data-share-id', id);
    let buttons = '';
    if (status !== 'ignored' && hasPrompt) buttons += actionBtn('copy-prompt', tr('复制提示词', 'Copy Prompt'), ids);
    if (status === 'pending') buttons += actionBtn('accept', tr('确认接力', 'Accept'), ids, 'btn-primary');
    if (status === 'pending' || status === 'acknowledged') {
      buttons += actionBtn('hand-off', tr('继续移交', 'Hand Off'), ids);
      buttons += actionBtn('ignore', tr('忽略', 'Ignore'), ids, 'btn-ghost');
    }
    if (status === 'handed_off') {
      buttons += actionBtn('hand-off', tr('再次移交', 'Hand Off Again'), ids);
      buttons += actionBtn('details', tr('详情', 'Details'), ids, 'btn-ghost');
    }
    if (status === 'ignored') {
      buttons += actionBtn('restore', tr('恢复待接力', 'Restore'), ids);
      buttons += actionBtn('details', tr('详情', 'Details'), ids, 'btn-ghost');
    }
    const label = RECEIVED_STATUS_LABELS[status];
    return '<article class="relay-card' + (status === 'pending' ? ' is-unread' : '') + '" data-relay-card="received"' + ids + ' data-status="' + status + '">' +
      '<div class="relay-card-badges">' + stageBadge(share) +
      '<span class="badge relay-status-badge status-' + status + '">' + escapeHtml(tr(label[0], label[1])) + '</span>' +
      (status === 'pending' ? '<span class="relay-unread-dot" aria-hidden="true"></span>' : '') + '</div>' +
      '<div class="relay-card-title-row"><h3 class="relay-card-title">' + escapeHtml(title) + '</h3>' +
      cardTimeHtml(share.created_at) + '</div>' +
      (note ? '<p class="relay-card-note">' + escapeHtml(note) + '</p>' : '') +
      '<div class="relay-card-meta"><span class="relay-from">' + escapeHtml(tr('来自', 'From')) + ' <strong>' + escapeHtml(from) + '</strong></span>' +
      '<span class="relay-project">' + escapeHtml(projectLabel(share)) + '</span>' +
      agentBadges(share) + artifactsBadge(share) + sessionsBadge(share) + '</div>' +
      '<div class="relay-card-actions">' + buttons + '</div></article>';
  }

  function sentGroupOf(share) {
    if (countOf(share.downstream_count) > 0) return 'handed';
    if (countOf(share.acknowledged_count) > 0 || countOf(share.handed_off_count) > 0) return 'accepted';
    return 'awaiting';
  }

  const SENT_GROUPS = [
    { key: 'handed', header: ['已继续移交', 'Handed Off'], badge: ['已继续移交', 'Handed Off'] },
    { key: 'accepted', header: ['对方已接力', 'Accepted'], badge: ['对方已接力', 'Accepted'] },
    { key: 'awaiting', header: ['待对方接力', 'Awaiting Acceptance'], badge: ['待对方接力', 'Pending'] }
  ];

  function autoJobBadge(id) {
    const job = rs.autoArtifactJobs[id];
    if (!job) return '';
    const label = text(job.label) || tr('Agent 分析产物中...', 'Analyzing artifacts...');
    const tip = text(job.message) || tr('本地 Agent 分析上传产物中', 'Local agent analyzing & uploading artifacts');
    return '<span class="badge relay-job-badge" data-relay-job' + idAttr('title', tip) + '><span class="relay-job-dot" aria-hidden="true"></span>' +
      escapeHtml(label) + '</span>';
  }

  function sentCardHtml(share, group) {
    const id = text(share.id);
    const ids = idAttr('data-share-id', id);
    const title = text(share.title) || text(share.session_id) || tr('团队接力', 'Team Relay');
    const note = text(share.handoff_note);
    const targets = (Array.isArray(share.targets) ? share.targets : []).map((t) => text(t && t.target_name)).filter(Boolean);
    const to = targets.length ? targets.join(', ') : tr('全团队', 'Whole Team');
    let counts = tf('已读 {v} · 已确认 {a}', 'Viewed {v} · Accepted {a}', { v: countOf(share.viewed_count), a: countOf(share.acknowledged_count) });
    if (countOf(share.downstream_count) > 0) counts += tf(' · 下游移交 {d}', ' · Handed Off {d}', { d: countOf(share.downstream_count) });
    let buttons = '';
    if (text(share.mcp_prompt)) buttons += actionBtn('copy-prompt', tr('复制提示词', 'Copy Prompt'), ids);
    buttons += actionBtn('details', tr('详情', 'Details'), ids);
    buttons += actionBtn('revoke-share', tr('撤销', 'Revoke'), ids, 'btn-danger-outline');
    const highlighted = id && id === rs.highlightShareId;
    return '<article class="relay-card' + (highlighted ? ' is-highlight' : '') + '" data-relay-card="sent"' + ids + ' data-group="' + group.key + '">' +
      '<div class="relay-card-badges">' + stageBadge(share) +
      '<span class="badge relay-group-badge group-' + group.key + '">' + escapeHtml(tr(group.badge[0], group.badge[1])) + '</span></div>' +
      '<div class="relay-card-title-row"><h3 class="relay-card-title">' + escapeHtml(title) + '</h3>' +
      cardTimeHtml(share.created_at) + '</div>' +
      (note ? '<p class="relay-card-note">' + escapeHtml(note) + '</p>' : '') +
      '<div class="relay-card-meta"><span class="relay-to">' + escapeHtml(tr('接收方：', 'To: ') + to) + '</span>' +
      '<span class="relay-counts">' + escapeHtml(counts) + '</span>' +
      agentBadges(share) + artifactsBadge(share) + autoJobBadge(id) + sessionsBadge(share) + '</div>' +
      '<div class="relay-card-actions">' + buttons + '</div></article>';
  }

  function linkCardHtml(link) {
    const id = text(link.id);
    const ids = idAttr('data-link-id', id);
    const status = text(link.status);
    const badge = status === 'active' ? tr('有效', 'Active') : (status || tr('已失效', 'Expired'));
    const title = text(link.title) || text(link.session_id) || tr('只读外链', 'Read-Only Link');
    const expires = text(link.expires_at) ? tf('过期：{t}', 'Expires: {t}', { t: shell.formatTime(link.expires_at) }) : tr('永久有效', 'Never expires');
    const url = text(link.share_url);
    const safe = shell.resolveSafeHttpUrl(url);
    const urlHtml = !url ? '' : safe
      ? '<a class="relay-link-url" target="_blank" rel="noopener noreferrer"' + idAttr('href', safe) + '>' + escapeHtml(url) + '</a>'
      : '<span class="relay-link-url">' + escapeHtml(url) + '</span>';
    let buttons = '';
    if (url) buttons += actionBtn('copy-link', tr('复制链接', 'Copy Link'), ids);
    if (status === 'active') buttons += actionBtn('revoke-link', tr('撤销', 'Revoke'), ids, 'btn-danger-outline');
    const n = countOf(link.artifact_count);
    const highlighted = id && id === rs.highlightLinkId;
    return '<article class="relay-card relay-link-card' + (highlighted ? ' is-highlight' : '') + '" data-relay-card="link"' + ids + '>' +
      '<div class="relay-card-badges"><span class="badge relay-link-status ' + (status === 'active' ? 'badge-success' : 'badge-muted') + '">' + escapeHtml(badge) + '</span></div>' +
      '<div class="relay-card-title-row"><h3 class="relay-card-title">' + escapeHtml(title) + '</h3>' +
      '<span class="relay-card-time">' + escapeHtml(expires) + '</span></div>' +
      (urlHtml ? '<div class="relay-link-url-row">' + urlHtml + '</div>' : '') +
      '<div class="relay-card-meta"><span>' + escapeHtml(tf('浏览 {n} 次', '{n} {n|view|views}', { n: countOf(link.view_count) })) + '</span>' +
      agentBadges(link) + (n > 0 ? '<span class="badge badge-muted">' + escapeHtml(tf('产物 {n}', 'Artifacts {n}', { n })) + '</span>' : '') +
      sessionsBadge(link) + '</div>' +
      '<div class="relay-card-actions">' + buttons + '</div></article>';
  }

  function renderRelayList() {
    const list = qs('relay-list');
    if (!list) return;
    syncRelayFilterBarVisibility();
    if (!signedIn()) {
      list.innerHTML = signedOutHtml();
      updateRelayStatusTabCounts();
      return;
    }
    if (boxErrors[rs.subTab]) {
      if (rs.subTab === 'received') updateRelayStatusTabCounts();
      list.innerHTML = boxErrorHtml(rs.subTab);
      return;
    }
    const needle = text(rs.query).trim().toLowerCase();
    const stage = rs.stageFilter;
    if (rs.subTab === 'received') {
      updateRelayStatusTabCounts();
      const shown = (rs.receivedShares || []).filter((s) => s && receivedStatusOf(s) === rs.receivedStatusTab &&
        (!stage || text(s.stage) === stage) &&
        matchesNeedle(needle, [s.title, s.handoff_note, s.shared_by_name, s.project_name, s.project_key, s.session_id]));
      if (shown.length === 0) {
        const hints = {
          pending: ['暂无待接力的协作任务，你可以从本地会话发起新接力。', 'No pending relay tasks. You can start a new relay from a local session.'],
          acknowledged: ['暂无已接力的协作任务。', 'No acknowledged relay tasks.'],
          handed_off: ['暂无已向下游移交的协作任务。', 'No handed-off relay tasks.'],
          ignored: ['暂无已忽略的协作任务。', 'No ignored relay tasks.']
        };
        const h = hints[rs.receivedStatusTab];
        list.innerHTML = emptyHtml(tr(h[0], h[1]), rs.receivedStatusTab === 'pending' && !stage && !needle ? 'first' : '');
        return;
      }
      list.innerHTML = shown.map(receivedCardHtml).join('');
      return;
    }
    if (rs.subTab === 'sent') {
      const shown = (rs.sentShares || []).filter((s) => s && (!stage || text(s.stage) === stage) &&
        matchesNeedle(needle, [s.title, s.handoff_note,
          ...(Array.isArray(s.targets) ? s.targets.map((t) => t && t.target_name) : []),
          s.project_name, s.project_key, s.session_id]));
      if (shown.length === 0) {
        list.innerHTML = !stage && !needle
          ? emptyHtml(tr('暂无我发起的团队接力，从会话或右上角即可快速创建。', 'No sent relays yet. Start one from a session or the top-right button.'), 'first')
          : emptyHtml(tr('当前筛选条件下没有我发起的团队接力。', 'No sent relays match the current filters.'), '');
        return;
      }
      let html = '';
      SENT_GROUPS.forEach((g) => {
        const members = shown.filter((s) => sentGroupOf(s) === g.key);
        if (!members.length) return;
        html += '<section class="relay-group" data-relay-group="' + g.key + '"><h4 class="relay-group-head">' +
          escapeHtml(tr(g.header[0], g.header[1])) + ' <span class="relay-group-count">' + members.length + '</span></h4>' +
          members.map((s) => sentCardHtml(s, g)).join('') + '</section>';
      });
      list.innerHTML = html;
      return;
    }
    const links = (rs.shareLinks || []).filter((l) => l && matchesNeedle(needle, [l.title, l.note, l.share_url, l.project_name, l.session_id]));
    if (links.length === 0) {
      list.innerHTML = !needle
        ? emptyHtml(tr('暂无只读分享外链，可通过「+ 发起接力 → 只读外链」生成。', 'No read-only share links yet. Create one via "+ New Relay → Read-Only Link".'), 'links')
        : emptyHtml(tr('当前筛选条件下没有匹配的分享外链。', 'No share links match the current filter.'), '');
      return;
    }
    list.innerHTML = links.map(linkCardHtml).join('');
  }

  function renderRelayTab() {
    ensureRelayShell();
    updateRelayBadges();
    renderRelayList();
  }

  // --- actions ------------------------------------------------------------------------------------

  function findShare(id) {
    const all = (rs.receivedShares || []).concat(rs.sentShares || []);
    return all.find((s) => s && text(s.id) === id) || null;
  }

  function findLink(id) {
    return (rs.shareLinks || []).find((l) => l && text(l.id) === id) || null;
  }

  async function ackShare(shareId, status) {
    const st = text(status) || 'acknowledged';
    try {
      await apiFetch('/api/local/remote/shares/ack', { method: 'POST', body: { share_id: text(shareId), memory_note: '', status: st } });
      const done = { acknowledged: ['已确认接力', 'Relay accepted'], ignored: ['已忽略该接力', 'Relay ignored'], pending: ['已恢复到待接力', 'Restored to pending'] };
      const msg = done[st] || done.acknowledged;
      showToast(tr(msg[0], msg[1]), 'success');
      await loadRelayReceivedShares(true);
      return true;
    } catch (err) {
      showToast(tf('操作失败: {msg}', 'Action failed: {msg}', { msg: errorText(err) }), 'error');
      return false;
    }
  }

  function confirmRevokeShare(share, id) {
    const title = text(share && share.title) || id;
    shell.openConfirmModal({
      title: tr('确认撤销团队接力', 'Revoke Team Relay'),
      desc: tf('确定要撤销「{title}」吗？', 'Revoke "{title}"?', { title }),
      warning: tr('撤销后，接收方同事将无法再通过接力列表或 MCP 工具读取该次协作上下文。',
        'Once revoked, recipients will no longer be able to read this relay via the Relay Inbox or MCP tools.'),
      confirmText: tr('确认撤销', 'Revoke'),
      onConfirm: async () => {
        await apiFetch('/api/local/remote/shares?share_id=' + encodeURIComponent(id), { method: 'DELETE' });
        showToast(tr('已撤销协作分享', 'Relay revoked'), 'success');
        loadRelayTab();
      }
    });
  }

  function confirmRevokeLink(link, id) {
    const title = text(link && link.title) || id;
    shell.openConfirmModal({
      title: tr('确认撤销只读外链', 'Revoke Read-Only Link'),
      desc: tf('确定要撤销外链「{title}」吗？', 'Revoke link "{title}"?', { title }),
      warning: tr('撤销后该只读分享链接将立即失效，外部访问者无法继续打开查看。',
        'Once revoked, this link expires immediately and external viewers will no longer have access.'),
      confirmText: tr('确认撤销', 'Revoke'),
      onConfirm: async () => {
        await apiFetch('/api/local/remote/share-links?id=' + encodeURIComponent(id), { method: 'DELETE' });
        showToast(tr('已撤销只读外链', 'Read-only link revoked'), 'success');
        loadRelayTab();
      }
    });
  }

  function onRelayListClick(e) {
    const target = e.target;
    if (!target || !target.closest) return;
    const btn = target.closest('[data-relay-action]');
    if (btn) {
      const action = btn.getAttribute('data-relay-action');
      const shareId = text(btn.getAttribute('data-share-id'));
      const linkId = text(btn.getAttribute('data-link-id'));
      const share = shareId ? findShare(shareId) : null;
      switch (action) {
        case 'sign-in': shell.handOff('openOnboardingModal'); return;
        case 'view-sessions': shell.switchTab('sessions'); return;
        case 'new-relay': openNewRelay(); return;
        case 'retry-box': {
          const box = text(btn.getAttribute('data-box'));
          if (BOXES[box]) {
            setListMessage(tr(BOXES[box].loading[0], BOXES[box].loading[1]), 'is-loading');
            loadRelayBox(box, true);
          }
          return;
        }
        case 'copy-prompt':
          if (share) shell.copyToClipboard(text(share.mcp_prompt), tr('已复制 MCP 接力提示词', 'MCP relay prompt copied'));
          return;
        case 'hand-off': if (share) shell.handOff('openShareModal', { parentShare: share }); return;
        case 'accept': ackShare(shareId, 'acknowledged'); return;
        case 'ignore': ackShare(shareId, 'ignored'); return;
        case 'restore': ackShare(shareId, 'pending'); return;
        case 'details': shell.handOff('openShareDetailDrawer', shareId); return;
        case 'revoke-share': confirmRevokeShare(share, shareId); return;
        case 'copy-link': {
          const link = findLink(linkId);
          if (link) shell.copyToClipboard(text(link.share_url), tr('已复制只读分享链接', 'Read-only share link copied'));
          return;
        }
        case 'revoke-link': confirmRevokeLink(findLink(linkId), linkId); return;
        default: return;
      }
    }
    if (target.closest('a, input, textarea, select, button')) return;
    const card = target.closest('[data-relay-card="received"], [data-relay-card="sent"]');
    if (card) shell.handOff('openShareDetailDrawer', text(card.getAttribute('data-share-id')));
  }

  // --- after a creation ---------------------------------------------------------------------------

  async function navigateAfterShareCreated(box, id, stage) {
    if (shell.isOverlayOpen('share-modal-backdrop')) {
      if (typeof views.closeShareModal === 'function') shell.handOff('closeShareModal');
      else shell.closeOverlay('share-modal-backdrop');
      if (shell.isOverlayOpen('share-modal-backdrop')) shell.hideOverlay('share-modal-backdrop');
    }
    shell.closeDrawer();
    const target = box === 'links' ? 'links' : 'sent';
    rs.query = '';
    const search = qs('relay-search-input');
    if (search) search.value = '';
    if (target === 'sent' && rs.stageFilter && rs.stageFilter !== text(stage)) {
      rs.stageFilter = '';
      const filter = qs('relay-stage-filter');
      if (filter) filter.value = '';
    }
    const newId = text(id);
    if (target === 'sent') rs.highlightShareId = newId;
    else rs.highlightLinkId = newId;
    if (newId) {
      if (rs.highlightTimer) clearTimeout(rs.highlightTimer);
      rs.highlightTimer = setTimeout(() => {
        rs.highlightTimer = null;
        rs.highlightShareId = '';
        rs.highlightLinkId = '';
        document.querySelectorAll('#relay-list .relay-card.is-highlight').forEach((el) => el.classList.remove('is-highlight'));
      }, HIGHLIGHT_MS);
    }
    switchRelaySubTab(target, { noLoad: true });
    if (state.activeTab !== 'relay') shell.switchTab('relay');
    else await loadRelayTab();
    try {
      window.scrollTo(0, 0);
      const main = document.querySelector('.main-area');
      if (main) main.scrollTop = 0;
    } catch (e) { /* scrolling is a nicety */ }
    const scrollToCard = () => {
      const card = document.querySelector('#relay-list .relay-card.is-highlight');
      if (card && typeof card.scrollIntoView === 'function') card.scrollIntoView({ behavior: 'smooth', block: 'center' });
      return !!card;
    };
    requestAnimationFrame(() => {
      if (!scrollToCard()) setTimeout(scrollToCard, 400);
    });
  }

  // --- events ---------------------------------------------------------------------------------------

  function asObject(data) {
    if (data && typeof data === 'object') return data;
    if (typeof data === 'string') {
      try {
        const v = JSON.parse(data);
        return v && typeof v === 'object' ? v : {};
      } catch (e) {
        return {};
      }
    }
    return {};
  }

  function onRelayReceived(d) {
    if (typeof d.unacknowledged_count === 'number' && Number.isFinite(d.unacknowledged_count)) {
      rs.unackCount = d.unacknowledged_count;
      updateRelayBadges();
    } else {
      refreshRelayUnreadBadge();
    }
    const from = text(d.latest_from).trim();
    const title = text(d.latest_title).trim();
    let msg;
    if (from && title) msg = tf('{from} 发来接力：{title}', 'Relay from {from}: {title}', { from, title });
    else if (from) msg = tf('{from} 发来新的团队接力', 'New relay from {from}', { from });
    else if (title) msg = tf('收到接力：{title}', 'Relay received: {title}', { title });
    else msg = tr('收到新的团队接力', 'New team relay received');
    showToast(msg, 'info');
    if (state.activeTab === 'relay' && signedIn()) loadRelayReceivedShares(true);
  }

  function onArtifactsProgress(d) {
    const id = text(d.share_id).trim();
    if (!id) return;
    const prev = rs.autoArtifactJobs[id] || {};
    const phase = text(d.phase) || text(prev.phase) || 'analyzing';
    rs.autoArtifactJobs[id] = {
      shareId: id,
      phase,
      message: text(d.message) || tr('正在分析本轮移交产物...', 'Analyzing handoff artifacts...'),
      label: phase === 'uploading' ? tr('Agent 上传产物中...', 'Uploading artifacts...') : tr('Agent 分析产物中...', 'Analyzing artifacts...')
    };
    if (state.activeTab === 'relay' && rs.subTab === 'sent') renderRelayList();
  }

  function onArtifactsDone(d) {
    const id = text(d.share_id).trim();
    if (!id) return;
    delete rs.autoArtifactJobs[id];
    if (state.activeTab === 'relay') loadRelayTab();
    else if (rs.subTab === 'sent') renderRelayList();
  }

  function handleRelayEvent(name, data) {
    const d = asObject(data);
    if (name === 'relay_received') return onRelayReceived(d);
    if (name === 'relay_artifacts_progress') return onArtifactsProgress(d);
    if (name === 'relay_artifacts_done') return onArtifactsDone(d);
    return undefined;
  }

  function resetRelayViews() {
    rs.receivedShares = null;
    rs.sentShares = null;
    rs.shareLinks = null;
    Object.keys(boxErrors).forEach((k) => delete boxErrors[k]);
    rs.unackCount = 0;
    rs.autoArtifactJobs = Object.create(null);
    rs.loaded = false;
    updateRelayBadges();
    if (qs('relay-list')) renderRelayList();
  }

  I18N.extend({
    'relay.tabsAria': ['接力分类', 'Relay categories'],
    'relay.tab.received': ['他人发起', 'Inbox'],
    'relay.tab.sent': ['我发起的', 'Sent'],
    'relay.tab.links': ['只读外链', 'Share Links'],
    'relay.searchPlaceholder': ['搜索标题、说明、同事或项目...', 'Search title, note, teammate, or project...'],
    'relay.searchAria': ['搜索接力', 'Search relays'],
    'relay.stageFilterAria': ['按阶段筛选', 'Filter by stage'],
    'relay.refresh': ['刷新', 'Refresh'],
    'relay.newBtn': ['+ 发起接力', '+ New Relay'],
    'relay.statusTabsAria': ['他人发起接力状态', 'Inbox relay status'],
    'relay.status.pending': ['待接力', 'Pending'],
    'relay.status.acknowledged': ['已接力', 'Accepted'],
    'relay.status.handed_off': ['已移交', 'Handed Off'],
    'relay.status.ignored': ['已忽略', 'Ignored'],
    'relay.offlineBanner': ['登录后即可查看同事发起的接力任务、发起新的团队接力与管理只读外链。',
      'Sign in to view relays from teammates, start new team handoffs, and manage read-only share links.'],
    'relay.loginBtn': ['通过浏览器一键授权', 'Sign In via Browser']
  });

  Object.assign(views, {
    loadRelayTab, renderRelayTab, renderRelayList, loadRelayReceivedShares, loadRelaySentShares, loadRelayShareLinks,
    switchRelaySubtab: switchRelaySubTab, switchRelaySubTab, setRelayReceivedStatusFilter,
    updateRelayBadges, refreshRelayUnreadBadge, renderRelayBadge: refreshRelayUnreadBadge,
    updateRelayStatusTabCounts, syncRelayFilterBarVisibility,
    ackShare, navigateAfterShareCreated, handleRelayEvent, resetRelayViews,
    findRelayShare: findShare, relayReceivedStatusOf: receivedStatusOf
  });
})();
