/*
 * Finds Quillora instances, probes them over their endpoints, saves a chosen one in the
 * configuration file, and answers read-only commands from a running instance's cached index.
 * Instance commands gather candidates, probe each in turn, then either list the outcomes or attach
 * the single match, rewriting the configuration under a lock. Owner commands first check the
 * options, then connect to one configured or given endpoint, select one index from what the
 * instance reports, and send a query tied to the reported ids and generation. Both paths go
 * through Probe, which hands back an open client that its caller has to close.
 */
#include "zodoriduvi/cli/instances.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/env.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "zodoriduvi/cli/browse.h"
#include "zodoriduvi/cli/lines.h"
#include "zodoriduvi/cli/local.h"
#include "zodoriduvi/cli/query.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::cli {

namespace rp = ::zodoriduvi::readprotocol;

namespace {

// Applies to each candidate separately, so three candidates that never answer can hold up a
// listing for about six seconds.
constexpr std::chrono::seconds kProbeLimit{2};

// An unset variable and one set to nothing both give "", so callers need to test only for empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// substr clamps its length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// A reference file as a running instance leaves it; only the endpoint is
// taken over.
struct Reference {
  // Starts at 0, which ReferenceEndpoint refuses; 1 is the one accepted value.
  int64_t schema_version = 0;
  std::string endpoint;
  int64_t pid = 0;
  std::string registration_id;
};

void ReadJson(base::JsonFields& f, Reference& r) {
  f.Field("schemaVersion", &r.schema_version);
  f.Field("endpoint", &r.endpoint);
  f.Field("pid", &r.pid);
  f.Field("registrationId", &r.registration_id);
}

// The endpoint of one reference file, or "" when the file is not to be
// used. The file must be a regular file that root or this user owns and
// that nobody else may write: anything else could steer this program, and
// the credentials it sends, to another user's socket.
std::string ReferenceEndpoint(const std::string& path) {
  // O_NONBLOCK matters because the file type is checked only after opening: without it, a FIFO
  // with a matching name would block here until a writer appeared.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  base::UniqueFd owned(fd);
  struct stat st;
  // The checks run on the open descriptor, not on the path, so the file that passes them is the
  // file that is read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "";
  // One byte more than the limit, so a file of exactly kMaxReferenceBytes is accepted while a
  // longer one fills the extra byte and is refused below.
  std::string data(kMaxReferenceBytes + 1, '\0');
  size_t got = 0;
  // A single read may return less than asked, so this goes on until end of file or a full buffer.
  // An interrupted read is retried.
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxReferenceBytes) return "";
  data.resize(got);
  Reference ref;
  if (base::DecodeJson(data, &ref)) return "";
  if (ref.schema_version != 1 || !StartsWith(ref.endpoint, "unix:")) return "";
  return ref.endpoint;
}

// The names matching "*.instance.json" in `dir`, in lexical order.
std::vector<std::string> ReferenceNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that is missing or cannot be opened counts as empty; the search simply moves on to
  // the next one.
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    constexpr std::string_view kSuffix = ".instance.json";
    // The strict comparison skips a file named just ".instance.json" and keeps the subtraction
    // below from wrapping around for shorter names.
    if (n.size() > kSuffix.size() &&
        n.substr(n.size() - kSuffix.size()) == kSuffix) {
      names.emplace_back(n);
    }
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes it repeatable which files are taken before the
  // candidate limit and which of two equal endpoints comes first.
  std::sort(names.begin(), names.end());
  return names;
}

// The order is a precedence: earlier directories are read first and so win when the limit is
// reached or an endpoint repeats. Without XDG_RUNTIME_DIR the second entry is the relative
// "marrowfen", which InstanceCandidates drops, as it drops an empty first entry. Where /var/run
// links to /run the same files turn up twice, and the endpoint comparison removes the repeats.
std::vector<std::string> ReferenceDirs() {
  std::string runtime = Env("XDG_RUNTIME_DIR");
  return {
      Env("VEVEZUZA_INSTANCE_DIR"),
      runtime.empty() ? "marrowfen" : base::PathJoin({runtime, "marrowfen"}),
      "/run/marrowfen",
      "/var/run/marrowfen",
      "/tmp/marrowfen",
      "/run/quillora",
      "/run",
      "/var/run",
      "/tmp"};
}

