// OBS page of Orvessa翻译: pulls the English audio feed from the local
// service, plays it, and reports its player's state and problems back. OBS
// loads this page as a browser source.
//
// This one file holds both halves of the player. Evaluated in the page, it
// reads the feed and hands the samples to the playout engine; evaluated in
// the AudioWorkletGlobalScope (the page loads it a second time with
// audioWorklet.addModule), it registers that engine, which drains a ring
// buffer on the audio thread.
//
// Feed frames: a 4-byte big-endian length, then that many bytes of PCM
// (s16le, mono, 24 kHz); 0 is a keep-alive, 0xFFFFFFFF a halt (drop
// everything queued).
'use strict';

const PLAYOUT_PROCESSOR = 'orvessa-playout';

// ---------------------------------------------------------------------------
// Playout engine (audio thread)
//
// A ring of 24 kHz samples that the page fills and the audio thread drains,
// read through a windowed-sinc interpolator at a fractional position, so any
// output rate stays continuous across frames.
// - Delay: every sample has a due time, the earliest moment it could have
//   played: the feed's samples laid out back to back from the first frame
//   of the stretch. A frame behind that schedule is late by the difference;
//   a sender's pause (a frame after quiet audio, or more than a second late)
//   starts a new schedule instead. A frame a little ahead of it (a clock
//   running fast) moves it earlier; frames sent faster than real time move
//   it only by what a stall in the middle of sound held back, so an answer
//   sent whole plays at its own pace and a stall's backlog is caught up.
// - Lead: playing starts (and starts again after running dry) once the first
//   waiting sample has been held `target` seconds: BASE_TARGET plus the
//   largest lateness of recent frames and a quarter. After TARGET_HOLD
//   seconds without a frame as late as that, the lateness sinks back (time
//   constant TARGET_DECAY); a frame as late as the sunken value holds it there.
// - Catch-up: while the sample playing is more than `target` behind its due
//   time (after a stall, late frames, a sender's clock running fast), silences
//   beyond their first 80 ms are read four times as fast, and sound up to
//   MAX_RATE faster without a change of pitch: short stretches are left out
//   where the signal repeats itself (the offset of best correlation, as in
//   WSOLA), each join cross-faded over 10 ms.
// - Hard cap: more than 20 s queued drops the oldest audio down to 16 s,
//   cutting at a silence where one is near.
// - Fades: every jump of the read position (a halt, a drop), the start after
//   a wait and the edge of running dry are faded over 4 ms.
function definePlayoutEngine() {
  const SOURCE_RATE = 24000;
  const RING_BITS = 20; // 1 048 576 samples, 43.7 s
  const RING_SIZE = 1 << RING_BITS;
  const RING_MASK = RING_SIZE - 1;
  const HALF_TAPS = 24; // interpolator reach on each side, in source samples
  const PHASES = 1024; // kernel rows between two source samples (nearest row used)
  const CUTOFF = 0.92; // of the source's Nyquist frequency
  const BASE_TARGET = 0.065; // seconds of lead before the first sample plays
  const MAX_TARGET = 1.0;
  const LATE_SPARE = 1.25; // the lead covers the recent lateness and a quarter
  const GAP_MAX = 1.0; // later than this is a pause or a stall, not jitter
  const DRIFT_AHEAD = 0.02; // a frame at most this far ahead of its schedule moves it
  const STALL_LATER = 0.05; // seconds after a stall's backlog that a frame counts as coming after it
  const STALL_ON_TIME = 0.1; // how close to its old schedule the sender comes back after a stall
  const STALL_TEST = 3; // seconds after a pause within which it may still prove a stall
  const SLICE = 4800; // samples in one of the feed's full frames (0.2 s)
  const TARGET_HOLD = 10; // seconds without a late frame before the lead sinks
  const TARGET_DECAY = 20; // time constant of that sinking, seconds
  const CATCH_UP_ABOVE = 0.02; // seconds of delay beyond the lead before catching up
  const CATCH_UP_UNTIL = 0.005;
  const MAX_RATE = 1.15; // fastest reading of sound while catching up
  const RATE_BASE = 0.01; // rate above 1 once catching up at all
  const RATE_GAIN = 0.5; // and per second of delay beyond the lead
  const SILENCE_SPEED = 4;
  const SILENCE_KEEP = 0.08; // seconds of every silence kept as they are
  const QUIET = 1 / 256; // about -48 dBFS
  const QUIET_LOOKAHEAD = 240; // source samples that must be quiet ahead
  const SPLICE_OVERLAP = 240; // source samples cross-faded at a join (10 ms)
  const SKIP_MIN = 120; // shortest stretch left out (5 ms)
  const SKIP_RANGE = 320; // offsets searched beyond it: a period of a 75 Hz voice
  const SKIP_DEBT = SKIP_MIN + SKIP_RANGE / 2; // samples owed before a join
  const HARD_CAP = 20;
  const CAP_KEEP = 16;
  const CUT_SEARCH = 3; // seconds searched for a silence to cut at
  const FADE_SECONDS = 0.004;
  const STATS_SECONDS = 0.1;

  // Interpolation kernel: Blackman-windowed sinc, each row normalised to
  // unit gain.
  const WIDTH = 2 * HALF_TAPS;
  const KERNEL = new Float32Array((PHASES + 1) * WIDTH);
  for (let p = 0; p <= PHASES; p += 1) {
    const frac = p / PHASES;
    let sum = 0;
    for (let k = 0; k < WIDTH; k += 1) {
      const t = k - HALF_TAPS + 1 - frac; // distance from the read position
      const x = CUTOFF * t;
      const sinc = x === 0 ? 1 : Math.sin(Math.PI * x) / (Math.PI * x);
      const w = Math.abs(t) >= HALF_TAPS ? 0 : 0.42 + 0.5 * Math.cos((Math.PI * t) / HALF_TAPS) + 0.08 * Math.cos((2 * Math.PI * t) / HALF_TAPS);
      const value = sinc * w;
      KERNEL[p * WIDTH + k] = value;
      sum += value;
    }
    for (let k = 0; k < WIDTH; k += 1) KERNEL[p * WIDTH + k] /= sum;
  }

  // The cross-fade of a join: the weight of the stretch faded in.
  const FADE_IN = new Float32Array(SPLICE_OVERLAP + 1);
  for (let i = 0; i <= SPLICE_OVERLAP; i += 1) FADE_IN[i] = 0.5 - 0.5 * Math.cos((Math.PI * i) / SPLICE_OVERLAP);

  const WAITING = 0; // nothing played yet, or ran dry: waiting for the lead
  const PLAYING = 1;

  class Playout {
    constructor(rate) {
      this.rate = rate;
      this.baseStep = SOURCE_RATE / rate;
      this.fadeStep = 1 / Math.max(1, Math.round(FADE_SECONDS * rate));
      this.ring = new Float32Array(RING_SIZE);
      this.written = 0; // source samples ever written (absolute index)
      this.pos = 0; // read position, absolute and fractional
      this.frames = 0; // output frames rendered: the audio clock
      this.state = WAITING;
      this.waitingSince = -1; // audio clock when the first awaited sample came
      this.dryAt = -1; // audio clock when the queue ran dry while playing
      this.dryInSound = false; // whether it ran dry in sound (not at an answer's quiet end)
      this.gain = 0; // fade of starts and jumps
      this.tailGain = 0; // fade at the edge of running dry
      this.jumpTo = -1; // read position after the current fade-out
      this.jumpIsHalt = false; // after that jump, wait for a new lead
      this.dueZero = NaN; // audio clock (seconds) when sample 0 would be due; NaN: no schedule
      this.heldBack = 0; // seconds of sound a stall of the sender held back, not yet caught up in the schedule
      this.pausedZero = NaN; // the schedule before the sender's last pause, while that may prove a stall
      this.pausedAt = 0; // audio clock (seconds) of the frame after that pause
      this.latePeak = 0; // the largest recent lateness, sinking back after TARGET_HOLD
      this.target = BASE_TARGET;
      this.lastLate = -Infinity; // audio clock of the last late frame
      this.delay = 0; // how far the sample playing is behind its due time, seconds
      this.rateNow = 1; // reading rate of sound, 1 unless catching up
      this.catchingUp = false;
      this.debt = 0; // source samples owed to the catch-up, left out at the next join
      this.spliceBy = 0; // while joining: the offset of the stretch faded in
      this.spliceAt = 0; // and how far the cross-fade has come, in source samples
      this.quietRun = 0; // quiet source samples played in a row
      this.gaps = 0; // times the queue ran dry in the middle of speech and refilled within GAP_MAX
      this.speechGaps = 0; // times the queue ran dry in the middle of speech, however long the wait
      this.dryOuts = 0; // times the queue ran dry at all
      this.drops = 0; // times audio was dropped at the hard cap
      this.joins = 0; // stretches left out while catching up
      this.lastStats = -Infinity;
    }

    seconds(frames) {
      return frames / this.rate;
    }

    // Where reading goes on: past a pending jump, the jump's target.
    head() {
      return this.jumpTo >= 0 ? this.jumpTo : this.pos;
    }

    queuedSeconds() {
      return Math.max(0, this.written - this.head()) / SOURCE_RATE;
    }

    // `age`: seconds the samples have waited on the page already (while the
    // page woke its sleeping audio context).
    push(samples, age = 0) {
      const arrived = Math.max(0, this.frames - Math.round(age * this.rate));
      if (this.state === WAITING && this.waitingSince < 0) {
        this.waitingSince = arrived;
        if (this.dryAt >= 0) {
          if (this.seconds(arrived - this.dryAt) < GAP_MAX && this.dryInSound) this.gaps += 1;
          this.dryAt = -1;
        }
      }
      const count = samples.length;
      this.schedule(this.seconds(arrived), count);
      let at = this.written & RING_MASK;
      for (let i = 0; i < count; i += 1) {
        this.ring[at] = samples[i] / 32768;
        at = (at + 1) & RING_MASK;
      }
      this.written += count;
      if (this.queuedSeconds() > HARD_CAP) this.dropOldest();
    }

    // The due time of the frame of `count` samples that starts at `written`,
    // arriving `now`.
    schedule(now, count) {
      if (this.stallTest(now)) {
        // Back on the schedule it had before its pause: the sender stalled in
        // a silence, and what came since was held back. That schedule holds
        // again, and the page catches up on it.
        this.dueZero = this.pausedZero;
        this.pausedZero = NaN;
      }
      const due = this.dueZero + this.written / SOURCE_RATE;
      const late = now - due;
      if (Number.isNaN(due) || late > GAP_MAX || (late > 0 && this.quietTail())) {
        // A new stretch, or the sender paused: a new schedule from here.
        // When sound broke off (the sender stalled in the middle of it), what
        // comes ahead of the new schedule was held back by the stall, and up
        // to the stall's length it moves the schedule earlier. After a pause,
        // or from nothing, the stretch keeps its own pace however fast it
        // arrives (a sender may send a whole answer at once; none of it is
        // late), unless the sender turns out to be back on the schedule it
        // had before the pause (`stallTest`).
        const inSound = !Number.isNaN(due) && !this.quietTail();
        this.heldBack = inSound ? late : 0;
        this.pausedZero = !Number.isNaN(due) && !inSound ? this.dueZero : NaN;
        this.pausedAt = now;
        this.dueZero = now - this.written / SOURCE_RATE;
      } else if (late < 0) {
        this.moveEarlier(-late); // ahead of the schedule
      } else if (late > 0 && late >= this.lateness()) {
        this.latePeak = late;
        this.lastLate = this.frames;
        this.updateTarget();
      }
      // A frame longer than the feed's slices counts as slices arriving at
      // once: its last slice is due now at the latest, as far as the
      // schedule may move.
      const ahead = this.dueZero + (this.written + count - SLICE) / SOURCE_RATE - now;
      if (ahead > 0) this.moveEarlier(ahead);
    }

    // After a pause of the sender: whether this frame, arriving `now`, shows
    // it was a stall in a silence rather than a pause. A stall's backlog
    // arrives at once and the sender goes on where its old schedule says: a
    // frame arriving later than the backlog, on that schedule. A frame ahead
    // of it (an answer sent faster than real time), one off it after the
    // backlog, or STALL_TEST seconds, settle it as a pause.
    stallTest(now) {
      if (Number.isNaN(this.pausedZero)) return false;
      const late = now - (this.pausedZero + this.written / SOURCE_RATE);
      const later = now - this.pausedAt > STALL_LATER;
      if (late < -DRIFT_AHEAD || now - this.pausedAt > STALL_TEST || (later && late > STALL_ON_TIME)) {
        this.pausedZero = NaN;
        return false;
      }
      return later;
    }

    // A frame `by` seconds ahead of the schedule. A little ahead (a sender's
    // timers, a clock running fast) moves the schedule earlier by as much.
    // Further ahead, the sender sent faster than real time: that moves it
    // only as far as a stall held sound back.
    moveEarlier(by) {
      const step = by <= DRIFT_AHEAD ? by : Math.min(by, this.heldBack);
      if (by > DRIFT_AHEAD) this.heldBack -= step;
      this.dueZero -= step;
    }

    // Whether what was written last (10 ms) is quiet: a frame late after it
    // follows a pause of the sender, not a frame held up in the middle of sound.
    quietTail() {
      return this.maxAbs(Math.max(0, this.written - QUIET_LOOKAHEAD), this.written) < QUIET;
    }

    // The largest lateness of recent frames: held TARGET_HOLD seconds of the
    // audio clock, then sinking.
    lateness() {
      const since = this.seconds(this.frames - this.lastLate) - TARGET_HOLD;
      return since > 0 ? this.latePeak * Math.exp(-since / TARGET_DECAY) : this.latePeak;
    }

    updateTarget() {
      this.target = Math.min(MAX_TARGET, BASE_TARGET + LATE_SPARE * this.lateness());
    }

    // Source samples the interpolator can read from the current position.
    readable() {
      return this.written - HALF_TAPS - this.pos;
    }

    // Everything queued goes; what arrives afterwards starts afresh.
    halt() {
      this.dryAt = -1;
      this.dueZero = NaN;
      this.pausedZero = NaN;
      this.stopCatchingUp();
      if (this.state === PLAYING && this.gain > 0) {
        this.jumpTo = this.written;
        this.jumpIsHalt = true;
      } else {
        this.pos = this.written;
        this.jumpTo = -1;
        this.spliceBy = 0;
        this.enterWaiting();
      }
    }

    stopCatchingUp() {
      this.catchingUp = false;
      this.rateNow = 1;
      this.debt = 0;
    }

    enterWaiting() {
      this.state = WAITING;
      this.waitingSince = this.readable() > 0 ? this.frames : -1;
      this.gain = 0;
      this.tailGain = 0;
      this.stopCatchingUp();
    }

    // Over the hard cap: the oldest audio goes, cut at a silence if one lies
    // within reach, so that CAP_KEEP seconds stay queued.
    dropOldest() {
      const from = this.head();
      let cut = this.written - CAP_KEEP * SOURCE_RATE;
      const searchEnd = Math.min(this.written - HALF_TAPS, cut + CUT_SEARCH * SOURCE_RATE);
      let run = 0;
      for (let i = Math.ceil(cut); i < searchEnd; i += 1) {
        run = Math.abs(this.ring[i & RING_MASK]) < QUIET ? run + 1 : 0;
        if (run >= QUIET_LOOKAHEAD) {
          cut = i - (QUIET_LOOKAHEAD >> 1);
          break;
        }
      }
      if (cut <= from) return;
      this.drops += 1;
      if (this.state === PLAYING && this.gain > 0) {
        this.jumpTo = Math.floor(cut);
      } else {
        this.pos = Math.floor(cut);
        this.jumpTo = -1;
        this.spliceBy = 0;
      }
    }

    maxAbs(from, to) {
      let peak = 0;
      for (let i = Math.floor(from); i < to; i += 1) {
        const v = Math.abs(this.ring[i & RING_MASK]);
        if (v > peak) peak = v;
      }
      return peak;
    }

    // Decides this quantum's reading step.
    plan(quantum) {
      const now = this.seconds(this.frames);
      this.updateTarget();
      this.delay = Number.isNaN(this.dueZero) ? 0 : now - (this.dueZero + this.pos / SOURCE_RATE);
      const excess = this.delay - this.target;
      if (excess > CATCH_UP_ABOVE) this.catchingUp = true;
      else if (excess < CATCH_UP_UNTIL) this.catchingUp = false;
      if (!this.catchingUp || this.jumpTo >= 0) {
        this.rateNow = 1;
        this.debt = 0;
        return this.baseStep;
      }
      this.rateNow = Math.min(MAX_RATE, 1 + RATE_BASE + RATE_GAIN * excess);
      // In a silence that has lasted SILENCE_KEEP already: read it faster.
      const ahead = quantum * this.baseStep * SILENCE_SPEED + QUIET_LOOKAHEAD;
      const end = this.pos + ahead;
      if (
        this.spliceBy === 0 &&
        this.quietRun >= SILENCE_KEEP * SOURCE_RATE &&
        end <= this.written - HALF_TAPS &&
        this.maxAbs(this.pos, end) < QUIET
      ) {
        return this.baseStep * SILENCE_SPEED;
      }
      // In sound: owe what reading at rateNow would have saved, and leave it
      // out once enough is owed, at a join.
      this.debt += quantum * this.baseStep * (this.rateNow - 1);
      if (this.spliceBy === 0 && this.debt >= SKIP_DEBT) this.startSplice();
      return this.baseStep;
    }

    // Picks the stretch to leave out: of the offsets SKIP_MIN to
    // SKIP_MIN + SKIP_RANGE ahead, the one whose next SPLICE_OVERLAP samples
    // best match those at the read position (normalised cross-correlation),
    // so a voice's or a tone's period lines up across the join.
    startSplice() {
      const base = Math.floor(this.pos);
      const reach = SKIP_MIN + SKIP_RANGE + SPLICE_OVERLAP + HALF_TAPS + 2;
      if (base + reach > this.written) return; // too little queued to join inside
      const ring = this.ring;
      let energy = 0;
      for (let k = 0; k < SPLICE_OVERLAP; k += 1) {
        const v = ring[(base + SKIP_MIN + k) & RING_MASK];
        energy += v * v;
      }
      let best = SKIP_MIN;
      let bestScore = -Infinity;
      for (let offset = SKIP_MIN; offset <= SKIP_MIN + SKIP_RANGE; offset += 1) {
        let dot = 0;
        for (let k = 0; k < SPLICE_OVERLAP; k += 1) dot += ring[(base + k) & RING_MASK] * ring[(base + offset + k) & RING_MASK];
        const score = dot / Math.sqrt(energy + 1e-9);
        if (score > bestScore) {
          bestScore = score;
          best = offset;
        }
        const leaving = ring[(base + offset) & RING_MASK];
        const coming = ring[(base + offset + SPLICE_OVERLAP) & RING_MASK];
        energy += coming * coming - leaving * leaving;
      }
      this.spliceBy = best;
      this.spliceAt = 0;
      this.debt -= best;
      this.joins += 1;
    }

    interpolate(position) {
      const index = Math.floor(position);
      const row = Math.round((position - index) * PHASES) * WIDTH;
      const first = index - HALF_TAPS + 1;
      const ring = this.ring;
      let sum = 0;
      if (((first + WIDTH - 1) & RING_MASK) >= (first & RING_MASK)) {
        const base = first & RING_MASK;
        for (let k = 0; k < WIDTH; k += 1) sum += ring[base + k] * KERNEL[row + k];
      } else {
        for (let k = 0; k < WIDTH; k += 1) sum += ring[(first + k) & RING_MASK] * KERNEL[row + k];
      }
      return sum;
    }

    // Fills `out` (one render quantum) with the next output samples.
    render(out) {
      const n = out.length;
      if (this.state === WAITING) {
        // The first waiting sample is held `target` seconds (less when far
        // more than a frame's worth is queued already).
        const start = this.waitingSince >= 0 && this.readable() > 0;
        if (start) this.updateTarget();
        const held = start ? this.seconds(this.frames - this.waitingSince) : 0;
        if (!start || (held < this.target && this.queuedSeconds() < this.target + 0.25)) {
          out.fill(0);
          this.frames += n;
          return;
        }
        this.state = PLAYING;
        this.gain = 0;
        this.tailGain = 0;
      }

      const step = this.plan(n);
      const fade = this.fadeStep;
      for (let i = 0; i < n; i += 1) {
        const limit = this.written - HALF_TAPS; // furthest readable position
        if (this.pos >= limit) {
          if (this.jumpTo >= 0) {
            // Ran out during a fade-out: the tail fade has brought it to 0.
            out[i] = 0;
            this.finishJump();
            if (this.state === WAITING) {
              out.fill(0, i);
              break;
            }
            continue;
          }
          // Ran dry.
          this.dryOuts += 1;
          this.dryAt = this.frames + i;
          this.dryInSound = this.quietRun < QUIET_LOOKAHEAD;
          if (this.dryInSound) this.speechGaps += 1;
          this.enterWaiting();
          out.fill(0, i);
          break;
        }
        const room = ((limit - this.pos) / step) * fade; // output frames left, in fade lengths
        let tail = this.tailGain + fade;
        if (tail > room) tail = room;
        if (tail > 1) tail = 1;
        this.tailGain = tail;
        if (this.jumpTo >= 0) {
          this.gain -= fade;
          if (this.gain <= 0) {
            this.gain = 0;
            out[i] = 0;
            this.finishJump();
            if (this.state === WAITING) {
              out.fill(0, i + 1);
              break;
            }
            continue;
          }
        } else if (this.gain < 1) {
          this.gain = Math.min(1, this.gain + fade);
        }
        let sample = this.interpolate(this.pos);
        if (this.spliceBy > 0) {
          // A join: the stretch ahead fades in over the one left out.
          const at = this.spliceAt;
          const whole = Math.floor(at);
          const w = whole >= SPLICE_OVERLAP ? 1 : FADE_IN[whole] + (FADE_IN[whole + 1] - FADE_IN[whole]) * (at - whole);
          sample += (this.interpolate(this.pos + this.spliceBy) - sample) * w;
          this.spliceAt = at + step;
        }
        out[i] = sample * this.gain * tail;
        const next = this.pos + step;
        if (Math.abs(this.ring[Math.floor(this.pos) & RING_MASK]) < QUIET) this.quietRun += next - this.pos;
        else this.quietRun = 0;
        this.pos = next;
        if (this.spliceBy > 0 && this.spliceAt >= SPLICE_OVERLAP) {
          this.pos += this.spliceBy;
          this.spliceBy = 0;
        }
      }
      this.frames += n;
    }

    finishJump() {
      this.pos = this.jumpTo;
      this.jumpTo = -1;
      this.spliceBy = 0;
      this.quietRun = 0;
      this.gain = 0;
      if (this.jumpIsHalt || this.readable() <= 0) {
        this.jumpIsHalt = false;
        this.dryAt = -1;
        this.enterWaiting();
      }
    }

    stats(force) {
      if (!force && this.seconds(this.frames - this.lastStats) < STATS_SECONDS) return null;
      this.lastStats = this.frames;
      return {
        queued: this.queuedSeconds(),
        target: this.target,
        delay: this.delay,
        rate: this.rateNow,
        playing: this.state === PLAYING,
        catchingUp: this.catchingUp,
        gaps: this.gaps,
        speechGaps: this.speechGaps,
        dryOuts: this.dryOuts,
        drops: this.drops,
        joins: this.joins,
      };
    }
  }

  class PlayoutProcessor extends AudioWorkletProcessor {
    constructor() {
      super();
      this.engine = new Playout(sampleRate);
      this.port.onmessage = (event) => {
        const message = event.data || {};
        if (message.halt) this.engine.halt();
        if (message.pcm) this.engine.push(message.pcm, message.age || 0);
        this.port.postMessage(this.engine.stats(true));
      };
    }

    process(inputs, outputs) {
      const output = outputs[0];
      if (!output || output.length === 0) return true;
      const dryOuts = this.engine.dryOuts;
      this.engine.render(output[0]);
      for (let c = 1; c < output.length; c += 1) output[c].set(output[0]);
      const stats = this.engine.stats(this.engine.dryOuts !== dryOuts);
      if (stats) this.port.postMessage(stats);
      return true;
    }
  }

  registerProcessor(PLAYOUT_PROCESSOR, PlayoutProcessor);
}

