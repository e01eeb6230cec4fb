// Browser test of the control page's table of states and messages
// (src/quilmar/app.js, PHASES and CAUSES), in the system's Chromium against
// the stub local API: each state of the pill and each message appears with
// its cause and goes with it; 开始翻译 is disabled with its reasons beside it
// and enabled the moment the last one goes; the workspace, the microphone
// (by name) and the glossary survive a reload, the gateway token never; the
// dock shows the running run's microphone and workspace; Ctrl+Alt+S stops at
// once. Exit status 77 (skipped) when Chromium or playwright-core is missing.
// Usage: node run_states_test.js [screenshot directory]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { CHROMIUM, requireChromium, chromiumArgs, waitFor } = require('./browser_support');

const chromium = requireChromium();

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { StubServer } = require('./stub_server');

const REPO = path.resolve(__dirname, '..', '..');
const PAGE_DIR = path.join(REPO, 'src', 'quilmar');
const SHOTS = path.resolve(process.argv[2] || path.join(REPO, 'build', 'pages-states'));
const TOKEN = 'St4f9Qm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7Ri1Oo';
const GATEWAY_TOKEN = 'gw_StatesGatewayToken-7';

const NO_OBS = 'OBS 英文译音未连接，请先连接后再开始翻译。';
const UNMUTED = '电脑输出未静音。请将所有播放设备静音后再开始翻译。';
const BLOCKED = 'OBS 未启用音频播放，请打开 OBS 来源的交互窗口并点击启用声音。';
const TRANSLATING = '翻译中，请对着麦克风说中文';

// What a run leaves in the status, beside the stub's idle status.
const RAN = { transcript: 'Hello.', audio_bytes: 48000, capture_elapsed: 12.5 };

let stub;
let context;
let profile;

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  stub = new StubServer({ pageDir: PAGE_DIR, token: TOKEN });
  await stub.listen();
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-states-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 900 },
    timeout: 30000,
    args: chromiumArgs(),
  });
  context.setDefaultTimeout(5000);
});

after(async () => {
  if (context) await context.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  if (stub) await stub.close();
});

beforeEach(() => stub.reset());

// A page with its console errors and uncaught errors recorded; closed on
// every path. What the page kept goes with it unless `keep` says otherwise.
async function withPage(body, { keep = false } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    // The browser logs a refused start (status 400) itself; the page did nothing wrong.
    const where = message.location().url || '';
    if (message.type() === 'error' && !where.endsWith('/favicon.ico') && !where.endsWith('/api/start')) {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  try {
    await body(page);
    assert.deepEqual(problems, []);
  } finally {
    if (!keep) await page.evaluate(() => localStorage.clear()).catch(() => {});
    await page.close();
  }
}

async function open(page) {
  await page.goto(`${stub.origin}/#${TOKEN}`);
  await page.locator('#input-device option').nth(1).waitFor({ state: 'attached' });
}

// The reasons beside 开始翻译, by cause, as the streamer sees them.
async function reasons(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#causes-start [data-cause]')]
      .filter((element) => !element.hidden)
      .map((element) => [element.dataset.cause, element.textContent]),
  );
}

async function pill(page, phase, text) {
  await page.locator(`#state-pill[data-phase="${phase}"]`, { hasText: text }).waitFor();
}