// A null `info` or `error` leaves that member out of the object entirely, so a reader can tell
// success from failure by which one is present.
base::Result<std::string> MarshalView(const Instance& i, const rp::Info* info,
                                      const Error* error) {
  return base::MarshalJsonWith([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Field("id", i.id);
    w.FieldOmitEmpty("name", i.name);
    w.Field("endpoint", i.endpoint);
    w.FieldOmitEmpty("tokenFile", i.token_file);
    if (info != nullptr) w.Field("info", *info);
    if (error != nullptr) w.Field("error", *error);
    w.EndObject();
  });
}

// One probed candidate.
struct View {
  Instance instance;
  // ProbeAll sets exactly one of `info` and `error`; Attach relies on this to recognise the
  // instances that answered.
  std::optional<rp::Info> info;
  std::optional<Error> error;
};

// Probes the candidates one after another. A failed probe becomes a view with its error and does
// not stop the rest; only the end of the caller's context fails the whole call.
base::Result<std::vector<View>> ProbeAll(const base::Context& ctx,
                                         const Request& r,
                                         const EffectiveConfig& c) {
  std::vector<View> views;
  for (const Instance& candidate : InstanceCandidates(r, c)) {
    // Checked before each candidate, since otherwise a cancelled command would go on to record a
    // probe failure for each one left.
    if (base::Error e = ctx.Err(); e) return base::Fail(e);
    base::CancelScope scope = base::CancelScope::WithTimeout(ctx, kProbeLimit);
    View v;
    v.instance = candidate;
    base::Result<OwnerClient> probed = Probe(scope.ctx(), candidate);
    if (probed) {
      // Only the information is kept, so the connection ends here. On failure Probe has already
      // closed its client.
      probed->client->Close();
      // The reported id replaces the configured one, so that selecting and saving work with the
      // instance that is running now. It has to be copied before `info` is moved away below.
      v.instance.id = probed->info.instance_id;
      v.info = std::move(probed->info);
    } else {
      v.error = Classify(probed.error());
    }
    views.push_back(std::move(v));
  }
  return views;
}

// The elements are serialized one by one and joined by hand, then embedded as raw JSON. No
// candidates at all gives "[]", which is a valid answer and not an error.
base::Result<CommandResult> ListAnswer(const std::vector<View>& views) {
  std::string list = "[";
  for (const View& v : views) {
    base::Result<std::string> one = MarshalView(
        v.instance, v.info ? &*v.info : nullptr, v.error ? &*v.error : nullptr);
    if (!one) return base::Fail(one.error());
    // A length above 1 means that something already follows the opening bracket, so the first
    // element gets no comma.
    if (list.size() > 1) list.push_back(',');
    list += *one;
  }
  list += "]";
  base::Result<std::string> json = ObjectJson([&](base::JsonWriter& w) {
    w.Field("instances", base::JsonRaw{list});
    w.Field("writable", false);
  });
  if (!json) return base::Fail(json.error());
  return CommandResult::Json(std::move(*json));
}

// `list` with `entry` in place of the first entry of the same name or id,
// or appended.
void PutEntry(std::vector<Instance>& list, const Instance& entry) {
  // Replacing in place keeps the order of the entries in the file.
  for (Instance& i : list) {
    if (i.name == entry.name || i.id == entry.id) {
      i = entry;
      return;
    }
  }
  list.push_back(entry);
}

