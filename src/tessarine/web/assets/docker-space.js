// The Docker space page: picks all containers, one container or one
// directory, adds mount directories to the range, starts and follows
// analysis jobs, and hands the result to the space page's explorer as an
// external view. Loaded after app.js, which then runs in Docker mode.
import "./app.js";
import { capabilities, api, fragment } from "./session.js";
import { refreshStoragePlan, storageWritable } from "./storage-plan.js";
import { base64urlDecode, base64urlEncode, el, feedback, fire, pending } from "./ui.js";

const $ = (id) => document.getElementById(id);
const main = document.querySelector("main");
const say = (text, error = false) => feedback($("docker-message"), text, error);

const D = {
  containers: [],
  selection: {},
  plan: null,
  result: null,
  sequence: 0,
  job: null,
  mode: "folder",
  returnSelection: null,
  overviewSelection: {},
};
const picker = { open: false, filter: "", active: -1 };


function selectionQuery(sel) {
  const q = new URLSearchParams();
  if (sel.containerId) q.set("container", sel.containerId);
  if (sel.directoryId) q.set("directory", sel.directoryId);
  if (sel.relativePathID) q.set("relative", sel.relativePathID);
  for (const m of sel.mountIds || []) q.append("mount", m);
  return q;
}

function selectionBody(sel) {
  const b = {};
  if (sel.containerId) b.containerId = sel.containerId;
  if (sel.directoryId) b.directoryId = sel.directoryId;
  if (sel.relativePathID) b.relativePathID = sel.relativePathID;
  if (sel.mountIds && sel.mountIds.length) b.mountIds = [...sel.mountIds];
  return b;
}

function clean(sel) {
  const out = {};
  for (const k of ["containerId", "directoryId", "relativePathID"]) if (sel[k]) out[k] = sel[k];
  if (sel.mountIds && sel.mountIds.length) out.mountIds = [...sel.mountIds];
  return out;
}

const jobRunning = () => Boolean(D.job && D.job.state === "running");
const ownSnapshot = () => Boolean(D.result && D.result.snapshot && String(D.result.snapshot.name || "").startsWith("docker-scope-"));


// ---------- container picker ----------

function pickerOptions() {
  const f = picker.filter.toLowerCase();
  const list = [{ id: "", name: "全部容器" }];
  for (const c of D.containers) if (!f || String(c.name || "").toLowerCase().includes(f)) list.push(c);
  return list;
}

function drawPicker() {
  const input = $("docker-search");
  const listEl = $("docker-options");
  const options = pickerOptions();
  const matches = options.length - 1;
  const current = D.selection.containerId || "";
  listEl.replaceChildren(...options.map((c, i) => {
    const li = el("li", i === picker.active ? "is-active" : "", c.name || c.id);
    li.id = `docker-option-${i}`;
    li.setAttribute("role", "option");
    li.setAttribute("aria-selected", String(c.id === current));
    li.addEventListener("mousedown", (e) => e.preventDefault());
    li.addEventListener("click", () => choosePicked(c));
    return li;
  }));
  if (picker.filter && !matches) listEl.append(el("li", "muted", "没有匹配的容器"));
  listEl.classList.toggle("hidden", !picker.open);
  input.setAttribute("aria-expanded", String(picker.open));
  if (picker.active >= 0 && picker.open) input.setAttribute("aria-activedescendant", `docker-option-${picker.active}`);
  else input.removeAttribute("aria-activedescendant");
  if (!picker.open) {
    const c = D.containers.find((x) => x.id === current);
    input.value = c ? c.name : "全部容器";
  }
}

function openPicker() {
  picker.open = true;
  drawPicker();
}
function closePicker() {
  picker.open = false;
  picker.filter = "";
  picker.active = -1;
  drawPicker();
}

function choosePicked(c) {
  closePicker();
  choose(c.id ? { containerId: c.id } : {});
}

