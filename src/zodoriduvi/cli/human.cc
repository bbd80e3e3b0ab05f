/*
 * Turns the result of a command into the plain text shown on a terminal. Human picks the printer
 * by the kind of result: storage plans and help have their own, while JSON is parsed and goes
 * either to the snapshot printers or to Generic. Both recognise an answer chiefly by the members
 * it carries, testing shapes in a fixed order and returning at the first that fits, so moving a
 * test changes the output. JSON that fits no shape is printed indented by PrintJSON. Each printer
 * appends to the caller's string, and member lookups turn absent or mistyped values into defaults
 * instead of errors.
 */
#include "zodoriduvi/cli/human.h"

#include <cstdio>

#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/tabwriter.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/help.h"
#include "zodoriduvi/cli/storage.h"

namespace zodoriduvi::cli {

using base::JsonValue;
using Kind = base::JsonValue::Kind;

// ---- formatters -----------------------------------------------------------

std::string HumanSize(uint64_t n) {
  // Counts below 1024 are printed whole, so the loop below starts at KiB and its divisor is at
  // least 1024.
  if (n < 1024) return base::FormatUint(n) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB",
                                       "TiB", "PiB", "EiB"};
  int unit = 5;
  uint64_t size = 1024;
  // The last unit ends the loop whatever the quotient, so size stops at 1024^6 (2^60) and cannot
  // overflow 64 bits.
  for (int i = 0; i < 6; ++i, size *= 1024) {
    // Integer division picks the unit before any rounding: 1048575 / 1024 is 1023, so the unit
    // stays KiB, and the two-decimal form then rounds 1023.999 up to "1024 KiB" rather than "1
    // MiB".
    if (n / size < 1024 || i == 5) {
      unit = i;
      break;
    }
  }
  double value = static_cast<double>(n) / static_cast<double>(size);
  // With two decimals there is always a point to halt the zero stripping: 10240 gives "10.00",
  // then "10.", then "10", and the zero of the whole part survives.
  std::string text = base::FormatFloat(value, 'f', 2, 64);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + " " + kUnits[unit];
}

