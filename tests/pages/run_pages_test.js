// Browser tests of the control page and the OBS page, in the system's own
// Chromium (never a downloaded browser), against the stub local API.
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
// Usage: node run_pages_test.js [screenshot directory]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { CHROMIUM, requireChromium, chromiumArgs, sleep, waitFor } = require('./browser_support');

const chromium = requireChromium();

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { StubServer, audioFrames, HALT_FRAME, KEEP_ALIVE } = require('./stub_server');

const REPO = path.resolve(__dirname, '..', '..');
const PAGE_DIR = path.join(REPO, 'src', 'quilmar');
const SHOTS = path.resolve(process.argv[2] || path.join(REPO, 'build', 'pages-screenshots'));
const TOKEN = 'Tk4f9Qm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7Ri1Oo';
const GATEWAY_TOKEN = 'gw_SecretGatewayToken-42';

// A browser with a fresh profile of its own.
async function launch(extraArgs) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-pages-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    timeout: 30000,
    args: chromiumArgs(extraArgs),
  });
  context.setDefaultTimeout(5000);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs `body` with a new page of `context` and closes the page on every path,
// so that a failed test leaves no page polling behind.
async function withPage(context, body) {
  const page = await context.newPage();
  try {
    await body(page);
  } finally {
    await page.close();
  }
}

// Console errors and uncaught errors of one page. The browser's own request
// for /favicon.ico (refused by the gate, since it is no page path) is not the
// page's doing, and neither is anything on the stub's launcher page.
function watchProblems(page) {
  const problems = [];
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const where = message.location().url || '';
    if (where.endsWith('/favicon.ico') || where.startsWith(`http://127.0.0.1:${stub.launcherPort}/`)) return;
    problems.push(`console: ${message.text()} (${where})`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  return problems;
}

async function cspViolations(page) {
  return page.evaluate(() => window.__cspViolations || []);
}

const RUNNING_STATUS = {
  state: '翻译中，请对着麦克风说中文',
  error: 'OBS 译音连接中断，期间声音可能丢失，请检查并重新试听。',
  transcript: 'Hello everyone, welcome to the live stream. Today we look at the new tea collection.',
  usage: { seconds_used: 321, characters: 4200 },
  running: true,
  obs_listeners: 1,
  obs_issue: 'OBS 端播放积压，部分译音可能丢失，请重新试听确认。',
  audio_bytes: 480000,
  broadcast_bytes: 240000,
  obs_playback: { state: 'running', queued_seconds: 0.42, fresh: true },
  diagnostic: { kind: 'receive_error', trace: ['remote_session.cpp:210:receive_loop'] },
  input_audio_bytes: 96000,
  capture_elapsed: 125.4,
};

let stub;
let browser;
let blockedBrowser;

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  stub = new StubServer({ pageDir: PAGE_DIR, token: TOKEN });
  await stub.listen();
  browser = await launch(['--autoplay-policy=no-user-gesture-required']);
  // The policy under which an AudioContext needs a click in the main frame
  // ("user-gesture-required" only holds back Web Audio in cross-origin frames).
  blockedBrowser = await launch(['--autoplay-policy=document-user-activation-required']);
  browser.context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
});

after(async () => {
  if (browser) await browser.close();
  if (blockedBrowser) await blockedBrowser.close();
  if (stub) await stub.close();
});

beforeEach(() => {
  stub.dropFeeds();
  stub.reset();
});

function assertAllApiCallsCarryToken() {
  for (const request of stub.received) {
    assert.equal(request.headers['x-local-token'], TOKEN, `${request.method} ${request.path} without the token`);
  }
}

