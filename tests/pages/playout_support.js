// What the playout tests share: a scripted test feed (a tone broken by
// pauses, like speech), the analysis of the samples that reached the
// output, and a harness that runs the OBS page's own playout engine (the
// AudioWorklet half of obs.js, unchanged) on a simulated audio clock, so
// that long scenarios take seconds.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const OBS_JS = path.resolve(__dirname, '..', '..', 'src', 'quilmar', 'obs.js');
const SOURCE_RATE = 24000;
const TONE_HZ = 250; // 96 source samples a cycle: tones start and end at a zero crossing
const AMPLITUDE = 0.5;
const TONE_SAMPLES = 28800; // 1.2 s
const PAUSE_SAMPLES = 9600; // 0.4 s
const CYCLE_SAMPLES = TONE_SAMPLES + PAUSE_SAMPLES;
const LOUD = 0.1;

// `count` samples of the feed from sample `from` on: 1.2 s of tone, 0.4 s of
// silence, over and over (s16 values).
function speechLike(from, count) {
  const samples = new Int16Array(count);
  for (let i = 0; i < count; i += 1) {
    const at = (from + i) % CYCLE_SAMPLES;
    if (at < TONE_SAMPLES) {
      samples[i] = Math.round(Math.sin((2 * Math.PI * TONE_HZ * at) / SOURCE_RATE) * AMPLITUDE * 32767);
    }
  }
  return samples;
}

// `count` samples of an unbroken tone (of `hz`) from sample `from` on.
function tone(from, count, hz = TONE_HZ) {
  const samples = new Int16Array(count);
  for (let i = 0; i < count; i += 1) {
    samples[i] = Math.round(Math.sin((2 * Math.PI * hz * (from + i)) / SOURCE_RATE) * AMPLITUDE * 32767);
  }
  return samples;
}

function toBytes(samples) {
  return Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
}

// The biggest jump between neighbouring output samples, and where it was.
function maxStep(out) {
  let step = 0;
  let at = -1;
  for (let i = 1; i < out.length; i += 1) {
    const d = Math.abs(out[i] - out[i - 1]);
    if (d > step) {
      step = d;
      at = i;
    }
  }
  return { step, at };
}

// Stretches of sound (samples above LOUD, with gaps under 20 ms bridged) as
// [start, end) in output samples.
function soundStretches(out, rate) {
  const bridge = Math.round(0.02 * rate);
  const stretches = [];
  let start = -1;
  let last = -1;
  for (let i = 0; i < out.length; i += 1) {
    if (Math.abs(out[i]) <= LOUD) continue;
    if (start < 0) start = i;
    else if (i - last > bridge) {
      stretches.push([start, last + 1]);
      start = i;
    }
    last = i;
  }
  if (start >= 0) stretches.push([start, last + 1]);
  return stretches;
}

// Loads the AudioWorklet half of obs.js into a scope of its own and returns
// one playout processor working at `rate`.
function loadProcessor(rate) {
  let Processor = null;
  class AudioWorkletProcessor {
    constructor() {
      this.port = {
        onmessage: null,
        last: null,
        postMessage(message) {
          this.last = message;
        },
      };
    }
  }
  const registerProcessor = (name, processor) => {
    Processor = processor;
  };
  // The file's own text as a function body, with the worklet scope's three
  // names as parameters (a vm context would slow every global lookup down).
  const load = new Function('sampleRate', 'AudioWorkletProcessor', 'registerProcessor', fs.readFileSync(OBS_JS, 'utf8'));
  load(rate, AudioWorkletProcessor, registerProcessor);
  if (!Processor) throw new Error('obs.js registered no processor');
  return new Processor();
}

// Drives one processor on a simulated audio clock: audio arrives at given
// times (in seconds of that clock) and is rendered quantum by quantum. Each
// rendered quantum also records the latency of the sample being played:
// how long ago it arrived.
class PlayoutHarness {
  constructor(rate = 48000) {
    this.rate = rate;
    this.processor = loadProcessor(rate);
    this.engine = this.processor.engine;
    this.quantum = new Float32Array(128);
    this.chunks = [];
    this.frames = 0;
    this.arrivals = []; // [absolute source index, arrival time]
    this.written = 0;
    this.latencies = []; // [time, seconds]
    this.firstPlayed = 0; // arrivals whose first sample has played (or was passed over)
    this.frameDelays = []; // [arrival time, seconds from arrival to its first sample played]
  }

  get now() {
    return this.frames / this.rate;
  }

  send(message) {
    this.processor.port.onmessage({ data: message });
    return this.processor.port.last;
  }

  push(samples) {
    this.arrivals.push([this.written, this.now]);
    this.written += samples.length;
    return this.send({ pcm: samples });
  }

  halt() {
    return this.send({ halt: true });
  }

