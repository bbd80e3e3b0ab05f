// The design system's pictures: app tiles, file icons and the wallpaper.
const here = (name) => new URL(`./assets/${name}`, import.meta.url).href;

const APP = ["folder", "image", "download", "history", "cloud", "grid", "terminal", "settings", "store",
  "document", "archive", "media", "pdf", "word", "excel", "ppt", "markdown", "kanban", "mind",
  "whiteboard", "gantt"];
const FILE = ["folder", "pdf", "docx", "zip", "jpg", "text", "code", "audio", "video", "xlsx", "pptx",
  "markdown", "other"];

export const designAppIcons = Object.freeze(Object.fromEntries(APP.map((n) => [n, here(`app-${n}.svg`)])));
export const designFileIcons = Object.freeze(Object.fromEntries(FILE.map((n) => [n, here(`file-${n}.svg`)])));
export const silvaneWallpaper = here("breeze.svg");

const BY_EXTENSION = {
  pdf: "pdf", doc: "docx", docx: "docx", odt: "docx", xls: "xlsx", xlsx: "xlsx", csv: "xlsx", ods: "xlsx",
  ppt: "pptx", pptx: "pptx", odp: "pptx", md: "markdown", markdown: "markdown", mmd: "markdown",
};
const BY_CATEGORY = {
  image: "jpg", document: "docx", archive: "zip", text: "text", code: "code", audio: "audio",
  video: "video", markdown: "markdown",
};

export function getDesignFileIconPath(filename, category) {
  if (category === "folder") return designFileIcons.folder;
  const name = String(filename || "");
  const dot = name.lastIndexOf(".");
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
  const key = BY_EXTENSION[ext] || BY_CATEGORY[category] || "other";
  return designFileIcons[key];
}
