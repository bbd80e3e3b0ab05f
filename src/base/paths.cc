/*
 * Handles slash-separated paths: cleaning, joining, splitting, relating, wildcard matching and
 * resolving symbolic links. PathClean is the base of most of it; PathJoin, PathDir, PathAbs,
 * PathRel and the link walk hand it their text or result. Those steps are purely lexical, while
 * PathAbs may ask for the working directory, and PathGlob, EvalSymlinks and CanonicalPath read the
 * file system. Matching splits a pattern at its stars with ScanChunk, tests the pieces with
 * MatchChunk and lets PathMatch place them; PathGlob applies that one directory level at a time.
 */
#include "base/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/oserror.h"
#include "base/utf8.h"

namespace base {

namespace {

// Whether PathClean leaves `p` as it is: no empty, "." or ".." element and
// no trailing slash ("/" itself is clean). Paths the program builds are
// nearly always clean already, and this test is much cheaper than the
// rewrite.
bool IsCleanPath(std::string_view p) {
  const size_t n = p.size();
  if (n == 0) return false;
  if (n == 1 && p[0] == '/') return true;
  if (p[n - 1] == '/') return false;
  size_t start = p[0] == '/' ? 1 : 0;  // the current element's first byte
  // Runs to i == n so that the end of the text closes the last element just as a slash would.
  for (size_t i = start; i <= n; ++i) {
    if (i < n && p[i] != '/') continue;
    const size_t len = i - start;
    // Two slashes in a row leave an empty element: in "a//b" both start and i are 2.
    if (len == 0) return false;
    if (p[start] == '.' && (len == 1 || (len == 2 && p[start + 1] == '.'))) {
      return false;
    }
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string PathClean(std::string_view p) {
  if (IsCleanPath(p)) return std::string(p);
  // Has to come before p[0] is read below.
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // r is the read position in p; dotdot is the length of out that a later ".." may not cut into,
  // either the root slash or kept ".." elements.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' &&
               (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Example: "/a/../b" has out "/a" with dotdot 1, so w stops at 1, out shrinks to "/", and
      // the result is "/b".
      if (out.size() > dotdot) {
        // Drop the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path with nothing left to drop keeps its "..", and raising dotdot protects
        // it: "a/../../b" becomes "../b". In a rooted path such a ".." is simply skipped, as the
        // root has no parent.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root slash already separates the first element of a rooted path, so "/" gets no second
      // one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  // Reached by input such as "a/..", whose elements cancel out.
  if (out.empty()) return ".";
  return out;
}

namespace {

// One body serves both overloads, as views and strings both convert to string_view. Empty elements
// are skipped, so {"", "a"} gives "a" and not "/a"; with nothing left the result is "" rather than
// ".".
template <typename Range>
std::string JoinRange(const Range& elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  // PathClean would make the same test, but returning the local string here moves it instead of
  // copying it.
  if (IsCleanPath(joined)) return joined;
  return PathClean(joined);
}

}  // namespace

std::string PathJoin(std::initializer_list<std::string_view> elems) {
  return JoinRange(elems);
}
std::string PathJoin(const std::vector<std::string>& elems) {
  return JoinRange(elems);
}

// Joins without cleaning: "." and ".." in either part survive, and an empty dir adds no slash. Use
// PathJoin where a clean result is needed.
std::string PathAppend(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  // "/a/b/" has lost its last slash by now and gives "b". A path made only of slashes is empty
  // here and gives "/".
  if (auto i = p.rfind('/'); i != std::string_view::npos) p = p.substr(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string PathDir(std::string_view p) {
  size_t i = p.rfind('/');
  // The slash stays in the prefix so that "/a" yields "/"; without it the prefix would be empty
  // and clean to ".".
  std::string_view dir = i == std::string_view::npos ? "" : p.substr(0, i + 1);
  return PathClean(dir);
}

// Scans back from the end and stops at a slash, so a dot in a directory name does not count. The
// dot is part of the result: "a.tar.gz" gives ".gz" and "a." gives ".".
std::string PathExt(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool PathIsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

namespace {

// The working directory as the program reports it: $PWD when it names the
// same directory (keeping the user's symlinked spelling), else getcwd.
Result<std::string> WorkingDir() {
  const char* pwd = std::getenv("PWD");
  struct stat dot, env;
  // PWD is just text from the environment and may be stale. Device and inode must both agree,
  // since inode numbers repeat across file systems.
  if (pwd && pwd[0] == '/' && stat(".", &dot) == 0 && stat(pwd, &env) == 0 &&
      dot.st_dev == env.st_dev && dot.st_ino == env.st_ino) {
    return std::string(pwd);
  }
  std::string buf(4096, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      // Cuts the zero padding left behind the path.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // ERANGE means the buffer was too small, so it is doubled and tried again; another errno is
    // final.
    if (errno != ERANGE) return Fail(NewSyscallError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<std::string> PathAbs(std::string_view p) {
  if (PathIsAbs(p)) return PathClean(p);
  Result<std::string> wd = WorkingDir();
  if (!wd) return Fail(wd.error());
  // An empty p is skipped by the join and gives the working directory itself.
  return PathJoin({*wd, p});
}

Result<std::string> PathRel(std::string_view basepath,
                            std::string_view targpath) {
  std::string base = PathClean(basepath);
  std::string targ = PathClean(targpath);
  if (targ == base) return std::string(".");
  // An empty base has no elements to climb out of, so a relative target comes back unchanged.
  if (base == ".") base.clear();
  auto cant = [&] {
    return Fail(NewError("Rel: can't make " + std::string(targpath) +
                         " relative to " + std::string(basepath)));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  // Relating an absolute path to a relative one would need the working directory, which this
  // lexical function does not consult.
  if (base_slashed != targ_slashed) return cant();
  // Skip the common leading elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // b0..bi and t0..ti mark the current element in base and target. The paths are known to differ,
  // so some pair of elements breaks the loop; with equal paths it would compare empty elements
  // forever.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) !=
        std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing back out of a ".." would need the name of the directory it left, which the text does
  // not give: base "../a" with target "b" fails.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cant();
  // Climbs one ".." for what remains of base, plus one per slash in it. Base "/a/b/c" and target
  // "/a/d" part at offset 3; "b/c" has one slash, so the result is "../../d".
  if (b0 != bl) {
    size_t seps = std::count(base.begin() + b0, base.end(), '/');
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0);
    }
    return out;
  }
  // Base was used up, so the rest of target is the answer: "/a" and "/a/b" give "b".
  return targ.substr(t0);
}

bool PathWithin(std::string_view base, std::string_view target) {
  Result<std::string> r = PathRel(base, target);
  // The slash in "../" matters: a name such as "..a" lies inside base. Equal paths give "." and
  // count as within; a failed PathRel gives false.
  return r && *r != ".." && !r->starts_with("../");
}

// ---- Match ----

namespace {

// One step of a pattern: whether stars came first, the text up to the next star, and what follows.
// The views point into the caller's pattern, which must outlive them.
struct Chunk {
  bool star;
  std::string_view chunk, rest;
};

Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  // A run of stars counts as one.
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // A lone trailing backslash is reported by MatchChunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      // A star inside brackets is an ordinary member of the class and does not end the chunk.
      // "a*b" therefore splits into "a" with rest "*b", then a starred "b".
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One rune of a class range; fails on a malformed class.
bool GetEsc(std::string_view& chunk, char32_t* r) {
  // A bare '-' or ']' is not accepted where a class member is expected; it has to be escaped with
  // a backslash.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  utf8::Decoded d = utf8::DecodeRune(chunk);
  // Size 1 marks bytes that are not valid UTF-8; a properly encoded U+FFFD is longer and is
  // accepted.
  bool ok = !(d.rune == utf8::kRuneError && d.size == 1);
  chunk.remove_prefix(d.size);
  // The closing ']' must still follow, so running out here is a syntax error. Success thus
  // promises a non-empty chunk, which lets MatchChunk read chunk[0] right after the call.
  if (chunk.empty()) ok = false;
  *r = d.rune;
  return ok;
}

// Matches chunk against a prefix of s. After a mismatch the rest of the
// chunk is still checked for syntax, so a bad pattern always reports.
Result<std::optional<std::string_view>> MatchChunk(std::string_view chunk,
                                                   std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Guards the reads of s below: once failed is set, s is no longer touched and just the pattern
    // is parsed.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          utf8::Decoded d = utf8::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A ']' in first place does not close the class but goes to GetEsc, which rejects it, so
          // "[]" is a bad pattern.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!GetEsc(chunk, &lo)) return Fail(kErrBadPattern);
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, &hi)) return Fail(kErrBadPattern);
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // Covers both kinds of class: "[a]" fails when nothing matched, "[^a]" when something did.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          // Takes a whole rune, so '?' matches a two-byte letter in one step.
          s.remove_prefix(utf8::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        // Drops the backslash and lets the next byte be compared literally, even if it is a
        // wildcard.
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(kErrBadPattern);
        [[fallthrough]];
      default:
        if (!failed) {
          // Literals are compared byte by byte; a multi-byte rune simply takes several rounds.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  // Three outcomes: an error for a bad pattern, an empty optional for a mismatch, or the part of s
  // left after the match.
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

}  // namespace

Result<bool> PathMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing '*' takes the rest unless it crosses a '/'.
      return name.find('/') == std::string_view::npos;
    }
    auto t = MatchChunk(c.chunk, name);
    // The last chunk must also use up the name. For "*b" and "bxb" the first try leaves "xb", so
    // control falls through and the star gets to take more.
    if (t && *t && ((*t)->empty() || !pattern.empty())) {
      name = **t;
      continue;
    }
    if (!t) return Fail(t.error());
    bool advanced = false;
    if (c.star) {
      // Let the star take i+1 bytes, never a '/'.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        // Example: "a*b" against "axxb" has "xxb" left after "a". With i = 0 the chunk "b" meets
        // "xb" and fails; with i = 1 it meets "b" and finishes the name. The first position that
        // fits is kept and not revisited by later chunks.
        auto t2 = MatchChunk(c.chunk, name.substr(i + 1));
        if (t2 && *t2) {
          if (pattern.empty() && !(*t2)->empty()) continue;
          name = **t2;
          advanced = true;
          break;
        }
        if (!t2) return Fail(t2.error());
      }
    }
    if (advanced) continue;
    // No match; still report a malformed rest of the pattern.
    while (!pattern.empty()) {
      Chunk r = ScanChunk(pattern);
      pattern = r.rest;
      // An empty name makes MatchChunk fail at once and merely check syntax, so "a*[" against "b"
      // is an error and not a plain false.
      auto chk = MatchChunk(r.chunk, "");
      if (!chk) return Fail(chk.error());
    }
    return false;
  }
  return name.empty();
}

namespace {

// The backslash counts as well: an escaped pattern has to go through the matcher to lose its
// escapes.
bool HasMeta(std::string_view p) {
  return p.find_first_of("*?[\\") != std::string_view::npos;
}

// Appends the names in dir matching pattern, sorted; I/O errors are ignored.
Error GlobDir(const std::string& dir, std::string_view pattern,
              std::vector<std::string>& matches) {
  struct stat st;
  // stat follows links, so a link to a directory is searched too. A missing or unreadable
  // directory just adds no matches.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  closedir(d);
  // readdir promises no order. Sorting here orders the names within one directory.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    Result<bool> m = PathMatch(pattern, n);
    if (!m) return m.error();
    if (*m) matches.push_back(PathJoin({dir, n}));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> PathGlob(std::string_view pattern) {
  // Checks the syntax first, so a bad pattern is reported even when no directory exists to match
  // it against.
  if (Result<bool> m = PathMatch(pattern, ""); !m) return Fail(m.error());
  std::vector<std::string> matches;
  if (!HasMeta(pattern)) {
    struct stat st;
    // lstat lets a link count as a match even if its target is gone.
    if (lstat(std::string(pattern).c_str(), &st) == 0) {
      matches.emplace_back(pattern);
    }
    return matches;
  }
  size_t slash = pattern.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1);
  std::string_view file = pattern.substr(dir.size());
  std::string cdir;
  if (dir.empty()) {
    cdir = ".";
  } else if (dir == "/") {
    cdir = "/";
  } else {
    cdir = std::string(dir.substr(0, dir.size() - 1));
  }
  if (!HasMeta(cdir)) {
    if (Error e = GlobDir(cdir, file, matches)) return Fail(e);
    return matches;
  }
  if (cdir == pattern) return Fail(kErrBadPattern);
  Result<std::vector<std::string>> dirs = PathGlob(cdir);
  if (!dirs) return Fail(dirs.error());
  for (const std::string& d : *dirs) {
    if (Error e = GlobDir(d, file, matches)) return Fail(e);
  }
  return matches;
}

// ---- symbolic links ----

namespace {

Result<std::string> ReadLink(const std::string& p) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(NewPathError("readlink", p, errno));
    // readlink cuts a long target short without an error, so a completely full buffer may be
    // incomplete and is retried at twice the size.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Resolves links component by component. With allow_missing, the first
// missing component ends the walk and the rest is appended lexically.
Result<std::string> WalkSymlinks(std::string path, bool allow_missing) {
  // Length of the leading slash, the part of dest that may not be dropped.
  size_t vol_len = !path.empty() && path[0] == '/' ? 1 : 0;
  std::string vol = path.substr(0, vol_len);
  std::string dest = vol;
  int links = 0;
  // dest holds the resolved part, and path from end onward is still to be walked. Following a link
  // rewrites path and sets end to where the walk resumes.
  for (size_t start = vol_len, end = vol_len; start < path.size();
       start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem == ".") continue;
    if (elem == "..") {
      // Back up to the previous component when there is one to drop.
      ptrdiff_t r = static_cast<ptrdiff_t>(dest.size()) - 1;
      for (; r >= static_cast<ptrdiff_t>(vol_len); --r) {
        if (dest[r] == '/') break;
      }
      // With a single component after the root, or a ".." already kept, the new ".." is appended:
      // "/a" becomes "/a/..". The final PathClean folds it, which is correct because links in dest
      // are already resolved.
      if (r < static_cast<ptrdiff_t>(vol_len) ||
          std::string_view(dest).substr(r + 1) == "..") {
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(r);
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest += elem;
    struct stat st;
    if (lstat(dest.c_str(), &st) != 0) {
      // Saved before the string work below can change errno.
      int e = errno;
      if (allow_missing && e == ENOENT) {
        // A missing component has nothing below it to resolve, so the remaining text is cleaned
        // lexically.
        return PathClean(dest + path.substr(end));
      }
      return Fail(NewPathError("lstat", dest, e));
    }
    if (!S_ISLNK(st.st_mode)) {
      // More path, even just a trailing slash, may follow only a directory or a link.
      if (!S_ISDIR(st.st_mode) && end < path.size())
        return Fail(Errno(ENOTDIR));
      continue;
    }
    // Counts links over the whole walk, so two links pointing at each other stop with an error at
    // the 256th.
    if (++links > 255) return Fail(NewError("EvalSymlinks: too many links"));
    Result<std::string> link = ReadLink(dest);
    if (!link) return Fail(link.error());
    // Puts the link target in front of the unwalked rest. elem views the old text and must not be
    // used after this.
    path = *link + path.substr(end);
    if (!link->empty() && (*link)[0] == '/') {
      // An absolute target restarts at the root, even if the walk began with a relative path, so
      // vol changes as well; end = 1 skips the slash already in dest.
      dest = "/";
      end = 1;
      vol = "/";
      vol_len = 1;
    } else {
      // Relative target: it replaces the last component of dest.
      ptrdiff_t r = static_cast<ptrdiff_t>(dest.size()) - 1;
      for (; r >= static_cast<ptrdiff_t>(vol_len); --r) {
        if (dest[r] == '/') break;
      }
      if (r < static_cast<ptrdiff_t>(vol_len)) {
        dest = vol;
      } else {
        // Drops the link's own name, as its target is relative to the directory holding it: "/a/l"
        // goes back to "/a".
        dest.resize(r);
      }
      end = 0;
    }
  }
  // Folds any ".." kept above, and turns an empty dest into ".".
  return PathClean(dest);
}

}  // namespace

Result<std::string> EvalSymlinks(std::string_view p) {
  // A missing component is an error here, and a relative path stays relative unless a link leads
  // to an absolute target.
  return WalkSymlinks(std::string(p), false);
}

Result<std::string> CanonicalPath(std::string_view p) {
  Result<std::string> abs = PathAbs(p);
  if (!abs) return Fail(abs.error());
  // PathAbs has already cleaned the text, so ".." is folded before links are followed: "/l/../x"
  // is walked as "/x" wherever l points. A missing tail is accepted, which allows paths that are
  // yet to be created.
  return WalkSymlinks(*abs, true);
}

}  // namespace base
