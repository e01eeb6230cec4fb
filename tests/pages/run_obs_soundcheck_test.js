// A soundcheck run heard by a real OBS: quilmar_server with the local_gateway
// stand-in and a virtual microphone that speaks Chinese (PulseAudio daemon A,
// whose outputs stay muted for the output guard), the OBS page in Chromium
// playing the English into a sink of a second PulseAudio daemon (B), and a
// real OBS (obs_for_tests) whose audio capture of that sink's monitor is named
// in the control page as the input that carries the English. Checks OBS's
// meter in the control page during answers and between them, a mute made in
// OBS, "OBS hears nothing", the monitoring fix read back from OBS, and an OBS
// recording of the run whose envelope follows what the page played (taken from
// the sink's monitor beside OBS). The two daemons stand for one
// computer whose English goes into OBS by a cable the guard does not watch.
// Exit status 77 (skipped) when Chromium, playwright-core, PulseAudio, OBS,
// espeak-ng, sox or ffmpeg are missing.
// Usage: node run_obs_soundcheck_test.js QUILMAR_SERVER LOCAL_GATEWAY OBS_FOR_TESTS [screenshot directory]
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { skip, requireChromium, waitFor, limit, sleep } = require('./browser_support');
const { onPath, startChild, stopChild, killAll, Pulse, chineseSpeech, launchBrowser, run, MICROPHONE_LABEL } = require('./real_programs');

const [SERVER_BIN, GATEWAY_BIN, OBS_BIN, SHOTS_ARG] = process.argv.slice(2);
if (!SERVER_BIN || !GATEWAY_BIN || !OBS_BIN) {
  process.stderr.write('usage: node run_obs_soundcheck_test.js QUILMAR_SERVER LOCAL_GATEWAY OBS_FOR_TESTS [shots]\n');
  process.exit(2);
}
requireChromium();
for (const program of ['pulseaudio', 'pactl', 'obs', 'Xvfb', 'espeak-ng', 'sox', 'ffmpeg']) {
  if (!onPath(program)) skip(`${program} is not installed`);
}

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');

const REPO = path.resolve(__dirname, '..', '..');
const SHOTS = path.resolve(SHOTS_ARG || path.join(REPO, 'build', 'pages-obs-soundcheck'));
const TOKEN = 'Sc3Ob7Qm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7Ri1Oq';
const GATEWAY_TOKEN = 'obs_GatewayToken-7';
const SPEECH = '你好，欢迎来到直播间';
const CARRIER = 'English capture';
const TRANSLATING = '翻译中，请对着麦克风说中文';

let scratch;
let pulse; // daemon A: the program's microphone and its (muted) outputs
let english; // daemon B: the OBS page's sound and OBS
let gateway;
let server;
let obs;
let obsInfo;
let origin;
let context;
let page;
const problems = [];

// Sends one command to obs_for_tests and returns its answer line.
async function obsCommand(command) {
  const before = obs.output.split('\n').length;
  obs.stdin.write(`${command}\n`);
  return waitFor(
    `OBS to answer ${command}`,
    () => {
      if (obs.exitCode !== null) throw new Error(`obs_for_tests ended: ${obs.errors}`);
      const lines = obs.output.split('\n');
      return lines.length > before && lines[before - 1];
    },
    15000,
  ).catch((error) => {
    throw new Error(`${error.message}; obs_for_tests said: ${JSON.stringify(obs.output)} ${obs.errors}`);
  });
}

async function linkReport() {
  const response = await fetch(`${origin}/api/obs-link`, { headers: { 'X-Local-Token': TOKEN } });
  assert.equal(response.status, 200);
  return response.json();
}

async function checkMarks() {
  return page.$$eval('#obs-checks li', (items) =>
    Object.fromEntries(items.map((item) => [item.dataset.check, item.classList.contains('obs-check-ok')])),
  );
}

// RMS in dB (floor -60) of each 50-ms window of 16 kHz mono s16le sound.
function envelope(pcm) {
  const windows = [];
  for (let at = 0; at + 1600 <= pcm.length; at += 1600) {
    let sum = 0;
    for (let i = at; i < at + 1600; i += 2) {
      const sample = pcm.readInt16LE(i) / 32768;
      sum += sample * sample;
    }
    windows.push(Math.max(-60, 10 * Math.log10(sum / 800 + 1e-12)));
  }
  return windows;
}

