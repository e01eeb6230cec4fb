// The real programs behind a page test, started the same way for every
// script that needs them: the local_gateway in soundcheck mode with its token
// file, and quilmar_server pointed at it, on a port of the system's choosing,
// with a fixed local access token and a state folder of the test's own, its
// audio through the test's private PulseAudio daemon. Each runs under the
// watchdog of real_programs.js, so it ends with the test process however that
// ends.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { waitFor } = require('./browser_support');
const { startChild } = require('./real_programs');

// Starts the gateway; resolves to { child, port }.
async function startGateway({ gatewayBin, scratch, gatewayToken }) {
  const tokenFile = path.join(scratch, 'gateway-token');
  fs.writeFileSync(tokenFile, `${gatewayToken}\n`, { mode: 0o600 });
  const child = startChild(
    'local_gateway',
    [gatewayBin, '--port=0', `--token-file=${tokenFile}`, `--log=${path.join(scratch, 'gateway.log')}`],
    process.env,
    { watchdog: true },
  );
  const port = await waitFor(
    'the gateway port',
    () => {
      if (child.ended) throw new Error(`local_gateway exited:\n${child.errors}`);
      const match = /^(\d+)\r?\n/.exec(child.output);
      return match && Number(match[1]);
    },
    10000,
  );
  return { child, port };
}

// Starts quilmar_server against the gateway on `gatewayPort`; resolves to
// { child, origin } once it has printed its control address.
async function startServer({ serverBin, scratch, pulse, token, gatewayPort }) {
  const env = pulse.environment({
    ...process.env,
    LOCAL_TRANSLATOR_NO_OPEN: '1',
    LOCAL_TRANSLATOR_SESSION_TOKEN: token,
    LOCAL_TRANSLATOR_STATE_DIR: path.join(scratch, 'state'),
    LIVE_TRANSLATOR_GATEWAY_URL: `ws://127.0.0.1:${gatewayPort}/v1/translate`,
  });
  delete env.LOCAL_TRANSLATOR_PORT;
  delete env.LOCAL_TRANSLATOR_HEADLESS_TEST;
  delete env.LOCAL_TRANSLATOR_NETWORK_SELF_TEST;
  const child = startChild('quilmar_server', [serverBin], env, { watchdog: true });
  const address = await waitFor(
    'the control address',
    () => {
      if (child.ended) throw new Error(`quilmar_server exited:\n${child.errors}`);
      const match = /^(http:\/\/127\.0\.0\.1:\d+)\/#(\S+)$/m.exec(child.output);
      return match && { origin: match[1], token: match[2] };
    },
    10000,
  );
  if (address.token !== token) throw new Error(`the server printed another token: ${address.token}`);
  return { child, origin: address.origin };
}

// GET `route` of the server at `origin` with the token; the parsed JSON.
async function getJson(origin, token, route) {
  const response = await fetch(`${origin}${route}`, { headers: { 'X-Local-Token': token } });
  if (response.status !== 200) throw new Error(`GET ${route}: ${response.status}`);
  return response.json();
}

module.exports = { startGateway, startServer, getJson };
