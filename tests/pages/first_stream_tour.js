// A streamer's first stream, exactly as the README tells it: the real
// `scripts/run.sh --soundcheck` (programs from an existing build), its printed
// control address and throwaway gateway token, the OBS page, a run started
// from the control page with that token, English audio reaching the OBS
// page, and Ctrl-C ending everything. The desktop entry's soundcheck under a
// virtual display (Xvfb) ends by its quit button, and a killed run.sh leaves
// no program behind either.
//
// On the way it takes the README's pictures from the real program (headless
// Chromium, Xvfb) into PICTURE_DIR, reduced with ImageMagick:
//   control-idle.png, control-translating.png, desktop-window.png,
//   obs-page.png (the OBS page in a browser source that holds sound back),
//   control-dock.png and control-dock-stopped.png (the control page as a
//   320 x 600 OBS dock, translating and after an unmuted output stopped it),
//   captions.png (the captions page over a dark and a light background)
// scripts/screenshots.sh runs it with docs/images; the test suite runs it with
// a directory in the build and checks that docs/images holds every picture
// and that the README shows each.
//
// A private PulseAudio daemon (muted null sinks, a virtual microphone that
// speaks Chinese) stands in for the sound system. Exit status 77 (skipped)
// when Chromium, playwright-core, PulseAudio, espeak-ng, sox, Xvfb, xdotool
// or ImageMagick are missing.
// Usage: node first_stream_tour.js BUILD_DIR PICTURE_DIR
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { skip, requireChromium, sleep, waitFor, limit } = require('./browser_support');
const {
  onPath,
  startChild,
  stopChild,
  killAll,
  groupMembers,
  childrenOf,
  run,
  Pulse,
  chineseSpeech,
  launchBrowser,
  MICROPHONE_LABEL,
} = require('./real_programs');

const [BUILD_ARG, PICTURE_ARG] = process.argv.slice(2);
if (!BUILD_ARG || !PICTURE_ARG) {
  process.stderr.write('usage: node first_stream_tour.js BUILD_DIR PICTURE_DIR\n');
  process.exit(2);
}
requireChromium();
for (const program of ['pulseaudio', 'pactl', 'espeak-ng', 'sox', 'setpriv', 'Xvfb', 'xdotool', 'import', 'convert']) {
  if (!onPath(program)) skip(`${program} is not installed`);
}

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');

const REPO = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(BUILD_ARG);
const PICTURES = path.resolve(PICTURE_ARG);
const PICTURE_NAMES = [
  'control-idle',
  'control-translating',
  'obs-page',
  'desktop-window',
  'desktop-window-translating',
  'desktop-window-stopped',
  'control-dock',
  'control-dock-stopped',
  'captions',
];
const RUN_SH = path.join(REPO, 'scripts', 'run.sh');
const SPEECH = '大家好，欢迎来到直播间';

const NOTICE = '本机服务已启动。若浏览器未自动打开，请复制以下地址；不要分享此地址：';
const TRANSLATING = '翻译中，请对着麦克风说中文';
const STOPPED = '已停止';
const SOUNDCHECK_LINE =
  /^Soundcheck: the gateway is a local stand-in on 127\.0\.0\.1:\d+ that does NOT translate .*; gateway token for the control page: ([A-Za-z0-9_-]{1,128})$/;

let scratch;
let tmp;
let pulse;
let context;

// ---------------------------------------------------------------------------
// Pictures

// Writes a screenshot as a small PNG: metadata stripped, at most `width`
// pixels wide, 256 colours without dithering (the pages are flat colours and
// text), fully compressed.
function savePicture(name, raw, width) {
  fs.mkdirSync(PICTURES, { recursive: true });
  run([
    'convert',
    raw,
    '-strip',
    '-resize',
    `${width}x>`,
    '+dither',
    '-colors',
    '256',
    '-define',
    'png:compression-level=9',
    `PNG8:${path.join(PICTURES, `${name}.png`)}`,
  ]);
}

async function pagePicture(page, name, width, options = {}) {
  const raw = path.join(scratch, `${name}-raw.png`);
  await page.screenshot({ path: raw, ...options });
  savePicture(name, raw, width);
}