describe('control page', () => {
  it('loads under the security policy and shows the status snapshot', () =>
    withPage(browser.context, async (page) => {
      stub.status = { ...RUNNING_STATUS };
      const problems = watchProblems(page);
      await page.goto(`${stub.origin}/#${TOKEN}`);

      await page.locator('#state-pill', { hasText: RUNNING_STATUS.state }).waitFor();
      await page.locator('#f-elapsed', { hasText: '02:05' }).waitFor();
      assert.equal(await page.locator('#error-banner').isVisible(), true);
      assert.equal(await page.locator('#error-text').textContent(), RUNNING_STATUS.error);
      assert.equal(await page.locator('#f-running').textContent(), '是');
      assert.equal(await page.locator('#f-listeners').textContent(), '1 个');
      assert.equal(await page.locator('#f-playback').textContent(), '播放中');
      assert.equal(await page.locator('#f-queued').textContent(), '0.4 秒');
      assert.equal(await page.locator('#f-input').textContent(), '3.0 秒 · 94 KB');
      assert.equal(await page.locator('#f-audio').textContent(), '10.0 秒 · 469 KB');
      assert.equal(await page.locator('#f-broadcast').textContent(), '5.0 秒 · 234 KB');
      assert.equal(await page.locator('#obs-issue').textContent(), RUNNING_STATUS.obs_issue);
      assert.equal(await page.locator('#transcript').textContent(), RUNNING_STATUS.transcript);
      assert.match(await page.locator('#usage').textContent(), /已用时长（秒）\s*321/);
      assert.match(await page.locator('#diagnostic').textContent(), /receive_error/);
      assert.equal(await page.locator('#start').isDisabled(), true);
      assert.equal(await page.locator('#emergency').isDisabled(), false);

      // Microphones: the default input is preselected.
      await page.locator('#input-device option').nth(1).waitFor({ state: 'attached' });
      assert.equal(await page.locator('#input-device').inputValue(), '2');
      await page.locator('#safety.safety-ok').waitFor();

      // The OBS page's address, hidden until asked for.
      assert.doesNotMatch(await page.locator('#obs-url').inputValue(), new RegExp(TOKEN));
      await page.click('#show-obs-url');
      assert.equal(await page.locator('#obs-url').inputValue(), `${stub.origin}/obs#${TOKEN}`);
      // ... and so are the captions page's and the dock's.
      for (const [id, address] of [['captions', '/captions'], ['dock', '/']]) {
        assert.doesNotMatch(await page.locator(`#${id}-url`).inputValue(), new RegExp(TOKEN));
        await page.click(`#show-${id}-url`);
        assert.equal(await page.locator(`#${id}-url`).inputValue(), `${stub.origin}${address}#${TOKEN}`);
      }

      // After the run the service's clock keeps counting; the page keeps the run's time.
      stub.status = { ...RUNNING_STATUS, running: false, state: '已停止', capture_elapsed: 300.2 };
      await page.locator('#f-running', { hasText: '否' }).waitFor();
      assert.equal(await page.locator('#f-elapsed').textContent(), '02:05');
      stub.status = { ...RUNNING_STATUS };
      await page.locator('#f-running', { hasText: '是' }).waitFor();

      await page.screenshot({ path: path.join(SHOTS, 'control-running.png') });
      await page.screenshot({ path: path.join(SHOTS, 'control-running-full.png'), fullPage: true });
      assert.deepEqual(await cspViolations(page), []);
      assert.deepEqual(problems, []);
      assert.ok(stub.requests('GET', '/api/status').length >= 1);
      assert.ok(stub.requests('GET', '/api/devices').length >= 1);
      assert.ok(stub.requests('GET', '/api/audio-safety').length >= 1);
      assertAllApiCallsCarryToken();
    }));

  it('polls the status about twice a second and the outputs while idle', () =>
    withPage(browser.context, async (page) => {
      stub.safety = { safe: false, devices: [73, 91], reason: '电脑输出未静音。为防英文被麦克风再次翻译，请先将 Mac 声音静音。' };
      await page.goto(`${stub.origin}/#${TOKEN}`);
      await page.locator('#safety.safety-bad', { hasText: stub.safety.reason }).waitFor();
      const before = stub.requests('GET', '/api/status').length;
      const safetyBefore = stub.requests('GET', '/api/audio-safety').length;
      await sleep(2300);
      const polls = stub.requests('GET', '/api/status').length - before;
      assert.ok(polls >= 3 && polls <= 6, `status polled ${polls} times in 2.3 s`);
      assert.ok(stub.requests('GET', '/api/audio-safety').length > safetyBefore, 'outputs not polled while idle');
      await page.screenshot({ path: path.join(SHOTS, 'control-idle.png') });
    }));

  it('sends start with the gateway token, workspace, microphone and glossary', () =>
    withPage(browser.context, async (page) => {
      const problems = watchProblems(page);
      stub.status = { ...stub.status, obs_listeners: 1 };
      await page.goto(`${stub.origin}/#${TOKEN}`);
      await page.locator('#input-device option').nth(1).waitFor({ state: 'attached' });
      await page.fill('#api-key', GATEWAY_TOKEN);
      await page.fill('#workspace-id', 'live-room-1');
      await page.selectOption('#input-device', '0');
      await page.click('#add-phrase');
      await page.click('#add-phrase');
      await page.click('#add-phrase');
      const rows = page.locator('.phrase-row');
      await rows.nth(0).locator('.phrase-source').fill('奥维萨');
      await rows.nth(0).locator('.phrase-target').fill('Orvessa');
      await rows.nth(1).locator('.phrase-source').fill(' 龙井 ');
      await rows.nth(1).locator('.phrase-target').fill('Longjing tea');
      await rows.nth(2).locator('.phrase-remove').click();
      assert.equal(await rows.count(), 2);
      await page.screenshot({ path: path.join(SHOTS, 'control-glossary.png') });
      await page.click('#start');

      const [start] = await waitFor('POST /api/start', () => stub.requests('POST', '/api/start').length && stub.requests('POST', '/api/start'));
      assert.equal(start.headers['x-local-token'], TOKEN);
      assert.equal(start.headers['content-type'], 'application/json');
      assert.equal(start.headers.origin, stub.origin);
      assert.deepEqual(start.body, {
        api_key: GATEWAY_TOKEN,
        workspace_id: 'live-room-1',
        input_device: 0,
        output_device: -1,
        phrases: { 奥维萨: 'Orvessa', 龙井: 'Longjing tea' },
      });
      await page.locator('#action-message.message-ok').waitFor();
      // The answer holds while the run lasts, and goes when the run has ended.
      await page.locator('#state-pill', { hasText: '正在连接阿里云……' }).waitFor();
      assert.equal(await page.locator('#action-message').isVisible(), true);
      stub.status = { ...stub.status, running: false, state: '已停止', error: '网络中断' };
      await page.locator('#action-message').waitFor({ state: 'hidden' });

      // The gateway token is kept nowhere but in its field.
      const stored = await page.evaluate(
        () => JSON.stringify(localStorage) + JSON.stringify(sessionStorage) + document.cookie + location.href,
      );
      assert.equal(stored.includes(GATEWAY_TOKEN), false);
      assert.deepEqual(problems, []);
    }));

  it('shows the error text of a refused start', () =>
    withPage(browser.context, async (page) => {
      const refusal = 'OBS 英文译音未连接，请先连接后再开始翻译。';
      stub.startReply = { status: 400, body: { error: refusal } };
      // The page saw an OBS page listening; it went before the start came in.
      stub.status = { ...stub.status, obs_listeners: 1 };
      await page.goto(`${stub.origin}/#${TOKEN}`);
      await page.locator('#input-device option').nth(1).waitFor({ state: 'attached' });
      await page.fill('#api-key', GATEWAY_TOKEN);
      await page.fill('#workspace-id', 'w');
      await page.click('#start');
      stub.status = { ...stub.status, obs_listeners: 0 };
      await page.locator('#action-message.message-error', { hasText: refusal }).waitFor();
      assert.equal(await page.locator('#action-message').textContent(), refusal);
      // The refusal goes with its cause: once an OBS page listens again.
      stub.status = { ...stub.status, obs_listeners: 1 };
      await page.locator('#action-message').waitFor({ state: 'hidden' });
      assert.equal(await page.locator('#start').isDisabled(), false);
    }));

  it('stops, stops at once, checks the connection and queries the usage', () =>
    withPage(browser.context, async (page) => {
      stub.status = { ...RUNNING_STATUS, error: '' };
      const problems = watchProblems(page);
      await page.goto(`${stub.origin}/#${TOKEN}`);
      await page.locator('#stop:enabled').waitFor();
      await page.click('#stop');
      await waitFor('POST /api/stop', () => stub.requests('POST', '/api/stop').length === 1);
      await page.click('#emergency');
      await waitFor('POST /api/emergency-stop', () => stub.requests('POST', '/api/emergency-stop').length === 1);
      assert.deepEqual(stub.requests('POST', '/api/emergency-stop')[0].body, {});

      await page.fill('#api-key', GATEWAY_TOKEN);
      await page.click('#check-cloud');
      await page.locator('#cloud-result.result-bad', { hasText: '云端拒绝了连接' }).waitFor();
      const check = await page.locator('#cloud-result').textContent();
      for (const part of ['类别云端拒绝了连接', '建立连接', '401', '失败']) assert.ok(check.includes(part), `${part} in ${check}`);
      assert.deepEqual(stub.requests('POST', '/api/check-cloud')[0].body, { token: GATEWAY_TOKEN });
      await page.screenshot({ path: path.join(SHOTS, 'control-check.png') });

      await page.click('#query-usage');
      await page.locator('#cloud-result', { hasText: '时长上限（分钟）' }).waitFor();
      assert.match(await page.locator('#cloud-result').textContent(), /已用时长（分钟）\s*12\.5/);
      assert.deepEqual(stub.requests('POST', '/api/usage')[0].body, { token: GATEWAY_TOKEN });

      assertAllApiCallsCarryToken();
      assert.deepEqual(problems, []);
    }));

  it("shows the OBS player's own playout account: gaps inside speech and catching up, never the queue again", () =>
    withPage(browser.context, async (page) => {
      const playing = (queued, playout) => ({
        ...RUNNING_STATUS,
        obs_playback: { state: 'running', queued_seconds: queued, fresh: true },
        obs_playout: { fresh: true, ...playout },
      });
      stub.status = playing(0.3, { gaps_last_minute: 0, catching_up: false });
      await page.goto(`${stub.origin}/#${TOKEN}`);
      const playout = page.locator('#f-playout');
      await playout.filter({ hasText: /^近一分钟无卡顿$/ }).waitFor();
      assert.equal(await playout.evaluate((e) => e.classList.contains('warn-text')), false);
      // The queue runs empty between answers and fills again at once: the
      // player saw no gap inside speech, so the row shows none.
      for (const queued of [0, 0.4, 0, 0.5]) {
        stub.status = playing(queued, { gaps_last_minute: 0, catching_up: false });
        await page.locator('#f-queued', { hasText: `${queued.toFixed(1)} 秒` }).waitFor();
        assert.equal(await playout.textContent(), '近一分钟无卡顿');
        assert.equal(await playout.evaluate((e) => e.classList.contains('warn-text')), false);
      }
      // More than a second queued is no catching up unless the player says so.
      stub.status = playing(2.5, { gaps_last_minute: 0, catching_up: false });
      await page.locator('#f-queued', { hasText: '2.5 秒' }).waitFor();
      assert.equal(await playout.textContent(), '近一分钟无卡顿');
      stub.status = playing(2.5, { gaps_last_minute: 2, catching_up: true });
      await playout.filter({ hasText: /^正在追赶 · 近一分钟卡顿 2 次$/ }).waitFor();
      assert.equal(await playout.evaluate((e) => e.classList.contains('warn-text')), true);
      assert.ok(!(await playout.textContent()).includes('延迟'));
      // A stale account shows nothing.
      stub.status = { ...playing(0.2, { gaps_last_minute: 2, catching_up: true }), obs_playout: { gaps_last_minute: null, catching_up: null, fresh: false } };
      await playout.filter({ hasText: /^—$/ }).waitFor();
      stub.status = { ...RUNNING_STATUS, obs_playback: { state: 'unknown', queued_seconds: null, fresh: false } };
      await playout.filter({ hasText: /^—$/ }).waitFor();
      await page.screenshot({ path: path.join(SHOTS, 'control-playout.png') });
    }));

  it('fits an OBS dock of 300 to 420 px: what matters on top, the stop by failure loud, no sideways scrolling', () =>
    withPage(browser.context, async (page) => {
      const problems = watchProblems(page);
      stub.status = {
        ...RUNNING_STATUS,
        running: false,
        state: '已停止',
        error: '云端翻译已断开，请检查后重新开始。',
      };
      const mustSee = ['#state-pill', '#error-banner', '#start', '#stop', '#emergency', '#safety', '#f-playout'];
      for (const width of [300, 320, 360, 420]) {
        await page.setViewportSize({ width, height: 600 });
        await page.goto(`${stub.origin}/#${TOKEN}`);
        await page.locator('#error-banner.banner-stopped').waitFor();
        await page.locator('#safety.safety-ok').waitFor();
        const outside = await page.evaluate((list) => {
          const view = document.documentElement;
          const hidden = list.filter((selector) => {
            const box = document.querySelector(selector).getBoundingClientRect();
            return box.width === 0 || box.top < 0 || box.bottom > view.clientHeight || box.right > view.clientWidth;
          });
          if (view.scrollWidth > view.clientWidth) hidden.push('sideways scrolling');
          return hidden;
        }, mustSee);
        assert.deepEqual(outside, [], `at ${width} px`);
      }
      assert.equal(await page.locator('#error-title').textContent(), '翻译已停止：');
      assert.equal(await page.locator('#state-pill.pill-failed').count(), 1);
      await page.screenshot({ path: path.join(SHOTS, 'control-dock-420x600.png') });

      // The next start clears it; an error during a run is no stop.
      stub.status = { ...RUNNING_STATUS };
      await page.locator('#error-title', { hasText: '错误：' }).waitFor();
      assert.equal(await page.locator('#error-banner.banner-stopped').count(), 0);
      assert.equal(await page.locator('#state-pill.pill-failed').count(), 0);
      stub.status = { ...RUNNING_STATUS, error: '' };
      await page.locator('#error-banner').waitFor({ state: 'hidden' });
      assert.deepEqual(problems, []);
    }));

  it('warns and calls nothing without a token', () =>
    withPage(browser.context, async (page) => {
      await page.goto(`${stub.origin}/`);
      await page.locator('#token-warning').waitFor();
      await sleep(700);
      assert.equal(stub.received.length, 0);
      assert.equal(await page.locator('#start').isDisabled(), true);
    }));
});

