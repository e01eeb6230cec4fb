// The microphone level on the control page and in the dock, against the real
// program and a private PulseAudio daemon whose virtual microphone speaks
// Chinese with pauses: with "试听麦克风" on, the meter rises and shows
// speech while the microphone speaks, and falls and shows quiet in its
// pauses, before any start (no gateway is even running). A microphone
// plugged in while the page was away is listed once the page is back.
// Exit status 77 (skipped) when Chromium, playwright-core, PulseAudio or
// espeak-ng/sox are missing.
// Usage: node run_microphone_meter_test.js QUILMAR_SERVER [screenshot directory]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { skip, requireChromium, waitFor } = require('./browser_support');
const { onPath, startChild, stopChild, killAll, Pulse, chineseSpeech, launchBrowser, MICROPHONE_LABEL } = require('./real_programs');

const [SERVER_BIN, SHOTS_ARG] = process.argv.slice(2);
if (!SERVER_BIN) {
  process.stderr.write('usage: node run_microphone_meter_test.js QUILMAR_SERVER [screenshot directory]\n');
  process.exit(2);
}
requireChromium();
for (const program of ['pulseaudio', 'pactl', 'espeak-ng', 'sox']) {
  if (!onPath(program)) skip(`${program} is not installed`);
}

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');

const REPO = path.resolve(__dirname, '..', '..');
const SHOTS = path.resolve(SHOTS_ARG || path.join(REPO, 'build', 'pages-microphone-meter'));
const TOKEN = 'Mt4Qm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7Ri1Oo';

let scratch;
let pulse;
let server;
let origin;
let context;

async function startServer() {
  const env = pulse.environment({
    ...process.env,
    LOCAL_TRANSLATOR_NO_OPEN: '1',
    LOCAL_TRANSLATOR_SESSION_TOKEN: TOKEN,
    LOCAL_TRANSLATOR_STATE_DIR: path.join(scratch, 'state'),
  });
  delete env.LOCAL_TRANSLATOR_PORT;
  delete env.LOCAL_TRANSLATOR_HEADLESS_TEST;
  delete env.LOCAL_TRANSLATOR_NETWORK_SELF_TEST;
  server = startChild('quilmar_server', [SERVER_BIN], env, { watchdog: true });
  const address = await waitFor(
    'the control address',
    () => {
      if (server.ended) throw new Error(`quilmar_server exited:\n${server.errors}`);
      const match = /^(http:\/\/127\.0\.0\.1:\d+)\/#(\S+)$/m.exec(server.output);
      return match && match[1];
    },
    10000,
  );
  return address;
}

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvessa-meter-'));
  pulse = new Pulse(scratch, { watchdog: true });
  // Speech, then two seconds more of silence: a pause long enough to see.
  const speech = Buffer.concat([chineseSpeech('大家好，欢迎来到今天的直播'), Buffer.alloc(64000)]);
  await pulse.start();
  pulse.feedMicrophone(speech);
  origin = await startServer();
  context = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopChild(server);
  if (pulse) await pulse.stop();
  killAll();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// Samples the meter every 100 ms for `seconds`.
async function sampleMeter(page, seconds) {
  const samples = [];
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    samples.push(
      await page.evaluate(() => {
        const meter = document.getElementById('mic-meter');
        return {
          level: Number(meter.dataset.level),
          speech: meter.dataset.speech === 'true',
          text: document.getElementById('mic-meter-text').textContent,
        };
      }),
    );
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return samples.filter((sample) => Number.isFinite(sample.level));
}

describe('microphone level against the real program', () => {
  for (const [name, viewport] of [
    ['control page', { width: 1200, height: 900 }],
    ['dock', { width: 320, height: 600 }],
  ]) {
    it(`moves with the speech and stays low in the pauses (${name})`, async () => {
      const page = await context.newPage();
      await page.setViewportSize(viewport);
      await page.goto(`${origin}/#${TOKEN}`);
      const option = page.locator('#input-device option', { hasText: MICROPHONE_LABEL });
      await option.waitFor({ state: 'attached' });
      await page.selectOption('#input-device', await option.getAttribute('value'));
      await page.click('#mic-listen');
      assert.equal(await page.locator('#mic-listen').getAttribute('aria-pressed'), 'true');

      const samples = await sampleMeter(page, 9);
      const speaking = samples.filter((sample) => sample.speech);
      const quiet = samples.filter((sample) => !sample.speech);
      const loudest = Math.max(...samples.map((sample) => sample.level));
      const lowest = Math.min(...samples.map((sample) => sample.level));
      process.stdout.write(
        `# ${name}: ${samples.length} samples, ${speaking.length} with speech (loudest ${loudest.toFixed(1)} dBFS), ` +
          `${quiet.length} quiet (lowest ${lowest.toFixed(1)} dBFS)\n`,
      );
      assert.ok(speaking.length >= 5, 'speech shows while the microphone speaks');
      assert.ok(quiet.length >= 5, 'quiet shows in the pauses');
      assert.ok(loudest > -40, `the meter rises with the speech (${loudest})`);
      assert.ok(Math.min(...speaking.map((sample) => sample.level)) > -60, 'speech is never shown at the floor');
      assert.ok(lowest <= -60, `the meter falls in the pauses (${lowest})`);
      assert.ok(speaking.some((sample) => sample.text.startsWith('听到说话')));
      assert.ok(quiet.some((sample) => sample.text.startsWith('安静')));
      await page.locator('#mic-meter[data-speech="true"]').waitFor();
      await page.screenshot({ path: path.join(SHOTS, `meter-${name.replace(' ', '-')}.png`) });

      // Off again: the page stops looking at the microphone.
      await page.click('#mic-listen');
      assert.equal(await page.locator('#mic-listen').getAttribute('aria-pressed'), 'false');
      await page.close();
    });
  }

  it('lists a microphone plugged in while the page was away once it is back', async () => {
    const page = await context.newPage();
    await page.goto(`${origin}/#${TOKEN}`);
    await page.locator('#input-device option', { hasText: MICROPHONE_LABEL }).waitFor({ state: 'attached' });
    const later = '后插的USB麦克风';
    const module = pulse
      .pactl(
        'load-module',
        'module-pipe-source',
        'source_name=plugged_later',
        `file=${path.join(scratch, 'later.fifo')}`,
        `source_properties=device.description=${later}`,
      )
      .trim();
    try {
      assert.equal(await page.locator('#input-device option', { hasText: later }).count(), 0);
      // The page comes back into view.
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await page.locator('#input-device option', { hasText: later }).waitFor({ state: 'attached' });
      // The choice made before stays chosen.
      assert.equal(await page.locator('#input-device option:checked').textContent(), MICROPHONE_LABEL);
    } finally {
      pulse.pactl('unload-module', module);
    }
    await page.close();
  });
});
