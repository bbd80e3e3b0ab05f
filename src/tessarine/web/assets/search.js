// The search page: plans, index searches with cursors and suggestions,
// explicit temporary scans and index jobs, file details with a current-
// state check and a link to the directory's capacity view. Nothing is
// scanned or written unless the user presses the button for it.
import { ready, api, fragment } from "./session.js";
import { formatBytes } from "./layout.js";
import { newest } from "./layout.js";
import { base64urlDecode, base64urlEncode, el, formatDate, fileIcon, feedback, pending } from "./ui.js";

const $ = (id) => document.getElementById(id);
const say = (text, error = false) => feedback($("search-message"), text, error);

const S = {
  dirID: fragment.get("dirID") || "",
  locations: [],
  location: null,
  plan: null,
  libraryIDs: null,
  items: [],
  cursor: "",
  generations: {},
  sequence: 0,
  querySequence: 0,
  fileStatusSequence: 0,
  controller: null,
  job: null,
  jobRequest: null,
  resultJob: null,
  resultOffset: 0,
  selected: null,
  indexDetails: null,
  submitting: false,
};
let suggestTimer = null;

const call = (path, body, signal) => api(path, body, { signal, fallback: "读取失败" });
const searchCall = (p, body, signal) => call(`/api/search/${p}`, body, signal);



// ---------- invalidate and plan ----------

function showEmpty(titleText, text) {
  $("result-empty-title").textContent = titleText;
  $("result-empty-text").textContent = text;
  $("result-empty").classList.remove("hidden");
}

function invalidate() {
  S.sequence++;
  S.querySequence++;
  S.fileStatusSequence++;
  if (S.controller) S.controller.abort();
  S.controller = null;
  clearTimeout(suggestTimer);
  $("suggestions").classList.add("hidden");
  S.cursor = "";
  S.generations = {};
  S.resultJob = null;
  S.resultOffset = 0;
  S.items = [];
  $("result-list").replaceChildren();
  showEmpty("等待搜索", "选择位置并输入名称，搜索仅在明确操作后执行。");
  $("search-more").classList.add("hidden");
  if ($("file-dialog").open) $("file-dialog").close();
  if ($("index-dialog").open) $("index-dialog").close();
}

function request(source = "auto") {
  const r = {
    locationID: S.location.id,
    expectedScope: S.location.scope,
    dir: $("search-dir").value,
    query: $("search-name").value.trim(),
    mode: $("search-mode").value,
    source,
    limit: 100,
  };
  if (S.dirID) r.dirID = S.dirID;
  if (S.libraryIDs && source !== "scan") r.libraryIDs = [...S.libraryIDs];
  else if (source === "index" && S.plan) r.libraryIDs = (S.plan.indexes || []).filter((i) => i.ready).map((i) => i.id);
  return r;
}

function chosenIndexes(plan) {
  const all = (plan && plan.indexes) || [];
  return S.libraryIDs ? all.filter((i) => S.libraryIDs.includes(i.id)) : all.filter((i) => i.ready);
}