// The best Pearson correlation of `recorded` with `reference` shifted by a
// lag of 0 to 4 s (the recording starts after the reference), over their overlap.
function bestMatch(reference, recorded) {
  let best = { r: -1, lag: 0 };
  for (let lag = 0; lag <= 80; lag += 1) {
    const n = Math.min(recorded.length, reference.length - lag);
    if (n < 40) break;
    let sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (let i = 0; i < n; i += 1) {
      const a = reference[i + lag];
      const b = recorded[i];
      sa += a; sb += b; saa += a * a; sbb += b * b; sab += a * b;
    }
    const cov = sab / n - (sa / n) * (sb / n);
    const va = saa / n - (sa / n) ** 2;
    const vb = sbb / n - (sb / n) ** 2;
    const r = va > 0 && vb > 0 ? cov / Math.sqrt(va * vb) : -1;
    if (r > best.r) best = { r, lag };
  }
  return best;
}

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-obs-soundcheck-'));
  fs.mkdirSync(path.join(scratch, 'a'));
  fs.mkdirSync(path.join(scratch, 'b'));
  pulse = new Pulse(path.join(scratch, 'a'), { watchdog: true });
  english = new Pulse(path.join(scratch, 'b'), { watchdog: true });
  await pulse.start();
  await english.start();
  pulse.setAllSinksMuted(true);
  english.pactl('set-default-sink', 'speakers');
  pulse.feedMicrophone(chineseSpeech(SPEECH));

  const tokenFile = path.join(scratch, 'gateway-token');
  fs.writeFileSync(tokenFile, `${GATEWAY_TOKEN}\n`, { mode: 0o600 });
  gateway = startChild('local_gateway', [GATEWAY_BIN, '--port=0', `--token-file=${tokenFile}`], process.env, {
    watchdog: true,
  });
  const gatewayPort = await waitFor('the gateway port', () => {
    const match = /^(\d+)\r?\n/.exec(gateway.output);
    return match && Number(match[1]);
  }, 10000);

  obs = startChild('obs_for_tests', [OBS_BIN], english.environment(process.env), { stdin: true });
  obsInfo = await waitFor('OBS', () => obs.output.includes('\n') && JSON.parse(obs.output.split('\n')[0]), 40000);
  assert.equal(await obsCommand(`carrier "${CARRIER}" speakers`), 'added');

  const env = pulse.environment({
    ...process.env,
    LOCAL_TRANSLATOR_NO_OPEN: '1',
    LOCAL_TRANSLATOR_SESSION_TOKEN: TOKEN,
    LOCAL_TRANSLATOR_STATE_DIR: path.join(scratch, 'state'),
    XDG_CONFIG_HOME: obsInfo.config_home,
    LIVE_TRANSLATOR_GATEWAY_URL: `ws://127.0.0.1:${gatewayPort}/v1/translate`,
  });
  delete env.LOCAL_TRANSLATOR_PORT;
  delete env.LOCAL_TRANSLATOR_HEADLESS_TEST;
  server = startChild('quilmar_server', [SERVER_BIN], env, { watchdog: true });
  origin = await waitFor('the control address', () => {
    const match = /^(http:\/\/127\.0\.0\.1:\d+)\/#/m.exec(server.output);
    return match && match[1];
  }, 10000);

  // Chromium plays into daemon B.
  Object.assign(process.env, english.env);
  context = await launchBrowser(path.join(scratch, 'chromium-profile'), { audible: true });
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopChild(server);
  await stopChild(gateway);
  if (obs) {
    obs.stdin.end();
    const ended = await Promise.race([obs.exited, sleep(20000).then(() => 'late')]);
    if (ended === 'late') process.kill(-obs.pid, 'SIGKILL');
  }
  if (pulse) await pulse.stop();
  if (english) await english.stop();
  killAll();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe('a soundcheck run heard by a real OBS', () => {
  it('the named carrier is set up in one click', async () => {
    const obsPage = await context.newPage();
    await obsPage.setViewportSize({ width: 320, height: 80 });
    await obsPage.goto(`${origin}/obs#${TOKEN}`);

    page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    page.on('console', (message) => {
      if (message.type() !== 'error' || (message.location().url || '').endsWith('/favicon.ico')) return;
      problems.push(message.text());
    });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    await page.goto(`${origin}/#${TOKEN}`);
    await page.locator('#obs-link-pill', { hasText: '已连接 OBS' }).waitFor({ timeout: limit(15000) });
    await page.locator('.obs-link-settings summary').click();
    await page.fill('#obs-carrier', CARRIER);
    await page.click('#obs-link-save');
    await waitFor('the carrier\'s checks', async () => (await checkMarks()).exists === true);
    const clicked = Date.now();
    await page.click('#obs-setup');
    await waitFor('every check green', async () => {
      const marks = await checkMarks();
      return Object.keys(marks).length === 5 && Object.values(marks).every(Boolean);
    });
    console.log(`"一键设置 OBS" to every check of the carrier green: ${Date.now() - clicked} ms`);
  });

  it('OBS\'s meter shows the English during answers and silence between them', async () => {
    const option = page.locator('#input-device option', { hasText: MICROPHONE_LABEL });
    await option.waitFor({ state: 'attached' });
    await page.selectOption('#input-device', await option.getAttribute('value'));
    await page.fill('#api-key', GATEWAY_TOKEN);
    await page.fill('#workspace-id', 'obs-room');
    await page.locator('#safety.safety-ok').waitFor({ timeout: limit(10000) });
    await page.click('#start');
    await page.locator('#state-pill', { hasText: TRANSLATING }).waitFor({ timeout: limit(15000) });

    const levels = [];
    const deadline = Date.now() + limit(20000);
    let loud = false;
    let quietAfterLoud = false;
    while (Date.now() < deadline && !(loud && quietAfterLoud)) {
      const report = await linkReport();
      const shown = await page.locator('#f-obs-meter').textContent();
      levels.push(report.meter_db);
      if (typeof report.meter_db === 'number' && report.meter_db > -30) loud = true;
      else if (loud && typeof report.meter_db === 'number' && report.meter_db <= -60 && shown === '无声') quietAfterLoud = true;
      if (loud && !quietAfterLoud) await page.screenshot({ path: path.join(SHOTS, 'obs-meter-during-answer.png') });
      await sleep(100);
    }
    console.log(`OBS meter samples (dB): ${levels.map((l) => (l === null ? '-' : l.toFixed(0))).join(' ')}`);
    assert.ok(loud, 'OBS\'s meter showed the English');
    assert.ok(quietAfterLoud, 'OBS\'s meter was silent between answers');
  });

  it('a mute in OBS shows within a second, and then "OBS hears nothing"', async () => {
    await obsCommand(`mute "${CARRIER}"`);
    const muted = Date.now();
    await waitFor('the mute in the page', async () => (await checkMarks()).unmuted === false, 1000);
    console.log(`the mute made in OBS shown in the control page after ${Date.now() - muted} ms`);
    await page.locator('#obs-hears-nothing:not([hidden])').waitFor({ timeout: limit(20000) });
    assert.match(await page.locator('#obs-hears-nothing').textContent(), /OBS 听不到英文.*在 OBS 混音器中被静音/);
    console.log(`"OBS hears nothing" ${Date.now() - muted} ms after the mute`);
    await page.locator('#obs-link').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(SHOTS, 'obs-hears-nothing.png') });
    await obsCommand(`unmute "${CARRIER}"`);
    await waitFor('the unmute', async () => (await checkMarks()).unmuted === true, 1000);
  });

  it('monitor-and-output is flagged, and its fix is read back from OBS', async () => {
    await obsCommand(`monitor "${CARRIER}"`);
    const set = Date.now();
    await waitFor('the monitoring flag', async () => (await checkMarks()).monitoring === false, 1000);
    console.log(`monitor-and-output set in OBS shown in the control page after ${Date.now() - set} ms`);
    await page.click('#obs-checks li[data-check="monitoring"] .obs-fix');
    await waitFor('the monitoring fix', async () => (await checkMarks()).monitoring === true);
    assert.equal(await obsCommand(`monitor-type "${CARRIER}"`), 'OBS_MONITORING_TYPE_NONE');
  });

  it('an OBS recording of the run holds the English that the OBS page played', async () => {
    // What the page played, taken from the sink's monitor beside OBS's own capture of it.
    const played = path.join(scratch, 'played.raw');
    const tap = childProcess.spawn('parec', ['--device=speakers.monitor', '--format=s16le', '--rate=16000',
      '--channels=1', '--raw', played], { env: english.environment(process.env), stdio: 'ignore' });
    await sleep(300);
    assert.equal(await obsCommand('record-start'), 'recording');
    await sleep(limit(9000));
    const file = await obsCommand('record-stop');
    tap.kill('SIGTERM');
    await new Promise((resolve) => tap.on('exit', resolve));
    await page.click('#stop');

    const recorded = envelope(run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-i', file, '-vn', '-ac', '1',
      '-ar', '16000', '-f', 's16le', '-'], { timeoutMs: 30000 }));
    const reference = envelope(fs.readFileSync(played));
    const loud = recorded.filter((db) => db > -35).length;
    const match = bestMatch(reference, recorded);
    console.log(`recording ${path.basename(file)}: ${recorded.length} windows of 50 ms, ${loud} loud; ` +
      `envelope against what the page played: r = ${match.r.toFixed(3)} at ${match.lag * 50} ms`);
    assert.ok(loud * 0.05 >= 1.0, 'at least a second of English in the recording');
    assert.ok(match.r > 0.8, `the recording's envelope follows the page's (r = ${match.r})`);
    assert.deepEqual(problems, []);
  });
});
