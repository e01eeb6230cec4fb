// Browser test of the control page's states against the real programs:
// quilmar_server and the local_gateway in soundcheck mode, a private
// PulseAudio daemon whose virtual microphone speaks Chinese, the OBS page in
// Chromium. 开始翻译 stays disabled while the outputs play, no OBS page
// listens or a field is empty, each reason beside it, and is enabled the
// moment the last goes; a closed OBS page leaves the listener count within a
// second and takes the start back; a dock opened during the run shows its
// microphone and workspace; Ctrl+Alt+S in the dock stops at once; the fields
// survive a reload. Every process it starts is ended on every path.
// Exit status 77 (skipped) when Chromium, playwright-core, PulseAudio or
// espeak-ng/sox are missing.
// Usage: node run_control_real_test.js QUILMAR_SERVER LOCAL_GATEWAY [screenshot directory]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { skip, requireChromium, waitFor, limit } = require('./browser_support');
const { onPath, stopChild, killAll, Pulse, chineseSpeech, launchBrowser, MICROPHONE_LABEL } = require('./real_programs');
const { startGateway, startServer, getJson } = require('./real_stack');

const [SERVER_BIN, GATEWAY_BIN, SHOTS_ARG] = process.argv.slice(2);
if (!SERVER_BIN || !GATEWAY_BIN) {
  process.stderr.write('usage: node run_control_real_test.js QUILMAR_SERVER LOCAL_GATEWAY [screenshot directory]\n');
  process.exit(2);
}
requireChromium();
for (const program of ['pulseaudio', 'pactl', 'espeak-ng', 'sox']) {
  if (!onPath(program)) skip(`${program} is not installed`);
}

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');

const REPO = path.resolve(__dirname, '..', '..');
const SHOTS = path.resolve(SHOTS_ARG || path.join(REPO, 'build', 'pages-control-real'));
const TOKEN = 'Cr4f9Qm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7Ri1Oo';
const GATEWAY_TOKEN = 'control_GatewayToken-5';
const UNMUTED = '电脑输出未静音。请将所有播放设备静音后再开始翻译。';
const NO_OBS = 'OBS 英文译音未连接，请先连接后再开始翻译。';
const TRANSLATING = '翻译中，请对着麦克风说中文';
const EMERGENCY = '已紧急停止：本机收音和 OBS 待播英文已清空；Facebook 缓存可能仍有尾音。';

let scratch;
let pulse;
let gateway;
let server;
let origin;
let context;
let control;
let obs;

const status = () => getJson(origin, TOKEN, '/api/status');

async function reasons(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#causes-start [data-cause]')]
      .filter((element) => !element.hidden)
      .map((element) => element.dataset.cause),
  );
}

