// The event display's page: the current event's waveforms drawn on a canvas, its facts and pulse
// features, the run's live counts and the per-channel histograms the server fills.
//
// Everything that comes from the acquisition (names, metadata, error texts) goes through shown()
// and into the page as text (textContent), never as HTML. Waveforms arrive as binary arrays and are
// drawn reduced to what a pixel column can show (first, lowest, highest and last sample of each
// column), so a full 96 x 4096 event costs one pass over its samples.
"use strict";

// --- text from the acquisition -------------------------------------------------------------------

const NAMED_ESCAPES = { "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t" };
// Characters that do not draw themselves: controls, format characters (direction overrides),
// line and paragraph separators, and lone surrogates (bytes of a name that was not UTF-8).
const UNSHOWN = /[\p{Cc}\p{Cf}\p{Cs}\p{Zl}\p{Zp}\\]/u;

function hex(code, digits) { return code.toString(16).padStart(digits, "0"); }

function escapeChar(ch) {
  if (ch in NAMED_ESCAPES) return NAMED_ESCAPES[ch];
  const code = ch.codePointAt(0);
  if (code >= 0xdc80 && code <= 0xdcff) return "\\x" + hex(code - 0xdc00, 2); // a byte that was not UTF-8
  return code < 0x100 ? "\\x" + hex(code, 2) : code < 0x10000 ? "\\u" + hex(code, 4) : "\\U" + hex(code, 8);
}

// `text` as it may be shown: unshown characters as backslash escapes (a backslash doubled), at most
// `limit` characters of it. The same rules as the command line's.
function shown(text, limit) {
  const chars = Array.from(String(text));
  let more = 0;
  if (limit != null && chars.length > limit) { more = chars.length - limit; chars.length = limit; }
  const out = chars.map((c) => (UNSHOWN.test(c) ? escapeChar(c) : c)).join("");
  return out + (more ? `... (${more.toLocaleString("en")} more characters)` : "");
}

function setText(id, text) { document.getElementById(id).textContent = text; }

function errorText(e) {
  if (!e) return "";
  return shown(`${e.type}: ${e.message}`, 2000);
}

function causeText(e) {
  return e && e.cause_type ? shown(`cause: ${e.cause_type}: ${e.cause}`, 2000) : "";
}

// --- numbers -------------------------------------------------------------------------------------

// The unit of each pulse feature; one not listed has none.
const FEATURE_UNITS = {
  baseline: "ADC counts", noise: "ADC counts", amplitude: "ADC counts", integral: "ADC counts × samples",
  peak_time: "samples", cfd_time: "samples", rise_time: "samples", tot: "samples",
};
const unitOf = (feature) => FEATURE_UNITS[feature] || "";

const count = (n) => Number(n).toLocaleString("en");

function number(v) {
  if (v === null || v === undefined) return "NaN";
  const a = Math.abs(v);
  if (a !== 0 && (a >= 1e6 || a < 1e-3)) return v.toExponential(3);
  return String(Number(v.toPrecision(5)));
}

// Round steps (1, 2, 2.5, 5 x 10^k) for about `want` ticks over [lo, hi], at least two of them.
function ticks(lo, hi, want) {
  if (!(hi > lo)) return [lo];
  const raw = (hi - lo) / Math.max(1, want);
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  const steps = [0.1, 0.2, 0.25, 0.5, 1, 2, 2.5, 5, 10].map((m) => m * mag);
  let k = steps.findIndex((s) => s >= raw);
  for (; ; k--) {
    const step = steps[k], out = [];
    for (let t = Math.ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) out.push(Math.abs(t) < step * 1e-9 ? 0 : t);
    if (out.length >= 2 || k === 0) return out;
  }
}

function tickLabel(t) {
  const a = Math.abs(t);
  return a >= 1e5 || (a < 1e-2 && a !== 0) ? t.toExponential(1) : String(Number(t.toPrecision(6)));
}

// --- state ---------------------------------------------------------------------------------------

const state = {
  run: null,
  events: 0,
  index: null, // the event shown (or whose error is shown)
  event: null, // {index, channels: [{samples, x, has}]}
  latest: false,
  pedestals: false,
  layout: "grid",
  selection: null, // channel numbers asked for, or null for every channel with samples
  zoom: { x: null, y: null }, // [lo, hi] each, kept from event to event
  want: null, // the event asked for last, not yet fetched
  fetching: null, // the event being fetched
  wantPress: null, // when the key or button that asked for it was pressed
  inflight: false,
  histFeature: "amplitude",
  histVersion: -1,
  hist: null,
  histLog: false,
  panels: [],
};

// What tests and benchmarks read: the panel of each channel drawn, and when events were painted.
const probe = { panels: [], painted: 0, shownEvent: null, latencies: [], timings: [], paintLog: [], hist: null, status: null };
window.tavview = probe;
// True when no event is asked for, being fetched, or drawn but not yet painted.
Object.defineProperty(probe, "settled", { get: () => !state.inflight && state.want === null && probe.painted === state.shows });

function keep(list, item, max) { list.push(item); if (list.length > max) list.splice(0, list.length - max); }

// --- the server ----------------------------------------------------------------------------------

async function getJSON(url) {
  const r = await fetch(url, { cache: "no-store" });
  return { ok: r.ok, status: r.status, body: await r.json() };
}

async function postJSON(url, body) {
  const r = await fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return { ok: r.ok, body: await r.json() };
}

