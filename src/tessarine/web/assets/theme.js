// Appearance preferences: read, applied to the document, shown in the top
// bar and the appearance dialog, and kept in step across tabs.
import { resolveAppearance, resolveDesign, getDesignVariables } from "./design-system/foundation.js";
import { designTokens } from "./design-system/tokens.generated.js";
import "./ui.js";

const KEY = "tessarine-appearance-v1";
const media = (q) => (typeof matchMedia === "function" ? matchMedia(q) : { matches: false, addEventListener() {} });
const dark = media("(prefers-color-scheme: dark)");
const motion = media("(prefers-reduced-motion: reduce)");
const transparency = media("(prefers-reduced-transparency: reduce)");
const contrast = media("(prefers-contrast: more)");
const forced = media("(forced-colors: active)");

let memory = null;

function readPreferences() {
  let stored = memory;
  try {
    stored = JSON.parse(localStorage.getItem(KEY) || "null") ?? memory;
  } catch {
    stored = memory;
  }
  const s = stored && typeof stored === "object" ? stored : {};
  return {
    theme: ["light", "dark", "system"].includes(s.theme) ? s.theme : "light",
    material: s.material === "liquid" ? "liquid" : "frosted",
    reduceTransparency: s.reduceTransparency === true,
    reduceMotion: s.reduceMotion === true,
  };
}

function store(prefs) {
  memory = prefs;
  try {
    localStorage.setItem(KEY, JSON.stringify(prefs));
  } catch {
    // Private modes and full quotas keep the in-memory preferences.
  }
}

const $ = (id) => document.getElementById(id);

function apply() {
  const prefs = readPreferences();
  const snapshot = resolveDesign(
    {
      appearance: resolveAppearance(prefs.theme, dark.matches),
      material: prefs.material,
      reduceTransparency: prefs.reduceTransparency,
      reduceMotion: prefs.reduceMotion,
    },
    {
      backdropBlur: typeof CSS !== "undefined" && CSS.supports &&
        (CSS.supports("backdrop-filter", "blur(1px)") || CSS.supports("-webkit-backdrop-filter", "blur(1px)")),
      reducedTransparency: transparency.matches || contrast.matches || forced.matches,
      reducedMotion: motion.matches,
    },
  );
  const root = document.documentElement;
  root.style.setProperty("--chart-label", designTokens.colors.light["text-inverse"]);
  root.dataset.appearance = snapshot.appearance;
  root.dataset.material = snapshot.effectiveMaterial;
  root.dataset.reduceMotion = String(snapshot.effectiveReducedMotion);
  for (const [k, v] of Object.entries(getDesignVariables(snapshot))) root.style.setProperty(k, v);
  for (const el of document.querySelectorAll('[data-surface-role="dialog-frame"]')) {
    el.dataset.surfaceMaterial = snapshot.effectiveMaterial;
  }
  const theme = $("theme-choice");
  if (theme) theme.value = prefs.theme;
  const material = $("material-choice");
  if (material) material.value = prefs.material;
  const rt = $("reduce-transparency");
  if (rt) rt.checked = prefs.reduceTransparency;
  const rm = $("reduce-motion");
  if (rm) rm.checked = prefs.reduceMotion;
  const status = $("appearance-status");
  if (status) {
    const look = { solid: "已采用实体外框", liquid: "轻液态外框", frosted: "柔和磨砂外框" }[snapshot.effectiveMaterial];
    status.textContent = `当前${snapshot.appearance === "dark" ? "深色" : "浅色"}；${look}。内容与表单保持实体。`;
  }
}

function change() {
  const prefs = readPreferences();
  const theme = $("theme-choice");
  const material = $("material-choice");
  store({
    theme: theme ? theme.value : prefs.theme,
    material: material ? material.value : prefs.material,
    reduceTransparency: $("reduce-transparency") ? $("reduce-transparency").checked : prefs.reduceTransparency,
    reduceMotion: $("reduce-motion") ? $("reduce-motion").checked : prefs.reduceMotion,
  });
  apply();
}

for (const id of ["theme-choice", "material-choice", "reduce-transparency", "reduce-motion"]) {
  const el = $(id);
  if (el) el.addEventListener("change", change);
}
window.addEventListener("storage", (event) => {
  if (event.key === KEY || event.key === null) apply();
});
for (const m of [dark, motion, transparency, contrast, forced]) m.addEventListener("change", apply);
const dialog = $("appearance-dialog");
const open = $("appearance-open");
if (dialog && open) open.addEventListener("click", () => dialog.showModal());
const close = $("appearance-close");
if (dialog && close) close.addEventListener("click", () => dialog.close());
apply();
