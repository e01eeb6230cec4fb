// Browser test of the OBS link card of the control page against the real
// programs: quilmar_server and a real OBS Studio (obs_for_tests: Debian's
// obs-studio under Xvfb with its WebSocket server on), with a private
// PulseAudio daemon. Walks the link's states as the streamer meets them (OBS
// not open, linked by itself when OBS starts, wrong password, no password in
// OBS's settings), the one-click set-up on this OBS without the browser
// source, and the checks and fixes of an audio capture named as the input
// that carries the English; takes a picture of the page and the dock in each.
// Exit status 77 (skipped) when Chromium, playwright-core, PulseAudio or OBS
// are missing.
// Usage: node run_obs_link_test.js QUILMAR_SERVER OBS_FOR_TESTS [screenshot directory]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { skip, requireChromium, waitFor, limit } = require('./browser_support');
const { onPath, startChild, stopChild, killAll, Pulse, launchBrowser } = require('./real_programs');

const [SERVER_BIN, OBS_BIN, SHOTS_ARG] = process.argv.slice(2);
if (!SERVER_BIN || !OBS_BIN) {
  process.stderr.write('usage: node run_obs_link_test.js QUILMAR_SERVER OBS_FOR_TESTS [screenshot directory]\n');
  process.exit(2);
}
requireChromium();
for (const program of ['pulseaudio', 'pactl', 'obs', 'Xvfb']) {
  if (!onPath(program)) skip(`${program} is not installed`);
}

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');

const REPO = path.resolve(__dirname, '..', '..');
const SHOTS = path.resolve(SHOTS_ARG || path.join(REPO, 'build', 'pages-obs-link'));
const TOKEN = 'Ob5Lk2Qm7Zr3Lw9Xc1Vb4Nn8Hs6Jd2Pa-_Ye5Ug1Ri7Oo';
const WRONG_PASSWORD = 'not-the-obs-password-51';
const CARRIER = 'English capture';
const NOT_FOUND = /OBS 没有打开，或它的 WebSocket 服务器没有开启。请在 OBS 菜单 工具 → WebSocket 服务器设置 中勾选/;
const NO_BROWSER_SOURCE = '这个 OBS 没有 “浏览器” 来源（部分 Linux 版 OBS 不带它）';

let scratch;
let pulse;
let obs;
let obsInfo;
const servers = [];
let context;
const problems = [];
const replies = [];

// ---------------------------------------------------------------------------
// The real OBS, driven through obs_for_tests' standard input.

async function obsCommand(command, answer) {
  const lines = obs.output.split('\n').length;
  obs.stdin.write(`${command}\n`);
  await waitFor(`OBS to answer ${command}`, () => obs.output.split('\n').slice(lines - 1).includes(answer), 40000);
}

async function startServer(name, configHome) {
  const env = pulse.environment({
    ...process.env,
    LOCAL_TRANSLATOR_NO_OPEN: '1',
    LOCAL_TRANSLATOR_SESSION_TOKEN: TOKEN,
    LOCAL_TRANSLATOR_STATE_DIR: path.join(scratch, `state-${name}`),
    XDG_CONFIG_HOME: configHome,
    LIVE_TRANSLATOR_GATEWAY_URL: 'ws://127.0.0.1:9/v1/translate',
  });
  delete env.LOCAL_TRANSLATOR_PORT;
  delete env.LOCAL_TRANSLATOR_HEADLESS_TEST;
  delete env.LOCAL_TRANSLATOR_NETWORK_SELF_TEST;
  const server = startChild(`quilmar_server ${name}`, [SERVER_BIN], env, { watchdog: true });
  servers.push(server);
  return waitFor(
    'the control address',
    () => {
      if (server.ended) throw new Error(`quilmar_server exited:\n${server.errors}`);
      const match = /^(http:\/\/127\.0\.0\.1:\d+)\/#(\S+)$/m.exec(server.output);
      return match && match[1];
    },
    10000,
  );
}