// The binary waveform answer: "TAVE", header length, JSON header, the samples (uint16 or float32),
// then the time indices of the channels whose time axis is listed. A channel's `x` is its list of
// time indices, or null: its time then goes on by one per sample from `x0`, modulo 65536 (`timed`
// false: no time axis, drawn against the sample position).
function decodeEvent(buffer) {
  const view = new DataView(buffer);
  const magic = String.fromCharCode(view.getUint8(0), view.getUint8(1), view.getUint8(2), view.getUint8(3));
  if (magic !== "TAVE") throw new Error("not a waveform answer");
  const length = view.getUint32(4, true);
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 8, length)));
  const total = header.samples.reduce((a, b) => a + b, 0);
  const Kind = header.kind === "f4" ? Float32Array : Uint16Array;
  const samples = new Kind(buffer, 8 + length, total);
  const timesAt = 8 + length + Math.ceil((total * Kind.BYTES_PER_ELEMENT) / 4) * 4;
  const listed = header.samples.reduce((a, n, c) => a + (header.time[c] === "list" ? n : 0), 0);
  const times = new Uint16Array(buffer, timesAt, listed);
  const channels = [];
  let s = 0, t = 0;
  header.samples.forEach((n, c) => {
    const mode = header.time[c];
    const ch = { samples: samples.subarray(s, s + n), n, x: null, x0: mode === "run" ? header.start[c] : 0,
      timed: mode !== "none" };
    if (mode === "list") { ch.x = times.subarray(t, t + n); t += n; }
    s += n;
    channels.push(ch);
  });
  return { index: header.event, channels };
}

function load(index, pressed) {
  if (index === null || index < 0) return;
  state.want = index;
  state.wantPress = pressed ?? null;
  if (!state.inflight) fetchEvent();
}

async function fetchEvent() {
  state.inflight = true;
  try {
    while (state.want !== null) {
      const index = state.want, pressed = state.wantPress;
      state.want = null;
      state.fetching = index;
      let answer;
      const asked = performance.now();
      try {
        const r = await fetch(`api/event/${index}?pedestals=${state.pedestals ? 1 : 0}`, { cache: "no-store" });
        if (r.ok) answer = { event: decodeEvent(await r.arrayBuffer()) };
        else answer = { error: await r.json(), status: r.status };
      } catch (e) {
        answer = { error: { error: { type: "connection", message: String(e) } }, status: 0 };
      }
      answer.asked = asked;
      answer.received = performance.now();
      // Shown even when a newer event is already asked for: a held key shows the events it passes.
      show(index, answer, pressed);
    }
  } finally {
    state.inflight = false;
    state.fetching = null;
  }
}

const FACTS_AFTER = 120; // ms an event stays shown before its facts are asked for

function show(index, answer, pressed) {
  state.index = index;
  state.shows = (state.shows || 0) + 1;
  document.getElementById("jump").value = String(index);
  setText("event-number", `event ${count(index)}`);
  setText("event-facts", "");
  clearFeatures();
  const box = document.getElementById("event-error");
  if (answer.error) {
    const e = answer.error.error || {};
    state.event = null;
    const what = answer.status === 422 ? `event ${count(index)} does not read` : `event ${count(index)}`;
    setText("event-error-text", `${what}: ${errorText(e)}`);
    setText("event-error-cause", causeText(e));
    box.hidden = false;
  } else {
    box.hidden = true;
    state.event = answer.event;
    // The facts and features follow once stepping pauses: a reader stepping fast waits for no one.
    clearTimeout(state.factsTimer);
    state.factsTimer = setTimeout(() => { if (state.index === index && state.want === null) fetchFacts(index); }, FACTS_AFTER);
  }
  draw();
  const drawn = performance.now();
  afterPaint(() => {
    probe.painted += 1;
    probe.shownEvent = index;
    document.body.dataset.event = String(index);
    document.body.dataset.eventState = answer.error ? "error" : "shown";
    const now = performance.now();
    if (pressed != null) keep(probe.latencies, now - pressed, 5000);
    keep(probe.timings, { fetch: answer.received - answer.asked, draw: drawn - answer.received, paint: now - drawn }, 5000);
    keep(probe.paintLog, { event: index, at: performance.timeOrigin + now }, 5000);
  });
}

// Runs `then` once the frame holding what was drawn has been painted.
function afterPaint(then) {
  requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = then;
    channel.port2.postMessage(null);
  });
}

async function fetchFacts(index) {
  let r;
  try {
    r = await getJSON(`api/facts/${index}?pedestals=${state.pedestals ? 1 : 0}`);
  } catch (e) {
    return;
  }
  if (state.index !== index) return;
  const f = r.body;
  if (!r.ok) { setText("event-facts", errorText(f.error)); return; }
  const parts = [`chunk ${f.chunk}, record ${count(f.record)}`];
  if (f.raw_error) parts.push(errorText(f.raw_error));
  else parts.push(`pkg_num ${f.pkg_num}`, `event_num ${f.event_num}`, `packet ${count(f.length)} bytes`);
  setText("event-facts", "· " + parts.join(" · "));
  fillFeatures(f);
}

function clearFeatures() {
  document.getElementById("features").replaceChildren();
  setText("features-note", "");
}

