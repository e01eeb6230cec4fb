// The soak through the real OBS page: one long translation through the real
// programs (a private PulseAudio daemon whose virtual microphone speaks
// Chinese in a loop, the local_gateway in soundcheck mode, quilmar_server)
// played by the OBS page in the system's Chromium, with two planned faults in
// the middle: the gateway stalls for 2 s (SIGSTOP/SIGCONT), and 30 s later the
// page's feed connection drops once between two answers (a chunk that meets
// the moment with no listener connected ends the run by design).
//
// Figures: gaps inside speech as the page's player counts them (in and out of
// the faults' windows), the player's latency (audio queued while playing)
// over time and after each fault, the page's JS heap, and the program's RSS,
// threads and open descriptors at the start, middle and end.
//
// Fails (status 1) when the run ends or reports an error, speech runs dry
// outside the faults' windows, no English audio plays in the second half, the
// latency is not back near its level within 30 s of each fault, or memory,
// threads, descriptors or the page's heap grow in the second half beyond a
// small allowance. Exit status 77 (skipped) when a needed program is missing.
//
// Usage: node run_page_soak.js QUILMAR_SERVER LOCAL_GATEWAY [seconds]   (default 3600)
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { skip, requireChromium, sleep, waitFor } = require('./browser_support');
const { onPath, stopChild, killAll, childrenOf, Pulse, chineseSpeech, launchBrowser, MICROPHONE_LABEL } = require('./real_programs');
const stack = require('./real_stack');

const [SERVER_BIN, GATEWAY_BIN, SECONDS_ARG] = process.argv.slice(2);
if (!SERVER_BIN || !GATEWAY_BIN) {
  process.stderr.write('usage: node run_page_soak.js QUILMAR_SERVER LOCAL_GATEWAY [seconds]\n');
  process.exit(2);
}
requireChromium();
for (const program of ['pulseaudio', 'pactl', 'espeak-ng', 'sox']) {
  if (!onPath(program)) skip(`${program} is not installed`);
}

const SECONDS = Math.max(120, Number(SECONDS_ARG || 3600));
const TOKEN = 'S0akPageQm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7R';
const GATEWAY_TOKEN = 'soak_PageToken-5';
const SPEECH = '大家好，欢迎来到今天的直播。我们马上开始。';
const TRANSLATING = '翻译中，请对着麦克风说中文';
const STALL_MS = 2000;
const DROP_AFTER_STALL_S = 90;
const FAULT_WINDOW_S = 20; // a gap this soon after a fault belongs to it
const RECOVERY_S = 60; // the latency must be back near its level by then

let scratch;
let pulse;
let gateway;
let server;
let origin;
let context;

function log(line) {
  process.stdout.write(`${line}\n`);
}

