// End-to-end browser test of the streamer's whole path, against the real
// programs: a private PulseAudio daemon (muted null sinks and a virtual
// microphone that speaks Chinese), the local_gateway in soundcheck mode, and
// quilmar_server, whose control page and OBS page run in the system's own
// Chromium. Every process it starts is ended on every path.
// Exit status 77 (skipped) when Chromium, playwright-core, PulseAudio or
// espeak-ng/sox are missing.
// Usage: node run_end_to_end_test.js QUILMAR_SERVER LOCAL_GATEWAY [screenshot directory]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { skip, requireChromium, waitFor, limit } = require('./browser_support');
const { onPath, stopChild, killAll, Pulse, chineseSpeech, launchBrowser, MICROPHONE_LABEL } = require('./real_programs');
const stack = require('./real_stack');

const [SERVER_BIN, GATEWAY_BIN, SHOTS_ARG] = process.argv.slice(2);
if (!SERVER_BIN || !GATEWAY_BIN) {
  process.stderr.write('usage: node run_end_to_end_test.js QUILMAR_SERVER LOCAL_GATEWAY [screenshot directory]\n');
  process.exit(2);
}
requireChromium();
for (const program of ['pulseaudio', 'pactl', 'espeak-ng', 'sox']) {
  if (!onPath(program)) skip(`${program} is not installed`);
}

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');

const REPO = path.resolve(__dirname, '..', '..');
const SHOTS = path.resolve(SHOTS_ARG || path.join(REPO, 'build', 'pages-end-to-end'));
const TOKEN = 'E2e4Qm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7Ri1Oo';
const GATEWAY_TOKEN = 'e2e_GatewayToken-7';
const SPEECH = '你好，欢迎来到直播间';

const GUARD_UNMUTED = '电脑输出未静音。请将所有播放设备静音后再开始翻译。';
const NO_OBS = 'OBS 英文译音未连接，请先连接后再开始翻译。';
const TRANSLATING = '翻译中，请对着麦克风说中文';
const STOPPED = '已停止';

// ---------------------------------------------------------------------------
// Browser helpers

// Console errors and uncaught errors of one page, with where they came from.
function watchProblems(page, name) {
  const problems = [];
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    problems.push({ page: name, text: message.text(), url: message.location().url || '' });
  });
  page.on('pageerror', (error) => problems.push({ page: name, text: `page error: ${error.message}`, url: '' }));
  return problems;
}

// ---------------------------------------------------------------------------

let scratch;
let pulse;
let gateway;
let server;
let origin;
let context;
let control;
let obs;
let runElapsed;

async function status() {
  const response = await fetch(`${origin}/api/status`, { headers: { 'X-Local-Token': TOKEN } });
  assert.equal(response.status, 200);
  return response.json();
}

// A start sent past the page, with the page's body; the refusal's JSON.
async function refusedStart() {
  const value = await control.locator('#input-device').inputValue();
  const response = await fetch(`${origin}/api/start`, {
    method: 'POST',
    headers: { 'X-Local-Token': TOKEN, 'Content-Type': 'application/json', Origin: origin },
    body: JSON.stringify({
      api_key: GATEWAY_TOKEN,
      workspace_id: await control.locator('#workspace-id').inputValue(),
      input_device: Number(value),
      output_device: -1,
    }),
  });
  assert.equal(response.status, 400);
  return response.json();
}

async function feed() {
  return obs.evaluate(() => ({ ...window.__feed }));
}

async function shot(page, name, options = {}) {
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), ...options });
}

async function startGateway() {
  const started = await stack.startGateway({ gatewayBin: GATEWAY_BIN, scratch, gatewayToken: GATEWAY_TOKEN });
  gateway = started.child;
  return started.port;
}

