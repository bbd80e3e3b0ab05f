// Presentation helpers every page uses: elements, unpadded base64url, page
// events, dates, file icons, status messages, a per-button in-flight lock,
// control classes and dialog focus handling.
import { getDesignFileIconPath } from "./design-system/assets.js";

const hasDocument = typeof document !== "undefined";

export function preferredScrollBehavior() {
  const root = hasDocument ? document.documentElement : null;
  if (root && root.dataset.reduceMotion === "true") return "auto";
  if (typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches) return "auto";
  return "smooth";
}

// A new element with an optional class and text.
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Bytes as unpadded base64url (path identifiers and cursors), and back.
export function base64urlEncode(u8) {
  let bin = "";
  for (const b of u8) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
export function base64urlDecode(s) {
  const t = String(s || "").replace(/-/g, "+").replace(/_/g, "/");
  const bin = atob(t + "=".repeat((4 - (t.length % 4)) % 4));
  return Uint8Array.from(bin, (c) => c.charCodeAt(0));
}

// A page event with its detail, for the page's other modules.
export const fire = (name, detail) => window.dispatchEvent(new CustomEvent(name, { detail }));

const pad = (n, w = 2) => String(n).padStart(w, "0");

// Local time as "2024-05-01 08:30:00 UTC+08:00". `value` is a time text, a
// millisecond count or a Date.
export function formatDate(value, empty = "未知") {
  if (value === undefined || value === null || value === "") return empty;
  if (typeof value === "string" && value.startsWith("0001-")) return empty;
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return "未知";
  const off = -d.getTimezoneOffset();
  const sign = off < 0 ? "-" : "+";
  const a = Math.abs(off);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())} ` +
    `UTC${sign}${pad(Math.floor(a / 60))}:${pad(a % 60)}`;
}

const CATEGORY = {};
for (const e of ["png", "jpg", "jpeg", "gif", "webp", "svg", "avif"]) CATEGORY[e] = "image";
for (const e of ["zip", "gz", "tar", "7z", "rar"]) CATEGORY[e] = "archive";
for (const e of ["txt", "log"]) CATEGORY[e] = "text";
for (const e of ["js", "ts", "go", "py", "json", "css", "html", "sh", "rs"]) CATEGORY[e] = "code";
for (const e of ["mp3", "wav", "flac"]) CATEGORY[e] = "audio";
for (const e of ["mp4", "mkv", "mov", "webm"]) CATEGORY[e] = "video";

// The icon category of a name: by the text after its last "." (the whole
// name when it has none), folders first.
export function iconCategory(name, directory) {
  if (directory) return "folder";
  const s = String(name || "");
  const ext = s.slice(s.lastIndexOf(".") + 1).toLowerCase();
  return CATEGORY[ext] || "other";
}

export function fileIconPath(name, directory) {
  return getDesignFileIconPath(name, iconCategory(name, directory));
}

export function fileIcon(name, directory) {
  const img = document.createElement("img");
  img.className = "file-icon";
  img.alt = "";
  img.width = 20;
  img.height = 20;
  img.setAttribute("aria-hidden", "true");
  img.src = fileIconPath(name, directory);
  return img;
}

// The text a status element shows: connection failures and lost sessions
// get one plain sentence each.
export function feedbackText(text, error) {
  const t = String(text ?? "");
  if (error && /failed to fetch|networkerror|load failed/i.test(t)) {
    return "连接已中断。已加载内容和输入保持可用，请重新检查或重试。";
  }
  if (error && /valid web bearer token|same-origin session required/i.test(t)) {
    return "网页会话已失效，请使用命令输出的完整地址重新打开。";
  }
  return t;
}

export function feedback(element, text, error = false) {
  if (!element) return;
  const shown = feedbackText(text, error);
  element.textContent = shown;
  element.classList.toggle("error", Boolean(error));
  element.classList.toggle("hidden", shown === "");
  element.setAttribute("role", error ? "alert" : "status");
  element.dataset.tone = error ? "error" : "info";
}

// Runs `action` with `button` locked: a second press, also a programmatic
// click, starts nothing while the first runs.
export async function pending(button, action, label = "正在处理…") {
  if (!button) return action();
  if (button.hasAttribute("data-pending")) return undefined;
  const disabled = button.disabled;
  const content = [...button.childNodes];
  const minWidth = button.style.minWidth;
  button.style.minWidth = `${button.getBoundingClientRect().width}px`;
  const spinner = document.createElement("span");
  spinner.className = "qo-spinner";
  spinner.setAttribute("aria-hidden", "true");
  button.replaceChildren(spinner, document.createTextNode(label));
  button.setAttribute("data-pending", "");
  button.setAttribute("aria-busy", "true");
  button.disabled = true;
  try {
    return await action();
  } finally {
    button.replaceChildren(...content);
    button.style.minWidth = minWidth;
    button.removeAttribute("data-pending");
    button.removeAttribute("aria-busy");
    button.disabled = disabled;
  }
}

function styleControl(el) {
  if (!(el instanceof Element)) return;
  const tag = el.tagName;
  if (tag === "BUTTON") {
    if (!el.hasAttribute("type")) el.type = el.closest("form") ? "submit" : "button";
    if (el.classList.contains("search-item") || el.classList.contains("entry-button")) return;
    el.classList.add("qo-button");
    el.classList.remove("qo-button-primary", "qo-button-danger", "qo-button-quiet", "qo-button-secondary");
    if (el.classList.contains("primary")) el.classList.add("qo-button-primary");
    else if (el.classList.contains("danger")) el.classList.add("qo-button-danger");
    else if (el.classList.contains("quiet")) el.classList.add("qo-button-quiet");
    else el.classList.add("qo-button-secondary");
  } else if (tag === "SELECT" || tag === "TEXTAREA") {
    el.classList.add("qo-input");
  } else if (tag === "INPUT") {
    if (el.type === "checkbox" || el.type === "radio") el.classList.add("qo-check");
    else if (el.type !== "hidden") el.classList.add("qo-input");
  }
  if (el.classList.contains("notice")) el.classList.add("qo-status");
}

function styleTree(root) {
  if (!(root instanceof Element)) return;
  styleControl(root);
  for (const el of root.querySelectorAll("button, input, select, textarea, .notice")) styleControl(el);
}

const FOCUSABLE = "a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex='-1'])";

function focusables(dialog) {
  return [...dialog.querySelectorAll(FOCUSABLE)].filter((el) =>
    !el.disabled && !el.closest("[inert]") && !el.closest(".hidden") && !el.hidden &&
    el.getClientRects().length > 0);
}

function wireDialog(dialog) {
  const heading = dialog.querySelector("h2");
  if (heading) {
    if (!heading.id) heading.id = `${dialog.id}-title`;
    dialog.setAttribute("aria-labelledby", heading.id);
  }
  let opener = null;
  const showModal = dialog.showModal.bind(dialog);
  dialog.showModal = () => {
    opener = document.activeElement;
    showModal();
    if (!dialog.contains(document.activeElement)) {
      const first = dialog.querySelector("[data-initial-focus]") ||
        focusables(dialog).find((el) => el.tagName === "BUTTON" || el.tagName === "INPUT");
      if (first) first.focus();
    }
  };
  dialog.addEventListener("keydown", (event) => {
    if (event.key !== "Tab") return;
    const list = focusables(dialog);
    event.preventDefault();
    if (!list.length) {
      dialog.focus();
      return;
    }
    const at = list.indexOf(document.activeElement);
    const next = event.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at + 1) % list.length;
    list[next].focus();
  });
  dialog.addEventListener("close", () => {
    if (opener && opener.isConnected) opener.focus();
    opener = null;
  });
}

if (hasDocument) {
  styleTree(document.documentElement);
  new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) styleTree(n);
  }).observe(document.documentElement, { childList: true, subtree: true });
  for (const d of document.querySelectorAll("dialog")) wireDialog(d);
}