function showPlan(plan) {
  S.plan = plan;
  const readOnly = Boolean(plan.location && plan.location.readOnly) || Boolean(S.location && S.location.readOnly);
  $("plan-title").textContent = readOnly ? "Quillora · 只读搜索" : plan.coverage === "covered" ? "可以快速搜索已有索引"
    : plan.coverage === "partial" ? "只有部分范围建立了索引" : "此范围尚无可用索引";
  const chosen = chosenIndexes(plan);
  if (S.libraryIDs && !S.libraryIDs.length) {
    $("plan-desc").textContent = "未选择索引，不会自动搜索全部位置。";
  } else if (plan.coverage === "none") {
    $("plan-desc").textContent = "临时搜索不建立索引；建立索引后可反复快速搜索。";
  } else {
    $("plan-desc").textContent = `搜索范围：${chosen.map((i) => `${i.name} · ${i.root}`).join("；")}。更新时间：${chosen.map((i) => formatDate(i.builtAt)).join("；")}。索引结果可能与当前文件不同。`;
  }
  $("plan-index").classList.toggle("hidden", plan.coverage === "none");
  $("plan-index").disabled = Boolean(S.libraryIDs && !S.libraryIDs.length);
  $("plan-scan").classList.toggle("hidden", !plan.scanAllowed);
  $("plan-build").classList.toggle("hidden", !plan.buildAllowed);
  $("plan-manage").classList.toggle("hidden", !plan.buildAllowed);
  const boxes = (plan.indexes || []).map((i) => {
    const label = el("label", "check");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.value = i.id;
    box.checked = Boolean(i.ready && (S.libraryIDs ? S.libraryIDs.includes(i.id) : true));
    box.disabled = !i.ready || readOnly;
    box.addEventListener("change", () => {
      invalidate();
      S.libraryIDs = [...$("plan-indexes").querySelectorAll("input:checked")].map((b) => b.value);
      if (S.libraryIDs.length) {
        say("索引选择已变化，请重新搜索。");
        loadPlan();
      } else {
        say("未选择索引。");
        $("plan-desc").textContent = "未选择索引，不会自动搜索全部位置。";
        $("plan-index").disabled = true;
      }
    });
    const filtered = i.coverage && i.coverage.filtered;
    label.append(box, ` ${i.name} · ${i.root} · ${i.generation ? `版本 ${i.generation}` : "尚未建立"}${filtered ? " · 有排除规则" : ""}`);
    return label;
  });
  $("plan-indexes").replaceChildren(...boxes);
  const policy = plan.policy;
  $("plan-policy").textContent = policy
    ? `索引保存位置：${plan.indexStore || ""}。忽略规则：${(policy.config && policy.config.ignoreFile) || "默认 .vevezuzaignore"}；自身存储自动排除。`
    : `索引保存位置：${plan.indexStore || ""}`;
}

async function loadPlan() {
  if (!S.location) return;
  const seq = S.sequence;
  try {
    const plan = await searchCall("plan", request());
    if (seq !== S.sequence) return;
    showPlan(plan);
  } catch (err) {
    if (seq === S.sequence) say(err.message, true);
  }
}

// ---------- locations ----------

async function discover() {
  const seq = S.sequence;
  let st;
  try {
    st = await searchCall("state");
  } catch (err) {
    say(err.message, true);
    return;
  }
  if (seq !== S.sequence) return;
  S.locations = st.locations || [];
  const select = $("location-select");
  select.replaceChildren(el("option", "", "请选择位置"), ...S.locations.map((l) => {
    const o = el("option", "", `${l.name} · ${l.root}${l.readOnly ? " · Quillora 只读" : ""}`);
    o.value = l.id;
    return o;
  }));
  select.options[0].value = "";
  if (S.location) {
    const same = S.locations.find((l) => l.id === S.location.id);
    if (!same || same.scope !== S.location.scope) {
      invalidate();
      S.location = null;
      S.plan = null;
      select.value = "";
      say("位置身份或范围已变化，请重新核实并选择。", true);
    } else {
      S.location = same;
      select.value = same.id;
      await loadPlan();
    }
  } else {
    const wanted = fragment.get("location");
    const l = wanted && S.locations.find((x) => x.id === wanted);
    if (l) {
      S.location = l;
      select.value = l.id;
      $("search-dir").value = fragment.get("dir") || "";
      await loadPlan();
    }
  }
  const all = S.locations.length && S.locations.every((l) => l.readOnly);
  $("location-origin").textContent = all ? "Quillora 只读索引；容量分析需要本机目标。"
    : S.location && S.location.readOnly ? "由 Quillora 管理，只能读取已授权索引。" : "选择位置只读取元数据，不开始扫描。";
}

function chooseLocation() {
  invalidate();
  const id = $("location-select").value;
  S.location = S.locations.find((l) => l.id === id) || null;
  S.libraryIDs = null;
  S.dirID = "";
  S.plan = null;
  if (!S.location) {
    $("plan-indexes").replaceChildren();
    $("plan-title").textContent = "未选择位置";
    $("plan-desc").textContent = "不会自动搜索全部位置";
    for (const b of ["plan-index", "plan-scan", "plan-build", "plan-manage"]) $(b).classList.add("hidden");
    return;
  }
  $("location-origin").textContent = S.location.readOnly ? "Quillora 只读索引" : "本机";
  loadPlan();
}

// ---------- results ----------