function metrics() {
  return stub.requests('POST', '/api/obs-metrics').map((r) => r.body);
}

function playouts() {
  return stub.requests('POST', '/api/obs-playout').map((r) => r.body);
}

function issues() {
  return stub.requests('POST', '/api/obs-error').map((r) => r.body.kind);
}

function assertValidMetric(metric) {
  assert.deepEqual(Object.keys(metric), ['state', 'queued_seconds']);
  assert.ok(['running', 'suspended', 'closed', 'disconnected'].includes(metric.state), metric.state);
  assert.equal(typeof metric.queued_seconds, 'number');
  assert.ok(metric.queued_seconds >= 0 && metric.queued_seconds <= 30.1, String(metric.queued_seconds));
  assert.equal(Math.round(metric.queued_seconds * 1000) / 1000, metric.queued_seconds);
}

// Waits for the next metric after the ones seen so far that satisfies `test`.
async function nextMetric(what, test, timeoutMs = 4000) {
  const seen = metrics().length;
  return waitFor(what, () => metrics().slice(seen).find(test), timeoutMs);
}

describe('OBS page', () => {
  it('pulls the feed with the token, plays audio and reports valid metrics', () =>
    withPage(browser.context, async (page) => {
      const problems = watchProblems(page);
      await page.goto(`${stub.origin}/obs#${TOKEN}`);
      await waitFor('the feed request', () => stub.feeds.size === 1);
      assert.equal(stub.requests('GET', '/api/pcm')[0].headers['x-local-token'], TOKEN);

      await nextMetric('a running metric', (m) => m.state === 'running');
      stub.sendFeed(Buffer.concat([KEEP_ALIVE, audioFrames(2), KEEP_ALIVE]));
      const playing = await nextMetric('queued audio', (m) => m.queued_seconds > 0.5);
      assert.ok(playing.queued_seconds < 2.5, String(playing.queued_seconds));
      // All is well: the page shows nothing on the stream's canvas.
      await page.locator('#status', { hasText: '已连接' }).waitFor({ state: 'attached' });
      assert.equal(await page.locator('#panel').isVisible(), false);
      assert.equal(await page.locator('#enable-sound').isVisible(), false);
      await page.setViewportSize({ width: 320, height: 80 });
      await page.screenshot({ path: path.join(SHOTS, 'obs-playing-320x80.png') });

      for (const metric of metrics()) assertValidMetric(metric);
      assert.deepEqual(issues(), []);
      assert.deepEqual(await cspViolations(page), []);
      assert.deepEqual(problems, []);
    }));

  it('drops everything queued at a halt frame', () =>
    withPage(browser.context, async (page) => {
      await page.goto(`${stub.origin}/obs#${TOKEN}`);
      await waitFor('the feed request', () => stub.feeds.size === 1);
      stub.sendFeed(audioFrames(6));
      await nextMetric('six seconds queued', (m) => m.queued_seconds > 4);
      stub.sendFeed(HALT_FRAME);
      const halted = await nextMetric('an empty queue', (m) => m.queued_seconds < 0.2, 2500);
      assert.equal(halted.state, 'running');
      // Audio after the halt plays again.
      stub.sendFeed(audioFrames(3));
      await nextMetric('new audio', (m) => m.queued_seconds > 1);
      assert.deepEqual(issues(), []);
    }));

  it('plays a 12 s burst whole, and beyond 20 s reports a backlog and drops the oldest audio', () =>
    withPage(browser.context, async (page) => {
      await page.goto(`${stub.origin}/obs#${TOKEN}`);
      await waitFor('the feed request', () => stub.feeds.size === 1);
      stub.sendFeed(audioFrames(12));
      const burst = await nextMetric('the burst queued', (m) => m.queued_seconds > 11);
      assert.ok(burst.queued_seconds <= 12, String(burst.queued_seconds));
      stub.sendFeed(audioFrames(12));
      await waitFor('a backlog report', () => issues().includes('backlog'));
      const trimmed = await nextMetric('a metric', () => true);
      assert.ok(trimmed.queued_seconds <= 20, String(trimmed.queued_seconds));
      assert.deepEqual(issues(), ['backlog']);
    }));

  it('reports a broken feed and connects again', () =>
    withPage(browser.context, async (page) => {
      await page.goto(`${stub.origin}/obs#${TOKEN}`);
      await waitFor('the feed request', () => stub.feeds.size === 1);
      await nextMetric('a running metric', (m) => m.state === 'running');
      const seen = metrics().length;
      stub.dropFeeds();
      await waitFor('a disconnect report', () => issues().includes('disconnected'));
      await waitFor('a disconnected metric', () => metrics().slice(seen).some((m) => m.state === 'disconnected'));
      await waitFor('a new feed request', () => stub.requests('GET', '/api/pcm').length === 2, 3000);
      await waitFor('the new feed', () => stub.feeds.size === 1);
      await nextMetric('a running metric again', (m) => m.state === 'running');
      assert.deepEqual(issues(), ['disconnected']);
    }));

  it("reports its player's own account beside the metric: a stretch of speech that ran dry is a gap", () =>
    withPage(browser.context, async (page) => {
      await page.goto(`${stub.origin}/obs#${TOKEN}`);
      await waitFor('the feed request', () => stub.feeds.size === 1);
      await waitFor('a playout report', () => playouts().length > 0);
      assert.deepEqual(playouts()[0], { gaps_last_minute: 0, catching_up: false });
      // A tone that stops short runs dry inside sound.
      stub.sendFeed(audioFrames(1));
      await waitFor('a gap reported', () => playouts().some((p) => p.gaps_last_minute === 1), 5000);
      for (const report of playouts()) {
        assert.deepEqual(Object.keys(report), ['gaps_last_minute', 'catching_up']);
        assert.ok(Number.isInteger(report.gaps_last_minute));
        assert.equal(typeof report.catching_up, 'boolean');
      }
      // The metric keeps its own two fields.
      for (const metric of metrics()) assertValidMetric(metric);
    }));

  it('keeps its metric fresh from the audio thread while its timers are throttled', () =>
    withPage(browser.context, async (page) => {
      // A hidden OBS source: the page's repeating timer hardly ever fires.
      await page.addInitScript(() => {
        window.setInterval = () => 0;
      });
      await page.goto(`${stub.origin}/obs#${TOKEN}`);
      await waitFor('the feed request', () => stub.feeds.size === 1);
      await nextMetric('a running metric', (m) => m.state === 'running');
      const from = metrics().length;
      const began = Date.now();
      await sleep(5500);
      const during = metrics().slice(from);
      assert.ok(during.length >= 4, `${during.length} metrics in ${Date.now() - began} ms`);
      for (const metric of during) assertValidMetric(metric);
    }));

  it('rebuilds its player when the processor fails on the audio thread, and says so', () =>
    withPage(browser.context, async (page) => {
      await page.addInitScript(() => {
        const Original = window.AudioWorkletNode;
        window.__playoutNodes = [];
        window.AudioWorkletNode = class extends Original {
          constructor(...args) {
            super(...args);
            window.__playoutNodes.push(this);
          }
        };
      });
      await page.goto(`${stub.origin}/obs#${TOKEN}`);
      await waitFor('the feed request', () => stub.feeds.size === 1);
      stub.sendFeed(audioFrames(3));
      await nextMetric('queued audio', (m) => m.state === 'running' && m.queued_seconds > 1);
      const seen = metrics().length;
      // What the browser does when the processor throws in process().
      await page.evaluate(() => window.__playoutNodes[0].dispatchEvent(new Event('processorerror')));
      await waitFor('a closed metric', () => metrics().slice(seen).some((m) => m.state === 'closed'), 3000);
      await waitFor('a new player', () => page.evaluate(() => window.__playoutNodes.length === 2), 3000);
      stub.sendFeed(audioFrames(2));
      await nextMetric('the new player plays', (m) => m.state === 'running' && m.queued_seconds > 0.5);
      for (const metric of metrics()) assertValidMetric(metric);
    }));

  it('reports blocked playback once and resumes on a click', () =>
    withPage(blockedBrowser.context, async (page) => {
      const problems = watchProblems(page);
      // Reached from another origin, so that no user activation comes along.
      // Nothing here may run script in the page before the click: Playwright's
      // evaluations count as user gestures.
      const target = `${stub.origin}/obs#${TOKEN}`;
      await page.goto(stub.launchUrl(target));
      await waitFor('a blocked report', () => issues().includes('blocked'), 4000);
      await nextMetric('a suspended metric', (m) => m.state === 'suspended');
      stub.sendFeed(audioFrames(1));
      await sleep(1200);
      assert.deepEqual(issues(), ['blocked']);
      // A start clears the service's problem report: its halt frame brings the
      // report back while sound is still blocked.
      stub.sendFeed(HALT_FRAME);
      await waitFor('the blocked report again', () => issues().length === 2);
      assert.deepEqual(issues(), ['blocked', 'blocked']);
      stub.sendFeed(audioFrames(1));
      await page.screenshot({ path: path.join(SHOTS, 'obs-blocked.png') });
      await page.setViewportSize({ width: 320, height: 80 });
      await page.screenshot({ path: path.join(SHOTS, 'obs-blocked-320x80.png') });

      // The click waits until the prompt is visible.
      await page.click('#enable-sound');
      // What came while sound was blocked is old speech: dropped, not played late.
      const seen = metrics().length;
      await nextMetric('a running metric with nothing queued', (m) => m.state === 'running' && m.queued_seconds < 0.05);
      await sleep(1200);
      const after = metrics().slice(seen).filter((m) => m.state === 'running');
      assert.ok(after.every((m) => m.queued_seconds < 0.3), JSON.stringify(after));
      stub.sendFeed(audioFrames(3));
      await nextMetric('new audio plays', (m) => m.state === 'running' && m.queued_seconds > 0.5);
      await page.locator('#enable-sound').waitFor({ state: 'hidden' });
      assert.equal(await page.locator('#panel').isVisible(), false);
      assert.deepEqual(issues(), ['blocked', 'blocked']);
      for (const metric of metrics()) assertValidMetric(metric);
      assert.deepEqual(problems, []);
    }));
});

