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
        'This round finished the interaction flows and visual specs.',
        '- Done: layouts, state styles and the exported design specs',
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
        const r = await uploadArtifactFile(endpoint, idParam, o.idValue, file, o.stage, entryNote(entry, o.note), o.roundNumber);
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
      body.note = entry.candidate ? entryNote(entry, o.note) : text(o.note).trim();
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

  // RELAY-TAB
})();
