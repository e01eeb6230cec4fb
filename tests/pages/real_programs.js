// Running the real programs for a browser test: child processes in process
// groups of their own (ended on every path), a private PulseAudio daemon with
// muted-or-not null sinks and a virtual microphone, the Chinese speech that
// the microphone plays, and a Chromium whose pages count the OBS feed frames
// they receive.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const { CHROMIUM, chromiumArgs, sleep, waitFor, limit } = require('./browser_support');

const SINKS = ['speakers', 'headphones'];
const MICROPHONE = 'studio_mic';
// What the control page lists the virtual microphone as: its description.
const MICROPHONE_LABEL = '虚拟演播室麦克风';

function onPath(program) {
  return (process.env.PATH || '')
    .split(path.delimiter)
    .some((dir) => dir && fs.existsSync(path.join(dir, program)));
}

// ---------------------------------------------------------------------------
// Child processes. Each starts a process group of its own; `killAll` ends
// every group and is safe to call from an exit handler. With `watchdog`, the
// program runs under a small shell watchdog that kills it when our end of its
// standard input closes, which also happens when this test process dies
// without running any clean-up.

const WATCHDOG = [
  'exec 3>&1 4>&2 >/dev/null 2>&1',
  '"$@" </dev/null >&3 2>&4 3>&- 4>&- &',
  'child=$!',
  'exec 3>&- 4>&-',
  'read -r _ || true',
  'kill -KILL "$child" 2>/dev/null',
].join('\n');

const children = new Set();

// Starts `argv` with `env`, its output collected in `output` and `errors`.
// `ended` turns true when its standard output closes (the watchdog keeps no
// copy of the program's output streams, so their end is the program's end).
// With `stdin` its standard input is a pipe (obs_for_tests takes its
// commands there).
function startChild(name, argv, env, { watchdog = false, stdin = false } = {}) {
  const child = watchdog
    ? childProcess.spawn('sh', ['-c', WATCHDOG, 'watchdog', ...argv], {
        env,
        detached: true,
        stdio: ['pipe', 'pipe', 'pipe'],
      })
    : childProcess.spawn(argv[0], argv.slice(1), {
        env,
        detached: true,
        stdio: [stdin ? 'pipe' : 'ignore', 'pipe', 'pipe'],
      });
  child.label = name;
  child.output = '';
  child.errors = '';
  child.ended = false;
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    child.output += text;
  });
  child.stderr.on('data', (text) => {
    child.errors += text;
  });
  child.stdout.on('end', () => {
    child.ended = true;
  });
  if (watchdog) child.stdin.on('error', () => {});
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  children.add(child);
  return child;
}

function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch (_) {
    // already gone
  }
}

function killAll() {
  for (const child of children) killGroup(child);
}

async function stopChild(child) {
  if (!child || !children.has(child)) return;
  killGroup(child);
  await Promise.race([child.exited, sleep(3000)]);
  children.delete(child);
}

process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    killAll();
    process.exit(1);
  });
}

// The processes of process group `group` still alive (zombies count as gone).
function groupMembers(group) {
  const members = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch (_) {
      continue;
    }
    // pid (comm) state ppid pgrp ...
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === group && fields[0] !== 'Z') members.push(Number(entry));
  }
  return members;
}

// The children of process `pid`, each as {pid, command}.
function childrenOf(pid) {
  let listed = '';
  try {
    listed = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8');
  } catch (_) {
    return [];
  }
  return listed
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .map((child) => {
      let command = '';
      try {
        command = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').split('\0').join(' ');
      } catch (_) {
        // gone meanwhile
      }
      return { pid: Number(child), command };
    });
}

// Runs a short program to its end (bounded by `timeoutMs`, stretched for this
// build) and returns its standard output.
function run(argv, { env = process.env, input, timeoutMs = 10000 } = {}) {
  const result = childProcess.spawnSync(argv[0], argv.slice(1), {
    env,
    input,
    timeout: limit(timeoutMs),
    maxBuffer: 64 * 1024 * 1024,
  });
  if (result.error || result.status !== 0) {
    const why = result.error ? result.error.message : `status ${result.status}: ${result.stderr}`;
    throw new Error(`${argv.join(' ')} failed: ${why}`);
  }
  return result.stdout;
}

// ---------------------------------------------------------------------------
// The private PulseAudio daemon with its virtual microphone

