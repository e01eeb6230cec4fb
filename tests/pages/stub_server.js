// A stand-in for the local control server, for the browser page tests: it
// serves the page files with the real security headers, keeps the same
// gate (Host, X-Local-Token, Origin, JSON content type) and answers the API
// with fixed JSON of the real shapes. Every API request is recorded so that
// a test can check what a page sent; the OBS feed is driven by the test.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'";

const PAGES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/style.css': ['style.css', 'text/css; charset=utf-8'],
  '/obs': ['obs.html', 'text/html; charset=utf-8'],
  '/obs.js': ['obs.js', 'text/javascript; charset=utf-8'],
  '/captions': ['captions.html', 'text/html; charset=utf-8'],
  '/captions.js': ['captions.js', 'text/javascript; charset=utf-8'],
};

const PLAYER_STATES = ['running', 'suspended', 'closed', 'disconnected'];
const ISSUE_KINDS = ['backlog', 'disconnected', 'blocked'];

function idleStatus() {
  return {
    state: '已停止',
    error: '',
    transcript: '',
    usage: null,
    running: false,
    obs_listeners: 0,
    obs_issue: '',
    audio_bytes: 0,
    broadcast_bytes: 0,
    obs_playback: { state: 'unknown', queued_seconds: null, fresh: false },
    obs_playout: { gaps_last_minute: null, catching_up: null, fresh: false },
    diagnostic: null,
    input_audio_bytes: 0,
    capture_elapsed: null,
  };
}

function frameHead(length) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(length >>> 0, 0);
  return head;
}

const KEEP_ALIVE = frameHead(0);
const HALT_FRAME = frameHead(0xffffffff);

// One audio frame of `seconds` of a quiet 440 Hz tone (s16le, mono, 24 kHz), in
// slices of at most 9600 bytes.
function audioFrames(seconds) {
  const samples = Math.round(seconds * 24000);
  const pcm = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i += 1) {
    pcm.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / 24000) * 3000), i * 2);
  }
  const frames = [];
  for (let offset = 0; offset < pcm.length; offset += 9600) {
    const slice = pcm.subarray(offset, Math.min(offset + 9600, pcm.length));
    frames.push(frameHead(slice.length), slice);
  }
  return Buffer.concat(frames);
}

class StubServer {
  constructor({ pageDir, token }) {
    this.pageDir = pageDir;
    this.token = token;
    this.port = 0;
    this.received = [];
    this.feeds = new Set();
    this.reset();
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.launcher = http.createServer((req, res) => this.openLauncher(req, res));
    this.launcherPort = 0;
  }

  reset() {
    this.received = [];
    this.haltOnConnect = true; // a feed starts with a halt frame, as after a start
    this.refuseFeeds = 0; // feed requests still to be answered 503
    this.testFiles = {}; // path -> [text, content type], for test aids
    this.status = idleStatus();
    this.safety = { safe: true, devices: [73], reason: '' };
    this.outputs = []; // GET /api/output-names: { id, name, muted } each
    this.run = { running: false, workspace_id: '', input_device: null, input_name: '' }; // GET /api/run
    this.devices = {
      inputs: [
        { id: 0, name: '内置麦克风' },
        { id: 2, name: 'USB 会议麦克风' },
      ],
      outputs: [{ id: 1, name: '内置扬声器' }],
      default_input: 2,
    };
    this.startReply = { status: 200, body: { ok: true } };
    this.afterStart = null; // called as a start comes in, before it is answered
    this.checkReply = {
      ok: false,
      category: 'http_status',
      stage: 'connect',
      diagnostic_trace: ['cloud_check.cpp:88:check_connection', 'ws_client.cpp:140:handshake'],
      diagnostic_type: 'HandshakeRejected',
      http_status: 401,
    };
    this.usageReply = { plan: 'pro', minutes_used: 12.5, minutes_limit: 600 };
  }

  async listen() {
    const bind = (server) =>
      new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
    this.port = await bind(this.server);
    this.launcherPort = await bind(this.launcher);
    return this.port;
  }

