// tlx view in headless Chromium on a large file: the time from opening the page
// to the first complete frame (every block in view at its planned prefix), the
// bytes fetched by then, and the frame time while orbiting. Run by hand:
//   node bench/view_bench.mjs --tlx build/tlx --web web --out build/view-bench [--points 20000000] [--file F.tlx] [--budget N]
// Chromium renders with SwiftShader (software) here; the renderer is printed.
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeDemoFile, parseArguments, startViewer, stopViewer, waitForComplete } from '../tests/view/viewHarness.mjs';

const options = parseArguments(process.argv.slice(2));
const points = Number(options.points || 20000000);
const kWidth = 1280, kHeight = 800, kOrbitFrames = 120;
mkdirSync(options.out, { recursive: true });

let file = options.file;
if (!file) {
  file = path.join(options.out, `demo-${points}`, 'demo.tlx');
  if (!existsSync(file)) {
    const started = Date.now();
    makeDemoFile(options.tlx, path.dirname(file), points);
    console.log(`made ${file} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
}

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

const viewer = await startViewer(options.tlx, file, options.budget ? ['--budget', options.budget] : []);
const browser = await launchBrowser(options.web, kWidth, kHeight);
try {
  const page = await browser.browser.newPage();
  await page.goto(viewer.address, { waitUntil: 'load' });
  await waitForComplete(page, 300000);
  const first = await page.evaluate(() => {
    const s = window.tlxView;
    const gl = document.querySelector('#view canvas').getContext('webgl2');
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    return {
      error: s.error, firstCompleteMs: s.firstCompleteMs, bytes: s.bytesFetched, loaded: s.loadedPoints,
      requests: s.log.length, blocksInView: s.blocksInView, budget: s.budget,
      firstRequestMs: s.log[0].startMs,
      // every block in view shown coarse: the first prefixes all arrived
      coarseMs: Math.max(...s.log.slice(0, s.blocksInView).map((e) => e.endMs)),
      lastAnswerMs: Math.max(...s.log.map((e) => e.endMs || 0)),
      renderer: info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER),
    };
  });
  if (first.error) throw new Error(first.error);
  const description = await page.evaluate(() => fetch('api/file').then((r) => r.json()));
  await page.screenshot({ path: path.join(options.out, 'view-bench.png') });
  const orbit = async (full) => {
    const intervals = await page.evaluate((n, f) => { window.tlxView.fullWhileMoving = f; return window.tlxView.orbit(n, 3); }, kOrbitFrames, full);
    const drawn = await page.evaluate(() => ({ share: window.tlxView.drawShare, shown: window.tlxView.shownPoints }));
    const mean = intervals.reduce((s, v) => s + v, 0) / intervals.length;
    return `mean ${mean.toFixed(1)} ms, median ${percentile(intervals, 0.5).toFixed(1)} ms, ` +
           `95th percentile ${percentile(intervals, 0.95).toFixed(1)} ms per frame; at the end ${drawn.shown} points drawn ` +
           `(${(drawn.share * 100).toFixed(1)}% of each prefix)`;
  };
  const adaptive = await orbit(false);
  const full = await orbit(true);
  console.log(`file            ${file}: ${description.points} points, ${description.blocks.length} blocks, ${description.size} bytes`);
  console.log(`renderer        ${first.renderer}, ${kWidth} x ${kHeight}, budget ${first.budget} points`);
  console.log(`first complete  ${first.firstCompleteMs.toFixed(0)} ms after opening the page (${first.blocksInView} blocks in view)`);
  console.log(`coarse view     ${first.coarseMs.toFixed(0)} ms: a prefix of every block in view arrived (first request at ` +
              `${first.firstRequestMs.toFixed(0)} ms, last answer at ${first.lastAnswerMs.toFixed(0)} ms)`);
  console.log(`fetched by then ${first.bytes} bytes (${(first.bytes / description.size * 100).toFixed(2)}% of the file), ` +
              `${first.loaded} points in ${first.requests} requests`);
  console.log(`orbit           ${kOrbitFrames} frames, prefixes cut while moving: ${adaptive}`);
  console.log(`orbit, all      ${kOrbitFrames} frames, everything drawn while moving: ${full}`);
} finally {
  await browser.close();
  await stopViewer(viewer);
}