// The transparent captions page of 1920 x 1080 laid over a stand-in for
// video: a dark left half and a light right half.
async function captionsPicture(page, name, width) {
  const raw = path.join(scratch, `${name}-raw.png`);
  const laid = path.join(scratch, `${name}-laid.png`);
  await page.screenshot({ path: raw, omitBackground: true });
  run([
    'convert',
    '-size',
    '1920x1080',
    'gradient:#0b1020-#2a3550',
    '(',
    '-size',
    '960x1080',
    'gradient:#ffffff-#d9e2ec',
    ')',
    '-geometry',
    '+960+0',
    '-composite',
    raw,
    '-composite',
    laid,
  ]);
  savePicture(name, laid, width);
}

// ---------------------------------------------------------------------------
// run.sh --soundcheck as the user starts it

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function soundcheckEnv(changes) {
  const env = pulse.environment({
    ...process.env,
    ORVESSA_BUILD_DIR: BUILD,
    TMPDIR: tmp,
    LOCAL_TRANSLATOR_NO_OPEN: '1',
    LOCAL_TRANSLATOR_STATE_DIR: path.join(scratch, 'state'),
    // No session bus here, and an address with nothing behind it: without
    // any, the window toolkit's accessibility bridge has D-Bus fork
    // dbus-launch while the program's other threads run, and in the sanitized
    // build that child can hang before its exec, the window with it.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(scratch, 'no-session-bus')}`,
    ...changes,
  });
  for (const name of [
    'DISPLAY',
    'WAYLAND_DISPLAY',
    'LOCAL_TRANSLATOR_PORT',
    'LOCAL_TRANSLATOR_SESSION_TOKEN',
    'LOCAL_TRANSLATOR_HEADLESS_TEST',
    'LOCAL_TRANSLATOR_NETWORK_SELF_TEST',
    'LIVE_TRANSLATOR_GATEWAY_URL',
  ]) {
    if (!(name in changes)) delete env[name];
  }
  return env;
}

// Starts `scripts/run.sh --soundcheck` in a process group of its own, as a
// terminal would, and waits for `lines` lines of output.
async function startSoundcheck(lines, changes = {}) {
  const script = startChild('run.sh', ['bash', RUN_SH, '--soundcheck'], soundcheckEnv(changes));
  await waitFor(
    'the soundcheck line',
    () => {
      if (script.ended) throw new Error(`run.sh ended early:\n${script.output}\n${script.errors}`);
      return script.output.split('\n').length > lines;
    },
    20000,
  );
  script.lines = script.output.split('\n').slice(0, lines);
  return script;
}

function soundcheckDirs() {
  return fs.readdirSync(tmp).filter((name) => name.startsWith('orvessa-soundcheck.'));
}

// The private directory and its token file while a soundcheck runs.
function assertPrivateTokenFile(token) {
  const dirs = soundcheckDirs();
  assert.equal(dirs.length, 1);
  const dir = path.join(tmp, dirs[0]);
  assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
  const file = path.join(dir, 'gateway-token');
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(fs.readFileSync(file, 'utf8').trim(), token);
}

// After run.sh has ended: no process of its group is left, and its private
// directory is gone (unless it was killed outright).
async function assertAllEnded(script, { directoryRemoved = true } = {}) {
  await waitFor('every process of the soundcheck to end', () => groupMembers(script.pid).length === 0, 5000, 50);
  if (directoryRemoved) assert.deepEqual(soundcheckDirs(), []);
}

// Each thread of a running process with the kernel function it waits in.
function threadsOf(pid) {
  const read = (file) => {
    try {
      return fs.readFileSync(file, 'utf8').trim();
    } catch (_) {
      return '?';
    }
  };
  try {
    return fs
      .readdirSync(`/proc/${pid}/task`)
      .map((task) => `${read(`/proc/${pid}/task/${task}/comm`)}: ${read(`/proc/${pid}/task/${task}/wchan`)}`)
      .join('\n');
  } catch (_) {
    return `process ${pid} has ended`;
  }
}

function programsOf(script) {
  const children = childrenOf(script.pid);
  const program = children.find((child) => /quilmar_server|start_local/.test(child.command));
  const gateway = children.find((child) => /local_gateway/.test(child.command));
  assert.ok(program && gateway, `run.sh's children: ${JSON.stringify(children)}`);
  return { program, gateway };
}

