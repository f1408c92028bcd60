// tlx view in headless Chromium on a large file: the time from opening the page
// to the first picture and to the full budget drawn, the bytes fetched by then,
// frame times and points drawn while orbiting, the bytes a full orbit fetches,
// and how long a scripted drag of 3 s takes. Run by hand:
//   node bench/view_bench.mjs --tlx build/tlx --web web --out build/view-bench [--points 20000000] [--file F.tlx] [--budget N]
//     [--painter cpu|gpu]
// Chromium renders with SwiftShader (software) here; the renderer is printed,
// and the painter: the page's own, or WebGL's (--painter chooses, else the page).
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeDemoFile, openPage, pageState, parseArguments, startViewer, stopViewer, waitForComplete } from '../tests/view/viewHarness.mjs';

const options = parseArguments(process.argv.slice(2));
const points = Number(options.points || 20000000);
const kWidth = 1280, kHeight = 800;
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
const mean = (values) => values.reduce((s, v) => s + v, 0) / values.length;
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

const viewer = await startViewer(options.tlx, file, options.budget ? ['--budget', options.budget] : []);
const browser = await launchBrowser(options.web, kWidth, kHeight);
try {
  const page = await openPage(browser, viewer.address, options.painter);
  await waitForComplete(page, 300000);
  const first = await pageState(page);
  if (first.error) throw new Error(first.error);
  const renderer = await page.evaluate(() => {
    const gl = document.querySelector('#view canvas').getContext('webgl2');
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    return info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
  });
  const scene = await page.evaluate(() => fetch('api/scene').then((r) => r.json()));
  const size = scene.files.reduce((s, f) => s + f.size, 0);
  await page.screenshot({ path: path.join(options.out, 'view-bench.png') });

  // A full turn, 3 degrees a frame, once everything in view is loaded.
  const before = await pageState(page);
  const { intervals, drawn, paintMs, drawMs } = await page.evaluate(() => window.tlxView.orbit(120, 3));
  await waitForComplete(page, 300000);
  const after = await pageState(page);

  // A drag of 60 moves 50 ms apart: input the page holds up makes it longer.
  const started = Date.now();
  await page.mouse.move(kWidth / 2, kHeight / 2);
  await page.mouse.down();
  for (let k = 1; k <= 60; ++k) {
    await page.mouse.move(kWidth / 2 + 6 * k, kHeight / 2 - k);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await page.mouse.up();
  const dragSeconds = (Date.now() - started) / 1000;

  const budget = first.budget;
  console.log(`file            ${file}: ${scene.points} points, ${scene.files[0].blocks.length} blocks, ${size} bytes`);
  console.log(`renderer        ${renderer}, ${kWidth} x ${kHeight}, budget ${budget} points, load average ${load()}`);
  console.log(`first picture   ${first.firstPictureMs.toFixed(0)} ms after opening the page (first request at ${first.log[0].startMs.toFixed(0)} ms)`);
  console.log(`full budget     ${first.fullBudgetMs.toFixed(0)} ms: ${first.drawnPoints} points drawn, ${first.bytesFetched} bytes ` +
              `(${(first.bytesFetched / size * 100).toFixed(1)}% of the file) in ${first.log.length} requests`);
  console.log(`orbit           120 frames of 3 degrees: mean ${mean(intervals).toFixed(1)} ms, median ${percentile(intervals, 0.5).toFixed(1)} ms, ` +
              `95th percentile ${percentile(intervals, 0.95).toFixed(1)} ms per frame; points drawn per frame median ` +
              `${percentile(drawn, 0.5)} (${(percentile(drawn, 0.5) / budget * 100).toFixed(1)}% of the budget), least ${Math.min(...drawn)}`);
  console.log(`orbit work      main thread per frame median ${percentile(drawMs, 0.5).toFixed(1)} ms, of which the points ` +
              `${percentile(paintMs, 0.5).toFixed(1)} ms (${first.painter} painter)`);
  console.log(`orbit fetched   ${after.bytesFetched - before.bytesFetched} bytes (${((after.bytesFetched - before.bytesFetched) / size * 100).toFixed(2)}% of the file)`);
  console.log(`drag            60 moves 50 ms apart took ${dragSeconds.toFixed(2)} s (3.00 s of them waits between moves)`);
} finally {
  await browser.close();
  await stopViewer(viewer);
}
