// The embedded web pages: the page handler that `serve` mounts at "/"
// behind its guard. Three exact paths are the space template ("/",
// "/space.html" and "/docker-space.html", GET and HEAD only); every other
// path is served from the embedded asset tree as a static file server:
// types by extension, byte ranges, 404, directory redirects and listings.
#ifndef TESSARINE_TESSARINE_WEB_WEB_H_
#define TESSARINE_TESSARINE_WEB_WEB_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/httpserve/httpserve.h"

namespace tessarine::web {

// The fields the space template is executed with.
struct PageData {
  std::string page;   // "file" or "docker"
  std::string title;  // "文件空间" or "Docker 空间"
  bool docker = false;
};

// A parsed page template: text with the actions {{.Page}}, {{.Title}},
// {{if .Docker}}, {{else}} and {{end}}. Values are HTML-escaped, which is
// the right escaping for every place the template uses them (element text
// and quoted attribute values).
class Template {
 public:
  static base::Result<Template> Parse(std::string_view name,
                                      std::string_view text);
  std::string Execute(const PageData& data) const;

 private:
  struct Node {
    enum Kind { kText, kPage, kTitle, kIf } kind = kText;
    std::string text;
    std::vector<Node> then, otherwise;
  };
  static void Run(const std::vector<Node>& nodes, const PageData& data,
                  std::string& out);
  std::vector<Node> nodes_;
};

// The content type the file server sends for a file name.
std::string ContentTypeFor(std::string_view name);

// The page handler over the embedded tree. Builds the template once; a tree
// whose template does not parse stops the program here, at start-up.
internal::httpserve::Handler Handler();

// The same handler over another tree (relative path -> bytes); tests use it.
base::Result<internal::httpserve::Handler> HandlerFor(
    std::map<std::string, std::string> files);

}  // namespace tessarine::web

#endif  // TESSARINE_TESSARINE_WEB_WEB_H_