function wirePicker() {
  const input = $("docker-search");
  input.addEventListener("focus", () => {
    picker.filter = "";
    picker.active = -1;
    openPicker();
    input.select();
  });
  input.addEventListener("input", () => {
    picker.filter = input.value;
    picker.active = -1;
    openPicker();
  });
  input.addEventListener("blur", () => closePicker());
  // A person can click into the field before the page's script has wired it
  // (the capabilities call comes first): that focus event is gone, so open
  // the list now as if it had just arrived.
  if (document.activeElement === input) {
    picker.filter = "";
    picker.active = -1;
    openPicker();
  }
  input.addEventListener("keydown", (e) => {
    const options = pickerOptions();
    if (e.key === "Escape") {
      closePicker();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!picker.open) openPicker();
      const n = options.length;
      if (e.key === "ArrowDown") picker.active = picker.active < 0 ? 0 : (picker.active + 1) % n;
      else picker.active = picker.active < 0 ? n - 1 : (picker.active - 1 + n) % n;
      drawPicker();
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (picker.open && picker.active >= 0) return choosePicked(options[picker.active]);
      if (!picker.filter) return choosePicked(options[0]);
      if (options.length > 1) return choosePicked(options[1]);
    }
    return undefined;
  });
  $("docker-toggle").addEventListener("mousedown", (e) => e.preventDefault());
  $("docker-toggle").addEventListener("click", () => {
    if (picker.open) closePicker();
    else {
      picker.filter = "";
      openPicker();
      input.focus();
    }
  });
  document.addEventListener("click", (e) => {
    if (picker.open && !$("docker-picker").contains(e.target)) closePicker();
  });
}

// ---------- selection ----------

async function choose(sel) {
  const dialog = $("docker-range-dialog");
  if (dialog.open) closeRange();
  const seq = ++D.sequence;
  D.selection = clean(sel);
  if (!D.selection.containerId && !D.selection.directoryId) {
    D.overviewSelection = { ...D.selection, mountIds: [...(D.selection.mountIds || [])] };
  }
  main.classList.toggle("docker-directory-mode", Boolean(D.selection.directoryId));
  D.plan = null;
  D.result = null;
  fire("space-open", null);
  // The start-up selection arrives after the containers load; a person who
  // is already in the search field keeps the list they opened.
  if (document.activeElement !== $("docker-search")) closePicker();
  say("");
  $("docker-details").disabled = true;
  $("docker-status").textContent = "正在检查…";
  $("docker-detail").replaceChildren(el("p", "muted", "正在读取目录…"));
  await refreshStoragePlan();
  try {
    const plan = await api(`/api/docker-space/plan?${selectionQuery(D.selection)}`);
    if (seq !== D.sequence) return;
    D.plan = plan;
    writeFragment();
  } catch (err) {
    if (seq !== D.sequence) return;
    say(err.message, true);
    $("docker-detail").replaceChildren(el("p", "muted", "无法读取当前范围，请检查更新。"));
    $("docker-status").textContent = "尚无快照";
    return;
  }
  let failure = null;
  try {
    const result = await api(`/api/docker-space/analysis?${selectionQuery(D.selection)}`);
    if (seq !== D.sequence) return;
    D.result = result;
  } catch (err) {
    if (seq !== D.sequence) return;
    if (err.code !== "not_found") failure = err;
  }
  drawDetail();
  openExplorer();
  if (failure) say(failure.message, true);
}

function writeFragment() {
  const p = new URLSearchParams();
  p.set("docker", D.selection.containerId || "all");
  if (D.plan && D.plan.daemonId) p.set("daemon", D.plan.daemonId);
  if (D.selection.directoryId) p.set("directory", D.selection.directoryId);
  if (D.selection.relativePathID) p.set("relative", D.selection.relativePathID);
  for (const m of D.selection.mountIds || []) p.append("mount", m);
  p.set("metric", $("metric-choice").value);
  p.set("sort", $("sort-choice").value);
  history.replaceState(history.state, "", `${location.pathname}${location.search}#${p}`);
}

// ---------- detail panel ----------