std::string Grouped(uint64_t n) {
  std::string digits = base::FormatUint(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the number of digits still to come, this one included, is a
    // multiple of 3. For "1234567" that holds at i = 1 (6 left) and i = 4 (3 left). The i > 0 test
    // keeps "100" from becoming ",100".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Decides whether a text can be printed as it stands or has to be quoted. Line feeds and tabs are
// control characters, so quoted text also cannot break a line or add a column to the tables here.
// Blanks inside a path are ordinary; only those at either end cause quoting. An empty text comes
// back empty, without quotes.
std::string DisplayPath(std::string_view p) {
  bool unusual = base::TrimSpace(p).size() != p.size() ||
                 p.find_first_of("\\\"") != std::string_view::npos;
  for (size_t i = 0; !unusual && i < p.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(p.substr(i));
    // The size tells a decoding error from a real U+FFFD in the text, which takes three bytes in
    // UTF-8 and does not call for quoting by itself.
    if (d.rune == base::utf8::kRuneError && d.size == 1) {
      // Invalid bytes may be 8-bit terminal controls.
      unusual = true;
    } else if (base::unicode::IsControl(d.rune) ||
               base::unicode::IsFormat(d.rune) || d.rune == 0x2028 ||
               d.rune == 0x2029) {
      unusual = true;
    }
    i += static_cast<size_t>(d.size);
  }
  return unusual ? base::Quote(p) : std::string(p);
}

std::vector<std::string> QuotedArgs(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    std::string q = "'";
    for (char c : a) {
      if (c == '\'') {
        // Nothing can be escaped inside single quotes, so this closes the quoted part, adds a
        // double-quoted single quote and opens a new part: it's becomes 'it'"'"'s'. An empty word
        // still yields '', which keeps it as an argument.
        q += "'\"'\"'";
      } else {
        q += c;
      }
    }
    q += '\'';
    out.push_back(std::move(q));
  }
  return out;
}

base::Error PrintJSON(std::string* out, std::string_view json) {
  base::Result<std::string> safe =
      base::CompactJson(json, base::JsonEscape::kHtmlSafe);
  if (!safe) return safe.error();
  base::Result<std::string> indented = base::IndentJson(*safe, "", "  ");
  if (!indented) return indented.error();
  *out += *indented;
  *out += '\n';
  return {};
}

// ---- generic form ---------------------------------------------------------

namespace {

// Accepts a value of any kind and gives null when it is not an object, so the readers built on it
// can be used on list elements whose kind was not checked.
const JsonValue* Member(const JsonValue& v, std::string_view name) {
  if (v.kind() != Kind::kObject) return nullptr;
  return v.Find(name);
}

bool IsString(const JsonValue* v) {
  return v != nullptr && v->kind() == Kind::kString;
}
bool IsObject(const JsonValue* v) {
  return v != nullptr && v->kind() == Kind::kObject;
}
bool IsList(const JsonValue* v) {
  return v != nullptr && v->kind() == Kind::kArray;
}

// An absent member, one of another kind and an empty string all read as "", so callers test for
// emptiness to decide whether to print a line.
std::string Str(const JsonValue& v, std::string_view name) {
  const JsonValue* m = Member(v, name);
  return IsString(m) ? m->text() : "";
}

// A numeric member as an unsigned decimal; anything else counts as 0.
uint64_t Num(const JsonValue& v, std::string_view name) {
  const JsonValue* m = Member(v, name);
  // A quoted number is not accepted here: "size":"9" counts as 0. Count, used for snapshot
  // records, takes both forms.
  if (m == nullptr || m->kind() != Kind::kNumber) return 0;
  base::Result<uint64_t> n = base::ParseUint(m->text(), 10, 64);
  return n ? *n : 0;
}

double Float(const JsonValue& v, std::string_view name) {
  const JsonValue* m = Member(v, name);
  if (m == nullptr || m->kind() != Kind::kNumber) return 0;
  base::Result<double> f = base::ParseFloat(m->text(), 64);
  return f ? *f : 0;
}

bool True(const JsonValue& v, std::string_view name) {
  const JsonValue* m = Member(v, name);
  return m != nullptr && m->kind() == Kind::kBool && m->boolean();
}

// Not the negation of True: an absent or non-boolean member satisfies neither. Generic relies on
// this to tell "complete": false from a result that does not mention completeness.
bool False(const JsonValue& v, std::string_view name) {
  const JsonValue* m = Member(v, name);
  return m != nullptr && m->kind() == Kind::kBool && !m->boolean();
}

// A member "as text": a string without quotes, a number's digits, a
// boolean; anything else as compact JSON; an absent member as "<nil>".
std::string Text(const JsonValue* m) {
  if (m == nullptr || m->is_null()) return "<nil>";
  switch (m->kind()) {
    case Kind::kString:
    case Kind::kNumber:
      return m->text();
    case Kind::kBool:
      return m->boolean() ? "true" : "false";
    default: {
      base::Result<std::string> s = base::MarshalJson(*m);
      return s ? *s : "";
    }
  }
}

// Strips the leading "/<libraryId>/" from an item's path, or just one leading slash when the id is
// absent or does not match. With the id "lib1", "/lib1/a/big.iso" becomes "a/big.iso"; without an
// id "/x" becomes "x".
std::string RelativeToLibrary(std::string path, const JsonValue& item) {
  std::string lib = Str(item, "libraryId");
  if (!lib.empty()) {
    // The closing slash belongs to the prefix so that only a whole path component matches: the id
    // "lib" leaves "/lib1/a" alone apart from its first slash.
    std::string prefix = "/" + lib + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) {
      path = path.substr(prefix.size());
    }
  }
  if (!path.empty() && path[0] == '/') path = path.substr(1);
  return path;
}

// Prints one row per object in the list and skips other elements; an empty list still gets its
// header row. A non-null disk takes precedence over relative: paths are then rebuilt as absolute
// ones under the roots of that disk. Otherwise relative chooses between "./" paths and the path as
// recorded.
void Items(std::string* out, const JsonValue& list, bool relative,
           const JsonValue* disk) {
  base::TabWriter tw(out);
  tw.Write("SIZE\tTYPE\tPATH\n");
  for (const JsonValue& e : list.elements()) {
    if (e.kind() != Kind::kObject) continue;
    std::string path = Str(e, "path");
    if (disk != nullptr) {
      std::string rest = RelativeToLibrary(path, e);
      path = base::PathJoin({Str(*disk, "displayRoot"), rest});
      const JsonValue* mounts = Member(*disk, "visibleMounts");
      if (IsList(mounts)) {
        for (const JsonValue& m : mounts->elements()) {
          // A path that falls under one of the visible mounts is shown below searchRoot instead of
          // displayRoot. With displayRoot "/", searchRoot "/upper" and the mount "/mnt", the rest
          // "mnt/y" first gives "/mnt/y", which is within "/mnt", and so becomes "/upper/mnt/y".
          if (IsString(&m) && base::PathWithin(m.text(), path)) {
            path = base::PathJoin({Str(*disk, "searchRoot"), rest});
            // The path has just been rewritten, so testing it against the remaining mounts would
            // compare the wrong location.
            break;
          }
        }
      }
    } else if (relative) {
      path = "./" + RelativeToLibrary(path, e);
    }
    tw.Write(HumanSize(Num(e, "size")) + "\t" +
             (True(e, "isDir") ? "dir" : "file") + "\t" + DisplayPath(path) +
             "\n");
  }
  // Columns are padded to their widest cell, so the layout depends on all rows; flush before
  // appending other text to out.
  tw.Flush();
}

// The path of a disk-usage entry for display.
std::string EntryPath(const JsonValue& result, const JsonValue& entry) {
  std::string p = Str(entry, "displayPath");
  const JsonValue* root = Member(result, "root");
  // Paths are made relative to the root only when the result has no disk member; for a disk the
  // display path stays as recorded. If no relative form can be computed, the recorded path is kept
  // too.
  if (Member(result, "disk") == nullptr && IsString(root)) {
    base::Result<std::string> rel = base::PathRel(root->text(), p);
    if (rel) {
      p = "./" + *rel;
      // The slash marking a directory is added before the caller quotes the path, so it ends up
      // inside the quotes, as in "./d\n/".
      if (True(entry, "isDir")) p += "/";
    }
  }
  return p;
}

void AllocatedSection(std::string* out, const JsonValue& result,
                      std::string_view member, std::string_view heading) {
  *out += std::string(heading) + "\n";
  // The heading and the column row appear even when the member is absent or not a list; only the
  // rows depend on it.
  base::TabWriter tw(out);
  tw.Write("DISK SPACE\tFILE SIZE\tLINKS\tPATH\n");
  const JsonValue* list = Member(result, member);
  if (IsList(list)) {
    for (const JsonValue& e : list->elements()) {
      if (e.kind() != Kind::kObject) continue;
      tw.Write(HumanSize(Num(e, "attributedBytes")) + "\t" +
               HumanSize(Num(e, "logicalBytes")) + "\t" +
               Grouped(Num(e, "hardLinks")) + "\t" +
               DisplayPath(EntryPath(result, e)) + "\n");
    }
  }
  tw.Flush();
}

// Rules 5 to 16 over the generic form.
base::Error Generic(std::string* out, std::string_view command,
                    const JsonValue& r, std::string_view json) {
  // First of a series of shape tests. Usage, disks and decision end the output at once, while the
  // disk, coverage, completeness and summary parts add their lines and fall through to the tables
  // further down.
  if (const JsonValue* usage = Member(r, "usage"); IsString(usage)) {
    *out += usage->text() + "\n";
    const JsonValue* commands = Member(r, "commands");
    if (IsList(commands)) {
      for (const JsonValue& c : commands->elements()) {
        if (c.kind() == Kind::kObject)
          *out += "  " + Text(c.Find("name")) + "\n";
      }
    }
    return {};
  }
  if (const JsonValue* disks = Member(r, "disks"); IsList(disks)) {
    base::TabWriter tw(out);
    tw.Write(
        "DISK\tDEVICE\tMOUNT\tACCOUNTING ROOT\tSIZE\tAVAILABLE\tUSED\tINDEX\t"
        "ID\n");
    for (const JsonValue& d : disks->elements()) {
      if (d.kind() != Kind::kObject) continue;
      const JsonValue* cap = d.Find("capacity");
      // Stands in for a missing capacity object: every lookup in it falls back to 0, and the row
      // reads "0 B" and "0.0%" instead of being dropped.
      JsonValue none;
      const JsonValue& c = IsObject(cap) ? *cap : none;
      // Cells read through Str stay blank when the member is absent, while the index coverage and
      // the id go through Text and show "<nil>".
      tw.Write(DisplayPath(Str(d, "name")) + "\t" +
               DisplayPath(Str(d, "device")) + "\t" +
               DisplayPath(Str(d, "displayRoot")) + "\t" +
               DisplayPath(Str(d, "accountingRoot")) + "\t" +
               HumanSize(Num(c, "totalBytes")) + "\t" +
               HumanSize(Num(c, "availableBytes")) + "\t" +
               base::FormatFloat(Float(c, "usedPercent"), 'f', 1, 64) + "%\t" +
               DisplayPath(Text(d.Find("indexCoverage"))) + "\t" +
               DisplayPath(Text(d.Find("id"))) + "\n");
    }
    tw.Flush();
    *out +=
        "Select with --disk NAME, ID or MOUNT (for example --disk "
        "/mnt/wexa2-1). Names must be unambiguous; disks does not scan "
        "files.\n";
    return {};
  }
  const JsonValue* disk = Member(r, "disk");
  // After this a non-null disk is known to be an object, which the code below and Items depend on
  // when they dereference it.
  if (!IsObject(disk)) disk = nullptr;
  if (disk != nullptr) {
    *out += "Disk: " + DisplayPath(Str(*disk, "name")) +
            "; search scope: " + DisplayPath(Text(disk->Find("scope"))) + "\n";
  }
  // These commands report sizes under a root, so they open with the root and the source of the
  // figures; other commands get the view and freshness line, if there is a view.
  const bool capacity = command == "space summary" || command == "space top" ||
                        command == "analyze";
  // Any view other than "index", an absent one included, is described as a live scan.
  if (capacity) {
    std::string root = Str(r, "root");
    const JsonValue* index = Member(r, "index");
    if (IsObject(index)) {
      const JsonValue* lib = index->Find("library");
      // The path of the indexed library replaces the root of the result. If the library has no
      // path, root becomes empty and the Root line is left out.
      if (IsObject(lib)) root = Str(*lib, "path");
    }
    if (!root.empty()) *out += "Root: " + DisplayPath(root) + "\n";
    *out += Str(r, "view") == "index"
                ? "Source: saved index (may be outdated)\n"
                : "Source: live scan (observed during traversal)\n";
  } else if (IsString(Member(r, "view"))) {
    *out += "View: " + DisplayPath(Str(r, "view")) +
            "; freshness: " + DisplayPath(Str(r, "freshness")) + "\n";
  }
  if (const JsonValue* d = Member(r, "decision"); IsObject(d)) {
    *out += "Path: " + DisplayPath(Str(*d, "path")) + "\n";
    *out += "Excluded from search: " + Text(d->Find("excluded")) + "\n";
    // The reason is printed only for an excluded path, and the rule with its file and line only if
    // a rule is named: a path may be excluded without one.
    if (True(*d, "excluded")) {
      *out += "Reason: " + DisplayPath(Text(d->Find("reason"))) + "\n";
      if (!Str(*d, "rule").empty()) {
        *out += "Rule: " + DisplayPath(Str(*d, "rule")) + " (" +
                DisplayPath(Str(*d, "file")) + ":" + Text(d->Find("line")) +
                ")\n";
      }
    }
    return {};
  }
  if (const JsonValue* c = Member(r, "coverage"); IsObject(c)) {
    // Kept unquoted because it is compared with "search" below; only the printed copy goes through
    // DisplayPath.
    std::string scope = Text(c->Find("scope"));
    *out += "Scope: " + DisplayPath(scope) +
            " ; coverage: " + DisplayPath(Text(c->Find("status"))) + "\n";
    *out += scope == "search"
                ? "Search coverage only; excluded subtree sizes are unknown. "
                  "This is not total filesystem usage.\n"
                : "Includes search-ignored directories and persistent index "
                  "stores; current workspace excluded.\n";
    if (std::string policy = Str(*c, "policyId"); !policy.empty()) {
      *out += "Policy: " + DisplayPath(policy) + "\n";
    }
    const JsonValue* ex = c->Find("exclusions");
    if (IsList(ex)) {
      size_t n = 0;
      for (const JsonValue& e : ex->elements()) {
        // Tested before printing, so the hint appears only when a ninth element exists; a list of
        // exactly eight ends without it.
        if (n == 8) {
          *out += "More exclusions available in JSON output.\n";
          break;
        }
        *out += "Excluded: " + DisplayPath(Str(e, "path")) + " (" +
                DisplayPath(Text(Member(e, "reason"))) +
                "); subtree size unknown\n";
        ++n;
      }
    }
  }
  // Only an explicit "complete": false counts. From here on it adds the warning, changes "Total"
  // to "Observed" and suppresses the directory rankings of the capacity commands, since a
  // directory's total is not final while parts of it are unvisited.
  const bool incomplete = False(r, "complete");
  if (incomplete) {
    *out +=
        "Incomplete scan: totals and file ranking cover observed entries "
        "only; unvisited ranges have unknown sizes. No final directory "
        "ranking is available.\n";
    if (std::string stop = Str(r, "stopReason"); !stop.empty()) {
      *out += "Stop reason: " + DisplayPath(stop) + "\n";
    }
  }
  if (const JsonValue* store = Member(r, "resolvedIndexStore");
      IsString(store)) {
    *out += "Index store: " + DisplayPath(store->text()) + "\n";
  }
  const JsonValue* summary = Member(r, "summary");
  // The byte total is given twice, rounded and exact: 1536 prints as "1.5 KiB (1,536 bytes)".
  if (IsObject(summary)) {
    uint64_t bytes = Num(*summary, "logicalBytes");
    *out += "Files: " + Grouped(Num(*summary, "files")) +
            "; directories: " + Grouped(Num(*summary, "directories")) + "\n";
    *out += std::string(incomplete ? "Observed file size" : "Total file size") +
            ": " + HumanSize(bytes) + " (" + Grouped(bytes) + " bytes)\n";
  }
  if (True(r, "reviewRequired")) {
    *out +=
        "Candidates require review; file roles are not classified. No files "
        "deleted.\n";
    *out += "Goal: " + HumanSize(Num(r, "goalBytes")) +
            " ; observed candidate upper bound: " +
            HumanSize(Num(r, "candidateUpperBoundBytes")) + "\n";
  }
  // Results measured in allocated bytes have their own tables, with disk space and link counts,
  // and return here; the size tables below are for the other results.
  if (Str(r, "sizeMetric") == "allocatedBytes") {
    JsonValue none;
    *out +=
        "Disk space observed: " +
        HumanSize(Num(IsObject(summary) ? *summary : none, "allocatedBytes")) +
        " (hard links counted once)\n";
    if (disk != nullptr) {
      const JsonValue* cap = disk->Find("capacity");
      const JsonValue& c = IsObject(cap) ? *cap : none;
      *out += "Disk available: " + HumanSize(Num(c, "availableBytes")) +
              " ; filesystem used: " + HumanSize(Num(c, "usedBytes")) + "\n";
    }
    *out +=
        "File totals may differ from filesystem usage; metadata, shared "
        "extents and deleted open files are not fully attributable.\n";
    // The summary command stops at the totals, here as well as in the branch below, even if the
    // result carries rankings.
    if (command != "space summary") {
      AllocatedSection(out, r, "topFiles",
                       incomplete ? "Largest observed files by attributed "
                                    "disk space (scan incomplete)"
                                  : "Largest files by attributed disk space");
      if (!incomplete) {
        AllocatedSection(out, r, "topDirectories",
                         "Largest directories including children");
      }
    }
    return {};
  }
  if (command == "space summary") return {};
  if (command == "space top" || command == "analyze") {
    const JsonValue* files = Member(r, "topFiles");
    // The heading depends on the member being present, the table on its being a list, so a null
    // member prints a heading alone.
    if (files != nullptr) {
      *out += incomplete ? "Largest observed files (scan incomplete)\n"
                         : "Largest files\n";
      if (IsList(files)) Items(out, *files, true, nullptr);
    }
    const JsonValue* dirs = Member(r, "topDirectories");
    if (!incomplete && dirs != nullptr) {
      *out += "Largest directories (including subdirectories)\n";
      if (IsList(dirs)) Items(out, *dirs, true, nullptr);
    }
    return {};
  }
  const JsonValue* entries = nullptr;
  // The first name present wins, whatever its kind, and the others are ignored. If it is not a
  // list the table is skipped, but the cursor and truncation lines are still printed.
  for (const char* name : {"items", "topFiles", "entries"}) {
    if (const JsonValue* m = Member(r, name)) {
      entries = m;
      break;
    }
  }
  if (entries != nullptr) {
    if (IsList(entries)) Items(out, *entries, false, disk);
    if (std::string next = Str(r, "nextCursor"); !next.empty()) {
      *out += "Next cursor: " + DisplayPath(next) + "\n";
    }
    if (True(r, "possiblyTruncated")) {
      *out += "Results limited; possiblyTruncated=true\n";
    }
    return {};
  }
  if (const JsonValue* libs = Member(r, "libraries"); IsList(libs)) {
    base::TabWriter tw(out);
    tw.Write("ID\tNAME\tPATH\n");
    for (const JsonValue& l : libs->elements()) {
      // Elements are read through Member, so one that is not an object gives a row of "<nil>"
      // cells instead of being skipped.
      tw.Write(DisplayPath(Text(Member(l, "id"))) + "\t" +
               DisplayPath(Text(Member(l, "name"))) + "\t" +
               DisplayPath(Text(Member(l, "path"))) + "\n");
    }
    tw.Flush();
    return {};
  }
  // Reached when no table or list shape matched. Without a summary the whole result is shown as
  // JSON, made from the original text and not from the parsed tree.
  if (summary == nullptr) return PrintJSON(out, json);
  return {};
}

}  // namespace

