import { test } from "node:test";
import assert from "node:assert/strict";
import {
  bytes, formatBytes, metricBytes, percentage, worst, squarify, treeItems, instant, newest,
} from "../assets/layout.js";

test("bytes converts numbers, decimal strings and nothing else", () => {
  const cases = [
    [undefined, 0n], [null, 0n], [12, 12n], ["12", 12n], ["18446744073709551617", 18446744073709551617n],
    [1.5, 0n], ["1.5", 0n], ["0x10", 0n], ["", 0n], [{}, 0n], [7n, 7n],
  ];
  for (const [v, want] of cases) assert.equal(bytes(v), want, String(v));
});

test("formatBytes prints one decimal, unit chosen before rounding", () => {
  const cases = [
    [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KiB"], [1075, "1.0 KiB"], [1076, "1.1 KiB"],
    [1536, "1.5 KiB"], ["1536", "1.5 KiB"], [1048575, "1024.0 KiB"], [1048576, "1.0 MiB"],
    [2n ** 60n, "1.0 EiB"], [2n ** 70n, "1024.0 EiB"], [(2n ** 70n).toString(), "1024.0 EiB"],
    [undefined, "0 B"],
  ];
  for (const [v, want] of cases) assert.equal(formatBytes(v), want, String(v));
});

test("metricBytes picks the metric's field", () => {
  const node = { logicalBytes: "5", attributedBytes: 9 };
  assert.equal(metricBytes(node, "logical"), 5n);
  assert.equal(metricBytes(node, "attributed"), 9n);
  assert.equal(metricBytes(null, "logical"), 0n);
});

test("percentage is exact with bounded two-decimal forms", () => {
  const cases = [
    [1, 3, 1, "33.3%"], [1, 3, 2, "33.33%"], [1, 100000, 2, "<0.01%"], [99999, 100000, 2, ">99.99%"],
    [1, 20000, 2, "0.01%"], [1, 100000, 1, "0.0%"], [150, 100, 1, "150.0%"], [5, 0, 1, null],
    [0, 0, 2, null], [100, 100, 2, "100.00%"], [0, 7, 2, "0.00%"], ["1", "8", undefined, "12.5%"],
  ];
  for (const [v, t, p, want] of cases) assert.equal(percentage(v, t, p), want, `${v}/${t}@${p}`);
});

test("worst is infinite for an empty row or no side", () => {
  assert.equal(worst([], 10), Infinity);
  assert.equal(worst([{ area: 4 }], 0), Infinity);
  assert.equal(worst([{ area: 4 }], 2), 1);
  assert.equal(worst([{ area: 2 }, { area: 2 }], 2), 2);
  assert.equal(worst([{ area: 1 }, { area: 8 }], 3), 9);
});

const round = (r) => [r.x, r.y, r.width, r.height].map((n) => Math.round(n * 100) / 100);

test("squarify lays the classic example out exactly", () => {
  const items = [6, 6, 4, 3, 2, 2, 1].map((weight, i) => ({ weight, i }));
  const out = squarify(items, 600, 400);
  assert.deepEqual(out.map(round), [
    [0, 0, 300, 200], [0, 200, 300, 200], [300, 0, 171.43, 233.33], [471.43, 0, 128.57, 233.33],
    [300, 233.33, 120, 166.67], [420, 233.33, 120, 166.67], [540, 233.33, 60, 166.67],
  ]);
  assert.deepEqual(out.map((r) => r.i), [0, 1, 2, 3, 4, 5, 6]);
  const area = out.reduce((s, r) => s + r.width * r.height, 0);
  assert.ok(Math.abs(area - 240000) < 1e-6);
});

test("squarify drops zero weights and degenerate areas", () => {
  assert.deepEqual(squarify([{ weight: 0 }, { weight: "0" }], 100, 100), []);
  assert.deepEqual(squarify([{ weight: 5 }], 0, 100), []);
  assert.deepEqual(squarify([{ weight: 5 }], 100, -1), []);
  assert.deepEqual(squarify([], 100, 100), []);
  const one = squarify([{ weight: 0, k: "a" }, { weight: "7", k: "b" }], 300, 200);
  assert.deepEqual(one.map((r) => [r.k, r.x, r.y, r.width, r.height]), [["b", 0, 0, 300, 200]]);
});

test("squarify keeps index order for equal areas and fills huge weights", () => {
  const big = (2n ** 80n).toString();
  const out = squarify([{ weight: big, k: 0 }, { weight: big, k: 1 }, { weight: "1", k: 2 }], 1000, 460);
  assert.deepEqual(out.map((r) => r.k), [0, 1, 2]);
  const right = Math.max(...out.map((r) => r.x + r.width));
  const bottom = Math.max(...out.map((r) => r.y + r.height));
  assert.equal(right, 1000);
  assert.equal(bottom, 460);
});

test("treeItems lists children, then own and other bytes", () => {
  assert.deepEqual(
    treeItems({ node: {}, children: [], ownBytes: "10", otherBytes: "0" }, "attributed").map((i) => [i.synthetic, i.label, i.weight]),
    [["own", "目录自身", 10n]],
  );
  const tree = {
    node: {},
    children: [{ node: { pathID: "YQ", logicalBytes: "3", attributedBytes: "4" } }],
    ownBytes: "0",
    otherBytes: "2",
  };
  const items = treeItems(tree, "logical");
  assert.equal(items.length, 2);
  assert.equal(items[0].weight, 3n);
  assert.equal(items[0].node.pathID, "YQ");
  assert.equal(items[1].synthetic, "other");
  assert.equal(items[1].label, "其他项目");
  assert.equal(items[1].context, tree);
});

test("instant compares RFC 3339 times by their value, not their text", () => {
  assert.equal(instant("1970-01-01T00:00:01Z"), 1000000000n);
  assert.equal(instant("1970-01-01T08:00:00.5+08:00"), 500000000n);
  assert.equal(instant("1970-01-01T00:00:00.000000001Z"), 1n);
  assert.equal(instant("yesterday"), null);
  assert.equal(instant(undefined), null);
  // As text the first sorts after the second; as instants it is earlier.
  const a = { name: "a", updatedAt: "2024-05-01T10:00:00.9Z" };
  const b = { name: "b", updatedAt: "2024-05-01T10:00:00.123456789+00:00" };
  const c = { name: "c", updatedAt: "2024-05-01T12:00:01+02:00" };
  assert.equal(newest([a, b]).name, "a");
  assert.equal(newest([a, c]).name, "c");
  assert.equal(newest([{ name: "x", updatedAt: "bad" }, b]).name, "b");
  assert.equal(newest([]), null);
});
