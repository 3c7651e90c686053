#!/usr/bin/env node
// Drives Debian's Firefox ESR, headless, over WebDriver BiDi with puppeteer-core.
//
// Usage: node firefox_driver.js --profile DIR [--firefox PATH] [--timeout SECONDS]
//
// DIR is used as Firefox's profile as it is: its cert9.db decides which
// certificate authorities Firefox trusts. No certificate check is turned off.
// HOME and the rest of the environment are passed on to Firefox unchanged.
//
// Once Firefox is up, one JSON line is written on stdout:
//   {"ok":true,"value":{"version":...,"pid":...,"startMs":...}}
// then one JSON command is read per line on stdin, and one answer is written per line:
//   {"cmd":"open","url":URL}      navigates and waits for the load event
//   {"cmd":"run","script":BODY}   runs BODY as a function body (it returns with `return`,
//                                 a promise is awaited) and answers its JSON value
//   {"cmd":"close"}               closes Firefox and ends
// Answers are {"ok":true,"value":...} or {"ok":false,"error":"..."}.
// End of input closes Firefox as "close" does. Nothing else is ever written on stdout.
'use strict';

const fs = require('node:fs');
const readline = require('node:readline');
const puppeteer = require('puppeteer-core');

// Keeps Firefox quiet and quick: no first-run pages, no update checks, no telemetry
// and no background connections. None of these touches certificate checking.
const QUIET_PREFS = {
  'app.normandy.enabled': false,
  'app.shield.optoutstudies.enabled': false,
  'app.update.auto': false,
  'app.update.checkInstallTime': false,
  'app.update.disabledForTesting': true,
  'app.update.enabled': false,
  'browser.aboutwelcome.enabled': false,
  'browser.discovery.enabled': false,
  'browser.laterrun.enabled': false,
  'browser.newtabpage.activity-stream.feeds.telemetry': false,
  'browser.newtabpage.activity-stream.telemetry': false,
  'browser.ping-centre.telemetry': false,
  'browser.region.network.url': '',
  'browser.region.update.enabled': false,
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.firstrunSkipsHomepage': true,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.startup.page': 0,
  'browser.tabs.firefox-view': false,
  'datareporting.healthreport.uploadEnabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.policy.firstRunURL': '',
  'extensions.getAddons.cache.enabled': false,
  'extensions.update.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'toolkit.telemetry.archive.enabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.newProfilePing.enabled': false,
  'toolkit.telemetry.server': '',
  'toolkit.telemetry.shutdownPingSender.enabled': false,
  'toolkit.telemetry.unified': false,
  'toolkit.telemetry.updatePing.enabled': false,
  'trailhead.firstrun.didSeeAboutWelcome': true,
};

function parseArgs(argv) {
  const args = {firefox: '/usr/bin/firefox-esr', timeout: 60, profile: null};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    const value = argv[i + 1];
    if (!['--profile', '--firefox', '--timeout'].includes(name) || value === undefined) {
      throw new Error(`unexpected argument ${name}`);
    }
    args[name.slice(2)] = name === '--timeout' ? Number(value) : value;
    i++;
  }
  if (!args.profile) throw new Error('--profile DIR is required');
  return args;
}

// The first line of an error: Firefox appends its own stack to some messages.
function describe(error) {
  return String((error && error.message) || error).split('\n')[0];
}

function answer(message) {
  fs.writeSync(1, JSON.stringify(message) + '\n');
}

function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// The body runs as a function's body; its value crosses over as JSON text, so
// the test sees exactly what JSON.stringify makes of it (undefined becomes null).
function wrap(body) {
  return `(async () => {
    const value = await (function () {\n${body}\n})();
    return value === undefined ? 'null' : JSON.stringify(value);
  })()`;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const ms = args.timeout * 1000;
  const started = Date.now();
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: args.firefox,
    userDataDir: args.profile,
    headless: true,
    extraPrefsFirefox: QUIET_PREFS,
    env: process.env,
    timeout: ms,
    protocolTimeout: ms,
  });
  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    try {
      await withTimeout(browser.close(), 10000, 'closing Firefox');
    } catch (e) {
      browser.process()?.kill('SIGKILL');
    }
  };
  try {
    const page = (await browser.pages())[0] || (await browser.newPage());
    answer({ok: true, value: {version: await browser.version(), pid: browser.process()?.pid ?? null,
                              startMs: Date.now() - started}});

    const lines = readline.createInterface({input: process.stdin, crlfDelay: Infinity});
    for await (const line of lines) {
      if (!line.trim()) continue;
      let command;
      try {
        command = JSON.parse(line);
        if (command.cmd === 'open') {
          await page.goto(command.url, {waitUntil: 'load', timeout: ms});
          answer({ok: true, value: null});
        } else if (command.cmd === 'run') {
          const text = await withTimeout(page.evaluate(wrap(command.script)), ms, 'the script');
          answer({ok: true, value: JSON.parse(text)});
        } else if (command.cmd === 'close') {
          await close();
          answer({ok: true, value: null});
          break;
        } else {
          throw new Error(`unknown command ${JSON.stringify(command.cmd)}`);
        }
      } catch (e) {
        answer({ok: false, error: describe(e)});
      }
    }
  } finally {
    await close();
  }
}

main().then(() => process.exit(0), (e) => {
  // In full: when Firefox fails to start, puppeteer quotes what it printed.
  answer({ok: false, error: String((e && e.message) || e)});
  process.exit(1);
});