function drawDetail() {
  const box = $("docker-detail");
  const nodes = [];
  const r = D.result;
  const snap = r && r.snapshot;
  if (snap) {
    $("docker-status").textContent = `${ownSnapshot() ? "快照" : "目录引用"} · 版本 ${snap.generation}${snap.complete === false ? " · 部分统计" : ""}`;
  } else {
    $("docker-status").textContent = "尚无快照";
  }
  $("docker-details").disabled = !(ownSnapshot() && !jobRunning());
  const writable = storageWritable();
  $("first-build").disabled = jobRunning() || !D.plan || !(D.plan.directories || []).length || !writable;
  $("refresh-full").disabled = jobRunning() || !writable;
  $("refresh-dir").disabled = jobRunning() || !writable;
  const sel = D.selection;
  if (sel.containerId && !sel.directoryId) {
    const back = el("button", "quiet", "返回全部容器");
    back.type = "button";
    back.addEventListener("click", () => choose(D.overviewSelection));
    nodes.push(back);
  }
  if (sel.directoryId) {
    const head = el("div", "card-head");
    head.append(el("h2", "", (D.plan && D.plan.title) || ""));
    const back = el("button", "quiet", "返回容器");
    back.type = "button";
    back.addEventListener("click", () => choose(D.returnSelection || { containerId: sel.containerId }));
    head.append(back);
    nodes.push(head);
  } else {
    const range = el("div", "range-control");
    const b = el("button", "", "⚙ 设置分析范围");
    b.type = "button";
    b.disabled = jobRunning();
    b.addEventListener("click", openRange);
    const n = (sel.mountIds || []).length;
    range.append(b, el("span", "muted", n ? `默认目录 + ${n} 个挂载目录` : "默认目录，未包含挂载目录"));
    nodes.push(range);
  }
  if (snap && snap.complete === false) {
    const notice = el("div", "notice warning");
    const reason = snap.scan && snap.scan.stopReason;
    notice.append(el("p", "", reason === "user_finished" ? "已按你的要求立即完成。当前结果仅包含完成前已统计的目录。"
      : reason === "time_limit" ? "已达到设定时长。当前结果仅包含计时结束前已统计的目录。"
        : "当前结果不完整，不能作为容器总占用。图中仅展示已统计的目录。"));
    const missing = ((D.plan && D.plan.directories) || []).filter((d) => d.status !== "ready" && d.status !== "excluded");
    if (missing.length) {
      const ul = el("ul");
      for (const d of missing) {
        const drivers = (d.owners || []).filter((o) => o.kind === "writable").map((o) => {
          const c = ((D.plan && D.plan.containers) || []).find((x) => x.id === o.containerId);
          return c && c.driver;
        }).filter(Boolean);
        ul.append(el("li", "", `${d.label || ""}${drivers.length ? `（${drivers.join("、")}）` : ""}未统计：${d.reason || "目录暂不可访问"}`));
      }
      notice.append(ul);
    }
    const gaps = (r && r.coverageGaps) || [];
    if (gaps.length) {
      const ul = el("ul");
      for (const g of gaps) ul.append(el("li", "", `${g.label || g.path || "目录"}：完成前尚未读取`));
      notice.append(ul);
    }
    nodes.push(notice);
  }
  box.replaceChildren(...nodes);
}

// ---------- range dialog ----------

let draft = new Set();

function closeRange() {
  const d = $("docker-range-dialog");
  if (d.open) d.close();
  $("range-body").replaceChildren();
}

function openRange() {
  if (D.selection.directoryId || jobRunning() || !D.plan) return;
  draft = new Set(D.selection.mountIds || []);
  $("range-scope").textContent = D.plan.title || "";
  const candidates = D.plan.candidates || [];
  const names = (ids) => ids.map((id) => {
    const c = D.containers.find((x) => x.id === id);
    return (c && c.name) || id;
  });
  const countText = () => {
    $("range-count").textContent = `已选 ${candidates.filter((c) => c.default || draft.has(c.id)).length} 个目录`;
  };
  const group = (title, hint, list) => {
    const g = el("section", "range-group");
    g.append(el("h3", "", title), el("p", "muted", hint));
    if (!list.length) g.append(el("p", "muted", "没有可选的挂载目录。"));
    for (const c of list) {
      const row = el("div", "range-row");
      const owners = c.owners || [];
      const writable = owners.some((o) => o.kind === "writable");
      const mountOwners = owners.filter((o) => o.kind === "mount");
      row.append(el("span", "range-tag", c.default ? (writable ? "写入层目录" : "日志目录") : c.file ? "挂载文件" : "挂载目录"));
      row.append(el("span", "path-box", c.path || "目录暂不可用"));
      const ownerIds = [...new Set(owners.map((o) => o.containerId))];
      if (ownerIds.length > 1) row.append(el("span", "muted", `共享 / 重叠：${names(ownerIds).join("、")}`));
      else if (!D.selection.containerId && ownerIds.length) row.append(el("span", "muted", `所属容器：${names(ownerIds)[0]}`));
      if (mountOwners.length) row.append(el("span", "muted", `容器内位置：${mountOwners.map((o) => o.destination).join("、")}`));
      if (c.status !== "ready") row.append(el("span", "error-text", c.reason || "此目录暂不可分析"));
      if (mountOwners.length) {
        const label = el("label", "check");
        const box = document.createElement("input");
        box.type = "checkbox";
        box.checked = draft.has(c.id);
        box.disabled = c.status !== "ready";
        box.setAttribute("aria-label", `包含挂载目录 ${c.path || c.label || ""}`);
        box.addEventListener("change", () => {
          if (box.checked) draft.add(c.id);
          else draft.delete(c.id);
          countText();
        });
        label.append(box);
        row.append(label);
        if (c.default) row.append(el("span", "muted", "目录自身默认包含，勾选后纳入挂载关系。"));
      } else {
        row.append(el("span", "badge", "默认"));
      }
      const view = el("button", "quiet", "查看目录");
      view.type = "button";
      view.disabled = c.status !== "ready";
      view.addEventListener("click", () => {
        closeRange();
        D.returnSelection = { ...D.selection };
        const owner = owners[0];
        choose({ containerId: D.selection.containerId || (owner && owner.containerId), directoryId: c.id });
      });
      row.append(view);
      g.append(row);
    }
    return g;
  };
  $("range-body").replaceChildren(
    group("默认目录", "包含写入层和日志目录。", candidates.filter((c) => c.default)),
    group("挂载目录", "按需勾选；相同目录只计算一次。", candidates.filter((c) => !c.default)),
  );
  countText();
  $("docker-range-dialog").showModal();
}

