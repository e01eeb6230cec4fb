// Browser test of the streamer's cockpit inside OBS, against the real
// programs: the control page as an OBS dock (320 x 600) and the captions page
// (1920 x 1080) beside the OBS page, with quilmar_server, the local_gateway in
// soundcheck mode and a private PulseAudio daemon whose virtual microphone
// speaks Chinese. Every process it starts is ended on every path.
// Exit status 77 (skipped) when Chromium, playwright-core, PulseAudio or
// espeak-ng/sox are missing.
// Usage: node run_dock_captions_test.js QUILMAR_SERVER LOCAL_GATEWAY [screenshot directory]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { skip, requireChromium, waitFor, limit } = require('./browser_support');
const { onPath, stopChild, killAll, Pulse, chineseSpeech, launchBrowser, MICROPHONE_LABEL } = require('./real_programs');
const stack = require('./real_stack');

const [SERVER_BIN, GATEWAY_BIN, SHOTS_ARG] = process.argv.slice(2);
if (!SERVER_BIN || !GATEWAY_BIN) {
  process.stderr.write('usage: node run_dock_captions_test.js QUILMAR_SERVER LOCAL_GATEWAY [screenshot directory]\n');
  process.exit(2);
}
requireChromium();
for (const program of ['pulseaudio', 'pactl', 'espeak-ng', 'sox']) {
  if (!onPath(program)) skip(`${program} is not installed`);
}

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');

const REPO = path.resolve(__dirname, '..', '..');
const SHOTS = path.resolve(SHOTS_ARG || path.join(REPO, 'build', 'pages-dock-captions'));
const TOKEN = 'Dk7c5Qm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7Ri1Oo';
const WRONG_TOKEN = 'Dk7c5Qm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7Ri1Ox';
const GATEWAY_TOKEN = 'dock_GatewayToken-3';
const SPEECH = '你好，欢迎来到直播间';

const GUARD_UNMUTED = '电脑输出未静音。请将所有播放设备静音后再开始翻译。';
const TRANSLATING = '翻译中，请对着麦克风说中文';
const STOPPED = '已停止';
const SENTENCE = /Soundcheck\. I heard [\d.]+ seconds of speech\./;
const DOCK = { width: 320, height: 600 };
// What the streamer must see in the dock without scrolling.
const MUST_SEE = ['#state-pill', '#start', '#stop', '#emergency', '#safety', '#f-playout'];

let scratch;
let pulse;
let gateway;
let server;
let origin;
let context;
let dock;
let captions;
let wrongCaptions;
const problems = [];
const apiCalls = [];

// ---------------------------------------------------------------------------
// Helpers

async function status() {
  const response = await fetch(`${origin}/api/status`, { headers: { 'X-Local-Token': TOKEN } });
  assert.equal(response.status, 200);
  return response.json();
}

async function shot(page, name, options = {}) {
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), ...options });
}

// A new page whose console errors, uncaught errors and calls to /api/ are recorded.
async function openPage(name, viewport) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    problems.push({ page: name, text: message.text(), url: message.location().url || '' });
  });
  page.on('pageerror', (error) => problems.push({ page: name, text: `page error: ${error.message}`, url: '' }));
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/api/')) apiCalls.push({ page: name, path: url.pathname });
  });
  return page;
}

// The selectors of `selectors` that do not lie wholly inside the viewport, and
// whether the page scrolls sideways; taken at the top of the page.
async function outOfView(page, selectors) {
  return page.evaluate((list) => {
    window.scrollTo(0, 0);
    const width = document.documentElement.clientWidth;
    const height = document.documentElement.clientHeight;
    const hidden = list.filter((selector) => {
      const element = document.querySelector(selector);
      const box = element && element.getBoundingClientRect();
      return !box || box.width === 0 || box.top < 0 || box.left < 0 || box.bottom > height || box.right > width;
    });
    if (document.documentElement.scrollWidth > width) hidden.push('(the page scrolls sideways)');
    return hidden;
  }, selectors);
}

