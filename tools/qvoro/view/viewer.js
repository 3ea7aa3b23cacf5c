// qvoro view, the page. One WebSocket to the tool brings binary messages
// (frames, the point cloud's rays, colour tables) and JSON texts (hello,
// status, replies); controls go back as form-encoded texts. The page draws
// each frame's images as it arrives and then asks for the next one; the
// server sends the newest frame then, so frames the page cannot draw in
// time are skipped, not queued. The point cloud, heavier, follows on the
// next animation frame with the newest distances.
import * as THREE from './three/build/three.module.js';
import { OrbitControls } from './three/examples/jsm/controls/OrbitControls.js';

const MSG_FRAME = 1, MSG_RAYS = 2, MSG_COLOURS = 3;
const FRAME_HEADER = 20, RAYS_HEADER = 12, COLOURS_HEADER = 8;
const NO_DISTANCE = 60000; // above: codes of filtered or saturated pixels
const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

const $ = (id) => document.getElementById(id);

// What the tests (and curious users, from the console) can read.
const view = window.qvView = {
  framesDrawn: 0, framesSkipped: 0, lastFrameIdx: -1, status: null, hello: null,
  drawMs: { images: 0, cloud: 0 }, // time the last frame took to draw
  colours: null, // { near, far } of the colour table in use
  frame: null,   // the frame on screen: { w, h, dist }
};

let lastSeq = 0;      // the server's number of the last frame received
let cloudDue = false; // a frame drawn whose cloud is not rendered yet
let frame = null;     // the frame on screen: { w, h, dist }
let rays = null;      // Float32Array, 3 per pixel, or null without a lens
let lut = null;       // Uint32Array of 65536 RGBA words
let cursor = null;    // pixel under the mouse, or null for the centre

// ---- connection -------------------------------------------------------------

const wsUrl = new URL('ws', location.href);
wsUrl.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
const ws = new WebSocket(wsUrl);
ws.binaryType = 'arraybuffer';

function send(text) {
  if (ws.readyState === WebSocket.OPEN) ws.send(text);
}

ws.onopen = () => applyRange();
ws.onclose = () => { $('camera').textContent = 'disconnected'; };
ws.onmessage = (ev) => {
  if (typeof ev.data === 'string') onText(JSON.parse(ev.data));
  else onBinary(ev.data);
};

function onBinary(buf) {
  const dv = new DataView(buf);
  const type = dv.getUint32(0, true);
  if (type === MSG_FRAME) {
    drawImages(buf);
  } else if (type === MSG_RAYS) {
    const n = dv.getUint32(8, true);
    rays = n ? new Float32Array(3 * n) : null;
    for (let i = 0; rays && i < rays.length; i++) rays[i] = dv.getFloat32(RAYS_HEADER + 4 * i, true);
  } else if (type === MSG_COLOURS) {
    // RGBA bytes read as words keep their order on little-endian hosts.
    lut = littleEndian ? new Uint32Array(buf, COLOURS_HEADER, 65536)
                       : Uint32Array.from({ length: 65536 }, (_, i) => dv.getUint32(COLOURS_HEADER + 4 * i, true));
    view.colours = { near: dv.getUint16(4, true), far: dv.getUint16(6, true) };
  }
}

function onText(msg) {
  if (msg.type === 'hello') {
    view.hello = msg;
    $('camera').textContent = `${msg.product} (${msg.uri})`;
    document.body.classList.toggle('replay', msg.replay_frames >= 0);
    $('seek').max = Math.max(0, msg.replay_frames - 1);
    buildFilters(msg.filters);
  } else if (msg.type === 'status') {
    showStatus(msg);
  } else if (msg.type === 'reply') {
    $('message').textContent = msg.ok ? '' : `${msg.cmd}: ${msg.error}`;
  }
}

// ---- drawing ------------------------------------------------------------------

const distCtx = $('dist').getContext('2d');
const irCtx = $('ir').getContext('2d');
let distImage = null, irImage = null;