describe('control page states', () => {
  it('walks the pill through every phase of a run', () =>
    withPage(async (page) => {
      stub.status = { ...stub.status, obs_listeners: 1 };
      await open(page);
      // [phase, pill text, what the service says]
      const steps = [
        ['idle', '未开始', {}],
        ['starting', '正在连接阿里云……', { running: true, state: '正在连接阿里云……' }],
        ['starting', '正在打开麦克风……', { running: true, state: '正在打开麦克风……' }],
        ['translating', TRANSLATING, { running: true, state: TRANSLATING, ...RAN }],
        ['stopping', '正在停止并等待尾句……', { running: true, state: '正在停止并等待尾句……', ...RAN }],
        ['stopped', '已停止', { running: false, state: '已停止', ...RAN }],
        ['failed', '已停止', { running: false, state: '已停止', ...RAN, error: '云端翻译已断开，请检查后重新开始。' }],
        ['translating', TRANSLATING, { running: true, state: TRANSLATING, ...RAN }],
      ];
      for (const [phase, text, change] of steps) {
        stub.status = { ...stub.status, error: '', ...change };
        await pill(page, phase, text);
        assert.equal(await page.locator('#state-pill').textContent(), text, phase);
        assert.equal(await page.locator('#state-pill.pill-failed').count(), phase === 'failed' ? 1 : 0, phase);
        assert.equal(await page.locator('#error-banner').isVisible(), phase === 'failed', phase);
        assert.equal(await page.locator('#stop').isDisabled(), !change.running, phase);
        // The empty token field holds a start back only while no run is under way.
        assert.equal(await page.locator('#causes-start').isVisible(), !change.running, phase);
      }

      // A stop that the service has accepted but not yet shown: the pill
      // says so at once, never "translating" while the run winds down.
      await page.click('#stop');
      await pill(page, 'stopping', '正在停止……');
      await page.locator('#action-message.message-ok').waitFor();
      stub.status = { ...stub.status, running: false, state: '已停止' };
      await pill(page, 'stopped', '已停止');
      await page.locator('#action-message').waitFor({ state: 'hidden' });
    }));

  it('disables 开始翻译 with every reason beside it, and enables it the moment the last goes', () =>
    withPage(async (page) => {
      stub.safety = { safe: false, devices: ['headphones', 'speakers'], reason: UNMUTED };
      stub.outputs = [
        { id: 'speakers', name: '内置扬声器', muted: true },
        { id: 'headphones', name: 'USB 耳机', muted: false },
      ];
      await open(page);
      await page.locator('#causes-start [data-cause="outputs"]:not([hidden])').waitFor();
      await page.locator('#safety-names', { hasText: '未静音：USB 耳机' }).waitFor();
      assert.deepEqual(await reasons(page), [
        ['gateway-token', '请填写主播访问令牌。'],
        ['workspace', '请填写工作区 ID。'],
        ['outputs', `${UNMUTED}（未静音：USB 耳机）`],
        ['obs-page', NO_OBS],
      ]);
      // The guard's own text stays as it is in the output check card.
      assert.equal(await page.locator('#safety').textContent(), UNMUTED);
      assert.equal(await page.locator('#start').isDisabled(), true);
      await page.screenshot({ path: path.join(SHOTS, 'control-start-reasons.png') });

      // Each cause removed in turn takes its reason with it.
      const fixes = [
        ['gateway-token', () => page.fill('#api-key', GATEWAY_TOKEN)],
        ['workspace', () => page.fill('#workspace-id', 'room-1')],
        [
          'outputs',
          async () => {
            stub.safety = { safe: true, devices: ['headphones', 'speakers'], reason: '' };
            await page.click('#refresh-safety');
          },
        ],
        [
          'obs-page',
          async () => {
            stub.status = { ...stub.status, obs_listeners: 1 };
          },
        ],
      ];
      for (const [cause, fix] of fixes) {
        assert.equal(await page.locator('#start').isDisabled(), true, `before ${cause}`);
        await fix();
        await waitFor(`the ${cause} reason to go`, async () => !(await reasons(page)).some(([id]) => id === cause));
      }
      await page.locator('#start:enabled').waitFor();
      assert.equal(await page.locator('#causes-start').isVisible(), false);
      assert.equal(await page.locator('#safety-names').isVisible(), false);

      // A cause that comes back disables it again at once.
      stub.status = { ...stub.status, obs_listeners: 0 };
      await page.locator('#start:disabled').waitFor();
      assert.deepEqual(await reasons(page), [['obs-page', NO_OBS]]);
      assert.equal(stub.requests('POST', '/api/start').length, 0);
    }));

  it('drops a refusal and an OBS issue once their cause has gone', () =>
    withPage(async (page) => {
      // A refusal with the guard's text: the outputs were unmuted between the last check and the click.
      stub.status = { ...stub.status, obs_listeners: 1 };
      stub.startReply = { status: 400, body: { error: UNMUTED } };
      stub.afterStart = () => {
        stub.safety = { safe: false, devices: ['speakers'], reason: UNMUTED };
      };
      await open(page);
      await page.fill('#api-key', GATEWAY_TOKEN);
      await page.fill('#workspace-id', 'room-1');
      await page.click('#start');
      await page.locator('#action-message.message-error', { hasText: UNMUTED }).waitFor();
      await page.locator('#safety.safety-bad').waitFor();
      // The next output check is green: the message under the buttons goes.
      stub.safety = { safe: true, devices: ['speakers'], reason: '' };
      await page.click('#refresh-safety');
      await page.locator('#action-message').waitFor({ state: 'hidden' });

      // "No sound enabled" stays while the OBS page does not play, and goes once it plays.
      stub.status = {
        ...stub.status,
        running: true,
        state: TRANSLATING,
        ...RAN,
        obs_issue: BLOCKED,
        obs_playback: { state: 'suspended', queued_seconds: 0, fresh: true },
      };
      await page.locator('#obs-issue', { hasText: BLOCKED }).waitFor();
      stub.status = { ...stub.status, obs_playback: { state: 'running', queued_seconds: 0.2, fresh: true } };
      await page.locator('#obs-issue').waitFor({ state: 'hidden' });
      assert.equal(await page.locator('#f-playback').textContent(), '播放中');
      // The OBS page has gone: its last report, fresh as it is, no longer counts.
      stub.status = { ...stub.status, obs_listeners: 0 };
      await page.locator('#f-listeners', { hasText: '未连接' }).waitFor();
      assert.equal(await page.locator('#f-playback').textContent(), '暂无报告');
      stub.status = { ...stub.status, obs_listeners: 1 };

      // After the run, an OBS issue that the error banner already says shows once, at the top.
      const backlog = 'OBS 译音积压，已暂停翻译；这段声音可能丢失，请检查 OBS。';
      stub.status = { ...stub.status, running: false, state: '已停止', obs_issue: backlog, error: backlog };
      await page.locator('#error-banner.banner-stopped', { hasText: backlog }).waitFor();
      assert.equal(await page.locator('#obs-issue').isVisible(), false);
      // ... and a left-over OBS issue goes once an OBS page listens again.
      stub.status = { ...stub.status, error: '', obs_issue: backlog, obs_listeners: 0 };
      await page.locator('#obs-issue', { hasText: backlog }).waitFor();
      stub.status = { ...stub.status, obs_listeners: 1 };
      await page.locator('#obs-issue').waitFor({ state: 'hidden' });
    }));

  it('says 正在追赶 only when the OBS page is really behind', () =>
    withPage(async (page) => {
      const playing = (queued) => ({
        ...stub.status,
        running: true,
        state: TRANSLATING,
        obs_listeners: 1,
        obs_playback: { state: 'running', queued_seconds: queued, fresh: true },
        obs_playout: { gaps_last_minute: 0, catching_up: true, fresh: true },
      });
      stub.status = playing(0.3);
      await open(page);
      await page.locator('#f-queued', { hasText: '0.3 秒' }).waitFor();
      assert.equal(await page.locator('#f-playout').textContent(), '近一分钟无卡顿');
      stub.status = playing(1.6);
      await page.locator('#f-playout', { hasText: '正在追赶 · 近一分钟无卡顿' }).waitFor();
      // A run that has ended catches up on nothing.
      stub.status = { ...playing(1.6), running: false, state: '已停止', ...RAN };
      await page.locator('#f-playout', { hasText: /^近一分钟无卡顿$/ }).waitFor();
    }));

  it('shows usage and check fields in Chinese and a stop that says itself it stopped without a second heading', () =>
    withPage(async (page) => {
      const reason = '已紧急停止：本机收音和 OBS 待播英文已清空；Facebook 缓存可能仍有尾音。';
      stub.status = {
        ...stub.status,
        ...RAN,
        state: '正在紧急停止……',
        error: reason,
        usage: { input_seconds: 3.2, output_seconds: 2.5 },
      };
      stub.checkReply = { ok: true, category: 'connected' };
      await open(page);
      await page.locator('#error-banner.banner-stopped').waitFor();
      assert.equal(await page.locator('#error-title').isVisible(), false);
      assert.equal(await page.locator('#error-text').textContent(), reason);
      const usage = await page.locator('#usage').textContent();
      assert.match(usage, /上传中文（秒）\s*3\.2/);
      assert.match(usage, /收到英文（秒）\s*2\.5/);
      assert.doesNotMatch(usage, /input_seconds|output_seconds/);
      await page.fill('#api-key', GATEWAY_TOKEN);
      await page.click('#check-cloud');
      await page.locator('#cloud-result.result-ok').waitFor();
      const check = await page.locator('#cloud-result').textContent();
      assert.match(check, /类别\s*连接正常/);
      assert.doesNotMatch(check, /connected/);
      // The OBS card names every setting that matters in OBS's own Chinese menu names.
      const steps = await page.locator('.card-obs .steps').textContent();
      for (const name of ['“通过 OBS 控制音频”', '不要勾选 “不可见时关闭源”', '“编辑” → “高级音频属性”', '“音频监听” 选 “关闭监听”', '“交互”']) {
        assert.ok(steps.includes(name), `${name} in ${steps}`);
      }
      assert.equal(
        await page.locator('#api-key').getAttribute('placeholder'),
        '粘贴主播访问令牌（不会被保存）',
        'the placeholder names what its label names',
      );
    }));
});