async function openObsPage() {
  obs = await context.newPage();
  await obs.setViewportSize({ width: 320, height: 80 });
  await obs.goto(`${origin}/obs#${TOKEN}`);
  await waitFor('the OBS listener', async () => (await status()).obs_listeners === 1, 10000);
}

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-control-real-'));
  fs.mkdirSync(SHOTS, { recursive: true });
  pulse = new Pulse(scratch, { watchdog: true });
  await pulse.start();
  pulse.feedMicrophone(chineseSpeech('你好，欢迎来到直播间'));
  gateway = await startGateway({ gatewayBin: GATEWAY_BIN, scratch, gatewayToken: GATEWAY_TOKEN });
  server = await startServer({ serverBin: SERVER_BIN, scratch, pulse, token: TOKEN, gatewayPort: gateway.port });
  origin = server.origin;
  context = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (server) await stopChild(server.child);
  if (gateway) await stopChild(gateway.child);
  if (pulse) await pulse.stop();
  killAll();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe('control page against the real program', () => {
  it('holds 开始翻译 back while a start cannot work, each reason with its cause', async () => {
    control = await context.newPage();
    await control.goto(`${origin}/#${TOKEN}`);
    // The null sinks start unmuted, nothing is typed in, no OBS page listens.
    await waitFor('four reasons', async () => (await reasons(control)).length === 4, 10000);
    assert.deepEqual(await reasons(control), ['gateway-token', 'workspace', 'outputs', 'obs-page']);
    const outputs = await control.locator('#causes-start [data-cause="outputs"]').textContent();
    assert.ok(outputs.startsWith(UNMUTED), outputs);
    assert.equal(await control.locator('#start').isDisabled(), true);
    // The program refuses such a start all the same, with the guard's own text.
    const refused = await fetch(`${origin}/api/start`, {
      method: 'POST',
      headers: { 'X-Local-Token': TOKEN, 'Content-Type': 'application/json', Origin: origin },
      body: JSON.stringify({ api_key: GATEWAY_TOKEN, workspace_id: 'w', input_device: 0, output_device: -1 }),
    });
    assert.equal(refused.status, 400);
    assert.deepEqual(await refused.json(), { error: UNMUTED });

    const pulseOption = control.locator('#input-device option', { hasText: MICROPHONE_LABEL });
    await pulseOption.waitFor({ state: 'attached' });
    await control.selectOption('#input-device', await pulseOption.getAttribute('value'));
    await control.fill('#api-key', GATEWAY_TOKEN);
    await control.fill('#workspace-id', 'real-room');
    pulse.setAllSinksMuted(true);
    await control.click('#refresh-safety');
    await waitFor('only the OBS reason', async () => (await reasons(control)).join() === 'obs-page', 10000);
    assert.equal(await control.locator('#causes-start [data-cause="obs-page"]').textContent(), NO_OBS);
    await control.screenshot({ path: path.join(SHOTS, 'control-real-no-obs.png'), fullPage: true });

    // The OBS page comes: the start is possible at once.
    await openObsPage();
    await control.bringToFront();
    await control.locator('#start:enabled').waitFor({ timeout: limit(3000) });
    assert.deepEqual(await reasons(control), []);
  });

  it('counts a closed OBS page out within a second and takes the start back', async () => {
    await obs.close();
    const closed = Date.now();
    await waitFor('the listener to leave', async () => (await status()).obs_listeners === 0, 5000, 20);
    const left = Date.now() - closed;
    process.stdout.write(`# the closed OBS page left the listener count after ${left} ms\n`);
    assert.ok(left < 1000, `${left} ms`);
    await control.locator('#start:disabled').waitFor({ timeout: limit(3000) });
    assert.deepEqual(await reasons(control), ['obs-page']);
    await openObsPage();
    await control.bringToFront();
    await control.locator('#start:enabled').waitFor({ timeout: limit(3000) });
  });

  it('shows the same run in a dock, which stops it at once with Ctrl+Alt+S', async () => {
    await control.click('#start');
    await control.locator('#state-pill', { hasText: TRANSLATING }).waitFor({ timeout: limit(10000) });
    const run = await getJson(origin, TOKEN, '/api/run');
    assert.equal(run.running, true);
    assert.equal(run.workspace_id, 'real-room');

    // A dock opened during the run, in a browser that kept nothing of the page.
    const dockContext = await launchBrowser(path.join(scratch, 'chromium-dock-profile'));
    try {
      const dock = await dockContext.newPage();
      await dock.setViewportSize({ width: 320, height: 600 });
      await dock.goto(`${origin}/#${TOKEN}`);
      await dock.locator('#state-pill', { hasText: TRANSLATING }).waitFor();
      await waitFor('the run in the dock', async () => (await dock.locator('#workspace-id').inputValue()) === 'real-room');
      assert.equal(await dock.locator('#input-device').inputValue(), String(run.input_device));
      assert.equal(
        await dock.locator('#input-device').inputValue(),
        await control.locator('#input-device').inputValue(),
      );
      await dock.screenshot({ path: path.join(SHOTS, 'dock-real-running.png') });

      await dock.keyboard.press('Control+Alt+KeyS');
      await waitFor('the emergency stop', async () => (await status()).error === EMERGENCY, 5000);
      await control.locator('#error-banner.banner-stopped', { hasText: EMERGENCY }).waitFor({ timeout: limit(10000) });
      await waitFor('the run to end', async () => (await status()).running === false, 15000);
      await control.locator('#state-pill[data-phase="failed"]').waitFor({ timeout: limit(5000) });
    } finally {
      await dockContext.close();
    }
  });

  it('keeps the workspace and the microphone after a reload, and never the gateway token', async () => {
    const microphone = await control.locator('#input-device').inputValue();
    await control.reload();
    await control.locator('#input-device option').nth(0).waitFor({ state: 'attached' });
    await waitFor('the kept microphone', async () => (await control.locator('#input-device').inputValue()) === microphone);
    assert.equal(await control.locator('#workspace-id').inputValue(), 'real-room');
    assert.equal(await control.locator('#api-key').inputValue(), '');
    assert.deepEqual(await reasons(control), ['gateway-token']);
    const stored = await control.evaluate(() => JSON.stringify(localStorage));
    assert.equal(stored.includes(GATEWAY_TOKEN), false);
  });
});
