// What both browser tests share: the system's own Chromium (never a
// downloaded browser) driven by playwright-core, the skip status, and
// polling with a deadline. Deadlines are stretched in the slow builds (the
// sanitizer builds set ORVESSA_TIME_SCALE in every test's environment).
'use strict';

const fs = require('node:fs');

const CHROMIUM = process.env.PAGES_CHROMIUM || '/usr/bin/chromium';
const SKIP = 77;

function skip(reason) {
  process.stdout.write(`SKIP: ${reason}\n`);
  process.exit(SKIP);
}

// playwright-core's Chromium launcher; skips the test when either is missing.
function requireChromium() {
  if (!fs.existsSync(CHROMIUM)) skip(`${CHROMIUM} is not installed`);
  try {
    return require('playwright-core').chromium;
  } catch (_) {
    return skip('playwright-core is not installed (run npm ci in tests/pages)');
  }
}

// The flags that keep Chromium off the network and quiet here.
function chromiumArgs(extraArgs = []) {
  return [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    ...extraArgs,
  ];
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const TIME_SCALE = Math.max(1, Number(process.env.ORVESSA_TIME_SCALE) || 1);
// A time limit on waiting for the programs, stretched for this build.
const limit = (ms) => Math.round(ms * TIME_SCALE);

// Polls `predicate` (plain or async) until it yields a truthy value.
async function waitFor(what, predicate, timeoutMs = 5000, intervalMs = 25) {
  timeoutMs = limit(timeoutMs);
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

module.exports = { CHROMIUM, skip, requireChromium, chromiumArgs, sleep, waitFor, limit };
