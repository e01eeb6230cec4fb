// Captions page of Orvessa翻译: the running translation's English sentences
// as large outlined text on a transparent page, for a second OBS browser
// source. It reads the transcript from the local service's status (the local
// access token comes from the address's fragment, as on the OBS page) and
// shows only what arrived since it last faded out: a sentence appears when
// its text arrives and fades after a few seconds without new text.
//
// Settings from the address's query, each with a default:
//   size      font size in pixels (16-200, default 56; for a 1920 x 1080 source)
//   lines     lines of text at most (1-4, default 2)
//   position  bottom, top or middle (default bottom)
//   hold      seconds a caption stays after the last new text (1-30, default 5)
'use strict';

(() => {
  const TOKEN = location.hash.replace(/^#/, '');
  const POLL_MS = 250;
  const RETRY_MS = [1000, 2000, 5000]; // after failed polls in a row
  const FADE_MS = 600; // the length of the fade in style.css
  const MAX_KEPT_CHARS = 4000; // of the text since the last fade

  const $ = (id) => document.getElementById(id);

  // ---------------------------------------------------------------------------
  // Settings

  function numberSetting(params, name, low, high, fallback) {
    const raw = params.get(name);
    if (raw === null || !/^\d+(\.\d+)?$/.test(raw.trim())) return fallback;
    const value = Number(raw);
    return value >= low && value <= high ? value : fallback;
  }

  function readSettings(search) {
    const params = new URLSearchParams(search);
    const position = params.get('position');
    return {
      size: numberSetting(params, 'size', 16, 200, 56),
      lines: Math.round(numberSetting(params, 'lines', 1, 4, 2)),
      position: ['bottom', 'top', 'middle'].includes(position) ? position : 'bottom',
      holdMs: numberSetting(params, 'hold', 1, 30, 5) * 1000,
    };
  }

  function applySettings(settings) {
    const root = document.documentElement.style;
    root.setProperty('--caption-size', `${settings.size}px`);
    root.setProperty('--caption-lines', String(settings.lines));
    $('captions').className = `captions captions-${settings.position}`;
  }

  // ---------------------------------------------------------------------------
  // New text from one status read to the next

  // The text that `current` adds to `previous`, or null when the transcript
  // began anew. The service keeps only the last characters of a long
  // transcript, so the known text may have lost its beginning meanwhile.
  function addedText(previous, current) {
    if (current.startsWith(previous)) return current.slice(previous.length);
    if (current.length < previous.length) return null;
    for (let cut = 1; cut < previous.length; cut += 1) {
      if (current.startsWith(previous.slice(cut))) return current.slice(previous.length - cut);
    }
    return null;
  }

  // Sentences, each with its closing marks and quotes; an unfinished one
  // last. A sentence ends at a full stop, question or exclamation mark
  // followed by a blank, so "2.6" stays whole.
  function sentences(text) {
    return text
      .split(/(?<=[.!?。！？]["'”’)\]]*)\s+/)
      .map((sentence) => sentence.trim())
      .filter((sentence) => sentence !== '');
  }

  // ---------------------------------------------------------------------------
  // What the page shows

  const captions = {
    settings: null,
    seen: null, // the transcript as last read; null before the first read
    running: false,
    fresh: '', // the text since the last fade
    lastTextAt: 0,
    fadeTimer: null,
    clearTimer: null,
  };

  // The newest sentences that fit in the configured lines; one sentence
  // longer than that shows its end (the box clips from the top).
  function renderCaption() {
    const box = $('caption-box');
    const line = $('caption-text');
    const all = sentences(captions.fresh);
    let shown = [];
    for (let i = all.length - 1; i >= 0; i -= 1) {
      const candidate = [all[i], ...shown];
      line.textContent = candidate.join(' ');
      if (shown.length > 0 && line.offsetHeight > box.clientHeight + 1) break;
      shown = candidate;
    }
    line.textContent = shown.join(' ');
  }

  function showNewText(text) {
    captions.fresh = (captions.fresh + text).slice(-MAX_KEPT_CHARS);
    if (captions.fresh.trim() === '') return;
    captions.lastTextAt = Date.now();
    clearTimeout(captions.fadeTimer);
    clearTimeout(captions.clearTimer);
    renderCaption();
    $('captions').classList.add('captions-shown');
    captions.fadeTimer = setTimeout(fadeOut, captions.settings.holdMs);
  }

  function fadeOut() {
    captions.fresh = '';
    $('captions').classList.remove('captions-shown');
    captions.clearTimer = setTimeout(() => {
      $('caption-text').textContent = '';
    }, FADE_MS);
  }

  // The first read only marks where the page came in: what was said before
  // is not shown again. A new run starts the transcript anew.
  function takeStatus(status) {
    const transcript = typeof status.transcript === 'string' ? status.transcript : '';
    const startedNow = status.running === true && !captions.running;
    captions.running = status.running === true;
    if (captions.seen === null) {
      captions.seen = transcript;
      return;
    }
    let added = startedNow ? null : addedText(captions.seen, transcript);
    if (added === null) {
      // What the last run said is done with.
      captions.fresh = '';
      added = transcript;
    }
    captions.seen = transcript;
    if (added !== '') showNewText(added);
  }

  function showProblem(text) {
    const problem = $('captions-problem');
    problem.hidden = !text;
    if (problem.textContent !== text) problem.textContent = text;
  }

  // ---------------------------------------------------------------------------

  let failures = 0;

  async function poll() {
    let delay = POLL_MS;
    try {
      const response = await fetch('/api/status', { headers: { 'X-Local-Token': TOKEN }, cache: 'no-store' });
      if (response.status === 403) {
        showProblem('字幕页访问令牌无效：请从控制台重新复制字幕地址。');
        delay = RETRY_MS[RETRY_MS.length - 1];
      } else if (response.ok) {
        takeStatus(await response.json());
        showProblem('');
        failures = 0;
      } else {
        throw new Error(`HTTP ${response.status}`);
      }
    } catch (_) {
      // The program may be restarting: try again, quietly, since the page lies on the stream.
      delay = RETRY_MS[Math.min(failures, RETRY_MS.length - 1)];
      failures += 1;
    } finally {
      setTimeout(poll, delay);
    }
  }

  function init() {
    captions.settings = readSettings(location.search);
    applySettings(captions.settings);
    if (!TOKEN) {
      showProblem('字幕页缺少访问令牌：请从控制台复制完整的字幕地址。');
      return;
    }
    poll();
  }

  init();
})();