async function openPage(name, origin, viewport) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  page.on('console', (message) => {
    // The browser's own favicon request has no token and is refused.
    if (message.type() !== 'error' || (message.location().url || '').endsWith('/favicon.ico')) return;
    problems.push(`${name}: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`${name}: page error: ${error.message}`));
  page.on('response', async (response) => {
    if (!new URL(response.url()).pathname.startsWith('/api/obs')) return;
    replies.push(await response.text().catch(() => ''));
  });
  await page.goto(`${origin}/#${TOKEN}`);
  return page;
}

async function shot(page, name) {
  await page.locator('#obs-link').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

async function pill(page, text) {
  await page.locator('#obs-link-pill', { hasText: text }).waitFor({ timeout: limit(15000) });
}

async function checkMarks(page) {
  return page.$$eval('#obs-checks li', (items) =>
    Object.fromEntries(items.map((item) => [item.dataset.check, item.classList.contains('obs-check-ok')])),
  );
}

// ---------------------------------------------------------------------------

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-obs-link-'));
  pulse = new Pulse(scratch, { watchdog: true });
  await pulse.start();
  pulse.setAllSinksMuted(true);
  obs = startChild('obs_for_tests', [OBS_BIN], pulse.environment(process.env), { stdin: true });
  const line = await waitFor('OBS', () => {
    const first = obs.output.split('\n')[0];
    return obs.output.includes('\n') && JSON.parse(first);
  }, 40000);
  obsInfo = line;
  context = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

after(async () => {
  if (context) await context.close().catch(() => {});
  for (const server of servers) await stopChild(server);
  if (obs) {
    obs.stdin.end();
    const ended = await Promise.race([obs.exited, new Promise((resolve) => setTimeout(() => resolve('late'), 20000))]);
    if (ended === 'late') process.kill(-obs.pid, 'SIGKILL');
  }
  if (pulse) await pulse.stop();
  killAll();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe('the OBS link card against a real OBS', () => {
  let page;

  it('says where to turn OBS\'s server on while OBS is closed, and links by itself once OBS starts', async () => {
    await obsCommand('stop', 'stopped');
    const origin = await startServer('main', obsInfo.config_home);
    page = await openPage('control', origin, { width: 1280, height: 900 });
    await pill(page, '未连接 OBS');
    assert.match(await page.locator('#obs-link-text').textContent(), NOT_FOUND);
    assert.equal(await page.locator('#obs-setup').isDisabled(), true);
    await shot(page, 'obs-link-not-found');

    const started = Date.now();
    await obsCommand('start', 'started');
    await pill(page, '已连接 OBS');
    console.log(`linked ${Date.now() - started} ms after OBS was asked to start (password read from OBS's settings)`);
    assert.match(await page.locator('#obs-link-text').textContent(), /^已连接 OBS 29\./);
    await page.locator('#obs-checks li[data-check="exists"]').waitFor();
    await shot(page, 'obs-link-connected');
  });

  it('names a wrong typed password, and links again with the right one', async () => {
    await page.locator('.obs-link-settings summary').click();
    await page.fill('#obs-password', WRONG_PASSWORD);
    await page.click('#obs-link-save');
    await pill(page, '密码不对');
    assert.match(await page.locator('#obs-link-text').textContent(), /WebSocket 密码不对/);
    assert.equal(await page.getAttribute('#obs-password', 'placeholder'), '已使用你填写的密码（不会显示）');
    await shot(page, 'obs-link-wrong-password');
    await page.fill('#obs-password', obsInfo.password);
    await page.click('#obs-link-save');
    await pill(page, '已连接 OBS');
    assert.equal(await page.inputValue('#obs-password'), '');
  });

  it('one click on this OBS without the browser source says exactly that', async () => {
    const clicked = Date.now();
    await page.click('#obs-setup');
    await page.locator('#obs-setup-result', { hasText: NO_BROWSER_SOURCE }).waitFor();
    console.log(`"一键设置 OBS" answered in ${Date.now() - clicked} ms`);
    await shot(page, 'obs-link-no-browser-source');
  });

  it('checks the named carrier of the English, fixes one check and sets it up in one click', async () => {
    await obsCommand(`carrier "${CARRIER}" speakers`, 'added');
    await page.fill('#obs-carrier', CARRIER);
    await page.click('#obs-link-save');
    await waitFor('the carrier\'s checks', async () => (await checkMarks(page)).monitoring === false);
    assert.deepEqual(await checkMarks(page), {
      exists: true,
      active: false,
      unmuted: false,
      volume: true,
      monitoring: false,
    });
    await shot(page, 'obs-link-checks-failing');

    await page.click('#obs-checks li[data-check="monitoring"] .obs-fix');
    await waitFor('the monitoring fix', async () => (await checkMarks(page)).monitoring === true);

    const clicked = Date.now();
    await page.click('#obs-setup');
    await waitFor('every check green', async () => Object.values(await checkMarks(page)).every(Boolean));
    console.log(`from "一键设置 OBS" to every check of the carrier green in the page: ${Date.now() - clicked} ms`);
    await shot(page, 'obs-link-checks-green');

    const dock = await openPage('dock', new URL(page.url()).origin, { width: 320, height: 600 });
    await pill(dock, '已连接 OBS');
    await waitFor('the dock\'s checks', async () => Object.keys(await checkMarks(dock)).length === 5);
    await shot(dock, 'obs-link-dock');
    const sideways = await dock.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);
    assert.equal(sideways, false);
    await dock.close();
  });

  it('asks for the password when OBS\'s settings do not hold it', async () => {
    const bare = path.join(scratch, 'no-password-config');
    fs.mkdirSync(path.join(bare, 'obs-studio'), { recursive: true });
    fs.writeFileSync(
      path.join(bare, 'obs-studio', 'global.ini'),
      `[OBSWebSocket]\nServerEnabled=true\nServerPort=${obsInfo.port}\nAuthRequired=true\n`,
    );
    const origin = await startServer('no-password', bare);
    const other = await openPage('control without password', origin, { width: 1280, height: 900 });
    await pill(other, '需要密码');
    // The password field is in view at once.
    assert.equal(await other.locator('#obs-password').isVisible(), true);
    await shot(other, 'obs-link-needs-password');
    await other.close();
  });

  it('no reply held a password, and the pages had no errors', () => {
    for (const reply of replies) {
      assert.equal(reply.includes(obsInfo.password), false);
      assert.equal(reply.includes(WRONG_PASSWORD), false);
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(replies.filter((reply) => reply === ''), []);
  });
});