function fillFeatures(f) {
  const table = document.getElementById("features");
  if (f.error || !f.features) {
    table.replaceChildren();
    setText("features-note", f.error ? `no features: ${errorText(f.error)}` : "");
    return;
  }
  setText("features-note", state.pedestals ? "pedestals subtracted" : "");
  const names = Object.keys(f.features);
  const head = document.createElement("tr"), units = document.createElement("tr");
  for (const name of ["channel", ...names]) {
    const th = document.createElement("th");
    th.textContent = shown(name, 40);
    head.appendChild(th);
    const unit = document.createElement("th");
    unit.className = "unit";
    unit.textContent = name === "channel" ? "" : unitOf(name);
    units.appendChild(unit);
  }
  const rows = [head, units];
  for (const c of channelsShown(f.features[names[0]].length)) {
    const tr = document.createElement("tr");
    const cells = [String(c), ...names.map((n) => number(f.features[n][c]))];
    for (const text of cells) {
      const td = document.createElement("td");
      td.textContent = text;
      tr.appendChild(td);
    }
    rows.push(tr);
  }
  table.replaceChildren(...rows);
}

// --- channels ------------------------------------------------------------------------------------

// "all", a range "0-15" or a list "0-3,8": the channel numbers in the order given, each once; null
// for "all"; undefined when the text is not such a list.
function parseChannels(text) {
  text = text.trim();
  if (text === "" || text.toLowerCase() === "all") return null;
  const out = [];
  for (const part of text.split(",")) {
    const m = /^\s*(\d+)\s*(?:-\s*(\d+)\s*)?$/.exec(part);
    if (!m) return undefined;
    const lo = Number(m[1]), hi = m[2] === undefined ? lo : Number(m[2]);
    if (hi < lo || hi > 65535) return undefined;
    for (let c = lo; c <= hi; c++) if (!out.includes(c)) out.push(c);
  }
  return out;
}

function channelsShown(total) {
  if (state.selection === null) {
    if (!state.event) return Array.from({ length: total }, (_, c) => c);
    return state.event.channels.map((ch, c) => (ch.n > 0 ? c : -1)).filter((c) => c >= 0);
  }
  return state.selection.filter((c) => c < total);
}

// --- drawing the event ---------------------------------------------------------------------------

const GRID_PANEL = { width: 170, height: 92 };
const MARGIN = { left: 46, right: 8, top: 16, bottom: 16 };
const OVERLAY_HEIGHT = 460;
const TRACE = "#1f5fa8";

// The canvas at `width` x `height` CSS pixels, white; its backing store is made anew only when the
// size changes. Canvases are opaque: the browser composites them without blending.
function sizeCanvas(canvas, width, height) {
  const ratio = window.devicePixelRatio || 1;
  const w = Math.round(width * ratio), h = Math.round(height * ratio);
  if (canvas.width !== w || canvas.height !== h) {
    canvas.style.height = `${height}px`;
    canvas.width = w;
    canvas.height = h;
  }
  const ctx = canvas.getContext("2d", { alpha: false });
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, width, height);
  return ctx;
}

// The time extent of the channels drawn.
function dataExtent(channels) {
  let lo = Infinity, hi = -Infinity;
  for (const ch of channels) {
    if (!ch || ch.n === 0) continue;
    const first = ch.x ? ch.x[0] : ch.x0, last = ch.x ? ch.x[ch.n - 1] : (ch.x0 + ch.n - 1) & 0xffff;
    let a = Math.min(first, last), b = Math.max(first, last);
    if (last < first || (ch.x && ch.n > 2 && ch.x[1] < first)) { a = 0; b = 65535; } // wrapped, or out of order
    lo = Math.min(lo, a); hi = Math.max(hi, b);
  }
  return lo <= hi ? [lo, hi === lo ? lo + 1 : hi] : [0, 1];
}

// The range of values to show for envelopes: their lowest to highest, with a little margin.
function valueRange(envelopes) {
  let lo = Infinity, hi = -Infinity;
  for (const e of envelopes) if (e) { lo = Math.min(lo, e.min); hi = Math.max(hi, e.max); }
  if (!(lo <= hi)) return [0, 1];
  if (hi === lo) return [lo - 1, hi + 1];
  const pad = (hi - lo) * 0.06;
  return [lo - pad, hi + pad];
}

// The traces are set pixel by pixel into an image of the whole canvas, which is put on the canvas
// at once before the axes and texts are drawn over it: far cheaper to paint than paths of tens of
// thousands of segments. A trace is drawn from its envelope: per pixel column, its samples' first,
// lowest, highest and last value, and the column it joins from (a line through the columns between
// when zoomed in; none across a gap in the time index, where a window of the ring was not read).
let image = null;
const RGBA = new Map();

function traceImage(ctx) {
  const w = ctx.canvas.width, h = ctx.canvas.height;
  if (!image || image.width !== w || image.height !== h) {
    image = ctx.createImageData(w, h);
    image.words = new Uint32Array(image.data.buffer);
  }
  image.words.fill(0xffffffff); // white
  return image;
}

// A CSS colour as the 32-bit word of an opaque pixel (bytes R, G, B, A in memory).
function rgba(css) {
  if (!RGBA.has(css)) {
    const probe = document.createElement("canvas").getContext("2d");
    probe.fillStyle = css;
    probe.fillRect(0, 0, 1, 1);
    const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
    RGBA.set(css, ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0);
  }
  return RGBA.get(css);
}

// The envelope of `ch` over `w` pixel columns for times [x0, x1], in one pass over its samples.
// Columns -1 and w hold the samples just outside, so that lines run to the edges; `min` and `max`
// are over the columns inside. Arrays are indexed by column + 1.
function envelope(ch, x0, x1, w) {
  const n = w + 2;
  const e = { w, first: new Float32Array(n), low: new Float32Array(n), high: new Float32Array(n),
    last: new Float32Array(n), from: new Int32Array(n).fill(-2), min: Infinity, max: -Infinity };
  // -2 in `from`: the column holds no sample; -1: it joins no column.
  if (!ch.x && ch.x0 + ch.n - 1 <= 0xffff) steadyEnvelope(e, ch.samples, ch.x0, ch.n, x0, x1);
  else anyEnvelope(e, ch, x0, x1);
  return e;
}

