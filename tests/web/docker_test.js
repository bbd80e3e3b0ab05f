// The Docker tab against a private Docker Engine: a daemon of its own on a
// unix socket (no bridge, no iptables), a busybox image and one container
// that wrote into its writable layer; `tessarine serve --docker-socket`
// analyses it when a person presses the button, and the page browses the
// result.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execSync, spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { browserMissing, cleanup, launch, serve, shot, tempDir, watchedPage } from "./harness.js";

const skip = browserMissing() ||
  (!process.env.CI && !existsSync("/usr/sbin/dockerd") && "skipped: dockerd is not installed");
let dir;
let daemon;
let server;
let browser;

async function startDockerd(root) {
  for (const d of ["root", "exec", "img/bin"]) mkdirSync(join(root, d), { recursive: true });
  const socket = join(root, "docker.sock");
  const proc = spawn("dockerd", ["--bridge=none", "--iptables=false", "--ip6tables=false", "--ip-masq=false",
    "--data-root", join(root, "root"), "--exec-root", join(root, "exec"), "-H", `unix://${socket}`,
    "--pidfile", join(root, "docker.pid")], { stdio: "ignore" });
  const docker = (args) => execSync(`docker -H unix://${socket} ${args}`, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  for (let i = 0; ; i++) {
    try {
      docker("info --format '{{.ID}}'");
      break;
    } catch (err) {
      if (i > 300) throw new Error(`dockerd did not start: ${err.stderr}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  const img = join(root, "img");
  copyFileSync("/bin/busybox", join(img, "bin/busybox"));
  for (const a of ["sh", "dd", "mkdir", "sleep"]) symlinkSync("busybox", join(img, "bin", a));
  execSync(`tar -C ${img} -cf ${join(root, "img.tar")} .`);
  docker(`import ${join(root, "img.tar")} bb:1`);
  docker("run --network none --name web bb:1 sh -c 'mkdir -p /srv/cache && dd if=/dev/zero of=/srv/cache/blob bs=1k count=300 2>/dev/null'");
  const stop = async () => {
    const done = new Promise((r) => proc.on("exit", r));
    proc.kill("SIGTERM");
    await done;
    try {
      execSync(`umount -R ${join(root, "root/overlay2")}/*/merged 2>/dev/null || true`, { shell: "/bin/bash" });
    } catch {
      // Nothing left mounted.
    }
  };
  return { socket, stop, docker };
}

before(async () => {
  if (skip) return;
  dir = tempDir("docker");
  daemon = await startDockerd(join(dir, "d"));
  server = await serve(["--timeout", "300s", "--docker-socket", daemon.socket, "--snapshot-store", join(dir, "snap")],
    { HOME: join(dir, "home") });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (daemon) await daemon.stop();
  if (dir) cleanup(dir);
});

test("a container's first analysis runs from the page and its view opens", { skip }, async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const { page, errors } = await watchedPage(context, ["/api/docker-space/analysis"]);
  await page.goto(`${server.origin}/docker-space.html?token=${server.token}`);
  const search = page.locator("#docker-search");
  await search.click();
  await page.locator("#docker-options li", { hasText: "web" }).click();
  await page.waitForFunction(() => location.hash.startsWith("#docker=") && !location.hash.startsWith("#docker=all"));
  const build = page.getByRole("button", { name: "开始首次分析" });
  await build.waitFor();
  await page.waitForFunction(() => !document.getElementById("first-build").disabled);
  await build.click();
  await page.locator("#docker-message", { hasText: "分析完成。" }).waitFor({ timeout: 120000 });
  await page.locator("#treemap g.tile").first().waitFor();
  assert.match(await page.locator("#docker-status").textContent(), /^快照 · 版本 \d+/);
  // The container's overview: its writable layer and its log directory,
  // each in the list and in the legend beside the map.
  assert.deepEqual(await page.locator("#list-body .entry-button").allTextContents(), ["写入层目录", "日志目录"]);
  assert.equal(await page.locator("#legend li").count(), 2);
  assert.equal(await page.locator("#docker-details").isDisabled(), false);
  await shot(page, "docker-real");
  assert.deepEqual(errors, []);
  await context.close();
});
