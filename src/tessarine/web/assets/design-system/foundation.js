// Resolves appearance preferences into a design snapshot and its CSS custom
// properties. Pure: no storage, no document.
import { designTokens } from "./tokens.generated.js";

export const DEFAULT_DESIGN = Object.freeze({
  appearance: "light",
  material: "frosted",
  reduceTransparency: false,
  reduceMotion: false,
});

const DEFAULT_CAPABILITIES = Object.freeze({
  backdropBlur: true,
  reducedTransparency: false,
  reducedMotion: false,
});

export function resolveAppearance(preference, systemDark) {
  if (preference === "system") return systemDark ? "dark" : "light";
  return preference;
}

export function resolveDesign(preferences = {}, capabilities = {}) {
  const p = { ...DEFAULT_DESIGN, ...(preferences || {}) };
  const c = { ...DEFAULT_CAPABILITIES, ...(capabilities || {}) };
  const appearance = p.appearance === "dark" ? "dark" : "light";
  const material = p.material === "liquid" ? "liquid" : "frosted";
  const reduceTransparency = p.reduceTransparency === true;
  const reduceMotion = p.reduceMotion === true;
  const solid = reduceTransparency || c.reducedTransparency === true || c.backdropBlur === false;
  return {
    appearance,
    material,
    reduceTransparency,
    reduceMotion,
    effectiveMaterial: solid ? "solid" : material,
    effectiveReducedMotion: reduceMotion || c.reducedMotion === true,
  };
}

export function materialForRole(snapshot, role) {
  return designTokens.chromeRoles.includes(role) ? snapshot.effectiveMaterial : "solid";
}

export function getDesignVariables(snapshot) {
  const vars = {};
  for (const [name, value] of Object.entries(designTokens.scale)) vars[`--qo-${name}`] = String(value);
  const colors = designTokens.colors[snapshot.appearance === "dark" ? "dark" : "light"];
  for (const [name, value] of Object.entries(colors)) vars[`--qo-${name}`] = value;
  const m = designTokens.materials[snapshot.effectiveMaterial] || designTokens.materials.solid;
  vars["--qo-glass-alpha"] = String(m.alpha);
  vars["--qo-glass-blur"] = `${m.blurPx}px`;
  vars["--qo-glass-edge"] = String(m.edge);
  return vars;
}

const LEGACY = [
  ["bg", "surface-page"], ["surface", "surface-content"], ["surface-alt", "surface-subtle"],
  ["surface-hover", "surface-hover"], ["overlay", "surface-overlay"], ["nav", "surface-navigation"],
  ["text", "text-primary"], ["text-body", "text-body"], ["text-muted", "text-secondary"],
  ["text-faint", "text-tertiary"], ["placeholder", "text-placeholder"], ["text-inverse", "text-inverse"],
  ["accent", "accent"], ["accent-hover", "accent-hover"], ["accent-soft", "accent-soft"],
  ["on-accent", "on-accent"], ["link", "link"], ["border", "border-subtle"],
  ["border-control", "border-control"], ["border-strong", "border-strong"], ["focus", "focus"],
  ["selection", "selection"], ["danger", "danger"], ["danger-soft", "danger-soft"],
  ["success", "success"], ["success-soft", "success-soft"], ["warning", "warning"],
  ["warning-soft", "warning-soft"], ["info", "info"], ["info-soft", "info-soft"],
  ["radius", "radius-control"], ["font", "font-family"], ["shadow", "shadow-floating"],
];

export function getLegacyThemeVariables() {
  const vars = {};
  for (const [legacy, token] of LEGACY) vars[`--theme-${legacy}`] = `var(--qo-${token})`;
  return vars;
}
