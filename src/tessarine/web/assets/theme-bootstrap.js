// Sets the appearance before the style sheets load, so the first paint
// already has the chosen theme. A classic script: it runs in the head.
(function () {
  var theme = "light";
  try {
    var stored = JSON.parse(localStorage.getItem("tessarine-appearance-v1") || "{}");
    if (stored && (stored.theme === "light" || stored.theme === "dark" || stored.theme === "system")) {
      theme = stored.theme;
    }
  } catch (e) {
    theme = "light";
  }
  if (theme === "system") {
    theme = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }
  var root = document.documentElement;
  root.classList.add("qo-scope");
  root.setAttribute("data-density", "standard");
  root.setAttribute("data-appearance", theme);
  root.setAttribute("data-quillora-design", "silvane");
})();