describe('captions page', () => {
  async function caption(page) {
    return page.evaluate(() => ({
      text: document.getElementById('caption-text').textContent,
      opacity: Number(getComputedStyle(document.getElementById('captions')).opacity),
      fontSize: getComputedStyle(document.getElementById('caption-text')).fontSize,
    }));
  }

  async function statusReads() {
    const seen = stub.requests('GET', '/api/status').length;
    await waitFor('two more status reads', () => stub.requests('GET', '/api/status').length >= seen + 2);
  }

  it('shows only new sentences, as the address sets them, and fades them out', () =>
    withPage(browser.context, async (page) => {
      const problems = watchProblems(page);
      const before = 'Said before the page came. ';
      stub.status = { ...RUNNING_STATUS, transcript: before };
      await page.setViewportSize({ width: 1920, height: 1080 });
      await page.goto(`${stub.origin}/captions?size=80&lines=1&position=top&hold=1#${TOKEN}`);
      await statusReads();
      assert.equal((await caption(page)).text, '');

      // One line of 80 px: the newest sentence alone, at the top.
      stub.status = { ...RUNNING_STATUS, transcript: `${before}Hello everyone, and welcome back to the live room. Today we taste the new spring tea.` };
      await waitFor('the newest sentence', async () => (await caption(page)).text === 'Today we taste the new spring tea.');
      const shown = await caption(page);
      assert.equal(shown.fontSize, '80px');
      const box = await page.locator('#caption-box').boundingBox();
      assert.ok(box.y < 1080 / 4 && box.height <= 1.3 * 80 + 1, JSON.stringify(box));
      await waitFor('the caption faded out', async () => {
        const now = await caption(page);
        return now.text === '' && now.opacity === 0;
      });

      // A transcript cut to its last characters still yields just the new sentence.
      const long = 'Filler words here. '.repeat(600).slice(-10000);
      stub.status = { ...RUNNING_STATUS, transcript: long };
      await statusReads();
      await waitFor('the filler faded out', async () => (await caption(page)).text === '', 3000);
      stub.status = { ...RUNNING_STATUS, transcript: `${long}Brand new sentence. `.slice(-10000) };
      await waitFor('the sentence after the cut', async () => (await caption(page)).text === 'Brand new sentence.');

      // A new run starts the transcript anew.
      stub.status = { ...RUNNING_STATUS, running: false, transcript: '' };
      await statusReads();
      stub.status = { ...RUNNING_STATUS, transcript: 'Second run.' };
      await waitFor('the new run', async () => (await caption(page)).text === 'Second run.');
      assert.deepEqual(await cspViolations(page), []);
      assert.deepEqual(problems, []);
      assertAllApiCallsCarryToken();
      assert.deepEqual(new Set(stub.received.map((r) => `${r.method} ${r.path}`)), new Set(['GET /api/status']));
    }));

  it('falls back to its defaults for missing or wrong settings', () =>
    withPage(browser.context, async (page) => {
      stub.status = { ...RUNNING_STATUS, transcript: '' };
      await page.setViewportSize({ width: 1920, height: 1080 });
      await page.goto(`${stub.origin}/captions?size=big&lines=9&position=left&hold=0#${TOKEN}`);
      await statusReads();
      stub.status = { ...RUNNING_STATUS, transcript: 'One. Two. Three.' };
      await waitFor('two lines of sentences', async () => (await caption(page)).text === 'One. Two. Three.');
      assert.equal((await caption(page)).fontSize, '56px');
      const box = await page.locator('#caption-box').boundingBox();
      assert.ok(box.y > 1080 / 2, JSON.stringify(box));
      // The default hold is 5 s: still shown after 2.
      await sleep(2000);
      assert.equal((await caption(page)).opacity, 1);
    }));

  it('warns and calls nothing without a token', () =>
    withPage(browser.context, async (page) => {
      await page.goto(`${stub.origin}/captions`);
      await page.locator('#captions-problem', { hasText: '缺少访问令牌' }).waitFor();
      await sleep(700);
      assert.equal(stub.received.length, 0);
    }));
});
