// OBS page of Orvessa翻译: pulls the English audio feed from the local
// service, plays it through Web Audio, and reports its player's state and
// problems back. OBS loads this page as a browser source.
//
// Feed frames: a 4-byte big-endian length, then that many bytes of PCM
// (s16le, mono, 24 kHz); 0 is a keep-alive, 0xFFFFFFFF a halt (drop
// everything queued).
'use strict';

(() => {
  const TOKEN = location.hash.replace(/^#/, '');

  const SAMPLE_RATE = 24000;
  const MAX_PAYLOAD = 9600;
  const HALT = 0xffffffff;
  const LEAD_SECONDS = 0.15; // jitter lead before the first buffer after a gap
  const HORIZON_SECONDS = 1.0; // handed to the audio context ahead of time
  const PUMP_INTERVAL_MS = 100;
  const BACKLOG_SECONDS = 8; // more queued than this: report and drop the oldest
  const TRIM_TO_SECONDS = 1;
  const MAX_METRIC_SECONDS = 30.1;
  const METRIC_INTERVAL_MS = 1000;
  const RECONNECT_FIRST_MS = 1000;
  const RECONNECT_MAX_MS = 5000;
  const STALL_MS = 12000; // the service sends a keep-alive every 4 s
  const PLAYER_STATES = ['running', 'suspended', 'closed'];

  const statusLine = document.getElementById('status');
  const dot = document.getElementById('dot');
  const enableButton = document.getElementById('enable-sound');

  let ctx = null;
  let connected = false;
  let connectionNote = '正在连接本机翻译服务……';
  const pending = []; // AudioBuffers not yet handed to the context, oldest first
  let pendingSeconds = 0;
  const scheduled = new Set(); // sources handed to the context
  let nextTime = 0; // context time at which the next buffer starts
  let carry = null; // the first byte of a sample split across two frames
  let blockedReported = false;
  let backlogReported = false;
  let disconnectReported = false;

  // ---------------------------------------------------------------------------
  // Reports to the local service (failures are ignored: the next metric retries)

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'X-Local-Token': TOKEN, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      cache: 'no-store',
    }).catch(() => null);
  }

  function reportIssue(kind) {
    return post('/api/obs-error', { kind });
  }

  function playerState() {
    if (!connected) return 'disconnected';
    if (!ctx) return 'closed';
    return PLAYER_STATES.includes(ctx.state) ? ctx.state : 'suspended';
  }

  function queuedSeconds() {
    const ahead = ctx ? Math.max(0, nextTime - ctx.currentTime) : 0;
    return ahead + pendingSeconds;
  }

  function reportMetric() {
    const queued = Math.min(Math.max(queuedSeconds(), 0), MAX_METRIC_SECONDS);
    post('/api/obs-metrics', { state: playerState(), queued_seconds: Math.round(queued * 1000) / 1000 });
    render();
  }

  // ---------------------------------------------------------------------------
  // Visible status (small: it shows in the source's interaction window)

  function render() {
    let text;
    let tone;
    if (!TOKEN) {
      text = '缺少访问令牌：请从控制台复制完整的 OBS 地址。';
      tone = 'bad';
    } else if (!ctx) {
      text = '此浏览器无法播放音频。';
      tone = 'bad';
    } else if (ctx.state !== 'running') {
      text = '声音未启用：请点击 “点击启用声音”。';
      tone = 'warn';
    } else if (!connected) {
      text = connectionNote;
      tone = 'warn';
    } else {
      const queued = queuedSeconds();
      text = queued >= 0.05 ? `Orvessa翻译译音已连接 · 待播 ${queued.toFixed(1)} 秒` : 'Orvessa翻译译音已连接';
      tone = 'ok';
    }
    if (statusLine.textContent !== text) statusLine.textContent = text;
    dot.className = `dot dot-${tone}`;
  }

  // ---------------------------------------------------------------------------
  // Playback

  function createContext() {
    const Context = window.AudioContext || window.webkitAudioContext;
    if (!Context) return null;
    try {
      return new Context({ latencyHint: 'interactive' });
    } catch (_) {
      return null;
    }
  }

  // A context that stays suspended means the browser waits for a click.
  function checkBlocked() {
    if (!ctx) return;
    if (ctx.state === 'running') {
      enableButton.hidden = true;
      blockedReported = false;
      pump();
    } else if (ctx.state === 'suspended') {
      enableButton.hidden = false;
      if (!blockedReported) {
        blockedReported = true;
        reportIssue('blocked');
      }
    }
    render();
  }

  function resume() {
    if (ctx && ctx.state === 'suspended') ctx.resume().then(checkBlocked, checkBlocked);
  }

  function toBuffer(bytes) {
    let data = bytes;
    if (carry !== null) {
      data = new Uint8Array(bytes.length + 1);
      data[0] = carry;
      data.set(bytes, 1);
      carry = null;
    }
    if (data.length % 2 === 1) {
      carry = data[data.length - 1];
      data = data.subarray(0, data.length - 1);
    }
    const frames = data.length / 2;
    if (frames === 0) return null;
    const buffer = ctx.createBuffer(1, frames, SAMPLE_RATE);
    const channel = buffer.getChannelData(0);
    const view = new DataView(data.buffer, data.byteOffset, data.length);
    for (let i = 0; i < frames; i += 1) channel[i] = view.getInt16(i * 2, true) / 32768;
    return buffer;
  }

  function enqueue(bytes) {
    if (!ctx || ctx.state === 'closed') return;
    const buffer = toBuffer(bytes);
    if (!buffer) return;
    pending.push(buffer);
    pendingSeconds += buffer.duration;
    pump();
    checkBacklog();
  }

  // Hands pending buffers to the context, back to back, up to the horizon.
  function pump() {
    if (!ctx || ctx.state === 'closed') return;
    const now = ctx.currentTime;
    while (pending.length > 0 && nextTime - now < HORIZON_SECONDS) {
      if (nextTime < now) nextTime = now + LEAD_SECONDS;
      const buffer = pending.shift();
      pendingSeconds = pending.length === 0 ? 0 : pendingSeconds - buffer.duration;
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(ctx.destination);
      source.onended = () => {
        scheduled.delete(source);
        source.disconnect();
      };
      source.start(nextTime);
      scheduled.add(source);
      nextTime += buffer.duration;
    }
  }

  function checkBacklog() {
    const queued = queuedSeconds();
    if (queued <= BACKLOG_SECONDS) {
      if (queued < TRIM_TO_SECONDS * 2) backlogReported = false;
      return;
    }
    // A context waiting for a click has its own report ("blocked").
    if (!backlogReported && ctx.state === 'running') {
      backlogReported = true;
      reportIssue('backlog');
    }
    while (pending.length > 0 && queuedSeconds() > TRIM_TO_SECONDS) {
      pendingSeconds -= pending.shift().duration;
    }
    if (pending.length === 0) pendingSeconds = 0;
  }

  // Halt frame: everything queued or scheduled goes, at once.
  function halt() {
    for (const source of scheduled) {
      source.onended = null;
      try {
        source.stop();
      } catch (_) {
        // never started or already stopped
      }
      source.disconnect();
    }
    scheduled.clear();
    pending.length = 0;
    pendingSeconds = 0;
    nextTime = 0;
    carry = null;
    backlogReported = false;
    render();
  }

  // ---------------------------------------------------------------------------
  // Feed

  // Splits the byte stream into frames; returns the bytes of an unfinished frame.
  function parseFrames(inbox) {
    let offset = 0;
    while (inbox.length - offset >= 4) {
      const length = new DataView(inbox.buffer, inbox.byteOffset + offset, 4).getUint32(0, false);
      if (length === 0) {
        offset += 4;
      } else if (length === HALT) {
        offset += 4;
        halt();
      } else if (length > MAX_PAYLOAD) {
        throw new Error('invalid feed frame');
      } else if (inbox.length - offset - 4 >= length) {
        enqueue(inbox.subarray(offset + 4, offset + 4 + length));
        offset += 4 + length;
      } else {
        break;
      }
    }
    return inbox.slice(offset);
  }

  function concat(a, b) {
    if (a.length === 0) return b;
    const joined = new Uint8Array(a.length + b.length);
    joined.set(a, 0);
    joined.set(b, a.length);
    return joined;
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // One feed connection, until it ends or fails.
  async function listen() {
    const controller = new AbortController();
    let stallTimer = 0;
    const armStall = () => {
      clearTimeout(stallTimer);
      stallTimer = setTimeout(() => controller.abort(), STALL_MS);
    };
    try {
      armStall();
      const response = await fetch('/api/pcm', {
        headers: { 'X-Local-Token': TOKEN },
        cache: 'no-store',
        signal: controller.signal,
      });
      if (!response.ok || !response.body) {
        connectionNote =
          response.status === 403 ? '访问令牌无效：请从控制台重新复制 OBS 地址。' : `本机服务拒绝连接（HTTP ${response.status}）。`;
        return false;
      }
      connected = true;
      disconnectReported = false;
      reportMetric(); // the control page learns of the connection at once
      const reader = response.body.getReader();
      let inbox = new Uint8Array(0);
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        armStall();
        inbox = parseFrames(concat(inbox, value));
      }
      return true;
    } catch (_) {
      return connected; // a stream that broke after it was open counts as a connection
    } finally {
      clearTimeout(stallTimer);
      controller.abort();
    }
  }

  async function feedLoop() {
    let delay = RECONNECT_FIRST_MS;
    for (;;) {
      connectionNote = '正在连接本机翻译服务……';
      render();
      const hadConnection = await listen();
      const wasConnected = connected;
      connected = false;
      if (wasConnected || hadConnection) delay = RECONNECT_FIRST_MS;
      if (!disconnectReported) {
        disconnectReported = true;
        reportIssue('disconnected');
        reportMetric();
      }
      if (!wasConnected && !hadConnection && connectionNote.startsWith('正在')) {
        connectionNote = '无法连接本机翻译服务，正在重试……';
      } else if (wasConnected) {
        connectionNote = '译音连接中断，正在重连……';
      }
      render();
      await sleep(delay);
      delay = Math.min(delay * 2, RECONNECT_MAX_MS);
    }
  }

  // ---------------------------------------------------------------------------

  function init() {
    if (!TOKEN) {
      render();
      return;
    }
    ctx = createContext();
    if (ctx) {
      ctx.addEventListener('statechange', checkBlocked);
      ctx.resume().then(checkBlocked, checkBlocked);
      // Without a click the resume stays pending while autoplay is blocked.
      setTimeout(checkBlocked, 800);
    }
    enableButton.addEventListener('click', resume);
    document.addEventListener('pointerdown', resume);
    document.addEventListener('keydown', resume);
    setInterval(pump, PUMP_INTERVAL_MS);
    setInterval(reportMetric, METRIC_INTERVAL_MS);
    render();
    feedLoop();
  }

  init();
})();
