// The backup tab in a real browser: a repository made by the backup
// commands, served read-only by `tessarine serve`; a person walks from the
// source list to a file and downloads it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { browserMissing, cleanup, file, launch, run, serve, shot, tempDir, watchedPage } from "./harness.js";

const skip = browserMissing();
let dir;
let server;
let browser;
const payload = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 7 + 3) % 256));

before(async () => {
  if (skip) return;
  dir = tempDir("backup");
  const data = join(dir, "data");
  file(data, "文档/说明.txt", 0, "备份浏览\n");
  file(data, "文档/big.bin", 0, payload);
  file(data, "top.txt", 0, "top\n");
  const repo = `local://${join(dir, "repo")}`;
  const env = { HOME: join(dir, "home") };
  const state = join(dir, "state");
  run(["backup", "repo", "init", "--target", repo, "--repo-id", "web", "--state-dir", state, "--quiet"], env);
  run(["backup", "run", "--target", repo, "--source", data, "--source-id", "docs", "--writer-id", "laptop",
    "--state-dir", state, "--quiet"], env);
  server = await serve(["--timeout", "300s", "--backup-target", repo, "--path", data,
    "--snapshot-store", join(dir, "snap")], env);
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir) cleanup(dir);
});

test("a backup file downloads with its bytes", { skip }, async () => {
  const context = await browser.newContext({ acceptDownloads: true });
  const { page, errors } = await watchedPage(context);
  await page.goto(`${server.origin}/backup.html?token=${server.token}`);
  await page.getByRole("link", { name: "docs" }).first().click();
  await page.locator("#backup-title", { hasText: "历史版本" }).waitFor();
  await page.locator("#backup-rows li a").first().click();
  await page.locator("#backup-title", { hasText: "版本文件" }).waitFor();
  await page.getByRole("link", { name: "文档" }).click();
  await page.locator("#backup-crumbs a[aria-current]", { hasText: "文档" }).waitFor();
  const crumbs = await page.locator("#backup-crumbs a").allTextContents();
  assert.equal(crumbs[0], "备份来源");
  assert.equal(crumbs[1], "docs");
  assert.match(crumbs[2], /^版本 .{12}$/);
  assert.equal(crumbs[3], "文档");
  await shot(page, "backup-entries");
  const row = page.locator("#backup-rows li", { hasText: "big.bin" });
  assert.equal(await row.locator(".row-meta").textContent(), "68.4 KiB");
  const [download] = await Promise.all([page.waitForEvent("download"), row.getByRole("link", { name: "下载" }).click()]);
  assert.equal(download.suggestedFilename(), "big.bin");
  const got = readFileSync(await download.path());
  assert.ok(got.equals(payload), `downloaded ${got.length} bytes`);
  // Back walks the fragment history to the revision's root.
  await page.goBack();
  await page.getByRole("link", { name: "文档" }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});
