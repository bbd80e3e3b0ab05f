// The backup page: read-only browsing of published backups. The whole
// position lives in the address fragment, so back and forward walk it.
import { caps, api } from "./session.js";
import { formatBytes } from "./layout.js";
import { base64urlDecode, base64urlEncode, el, formatDate, fileIcon, feedback } from "./ui.js";

const $ = (id) => document.getElementById(id);
const say = (text, error = false) => feedback($("backup-message"), text, error);

const S = {
  position: { source: null, revision: null, pathID: null },
  cursor: "",
  sequence: 0,
  shown: "",
  loading: "",
  capability: null,
};


function readPosition() {
  const f = new URLSearchParams(location.hash.replace(/^#/, ""));
  const c = S.capability || {};
  const pick = (key, fallback) => (f.has(key) ? f.get(key) : fallback ?? null);
  S.position = {
    source: pick("source", c.sourceID),
    revision: pick("revision", c.revisionID || null),
    pathID: f.has("pathID") ? f.get("pathID") : null,
  };
}

function positionQuery(p) {
  const q = new URLSearchParams();
  if (p.source !== null && p.source !== undefined) q.set("source", p.source);
  if (p.revision) q.set("revision", p.revision);
  if (p.pathID) q.set("pathID", p.pathID);
  return q;
}

function link(p) {
  const q = positionQuery(p).toString();
  return q ? `/backup.html#${q}` : "/backup.html";
}

function decodeParts(pathID) {
  const bytes = base64urlDecode(pathID);
  const parts = [];
  let start = 0;
  for (let i = 0; i <= bytes.length; i++) {
    if (i === bytes.length || bytes[i] === 0x2f) {
      parts.push(bytes.slice(start, i));
      start = i + 1;
    }
  }
  return parts.filter((p) => p.length);
}


function drawCrumbs() {
  const p = S.position;
  const items = [["备份来源", "/backup.html"]];
  if (p.source !== null && p.source !== undefined) {
    items.push([p.source === "" ? "未识别来源" : p.source, link({ source: p.source })]);
  }
  if (p.revision) items.push([`版本 ${p.revision.slice(0, 12)}`, link({ source: p.source, revision: p.revision })]);
  if (p.pathID) {
    let acc = [];
    const decoder = new TextDecoder();
    for (const part of decodeParts(p.pathID)) {
      acc = acc.length ? [...acc, 0x2f, ...part] : [...part];
      items.push([decoder.decode(part), link({ source: p.source, revision: p.revision, pathID: base64urlEncode(acc) })]);
    }
  }
  const nav = $("backup-crumbs");
  const nodes = [];
  items.forEach(([text, href], i) => {
    if (i) nodes.push(el("span", "sep", "/"));
    const a = el("a", "", text);
    a.href = href;
    if (i === items.length - 1) a.setAttribute("aria-current", "page");
    nodes.push(a);
  });
  nav.replaceChildren(...nodes);
}

function row(label, directory, main, meta, extra) {
  const li = document.createElement("li");
  li.append(fileIcon(label, directory));
  const box = el("div", "row-main");
  box.append(main, el("span", "row-meta", meta));
  li.append(box);
  if (extra) li.append(extra);
  return li;
}

function anchor(text, href) {
  const a = el("a", "", text);
  a.href = href;
  return a;
}

function drawItem(route, item) {
  const p = S.position;
  if (route === "sources") {
    const label = item.displayName || item.sourceID || "未识别来源";
    return row(label, true, anchor(label, link({ source: item.sourceID ?? "" })),
      `${item.revisionCount ?? 0} 个版本 · 最近备份 ${formatDate(item.latestCreatedAt)}`,
      anchor("最新版本", link({ source: item.sourceID ?? "", revision: item.latestRevisionID })));
  }
  if (route === "revisions") {
    const label = formatDate(item.createdAt);
    return row(label, true, anchor(label, link({ source: item.sourceID ?? p.source, revision: item.revisionID })),
      `版本 ${item.revisionID} · ${item.writerClientID || ""}`);
  }
  if (item.Kind === 2) {
    return row(item.Name, true, anchor(item.Name, link({ ...p, pathID: item.PathID })), "目录");
  }
  if (item.Kind === 1) {
    const q = new URLSearchParams();
    if (p.source !== null && p.source !== undefined) q.set("source", p.source);
    if (p.revision) q.set("revision", p.revision);
    q.set("pathID", item.PathID);
    const dl = anchor("下载", `/api/backup/file?${q}`);
    dl.setAttribute("download", item.Name);
    return row(item.Name, false, el("span", "", item.Name), formatBytes(item.SizeBytes ?? item.Size), dl);
  }
  return row(item.Name, false, el("span", "", item.Name), "链接或特殊文件");
}

async function load(next) {
  const p = S.position;
  const route = p.revision ? "entries" : p.source !== null && p.source !== undefined ? "revisions" : "sources";
  const query = positionQuery(p);
  const identity = `${route}?${query}`;
  if (S.loading === identity) return;
  S.loading = identity;
  const seq = ++S.sequence;
  const retained = identity === S.shown;
  const previousSummary = $("backup-summary").textContent;
  say("");
  $("backup-empty").classList.add("hidden");
  $("backup-next").disabled = true;
  $("backup-refresh").disabled = true;
  $("backup-rows").setAttribute("aria-busy", "true");
  if (!retained) {
    S.cursor = "";
    $("backup-rows").replaceChildren();
    $("backup-next").classList.add("hidden");
  }
  if (next && S.cursor) query.set("cursor", S.cursor);
  drawCrumbs();
  $("backup-title").textContent = route === "entries" ? "版本文件" : route === "revisions" ? "历史版本" : "备份来源";
  $("backup-summary").textContent = retained ? "正在刷新，当前显示上次读取的内容…" : "正在读取备份数据…";
  try {
    const ans = await api(`/api/backup/${route}${query.toString() ? `?${query}` : ""}`);
    if (seq !== S.sequence) return;
    if (!next) $("backup-rows").replaceChildren();
    for (const item of (ans && ans.items) || []) $("backup-rows").append(drawItem(route, item));
    S.shown = identity;
    S.cursor = (ans && ans.nextCursor) || "";
    $("backup-next").classList.toggle("hidden", !S.cursor);
    const n = $("backup-rows").children.length;
    if (n) {
      $("backup-summary").textContent = `已加载 ${n} 项${S.cursor ? "，还有更多记录。" : ""} · 只读浏览`;
    } else {
      $("backup-summary").textContent = "当前范围没有已发布的数据。";
      $("backup-empty-title").textContent = route === "entries" ? "此目录为空" : "尚无已发布的备份";
      $("backup-empty-text").textContent = route === "entries" ? "可以返回上级目录继续浏览。" : "备份发布后会出现在这里，备份执行使用现有命令行。";
      $("backup-empty").classList.remove("hidden");
    }
  } catch (err) {
    if (seq !== S.sequence) return;
    $("backup-summary").textContent = retained ? `${previousSummary} · 当前显示上次内容` : "读取未完成";
    $("backup-next").classList.toggle("hidden", !(retained && S.cursor));
    say(`${err.message}${retained ? "。原内容已保留，可检查备份数据重试。" : "。可检查备份数据重试。"}`, true);
  } finally {
    if (seq === S.sequence) {
      S.loading = "";
      $("backup-next").disabled = false;
      $("backup-refresh").disabled = false;
      $("backup-rows").removeAttribute("aria-busy");
    }
  }
}

async function start() {
  let c;
  try {
    c = await caps;
  } catch (err) {
    say(err.message, true);
    return;
  }
  const b = (c && c.backup) || {};
  S.capability = b;
  if (!b.available) {
    say(b.message || "");
    $("backup-title").textContent = "尚未配置备份仓库";
    $("backup-refresh").disabled = true;
    $("backup-empty-title").textContent = "配置备份仓库后即可浏览";
    $("backup-empty-text").textContent = b.message || "";
    $("backup-empty").classList.remove("hidden");
    return;
  }
  readPosition();
  const config = $("backup-config");
  config.replaceChildren(el("span", "badge", "只读 · 已发布数据"), el("span", "", `仓库 ${b.repoID || ""}`),
    el("span", "", b.mode === "snapshot" ? "固定版本" : b.mode === "source" ? "指定来源" : "全部来源"));
  window.addEventListener("hashchange", () => {
    readPosition();
    load(false);
  });
  $("backup-next").addEventListener("click", () => load(true));
  $("backup-refresh").addEventListener("click", () => load(false));
  load(false);
}

export const started = start();
