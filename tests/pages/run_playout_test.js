// How the OBS page's audio sounds: its playout engine (the AudioWorklet half
// of obs.js) on a simulated clock for the long scenarios, then the page
// itself in the system's Chromium, fed by a scripted feed, with its output
// tapped before the audio destination. Prints the measured figures.
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { CHROMIUM, requireChromium, chromiumArgs, sleep, waitFor } = require('./browser_support');

const chromium = requireChromium();

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { StubServer, frameHead, HALT_FRAME } = require('./stub_server');
const {
  SOURCE_RATE,
  TONE_SAMPLES,
  CYCLE_SAMPLES,
  speechLike,
  tone,
  toBytes,
  zeroCrossingHz,
  maxStep,
  soundStretches,
  PlayoutHarness,
  pacedFeed,
} = require('./playout_support');

const REPO = path.resolve(__dirname, '..', '..');
const PAGE_DIR = path.join(REPO, 'src', 'quilmar');
const TOKEN = 'Pl4y0utQm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7Ri1';
const MAX_STEP = 0.1; // of full scale; the test signal's own steps stay under 0.02
const TONE_SECONDS = TONE_SAMPLES / SOURCE_RATE;

function figure(name, value) {
  process.stdout.write(`# figure: ${name}: ${value}\n`);
}

// A fixed pseudo-random sequence, so every run sees the same jitter.
function random(seed) {
  let state = seed;
  return () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
  };
}

