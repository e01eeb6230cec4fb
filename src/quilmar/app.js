// Control page of Orvessa翻译: polls the local service's status, lists the
// microphones, checks the outputs and sends the start and stop commands.
// The local access token comes from the address's fragment; the gateway
// token stays in its input field only (never stored, never logged).
'use strict';

(() => {
  const TOKEN = location.hash.replace(/^#/, '');
  const STATUS_INTERVAL_MS = 500;
  const SAFETY_INTERVAL_MS = 2000;
  // Bytes per second: capture PCM is 16 kHz mono s16, translated PCM 24 kHz mono s16.
  const CAPTURE_BYTES_PER_SECOND = 32000;
  const TRANSLATED_BYTES_PER_SECOND = 48000;

  const $ = (id) => document.getElementById(id);

  const PLAYBACK_NAMES = {
    running: '播放中',
    suspended: '未启用声音',
    closed: '播放器已关闭',
    disconnected: '已断开',
    unknown: '暂无报告',
  };

  const CHECK_CATEGORIES = {
    connected: '连接正常',
    token_format: '令牌格式不正确',
    handshake: '握手未完成',
    certificate: '证书校验失败',
    timeout: '连接超时',
    tls: '加密连接失败',
    dependency: '缺少网络组件',
    refused: '连接被拒绝',
    dns: '域名无法解析',
    network: '网络不可用',
    http_status: '云端拒绝了连接',
    unknown: '未知错误',
  };

  const CHECK_STAGES = {
    imports: '准备网络组件',
    url: '读取云端地址',
    connect: '建立连接',
  };

  // ---------------------------------------------------------------------------
  // Local API

  async function api(path, body) {
    const init = { method: 'GET', headers: { 'X-Local-Token': TOKEN }, cache: 'no-store' };
    if (body !== undefined) {
      init.method = 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    let data = null;
    try {
      data = await response.json();
    } catch (_) {
      data = null;
    }
    return { ok: response.ok, status: response.status, data };
  }

  function errorText(result) {
    if (result.data && typeof result.data.error === 'string' && result.data.error !== '') {
      return result.data.error;
    }
    return `请求失败（HTTP ${result.status}）`;
  }

  // ---------------------------------------------------------------------------
  // Small formatting helpers

  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function clock(seconds) {
    const total = Math.max(0, Math.floor(seconds));
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    const mm = String(m).padStart(2, '0');
    const ss = String(s).padStart(2, '0');
    return h > 0 ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
  }

  function audioAmount(bytes, bytesPerSecond) {
    if (typeof bytes !== 'number') return '—';
    const seconds = bytes / bytesPerSecond;
    const kb = bytes / 1024;
    return `${seconds.toFixed(1)} 秒 · ${kb < 10 ? kb.toFixed(1) : Math.round(kb)} KB`;
  }

  function scalarText(value) {
    if (value === null || value === undefined) return '—';
    if (typeof value === 'boolean') return value ? '是' : '否';
    if (typeof value === 'number') return value.toLocaleString('zh-CN');
    if (value === '') return '（空）';
    return String(value);
  }

  // A JSON object as a two-column list; nested members get dotted names.
  function renderObject(container, object) {
    container.replaceChildren();
    const list = document.createElement('dl');
    list.className = 'kv';
    const add = (prefix, value) => {
      if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
        const keys = Object.keys(value);
        if (keys.length === 0) add(prefix, '{}');
        for (const key of keys) add(prefix ? `${prefix}.${key}` : key, value[key]);
        return;
      }
      const row = document.createElement('div');
      const dt = document.createElement('dt');
      const dd = document.createElement('dd');
      dt.textContent = prefix;
      dd.textContent = Array.isArray(value) ? JSON.stringify(value) : scalarText(value);
      row.append(dt, dd);
      list.append(row);
    };
    add('', object);
    container.append(list);
  }

  function showMessage(element, text, kind) {
    element.hidden = !text;
    element.textContent = text || '';
    element.classList.toggle('message-error', kind === 'error');
    element.classList.toggle('message-ok', kind === 'ok');
  }

  // ---------------------------------------------------------------------------
  // Status

  const lastShown = { transcript: null, usage: null, diagnostic: null };
  let lastStatus = null;
  // The capture time of the run: the service's clock keeps counting after a
  // run has ended, so the page keeps the last value it saw while running.
  let runElapsed = null;

  // Status polls are numbered, so that a reply can be told from one to a poll
  // that was already under way when a button was answered.
  let pollsIssued = 0;
  let okMessagePoll = null;

  // The answer to a start or stop button holds while the run lasts; once no
  // run is active, the state and the error banner speak for it.
  function expireOkMessage(poll, status) {
    if (okMessagePoll === null || poll <= okMessagePoll || status.running === true) return;
    okMessagePoll = null;
    const message = $('action-message');
    if (message.classList.contains('message-ok')) showMessage(message, '', null);
  }

  function renderStatus(status, poll, playout) {
    lastStatus = status;
    expireOkMessage(poll, status);
    const pill = $('state-pill');
    setText(pill, status.state || '—');
    pill.classList.toggle('pill-live', status.running === true);
    pill.classList.toggle('pill-idle', status.running !== true);

    renderFailure(status);

    setText($('f-running'), status.running ? '是' : '否');
    if (status.running === true) {
      runElapsed = typeof status.capture_elapsed === 'number' ? status.capture_elapsed : null;
    }
    setText($('f-elapsed'), runElapsed === null ? '—' : clock(runElapsed));

    const listeners = $('f-listeners');
    const count = typeof status.obs_listeners === 'number' ? status.obs_listeners : 0;
    setText(listeners, count > 0 ? `${count} 个` : '未连接');
    listeners.classList.toggle('warn-text', count === 0);

    const playback = status.obs_playback || {};
    const fresh = playback.fresh === true;
    setText($('f-playback'), fresh ? PLAYBACK_NAMES[playback.state] || String(playback.state) : '暂无报告');
    $('f-playback').classList.toggle('warn-text', fresh && playback.state !== 'running');
    setText(
      $('f-queued'),
      fresh && typeof playback.queued_seconds === 'number' ? `${playback.queued_seconds.toFixed(1)} 秒` : '—',
    );

    renderPlayout(fresh ? playback : null, playout || null);

    const issue = $('obs-issue');
    issue.hidden = !status.obs_issue;
    setText(issue, status.obs_issue || '');

    setText($('f-input'), audioAmount(status.input_audio_bytes, CAPTURE_BYTES_PER_SECOND));
    setText($('f-audio'), audioAmount(status.audio_bytes, TRANSLATED_BYTES_PER_SECOND));
    setText($('f-broadcast'), audioAmount(status.broadcast_bytes, TRANSLATED_BYTES_PER_SECOND));

    renderTranscript(status.transcript || '');
    renderRunUsage(status.usage);
    renderDiagnostic(status.diagnostic);

    $('start').disabled = status.running === true;
    $('stop').disabled = status.running !== true;
  }

  // A run that ended by a failure: its error stands out at the top, in the
  // state pill and in the window's title until the next start clears it.
  const PAGE_TITLE = document.title;
  let failureShown = false;

  function renderFailure(status) {
    const failed = Boolean(status.error) && status.running !== true;
    // The output check shown may predate the stop: take it anew at once.
    if (failed && !failureShown) loadSafety();
    failureShown = failed;
    const banner = $('error-banner');
    banner.hidden = !status.error;
    banner.classList.toggle('banner-stopped', failed);
    setText($('error-title'), failed ? '翻译已停止：' : '错误：');
    setText($('error-text'), status.error || '');
    $('state-pill').classList.toggle('pill-failed', failed);
    const title = failed ? `⚠ 已停止 · ${PAGE_TITLE}` : PAGE_TITLE;
    if (document.title !== title) document.title = title;
  }

  // The OBS page's playout at a glance, as its player tells it beside the
  // metric (GET /api/obs-playout): whether it is catching up on a backlog, and
  // how often speech ran dry in the last minute. The queue itself is the row
  // "OBS 待播"; pauses between answers are no gaps.
  function renderPlayout(playback, playout) {
    const element = $('f-playout');
    const known =
      playback !== null &&
      playback.state === 'running' &&
      playout !== null &&
      typeof playout === 'object' &&
      playout.fresh === true &&
      typeof playout.gaps_last_minute === 'number';
    if (!known) {
      setText(element, '—');
      element.classList.remove('warn-text');
      return;
    }
    const gaps = playout.gaps_last_minute;
    const parts = [];
    if (playout.catching_up === true) parts.push('正在追赶');
    parts.push(gaps > 0 ? `近一分钟卡顿 ${gaps} 次` : '近一分钟无卡顿');
    setText(element, parts.join(' · '));
    element.classList.toggle('warn-text', gaps > 0);
  }

  function renderTranscript(text) {
    if (text === lastShown.transcript) return;
    lastShown.transcript = text;
    const box = $('transcript');
    const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 24;
    box.textContent = text;
    if (atBottom) box.scrollTop = box.scrollHeight;
  }

  function renderRunUsage(usage) {
    const key = JSON.stringify(usage ?? null);
    if (key === lastShown.usage) return;
    lastShown.usage = key;
    const container = $('usage');
    if (usage === null || usage === undefined) {
      container.replaceChildren();
      const note = document.createElement('p');
      note.className = 'note';
      note.textContent = '暂无用量信息。';
      container.append(note);
      return;
    }
    const title = document.createElement('p');
    title.className = 'result-title';
    title.textContent = '本次翻译用量';
    const body = document.createElement('div');
    renderObject(body, usage);
    container.replaceChildren(title, body);
  }

  function renderDiagnostic(diagnostic) {
    const key = JSON.stringify(diagnostic ?? null);
    if (key === lastShown.diagnostic) return;
    lastShown.diagnostic = key;
    const present = diagnostic !== null && diagnostic !== undefined;
    $('diagnostic').textContent = present ? JSON.stringify(diagnostic, null, 2) : '暂无诊断信息。';
    $('diagnostic').closest('details').classList.toggle('has-news', present);
  }

  function setLink(ok, text) {
    const pill = $('link-pill');
    setText(pill, ok ? '本机服务已连接' : text);
    pill.classList.toggle('pill-ok', ok);
    pill.classList.toggle('pill-bad', !ok);
    pill.classList.remove('pill-muted');
  }

  async function pollStatus() {
    try {
      pollsIssued += 1;
      const poll = pollsIssued;
      // The OBS player's own account comes by a route of its own beside the status.
      const [result, playout] = await Promise.all([api('/api/status'), api('/api/obs-playout')]);
      if (result.ok && result.data) {
        renderStatus(result.data, poll, playout.ok ? playout.data : null);
        setLink(true);
      } else {
        setLink(false, errorText(result));
      }
    } catch (_) {
      setLink(false, '无法连接本机服务');
    } finally {
      setTimeout(pollStatus, STATUS_INTERVAL_MS);
    }
  }

  // ---------------------------------------------------------------------------
  // Microphones

  async function loadDevices() {
    const select = $('input-device');
    const note = $('devices-note');
    const previous = select.value;
    try {
      const result = await api('/api/devices');
      if (!result.ok || !result.data) {
        setText(note, errorText(result));
        return;
      }
      const { inputs = [], default_input: defaultInput } = result.data;
      select.replaceChildren();
      for (const device of inputs) {
        const option = document.createElement('option');
        option.value = String(device.id);
        option.textContent = device.name;
        select.append(option);
      }
      if (inputs.length === 0) {
        const option = document.createElement('option');
        option.value = '';
        option.textContent = '未找到麦克风';
        select.append(option);
      }
      const ids = inputs.map((device) => String(device.id));
      if (previous && ids.includes(previous)) select.value = previous;
      else if (defaultInput !== null && ids.includes(String(defaultInput))) select.value = String(defaultInput);
      setText(note, inputs.length === 0 ? '请连接麦克风后点 “刷新”。' : '');
    } catch (_) {
      setText(note, '无法读取设备列表。');
    }
  }

  // ---------------------------------------------------------------------------
  // Output safety

  let safetyBusy = false;

  async function loadSafety() {
    if (safetyBusy) return;
    safetyBusy = true;
    const line = $('safety');
    try {
      const result = await api('/api/audio-safety');
      if (!result.ok || !result.data) {
        line.className = 'safety safety-unknown';
        setText(line, errorText(result));
        return;
      }
      const { safe, devices, reason } = result.data;
      const count = Array.isArray(devices) ? devices.length : 0;
      line.className = safe ? 'safety safety-ok' : 'safety safety-bad';
      setText(
        line,
        safe ? `电脑输出已静音（${count} 个输出设备），可以开始翻译。` : reason || '电脑输出未静音，已阻止翻译。',
      );
    } catch (_) {
      line.className = 'safety safety-unknown';
      setText(line, '无法检查电脑输出。');
    } finally {
      safetyBusy = false;
    }
  }

  // ---------------------------------------------------------------------------
  // Glossary

  function addPhraseRow(source = '', target = '') {
    const row = $('phrase-row').content.firstElementChild.cloneNode(true);
    row.querySelector('.phrase-source').value = source;
    row.querySelector('.phrase-target').value = target;
    row.querySelector('.phrase-remove').addEventListener('click', () => {
      row.remove();
      updatePhrasesEmpty();
    });
    $('phrases').append(row);
    updatePhrasesEmpty();
    return row;
  }

  function updatePhrasesEmpty() {
    $('phrases-empty').hidden = $('phrases').children.length > 0;
  }

  // The glossary as sent: fully empty rows are left out; a repeated term is an error.
  function collectPhrases() {
    const phrases = {};
    for (const row of $('phrases').children) {
      const source = row.querySelector('.phrase-source').value.trim();
      const target = row.querySelector('.phrase-target').value.trim();
      if (source === '' && target === '') continue;
      if (Object.prototype.hasOwnProperty.call(phrases, source)) {
        throw new Error(`术语 “${source}” 重复，请只保留一行。`);
      }
      phrases[source] = target;
    }
    return phrases;
  }

  // ---------------------------------------------------------------------------
  // Commands

  async function command(button, path, body, okText) {
    const message = $('action-message');
    button.disabled = true;
    try {
      const result = await api(path, body);
      if (result.ok) {
        showMessage(message, okText, 'ok');
        okMessagePoll = pollsIssued;
      }
      else showMessage(message, errorText(result), 'error');
      return result;
    } catch (_) {
      showMessage(message, '无法连接本机服务。', 'error');
      return null;
    } finally {
      button.disabled = false;
      if (lastStatus) {
        $('start').disabled = lastStatus.running === true;
        $('stop').disabled = lastStatus.running !== true;
      }
      $('emergency').disabled = false;
    }
  }

  async function start() {
    let phrases;
    try {
      phrases = collectPhrases();
    } catch (problem) {
      showMessage($('action-message'), problem.message, 'error');
      return;
    }
    const selected = $('input-device').value;
    const body = {
      api_key: $('api-key').value,
      workspace_id: $('workspace-id').value,
      input_device: selected === '' ? null : Number(selected),
      output_device: -1,
      phrases,
    };
    await command($('start'), '/api/start', body, '已开始翻译。');
  }

  // Runs one cloud request for the typed gateway token and shows its answer
  // in the shared result box; `render` draws a successful answer.
  async function cloudRequest(buttonId, busyText, path, render) {
    const box = $('cloud-result');
    const button = $(buttonId);
    button.disabled = true;
    box.hidden = false;
    box.className = 'result';
    box.textContent = busyText;
    try {
      const result = await api(path, { token: $('api-key').value });
      if (!result.ok || !result.data) {
        box.classList.add('result-bad');
        box.textContent = errorText(result);
        return;
      }
      render(box, result.data);
    } catch (_) {
      box.classList.add('result-bad');
      box.textContent = '无法连接本机服务。';
    } finally {
      button.disabled = false;
    }
  }

  function checkCloud() {
    return cloudRequest('check-cloud', '正在测试连接……', '/api/check-cloud', (box, check) => {
      box.classList.add(check.ok ? 'result-ok' : 'result-bad');
      const title = document.createElement('p');
      title.className = 'result-title';
      title.textContent = check.ok ? '✓ 云端连接正常' : `✗ ${CHECK_CATEGORIES[check.category] || '连接失败'}`;
      const details = { 结果: check.ok ? '成功' : '失败', 类别: check.category };
      if ('stage' in check) details['阶段'] = CHECK_STAGES[check.stage] || check.stage;
      if ('http_status' in check) details['HTTP 状态'] = check.http_status;
      if ('diagnostic_type' in check) details['错误类型'] = check.diagnostic_type;
      const body = document.createElement('div');
      renderObject(body, details);
      box.replaceChildren(title, body);
    });
  }

  function queryUsage() {
    return cloudRequest('query-usage', '正在查询用量……', '/api/usage', (box, usage) => {
      const title = document.createElement('p');
      title.className = 'result-title';
      title.textContent = `账户用量（${new Date().toLocaleTimeString('zh-CN', { hour12: false })}）`;
      const body = document.createElement('div');
      renderObject(body, usage);
      box.replaceChildren(title, body);
    });
  }

  // ---------------------------------------------------------------------------
  // The addresses for OBS: the OBS page (English voice), the captions page
  // and this control page as a dock. Each carries the local access token in
  // its fragment, so it is hidden until asked for.

  const ADDRESSES = [
    { id: 'obs', path: '/obs' },
    { id: 'captions', path: '/captions' },
    { id: 'dock', path: '/' },
  ];

  function renderAddress(address) {
    const base = `${location.origin}${address.path}#`;
    $(`${address.id}-url`).value = base + (address.shown ? TOKEN : '••••（已隐藏）');
    setText($(`show-${address.id}-url`), address.shown ? '隐藏' : '显示');
  }

  async function copyAddress(address) {
    const url = `${location.origin}${address.path}#${TOKEN}`;
    const button = $(`copy-${address.id}-url`);
    let copied = false;
    try {
      await navigator.clipboard.writeText(url);
      copied = true;
    } catch (_) {
      const input = $(`${address.id}-url`);
      input.value = url;
      input.select();
      try {
        copied = document.execCommand('copy');
      } catch (__) {
        copied = false;
      }
      renderAddress(address);
    }
    setText(button, copied ? '已复制' : '复制失败');
    setTimeout(() => setText(button, '复制地址'), 1500);
  }

  function initAddresses() {
    for (const address of ADDRESSES) {
      address.shown = false;
      renderAddress(address);
      $(`show-${address.id}-url`).addEventListener('click', () => {
        address.shown = !address.shown;
        renderAddress(address);
      });
      $(`copy-${address.id}-url`).addEventListener('click', () => copyAddress(address));
    }
  }

  // ---------------------------------------------------------------------------
  // Echo guard: what the listening for the English in the microphone measured
  // last (GET /api/echo-guard), so that a soundcheck shows it at work.

  const ECHO_GUARD_INTERVAL_MS = 1000;

  function renderEchoGuard(reading) {
    const line = $('echo-guard');
    const figures = $('echo-guard-figures');
    let text = '未在监听';
    let kind = 'safety-unknown';
    if (reading && reading.echo === true) {
      text = '麦克风听到了英文译音，翻译已停止';
      kind = 'safety-bad';
    } else if (reading && reading.listening === true) {
      text = reading.english_present ? '正在监听：未听到英文译音' : '正在监听：等待英文译音';
      kind = 'safety-ok';
    }
    setText(line, text);
    line.classList.remove('safety-unknown', 'safety-ok', 'safety-bad');
    line.classList.add(kind);
    const fixed = (value, digits) => (typeof value === 'number' ? value.toFixed(digits) : '—');
    let detail = '';
    if (reading && reading.echo === true) {
      detail = `延迟 ${reading.echo_delay_ms} ms · 电平 ${fixed(reading.echo_level_db, 1)} dB · 相似度 ${fixed(reading.score, 2)}`;
    } else if (reading && reading.comparisons > 0) {
      detail = `最近相似度 ${fixed(reading.score, 2)}（最高 ${fixed(reading.peak_score, 2)}）· 已比对 ${reading.comparisons} 段`;
    }
    setText(figures, detail);
  }

  async function pollEchoGuard() {
    try {
      const result = await api('/api/echo-guard');
      renderEchoGuard(result.ok ? result.data : null);
    } catch (_) {
      renderEchoGuard(null);
    } finally {
      setTimeout(pollEchoGuard, ECHO_GUARD_INTERVAL_MS);
    }
  }

  // ---------------------------------------------------------------------------

  function init() {
    initAddresses();
    updatePhrasesEmpty();
    $('add-phrase').addEventListener('click', () => addPhraseRow().querySelector('.phrase-source').focus());
    $('refresh-devices').addEventListener('click', loadDevices);
    $('refresh-safety').addEventListener('click', loadSafety);
    $('start').addEventListener('click', start);
    $('stop').addEventListener('click', () => command($('stop'), '/api/stop', {}, '正在停止，等待最后一句译完……'));
    $('emergency').addEventListener('click', () => command($('emergency'), '/api/emergency-stop', {}, '已紧急停止。'));
    $('check-cloud').addEventListener('click', checkCloud);
    $('query-usage').addEventListener('click', queryUsage);

    if (!TOKEN) {
      $('token-warning').hidden = false;
      setLink(false, '缺少访问令牌');
      for (const button of document.querySelectorAll('button')) button.disabled = true;
      return;
    }
    pollStatus();
    pollEchoGuard();
    loadDevices();
    loadSafety();
    setInterval(() => {
      if (!lastStatus || lastStatus.running !== true) loadSafety();
    }, SAFETY_INTERVAL_MS);
  }

  init();
})();
