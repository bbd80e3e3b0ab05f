// The backup tab in a real browser. This build's serve has no backup
// repository to browse yet, so the page talks to answers shaped as the
// backup browsing API gives them (sources, revisions, entries with cursors,
// file downloads); a person walks from the source list to a file in a
// directory with a non-ASCII name and downloads it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { browserMissing, cleanup, launch, serve, shot, tempDir, watchedPage } from "./harness.js";

const skip = browserMissing();
let dir;
let server;
let browser;

before(async () => {
  if (skip) return;
  dir = tempDir("backup");
  server = await serve(["--timeout", "300s", "--snapshot-store", join(dir, "snap")], { HOME: join(dir, "home") });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir) cleanup(dir);
});

const b64 = (s) => Buffer.from(s).toString("base64url");
const payload = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 7 + 3) % 256));
const REV = "7f3c9a1e5b2d4c6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f9";

test("a person browses to a backup file and downloads its bytes", { skip }, async () => {
  const context = await browser.newContext();
  const { page, errors } = await watchedPage(context);
  const seen = [];
  await page.route("**/api/capabilities", async (route) => {
    const res = await route.fetch();
    const caps = await res.json();
    caps.backup = { available: true, mode: "source", readOnly: true, repoID: "repo-main", revisionID: "", sourceID: null };
    await route.fulfill({ response: res, json: caps });
  });
  await page.route("**/api/backup/**", async (route) => {
    const url = new URL(route.request().url());
    const q = url.searchParams;
    seen.push(url.pathname + url.search);
    const json = (body) => route.fulfill({ contentType: "application/json", body: JSON.stringify(body) });
    switch (url.pathname) {
      case "/api/backup/sources":
        return json({ items: [
          { sourceID: "docs", displayName: "docs", revisionCount: 2, latestCreatedAt: "2024-05-01T00:30:00Z", latestRevisionID: REV },
          { sourceID: "", displayName: "", revisionCount: 1, latestCreatedAt: "2024-04-01T00:00:00Z", latestRevisionID: "r0" },
        ] });
      case "/api/backup/revisions":
        return json({ items: [{ revisionID: REV, sourceID: q.get("source"), createdAt: "2024-05-01T00:30:00Z", writerClientID: "laptop" }] });
      case "/api/backup/entries":
        if (q.get("pathID") === b64("文档")) {
          if (q.get("cursor") === "p2") {
            await new Promise((r) => setTimeout(r, 300));
            return json({ items: [{ Kind: 1, Name: "big.bin", PathID: b64("文档/big.bin"), Size: payload.length, SizeBytes: String(payload.length) }] });
          }
          return json({ items: [{ Kind: 1, Name: "说明.txt", PathID: b64("文档/说明.txt"), Size: 13, SizeBytes: "13" }], nextCursor: "p2" });
        }
        return json({ items: [
          { Kind: 2, Name: "文档", PathID: b64("文档"), Size: 0, SizeBytes: "0" },
          { Kind: 3, Name: "link", PathID: b64("link"), Size: 0, SizeBytes: "0" },
        ] });
      case "/api/backup/file":
        assert.equal(q.get("source"), "docs");
        assert.equal(q.get("revision"), REV);
        assert.equal(q.get("pathID"), b64("文档/big.bin"));
        return route.fulfill({ body: payload, headers: { "Content-Type": "application/octet-stream", "Content-Disposition": "attachment; filename=big.bin" } });
      default:
        return route.fulfill({ status: 404, body: "" });
    }
  });
  await page.goto(`${server.origin}/backup.html?token=${server.token}`);
  await page.locator("#backup-config", { hasText: "指定来源" }).waitFor();
  assert.equal(await page.locator("#backup-config").textContent(), "只读 · 已发布数据仓库 repo-main指定来源");
  await page.getByRole("link", { name: "未识别来源" }).waitFor();
  assert.equal(await page.locator("#backup-summary").textContent(), "已加载 2 项 · 只读浏览");

  await page.getByRole("link", { name: "docs", exact: true }).click();
  await page.locator("#backup-title", { hasText: "历史版本" }).waitFor();
  await page.locator("#backup-rows li a").first().click();
  await page.locator("#backup-title", { hasText: "版本文件" }).waitFor();
  await page.locator("#backup-rows", { hasText: "链接或特殊文件" }).waitFor();
  await page.getByRole("link", { name: "文档" }).click();
  await page.locator("#backup-crumbs a[aria-current]", { hasText: "文档" }).waitFor();
  assert.deepEqual(await page.locator("#backup-crumbs a").allTextContents(),
    ["备份来源", "docs", `版本 ${REV.slice(0, 12)}`, "文档"]);
  assert.equal(await page.locator("#backup-summary").textContent(), "已加载 1 项，还有更多记录。 · 只读浏览");

  // Two quick presses of the next-page button send one request.
  const next = page.getByRole("button", { name: "下一页" });
  await next.evaluate((b) => {
    b.click();
    b.click();
  });
  const row = page.locator("#backup-rows li", { hasText: "big.bin" });
  await row.waitFor();
  assert.equal(seen.filter((s) => s.includes("cursor=p2")).length, 1);
  assert.equal(await row.locator(".row-meta").textContent(), "68.4 KiB");
  await shot(page, "backup-entries");
  // The link is a plain download link carrying the session cookie; the
  // browser's download of an intercepted answer is refused, so the page
  // fetches the same address.
  const link = row.getByRole("link", { name: "下载" });
  assert.equal(await link.getAttribute("download"), "big.bin");
  const href = await link.getAttribute("href");
  const got = Buffer.from(await page.evaluate(async (h) => Array.from(new Uint8Array(await (await fetch(h)).arrayBuffer())), href));
  assert.ok(got.equals(payload), `downloaded ${got.length} bytes`);

  // Back walks the fragment history to the revision's root.
  await page.goBack();
  await page.locator("#backup-rows", { hasText: "链接或特殊文件" }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});
