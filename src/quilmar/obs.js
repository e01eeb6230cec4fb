// OBS page of Orvessa翻译: pulls the English audio feed from the local
// service, plays it, and reports its player's state and problems back. OBS
// loads this page as a browser source.
//
// This one file holds both halves of the player. Evaluated in the page, it
// reads the feed and hands the samples to the playout engine; evaluated in
// the AudioWorkletGlobalScope (the page loads it a second time with
// audioWorklet.addModule), it registers that engine, which drains a ring
// buffer on the audio thread.
//
// Feed frames: a 4-byte big-endian length, then that many bytes of PCM
// (s16le, mono, 24 kHz); 0 is a keep-alive, 0xFFFFFFFF a halt (drop
// everything queued).
'use strict';

const PLAYOUT_PROCESSOR = 'orvessa-playout';

// ---------------------------------------------------------------------------
// Playout engine (audio thread)
//
// A ring of 24 kHz samples that the page fills and the audio thread drains,
// read through a windowed-sinc interpolator at a fractional position, so any
// output rate and any small speed change stay continuous across frames.
// - Jitter buffer: playing starts (and starts again after running dry) only
//   once the first waiting sample has been held `target` seconds. A gap in
//   the middle of sound (the queue ran dry where the audio was not quiet, so
//   not at the end of an answer, and refilled within a second)
//   raises `target` to the late frame's lateness and a quarter; a frame that
//   comes in with the queue nearly empty raises it by what was missing.
//   After 10 s without either it sinks back to its base (time constant 30 s).
// - Catch-up: when the lowest queue level of the last 1.5 s stands above
//   `target`, silences (beyond their first 80 ms) are read four times as fast,
//   and sound up to 3 % faster, until the queue is back at `target`.
// - Hard cap: more than 20 s queued drops the oldest audio down to 16 s,
//   cutting at a silence where one is near.
// - Fades: every jump of the read position (a halt, a drop), the start after
//   a wait and the edge of running dry are faded over 4 ms.
function definePlayoutEngine() {
  const SOURCE_RATE = 24000;
  const RING_BITS = 20; // 1 048 576 samples, 43.7 s
  const RING_SIZE = 1 << RING_BITS;
  const RING_MASK = RING_SIZE - 1;
  const HALF_TAPS = 24; // interpolator reach on each side, in source samples
  const PHASES = 1024; // kernel rows between two source samples (nearest row used)
  const CUTOFF = 0.92; // of the source's Nyquist frequency
  const BASE_TARGET = 0.15; // seconds of lead before the first sample plays
  const MAX_TARGET = 1.0;
  const LOW_WATER = 0.03; // a frame arriving with less queued counts as late
  const LATE_SPARE = 1.25; // after a late frame, the lead is its lateness and a quarter
  const GAP_MAX = 1.0; // running dry for longer is a pause, not a late frame
  const TARGET_HOLD = 10; // seconds without a late frame before the target sinks
  const TARGET_DECAY = 30; // time constant of that sinking, seconds
  const FLOOR_WINDOW = 1.5; // seconds over which the queue's lowest level is taken
  const FLOOR_BLOCK = 0.25;
  const CATCH_UP_ABOVE = 0.02; // seconds above target before catching up
  const CATCH_UP_UNTIL = 0.005;
  const MAX_SPEED_UP = 0.03;
  const SILENCE_SPEED = 4;
  const SILENCE_KEEP = 0.08; // seconds of every silence kept as they are
  const QUIET = 1 / 256; // about -48 dBFS
  const QUIET_LOOKAHEAD = 240; // source samples that must be quiet ahead
  const HARD_CAP = 20;
  const CAP_KEEP = 16;
  const CUT_SEARCH = 3; // seconds searched for a silence to cut at
  const FADE_SECONDS = 0.004;
  const STATS_SECONDS = 0.1;

  // Interpolation kernel: Blackman-windowed sinc, each row normalised to
  // unit gain.
  const WIDTH = 2 * HALF_TAPS;
  const KERNEL = new Float32Array((PHASES + 1) * WIDTH);
  for (let p = 0; p <= PHASES; p += 1) {
    const frac = p / PHASES;
    let sum = 0;
    for (let k = 0; k < WIDTH; k += 1) {
      const t = k - HALF_TAPS + 1 - frac; // distance from the read position
      const x = CUTOFF * t;
      const sinc = x === 0 ? 1 : Math.sin(Math.PI * x) / (Math.PI * x);
      const w = Math.abs(t) >= HALF_TAPS ? 0 : 0.42 + 0.5 * Math.cos((Math.PI * t) / HALF_TAPS) + 0.08 * Math.cos((2 * Math.PI * t) / HALF_TAPS);
      const value = sinc * w;
      KERNEL[p * WIDTH + k] = value;
      sum += value;
    }
    for (let k = 0; k < WIDTH; k += 1) KERNEL[p * WIDTH + k] /= sum;
  }

  const WAITING = 0; // nothing played yet, or ran dry: waiting for the lead
  const PLAYING = 1;

  class Playout {
    constructor(rate) {
      this.rate = rate;
      this.baseStep = SOURCE_RATE / rate;
      this.fadeStep = 1 / Math.max(1, Math.round(FADE_SECONDS * rate));
      this.ring = new Float32Array(RING_SIZE);
      this.written = 0; // source samples ever written (absolute index)
      this.pos = 0; // read position, absolute and fractional
      this.frames = 0; // output frames rendered: the audio clock
      this.state = WAITING;
      this.waitingSince = -1; // audio clock when the first awaited sample came
      this.dryAt = -1; // audio clock when the queue ran dry while playing
      this.dryInSound = false; // whether it ran dry in sound (not at an answer's quiet end)
      this.gain = 0; // fade of starts and jumps
      this.tailGain = 0; // fade at the edge of running dry
      this.jumpTo = -1; // read position after the current fade-out
      this.jumpIsHalt = false; // after that jump, wait for a new lead
      this.target = BASE_TARGET;
      this.lastLate = -Infinity; // audio clock of the last late frame
      this.speed = 1;
      this.catchingUp = false;
      this.quietRun = 0; // quiet source samples played in a row
      this.floorBlocks = [];
      this.blockMin = Infinity;
      this.blockStart = 0;
      this.playingSince = 0;
      this.gaps = 0; // times the queue ran dry in the middle of speech and refilled within GAP_MAX
      this.speechGaps = 0; // times the queue ran dry in the middle of speech, however long the wait
      this.dryOuts = 0; // times the queue ran dry at all
      this.drops = 0; // times audio was dropped at the hard cap
      this.lastStats = -Infinity;
    }

    seconds(frames) {
      return frames / this.rate;
    }

    // Where reading goes on: past a pending jump, the jump's target.
    head() {
      return this.jumpTo >= 0 ? this.jumpTo : this.pos;
    }

    queuedSeconds() {
      return Math.max(0, this.written - this.head()) / SOURCE_RATE;
    }

    push(samples) {
      const now = this.frames;
      const queuedBefore = this.queuedSeconds();
      if (this.state === PLAYING && this.jumpTo < 0) {
        if (queuedBefore < LOW_WATER) this.raiseTarget(LOW_WATER - queuedBefore);
      } else if (this.state === WAITING && this.waitingSince < 0) {
        this.waitingSince = now;
        if (this.dryAt >= 0) {
          const gap = this.seconds(now - this.dryAt);
          if (gap < GAP_MAX && this.dryInSound) {
            // This frame came `target + gap` late: hold the next ones longer
            // than that, with some room to spare.
            this.gaps += 1;
            this.raiseTarget(Math.max(0, (this.target + gap) * LATE_SPARE + LOW_WATER - this.target));
          }
          this.dryAt = -1;
        }
      }
      const count = samples.length;
      let at = this.written & RING_MASK;
      for (let i = 0; i < count; i += 1) {
        this.ring[at] = samples[i] / 32768;
        at = (at + 1) & RING_MASK;
      }
      this.written += count;
      if (this.queuedSeconds() > HARD_CAP) this.dropOldest();
    }

    raiseTarget(by) {
      this.target = Math.min(MAX_TARGET, this.target + by);
      this.lastLate = this.frames;
    }

    // Source samples the interpolator can read from the current position.
    readable() {
      return this.written - HALF_TAPS - this.pos;
    }

    // Everything queued goes; what arrives afterwards starts afresh.
    halt() {
      this.dryAt = -1;
      this.catchingUp = false;
      this.speed = 1;
      if (this.state === PLAYING && this.gain > 0) {
        this.jumpTo = this.written;
        this.jumpIsHalt = true;
      } else {
        this.pos = this.written;
        this.jumpTo = -1;
        this.enterWaiting();
      }
    }

    enterWaiting() {
      this.state = WAITING;
      this.waitingSince = this.readable() > 0 ? this.frames : -1;
      this.gain = 0;
      this.tailGain = 0;
    }

    // Over the hard cap: the oldest audio goes, cut at a silence if one lies
    // within reach, so that CAP_KEEP seconds stay queued.
    dropOldest() {
      const from = this.head();
      let cut = this.written - CAP_KEEP * SOURCE_RATE;
      const searchEnd = Math.min(this.written - HALF_TAPS, cut + CUT_SEARCH * SOURCE_RATE);
      let run = 0;
      for (let i = Math.ceil(cut); i < searchEnd; i += 1) {
        run = Math.abs(this.ring[i & RING_MASK]) < QUIET ? run + 1 : 0;
        if (run >= QUIET_LOOKAHEAD) {
          cut = i - (QUIET_LOOKAHEAD >> 1);
          break;
        }
      }
      if (cut <= from) return;
      this.drops += 1;
      if (this.state === PLAYING && this.gain > 0) {
        this.jumpTo = Math.floor(cut);
      } else {
        this.pos = Math.floor(cut);
        this.jumpTo = -1;
      }
    }

    maxAbs(from, to) {
      let peak = 0;
      for (let i = Math.floor(from); i < to; i += 1) {
        const v = Math.abs(this.ring[i & RING_MASK]);
        if (v > peak) peak = v;
      }
      return peak;
    }

    // The lowest queue level of the last FLOOR_WINDOW seconds of playing.
    trackFloor(queued) {
      if (queued < this.blockMin) this.blockMin = queued;
      if (this.seconds(this.frames - this.blockStart) >= FLOOR_BLOCK) {
        this.floorBlocks.push(this.blockMin);
        if (this.floorBlocks.length > Math.round(FLOOR_WINDOW / FLOOR_BLOCK)) this.floorBlocks.shift();
        this.blockMin = queued;
        this.blockStart = this.frames;
      }
      let floor = this.blockMin;
      for (const value of this.floorBlocks) if (value < floor) floor = value;
      return floor;
    }

    resetFloor() {
      this.floorBlocks.length = 0;
      this.blockMin = Infinity;
      this.blockStart = this.frames;
      this.playingSince = this.frames;
    }

    // Decides this quantum's reading speed.
    plan(quantum) {
      const queued = this.queuedSeconds();
      const floor = this.trackFloor(queued);
      const settled = this.seconds(this.frames - this.playingSince) >= FLOOR_WINDOW;
      if (this.seconds(this.frames - this.lastLate) > TARGET_HOLD && this.target > BASE_TARGET) {
        this.target -= ((this.target - BASE_TARGET) * this.seconds(quantum)) / TARGET_DECAY;
      }
      const excess = settled ? floor - this.target : 0;
      if (excess > CATCH_UP_ABOVE) this.catchingUp = true;
      else if (excess < CATCH_UP_UNTIL) this.catchingUp = false;
      const wanted = this.catchingUp ? 1 + Math.min(MAX_SPEED_UP, 0.004 + 0.05 * excess) : 1;
      const slew = 0.0002;
      this.speed += Math.max(-slew, Math.min(slew, wanted - this.speed));

      if (!this.catchingUp || this.jumpTo >= 0) return this.speed;
      // In a silence that has lasted SILENCE_KEEP already: read it faster.
      const ahead = quantum * this.baseStep * SILENCE_SPEED + QUIET_LOOKAHEAD;
      const end = this.pos + ahead;
      if (this.quietRun >= SILENCE_KEEP * SOURCE_RATE && end <= this.written - HALF_TAPS && this.maxAbs(this.pos, end) < QUIET) {
        return SILENCE_SPEED;
      }
      return this.speed;
    }

    interpolate(position) {
      const index = Math.floor(position);
      const row = Math.round((position - index) * PHASES) * WIDTH;
      const first = index - HALF_TAPS + 1;
      const ring = this.ring;
      let sum = 0;
      if (((first + WIDTH - 1) & RING_MASK) >= (first & RING_MASK)) {
        const base = first & RING_MASK;
        for (let k = 0; k < WIDTH; k += 1) sum += ring[base + k] * KERNEL[row + k];
      } else {
        for (let k = 0; k < WIDTH; k += 1) sum += ring[(first + k) & RING_MASK] * KERNEL[row + k];
      }
      return sum;
    }

    // Fills `out` (one render quantum) with the next output samples.
    render(out) {
      const n = out.length;
      if (this.state === WAITING) {
        // The first waiting sample is held `target` seconds (less when far
        // more than a frame's worth is queued already).
        const start = this.waitingSince >= 0 && this.readable() > 0;
        const held = start ? this.seconds(this.frames - this.waitingSince) : 0;
        if (!start || (held < this.target && this.queuedSeconds() < this.target + 0.25)) {
          out.fill(0);
          this.frames += n;
          return;
        }
        this.state = PLAYING;
        this.gain = 0;
        this.tailGain = 0;
        this.resetFloor();
      }

      const speed = this.plan(n);
      const step = this.baseStep * speed;
      const fade = this.fadeStep;
      for (let i = 0; i < n; i += 1) {
        const limit = this.written - HALF_TAPS; // furthest readable position
        if (this.pos >= limit) {
          if (this.jumpTo >= 0) {
            // Ran out during a fade-out: the tail fade has brought it to 0.
            out[i] = 0;
            this.finishJump();
            if (this.state === WAITING) {
              out.fill(0, i);
              break;
            }
            continue;
          }
          // Ran dry.
          this.dryOuts += 1;
          this.dryAt = this.frames + i;
          this.dryInSound = this.quietRun < QUIET_LOOKAHEAD;
          if (this.dryInSound) this.speechGaps += 1;
          this.enterWaiting();
          out.fill(0, i);
          break;
        }
        const room = ((limit - this.pos) / step) * fade; // output frames left, in fade lengths
        let tail = this.tailGain + fade;
        if (tail > room) tail = room;
        if (tail > 1) tail = 1;
        this.tailGain = tail;
        if (this.jumpTo >= 0) {
          this.gain -= fade;
          if (this.gain <= 0) {
            this.gain = 0;
            out[i] = 0;
            this.finishJump();
            if (this.state === WAITING) {
              out.fill(0, i + 1);
              break;
            }
            continue;
          }
        } else if (this.gain < 1) {
          this.gain = Math.min(1, this.gain + fade);
        }
        const sample = this.interpolate(this.pos);
        out[i] = sample * this.gain * tail;
        const next = this.pos + step;
        if (Math.abs(this.ring[Math.floor(this.pos) & RING_MASK]) < QUIET) this.quietRun += next - this.pos;
        else this.quietRun = 0;
        this.pos = next;
      }
      this.frames += n;
    }

    finishJump() {
      this.pos = this.jumpTo;
      this.jumpTo = -1;
      this.quietRun = 0;
      this.gain = 0;
      if (this.jumpIsHalt || this.readable() <= 0) {
        this.jumpIsHalt = false;
        this.dryAt = -1;
        this.enterWaiting();
      }
    }

    stats(force) {
      if (!force && this.seconds(this.frames - this.lastStats) < STATS_SECONDS) return null;
      this.lastStats = this.frames;
      return {
        queued: this.queuedSeconds(),
        target: this.target,
        playing: this.state === PLAYING,
        catchingUp: this.catchingUp,
        gaps: this.gaps,
        speechGaps: this.speechGaps,
        dryOuts: this.dryOuts,
        drops: this.drops,
      };
    }
  }

  class PlayoutProcessor extends AudioWorkletProcessor {
    constructor() {
      super();
      this.engine = new Playout(sampleRate);
      this.port.onmessage = (event) => {
        const message = event.data || {};
        if (message.halt) this.engine.halt();
        if (message.pcm) this.engine.push(message.pcm);
        this.port.postMessage(this.engine.stats(true));
      };
    }

    process(inputs, outputs) {
      const output = outputs[0];
      if (!output || output.length === 0) return true;
      const dryOuts = this.engine.dryOuts;
      this.engine.render(output[0]);
      for (let c = 1; c < output.length; c += 1) output[c].set(output[0]);
      const stats = this.engine.stats(this.engine.dryOuts !== dryOuts);
      if (stats) this.port.postMessage(stats);
      return true;
    }
  }

  registerProcessor(PLAYOUT_PROCESSOR, PlayoutProcessor);
}