  stats() {
    return this.send({});
  }

  arrivalOf(index) {
    let lo = 0;
    let hi = this.arrivals.length - 1;
    if (hi < 0 || index < this.arrivals[0][0]) return null;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.arrivals[mid][0] <= index) lo = mid;
      else hi = mid - 1;
    }
    return this.arrivals[lo][1];
  }

  // Renders until the clock reaches `time`.
  runUntil(time) {
    while (this.now < time) {
      const from = this.engine.pos;
      const started = this.now;
      this.processor.process([], [[this.quantum]], {});
      this.noteFirstSamples(from, started);
      this.chunks.push(Float32Array.from(this.quantum));
      this.frames += this.quantum.length;
      if (this.engine.state === 1 && this.engine.readable() > 0) {
        const arrived = this.arrivalOf(Math.floor(this.engine.pos));
        if (arrived !== null) this.latencies.push([this.now, this.now - arrived]);
      }
    }
  }

  // For each frame whose first sample the quantum just rendered played: when,
  // between the quantum's start position `from` (at time `started`) and its
  // end, the read position passed it.
  noteFirstSamples(from, started) {
    const to = this.engine.pos;
    const span = this.quantum.length / this.rate;
    const smooth = to - from < this.quantum.length * this.engine.baseStep * 4.5; // no jump
    while (this.firstPlayed < this.arrivals.length && this.arrivals[this.firstPlayed][0] <= to) {
      const [index, arrived] = this.arrivals[this.firstPlayed];
      if (smooth && to > from && index >= from) {
        this.frameDelays.push([arrived, started + ((index - from) / (to - from)) * span - arrived]);
      }
      this.firstPlayed += 1;
    }
  }

  // The median of the frame delays (arrival to first sample) of the frames
  // that arrived between two times.
  frameDelayBetween(from, to) {
    const values = this.frameDelays.filter(([t]) => t >= from && t < to).map(([, d]) => d);
    values.sort((a, b) => a - b);
    return values.length ? values[values.length >> 1] : NaN;
  }

  // Seconds after `since` from which every frame's delay stays within
  // `within` of `steady` (NaN if it never does).
  recoveryAfter(since, steady, within) {
    let recovered = NaN;
    for (const [arrived, delay] of this.frameDelays) {
      if (arrived < since) continue;
      if (delay > steady + within) recovered = NaN;
      else if (Number.isNaN(recovered)) recovered = arrived - since;
    }
    return recovered;
  }

  // Runs a feed: `events` are [time, samples] pairs in time order.
  play(events, until) {
    for (const [time, samples] of events) {
      this.runUntil(time);
      if (samples === 'halt') this.halt();
      else this.push(samples);
    }
    this.runUntil(until);
  }

  output() {
    const out = new Float32Array(this.chunks.length * 128);
    this.chunks.forEach((chunk, i) => out.set(chunk, i * 128));
    return out;
  }

  // The median latency of the samples played between two times.
  latencyBetween(from, to) {
    const values = this.latencies.filter(([t]) => t >= from && t < to).map(([, l]) => l);
    values.sort((a, b) => a - b);
    return values.length ? values[values.length >> 1] : NaN;
  }
}

// A feed of `seconds` of speechLike audio in frames of `frameSeconds`,
// frame i due at start + i * frameSeconds / pace and held back by late(i).
function pacedFeed({ start = 0, seconds, frameSeconds = 0.2, pace = 1, late = () => 0, from = 0, signal = speechLike }) {
  const frame = Math.round(frameSeconds * SOURCE_RATE);
  const events = [];
  let previous = 0;
  for (let i = 0; i * frame < seconds * SOURCE_RATE; i += 1) {
    const due = start + (i * frameSeconds) / pace + late(i);
    const time = Math.max(previous, due);
    previous = time;
    events.push([time, signal(from + i * frame, frame)]);
  }
  return events;
}

// The frequency of a tone in out[from, to), from its rising zero crossings
// (interpolated between samples).
function zeroCrossingHz(out, rate, from, to) {
  let first = -1;
  let last = -1;
  let count = 0;
  for (let i = Math.max(1, from); i < to; i += 1) {
    if (out[i - 1] < 0 && out[i] >= 0) {
      const at = i - 1 + out[i - 1] / (out[i - 1] - out[i]);
      if (first < 0) first = at;
      else count += 1;
      last = at;
    }
  }
  return count > 0 ? (count * rate) / (last - first) : NaN;
}

module.exports = {
  zeroCrossingHz,
  SOURCE_RATE,
  TONE_SAMPLES,
  PAUSE_SAMPLES,
  CYCLE_SAMPLES,
  AMPLITUDE,
  speechLike,
  tone,
  toBytes,
  maxStep,
  soundStretches,
  PlayoutHarness,
  pacedFeed,
};