// The configuration file with the new entry; every other member, and the
// other entries, as the file had them (relative paths stay relative). A
// file that does not exist yet is written whole from the configuration as
// read.
base::Result<std::string> UpdatedConfigText(const std::string& path,
                                            const EffectiveConfig& read,
                                            const Instance& entry,
                                            const std::string* target) {
  base::Result<std::string> raw =
      clistore::ReadFilePrefix(path, (size_t{1} << 20) + 1);
  // Only a missing file may lead to writing a new one. Any other read failure has to stop here, or
  // an existing but unreadable configuration would be replaced.
  if (!raw && !base::IsNotExist(raw.error())) return base::Fail(raw.error());
  if (!raw) {
    Config persisted = PersistedConfig(read);
    std::vector<Instance> list =
        persisted.instances.value_or(std::vector<Instance>{});
    PutEntry(list, entry);
    persisted.instances = std::move(list);
    if (target != nullptr) persisted.default_target = *target;
    base::Result<std::string> body = base::MarshalJson(persisted);
    if (!body) return base::Fail(body.error());
    body->push_back('\n');
    return body;
  }
  // The text is decoded twice: `doc` keeps the members this program does not model, while
  // `as_written` gives the instance list in typed form for PutEntry.
  base::Result<base::JsonValue> doc = base::ParseJson(*raw);
  Config as_written;
  if (!doc || doc->kind() != base::JsonValue::Kind::kObject ||
      base::DecodeJson(*raw, &as_written)) {
    // The re-read under the lock accepted the file; only a writer that
    // ignores the lock could change it in between.
    return base::Fail(CommandError("invalid_config",
                                   "configuration changed while attaching"));
  }
  std::vector<Instance> list =
      as_written.instances.value_or(std::vector<Instance>{});
  PutEntry(list, entry);
  base::Result<std::string> list_json = base::MarshalJson(list);
  if (!list_json) return base::Fail(list_json.error());
  // The typed list goes through text to become a JsonValue, the form in which it can be placed in
  // the document tree.
  base::Result<base::JsonValue> list_value = base::ParseJson(*list_json);
  if (!list_value) return base::Fail(list_value.error());
  // Overwrites the member where it stands, or appends it when absent, so the order of the file's
  // other members is unchanged.
  auto set = [&](const std::string& key, base::JsonValue value) {
    for (base::JsonMember& m : doc->mutable_members()) {
      if (m.name == key) {
        m.value = std::move(value);
        return;
      }
    }
    doc->mutable_members().push_back(base::JsonMember{key, std::move(value)});
  };
  set("instances", std::move(*list_value));
  if (target != nullptr) set("defaultTarget", base::JsonValue::String(*target));
  base::Result<std::string> body = base::MarshalJson(*doc);
  if (!body) return base::Fail(body.error());
  body->push_back('\n');
  return body;
}

// Picks the one running instance that matches and stores it. The order matters: the directory must
// exist before the lock file can be created in it, and the configuration is read again only once
// the lock is held, because `c` was read earlier and another process may have written since.
base::Result<CommandResult> Attach(const base::Context& ctx, const Request& r,
                                   const EffectiveConfig& c,
                                   const std::vector<View>& views) {
  const std::string selector = r.value("instance");
  std::vector<const View*> matches;
  for (const View& v : views) {
    if (!v.info) continue;
    // An empty selector matches each instance that answered, so attaching without --instance works
    // only when exactly one is running; two give a conflict.
    if (!selector.empty() && v.instance.id != selector &&
        v.instance.name != selector) {
      continue;
    }
    matches.push_back(&v);
  }
  if (matches.size() > 1) {
    return base::Fail(
        CommandError("conflict", "select an instance explicitly"));
  }
  if (matches.empty()) {
    // With a single candidate, such as one given by --endpoint, its own probe error says more than
    // a general "no matching running instance".
    if (views.size() == 1 && views[0].error) {
      return base::Fail(AsError(*views[0].error));
    }
    return base::Fail(
        CommandError("instance_unavailable", "no matching running instance"));
  }
  const std::string& path = c.config_path;
  if (base::Error e =
          base::MkdirAll(*base::DefaultEnv(), base::PathDir(path), 0700, true);
      e) {
    return base::Fail(e);
  }
  // The lock object lives until the function returns and so covers the read, the merge and the
  // write. Two attaches running at once would otherwise lose one of the entries.
  base::Result<clistore::Lock> lock =
      clistore::LockFile(ctx, path + ".lock", LockOptionsOf(r));
  if (!lock) return base::Fail(lock.error());
  base::Result<EffectiveConfig> read = ReadConfigSources(false, r);
  if (!read) return base::Fail(read.error());

  Instance entry = matches[0]->instance;
  // The name comes from --name, else from the candidate, else from its id. An unnamed instance
  // with id "abc" is stored as "abc" and gets the target "quillora:abc".
  if (r.has("name")) entry.name = r.value("name");
  if (entry.name.empty()) entry.name = entry.id;
  if (r.has("token-file")) {
    entry.token_file = r.value("token-file");
    // A relative path is resolved against the current directory now, because a later command may
    // run from somewhere else. An explicitly empty --token-file stays empty and so clears the
    // stored one.
    if (!entry.token_file.empty() && !base::PathIsAbs(entry.token_file)) {
      base::Result<std::string> abs = base::PathAbs(entry.token_file);
      if (!abs) return base::Fail(abs.error());
      entry.token_file = *abs;
    }
  }
  // ConnectOwner strips this prefix again and looks up the rest among the names and ids.
  std::string target = "quillora:" + entry.name;
  base::Result<std::string> body = UpdatedConfigText(
      path, *read, entry, r.flag("set-default") ? &target : nullptr);
  if (!body) return base::Fail(body.error());
  if (base::Error e = clistore::AtomicWrite(path, *body); e) {
    return base::Fail(e);
  }
  base::Result<std::string> json = ObjectJson([&](base::JsonWriter& w) {
    w.Field("configPath", path);
    w.Field("instance", entry);
    w.Field("writable", false);
  });
  if (!json) return base::Fail(json.error());
  return CommandResult::Json(std::move(*json));
}

