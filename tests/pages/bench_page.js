// The OBS page's figures, two versions of the page side by side in one run
// (scripts/bench-page.sh gives the folders): in the system's Chromium against
// the stub of the local API, each version in a browser of its own,
//  - the delay from a frame's arrival to its first sample at the audio
//    destination, for a feed streamed in real time (frames of 0.2 s);
//  - after a 2 s stall of that feed inside continuous sound, how long the
//    page takes to come back within 0.5 s (and 0.05 s) of its steady delay
//    (from the player's reports of its queue);
//  - Chromium's CPU (renderer, audio service and GPU process together, from
//    /proc/<pid>/stat) while the page plays the feed and while it idles.
//   node tests/pages/bench_page.js OLD_PAGE_DIR NEW_PAGE_DIR [OLD_NAME NEW_NAME]
// Prints figures and never fails on one.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { CHROMIUM, requireChromium, chromiumArgs, sleep } = require('./browser_support');
const { StubServer, frameHead } = require('./stub_server');
const { SOURCE_RATE, tone, toBytes } = require('./playout_support');

const chromium = requireChromium();
const TOKEN = 'B3nchQm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7Ri1Kf';
const FRAME = 4800; // the hub's slices: 0.2 s
const MARK = 240; // each frame opens with 10 ms of silence, so its first sample shows
const STEADY_SECONDS = Number(process.env.BENCH_PAGE_STEADY) || 20;
const CPU_SECONDS = Number(process.env.BENCH_PAGE_CPU) || 15;
const STALL_AT = 5;
const STALL_SECONDS = 2;
const RECOVERY_LIMIT = Number(process.env.BENCH_PAGE_RECOVERY_LIMIT) || 75; // seconds watched after the stall
const TICK_MS = 1000 / 100; // USER_HZ on Linux

// Frame i of the streamed feed: an unbroken 250 Hz tone but for the marker.
function markedFrame(i) {
  const samples = tone(i * FRAME, FRAME);
  samples.fill(0, 0, MARK);
  const bytes = toBytes(samples);
  return Buffer.concat([frameHead(bytes.length), bytes]);
}

// Taps the page's output before the destination and tells the page at once
// of each onset (sound after 5 ms of silence).
const TAP_WORKLET = `
registerProcessor('bench-tap', class extends AudioWorkletProcessor {
  constructor() {
    super();
    this.quiet = 0;
  }
  process(inputs, outputs) {
    const input = inputs[0] && inputs[0][0];
    for (const channel of outputs[0]) if (input) channel.set(input); else channel.fill(0);
    for (let i = 0; i < 128; i += 1) {
      const v = input ? input[i] : 0;
      if (Math.abs(v) < 0.02) this.quiet += 1;
      else {
        if (this.quiet >= sampleRate / 200) this.port.postMessage(1);
        this.quiet = 0;
      }
    }
    return true;
  }
});
`;

function installTap() {
  const onsets = [];
  window.__onsets = onsets;
  const connect = AudioNode.prototype.connect;
  const Native = window.AudioContext;
  window.AudioContext = class extends Native {
    constructor(options = {}) {
      super(options);
      this.benchBus = this.createGain();
      this.benchBus.isBenchTap = true;
      this.audioWorklet.addModule('/bench-tap.js').then(() => {
        const node = new AudioWorkletNode(this, 'bench-tap', { outputChannelCount: [1] });
        node.isBenchTap = true;
        node.port.onmessage = () => onsets.push(Date.now());
        connect.call(this.benchBus, node);
        connect.call(node, this.destination);
      });
    }
  };
  AudioNode.prototype.connect = function connectThroughTap(target, ...rest) {
    if (target instanceof AudioDestinationNode && !this.isBenchTap) return connect.call(this, target.context.benchBus, ...rest);
    return connect.call(this, target, ...rest);
  };
}

// Records what the page's player reports of its queue (ten times a second).
function watchPlayer() {
  const queued = [];
  window.__queued = queued;
  const Native = window.AudioWorkletNode;
  window.AudioWorkletNode = class extends Native {
    constructor(...args) {
      super(...args);
      this.port.addEventListener('message', (event) => {
        if (event.data && typeof event.data.queued === 'number') queued.push([Date.now(), event.data.queued]);
      });
    }
  };
}

async function withPage(pageDir, initScript, body) {
  const stub = new StubServer({ pageDir, token: TOKEN });
  stub.testFiles['/bench-tap.js'] = [TAP_WORKLET, 'text/javascript; charset=utf-8'];
  await stub.listen();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-bench-page-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    args: chromiumArgs(['--autoplay-policy=no-user-gesture-required']),
  });
  try {
    if (initScript) await browser.addInitScript(initScript);
    const page = browser.pages()[0] || (await browser.newPage());
    await page.goto(`${stub.origin}/obs#${TOKEN}`);
    const deadline = Date.now() + 10000;
    while (stub.feeds.size !== 1 && Date.now() < deadline) await sleep(20);
    await sleep(1000); // the player's module loaded
    return await body({ stub, page, profile });
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
    await stub.close();
  }
}

