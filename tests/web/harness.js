// What the browser tests share: a real `tessarine serve` on 127.0.0.1
// against temporary stores, headless Chromium through playwright-core, a
// console watcher and screenshots kept in the build tree.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, utimesSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const BIN = process.env.TESSARINE_BIN;
export const SHOTS = join(process.env.TESS_WEB_WORK || tmpdir(), "screenshots");
const CHROMIUM = process.env.CHROMIUM_BIN || "/usr/bin/chromium";

// Outside CI a machine without Chromium skips, saying why; in CI it fails.
export function browserMissing() {
  if (existsSync(CHROMIUM)) return false;
  if (process.env.CI) throw new Error(`${CHROMIUM} is missing; scripts/deps.sh test installs it`);
  return `skipped: ${CHROMIUM} is not installed`;
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), `tess-web-${prefix}-`));
}

// A file of `size` bytes (a repeated letter) with a fixed modification time.
export function file(root, rel, size, text) {
  const p = join(root, rel);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, text ?? "x".repeat(size));
  utimesSync(p, 1700000000, 1700000000);
  return p;
}

export function run(args, env = {}) {
  return execFileSync(BIN, args, { env: { ...process.env, ...env }, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

// Starts `tessarine serve --json` and resolves with its ready event once
// the server listens; `stop` ends it.
export async function serve(args, env = {}) {
  const child = spawn(BIN, ["serve", "--json", "--listen", "127.0.0.1:0", ...args], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr += d;
  });
  const lines = createInterface({ input: child.stdout });
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`serve did not start: ${stderr}`)), 60000);
    lines.on("line", (line) => {
      let ev;
      try {
        ev = JSON.parse(line);
      } catch {
        return;
      }
      if (ev.type === "ready") {
        clearTimeout(timer);
        resolve(ev);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`serve exited ${code}: ${stderr}`));
    });
  });
  const result = ready.result || ready;
  const url = new URL(result.url);
  return {
    ready: result,
    origin: url.origin,
    token: url.searchParams.get("token"),
    stop: async () => {
      if (child.exitCode !== null) return;
      const done = new Promise((r) => child.on("exit", r));
      child.kill("SIGTERM");
      await done;
    },
  };
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

// Answers a page asks for and handles by design: the storage plan of a
// session without a local planner (the panel stays as it is).
const EXPECTED_FAILURES = ["/api/storage/plan"];

// A page whose console errors and uncaught exceptions are collected, each
// with the URL it came from. The browser's own log line for an expected
// error answer is not counted.
export async function watchedPage(context, expected = []) {
  const page = await context.newPage();
  const errors = [];
  const allowed = [...EXPECTED_FAILURES, ...expected];
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const url = m.location().url || "";
    const network = m.text().startsWith("Failed to load resource");
    if (network && allowed.some((p) => new URL(url, "http://x").pathname.startsWith(p))) return;
    errors.push({ text: m.text(), url });
  });
  page.on("pageerror", (e) => errors.push({ text: String(e), url: "" }));
  return { page, errors };
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

export function cleanup(dir) {
  rmSync(dir, { recursive: true, force: true });
}