// The owner query result: the instance's answer, then the view members.
base::Result<CommandResult> OwnerQueryResult(const rp::Response& resp) {
  base::Result<std::string> body = base::MarshalJson(resp);
  if (!body) return base::Fail(body.error());
  searchpolicy::Coverage coverage;
  // These coverage values are fixed and not taken from the response: the status is stated as
  // unknown whatever the instance answers.
  coverage.status = "unknown";
  coverage.scope = "search";
  coverage.filtered = true;
  coverage.exclusions = std::vector<searchpolicy::Decision>{};
  base::Result<std::string> tail =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginObject();
        w.Field("view", std::string("index"));
        w.Field("freshness", resp.index.freshness);
        w.Field("sizeMetric", std::string("logicalBytes"));
        w.Field("coverage", coverage);
        w.EndObject();
      });
  if (!tail) return base::Fail(tail.error());
  // Both are objects: join their members.
  std::string joined = body->substr(0, body->size() - 1);
  // The body has lost its closing brace and the tail loses its opening one: {"a":1} and
  // {"view":"index"} become {"a":1,"view":"index"}. An empty body leaves just "{", which must not
  // be followed by a comma.
  if (joined.size() > 1) joined.push_back(',');
  joined += tail->substr(1);
  return CommandResult::Json(std::move(joined));
}

base::Error PutItem(std::ostream& out, bool jsonl, const service::Item& item) {
  if (jsonl) {
    return PutLine(out, [&](base::JsonWriter& w) {
      w.Field("item", item);
      w.Field("schemaVersion", 1);
      w.Field("type", std::string("item"));
    });
  }
  // The path is quoted because it is the one free-form column in a tab-separated row, as in 512,
  // file, "a b".
  std::string line = std::to_string(item.size) + "\t" +
                     (item.is_dir ? "dir" : "file") + "\t" +
                     base::Quote(item.path) + "\n";
  return Put(out, line);
}