// Sends frames of the marked feed in real time: frame i due at i * 0.2 s
// from now, held back by late(i), until `count` frames are out or stop()
// says so; returns each frame's send time.
async function stream(stub, count, late = () => 0, stop = () => false) {
  const start = Date.now();
  const sent = [];
  for (let i = 0; i < count && !stop(); i += 1) {
    const due = start + (i * FRAME * 1000) / SOURCE_RATE + late(i) * 1000;
    const wait = due - Date.now();
    if (wait > 0) await sleep(wait);
    sent.push(Date.now());
    stub.sendFeed(markedFrame(i));
  }
  return sent;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[sorted.length >> 1] : NaN;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : NaN;
}

// Steady feed: each frame's first sample (after its marker) at the tap, less
// its send time.
async function steadyDelay(pageDir) {
  return withPage(pageDir, installTap, async ({ stub, page }) => {
    const count = Math.round((STEADY_SECONDS * SOURCE_RATE) / FRAME);
    const sent = await stream(stub, count);
    await sleep(1500);
    const onsets = await page.evaluate(() => window.__onsets);
    // One onset a frame; the first few seconds settle the lead.
    const delays = [];
    if (onsets.length === sent.length) {
      for (let i = Math.round(count / 4); i < count; i += 1) delays.push(onsets[i] - sent[i] - (MARK * 1000) / SOURCE_RATE);
    }
    return { delays, onsets: onsets.length, frames: count };
  });
}

// The 2 s stall: from the player's own reports of its queue (the feed's
// frames come on time after the stall, so what is queued beyond the steady
// level is delay beyond the steady delay), taken at its floor.
async function stallRecovery(pageDir) {
  return withPage(pageDir, watchPlayer, async ({ stub, page }) => {
    await page.evaluate(() => window.__queued.splice(0));
    const began = Date.now();
    const late = (i) => {
      const due = (i * FRAME) / SOURCE_RATE;
      return due >= STALL_AT && due < STALL_AT + STALL_SECONDS ? STALL_AT + STALL_SECONDS - due : 0;
    };
    const total = Math.round(((STALL_AT + STALL_SECONDS + RECOVERY_LIMIT) * SOURCE_RATE) / FRAME);
    const resumed = began + (STALL_AT + STALL_SECONDS) * 1000;
    let done = false;
    const feed = stream(stub, total, late, () => done);
    let within = NaN;
    let settled = NaN;
    let steady = NaN;
    let peak = 0;
    const since = (resumed - began) / 1000;
    while (!done && Date.now() < began + (STALL_AT + STALL_SECONDS + RECOVERY_LIMIT) * 1000) {
      await sleep(500);
      const reports = (await page.evaluate(() => window.__queued)).map(([at, q]) => [(at - began) / 1000, q]);
      // The queue rises by a frame at each arrival and sinks until the next:
      // its floor over the last 0.4 s (two frames) is the lead left.
      const seen = reports.map(([t], i) => {
        let floor = Infinity;
        for (let k = i; k >= 0 && reports[k][0] > t - 0.4; k -= 1) floor = Math.min(floor, reports[k][1]);
        return [t, floor];
      });
      if (Number.isNaN(steady) && seen.some(([t]) => t >= STALL_AT)) steady = median(seen.filter(([t]) => t > 2 && t < STALL_AT).map(([, q]) => q));
      if (Number.isNaN(steady)) continue;
      within = NaN;
      settled = NaN;
      for (const [t, q] of seen) {
        if (t < since) continue;
        peak = Math.max(peak, q);
        if (q > steady + 0.5) within = NaN;
        else if (Number.isNaN(within)) within = t - since;
        if (q > steady + 0.05) settled = NaN;
        else if (Number.isNaN(settled)) settled = t - since;
      }
      // Done once the metric has stayed settled for 3 s.
      const last = seen.length ? seen[seen.length - 1][0] - since : 0;
      if (!Number.isNaN(settled) && last - settled >= 3) done = true;
    }
    done = true;
    await feed;
    return { steady, peak, within, settled };
  });
}

// CPU ticks of this browser's renderer, audio service and GPU process.
function chromiumTicks(profile) {
  const ticks = { renderer: 0, audio: 0, gpu: 0, other: 0 };
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmdline;
    let stat;
    try {
      cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch (_) {
      continue;
    }
    if (!cmdline.includes(profile)) continue;
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const used = Number(fields[11]) + Number(fields[12]); // utime, stime
    let kind = 'other';
    if (cmdline.includes('--type=renderer')) kind = 'renderer';
    else if (cmdline.includes('--type=gpu-process')) kind = 'gpu';
    else if (cmdline.includes('audio.mojom.AudioService')) kind = 'audio';
    ticks[kind] += used;
  }
  return ticks;
}

