#include "zodoriduvi/coldv2file/namematch.h"

#include <algorithm>

#include "base/strings.h"
#include "zodoriduvi/coldv2file/sname.h"

namespace zodoriduvi::coldv2file {

void NormalizeSNameQuery(SNameQuery* q) {
  // Scope and resume point are stored paths handed back (a listed item, a
  // cursor): exact, never trimmed, or "x " would resume after or scope to "x".
  if (!q->after_path.empty() && q->after_path.back() == '/') {
    q->after_directory = true;
  }
  q->prefix = base::ToLower(base::TrimSpace(q->prefix));
  q->contains = base::ToLower(base::TrimSpace(q->contains));
  q->regex = std::string(base::TrimSpace(q->regex));
  q->extension = NormalizeSNameExtension(q->extension);
  q->dir = pathorder::NormalizeWalkedPath(q->dir);
  q->after_path = pathorder::NormalizeWalkedPath(q->after_path);
}

namespace {

// Whether stem + extension contains `token` (not empty), given that the
// stem alone does not: the match lies in the extension or begins in the
// stem's last token.size() - 1 bytes and goes on into the extension. Tested
// in place, as a scan asks it of nearly every file it reads.
bool ContainsAcross(std::string_view stem, std::string_view extension,
                    std::string_view token) {
  if (extension.empty()) return false;
  if (extension.find(token) != std::string_view::npos) return true;
  const size_t keep = std::min(stem.size(), token.size() - 1);
  for (size_t i = stem.size() - keep; i < stem.size(); ++i) {
    const std::string_view head = stem.substr(i);
    if (!token.starts_with(head)) continue;
    if (extension.starts_with(token.substr(head.size()))) return true;
  }
  return false;
}

}  // namespace

base::Result<std::optional<base::Regexp>> CompileQueryRegex(
    const SNameQuery& q) {
  if (q.regex.empty()) return std::optional<base::Regexp>{};
  auto re = base::Regexp::Compile("(?i)" + q.regex);
  if (!re) return base::Fail(re.error());
  return std::optional<base::Regexp>{std::move(*re)};
}

bool MatchNameParts(const base::Regexp* re, std::string_view stem,
                    std::string_view extension, const SNameQuery& q,
                    std::string* scratch) {
  if (!q.extension.empty() && extension != q.extension) return false;
  if (!q.prefix.empty() && !stem.starts_with(q.prefix)) return false;
  if (!q.contains.empty() && stem.find(q.contains) == std::string_view::npos &&
      !ContainsAcross(stem, extension, q.contains)) {
    return false;
  }
  if (re != nullptr) {
    if (re->MatchString(stem)) return true;
    if (extension.empty()) return false;
    scratch->assign(stem);
    scratch->append(extension);
    return re->MatchString(*scratch);
  }
  return true;
}

bool NameMatcher::Matches(std::string_view path, pathorder::Kind kind) const {
  const SNameParts parts = SNamePartsForEntry(path, kind);
  std::string scratch;
  return MatchNameParts(re_ ? &*re_ : nullptr, parts.stem, parts.extension,
                        query_, &scratch);
}

base::Result<NameMatcher> CompileNameMatcher(SNameQuery query) {
  NormalizeSNameQuery(&query);
  auto re = CompileQueryRegex(query);
  if (!re) return base::Fail(re.error());
  NameMatcher m;
  m.query_ = std::move(query);
  m.re_ = std::move(*re);
  return m;
}

}  // namespace zodoriduvi::coldv2file
