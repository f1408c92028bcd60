// The README's pictures of tlx view, made again after the page changes:
//   node bench/view_screenshots.mjs --tlx build/tlx --web web --out docs [--scan F]
// view-demo.png: the demo scene of 4,500,000 points as it opens; view-measure.png:
// a distance measured on it; view-edl.png: eye-dome lighting on an uncoloured
// scan (F, any point-cloud file; room_scan1.pcd of the shared data by default).
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, makeDemoFile, makeScratchFolder, openPage, parseArguments, startViewer, stopViewer, waitForComplete } from '../tests/view/viewHarness.mjs';

const options = parseArguments(process.argv.slice(2));
const here = path.dirname(fileURLToPath(import.meta.url));
const scan = options.scan || path.join(here, '..', '..', 'shared', 'data', 'room_scan1.pcd');
const kWidth = 1280, kHeight = 800;
mkdirSync(options.out, { recursive: true });
const scratch = makeScratchFolder('tlx-view-screenshots-');
const browser = await launchBrowser(options.web, kWidth, kHeight);

async function shoot(aFile, aName, aAct = async () => {}) {
  const viewer = await startViewer(options.tlx, aFile);
  try {
    const page = await openPage(browser, viewer.address);
    await waitForComplete(page, 300000);
    await aAct(page);
    await waitForComplete(page, 300000);
    await page.screenshot({ path: path.join(options.out, aName) });
    console.log(`wrote ${path.join(options.out, aName)}`);
    await page.close();
  } finally {
    await stopViewer(viewer);
  }
}

try {
  const demo = makeDemoFile(options.tlx, scratch, 4500000);
  await shoot(demo, 'view-demo.png');
  await shoot(demo, 'view-measure.png', async (page) => {
    await page.click('#measure');
    // Across the terrain, from the south-west to a roof and on to the east.
    for (const [k, [x, y]] of [[0.36, 0.66], [0.52, 0.6], [0.75, 0.55]].entries()) {
      await page.mouse.click(x * kWidth, y * kHeight);
      await page.waitForFunction((n) => window.tlxView.measurement && window.tlxView.measurement.points > n, { timeout: 30000 }, k);
    }
  });
  if (existsSync(scan)) {
    const tlx = path.join(scratch, 'scan.tlx');
    const converted = spawnSync(options.tlx, ['convert', scan, '-o', tlx, '--quiet'], { encoding: 'utf8' });
    if (converted.status !== 0) throw new Error(`tlx convert ${scan}: ${converted.stderr}`);
    // Closer to the room than its outliers' box puts the camera.
    await shoot(tlx, 'view-edl.png', (page) => page.evaluate(() => window.tlxView.moveTo([0, 0, 0], 12)));
  } else {
    console.log(`no ${scan}: view-edl.png is not made`);
  }
} finally {
  await browser.close();
  rmSync(scratch, { recursive: true, force: true });
}
