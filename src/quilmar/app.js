// Control page of Orvessa翻译: polls the local service's status, lists the
// microphones, checks the outputs and sends the start and stop commands.
// The local access token comes from the address's fragment; the gateway
// token stays in its input field only (never stored, never logged).
'use strict';

(() => {
  const TOKEN = location.hash.replace(/^#/, '');
  const STATUS_INTERVAL_MS = 500;
  const SAFETY_INTERVAL_MS = 1000; // while idle: a start is possible within a second of muting
  const RUN_INTERVAL_MS = 1000;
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

  // The members of the gateway's usage reports, in the page's words; a
  // member not named here shows under its own name.
  const FIELD_NAMES = {
    input_seconds: '上传中文（秒）',
    output_seconds: '收到英文（秒）',
    seconds_used: '已用时长（秒）',
    seconds_limit: '时长上限（秒）',
    minutes_used: '已用时长（分钟）',
    minutes_limit: '时长上限（分钟）',
    characters: '字数',
    plan: '套餐',
    available: '用量可用',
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
    if (value === '') return '—';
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
      // An empty text says nothing to the streamer.
      if (value === '') return;
      const row = document.createElement('div');
      const dt = document.createElement('dt');
      const dd = document.createElement('dd');
      dt.textContent = prefix.split('.').map((part) => FIELD_NAMES[part] || part).join(' · ');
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
  // The page's states and messages
  //
  // Everything the page says about the translation is worked out here, from
  // the facts it holds (the last status, the output check, the fields, the
  // microphones, the answer to the last button), in one pass after each
  // change. PHASES names the state the pill shows. CAUSES lists every message
  // with the fact that causes it: a message shows while its cause holds and
  // goes with it. A cause marked `blocksStart` also keeps 开始翻译 disabled
  // and shows its text beside the button, so a start is never sent while it
  // cannot work, and is possible the moment the last such cause goes.
  //
  // Another part of the page adds its causes with `addCause` (and its facts
  // with `setFact`); each cause names its slot: 'start' (the reasons beside
  // 开始翻译), 'top' (under the heading), 'obs' (the status card), 'safety'
  // (the output check card), or draws itself with `render`.

  // The state texts of a run, as the service's status names them.
  const RUN_STATE = {
    stopped: '已停止',
    translating: '翻译中，请对着麦克风说中文',
    stopping: '正在停止并等待尾句……',
    emergency: '正在紧急停止……',
  };
  const NO_OBS_PAGE = 'OBS 英文译音未连接，请先连接后再开始翻译。';
  const OBS_BLOCKED = 'OBS 未启用音频播放，请打开 OBS 来源的交互窗口并点击启用声音。';
  // Below this queue the OBS player's gentle speed-up is no "catching up"
  // worth telling: it is a few hundredths of a second.
  const CATCHING_UP_SHOWN_FROM = 1.0;

  // | phase       | when                                             | pill                 |
  // |-------------|--------------------------------------------------|----------------------|
  // | loading     | no status read yet                               | 正在读取状态……       |
  // | idle        | no run since the service started                 | 未开始               |
  // | starting    | a run is under way, not yet capturing            | the run's state text |
  // | translating | the run captures and translates                  | the run's state text |
  // | stopping    | a stop was asked for, the run has not ended yet  | 正在停止……           |
  // | stopped     | the last run ended without an error              | 已停止               |
  // | failed      | the last run ended with an error                 | 已停止               |
  const PHASES = {
    loading: { pill: () => '正在读取状态……', look: 'idle' },
    idle: { pill: () => '未开始', look: 'idle' },
    starting: { pill: (s) => s.state || '正在启动……', look: 'live' },
    translating: { pill: (s) => s.state, look: 'live' },
    stopping: { pill: (s) => (s.state === RUN_STATE.stopping || s.state === RUN_STATE.emergency ? s.state : '正在停止……'), look: 'live' },
    stopped: { pill: () => RUN_STATE.stopped, look: 'idle' },
    failed: { pill: () => RUN_STATE.stopped, look: 'failed' },
  };

  const facts = {
    status: null, // the last status snapshot
    statusPoll: 0, // the number of the poll that brought it
    linkDown: '', // why the local service does not answer, '' while it does
    safety: null, // the last output check, null until the first
    stopAsked: false, // a stop or emergency stop was accepted during this run
    apiKey: '',
    workspace: '',
    microphones: null, // the number of microphones listed, null until listed
    answer: null, // { text, kind, poll, running } the answer to the last button
  };

  function phaseOf(f) {
    const s = f.status;
    if (!s) return 'loading';
    if (s.running === true) {
      if (f.stopAsked || s.state === RUN_STATE.stopping || s.state === RUN_STATE.emergency) return 'stopping';
      return s.state === RUN_STATE.translating ? 'translating' : 'starting';
    }
    if (s.error) return 'failed';
    const ranBefore = s.capture_elapsed !== null || s.transcript !== '' || s.usage !== null || s.audio_bytes > 0;
    return ranBefore ? 'stopped' : 'idle';
  }

  const idle = (f) => f.status !== null && f.status.running !== true;

  // | cause          | slot   | start | shows while                                        |
  // |----------------|--------|-------|----------------------------------------------------|
  // | service        | start  | yes   | the local service does not answer                  |
  // | running        | —      | yes   | a run is under way (the stop buttons speak)        |
  // | gateway-token  | start  | yes   | the gateway token field is empty                   |
  // | workspace      | start  | yes   | the workspace field is empty                       |
  // | microphone     | start  | yes   | no microphone is listed                            |
  // | outputs        | start  | yes   | the output check says an output plays              |
  // | obs-page       | start  | yes   | no OBS page listens to the English voice           |
  // | answer         | own    | no    | the last button's answer, while its cause holds    |
  // | run-error      | own    | no    | the run's error (the banner at the top)            |
  // | obs-issue      | own    | no    | the OBS issue of this run, while it still applies  |
  const CAUSES = [
    { id: 'service', slot: 'start', blocksStart: true, text: (f) => (f.linkDown ? `${f.linkDown}。` : '') },
    { id: 'running', slot: null, blocksStart: true, text: (f) => (f.status && f.status.running === true ? '翻译进行中' : '') },
    { id: 'gateway-token', slot: 'start', blocksStart: true, text: (f) => (f.apiKey.trim() === '' ? '请填写主播访问令牌。' : '') },
    { id: 'workspace', slot: 'start', blocksStart: true, text: (f) => (f.workspace.trim() === '' ? '请填写工作区 ID。' : '') },
    { id: 'microphone', slot: 'start', blocksStart: true, text: (f) => (f.microphones === 0 ? '未找到麦克风，请连接后点 “刷新”。' : '') },
    {
      id: 'outputs',
      slot: 'start',
      blocksStart: true,
      text: (f) => {
        if (!idle(f) || !f.safety || f.safety.safe !== false) return '';
        const reason = f.safety.reason || '电脑输出未静音，已阻止翻译。';
        return f.safety.playing && f.safety.playing.length ? `${reason}（未静音：${f.safety.playing.join('、')}）` : reason;
      },
    },
    {
      id: 'obs-page',
      slot: 'start',
      blocksStart: true,
      text: (f) => (idle(f) && f.status.obs_listeners === 0 ? NO_OBS_PAGE : ''),
    },
    { id: 'answer', render: renderAnswer, text: answerText },
    { id: 'run-error', render: renderFailure, text: (f) => (f.status && f.status.error) || '' },
    { id: 'obs-issue', render: renderObsIssue, text: obsIssueText },
  ];

  function addCause(cause) {
    CAUSES.push(cause);
    renderCauses();
  }

  function setFact(name, value) {
    facts[name] = value;
    renderCauses();
  }

  // The answer to a button holds while its cause does: an accepted start or
  // stop while the run it began lasts; a refusal that names a cause of the
  // table (an output that plays, no OBS page) while that cause holds; any
  // other refusal until the run's state changes.
  function answerText(f) {
    const answer = f.answer;
    if (!answer) return '';
    if (!f.status) return answer.text;
    const later = f.statusPoll > answer.poll;
    if (answer.kind === 'ok') return later && f.status.running !== true ? '' : answer.text;
    if (answer.text === NO_OBS_PAGE) return later && f.status.obs_listeners > 0 ? '' : answer.text;
    if (isGuardText(answer.text)) {
      const checkedSince = f.safety && f.safety.number > answer.safetyNumber;
      return checkedSince && f.safety.safe === true ? '' : answer.text;
    }
    return !later || f.status.running === answer.running ? answer.text : '';
  }

  // The output guard's texts about a playing or unreadable output.
  function isGuardText(text) {
    return /静音|声音输出|输出设备/.test(text);
  }

  function renderAnswer(text) {
    const kind = facts.answer ? facts.answer.kind : null;
    showMessage($('action-message'), text, text ? kind : null);
  }

  // The OBS issue stays for the run it happened in, except that "no sound
  // enabled" goes once the OBS page plays, and after the run it shows only
  // while no OBS page listens and the error banner does not already say it.
  function obsIssueText(f) {
    const s = f.status;
    if (!s || !s.obs_issue) return '';
    const playback = s.obs_playback || {};
    const playing = playback.fresh === true && playback.state === 'running';
    if (s.obs_issue === OBS_BLOCKED && playing) return '';
    if (s.running !== true && (s.obs_issue === s.error || s.obs_listeners > 0)) return '';
    return s.obs_issue;
  }

  function renderObsIssue(text) {
    const issue = $('obs-issue');
    issue.hidden = !text;
    setText(issue, text);
  }

  // One element per cause in its slot, made when first needed.
  function causeElement(cause) {
    const slot = $(`causes-${cause.slot}`);
    if (!slot) return null;
    let element = slot.querySelector(`[data-cause="${cause.id}"]`);
    if (!element) {
      element = document.createElement(cause.slot === 'start' ? 'li' : 'p');
      element.dataset.cause = cause.id;
      element.className = cause.slot === 'start' ? 'reason' : `banner banner-${cause.look || 'warn'}`;
      element.hidden = true;
      slot.append(element);
    }
    return element;
  }

  function renderCauses() {
    const phase = phaseOf(facts);
    const look = PHASES[phase];
    const pill = $('state-pill');
    setText(pill, facts.status ? look.pill(facts.status) : look.pill({}));
    pill.dataset.phase = phase;
    pill.classList.toggle('pill-live', look.look === 'live');
    pill.classList.toggle('pill-idle', look.look !== 'live');

    const blocking = [];
    for (const cause of CAUSES) {
      const text = cause.text(facts) || '';
      if (text && cause.blocksStart) blocking.push(cause.id);
      if (cause.render) cause.render(text, facts);
      else if (cause.slot) {
        const element = causeElement(cause);
        if (element) {
          element.hidden = !text;
          setText(element, text);
        }
      }
    }
    const start = $('start');
    start.disabled = !TOKEN || blocking.length > 0 || busy.start;
    start.dataset.blockedBy = blocking.join(' ');
    $('stop').disabled = !TOKEN || !(facts.status && facts.status.running === true) || busy.stop;
    $('emergency').disabled = !TOKEN || busy.emergency;
    // While a run is under way the run itself holds 开始翻译 back: the
    // reasons a start could not work wait until it has ended.
    const running = facts.status !== null && facts.status.running === true;
    for (const slot of document.querySelectorAll('[id^="causes-"]')) {
      slot.hidden = !slot.querySelector(':scope > :not([hidden])') || (slot.id === 'causes-start' && running);
    }
  }

  // Buttons whose request is under way.
  const busy = { start: false, stop: false, emergency: false };

  // ---------------------------------------------------------------------------
  // Status

  const lastShown = { transcript: null, usage: null, diagnostic: null };
  // The capture time of the run: the service's clock keeps counting after a
  // run has ended, so the page keeps the last value it saw while running.
  let runElapsed = null;

  // Status polls are numbered, so that a reply can be told from one to a poll
  // that was already under way when a button was answered.
  let pollsIssued = 0;

  function renderStatus(status, poll, playout) {
    facts.status = status;
    facts.statusPoll = poll;
    if (status.running !== true && facts.answer && poll > facts.answer.poll) facts.stopAsked = false;
    renderCauses();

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
    // A player's last report says nothing once no OBS page listens any more.
    const fresh = playback.fresh === true && count > 0;
    setText($('f-playback'), fresh ? PLAYBACK_NAMES[playback.state] || String(playback.state) : '暂无报告');
    $('f-playback').classList.toggle('warn-text', fresh && playback.state !== 'running');
    setText(
      $('f-queued'),
      fresh && typeof playback.queued_seconds === 'number' ? `${playback.queued_seconds.toFixed(1)} 秒` : '—',
    );

    renderPlayout(fresh ? playback : null, playout || null);

    setText($('f-input'), audioAmount(status.input_audio_bytes, CAPTURE_BYTES_PER_SECOND));
    setText($('f-audio'), audioAmount(status.audio_bytes, TRANSLATED_BYTES_PER_SECOND));
    setText($('f-broadcast'), audioAmount(status.broadcast_bytes, TRANSLATED_BYTES_PER_SECOND));

    renderTranscript(status.transcript || '');
    renderRunUsage(status.usage);
    renderDiagnostic(status.diagnostic);
  }

  // A run that ended by a failure: its error stands out at the top, in the
  // state pill and in the window's title until the next start clears it.
  const PAGE_TITLE = document.title;
  let failureShown = false;

  function renderFailure(error, f) {
    const failed = Boolean(error) && f.status.running !== true;
    // The output check shown may predate the stop: take it anew at once.
    if (failed && !failureShown) loadSafety();
    failureShown = failed;
    const banner = $('error-banner');
    banner.hidden = !error;
    banner.classList.toggle('banner-stopped', failed);
    // An error that says itself that translation stopped needs no heading.
    const heading = failed ? (error.includes('停止') ? '' : '翻译已停止：') : '错误：';
    setText($('error-title'), heading);
    $('error-title').hidden = heading === '';
    setText($('error-text'), error);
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
    const behind = playback.queued_seconds >= CATCHING_UP_SHOWN_FROM && facts.status && facts.status.running === true;
    if (playout.catching_up === true && behind) parts.push('正在追赶');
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
    const down = ok ? '' : text;
    if (facts.linkDown !== down) setFact('linkDown', down);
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
      chooseMicrophone(inputs, previous, defaultInput);
      facts.microphones = inputs.length;
      renderCauses();
      setText(note, inputs.length === 0 ? '请连接麦克风后点 “刷新”。' : '');
    } catch (_) {
      setText(note, '无法读取设备列表。');
    }
  }

  // ---------------------------------------------------------------------------
  // Microphone level: before a start, while "试听麦克风" is on, a short look at
  // the chosen microphone every few hundred milliseconds; during a run, the
  // run's own level. The bar spans -60 to 0 dB of full scale.

  const METER_INTERVAL_MS = 400;
  const METER_FLOOR_DB = -60;
  let meterListening = false;
  let meterBusy = false;

  function renderMeter(reading) {
    const meter = $('mic-meter');
    const level = typeof reading.level_db === 'number' ? reading.level_db : METER_FLOOR_DB;
    const shown = Math.max(METER_FLOOR_DB, Math.min(0, level));
    $('mic-meter-fill').style.width = `${((shown - METER_FLOOR_DB) / -METER_FLOOR_DB) * 100}%`;
    meter.querySelector('[role="meter"]').setAttribute('aria-valuenow', String(Math.round(shown)));
    meter.dataset.speech = reading.speech === true ? 'true' : 'false';
    meter.dataset.level = String(level);
    const label = reading.speech === true ? '听到说话' : '安静';
    setText($('mic-meter-text'), `${label} ${level <= -100 ? '—' : Math.round(level)} dB`);
  }

  function setListening(on) {
    meterListening = on;
    const button = $('mic-listen');
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    setText(button, on ? '停止试听' : '试听麦克风');
  }

  async function readMeter() {
    const running = facts.status !== null && facts.status.running === true;
    if (meterBusy || (!running && !meterListening)) return;
    const selected = $('input-device').value;
    if (!running && selected === '') return;
    meterBusy = true;
    try {
      const result = await api('/api/microphone-level', { input_device: selected === '' ? null : Number(selected) });
      if (result.ok && result.data) {
        renderMeter(result.data);
      } else if (!running) {
        setListening(false);
        setText($('mic-meter-text'), errorText(result));
      }
    } catch (_) {
      // The link line reports a lost connection.
    } finally {
      meterBusy = false;
    }
  }

  function initMeter() {
    $('mic-listen').addEventListener('click', () => {
      setListening(!meterListening);
      readMeter();
    });
    setInterval(readMeter, METER_INTERVAL_MS);
  }

  // ---------------------------------------------------------------------------
  // Output safety

  let safetyBusy = false;
  // Output checks are numbered, so that an answer can be told from a check
  // that began after it.
  let safetyChecksStarted = 0;

  async function loadSafety() {
    if (safetyBusy) return;
    safetyBusy = true;
    safetyChecksStarted += 1;
    const number = safetyChecksStarted;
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
      setFact('safety', { safe: safe === true, reason: typeof reason === 'string' ? reason : '', number });
      loadPlayingOutputs(safe === true);
      line.className = safe ? 'safety safety-ok' : 'safety safety-bad';
      setText(
        line,
        safe ? `电脑输出已静音（${count} 个输出设备），可以开始翻译。` : reason || '电脑输出未静音，已阻止翻译。',
      );
    } catch (_) {
      line.className = 'safety safety-unknown';
      setText(line, '无法检查电脑输出。');
      setFact('safety', null);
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
      keepGlossary();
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
  // What the page keeps between loads: the workspace, the microphone (by its
  // name, which survives a replug where the index does not) and the glossary,
  // in this browser's local storage. The gateway token is never kept.

  const KEPT = {
    workspace: 'orvessa.workspace',
    microphone: 'orvessa.microphone',
    glossary: 'orvessa.glossary',
  };

  function keep(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch (_) {
      // Storage refused (private window, quota): the page works without it.
    }
  }

  function kept(key) {
    try {
      const text = localStorage.getItem(key);
      return text === null ? null : JSON.parse(text);
    } catch (_) {
      return null;
    }
  }

  function keepGlossary() {
    const rows = [];
    for (const row of $('phrases').children) {
      rows.push([row.querySelector('.phrase-source').value, row.querySelector('.phrase-target').value]);
    }
    keep(KEPT.glossary, rows);
  }

  function restoreKept() {
    const workspace = kept(KEPT.workspace);
    if (typeof workspace === 'string') $('workspace-id').value = workspace;
    const glossary = kept(KEPT.glossary);
    if (Array.isArray(glossary)) {
      for (const pair of glossary) {
        if (Array.isArray(pair) && typeof pair[0] === 'string' && typeof pair[1] === 'string') addPhraseRow(pair[0], pair[1]);
      }
    }
    facts.workspace = $('workspace-id').value;
    facts.apiKey = $('api-key').value; // a field the browser itself filled in again
    $('workspace-id').addEventListener('input', () => {
      keep(KEPT.workspace, $('workspace-id').value);
      setFact('workspace', $('workspace-id').value);
    });
    $('api-key').addEventListener('input', () => setFact('apiKey', $('api-key').value));
    $('phrases').addEventListener('input', keepGlossary);
    $('input-device').addEventListener('change', () => {
      const option = $('input-device').selectedOptions[0];
      if (option && option.value !== '') keep(KEPT.microphone, { name: option.textContent });
    });
  }

  // The microphone shown: the one of the running run, else the one chosen on
  // this page before the list was read again, else the kept one by name,
  // else the system's default.
  function chooseMicrophone(inputs, previous, defaultInput) {
    const select = $('input-device');
    const ids = inputs.map((device) => String(device.id));
    const keptMicrophone = kept(KEPT.microphone);
    const byName = (name) => inputs.find((device) => device.name === name);
    const running = runInfo && runInfo.running === true ? ids.find((id) => id === String(runInfo.input_device)) : undefined;
    const keptMatch = keptMicrophone && typeof keptMicrophone.name === 'string' ? byName(keptMicrophone.name) : undefined;
    if (running !== undefined) select.value = running;
    else if (previous && ids.includes(previous)) select.value = previous;
    else if (keptMatch) select.value = String(keptMatch.id);
    else if (defaultInput !== null && ids.includes(String(defaultInput))) select.value = String(defaultInput);
  }

  // ---------------------------------------------------------------------------
  // The running run: its microphone and workspace (GET /api/run), so that the
  // dock and the full page show the same run whichever of them started it.

  let runInfo = null;

  async function loadRun() {
    try {
      const result = await api('/api/run');
      if (!result.ok || !result.data) return;
      const was = runInfo;
      runInfo = result.data;
      if (runInfo.running !== true) return;
      const changed = !was || was.running !== true || was.workspace_id !== runInfo.workspace_id || was.input_device !== runInfo.input_device;
      if (!changed) return;
      if (typeof runInfo.workspace_id === 'string') {
        $('workspace-id').value = runInfo.workspace_id;
        setFact('workspace', runInfo.workspace_id);
      }
      const select = $('input-device');
      const id = String(runInfo.input_device);
      if ([...select.options].some((option) => option.value === id)) select.value = id;
      else loadDevices();
    } catch (_) {
      // The status poll tells when the service is gone.
    }
  }

  // ---------------------------------------------------------------------------
  // The outputs that play (GET /api/output-names): named beside the output
  // check's own reason while it finds an output not muted.

  let namesAsked = 0;

  async function loadPlayingOutputs(safe) {
    const line = $('safety-names');
    namesAsked += 1;
    const asked = namesAsked;
    if (safe) {
      line.hidden = true;
      return;
    }
    try {
      const result = await api('/api/output-names');
      if (asked !== namesAsked) return;
      const outputs = result.ok && result.data && Array.isArray(result.data.outputs) ? result.data.outputs : [];
      const playing = outputs.filter((output) => output.muted === false).map((output) => output.name);
      line.hidden = playing.length === 0;
      setText(line, playing.length ? `未静音：${playing.join('、')}` : '');
      if (facts.safety && facts.safety.safe === false) setFact('safety', { ...facts.safety, playing });
    } catch (_) {
      line.hidden = true;
    }
  }

  // ---------------------------------------------------------------------------
  // Emergency stop from the keyboard: Ctrl+Alt+S in this page and in the dock
  // (while it has the focus; the desktop program's hotkey works everywhere).

  const EMERGENCY_KEY = { code: 'KeyS', label: 'Ctrl+Alt+S' };

  function emergencyStop() {
    return command('emergency', '/api/emergency-stop', {}, '已紧急停止。');
  }

  function initEmergencyKey() {
    setText($('emergency-key'), `紧急停止快捷键：${EMERGENCY_KEY.label}`);
    document.addEventListener('keydown', (event) => {
      if (!event.ctrlKey || !event.altKey || event.shiftKey || event.metaKey || event.code !== EMERGENCY_KEY.code) return;
      event.preventDefault();
      if (TOKEN && !busy.emergency) emergencyStop();
    });
  }

  // ---------------------------------------------------------------------------
  // Commands

  // `name` is the button's key in `busy`; its answer becomes a fact of the
  // table, which shows it for as long as its cause holds.
  async function command(name, path, body, okText) {
    busy[name] = true;
    renderCauses();
    const running = Boolean(facts.status && facts.status.running === true);
    const answer = (text, kind) =>
      setFact('answer', { text, kind, poll: pollsIssued, running, safetyNumber: safetyChecksStarted });
    try {
      const result = await api(path, body);
      if (result.ok) {
        if (name !== 'start') facts.stopAsked = true;
        answer(okText, 'ok');
      } else {
        answer(errorText(result), 'error');
        // A refusal may know better than the last output check: check anew.
        if (isGuardText(errorText(result))) loadSafety();
      }
      return result;
    } catch (_) {
      answer('无法连接本机服务。', 'error');
      return null;
    } finally {
      busy[name] = false;
      renderCauses();
    }
  }

  async function start() {
    let phrases;
    try {
      phrases = collectPhrases();
    } catch (problem) {
      setFact('answer', { text: problem.message, kind: 'error', poll: pollsIssued, running: false, safetyNumber: 0 });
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
    await command('start', '/api/start', body, '已开始翻译。');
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
      const details = { 结果: check.ok ? '成功' : '失败', 类别: CHECK_CATEGORIES[check.category] || check.category };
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
  // The link to OBS's WebSocket server (GET /api/obs-link): its state in plain
  // words, the one-click set-up, the live checks of the input that carries the
  // English with their fixes, and OBS's own meter of it beside "已送 OBS".
  // Self-contained: its own poll, its own elements (the "obs-link" block).

  const OBS_LINK_INTERVAL_MS = 400;
  const OBS_LINK_PILLS = {
    connected: ['已连接 OBS', 'pill-ok'],
    connecting: ['正在连接 OBS', 'pill-muted'],
    not_found: ['未连接 OBS', 'pill-bad'],
    needs_password: ['需要密码', 'pill-bad'],
    wrong_password: ['密码不对', 'pill-bad'],
    too_old: ['OBS 版本太旧', 'pill-bad'],
  };
  let obsLinkShown = '';
  let obsAskedForPassword = false;

  function renderObsChecks(report) {
    const list = $('obs-checks');
    const key = JSON.stringify(report.checks || []);
    if (key === obsLinkShown) return;
    obsLinkShown = key;
    list.replaceChildren();
    for (const check of report.checks || []) {
      const item = document.createElement('li');
      item.className = check.ok ? 'obs-check obs-check-ok' : 'obs-check obs-check-bad';
      item.dataset.check = check.id;
      const mark = document.createElement('span');
      mark.className = 'obs-check-mark';
      mark.textContent = check.ok ? '✓' : '✗';
      const text = document.createElement('span');
      text.className = 'obs-check-text';
      text.textContent = check.text;
      item.append(mark, text);
      if (!check.ok && check.fix) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'btn btn-small obs-fix';
        if (check.id === 'exists') {
          button.textContent = '一键设置';
          button.addEventListener('click', obsSetup);
        } else {
          button.textContent = '修复';
          button.addEventListener('click', () => obsFix(check.id, button));
        }
        item.append(button);
      }
      list.append(item);
    }
  }

  function renderObsMeter(report) {
    const meter = $('f-obs-meter');
    if (report.state !== 'connected' || !report.source) {
      setText(meter, '—');
      meter.classList.remove('warn-text');
      return;
    }
    if (typeof report.meter_db === 'number') {
      setText(meter, report.meter_db <= -60 ? '无声' : `${report.meter_db.toFixed(0)} dB`);
      const bar = Math.max(0, Math.min(100, Math.round(((report.meter_db + 60) / 60) * 100)));
      meter.style.setProperty('--obs-level', `${bar}%`);
    } else {
      setText(meter, '未在翻译');
      meter.style.setProperty('--obs-level', '0%');
    }
    meter.classList.toggle('warn-text', Boolean(report.hears_nothing));
  }

  function renderObsLink(report) {
    const [pillText, pillClass] = OBS_LINK_PILLS[report.state] || OBS_LINK_PILLS.not_found;
    const pill = $('obs-link-pill');
    setText(pill, pillText);
    for (const name of ['pill-ok', 'pill-bad', 'pill-muted']) pill.classList.toggle(name, name === pillClass);
    setText($('obs-link-text'), report.text || '');
    $('obs-link-text').classList.toggle('warn-text', report.state !== 'connected' && report.state !== 'connecting');
    $('obs-setup').disabled = report.state !== 'connected';
    const source = $('obs-link-source');
    setText(source, report.source ? `译音来源：${report.source.name}` : '');
    source.hidden = !report.source;
    const hears = $('obs-hears-nothing');
    hears.hidden = !report.hears_nothing;
    setText(hears, report.hears_nothing || '');
    renderObsChecks(report.state === 'connected' ? report : { checks: [] });
    renderObsMeter(report);
    const captions = $('obs-stream-captions');
    if (document.activeElement !== captions) captions.checked = report.stream_captions === true;
    const note = $('obs-captions-note');
    setText(note, report.stream_captions ? (report.streaming ? `正在推流，已发送 ${report.captions_sent} 句字幕` : '未在推流，不发送字幕') : '');
    const carrier = $('obs-carrier');
    if (document.activeElement !== carrier && carrier.dataset.edited !== '1') carrier.value = report.carrier || '';
    const password = $('obs-password');
    if (report.password_typed) password.placeholder = '已使用你填写的密码（不会显示）';
    else if (report.password_from_settings) password.placeholder = '已从 OBS 设置读取，无需填写';
    else password.placeholder = '在 OBS 的 WebSocket 服务器设置中查看';
    // The password field comes into view when OBS asks for one.
    const asking = report.state === 'needs_password' || report.state === 'wrong_password';
    if (asking && !obsAskedForPassword) $('obs-link').querySelector('.obs-link-settings').open = true;
    obsAskedForPassword = asking;
  }

  async function pollObsLink() {
    try {
      const result = await api('/api/obs-link');
      if (result.ok && result.data) renderObsLink(result.data);
    } catch (_) {
      // The link pill of the local service tells about that.
    } finally {
      setTimeout(pollObsLink, OBS_LINK_INTERVAL_MS);
    }
  }

  function showObsResult(ok, text) {
    const box = $('obs-setup-result');
    box.hidden = false;
    box.classList.toggle('message-error', !ok);
    setText(box, text);
  }

  async function obsSetup() {
    const button = $('obs-setup');
    button.disabled = true;
    showObsResult(true, '正在设置 OBS……');
    try {
      const result = await api('/api/obs-setup', { captions: $('obs-setup-captions').checked });
      if (result.ok && result.data) showObsResult(result.data.ok === true, result.data.text);
      else showObsResult(false, errorText(result));
    } catch (_) {
      showObsResult(false, '无法连接本机服务');
    } finally {
      button.disabled = false;
    }
  }

  async function obsFix(check, button) {
    button.disabled = true;
    try {
      const result = await api('/api/obs-fix', { check });
      if (result.ok && result.data) showObsResult(result.data.ok === true, result.data.text);
      else showObsResult(false, errorText(result));
    } catch (_) {
      showObsResult(false, '无法连接本机服务');
    } finally {
      button.disabled = false;
    }
  }

  // What was last sent as the typed port; a save sends the port only when
  // it changed (each change links OBS again).
  let obsPortSent = '';

  async function saveObsLink() {
    const body = { carrier: $('obs-carrier').value, stream_captions: $('obs-stream-captions').checked };
    const password = $('obs-password').value;
    if (password !== '') body.password = password;
    const port = $('obs-port').value.trim();
    if (port !== obsPortSent) body.port = port === '' ? null : Number(port);
    const result = await api('/api/obs-link', body).catch(() => null);
    $('obs-password').value = '';
    $('obs-carrier').dataset.edited = '';
    if (!result) showObsResult(false, '无法连接本机服务');
    else if (!result.ok) showObsResult(false, errorText(result));
    else {
      obsPortSent = port;
      const relinks = body.password !== undefined || body.port !== undefined;
      showObsResult(true, relinks ? '已保存，正在重新连接 OBS……' : '已保存。');
    }
  }

  function initObsLink() {
    $('obs-setup').addEventListener('click', obsSetup);
    $('obs-link-save').addEventListener('click', saveObsLink);
    $('obs-carrier').addEventListener('input', () => {
      $('obs-carrier').dataset.edited = '1';
    });
    $('obs-stream-captions').addEventListener('change', () =>
      api('/api/obs-link', { stream_captions: $('obs-stream-captions').checked }).catch(() => null),
    );
    pollObsLink();
  }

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
    renderEchoWaveform(reading);
  }

  // The waveform stage's line: its coherence z at the best lag and summed over
  // a room's lags (about 4 to 6 without an echo; 7 and 12 make a hit).
  function renderEchoWaveform(reading) {
    const fixed = (value) => (typeof value === 'number' ? value.toFixed(1) : '—');
    let text = '';
    if (reading && typeof reading.coherence_z === 'number' && (reading.listening === true || reading.echo === true)) {
      text = `波形相干 z ${fixed(reading.coherence_z)}（最高 ${fixed(reading.peak_coherence_z)}）` +
        ` · 混响 z ${fixed(reading.room_z)}（最高 ${fixed(reading.peak_room_z)}）`;
      if (reading.echo === true && reading.echo_stage === 'waveform') text += ' · 由波形确认';
    }
    setText($('echo-guard-waveform'), text);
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
    initEmergencyKey();
    restoreKept();
    updatePhrasesEmpty();
    $('add-phrase').addEventListener('click', () => addPhraseRow().querySelector('.phrase-source').focus());
    $('refresh-devices').addEventListener('click', loadDevices);
    // A microphone plugged in while the page was away shows when it is back.
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden && TOKEN && (!facts.status || facts.status.running !== true)) loadDevices();
    });
    $('refresh-safety').addEventListener('click', loadSafety);
    $('start').addEventListener('click', start);
    $('stop').addEventListener('click', () => command('stop', '/api/stop', {}, '正在停止，等待最后一句译完……'));
    $('emergency').addEventListener('click', emergencyStop);
    $('check-cloud').addEventListener('click', checkCloud);
    $('query-usage').addEventListener('click', queryUsage);

    if (!TOKEN) {
      $('token-warning').hidden = false;
      setLink(false, '缺少访问令牌');
      for (const button of document.querySelectorAll('button')) button.disabled = true;
      return;
    }
    pollStatus();
    initObsLink();
    pollEchoGuard();
    loadRun().then(loadDevices);
    loadSafety();
    initMeter();
    setInterval(() => {
      if (!facts.status || facts.status.running !== true) loadSafety();
    }, SAFETY_INTERVAL_MS);
    setInterval(() => {
      if (facts.status && facts.status.running === true) loadRun();
    }, RUN_INTERVAL_MS);
  }

  init();
})();
