// The viewer's server load without a browser, measured by hand (not a test):
// N WebSocket clients speak the page's protocol but draw nothing, each
// acknowledging a frame as soon as it arrives, for S seconds; prints the
// frames each client received per second and the CPU the server process
// used, as a share of one core. This is what the server can deliver; the
// browser's own drawing rate is load.mjs's figure.
//   node --experimental-websocket load_ws.mjs URL SERVER_PID [CLIENTS=1] [SECONDS=10]
import fs from 'node:fs';
import os from 'node:os';

const [url, pid, clientsArg = '1', secondsArg = '10'] = process.argv.slice(2);
const clients = Number(clientsArg), seconds = Number(secondsArg);
const ticks = 100; // USER_HZ on Linux
const MSG_FRAME = 1;

function cpuTicks() {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return Number(rest[11]) + Number(rest[12]); // utime + stime
}

const wsUrl = new URL('ws', url);
wsUrl.protocol = 'ws:';
const counts = new Array(clients).fill(0);
const sockets = await Promise.all(counts.map((_, i) => new Promise((resolve, reject) => {
  const ws = new WebSocket(wsUrl);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => resolve(ws);
  ws.onerror = () => reject(new Error('cannot connect'));
  ws.onmessage = (ev) => {
    if (typeof ev.data === 'string') return;
    if (new DataView(ev.data).getUint32(0, true) !== MSG_FRAME) return;
    counts[i]++;
    ws.send('cmd=ack');
  };
})));
await new Promise((r) => setTimeout(r, 2000)); // past the start-up
const n0 = counts.slice(), c0 = cpuTicks(), t0 = Date.now();
await new Promise((r) => setTimeout(r, seconds * 1000));
const n1 = counts.slice(), c1 = cpuTicks(), t1 = Date.now();
const secs = (t1 - t0) / 1000;
const rates = n1.map((v, i) => ((v - n0[i]) / secs).toFixed(1));
console.log(`${clients} client(s), ${secs.toFixed(1)} s: received ${rates.join(', ')} frames/s; ` +
  `server CPU ${(100 * (c1 - c0) / ticks / secs).toFixed(1)} % of one core (load average ${os.loadavg()[0].toFixed(1)})`);
for (const ws of sockets) ws.close();
