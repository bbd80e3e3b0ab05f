/*
 * Answers page requests from a map of files held in memory. HandlerFor parses space.html into a
 * Template, turns the whole map into a Tree, and returns a closure that shares both read-only
 * between requests. A page path renders the template with one of two fixed PageData values; other
 * paths go to ServeFile, which looks up the cleaned path among the directories first and then
 * among the files. Handler builds that map from the embedded records and relies on HandlerFor for
 * the rest, so parsing is done before the first request arrives.
 */
#include "tessarine/web/web.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "base/http_content.h"
#include "base/mime.h"
#include "tessarine/web/embedded.h"

namespace tessarine::web {

namespace {

using internal::httpserve::Request;
using internal::httpserve::Response;

// Puts the template's name in front of the reason, giving for example "template: space: unclosed
// action".
base::Error ParseError(std::string_view name, std::string_view what) {
  return base::NewError(
      "template: " + std::string(name) + ": " + std::string(what),
      base::Category::kInvalidArgument);
}

// Go's path.Clean for an absolute slash path.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running up to and including p.size() lets the last segment end at the end of the string as if
  // a slash stood there; for an empty path the loop sees one empty segment.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the result cannot climb above
      // "/": "/a/../../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view s : parts) {
    out += '/';
    out += s;
  }
  // The result has no trailing slash except for "/" itself, which is why ServeFile looks at the
  // uncleaned url to tell whether the client sent one.
  return out.empty() ? "/" : out;
}

// Ignores trailing slashes, so "/a/b/" gives "b"; the root "/" gives an empty name.
std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void NotFound(Response& w) {
  base::PlainTextAnswer a = base::PlainTextError(404, "404 page not found");
  w.status = a.status;
  for (const auto& [k, v] : a.set_headers) w.header.Set(k, v);
  w.body = a.body;
}

// Sends the location as a relative reference, which the client resolves against the URL it asked
// for, and carries the query over so that it survives the redirect.
void LocalRedirect(Response& w, const Request& r, std::string location) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.header.Set("Location", location);
  w.status = 301;
}

// The tree as the file server sees it: files by cleaned path ("/app.js")
// and each directory's entry names (directories with a trailing "/").
struct Tree {
  std::map<std::string, std::string> files;
  std::map<std::string, std::set<std::string>> dirs;

  explicit Tree(std::map<std::string, std::string> in) {
    // Creates the root entry even when there are no files, so "/" is a directory in every tree.
    dirs["/"];
    for (auto& [rel, data] : in) {
      std::string path = "/" + rel;
      std::string child = path;
      bool is_file = true;
      // Walks from the file up to the root and enters each step in its parent. For "a/b.js" the
      // first round puts "b.js" in "/a" and the second puts "a/" in "/". Files that share a
      // directory enter it repeatedly, and the set keeps one copy in sorted order.
      while (child != "/") {
        size_t slash = child.rfind('/');
        std::string parent = slash == 0 ? "/" : child.substr(0, slash);
        std::string name = child.substr(slash + 1);
        dirs[parent].insert(is_file ? name : name + "/");
        is_file = false;
        child = parent;
      }
      // The bytes are moved out of the input map, so the tree holds the only copy.
      files[path] = std::move(data);
    }
  }
};

void ServeFile(const Tree& tree, Response& w, const Request& r) {
  std::string url = r.path.empty() || r.path[0] != '/' ? "/" + r.path : r.path;
  std::string path = CleanPath(url);
  auto dir = tree.dirs.find(path);
  if (dir != tree.dirs.end()) {
    // The listing's links are relative, so the client must be on the slash form of the URL;
    // without it "x.js" would resolve against the parent directory.
    if (url.back() != '/') {
      return LocalRedirect(w, r, std::string(BaseName(url)) + "/");
    }
    w.header.Set("Content-Type", "text/html; charset=utf-8");
    std::string list =
        "<!doctype html>\n<meta name=\"viewport\" "
        "content=\"width=device-width\">\n<pre>\n";
    for (const std::string& name : dir->second) {
      std::string esc = base::HTMLEscape(name);
      list += "<a href=\"" + esc + "\">" + esc + "</a>\n";
    }
    list += "</pre>\n";
    w.body = std::move(list);
    return;
  }
  auto file = tree.files.find(path);
  if (file == tree.files.end()) return NotFound(w);
  // A file asked for with a trailing slash is sent to its plain name. From "/app.js/" the
  // reference "../app.js" leads back to "/app.js".
  if (url.back() == '/') {
    return LocalRedirect(w, r, "../" + std::string(BaseName(path)));
  }
  const std::string& data = file->second;
  std::string type = ContentTypeFor(path);
  w.header.Set("Content-Type", type);
  // HEAD is planned as GET: the serving loop drops the body of a HEAD
  // answer but keeps the length it announces.
  base::ContentPlan plan = base::PlanContent(
      r.method == "HEAD" ? std::string_view("GET") : std::string_view(r.method),
      [&](std::string_view name) { return r.header.Get(name); }, type,
      static_cast<int64_t>(data.size()), base::RandomMultipartBoundary());
  // Deletions run before settings, so a header named in both ends up set. Both come after the
  // Content-Type above, which lets the plan remove or replace it.
  for (const auto& name : plan.delete_headers) w.header.Del(name);
  for (const auto& [k, v] : plan.set_headers) w.header.Set(k, v);
  w.status = plan.status;
  // A plan that brings its own text is answered with that text and none of the file's bytes.
  if (!plan.text_body.empty()) {
    w.body = plan.text_body;
    return;
  }
  if (!plan.send_content) return;
  // Each part is its prefix followed by its slice of the file, with the suffix closing the body. A
  // single range of bytes 2 to 4 has start 2 and length 3.
  for (const auto& part : plan.parts) {
    w.body += part.prefix;
    w.body.append(data, static_cast<size_t>(part.range.start),
                  static_cast<size_t>(part.range.length));
  }
  w.body += plan.suffix;
}

}  // namespace

