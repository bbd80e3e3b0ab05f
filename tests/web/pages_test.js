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

test("the pages are served behind the guard", { skip }, async () => {
  const context = await browser.newContext();
  const get = (path, options) => context.request.fetch(`${server.origin}${path}`, options);
  const page = await get(`/space.html?token=${server.token}`);
  assert.equal(page.status(), 200);
  assert.equal(page.headers()["content-type"], "text/html; charset=utf-8");
  assert.equal(page.headers()["cache-control"], "no-store");
  assert.equal(page.headers()["x-content-type-options"], "nosniff");
  const post = await get("/space.html", { method: "POST" });
  assert.equal(post.status(), 405);
  assert.equal(post.headers().allow, "GET, HEAD");
  const script = await get("/layout.js", { headers: { Range: "bytes=0-1" } });
  assert.equal(script.status(), 206);
  assert.equal(await script.text(), "//");
  assert.equal(script.headers()["content-type"], "text/javascript; charset=utf-8");
  const list = await get("/design-system/assets/");
  assert.match(await list.text(), /<a href="app-folder.svg">app-folder.svg<\/a>/);
  const missing = await get("/nope.js");
  assert.equal(missing.status(), 404);
  assert.equal(await missing.text(), "404 page not found\n");
  await context.close();
});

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

// The Docker page's own flow (container picker, plan, first analysis as a
// job, the view handed to the explorer) over an API that answers as the
// Docker space API does; its view pages are the real capacity snapshot's
// pages, read from this server's space API.
test("the Docker page analyses a container and browses the result", { skip }, async () => {
  const context = await session();
  const auth = { headers: { Authorization: `Bearer ${server.token}` } };
  const st = await (await context.request.get(`${server.origin}/api/space/state`, auth)).json();
  const real = st.snapshots[0];
  const snapshot = { ...real, name: "docker-scope-0123456789abcdef0123456789abcdef-0123456789ab" };
  const containers = [
    { id: "c1", name: "web", daemonId: "d1" },
    { id: "c2", name: "db", daemonId: "d1" },
  ];
  const plan = {
    id: "docker-scope-0123456789abcdef0123456789abcdef",
    signature: "sig-1",
    daemonId: "d1",
    title: "web 容器",
    containers: [{ id: "c1", driver: "overlay2" }],
    candidates: [],
    directories: [{ id: "dir-1", path: "/var/lib/docker/overlay2/x/diff", label: "写入层", default: true, status: "ready", owners: [{ containerId: "c1", name: "web", kind: "writable" }] }],
  };
  let analysed = false;
  let jobPolls = 0;
  const seen = [];
  const json = (route, status, body) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
  // No analysis yet is a 404 "not_found" answer, which the page expects.
  const { page, errors } = await watchedPage(context, ["/api/docker-space/analysis"]);
  await page.route("**/api/docker-space/**", async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const path = url.pathname.replace("/api/docker-space/", "");
    seen.push(`${req.method()} ${path}${url.search}`);
    if (path === "state") return json(route, 200, { available: true, containers, daemonId: "d1", scanStarted: false });
    if (path === "plan") return json(route, 200, plan);
    if (path === "analysis") {
      return analysed ? json(route, 200, { snapshot, coverageGaps: [] })
        : json(route, 404, { error: { code: "not_found", message: "尚无分析结果" } });
    }
    if (path === "jobs" && req.method() === "POST") {
      assert.deepEqual(req.postDataJSON(), { containerId: "c1", forceRefresh: false, signature: "sig-1", expectedGeneration: 0 });
      return json(route, 202, { jobID: "job-1" });
    }
    if (path === "jobs") {
      if (!seen.some((s) => s.startsWith("POST jobs"))) return json(route, 200, []);
      jobPolls++;
      const done = jobPolls > 2;
      if (done) analysed = true;
      return json(route, 200, [{ id: "job-1", state: done ? "succeeded" : "running", title: "web 容器", progress: { stage: "traversing", entriesRead: 3 } }]);
    }
    if (path === "view") {
      assert.equal(url.searchParams.get("snapshot"), snapshot.id);
      assert.equal(url.searchParams.get("container"), "c1");
      const q = new URLSearchParams(url.search);
      for (const k of ["snapshot", "container"]) q.delete(k);
      q.set("name", real.name);
      q.set("view", "storage");
      if (q.get("op") === "tree") {
        q.set("depth", "2");
        q.set("budget", "250");
      }
      const res = await context.request.get(`${server.origin}/api/space/query?${q}`, auth);
      return route.fulfill({ status: res.status(), contentType: "application/json", body: await res.body() });
    }
    return json(route, 404, { error: { code: "not_found", message: "unexpected" } });
  });

  // A daemon that is not the container's finds nothing.
  await page.goto(`${server.origin}/docker-space.html#docker=c1&daemon=other`);
  await page.locator("#docker-message", { hasText: "找不到指定容器，请重新选择。" }).waitFor();

  await page.goto(`${server.origin}/docker-space.html#docker=c1&daemon=d1`);
  await page.reload();
  const build = page.getByRole("button", { name: "开始首次分析" });
  await build.waitFor();
  assert.equal(await page.locator("#first-use-title").textContent(), "为web 容器建立空间快照");
  assert.equal(await page.locator("#docker-search").inputValue(), "web");
  // The picker filters by name and says when nothing matches.
  await page.locator("#docker-search").fill("zzz");
  await page.locator("#docker-options", { hasText: "没有匹配的容器" }).waitFor();
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#docker-search").inputValue(), "web");
  await shot(page, "docker-first-use");

  await build.click();
  await page.locator("#docker-message", { hasText: "分析完成。" }).waitFor({ timeout: 30000 });
  await page.locator("#treemap g.tile").first().waitFor();
  assert.equal(await page.locator("#docker-status").textContent(), `快照 · 版本 ${real.generation}`);
  assert.equal(await page.locator("#docker-details").isDisabled(), false);
  const names = await page.locator("#list-body .entry-button").allTextContents();
  assert.deepEqual(names.slice(0, 4), ["alpha", "docs", "beta", "gamma.txt"]);
  assert.ok(new URL(page.url()).hash.startsWith("#docker=c1&daemon=d1"));
  await shot(page, "docker-view");
  assert.ok(seen.includes("GET plan?container=c1"), seen.join("\n"));
  assert.deepEqual(errors, []);
  await context.close();
});