function applyRange() {
  const before = [...(D.selection.mountIds || [])].sort().join("\n");
  const after = [...draft].sort().join("\n");
  closeRange();
  if (before !== after) choose({ ...D.selection, mountIds: [...draft] });
}

// ---------- explorer ----------

function openExplorer() {
  const sel = D.selection;
  const n = (sel.mountIds || []).length;
  const snap = D.result && D.result.snapshot;
  const view = {
    title: (D.plan && D.plan.title) || "",
    scopeDescription: sel.directoryId ? "仅分析当前目录。"
      : n ? `分析默认目录和已选的 ${n} 个挂载目录，复用已有目录结果。` : "分析写入层和日志目录，挂载目录需在“设置分析范围”中选择。",
    overview: !sel.directoryId,
    overviewCaption: `面积按真实占用绘制；点击图例可查看较小的${sel.containerId ? "目录" : "容器"}。`,
    snapshot: snap || null,
    running: jobRunning(),
    canBuild: Boolean(D.plan && (D.plan.directories || []).length) && !jobRunning(),
    snapshotAPI(body, query) {
      if (body) return api("/api/docker-space/snapshot", { ...body, ...selectionBody(sel) });
      const q = selectionQuery(sel);
      q.set("name", query.name);
      return api(`/api/docker-space/snapshot?${q}`);
    },
    deleted() {
      choose(sel);
    },
    query(keys) {
      const q = selectionQuery(sel);
      for (const [k, v] of keys) if (!["name", "view", "depth", "budget"].includes(k)) q.append(k, v);
      q.set("snapshot", (snap && snap.id) || "");
      return api(`/api/docker-space/view?${q}`);
    },
    enter(node) {
      if (!node || !node.directory) return false;
      const plan = D.plan || {};
      if (!sel.containerId && !sel.directoryId && (plan.containers || []).some((c) => c.id === node.path)) {
        const mounts = (sel.mountIds || []).filter((m) => (plan.candidates || []).some((c) =>
          c.id === m && (c.owners || []).some((o) => o.containerId === node.path)));
        choose({ containerId: node.path, mountIds: mounts });
        return true;
      }
      if (!sel.directoryId) {
        const dir = (plan.directories || []).find((d) => d.path && d.path === node.displayPath);
        if (dir) {
          D.returnSelection = { ...sel };
          const owner = (dir.owners || [])[0];
          choose({ containerId: sel.containerId || (owner && owner.containerId), directoryId: dir.id });
          return true;
        }
      }
      return false;
    },
  };
  fire("space-open", view);
}

// ---------- jobs ----------

let pollTimer = null;

async function startAnalysis(detail) {
  if (D.mode !== "docker") return;
  const node = detail && detail.node;
  if (!detail.full && D.selection.directoryId && node && node.pathID) {
    const parts = [];
    if (D.selection.relativePathID) parts.push(base64urlDecode(D.selection.relativePathID));
    parts.push(base64urlDecode(node.pathID));
    const joined = [];
    parts.forEach((p, i) => {
      if (i) joined.push(0x2f);
      joined.push(...p);
    });
    await choose({ ...D.selection, relativePathID: base64urlEncode(Uint8Array.from(joined)) });
  }
  if (!D.plan || jobRunning()) return;
  const button = D.result ? $("refresh-full") : $("first-build");
  say("");
  await pending(button, async () => {
    try {
      const own = ownSnapshot() ? D.result.snapshot.generation : 0;
      const body = {
        ...selectionBody(D.selection),
        forceRefresh: Boolean(D.result),
        signature: D.plan.signature,
        expectedGeneration: Number(own || 0),
      };
      if (detail.finishAfterSeconds) body.finishAfterSeconds = detail.finishAfterSeconds;
      const ans = await api("/api/docker-space/jobs", body);
      D.job = { id: ans.jobID, title: D.plan.title, scopeId: D.plan.id, state: "running" };
      drawDetail();
      $("first-use").classList.add("hidden");
      fire("space-job", D.job);
      pollJob();
    } catch (err) {
      say(err.message, true);
    }
  }, "正在提交…");
  drawDetail();
}

