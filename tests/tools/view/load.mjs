// The viewer's load, measured by hand (not a test): N headless Chromium
// pages watch a running `qvoro view` for S seconds; prints the frames each
// page drew per second and the CPU the server process used (from
// /proc/PID/stat), as a share of one core.
//   node load.mjs URL SERVER_PID [PAGES=1] [SECONDS=10]
import fs from 'node:fs';
import os from 'node:os';
import puppeteer from 'puppeteer-core';

const [url, pid, pagesArg = '1', secondsArg = '10'] = process.argv.slice(2);
const pages = Number(pagesArg), seconds = Number(secondsArg);
const ticks = 100; // USER_HZ on Linux

function cpuTicks() {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return Number(rest[11]) + Number(rest[12]); // utime + stime
}

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
});
try {
  const open = [];
  for (let i = 0; i < pages; i++) {
    const p = await browser.newPage();
    await p.setViewport({ width: 1280, height: 620 });
    await p.goto(url);
    await p.waitForFunction(() => window.qvView.framesDrawn > 0, { timeout: 60000 });
    open.push(p);
  }
  await new Promise((r) => setTimeout(r, 2000)); // past the start-up
  const drawn = async () => Promise.all(open.map((p) => p.evaluate(() => window.qvView.framesDrawn)));
  const d0 = await drawn(), c0 = cpuTicks(), t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const d1 = await drawn(), c1 = cpuTicks(), t1 = Date.now();
  const secs = (t1 - t0) / 1000;
  const rates = d1.map((v, i) => ((v - d0[i]) / secs).toFixed(1));
  const status = open.length ? await open[0].evaluate(() => window.qvView.status) : { rate: '?' };
  console.log(`${pages} page(s), ${secs.toFixed(1)} s: camera ${status.rate} frames/s, pages drew ${rates.join(', ')} frames/s; ` +
    `server CPU ${(100 * (c1 - c0) / ticks / secs).toFixed(1)} % of one core (load average ${os.loadavg()[0].toFixed(1)})`);
} finally {
  await browser.close();
}