// ---------------------------------------------------------------------------
// The page: feed, reports, and the prompt when sound is blocked

function startObsPage() {
  const TOKEN = location.hash.replace(/^#/, '');

  const HALT = 0xffffffff;
  const MAX_FRAME = 1 << 22; // a longer frame means the stream is garbled
  const MAX_MESSAGE_SAMPLES = 24000; // handed to the engine in pieces of at most 1 s
  const MAX_METRIC_SECONDS = 30.1;
  const METRIC_INTERVAL_MS = 1000;
  const DRY_HOLD_MS = 700; // a report of running dry stands this long
  const RETRY_DELAYS_MS = [0, 250, 500, 1000, 2000, 5000]; // by failures in a row
  const STEADY_MS = 2000; // a connection open this long resets the back-off
  const STALL_MS = 12000; // the service sends a keep-alive every 4 s
  const PLAYER_STATES = ['running', 'suspended', 'closed'];
  const GAP_WINDOW_MS = 60000; // gaps inside speech are counted over the last minute
  const MAX_REBUILDS = 3; // player rebuilds within REBUILD_WINDOW_MS before giving up
  const REBUILD_WINDOW_MS = 60000;
  const SLEEP_AFTER_MS = 10000; // nothing queued for this long: the audio context sleeps
  const WAKE_LIMIT_MS = 800; // a context not running again by then waits for a click

  const panel = document.getElementById('panel');
  const statusLine = document.getElementById('status');
  const dot = document.getElementById('dot');
  const enableButton = document.getElementById('enable-sound');

  let ctx = null;
  let node = null; // the playout engine, once its module is loaded
  let engineFailed = false;
  const early = []; // samples that came before the engine was ready
  let earlySamples = 0;
  let engineStats = { queued: 0, dryOuts: 0, drops: 0, speechGaps: 0, catchingUp: false, playing: false };
  let connected = false;
  let connectionNote = '正在连接本机翻译服务……';
  let blockedReported = false;
  let backlogReported = false;
  let dropsSeen = 0;
  let holdMetricUntil = 0;
  let lastMetricAt = 0;
  let heldBack = false; // sound was blocked while audio came
  const gapTimes = []; // when the player ran dry inside speech
  const rebuildTimes = [];
  let lastQueuedAt = Date.now(); // when audio (or a halt) last came
  let sleepState = 'awake'; // 'asleep': the page suspended its context; 'waking': resuming it
  const waking = []; // [samples, performance.now() when they came] while waking
  let wakingSamples = 0;

  // ---------------------------------------------------------------------------
  // Reports to the local service (failures are ignored: the next metric retries)

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'X-Local-Token': TOKEN, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      cache: 'no-store',
    }).catch(() => null);
  }

  function reportIssue(kind) {
    return post('/api/obs-error', { kind });
  }

  function blocked() {
    return ctx !== null && ctx.state === 'suspended' && sleepState === 'awake';
  }

  function playerState() {
    if (!connected) return 'disconnected';
    if (!ctx || engineFailed) return 'closed';
    if (sleepState !== 'awake') return 'running'; // its own sleep: ready to play at once
    return PLAYER_STATES.includes(ctx.state) ? ctx.state : 'suspended';
  }

  function queuedSeconds() {
    return engineStats.queued + (earlySamples + wakingSamples) / 24000;
  }

  function sendMetric() {
    const queued = Math.min(Math.max(queuedSeconds(), 0), MAX_METRIC_SECONDS);
    lastMetricAt = Date.now();
    post('/api/obs-metrics', { state: playerState(), queued_seconds: Math.round(queued * 1000) / 1000 });
    sendPlayout();
  }

  // The player's own account beside the metric: how often speech ran dry in
  // the last minute, and whether it is catching up on a backlog right now.
  function sendPlayout() {
    const now = Date.now();
    while (gapTimes.length > 0 && now - gapTimes[0] > GAP_WINDOW_MS) gapTimes.shift();
    const catchingUp = playerState() === 'running' && engineStats.playing === true && engineStats.catchingUp === true;
    post('/api/obs-playout', { gaps_last_minute: gapTimes.length, catching_up: catchingUp });
  }

  function reportMetric() {
    if (Date.now() >= holdMetricUntil) sendMetric();
    maybeSleep();
    render();
  }

  // ---------------------------------------------------------------------------
  // What the page shows: nothing while all is well (it lies on the stream's
  // canvas), a short prompt when sound is blocked or the page can't work.

  function render() {
    let text;
    let tone;
    let show = false;
    if (!TOKEN) {
      text = '缺少访问令牌：请从控制台复制完整的 OBS 地址。';
      tone = 'bad';
      show = true;
    } else if (!ctx || engineFailed) {
      text = '此浏览器无法播放音频。';
      tone = 'bad';
      show = true;
    } else if (ctx.state !== 'running' && sleepState === 'awake') {
      text = '声音未启用：请点击 “点击启用声音”。';
      tone = 'warn';
      show = true;
    } else if (!connected) {
      text = connectionNote;
      tone = 'warn';
      show = connectionNote.startsWith('访问令牌无效');
    } else {
      const queued = queuedSeconds();
      text = queued >= 0.05 ? `Orvessa翻译译音已连接 · 待播 ${queued.toFixed(1)} 秒` : 'Orvessa翻译译音已连接';
      tone = 'ok';
    }
    if (statusLine.textContent !== text) statusLine.textContent = text;
    dot.className = `dot dot-${tone}`;
    panel.hidden = !show;
  }

  // ---------------------------------------------------------------------------
  // Playback

  function createContext() {
    const Context = window.AudioContext || window.webkitAudioContext;
    if (!Context) return null;
    try {
      return new Context({ latencyHint: 'interactive' });
    } catch (_) {
      return null;
    }
  }

  function makeNode() {
    const made = new AudioWorkletNode(ctx, PLAYOUT_PROCESSOR, {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [1],
    });
    made.port.onmessage = (event) => {
      if (made === node) onEngineStats(event.data);
    };
    made.addEventListener('processorerror', () => {
      if (made === node) processorFailed();
    });
    made.connect(ctx.destination);
    return made;
  }

  async function loadEngine() {
    try {
      if (!ctx.audioWorklet) throw new Error('no AudioWorklet');
      await ctx.audioWorklet.addModule('/obs.js');
      node = makeNode();
    } catch (_) {
      engineFailed = true;
      render();
      return;
    }
    for (const samples of early) node.port.postMessage({ pcm: samples }, [samples.buffer]);
    early.length = 0;
    earlySamples = 0;
  }

  // The player's processor threw on the audio thread: it plays nothing from
  // now on. Reported at once as a closed player, then a new one takes its
  // place (what the old one held is lost); after MAX_REBUILDS in a minute the
  // page gives up and says so.
  function processorFailed() {
    const failed = node;
    node = null;
    try {
      failed.disconnect();
    } catch (_) {
      // already disconnected
    }
    const now = Date.now();
    rebuildTimes.push(now);
    while (rebuildTimes.length > 0 && now - rebuildTimes[0] > REBUILD_WINDOW_MS) rebuildTimes.shift();
    engineFailed = true;
    engineStats = { ...engineStats, queued: 0, playing: false, catchingUp: false, dryOuts: 0, drops: 0, speechGaps: 0 };
    dropsSeen = 0;
    holdMetricUntil = 0;
    sendMetric();
    holdMetricUntil = Date.now() + DRY_HOLD_MS;
    render();
    if (rebuildTimes.length > MAX_REBUILDS) return;
    try {
      node = makeNode();
      engineFailed = false;
    } catch (_) {
      node = null;
    }
    render();
  }

  function onEngineStats(stats) {
    if (!stats) return;
    const dried = stats.dryOuts !== engineStats.dryOuts;
    if (typeof stats.speechGaps === 'number' && stats.speechGaps > (engineStats.speechGaps || 0)) {
      for (let i = engineStats.speechGaps || 0; i < stats.speechGaps; i += 1) gapTimes.push(Date.now());
    }
    engineStats = stats;
    if (dried) {
      // Reported at once, and held a moment, so the control page sees it.
      holdMetricUntil = 0;
      sendMetric();
      holdMetricUntil = Date.now() + DRY_HOLD_MS;
    } else if (Date.now() - lastMetricAt >= METRIC_INTERVAL_MS) {
      // The audio thread reports ten times a second and is never throttled;
      // the page's timer is, once OBS hides the source.
      reportMetric();
    }
    if (stats.drops !== dropsSeen) {
      dropsSeen = stats.drops;
      // A context waiting for a click has its own report ("blocked").
      if (!backlogReported && ctx.state === 'running') {
        backlogReported = true;
        reportIssue('backlog');
      }
    }
  }

  // A context that stays suspended means the browser waits for a click.
  function checkBlocked() {
    if (!ctx || sleepState !== 'awake') return;
    if (ctx.state === 'running') {
      if (heldBack) dropHeldBack();
      enableButton.hidden = true;
      blockedReported = false;
    } else if (ctx.state === 'suspended') {
      heldBack = true;
      enableButton.hidden = false;
      if (!blockedReported) {
        blockedReported = true;
        reportIssue('blocked');
      }
    }
    render();
  }

  function resume() {
    if (ctx && ctx.state === 'suspended' && sleepState === 'awake') ctx.resume().then(checkBlocked, checkBlocked);
  }

  function play(samples) {
    if (!ctx || engineFailed) return;
    lastQueuedAt = Date.now();
    if (sleepState !== 'awake') {
      waking.push([samples, performance.now()]);
      wakingSamples += samples.length;
      wake();
    } else if (node) {
      node.port.postMessage({ pcm: samples }, [samples.buffer]);
    } else {
      early.push(samples);
      earlySamples += samples.length;
    }
  }

  // Sound has just become possible after it was blocked: what came in the
  // meantime is old speech, dropped rather than played late.
  function dropHeldBack() {
    heldBack = false;
    early.length = 0;
    earlySamples = 0;
    dropWaking();
    if (node) node.port.postMessage({ halt: true });
    engineStats = { ...engineStats, queued: 0 };
    render();
  }

  // Halt frame: everything queued goes at once (the engine fades it out).
  function halt() {
    early.length = 0;
    earlySamples = 0;
    dropWaking();
    // A halt comes at every start: the answers are near, so wake up now.
    lastQueuedAt = Date.now();
    wake();
    if (node) node.port.postMessage({ halt: true });
    engineStats = { ...engineStats, queued: 0 };
    backlogReported = false;
    // A start clears the service's problem report; while sound is still
    // blocked the streamer must keep seeing it.
    if (blockedReported && blocked()) reportIssue('blocked');
    render();
  }

  // ---------------------------------------------------------------------------
  // Sleep: with nothing queued for SLEEP_AFTER_MS the page suspends its audio
  // context, so the audio thread and the browser's audio service stop
  // working for silence. The next frame (or halt) resumes it; the frames that
  // come meanwhile wait here and count their wait towards the player's lead,
  // so the first answer starts about as soon as when awake.

  function maybeSleep() {
    if (sleepState !== 'awake' || !ctx || !node || engineFailed || ctx.state !== 'running') return;
    if (Date.now() - lastQueuedAt < SLEEP_AFTER_MS || engineStats.playing || engineStats.queued > 0.01 || early.length > 0) return;
    sleepState = 'asleep';
    ctx.suspend().catch(() => {});
  }

  function wake() {
    if (sleepState !== 'asleep') return;
    sleepState = 'waking';
    const done = () => woke(ctx.state === 'running');
    ctx.resume().then(done, done);
    setTimeout(() => {
      if (sleepState === 'waking') woke(false);
    }, WAKE_LIMIT_MS);
  }

  // Running again: what came meanwhile goes to the player with its age. Not
  // running (the browser wants a click after all): it is held-back audio.
  function woke(running) {
    if (sleepState !== 'waking') return;
    sleepState = 'awake';
    if (running && node) {
      const now = performance.now();
      for (const [samples, at] of waking) node.port.postMessage({ pcm: samples, age: (now - at) / 1000 }, [samples.buffer]);
    }
    dropWaking();
    checkBlocked();
  }

  function dropWaking() {
    waking.length = 0;
    wakingSamples = 0;
  }

  // ---------------------------------------------------------------------------
  // Feed

  // Reads one connection's byte stream frame by frame. Payload bytes are
  // played as they come; a sample split between two reads (or two frames) is
  // joined, but never across connections: each starts on a sample boundary.
  class FrameReader {
    constructor() {
      this.head = new Uint8Array(4);
      this.headFill = 0;
      this.remaining = 0; // payload bytes still to come in the current frame
      this.carry = -1; // the first byte of a split sample
    }

    push(bytes) {
      let offset = 0;
      while (offset < bytes.length) {
        if (this.remaining > 0) {
          const take = Math.min(this.remaining, bytes.length - offset);
          this.payload(bytes.subarray(offset, offset + take));
          this.remaining -= take;
          offset += take;
          continue;
        }
        const take = Math.min(4 - this.headFill, bytes.length - offset);
        this.head.set(bytes.subarray(offset, offset + take), this.headFill);
        this.headFill += take;
        offset += take;
        if (this.headFill < 4) break;
        this.headFill = 0;
        const length = new DataView(this.head.buffer).getUint32(0, false);
        if (length === HALT) {
          this.carry = -1;
          halt();
        } else if (length > MAX_FRAME) {
          throw new Error('garbled feed');
        } else {
          this.remaining = length; // 0 is a keep-alive
          // The service's keep-alive comes every 4 s even while OBS throttles
          // a hidden page's timers, and the audio thread of a sleeping page
          // reports nothing: the metric stays fresh from here then.
          if (length === 0 && sleepState !== 'awake' && Date.now() - lastMetricAt >= METRIC_INTERVAL_MS) reportMetric();
        }
      }
    }

    payload(bytes) {
      let data = bytes;
      if (this.carry >= 0) {
        data = new Uint8Array(bytes.length + 1);
        data[0] = this.carry;
        data.set(bytes, 1);
        this.carry = -1;
      }
      const whole = data.length & ~1;
      if (whole < data.length) this.carry = data[whole];
      for (let offset = 0; offset < whole; offset += MAX_MESSAGE_SAMPLES * 2) {
        const end = Math.min(whole, offset + MAX_MESSAGE_SAMPLES * 2);
        const samples = new Int16Array((end - offset) / 2);
        const view = new DataView(data.buffer, data.byteOffset + offset, end - offset);
        for (let i = 0; i < samples.length; i += 1) samples[i] = view.getInt16(i * 2, true);
        play(samples);
      }
    }
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // One feed connection, until it ends or fails; tells whether it had been
  // open and for how long.
  async function listen() {
    const controller = new AbortController();
    let stallTimer = 0;
    const armStall = () => {
      clearTimeout(stallTimer);
      stallTimer = setTimeout(() => controller.abort(), STALL_MS);
    };
    let opened = 0;
    const result = () => ({ opened: opened > 0, lastedMs: opened > 0 ? Date.now() - opened : 0 });
    try {
      armStall();
      const response = await fetch('/api/pcm', {
        headers: { 'X-Local-Token': TOKEN },
        cache: 'no-store',
        signal: controller.signal,
      });
      if (!response.ok || !response.body) {
        connectionNote =
          response.status === 403 ? '访问令牌无效：请从控制台重新复制 OBS 地址。' : `本机服务拒绝连接（HTTP ${response.status}）。`;
        return result();
      }
      opened = Date.now();
      connected = true;
      reportMetric(); // the control page learns of the connection at once
      const reader = response.body.getReader();
      const frames = new FrameReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        armStall();
        frames.push(value);
      }
      return result();
    } catch (_) {
      return result();
    } finally {
      clearTimeout(stallTimer);
      controller.abort();
    }
  }

  // The first retry goes at once, so that the service never goes long without
  // a listener; retries after failures in a row (or after connections that
  // end as soon as they open) back off.
  async function feedLoop() {
    let failures = 0;
    for (;;) {
      connectionNote = '正在连接本机翻译服务……';
      render();
      const connection = await listen();
      connected = false;
      if (connection.opened) {
        // Only a connection that was open can have been interrupted.
        reportIssue('disconnected');
        sendMetric();
        connectionNote = '译音连接中断，正在重连……';
      } else if (connectionNote.startsWith('正在')) {
        connectionNote = '无法连接本机翻译服务，正在重试……';
      }
      failures = connection.lastedMs >= STEADY_MS ? 0 : failures + 1;
      render();
      const delay = failures === 0 ? 0 : RETRY_DELAYS_MS[Math.min(failures - 1, RETRY_DELAYS_MS.length - 1)];
      if (delay > 0) await sleep(delay);
    }
  }

  // ---------------------------------------------------------------------------

  function init() {
    if (!TOKEN) {
      render();
      return;
    }
    ctx = createContext();
    if (ctx) {
      ctx.addEventListener('statechange', checkBlocked);
      ctx.resume().then(checkBlocked, checkBlocked);
      // Without a click the resume stays pending while autoplay is blocked.
      setTimeout(checkBlocked, 800);
      loadEngine();
    }
    enableButton.addEventListener('click', resume);
    document.addEventListener('pointerdown', resume);
    document.addEventListener('keydown', resume);
    setInterval(reportMetric, METRIC_INTERVAL_MS);
    render();
    feedLoop();
  }

  init();
}

if (typeof registerProcessor === 'function' && typeof AudioWorkletProcessor === 'function') {
  definePlayoutEngine();
} else {
  startObsPage();
}
