import { test } from "node:test";
import assert from "node:assert/strict";
import {
  DEFAULT_DESIGN, resolveAppearance, resolveDesign, materialForRole, getDesignVariables, getLegacyThemeVariables,
} from "../assets/design-system/foundation.js";
import { designTokens } from "../assets/design-system/tokens.generated.js";
import { getDesignFileIconPath, designAppIcons, designFileIcons } from "../assets/design-system/assets.js";
import {
  formatDate, iconCategory, fileIconPath, feedbackText, base64urlEncode, base64urlDecode,
} from "../assets/ui.js";

test("tokens carry the named colours, scale and materials", () => {
  assert.equal(Object.keys(designTokens.colors.light).length, 54);
  assert.deepEqual(Object.keys(designTokens.colors.dark), Object.keys(designTokens.colors.light));
  assert.equal(Object.keys(designTokens.scale).length, 98);
  assert.equal(Object.keys(designTokens.primitives).length, 108);
  assert.equal(designTokens.colors.light.accent, "#316DCC");
  assert.equal(designTokens.colors.dark.accent, "#8FB8FF");
  assert.equal(designTokens.colors.dark["glass-rgb"], "33 48 68");
  assert.equal(designTokens.colors.light.scrim, "#10182066");
  assert.deepEqual(designTokens.materials.liquid, { alpha: 0.78, blurPx: 24, edge: 0.64 });
  assert.equal(designTokens.scale["control-height"], "36px");
  assert.equal(designTokens.scale["focus-width"], "3px");
});

test("resolveDesign overlays preferences and falls back to solid", () => {
  assert.deepEqual(resolveDesign({}, {}), { ...DEFAULT_DESIGN, effectiveMaterial: "frosted", effectiveReducedMotion: false });
  const cases = [
    [{ material: "liquid" }, {}, "liquid"],
    [{ material: "liquid", reduceTransparency: true }, {}, "solid"],
    [{ material: "liquid" }, { reducedTransparency: true }, "solid"],
    [{ material: "frosted" }, { backdropBlur: false }, "solid"],
    [{ material: "glass" }, {}, "frosted"],
  ];
  for (const [p, c, want] of cases) assert.equal(resolveDesign(p, c).effectiveMaterial, want, JSON.stringify([p, c]));
  assert.equal(resolveDesign({ appearance: "system" }).appearance, "light");
  assert.equal(resolveDesign({ appearance: "dark" }).appearance, "dark");
  assert.equal(resolveDesign({ reduceMotion: "yes" }, { reducedMotion: false }).effectiveReducedMotion, false);
  assert.equal(resolveDesign({}, { reducedMotion: true }).effectiveReducedMotion, true);
  assert.equal(resolveAppearance("system", true), "dark");
  assert.equal(resolveAppearance("system", false), "light");
  assert.equal(resolveAppearance("dark", false), "dark");
});

test("design variables follow appearance and material", () => {
  const snap = resolveDesign({ appearance: "dark", material: "liquid" });
  const vars = getDesignVariables(snap);
  assert.equal(vars["--qo-accent"], "#8FB8FF");
  assert.equal(vars["--qo-radius-control"], "9px");
  assert.equal(vars["--qo-glass-alpha"], "0.78");
  assert.equal(vars["--qo-glass-blur"], "24px");
  assert.equal(materialForRole(snap, "dialog-frame"), "liquid");
  assert.equal(materialForRole(snap, "content"), "solid");
  const legacy = getLegacyThemeVariables();
  assert.equal(Object.keys(legacy).length, 33);
  for (const v of Object.values(legacy)) assert.match(v, /^var\(--qo-[a-z-]+\)$/);
});

test("file icons by extension, category and folder", () => {
  assert.equal(Object.keys(designAppIcons).length, 21);
  assert.equal(Object.keys(designFileIcons).length, 13);
  const icon = (name, dir) => fileIconPath(name, dir).replace(/^.*\//, "");
  assert.equal(icon("REPORT.PDF"), "file-pdf.svg");
  assert.equal(icon("backup.tar.gz"), "file-zip.svg");
  assert.equal(icon("notes.md"), "file-markdown.svg");
  assert.equal(icon("Makefile"), "file-other.svg");
  assert.equal(icon("photos.pdf", true), "file-folder.svg");
  assert.equal(icon("a.JPEG"), "file-jpg.svg");
  assert.equal(icon("main.go"), "file-code.svg");
  assert.equal(icon("sheet.csv"), "file-xlsx.svg");
  assert.equal(iconCategory("clip.webm"), "video");
  assert.equal(getDesignFileIconPath("x.odp", "other").replace(/^.*\//, ""), "file-pptx.svg");
});

test("formatDate prints local time with its offset", () => {
  assert.equal(formatDate("0001-01-01T00:00:00Z"), "未知");
  assert.equal(formatDate("0001-01-01T00:00:00Z", "尚未完成"), "尚未完成");
  assert.equal(formatDate(""), "未知");
  assert.equal(formatDate(null, "无"), "无");
  assert.equal(formatDate("not a date", "无"), "未知");
  // The test runs with TZ=Asia/Shanghai (see CMakeLists.txt).
  assert.equal(formatDate("2024-05-01T00:30:00Z"), "2024-05-01 08:30:00 UTC+08:00");
  assert.equal(formatDate(0), "1970-01-01 08:00:00 UTC+08:00");
});

test("feedback rewrites network and session failures", () => {
  assert.equal(feedbackText("Failed to fetch", true), "连接已中断。已加载内容和输入保持可用，请重新检查或重试。");
  assert.equal(feedbackText("NetworkError when attempting", true), "连接已中断。已加载内容和输入保持可用，请重新检查或重试。");
  assert.equal(feedbackText("valid web bearer token or same-origin session required", true), "网页会话已失效，请使用命令输出的完整地址重新打开。");
  assert.equal(feedbackText("Failed to fetch", false), "Failed to fetch");
  assert.equal(feedbackText("其他错误", true), "其他错误");
});

test("base64url is unpadded and round-trips every byte", () => {
  const cases = [
    [[], ""],
    [[0x66], "Zg"],
    [[0x66, 0x6f], "Zm8"],
    [[0x66, 0x6f, 0x6f], "Zm9v"],
    [[0xfb, 0xff, 0x2f], "-_8v"],
  ];
  for (const [bytes, text] of cases) {
    assert.equal(base64urlEncode(Uint8Array.from(bytes)), text);
    assert.deepEqual(Array.from(base64urlDecode(text)), bytes);
  }
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  assert.deepEqual(base64urlDecode(base64urlEncode(all)), all);
  assert.deepEqual(Array.from(base64urlDecode(undefined)), []);
});