// Runs a query or timeline request in one of three forms: one page as a single JSON object, all
// pages as a text table (--all), or JSON lines with a closing summary (--jsonl), which covers one
// page unless --all is given too.
base::Result<CommandResult> OwnerPages(const base::Context& ctx,
                                       std::ostream& out, const Request& r,
                                       const EffectiveConfig& c,
                                       const OwnerClient& owner,
                                       rp::Request req) {
  const bool is_query = req.operation == "query";
  const bool jsonl = r.flag("jsonl");
  const bool all = r.flag("all");
  rp::Response resp;
  // Nothing is written to `out` in this form, so errors are returned as they are, without the
  // StreamError wrapping used below.
  if (!all && !jsonl) {
    if (base::Error e = owner.client->Query(ctx, req, &resp); e) {
      return base::Fail(e);
    }
    base::Result<std::string> json = ObjectJson([&](base::JsonWriter& w) {
      w.Field("complete", resp.complete);
      w.Field("freshness", resp.index.freshness);
      w.Field("index", resp.index);
      w.Field("instanceId", resp.instance_id);
      w.Field("items", resp.items);
      w.Field("nextCursor", resp.next_cursor);
      w.Field("view", std::string("index"));
      w.Field("writable", false);
    });
    if (!json) return base::Fail(json.error());
    return CommandResult::Json(std::move(*json));
  }
  if (all && !jsonl) {
    // Selected again only to show the freshness in the header; if it fails, that text is left
    // empty.
    base::Result<rp::Descriptor> selected =
        OwnerSelection(r, owner.info);  // checked by the caller already
    std::string header = "View: index; freshness: " +
                         (selected ? selected->freshness : std::string()) +
                         "; target: " + c.config.default_target +
                         "\nBYTES\tTYPE\tRESOURCE PATH\n";
    if (base::Error e = Put(out, header); e) return base::Fail(StreamError(e));
  }
  // Runs across pages: pages of 100, 100 and 30 items give a count of 230 in the summary.
  int64_t count = 0;
  while (true) {
    if (base::Error e = owner.client->Query(ctx, req, &resp); e) {
      return base::Fail(StreamError(e));
    }
    for (const service::Item& item : resp.items) {
      if (base::Error e = PutItem(out, jsonl, item); e) {
        return base::Fail(StreamError(e));
      }
      ++count;
    }
    // Without --all a single page is enough, and the summary then carries the cursor from which a
    // caller can continue. An empty cursor marks the last page.
    if (!all || resp.next_cursor.empty()) break;
    (is_query ? req.search.cursor : req.timeline.cursor) = resp.next_cursor;
    // Clears the previous page so that none of its items or cursor can carry over into the next
    // answer. This has to follow the copying of the cursor above.
    resp = rp::Response{};
  }
  // Apart from the count, the summary describes the last page fetched: `complete`, `index` and
  // `nextCursor` come from the final response.
  if (jsonl) {
    base::Error e = PutLine(out, [&](base::JsonWriter& w) {
      w.Field("complete", resp.complete);
      w.Field("count", count);
      w.Field("index", resp.index);
      w.Field("nextCursor", resp.next_cursor);
      w.Field("schemaVersion", 1);
      w.Field("type", std::string("summary"));
      w.Field("view", std::string("index"));
      w.Field("writable", false);
    });
    if (e) return base::Fail(StreamError(e));
  }
  // Flushed before success is reported, so a write that fails late still becomes an error.
  if (base::Error e = Flush(out); e) return base::Fail(StreamError(e));
  return CommandResult::Streamed();
}

}  // namespace

std::string NormalizeEndpoint(const std::string& endpoint) {
  if (!StartsWith(endpoint, "unix:")) return endpoint;
  std::string_view path = endpoint;
  if (StartsWith(path, "unix://")) {
    path.remove_prefix(7);
  } else {
    path.remove_prefix(5);
  }
  return "unix:" + base::PathClean(path);
}

// Collects the endpoints worth probing. An explicit --endpoint excludes all other sources;
// otherwise configured instances come first, then the socket from the environment, then the
// reference files. Nothing is contacted here.
std::vector<Instance> InstanceCandidates(const Request& r,
                                         const EffectiveConfig& c) {
  if (r.has("endpoint")) {
    Instance only;
    only.endpoint = r.value("endpoint");
    only.token_file = r.value("token-file");
    return {only};
  }
  std::vector<Instance> found =
      c.config.instances.value_or(std::vector<Instance>{});
  if (std::string socket = Env("QUILLORA_RUNTIME_SOCKET_API");
      !socket.empty()) {
    Instance i;
    i.endpoint = "unix:" + socket;
    found.push_back(std::move(i));
  }
  for (const std::string& dir : ReferenceDirs()) {
    if (dir.empty() || !base::PathIsAbs(dir)) continue;
    for (const std::string& name : ReferenceNames(dir)) {
      // The limit counts entries before duplicates are removed. It holds back reference files
      // only; configured instances are not cut, however many there are.
      if (found.size() >= kMaxInstanceCandidates) break;
      std::string endpoint = ReferenceEndpoint(base::PathJoin({dir, name}));
      if (endpoint.empty()) continue;
      Instance i;
      i.endpoint = std::move(endpoint);
      found.push_back(std::move(i));
    }
  }
  std::vector<Instance> out;
  std::set<std::string> seen;
  for (Instance& i : found) {
    // The first occurrence stays, so a configured entry with its name and token file wins over the
    // bare endpoint found in a reference file. The endpoint itself keeps its original spelling.
    if (!seen.insert(NormalizeEndpoint(i.endpoint)).second) continue;
    out.push_back(std::move(i));
  }
  return out;
}

