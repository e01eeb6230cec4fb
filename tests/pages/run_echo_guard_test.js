// The echo guard live: the OBS page in Chromium plays the English into a
// speaker that no output guard sees, and a PulseAudio loopback carries that
// speaker's sound back into the microphone 300 ms later and 20 dB lower.
//
// Two private PulseAudio daemons. The studio's (the standard one of the page
// tests: muted null sinks) is the one quilmar_server and its output guard
// talk to; its microphone is a tunnel to the room's. The room's daemon is
// the part of the world the guard cannot see (a second computer's speaker,
// an interface's direct monitoring): a null sink "room" that Chromium plays
// into, unmuted; the streamer's voice (a pipe source fed with Mandarin); and
// the sink "mic_mix" that the voice, and with `echo` the room's sound, are
// looped into and whose monitor is the microphone. (A loopback from a muted
// sink's monitor carries silence, so the speaker cannot be one of the
// studio's muted sinks.)
//
// 1. Without the loopback, a soundcheck run with speech and answers for
//    ECHO_GUARD_CLEAN_SECONDS (default 120) never stops (scripts/soak.sh
//    --echo-guard runs it for longer, and with ECHO_GUARD_VARIETY).
// 2. With it, the run stops with the echo text within 2 s of the first
//    answer handed to the OBS page.
// Prints the figures (detection time, delay, level, the clean run's peak).
// Exit status 77 (skipped) when Chromium, playwright-core, PulseAudio or
// espeak-ng/sox are missing.
// Usage: node run_echo_guard_test.js QUILMAR_SERVER LOCAL_GATEWAY [screenshot directory]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { skip, requireChromium, waitFor, limit, sleep } = require('./browser_support');
const { onPath, startChild, stopChild, killAll, run, Pulse, launchBrowser, daemonAnswers } = require('./real_programs');

const [SERVER_BIN, GATEWAY_BIN, SHOTS_ARG] = process.argv.slice(2);
if (!SERVER_BIN || !GATEWAY_BIN) {
  process.stderr.write('usage: node run_echo_guard_test.js QUILMAR_SERVER LOCAL_GATEWAY [screenshot directory]\n');
  process.exit(2);
}
requireChromium();
for (const program of ['pulseaudio', 'pactl', 'espeak-ng', 'sox']) {
  if (!onPath(program)) skip(`${program} is not installed`);
}

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');

const REPO = path.resolve(__dirname, '..', '..');
const SHOTS = path.resolve(SHOTS_ARG || path.join(REPO, 'build', 'pages-echo-guard'));
const TOKEN = 'EchoGuard7Qm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug';
const GATEWAY_TOKEN = 'echo_GatewayToken-3';
const CLEAN_SECONDS = Number(process.env.ECHO_GUARD_CLEAN_SECONDS) || 120;
const ECHO_DELAY_MS = 300;
const ECHO_GAIN = '0.1'; // linear: -20 dB

const TRANSLATING = '翻译中，请对着麦克风说中文';
const STOPPED = '已停止';
const ECHO_HEARD = '麦克风听到了英文译音：译音正传回麦克风，已停止翻译。请检查音箱、耳机和 OBS 的音频监听设置。';

const SENTENCES = [
  '大家晚上好，欢迎回到直播间',
  '今天我们一起做一顿简单的晚饭',
  '首先把蔬菜切成小块，然后把米洗干净',
  '有问题的话请在聊天区留言',
  '非常感谢大家的关注',
  '现在水开了，我们可以下面条了',
];

// The streamer's Mandarin, 16 kHz s16le, each sentence followed by a pause
// the gateway's speech detector ends a stretch at. Slowed with sox: espeak-ng's
// Mandarin reuses its English voice's sounds, which the local gateway speaks.
function streamerSpeech(pauseSeconds) {
  const parts = [];
  for (const sentence of SENTENCES) {
    const wav = run(['espeak-ng', '-v', 'cmn', '-s', '150', sentence, '--stdout']);
    parts.push(
      run(['sox', '-', '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed', '-t', 'raw', '-', 'speed', '0.82'], {
        input: wav,
      }),
    );
    parts.push(Buffer.alloc(Math.round(pauseSeconds * 16000) * 2));
  }
  return Buffer.concat(parts);
}