describe('playout engine on a simulated clock', () => {
  it('keeps latency steady against a clock running 1.001x for 100 s', () => {
    const harness = new PlayoutHarness(48000);
    harness.play(pacedFeed({ start: 0.5, seconds: 102, pace: 1.001 }), 103);
    const early = harness.latencyBetween(10, 20);
    const late = harness.latencyBetween(92, 102);
    figure('latency growth over 100 s at 1.001x', `${((late - early) * 1000).toFixed(1)} ms`);
    assert.ok(late - early < 0.03, `${early} -> ${late}`);
    assert.ok(maxStep(harness.output()).step < MAX_STEP);
  });

  it('brings latency back within seconds after a 2 s stall', () => {
    const harness = new PlayoutHarness(48000);
    // The sender stalls from 5 s to 7 s, then sends what it held back at once.
    const late = (i) => {
      const due = 0.5 + i * 0.2;
      return due >= 5 && due < 7 ? 7 - due : 0;
    };
    harness.play(pacedFeed({ start: 0.5, seconds: 30, late }), 31);
    const before = harness.latencyBetween(3, 5);
    const peak = harness.latencyBetween(8, 9);
    const after = harness.latencyBetween(16, 18);
    figure('latency before / just after / 9-11 s after a 2 s stall', `${before.toFixed(3)} / ${peak.toFixed(3)} / ${after.toFixed(3)} s`);
    assert.ok(peak > 1.2, String(peak));
    assert.ok(after < before + 0.05, `${before} -> ${after}`);
    assert.ok(maxStep(harness.output()).step < MAX_STEP);
  });

  it('plays a steady streamed feed 60 to 80 ms after each frame arrives', () => {
    for (const rate of [48000, 44100]) {
      const harness = new PlayoutHarness(rate);
      const jitter = random(3);
      // The hub's slices of 0.2 s, each up to 4 ms late (the sender's timers).
      // 38 speech-like cycles: the feed ends at a pause.
      harness.play(pacedFeed({ start: 0.5, seconds: 60.8, late: () => jitter() * 0.004 }), 62);
      const delays = harness.frameDelays.filter(([t]) => t >= 5).map(([, d]) => d);
      delays.sort((a, b) => a - b);
      const median = delays[delays.length >> 1];
      const high = delays[Math.floor(delays.length * 0.95)];
      figure(`steady feed at ${rate} Hz: arrival to first sample, median / 95th percentile`, `${(median * 1000).toFixed(1)} / ${(high * 1000).toFixed(1)} ms`);
      assert.ok(median >= 0.06 && high <= 0.08, `${median} ${high}`);
      const stats = harness.stats();
      assert.equal(stats.speechGaps, 0);
      assert.ok(stats.target < 0.075, String(stats.target));
    }
  });

  it('is back within 0.5 s of its steady delay within 10 s of a 2 s stall, in unbroken sound too', () => {
    for (const [name, signal] of [
      ['speech-like', speechLike],
      ['unbroken tone', tone],
    ]) {
      const harness = new PlayoutHarness(48000);
      // The sender stalls from 5 s to 7 s, then sends what it held back at once.
      const late = (i) => {
        const due = 0.5 + i * 0.2;
        return due >= 5 && due < 7 ? 7 - due : 0;
      };
      harness.play(pacedFeed({ start: 0.5, seconds: 40, late, signal }), 40.5);
      const { speechGaps } = harness.stats(); // before the feed's end
      const steady = harness.frameDelayBetween(2, 5);
      const peak = Math.max(...harness.frameDelays.filter(([t]) => t >= 7 && t < 10).map(([, d]) => d));
      const within = harness.recoveryAfter(7, steady, 0.5);
      const settled = harness.recoveryAfter(7, steady, 0.05);
      figure(
        `${name}: steady / peak frame delay, back within 0.5 s / 0.05 s of steady, after a 2 s stall`,
        `${steady.toFixed(3)} / ${peak.toFixed(3)} s, ${within.toFixed(1)} / ${settled.toFixed(1)} s`,
      );
      assert.ok(peak > 1.2, String(peak));
      assert.ok(within <= 10, String(within));
      assert.ok(settled <= 16, String(settled));
      assert.ok(maxStep(harness.output()).step < MAX_STEP);
      assert.ok(speechGaps <= 1, String(speechGaps)); // the stall itself, unless it fell in a pause
    }
  });

  it('keeps a tone\'s pitch through a catch-up, without a click', () => {
    const hz = 220; // 109.09 source samples a cycle: the joins cannot line up exactly
    const harness = new PlayoutHarness(48000);
    const late = (i) => {
      const due = 0.5 + i * 0.2;
      return due >= 5 && due < 7 ? 7 - due : 0;
    };
    const rates = [];
    const events = pacedFeed({ start: 0.5, seconds: 30, late, signal: (from, count) => tone(from, count, hz) });
    for (const [time, samples] of events) {
      harness.runUntil(time);
      rates.push(harness.push(samples).rate);
    }
    harness.runUntil(31);
    const out = harness.output();
    let worst = 0;
    // Windows of 0.1 s through the catch-up (from the stall's end until the
    // delay is back) and beyond.
    for (let t = 7.2; t < 25; t += 0.1) {
      const f = zeroCrossingHz(out, 48000, Math.round(t * 48000), Math.round((t + 0.1) * 48000));
      worst = Math.max(worst, Math.abs(f / hz - 1));
    }
    const stats = harness.stats();
    const fastest = Math.max(...rates);
    figure('220 Hz tone through a catch-up at up to', `${fastest.toFixed(3)}x (${stats.joins} joins): frequency off by at most ${(worst * 100).toFixed(3)} %`);
    assert.ok(fastest > 1.14 && fastest <= 1.15, String(fastest));
    assert.ok(stats.joins > 50, String(stats.joins));
    assert.ok(worst < 0.005, String(worst));
    const { step, at } = maxStep(out);
    assert.ok(step < MAX_STEP, `${step} at ${at / 48000} s`);
  });

  it('counts the time a frame waited for the page to wake towards its lead', () => {
    for (const [age, lead] of [
      [0, 0.065],
      [0.04, 0.025],
      [0.2, 0],
    ]) {
      const harness = new PlayoutHarness(48000);
      harness.runUntil(1);
      harness.send({ pcm: tone(0, 4800), age });
      harness.runUntil(1.5);
      const first = harness.output().findIndex((v) => Math.abs(v) > 1e-4);
      assert.ok(Math.abs(first / 48000 - 1 - lead) < 0.003, `${age}: ${first / 48000 - 1}`);
    }
  });

  it('has at most one gap when frames arrive up to 300 ms late, then none', () => {
    const harness = new PlayoutHarness(48000);
    const jitter = random(7);
    // 40 s of frames up to 300 ms late, then 120 s on time.
    const late = (i) => (i === 10 ? 0.3 : i > 10 && i < 200 ? jitter() * 0.3 : 0);
    const events = pacedFeed({ start: 0.5, seconds: 160, late, signal: tone });
    harness.play(events.slice(0, 200), 40.5);
    const stats = harness.stats();
    figure('gaps with frames up to 300 ms late (40 s)', `${stats.gaps} (lead ${stats.target.toFixed(3)} s)`);
    assert.ok(stats.gaps <= 1, String(stats.gaps));
    // One tone, broken at most once.
    assert.ok(soundStretches(harness.output(), 48000).length <= 2);

    // The jitter goes away: the lead shrinks again.
    harness.play(events.slice(200), 161);
    const calm = harness.stats();
    figure('lead after 2 min without jitter', `${calm.target.toFixed(3)} s`);
    assert.ok(calm.target < 0.2 && calm.target < stats.target, `${stats.target} -> ${calm.target}`);
    assert.equal(calm.gaps, stats.gaps);
    assert.ok(harness.latencyBetween(150, 160) < harness.latencyBetween(20, 40));
  });

  it('counts a gap only where speech ran dry, never at the pauses between answers', () => {
    const harness = new PlayoutHarness(48000);
    // Three answers of two speech-like cycles (each ends quiet), 1.5 s apart.
    const events = [];
    let time = 0.5;
    for (let answer = 0; answer < 3; answer += 1) {
      for (let from = 0; from < 2 * CYCLE_SAMPLES; from += 4800) {
        events.push([time, speechLike(from, 4800)]);
        time += 0.2;
      }
      time += 1.5;
    }
    harness.play(events, time + 1);
    const answers = harness.stats();
    assert.ok(answers.dryOuts >= 3, JSON.stringify(answers));
    assert.equal(answers.speechGaps, 0);
    // The sender stalls for 1.5 s in the middle of a tone: one gap.
    const stalled = [];
    time += 1;
    for (let from = 0, i = 0; i < 20; i += 1, from += 4800) {
      stalled.push([time, tone(from, 4800)]);
      time += i === 9 ? 1.7 : 0.2;
    }
    stalled.push([time, new Int16Array(4800)]); // and it ends quiet
    harness.play(stalled, time + 1);
    assert.equal(harness.stats().speechGaps - answers.speechGaps, 1, JSON.stringify(harness.stats()));
  });

  it('takes a short pause between answers for no late frame', () => {
    const harness = new PlayoutHarness(48000);
    // Answers of one tone and its pause each, 0.5 s apart after each one's end.
    const events = [];
    for (let k = 0; k < 6; k += 1) events.push([0.5 + k * 2.1, speechLike(0, CYCLE_SAMPLES)]);
    harness.play(events, 14);
    const stats = harness.stats();
    assert.equal(stats.gaps, 0);
    assert.ok(Math.abs(stats.target - 0.065) < 1e-9, String(stats.target));
  });

  it('plays a 12.8 s burst whole, at its own pace', () => {
    const harness = new PlayoutHarness(48000);
    harness.play([[0.5, speechLike(0, 12.8 * SOURCE_RATE)]], 16);
    const stretches = soundStretches(harness.output(), 48000);
    const shortest = Math.min(...stretches.map(([a, b]) => (b - a) / 48000));
    figure('12.8 s burst: tones heard / shortest', `${stretches.length} of 8 / ${shortest.toFixed(3)} s of ${TONE_SECONDS} s`);
    assert.equal(stretches.length, 8);
    // Nothing of it was late: nothing is sped up.
    assert.ok(shortest > TONE_SECONDS - 0.01, String(shortest));
    const stats = harness.stats();
    assert.equal(stats.drops, 0);
    assert.equal(stats.joins, 0);
    assert.ok(maxStep(harness.output()).step < MAX_STEP);
  });

  it('plays answers sent whole at their own pace, after pauses short and long', () => {
    // A gateway that sends each answer at once, in the feed's 0.2-s slices:
    // answers of 3.2 s (two cycles), the next one 0.5 to 6 s after the
    // previous one ended playing, some while the previous one still plays.
    const harness = new PlayoutHarness(48000);
    const events = [];
    let time = 0.5;
    for (const pause of [0.5, 1, 2, 4, 6, -1, -2.5, 0.2]) {
      for (let from = 0; from < 2 * CYCLE_SAMPLES; from += 4800) events.push([time, speechLike(from, 4800)]);
      time += (2 * CYCLE_SAMPLES) / SOURCE_RATE + pause;
    }
    let fastest = 1;
    for (const [at, samples] of events) {
      harness.runUntil(at);
      fastest = Math.max(fastest, harness.push(samples).rate);
    }
    harness.runUntil(time + 8);
    const stats = harness.stats();
    figure('answers sent whole: fastest reading, joins', `${fastest.toFixed(3)}x, ${stats.joins}`);
    assert.equal(fastest, 1);
    assert.equal(stats.joins, 0);
    assert.equal(stats.speechGaps, 0);
    const stretches = soundStretches(harness.output(), 48000);
    assert.ok(stretches.every(([a, b]) => (b - a) / 48000 > TONE_SECONDS - 0.01), JSON.stringify(stretches));
  });

  it('drops the oldest audio at a silence only beyond 20 s', () => {
    const harness = new PlayoutHarness(48000);
    harness.play([[0.5, speechLike(0, 19 * SOURCE_RATE)]], 0.6);
    assert.equal(harness.stats().drops, 0);
    const stats = harness.push(speechLike(19 * SOURCE_RATE, 5 * SOURCE_RATE));
    assert.equal(stats.drops, 1);
    assert.ok(stats.queued <= 16 && stats.queued > 12, String(stats.queued));
    // The cut lies in a pause of the feed.
    const next = Math.round(harness.engine.head()) % CYCLE_SAMPLES;
    assert.ok(next >= TONE_SAMPLES, String(next));
    harness.runUntil(2);
    assert.ok(maxStep(harness.output()).step < MAX_STEP);
  });

  it('fades at a halt, at running dry and at 44.1 kHz keeps every join smooth', () => {
    for (const rate of [48000, 44100]) {
      const harness = new PlayoutHarness(rate);
      // A halt in the middle of a tone, a tone that simply stops, odd-sized frames.
      const events = [
        [0.5, tone(0, 4800)],
        [0.7, tone(4800, 7200)],
        [0.8, 'halt'],
        [1.0, tone(0, 7001)],
        [1.1, tone(7001, 4999)],
        [1.2, tone(12000, 333)],
      ];
      harness.play(events, 2);
      const out = harness.output();
      const { step } = maxStep(out);
      figure(`largest step at ${rate} Hz (halt, dry edge, odd frames)`, step.toFixed(4));
      assert.ok(step < MAX_STEP, String(step));
      // After the halt's fade the old audio is gone.
      const haltAt = Math.round(0.8 * rate);
      const quiet = out.subarray(haltAt + Math.round(0.006 * rate), Math.round(1.0 * rate));
      assert.ok(quiet.every((v) => v === 0));
      // The lead before the first sample.
      const first = out.findIndex((v) => Math.abs(v) > 1e-4);
      const lead = first / rate - 0.5;
      assert.ok(lead >= 0.06 && lead <= 0.07, String(lead));
    }
  });
});