// Times that go on by one from `start`: each column's samples are a run of them, found from the
// column's edges, so the samples are only compared.
function steadyEnvelope(e, s, start, n, x0, x1) {
  const { w, first, low, high, last, from } = e;
  const scale = w / (x1 - x0);
  const kEnd = Math.min(n, Math.floor(x1 + 1 - start) + 1);
  let k = Math.max(0, Math.ceil(x0 - 1 - start)), col = -2, min = Infinity, max = -Infinity;
  while (k < kEnd) {
    let c = Math.floor((start + k - x0) * scale);
    c = c < -1 ? -1 : c >= w ? w : c;
    const stop = c >= w ? kEnd : Math.min(kEnd, Math.max(k + 1, Math.ceil(x0 + (c + 1) / scale - start)));
    let lo = s[k], hi = lo;
    for (let j = k + 1; j < stop; j++) {
      const v = s[j];
      if (v < lo) lo = v;
      else if (v > hi) hi = v;
    }
    const at = c + 1;
    first[at] = s[k]; low[at] = lo; high[at] = hi; last[at] = s[stop - 1];
    from[at] = col === -2 ? -1 : col;
    if (c >= 0 && c < w) { if (lo < min) min = lo; if (hi > max) max = hi; }
    col = c;
    k = stop;
  }
  e.min = min;
  e.max = max;
}

// Any time axis: windows not read leave gaps (no line across them), and times need not rise.
function anyEnvelope(e, ch, x0, x1) {
  const { w, first, low, high, last, from } = e;
  const s = ch.samples, xs = ch.x, start = ch.x0, scale = w / (x1 - x0);
  let col = -2, prev = NaN, joined = false, min = Infinity, max = -Infinity;
  for (let k = 0; k < ch.n; k++) {
    const x = xs ? xs[k] : (start + k) & 0xffff;
    const v = s[k];
    if (x - prev !== 1) joined = false;
    prev = x;
    if (v !== v || x < x0 - 1 || x > x1 + 1) { joined = false; continue; }
    let c = Math.floor((x - x0) * scale);
    c = c < -1 ? -1 : c >= w ? w : c;
    const at = c + 1;
    if (from[at] === -2) { first[at] = low[at] = high[at] = v; from[at] = joined && c !== col ? col : -1; }
    else { if (v < low[at]) low[at] = v; if (v > high[at]) high[at] = v; }
    last[at] = v;
    col = c;
    joined = true;
    if (c >= 0 && c < w) { if (v < min) min = v; if (v > max) max = v; }
  }
  e.min = min;
  e.max = max;
}

// The envelope `e` in `rect` (CSS pixels) of the image, for values [y0, y1]: a vertical span per
// column, and the line from the column it joins from.
function paintTrace(img, e, rect, y0, y1, colour) {
  const ratio = window.devicePixelRatio || 1;
  const left = Math.round(rect.x * ratio), top = Math.round(rect.y * ratio);
  const w = e.w, bottom = top + Math.round(rect.h * ratio) - 1;
  const words = img.words, stride = img.width;
  const sy = (bottom - top) / (y1 - y0), base = bottom + y0 * sy; // pixel row of value v: base - v * sy
  const { first, low, high, last, from } = e;
  // Spans as (column, one end, other end) into a list, then set: one loop over pixel rows.
  const spans = [];
  for (let c = -1; c <= w; c++) {
    const at = c + 1, f = from[at];
    if (f === -2) continue;
    spans.push(c, base - low[at] * sy, base - high[at] * sy);
    if (f < -1) continue;
    const ya = base - last[f + 1] * sy, yb = base - first[at] * sy;
    if (c === f + 1) spans.push(c, ya, yb);
    else for (let cc = f + 1; cc < c; cc++) { // a line through the columns between
      spans.push(cc, ya + ((yb - ya) * (cc - 0.5 - f)) / (c - f), ya + ((yb - ya) * (cc + 0.5 - f)) / (c - f));
    }
  }
  for (let k = 0; k < spans.length; k += 3) {
    const c = spans[k];
    if (c < 0 || c >= w) continue;
    const a = spans[k + 1], b = spans[k + 2];
    let lo = Math.round(a < b ? a : b), hi = Math.round(a < b ? b : a);
    if (lo < top) lo = top;
    if (hi > bottom) hi = bottom;
    for (let at = lo * stride + left + c, end = hi * stride + left + c; at <= end; at += stride) words[at] = colour;
  }
}

function drawAxes(ctx, rect, x0, x1, y0, y1, xLabels, yTicks) {
  ctx.strokeStyle = "#c9ced4";
  ctx.lineWidth = 1;
  ctx.strokeRect(rect.x + 0.5, rect.y + 0.5, rect.w, rect.h);
  ctx.fillStyle = "#5d6670";
  ctx.font = "10px system-ui, sans-serif";
  ctx.textAlign = "right";
  ctx.textBaseline = "middle";
  for (const t of ticks(y0, y1, yTicks)) {
    const Y = rect.y + rect.h - (t - y0) * rect.h / (y1 - y0);
    ctx.fillText(tickLabel(t), rect.x - 3, Y);
    ctx.fillRect(rect.x - 2, Math.round(Y), 2, 1);
  }
  if (!xLabels) return;
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  for (const t of ticks(x0, x1, Math.max(2, Math.floor(rect.w / 70)))) {
    const X = rect.x + (t - x0) * rect.w / (x1 - x0);
    ctx.fillText(tickLabel(t), X, rect.y + rect.h + 2);
    ctx.fillRect(Math.round(X), rect.y + rect.h, 1, 2);
  }
}

