// The four tabs in a real browser against a real `tessarine serve`: the
// token exchange, a capacity job run from the page, the tree map of the
// snapshot it made, paged search results and the backup tab without a
// repository.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { browserMissing, cleanup, file, launch, run, serve, shot, tempDir, watchedPage } from "./harness.js";

const skip = browserMissing();
let dir;
let server;
let browser;

before(async () => {
  if (skip) return;
  dir = tempDir("pages");
  const data = join(dir, "data");
  file(data, "alpha/a1.bin", 400000);
  file(data, "alpha/a2.bin", 200000);
  file(data, "alpha/sub/a3.bin", 100000);
  file(data, "beta/b1.bin", 150000);
  file(data, "gamma.txt", 50000);
  for (let i = 0; i < 130; i++) file(data, `docs/report-${String(i).padStart(3, "0")}.txt`, 10);
  const env = { HOME: join(dir, "home") };
  run(["index", "build", "--path", data, "--quiet"], env);
  server = await serve(["--timeout", "300s", "--path", data, "--snapshot-store", join(dir, "snap")], env);
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir) cleanup(dir);
});

async function session() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const res = await context.request.post(`${server.origin}/api/session`, {
    headers: { Authorization: `Bearer ${server.token}` },
  });
  assert.ok(res.ok());
  return context;
}

test("the entry token becomes a cookie and leaves the address bar", { skip }, async () => {
  const context = await browser.newContext();
  const { page, errors } = await watchedPage(context);
  await page.goto(`${server.origin}/space.html?token=${server.token}`);
  await page.waitForFunction(() => !location.search.includes("token"));
  assert.equal(new URL(page.url()).pathname, "/space.html");
  assert.ok(!page.url().includes(server.token));
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.ok(!stored.includes(server.token), stored);
  const cookies = await context.cookies();
  assert.ok(cookies.some((c) => c.name === "tessarine_session" && c.httpOnly));
  // A token in the fragment, next to a page key, goes the same way.
  await page.goto(`${server.origin}/search.html#location=nowhere&token=${server.token}`);
  await page.waitForFunction(() => !location.hash.includes("token"));
  assert.equal(new URL(page.url()).hash, "#location=nowhere");
  assert.deepEqual(errors, []);
  await context.close();
});

test("a refused token asks for a login and accepts the right one", { skip }, async () => {
  const context = await browser.newContext();
  const { page } = await watchedPage(context);
  await page.goto(`${server.origin}/search.html?token=${"x".repeat(43)}`);
  const prompt = page.getByRole("dialog", { name: "登录 Tessarine" });
  await prompt.waitFor();
  await assertText(page.locator(".login-status"), "Token 无效或已过期");
  await page.getByLabel("访问 Token").fill(server.token);
  await page.getByRole("button", { name: "登录" }).click();
  await prompt.waitFor({ state: "detached" });
  assert.equal(new URL(page.url()).search, "");
  await context.close();
});

async function assertText(locator, text) {
  await locator.filter({ hasText: text }).first().waitFor();
}

test("a capacity job runs from the page to the end and its snapshot opens", { skip }, async () => {
  const context = await session();
  const { page, errors } = await watchedPage(context);
  await page.goto(`${server.origin}/space.html`);
  const build = page.getByRole("button", { name: "开始首次分析" });
  await build.waitFor();
  await page.waitForFunction(() => document.querySelector("main").dataset.analysisState === "first-use");
  assert.equal(await page.locator("#explorer").isVisible(), false);
  await shot(page, "space-first-use");
  await build.click();
  await page.waitForFunction(() => document.querySelector("main").dataset.analysisState === "ready", null, { timeout: 120000 });
  await page.locator("#explorer").waitFor();
  await page.waitForFunction(() => /^版本 \d+ · 观察结果$/.test(document.getElementById("version-text").textContent));
  assert.equal(await page.locator("#stat-size-text").textContent(), "135 个文件 · 4 个目录");
  await page.locator("#list-body tr").first().waitFor();
  const names = await page.locator("#list-body .entry-button").allTextContents();
  assert.deepEqual(names.slice(0, 4), ["alpha", "docs", "beta", "gamma.txt"]);
  await shot(page, "space-snapshot");
  assert.deepEqual(errors, []);
  await context.close();
});