// Waits until a PulseAudio daemon started as `daemon` answers on its native
// socket; fails at once if it ends first.
function daemonAnswers(what, daemon, socket) {
  return waitFor(
    what,
    () => {
      if (daemon.ended) throw new Error(`pulseaudio exited:\n${daemon.errors}`);
      return new Promise((resolve) => {
        const probe = net.connect(socket);
        probe.on('connect', () => {
          probe.destroy();
          resolve(true);
        });
        probe.on('error', () => resolve(false));
      });
    },
    10000,
  );
}

// With `watchdog`, the daemon runs under the watchdog of `startChild`.
class Pulse {
  constructor(dir, { watchdog = false } = {}) {
    this.watchdog = watchdog;
    this.runtimeDir = path.join(dir, 'pulse-runtime');
    fs.mkdirSync(this.runtimeDir, { mode: 0o700 });
    this.socket = path.join(this.runtimeDir, 'pulse', 'native');
    this.fifo = path.join(this.runtimeDir, `${MICROPHONE}.fifo`);
    this.env = {
      XDG_RUNTIME_DIR: this.runtimeDir,
      PULSE_SERVER: `unix:${this.socket}`,
      PULSE_COOKIE: path.join(this.runtimeDir, 'cookie'),
    };
    this.writer = null;
  }

  environment(base = process.env) {
    return { ...base, ...this.env };
  }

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
      ...SINKS.map((sink) => `--load=module-null-sink sink_name=${sink}`),
      `--load=module-pipe-source source_name=${MICROPHONE} file=${this.fifo} format=s16le rate=16000 channels=1 source_properties=device.description=${MICROPHONE_LABEL}`,
      // The socket comes last, so a daemon that answers has every device.
      '--load=module-native-protocol-unix auth-anonymous=1',
    ];
    this.daemon = startChild('pulseaudio', argv, this.environment({ ...process.env, HOME: this.runtimeDir }), {
      watchdog: this.watchdog,
    });
    await daemonAnswers('the PulseAudio daemon', this.daemon, this.socket);
    this.pactl('set-default-source', MICROPHONE);
  }

  pactl(...args) {
    return run(['pactl', ...args], { env: this.environment() }).toString();
  }

  setAllSinksMuted(muted) {
    for (const sink of SINKS) this.pactl('set-sink-mute', sink, muted ? '1' : '0');
  }

  // Feeds the microphone in real time, 3200 bytes (100 ms) every 100 ms, in a
  // loop over `pcm`; a block that finds the pipe full is dropped. The feeder
  // is a process of its own: a pipe source hears nothing while nobody
  // writes, and this test process is now and then busy for seconds (a
  // picture made with ImageMagick), which a real microphone never is.
  feedMicrophone(pcm) {
    const samples = path.join(this.runtimeDir, 'microphone.raw');
    fs.writeFileSync(samples, pcm);
    const feeder = `
      const fs = require('node:fs');
      const [fifo, samples] = process.argv.slice(1);
      const pcm = fs.readFileSync(samples);
      const fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
      const block = Buffer.alloc(3200);
      let position = 0;
      let next = Date.now();
      const tick = () => {
        for (let i = 0; i < block.length; i += 1) {
          block[i] = pcm[position];
          position = (position + 1) % pcm.length;
        }
        try {
          fs.writeSync(fd, block);
        } catch (error) {
          if (error.code !== 'EAGAIN') throw error;
        }
        next += 100;
        setTimeout(tick, Math.max(0, next - Date.now()));
      };
      tick();
    `;
    this.writer = startChild('microphone feeder', [process.execPath, '-e', feeder, this.fifo, samples], process.env, {
      watchdog: this.watchdog,
    });
  }

  async stop() {
    await stopChild(this.writer);
    this.writer = null;
    await stopChild(this.daemon);
  }
}

// `sentence` spoken in Chinese as 16 kHz mono s16le, followed by silence, so
// that the gateway's speech detector hears separate stretches.
//
// Slowed (and so lowered) with sox: espeak-ng's Mandarin reuses the sounds of
// its English voice, which the local gateway speaks, and pieces of the same
// synthetic waveform on both sides come close to what the echo guard takes
// for the English heard back. A streamer's own voice never shares the
// translation's waveform.
function chineseSpeech(sentence) {
  const wav = run(['espeak-ng', '-v', 'zh', sentence, '--stdout']);
  const speech = run(['sox', '-', '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed', '-t', 'raw', '-', 'speed', '0.82'], {
    input: wav,
  });
  const silence = (seconds) => Buffer.alloc(Math.round(seconds * 16000) * 2);
  return Buffer.concat([silence(0.3), speech, silence(1.2)]);
}