// ---------------------------------------------------------------------------
// The page in Chromium

// Loaded before the page's own engine: passes its input on and records it,
// and tells at once of an onset (sound after 100 ms of silence).
const TAP_WORKLET = `
registerProcessor('test-tap', class extends AudioWorkletProcessor {
  constructor() {
    super();
    this.buffer = new Float32Array(4096);
    this.fill = 0;
    this.quiet = 0;
  }
  process(inputs, outputs) {
    const input = inputs[0] && inputs[0][0];
    const output = outputs[0];
    for (let i = 0; i < 128; i += 1) {
      const v = input ? input[i] : 0;
      this.buffer[this.fill + i] = v;
      if (Math.abs(v) < 0.05) this.quiet += 1;
      else {
        if (this.quiet >= sampleRate / 10) this.port.postMessage({ onset: true });
        this.quiet = 0;
      }
    }
    for (const channel of output) if (input) channel.set(input); else channel.fill(0);
    this.fill += 128;
    if (this.fill === this.buffer.length) {
      this.port.postMessage(this.buffer, [this.buffer.buffer]);
      this.buffer = new Float32Array(4096);
      this.fill = 0;
    }
    return true;
  }
});
`;

// In the page: a context of the rate asked for in ?rate=, whose destination
// is reached only through a bus that the tap records.
function installTap() {
  const wanted = Number(new URLSearchParams(location.search).get('rate')) || 0;
  const tap = { chunks: [], onsets: [], rate: 0, context: null };
  window.__tap = tap;
  const connect = AudioNode.prototype.connect;
  const Native = window.AudioContext;
  window.AudioContext = class extends Native {
    constructor(options = {}) {
      super(wanted ? { ...options, sampleRate: wanted } : options);
      tap.rate = this.sampleRate;
      tap.context = this;
      this.testBus = this.createGain();
      this.testBus.isTestTap = true;
      this.audioWorklet.addModule('/tap-worklet.js').then(() => {
        const node = new AudioWorkletNode(this, 'test-tap', { outputChannelCount: [1] });
        node.isTestTap = true;
        node.port.onmessage = (event) => {
          if (event.data.onset) tap.onsets.push(Date.now());
          else tap.chunks.push(event.data);
        };
        connect.call(this.testBus, node);
        connect.call(node, this.destination);
      });
    }
  };
  AudioNode.prototype.connect = function connectThroughTap(target, ...rest) {
    if (target instanceof AudioDestinationNode && !this.isTestTap) return connect.call(this, target.context.testBus, ...rest);
    return connect.call(this, target, ...rest);
  };
}