void HumanItems(std::string* out, std::string_view items_json, bool relative) {
  base::Result<JsonValue> v = base::ParseJson(items_json);
  // Text that does not parse, or is not a list, produces no output and no error; the caller cannot
  // tell the two apart.
  if (!v || v->kind() != Kind::kArray) return;
  Items(out, *v, relative, nullptr);
}

void HumanStoragePlan(std::string* out, const StoragePlan& p) {
  // A budget of 0 means that no fixed limit is set, so it is worded as the available-space guard
  // instead of "0 B".
  auto budget = [](uint64_t n) {
    return n == 0 ? std::string("available-space guard") : HumanSize(n);
  };
  *out += "Capacity storage: " + DisplayPath(p.path) + " (" +
          DisplayPath(p.source) + ", " + DisplayPath(p.mode) + ")\n";
  *out += std::string("Ready: ") + (p.ready ? "true" : "false") + "; " +
          DisplayPath(p.reason) + "\n";
  *out += "Available: " + HumanSize(p.available_bytes) +
          "; reserve: " + HumanSize(p.reserve_bytes) +
          "; store budget: " + budget(p.max_store_bytes) +
          "; write budget: " + budget(p.max_write_bytes) + "\n";
  // A lifetime below one second prints no expiry line.
  if (p.lifetime_seconds >= 1) {
    *out += "Temporary cache expires " + base::Itoa(p.lifetime_seconds) +
            " seconds after its first analysis; old entries are reclaimed on "
            "the next explicit analysis.\n";
  }
}