test("the container picker opens for a click made before the page script is ready", { skip }, async () => {
  const context = await session();
  const { page, errors } = await watchedPage(context, ["/api/docker-space/"]);
  // Hold the capabilities answer until the field has been clicked, so the
  // click lands before the picker is wired, as on a slow machine.
  let release;
  const clicked = new Promise((r) => { release = r; });
  await page.route("**/api/capabilities", async (route) => {
    await clicked;
    return route.continue();
  });
  await page.route("**/api/docker-space/**", (route) => {
    const path = new URL(route.request().url()).pathname.replace("/api/docker-space/", "");
    if (path === "state") {
      return route.fulfill({ status: 200, contentType: "application/json",
        body: JSON.stringify({ available: true, containers: [{ id: "c1", name: "web", daemonId: "d1" }], daemonId: "d1", scanStarted: false }) });
    }
    return route.fulfill({ status: 404, contentType: "application/json", body: JSON.stringify({ error: { code: "not_found", message: "x" } }) });
  });
  await page.goto(`${server.origin}/docker-space.html#docker=all`);
  await page.locator("#docker-search").click();
  release();
  await page.locator("#docker-options li", { hasText: "web" }).waitFor({ state: "visible" });
  assert.equal(await page.locator("#docker-search").getAttribute("aria-expanded"), "true");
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

test("the space page remembers its position per tab and redirects legacy Docker links", { skip }, async () => {
  const context = await session();
  // The redirected page asks a Docker API this session does not carry.
  const { page, errors } = await watchedPage(context, ["/api/docker-space/"]);
  await page.goto(`${server.origin}/space.html#docker=c9&daemon=d9`);
  await page.waitForURL(/\/docker-space\.html#docker=c9&daemon=d9$/);

  await page.goto(`${server.origin}/space.html`);
  await page.waitForFunction(() => new URLSearchParams(location.hash.slice(1)).has("snapshot"));
  const remembered = new URL(page.url()).hash;
  await page.goto(`${server.origin}/search.html`);
  await page.goto(`${server.origin}/space.html`);
  await page.waitForFunction(() => location.hash !== "");
  assert.equal(new URL(page.url()).hash.split("&")[0], remembered.split("&")[0]);
  // Another tab has its own memory: it starts from the server's choice.
  // What the tab holds before its own scripts run: once it has chosen a
  // position it remembers that one, so a later look would race with it.
  const other = await context.newPage();
  await other.addInitScript(() => {
    window.startStorage = sessionStorage.length;
  });
  await other.goto(`${server.origin}/space.html`);
  assert.equal(await other.evaluate(() => window.startStorage), 0);
  await other.close();
  assert.deepEqual(errors, []);
  await context.close();
});

test("two calls refused at once share one login prompt and both run again", { skip }, async () => {
  const context = await session();
  const { page, errors } = await watchedPage(context, ["/api/capabilities", "/api/search/state"]);
  await page.goto(`${server.origin}/search.html`);
  await page.waitForFunction(() => document.querySelectorAll("#location-select option").length > 1);
  await context.clearCookies();
  const both = page.evaluate(async () => {
    const { api } = await import("/session.js");
    const [c, s] = await Promise.all([api("/api/capabilities"), api("/api/search/state")]);
    return [c.schemaVersion, Array.isArray(s.locations)];
  });
  const prompt = page.getByRole("dialog", { name: "登录 Tessarine" });
  await prompt.waitFor();
  await page.locator(".login-status", { hasText: "网页会话已过期，请重新登录。" }).waitFor();
  assert.equal(await page.locator(".login-prompt").count(), 1);
  await page.getByLabel("访问 Token").fill(server.token);
  await page.getByRole("button", { name: "登录" }).click();
  assert.deepEqual(await both, [1, true]);
  assert.equal(await page.locator(".login-prompt").count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("appearance follows the system before the first paint and other tabs", { skip }, async () => {
  const context = await session();
  await context.addInitScript(() => {
    if (!localStorage.getItem("tessarine-appearance-v1")) localStorage.setItem("tessarine-appearance-v1", JSON.stringify({ theme: "system" }));
  });
  const { page, errors } = await watchedPage(context);
  await page.emulateMedia({ colorScheme: "dark" });
  await page.goto(`${server.origin}/search.html`);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.appearance), "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.dataset.appearance === "light");
  const other = await context.newPage();
  await other.goto(`${server.origin}/backup.html`);
  await page.locator("#theme-choice").selectOption("dark");
  await other.waitForFunction(() => document.documentElement.dataset.appearance === "dark");
  await page.getByRole("button", { name: "外观设置" }).click();
  await page.getByLabel("减少透明度").check();
  await page.locator("#appearance-status", { hasText: "当前深色；已采用实体外框。内容与表单保持实体。" }).waitFor();
  await shot(page, "appearance-dark");
  await other.close();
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

// Last: it deletes the snapshot the tests above browse.
test("the details dialog reads the snapshot's storage and deletes it", { skip }, async () => {
  const context = await session();
  const { page, errors } = await watchedPage(context);
  const jobs = [];
  page.on("request", (r) => {
    if (r.url().includes("/api/space/jobs") && r.method() === "POST") jobs.push(r.postData());
  });
  await page.goto(`${server.origin}/space.html`);
  await page.waitForFunction(() => document.querySelector("main").dataset.analysisState === "ready", null, { timeout: 60000 });

  // A finish-after limit that is no whole number of minutes sends nothing.
  await page.locator("summary", { hasText: "存储与分析设置" }).click();
  for (const bad of ["0", "1.5", "-2"]) {
    await page.locator("#finish-after").fill(bad);
    await page.getByRole("button", { name: "全量刷新" }).click();
    await page.locator("#message", { hasText: "自动完成时间请输入大于 0 的整数分钟。" }).waitFor();
  }
  assert.deepEqual(jobs, []);
  await page.locator("#finish-after").fill("");

  await page.locator("#details-open").click();
  const dialog = page.locator("#snapshot-dialog");
  await dialog.locator("#snapshot-status", { hasText: "仅统计所选快照，不包含其他快照或搜索索引。" }).waitFor();
  const labels = await dialog.locator("#snapshot-values dt").allTextContents();
  assert.deepEqual(labels, ["当前版本", "历史版本", "草稿与暂存", "目录及其他元数据", "分析来源", "快照存储目录", "最近更新", "占用统计时间"]);
  assert.match(await dialog.locator("#snapshot-versions li").first().textContent(), /^版本 \d+ · 当前版本/);
  await shot(page, "space-details");
  await dialog.getByRole("button", { name: "删除整份快照", exact: true }).click();
  await dialog.locator("#confirm-title", { hasText: "确认删除这份容量快照？" }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-cancel");
  await dialog.getByRole("button", { name: "确认删除快照" }).click();
  await page.locator("#message", { hasText: "已删除容量快照。源文件和搜索索引保持不变。" }).waitFor();
  assert.equal(await dialog.isVisible(), false);
  await page.waitForFunction(() => document.querySelector("main").dataset.analysisState === "first-use");
  await page.getByRole("button", { name: "开始首次分析" }).waitFor();
  assert.equal(await page.locator("#explorer").isVisible(), false);
  assert.deepEqual(errors, []);
  await context.close();
});
