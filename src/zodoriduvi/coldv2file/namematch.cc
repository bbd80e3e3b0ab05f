#include "zodoriduvi/coldv2file/namematch.h"

#include "base/strings.h"
#include "zodoriduvi/coldv2file/sname.h"

namespace zodoriduvi::coldv2file {

void NormalizeSNameQuery(SNameQuery* q) {
  const std::string_view after = base::TrimSpace(q->after_path);
  if (!after.empty() && after.back() == '/') q->after_directory = true;
  q->prefix = base::ToLower(base::TrimSpace(q->prefix));
  q->contains = base::ToLower(base::TrimSpace(q->contains));
  q->regex = std::string(base::TrimSpace(q->regex));
  q->extension = NormalizeSNameExtension(q->extension);
  q->dir = pathorder::NormalizeWalkedPath(base::TrimSpace(q->dir));
  q->after_path = pathorder::NormalizeWalkedPath(after);
}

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
  const bool need_whole = !q.contains.empty() || re != nullptr;
  std::string_view whole = stem;
  if (need_whole && !extension.empty()) {
    scratch->assign(stem);
    scratch->append(extension);
    whole = *scratch;
  }
  if (!q.contains.empty() && whole.find(q.contains) == std::string_view::npos)
    return false;
  if (re != nullptr) {
    if (re->MatchString(stem)) return true;
    return !extension.empty() && re->MatchString(whole);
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
