// What the browser test and the viewer benchmark share: a demo file made by the
// tlx binary, `tlx view` as a child process, headless Chromium from the system
// driven through puppeteer-core (from the page's own node_modules).
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

export function parseArguments(argv) {
  const options = {};
  for (let k = 0; k < argv.length; k += 2) options[argv[k].replace(/^--/, '')] = argv[k + 1];
  return options;
}

// The demo scene converted to aFolder/demo.tlx.
export function makeDemoFile(tlx, folder, points) {
  const result = spawnSync(tlx, ['demo', folder, '--points', String(points), '--quiet'], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`tlx demo failed (${result.status}): ${result.stderr}`);
  return path.join(folder, 'demo.tlx');
}

// Starts `tlx view` and resolves with { process, address } once it printed its address.
export function startViewer(tlx, file, extra = []) {
  const child = spawn(tlx, ['view', file, '--no-browser', ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => reject(new Error(`tlx view printed no address: ${stderr}`)), 30000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = stdout.match(/^(http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]+\/)$/m);
      if (match) { clearTimeout(timer); resolve({ process: child, address: match[1], stderr: () => stderr }); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`tlx view ended (${code}): ${stderr}`)); });
  });
}

// Ctrl-C, as a user stops it; resolves with the exit code.
export function stopViewer(viewer) {
  return new Promise((resolve) => {
    if (viewer.process.exitCode !== null) return resolve(viewer.process.exitCode);
    viewer.process.once('exit', (code) => resolve(code));
    viewer.process.kill('SIGINT');
  });
}

export async function launchBrowser(webFolder, width, height) {
  const require = createRequire(path.resolve(webFolder, 'package.json'));
  const puppeteer = require('puppeteer-core');
  const profile = mkdtempSync(path.join(tmpdir(), 'tlx-view-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
    `--user-data-dir=${profile}`, `--window-size=${width},${height}`];
  // Chromium's sandbox refuses to run as root; only then is it turned off.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: process.env.TLX_CHROMIUM || '/usr/bin/chromium', headless: true, args,
    defaultViewport: { width, height }, timeout: 60000, protocolTimeout: 600000,
  });
  const close = async () => { await browser.close(); rmSync(profile, { recursive: true, force: true }); };
  return { browser, close };
}

export function waitForComplete(page, timeout = 60000) {
  return page.waitForFunction(() => window.tlxView && (window.tlxView.error || (window.tlxView.ready && window.tlxView.complete)),
    { timeout, polling: 50 });
}

export function makeScratchFolder(prefix) {
  return mkdtempSync(path.join(tmpdir(), prefix));
}
