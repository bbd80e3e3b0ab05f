/*
 * Resolves a disk selector against the discovered disks and, when that fails, builds an error
 * listing the disks the caller may have meant. SelectDisk asks disk::Select first; the similarity
 * rules run only after it has failed. Each resembling disk becomes a candidate with its own plan
 * request, and Failure packs the candidates and a rediscovery request into one error.
 * DiskGuardError builds its error from the same helpers. Nothing is kept between calls.
 */
#include "zodoriduvi/cli/disk_selection.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zodoriduvi::cli {

namespace cmd = ::internal::command;

namespace {

// Decodes UTF-8 into code points, so that callers compare characters and not bytes. A decoded size
// of zero still consumes one byte, which guarantees that the loop ends.
std::vector<char32_t> Runes(std::string_view s, bool lower) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    size_t n = d.size > 0 ? static_cast<size_t>(d.size) : 1;
    out.push_back(lower ? base::unicode::ToLower(d.rune) : d.rune);
    s.remove_prefix(n);
  }
  return out;
}

std::map<std::string, bool> NoEffects() {
  return {{"writesIndex", false},
          {"writesSnapshot", false},
          {"writesSourceFiles", false}};
}

cmd::AgentRequest Rediscover(const EffectiveConfig& c) {
  cmd::AgentRequest r;
  r.schema_version = 1;
  r.argv = {"disks",    "--json",      "--target",      "local",
            "--config", c.config_path, "--index-store", c.config.index_store};
  r.effects = NoEffects();
  return r;
}

}  // namespace

cmd::AgentRequest DiskPlanRequest(const disk::Disk& d,
                                  const EffectiveConfig& c) {
  cmd::AgentRequest r;
  r.schema_version = 1;
  r.argv = {"plan",
            "--intent",
            "space",
            "--disk",
            d.id,
            "--expected-scope",
            d.scope_token,
            "--target",
            "local",
            "--config",
            c.config_path,
            "--index-store",
            c.config.index_store};
  r.effects = NoEffects();
  return r;
}

namespace {

// The request built here carries the disk's scope token as it is in `d`, so a candidate must come
// from the current discovery result, not from an older copy.
DiskCandidate Candidate(const disk::Disk& d, std::string match,
                        const EffectiveConfig& c) {
  DiskCandidate k;
  k.id = d.id;
  k.name = d.name;
  k.device = d.device;
  k.mount = d.display_root;
  k.root = d.root;
  k.match = std::move(match);
  k.next_actions = {DiskPlanRequest(d, c)};
  return k;
}

// The last element of a path, trailing slashes ignored.
std::string_view LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "/mnt/Data/" has become "/mnt/Data" by now and yields "Data"; a lone "/" keeps its slash and
  // yields an empty view. The view points into the caller's string.
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

base::Error Failure(std::string code, std::string message,
                    DiskRecovery recovery) {
  Error e;
  e.code = std::move(code);
  e.message = std::move(message);
  auto rec = std::make_shared<DiskRecovery>(std::move(recovery));
  // The record is attached twice, as JSON in `details` and as the typed object. If marshalling
  // fails, `details` stays unset and the typed record is still delivered.
  base::Result<std::string> json = base::MarshalJson(*rec);
  if (json) e.details = std::move(*json);
  e.disk_recovery = std::move(rec);
  return AsError(std::move(e));
}

}  // namespace

std::string NormalizedName(std::string_view text) {
  std::string out;
  // Case is left alone while decoding and lowered only for the characters kept: "Data-Disk 2"
  // becomes "datadisk2". Text without letters or digits gives an empty string, which callers must
  // not take for a match.
  for (char32_t r : Runes(text, false)) {
    if (base::unicode::IsLetter(r) || base::unicode::IsDigit(r)) {
      base::utf8::AppendRune(out, base::unicode::ToLower(r));
    }
  }
  return out;
}

bool NearName(std::string_view a, std::string_view b) {
  // The limit counts bytes and comes before decoding, which bounds the quadratic work below.
  if (a.size() > 128 || b.size() > 128) return false;
  std::vector<char32_t> x = Runes(a, true), y = Runes(b, true);
  if (x.size() < 2 || y.size() < 2) return false;
  size_t diff = x.size() > y.size() ? x.size() - y.size() : y.size() - x.size();
  // Each edit changes the length by at most one, so a length difference above two already rules
  // out a match: "abcde" against "ab" stops here.
  if (diff > 2) return false;
  // Edit distance with two rows: `prev[j]` is the cost of turning the first i-1 code points of `x`
  // into the first j of `y`, and `cur` is the row for i.
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in `prev`. "sdb2" and "sdb1" give 1 and match; "kitten"
  // and "sitting" give 3 and do not.
  return prev[y.size()] <= 2;
}