// Opens a client and asks for the instance's information. On success the client is still open and
// belongs to the caller, who must close it; on failure it is closed here.
base::Result<OwnerClient> Probe(const base::Context& ctx,
                                const Instance& candidate) {
  base::Result<std::unique_ptr<instanceclient::Client>> client =
      instanceclient::Client::New(candidate.endpoint, candidate.token_file);
  if (!client) return base::Fail(client.error());
  OwnerClient owner;
  owner.client = std::move(*client);
  if (base::Error e = owner.client->Info(ctx, &owner.info); e) {
    owner.client->Close();
    return base::Fail(e);
  }
  return owner;
}

base::Result<CommandResult> InstanceCommand(const base::Context& ctx,
                                            std::ostream& out,
                                            std::ostream& err, const Request& r,
                                            const EffectiveConfig& c) {
  (void)out;
  (void)err;
  base::Result<std::vector<View>> views = ProbeAll(ctx, r, c);
  if (!views) return base::Fail(views.error());
  // Any other command name that reaches this point is treated as an attach.
  if (r.command.name == "instance list") return ListAnswer(*views);
  return Attach(ctx, r, c, *views);
}

// Connects to the instance named by --endpoint or, failing that, by the default target. Only
// configured entries are searched, without discovery, so an instance has to be attached before it
// can be addressed by name.
base::Result<OwnerClient> ConnectOwner(const base::Context& ctx,
                                       const Request& r,
                                       const EffectiveConfig& c) {
  std::string selector = c.config.default_target;
  // 9 is the length of "quillora:", so "quillora:lab" is looked up as "lab".
  if (StartsWith(selector, "quillora:")) selector.erase(0, 9);
  Instance candidate;
  if (r.has("endpoint")) {
    candidate.endpoint = r.value("endpoint");
    candidate.token_file = r.value("token-file");
  } else {
    int count = 0;
    for (const Instance& i :
         c.config.instances.value_or(std::vector<Instance>{})) {
      if (i.id == selector || i.name == selector) {
        // Keeps the first match but goes on counting, so that a selector equal to one entry's name
        // and another's id is reported as ambiguous.
        if (++count == 1) candidate = i;
      }
    }
    if (count == 0) {
      return base::Fail(CommandError(
          "not_found", "instance not attached; use instance attach"));
    }
    if (count > 1) {
      return base::Fail(
          CommandError("conflict", "ambiguous instance selector"));
    }
  }
  if (r.has("token-file")) candidate.token_file = r.value("token-file");
  base::Result<OwnerClient> owner = Probe(ctx, candidate);
  if (!owner) return owner;
  const std::string& id = owner->info.instance_id;
  // A stored id that differs from the reported one means that another instance now answers on this
  // endpoint. With --endpoint there is no stored id, so only --expected-instance can trigger the
  // conflict.
  if ((!candidate.id.empty() && candidate.id != id) ||
      (r.has("expected-instance") && r.value("expected-instance") != id)) {
    owner->client->Close();
    return base::Fail(CommandError(
        "conflict", "instance restarted or changed; attach again"));
  }
  return owner;
}