function drawImages(buf) {
  const dv = new DataView(buf);
  const seq = dv.getUint32(4, true);
  if (lastSeq && seq > lastSeq + 1) view.framesSkipped += seq - lastSeq - 1;
  lastSeq = seq;
  if (!lut) { send('cmd=ack'); return; } // no colours yet: nothing to draw with
  const t0 = performance.now();
  const w = dv.getUint16(8, true), h = dv.getUint16(10, true), n = w * h;
  const dist = littleEndian ? new Uint16Array(buf, FRAME_HEADER, n)
                            : Uint16Array.from({ length: n }, (_, i) => dv.getUint16(FRAME_HEADER + 2 * i, true));
  const ir = new Uint8Array(buf, FRAME_HEADER + 2 * n, n);
  if (!distImage || distImage.width !== w || distImage.height !== h) {
    for (const c of [$('dist'), $('ir')]) { c.width = w; c.height = h; }
    distImage = distCtx.createImageData(w, h);
    irImage = irCtx.createImageData(w, h);
  }
  const d32 = new Uint32Array(distImage.data.buffer), i32 = new Uint32Array(irImage.data.buffer);
  for (let i = 0; i < n; i++) {
    d32[i] = lut[dist[i]];
    const g = ir[i];
    i32[i] = 0xff000000 | (g << 16) | (g << 8) | g;
  }
  distCtx.putImageData(distImage, 0, 0);
  irCtx.putImageData(irImage, 0, 0);
  frame = view.frame = { w, h, dist };
  cloudDue = true;
  view.framesDrawn++;
  view.lastFrameIdx = dv.getUint16(12, true);
  view.drawMs.images = performance.now() - t0;
  send('cmd=ack');
  showCursor();
}

function drawCloud() {
  requestAnimationFrame(drawCloud);
  if (!cloudDue) return;
  cloudDue = false;
  const t0 = performance.now();
  updateCloud(frame.dist, frame.w * frame.h);
  view.drawMs.cloud = performance.now() - t0;
}
requestAnimationFrame(drawCloud);

// ---- point cloud -------------------------------------------------------------

const renderer = new THREE.WebGLRenderer({ antialias: false, preserveDrawingBuffer: true });
$('cloud').appendChild(renderer.domElement);
renderer.domElement.id = 'cloud-canvas';
const scene = new THREE.Scene();
const camera = new THREE.PerspectiveCamera(60, 1, 0.05, 100);
camera.position.set(0, 0, 1);
const controls = new OrbitControls(camera, renderer.domElement);
controls.target.set(0, 0, -2.5);
controls.update();
const geometry = new THREE.BufferGeometry();
const points = new THREE.Points(geometry, new THREE.PointsMaterial({ size: 2, sizeAttenuation: false, vertexColors: THREE.VertexColors }));
points.scale.set(1, -1, -1); // camera axes (y down, z forward) to three.js's (y up, z back)
points.frustumCulled = false;
scene.add(points);

function resize() {
  const el = $('cloud');
  renderer.setSize(el.clientWidth, el.clientHeight);
  camera.aspect = el.clientWidth / el.clientHeight;
  camera.updateProjectionMatrix();
}
window.addEventListener('resize', resize);
resize();

function updateCloud(dist, n) {
  if (!rays || rays.length !== 3 * n) { renderer.clear(); return; }
  let pos = geometry.getAttribute('position');
  if (!pos || pos.count !== n) {
    geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(3 * n), 3));
    geometry.setAttribute('color', new THREE.BufferAttribute(new Uint8Array(3 * n), 3, true));
    pos = geometry.getAttribute('position');
  }
  const xyz = pos.array, rgb = geometry.getAttribute('color').array;
  for (let i = 0; i < n; i++) {
    const d = dist[i];
    const m = d > 0 && d <= NO_DISTANCE ? d / 1000 : 0; // unmeasured pixels sit at the eye
    xyz[3 * i] = m * rays[3 * i];
    xyz[3 * i + 1] = m * rays[3 * i + 1];
    xyz[3 * i + 2] = m * rays[3 * i + 2];
    const c = lut[d];
    rgb[3 * i] = c & 0xff; rgb[3 * i + 1] = (c >> 8) & 0xff; rgb[3 * i + 2] = (c >> 16) & 0xff;
  }
  pos.needsUpdate = true;
  geometry.getAttribute('color').needsUpdate = true;
  renderer.render(scene, camera);
}