let stub;
let browser;
let profile;

before(async () => {
  stub = new StubServer({ pageDir: PAGE_DIR, token: TOKEN });
  await stub.listen();
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-playout-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    args: chromiumArgs(['--autoplay-policy=no-user-gesture-required']),
  });
  browser.setDefaultTimeout(10000);
  await browser.addInitScript(installTap);
});

after(async () => {
  if (browser) await browser.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  if (stub) await stub.close();
});

function prepareStub() {
  stub.dropFeeds();
  stub.reset();
  stub.haltOnConnect = false;
  stub.testFiles['/tap-worklet.js'] = [TAP_WORKLET, 'text/javascript; charset=utf-8'];
}

function frame(samples) {
  const bytes = toBytes(samples);
  return Buffer.concat([frameHead(bytes.length), bytes]);
}

// Sends a paced feed in real time; resolves when the last frame is out.
async function sendPaced(events) {
  const start = Date.now();
  for (const [time, samples] of events) {
    const wait = start + time * 1000 - Date.now();
    if (wait > 0) await sleep(wait);
    stub.sendFeed(samples === 'halt' ? HALT_FRAME : frame(samples));
  }
}

// The tapped output so far, as one Float32Array, and the context's rate.
async function recorded(page) {
  const { rate, base64 } = await page.evaluate(() => {
    const { chunks } = window.__tap;
    const joined = new Uint8Array(chunks.length * 4096 * 4);
    chunks.forEach((chunk, i) => joined.set(new Uint8Array(chunk.buffer), i * 4096 * 4));
    let binary = '';
    for (let i = 0; i < joined.length; i += 0x8000) binary += String.fromCharCode(...joined.subarray(i, i + 0x8000));
    return { rate: window.__tap.rate, base64: btoa(binary) };
  });
  const bytes = Buffer.from(base64, 'base64');
  return { rate, out: new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4) };
}