// Narrows the reported indexes to exactly one and checks it against the --expected options, so
// that a script can notice a changed root or generation before it queries.
base::Result<rp::Descriptor> OwnerSelection(const Request& r,
                                            const rp::Info& info) {
  auto libraries = r.values.find("library");
  size_t given = libraries == r.values.end() ? 0 : libraries->second.size();
  if (given > 1 || r.flag("all-libraries")) {
    return base::Fail(CommandError(
        "unsupported", "owner queries require one authorized library"));
  }
  std::vector<const rp::Descriptor*> candidates;
  const std::string want = r.value("library");
  for (const rp::Descriptor& d : info.indexes) {
    // Without --library each index qualifies, so the option may be left out only when the instance
    // reports a single one.
    if (given == 0 || d.library_id == want || d.name == want) {
      candidates.push_back(&d);
    }
  }
  if (candidates.empty()) {
    return base::Fail(
        CommandError("not_found", "no authorized matching library"));
  }
  if (candidates.size() > 1) {
    return base::Fail(CommandError("conflict", "select one library"));
  }
  const rp::Descriptor& d = *candidates[0];
  if (r.has("expected-root") &&
      r.value("expected-root") != d.root_instance_id) {
    return base::Fail(CommandError("root_changed", "root instance changed"));
  }
  if (r.has("expected-generation")) {
    const std::string v = r.value("expected-generation");
    uint64_t g = 0;
    // The largest 64-bit value, 18446744073709551615, has 20 digits. The digit check is needed as
    // well, because strtoull would accept leading spaces and signs and turn "-1" into a huge
    // number.
    bool ok = !v.empty() && v.size() <= 20;
    for (char ch : v) {
      if (ch < '0' || ch > '9') ok = false;
    }
    if (ok) {
      // 20 digits may still overflow 64 bits.
      errno = 0;
      char* end = nullptr;
      unsigned long long parsed = std::strtoull(v.c_str(), &end, 10);
      // 99999999999999999999 passes the digit check but makes strtoull set errno to ERANGE. errno
      // is cleared beforehand because a successful call leaves it untouched.
      ok = errno == 0 && end != nullptr && *end == '\0';
      g = parsed;
    }
    if (!ok) {
      return base::Fail(
          CommandError("usage", "expected-generation must be an integer"));
    }
    if (g != d.generation) {
      return base::Fail(CommandError("conflict", "generation changed"));
    }
  }
  return d;
}

// Refuses options that a cached owner view cannot honour, before any connection is made. The first
// failing check decides the error, so the order of the checks shows when several options clash. An
// empty error means the operation may go on.
base::Error ValidateOwnerOperation(const Request& r) {
  const std::string& name = r.command.name;
  const std::string source = r.value("source");
  if (r.has("max-temp-bytes") || r.flag("progress-json")) {
    return CommandError(
        "unsupported",
        "capacity progress/budget controls require a local live scan");
  }
  const char* kCachedOnly =
      "owner exposes authorized cached search scope only; filesystem "
      "capacity and CLI policies unavailable";
  if (r.value("scope") == "filesystem" || r.value("metric") == "allocated") {
    return CommandError("unsupported", kCachedOnly);
  }
  if (r.has("expected-policy")) return CommandError("unsupported", kCachedOnly);
  if (!source.empty() && source != "auto" && source != "index" &&
      source != "scan") {
    return CommandError("usage", "source must be auto, index or scan");
  }
  // These two commands need an explicit --source index: leaving the option out, or giving auto or
  // scan, ends here, so cached sizes are not mistaken for current ones.
  if ((name == "space summary" || name == "space top") && source != "index") {
    return CommandError("freshness_unavailable",
                        "current space analysis requires local scan; select "
                        "--source index explicitly for the owner cached view");
  }
  if (r.flag("refresh")) {
    return CommandError("read_only_target",
                        "Quillora indices cannot be refreshed by the CLI");
  }
  if (r.flag("fresh") || source == "scan") {
    return CommandError("freshness_unavailable",
                        "owner index is a cached view; use --target local "
                        "--path for a current scan");
  }
  if (r.has("path") || r.has("temp-dir") || r.flag("print0") ||
      r.flag("verify-exists")) {
    return CommandError("unsupported",
                        "owner resource paths are not host filesystem paths");
  }
  if (name == "analyze") {
    return CommandError("unsupported", "temporary analysis is local-only");
  }
  return {};
}

