// Exact byte and share texts, and the squarified tree-map layout.
//
// Byte counts arrive as JSON numbers or decimal strings and may exceed the
// exact range of doubles, so every byte sum here is a BigInt. Floating point
// is used only for pixel geometry, after one normalisation of the weights.

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];
const DECIMAL = /^\s*-?\d+\s*$/;

// A byte value as BigInt: numbers, decimal strings and BigInts convert;
// anything else (absent, fractional, malformed) is 0.
export function bytes(value) {
  if (typeof value === "bigint") return value;
  if (typeof value === "number") {
    return Number.isSafeInteger(value) || Number.isInteger(value) ? BigInt(value) : 0n;
  }
  if (typeof value === "string" && DECIMAL.test(value)) return BigInt(value.trim());
  return 0n;
}

// "1023 B", "1.5 KiB": the unit is chosen before rounding, one decimal
// rounded half up, so 1048575 bytes read "1024.0 KiB".
export function formatBytes(value) {
  const v = bytes(value);
  let unit = 0;
  let divisor = 1n;
  while (unit < UNITS.length - 1 && v >= divisor * 1024n) {
    divisor *= 1024n;
    unit++;
  }
  if (unit === 0) return `${v} B`;
  const tenths = (v * 10n + divisor / 2n) / divisor;
  return `${tenths / 10n}.${tenths % 10n} ${UNITS[unit]}`;
}

export function metricBytes(node, metric) {
  if (!node) return 0n;
  return bytes(metric === "logical" ? node.logicalBytes : node.attributedBytes);
}

// The share of `value` in `total` as "33.3%" (precision 1) or "33.33%"
// (precision 2, with the bounded forms "<0.01%" and ">99.99%"); null when
// the total is 0. Values above the total are not clamped.
export function percentage(value, total, precision = 1) {
  const v = bytes(value);
  const t = bytes(total);
  if (t === 0n) return null;
  if (precision === 2) {
    const h = (v * 10000n + t / 2n) / t;
    if (v > 0n && h === 0n) return "<0.01%";
    if (v < t && h === 10000n) return ">99.99%";
    return `${h / 100n}.${String(h % 100n).padStart(2, "0")}%`;
  }
  const tenths = (v * 1000n + t / 2n) / t;
  return `${tenths / 10n}.${tenths % 10n}%`;
}

// Worst aspect ratio of a row of areas laid along a side of `side`.
export function worst(row, side) {
  if (!row.length || !(side > 0)) return Infinity;
  let s = 0;
  let a = -Infinity;
  let b = Infinity;
  for (const item of row) {
    s += item.area;
    if (item.area > a) a = item.area;
    if (item.area < b) b = item.area;
  }
  const side2 = side * side;
  return Math.max((side2 * a) / (s * s), (s * s) / (side2 * b));
}

// Squarified tree map of `items` (each with a byte `weight`) in a width ×
// height rectangle. Returns the items with x, y, width and height, largest
// area first; the rectangles fill the area exactly.
export function squarify(items, width, height) {
  if (!(width > 0) || !(height > 0)) return [];
  const kept = [];
  let exact = 0n;
  (items || []).forEach((item, index) => {
    const w = bytes(item.weight);
    if (w > 0n) {
      kept.push({ item, index, weight: Number(w) });
      exact += w;
    }
  });
  if (exact === 0n) return [];
  let sum = 0;
  for (const k of kept) sum += k.weight;
  for (const k of kept) k.area = (k.weight / sum) * width * height;
  kept.sort((p, q) => q.area - p.area || p.index - q.index);

  const reserveW = 16 * Number.EPSILON * Math.max(1, width);
  const reserveH = 16 * Number.EPSILON * Math.max(1, height);
  const out = [];
  let x = 0;
  let y = 0;
  let w = width;
  let h = height;
  let row = [];

  const place = (final) => {
    let total = 0;
    for (const k of row) total += k.area;
    if (w >= h) {
      let cw = final ? w : Math.min(total / h, Math.max(w - reserveW, w / 2));
      let cy = y;
      for (const k of row) {
        const kh = (k.area / total) * h;
        out.push({ ...k.item, x, y: cy, width: cw, height: kh });
        cy += kh;
      }
      x += cw;
      w = Math.max(0, w - cw);
    } else {
      let ch = final ? h : Math.min(total / w, Math.max(h - reserveH, h / 2));
      let cx = x;
      for (const k of row) {
        const kw = (k.area / total) * w;
        out.push({ ...k.item, x: cx, y, width: kw, height: ch });
        cx += kw;
      }
      y += ch;
      h = Math.max(0, h - ch);
    }
    row = [];
  };

  for (const k of kept) {
    const side = Math.min(w, h);
    if (row.length && worst([...row, k], side) > worst(row, side)) place(false);
    row.push(k);
  }
  if (row.length) place(true);
  return out;
}

// Tree-map items of a tree node: its children in answer order, then the
// directory's own bytes and the bytes of children the answer leaves out.
export function treeItems(tree, metric) {
  const items = [];
  for (const child of (tree && tree.children) || []) {
    items.push({ tree: child, node: child.node, weight: metricBytes(child.node, metric) });
  }
  const own = bytes(tree && tree.ownBytes);
  if (own > 0n) items.push({ synthetic: "own", label: "目录自身", weight: own });
  const other = bytes(tree && tree.otherBytes);
  if (other > 0n) items.push({ synthetic: "other", label: "其他项目", weight: other, context: tree });
  return items;
}

const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|z|[+-]\d{2}:\d{2})$/;

// An RFC 3339 time as nanoseconds since the epoch (BigInt), or null when
// the text is no such time. Fractions count to nine digits, so
// "…:00.5Z" is later than "…:00.123456789Z" although it sorts first as text.
export function instant(text) {
  const m = typeof text === "string" && RFC3339.exec(text);
  if (!m) return null;
  const ms = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  if (Number.isNaN(ms)) return null;
  let ns = BigInt(ms) * 1000000n + BigInt((m[7] || "").padEnd(9, "0"));
  if (m[8] !== "Z" && m[8] !== "z") {
    const sign = m[8][0] === "-" ? -1n : 1n;
    const off = BigInt(+m[8].slice(1, 3) * 60 + +m[8].slice(4, 6));
    ns -= sign * off * 60000000000n;
  }
  return ns;
}

// The record whose `updatedAt` is the latest instant; unparsable times
// count as older than every parsable one, and ties keep the first record.
export function newest(records, key = "updatedAt") {
  let best = null;
  let bestAt = null;
  for (const r of records || []) {
    const at = instant(r && r[key]);
    if (best === null || (at !== null && (bestAt === null || at > bestAt))) {
      best = r;
      bestAt = at;
    }
  }
  return best;
}