function metrics() {
  return stub.requests('POST', '/api/obs-metrics').map((r) => ({ ...r.body, at: r.at }));
}

function issues() {
  return stub.requests('POST', '/api/obs-error').map((r) => r.body.kind);
}

async function openObsPage(page, query = '') {
  await page.goto(`${stub.origin}/obs${query}#${TOKEN}`);
  await waitFor('the feed', () => stub.feeds.size === 1, 5000);
  await waitFor('the engine', () => page.evaluate(() => window.__tap.chunks.length > 2), 5000);
}

describe('OBS page in Chromium, tapped before the destination', () => {
  it('rides out jitter with at most one gap, then recovers from a 2 s stall', async () => {
    prepareStub();
    const page = await browser.newPage();
    try {
      await openObsPage(page);
      const jitter = random(11);
      // 6 s of one unbroken tone, frame 5 300 ms late, the rest up to 300 ms late.
      const late = (i) => (i === 5 ? 0.3 : i > 5 ? jitter() * 0.3 : 0);
      await sendPaced(pacedFeed({ seconds: 6, late, signal: tone }));
      await sleep(1500);
      let { rate, out } = await recorded(page);
      const jitterStretches = soundStretches(out, rate);
      figure('Chromium: tone pieces heard with frames up to 300 ms late', jitterStretches.length);
      // At most one gap from the feed's jitter (the simulated clock above
      // holds the engine to that exactly); one more is allowed here for a
      // busy machine's own hiccups in real time.
      assert.ok(jitterStretches.length >= 1 && jitterStretches.length <= 3, String(jitterStretches.length));

      // Speech-like audio in real time; the sender stalls 2 s, then sends what it held.
      const stallLate = (i) => {
        const due = i * 0.2;
        return due >= 2 && due < 4 ? 4 - due : 0;
      };
      const metricsBefore = metrics().length;
      const started = Date.now();
      await sendPaced(pacedFeed({ seconds: 18, late: stallLate }));
      const seen = metrics().slice(metricsBefore).map((m) => ({ ...m, t: (m.at - started) / 1000 }));
      const peak = Math.max(...seen.filter((m) => m.t > 4 && m.t < 6).map((m) => m.queued_seconds));
      const settled = seen.filter((m) => m.t > 16 && m.t < 18.2).map((m) => m.queued_seconds);
      figure('Chromium: queued just after / 12-14 s after a 2 s stall', `${peak.toFixed(3)} / ${Math.max(...settled).toFixed(3)} s`);
      assert.ok(peak > 1.5, String(peak));
      // Without catching up it would stay at the peak. In real time on a busy
      // machine the audio thread's own hiccups slow the catching up, so the
      // last reading counts, and well down from the peak is enough here (the
      // simulated clock above holds the engine to the exact figures).
      assert.ok(settled.length > 0 && settled[settled.length - 1] < peak * 0.6, JSON.stringify(settled));

      ({ rate, out } = await recorded(page));
      const { step, at } = maxStep(out);
      figure('Chromium: largest step (jitter, stall)', step.toFixed(4));
      assert.ok(step < MAX_STEP, `${step} at ${at / rate} s`);
      assert.deepEqual(issues(), []);
    } finally {
      await page.close();
    }
  });

  it('fades at a halt, plays a big frame, and starts a new connection on a sample boundary', async () => {
    prepareStub();
    const page = await browser.newPage();
    try {
      await openObsPage(page);
      stub.sendFeed(frame(tone(0, 24000)));
      await sleep(600);
      stub.sendFeed(HALT_FRAME); // in the middle of the tone
      await sleep(300);
      // A frame of 0.4 s (larger than the hub's slices), then one of odd length.
      const big = tone(0, 9600);
      const odd = toBytes(tone(9600, 1201)).subarray(0, 2401);
      stub.sendFeed(Buffer.concat([frame(big), frameHead(odd.length), odd]));
      await sleep(100);
      const requestsBefore = stub.requests('GET', '/api/pcm').length;
      const droppedAt = Date.now();
      stub.refuseFeeds = 1;
      stub.dropFeeds();
      await waitFor('the reconnection', () => stub.feeds.size === 1, 3000);
      const reconnectMs = Date.now() - droppedAt;
      figure('Chromium: feed back after a dropped connection (one refusal on the way)', `${reconnectMs} ms`);
      const attempts = stub.requests('GET', '/api/pcm').slice(requestsBefore);
      assert.equal(attempts.length, 2);
      // At once (the old page waited a second), then a short back-off.
      assert.ok(attempts[0].at - droppedAt < 600, `first retry after ${attempts[0].at - droppedAt} ms`);
      // The new connection goes on with whole samples (the split one is lost).
      stub.sendFeed(frame(tone(10801, 24000)));
      await sleep(1500);

      const { rate, out } = await recorded(page);
      const { step, at } = maxStep(out);
      figure('Chromium: largest step (halt mid-tone, big frame, odd-length break)', step.toFixed(4));
      assert.ok(step < MAX_STEP, `${step} at ${at / rate} s`);
      // Before the halt, then the big frame and the rest (one piece, unless
      // the reconnection came too late to join them): all of it played, the
      // second-long frame perhaps caught up on (up to 1.15 times as fast).
      const stretches = soundStretches(out, rate);
      assert.ok(stretches.length >= 2 && stretches.length <= 3, JSON.stringify(stretches.map(([a, b]) => [a / rate, b / rate])));
      const played = stretches.slice(1).reduce((sum, [a, b]) => sum + (b - a) / rate, 0);
      assert.ok(played > 1.3 / 1.15, String(played));
      assert.deepEqual(issues(), ['disconnected']);
    } finally {
      await page.close();
    }
  });

  it('sleeps after 10 s with nothing queued, and starts the next answer about as soon as when awake', async () => {
    prepareStub();
    const page = await browser.newPage();
    try {
      await openObsPage(page);
      // Time from sending a short answer (0.2 s of tone, then quiet) to its
      // first sample at the tap.
      const answer = new Int16Array(7200);
      answer.set(tone(0, 4800));
      const onset = async () => {
        const before = await page.evaluate(() => window.__tap.onsets.length);
        const sent = Date.now();
        stub.sendFeed(frame(answer));
        await waitFor('the onset', () => page.evaluate((n) => window.__tap.onsets.length > n, before), 3000, 5);
        return (await page.evaluate((n) => window.__tap.onsets[n], before)) - sent;
      };
      const awake = [];
      for (let i = 0; i < 3; i += 1) {
        awake.push(await onset());
        await sleep(1000);
      }
      awake.sort((a, b) => a - b);
      const contextState = () => page.evaluate(() => window.__tap.context.state);
      assert.equal(await contextState(), 'running');
      await waitFor('the context asleep', async () => (await contextState()) === 'suspended', 13000, 100);
      const asleepMetrics = metrics().length;
      await sleep(2500);
      // Asleep is no problem: a running player, no prompt, no report.
      const during = metrics().slice(asleepMetrics);
      assert.ok(during.length >= 2 && during.every((m) => m.state === 'running' && m.queued_seconds < 0.01), JSON.stringify(during));
      assert.equal(await page.evaluate(() => document.getElementById('panel').hidden && document.getElementById('enable-sound').hidden), true);
      const woken = await onset();
      figure('Chromium: frame sent to first sample, awake (median of 3) / first after a sleep', `${awake[1]} / ${woken} ms`);
      assert.equal(await contextState(), 'running');
      assert.ok(woken <= awake[1] + 50, `${woken} ms after a sleep, ${awake.join(', ')} ms awake`);
      await sleep(500);
      const { rate, out } = await recorded(page);
      const { step, at } = maxStep(out);
      assert.ok(step < MAX_STEP, `${step} at ${at / rate} s`);
      assert.deepEqual(issues(), []);
    } finally {
      await page.close();
    }
  });

  it('plays cleanly in a 44.1 kHz context', async () => {
    prepareStub();
    const page = await browser.newPage();
    try {
      await openObsPage(page, '?rate=44100');
      // Frames of 4799 samples: their joins fall between output samples.
      await sendPaced(pacedFeed({ seconds: 3.2, frameSeconds: 4799 / SOURCE_RATE }));
      await sleep(800);
      const { rate, out } = await recorded(page);
      assert.equal(rate, 44100);
      const { step, at } = maxStep(out);
      figure('Chromium: largest step at 44.1 kHz', step.toFixed(4));
      assert.ok(step < MAX_STEP, `${step} at ${at / rate} s`);
      // Both tones played whole (a busy machine may break one of them once).
      const stretches = soundStretches(out, rate);
      assert.ok(stretches.length >= 2 && stretches.length <= 3, String(stretches.length));
      const heard = stretches.reduce((sum, [a, b]) => sum + (b - a) / rate, 0);
      assert.ok(heard > 2 * TONE_SECONDS - 0.05, String(heard));
    } finally {
      await page.close();
    }
  });
});