test("the tree map draws the snapshot's directories as tiles", { skip }, async () => {
  const context = await session();
  const { page, errors } = await watchedPage(context);
  await page.goto(`${server.origin}/space.html`);
  await page.waitForFunction(() => document.querySelector("main").dataset.analysisState === "ready", null, { timeout: 60000 });
  await page.locator("#treemap g.tile").first().waitFor();
  const tiles = await page.$$eval("#treemap > g.tile", (gs) => gs.map((g) => {
    const r = g.querySelector("rect");
    return {
      nested: g.classList.contains("nested"),
      label: g.getAttribute("aria-label"),
      text: g.querySelector(".tile-label")?.textContent || "",
      area: Number(r.getAttribute("width")) * Number(r.getAttribute("height")),
      x: Number(r.getAttribute("x")),
      y: Number(r.getAttribute("y")),
    };
  }));
  const top = tiles.filter((t) => !t.nested);
  assert.deepEqual(top.slice(0, 4).map((t) => t.text), ["alpha", "docs", "beta", "gamma.txt"]);
  assert.deepEqual([top[0].x, top[0].y], [0, 0]);
  assert.ok(top[0].area > top[2].area && top[2].area > top[3].area);
  // alpha is large enough to show its own children one level down.
  const nested = tiles.filter((t) => t.nested).map((t) => t.text);
  assert.ok(nested.includes("a1.bin") && nested.includes("a2.bin") && nested.includes("sub"), nested.join(","));
  // Entering a tile browses that directory.
  // (Its header band: the nested tiles cover the rest.)
  await page.locator("#treemap > g.tile").first().click({ position: { x: 30, y: 20 } });
  await assertText(page.locator("#breadcrumbs"), "alpha");
  await page.waitForFunction(() => location.hash.includes("pathID=YWxwaGE"));
  const inner = await page.locator("#list-body .entry-button").allTextContents();
  assert.deepEqual(inner, ["a1.bin", "a2.bin", "sub"]);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a search returns the fixture's files and pages with the cursor", { skip }, async () => {
  const context = await session();
  const { page, errors } = await watchedPage(context);
  await page.goto(`${server.origin}/search.html`);
  const select = page.getByLabel("搜索位置");
  await page.waitForFunction(() => document.querySelectorAll("#location-select option").length > 1);
  await select.selectOption({ index: 1 });
  await assertText(page.locator("#plan-title"), "可以快速搜索已有索引");
  await page.getByLabel("文件或文件夹名称").fill("report*");
  await page.getByRole("button", { name: "搜索", exact: true }).click();
  await assertText(page.locator("#result-count"), "已加载 100 条");
  const more = page.getByRole("button", { name: "继续加载" });
  assert.ok(await more.isVisible());
  const first = await page.locator(".search-item .item-name").first().textContent();
  assert.match(first, /^report-\d{3}\.txt$/);
  await shot(page, "search");
  await more.click();
  await assertText(page.locator("#result-count"), "已加载 130 条");
  assert.equal(await more.isVisible(), false);
  const names = new Set(await page.locator(".search-item .item-name").allTextContents());
  assert.equal(names.size, 130);
  assert.deepEqual(errors, []);
  await context.close();
});

test("each tab loads without console errors", { skip }, async () => {
  const context = await session();
  for (const [path, name] of [["/space.html", "space"], ["/search.html", "search"], ["/backup.html", "backup"], ["/docker-space.html", "docker-space"]]) {
    // Without a Docker daemon in this session the Docker API answers an
    // error that the page shows.
    const { page, errors } = await watchedPage(context, name === "docker-space" ? ["/api/docker-space/"] : []);
    await page.goto(`${server.origin}${path}`);
    await page.waitForLoadState("networkidle");
    assert.equal(await page.locator(`#nav-${name}`).getAttribute("aria-current"), "page");
    if (name === "backup") {
      await assertText(page.locator("#backup-title"), "尚未配置备份仓库");
      assert.equal(await page.locator("#backup-refresh").isDisabled(), true);
    }
    await shot(page, `tab-${name}`);
    assert.deepEqual(errors, [], name);
    await page.close();
  }
  await context.close();
});
