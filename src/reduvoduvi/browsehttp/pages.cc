/*
 * Builds the HTML pages for browsing sources, revisions and the folders of one revision. ServePage
 * picks the view from the query and the handler's options, asks the Browser for the data and fills
 * a PageData record with raw text; RenderPage then turns that record into one string and does all
 * the escaping. Links made by PageURL lead back into ServePage, while file rows point to /file.
 * Every lookup is done before the first header is sent, so a failed one can still become a proper
 * error answer.
 */
#include "reduvoduvi/browsehttp/pages.h"

#include <fmt/format.h>

#include "base/gotime.h"
#include "base/mime.h"
#include "reduvoduvi/application/browser.h"
#include "reduvoduvi/browsehttp/handler.h"
#include "reduvoduvi/browsehttp/query.h"

namespace reduvoduvi::browsehttp {

// Goes inline into each page. The answers carry a Content-Security-Policy of default-src 'none'
// with inline styles allowed, so a linked stylesheet, web font or image would be blocked by the
// browser; fonts are therefore system ones and icons are inline SVG.
const std::string_view kStyleSheet = R"CSS(
:root{--bg:#f6f7f9;--card:#fff;--ink:#1d2330;--muted:#5f6b7a;--line:#e3e7ed;--accent:#2456c7;--accent-soft:#e8effc;--warn:#9a5b00;--warn-soft:#fff3df;--radius:12px;font-family:system-ui,-apple-system,"Segoe UI","PingFang SC","Hiragino Sans GB","Microsoft YaHei","Noto Sans CJK SC",sans-serif}
*{box-sizing:border-box}
html,body{margin:0;padding:0;background:var(--bg);color:var(--ink);font-size:15px;line-height:1.5}
a{color:var(--accent);text-decoration:none}
a:hover{text-decoration:underline}
a:focus-visible{outline:2px solid var(--accent);outline-offset:2px;border-radius:4px}
svg{width:20px;height:20px;flex:none;vertical-align:middle}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:13px;word-break:break-all}
.skip{position:absolute;left:-9999px;top:0;background:var(--card);padding:8px 12px;border-radius:8px}
.skip:focus{left:12px;top:12px;z-index:10}
.topbar{background:var(--card);border-bottom:1px solid var(--line)}
.topbar-inner{max-width:1160px;margin:0 auto;padding:14px 24px;display:flex;align-items:center;justify-content:space-between;gap:16px}
.brand{display:flex;align-items:center;gap:10px;font-weight:600}
.brand small{display:block;font-weight:400;color:var(--muted);font-size:12px}
.brand-icon{display:inline-flex;width:36px;height:36px;border-radius:10px;background:var(--accent-soft);color:var(--accent);align-items:center;justify-content:center}
.readonly{display:inline-flex;align-items:center;gap:6px;color:var(--muted);font-size:13px;border:1px solid var(--line);border-radius:999px;padding:3px 10px}
.readonly span{width:8px;height:8px;border-radius:50%;background:#2e9d5b}
main{max-width:1160px;margin:0 auto;padding:20px 24px 40px}
.breadcrumbs{font-size:13px;color:var(--muted);margin-bottom:14px;word-break:break-all}
.breadcrumbs a{color:var(--muted)}
.breadcrumbs span{margin:0 4px;color:var(--line)}
.heading{display:flex;align-items:flex-end;justify-content:space-between;gap:16px;margin-bottom:16px}
.eyebrow{margin:0;font-size:11px;letter-spacing:.12em;color:var(--muted)}
h1{margin:2px 0 4px;font-size:26px;line-height:1.25}
.subtitle{margin:0;color:var(--muted)}
.summary{color:var(--muted);font-size:13px;white-space:nowrap}
.steps{list-style:none;display:flex;gap:8px;padding:0;margin:0 0 16px;flex-wrap:wrap}
.steps li{display:flex;align-items:center;gap:6px;padding:6px 12px;border-radius:999px;background:var(--card);border:1px solid var(--line);color:var(--muted);font-size:13px}
.steps li span{display:inline-flex;width:20px;height:20px;border-radius:50%;align-items:center;justify-content:center;background:var(--bg);font-size:12px}
.steps li[aria-current=step]{border-color:var(--accent);color:var(--accent);background:var(--accent-soft)}
.steps li[aria-current=step] span{background:var(--accent);color:#fff}
.repo-details{background:var(--card);border:1px solid var(--line);border-radius:var(--radius);padding:10px 14px;margin-bottom:16px}
.repo-details summary{cursor:pointer;color:var(--muted);font-size:13px}
.repo-details dl{display:grid;grid-template-columns:max-content 1fr;gap:6px 14px;margin:10px 0 2px}
.repo-details dt{color:var(--muted);font-size:13px}
.repo-details dd{margin:0}
.folder-bar{display:flex;align-items:center;gap:10px;background:var(--card);border:1px solid var(--line);border-radius:var(--radius);padding:10px 14px;margin-bottom:12px;word-break:break-all}
.folder-bar small{margin-left:auto;color:var(--muted);white-space:nowrap}
.empty{text-align:center;background:var(--card);border:1px dashed var(--line);border-radius:var(--radius);padding:36px 16px;margin-bottom:12px;color:var(--muted)}
.empty svg{width:40px;height:40px;color:var(--accent)}
.empty h2{margin:8px 0 4px;font-size:18px;color:var(--ink)}
.empty p{margin:0}
.items{list-style:none;padding:0;margin:0}
.items.sources{display:grid;grid-template-columns:repeat(2,minmax(0,1fr));gap:14px}
.items.sources .item{border:1px solid var(--line);border-radius:var(--radius)}
.items.revisions .item,.items.files .item{border:1px solid var(--line);border-top:none}
.items.revisions .item:first-child,.items.files .item:first-child{border-top:1px solid var(--line);border-radius:var(--radius) var(--radius) 0 0}
.items.revisions .item:last-child,.items.files .item:last-child{border-radius:0 0 var(--radius) var(--radius)}
.items.revisions .item:only-child,.items.files .item:only-child{border-radius:var(--radius)}
.item{display:flex;align-items:flex-start;gap:12px;background:var(--card);padding:14px 16px}
.item-icon{display:inline-flex;width:36px;height:36px;border-radius:10px;background:var(--bg);color:var(--accent);align-items:center;justify-content:center;flex:none}
.item-body{flex:1;min-width:0}
.item-title{display:flex;align-items:center;gap:8px;flex-wrap:wrap;font-weight:600;word-break:break-all}
.item-link{color:var(--ink)}
.item-meta{margin:2px 0 0;color:var(--muted);font-size:13px;word-break:break-all}
.item-details{margin-top:6px;font-size:12px;color:var(--muted)}
.item-details summary{cursor:pointer}
.item-actions{flex:none;display:flex;align-items:center}
.badge{display:inline-block;font-size:12px;font-weight:500;padding:1px 8px;border-radius:999px;background:var(--warn-soft);color:var(--warn)}
.button{display:inline-flex;align-items:center;gap:6px;padding:7px 14px;border-radius:8px;background:var(--accent);color:#fff;font-size:13px;font-weight:500}
.button:hover{text-decoration:none;filter:brightness(1.08)}
.button svg{width:16px;height:16px}
.row-action{display:inline-flex;align-items:center;gap:6px;padding:6px 10px;border-radius:8px;border:1px solid var(--line);color:var(--ink);font-size:13px}
.row-action:hover{text-decoration:none;border-color:var(--accent);color:var(--accent)}
.row-action svg{width:16px;height:16px}
.pagination{display:flex;align-items:center;justify-content:space-between;gap:12px;margin-top:16px;color:var(--muted);font-size:13px}
footer{max-width:1160px;margin:0 auto;padding:18px 24px 32px;color:var(--muted);font-size:12px;display:flex;gap:10px;flex-wrap:wrap;border-top:1px solid var(--line)}
@media (max-width:760px){.items.sources{grid-template-columns:1fr}.row-action span{display:none}.heading{flex-direction:column;align-items:flex-start}}
@media (max-width:480px){.folder-bar small{display:none}.topbar-inner,main{padding-left:14px;padding-right:14px}}
)CSS";

namespace {

// Strokes use currentColor, so an icon takes the text colour of whatever it sits in. It is hidden
// from screen readers, which means the text or aria-label beside it has to carry the meaning.
constexpr std::string_view kSvgOpen =
    "<svg viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
    "stroke-width=\"1.6\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
    "aria-hidden=\"true\" focusable=\"false\">";

// Wraps the values taken from PageData, both in text and inside double-quoted attributes.
std::string H(std::string_view s) { return base::HTMLEscape(s); }

// Compares with the visible label that ServePage gives to file rows, so the two strings must
// change together. Any other label yields "", which PageIcon draws as an arrow.
std::string ActionIcon(std::string_view action) {
  return action == "下载" ? "download" : "";
}

// Code points, counting each invalid byte as one.
std::vector<std::string_view> CodePoints(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The high bits of the first byte give the length: 110 (6) is two bytes, 1110 (14) three,
    // 11110 (30) four. "…" starts with 0xE2, and 0xE2 >> 4 is 14, so it takes three. A stray
    // continuation byte falls through to 1.
    size_t n = c < 0x80         ? 1
               : (c >> 5) == 6  ? 2
               : (c >> 4) == 14 ? 3
               : (c >> 3) == 30 ? 4
                                : 1;
    // A sequence cut off by the end of the string counts as a single byte, which also keeps the
    // check below within bounds.
    if (i + n > s.size()) n = 1;
    for (size_t k = 1; k < n; ++k) {
      // Following bytes must look like 10xxxxxx. If one does not, just the first byte is taken and
      // the rest are examined afresh: C3 41 becomes two pieces.
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        n = 1;
        break;
      }
    }
    // The pieces are views into s and are valid only as long as its storage. n is at least 1, so
    // the loop always advances, and the pieces joined together give s again.
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// An unknown or empty name gives the arrow, and callers pass "" to get it. The name itself never
// reaches the output, so it needs no escaping.
std::string PageIcon(std::string_view name) {
  std::string body;
  if (name == "file") {
    body =
        "<path d=\"M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 "
        "2-2V8z\"/>"
        "<path d=\"M14 3v5h5\"/><path d=\"M9 13h6\"/><path d=\"M9 17h6\"/>";
  } else if (name == "clock") {
    body = "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M12 7v5l3 2\"/>";
  } else if (name == "folder") {
    body =
        "<path d=\"M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 "
        "2H5a2 2 0 0 1-2-2z\"/>";
  } else if (name == "archive") {
    body =
        "<rect x=\"3\" y=\"4\" width=\"18\" height=\"4\" rx=\"1\"/>"
        "<path d=\"M5 8v10a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8\"/>"
        "<path d=\"M10 12h4\"/>";
  } else if (name == "download") {
    body =
        "<path d=\"M12 4v11\"/><path d=\"M8 11l4 4 4-4\"/>"
        "<path d=\"M4 17v2a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-2\"/>";
  } else {
    body = "<path d=\"M5 12h14\"/><path d=\"M13 6l6 6-6 6\"/>";
  }
  return std::string(kSvgOpen) + body + "</svg>";
}

// An empty revision, path or cursor is left out, but a source that is present and empty is still
// written: ServePage treats "source is empty" and "no source" as different views.
std::string PageURL(const std::optional<std::string>& source,
                    std::string_view revision, std::string_view path,
                    std::string_view cursor) {
  Query q;
  bool any = false;
  if (source) {
    q.Add("source", *source);
    any = true;
  }
  if (!revision.empty()) {
    q.Add("revision", std::string(revision));
    any = true;
  }
  if (!path.empty()) {
    q.Add("path", std::string(path));
    any = true;
  }
  if (!cursor.empty()) {
    q.Add("cursor", std::string(cursor));
    any = true;
  }
  // With nothing else to say the link carries the overview mark, giving "/?overview=1", the same
  // target as the first breadcrumb.
  if (!any) q.Add("overview", "1");
  return "/?" + q.Encode();
}

// Text that does not parse as RFC 3339 is shown unchanged, so an empty time stays empty. Other
// zones are converted and fractions of a second dropped: 10:00:00.5+02:00 shows as 08:00:00 UTC.
std::string DisplayTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::string(text);
  return t->UTC().Format("2006-01-02 15:04:05") + " UTC";
}

// Below 1024 the count is exact; above, it is rounded to one decimal in binary units.
std::string DisplaySize(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* const kUnits[] = {"KiB", "MiB", "GiB",
                                       "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes);
  size_t i = 0;
  for (;; ++i) {
    // Dividing before the test keeps i in step with the unit: 2500000 becomes 2441.4 at i = 0
    // (KiB), then 2.38 at i = 1, and prints as "2.4 MiB".
    v /= 1024;
    // i == 5 is the last unit and keeps the index inside kUnits. The largest uint64_t is about 16
    // EiB, so no larger unit is needed.
    if (v < 1024 || i == 5) break;
  }
  return fmt::format("{:.1f} {}", v, kUnits[i]);
}

// State 0 gives an empty string, and RenderPage draws no badge for that. A value without a case is
// shown with its number, so it stays visible to the reader.
std::string DisplayState(format::BackupState state) {
  switch (state) {
    case 0:
      return "";
    case 1:
      return "备份时有警告";
    case 2:
      return "备份时已删除";
    case 3:
      return "备份时无读取权限";
    case 4:
      return "备份时读取失败";
    default:
      return fmt::format("未知状态 {}", static_cast<int>(state));
  }
}

// Keeps the end of the id, cutting between code points so that a multi-byte character is not
// split. Twelve code points or fewer come back unchanged; thirteen become "…" and the last twelve.
std::string ShortID(std::string_view id) {
  auto cps = CodePoints(id);
  if (cps.size() <= 12) return std::string(id);
  std::string out = "…";
  for (size_t i = cps.size() - 12; i < cps.size(); ++i) out += cps[i];
  return out;
}

// Expects raw text in every field. Escaping happens here, so a value escaped by the caller would
// show its entities on the page. It does no I/O and cannot fail, which is why ServePage can call
// it after sending the status.
std::string RenderPage(const PageData& p) {
  std::string o;
  // Only saves reallocations; a long listing simply grows past it.
  o.reserve(16384);
  o += "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n";
  o += "<meta charset=\"utf-8\">\n";
  o += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
       "\n";
  o += "<meta name=\"color-scheme\" content=\"light\">\n";
  o += "<title>" + H(p.title) + " — Backup Repository</title>\n";
  o += "<style>";
  // Added unescaped, since escaping would damage the quotes in the CSS. The stylesheet must
  // therefore never contain a closing style tag.
  o += kStyleSheet;
  o += "</style>\n</head>\n<body>\n";
  o += "<a class=\"skip\" href=\"#content\">跳到内容</a>\n";
  o += "<header class=\"topbar\"><div class=\"topbar-inner\">"
       "<div class=\"brand\"><span class=\"brand-icon\">" +
       PageIcon("archive") +
       "</span><div>Backup Repository<small>备份仓库浏览器</small></div></div>"
       "<div class=\"readonly\"><span></span>只读浏览</div></div></header>\n";
  o += "<main id=\"content\">\n";
  o += "<nav class=\"breadcrumbs\" aria-label=\"浏览路径\">";
  for (size_t i = 0; i < p.crumbs.size(); ++i) {
    // The separator goes before each crumb but the first, so the trail neither starts nor ends
    // with one.
    if (i > 0) o += "<span aria-hidden=\"true\">/</span>";
    o += "<a href=\"" + H(p.crumbs[i].url) + "\">" + H(p.crumbs[i].label) +
         "</a> ";
  }
  o += "</nav>\n";
  o += "<div class=\"heading\"><div><p class=\"eyebrow\">YOUR BACKUPS, EVERY "
       "VERSION</p><h1>" +
       H(p.title) + "</h1><p class=\"subtitle\">" + H(p.subtitle) +
       "</p></div><span class=\"summary\">" + H(p.summary) + "</span></div>\n";
  o += "<ol class=\"steps\" aria-label=\"浏览层级\">";
  const char* const kViews[] = {"sources", "revisions", "files"};
  const char* const kLabels[] = {"备份来源", "历史版本", "版本文件"};
  for (int i = 0; i < 3; ++i) {
    // view must be exactly "sources", "revisions" or "files"; with any other word no step is
    // marked as current.
    o += p.view == kViews[i] ? "<li aria-current=\"step\">" : "<li>";
    o += fmt::format("<span>{}</span>{}</li>", i + 1, kLabels[i]);
  }
  o += "</ol>\n";
  o += "<details class=\"repo-details\"><summary>仓库与版本详情</summary><dl>";
  // Holds pointers to the strings of p, which outlives the loop, so nothing is copied. Empty
  // values are skipped: the sources page shows just the repository id, and the path appears only
  // below the revision root.
  const std::pair<const char*, const std::string*> details[] = {
      {"仓库 ID", &p.repo_id},
      {"来源 ID", &p.source_id},
      {"固定版本", &p.revision_id},
      {"路径", &p.path}};
  for (const auto& [label, value] : details) {
    if (value->empty()) continue;
    o += std::string("<dt>") + label + "</dt><dd><code>" + H(*value) +
         "</code></dd>";
  }
  o += "</dl></details>\n";
  if (p.view == "files") {
    // The root has an empty path and gets a fixed label instead, so the bar is never blank.
    o += "<div class=\"folder-bar\">" + PageIcon("folder") + "<span>" +
         (p.path.empty() ? std::string("版本根目录") : H(p.path)) +
         "</span><small>文件点击即可下载</small></div>\n";
  }
  // p.empty is the message to show, not a flag. The list below is still written in that case, with
  // no rows in it.
  if (!p.empty.empty()) {
    o += "<section class=\"empty\">" + PageIcon("archive") + "<h2>" +
         H(p.empty) +
         "</h2><p>这里仅展示已发布的备份数据，不会修改仓库中的文件。</p>"
         "</section>\n";
  }
  // The view name doubles as a CSS class: .items.sources lays rows out as a grid, while revisions
  // and files become joined rows.
  o += "<ul class=\"items " + H(p.view) + "\" aria-label=\"" + H(p.title) +
       "\">\n";
  for (const Link& it : p.items) {
    o += "<li class=\"item\"><span class=\"item-icon\">" + PageIcon(it.icon) +
         "</span><div class=\"item-body\"><div class=\"item-title\">"
         "<a class=\"item-link\" href=\"" +
         H(it.url) + "\">";
    // Set for revision rows only. The label is the shortened UTC time, and the exact original text
    // stays in datetime and in the tooltip.
    if (!it.time.empty()) {
      o += "<time datetime=\"" + H(it.time) + "\" title=\"" + H(it.time) +
           "\">" + H(it.label) + "</time>";
    } else {
      o += H(it.label);
    }
    o += "</a>";
    if (!it.badge.empty()) {
      o += "<span class=\"badge\">" + H(it.badge) + "</span>";
    }
    o += "</div><p class=\"item-meta\">" + H(it.detail) + "</p>";
    // The summary shows the shortened id, and opening it reveals the full one. File and folder
    // rows have no id and skip this block.
    if (!it.id.empty()) {
      o += "<details class=\"item-details\"><summary>查看 ID <code>" +
           H(ShortID(it.id)) + "</code></summary><code>" + H(it.id) +
           "</code></details>";
    }
    o += "</div><div class=\"item-actions\">";
    // Source rows alone have a latest_url. Their button jumps straight to the newest revision's
    // files, while the title link still leads to the list of revisions.
    if (!it.latest_url.empty()) {
      o += "<a class=\"button\" href=\"" + H(it.latest_url) + "\">最新版本" +
           PageIcon("") + "</a>";
    } else {
      // The aria-label joins action and name, as in "下载：a.txt", so the links of a long list can be
      // told apart. On narrow screens the stylesheet hides the text span, and the label is then
      // the link's only name.
      o += "<a class=\"row-action\" href=\"" + H(it.url) + "\" aria-label=\"" +
           H(it.action + "：" + it.label) + "\">" +
           PageIcon(ActionIcon(it.action)) + "<span>" + H(it.action) +
           "</span></a>";
    }
    o += "</div></li>\n";
  }
  o += "</ul>\n";
  // An empty next_url means the last page. Paging goes forward only, since a cursor leads to what
  // follows and none is kept for the page before.
  if (!p.next_url.empty()) {
    o += "<div class=\"pagination\"><span>仅显示当前页，继续查看更早的记录"
         "</span><a class=\"button\" rel=\"next\" href=\"" +
         H(p.next_url) + "\">下一页" + PageIcon("") + "</a></div>\n";
  }
  o += "</main>\n<footer>Reduvoduvi CLI<span>轻量浏览 · 无需后台服务 · "
       "时间以 UTC 显示</span></footer>\n</body>\n</html>\n";
  return o;
}

namespace {

// Answers 400 in plain text. It sends the status itself, so it may be used only while nothing has
// been sent; a failed write is ignored because the answer is already decided.
void PageError(ResponseWriter& w, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(400);
  base::IgnoreError(w.Write(std::string(text) + "\n"));
}

}  // namespace

// A revision selects the files view, otherwise a source selects its revisions, otherwise the
// sources are listed. The order matters, because a request for files normally names its source as
// well.
void Handler::ServePage(ResponseWriter& w, const Request& r, const Query& q) {
  const base::Context& ctx = r.ctx;
  std::optional<std::string> source = Source(q);
  std::string revision = Revision(q);
  std::string path = q.Get("path");
  std::string cursor = q.Get("cursor");
  // Checked before the view is chosen, so a bad path is refused even in the two views that do not
  // use it.
  if (!SafePath(path)) return PageError(w, "invalid path");
  PageData p;
  p.repo_id = options_.repo_id;
  p.crumbs.push_back({.url = "/?overview=1", .label = "仓库来源"});
  if (!revision.empty()) {
    auto view = browser_->OpenRevision(ctx, source, revision);
    // Lookup failures answer through WriteError, so the client gets a JSON error here rather than
    // an HTML page.
    if (!view) return WriteError(w, view.error());
    const auto& rec = (*view)->Record();
    // From here on links use the source id of the opened record, not the one in the query, so they
    // name the source even when the request gave only a revision.
    std::optional<std::string> src = rec.source_id;
    p.source_id = rec.source_id;
    p.revision_id = rec.revision_id;
    p.path = path;
    p.title = "版本文件";
    p.view = "files";
    p.subtitle =
        "备份于 " +
        DisplayTime(application::BrowserTimeText(rec.created_at_unix_nano)) +
        " · 当前浏览固定历史版本";
    // Under a fixed revision the crumbs to the sources and to the revision list are dropped, and
    // the trail begins at the revision's root.
    if (!options_.revision_id.empty()) {
      p.crumbs.clear();
    } else {
      p.crumbs.push_back({.url = PageURL(src), .label = "历史版本"});
    }
    p.crumbs.push_back(
        {.url = PageURL(src, rec.revision_id), .label = "版本根目录"});
    auto entries = (*view)->ListDir(ctx, path);
    if (!entries) return WriteError(w, entries.error());
    if (!path.empty()) {
      std::string joined;
      size_t start = 0;
      // Adds one crumb per segment, each linking to the path up to there: "docs/sub" gives "docs",
      // then "docs/sub". With <= the loop may also run once at start == size after a trailing
      // slash, where substr is still valid and returns an empty segment.
      while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string seg = path.substr(start, slash - start);
        joined = path.substr(0, slash);
        start = slash + 1;
        // Needed because SafePath lets empty segments pass: "a//b" shows the crumbs "a" and "b",
        // the second still linking to "a//b".
        if (seg.empty()) continue;
        p.crumbs.push_back(
            {.url = PageURL(src, rec.revision_id, joined), .label = seg});
      }
      size_t last = path.rfind('/');
      // Everything before the last slash: "docs/sub" goes up to "docs", and "docs" to the empty
      // path, which PageURL leaves out and so links to the root.
      std::string parent =
          last == std::string::npos ? std::string() : path.substr(0, last);
      p.crumbs.push_back(
          {.url = PageURL(src, rec.revision_id, parent), .label = "上一级"});
    }
    for (const auto& e : *entries) {
      Link l;
      // Folders link back into this view, and every other kind of entry gets a /file link. The
      // slash is added to the label alone; e.path goes into the URL unchanged.
      if (e.kind == format::kItemDir) {
        l.label = e.name + "/";
        l.url = PageURL(src, rec.revision_id, e.path);
        l.icon = "folder";
        l.action = "打开";
        l.detail = "文件夹";
      } else {
        Query fq;
        // All three values are written even if one is empty, so the download link names the
        // record's own source and revision.
        fq.Add("path", e.path);
        fq.Add("revision", rec.revision_id);
        fq.Add("source", rec.source_id);
        l.label = e.name;
        l.url = "/file?" + fq.Encode();
        l.icon = "file";
        l.action = "下载";
        l.detail = DisplaySize(e.size);
      }
      l.badge = DisplayState(e.backup_state);
      p.items.push_back(std::move(l));
    }
    // Directories are listed in one piece without a cursor, so this is the full count; the other
    // two views count the current page.
    p.summary = fmt::format("{} 个项目", entries->size());
    if (entries->empty()) p.empty = "此目录为空";
  } else if (source) {
    p.title = "历史版本";
    p.view = "revisions";
    p.subtitle = "每一次备份都保留在这里。选择一个时间点，查看当时的文件。";
    p.source_id = *source;
    auto page = browser_->Revisions(ctx, source, cursor);
    if (!page) return WriteError(w, page.error());
    for (size_t i = 0; i < page->items.size(); ++i) {
      const auto& rv = page->items[i];
      Link l;
      l.url = PageURL(source, rv.revision_id);
      l.label = DisplayTime(rv.created_at);
      l.time = rv.created_at;
      l.detail = "写入端：" + rv.writer_client_id;
      l.id = rv.revision_id;
      l.icon = "clock";
      l.action = "浏览文件";
      // The first row is the latest only on the first page. With a cursor, row 0 is merely where
      // that page begins, so it gets no badge.
      if (i == 0 && cursor.empty()) l.badge = "最新";
      p.items.push_back(std::move(l));
    }
    p.summary = fmt::format("本页 {} 个版本", page->items.size());
    if (!page->next_cursor.empty()) {
      // The source stays in the link, so the cursor is used again on the same source's list.
      p.next_url = PageURL(source, "", "", page->next_cursor);
    }
    if (page->items.empty()) p.empty = "暂无可浏览的历史版本";
  } else {
    p.title = "备份来源";
    p.view = "sources";
    p.subtitle = "找到你的备份位置，沿着时间回到任意一个历史版本。";
    auto page = browser_->Sources(ctx, cursor);
    if (!page) return WriteError(w, page.error());
    for (const auto& s : page->items) {
      Link l;
      // Wrapped in an optional that is always set, so a source with an empty id still links to its
      // own revisions and not to the overview.
      std::optional<std::string> sid = s.source_id;
      l.url = PageURL(sid);
      l.label = s.display_name;
      l.detail = "最近备份 " + DisplayTime(s.latest_created_at);
      if (s.unidentified) l.detail += " · 未识别集合，不代表同一历史线";
      l.latest_url = PageURL(sid, s.latest_revision_id);
      l.id = s.source_id;
      l.icon = "folder";
      // In this view the badge is a count of revisions, not a backup state.
      l.badge = fmt::format("{} 个版本", s.revision_count);
      p.items.push_back(std::move(l));
    }
    p.summary = fmt::format("本页 {} 个来源", page->items.size());
    if (!page->next_cursor.empty()) {
      // The overview mark keeps the next page on the sources view also in
      // a handler whose session fixed a source.
      Query nq;
      // PageURL adds the overview mark only when there is no other parameter, so a cursor together
      // with the mark has to be put together by hand.
      nq.Add("cursor", page->next_cursor);
      nq.Add("overview", "1");
      p.next_url = "/?" + nq.Encode();
    }
    if (page->items.empty()) p.empty = "暂无备份来源；仓库有效，尚未发布备份";
  }
  // The point of no return: once the status is out, no error answer can follow, so nothing below
  // may fail in a way the client needs to know.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  // HEAD has gone through the same lookups and so reports the same status as GET, but the page is
  // not rendered for it.
  if (r.method == "GET") base::IgnoreError(w.Write(RenderPage(p)));
}

}  // namespace reduvoduvi::browsehttp
