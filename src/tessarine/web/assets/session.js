// The page's link to the server: turns the entry token into the session
// cookie and takes it out of the address bar, puts a login prompt on the
// page when the session is missing or expired, wraps every API call, reads
// the capabilities once and remembers each space page's position per tab.
// The token itself is never written to storage.

const SPACE_KEY = "tessarine-space-location-v1:";
const path = location.pathname;
const query = new URLSearchParams(location.search);

export const fragment = new URLSearchParams(location.hash.replace(/^#/, ""));
const token = query.get("token") || fragment.get("token") || "";
fragment.delete("token");

export const spacePage =
  path === "/docker-space.html" ? "docker" : path === "/" || path === "/space.html" ? "file" : null;
const legacyDocker = (path === "/" || path === "/space.html") && fragment.has("docker");

const main = () => document.querySelector("main");

function currentAddress(pairs) {
  const q = query.toString();
  const f = pairs.toString();
  return path + (q ? `?${q}` : "") + (f ? `#${f}` : "");
}

if (spacePage && !legacyDocker && [...fragment.keys()].length === 0) {
  try {
    const saved = new URLSearchParams(sessionStorage.getItem(SPACE_KEY + spacePage) || "");
    saved.delete("token");
    for (const [k, v] of saved) fragment.append(k, v);
  } catch {
    // Storage refused: start without a remembered position.
  }
  if ([...fragment.keys()].length) history.replaceState(history.state, "", currentAddress(fragment));
}

function dropToken() {
  query.delete("token");
  history.replaceState(history.state, "", currentAddress(fragment));
}

async function exchange(value) {
  return fetch("/api/session", {
    method: "POST",
    credentials: "same-origin",
    headers: { Authorization: `Bearer ${value}` },
  });
}

let loginPromise = null;

function login(message) {
  if (loginPromise) return loginPromise;
  loginPromise = new Promise((resolve) => {
    const box = document.createElement("section");
    box.className = "notice login-prompt";
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-labelledby", "tessarine-login-title");
    const h = document.createElement("h2");
    h.id = "tessarine-login-title";
    h.textContent = "登录 Tessarine";
    const help = document.createElement("p");
    help.textContent = "请输入服务当前显示的访问 Token，或者重新打开带有 ?token= 的完整地址。";
    const form = document.createElement("form");
    const field = document.createElement("input");
    field.type = "password";
    field.name = "token";
    field.required = true;
    field.autocomplete = "current-password";
    field.placeholder = "访问 Token";
    field.setAttribute("aria-label", "访问 Token");
    const submit = document.createElement("button");
    submit.type = "submit";
    submit.className = "primary";
    submit.textContent = "登录";
    const status = document.createElement("p");
    status.className = "login-status";
    status.setAttribute("role", "alert");
    const say = (text, error) => {
      status.textContent = text;
      status.classList.toggle("error", Boolean(error));
    };
    if (message) say(message, true);
    form.append(field, submit);
    box.append(h, help, form, status);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      submit.disabled = true;
      say("正在登录…", false);
      try {
        const res = await exchange(field.value.trim());
        if (res.ok) {
          dropToken();
          box.remove();
          loginPromise = null;
          resolve();
        } else {
          say("Token 无效或已过期", true);
        }
      } catch {
        say("无法连接 Tessarine，请稍后重试。", true);
      } finally {
        submit.disabled = false;
      }
    });
    const m = main() || document.body;
    m.prepend(box);
    field.focus();
  });
  return loginPromise;
}

function notice(text, withReload) {
  const box = document.createElement("div");
  box.className = "notice error";
  box.setAttribute("role", "alert");
  const p = document.createElement("span");
  p.textContent = text;
  box.append(p);
  if (withReload) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "quiet";
    b.textContent = "重新连接";
    b.addEventListener("click", () => location.reload());
    box.append(" ", b);
  }
  (main() || document.body).prepend(box);
}

export const ready = new Promise((resolve, reject) => {
  if (legacyDocker) {
    location.replace(`/docker-space.html${location.search}${location.hash}`);
    return;
  }
  if (!token) {
    resolve();
    return;
  }
  exchange(token).then(
    (res) => {
      if (res.ok) {
        dropToken();
        resolve();
      } else {
        login("Token 无效或已过期").then(resolve);
      }
    },
    reject,
  );
});
let readyResolved = false;
ready.then(
  () => {
    readyResolved = true;
  },
  (err) => notice(String((err && err.message) || err), false),
);

export async function apiFetch(pathname, options = {}) {
  await ready;
  const send = () => {
    const headers = new Headers(options.headers || {});
    headers.delete("Authorization");
    return fetch(pathname, { ...options, headers, credentials: "same-origin" });
  };
  const res = await send();
  if (res.status !== 401) return res;
  try {
    await res.body?.cancel();
  } catch {
    // The body is discarded either way.
  }
  await login("网页会话已过期，请重新登录。");
  return send();
}

// One JSON call: GET without a body, POST of `body` as JSON otherwise. A
// failed answer throws its error's message (or `fallback`, a text or a
// function of the status) with its code and status. `signal` aborts it.
export async function api(pathname, body, { signal, fallback = "请求失败" } = {}) {
  const options = body === undefined
    ? { method: "GET", signal }
    : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body), signal };
  const res = await apiFetch(pathname, options);
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) {
    const e = data && data.error;
    const otherwise = typeof fallback === "function" ? fallback(res.status) : fallback;
    const message = typeof e === "string" ? e : (e && e.message) || otherwise;
    const err = new Error(message);
    err.code = e && typeof e === "object" ? e.code : undefined;
    err.status = res.status;
    throw err;
  }
  return data;
}

export const caps = ready.then(() => api("/api/capabilities"));

// The capabilities once the session is ready; null when the session or the
// capabilities failed (the page has said why already).
export async function capabilities() {
  try {
    await ready;
    return await caps;
  } catch {
    return null;
  }
}

export function rememberSpace(params) {
  if (!spacePage || legacyDocker) return;
  const pairs = new URLSearchParams(params);
  pairs.delete("token");
  try {
    sessionStorage.setItem(SPACE_KEY + spacePage, pairs.toString());
  } catch {
    // Storage refused: the address still carries the position.
  }
  const next = currentAddress(pairs);
  if (next !== location.pathname + location.search + location.hash) {
    history.replaceState(history.state, "", next);
  }
}

const TABS = [
  ["backup", "backup"],
  ["search", "search"],
  ["space", "space"],
  ["docker-space", "space"],
];

caps.then(
  (c) => {
    for (const [tab, key] of TABS) {
      const link = document.getElementById(`nav-${tab}`);
      const cap = c && c[key];
      if (!link || !cap || cap.available !== false) continue;
      link.title = cap.message || (key === "space" ? "容量分析需要本机目标" : "当前会话不支持此功能");
    }
    if (spacePage && c && c.space && c.space.available === false) {
      const m = main();
      if (m) {
        const p = document.createElement("p");
        p.className = "notice";
        p.textContent = "当前是 owner 只读搜索会话，空间快照需要本机目标。";
        const a = document.createElement("a");
        a.href = "/search.html";
        a.textContent = "返回文件搜索";
        m.replaceChildren(p, a);
      }
    }
  },
  () => {
    if (readyResolved) notice("无法读取当前服务能力。请重新连接；尚未启动扫描或备份。", true);
  },
);
