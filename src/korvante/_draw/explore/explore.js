// korvante's map renderer: draws the links of a network (or of a comparison) that the page
// carries as typed arrays, with WebGL where the browser has it and a canvas 2D otherwise.
// It requests nothing: everything it needs is in the page.
//
// Coordinates arrive as 16-bit integers over the network's extent ("quanta"). The view maps
// them to the screen through a scale and an offset only, so panning and zooming change two
// uniforms and redraw; the vertex buffers are built once.
"use strict";

(function () {
  const QUANTA = 65535;
  const METRES_PER_DEGREE = 111195;  // along a meridian, on a sphere of 6,371 km
  const PICK_PIXELS = 6;             // how near the pointer a link or node must be
  const NODE_SPACING_PIXELS = 14;    // nodes are drawn (and picked) from this spacing on
  const MARK_PIXELS = 7;             // the side of a marked node, drawn at every zoom
  const FIT_MARGIN = 40;

  const root = document.documentElement;
  // Any failure marks the page, so that whoever waits for it to be drawn stops waiting.
  window.addEventListener("error", (event) => { root.dataset.error = String(event.message); });
  const $ = (id) => document.getElementById(id);
  const data = JSON.parse($("korvante-data").textContent);

  // ---- data -------------------------------------------------------------------------------

  function bytesOf(base64) {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(base64);
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  }

  // A typed array of the page: its bytes are in base64 in an element of their own.
  function typed(array) {
    const bytes = bytesOf($(`korvante-blob-${array.blob}`).textContent);
    const Type = window[array.type];
    return new Type(bytes.buffer, 0, bytes.byteLength / Type.BYTES_PER_ELEMENT);
  }

  // A field for the hover: value(i) gives the text of row i.
  function hoverField(entry) {
    if (entry.kind === "text") {
      const codes = typed(entry.codes);
      return { name: entry.name, value: (i) => entry.values[codes[i]] };
    }
    if (entry.kind === "scaled") {
      const codes = typed(entry.codes);
      const scale = Math.pow(10, entry.decimals);
      return { name: entry.name,
               value: (i) => String(entry.decimals ? (entry.base + codes[i]) / scale
                                                   : entry.base + codes[i]) };
    }
    const values = typed(entry.values);
    return { name: entry.name, value: (i) => String(values[i]) };
  }

  const nodes = {
    count: data.nodes.count, ids: typed(data.nodes.ids),
    qx: typed(data.nodes.x), qy: typed(data.nodes.y),
    fields: data.fields.nodes.map(hoverField),
  };
  const links = {
    count: data.links.count, a: typed(data.links.a), b: typed(data.links.b),
    colour: typed(data.links.colour), fields: data.fields.links.map(hoverField),
    // On a map of findings, the links without one come first and are drawn beneath the
    // nodes; the others above them.
    beneath: data.links.beneath === undefined ? data.links.count : data.links.beneath,
  };
  // The range of links (in drawing order) drawn wider so that they are seen: a comparison's
  // removed links, which would otherwise be specks under the others.
  const wide = data.wide || [0, 0];
  const palette = data.palette.map((hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)));
  // A comparison's changed values: per table, the links (sorted) and their field, old, new.
  const changes = (data.changes || []).map((table) => ({
    link: typed(table.link), field: hoverField(table.field),
    old: hoverField(table.old), now: hoverField(table.new),
  }));
  // A map of findings: the nodes marked in their code's colour, and the codes of the drawn
  // links and nodes for the hover (pairs sorted by link or node).
  const markedNodes = data.marked ? { node: typed(data.marked.node),
                                      colour: typed(data.marked.colour) } : null;
  const codePairs = (table) => ({ at: typed(table.at), code: typed(table.code) });
  const findings = data.findings ? { codes: data.findings.codes,
                                     links: codePairs(data.findings.links),
                                     nodes: codePairs(data.findings.nodes) } : null;

  // Map units: the data's units, with x shrunk by cos(latitude) for longitude and latitude so
  // that a map unit is as long across as up.
  const [xLow, xHigh, yLow, yHigh] = data.nodes.bounds;
  const geographic = data.nodes.geographic;
  const across = geographic ? Math.cos((yLow + yHigh) / 2 * Math.PI / 180) : 1;
  const extent = Math.max(xHigh - xLow, yHigh - yLow, 1e-9);
  const width = Math.max((xHigh - xLow) * across, extent * 1e-6);
  const height = Math.max(yHigh - yLow, extent * 1e-6);

  // ---- the view ---------------------------------------------------------------------------

  const canvas = $("canvas");
  const view = { x: width / 2, y: height / 2, zoom: 1 };  // centre in map units; px per unit
  let cssWidth = 1, cssHeight = 1;

  function fit(minX, maxX, minY, maxY, margin) {
    view.x = (minX + maxX) / 2;
    view.y = (minY + maxY) / 2;
    view.zoom = Math.min((cssWidth - 2 * margin) / Math.max(maxX - minX, width * 1e-4),
                         (cssHeight - 2 * margin) / Math.max(maxY - minY, height * 1e-4));
    view.zoom = Math.max(view.zoom, 1e-12);
  }

  const mapX = (qx) => qx / QUANTA * width;
  const mapY = (qy) => qy / QUANTA * height;
  const screenX = (mx) => (mx - view.x) * view.zoom + cssWidth / 2;
  const screenY = (my) => cssHeight / 2 - (my - view.y) * view.zoom;

  // Where a point of the data's own coordinates is on the page, in CSS pixels.
  function screenOf(x, y) {
    return [screenX((x - xLow) * across), screenY(y - yLow)];
  }

  function nodesShown() {
    return Math.sqrt(width * height / Math.max(nodes.count, 1)) * view.zoom >= NODE_SPACING_PIXELS;
  }

  // ---- drawing with WebGL ---------------------------------------------------------------------

  const VERTEX = `
    attribute vec2 position;
    attribute vec4 colour;
    uniform vec2 scale;
    uniform vec2 offset;
    uniform float pointSize;
    varying vec4 shade;
    void main() {
      gl_Position = vec4(position * scale + offset, 0.0, 1.0);
      gl_PointSize = pointSize;
      shade = colour;
    }`;
  const FRAGMENT = `
    precision mediump float;
    varying vec4 shade;
    void main() { gl_FragColor = shade; }`;

  function webglRenderer() {
    const gl = canvas.getContext("webgl", { antialias: false, preserveDrawingBuffer: true,
                                            alpha: false });
    if (!gl) return null;
    const program = gl.createProgram();
    for (const [type, source] of [[gl.VERTEX_SHADER, VERTEX], [gl.FRAGMENT_SHADER, FRAGMENT]]) {
      const shader = gl.createShader(type);
      gl.shaderSource(shader, source);
      gl.compileShader(shader);
      gl.attachShader(program, shader);
    }
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return null;
    gl.useProgram(program);
    const position = gl.getAttribLocation(program, "position");
    const colour = gl.getAttribLocation(program, "colour");
    const scale = gl.getUniformLocation(program, "scale");
    const offset = gl.getUniformLocation(program, "offset");
    const pointSize = gl.getUniformLocation(program, "pointSize");

    // Two vertices a link, each with its link's colour, in drawing order.
    const ends = new Uint16Array(links.count * 4);
    const colours = new Uint8Array(links.count * 8);
    for (let i = 0; i < links.count; i++) {
      const a = links.a[i], b = links.b[i], rgb = palette[links.colour[i]];
      ends[4 * i] = nodes.qx[a]; ends[4 * i + 1] = nodes.qy[a];
      ends[4 * i + 2] = nodes.qx[b]; ends[4 * i + 3] = nodes.qy[b];
      for (let v = 0; v < 2; v++) {
        colours.set(rgb, 8 * i + 4 * v);
        colours[8 * i + 4 * v + 3] = 255;
      }
    }
    const buffer = (array) => {
      const made = gl.createBuffer();
      gl.bindBuffer(gl.ARRAY_BUFFER, made);
      gl.bufferData(gl.ARRAY_BUFFER, array, gl.STATIC_DRAW);
      return made;
    };
    const linkEnds = buffer(ends), linkColours = buffer(colours);
    const nodePoints = buffer(interleaved(nodes.qx, nodes.qy));
    let markPoints = null, markColours = null;
    if (markedNodes) {
      const xy = new Uint16Array(markedNodes.node.length * 2);
      const rgba = new Uint8Array(markedNodes.node.length * 4);
      for (let i = 0; i < markedNodes.node.length; i++) {
        xy[2 * i] = nodes.qx[markedNodes.node[i]]; xy[2 * i + 1] = nodes.qy[markedNodes.node[i]];
        rgba.set(palette[markedNodes.colour[i]], 4 * i);
        rgba[4 * i + 3] = 255;
      }
      markPoints = buffer(xy);
      markColours = buffer(rgba);
    }

    const draw = function (pixelRatio) {
      gl.viewport(0, 0, canvas.width, canvas.height);
      gl.clearColor(1, 1, 1, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
      gl.uniform2f(scale, 2 * width * view.zoom / cssWidth, 2 * height * view.zoom / cssHeight);
      gl.uniform2f(offset, -2 * view.x * view.zoom / cssWidth, -2 * view.y * view.zoom / cssHeight);
      // Links [first, last) in drawing order. WebGL draws lines one pixel wide: the links to
      // stand out are drawn again beside themselves, one pixel each way, in their place in the
      // drawing order.
      const drawLinks = (first, last) => {
        gl.bindBuffer(gl.ARRAY_BUFFER, linkEnds);
        gl.enableVertexAttribArray(position);
        gl.vertexAttribPointer(position, 2, gl.UNSIGNED_SHORT, true, 0, 0);
        gl.bindBuffer(gl.ARRAY_BUFFER, linkColours);
        gl.enableVertexAttribArray(colour);
        gl.vertexAttribPointer(colour, 4, gl.UNSIGNED_BYTE, true, 0, 0);
        const wideFirst = Math.min(Math.max(wide[0], first), last);
        const wideLast = Math.min(Math.max(wide[1], wideFirst), last);
        gl.drawArrays(gl.LINES, first * 2, (wideLast - first) * 2);
        for (const [dx, dy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
          gl.uniform2f(offset, (-2 * view.x * view.zoom + 2 * dx) / cssWidth,
                       (-2 * view.y * view.zoom + 2 * dy) / cssHeight);
          gl.drawArrays(gl.LINES, wideFirst * 2, (wideLast - wideFirst) * 2);
        }
        gl.uniform2f(offset, -2 * view.x * view.zoom / cssWidth, -2 * view.y * view.zoom / cssHeight);
        gl.drawArrays(gl.LINES, wideLast * 2, (last - wideLast) * 2);
      };
      drawLinks(0, links.beneath);
      if (nodesShown()) {
        gl.disableVertexAttribArray(colour);
        gl.vertexAttrib4f(colour, 0.2, 0.2, 0.2, 1);
        gl.uniform1f(pointSize, 4 * pixelRatio);
        gl.bindBuffer(gl.ARRAY_BUFFER, nodePoints);
        gl.vertexAttribPointer(position, 2, gl.UNSIGNED_SHORT, true, 0, 0);
        gl.drawArrays(gl.POINTS, 0, nodes.count);
      }
      if (markPoints) {
        gl.uniform1f(pointSize, MARK_PIXELS * pixelRatio);
        gl.bindBuffer(gl.ARRAY_BUFFER, markPoints);
        gl.vertexAttribPointer(position, 2, gl.UNSIGNED_SHORT, true, 0, 0);
        gl.bindBuffer(gl.ARRAY_BUFFER, markColours);
        gl.enableVertexAttribArray(colour);
        gl.vertexAttribPointer(colour, 4, gl.UNSIGNED_BYTE, true, 0, 0);
        gl.drawArrays(gl.POINTS, 0, markedNodes.node.length);
      }
      drawLinks(links.beneath, links.count);
    };
    // Waits until the drawing is done, not only asked for.
    draw.finish = () => gl.finish();
    return draw;
  }

  function interleaved(xs, ys) {
    const both = new Uint16Array(xs.length * 2);
    for (let i = 0; i < xs.length; i++) { both[2 * i] = xs[i]; both[2 * i + 1] = ys[i]; }
    return both;
  }

  // ---- drawing with a canvas 2D (where WebGL is missing) ------------------------------------

  function canvasRenderer() {
    const context = canvas.getContext("2d");
    const css = palette.map((rgb) => `rgb(${rgb.join(",")})`);
    const draw = function (pixelRatio) {
      context.setTransform(1, 0, 0, 1, 0, 0);
      context.fillStyle = "#fff";
      context.fillRect(0, 0, canvas.width, canvas.height);
      context.setTransform(pixelRatio, 0, 0, pixelRatio, 0, 0);
      context.lineWidth = 1 / pixelRatio;
      // One path per run of links of the same colour keeps the drawing order.
      const drawLinks = (first, last) => {
        let current = -1;
        context.beginPath();
        for (let i = first; i < last; i++) {
          if (links.colour[i] !== current || i === wide[0] || i === wide[1]) {
            context.stroke();
            context.beginPath();
            current = links.colour[i];
            context.strokeStyle = css[current];
            context.lineWidth = (i >= wide[0] && i < wide[1] ? 3 : 1) / pixelRatio;
          }
          const a = links.a[i], b = links.b[i];
          context.moveTo(screenX(mapX(nodes.qx[a])), screenY(mapY(nodes.qy[a])));
          context.lineTo(screenX(mapX(nodes.qx[b])), screenY(mapY(nodes.qy[b])));
        }
        context.stroke();
      };
      drawLinks(0, links.beneath);
      if (nodesShown()) {
        context.fillStyle = "#333";
        for (let i = 0; i < nodes.count; i++) {
          context.fillRect(screenX(mapX(nodes.qx[i])) - 2, screenY(mapY(nodes.qy[i])) - 2, 4, 4);
        }
      }
      for (let i = 0; markedNodes && i < markedNodes.node.length; i++) {
        const n = markedNodes.node[i];
        context.fillStyle = css[markedNodes.colour[i]];
        context.fillRect(screenX(mapX(nodes.qx[n])) - MARK_PIXELS / 2,
                         screenY(mapY(nodes.qy[n])) - MARK_PIXELS / 2, MARK_PIXELS, MARK_PIXELS);
      }
      drawLinks(links.beneath, links.count);
    };
    draw.finish = () => {};
    return draw;
  }

  // ---- picking: which link or node is under a point -------------------------------------------

  // A grid over the quanta: each cell lists the links whose bounding box touches it (a link
  // touching very many cells is kept apart and always tried). Built on first use.
  function grid(count, boxOf) {
    const side = Math.max(1, Math.min(1024, Math.ceil(Math.sqrt(count / 4))));
    const cell = (q) => Math.min(side - 1, Math.floor(q * side / (QUANTA + 1)));
    const starts = new Uint32Array(side * side + 1);
    const long = [];
    const box = [0, 0, 0, 0];
    // Two passes over the links: count each cell's items, then fill them in.
    const visit = (each, first) => {
      for (let i = 0; i < count; i++) {
        boxOf(i, box);
        const x0 = cell(box[0]), x1 = cell(box[1]), y0 = cell(box[2]), y1 = cell(box[3]);
        if ((x1 - x0 + 1) * (y1 - y0 + 1) > 64) { if (first) long.push(i); continue; }
        for (let y = y0; y <= y1; y++) for (let x = x0; x <= x1; x++) each(y * side + x, i);
      }
    };
    visit((c) => { starts[c + 1]++; }, true);
    for (let c = 0; c < side * side; c++) starts[c + 1] += starts[c];
    const filled = starts.slice(0, side * side);
    const items = new Uint32Array(starts[side * side]);
    visit((c, i) => { items[filled[c]++] = i; }, false);
    return {
      // Calls each(i) for every item whose box may meet the rectangle of quanta.
      near(qx0, qx1, qy0, qy1, each) {
        const x0 = cell(Math.max(0, qx0)), x1 = cell(Math.min(QUANTA, qx1));
        const y0 = cell(Math.max(0, qy0)), y1 = cell(Math.min(QUANTA, qy1));
        for (let y = y0; y <= y1; y++) {
          for (let x = x0; x <= x1; x++) {
            const c = y * side + x;
            for (let k = starts[c]; k < starts[c + 1]; k++) each(items[k]);
          }
        }
        for (const i of long) each(i);
      },
    };
  }

  let linkGrid = null, nodeGrid = null, markGrid = null;

  function distanceToSegment(px, py, ax, ay, bx, by) {
    const dx = bx - ax, dy = by - ay;
    const length = dx * dx + dy * dy;
    const t = length ? Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / length)) : 0;
    return Math.hypot(px - ax - t * dx, py - ay - t * dy);
  }

  // The node or link under a point of the page (CSS pixels), or null. Nodes count only where
  // they are drawn; of links equally near, the one drawn last (on top) wins.
  function pick(px, py) {
    const reach = PICK_PIXELS / view.zoom;
    const mx = (px - cssWidth / 2) / view.zoom + view.x;
    const my = (cssHeight / 2 - py) / view.zoom + view.y;
    const qx0 = (mx - reach) / width * QUANTA, qx1 = (mx + reach) / width * QUANTA;
    const qy0 = (my - reach) / height * QUANTA, qy1 = (my + reach) / height * QUANTA;
    let best = PICK_PIXELS, found = null;
    // Marked nodes are drawn at every zoom, and picked so too.
    if (markedNodes) {
      markGrid = markGrid || grid(markedNodes.node.length, (i, box) => {
        const n = markedNodes.node[i];
        box[0] = box[1] = nodes.qx[n]; box[2] = box[3] = nodes.qy[n];
      });
      markGrid.near(qx0, qx1, qy0, qy1, (i) => {
        const n = markedNodes.node[i];
        const d = Math.hypot(screenX(mapX(nodes.qx[n])) - px, screenY(mapY(nodes.qy[n])) - py);
        if (d <= best) { best = d; found = { node: n }; }
      });
      if (found) return found;
    }
    if (nodesShown()) {
      nodeGrid = nodeGrid || grid(nodes.count, (i, box) => {
        box[0] = box[1] = nodes.qx[i]; box[2] = box[3] = nodes.qy[i];
      });
      nodeGrid.near(qx0, qx1, qy0, qy1, (i) => {
        const d = Math.hypot(screenX(mapX(nodes.qx[i])) - px, screenY(mapY(nodes.qy[i])) - py);
        if (d <= best) { best = d; found = { node: i }; }
      });
      if (found) return found;
    }
    linkGrid = linkGrid || grid(links.count, (i, box) => {
      const a = links.a[i], b = links.b[i];
      box[0] = Math.min(nodes.qx[a], nodes.qx[b]); box[1] = Math.max(nodes.qx[a], nodes.qx[b]);
      box[2] = Math.min(nodes.qy[a], nodes.qy[b]); box[3] = Math.max(nodes.qy[a], nodes.qy[b]);
    });
    linkGrid.near(qx0, qx1, qy0, qy1, (i) => {
      const a = links.a[i], b = links.b[i];
      const d = distanceToSegment(px, py, screenX(mapX(nodes.qx[a])), screenY(mapY(nodes.qy[a])),
                                  screenX(mapX(nodes.qx[b])), screenY(mapY(nodes.qy[b])));
      if (d < best || (d === best && found && i > found.link)) { best = d; found = { link: i }; }
    });
    return found;
  }

  // ---- what the hover says ----------------------------------------------------------------

  // The first place of i in a sorted array (its length if i is greater than all).
  function firstAt(sorted, i) {
    let low = 0, high = sorted.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (sorted[mid] < i) low = mid + 1; else high = mid;
    }
    return low;
  }

  function changedValues(i) {
    const lines = [];
    for (const table of changes) {
      for (let k = firstAt(table.link, i); k < table.link.length && table.link[k] === i; k++) {
        lines.push([table.field.value(k), `${table.old.value(k)} → ${table.now.value(k)}`]);
      }
    }
    return lines;
  }

  // On a map of findings, the line naming the codes of link or node i (none without codes).
  function codeLines(pairs, i) {
    const named = [];
    for (let k = firstAt(pairs.at, i); k < pairs.at.length && pairs.at[k] === i; k++) {
      named.push(findings.codes[pairs.code[k]]);
    }
    return named.length ? [["findings", named.join(", ")]] : [];
  }

  // The hover's heading and its lines of [name, value].
  function describe(found) {
    if (found.node !== undefined) {
      const i = found.node;
      return [`node ${nodes.ids[i]}`, [...(findings ? codeLines(findings.nodes, i) : []),
                                       ...nodes.fields.map((f) => [f.name, f.value(i)])]];
    }
    const i = found.link;
    const heading = `link ${nodes.ids[links.a[i]]} → ${nodes.ids[links.b[i]]}`;
    if (data.status) {
      const status = data.status[links.colour[i]];
      return [`${heading} (${status})`, changedValues(i)];
    }
    return [heading, [...(findings ? codeLines(findings.links, i) : []),
                      ...links.fields.map((f) => [f.name, f.value(i)])]];
  }

  const hover = $("hover");

  function showHover(found, px, py) {
    if (!found) { hover.hidden = true; hover.textContent = ""; return; }
    const [heading, lines] = describe(found);
    hover.textContent = "";
    const head = document.createElement("div");
    head.className = "head";
    head.textContent = heading;
    hover.append(head);
    for (const [name, value] of lines) {
      const line = document.createElement("div");
      const label = document.createElement("span");
      label.className = "name";
      label.textContent = `${name}: `;
      line.append(label, value);
      hover.append(line);
    }
    hover.hidden = false;
    const left = px + 14 + hover.offsetWidth > cssWidth ? px - 14 - hover.offsetWidth : px + 14;
    const top = py + 14 + hover.offsetHeight > cssHeight ? py - 14 - hover.offsetHeight : py + 14;
    hover.style.left = `${Math.max(0, left)}px`;
    hover.style.top = `${Math.max(0, top)}px`;
  }

  // ---- legend, banner, scale bar ----------------------------------------------------------

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  function number(value) {
    return value === null ? "–" : Number(value).toLocaleString("en", { maximumSignificantDigits: 6 });
  }

  function buildLegend() {
    const legend = $("legend"), shown = data.legend;
    if (shown.kind === "none") legend.hidden = true;
    if (shown.title) legend.append(element("h2", "", shown.title));
    if (shown.kind === "ramp") {
      const ramp = element("canvas", "ramp");
      const entries = palette.length - 1;
      ramp.width = entries;
      ramp.height = 1;
      const context = ramp.getContext("2d");
      const image = context.createImageData(entries, 1);
      for (let i = 0; i < entries; i++) image.data.set([...palette[i], 255], 4 * i);
      context.putImageData(image, 0, 0);
      const range = element("div", "range");
      // An end that values lie beyond is marked open: those links take its colour.
      range.append(element("span", "", (shown.below ? "≤ " : "") + number(shown.low)),
                   element("span", "", (shown.above ? "≥ " : "") + number(shown.high)));
      legend.append(ramp, range);
      if (shown.missing) {
        legend.append(item(data.palette[entries], "no value", shown.missing));
      }
    }
    for (const entry of shown.items || []) legend.append(item(entry.colour, entry.label, entry.count));
    if (data.fields.omitted.length) {
      legend.append(element("div", "note",
        `Left out of the hover to keep the page small: ${data.fields.omitted.join(", ")}`));
    }
  }

  function item(colour, label, count) {
    const row = element("div", "item");
    const swatch = element("span", "swatch");
    swatch.style.background = colour;
    row.append(swatch, element("span", "label", label), element("span", "count", count.toLocaleString("en")));
    return row;
  }

  function buildBanner() {
    // The title's first line is the heading; the lines after it (a banner) go beneath.
    const [heading, ...beneath] = data.title.split("\n");
    $("title").textContent = heading;
    for (const line of beneath) $("banner").insertBefore(element("p", "", line), $("counts"));
    $("counts").textContent = data.counts || `${links.count.toLocaleString("en")} links, ` +
      `${nodes.count.toLocaleString("en")} nodes`;
  }

  function drawScale() {
    const unitsPerPixel = 1 / view.zoom * (geographic ? METRES_PER_DEGREE : 1);
    const wanted = 100 * unitsPerPixel;
    const power = Math.pow(10, Math.floor(Math.log10(wanted)));
    const nice = [5, 2, 1].map((m) => m * power).find((v) => v <= wanted);
    $("scale-bar").style.width = `${nice / unitsPerPixel}px`;
    let label;
    if (geographic) label = nice >= 1000 ? `${nice / 1000} km` : `${nice} m`;
    else label = `${Number(nice.toPrecision(3)).toLocaleString("en")} unit${nice === 1 ? "" : "s"}`;
    $("scale-label").textContent = label;
  }

  // ---- interaction ------------------------------------------------------------------------

  let draw = null, pending = false;

  function redraw() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      render();
    });
  }

  function render() {
    const pixelRatio = window.devicePixelRatio || 1;
    draw(pixelRatio);
    drawScale();
    placeMarker();
  }

  function resize() {
    const pixelRatio = window.devicePixelRatio || 1;
    cssWidth = Math.max(1, canvas.clientWidth);
    cssHeight = Math.max(1, canvas.clientHeight);
    canvas.width = Math.round(cssWidth * pixelRatio);
    canvas.height = Math.round(cssHeight * pixelRatio);
  }

  function zoomAt(px, py, factor) {
    const mx = (px - cssWidth / 2) / view.zoom + view.x;
    const my = (cssHeight / 2 - py) / view.zoom + view.y;
    const limit = (cssWidth + cssHeight) / Math.max(width, height);
    view.zoom = Math.min(Math.max(view.zoom * factor, limit * 0.05), limit * 20000);
    view.x = mx - (px - cssWidth / 2) / view.zoom;
    view.y = my - (cssHeight / 2 - py) / view.zoom;
    redraw();
  }

  const pointers = new Map();
  let pinch = null;

  function pointerAt(event) {
    const box = canvas.getBoundingClientRect();
    return [event.clientX - box.left, event.clientY - box.top];
  }

  const spread = () => {
    const [p, q] = [...pointers.values()];
    return Math.hypot(p[0] - q[0], p[1] - q[1]);
  };

  canvas.addEventListener("pointerdown", (event) => {
    canvas.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, pointerAt(event));
    canvas.classList.add("dragging");
    pinch = pointers.size === 2 ? spread() : null;  // a pinch scales from its first spread
  });
  canvas.addEventListener("pointermove", (event) => {
    const [px, py] = pointerAt(event);
    const last = pointers.get(event.pointerId);
    if (!last) {
      showHover(pick(px, py), px, py);
      return;
    }
    pointers.set(event.pointerId, [px, py]);
    if (pointers.size === 2) {
      const [p, q] = [...pointers.values()];
      const now = spread();
      if (pinch) zoomAt((p[0] + q[0]) / 2, (p[1] + q[1]) / 2, now / pinch);
      pinch = now;
      return;
    }
    view.x -= (px - last[0]) / view.zoom;
    view.y += (py - last[1]) / view.zoom;
    hover.hidden = true;
    redraw();
  });
  const release = (event) => {
    pointers.delete(event.pointerId);
    pinch = null;
    if (!pointers.size) canvas.classList.remove("dragging");
  };
  canvas.addEventListener("pointerup", release);
  canvas.addEventListener("pointercancel", release);
  canvas.addEventListener("pointerleave", () => { if (!pointers.size) hover.hidden = true; });
  canvas.addEventListener("wheel", (event) => {
    event.preventDefault();
    const [px, py] = pointerAt(event);
    const lines = event.deltaMode === 1 ? 33 : event.deltaMode === 2 ? 500 : 1;
    zoomAt(px, py, Math.exp(-event.deltaY * lines * 0.002));
  }, { passive: false });
  canvas.addEventListener("dblclick", (event) => {
    const [px, py] = pointerAt(event);
    zoomAt(px, py, event.shiftKey ? 0.5 : 2);
  });
  window.addEventListener("resize", () => { resize(); redraw(); });

  // ---- search -----------------------------------------------------------------------------

  let marked = null;  // the map point of the marker and what it marks

  function placeMarker() {
    const marker = $("marker");
    if (!marked) { marker.hidden = true; return; }
    const px = screenX(marked.x), py = screenY(marked.y);
    marker.style.left = `${px}px`;
    marker.style.top = `${py}px`;
    marker.hidden = false;
    showHover(marked.found, px, py);
  }

  function findNode(number) {
    for (let i = 0; i < nodes.count; i++) if (nodes.ids[i] === number) return i;
    return -1;
  }

  function findLink(a, b) {
    for (let i = links.count - 1; i >= 0; i--) {
      if (nodes.ids[links.a[i]] === a && nodes.ids[links.b[i]] === b) return i;
    }
    return -1;
  }

  // "N" finds a node, "A-B" (or "A B", "A,B", "A>B") a link; the view zooms to it.
  function search(text) {
    const numbers = text.trim().split(/\s*[-–>→,;\s]\s*/).filter((s) => s !== "").map(Number);
    const close = Math.sqrt(width * height / Math.max(nodes.count, 1));
    let found = null, box = null;
    if (numbers.length === 1 && Number.isInteger(numbers[0])) {
      const i = findNode(numbers[0]);
      if (i >= 0) {
        found = { node: i };
        const x = mapX(nodes.qx[i]), y = mapY(nodes.qy[i]);
        box = [x - 3 * close, x + 3 * close, y - 3 * close, y + 3 * close];
      }
    } else if (numbers.length === 2 && numbers.every(Number.isInteger)) {
      const i = findLink(numbers[0], numbers[1]);
      if (i >= 0) {
        found = { link: i };
        const ax = mapX(nodes.qx[links.a[i]]), bx = mapX(nodes.qx[links.b[i]]);
        const ay = mapY(nodes.qy[links.a[i]]), by = mapY(nodes.qy[links.b[i]]);
        const pad = Math.max(Math.abs(ax - bx), Math.abs(ay - by), 2 * close);
        box = [Math.min(ax, bx) - pad, Math.max(ax, bx) + pad, Math.min(ay, by) - pad, Math.max(ay, by) + pad];
      }
    }
    const input = $("search-input");
    input.classList.toggle("missing", !found && text.trim() !== "");
    if (!found) { marked = null; redraw(); return false; }
    fit(box[0], box[1], box[2], box[3], FIT_MARGIN);
    marked = { x: (box[0] + box[1]) / 2, y: (box[2] + box[3]) / 2, found };
    placeMarker();
    redraw();
    return true;
  }

  $("search").addEventListener("submit", (event) => {
    event.preventDefault();
    search($("search-input").value);
  });
  $("search-input").addEventListener("input", () => {
    if ($("search-input").value.trim() === "") { marked = null; hover.hidden = true; redraw(); }
  });

  // ---- start ------------------------------------------------------------------------------

  buildBanner();
  buildLegend();
  resize();
  fit(0, width, 0, height, FIT_MARGIN);
  draw = webglRenderer();
  root.dataset.renderer = draw ? "webgl" : "canvas";
  draw = draw || canvasRenderer();
  render();
  draw.finish();
  root.dataset.rendered = "true";

  // For scripts that drive the page (tests, notebooks): where a point of the data lands, what
  // the hover says there, and the search.
  window.korvanteMap = {
    screenOf,
    hoverText(px, py) {
      const found = pick(px, py);
      showHover(found, px, py);
      return found ? hover.innerText : null;
    },
    search,
  };
})();