async function startServer(gatewayPort) {
  const started = await stack.startServer({ serverBin: SERVER_BIN, scratch, pulse, token: TOKEN, gatewayPort });
  server = started.child;
  const lines = server.output.trim().split('\n');
  assert.equal(lines.length, 2, 'a notice line, then the control address');
  return started.origin;
}

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-e2e-'));
  pulse = new Pulse(scratch, { watchdog: true });
  const speech = chineseSpeech(SPEECH);
  await pulse.start();
  pulse.feedMicrophone(speech);
  const gatewayPort = await startGateway();
  origin = await startServer(gatewayPort);
  context = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopChild(server);
  await stopChild(gateway);
  if (pulse) await pulse.stop();
  killAll();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe('streamer path against the real program', () => {
  it('shows the real refusals and the connection check on the control page', async () => {
    control = await context.newPage();
    control.problems = watchProblems(control, 'control');
    await control.goto(`${origin}/#${TOKEN}`);

    // The null sinks start unmuted: the guard says so.
    await control.locator('#safety.safety-bad', { hasText: GUARD_UNMUTED }).waitFor();

    // The microphone list holds the sound server's virtual microphone.
    const pulseOption = control.locator('#input-device option', { hasText: MICROPHONE_LABEL });
    await pulseOption.waitFor({ state: 'attached' });
    await control.selectOption('#input-device', await pulseOption.getAttribute('value'));

    // The connection check with a token of the wrong form.
    await control.fill('#api-key', 'not a token!');
    await control.click('#check-cloud');
    await control.locator('#cloud-result.result-bad', { hasText: '令牌格式不正确' }).waitFor();
    assert.match(await control.locator('#cloud-result').textContent(), /类别令牌格式不正确/);

    // ... and with the right one, against the local gateway.
    await control.fill('#api-key', GATEWAY_TOKEN);
    await control.click('#check-cloud');
    await control.locator('#cloud-result.result-ok', { hasText: '云端连接正常' }).waitFor();
    await control.click('#query-usage');
    await control.locator('#cloud-result', { hasText: 'soundcheck' }).waitFor();

    await control.fill('#workspace-id', 'e2e-room');
    await control.click('#add-phrase');
    const row = control.locator('.phrase-row').first();
    await row.locator('.phrase-source').fill('直播间');
    await row.locator('.phrase-target').fill('live room');

    // While the outputs are audible the start is held back with the guard's
    // message beside it, and the program refuses one with the same message.
    await control.locator('#causes-start [data-cause="outputs"]', { hasText: GUARD_UNMUTED }).waitFor();
    assert.equal(await control.locator('#start').isDisabled(), true);
    assert.deepEqual(await refusedStart(), { error: GUARD_UNMUTED });
    await shot(control, 'e2e-control-refused-unmuted', { fullPage: true });

    pulse.setAllSinksMuted(true);
    await control.click('#refresh-safety');
    await control.locator('#safety.safety-ok').waitFor();

    // Muted, but no OBS page listens yet.
    await control.locator('#causes-start [data-cause="obs-page"]', { hasText: NO_OBS }).waitFor();
    assert.equal(await control.locator('#start').isDisabled(), true);
    assert.deepEqual(await refusedStart(), { error: NO_OBS });
    assert.equal((await status()).running, false);
  });

  it('translates the microphone into English audio for the OBS page, then stops', async () => {
    obs = await context.newPage();
    obs.problems = watchProblems(obs, 'obs');
    await obs.setViewportSize({ width: 320, height: 80 });
    await obs.goto(`${origin}/obs#${TOKEN}`);
    await waitFor('the OBS listener', async () => (await status()).obs_listeners === 1);
    await obs.locator('#status', { hasText: '已连接' }).waitFor({ state: 'attached' });
    // All is well: nothing shows on the stream's canvas.
    assert.equal(await obs.locator('#panel').isVisible(), false);

    await control.bringToFront();
    await control.click('#start');
    await control.locator('#state-pill', { hasText: TRANSLATING }).waitFor({ timeout: limit(10000) });
    await waitFor('the start halt on the OBS page', async () => (await feed()).halts >= 1);
    await shot(control, 'e2e-control-translating');

    // The soundcheck answers each stretch of speech with English text and audio.
    await control.locator('#transcript', { hasText: /Soundcheck\. I heard [\d.]+ seconds of speech\./ }).waitFor({
      timeout: limit(20000),
    });
    const playing = await waitFor(
      'English audio at the OBS page',
      async () => {
        const now = await status();
        const ok =
          now.audio_bytes > 0 &&
          now.broadcast_bytes > 0 &&
          now.obs_playback.fresh === true &&
          now.obs_playback.state === 'running' &&
          now.obs_playback.queued_seconds > 0;
        return ok && now;
      },
      10000,
      100,
    );
    assert.equal(playing.running, true);
    assert.equal(playing.error, '');
    assert.ok(playing.input_audio_bytes > 0);
    assert.ok((await feed()).audioBytes > 0);
    await control.locator('#f-playback', { hasText: '播放中' }).waitFor();
    await obs.locator('#status', { hasText: '待播' }).waitFor({ state: 'attached' });
    await shot(control, 'e2e-control-playing');
    await shot(control, 'e2e-control-playing-full', { fullPage: true });
    await shot(obs, 'e2e-obs-playing-320x80');

    await control.click('#stop');
    await control.locator('#state-pill', { hasText: STOPPED }).waitFor({ timeout: limit(15000) });
    const stopped = await status();
    assert.equal(stopped.running, false);
    assert.equal(stopped.error, '');
    assert.ok(stopped.usage && typeof stopped.usage === 'object', 'usage after a graceful stop');
    assert.equal(await control.locator('#error-banner').isVisible(), false);
    await control.locator('#action-message').waitFor({ state: 'hidden' });
    runElapsed = await control.locator('#f-elapsed').textContent();
    assert.match(runElapsed, /^00:0[1-9]$/);
    await control.locator('#usage', { hasText: '上传中文（秒）' }).waitFor({ state: 'attached' });
    // Every byte sent to OBS reached the page.
    await waitFor('the whole feed', async () => (await feed()).audioBytes === stopped.broadcast_bytes);
    await control.locator('#usage').evaluate((element) => {
      element.closest('details').open = true;
    });
    await shot(control, 'e2e-control-stopped', { fullPage: true });
  });

  it('stops at once when an output is unmuted during capture', async () => {
    // The ended run's capture time stays as it was.
    assert.equal(await control.locator('#f-elapsed').textContent(), runElapsed);
    const halts = (await feed()).halts;
    await control.click('#start');
    await control.locator('#state-pill', { hasText: TRANSLATING }).waitFor({ timeout: limit(10000) });
    await waitFor('the start halt', async () => (await feed()).halts === halts + 1);
    // Let English audio queue up at the OBS page first, so the halt has something to drop.
    await waitFor(
      'queued English audio',
      async () => {
        const now = await status();
        return now.broadcast_bytes > 0 && now.obs_playback.queued_seconds > 0.3;
      },
      20000,
      100,
    );

    pulse.setAllSinksMuted(false);
    await control.locator('#error-text', { hasText: GUARD_UNMUTED }).waitFor();
    await control.locator('#state-pill', { hasText: STOPPED }).waitFor({ timeout: limit(10000) });
    const ended = await status();
    assert.equal(ended.running, false);
    assert.equal(ended.error, GUARD_UNMUTED);
    await waitFor('the emergency halt', async () => (await feed()).halts === halts + 2);
    await waitFor(
      'an empty OBS queue',
      async () => {
        const now = await status();
        return now.obs_playback.fresh && now.obs_playback.queued_seconds < 0.05;
      },
      4000,
      100,
    );
    await control.locator('#safety.safety-bad', { hasText: GUARD_UNMUTED }).waitFor();
    await shot(control, 'e2e-control-emergency');
    await shot(obs, 'e2e-obs-after-halt-320x80');
  });

  it('keeps the run going when the feed connection drops once', async () => {
    pulse.setAllSinksMuted(true);
    await control.click('#refresh-safety');
    await control.locator('#safety.safety-ok').waitFor();
    const before = await feed();
    await control.click('#start');
    await control.locator('#state-pill', { hasText: TRANSLATING }).waitFor({ timeout: limit(10000) });
    // Between two answers: a chunk that meets the moment with no listener
    // connected ends the run by design, so a drop inside an answer would
    // make the outcome depend on how fast the service hands the answer on.
    await obs.evaluate(() => window.__dropFeedBetweenAnswers(1000));
    await waitFor('the feed dropped after an answer', async () => (await feed()).drops === 1, 20000, 50);
    const back = await waitFor(
      'the feed connected again',
      async () => {
        const now = await feed();
        return now.connections === before.connections + 1 && now;
      },
      3000,
    );
    // At once: the service ends a run that finds no OBS listener.
    assert.ok(back.connectedAt - back.droppedAt < 500, `feed back after ${back.connectedAt - back.droppedAt} ms`);
    // The run goes on through the next answers; the service lets go of the
    // broken connection at its next write to it (a keep-alive or that answer),
    // which leaves one OBS listener.
    const bytesAtDrop = (await status()).broadcast_bytes;
    const later = await waitFor(
      'more English audio after the drop, to one listener',
      async () => {
        const now = await status();
        return (!now.running || (now.broadcast_bytes > bytesAtDrop && now.obs_listeners === 1)) && now;
      },
      20000,
      100,
    );
    assert.equal(later.running, true);
    assert.equal(later.error, '');
    assert.equal(later.obs_listeners, 1);
    assert.equal(later.obs_issue, 'OBS 译音连接中断，期间声音可能丢失，请检查并重新试听。');
    await control.locator('#obs-issue', { hasText: '连接中断' }).waitFor();
    await control.click('#stop');
    await control.locator('#state-pill', { hasText: STOPPED }).waitFor({ timeout: limit(15000) });
    const stopped = await status();
    assert.equal(stopped.error, '');
  });

  it('kept to the security policy without console errors, and the gateway token to itself', async () => {
    // The console entry wrote its two lines and nothing else, the token least of all.
    assert.equal(server.output.trim().split('\n').length, 2);
    assert.equal(server.errors, '');
    assert.equal(server.output.includes(GATEWAY_TOKEN), false);
    assert.equal(fs.readFileSync(path.join(scratch, 'gateway.log'), 'utf8').includes(GATEWAY_TOKEN), false);
    for (const page of [control, obs]) {
      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    }
    // The browser itself logs every reply of status 400 as a failed load:
    // the page sent no start that could not work (the two refused starts
    // were sent past it). The favicon request is the browser's own, refused
    // by the gate.
    const logged = [...control.problems, ...obs.problems].filter((problem) => !problem.url.endsWith('/favicon.ico'));
    assert.deepEqual(logged, []);
  });
});
