/*
 * Turns the text a user types into a search box into a query mode, a text and an extension. Input
 * that starts with a dot or "*." asks for an extension alone; otherwise a trailing extension is
 * split off and the "*" wildcards in the remaining stem choose between contains, prefix and regex.
 * The functions share no state.
 */
#include "zodoriduvi/queryinput/queryinput.h"

#include <array>
#include <vector>

#include "base/strings.h"

namespace zodoriduvi::queryinput {

namespace {

constexpr std::array<std::string_view, 4> kCompoundExtensions = {
    ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst"};

std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// Folds only s, so suffix must already be lower case.
bool EndsWithFoldASCII(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  std::string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    char a = tail[i], b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

NormalQuery ParseNormalSearchStem(std::string_view stem, std::string ext) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t star = stem.find('*', start);
    // On the last piece star is npos; the huge length is clamped to the end, and a trailing "*"
    // yields an empty piece.
    pieces.push_back(stem.substr(start, star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  const size_t n = pieces.size();
  // "*abc*" becomes contains "abc", and "**" contains "".
  if (n == 3 && pieces[0].empty() && pieces[2].empty()) {
    return {"contains", std::string(pieces[1]), ext};
  }
  if (n == 1) return {"contains", std::string(stem), ext};
  if (n == 2 && pieces[1].empty() && !pieces[0].empty()) {
    return {"prefix", std::string(pieces[0]), ext};
  }
  if (n == 2 && pieces[0].empty() && !pieces[1].empty()) {
    return {"regex", QuoteMeta(pieces[1]) + "$", ext};
  }
  // An empty first or last piece leaves its end unanchored: "a*b" gives "^a.*b$", "*a*b" gives
  // ".*a.*b$", and a lone "*" gives ".*".
  std::string re;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) re.append(".*");
    if (pieces[i].empty()) continue;
    if (i == 0) re.push_back('^');
    re.append(QuoteMeta(pieces[i]));
    if (i == n - 1) re.push_back('$');
  }
  return {"regex", re, ext};
}

}  // namespace

std::string NormalizeSearchExtension(std::string_view text) {
  std::string ext = base::ToLower(base::TrimSpace(text));
  // Empty text stays empty, which callers read as no extension; " JPG " becomes ".jpg".
  if (!ext.empty() && ext.front() != '.') ext.insert(ext.begin(), '.');
  return ext;
}

std::pair<std::string, std::string> SplitSearchFilename(std::string_view text) {
  // Compound endings go first, or "x.tar.gz" would split into "x.tar" and ".gz".
  for (std::string_view ext : kCompoundExtensions) {
    if (text.size() > ext.size() && EndsWithFoldASCII(text, ext)) {
      return {std::string(text.substr(0, text.size() - ext.size())),
              std::string(ext)};
    }
  }
  const size_t dot = text.rfind('.');
  // A leading or trailing dot starts no extension, so the stem is never empty when one is
  // returned.
  if (dot == std::string_view::npos || dot == 0 || dot == text.size() - 1) {
    return {std::string(text), ""};
  }
  return {std::string(text.substr(0, dot)),
          NormalizeSearchExtension(text.substr(dot))};
}

NormalQuery ParseNormal(std::string_view input) {
  std::string_view text = base::TrimSpace(input);
  if (text.empty()) return {"contains", "", ""};
  if (text.front() == '.') {
    return {"extension", "", NormalizeSearchExtension(text)};
  }
  // Dropping the star keeps the dot: "*.JPG" gives ".jpg".
  if (text.size() >= 3 && text.starts_with("*.")) {
    return {"extension", "", NormalizeSearchExtension(text.substr(1))};
  }
  auto [stem, ext] = SplitSearchFilename(text);
  if (!ext.empty()) return ParseNormalSearchStem(stem, std::move(ext));
  return ParseNormalSearchStem(text, "");
}

}  // namespace zodoriduvi::queryinput