function valueUnit() { return state.pedestals ? "ADC counts (pedestals subtracted)" : "ADC counts"; }

function timeUnit(channels) {
  const withTime = channels.map((ch) => ch && ch.timed);
  return withTime.every((t) => t) ? "time index (samples)"
    : withTime.every((t) => !t) ? "sample position (samples)" : "time index (samples; position where a channel has no time axis)";
}

function colour(k, n) { return n <= 1 ? "#1f5fa8" : `hsl(${Math.round((k * 330) / n)}, 70%, 38%)`; }

function draw() {
  const canvas = document.getElementById("waves");
  const width = canvas.parentElement.clientWidth;
  const ev = state.event;
  const total = ev ? ev.channels.length : 0;
  const shownChannels = ev ? channelsShown(total) : [];
  noteChannels(total);
  state.panels = [];
  if (!ev || shownChannels.length === 0) {
    const ctx = sizeCanvas(canvas, width, 120);
    ctx.fillStyle = "#5d6670";
    ctx.font = "13px system-ui, sans-serif";
    ctx.fillText(ev ? "no channel to draw: the channels asked for have no samples in this event" :
      state.index === null ? "waiting for the first event" : "nothing to draw: the event does not read", 12, 40);
    probe.panels = [];
    return;
  }
  const chs = shownChannels.map((c) => ev.channels[c]);
  const [dx0, dx1] = dataExtent(chs);
  const [x0, x1] = state.zoom.x || [dx0, dx1];
  if (state.layout === "overlay") drawOverlay(canvas, width, shownChannels, chs, x0, x1);
  else drawGrid(canvas, width, shownChannels, chs, x0, x1);
  probe.panels = state.panels.map((p) => ({ channel: p.channel, x: p.x, y: p.y, w: p.w, h: p.h, x0: p.x0, x1: p.x1,
    y0: p.y0, y1: p.y1, overlay: p.overlay }));
  probe.colours = state.panels.map((p) => p.colour);
  probe.axisLabels = `${timeUnit(chs)} | ${valueUnit()}`;
}

function drawGrid(canvas, width, channels, chs, x0, x1) {
  const cols = Math.max(1, Math.min(channels.length, Math.floor(width / GRID_PANEL.width)));
  const rows = Math.ceil(channels.length / cols);
  const cellW = width / cols, cellH = GRID_PANEL.height;
  const height = rows * cellH + 34;
  const ctx = sizeCanvas(canvas, width, height);
  const img = traceImage(ctx), ink = rgba(TRACE);
  const panels = channels.map((c, k) => {
    const ch = chs[k];
    const row = Math.floor(k / cols), col = k % cols;
    const rect = { x: Math.floor(col * cellW + MARGIN.left), y: row * cellH + MARGIN.top,
      w: Math.floor(cellW - MARGIN.left - MARGIN.right), h: cellH - MARGIN.top - MARGIN.bottom };
    const e = ch.n ? envelope(ch, x0, x1, Math.round(rect.w * (window.devicePixelRatio || 1))) : null;
    const [y0, y1] = valueRange([e]);
    if (e) paintTrace(img, e, rect, y0, y1, ink);
    return { c, k, ch, row, rect, y0, y1 };
  });
  ctx.putImageData(img, 0, 0);
  panels.forEach(({ c, k, ch, row, rect, y0, y1 }) => {
    drawAxes(ctx, rect, x0, x1, y0, y1, row === rows - 1 || k + cols >= channels.length, 2);
    ctx.fillStyle = "#1b1f24";
    ctx.font = "11px system-ui, sans-serif";
    ctx.textAlign = "left";
    ctx.textBaseline = "bottom";
    ctx.fillText(`channel ${c}`, rect.x + 2, rect.y - 1);
    if (ch.n === 0) {
      ctx.fillStyle = "#5d6670";
      ctx.fillText("no samples", rect.x + 8, rect.y + rect.h / 2 + 5);
    }
    state.panels.push({ channel: c, x: rect.x, y: rect.y, w: rect.w, h: rect.h, x0, x1, y0, y1, overlay: false, colour: TRACE });
  });
  ctx.fillStyle = "#1b1f24";
  ctx.font = "12px system-ui, sans-serif";
  ctx.textAlign = "center";
  ctx.textBaseline = "bottom";
  ctx.fillText(`${valueUnit()} against ${timeUnit(chs)}`, width / 2, height - 1);
}