function displayPath(item) {
  if (S.location && S.location.readOnly) return item.path;
  const idx = S.plan && (S.plan.indexes || []).find((i) => i.id === item.libraryId);
  const root = String((idx && idx.root) || (S.location && S.location.root) || "").replace(/\/+$/, "");
  const prefix = `/${item.libraryId}/`;
  const p = String(item.path || "");
  const rel = item.libraryId && p.startsWith(prefix) ? p.slice(prefix.length) : p.replace(/^\//, "");
  return `${root}/${rel}`;
}

function itemName(item) {
  return item.name || item.path || "";
}

function drawItems() {
  const list = $("result-list");
  list.replaceChildren(...S.items.map((item) => {
    const b = el("button", "search-item");
    b.type = "button";
    const idx = S.plan && (S.plan.indexes || []).find((i) => i.id === item.libraryId);
    b.append(fileIcon(itemName(item), item.isDir), el("span", "item-name", itemName(item)),
      el("span", "item-path", displayPath(item)),
      el("span", "item-meta", `${item.isDir ? "目录 · 容量未分析" : formatBytes(item.size)} · ${(idx && idx.name) || (S.location && S.location.name) || ""}`));
    b.addEventListener("click", () => openFile(item));
    return b;
  }));
  if (!S.items.length) {
    showEmpty("没有找到匹配文件", `搜索条件：${$("search-name").value}。可检查排除规则、扩大范围，或明确选择临时搜索。`);
  } else {
    $("result-empty").classList.add("hidden");
  }
  $("search-more").classList.toggle("hidden", !S.cursor);
}

async function search(source, next) {
  if (!S.location) return say("请明确选择搜索位置", true);
  if (S.libraryIDs && !S.libraryIDs.length && source !== "scan") return say("未选择索引，请选择索引或临时搜索", true);
  if (!$("search-name").value.trim()) return say("请输入文件或文件夹名称", true);
  if (S.controller) S.controller.abort();
  const controller = new AbortController();
  S.controller = controller;
  const qseq = ++S.querySequence;
  const seq = S.sequence;
  $("search-submit").disabled = true;
  $("search-more").disabled = true;
  say("正在读取索引…");
  const current = () => qseq === S.querySequence && seq === S.sequence;
  try {
    const req = request(source);
    if (!next) {
      const plan = await searchCall("plan", req, controller.signal);
      if (!current()) return;
      showPlan(plan);
      if (plan.source !== "index") {
        say(plan.coverage === "partial" ? "部分目录尚未索引。请选择搜索已有索引或临时搜索整个范围。"
          : "没有可用索引。请选择临时搜索一次或建立索引。", true);
        return;
      }
    } else {
      req.cursor = S.cursor;
      req.generations = S.generations;
    }
    const ans = await searchCall("query", req, controller.signal);
    if (!current()) return;
    const items = (ans.items || []).map((it, i) => ({ ...it, pathID: (ans.pathIDs || [])[i] }));
    S.resultJob = null;
    S.items = next ? [...S.items, ...items] : items;
    S.cursor = ans.nextCursor || "";
    S.generations = ans.generations || {};
    if (ans.plan) showPlan(ans.plan);
    drawItems();
    $("result-count").textContent = `已加载 ${S.items.length} 条 · ${S.plan && S.plan.coverage === "partial" ? "仅覆盖所选已有索引" : "已查询选定索引"} · 当前文件状态尚未核验`;
    say("");
  } catch (err) {
    if (err.name === "AbortError" || !current()) return;
    if (err.code === "stale_cursor") {
      say(`${err.message}。搜索数据已变化，请重新搜索。`, true);
      S.cursor = "";
      $("search-more").classList.add("hidden");
    } else {
      say(err.message, true);
    }
  } finally {
    if (qseq === S.querySequence) {
      $("search-submit").disabled = false;
      $("search-more").disabled = false;
    }
  }
}

function suggest() {
  invalidate();
  $("search-submit").disabled = false;
  const text = $("search-name").value.trim();
  if (!S.location || !S.plan || S.plan.coverage !== "covered" || [...text].length < 2) return;
  const seq = S.sequence;
  suggestTimer = setTimeout(async () => {
    try {
      const req = { ...request("index"), limit: 10 };
      const ans = await searchCall("query", req);
      if (seq !== S.sequence) return;
      const box = $("suggestions");
      box.replaceChildren(...(ans.items || []).map((it) => {
        const b = el("button", "quiet", it.name || it.path);
        b.type = "button";
        b.addEventListener("click", () => {
          $("search-name").value = it.name ? it.name.replace(/\/$/, "") : it.path;
          invalidate();
          search("index", false);
        });
        return b;
      }));
      box.classList.toggle("hidden", !(ans.items || []).length);
    } catch {
      // Suggestions are a convenience; failures stay silent.
    }
  }, 250);
}

// ---------- jobs ----------

const JOB_BUTTONS = ["plan-scan", "plan-build", "index-refresh", "index-confirm-delete"];

async function jobAction(button, action) {
  if (S.submitting) return;
  S.submitting = true;
  const before = JOB_BUTTONS.map((id) => $(id).disabled);
  for (const id of JOB_BUTTONS) if ($(id) !== button) $(id).disabled = true;
  try {
    await pending(button, action);
  } finally {
    JOB_BUTTONS.forEach((id, i) => {
      $(id).disabled = before[i];
    });
    S.submitting = false;
  }
}

async function startScan() {
  for (const id of ["budget-seconds", "budget-entries", "budget-results"]) {
    if (!$(id).reportValidity()) return;
  }
  if (!S.location) return say("请明确选择搜索位置", true);
  const req = request("scan");
  if (!req.query) return say("请输入搜索名称", true);
  try {
    const plan = await searchCall("plan", req);
    if (!plan.scanAllowed) return say("此来源仅允许索引读取", true);
    const ans = await searchCall("jobs", {
      action: "scan",
      request: req,
      timeoutSeconds: Number($("budget-seconds").value),
      maxEntries: Number($("budget-entries").value),
      maxResults: Number($("budget-results").value),
    });
    S.job = { id: ans.jobID, action: "scan" };
    S.jobRequest = req;
    say("临时搜索已开始；不创建持久索引或容量快照。");
    $("search-job").classList.remove("hidden");
    $("search-job-title").textContent = "临时搜索 · 正在读取任务状态";
    pollJob();
  } catch (err) {
    say(err.message, true);
  }
}

let pollTimer = null;
async function pollJob() {
  clearTimeout(pollTimer);
  const followed = S.job;
  if (!followed) return;
  let jobs;
  try {
    jobs = await searchCall("jobs");
  } catch (err) {
    say(err.message, true);
    pollTimer = setTimeout(pollJob, 1500);
    return;
  }
  if (S.job !== followed) return;
  const list = Array.isArray(jobs) ? jobs : (jobs && jobs.jobs) || [];
  const job = list.find((j) => j.id === followed.id);
  if (!job) {
    $("search-job-title").textContent = "任务已过期";
    return;
  }
  const scan = job.action === "scan";
  $("search-job-title").textContent = `${scan ? "临时搜索" : "索引构建"} · ${job.state === "running" ? "进行中" : job.complete ? "完成本次观察" : "未完成"}`;
  const p = job.progress || {};
  const processed = Number(p.filesProcessed || 0) + Number(p.directoriesProcessed || 0);
  let text = `位置：${(job.plan && job.plan.location && job.plan.location.name) || (S.location && S.location.name) || ""} · 已检查 ${p.entriesRead || 0} 条 · 已处理 ${processed} 条 · 找到 ${job.resultCount || 0} 条 · ${Math.floor(Number(p.elapsedMillis || 0) / 1000)} 秒`;
  if (job.stopReason) text += ` · 停止原因：${job.stopReason}`;
  if (job.error) text += ` · ${job.error}`;
  $("search-job-progress").textContent = text;
  $("search-job-stop").disabled = job.state !== "running";
  $("search-job-results").classList.toggle("hidden", !scan);
  if (job.state === "running") {
    pollTimer = setTimeout(pollJob, 700);
    return;
  }
  if (!scan) {
    if (job.complete) say("索引已更新，请重新搜索以使用新版本。");
    else say("索引任务未完成；旧可用索引保留。", true);
    discover();
  }
}

async function showScanResults(next) {
  const req = S.jobRequest;
  const job = S.job;
  if (!req || !job || !S.location || req.locationID !== S.location.id || req.expectedScope !== S.location.scope ||
      req.dir !== $("search-dir").value || req.query !== $("search-name").value.trim() || req.mode !== $("search-mode").value) {
    say("本次临时结果属于原来的位置、范围和查询。请恢复这些条件后查看。", true);
    return;
  }
  const seq = S.sequence;
  const offset = next ? S.resultOffset : 0;
  try {
    const ans = await searchCall(`results?${new URLSearchParams({ job: job.id, offset: String(offset) })}`);
    if (seq !== S.sequence) return;
    const items = (ans.items || []).map((it, i) => ({ ...it, pathID: (ans.pathIDs || [])[i] }));
    S.items = next ? [...S.items, ...items] : items;
    S.resultJob = job.id;
    S.resultOffset = Number(ans.nextOffset || 0);
    S.cursor = S.resultOffset ? String(S.resultOffset) : "";
    S.generations = {};
    if (ans.job && ans.job.plan) showPlan(ans.job.plan);
    drawItems();
    const j = ans.job || {};
    const expires = ans.expiresAt && !String(ans.expiresAt).startsWith("0001") ? `保留至 ${formatDate(ans.expiresAt)}` : "扫描进行中";
    $("result-count").textContent = `已加载 ${S.items.length} / 已观察 ${ans.observedCount || 0} 条 · ${ans.complete ? "已完成本次扫描" : "扫描未完成，仅显示已观察结果"} · ${j.stopReason || ""} · ${expires}`;
  } catch (err) {
    if (seq === S.sequence) say(err.message, true);
  }
}

// ---------- file dialog ----------

function openFile(item) {
  S.selected = item;
  const fseq = ++S.fileStatusSequence;
  const readOnly = Boolean(S.location && S.location.readOnly);
  $("file-title").textContent = itemName(item);
  $("file-path").textContent = displayPath(item);
  feedback($("file-status"), "索引元数据。核验仅检查这个候选，不发现新增文件。");
  const gen = S.generations && item.libraryId ? S.generations[item.libraryId] : undefined;
  const values = [
    ["类型", item.isDir ? "目录" : "文件"],
    ["大小", item.isDir ? "递归容量未分析" : formatBytes(item.size)],
    ["修改时间", formatDate(item.modTime ? Number(item.modTime) * 1000 : null)],
    ["来源", (S.location && S.location.name) || ""],
    ["版本", gen !== undefined ? String(gen) : "临时观察"],
  ];
  $("file-values").replaceChildren(...values.map(([k, v]) => {
    const d = el("div");
    d.append(el("dt", "", k), el("dd", "", v));
    return d;
  }));
  $("file-verify").disabled = readOnly;
  $("file-subdir").classList.toggle("hidden", !(item.isDir && !readOnly));
  $("file-capacity").classList.add("hidden");
  $("file-dialog").showModal();
  if (!readOnly) capacityLink(item, fseq);
}

function itemBody(item) {
  const { pathID, ...rest } = item;
  return { request: request(S.resultJob ? "scan" : "index"), item: rest, pathID };
}

async function capacityLink(item, fseq) {
  const status = (text, error) => {
    if (fseq === S.fileStatusSequence) feedback($("file-status"), text, error);
  };
  try {
    const dir = await searchCall("directory", itemBody(item));
    const st = await call("/api/space/state");
    if (fseq !== S.fileStatusSequence) return;
    const loc = S.location;
    const root = String(loc.root || "").replace(/\/+$/, "");
    const abs = dir.dir ? `${root}/${dir.dir}` : root;
    const under = (parent) => {
      const p = String(parent || "").replace(/\/+$/, "");
      return abs === p || abs.startsWith(`${p}/`) || p === "";
    };
    const matches = (st.snapshots || []).filter((m) => under(m.root) &&
      (!(m.disk && m.disk.id) || m.disk.id === loc.diskID) &&
      (!(m.disk && m.disk.scopeToken) || m.disk.scopeToken === loc.mountScope));
    const best = newest(matches);
    const link = $("file-capacity");
    if (best) {
      const snapRoot = String(best.root || "");
      const rel = (snapRoot === "/" ? String(loc.root).slice(1) : String(loc.root).slice(snapRoot.length)).replace(/^\//, "");
      const prefix = new TextEncoder().encode(rel ? `${rel}/` : "");
      const tail = base64urlDecode(dir.dirID || "");
      const all = new Uint8Array(prefix.length + tail.length);
      all.set(prefix);
      all.set(tail, prefix.length);
      let bytesOut = all;
      if (bytesOut.length && bytesOut[bytesOut.length - 1] === 0x2f) bytesOut = bytesOut.slice(0, -1);
      link.href = `/space.html#${new URLSearchParams({ snapshot: best.name, pathID: base64urlEncode(bytesOut) })}`;
      link.textContent = "查看目录空间";
      link.classList.remove("hidden");
      status(`可读取目录容量快照，观察时间：${formatDate(best.updatedAt)}。当前状态仍需核验。`);
      return;
    }
    const disk = (st.disks || []).find((d) => (loc.diskID && d.id === loc.diskID) || (loc.spaceRoot && d.accountingRoot === loc.spaceRoot));
    if (disk) {
      link.href = `/space.html#${new URLSearchParams({ disk: disk.id || `path:${disk.accountingRoot}` })}`;
      link.textContent = "查看容量分析入口";
      link.classList.remove("hidden");
      status("目录容量未分析。进入容量页面后，明确点击首次分析才会创建快照。");
    } else {
      status("目录容量未分析；当前容量会话没有匹配的来源。");
    }
  } catch (err) {
    status(`容量未分析或不可映射：${err.message}`, true);
  }
}

const VERIFY = {
  exists: "当前存在，已核验记录的类型、大小与修改时间",
  missing: "当前文件已不存在",
  changed: "当前状态已变化",
  unavailable: "当前无法访问",
};

// ---------- index management ----------

async function openManage() {
  S.indexDetails = null;
  $("index-confirm").classList.add("hidden");
  if (!$("index-dialog").open) $("index-dialog").showModal();
  feedback($("index-status"), "读取选定搜索数据…");
  for (const id of ["index-refresh", "index-delete", "index-build"]) $(id).disabled = true;
  const seq = S.sequence;
  const readOnly = Boolean(S.location && S.location.readOnly);
  try {
    const req = { ...request(), intent: "build", noIgnore: $("index-no-ignore").checked };
    const plan = await searchCall("plan", req);
    if (seq !== S.sequence) return;
    const policy = plan.policy || {};
    const cfg = policy.config || {};
    $("index-policy").textContent = `扫描来源：${policy.root || (S.location && S.location.root) || ""}。保存位置：${plan.indexStore || ""}。` +
      (cfg.enabled === false || $("index-no-ignore").checked ? "用户忽略规则关闭" : `使用忽略规则 ${cfg.ignoreFile || ".vevezuzaignore"}`) + "。内部索引存储始终排除。";
    const chosen = chosenIndexes(plan);
    const lines = chosen.map((i) => el("p", "", `${i.name} · ${i.root} · 版本 ${i.generation} · ${formatDate(i.builtAt)}`));
    $("index-details").replaceChildren(...lines);
    $("index-build").disabled = readOnly;
    $("index-refresh").disabled = !(chosen.length === 1 && !readOnly);
    if (chosen.length === 1 && !readOnly) {
      const d = await searchCall("index", { action: "details", request: { ...request(), libraryIDs: [chosen[0].id] } });
      if (seq !== S.sequence) return;
      S.indexDetails = d;
      const alloc = d.allocationAvailable === false ? "磁盘占用未知" : `磁盘占用 ${formatBytes(d.allocatedBytes)}`;
      $("index-details").append(el("p", "muted", `索引元数据逻辑大小 ${formatBytes(d.logicalBytes)} · ${alloc} · ${d.directory || ""}`));
      $("index-delete").disabled = false;
    }
    feedback($("index-status"), "构建或更新期间，旧可用版本继续服务。详情只统计这份索引元数据，不扫描源文件。");
  } catch (err) {
    feedback($("index-status"), err.message, true);
  }
}

async function indexJob(intent) {
  const chosen = chosenIndexes(S.plan);
  const req = { ...request(), intent, name: $("index-name").value.trim(), noIgnore: $("index-no-ignore").checked };
  if (intent === "refresh") {
    if (chosen.length !== 1) return feedback($("index-status"), "请只选择一个索引更新", true);
    req.libraryIDs = [chosen[0].id];
  } else {
    delete req.libraryIDs;
  }
  try {
    const plan = await searchCall("plan", req);
    req.expectedPolicy = plan.policy && plan.policy.id;
    req.generations = Object.fromEntries((plan.indexes || []).map((i) => [i.id, i.generation]));
    const ans = await searchCall("jobs", { action: intent, request: req });
    $("index-dialog").close();
    S.job = { id: ans.jobID, action: intent };
    S.jobRequest = req;
    $("search-job").classList.remove("hidden");
    $("search-job-title").textContent = "索引构建 · 正在读取任务状态";
    say("索引任务已开始。");
    pollJob();
  } catch (err) {
    feedback($("index-status"), err.message, true);
  }
}

async function deleteIndex() {
  const d = S.indexDetails;
  if (!d) return;
  const lib = d.index && d.index.library;
  try {
    await searchCall("index", {
      action: "delete",
      request: { ...request(), libraryIDs: [lib.id], generations: { [lib.id]: d.index.generation }, expectedRevision: d.revision, confirmDelete: true },
    });
    $("index-dialog").close();
    invalidate();
    S.libraryIDs = null;
    say("所选索引元数据已删除，源文件和容量快照保留。");
    discover();
  } catch (err) {
    feedback($("index-status"), `${err.message}。请关闭后重新读取详情。`, true);
    S.indexDetails = null;
    $("index-confirm").classList.add("hidden");
    $("index-delete").disabled = true;
  }
}

// ---------- wiring ----------

async function start() {
  try {
    await ready;
  } catch {
    return;
  }
  $("location-select").addEventListener("change", chooseLocation);
  $("search-dir").addEventListener("change", () => {
    S.dirID = "";
    invalidate();
    S.libraryIDs = null;
    loadPlan();
  });
  $("search-mode").addEventListener("change", () => {
    invalidate();
    S.libraryIDs = null;
    loadPlan();
  });
  $("search-name").addEventListener("input", suggest);
  $("search-form").addEventListener("submit", (e) => {
    e.preventDefault();
    search("auto", false);
  });
  $("plan-index").addEventListener("click", () => search("index", false));
  $("search-more").addEventListener("click", () => (S.resultJob ? showScanResults(true) : search("index", true)));
  $("plan-scan").addEventListener("click", (e) => jobAction(e.currentTarget, startScan));
  $("plan-build").addEventListener("click", openManage);
  $("plan-manage").addEventListener("click", openManage);
  $("index-no-ignore").addEventListener("change", openManage);
  $("index-build").addEventListener("click", (e) => jobAction(e.currentTarget, () => indexJob("build")));
  $("index-refresh").addEventListener("click", (e) => jobAction(e.currentTarget, () => indexJob("refresh")));
  $("index-delete").addEventListener("click", () => {
    const d = S.indexDetails;
    if (!d) return;
    const lib = (d.index && d.index.library) || {};
    $("index-confirm-desc").textContent = `索引「${lib.name || ""}」 · 版本 ${d.index && d.index.generation}。`;
    $("index-confirm").classList.remove("hidden");
    $("index-confirm-cancel").focus();
  });
  $("index-confirm-cancel").addEventListener("click", () => $("index-confirm").classList.add("hidden"));
  $("index-confirm-delete").addEventListener("click", (e) => jobAction(e.currentTarget, deleteIndex));
  $("index-close").addEventListener("click", () => $("index-dialog").close());
  $("search-job-stop").addEventListener("click", (e) => pending(e.currentTarget, async () => {
    try {
      await searchCall(`cancel?${new URLSearchParams({ job: S.job.id })}`, {});
    } catch (err) {
      say(err.message, true);
    }
    await pollJob();
  }, "正在停止…"));
  $("search-job-results").addEventListener("click", () => showScanResults(false));
  $("search-refresh").addEventListener("click", (e) => pending(e.currentTarget, discover));
  $("file-close").addEventListener("click", () => $("file-dialog").close());
  $("file-copy").addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText($("file-path").textContent);
      feedback($("file-status"), "已复制显示路径");
    } catch {
      feedback($("file-status"), "可直接选择路径复制");
    }
  });
  $("file-verify").addEventListener("click", async (e) => {
    const item = S.selected;
    const fseq = S.fileStatusSequence;
    await pending(e.currentTarget, async () => {
      try {
        const ans = await searchCall("verify", itemBody(item));
        if (fseq !== S.fileStatusSequence) return;
        feedback($("file-status"), `${VERIFY[ans.status] || ans.status}。核验不发现新增文件。`);
      } catch (err) {
        if (fseq === S.fileStatusSequence) feedback($("file-status"), err.message, true);
      }
    });
  });
  $("file-subdir").addEventListener("click", async () => {
    try {
      const ans = await searchCall("directory", itemBody(S.selected));
      invalidate();
      $("search-dir").value = ans.dir || "";
      S.dirID = ans.dirID || "";
      S.libraryIDs = null;
      loadPlan();
    } catch (err) {
      feedback($("file-status"), err.message, true);
    }
  });
  await discover();
}

export const started = start();