async function cpuShare(profile, seconds) {
  const before = chromiumTicks(profile);
  const began = Date.now();
  await sleep(seconds * 1000);
  const after = chromiumTicks(profile);
  const ms = Date.now() - began;
  const share = {};
  for (const kind of Object.keys(after)) share[kind] = ((after[kind] - before[kind]) * TICK_MS * 100) / ms;
  share.page = share.renderer + share.audio + share.gpu;
  return share;
}

async function cpu(pageDir) {
  return withPage(pageDir, null, async ({ stub, profile }) => {
    const count = Math.round(((CPU_SECONDS + 4) * SOURCE_RATE) / FRAME);
    const feed = stream(stub, count);
    await sleep(3000);
    const playing = await cpuShare(profile, CPU_SECONDS);
    await feed;
    // Idle: connected, keep-alives only, nothing queued for 12 s and more.
    await sleep(12000);
    const idle = await cpuShare(profile, CPU_SECONDS);
    return { playing, idle };
  });
}

const fmt = (v, digits = 1, unit = '') => (Number.isNaN(v) ? '-' : `${v.toFixed(digits)}${unit}`);
const seconds = (v) => (Number.isNaN(v) ? `> ${RECOVERY_LIMIT} s` : `${v.toFixed(1)} s`);

async function main() {
  const [oldDir, newDir, oldName = 'old page', newName = 'new page'] = process.argv.slice(2);
  if (!oldDir || !newDir) {
    process.stderr.write('usage: node bench_page.js OLD_PAGE_DIR NEW_PAGE_DIR [OLD_NAME NEW_NAME]\n');
    process.exit(2);
  }
  const results = {};
  for (const [name, dir] of [
    [oldName, oldDir],
    [newName, newDir],
  ]) {
    process.stderr.write(`${name}: steady feed ...\n`);
    const steady = await steadyDelay(dir);
    process.stderr.write(`${name}: stall ...\n`);
    const stall = await stallRecovery(dir);
    process.stderr.write(`${name}: CPU ...\n`);
    const load = await cpu(dir);
    results[name] = { steady, stall, load };
  }
  const row = (label, a, b) => process.stdout.write(`${label.padEnd(52)} ${String(a).padStart(18)} ${String(b).padStart(18)}\n`);
  const o = results[oldName];
  const n = results[newName];
  const delayText = (s) =>
    s.delays.length ? `${fmt(median(s.delays), 0)} / ${fmt(percentile(s.delays, 0.95), 0)}` : `- (${s.onsets} of ${s.frames} frames seen)`;
  process.stdout.write(`\nOBS page (${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC, ${os.cpus().length} cores, Chromium headless)\n`);
  row('measure', oldName, newName);
  row('-'.repeat(52), '-'.repeat(18), '-'.repeat(18));
  row('arrival to destination, streamed feed, median / p95 ms', delayText(o.steady), delayText(n.steady));
  row('2 s stall in unbroken sound: queue floor steady / peak (s)', `${fmt(o.stall.steady, 2)} / ${fmt(o.stall.peak, 2)}`, `${fmt(n.stall.steady, 2)} / ${fmt(n.stall.peak, 2)}`);
  row('  back within 0.5 s of steady after', seconds(o.stall.within), seconds(n.stall.within));
  row('  back within 0.05 s of steady after', seconds(o.stall.settled), seconds(n.stall.settled));
  const cpuText = (c) => `${fmt(c.page, 2, ' %')}`;
  const parts = (c) => `${fmt(c.renderer, 1)}+${fmt(c.audio, 1)}+${fmt(c.gpu, 1)}`;
  row('CPU playing, renderer + audio + GPU (% of a core)', cpuText(o.load.playing), cpuText(n.load.playing));
  row('  renderer + audio service + GPU process', parts(o.load.playing), parts(n.load.playing));
  row('CPU idle (nothing queued for 12 s), % of a core', cpuText(o.load.idle), cpuText(n.load.idle));
  row('  renderer + audio service + GPU process', parts(o.load.idle), parts(n.load.idle));
  row('  the browser and its other processes, playing / idle', `${fmt(o.load.playing.other, 1)} / ${fmt(o.load.idle.other, 1)}`, `${fmt(n.load.playing.other, 1)} / ${fmt(n.load.idle.other, 1)}`);
}

if (require.main === module) {
  main().catch((error) => {
    process.stderr.write(`${error.stack || error}\n`);
    process.exit(1);
  });
}

module.exports = { steadyDelay, stallRecovery, cpu };
