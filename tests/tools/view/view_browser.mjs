// Drives headless Chromium against a running `qvoro view` the way a user
// would, and leaves what the C++ side checks against the emulator in OUT:
//   node view_browser.mjs URL OUT SCREENSHOT
// OUT/result.json: frames drawn over 2 s, the colour range, the frame size;
// OUT/dist.rgba: the distance canvas's pixels, undistortion switched off.
// Fails (exit 1, one line on stderr) when a page-side check fails.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [url, out, screenshot] = process.argv.slice(2);
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const RANGE = { near: 500, far: 4000 };

function check(ok, what) {
  if (!ok) throw new Error(what);
}

// A request sent with its path exactly as written (fetch would tidy
// "%2e%2e" segments away before sending).
function status(rawPath, headers = {}) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    http.get({ host: u.hostname, port: u.port, path: rawPath, headers }, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on('error', reject);
  });
}

const state = (page) => page.evaluate(() => window.qvView);
// Headless Chromium draws in software: on a loaded machine a step can take
// seconds. Each step's time goes to the log, which a failure shows.
const T0 = Date.now();
const waitFor = (page, fn, arg, what) =>
  page.waitForFunction(fn, { timeout: 60000 }, arg)
    .then((v) => { console.error(`${Date.now() - T0} ms: ${what}`); return v; })
    .catch(() => { throw new Error(`timed out after ${Date.now() - T0} ms: ${what}`); });
// Frames drawn from now on: `n` of them after the state a control changed.
async function framesAfter(page, n) {
  const from = (await state(page)).framesDrawn;
  await waitFor(page, (k) => window.qvView.framesDrawn >= k, from + n, `${n} more frames`);
}

// As a user types it: the field has the focus, so status updates leave it alone.
async function setInput(page, id, value) {
  await page.$eval(`#${id}`, (el, v) => { el.focus(); el.value = String(v); }, value);
}

async function main() {
  fs.mkdirSync(out, { recursive: true });
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
  });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 620 });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(url);
    await waitFor(page, () => window.qvView.framesDrawn > 0 && window.qvView.status, null, 'first frame');

    // The counter runs at the camera's rate.
    const before = (await state(page)).framesDrawn;
    await new Promise((r) => setTimeout(r, 2000));
    const drawn2s = (await state(page)).framesDrawn - before;
    check(drawn2s >= 10, `only ${drawn2s} frames drawn in 2 s`);

    // The colour range of this page, then the raw lens geometry so the
    // picture lines up with the emulator's scene pixel by pixel.
    await setInput(page, 'near', RANGE.near);
    await setInput(page, 'far', RANGE.far);
    await page.click('#apply-range');
    await waitFor(page, (r) => window.qvView.colours && window.qvView.colours.near === r.near &&
      window.qvView.colours.far === r.far, RANGE, 'colour range');
    await page.click('#filter-undistort');
    await waitFor(page, () => window.qvView.status.filters.undistort === 0, null, 'undistortion off');
    await framesAfter(page, 4);
    // The canvas and the distances it was drawn from, read at once.
    const dist = await page.evaluate(() => {
      const c = document.getElementById('dist');
      return { w: c.width, h: c.height, px: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data),
               mm: Array.from(window.qvView.frame.dist) };
    });
    fs.writeFileSync(path.join(out, 'dist.rgba'), Buffer.from(dist.px));
    fs.writeFileSync(path.join(out, 'dist.u16'), Buffer.from(new Uint16Array(dist.mm).buffer));

    // The point cloud is drawn: many pixels of the WebGL canvas are not background.
    const cloudPixels = await page.evaluate(() => {
      const src = document.getElementById('cloud-canvas');
      const c = document.createElement('canvas');
      c.width = src.width;
      c.height = src.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(src, 0, 0);
      const d = ctx.getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 0; i < d.length; i += 4) lit += d[i] + d[i + 1] + d[i + 2] > 30 ? 1 : 0;
      return lit;
    });
    check(cloudPixels > 5000, `point cloud canvas nearly empty (${cloudPixels} lit pixels)`);

    // Controls: values out of range are refused, a second page only watches,
    // and a frame rate from the controlling page reaches the camera.
    await setInput(page, 'fps', 500);
    await page.click('#apply-fps');
    await waitFor(page, () => /fps: value out of range/.test(document.getElementById('message').textContent), null, 'refusal of 500 frames/s');
    const watcher = await browser.newPage();
    await watcher.goto(url);
    await waitFor(watcher, () => window.qvView.status && window.qvView.status.control === false, null, 'second page watching');
    await setInput(watcher, 'fps', 7);
    await watcher.click('#apply-fps');
    await waitFor(watcher, () => /another page controls/.test(document.getElementById('message').textContent), null, 'watcher refused');
    await watcher.close();
    await setInput(page, 'fps', 15);
    await page.click('#apply-fps');
    await waitFor(page, () => window.qvView.status.fps === 15 && document.getElementById('message').textContent === '', null, 'frame rate 15');

    // Back to the undistorted picture for the screenshot.
    await page.click('#filter-undistort');
    await waitFor(page, () => window.qvView.status.filters.undistort === 1, null, 'undistortion on');
    await framesAfter(page, 3);
    await page.mouse.move(560, 150); // the cloud, then the cursor read-out on the distance image
    await page.mouse.down();
    await page.mouse.move(610, 170, { steps: 5 });
    await page.mouse.up();
    await page.mouse.move(100, 150);
    await framesAfter(page, 1);
    await page.screenshot({ path: screenshot });
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);

    // Requests without the key, and a path out of the page's folder.
    const token = new URL(url).pathname.split('/')[1];
    check(await status('/index.html') === 403, 'no 403 without the key');
    check(await status('/0123456789abcdef0123456789abcdef/index.html') === 403, 'no 403 for a wrong key');
    check(await status(`/${token}/%2e%2e/%2e%2e/%2e%2e/etc/passwd`) === 404, 'no 404 for an encoded path escape');
    check(await status(`/${token}/../../../etc/passwd`) === 404, 'no 404 for a path escape');
    check(await status(`/${token}/viewer.js`) === 200, 'page file not served');
    const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
    check(await status('/ws', upgrade) === 403, 'no 403 for a WebSocket without the key');

    fs.writeFileSync(path.join(out, 'result.json'), JSON.stringify({
      drawn2s, width: dist.w, height: dist.h, near: RANGE.near, far: RANGE.far,
      frameIdx: (await state(page)).lastFrameIdx,
    }));
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(`view_browser: ${e.message}`);
  process.exit(1);
});