// Scans from one "{{" to the next, storing the text between as nodes and nesting the nodes of an
// if block inside its own node. A "}}" outside an action is ordinary text.
base::Result<Template> Template::Parse(std::string_view name,
                                       std::string_view text) {
  Template t;
  // Open {{if}} blocks: the list being filled and whether it is the else
  // branch.
  std::vector<Node*> open;
  std::vector<bool> in_else;
  // Picks the list that receives the next node: the top level when no block is open, otherwise the
  // active branch of the innermost one.
  auto current = [&]() -> std::vector<Node>& {
    if (open.empty()) return t.nodes_;
    return in_else.back() ? open.back()->otherwise : open.back()->then;
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find("{{", i);
    if (start == std::string_view::npos) start = text.size();
    if (start > i) {
      Node n;
      n.text = std::string(text.substr(i, start - i));
      current().push_back(std::move(n));
    }
    if (start == text.size()) break;
    size_t end = text.find("}}", start + 2);
    if (end == std::string_view::npos) {
      return base::Fail(ParseError(name, "unclosed action"));
    }
    // Only spaces are trimmed, so "{{ .Title }}" is accepted while a tab inside the braces makes
    // the action unknown.
    std::string_view action = text.substr(start + 2, end - start - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    i = end + 2;
    if (action == ".Page" || action == ".Title") {
      Node n;
      n.kind = action == ".Page" ? Node::kPage : Node::kTitle;
      current().push_back(std::move(n));
    } else if (action == "if .Docker") {
      Node n;
      n.kind = Node::kIf;
      current().push_back(std::move(n));
      // The pointer goes into a vector that could move its elements when it grows. It stays valid
      // because, while this block is open, new nodes go into its own branches and not into the
      // list that holds it.
      open.push_back(&current().back());
      in_else.push_back(false);
    } else if (action == "else") {
      // The second test refuses another else in the same block.
      if (open.empty() || in_else.back()) {
        return base::Fail(ParseError(name, "unexpected {{else}}"));
      }
      in_else.back() = true;
    } else if (action == "end") {
      if (open.empty())
        return base::Fail(ParseError(name, "unexpected {{end}}"));
      open.pop_back();
      in_else.pop_back();
    } else {
      return base::Fail(ParseError(
          name, "function or field not defined: " + std::string(action)));
    }
  }
  if (!open.empty()) return base::Fail(ParseError(name, "unexpected EOF"));
  return t;
}

void Template::Run(const std::vector<Node>& nodes, const PageData& data,
                   std::string& out) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::kText:
        out += n.text;
        break;
      case Node::kPage:
        out += base::HTMLEscape(data.page);
        break;
      case Node::kTitle:
        out += base::HTMLEscape(data.title);
        break;
      case Node::kIf:
        // Recurses into the chosen branch only; an if without an else has an empty otherwise list
        // and adds nothing.
        Run(data.docker ? n.then : n.otherwise, data, out);
        break;
    }
  }
}

std::string Template::Execute(const PageData& data) const {
  std::string out;
  Run(nodes_, data, out);
  return out;
}

// Matching is case-sensitive and starts at the last dot, so "x.JS", "a.txt" and a name without a
// dot all get the octet-stream default.
std::string ContentTypeFor(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

base::Result<internal::httpserve::Handler> HandlerFor(
    std::map<std::string, std::string> files) {
  auto found = files.find("space.html");
  if (found == files.end()) {
    return base::Fail(base::NewError("web assets: space.html missing",
                                     base::Category::kNotFound));
  }
  // Parse copies the text it keeps into nodes, so the files may be moved into the tree afterwards.
  // The template's source stays in that tree as a file too.
  base::Result<Template> parsed = Template::Parse("space", found->second);
  if (!parsed) return base::Fail(parsed.error());
  auto tmpl = std::make_shared<const Template>(std::move(*parsed));
  auto tree = std::make_shared<const Tree>(std::move(files));
  return internal::httpserve::Handler(
      [tmpl, tree](Response& w, const Request& r) {
        const PageData* page = nullptr;
        static const PageData kFile{"file", "文件空间", false};
        static const PageData kDocker{"docker", "Docker 空间", true};
        if (r.path == "/" || r.path == "/space.html") page = &kFile;
        if (r.path == "/docker-space.html") page = &kDocker;
        // This comes before the method check, so the 405 below applies to the page paths only.
        if (page == nullptr) return ServeFile(*tree, w, r);
        if (r.method != "GET" && r.method != "HEAD") {
          w.status = 405;
          w.header.Set("Allow", "GET, HEAD");
          return;
        }
        w.header.Set("Content-Type", "text/html; charset=utf-8");
        if (r.method == "GET") w.body = tmpl->Execute(*page);
      });
}

internal::httpserve::Handler Handler() {
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < kEmbeddedFileCount; i++) {
    const EmbeddedFile& f = kEmbeddedFiles[i];
    // The explicit size keeps zero bytes in binary files such as images. If a path occurred twice,
    // emplace would keep the first record.
    files.emplace(f.path,
                  std::string(reinterpret_cast<const char*>(f.data), f.size));
  }
  base::Result<internal::httpserve::Handler> h = HandlerFor(std::move(files));
  if (!h) {
    std::fprintf(stderr, "tessarine: embedded web pages: %s\n",
                 h.error().Message().c_str());
    std::abort();
  }
  return *std::move(h);
}

}  // namespace tessarine::web