  async close() {
    this.dropFeeds();
    for (const server of [this.server, this.launcher]) {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(() => resolve()));
    }
  }

  // An address on another origin that moves on to `target` by itself.
  launchUrl(target) {
    return `http://127.0.0.1:${this.launcherPort}/?to=${encodeURIComponent(target)}`;
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  // Writes bytes to every open OBS feed.
  sendFeed(bytes) {
    for (const res of this.feeds) res.write(bytes);
  }

  // Ends every open OBS feed, as the server does when it drops a listener.
  dropFeeds() {
    for (const res of this.feeds) {
      clearInterval(res.keepAlive);
      res.end();
    }
    this.feeds.clear();
  }

  requests(method, pathname) {
    return this.received.filter((r) => r.method === method && r.path === pathname);
  }

  headers(extra = {}) {
    return {
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
      'Content-Security-Policy': CSP,
      'Referrer-Policy': 'no-referrer',
      Connection: 'close',
      ...extra,
    };
  }

  reply(res, status, body, contentType = 'application/json; charset=utf-8') {
    const bytes = Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body), 'utf8');
    res.writeHead(status, this.headers({ 'Content-Type': contentType, 'Content-Length': bytes.length }));
    res.end(bytes);
  }

  handle(req, res) {
    const pathname = new URL(req.url, 'http://placeholder').pathname;
    const hostOk = req.headers.host === `127.0.0.1:${this.port}`;
    const tokenOk = req.headers['x-local-token'] === this.token;

    if (req.method === 'GET') {
      if (!hostOk) return this.reply(res, 403, { error: '无效地址' });
      if (PAGES[pathname]) {
        const [file, type] = PAGES[pathname];
        return this.reply(res, 200, fs.readFileSync(path.join(this.pageDir, file)), type);
      }
      if (this.testFiles[pathname]) {
        const [text, type] = this.testFiles[pathname];
        return this.reply(res, 200, Buffer.from(text), type);
      }
      // The browser's own icon request gets what the real gate gives it.
      if (pathname === '/favicon.ico') return this.reply(res, 403, { error: '未授权' });
      this.received.push({ method: 'GET', path: pathname, headers: req.headers, body: null, at: Date.now() });
      if (!tokenOk) return this.reply(res, 403, { error: '未授权' });
      switch (pathname) {
        case '/api/status': {
          // The player's own account is kept beside the status, as the program keeps it.
          const { obs_playout: _, ...status } = this.status;
          return this.reply(res, 200, status);
        }
        case '/api/obs-playout':
          return this.reply(res, 200, this.status.obs_playout || { gaps_last_minute: null, catching_up: null, fresh: false });
        case '/api/obs-link':
          // No OBS to link to: what the program answers then.
          return this.reply(res, 200, {
            state: 'not_found', text: '未连接 OBS', obs_version: '', port: 4455, password_from_settings: false,
            password_typed: false, carrier: null, source: null, checks: [], meter_db: null, hears_nothing: null,
            streaming: false, stream_captions: false, captions_sent: 0,
          });
        case '/api/devices':
          return this.reply(res, 200, this.devices);
        case '/api/audio-safety':
          return this.reply(res, 200, this.safety);
        case '/api/output-names':
          return this.reply(res, 200, { outputs: this.outputs });
        case '/api/run':
          return this.reply(res, 200, this.run);
        case '/api/echo-guard':
          return this.reply(res, 200, this.echoGuard || { listening: false, english_present: false, comparisons: 0, echo: false });
        case '/api/pcm':
          return this.openFeed(res);
        default:
          return this.reply(res, 404, { error: '不存在' });
      }
    }

    if (req.method !== 'POST') return this.reply(res, 501, Buffer.alloc(0), 'text/plain');
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body;
      try {
        body = JSON.parse(text);
      } catch (_) {
        body = undefined;
      }
      this.received.push({ method: 'POST', path: req.url, headers: req.headers, body, at: Date.now() });
      if (!hostOk || !tokenOk || req.headers.origin !== this.origin) return this.reply(res, 403, { error: '未授权' });
      const type = (req.headers['content-type'] || '').split(';')[0].trim();
      if (type !== 'application/json') return this.reply(res, 415, { error: '请求格式错误' });
      if (body === null || typeof body !== 'object' || Array.isArray(body)) {
        return this.reply(res, 400, { error: '请求格式错误' });
      }
      this.route(req.url, body, res);
    });
    return undefined;
  }

  route(target, body, res) {
    switch (target) {
      case '/api/obs-metrics': {
        if (!PLAYER_STATES.includes(body.state)) return this.reply(res, 400, { error: '无效播放器状态' });
        const q = body.queued_seconds;
        if (typeof q !== 'number' || !Number.isFinite(q) || q < 0 || q > 30.1) {
          return this.reply(res, 400, { error: '无效排队时长' });
        }
        return this.reply(res, 200, { ok: true });
      }
      case '/api/obs-playout': {
        const gaps = body.gaps_last_minute;
        if (!Number.isInteger(gaps) || gaps < 0 || gaps > 10000 || typeof body.catching_up !== 'boolean') {
          return this.reply(res, 400, { error: '请求格式错误' });
        }
        return this.reply(res, 200, { ok: true });
      }
      case '/api/obs-error':
        if (!ISSUE_KINDS.includes(body.kind)) return this.reply(res, 400, { error: '无效状态' });
        return this.reply(res, 200, { ok: true });
      case '/api/stop':
      case '/api/emergency-stop':
        return this.reply(res, 200, { ok: true });
      case '/api/usage':
        return this.reply(res, 200, this.usageReply);
      case '/api/check-cloud':
        return this.reply(res, 200, this.checkReply);
      case '/api/microphone-level':
        // A quiet microphone: the run's while it runs, else a look.
        return this.reply(res, 200, {
          source: this.status.running ? 'run' : 'look',
          level_db: -62,
          peak_db: -55,
          speech: false,
        });
      case '/api/start':
        // Like the engine: an accepted start makes the status running at once.
        if (this.startReply.status === 200) this.status = { ...this.status, running: true, state: '正在连接阿里云……' };
        if (this.afterStart) this.afterStart();
        return this.reply(res, this.startReply.status, this.startReply.body);
      default:
        return this.reply(res, 404, { error: '不存在' });
    }
  }

  // Test aid on a port of its own: a page that moves on to `to` by itself.
  // Coming from another origin, the target page starts without any user
  // activation (a navigation the browser starts, as page.goto does, counts
  // as one for the origin it lands on).
  openLauncher(req, res) {
    if (new URL(req.url, 'http://placeholder').pathname !== '/') return this.reply(res, 404, { error: '不存在' });
    const target = new URL(req.url, 'http://placeholder').searchParams.get('to') || '/';
    const html = `<!DOCTYPE html><meta http-equiv="refresh" content="0;url=${encodeURI(target)}">`;
    return this.reply(res, 200, Buffer.from(html), 'text/html; charset=utf-8');
  }

  // The feed: a halt frame first (as after a start), then keep-alives; the
  // test writes audio and halt frames with sendFeed.
  openFeed(res) {
    if (this.refuseFeeds > 0) {
      this.refuseFeeds -= 1;
      return this.reply(res, 503, { error: '不存在' });
    }
    res.writeHead(200, this.headers({ 'Content-Type': 'application/octet-stream' }));
    res.flushHeaders();
    if (this.haltOnConnect) res.write(HALT_FRAME);
    res.keepAlive = setInterval(() => res.write(KEEP_ALIVE), 1000);
    res.on('close', () => {
      clearInterval(res.keepAlive);
      this.feeds.delete(res);
    });
    this.feeds.add(res);
    return undefined;
  }
}

module.exports = { StubServer, audioFrames, frameHead, HALT_FRAME, KEEP_ALIVE, CSP };