// ---------------------------------------------------------------------------
// Chromium whose pages keep a count of the OBS feed frames in `window.__feed`
// (a copy of the feed is read beside the page's own) and record CSP
// violations in `window.__cspViolations`. With `autoplay` false sound waits
// for a click, as in a browser source that holds it back.

// With `audible`, the pages' sound reaches the system's audio (playwright
// mutes it by default).
async function launchBrowser(profile, { autoplay = true, audible = false } = {}) {
  const chromium = require('playwright-core').chromium;
  const policy = autoplay ? 'no-user-gesture-required' : 'document-user-activation-required';
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    // With `audible`, the pages' sound reaches the sound server (Playwright mutes it otherwise).
    ...(audible ? { ignoreDefaultArgs: ['--mute-audio'] } : {}),
    headless: true,
    viewport: { width: 1280, height: 800 },
    timeout: limit(30000),
    args: chromiumArgs([`--autoplay-policy=${policy}`]),
    ...(audible ? { ignoreDefaultArgs: ['--mute-audio'] } : {}),
  });
  context.setDefaultTimeout(limit(10000));
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
    const feed = { connections: 0, audioBytes: 0, halts: 0, keepAlives: 0 };
    window.__feed = feed;
    const pageFetch = window.fetch.bind(window);
    // window.__dropFeedOnAudio() breaks the open feed connection, as a network
    // blip would, as soon as the next audio frame comes in: in the middle of
    // an answer, so that the service notices at its next write.
    // window.__dropFeedBetweenAnswers(quietMs) breaks it once an answer's
    // audio has come in whole (no frame for quietMs after one): the service
    // notices at its next write, and no chunk of that answer is left to
    // meet the moment when no listener is connected, however slowly the
    // service hands the answer on.
    let dropFeed = () => false;
    let dropOnAudio = false;
    let dropAfterQuietMs = 0;
    let quietTimer = null;
    const drop = () => {
      feed.droppedAt = performance.now();
      feed.drops = (feed.drops || 0) + (dropFeed() ? 1 : 0);
    };
    window.__dropFeedOnAudio = () => {
      dropOnAudio = true;
    };
    window.__dropFeedBetweenAnswers = (quietMs) => {
      dropAfterQuietMs = quietMs;
    };
    window.fetch = async (input, init) => {
      const url = typeof input === 'string' ? input : input.url;
      if (!/\/api\/pcm$/.test(new URL(url, location.href).pathname)) return pageFetch(input, init);
      const breaker = new AbortController();
      if (init && init.signal) init.signal.addEventListener('abort', () => breaker.abort());
      const response = await pageFetch(input, { ...init, signal: breaker.signal });
      if (!response.ok || !response.body) return response;
      dropFeed = () => {
        breaker.abort();
        return true;
      };
      feed.connections += 1;
      feed.connectedAt = performance.now();
      const [copy, forPage] = response.body.tee();
      (async () => {
        const reader = copy.getReader();
        let inbox = new Uint8Array(0);
        for (;;) {
          let chunk;
          try {
            chunk = await reader.read();
          } catch (_) {
            return;
          }
          if (chunk.done) return;
          const joined = new Uint8Array(inbox.length + chunk.value.length);
          joined.set(inbox, 0);
          joined.set(chunk.value, inbox.length);
          inbox = joined;
          let offset = 0;
          while (inbox.length - offset >= 4) {
            const length = new DataView(inbox.buffer, offset, 4).getUint32(0, false);
            if (length === 0) feed.keepAlives += 1;
            else if (length === 0xffffffff) feed.halts += 1;
            else if (inbox.length - offset - 4 >= length) {
              feed.audioBytes += length;
              if (dropOnAudio) {
                dropOnAudio = false;
                drop();
              }
              if (dropAfterQuietMs > 0) {
                clearTimeout(quietTimer);
                const quietMs = dropAfterQuietMs;
                quietTimer = setTimeout(() => {
                  dropAfterQuietMs = 0;
                  drop();
                }, quietMs);
              }
            }
            else break;
            offset += 4 + (length === 0 || length === 0xffffffff ? 0 : length);
          }
          inbox = inbox.slice(offset);
        }
      })();
      return new Response(forPage, { status: response.status, statusText: response.statusText, headers: response.headers });
    };
  });
  return context;
}

module.exports = {
  daemonAnswers,
  SINKS,
  MICROPHONE,
  MICROPHONE_LABEL,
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
};
