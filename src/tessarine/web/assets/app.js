// The file space page, and the view part of the Docker space page: storage
// and snapshot selection, the state poll, capacity jobs, the snapshot
// details dialog and the directory explorer (list, tree map, details).
// Selecting, browsing and polling never start a scan; only the buttons
// that say so do.
import { api, apiFetch, capabilities, fragment, rememberSpace } from "./session.js";
import { renderStoragePlan, storageWritable } from "./storage-plan.js";
import { bytes, formatBytes, metricBytes, percentage, squarify, treeItems, newest } from "./layout.js";
import {
  base64urlDecode, base64urlEncode, el, fire, formatDate, fileIcon, feedback, pending, preferredScrollBehavior,
} from "./ui.js";

const $ = (id) => document.getElementById(id);
const main = document.querySelector("main");
const DEFAULT_RESERVE = "2147483648";
const DIR_COLORS = ["#365c85", "#66518a", "#80613c", "#386578", "#805365"];
const FILE_COLORS = ["#286655", "#317765", "#3a685d"];
const SYNTHETIC_COLOR = "#344255";
const MAX_TILES = 400;
const SVG = "http://www.w3.org/2000/svg";

// ---------- small helpers ----------

const count = (v) => String(bytes(v)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
const date = (v) => formatDate(v, "尚未完成");
// Snapshot node times are Unix nanoseconds; 0 is unknown.
function nsDate(v) {
  const n = bytes(v);
  return n === 0n ? "未知" : formatDate(Number(n / 1000000n));
}
const say = (text, error = false) => feedback($("message"), text, error);
const diskKey = (d) => (d ? d.id || `path:${d.accountingRoot || ""}` : "");

const spaceCall = (path, body) =>
  api(`/api/space/${path}`, body, { fallback: (status) => `HTTP ${status}` });

function setOptions(select, options) {
  const same = select.options.length === options.length &&
    options.every(([v, t], i) => select.options[i].value === v && select.options[i].textContent === t);
  if (same) return;
  select.replaceChildren(...options.map(([v, t]) => {
    const o = document.createElement("option");
    o.value = v;
    o.textContent = t;
    return o;
  }));
}

function lastSegment(p) {
  const parts = String(p || "").split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : "";
}


// ---------- page state ----------

const S = {
  name: "",
  generation: 0,
  manifest: null,
  view: "storage",
  metric: "attributed",
  sort: "size",
  pathID: "",
  page: null,
  tree: null,
  cursor: "",
  trail: [],
  selected: null,
  otherFilter: null,
  activeJob: "",
  runningJob: "",
  finishRequested: false,
  pending: null,
  sequence: 0,
  selectionSequence: 0,
  disks: [],
  snapshots: [],
  diskKey: "",
  diskBinding: null,
  rebuildRequired: null,
  minFreeBytes: DEFAULT_RESERVE,
  submitting: false,
};
let external = null;
let dockerMode = document.documentElement.dataset.spacePage === "docker";
let dockerBrowse = null;
let polling = false;
let lastState = null;
let lastJob = null;
let currentCapacity = null;
const details = { data: null, sequence: 0, deleting: false, generation: null, name: "" };

const dockerOverviewAtRoot = () => Boolean(external && external.overview && !S.pathID);

function title(node) {
  if (!node) return "";
  if (node.displayName) return node.displayName;
  if (external) return lastSegment(node.displayPath) || external.title || "";
  if (!node.path) return "存储根目录";
  return lastSegment(node.displayPath) || lastSegment(node.path);
}

function selectedDisk() {
  return S.disks.find((d) => diskKey(d) === S.diskKey) || null;
}

function bindDisk(d) {
  S.diskBinding = d ? { key: diskKey(d), scopeToken: d.scopeToken || "", rootIdentity: d.rootIdentity || "" } : null;
}

function diskChanged() {
  const d = selectedDisk();
  if (!d || !S.diskBinding) return false;
  return S.diskBinding.key !== diskKey(d) || S.diskBinding.scopeToken !== (d.scopeToken || "") ||
    S.diskBinding.rootIdentity !== (d.rootIdentity || "");
}

function snapshotChanged() {
  const d = selectedDisk();
  const m = S.manifest;
  if (!d || !m || !m.disk || (m.disk.id || "") !== (d.id || "")) return false;
  return (m.disk.scopeToken || "") !== (d.scopeToken || "") || (m.rootIdentity || "") !== (d.rootIdentity || "");
}

function writeFragment() {
  const p = new URLSearchParams();
  if (dockerMode) {
    // The Docker page owns the other keys; the explorer adds its own.
    if (!external) return;
    const keys = new URLSearchParams();
    for (const [k, v] of new URLSearchParams(location.hash.replace(/^#/, ""))) {
      if (!["browse", "metric", "sort"].includes(k)) keys.append(k, v);
    }
    if (S.pathID) keys.set("browse", S.pathID);
    keys.set("metric", S.metric);
    keys.set("sort", S.sort);
    rememberSpace(keys);
    return;
  }
  if (S.diskKey) p.set("disk", S.diskKey);
  if (S.name) p.set("snapshot", S.name);
  if (S.pathID) p.set("pathID", S.pathID);
  p.set("view", S.view);
  p.set("metric", S.metric);
  p.set("sort", S.sort);
  rememberSpace(p);
}

// ---------- reset ----------

function resetBrowsing(name = "") {
  closeDetails();
  S.rebuildRequired = null;
  $("recovery").classList.add("hidden");
  S.selectionSequence++;
  S.sequence++;
  S.name = name;
  S.manifest = null;
  S.generation = 0;
  S.pathID = "";
  S.otherFilter = null;
  S.trail = [];
  S.page = null;
  S.tree = null;
  S.selected = null;
  S.pending = null;
  S.cursor = "";
  $("list-body").replaceChildren();
  $("treemap").replaceChildren();
  $("legend").replaceChildren();
  $("legend").classList.add("hidden");
  $("explorer").classList.add("hidden");
  $("stats").classList.add("hidden");
}

// ---------- state load ----------

async function loadState(explicit) {
  if (dockerMode) return;
  if (!explicit && polling) return;
  polling = true;
  const selection = S.selectionSequence;
  try {
    const st = await spaceCall("state");
    if (dockerMode || selection !== S.selectionSequence) return;
    applyState(st, explicit);
  } catch (err) {
    say(err.message, true);
  } finally {
    polling = false;
  }
}

function applyState(st, explicit) {
  lastState = st;
  if (st.storage) renderStoragePlan(st.storage);
  S.disks = st.disks || [];
  S.snapshots = [...(st.snapshots || []), ...(st.pendingDeletions || []).map((m) => ({ ...m, deleting: true }))];
  S.minFreeBytes = st.minFreeBytes || DEFAULT_RESERVE;

  if (!S.diskKey && st.selectedName && S.disks.length === 1) S.diskKey = diskKey(S.disks[0]);
  let disk = selectedDisk();
  if (disk && !S.diskBinding) bindDisk(disk);

  if (!S.name) {
    if (st.selectedName) {
      S.name = st.selectedName;
    } else if (disk) {
      const own = S.snapshots.filter((m) => !m.deleting && m.disk && (m.disk.id || "") === (disk.id || "") &&
        (m.disk.scopeToken || "") === (disk.scopeToken || ""));
      const latest = newest(own);
      if (latest) {
        S.name = latest.name;
      } else {
        let name = disk.system ? "system-capacity" : `${disk.id || "disk"}-capacity`;
        if (S.snapshots.some((m) => m.name === name)) name = `${name}-${String(disk.scopeToken || "").slice(0, 8)}`;
        S.name = name;
      }
    }
  }

  // Storage picker.
  setOptions($("disk-select"), [["", "请选择存储"], ...S.disks.map((d) => {
    let text = `${d.name || "选定目录"} · ${d.displayRoot || d.accountingRoot || ""}`;
    const cap = d.capacity || {};
    if (bytes(cap.totalBytes) > 0n) text += ` · 当前已用 ${Number(cap.usedPercent || 0).toFixed(1)}%`;
    return [diskKey(d), text];
  })]);
  $("disk-select").value = disk ? diskKey(disk) : "";

  // Snapshot picker.
  const list = disk
    ? S.snapshots.filter((m) => (m.root || "") === (disk.accountingRoot || "") &&
      ((m.disk && m.disk.id) || "") === (disk.id || ""))
    : S.snapshots.filter((m) => !m.deleting);
  const opts = list.map((m) => [m.name, m.name + (m.deleting ? " · 待完成清理" : "")]);
  if (!list.some((m) => m.name === S.name)) opts.unshift([S.name, S.name ? "尚无快照" : "请先选择存储"]);
  setOptions($("snapshot-select"), opts);
  $("snapshot-select").value = S.name;

  $("store-line").textContent = `快照保存位置：${st.snapshotStore || ""}`;
  $("first-use-safety").textContent = `快照存储需保持至少 ${formatBytes(S.minFreeBytes)} 可用空间；不足时停止分析。`;

  const latest = S.snapshots.find((m) => m.name === S.name) || null;
  const jobs = st.jobs || [];
  const active = jobs.find((j) => j.state === "running" && j.name === S.name) || null;
  const ownJob = jobs.find((j) => j.id === S.activeJob && j.name === S.name) || null;
  const dChanged = diskChanged();
  currentCapacity = null;
  if (disk && st.diskCapacities) {
    const i = S.disks.indexOf(disk);
    currentCapacity = st.diskCapacities[i] || null;
  }

  $("details-open").disabled = !latest || Boolean(active) || details.deleting;
  showJob(active);
  $("first-use").classList.toggle("hidden", !(S.name && !latest && !active && disk));
  $("first-build").disabled = st.buildAvailable === false || !disk || Boolean(active) || dChanged ||
    Boolean(latest && latest.deleting);

  if (latest && !latest.deleting && (!S.manifest || explicit || (ownJob && ownJob.state === "succeeded"))) {
    S.manifest = latest;
    S.generation = latest.generation;
    S.pending = null;
    if (!active) S.activeJob = "";
    $("check-updates").textContent = "检查更新";
    loadDirectory(true);
  } else if (latest && !latest.deleting && S.manifest && latest.generation !== S.generation) {
    S.pending = latest;
    say(`版本 ${latest.generation} 已发布。当前仍浏览版本 ${S.generation}，点击“载入新版本”切换。`);
    $("check-updates").textContent = "载入新版本";
  }
  if (latest && latest.deleting) {
    S.manifest = null;
    S.page = null;
    S.tree = null;
    S.sequence++;
    $("explorer").classList.add("hidden");
    $("version-text").textContent = "待完成清理";
    showStats(null, "请在详情中继续清理快照数据");
    say("这份快照的删除尚未完成，请打开详情继续清理。", true);
  } else if (!latest) {
    if (S.manifest) resetBrowsing(S.name);
    showStats(null, "首次分析后显示目录大小");
    $("version-text").textContent = S.name ? "尚无容量快照" : "";
  }
  const explorerVisible = !S.rebuildRequired && !(latest && latest.deleting) && Boolean(S.manifest || latest);
  $("explorer").classList.toggle("hidden", !explorerVisible);

  const sChanged = snapshotChanged();
  if (dChanged || sChanged) {
    $("refresh-dir").disabled = true;
    $("refresh-full").disabled = true;
  }
  $("rebind").classList.toggle("hidden", !(dChanged || sChanged));
  if (sChanged) {
    say("当前快照来自旧的挂载范围，可继续浏览。请重新核实存储后建立新范围的快照。", true);
  } else if (dChanged) {
    say("所选硬盘的挂载范围已变化。旧快照仍可浏览，请点击“重新核实并选择此存储”后再分析。", true);
  } else if (S.diskKey && !disk) {
    say("所选存储已不在当前发现结果中。请重新选择并核实挂载路径。", true);
  }
  if (ownJob && ownJob.state !== "running" && ownJob.state !== "succeeded") {
    const p = ownJob.progress || {};
    if (p.stopReason === "temporary_space_low") {
      say(`快照存储空间不足，任务已停止。可用 ${formatBytes(p.availableBytes)}，预留 ${formatBytes(p.minFreeBytes || S.minFreeBytes)}。存储位置：${st.snapshotStore || ""}。` +
        (ownJob.stagingRemoved ? "本次暂存数据已清理。" : "") + "上一版本保持可用。", true);
    } else {
      say(`任务${ownJob.state === "canceled" ? "已取消" : "失败"}：${ownJob.error || "旧快照保持可用"}`, true);
    }
    S.activeJob = "";
  }

  // Texts of the settings panel.
  if (disk) {
    const display = disk.displayRoot || disk.accountingRoot || "";
    $("location-line").textContent = `${disk.device || "本地目录"} · ${display}` +
      (disk.accountingRoot && display !== disk.accountingRoot ? ` · 核算根 ${disk.accountingRoot}` : "");
    $("snapshot-line").textContent = "容量快照：" +
      (list.length ? `已保存 ${list.length} 份，可直接浏览` : "尚未创建，点击首次分析后才扫描") + " · 与搜索索引独立";
  } else {
    $("location-line").textContent = "请选择要查看的存储";
    $("snapshot-line").textContent = "选择存储只读取元数据，不会开始扫描。";
  }
  if (!S.manifest && !(latest && latest.deleting) && latest) showStats(null, "首次分析后显示目录大小");

  writeFragment();
  showRecovery();
  main.dataset.analysisState = active ? "analyzing" : S.manifest ? "ready" : "first-use";
  lastJob = active;
  updateRefreshButtons();
}

function updateRefreshButtons() {
  const blocked = Boolean(lastJobShown) || !storageWritable() || diskChanged() || snapshotChanged();
  $("refresh-full").disabled = blocked;
  $("refresh-dir").disabled = blocked || Boolean(recoveryShown());
  const rebuildBlocked = Boolean(lastJobShown) || diskChanged() || snapshotChanged() || !storageWritable();
  $("recovery-build").disabled = rebuildBlocked;
}

// ---------- stats ----------

function capacityOf(c) {
  return c && bytes(c.totalBytes) > 0n ? c : null;
}

function showStats(manifest, countText) {
  $("stats").classList.toggle("hidden", !(manifest && S.page));
  const disk = selectedDisk();
  let cap = null;
  let kind = "";
  if (manifest) {
    cap = capacityOf(manifest.capacity) || capacityOf(manifest.disk && manifest.disk.capacity);
    if (cap) kind = "snapshot";
  }
  if (!cap && !manifest && currentCapacity) {
    cap = capacityOf(currentCapacity);
    if (cap) kind = "current";
  }
  if (!cap) {
    const d = disk || (manifest && manifest.disk ? S.disks.find((x) => x.id === manifest.disk.id) : null);
    cap = capacityOf(d && d.capacity);
    if (cap) kind = "current";
  }
  $("stat-capacity-title").textContent = kind === "snapshot" ? "快照时磁盘已用" : kind === "current" ? "当前磁盘已用" : "系统磁盘容量";
  $("stat-capacity-value").textContent = cap ? formatBytes(cap.usedBytes) : "未提供";
  $("stat-capacity-text").textContent = cap
    ? `剩余 ${formatBytes(cap.availableBytes)} / 总计 ${formatBytes(cap.totalBytes)}` : "目录统计与系统容量独立";
  const meter = $("stat-capacity-meter");
  const total = cap ? bytes(cap.totalBytes) : 0n;
  meter.classList.toggle("hidden", total === 0n);
  if (total > 0n) {
    const share = Number((bytes(cap.usedBytes) * 10000n) / total) / 100;
    meter.value = Math.min(100, share);
    meter.setAttribute("aria-valuetext", `${Math.round(share)}%`);
  } else {
    meter.setAttribute("aria-valuetext", "未知");
  }

  const node = (S.page && S.page.directory) || (manifest && manifest.rootNode) || null;
  const incomplete = node && node.complete === false;
  if (dockerOverviewAtRoot()) {
    $("stat-size-title").textContent = incomplete ? "当前范围已统计大小" : "当前范围大小";
  } else {
    $("stat-size-title").textContent = incomplete ? "当前目录已统计大小" : "当前目录大小";
  }
  if (!manifest) {
    $("stat-size-value").textContent = "—";
    $("stat-size-text").textContent = countText || "";
    $("stat-scan-value").textContent = "尚未分析";
    $("stat-scan-text").textContent = "";
    return;
  }
  $("stat-size-value").textContent = formatBytes(metricBytes(node, S.metric));
  $("stat-size-text").textContent = `${count(node && node.files)} 个文件 · ${count(node && node.directories)} 个目录`;
  $("stat-scan-value").textContent = date(manifest.fullScanFinishedAt);
  if (external) {
    $("stat-scan-text").textContent = manifest.mixedObservationTimes
      ? `引用汇总 · 版本 ${manifest.generation} · 各目录观察时间不同` : `扫描期间的观察 · 版本 ${manifest.generation}`;
  } else {
    $("stat-scan-text").textContent = manifest.mixedObservationTimes
      ? `局部刷新 ${date(manifest.updatedAt)} · 各目录观察时间不同` : `扫描期间的观察 · 版本 ${manifest.generation}`;
  }
}

// ---------- job panel ----------

let lastJobShown = null;
const STAGES = {
  preparing_directory: "准备目录",
  traversing: "读取文件树",
  finalizing: "整理统计",
  completed: "扫描已结束，正在保存快照",
  stopped: "正在停止",
};

function showJob(job) {
  lastJobShown = job || null;
  $("job-panel").classList.toggle("hidden", !job);
  $("finish-after").disabled = Boolean(job);
  $("docker-finish-after").disabled = Boolean(job);
  S.runningJob = job ? job.id : "";
  S.finishRequested = Boolean(job && job.finishRequestedAt);
  const finish = $("job-finish");
  if (!finish.hasAttribute("data-pending")) {
    finish.disabled = !job || S.finishRequested;
    finish.textContent = S.finishRequested ? "正在完成…" : "立即完成";
  }
  if (!$("job-cancel").hasAttribute("data-pending")) $("job-cancel").disabled = !job;
  if (!job) {
    S.activeJob = "";
    updateRefreshButtons();
    return;
  }
  S.activeJob = job.id;
  const exists = S.snapshots.some((m) => m.name === job.name) || Boolean(S.manifest);
  $("job-title").textContent = exists ? "正在更新快照" : "正在首次分析";
  const p = job.progress || {};
  const disk = selectedDisk();
  $("job-target").textContent = p.root || job.title || (disk && disk.accountingRoot) ||
    (S.manifest && S.manifest.root) || job.name || "";
  $("job-stage").textContent = S.finishRequested ? "正在整理已读取结果" : p.stage ? (STAGES[p.stage] || p.stage) : "准备中";
  const seconds = (Number(p.elapsedMillis || 0) / 1000).toFixed(1);
  let text = `已读取 ${count(p.entriesRead)} 条目录项 · 已处理 ${count(p.filesProcessed)} 个文件 · ${seconds} 秒 · 暂存 ${formatBytes(p.temporaryBytes)} · 总量未知。源文件只读；预留 ${formatBytes(p.minFreeBytes || S.minFreeBytes)}。`;
  if (S.manifest) text += `仍可浏览版本 ${S.manifest.generation}。`;
  $("job-progress").textContent = text;
  updateRefreshButtons();
}

// ---------- jobs ----------

function finishAfterSeconds() {
  const input = dockerMode ? $("docker-finish-after") : $("finish-after");
  const raw = input.value.trim();
  if (!raw) return { seconds: 0 };
  if (!/^\d+$/.test(raw) || !Number.isSafeInteger(Number(raw)) || Number(raw) < 1) {
    say("自动完成时间请输入大于 0 的整数分钟。", true);
    input.focus();
    return null;
  }
  return { seconds: Number(raw) * 60 };
}

async function startJob(kind, button) {
  if (!storageWritable()) {
    say("快照存储暂不可写，请检查上方的存储位置与可用空间。", true);
    return;
  }
  const limit = finishAfterSeconds();
  if (!limit) return;
  const node = S.page && S.page.directory;
  if (dockerMode) {
    fire("space-refresh", { full: kind !== "directory", node, finishAfterSeconds: limit.seconds });
    return;
  }
  if (S.submitting) return;
  S.submitting = true;
  try {
    await pending(button, async () => {
      const name = S.name || $("snapshot-select").value;
      if (!name) {
        say("请通过 serve --disk 或 --path 选择首次分析来源", true);
        return;
      }
      const body = { action: kind === "build" ? "build" : "refresh", name };
      if (limit.seconds) body.finishAfterSeconds = limit.seconds;
      if (kind === "build") {
        const disk = selectedDisk();
        if (disk && disk.id) {
          body.diskID = disk.id;
          body.expectedScope = disk.scopeToken || "";
        }
      } else {
        body.expectedGeneration = S.generation;
        if (kind === "directory" && node && node.pathID) body.pathID = node.pathID;
      }
      try {
        const res = await spaceCall("jobs", body);
        S.activeJob = res.jobID;
        say("");
        await loadState(true);
      } catch (err) {
        say(err.message, true);
      }
    }, "正在提交…");
  } finally {
    S.submitting = false;
  }
}

// ---------- explorer: loading ----------

function queryKeys(op, extra = {}) {
  const q = new URLSearchParams();
  q.set("name", S.name);
  q.set("op", op);
  q.set("generation", String(S.generation));
  q.set("view", S.view);
  q.set("metric", S.metric);
  q.set("sort", S.sort);
  q.set("limit", "100");
  if (op === "tree") {
    q.set("depth", "2");
    q.set("budget", "250");
  }
  if (S.pathID) q.set("pathID", S.pathID);
  if (extra.cursor) q.set("cursor", extra.cursor);
  return q;
}

function runQuery(q) {
  if (external) return external.query(q);
  return spaceCall(`query?${q.toString()}`);
}

function filterMatches() {
  const f = S.otherFilter;
  return Boolean(f && f.name === S.name && f.generation === S.generation && f.pathID === S.pathID);
}

async function readPage(cursor) {
  let page = await runQuery(queryKeys("list", { cursor }));
  if (!filterMatches()) return page;
  const shown = S.otherFilter.shown;
  for (;;) {
    const items = (page.items || []).filter((n) => !shown.has(n.pathID));
    if (items.length || !page.nextCursor) return { ...page, items };
    page = await runQuery(queryKeys("list", { cursor: page.nextCursor }));
  }
}

async function loadDirectory(reset) {
  if (!S.manifest) return;
  const seq = ++S.sequence;
  try {
    const [page, tree] = await Promise.all([readPage(""), runQuery(queryKeys("tree"))]);
    if (seq !== S.sequence) return;
    S.rebuildRequired = null;
    $("recovery").classList.add("hidden");
    S.page = page;
    S.tree = tree;
    S.cursor = page.nextCursor || "";
    const dir = page.directory;
    if (reset || !S.trail.length) {
      S.trail = [dir];
    } else if (S.trail[S.trail.length - 1].pathID !== dir.pathID) {
      S.trail.push(dir);
    }
    showStats(S.manifest, "");
    $("version-text").textContent = `版本 ${S.generation} · ${S.manifest.complete ? "观察结果" : "部分统计"}`;
    $("first-use").classList.add("hidden");
    $("explorer").classList.remove("hidden");
    writeFragment();
    drawBreadcrumbs();
    drawTree();
    drawList(false);
    showDetails(dir, seq);
    drawCaption();
    drawScopeNotes();
    if (!S.pending && !S.activeJob && !lastJobShown) {
      const m = S.manifest;
      if (m.complete) {
        say("");
      } else {
        const reason = m.scan && m.scan.stopReason;
        if (reason === "user_finished") say("已按你的要求立即完成并保存部分统计；未读取范围不计入容量。");
        else if (reason === "time_limit") say("已达到设定时长并保存部分统计；未读取范围不计入容量。");
        else say(`快照已保存，跳过 ${count((m.scan && m.scan.errorCount) || 0)} 处读取错误；容量仅包含已读取的条目。前 10 条诊断见“扫描范围与统计说明”。`);
      }
    }
    updateRefreshButtons();
  } catch (err) {
    if (seq !== S.sequence) return;
    if (err.code === "snapshot_rebuild_required") {
      S.rebuildRequired = { name: S.name, generation: S.generation };
      S.page = null;
      S.tree = null;
      S.cursor = "";
      S.selected = null;
      $("list-body").replaceChildren();
      $("treemap").replaceChildren();
      showStats(null, "完整重新分析后显示目录大小");
      showRecovery();
      say("这份快照使用旧存储格式，请点击“完整重新分析”。", true);
    } else {
      say(err.message, true);
    }
  }
}

function recoveryShown() {
  const r = S.rebuildRequired;
  return Boolean(S.manifest && r && r.name === S.name && r.generation === S.generation && !S.manifest.deleting);
}

function showRecovery() {
  const shown = recoveryShown();
  $("recovery").classList.toggle("hidden", !shown);
  if (!shown) return;
  $("explorer").classList.add("hidden");
  $("refresh-dir").disabled = true;
  const changed = diskChanged() || snapshotChanged();
  $("recovery-desc").textContent = `容量快照「${S.name}」使用旧存储格式，需要完整重新分析 ${S.manifest.root || ""}。新版本成功发布前保留已有数据，源文件和搜索索引保持不变。`;
  $("recovery-status").textContent = lastJobShown ? "正在完整重新分析，可在任务面板查看进度或取消。"
    : changed ? "存储身份或挂载范围已变化，请先重新核实并选择此存储。" : "点击下方按钮才会扫描；无需先删除旧快照。";
  $("version-text").textContent = `版本 ${S.generation} · 需要重新分析`;
  $("recovery-build").disabled = Boolean(lastJobShown) || changed || !storageWritable();
}

function drawCaption() {
  const dir = S.page && S.page.directory;
  if (dockerOverviewAtRoot()) $("map-caption").textContent = external.overviewCaption || "";
  else if (dir && dir.complete !== false) $("map-caption").textContent = "面积代表当前目录的容量；点击“其他项目”查看合并条目";
  else $("map-caption").textContent = "按已统计容量绘制；未读取范围未计入，点击“其他项目”查看合并条目";
}

function drawScopeNotes() {
  const m = S.manifest;
  if (!m) return;
  const scan = m.scan || {};
  const lines = [
    `容量核算根：${m.root || ""}`,
    `当前视图：${S.view === "system" ? "系统文件映射" : "完整存储"}`,
    `排除的工具存储：${m.excludedStore || ""}`,
    `快照库分配占用（观察值）：${formatBytes(m.storeFootprintBytes)}`,
    `扫描覆盖：${m.coverage || ""}；停止原因 ${scan.stopReason || "无"}；读取错误 ${scan.errorCount || 0}`,
  ];
  if (Number(scan.errorCount || 0) > 0) {
    lines.push("仅保留前 10 条读取诊断：");
    for (const r of scan.unavailableRanges || []) {
      lines.push(`${r.path || "."} · ${r.code || ""}${r.message ? ` · ${r.message}` : ""}`);
    }
  }
  lines.push("系统内部存储路径保留真实位置，不会映射成可删除的用户文件。");
  $("scope-notes").textContent = lines.join("\n");
}

// ---------- explorer: breadcrumbs, list, details ----------

function drawBreadcrumbs() {
  const nav = $("breadcrumbs");
  const parts = [];
  const rootButton = el("button", "quiet", external ? external.title || "" : S.view === "system" ? "系统文件" : "存储根");
  rootButton.addEventListener("click", () => {
    S.otherFilter = null;
    S.pathID = "";
    loadDirectory(true);
  });
  parts.push(rootButton);
  S.trail.forEach((node, i) => {
    if (i === 0) return;
    parts.push(el("span", "sep", "/"));
    const b = el("button", "quiet", title(node));
    b.addEventListener("click", () => {
      S.otherFilter = null;
      S.pathID = node.pathID || "";
      S.trail = S.trail.slice(0, i + 1);
      loadDirectory(false);
    });
    parts.push(b);
  });
  parts[parts.length - 1].setAttribute("aria-current", "page");
  nav.replaceChildren(...parts);
}

function enter(node, seq) {
  if (external && external.enter && external.enter(node)) return;
  if (seq !== S.sequence || !S.page) return;
  if (!node.directory) {
    showDetails(node, seq);
    return;
  }
  S.otherFilter = null;
  S.pathID = node.pathID || "";
  loadDirectory(false);
}

function drawList(append) {
  const body = $("list-body");
  const dir = S.page.directory;
  const total = metricBytes(dir, S.metric);
  const precision = dockerOverviewAtRoot() ? 2 : 1;
  const seq = S.sequence;
  $("col-size").textContent = S.metric === "logical" ? "逻辑大小" : "去重归属占用";
  $("col-share").textContent = dir.complete === false ? "占已统计容量" : "占比";
  $("show-all").classList.toggle("hidden", !filterMatches());
  $("list-caption").textContent = filterMatches()
    ? `其他项目明细 · 图中未单独显示的直接子项 · 合计 ${formatBytes(S.otherFilter.total)}`
    : dir.complete === false ? "当前目录的直接子项 · 目录大小包含已统计的后代" : "当前目录的直接子项 · 目录大小包含全部后代";
  const rows = (S.page.items || []).map((node) => {
    const tr = document.createElement("tr");
    tr.dataset.pathId = node.pathID || "";
    if (S.selected && S.selected.pathID === node.pathID) tr.classList.add("is-selected");
    const name = el("button", "entry-button");
    name.type = "button";
    name.title = node.displayPath || "";
    name.append(fileIcon(title(node), node.directory), el("span", "", title(node)));
    name.addEventListener("click", () => enter(node, seq));
    name.addEventListener("focus", () => showDetails(node, seq));
    tr.addEventListener("mouseenter", () => showDetails(node, seq));
    const size = metricBytes(node, S.metric);
    const share = percentage(size, total, precision);
    const shareCell = el("td", "", share ?? "未知");
    if (share && /^\d/.test(share)) {
      const bar = el("span", "share-bar");
      bar.style.width = `${Math.max(0, Math.min(100, parseFloat(share)))}%`;
      shareCell.append(bar);
    }
    const tdName = el("td");
    tdName.append(name);
    tr.append(tdName, el("td", "", formatBytes(size)), shareCell,
      el("td", "", node.directory ? `${count(node.files)} / ${count(node.directories)}` : "—"),
      el("td", "", nsDate(node.latestModified)));
    return tr;
  });
  if (append) body.append(...rows);
  else body.replaceChildren(...rows);
  $("next-page").classList.toggle("hidden", !S.cursor);
}

function showDetails(node, seq) {
  if (!node || seq !== S.sequence || !S.page) return;
  S.selected = node;
  $("search-here").disabled = !(node.directory && !external);
  $("detail-name").textContent = title(node);
  $("detail-path").textContent = node.displayPath || "";
  $("detail-badge").textContent = node.directory ? "目录" : "文件";
  $("detail-size-label").textContent = S.metric === "logical" ? "逻辑大小" : "磁盘占用 · 去重归属";
  const size = metricBytes(node, S.metric);
  $("detail-size").textContent = formatBytes(size);
  const dir = S.page.directory;
  const share = percentage(size, metricBytes(dir, S.metric), dockerOverviewAtRoot() ? 2 : 1);
  $("detail-share").textContent = share === null ? "当前目录占比未知"
    : `占${dir.complete === false ? "当前目录已统计容量" : "当前目录"} ${share}`;
  $("detail-meter").value = share && /^\d/.test(share) ? Math.min(100, parseFloat(share)) : 0;
  const stats = [
    ["逻辑大小", formatBytes(node.logicalBytes)],
    ["去重归属占用", formatBytes(node.attributedBytes)],
    ["原始分配量", formatBytes(node.allocatedBytes)],
    ["硬链接数", count(node.hardLinks)],
    ["包含条目", node.directory ? `${count(node.files)} 个文件 · ${count(node.directories)} 个目录` : "单个文件", true],
    ["最近修改", nsDate(node.latestModified)],
    ["观察时间", nsDate(node.observedAt), true],
    ["扫描覆盖", node.complete === false ? "未完整统计" : "已完成本次观察", true],
  ];
  $("detail-stats").replaceChildren(...stats.map(([k, v, wide]) => {
    const d = el("div", wide ? "wide" : "");
    d.append(el("dt", "", k), el("dd", "", v));
    return d;
  }));
  for (const tr of $("list-body").children) tr.classList.toggle("is-selected", tr.dataset.pathId === (node.pathID || ""));
  for (const g of $("treemap").querySelectorAll(".tile")) g.classList.toggle("is-selected", g.dataset.pathId === (node.pathID || "") && !g.dataset.synthetic);
}

// ---------- explorer: tree map ----------

function shorten(label, width) {
  let used = 0;
  let out = "";
  for (const ch of label) {
    used += ch.charCodeAt(0) > 255 ? 14 : 8;
    if (used > width - 12) return `${out}…`;
    out += ch;
  }
  return label;
}

function svg(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  return e;
}

function openOther(tree) {
  if (!tree) return;
  const seq = S.sequence;
  if (seq !== S.sequence) return;
  S.otherFilter = {
    name: S.name,
    generation: S.generation,
    pathID: (tree.node && tree.node.pathID) || "",
    shown: new Set((tree.children || []).map((c) => c.node && c.node.pathID)),
    total: tree.otherBytes,
  };
  S.pathID = S.otherFilter.pathID;
  S.sort = "size";
  $("sort-choice").value = "size";
  loadDirectory(false).then(() => {
    if (S.sequence === seq + 1) $("list-card").scrollIntoView({ block: "center", behavior: preferredScrollBehavior() });
  });
}

function drawLegend(items, total) {
  const legend = $("legend");
  if (!dockerOverviewAtRoot()) {
    legend.replaceChildren();
    legend.classList.add("hidden");
    return;
  }
  const seq = S.sequence;
  legend.classList.remove("hidden");
  legend.replaceChildren(...items.map((item, i) => {
    const li = document.createElement("li");
    const b = el("button", "quiet");
    const sw = el("span", "swatch");
    sw.style.background = item.synthetic ? SYNTHETIC_COLOR
      : (item.node && item.node.directory ? DIR_COLORS : FILE_COLORS)[i % (item.node && item.node.directory ? DIR_COLORS : FILE_COLORS).length];
    const incomplete = item.node && item.node.complete === false;
    const text = el("span");
    text.append(el("strong", "", item.synthetic ? item.label : title(item.node)), document.createElement("br"),
      el("span", "muted", `${incomplete ? "已统计 " : ""}${formatBytes(item.weight)} · ${percentage(item.weight, total, 2) ?? "未知"}`));
    b.append(sw, text);
    b.addEventListener("click", () => {
      if (item.synthetic === "other") openOther(item.context);
      else if (item.synthetic === "own") showDetails(S.page.directory, seq);
      else enter(item.node, seq);
    });
    if (item.node) b.addEventListener("focus", () => showDetails(item.node, seq));
    li.append(b);
    return li;
  }));
}

function drawTree() {
  const pic = $("treemap");
  const empty = $("map-empty");
  pic.replaceChildren();
  empty.classList.add("hidden");
  const root = S.tree && S.tree.root;
  if (!root) {
    $("legend").replaceChildren();
    $("legend").classList.add("hidden");
    return;
  }
  const rootItems = treeItems(root, S.metric);
  const total = metricBytes(root.node, S.metric);
  drawLegend(rootItems, total);
  const complete = !(root.node && root.node.complete === false);
  pic.setAttribute("aria-label", complete ? "目录容量矩形树图" : "目录已统计容量矩形树图");
  if (total === 0n) {
    empty.textContent = complete ? "此口径下没有可绘制的容量。零大小项目仍在列表中。"
      : "此口径下尚无已统计容量。未读取范围未计入，已读取的零大小项目仍在列表中。";
    empty.classList.remove("hidden");
    return;
  }
  const box = pic.getBoundingClientRect();
  const width = Math.max(200, box.width || 0);
  const height = box.height || 460;
  pic.setAttribute("viewBox", `0 0 ${width} ${height}`);
  const overview = dockerOverviewAtRoot();
  const precision = overview ? 2 : 1;
  const seq = S.sequence;
  let tiles = 0;
  let level = [{ items: rootItems, x: 0, y: 0, w: width, h: height, depth: 0 }];
  while (level.length) {
    const next = [];
    for (const job of level) {
      const rects = squarify(job.items, job.w, job.h);
      for (let i = 0; i < rects.length; i++) {
        if (tiles >= MAX_TILES) return;
        tiles++;
        const r = rects[i];
        const x = job.x + r.x;
        const y = job.y + r.y;
        const node = r.node;
        const g = svg("g", { class: job.depth ? "tile nested" : "tile", role: "button", tabindex: "0" });
        const label = r.synthetic ? r.label : title(node);
        const size = formatBytes(r.weight);
        g.setAttribute("aria-label", r.synthetic ? r.label : `${node.displayPath || label} ${size}`);
        if (node) g.dataset.pathId = node.pathID || "";
        if (r.synthetic) g.dataset.synthetic = r.synthetic;
        if (r.synthetic === "other") g.dataset.parentPathId = (r.context && r.context.node && r.context.node.pathID) || "";
        let fill = SYNTHETIC_COLOR;
        if (node) {
          const palette = node.directory ? DIR_COLORS : FILE_COLORS;
          // In the Docker overview tiles keep their legend colours.
          const index = overview ? rootItems.findIndex((it) => it.node === node) : i;
          fill = palette[(index + 2 * job.depth) % palette.length];
        }
        const radius = job.depth ? 3 : 6;
        const shape = { x, y, width: Math.max(0, r.width), height: Math.max(0, r.height), rx: radius };
        g.append(svg("rect", { ...shape, fill, class: "tile-fill", stroke: "rgba(255,255,255,0.55)", "stroke-width": 1 }));
        g.append(svg("rect", { ...shape, class: "ring" }), svg("rect", { ...shape, class: "ring-inner" }));
        const tip = svg("title");
        const share = percentage(r.weight, total, precision) ?? "未知";
        tip.textContent = `${node ? node.displayPath || label : label}\n${size} · ${complete ? "" : "占已统计容量 "}${share}`;
        g.append(tip);
        if (r.width > 65 && r.height > 27) {
          const clip = svg("svg", { x: x + 8, y: y + 4, width: r.width - 16, height: r.height - 8, overflow: "hidden" });
          const t = svg("text", { x: 2, y: 15, class: "tile-label" });
          t.textContent = shorten(label, r.width - 20);
          clip.append(t);
          if (r.height > 49) {
            const s = svg("text", { x: 2, y: 32, class: "tile-size" });
            s.textContent = r.width > 165 ? `${size}  ·  ${share}` : size;
            clip.append(s);
          }
          g.append(clip);
        }
        const activate = () => {
          if (r.synthetic === "other") openOther(r.context);
          else if (r.synthetic === "own") $("list-card").scrollIntoView({ block: "center", behavior: preferredScrollBehavior() });
          else enter(node, seq);
        };
        g.addEventListener("click", activate);
        g.addEventListener("keydown", (e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            activate();
          }
        });
        if (node) {
          g.addEventListener("mouseenter", () => showDetails(node, seq));
          g.addEventListener("focus", () => showDetails(node, seq));
        }
        pic.append(g);
        if (!overview && node && node.directory && r.tree && (r.tree.children || []).length &&
            r.width > 120 && r.height > 110 && job.depth < 2) {
          next.push({ items: treeItems(r.tree, S.metric), x: x + 6, y: y + 46, w: r.width - 12, h: r.height - 52, depth: job.depth + 1 });
        }
      }
    }
    level = next;
  }
  if (S.selected) showDetails(S.selected, seq);
}

// ---------- search link ----------

async function searchHere() {
  const node = S.selected;
  const m = S.manifest;
  if (!node || !node.directory || external || !m) return;
  const seq = S.sequence;
  let st;
  try {
    const res = await apiFetch("/api/search/state");
    const data = await res.json().catch(() => null);
    if (!res.ok) throw new Error((data && data.error && data.error.message) || "无法发现搜索位置");
    st = data;
  } catch (err) {
    say(err.message || "无法发现搜索位置", true);
    return;
  }
  if (seq !== S.sequence) return;
  const root = String(m.root || "").replace(/\/+$/, "");
  const abs = node.path ? `${root}/${node.path}` : root || "/";
  const under = (parent, child) => {
    const p = parent.replace(/\/+$/, "");
    return child === p || child.startsWith(`${p}/`) || p === "";
  };
  const candidates = (st.locations || []).filter((l) => !l.readOnly && under(l.root || "", abs) &&
    (!l.diskID || (m.disk && l.diskID === m.disk.id)) && (!l.mountScope || (m.disk && l.mountScope === m.disk.scopeToken)));
  candidates.sort((a, b) => (b.root || "").length - (a.root || "").length);
  const loc = candidates[0];
  if (!loc) {
    say("没有范围匹配的搜索位置；请在找文件页面明确选择。", true);
    return;
  }
  const raw = base64urlDecode(node.pathID || "");
  const snapRoot = String(m.root || "");
  let rel = snapRoot === "/" ? String(loc.root).slice(1) : String(loc.root).slice(snapRoot.length);
  rel = rel.replace(/^\//, "");
  const prefix = new TextEncoder().encode(rel);
  let rest = raw;
  if (prefix.length) {
    rest = raw.length > prefix.length ? raw.slice(prefix.length + 1) : new Uint8Array();
  }
  const locRoot = String(loc.root).replace(/\/+$/, "");
  const dir = abs.slice(locRoot.length).replace(/^\//, "");
  const q = new URLSearchParams({ location: loc.id, dir, dirID: base64urlEncode(rest) });
  location.assign(`/search.html#${q.toString()}`);
}

// ---------- snapshot details dialog ----------

function snapshotCall(body, query) {
  if (external) return external.snapshotAPI(body, query);
  if (body) return spaceCall("snapshot", body);
  return spaceCall(`snapshot?${new URLSearchParams({ name: query.name }).toString()}`);
}

function closeDetails() {
  const d = $("snapshot-dialog");
  details.sequence++;
  details.data = null;
  if (d.open) d.close();
}

async function openDetails() {
  if (details.deleting) return;
  const seq = ++details.sequence;
  const name = S.name;
  if (details.name !== name) {
    details.data = null;
    $("snapshot-body").classList.add("hidden");
  }
  details.name = name;
  details.generation = null;
  $("snapshot-title").textContent = name;
  $("snapshot-delete").disabled = true;
  $("snapshot-confirm").classList.add("hidden");
  const dialog = $("snapshot-dialog");
  if (!dialog.open) dialog.showModal();
  feedback($("snapshot-status"), "正在读取快照自身的存储信息…");
  try {
    const d = await snapshotCall(null, { name });
    if (seq !== details.sequence || name !== S.name) return;
    details.data = d;
    showDetailsData(d);
  } catch (err) {
    if (seq !== details.sequence) return;
    feedback($("snapshot-status"), err.message + (details.data ? "。当前显示上次内容；删除前请重新读取详情。" : ""), true);
  }
}

function showDetailsData(d) {
  const m = d.snapshot || {};
  const known = d.allocationAvailable !== false;
  const size = (v) => (known ? formatBytes(v) : "未知");
  $("snapshot-title").textContent = external ? external.title || "" : m.name || S.name;
  $("snapshot-own").textContent = known ? formatBytes(d.allocatedBytes) : "分配占用未知";
  $("snapshot-logical").textContent = `元数据文件逻辑大小 ${formatBytes(d.logicalBytes)}`;
  const history = Math.max(0, Number(d.generationCount || 0) - 1);
  const values = [
    ["当前版本", `版本 ${m.generation} · ${size(d.currentAllocatedBytes)}`],
    ["历史版本", `${history} 份 · ${size(d.historyAllocatedBytes)}`],
    ["草稿与暂存", size(d.draftAllocatedBytes)],
    ["目录及其他元数据", size(d.otherAllocatedBytes)],
    ["分析来源", external ? external.title || "" : m.root || ""],
    ["快照存储目录", d.directory || ""],
    ["最近更新", date(m.updatedAt)],
    ["占用统计时间", date(d.observedAt)],
  ];
  $("snapshot-values").replaceChildren(...values.map(([k, v]) => {
    const div = el("div");
    div.append(el("dt", "", k), el("dd", "", v));
    return div;
  }));
  const versions = d.versions || [];
  const list = $("snapshot-versions");
  if (!versions.length) {
    list.replaceChildren(el("li", "", d.deleting ? "版本数据已清理，仍可完成整份快照清理。" : "没有保留的版本。"));
  } else {
    list.replaceChildren(...versions.map((v) => {
      const li = el("li");
      li.dataset.generation = String(v.generation);
      const info = el("div");
      info.append(
        el("strong", "", `版本 ${v.generation} · ${v.current ? "当前版本" : v.deleting ? "待完成清理" : "历史版本"}`),
        el("p", "muted", `${known ? formatBytes(v.allocatedBytes) : "分配占用未知"} · ${date(v.updatedAt)}`),
        el("p", "muted", `元数据逻辑大小 ${formatBytes(v.logicalBytes)}`),
      );
      const b = el("button", "danger version-delete", v.current ? "删除整份快照…" : v.deleting ? "继续清理" : "删除版本");
      b.type = "button";
      b.disabled = details.deleting || Boolean(d.deleting);
      b.addEventListener("click", () => confirmDelete(v.current ? null : v.generation));
      li.append(info, b);
      return li;
    }));
  }
  feedback($("snapshot-status"), d.deleting ? "上次删除尚未完成，可继续清理剩余快照数据。"
    : external ? "仅统计当前范围快照。删除时保留共享目录缓存及其他范围快照。" : "仅统计所选快照，不包含其他快照或搜索索引。");
  $("snapshot-body").classList.remove("hidden");
  $("snapshot-delete").disabled = false;
}

function confirmDelete(generation) {
  const d = details.data;
  if (!d) return;
  details.generation = generation;
  const m = d.snapshot || {};
  const label = external ? external.title || "" : m.name || S.name;
  const version = generation === null ? null : (d.versions || []).find((v) => v.generation === generation);
  const alloc = d.allocationAvailable === false ? "未知" : formatBytes(version ? version.allocatedBytes : d.allocatedBytes);
  $("confirm-title").textContent = generation === null ? "确认删除这份容量快照？" : `确认删除历史版本 ${generation}？`;
  $("confirm-desc").textContent = `快照「${label}」${generation === null ? "" : ` · 版本 ${generation}`} · 删除前占用 ${alloc}。`;
  $("confirm-impact").textContent = generation === null
    ? "当前版本、所有历史版本及草稿都会删除。源文件和搜索索引保持不变，之后需要重新分析才能浏览。"
    : `仅删除版本 ${generation} 的快照数据，保留当前版本 ${m.generation}、其他版本、源文件和搜索索引。`;
  $("confirm-delete").textContent = generation === null ? "确认删除快照" : "确认删除此版本";
  $("snapshot-confirm").classList.remove("hidden");
  $("confirm-cancel").focus();
}

async function runDelete() {
  const d = details.data;
  if (!d || details.deleting) return;
  const generation = details.generation;
  const name = details.name;
  details.deleting = true;
  for (const b of [$("confirm-delete"), $("snapshot-delete"), $("snapshot-reload"), ...document.querySelectorAll(".version-delete")]) b.disabled = true;
  const body = { name, expectedRevision: d.revision, confirmDelete: true };
  if (generation !== null) body.generation = generation;
  try {
    await snapshotCall(body);
    if (generation === null) {
      closeDetails();
      if (name === S.name) {
        S.activeJob = "";
        resetBrowsing(name);
      }
      if (external) external.deleted();
      else await loadState(true);
      say("已删除容量快照。源文件和搜索索引保持不变。");
    } else {
      details.deleting = false;
      if ($("snapshot-dialog").open && details.name === name) await openDetails();
      say(`已删除历史版本 ${generation}。当前版本、其他版本、源文件和搜索索引保持不变。`);
    }
  } catch (err) {
    if ($("snapshot-dialog").open && details.data === d) {
      feedback($("snapshot-status"), `${err.message}。请重新读取详情后再试。`, true);
      details.data = null;
      $("snapshot-confirm").classList.add("hidden");
    } else {
      say(err.message, true);
    }
  } finally {
    details.deleting = false;
    $("confirm-delete").disabled = false;
    $("snapshot-reload").disabled = false;
    if (!external) $("details-open").disabled = !S.snapshots.some((m) => m.name === S.name);
  }
}

// ---------- Docker hooks ----------

function setDockerMode(docker) {
  dockerMode = docker;
  $("refresh-full").textContent = docker ? "更新分析" : "全量刷新";
  external = null;
  resetBrowsing();
  $("first-use").classList.add("hidden");
  if (!docker) {
    $("first-use-title").textContent = "为这份存储建立容量快照";
    $("first-use-text").textContent = "分析只读取源文件，不保存文件内容，也不会创建搜索索引。";
    $("view-choice").classList.remove("hidden");
    loadState(true);
  }
}

function openExternal(view) {
  external = view || null;
  resetBrowsing();
  $("first-use").classList.add("hidden");
  if (!view) return;
  if (!view.snapshot) {
    if (!view.running) {
      $("first-use").classList.remove("hidden");
      $("first-use-title").textContent = `为${view.title || ""}建立空间快照`;
      $("first-use-text").textContent = view.scopeDescription || "默认分析写入层和日志目录，挂载目录需手动选择。";
      $("first-use-safety").textContent = "共享目录只扫描一次。分析只读取源文件。";
      $("first-build").disabled = !view.canBuild;
    }
    main.dataset.analysisState = view.running ? "analyzing" : "first-use";
    showStats(null, "");
    return;
  }
  main.dataset.analysisState = "ready";
  S.name = view.snapshot.name;
  S.manifest = view.snapshot;
  S.generation = view.snapshot.generation;
  S.view = "storage";
  $("view-choice").value = "storage";
  $("view-choice").classList.add("hidden");
  if (dockerBrowse !== null) {
    S.pathID = dockerBrowse;
    dockerBrowse = null;
  }
  loadDirectory(true);
}

// ---------- wiring ----------

function wire() {
  $("disk-select").addEventListener("change", () => {
    S.diskKey = $("disk-select").value;
    bindDisk(selectedDisk());
    resetBrowsing();
    say("");
    loadState(true);
  });
  $("rebind").addEventListener("click", () => {
    bindDisk(selectedDisk());
    resetBrowsing();
    say("");
    loadState(true);
  });
  $("snapshot-select").addEventListener("change", () => {
    const name = $("snapshot-select").value;
    const m = S.snapshots.find((x) => x.name === name);
    if (m) {
      const d = S.disks.find((x) => (x.accountingRoot || "") === (m.root || "") && (x.id || "") === ((m.disk && m.disk.id) || ""));
      S.diskKey = d ? diskKey(d) : "";
      bindDisk(d || null);
    }
    resetBrowsing(name);
    say("");
    loadState(true);
  });
  $("check-updates").addEventListener("click", (e) => pending(e.currentTarget, async () => {
    await loadState(true);
  }, "正在检查…").then(() => {
    $("check-updates").textContent = S.pending ? "载入新版本" : "检查更新";
  }));
  $("first-build").addEventListener("click", (e) => startJob(dockerMode ? "full" : "build", e.currentTarget));
  $("refresh-dir").addEventListener("click", (e) => startJob("directory", e.currentTarget));
  $("refresh-full").addEventListener("click", (e) => startJob("full", e.currentTarget));
  $("recovery-build").addEventListener("click", (e) => startJob("full", e.currentTarget));
  $("job-finish").addEventListener("click", (e) => {
    if (dockerMode) return fire("space-finish");
    return pending(e.currentTarget, async () => {
      try {
        await spaceCall(`finish?${new URLSearchParams({ job: S.runningJob })}`, {});
        S.finishRequested = true;
        say("已请求立即完成。正在整理已读取结果，完成后会发布为部分统计。");
        await loadState(true);
      } catch (err) {
        say(err.message, true);
      }
    }, "正在请求…").then(() => {
      $("job-finish").disabled = !S.runningJob || S.finishRequested;
    });
  });
  $("job-cancel").addEventListener("click", (e) => {
    if (dockerMode) return fire("space-cancel");
    return pending(e.currentTarget, async () => {
      try {
        await spaceCall(`cancel?${new URLSearchParams({ job: S.runningJob })}`, {});
        say("已请求取消，已有快照保持可用。");
        await loadState(true);
      } catch (err) {
        say(err.message, true);
      }
    }, "正在取消…");
  });
  $("view-choice").addEventListener("change", () => {
    S.view = $("view-choice").value;
    S.otherFilter = null;
    S.pathID = "";
    loadDirectory(true);
  });
  $("metric-choice").addEventListener("change", () => {
    S.metric = $("metric-choice").value;
    S.otherFilter = null;
    loadDirectory(false);
  });
  $("sort-choice").addEventListener("change", () => {
    S.sort = $("sort-choice").value;
    loadDirectory(false);
  });
  $("show-all").addEventListener("click", () => {
    S.otherFilter = null;
    loadDirectory(false);
  });
  $("next-page").addEventListener("click", async () => {
    if (!S.cursor) return;
    const seq = S.sequence;
    try {
      const page = await readPage(S.cursor);
      if (seq !== S.sequence) return;
      S.page = { ...S.page, items: page.items || [], nextCursor: page.nextCursor };
      S.cursor = page.nextCursor || "";
      drawList(true);
    } catch (err) {
      say(err.message, true);
    }
  });
  $("copy-path").addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText((S.selected && S.selected.displayPath) || "");
      say("已复制显示路径。");
    } catch {
      say("浏览器未允许剪贴板访问，可直接选择右侧路径复制。");
    }
  });
  $("search-here").addEventListener("click", searchHere);
  $("details-open").addEventListener("click", openDetails);
  $("docker-details").addEventListener("click", openDetails);
  $("snapshot-reload").addEventListener("click", openDetails);
  $("snapshot-delete").addEventListener("click", () => confirmDelete(null));
  $("confirm-cancel").addEventListener("click", () => $("snapshot-confirm").classList.add("hidden"));
  $("confirm-delete").addEventListener("click", runDelete);
  $("snapshot-close").addEventListener("click", closeDetails);
  $("snapshot-dialog").addEventListener("cancel", () => {
    details.sequence++;
    details.data = null;
  });
  window.addEventListener("space-mode", (e) => setDockerMode(e.detail === "docker"));
  window.addEventListener("space-open", (e) => openExternal(e.detail));
  window.addEventListener("space-job", (e) => showJob(e.detail));
  let width = 0;
  new ResizeObserver((entries) => {
    const w = entries[0].contentRect.width;
    if (w !== width) {
      width = w;
      if (S.tree) drawTree();
    }
  }).observe($("treemap"));
}

async function start() {
  const c = await capabilities();
  if (!c || !c.space || c.space.available === false) return;
  if (!dockerMode) {
    S.name = fragment.get("snapshot") || "";
    const view = fragment.get("view");
    if (view === "storage" || view === "system") S.view = view;
    S.pathID = fragment.get("pathID") || "";
    S.diskKey = fragment.get("disk") || "";
  } else {
    dockerBrowse = fragment.get("browse");
  }
  const metric = fragment.get("metric");
  if (metric === "attributed" || metric === "logical") S.metric = metric;
  const sort = fragment.get("sort");
  if (["size", "name", "count", "time"].includes(sort)) S.sort = sort;
  $("view-choice").value = S.view;
  $("metric-choice").value = S.metric;
  $("sort-choice").value = S.sort;
  if (dockerMode) $("refresh-full").textContent = "更新分析";
  wire();
  // The first directory load keeps the position the fragment named.
  const initialPath = S.pathID;
  await loadState(true);
  if (initialPath && S.manifest && !S.pathID) {
    S.pathID = initialPath;
    loadDirectory(false);
  }
  setInterval(() => loadState(false), 1200);
}

export const started = start();