async function api(method, target, body) {
  const response = await fetch(`${origin}${target}`, {
    method,
    headers: { 'X-Local-Token': TOKEN, ...(body ? { 'Content-Type': 'application/json', Origin: origin } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: response.status, body: await response.json() };
}

async function startGateway() {
  const started = await stack.startGateway({ gatewayBin: GATEWAY_BIN, scratch, gatewayToken: GATEWAY_TOKEN });
  gateway = started.child;
  return started.port;
}

async function startServer(gatewayPort) {
  const started = await stack.startServer({ serverBin: SERVER_BIN, scratch, pulse, token: TOKEN, gatewayPort });
  server = started.child;
  return started.origin;
}

// The real program under the watchdog shell.
function programPid(child, name) {
  const found = childrenOf(child.pid).find((c) => c.command.includes(name));
  if (!found) throw new Error(`${name} not found under its watchdog`);
  return found.pid;
}

function usageOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) || [0, 0])[1]);
  return { rssKib: field('VmRSS'), threads: field('Threads'), fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

// The smallest of the last few samples: a request in flight adds a thread
// and a descriptor for a moment.
function settled(samples) {
  return {
    rssKib: Math.min(...samples.map((s) => s.rssKib)),
    threads: Math.min(...samples.map((s) => s.threads)),
    fds: Math.min(...samples.map((s) => s.fds)),
  };
}

function median(values) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

// The page's player as the test sees it: every report of the audio thread
// (a copy of what the page itself gets), the gaps inside speech with their
// times, and while playing, sampled every 250 ms: the player's lead (how
// long it holds the first sample of an answer: its own latency) and the
// audio queued behind the sample being played.
function watchPlayer() {
  const player = { speechGaps: 0, gapTimes: [], latencies: [], last: null, nodes: 0 };
  window.__player = player;
  const Original = window.AudioWorkletNode;
  window.AudioWorkletNode = class extends Original {
    constructor(...args) {
      super(...args);
      player.nodes += 1;
      let seen = 0;
      this.port.addEventListener('message', (event) => {
        const stats = event.data;
        if (!stats || typeof stats.speechGaps !== 'number') return;
        for (; seen < stats.speechGaps; seen += 1) {
          player.speechGaps += 1;
          player.gapTimes.push(Date.now());
        }
        player.last = stats;
      });
    }
  };
  setInterval(() => {
    const stats = player.last;
    if (stats && stats.playing && stats.queued > 0) player.latencies.push([Date.now(), stats.target, stats.queued]);
  }, 250);
}

async function main() {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-page-soak-'));
  pulse = new Pulse(scratch, { watchdog: true });
  await pulse.start();
  pulse.setAllSinksMuted(true);
  pulse.feedMicrophone(chineseSpeech(SPEECH));
  origin = await startServer(await startGateway());
  const serverPid = programPid(server, 'quilmar_server');
  const gatewayPid = programPid(gateway, 'local_gateway');

  context = await launchBrowser(path.join(scratch, 'chromium-profile'));
  await context.addInitScript(watchPlayer);
  const obs = await context.newPage();
  const problems = [];
  obs.on('pageerror', (error) => problems.push(error.message));
  await obs.goto(`${origin}/obs#${TOKEN}`);
  const cdp = await context.newCDPSession(obs);
  await cdp.send('Performance.enable');
  const heapMiB = async () => {
    await cdp.send('HeapProfiler.collectGarbage').catch(() => {});
    const { metrics } = await cdp.send('Performance.getMetrics');
    const used = metrics.find((m) => m.name === 'JSHeapUsedSize');
    return used ? used.value / 1048576 : NaN;
  };

  await waitFor('the OBS page as listener', async () => (await api('GET', '/api/status')).body.obs_listeners === 1, 15000, 200);
  const devices = (await api('GET', '/api/devices')).body;
  const input =
    devices.inputs.find((d) => d.name === MICROPHONE_LABEL) ||
    devices.inputs.find((d) => d.name === 'default') ||
    devices.inputs.find((d) => d.id === devices.default_input);
  const started = await api('POST', '/api/start', {
    api_key: GATEWAY_TOKEN,
    workspace_id: 'soak',
    input_device: input.id,
    output_device: -1,
    phrases: {},
  });
  if (started.status !== 200) throw new Error(`start answered ${JSON.stringify(started.body)}`);
  await waitFor('translating', async () => (await api('GET', '/api/status')).body.state === TRANSLATING, 30000, 200);

  const began = Date.now();
  const middleAt = began + (SECONDS * 1000) / 2;
  const endAt = began + SECONDS * 1000;
  log(`page soak: ${SECONDS} s through the OBS page in Chromium, program pid ${serverPid}`);
  const samples = [];
  const figures = { start: null, middle: null, end: null };
  const heap = { start: null, middle: null, end: null };
  const errors = [];
  let stallAt = null;
  let dropAt = null;
  let bytesAtMiddle = 0;
  let lastStatus = null;
  let tick = 0;
  let statusCount = 0;
  let playoutFresh = 0;
  let lastPlayout = null;

  while (Date.now() < endAt) {
    await sleep(1000);
    tick += 1;
    samples.push(usageOf(serverPid));
    if (samples.length > 5) samples.shift();
    if (tick === 5) {
      figures.start = settled(samples);
      heap.start = await heapMiB();
    }
    const status = (await api('GET', '/api/status')).body;
    lastStatus = status;
    statusCount += 1;
    const playout = (await api('GET', '/api/obs-playout')).body;
    lastPlayout = playout;
    if (playout && playout.fresh === true) playoutFresh += 1;
    if (status.running !== true || status.error !== '') {
      errors.push(`the run: running ${status.running}, error ${JSON.stringify(status.error)}`);
      break;
    }
    if (!figures.middle && Date.now() >= middleAt) {
      figures.middle = settled(samples);
      heap.middle = await heapMiB();
      bytesAtMiddle = status.broadcast_bytes;
      // The gateway stalls for 2 s, as a congested network would, as soon as
      // an answer's audio has begun to arrive.
      const startBytes = await obs.evaluate(() => window.__feed.audioBytes);
      await waitFor('an answer arriving', async () => (await obs.evaluate(() => window.__feed.audioBytes)) > startBytes, 30000, 10).catch(() => {});
      stallAt = Date.now();
      process.kill(gatewayPid, 'SIGSTOP');
      await sleep(STALL_MS);
      process.kill(gatewayPid, 'SIGCONT');
      log(`  t=${Math.round((stallAt - began) / 1000)}s the gateway stalled for ${STALL_MS} ms`);
    }
    if (stallAt && !dropAt && Date.now() >= stallAt + DROP_AFTER_STALL_S * 1000) {
      await obs.evaluate(() => window.__dropFeedBetweenAnswers(1000));
      dropAt = Date.now();
      log(`  t=${Math.round((dropAt - began) / 1000)}s the feed connection drops after the next answer`);
    }
    if (tick % 60 === 0) {
      const player = await obs.evaluate(() => {
        const p = window.__player;
        const recent = p.latencies.filter(([at]) => Date.now() - at < 60000);
        return { gaps: p.speechGaps, lead: recent.map(([, t]) => t), queued: recent.map(([, , q]) => q) };
      });
      const now = samples[samples.length - 1];
      log(
        `  t=${String(tick).padStart(4)}s RSS ${(now.rssKib / 1024).toFixed(1)} MiB threads ${now.threads} fds ${now.fds}` +
          ` heap ${(await heapMiB()).toFixed(1)} MiB lead ${median(player.lead).toFixed(3)} s queued ${median(player.queued).toFixed(3)} s` +
          ` (medians of the last minute) gaps ${player.gaps} broadcast ${status.broadcast_bytes}` +
          ` playout report ${lastPlayout && lastPlayout.fresh ? 'fresh' : 'stale'}`,
      );
    }
  }
  figures.end = settled(samples);
  heap.end = await heapMiB();

  const player = await obs.evaluate(() => ({ ...window.__player, last: null }));
  const stopped = await api('POST', '/api/stop', {});
  if (stopped.status !== 200) errors.push('stop refused');
  await waitFor('the run stopped', async () => (await api('GET', '/api/status')).body.running === false, 20000, 200).catch(
    (e) => errors.push(e.message),
  );

  // Gaps inside speech, in and out of the faults' windows.
  const inWindow = (at, fault) => fault !== null && at >= fault - 1000 && at <= fault + FAULT_WINDOW_S * 1000;
  const planned = player.gapTimes.filter((at) => inWindow(at, stallAt) || inWindow(at, dropAt));
  const unplanned = player.gapTimes.filter((at) => !inWindow(at, stallAt) && !inWindow(at, dropAt));
  const between = (from, to, column) =>
    median(player.latencies.filter(([at]) => at >= from && at < to).map((row) => row[column]));
  const latencyBetween = (from, to) => between(from, to, 1);
  const queuedBetween = (from, to) => between(from, to, 2);
  const baseline = latencyBetween(began, stallAt || endAt);
  const peak = (fault) => Math.max(0, ...player.latencies.filter(([at]) => at >= fault && at < fault + 20000).map(([, t]) => t));

  log(`page soak figures (${Math.round((Date.now() - began) / 1000)} s):`);
  for (const when of ['start', 'middle', 'end']) {
    const f = figures[when];
    if (!f) continue;
    log(
      `  ${when.padEnd(6)} RSS ${(f.rssKib / 1024).toFixed(1)} MiB   threads ${f.threads}   open descriptors ${f.fds}   page JS heap ${heap[when].toFixed(1)} MiB`,
    );
  }
  log(`  gaps inside speech: ${player.gapTimes.length} (at the planned faults ${planned.length}, elsewhere ${unplanned.length})`);
  log(`  player latency (its lead, median): first 5 min ${latencyBetween(began, began + 300000).toFixed(3)} s, before the faults ${baseline.toFixed(3)} s, last 5 min ${latencyBetween(endAt - 300000, endAt).toFixed(3)} s`);
  log(`  audio queued behind the sample playing (median): first 5 min ${queuedBetween(began, began + 300000).toFixed(3)} s, last 5 min ${queuedBetween(endAt - 300000, endAt).toFixed(3)} s`);
  log(`  playout reports beside the metric fresh in ${playoutFresh} of ${statusCount} status samples`);
  const recovered = [];
  for (const [name, fault] of [['stall', stallAt], ['feed drop', dropAt]]) {
    if (fault === null) continue;
    const after = latencyBetween(fault + RECOVERY_S * 1000 - 10000, fault + RECOVERY_S * 1000 + 10000);
    recovered.push([name, after]);
    log(`  after the ${name}: lead at most ${peak(fault).toFixed(3)} s in the next 20 s, ${RECOVERY_S - 10}-${RECOVERY_S + 10} s later ${Number.isNaN(after) ? 'no speech' : `${after.toFixed(3)} s`}`);
  }
  log(`  English audio: ${lastStatus ? lastStatus.broadcast_bytes : 0} bytes to the feed, player rebuilt ${player.nodes - 1} times, page errors ${problems.length}`);

  let failed = errors.length > 0 || problems.length > 0 || unplanned.length > 0;
  for (const error of errors.concat(problems)) log(`page soak: error: ${error}`);
  if (unplanned.length > 0) log('page soak: FAILED: speech ran dry outside the planned faults');
  if (playoutFresh < statusCount * 0.9) {
    log('page soak: FAILED: the playout report beside the metric was not fresh');
    failed = true;
  }
  if (!lastStatus || lastStatus.broadcast_bytes <= bytesAtMiddle) {
    log('page soak: FAILED: no English audio in the second half');
    failed = true;
  }
  for (const [name, after] of recovered) {
    if (!Number.isNaN(after) && !Number.isNaN(baseline) && after > baseline + 0.25) {
      log(`page soak: FAILED: latency not back after the ${name}`);
      failed = true;
    }
  }
  if (figures.middle && figures.end) {
    const m = figures.middle;
    const e = figures.end;
    if (e.rssKib > m.rssKib + Math.max(4096, m.rssKib / 10) || e.threads > m.threads + 8 || e.fds > m.fds + 8) {
      log('page soak: FAILED: the program grew in the second half');
      failed = true;
    }
    if (heap.end > heap.middle * 1.25 + 2) {
      log('page soak: FAILED: the page heap grew in the second half');
      failed = true;
    }
  } else {
    failed = true;
  }
  log(failed ? 'page soak: FAILED' : 'page soak: passed');
  return failed ? 1 : 0;
}

main()
  .catch((error) => {
    log(`page soak: FAILED: ${error.stack || error}`);
    return 1;
  })
  .then(async (status) => {
    if (context) await context.close().catch(() => {});
    await stopChild(server);
    await stopChild(gateway);
    if (pulse) await pulse.stop();
    killAll();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
    process.exit(status);
  });