void HumanDiskRecovery(std::string* out, const DiskRecovery& r) {
  std::string name = r.command_name.empty() ? "vevezuza" : r.command_name;
  // Builds a command line to paste into a shell: each argument is single-quoted, so blanks and
  // characters such as "$" or "*" in it reach the program unchanged.
  auto line = [&](const internal::command::AgentRequest& a) {
    std::string s = "./" + name;
    for (const std::string& q : QuotedArgs(a.argv)) s += " " + q;
    return s;
  };
  for (const DiskCandidate& c : r.candidates) {
    *out += "  " + DisplayPath(c.name) + "  " + DisplayPath(c.device) + "  " +
            DisplayPath(c.mount) + "  ID=" + DisplayPath(c.id) + " [" +
            c.match + "]\n";
    for (const auto& a : c.next_actions) *out += "  Verify: " + line(a) + "\n";
  }
  for (const auto& a : r.next_actions) *out += "Next: " + line(a) + "\n";
  // The caution refers to the candidates listed above it, so it is left out when there are none,
  // even if next actions were printed.
  if (!r.candidates.empty()) {
    *out +=
        "Candidates are suggestions only. Verify the intended disk, then use "
        "its exact ID or mount root; no scan was started.\n";
  }
}

// ---- capacity snapshots ---------------------------------------------------