controls.addEventListener('change', () => renderer.render(scene, camera));

// ---- status and cursor -----------------------------------------------------------

function showStatus(s) {
  view.status = s;
  document.body.classList.toggle('watching', !s.control);
  $('role').textContent = `${s.pages} page(s); this one ${s.control ? 'controls the camera' : 'watches'}`;
  const temp = (t) => (t / 10).toFixed(1);
  $('status').textContent = `${s.rate.toFixed(1)} frames/s (set ${s.fps})` +
    ` · frames ${s.frames} · dropped ${s.dropped} · discarded ${s.discarded}` +
    ` · page skipped ${view.framesSkipped} · ${temp(s.temp_cb)} / ${temp(s.temp_ib)} °C` +
    (s.capturing ? '' : ' · stopped') + (s.error ? ` · ${s.error}` : '');
  for (const [id, v] of [['fps', s.fps], ['intg', s.intg]])
    if (document.activeElement !== $(id)) $(id).value = v;
  for (const [name, v] of Object.entries(s.filters)) {
    const el = $(`filter-${name}`);
    if (!el || document.activeElement === el) continue;
    if (el.type === 'checkbox') el.checked = v > 0; else el.value = v;
  }
  $('record').textContent = s.recording ? 'stop recording' : 'start recording';
  $('rec-state').textContent = s.recording ? `${s.recording}, ${s.rec_mb.toFixed(1)} MB` : '';
  $('play').textContent = s.capturing ? 'pause' : 'play';
  if (document.activeElement !== $('seek')) $('seek').value = s.replay_pos;
  $('pos').textContent = view.hello && view.hello.replay_frames >= 0 ? `${s.replay_pos} / ${view.hello.replay_frames}` : '';
}

function showCursor() {
  if (!frame) return;
  const x = cursor ? cursor.x : frame.w >> 1, y = cursor ? cursor.y : frame.h >> 1;
  const d = frame.dist[y * frame.w + x];
  const text = d === 0 ? 'no measurement' : d > NO_DISTANCE ? `code ${d}` : `${d} mm`;
  $('cursor').textContent = `${cursor ? 'at' : 'centre'} (${x}, ${y}): ${text}`;
}

for (const id of ['dist', 'ir']) {
  const c = $(id);
  c.addEventListener('mousemove', (e) => {
    const r = c.getBoundingClientRect();
    cursor = { x: Math.min(c.width - 1, Math.floor((e.clientX - r.left) * c.width / r.width)),
               y: Math.min(c.height - 1, Math.floor((e.clientY - r.top) * c.height / r.height)) };
    showCursor();
  });
  c.addEventListener('mouseleave', () => { cursor = null; showCursor(); });
}

// ---- controls ------------------------------------------------------------------

function applyRange() {
  send(`cmd=range&near=${$('near').value}&far=${$('far').value}`);
}
$('apply-range').onclick = applyRange;
$('apply-fps').onclick = () => send(`cmd=fps&value=${$('fps').value}`);
$('apply-intg').onclick = () => send(`cmd=intg&value=${$('intg').value}`);
$('record').onclick = () => send(`cmd=record&value=${view.status && view.status.recording ? 0 : 1}`);
$('play').onclick = () => send(`cmd=play&value=${view.status && view.status.capturing ? 0 : 1}`);
$('seek').onchange = () => send(`cmd=seek&value=${$('seek').value}`);

function buildFilters(filters) {
  const box = $('filters');
  box.textContent = '';
  for (const f of filters) {
    const label = document.createElement('label');
    const input = document.createElement('input');
    input.id = `filter-${f.name}`;
    if (f.max === 1) {
      input.type = 'checkbox';
      input.onchange = () => send(`cmd=filter&name=${f.name}&value=${input.checked ? 1 : 0}`);
      label.append(input, ` ${f.name}`);
    } else {
      input.type = 'number';
      input.min = 0;
      input.max = f.max;
      input.onchange = () => send(`cmd=filter&name=${f.name}&value=${input.value}`);
      label.append(`${f.name} `, input, ' (0: off)');
    }
    box.append(label, document.createElement('br'));
  }
}
