// MIME media types and HTML text, as Go's mime and html packages write
// them: FormatMediaType (Content-Disposition with RFC 2231 extended values)
// and EscapeString.
#ifndef TESSARINE_BASE_MIME_H_
#define TESSARINE_BASE_MIME_H_

#include <map>
#include <string>
#include <string_view>

namespace base {

// mime.FormatMediaType: type and parameter names lower-cased, parameters
// sorted; a token value stands bare, other printable ASCII (TAB allowed) is
// quoted with `\` before `"` and `\`, anything else uses the extended form
// `name*=utf-8''%XX...`. An invalid type or parameter name gives "".
std::string FormatMediaType(std::string_view type,
                            const std::map<std::string, std::string>& params);

// "attachment; filename=..." for a download of `name`.
std::string AttachmentDisposition(std::string_view name);

// html.EscapeString: & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string HTMLEscape(std::string_view s);

}  // namespace base

#endif  // TESSARINE_BASE_MIME_H_