// ECHO_GUARD_VARIETY: an evening's sound instead of steady speech: sentences
// with pauses from 0.5 to 6 s, the streamer's own English words (another
// espeak-ng voice, lower, slower), and stretches of plucked music.
function varietySound() {
  const raw = ['-r', '16000', '-c', '1', '-b', '16', '-e', 'signed', '-t', 'raw', '-'];
  const silence = (seconds) => Buffer.alloc(Math.round(seconds * 16000) * 2);
  const words = run(['espeak-ng', '-v', 'en-gb-scotland', '-s', '130', '-p', '70', '--stdout',
    'Hello guys. Okay. Thank you so much. Let us go. Nice one. See you tomorrow.']);
  const ownEnglish = run(['sox', '-', ...raw, 'pitch', '-300', 'speed', '0.9'], { input: words });
  const music = Buffer.concat(
    [0, 4, 7, 12, 7, 4, 5, 9, 12, 9, 5, 2, 7, 11, 14, 11].map((note) =>
      run(['sox', '-n', ...raw, 'synth', '0.4', 'pluck', `%${note - 9}`, 'vol', '0.3']),
    ),
  );
  const pauses = [0.5, 3, 1.2, 6, 0.8, 2.5];
  const parts = [];
  SENTENCES.forEach((sentence, i) => {
    const wav = run(['espeak-ng', '-v', 'cmn', '-s', '150', sentence, '--stdout']);
    parts.push(run(['sox', '-', ...raw, 'speed', '0.82'], { input: wav }), silence(pauses[i]));
    if (i % 2 === 1) parts.push(ownEnglish, silence(1));
    if (i % 3 === 2) parts.push(music, music, silence(0.5));
  });
  return Buffer.concat(parts);
}

// The room: a daemon of its own with the speaker, the streamer's voice and the microphone's mix.
class Room extends Pulse {
  async start() {
    const argv = [
      'pulseaudio',
      '--daemonize=no',
      '--system=no',
      '-n',
      '--exit-idle-time=-1',
      '--use-pid-file=no',
      '--realtime=no',
      '--high-priority=no',
      '--log-target=stderr',
      '--log-level=warn',
      '--load=module-null-sink sink_name=room',
      '--load=module-null-sink sink_name=mic_mix',
      `--load=module-pipe-source source_name=voice file=${this.fifo} format=s16le rate=16000 channels=1`,
      '--load=module-native-protocol-unix auth-anonymous=1',
    ];
    this.daemon = startChild('pulseaudio (room)', argv, this.environment({ ...process.env, HOME: this.runtimeDir }), {
      watchdog: true,
    });
    await daemonAnswers('the room daemon', this.daemon, this.socket);
    this.pactl('set-default-sink', 'room');
    this.pactl('load-module', 'module-loopback', 'source=voice', 'sink=mic_mix', 'latency_msec=20');
  }