function drawOverlay(canvas, width, channels, chs, x0, x1) {
  const height = OVERLAY_HEIGHT;
  const ctx = sizeCanvas(canvas, width, height);
  const legend = channels.length <= 16 ? 90 : 0;
  const rect = { x: 70, y: 10, w: Math.floor(width - 70 - 12 - legend), h: height - 10 - 40 };
  const w = Math.round(rect.w * (window.devicePixelRatio || 1));
  const envelopes = chs.map((ch) => (ch.n ? envelope(ch, x0, x1, w) : null));
  const [y0, y1] = state.zoom.y || valueRange(envelopes);
  const img = traceImage(ctx);
  envelopes.forEach((e, k) => { if (e) paintTrace(img, e, rect, y0, y1, rgba(colour(k, chs.length))); });
  ctx.putImageData(img, 0, 0);
  drawAxes(ctx, rect, x0, x1, y0, y1, true, 6);
  ctx.font = "11px system-ui, sans-serif";
  ctx.textAlign = "left";
  ctx.textBaseline = "middle";
  if (legend) channels.forEach((c, k) => {
    ctx.fillStyle = colour(k, chs.length);
    ctx.fillRect(rect.x + rect.w + 12, rect.y + 8 + k * 16, 14, 3);
    ctx.fillStyle = "#1b1f24";
    ctx.fillText(`channel ${c}`, rect.x + rect.w + 30, rect.y + 9 + k * 16);
  });
  ctx.fillStyle = "#1b1f24";
  ctx.font = "12px system-ui, sans-serif";
  ctx.textAlign = "center";
  ctx.textBaseline = "bottom";
  ctx.fillText(timeUnit(chs), rect.x + rect.w / 2, height - 2);
  ctx.save();
  ctx.translate(14, rect.y + rect.h / 2);
  ctx.rotate(-Math.PI / 2);
  ctx.textBaseline = "middle";
  ctx.fillText(valueUnit(), 0, 0);
  ctx.restore();
  channels.forEach((c, k) => state.panels.push({ channel: c, x: rect.x, y: rect.y, w: rect.w, h: rect.h, x0, x1, y0, y1,
    overlay: true, colour: colour(k, chs.length) }));
}

function noteChannels(total) {
  let note = "";
  if (state.selection && total) {
    const missing = state.selection.filter((c) => c >= total);
    if (missing.length) note = `this board has channels 0 to ${total - 1}: ${missing.length} asked for are not drawn`;
  }
  setText("channels-note", note);
}

// --- zoom ----------------------------------------------------------------------------------------

function panelAt(x, y) {
  return state.panels.find((p) => x >= p.x && x <= p.x + p.w && y >= p.y && y <= p.y + p.h);
}

function canvasPoint(event) {
  const r = document.getElementById("waves").getBoundingClientRect();
  return [event.clientX - r.left, event.clientY - r.top];
}

function setupZoom() {
  const canvas = document.getElementById("waves");
  const box = document.getElementById("selection");
  let drag = null;
  canvas.addEventListener("mousedown", (e) => {
    const [x, y] = canvasPoint(e);
    const p = panelAt(x, y);
    if (!p || e.button !== 0) return;
    drag = { p, x, y, x2: x, y2: y };
    e.preventDefault();
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur(); // the arrow keys step
  });
  window.addEventListener("mousemove", (e) => {
    if (!drag) return;
    const [x, y] = canvasPoint(e);
    drag.x2 = Math.max(drag.p.x, Math.min(drag.p.x + drag.p.w, x));
    drag.y2 = Math.max(drag.p.y, Math.min(drag.p.y + drag.p.h, y));
    const top = drag.p.overlay ? Math.min(drag.y, drag.y2) : drag.p.y;
    const h = drag.p.overlay ? Math.abs(drag.y2 - drag.y) : drag.p.h;
    Object.assign(box.style, { left: `${Math.min(drag.x, drag.x2)}px`, top: `${top}px`,
      width: `${Math.abs(drag.x2 - drag.x)}px`, height: `${h}px` });
    box.hidden = false;
  });
  window.addEventListener("mouseup", () => {
    if (!drag) return;
    const { p, x, y, x2, y2 } = drag;
    drag = null;
    box.hidden = true;
    if (Math.abs(x2 - x) < 4 && Math.abs(y2 - y) < 4) return;
    const toX = (px) => p.x0 + ((px - p.x) / p.w) * (p.x1 - p.x0);
    const toY = (py) => p.y0 + ((p.y + p.h - py) / p.h) * (p.y1 - p.y0);
    if (Math.abs(x2 - x) >= 4) state.zoom.x = [toX(Math.min(x, x2)), toX(Math.max(x, x2))];
    if (p.overlay && Math.abs(y2 - y) >= 4) state.zoom.y = [toY(Math.max(y, y2)), toY(Math.min(y, y2))];
    draw();
  });
  canvas.addEventListener("wheel", (e) => {
    const [x, y] = canvasPoint(e);
    const p = panelAt(x, y);
    if (!p) return;
    e.preventDefault();
    const at = p.x0 + ((x - p.x) / p.w) * (p.x1 - p.x0);
    const factor = e.deltaY > 0 ? 1.25 : 0.8;
    const lo = at - (at - p.x0) * factor, hi = at + (p.x1 - at) * factor;
    if (hi - lo >= 2) state.zoom.x = [lo, hi];
    draw();
  }, { passive: false });
  canvas.addEventListener("dblclick", resetZoom);
}

function resetZoom() {
  state.zoom = { x: null, y: null };
  draw();
}

// --- stepping ------------------------------------------------------------------------------------

// The event the next step starts from: the one asked for last, whether shown yet or not.
function current() { return state.want ?? state.fetching ?? state.index; }

function step(delta, pressed) {
  const at = current();
  if (at === null) return;
  const target = Math.max(0, Math.min(state.events - 1, at + delta));
  setLatest(false);
  if (target !== at || state.index !== target) load(target, pressed);
}

function setLatest(on) {
  state.latest = on;
  document.getElementById("latest").checked = on;
  if (on && state.events > 0) load(state.events - 1);
}

