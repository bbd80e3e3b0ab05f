// The snapshot storage panel of the space pages.
import { ready, caps, api, spacePage } from "./session.js";
import { formatBytes, bytes } from "./layout.js";
import { formatDate } from "./ui.js";

const SOURCES = { auto: "自动选择", default: "默认位置", flag: "命令行指定", env: "环境变量", config: "配置文件" };
let current = null;

const $ = (id) => document.getElementById(id);

export function storageWritable() {
  return !(current && current.ready === false);
}

export function renderStoragePlan(plan) {
  const panel = $("capacity-storage");
  if (!panel || !plan) return;
  current = plan;
  panel.classList.remove("hidden");
  panel.dataset.ready = plan.ready ? "true" : "false";
  const temporary = plan.mode === "temporary";
  const limited = bytes(plan.maxStoreBytes) > 0n;
  const expiry = spacePage === "docker" ? plan.dockerExpiresAt : plan.expiresAt;
  let summary;
  if (!plan.ready) summary = "快照存储暂不可写 · 已有结果仍可浏览";
  else if (temporary) summary = "临时分析缓存 · 有效期 1 小时";
  else if (limited) summary = "快照存储 · 小盘保护已启用";
  else summary = "快照存储 · 已就绪";
  $("storage-summary").textContent = summary;
  const source = SOURCES[plan.source] ?? plan.source ?? "";
  $("storage-path").textContent = `${plan.path ?? ""}（${source}）`;
  let budget = `可用 ${formatBytes(plan.availableBytes)}；预留 ${formatBytes(plan.reserveBytes)}。`;
  if (limited) {
    budget += `快照、历史版本和暂存已用 ${formatBytes(plan.usedStoreBytes ?? 0)}，合计最多 ${formatBytes(plan.maxStoreBytes)}；单次写入最多 ${formatBytes(plan.maxWriteBytes)}。`;
  }
  $("storage-budget").textContent = budget;
  let lifetime;
  if (temporary) {
    lifetime = "临时缓存" +
      (expiry && !String(expiry).startsWith("0001-") ? `于 ${formatDate(expiry, "未知时间")} 到期` : "从首次分析起 1 小时有效") +
      "；到期后下次主动分析时回收，不保证重启后保留。";
  } else if (limited) {
    lifetime = "成功更新后尝试回收普通快照旧版本；读取器固定的版本及 Docker 引用仍计入预算。";
  } else {
    lifetime = "持久保存快照；扫描范围与快照存储位置独立。";
  }
  $("storage-lifetime").textContent = lifetime;
  $("storage-reason").textContent = plan.ready
    ? ""
    : `${plan.reason ?? ""}。请在启动命令中指定空间充足的 --snapshot-store，或挂回原数据盘后检查更新；系统不会自动降低预留或删除已有数据。`;
  if (!plan.ready || temporary) panel.open = true;
}

export async function refreshStoragePlan() {
  try {
    await ready;
    const c = await caps;
    if (!c || !c.space || c.space.available === false) return;
    renderStoragePlan(await api("/api/storage/plan"));
  } catch {
    // Sessions without a local planner answer an error: keep the panel.
  }
}

if ($("capacity-storage")) {
  const b = $("storage-check");
  if (b) b.addEventListener("click", () => refreshStoragePlan());
  refreshStoragePlan();
}