async function pollJob() {
  clearTimeout(pollTimer);
  const followed = D.job;
  if (!followed) return;
  let jobs;
  try {
    jobs = await api("/api/docker-space/jobs");
  } catch (err) {
    say(err.message, true);
    pollTimer = setTimeout(pollJob, 1500);
    return;
  }
  if (D.job !== followed) return;
  const job = (jobs || []).find((j) => j.id === followed.id);
  if (!job) {
    D.job = null;
    fire("space-job", null);
    drawDetail();
    return;
  }
  D.job = { ...followed, ...job };
  if (D.mode === "docker") fire("space-job", D.job);
  if (job.state === "running") {
    pollTimer = setTimeout(pollJob, 350);
    return;
  }
  if (D.mode !== "docker") return;
  const ended = D.job;
  D.job = null;
  fire("space-job", null);
  if (job.state === "succeeded") {
    await choose(D.selection);
    const reason = ended.finishReason || (ended.progress && ended.progress.stopReason);
    say(reason === "user_finished" ? "已按你的要求立即完成并保存部分统计。" : reason === "time_limit" ? "已达到设定时长并保存部分统计。" : "分析完成。");
  } else {
    drawDetail();
    if (!D.result) openExplorer();
    if (job.state === "canceled") say("已取消，已有分析结果保持可用。");
    else say(job.error || "分析失败", true);
  }
}

async function finishJob(kind) {
  if (!jobRunning()) return;
  try {
    await api(`/api/docker-space/${kind}?${new URLSearchParams({ job: D.job.id })}`, {});
    say(kind === "finish" ? "已请求立即完成，正在整理已读取结果。" : "正在取消…");
  } catch (err) {
    say(err.message, true);
  }
}

// ---------- start-up ----------

async function loadContainers() {
  const st = await api("/api/docker-space/state");
  if (!st || st.available === false) throw new Error((st && st.reason) || "Docker 暂不可用");
  D.containers = st.containers || [];
  drawPicker();
}

async function start() {
  const c = await capabilities();
  if (!c || !c.space || c.space.available === false) return;
  if (document.documentElement.dataset.spacePage !== "docker") return;
  wirePicker();
  $("range-close").addEventListener("click", closeRange);
  $("range-cancel").addEventListener("click", closeRange);
  $("range-apply").addEventListener("click", applyRange);
  $("docker-reload").addEventListener("click", (e) => pending(e.currentTarget, async () => {
    try {
      await loadContainers();
      await choose(D.selection);
    } catch (err) {
      say(err.message, true);
    }
  }, "正在检查…"));
  window.addEventListener("space-refresh", (e) => startAnalysis(e.detail || {}));
  window.addEventListener("space-finish", () => finishJob("finish"));
  window.addEventListener("space-cancel", () => finishJob("cancel"));

  D.mode = "docker";
  closeRange();
  main.classList.add("is-docker");
  $("docker-space").classList.remove("hidden");
  fire("space-mode", "docker");
  try {
    await loadContainers();
    const wanted = fragment.get("docker") || "all";
    const daemon = fragment.get("daemon");
    const container = D.containers.find((x) => x.id === wanted);
    if (wanted === "all" || (container && (!daemon || daemon === container.daemonId))) {
      const sel = {
        containerId: wanted === "all" ? "" : wanted,
        directoryId: fragment.get("directory") || "",
        relativePathID: fragment.get("relative") || "",
        mountIds: fragment.getAll("mount"),
      };
      choose(sel);
    } else {
      say("找不到指定容器，请重新选择。", true);
    }
  } catch (err) {
    say(err.message, true);
  }
  let jobs = [];
  try {
    jobs = await api("/api/docker-space/jobs");
  } catch {
    jobs = [];
  }
  const running = (jobs || []).find((j) => j.state === "running");
  if (running) {
    D.job = { ...running, title: running.title || "", state: "running" };
    fire("space-job", D.job);
    pollJob();
  }
}

start();