base::Result<disk::Disk> SelectDisk(const std::vector<disk::Disk>& disks,
                                    const Request& r,
                                    const EffectiveConfig& c) {
  const std::string selection = r.value("disk");
  base::Result<disk::Disk> found = disk::Select(disks, selection);
  if (found) return found;
  const bool ambiguous = base::Is(found.error(), disk::kErrSelectionAmbiguous);
  std::vector<DiskCandidate> candidates;
  const std::string norm = NormalizedName(selection);
  const bool absolute = !selection.empty() && selection[0] == '/';
  const std::string cleaned = absolute ? base::PathClean(selection) : "";
  for (const disk::Disk& d : disks) {
    if (ambiguous) {
      // Selecting from a list of one tells whether this disk is among those that collided, using
      // the same matching rules as the failed call.
      base::Result<disk::Disk> alone = disk::Select({d}, selection);
      if (alone) candidates.push_back(Candidate(d, "ambiguous_exact", c));
      continue;
    }
    // The tests run from the closest resemblance to the loosest, and a disk is listed once, under
    // the first that holds. The check on `norm` keeps a selector made only of punctuation from
    // matching a name that also normalizes to nothing.
    if ((!norm.empty() && norm == NormalizedName(d.name)) ||
        NearName(selection, d.name)) {
      candidates.push_back(Candidate(d, "similar_name", c));
      continue;
    }
    // Covers a misspelt mount point: "/mnt/Data" shares the parent "/mnt" with the root
    // "/mnt/data", so only the last elements are compared.
    if (absolute && base::PathDir(cleaned) == base::PathDir(d.root)) {
      std::string_view last = LastElement(selection);
      if (NormalizedName(last) == NormalizedName(d.name) ||
          NearName(last, d.name)) {
        candidates.push_back(Candidate(d, "similar_mount_path", c));
        continue;
      }
    }
    // The root disk is left out because every absolute path lies within "/", so it would be
    // offered for any path at all.
    if (absolute && d.root != "/" && disk::Within(d.root, cleaned)) {
      candidates.push_back(Candidate(d, "subdirectory_not_disk_root", c));
    }
  }
  // With no resemblance found, all disks are offered, so the list is empty only when there are no
  // disks.
  if (candidates.empty()) {
    for (const disk::Disk& d : disks) {
      candidates.push_back(Candidate(d, "available_disk", c));
    }
  }
  // Sorting must precede the cut to ten, so that the candidates kept depend on their roots and not
  // on discovery order. Disks with equal roots stay in discovery order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DiskCandidate& a, const DiskCandidate& b) {
                     return a.root < b.root;
                   });
  if (candidates.size() > 10) candidates.resize(10);
  DiskRecovery rec;
  rec.command_name = c.command_name;
  rec.reason = ambiguous ? "disk_ambiguous" : "disk_not_found";
  rec.selection = selection;
  rec.retry_policy = "rediscover_then_exact_identity_only";
  rec.candidates = std::move(candidates);
  rec.next_actions = {Rediscover(c)};
  if (ambiguous) {
    return base::Fail(
        Failure("conflict",
                "disk " + base::Quote(selection) +
                    " matches multiple disks; select an exact ID or mount root",
                std::move(rec)));
  }
  const std::string program =
      c.command_name.empty() ? "vevezuza" : c.command_name;
  return base::Fail(Failure("not_found",
                            "disk " + base::Quote(selection) +
                                " not found; run " + program +
                                " disks to discover names, IDs and mount roots",
                            std::move(rec)));
}

base::Error DiskGuardError(std::string_view guard, std::string_view expected,
                           std::string_view current, const disk::Disk& d,
                           const EffectiveConfig& c) {
  DiskRecovery rec;
  rec.command_name = c.command_name;
  rec.reason = "disk_scope_changed";
  rec.selection = d.id;
  rec.retry_policy = "rediscover_and_revalidate_intent";
  // The sole candidate is the disk as it is now, so its plan request holds the current scope token
  // and not the expected one that failed.
  rec.candidates = {Candidate(d, "changed_scope", c)};
  rec.next_actions = {Rediscover(c)};
  rec.guard = std::string(guard);
  rec.expected = std::string(expected);
  rec.current = std::string(current);
  return Failure("conflict",
                 "disk " + base::Quote(d.name) + " changed: --" +
                     std::string(guard) +
                     " no longer matches; rediscover and verify the intended "
                     "disk before replanning",
                 std::move(rec));
}

}  // namespace zodoriduvi::cli
