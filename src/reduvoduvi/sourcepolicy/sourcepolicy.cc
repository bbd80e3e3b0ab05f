#include "reduvoduvi/sourcepolicy/sourcepolicy.h"

#include <fmt/format.h>

#include <charconv>

namespace reduvoduvi::sourcepolicy {

namespace {

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

base::Result<int> ParseInt(std::string_view field, std::string_view what) {
  int v = 0;
  std::string_view digits = field;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto [p, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec == std::errc::invalid_argument ||
      p != digits.data() + digits.size()) {
    return base::Fail(base::NewError(fmt::format(
        "invalid {} \"{}\": strconv.Atoi: parsing \"{}\": invalid syntax", what,
        field, field)));
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::NewError(fmt::format(
        "invalid {} \"{}\": strconv.Atoi: parsing \"{}\": value out of range",
        what, field, field)));
  }
  return neg ? -v : v;
}

}  // namespace

std::string DecodeMountInfoEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i > 3) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') {
          ok = false;
          break;
        }
        v = v * 8 + (c - '0');
      }
      if (ok && v <= 255) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

base::Result<Mount> ParseMountInfoLine(std::string_view line) {
  size_t sep = line.find(" - ");
  if (sep == std::string_view::npos) {
    return base::Fail(base::NewError("missing separator"));
  }
  std::vector<std::string_view> left = Fields(line.substr(0, sep));
  std::vector<std::string_view> right = Fields(line.substr(sep + 3));
  if (left.size() < 6) {
    return base::Fail(base::NewError(
        fmt::format("left side has {} fields, want at least 6", left.size())));
  }
  if (right.size() < 3) {
    return base::Fail(base::NewError(fmt::format(
        "right side has {} fields, want at least 3", right.size())));
  }
  Mount m;
  base::Result<int> id = ParseInt(left[0], "mount id");
  if (!id) return base::Fail(id.error());
  base::Result<int> parent = ParseInt(left[1], "parent id");
  if (!parent) return base::Fail(parent.error());
  m.mount_id = *id;
  m.parent_id = *parent;
  m.major_minor = std::string(left[2]);
  m.root = DecodeMountInfoEscapes(left[3]);
  m.mount_point = DecodeMountInfoEscapes(left[4]);
  m.options = std::string(left[5]);
  for (size_t i = 6; i < left.size(); ++i) m.optional.emplace_back(left[i]);
  m.fs_type = DecodeMountInfoEscapes(right[0]);
  m.source = DecodeMountInfoEscapes(right[1]);
  for (size_t i = 2; i < right.size(); ++i) {
    if (i > 2) m.super_options.push_back(' ');
    m.super_options.append(right[i]);
  }
  return m;
}

base::Result<std::vector<Mount>> ParseMountInfo(format::Reader& r) {
  constexpr size_t kMaxLine = 1 << 20;
  std::vector<Mount> out;
  std::string pending;
  std::vector<uint8_t> buf(65536);
  int line_no = 0;
  auto take_line = [&](std::string_view line) -> base::Error {
    ++line_no;
    std::string_view t = TrimSpace(line);
    if (t.empty()) return {};
    base::Result<Mount> m = ParseMountInfoLine(t);
    if (!m) {
      return base::WithCause(fmt::format("parse mountinfo line {}: {}", line_no,
                                         m.error().Message()),
                             m.error());
    }
    out.push_back(std::move(*m));
    return {};
  };
  for (;;) {
    base::Result<size_t> n = r.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxLine) {
        return base::Fail(base::NewError("bufio.Scanner: token too long"));
      }
      if (base::Error e =
              take_line(std::string_view(pending).substr(start, nl - start))) {
        return base::Fail(e);
      }
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      return base::Fail(base::NewError("bufio.Scanner: token too long"));
    }
  }
  if (!pending.empty()) {
    if (base::Error e = take_line(pending)) return base::Fail(e);
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

bool PathAtOrUnder(std::string_view p, std::string_view r) {
  if (p == r) return true;
  if (r == "/") return !p.empty() && p.front() == '/';
  return p.size() > r.size() && p.substr(0, r.size()) == r &&
         p[r.size()] == '/';
}

std::vector<Mount> MountsUnder(const std::vector<Mount>& mounts,
                               std::string_view root) {
  std::string r = CleanPath(root);
  std::vector<Mount> out;
  for (const Mount& m : mounts) {
    if (PathAtOrUnder(CleanPath(m.mount_point), r)) out.push_back(m);
  }
  return out;
}

DockerOverlay2Policy::DockerOverlay2Policy(std::string_view source_root,
                                           const std::vector<Mount>& mounts)
    : source_root_(CleanPath(source_root)) {
  for (const Mount& m : MountsUnder(mounts, source_root_)) {
    std::string mp = CleanPath(m.mount_point);
    if (mp == source_root_ || !PathAtOrUnder(mp, source_root_)) continue;
    std::string_view rel = std::string_view(mp).substr(
        source_root_ == "/" ? 0 : source_root_.size());
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (true) {
      size_t j = rel.find('/', i);
      parts.push_back(
          rel.substr(i, j == std::string_view::npos ? rel.npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    if (parts.size() == 3 && parts[0] == "overlay2" && !parts[1].empty() &&
        parts[2] == "merged") {
      merged_mount_roots_.push_back(mp);
    }
  }
}

std::string_view DockerOverlay2Policy::DecidePath(std::string_view path) const {
  std::string p = CleanPath(path);
  for (const std::string& r : merged_mount_roots_) {
    if (p != r && PathAtOrUnder(p, r)) return kDecisionSkipEphemeral;
  }
  return kDecisionInclude;
}

}  // namespace reduvoduvi::sourcepolicy