namespace {

// A byte count or counter of the snapshot records, written as a quoted
// decimal (or, elsewhere, a plain number).
uint64_t Count(const JsonValue& v, std::string_view name) {
  const JsonValue* m = Member(v, name);
  if (m == nullptr) return 0;
  // Both kinds hold their digits in text(), so "1536" and 1536 read the same. Other kinds, and
  // text that does not parse as an unsigned 64-bit decimal, count as 0.
  if (m->kind() != Kind::kNumber && m->kind() != Kind::kString) return 0;
  base::Result<uint64_t> n = base::ParseUint(m->text(), 10, 64);
  return n ? *n : 0;
}

// Recognises a manifest by shape. HumanSnapshot dereferences rootNode without another check, so
// the test that it is an object must stay. The generation only has to be present, as a number or a
// string alike.
bool IsManifest(const JsonValue* v) {
  return IsObject(v) && IsString(v->Find("rootIdentity")) &&
         IsObject(v->Find("rootNode")) && Member(*v, "generation") != nullptr;
}

bool IsNode(const JsonValue* v) {
  return IsObject(v) && IsString(v->Find("pathID")) &&
         Member(*v, "directory") != nullptr;
}

// "2026-12-15T01:02:03.5+01:00" as "2026-12-15 01:02:03": the clock time
// in the zone the record carries.
std::string Clock(std::string_view t) {
  // The length is tested first, which makes reading t[10] valid. Text of any other form, the empty
  // string included, is returned as it is.
  if (t.size() < 19 || t[10] != 'T') return std::string(t);
  std::string out(t.substr(0, 19));
  out[10] = ' ';
  return out;
}

// The names and times come from the manifest m, the totals from root, which is either the summary
// node of the answer or the manifest's own rootNode.
void ManifestText(std::string* out, const JsonValue& m, const JsonValue& root) {
  *out += "Snapshot: " + DisplayPath(Str(m, "name")) +
          "; generation: " + std::to_string(Count(m, "generation")) +
          "; complete: " + (True(m, "complete") ? "true" : "false") + "\n";
  *out += "Root: " + DisplayPath(Str(m, "root")) + "\n";
  *out += "Observed: " + Clock(Str(m, "scanStartedAt")) + " — " +
          Clock(Str(m, "updatedAt")) + "\n";
  *out += "Files: " + Grouped(Count(root, "files")) +
          "; directories: " + Grouped(Count(root, "directories")) +
          "; logical: " + HumanSize(Count(root, "logicalBytes")) +
          "; attributed: " + HumanSize(Count(root, "attributedBytes")) + "\n";
  const JsonValue* scan = Member(m, "scan");
  if (!IsObject(scan)) return;
  uint64_t errors = Count(*scan, "errorCount");
  if (errors == 0) return;
  const JsonValue* issues = Member(*scan, "unavailableRanges");
  // The error count may exceed the ranges recorded, so the line gives both: the total, and how
  // many are listed below it. Without a list it says 0 and nothing follows.
  size_t listed = IsList(issues) ? issues->elements().size() : 0;
  *out += "Source read errors: " + std::to_string(errors) + "; showing first " +
          std::to_string(listed) + "; sizes cover readable entries only.\n";
  if (!IsList(issues)) return;
  for (const JsonValue& i : issues->elements()) {
    *out += "  " + DisplayPath(Str(i, "path")) + ": " + Str(i, "code") + " (" +
            Str(i, "operation") + ": " + DisplayPath(Str(i, "message")) + ")\n";
  }
}

// Prints one page of a directory listing with a snapshot header. The items keep the order they
// arrive in; nothing is sorted here. A missing directory leaves its path blank, and an empty
// cursor means no cursor line.
void PageText(std::string* out, const JsonValue& manifest,
              const JsonValue& items, std::string_view metric,
              const JsonValue* directory, std::string_view cursor) {
  JsonValue none;
  const JsonValue& dir = IsObject(directory) ? *directory : none;
  *out += "Snapshot: " + DisplayPath(Str(manifest, "name")) +
          "; generation: " + std::to_string(Count(manifest, "generation")) +
          "; observed: " + Clock(Str(manifest, "updatedAt")) +
          "; metric: " + std::string(metric) + "\n";
  *out += "Directory: " + DisplayPath(Str(dir, "displayPath")) + "\n";
  if (items.kind() == Kind::kArray) {
    for (const JsonValue& it : items.elements()) {
      if (it.kind() != Kind::kObject) continue;
      // Only "logical" selects the logical size; any other metric, an empty one included, shows
      // attributed bytes.
      uint64_t size = metric == "logical" ? Count(it, "logicalBytes")
                                          : Count(it, "attributedBytes");
      const JsonValue* pct = it.Find("percent");
      // Stays "unknown" when the percentage is absent, null or unreadable, which keeps it apart
      // from a real 0.0%.
      std::string share = "unknown";
      if (pct != nullptr && pct->kind() == Kind::kNumber) {
        base::Result<double> f = base::ParseFloat(pct->text(), 64);
        if (f) share = base::FormatFloat(*f, 'f', 1, 64) + "%";
      }
      char line[64];
      // The widths are minimums, so a longer cell pushes the rest of its line to the right.
      // snprintf cuts the text at 63 characters to fit the buffer; the path is appended outside it
      // and can have any length.
      std::snprintf(line, sizeof line, "%-10s %-8s %-4s ",
                    HumanSize(size).c_str(), share.c_str(),
                    True(it, "directory") ? "dir" : "file");
      *out += line + DisplayPath(Str(it, "displayPath")) + "\n";
    }
  }
  if (!cursor.empty()) *out += "Next cursor: " + DisplayPath(cursor) + "\n";
}

// A bare manifest counts as well as an answer whose view says "snapshot", since it need not have a
// view member.
bool IsSnapshotResult(const JsonValue& v) {
  return IsManifest(&v) || Str(v, "view") == "snapshot";
}

base::Error HumanSnapshot(std::string* out, const JsonValue& v,
                          std::string_view json) {
  const JsonValue* snapshot = Member(v, "snapshot");
  const JsonValue* items = Member(v, "items");
  // A page of items is tried first, then a summary, a single node, the two rankings and last a
  // bare manifest. An answer whose snapshot is not a manifest skips all but the last.
  if (IsManifest(snapshot) && IsList(items)) {
    PageText(out, *snapshot, *items, Str(v, "metric"), Member(v, "directory"),
             Str(v, "nextCursor"));
    return {};
  }
  if (IsManifest(snapshot)) {
    if (const JsonValue* summary = Member(v, "summary"); IsNode(summary)) {
      ManifestText(out, *snapshot, *summary);
      return {};
    }
    if (const JsonValue* node = Member(v, "node"); IsNode(node)) {
      *out +=
          "Snapshot: " + DisplayPath(Str(*snapshot, "name")) +
          "; generation: " + std::to_string(Count(*snapshot, "generation")) +
          "\n";
      *out += "Path: " + DisplayPath(Str(*node, "displayPath")) + "\n";
      *out +=
          "Logical: " + HumanSize(Count(*node, "logicalBytes")) +
          "; attributed: " + HumanSize(Count(*node, "attributedBytes")) +
          "; own allocation: " + HumanSize(Count(*node, "ownAllocatedBytes")) +
          "\n";
      *out += "Files: " + Grouped(Count(*node, "files")) +
              "; directories: " + Grouped(Count(*node, "directories")) +
              "; complete: " + (True(*node, "complete") ? "true" : "false") +
              "\n";
      return {};
    }
    // Remembers whether either ranking was present. An empty list counts, so its header is printed
    // instead of the JSON fallback.
    bool any = false;
    const struct {
      const char* list;
      const char* heading;
      const char* cursor;
    } pairs[] = {
        {"topFiles", "Largest files", "filesNextCursor"},
        {"topDirectories", "Largest directories", "directoriesNextCursor"}};
    for (const auto& p : pairs) {
      const JsonValue* list = Member(v, p.list);
      if (!IsList(list)) continue;
      any = true;
      *out += std::string(p.heading) + "\n";
      // Both pages share the metric and the directory, but each ranking continues from its own
      // cursor member.
      PageText(out, *snapshot, *list, Str(v, "metric"), Member(v, "directory"),
               Str(v, p.cursor));
    }
    if (any) return {};
  }
  if (IsManifest(&v)) {
    // IsManifest has just established that rootNode is present and an object, so it can be
    // dereferenced.
    ManifestText(out, v, *v.Find("rootNode"));
    return {};
  }
  return PrintJSON(out, json);
}

}  // namespace