function setupControls() {
  document.getElementById("prev").addEventListener("click", (e) => step(-1, e.timeStamp));
  document.getElementById("next").addEventListener("click", (e) => step(1, e.timeStamp));
  document.addEventListener("keydown", (e) => {
    const typing = e.target instanceof HTMLInputElement && e.target.type !== "checkbox" || e.target instanceof HTMLSelectElement;
    if (typing || e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.key === "ArrowLeft") { e.preventDefault(); step(-1, e.timeStamp); }
    else if (e.key === "ArrowRight") { e.preventDefault(); step(1, e.timeStamp); }
  });
  const jump = document.getElementById("jump");
  jump.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    const n = Number(jump.value);
    if (!Number.isInteger(n) || n < 0) return;
    setLatest(false);
    load(n, e.timeStamp);
    jump.blur(); // the arrow keys step again
  });
  document.getElementById("latest").addEventListener("change", (e) => setLatest(e.target.checked));
  document.getElementById("pedestals").addEventListener("change", (e) => {
    state.pedestals = e.target.checked;
    if (state.index !== null) load(state.index);
  });
  document.getElementById("layout").addEventListener("change", (e) => {
    state.layout = e.target.value;
    state.zoom.y = null;
    draw();
  });
  const channels = document.getElementById("channels");
  channels.addEventListener("change", () => {
    const parsed = parseChannels(channels.value);
    if (parsed === undefined) {
      setText("channels-note", "channels: all, a range (0-15) or a list (0-3,8,40)");
      return;
    }
    state.selection = parsed;
    draw();
    drawHists();
    if (state.index !== null && state.event) fetchFacts(state.index);
  });
  document.getElementById("reset-zoom").addEventListener("click", resetZoom);
  window.addEventListener("resize", () => { draw(); drawHists(); });
}

// --- live ----------------------------------------------------------------------------------------

const STATUS_EVERY = 250; // ms
const HIST_EVERY = 700; // ms at least between two fetches of the histograms

async function pollStatus() {
  try {
    const r = await getJSON("api/status");
    if (r.ok) live(r.body);
  } catch (e) {
    setText("live-error", "the server does not answer");
    document.getElementById("live-error").hidden = false;
  }
  setTimeout(pollStatus, STATUS_EVERY);
}

let lastHistFetch = 0;

function live(s) {
  probe.status = s;
  const grew = s.events !== state.events;
  state.events = s.events;
  setText("live-events", count(s.events));
  setText("live-chunks", count(s.chunks));
  setText("live-rate", s.rate >= 100 ? count(Math.round(s.rate)) : s.rate.toFixed(1));
  const failed = s.failed ? `${count(s.failed)} event${s.failed === 1 ? "" : "s"} failed to read` +
    (s.last_error ? `, the last, event ${count(s.last_error.event)}: ${errorText(s.last_error)}` : "") : "";
  setText("live-failed", failed);
  const err = document.getElementById("live-error");
  err.hidden = !s.count_error;
  if (s.count_error) setText("live-error", `the run's size cannot be read: ${errorText(s.count_error)}`);
  else if (err.textContent) err.textContent = "";
  document.getElementById("jump").max = String(Math.max(0, s.events - 1));
  if (s.events > 0 && (state.latest ? grew && current() !== s.events - 1 : state.index === null && current() === null)) {
    load(state.latest ? s.events - 1 : 0);
  }
  coverage(s);
  if (s.hist_version !== state.histVersion && performance.now() - lastHistFetch > HIST_EVERY) fetchHist();
}

function coverage(s) {
  const parts = [];
  const read = s.covered - s.start;
  parts.push(s.start > 0 ? `histograms over events ${count(s.start)} to ${count(Math.max(s.start, s.covered) - 1)}`
    : `histograms over ${count(s.covered)} of the run's ${count(s.events)} events`);
  if (s.filled !== read) parts.push(`${count(s.filled)} of them filled in`);
  if (s.skipped) parts.push(`${count(s.skipped)} skipped to keep up with the run`);
  if (s.failed) parts.push(`${count(s.failed)} failed to read`);
  const behind = s.events - s.covered;
  if (behind > 0) parts.push(`${count(behind)} not read yet`);
  probe.coverage = parts.join("; ");
  state.coverageText = probe.coverage;
  setText("hist-summary", histSummary());
}

// --- histograms ----------------------------------------------------------------------------------

async function fetchHist() {
  lastHistFetch = performance.now();
  let r;
  try {
    r = await getJSON(`api/hist?feature=${encodeURIComponent(state.histFeature)}`);
  } catch (e) {
    return;
  }
  if (!r.ok) return;
  state.hist = r.body;
  state.histVersion = r.body.version;
  probe.hist = r.body;
  const select = document.getElementById("hist-feature");
  const names = r.body.features.length ? r.body.features : [state.histFeature];
  if (select.options.length !== names.length || names.some((n, k) => select.options[k].value !== n)) {
    select.replaceChildren(...names.map((n) => {
      const o = document.createElement("option");
      o.value = n;
      o.textContent = shown(n, 40);
      return o;
    }));
    select.value = state.histFeature;
  }
  const h = r.body.histogram;
  if (h && document.activeElement !== document.getElementById("hist-lo") &&
      document.activeElement !== document.getElementById("hist-hi")) {
    document.getElementById("hist-lo").value = String(h.lo);
    document.getElementById("hist-hi").value = String(h.hi);
    document.getElementById("hist-bins").value = String(h.bins);
  }
  drawHists();
}

function histSummary() {
  const r = state.hist;
  if (!r) return "";
  const h = r.histogram;
  const parts = [state.coverageText || ""];
  if (state.run && state.run.pedestals.on) parts.push("pedestals subtracted");
  if (!h) {
    parts.push(r.waiting ? "the binning waits for the first events with a value" : "no values yet");
    if (r.waiting_nan) parts.push(`NaN ${count(r.waiting_nan)} so far`);
  }
  else {
    const nan = h.channels.reduce((a, c) => a + c.nan, 0);
    const under = h.channels.reduce((a, c) => a + c.under, 0);
    const over = h.channels.reduce((a, c) => a + c.over, 0);
    const unit = unitOf(r.feature);
    const source = r.binning === "user" ? "set by hand" : "from the first events";
    parts.push(`${shown(r.feature, 40)}${unit ? ` (${unit})` : ""} in ${h.bins} bins from ${number(h.lo)} to ` +
      `${number(h.hi)} (${source})`);
    parts.push(`NaN ${count(nan)}, below the range ${count(under)}, above it ${count(over)}, over all channels`);
  }
  return parts.filter((p) => p).join(" · ");
}