describe('what the page keeps and shares', () => {
  it('keeps the workspace, the microphone by name and the glossary, never the gateway token', async () => {
    await withPage(async (page) => {
      await open(page);
      await page.fill('#api-key', GATEWAY_TOKEN);
      await page.fill('#workspace-id', 'room-7');
      await page.selectOption('#input-device', '0');
      await page.click('#add-phrase');
      const row = page.locator('.phrase-row').first();
      await row.locator('.phrase-source').fill('龙井');
      await row.locator('.phrase-target').fill('Longjing tea');
    }, { keep: true });
    // The microphone was replugged: it has another index now.
    stub.devices = {
      inputs: [
        { id: 1, name: 'USB 会议麦克风' },
        { id: 4, name: '内置麦克风' },
      ],
      outputs: [],
      default_input: 1,
    };
    await withPage(async (page) => {
      await open(page);
      assert.equal(await page.locator('#workspace-id').inputValue(), 'room-7');
      assert.equal(await page.locator('#input-device').inputValue(), '4');
      assert.equal(await page.locator('.phrase-row .phrase-source').inputValue(), '龙井');
      assert.equal(await page.locator('.phrase-row .phrase-target').inputValue(), 'Longjing tea');
      assert.equal(await page.locator('#api-key').inputValue(), '');
      const stored = await page.evaluate(() => JSON.stringify(localStorage) + JSON.stringify(sessionStorage) + document.cookie);
      assert.equal(stored.includes(GATEWAY_TOKEN), false);
    });
  });

  it("shows the running run's microphone and workspace in a dock opened during the run", () =>
    withPage(async (page) => {
      stub.status = { ...stub.status, running: true, state: TRANSLATING, obs_listeners: 1, ...RAN };
      stub.run = { running: true, workspace_id: 'live-room-9', input_device: 0 };
      await page.setViewportSize({ width: 320, height: 600 });
      await open(page);
      await waitFor('the run workspace', async () => (await page.locator('#workspace-id').inputValue()) === 'live-room-9');
      assert.equal(await page.locator('#input-device').inputValue(), '0');
      assert.ok(stub.requests('GET', '/api/run').length >= 1);
    }));

  it('stops at once on Ctrl+Alt+S', () =>
    withPage(async (page) => {
      stub.status = { ...stub.status, running: true, state: TRANSLATING, obs_listeners: 1, ...RAN };
      await open(page);
      await page.locator('#emergency-key', { hasText: 'Ctrl+Alt+S' }).waitFor();
      await page.locator('#workspace-id').focus();
      await page.keyboard.press('Control+Alt+KeyS');
      await waitFor('POST /api/emergency-stop', () => stub.requests('POST', '/api/emergency-stop').length === 1);
      assert.deepEqual(stub.requests('POST', '/api/emergency-stop')[0].body, {});
      assert.equal(await page.locator('#workspace-id').inputValue(), '', 'the key typed nothing');
      await pill(page, 'stopping', '正在停止……');
    }));
});