  // The path back: the speaker's sound into the microphone, late and quieter.
  openEchoPath() {
    this.echoModule = this.pactl(
      'load-module',
      'module-loopback',
      'source=room.monitor',
      'sink=mic_mix',
      `latency_msec=${ECHO_DELAY_MS}`,
    ).trim();
    const inputs = this.pactl('list', 'sink-inputs').split(/^Sink Input #/m).slice(1);
    const echo = inputs.find((block) => new RegExp(`Owner Module: ${this.echoModule}\\b`).test(block));
    assert.ok(echo, 'the loopback has a sink input');
    this.pactl('set-sink-input-volume', echo.split('\n')[0].trim(), ECHO_GAIN);
  }
}

let scratch;
let studio;
let room;
let gateway;
let server;
let origin;
let context;
let control;
let obs;

async function api(target, body) {
  const options = { headers: { 'X-Local-Token': TOKEN } };
  if (body) {
    options.method = 'POST';
    options.headers['Content-Type'] = 'application/json';
    options.headers.Origin = origin;
    options.body = JSON.stringify(body);
  }
  const response = await fetch(`${origin}${target}`, options);
  return { status: response.status, data: await response.json() };
}
const status = async () => (await api('/api/status')).data;
const echoGuard = async () => (await api('/api/echo-guard')).data;

async function startGateway() {
  const tokenFile = path.join(scratch, 'gateway-token');
  fs.writeFileSync(tokenFile, `${GATEWAY_TOKEN}\n`, { mode: 0o600 });
  gateway = startChild('local_gateway', [GATEWAY_BIN, '--port=0', `--token-file=${tokenFile}`], process.env, {
    watchdog: true,
  });
  return waitFor(
    'the gateway port',
    () => {
      if (gateway.ended) throw new Error(`local_gateway exited:\n${gateway.errors}`);
      const match = /^(\d+)\r?\n/.exec(gateway.output);
      return match && Number(match[1]);
    },
    10000,
  );
}

async function startServer(gatewayPort) {
  const env = studio.environment({
    ...process.env,
    LOCAL_TRANSLATOR_NO_OPEN: '1',
    LOCAL_TRANSLATOR_SESSION_TOKEN: TOKEN,
    LOCAL_TRANSLATOR_STATE_DIR: path.join(scratch, 'state'),
    LIVE_TRANSLATOR_GATEWAY_URL: `ws://127.0.0.1:${gatewayPort}/v1/translate`,
  });
  delete env.LOCAL_TRANSLATOR_PORT;
  delete env.LOCAL_TRANSLATOR_HEADLESS_TEST;
  delete env.LOCAL_TRANSLATOR_NETWORK_SELF_TEST;
  server = startChild('quilmar_server', [SERVER_BIN], env, { watchdog: true });
  return waitFor(
    'the control address',
    () => {
      if (server.ended) throw new Error(`quilmar_server exited:\n${server.errors}`);
      const match = /^(http:\/\/127\.0\.0\.1:\d+)\/#\S+$/m.exec(server.output);
      return match && match[1];
    },
    10000,
  );
}

async function startRun() {
  const devices = (await api('/api/devices')).data;
  // The microphone is the room's tunnel, the studio's default source.
  const pulseInput = devices.inputs.find((device) => device.id === devices.default_input);
  assert.ok(pulseInput, `the default input among ${JSON.stringify(devices)}`);
  const reply = await api('/api/start', {
    api_key: GATEWAY_TOKEN,
    workspace_id: 'echo-room',
    input_device: pulseInput.id,
    output_device: -1,
  });
  assert.equal(reply.status, 200, JSON.stringify(reply.data));
  await waitFor('the run translating', async () => (await status()).state === TRANSLATING, 15000, 50);
}

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-echo-'));
  for (const dir of ['studio', 'room']) fs.mkdirSync(path.join(scratch, dir));
  room = new Room(path.join(scratch, 'room'));
  await room.start();
  room.feedMicrophone(process.env.ECHO_GUARD_VARIETY === '1' ? varietySound() : streamerSpeech(0.9));
  studio = new Pulse(path.join(scratch, 'studio'), { watchdog: true });
  await studio.start();
  studio.setAllSinksMuted(true);
  studio.pactl(
    'load-module',
    'module-tunnel-source',
    `server=unix:${room.socket}`,
    'source=mic_mix.monitor',
    'source_name=room_mic',
  );
  studio.pactl('set-default-source', 'room_mic');
  origin = await startServer(await startGateway());
  // Chromium, as OBS, plays into the room.
  Object.assign(process.env, room.env);
  context = await launchBrowser(path.join(scratch, 'chromium-profile'), { audible: true });
  obs = await context.newPage();
  await obs.goto(`${origin}/obs#${TOKEN}`);
  await waitFor('the OBS listener', async () => (await status()).obs_listeners === 1);
  control = await context.newPage();
  await control.goto(`${origin}/#${TOKEN}`);
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopChild(server);
  await stopChild(gateway);
  if (studio) await studio.stop();
  if (room) await room.stop();
  killAll();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe('the echo guard against the real programs', () => {
  it(`never stops a soundcheck run without an echo path (${CLEAN_SECONDS} s)`, async () => {
    await startRun();
    const started = Date.now();
    let peak = 0;
    let comparisons = 0;
    let shown = false;
    let last = {};
    while (Date.now() - started < CLEAN_SECONDS * 1000) {
      const now = await status();
      if (now.error !== '') {
        assert.fail(`stopped after ${((Date.now() - started) / 1000).toFixed(1)} s: ${JSON.stringify(await echoGuard())}, ` +
          `${JSON.stringify(now.diagnostic)}`);
      }
      assert.equal(now.running, true);
      const reading = await echoGuard();
      assert.equal(reading.listening, true);
      assert.equal(reading.echo, false);
      peak = Math.max(peak, reading.peak_score);
      comparisons = reading.comparisons;
      last = reading;
      if (!shown && comparisons > 20) {
        await control.locator('#echo-guard.safety-ok').waitFor();
        await control.locator('.card-echo-guard').screenshot({ path: path.join(SHOTS, 'echo-guard-listening.png') });
        shown = true;
      }
      await sleep(1000);
    }
    const ended = await status();
    assert.ok(ended.broadcast_bytes > 48000, `English flowed: ${ended.broadcast_bytes} bytes`);
    assert.ok(comparisons > CLEAN_SECONDS * 2, `compared ${comparisons} blocks`);
    await api('/api/stop', {});
    await waitFor('the stop', async () => (await status()).state === STOPPED, 20000, 100);
    assert.equal((await status()).error, '');
    process.stdout.write(
      `echo guard, clean run: ${CLEAN_SECONDS} s, ${comparisons} blocks compared, peak score ${peak}, ` +
        `longest hits ${last.longest_hits} (strong ${last.longest_strong_hits}), ` +
        `waveform peak z ${last.peak_coherence_z}, room z ${last.peak_room_z} ` +
        `(hits ${last.longest_coherence_hits}, ${last.longest_room_hits}), ` +
        `${ended.broadcast_bytes} bytes of English\n`,
    );
  });

  it('stops the run within 2 s of the first answer when the English comes back', async () => {
    // A soundcheck: a sentence, then listening to its answer.
    await stopChild(room.writer);
    room.feedMicrophone(streamerSpeech(4));
    room.openEchoPath();
    const recorders = process.env.ECHO_GUARD_RECORD
      ? ['room.monitor', 'mic_mix.monitor'].map((source) =>
          startChild('parec', ['sh', '-c', `parec -d ${source} --rate=16000 --channels=1 --format=s16le > ${path.join(SHOTS, source + '.raw')}`], room.environment()),
        )
      : [];
    await startRun();
    const before = await status();
    const firstAnswer = await waitFor(
      'the first answer at the OBS page',
      async () => ((await status()).broadcast_bytes > before.broadcast_bytes ? Date.now() : 0),
      30000,
      20,
    );
    const stoppedAt = await waitFor(
      'the echo stop',
      async () => {
        const now = await status();
        assert.ok(now.error === '' || now.error === ECHO_HEARD, `error: ${now.error}; ${JSON.stringify(await echoGuard())}`);
        return now.error === ECHO_HEARD ? Date.now() : 0;
      },
      10000,
      20,
    );
    await waitFor('the run ended', async () => (await status()).running === false, 10000, 50);
    for (const recorder of recorders) await stopChild(recorder);
    const ended = await status();
    const reading = await echoGuard();
    const seconds = (stoppedAt - firstAnswer) / 1000;
    process.stdout.write(
      `echo guard, loopback ${ECHO_DELAY_MS} ms -20 dB: stopped ${seconds.toFixed(2)} s after the first ` +
        `answer; heard at ${reading.echo_delay_ms} ms, ${reading.echo_level_db} dB, score ${reading.score}, ` +
        `by the ${reading.echo_stage} stage (z ${reading.coherence_z}, room z ${reading.room_z})\n`,
    );
    assert.ok(seconds <= 2.0, `stopped ${seconds} s after the first answer`);
    assert.equal(ended.diagnostic.event, 'echo_detected');
    assert.equal(reading.echo, true);
    await control.locator('#error-text', { hasText: ECHO_HEARD }).waitFor();
    await control.locator('#echo-guard.safety-bad').waitFor();
    await control.screenshot({ path: path.join(SHOTS, 'echo-guard-stopped.png'), fullPage: true });
  });
});