function drawHists() {
  const canvas = document.getElementById("hists");
  const width = canvas.parentElement.clientWidth;
  setText("hist-summary", histSummary());
  const h = state.hist && state.hist.histogram;
  if (!h) {
    sizeCanvas(canvas, width, 40);
    return;
  }
  const channels = channelsShown(h.channels.length).filter((c) => c < h.channels.length);
  const cols = Math.max(1, Math.min(channels.length, Math.floor((width - 10) / 190)));
  const rows = Math.ceil(channels.length / cols);
  const cellW = (width - 10) / cols, cellH = 104;
  const height = Math.max(40, rows * cellH + 4);
  const ctx = sizeCanvas(canvas, width, height);
  const log = document.getElementById("hist-log").checked;
  const scale = (v) => (log ? Math.log10(1 + v) : v);
  channels.forEach((c, k) => {
    const hc = h.channels[c];
    const row = Math.floor(k / cols), col = k % cols;
    const rect = { x: Math.floor(10 + col * cellW + 4), y: row * cellH + 28, w: Math.floor(cellW - 14), h: cellH - 44 };
    const top = Math.max(1, ...hc.counts.map(scale));
    ctx.strokeStyle = "#c9ced4";
    ctx.strokeRect(rect.x + 0.5, rect.y + 0.5, rect.w, rect.h);
    ctx.fillStyle = "rgba(31, 95, 168, 0.75)";
    const bw = rect.w / h.bins;
    hc.counts.forEach((n, b) => {
      if (!n) return;
      const bh = (scale(n) / top) * rect.h;
      ctx.fillRect(rect.x + b * bw, rect.y + rect.h - bh, Math.max(bw, 1), bh);
    });
    ctx.fillStyle = "#1b1f24";
    ctx.font = "11px system-ui, sans-serif";
    ctx.textAlign = "left";
    ctx.textBaseline = "bottom";
    const mean = hc.mean !== null ? ` · mean ${number(hc.mean)}` : "";
    ctx.fillText(`channel ${c} · ${count(hc.entries)} entries${mean}`, rect.x, rect.y - 13);
    ctx.fillStyle = hc.nan ? "#a15c00" : "#5d6670";
    ctx.fillText(`NaN ${count(hc.nan)} · under ${count(hc.under)} · over ${count(hc.over)}`, rect.x, rect.y - 1);
    ctx.fillStyle = "#5d6670";
    ctx.font = "10px system-ui, sans-serif";
    ctx.textBaseline = "top";
    ctx.fillText(tickLabel(h.lo), rect.x, rect.y + rect.h + 2);
    ctx.textAlign = "right";
    ctx.fillText(tickLabel(h.hi), rect.x + rect.w, rect.y + rect.h + 2);
  });
}

function setupHists() {
  const select = document.getElementById("hist-feature");
  select.addEventListener("change", () => { state.histFeature = select.value; state.histVersion = -1; fetchHist(); });
  document.getElementById("hist-log").addEventListener("change", drawHists);
  const note = (text) => setText("hist-note", text);
  document.getElementById("hist-apply").addEventListener("click", async () => {
    const lo = Number(document.getElementById("hist-lo").value), hi = Number(document.getElementById("hist-hi").value);
    const bins = Number(document.getElementById("hist-bins").value);
    const r = await postJSON("api/hist/binning", { feature: state.histFeature, lo, hi, bins });
    note(r.ok ? "" : errorText(r.body.error));
    state.histVersion = -1;
  });
  document.getElementById("hist-auto").addEventListener("click", async () => {
    const r = await postJSON("api/hist/binning", { feature: state.histFeature, auto: true });
    note(r.ok ? "" : errorText(r.body.error));
    state.histVersion = -1;
  });
  document.getElementById("hist-reset").addEventListener("click", async () => {
    await postJSON("api/hist/reset", {});
    state.histVersion = -1;
  });
}

// --- start ---------------------------------------------------------------------------------------

async function start() {
  setupControls();
  setupZoom();
  setupHists();
  let r;
  try {
    r = await getJSON("api/run");
  } catch (e) {
    setText("run-name", "the server does not answer: reload the page once it runs");
    return;
  }
  const run = (state.run = r.body);
  const name = shown(run.name, 200);
  setText("run-name", name);
  document.title = `${shown(run.name, 80)} · tavroacq view`;
  const p = run.params || {};
  const geometry = ["channels", "windows", "samples"].map((k) => p[k]).every((v) => typeof v === "number")
    ? ` · ${p.channels} channels, ${p.windows} windows of ${p.samples} samples` : "";
  setText("run-model", `${shown(run.model ?? "no model", 60)} board${geometry}`);
  const ped = document.getElementById("pedestals");
  state.pedestals = !!run.pedestals.on;
  ped.checked = state.pedestals;
  ped.disabled = !run.pedestals.usable;
  if (!run.pedestals.usable) {
    setText("pedestals-reason", `(${shown(run.pedestals.reason, 300)})`);
    document.getElementById("pedestals-label").title = shown(run.pedestals.reason, 300);
  }
  pollStatus();
}

start();