async function captionState(page) {
  return page.evaluate(() => ({
    text: document.getElementById('caption-text').textContent,
    opacity: Number(getComputedStyle(document.getElementById('captions')).opacity),
    problem: document.getElementById('captions-problem').hidden ? '' : document.getElementById('captions-problem').textContent,
  }));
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

async function startTranslating() {
  await dock.click('#start');
  await dock.locator('#state-pill', { hasText: TRANSLATING }).waitFor({ timeout: limit(10000) });
}

// ---------------------------------------------------------------------------

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-dock-'));
  pulse = new Pulse(scratch, { watchdog: true });
  const speech = chineseSpeech(SPEECH);
  await pulse.start();
  pulse.setAllSinksMuted(true);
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

describe('the control page as an OBS dock and the captions page, against the real program', () => {
  it('both pages refuse to work without the token', async () => {
    const bareDock = await openPage('dock without token', DOCK);
    await bareDock.goto(`${origin}/`);
    await bareDock.locator('#token-warning').waitFor();
    assert.deepEqual(await outOfView(bareDock, ['#token-warning', '#start']), []);
    assert.equal(await bareDock.locator('#start').isDisabled(), true);
    assert.equal(await bareDock.locator('#emergency').isDisabled(), true);

    const bareCaptions = await openPage('captions without token', { width: 1920, height: 1080 });
    await bareCaptions.goto(`${origin}/captions`);
    await bareCaptions.locator('#captions-problem', { hasText: '缺少访问令牌' }).waitFor();

    // Let both pages run a while: neither calls the local API.
    await bareDock.waitForTimeout(1500);
    assert.deepEqual(
      apiCalls.filter((call) => call.page.endsWith('without token')),
      [],
    );
    await bareDock.close();
    await bareCaptions.close();

    // With a wrong token the service refuses the captions page, which says so.
    wrongCaptions = await openPage('captions with a wrong token', { width: 1920, height: 1080 });
    await wrongCaptions.goto(`${origin}/captions?hold=2#${WRONG_TOKEN}`);
    await wrongCaptions.locator('#captions-problem', { hasText: '访问令牌无效' }).waitFor();
  });

  it('shows state, buttons, output check and OBS playback in a 320 x 600 dock, without sideways scrolling', async () => {
    const obs = await openPage('obs', { width: 320, height: 80 });
    await obs.goto(`${origin}/obs#${TOKEN}`);
    await waitFor('the OBS listener', async () => (await status()).obs_listeners === 1);

    dock = await openPage('dock', DOCK);
    await dock.goto(`${origin}/#${TOKEN}`);
    await dock.locator('#safety.safety-ok').waitFor();
    assert.deepEqual(await outOfView(dock, MUST_SEE), []);

    // The settings lie below; the streamer fills them in once.
    const pulseOption = dock.locator('#input-device option', { hasText: MICROPHONE_LABEL });
    await pulseOption.waitFor({ state: 'attached' });
    await dock.selectOption('#input-device', await pulseOption.getAttribute('value'));
    await dock.fill('#api-key', GATEWAY_TOKEN);
    await dock.fill('#workspace-id', 'dock-room');

    // The captions page comes in before the run: it shows only what is said from now on.
    captions = await openPage('captions', { width: 1920, height: 1080 });
    await captions.goto(`${origin}/captions?hold=2#${TOKEN}`);
    await waitFor('the captions page reading the status', () => apiCalls.some((call) => call.page === 'captions'));

    await startTranslating();
    await waitFor(
      'English audio playing at the OBS page',
      async () => {
        const now = await status();
        return now.obs_playback.fresh === true && now.obs_playback.state === 'running' && now.broadcast_bytes > 0;
      },
      20000,
      100,
    );
    await dock.locator('#transcript', { hasText: SENTENCE }).waitFor({ state: 'attached' });
    assert.deepEqual(await outOfView(dock, MUST_SEE), []);
    await shot(dock, 'dock-translating');

    // The wide window keeps its two columns.
    const wide = await openPage('wide', { width: 1280, height: 800 });
    await wide.goto(`${origin}/#${TOKEN}`);
    await wide.locator('#state-pill', { hasText: TRANSLATING }).waitFor();
    const [settingsBox, statusBox] = await Promise.all(
      ['.card-settings', '.card-status'].map((selector) => wide.locator(selector).boundingBox()),
    );
    assert.equal(settingsBox.y, statusBox.y, 'settings and status side by side');
    assert.ok(statusBox.x > settingsBox.x + settingsBox.width, 'status right of the settings');
    assert.deepEqual(await outOfView(wide, ['#state-pill', '#start']), []);
    await wide.close();
  });

  it("captions show the stand-in's sentence as it arrives and clear it after the run", async () => {
    await waitFor(
      'a soundcheck sentence in the captions',
      async () => {
        const now = await captionState(captions);
        return SENTENCE.test(now.text) && now.opacity === 1;
      },
      20000,
      100,
    );
    const box = await captions.locator('#caption-box').boundingBox();
    assert.ok(box.y > 1080 / 2 && box.y + box.height <= 1080, `captions at the bottom: ${JSON.stringify(box)}`);
    assert.ok(box.height <= 2 * 1.3 * 56 + 1, `at most two lines: ${box.height}`);
    await shot(captions, 'captions-translating', { omitBackground: true });

    await dock.click('#stop');
    await dock.locator('#state-pill', { hasText: STOPPED }).waitFor({ timeout: limit(15000) });
    // No new text: the caption fades out (hold 2 s) and is cleared.
    await waitFor(
      'the caption to clear',
      async () => {
        const now = await captionState(captions);
        return now.text === '' && now.opacity === 0;
      },
      10000,
      100,
    );
    // The page with the wrong token never showed a word.
    assert.deepEqual(await captionState(wrongCaptions), {
      text: '',
      opacity: 0,
      problem: '字幕页访问令牌无效：请从控制台重新复制字幕地址。',
    });
  });

  it('keeps a stop by failure on top of the dock until the next start', async () => {
    await startTranslating();
    pulse.setAllSinksMuted(false);
    await dock.locator('#error-banner.banner-stopped', { hasText: GUARD_UNMUTED }).waitFor({ timeout: limit(10000) });
    await dock.locator('#state-pill.pill-failed', { hasText: STOPPED }).waitFor({ timeout: limit(10000) });
    // The output check is taken anew at the stop and agrees with the error.
    await dock.locator('#safety.safety-bad', { hasText: GUARD_UNMUTED }).waitFor();
    assert.deepEqual(await outOfView(dock, ['#error-banner', ...MUST_SEE]), []);
    assert.match(await dock.title(), /^⚠ 已停止/);
    await shot(dock, 'dock-stopped-by-failure', { animations: 'disabled' });

    // It stays through many status reads.
    const calls = apiCalls.length;
    await waitFor(
      'more status reads',
      () => apiCalls.slice(calls).filter((call) => call.page === 'dock' && call.path === '/api/status').length >= 6,
      10000,
    );
    assert.equal(await dock.locator('#error-banner.banner-stopped').isVisible(), true);

    // The next start clears it.
    pulse.setAllSinksMuted(true);
    await dock.click('#refresh-safety');
    await dock.locator('#safety.safety-ok').waitFor();
    await startTranslating();
    await dock.locator('#error-banner').waitFor({ state: 'hidden' });
    assert.equal(await dock.locator('#state-pill.pill-failed').count(), 0);
    assert.doesNotMatch(await dock.title(), /⚠/);
    await dock.click('#stop');
    await dock.locator('#state-pill', { hasText: STOPPED }).waitFor({ timeout: limit(15000) });
    assert.equal((await status()).error, '');
  });

  it('kept to the security policy without console errors', async () => {
    for (const page of [dock, captions, wrongCaptions]) {
      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    }
    // The browser logs every refused request as a failed load: the wrong
    // token's status reads (403) are those, besides its own favicon request.
    const logged = problems.filter(
      (problem) =>
        !problem.url.endsWith('/favicon.ico') &&
        !(problem.page === 'captions with a wrong token' && problem.url === `${origin}/api/status`),
    );
    assert.deepEqual(logged, []);
    assert.equal(server.output.includes(GATEWAY_TOKEN), false);
  });
});