// Validates, connects, selects an index and then answers. Some commands need only the information
// from the probe; the others build a request that is either paged through OwnerPages or sent once
// at the end.
base::Result<CommandResult> OwnerCommand(const base::Context& ctx,
                                         std::ostream& out, std::ostream& err,
                                         const Request& r,
                                         const EffectiveConfig& c) {
  (void)err;
  if (base::Error e = ValidateOwnerOperation(r); e) return base::Fail(e);
  base::Result<OwnerClient> owner = ConnectOwner(ctx, r, c);
  if (!owner) return base::Fail(owner.error());
  // Closes the client on each return below. It is declared after `owner` and therefore destroyed
  // first, while the reference is still valid.
  struct Closer {
    const OwnerClient& o;
    ~Closer() { o.client->Close(); }
  } closer{*owner};
  const std::string& name = r.command.name;
  // Answered before a library is selected, since it must also work when the instance reports none
  // or several.
  if (name == "library list") {
    base::Result<std::string> json = base::MarshalJson(owner->info);
    if (!json) return base::Fail(json.error());
    return CommandResult::Json(std::move(*json));
  }
  base::Result<rp::Descriptor> selected = OwnerSelection(r, owner->info);
  if (!selected) return base::Fail(selected.error());
  // These need no further request: the descriptor received with the probe is the whole answer.
  if (name == "index status" || name == "library show" ||
      name == "index inspect") {
    base::Result<std::string> json = base::MarshalJson(*selected);
    if (!json) return base::Fail(json.error());
    return CommandResult::Json(std::move(*json));
  }
  if (name == "doctor") {
    base::Result<std::string> json = ObjectJson([&](base::JsonWriter& w) {
      w.Field("healthy", selected->query_supported);
      w.Field("index", *selected);
      w.Field("instance", owner->info);
      w.Field("writable", false);
    });
    if (!json) return base::Fail(json.error());
    return CommandResult::Json(std::move(*json));
  }
  rp::Request req;
  req.schema_version = 1;
  req.resource_id = selected->resource_id;
  req.owner_device_id = selected->owner_device_id;
  base::Result<std::string> dir = RelativeDirOption(r.value("dir"));
  if (!dir) return base::Fail(dir.error());
  req.path = *dir;
  // The ids and the generation come from the probe, so the request states exactly what the
  // selection was based on and the instance can detect a change in between.
  req.expected_instance_id = owner->info.instance_id;
  req.expected_root_instance_id = selected->root_instance_id;
  req.expected_library_id = selected->library_id;
  req.expected_generation = selected->generation;
  const int64_t limit = Limit(r);
  rp::Response resp;
  if (name == "ls") {
    req.operation = "ls";
    req.list_dir.limit = limit;
  } else if (name == "query") {
    req.operation = "query";
    base::Result<service::SearchRequest> search = SearchRequestOf(r);
    if (!search) return base::Fail(search.error());
    req.search = std::move(*search);
    // The pages are fetched and written before this returns, so the client is still open
    // throughout.
    return OwnerPages(ctx, out, r, c, *owner, std::move(req));
  } else if (name == "timeline") {
    req.operation = "timeline";
    base::Result<service::TimelineRequest> timeline = TimelineRequestOf(r);
    if (!timeline) return base::Fail(timeline.error());
    req.timeline = std::move(*timeline);
    return OwnerPages(ctx, out, r, c, *owner, std::move(req));
  } else if (name == "space top") {
    req.operation = "space.top";
    req.cleanup.limit = limit;
    req.cleanup.top_file_limit = limit;
  } else if (name == "space summary") {
    req.operation = "space.summary";
  } else {
    return base::Fail(
        CommandError("unsupported", "unsupported read-only owner command"));
  }
  // Reached by ls, space top and space summary, which are answered by a single response without
  // paging.
  if (base::Error e = owner->client->Query(ctx, req, &resp); e) {
    return base::Fail(e);
  }
  return OwnerQueryResult(resp);
}

}  // namespace zodoriduvi::cli