// ---------------------------------------------------------------------------

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-tour-'));
  tmp = path.join(scratch, 'tmp');
  fs.mkdirSync(tmp);
  pulse = new Pulse(scratch);
  const speech = chineseSpeech(SPEECH);
  await pulse.start();
  pulse.setAllSinksMuted(true);
  pulse.feedMicrophone(speech);
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (pulse) await pulse.stop();
  killAll();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe('first stream with scripts/run.sh --soundcheck', () => {
  it('translates a run started with the printed token into English audio at the OBS page; Ctrl-C ends all', async () => {
    const script = await startSoundcheck(3);
    const [notice, address, soundcheck] = script.lines;
    // The program's own two lines, then the soundcheck line.
    assert.equal(notice, NOTICE);
    const addressMatch = /^(http:\/\/127\.0\.0\.1:\d+)\/#([A-Za-z0-9_-]{43})$/.exec(address);
    assert.ok(addressMatch, address);
    const [, origin, localToken] = addressMatch;
    const soundcheckMatch = SOUNDCHECK_LINE.exec(soundcheck);
    assert.ok(soundcheckMatch, soundcheck);
    const gatewayToken = soundcheckMatch[1];
    assertPrivateTokenFile(gatewayToken);
    const { program } = programsOf(script);
    assert.match(program.command, /quilmar_server/);

    context = await launchBrowser(path.join(scratch, 'chromium-profile'));
    const status = async () => {
      const response = await fetch(`${origin}/api/status`, { headers: { 'X-Local-Token': localToken } });
      assert.equal(response.status, 200);
      return response.json();
    };

    // The OBS browser source.
    const obs = await context.newPage();
    await obs.setViewportSize({ width: 320, height: 80 });
    await obs.goto(`${origin}/obs#${localToken}`);
    await waitFor('the OBS listener', async () => (await status()).obs_listeners === 1);

    // The control page as it opens, outputs muted, the microphone chosen.
    const control = await context.newPage();
    await control.setViewportSize({ width: 1200, height: 900 });
    await control.goto(address);
    await control.locator('#safety.safety-ok').waitFor();
    await control.locator('#f-listeners', { hasText: '1' }).waitFor();
    const pulseOption = control.locator('#input-device option', { hasText: MICROPHONE_LABEL });
    await pulseOption.waitFor({ state: 'attached' });
    await control.selectOption('#input-device', await pulseOption.getAttribute('value'));
    await control.fill('#workspace-id', 'first-stream');
    await control.fill('#api-key', gatewayToken);
    await pagePicture(control, 'control-idle', 1000, { fullPage: true });

    // The captions page as a second browser source: it shows what is said from now on.
    const captions = await context.newPage();
    await captions.setViewportSize({ width: 1920, height: 1080 });
    await captions.goto(`${origin}/captions#${localToken}`);
    await captions.locator('#caption-text').waitFor({ state: 'attached' });

    // Start with the printed token: English text and audio come back.
    await control.bringToFront();
    await control.click('#start');
    await control.locator('#state-pill', { hasText: TRANSLATING }).waitFor({ timeout: limit(10000) });
    const sentence = /Soundcheck\. I heard [\d.]+ seconds of speech\./g;
    await waitFor(
      'two soundcheck sentences in the transcript',
      async () => ((await control.locator('#transcript').textContent()).match(sentence) || []).length >= 2,
      30000,
      200,
    );
    const playing = await waitFor(
      'English audio at the OBS page',
      async () => {
        const now = await status();
        return now.broadcast_bytes > 0 && now.obs_playback.state === 'running' && now;
      },
      10000,
      100,
    );
    assert.equal(playing.running, true);
    assert.equal(playing.error, '');
    assert.ok(playing.input_audio_bytes > 0);
    assert.ok((await obs.evaluate(() => window.__feed.audioBytes)) > 0, 'feed bytes at the OBS page');
    await pagePicture(control, 'control-translating', 1000, { fullPage: true });

    // The English sentence in the captions, and the control page as a dock.
    await waitFor(
      'a soundcheck sentence in the captions',
      () =>
        captions.evaluate(
          () =>
            /Soundcheck\./.test(document.getElementById('caption-text').textContent) &&
            getComputedStyle(document.getElementById('captions')).opacity === '1',
        ),
      10000,
      100,
    );
    await captionsPicture(captions, 'captions', 960);
    const dock = await context.newPage();
    await dock.setViewportSize({ width: 320, height: 600 });
    await dock.goto(address);
    await dock.locator('#state-pill', { hasText: TRANSLATING }).waitFor();
    await dock.locator('#safety.safety-ok').waitFor();
    await pagePicture(dock, 'control-dock', 320);

    await control.click('#stop');
    await control.locator('#state-pill', { hasText: STOPPED }).waitFor({ timeout: limit(15000) });
    assert.equal((await status()).error, '');

    // An output unmuted while translating stops the run; the dock shows it until the next start.
    await dock.bringToFront();
    await dock.selectOption('#input-device', await pulseOption.getAttribute('value'));
    await dock.fill('#workspace-id', 'first-stream');
    await dock.fill('#api-key', gatewayToken);
    await dock.click('#start');
    await dock.locator('#state-pill', { hasText: TRANSLATING }).waitFor({ timeout: 10000 });
    pulse.setAllSinksMuted(false);
    await dock.locator('#error-banner.banner-stopped').waitFor({ timeout: 10000 });
    await dock.locator('#safety.safety-bad').waitFor();
    await dock.evaluate(() => window.scrollTo(0, 0));
    await pagePicture(dock, 'control-dock-stopped', 320, { animations: 'disabled' });
    pulse.setAllSinksMuted(true);
    await context.close();
    context = null;

    // A browser source that holds sound back: the one time the OBS page asks
    // the streamer for something.
    context = await launchBrowser(path.join(scratch, 'chromium-blocked-profile'), { autoplay: false });
    const heldBack = await context.newPage();
    await heldBack.setViewportSize({ width: 320, height: 80 });
    await heldBack.goto(`${origin}/obs#${localToken}`);
    await heldBack.locator('#enable-sound').waitFor({ state: 'visible' });
    await pagePicture(heldBack, 'obs-page', 320, { omitBackground: true });
    await context.close();
    context = null;

    // Ctrl-C in the terminal reaches the whole foreground process group.
    process.kill(-script.pid, 'SIGINT');
    const ended = await script.exited;
    assert.ok(ended.signal === 'SIGINT' || ended.code === 130, JSON.stringify(ended));
    await assertAllEnded(script);
    assert.equal(script.errors, '', `run.sh wrote to standard error: ${script.errors}`);
    await stopChild(script);
  });

  it('starts the desktop entry when a display is there, and quitting its window ends the soundcheck', async () => {
    let number = 90 + (process.pid % 100);
    while (fs.existsSync(`/tmp/.X${number}-lock`)) number += 1;
    const display = `:${number}`;
    const xvfb = startChild('Xvfb', ['Xvfb', display, '-screen', '0', '800x600x24', '-nolisten', 'tcp'], process.env);
    try {
      await waitFor('the virtual display', () => fs.existsSync(`/tmp/.X11-unix/X${number}`), 10000, 50);
      const port = await freePort();
      const script = await startSoundcheck(3, { DISPLAY: display, LOCAL_TRANSLATOR_PORT: String(port) });
      // The desktop entry prints the way in as the console entry does, once
      // its window shows; the soundcheck line follows.
      const [notice, address, soundcheck] = script.lines;
      assert.equal(notice, NOTICE);
      assert.match(address, new RegExp(`^http://127\\.0\\.0\\.1:${port}/#[A-Za-z0-9_-]{43}$`));
      assert.match(soundcheck, SOUNDCHECK_LINE);
      assert.match(programsOf(script).program.command, /start_local/);
      const x = (args, timeoutMs) =>
        run(args, { env: { ...process.env, DISPLAY: display }, timeoutMs }).toString().trim();
      // The window comes after the port answers, once the toolkit is up: slow
      // for a sanitized program on a busy machine. Should the program end
      // first, or the time run out, what it wrote and where its threads
      // wait say why.
      const { pid } = programsOf(script).program;
      const search = (...options) => {
        const found = childProcess.spawnSync('xdotool', ['search', ...options, '--class', 'start_local'], {
          env: { ...process.env, DISPLAY: display },
          timeout: limit(10000),
        });
        return found.status === 0 ? found.stdout.toString().trim().split('\n') : [];
      };
      let window;
      try {
        window = await waitFor(
          'the desktop window',
          () => {
            if (script.ended) throw new Error('run.sh ended before the window showed');
            return search('--onlyvisible')[0];
          },
          30000,
          200,
        );
      } catch (error) {
        error.message +=
          `\nrun.sh wrote to standard error:\n${script.errors}` +
          `\nthe program's windows, shown or not: ${search().join(' ') || 'none'}` +
          `\nthe program's threads:\n${threadsOf(pid)}`;
        throw error;
      }
      await sleep(500);
      const photograph = async (name) => {
        await sleep(700);  // the window reads the state twice a second
        const raw = path.join(scratch, `${name}-raw.png`);
        x(['import', '-window', window, raw]);
        savePicture(name, raw, 440);
      };
      await photograph('desktop-window');

      // The window's state line while a run translates, and after a failure.
      const [origin, localToken] = /^(http:\/\/127\.0\.0\.1:\d+)\/#(\S+)$/.exec(address).slice(1);
      const gatewayToken = SOUNDCHECK_LINE.exec(soundcheck)[1];
      const api = async (route, body) => {
        const response = await fetch(`${origin}${route}`, {
          method: body ? 'POST' : 'GET',
          headers: { 'X-Local-Token': localToken, 'Content-Type': 'application/json', Origin: origin },
          body: body ? JSON.stringify(body) : undefined,
        });
        return response.json();
      };
      context = await launchBrowser(path.join(scratch, 'chromium-window-profile'));
      const obs = await context.newPage();
      await obs.goto(`${origin}/obs#${localToken}`);
      await waitFor('the OBS listener', async () => (await api('/api/status')).obs_listeners === 1);
      const microphone = (await api('/api/devices')).inputs.find((device) => device.name === MICROPHONE_LABEL);
      assert.ok(microphone, 'the virtual microphone');
      const started = await api('/api/start', {
        api_key: gatewayToken,
        workspace_id: 'first-stream',
        input_device: microphone.id,
        output_device: -1,
      });
      assert.deepEqual(started, { ok: true });
      await waitFor('translating', async () => (await api('/api/status')).state === TRANSLATING, 10000, 100);
      await photograph('desktop-window-translating');
      pulse.setAllSinksMuted(false);
      await waitFor('the stop by the guard', async () => (await api('/api/status')).running === false, 10000, 100);
      await photograph('desktop-window-stopped');
      pulse.setAllSinksMuted(true);
      await context.close();
      context = null;

      // The quit button stands right of the open-page button in the bottom row.
      x(['xdotool', 'mousemove', '--window', window, '296', '131', 'click', '1']);
      const ended = await Promise.race([script.exited, sleep(limit(10000)).then(() => 'still running')]);
      assert.deepEqual(ended, { code: 0, signal: null });
      await assertAllEnded(script);
      await stopChild(script);
    } finally {
      // Ended by SIGTERM, the X server removes its lock and socket.
      try {
        process.kill(xvfb.pid, 'SIGTERM');
      } catch (_) {
        // already gone
      }
      await Promise.race([xvfb.exited, sleep(3000)]);
      await stopChild(xvfb);
    }
  });

  it('leaves no program behind when run.sh itself is killed', async () => {
    const script = await startSoundcheck(3);
    programsOf(script);
    process.kill(script.pid, 'SIGKILL');
    await assertAllEnded(script, { directoryRemoved: false });
    await stopChild(script);
  });

  it('made every picture, and the README shows each from docs/images', () => {
    const readme = fs.readFileSync(path.join(REPO, 'README.md'), 'utf8');
    for (const name of PICTURE_NAMES) {
      const made = path.join(PICTURES, `${name}.png`);
      assert.ok(fs.statSync(made).size > 1000, `${made} is empty`);
      assert.ok(fs.existsSync(path.join(REPO, 'docs', 'images', `${name}.png`)), `docs/images/${name}.png is missing`);
      assert.ok(readme.includes(`(docs/images/${name}.png)`), `README.md does not show docs/images/${name}.png`);
    }
  });
});