// Entry point for all results. A kind that promises a plan or help but carries none leaves the
// switch and is handled as JSON, like kJson. A streamed result adds nothing here. Parse errors are
// returned before anything is written.
base::Error Human(std::string* out, std::string_view command,
                  const CommandResult& result) {
  switch (result.kind) {
    case CommandResult::Kind::kStoragePlan:
      if (result.plan) {
        HumanStoragePlan(out, *result.plan);
        return {};
      }
      break;
    case CommandResult::Kind::kHelp:
      if (result.help) {
        HumanHelp(out, *result.help);
        return {};
      }
      break;
    case CommandResult::Kind::kAbsent:
      // An absent result reads as an empty table and prints as null.
      *out += "null\n";
      return {};
    case CommandResult::Kind::kStreamed:
      return {};
    case CommandResult::Kind::kJson:
      break;
  }
  base::Result<JsonValue> v = base::ParseJson(result.json);
  if (!v) return v.error();
  if (v->kind() != Kind::kObject) return PrintJSON(out, result.json);
  // Must come before Generic, which also looks for members such as items, summary and topFiles but
  // reads their sizes with Num, so the quoted counters of snapshot records would show as 0.
  if (IsSnapshotResult(*v)) return HumanSnapshot(out, *v, result.json);
  return Generic(out, command, *v, result.json);
}

}  // namespace zodoriduvi::cli