// ---------------------------------------------------------------------------
// The page: feed, reports, and the prompt when sound is blocked

function startObsPage() {
  const TOKEN = location.hash.replace(/^#/, '');

  const HALT = 0xffffffff;
  const MAX_FRAME = 1 << 22; // a longer frame means the stream is garbled
  const MAX_MESSAGE_SAMPLES = 24000; // handed to the engine in pieces of at most 1 s
  const MAX_METRIC_SECONDS = 30.1;
  const METRIC_INTERVAL_MS = 1000;
  const DRY_HOLD_MS = 700; // a report of running dry stands this long
  const RETRY_DELAYS_MS = [0, 250, 500, 1000, 2000, 5000]; // by failures in a row
  const STEADY_MS = 2000; // a connection open this long resets the back-off
  const STALL_MS = 12000; // the service sends a keep-alive every 4 s
  const PLAYER_STATES = ['running', 'suspended', 'closed'];
  const GAP_WINDOW_MS = 60000; // gaps inside speech are counted over the last minute
  const MAX_REBUILDS = 3; // player rebuilds within REBUILD_WINDOW_MS before giving up
  const REBUILD_WINDOW_MS = 60000;

  const panel = document.getElementById('panel');
  const statusLine = document.getElementById('status');
  const dot = document.getElementById('dot');
  const enableButton = document.getElementById('enable-sound');

  let ctx = null;
  let node = null; // the playout engine, once its module is loaded
  let engineFailed = false;
  const early = []; // samples that came before the engine was ready
  let earlySamples = 0;
  let engineStats = { queued: 0, dryOuts: 0, drops: 0, speechGaps: 0, catchingUp: false, playing: false };
  let connected = false;
  let connectionNote = '正在连接本机翻译服务……';
  let blockedReported = false;
  let backlogReported = false;
  let dropsSeen = 0;
  let holdMetricUntil = 0;
  let lastMetricAt = 0;
  let heldBack = false; // sound was blocked while audio came
  const gapTimes = []; // when the player ran dry inside speech
  const rebuildTimes = [];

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

  function blocked() {
    return ctx !== null && ctx.state === 'suspended';
  }

  function playerState() {
    if (!connected) return 'disconnected';
    if (!ctx || engineFailed) return 'closed';
    return PLAYER_STATES.includes(ctx.state) ? ctx.state : 'suspended';
  }

  function queuedSeconds() {
    return engineStats.queued + earlySamples / 24000;
  }

  function sendMetric() {
    const queued = Math.min(Math.max(queuedSeconds(), 0), MAX_METRIC_SECONDS);
    lastMetricAt = Date.now();
    post('/api/obs-metrics', { state: playerState(), queued_seconds: Math.round(queued * 1000) / 1000 });
    sendPlayout();
  }

  // The player's own account beside the metric: how often speech ran dry in
  // the last minute, and whether it is catching up on a backlog right now.
  function sendPlayout() {
    const now = Date.now();
    while (gapTimes.length > 0 && now - gapTimes[0] > GAP_WINDOW_MS) gapTimes.shift();
    const catchingUp = playerState() === 'running' && engineStats.playing === true && engineStats.catchingUp === true;
    post('/api/obs-playout', { gaps_last_minute: gapTimes.length, catching_up: catchingUp });
  }

  function reportMetric() {
    if (Date.now() >= holdMetricUntil) sendMetric();
    render();
  }

  // ---------------------------------------------------------------------------
  // What the page shows: nothing while all is well (it lies on the stream's
  // canvas), a short prompt when sound is blocked or the page can't work.

  function render() {
    let text;
    let tone;
    let show = false;
    if (!TOKEN) {
      text = '缺少访问令牌：请从控制台复制完整的 OBS 地址。';
      tone = 'bad';
      show = true;
    } else if (!ctx || engineFailed) {
      text = '此浏览器无法播放音频。';
      tone = 'bad';
      show = true;
    } else if (ctx.state !== 'running') {
      text = '声音未启用：请点击 “点击启用声音”。';
      tone = 'warn';
      show = true;
    } else if (!connected) {
      text = connectionNote;
      tone = 'warn';
      show = connectionNote.startsWith('访问令牌无效');
    } else {
      const queued = queuedSeconds();
      text = queued >= 0.05 ? `Orvessa翻译译音已连接 · 待播 ${queued.toFixed(1)} 秒` : 'Orvessa翻译译音已连接';
      tone = 'ok';
    }
    if (statusLine.textContent !== text) statusLine.textContent = text;
    dot.className = `dot dot-${tone}`;
    panel.hidden = !show;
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

  function makeNode() {
    const made = new AudioWorkletNode(ctx, PLAYOUT_PROCESSOR, {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [1],
    });
    made.port.onmessage = (event) => {
      if (made === node) onEngineStats(event.data);
    };
    made.addEventListener('processorerror', () => {
      if (made === node) processorFailed();
    });
    made.connect(ctx.destination);
    return made;
  }

  async function loadEngine() {
    try {
      if (!ctx.audioWorklet) throw new Error('no AudioWorklet');
      await ctx.audioWorklet.addModule('/obs.js');
      node = makeNode();
    } catch (_) {
      engineFailed = true;
      render();
      return;
    }
    for (const samples of early) node.port.postMessage({ pcm: samples }, [samples.buffer]);
    early.length = 0;
    earlySamples = 0;
  }

  // The player's processor threw on the audio thread: it plays nothing from
  // now on. Reported at once as a closed player, then a new one takes its
  // place (what the old one held is lost); after MAX_REBUILDS in a minute the
  // page gives up and says so.
  function processorFailed() {
    const failed = node;
    node = null;
    try {
      failed.disconnect();
    } catch (_) {
      // already disconnected
    }
    const now = Date.now();
    rebuildTimes.push(now);
    while (rebuildTimes.length > 0 && now - rebuildTimes[0] > REBUILD_WINDOW_MS) rebuildTimes.shift();
    engineFailed = true;
    engineStats = { ...engineStats, queued: 0, playing: false, catchingUp: false, dryOuts: 0, drops: 0, speechGaps: 0 };
    dropsSeen = 0;
    holdMetricUntil = 0;
    sendMetric();
    holdMetricUntil = Date.now() + DRY_HOLD_MS;
    render();
    if (rebuildTimes.length > MAX_REBUILDS) return;
    try {
      node = makeNode();
      engineFailed = false;
    } catch (_) {
      node = null;
    }
    render();
  }

  function onEngineStats(stats) {
    if (!stats) return;
    const dried = stats.dryOuts !== engineStats.dryOuts;
    if (typeof stats.speechGaps === 'number' && stats.speechGaps > (engineStats.speechGaps || 0)) {
      for (let i = engineStats.speechGaps || 0; i < stats.speechGaps; i += 1) gapTimes.push(Date.now());
    }
    engineStats = stats;
    if (dried) {
      // Reported at once, and held a moment, so the control page sees it.
      holdMetricUntil = 0;
      sendMetric();
      holdMetricUntil = Date.now() + DRY_HOLD_MS;
    } else if (Date.now() - lastMetricAt >= METRIC_INTERVAL_MS) {
      // The audio thread reports ten times a second and is never throttled;
      // the page's timer is, once OBS hides the source.
      reportMetric();
    }
    if (stats.drops !== dropsSeen) {
      dropsSeen = stats.drops;
      // A context waiting for a click has its own report ("blocked").
      if (!backlogReported && ctx.state === 'running') {
        backlogReported = true;
        reportIssue('backlog');
      }
    }
  }

  // A context that stays suspended means the browser waits for a click.
  function checkBlocked() {
    if (!ctx) return;
    if (ctx.state === 'running') {
      if (heldBack) dropHeldBack();
      enableButton.hidden = true;
      blockedReported = false;
    } else if (ctx.state === 'suspended') {
      heldBack = true;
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

  function play(samples) {
    if (!ctx || engineFailed) return;
    if (node) {
      node.port.postMessage({ pcm: samples }, [samples.buffer]);
    } else {
      early.push(samples);
      earlySamples += samples.length;
    }
  }

  // Sound has just become possible after it was blocked: what came in the
  // meantime is old speech, dropped rather than played late.
  function dropHeldBack() {
    heldBack = false;
    early.length = 0;
    earlySamples = 0;
    if (node) node.port.postMessage({ halt: true });
    engineStats = { ...engineStats, queued: 0 };
    render();
  }

  // Halt frame: everything queued goes at once (the engine fades it out).
  function halt() {
    early.length = 0;
    earlySamples = 0;
    if (node) node.port.postMessage({ halt: true });
    engineStats = { ...engineStats, queued: 0 };
    backlogReported = false;
    // A start clears the service's problem report; while sound is still
    // blocked the streamer must keep seeing it.
    if (blockedReported && blocked()) reportIssue('blocked');
    render();
  }

  // ---------------------------------------------------------------------------
  // Feed

  // Reads one connection's byte stream frame by frame. Payload bytes are
  // played as they come; a sample split between two reads (or two frames) is
  // joined, but never across connections: each starts on a sample boundary.
  class FrameReader {
    constructor() {
      this.head = new Uint8Array(4);
      this.headFill = 0;
      this.remaining = 0; // payload bytes still to come in the current frame
      this.carry = -1; // the first byte of a split sample
    }

    push(bytes) {
      let offset = 0;
      while (offset < bytes.length) {
        if (this.remaining > 0) {
          const take = Math.min(this.remaining, bytes.length - offset);
          this.payload(bytes.subarray(offset, offset + take));
          this.remaining -= take;
          offset += take;
          continue;
        }
        const take = Math.min(4 - this.headFill, bytes.length - offset);
        this.head.set(bytes.subarray(offset, offset + take), this.headFill);
        this.headFill += take;
        offset += take;
        if (this.headFill < 4) break;
        this.headFill = 0;
        const length = new DataView(this.head.buffer).getUint32(0, false);
        if (length === HALT) {
          this.carry = -1;
          halt();
        } else if (length > MAX_FRAME) {
          throw new Error('garbled feed');
        } else {
          this.remaining = length; // 0 is a keep-alive
        }
      }
    }

    payload(bytes) {
      let data = bytes;
      if (this.carry >= 0) {
        data = new Uint8Array(bytes.length + 1);
        data[0] = this.carry;
        data.set(bytes, 1);
        this.carry = -1;
      }
      const whole = data.length & ~1;
      if (whole < data.length) this.carry = data[whole];
      for (let offset = 0; offset < whole; offset += MAX_MESSAGE_SAMPLES * 2) {
        const end = Math.min(whole, offset + MAX_MESSAGE_SAMPLES * 2);
        const samples = new Int16Array((end - offset) / 2);
        const view = new DataView(data.buffer, data.byteOffset + offset, end - offset);
        for (let i = 0; i < samples.length; i += 1) samples[i] = view.getInt16(i * 2, true);
        play(samples);
      }
    }
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // One feed connection, until it ends or fails; tells whether it had been
  // open and for how long.
  async function listen() {
    const controller = new AbortController();
    let stallTimer = 0;
    const armStall = () => {
      clearTimeout(stallTimer);
      stallTimer = setTimeout(() => controller.abort(), STALL_MS);
    };
    let opened = 0;
    const result = () => ({ opened: opened > 0, lastedMs: opened > 0 ? Date.now() - opened : 0 });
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
        return result();
      }
      opened = Date.now();
      connected = true;
      reportMetric(); // the control page learns of the connection at once
      const reader = response.body.getReader();
      const frames = new FrameReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        armStall();
        frames.push(value);
      }
      return result();
    } catch (_) {
      return result();
    } finally {
      clearTimeout(stallTimer);
      controller.abort();
    }
  }

  // The first retry goes at once, so that the service never goes long without
  // a listener; retries after failures in a row (or after connections that
  // end as soon as they open) back off.
  async function feedLoop() {
    let failures = 0;
    for (;;) {
      connectionNote = '正在连接本机翻译服务……';
      render();
      const connection = await listen();
      connected = false;
      if (connection.opened) {
        // Only a connection that was open can have been interrupted.
        reportIssue('disconnected');
        sendMetric();
        connectionNote = '译音连接中断，正在重连……';
      } else if (connectionNote.startsWith('正在')) {
        connectionNote = '无法连接本机翻译服务，正在重试……';
      }
      failures = connection.lastedMs >= STEADY_MS ? 0 : failures + 1;
      render();
      const delay = failures === 0 ? 0 : RETRY_DELAYS_MS[Math.min(failures - 1, RETRY_DELAYS_MS.length - 1)];
      if (delay > 0) await sleep(delay);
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
      loadEngine();
    }
    enableButton.addEventListener('click', resume);
    document.addEventListener('pointerdown', resume);
    document.addEventListener('keydown', resume);
    setInterval(reportMetric, METRIC_INTERVAL_MS);
    render();
    feedLoop();
  }

  init();
}

if (typeof registerProcessor === 'function' && typeof AudioWorkletProcessor === 'function') {
  definePlayoutEngine();
} else {
  startObsPage();
}
