/*
 * Runs the web workspace command from its flags to a stopped server. ParseServe fills a
 * ServeRequest by way of one option table, which also feeds the descriptor and the help text.
 * PrepareServe turns the request into sessions, token authority and server options; RunServe then
 * binds the listener, fetches the token, builds the APIs that need it, creates the server and
 * blocks in Serve. Between preparation and the creation of the server, RunServe has to close the
 * sessions itself when it gives up. Once the rotation handler is set, writes to the output stream
 * share one mutex.
 */
#include "tessarine/cli/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/flags.h"
#include "base/gofmt.h"
#include "base/gotime.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/urlescape.h"
#include "internal/command/output.h"
#include "internal/httpserve/listener.h"
#include "tessarine/dockerspace/api.h"
#include "tessarine/dockerspace/discovery.h"
#include "tessarine/dockerspace/engine.h"
#include "tessarine/dockerspace/service.h"
#include "tessarine/web/web.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/storage.h"
#include "zodoriduvi/searchhttp/searchhttp.h"
#include "zodoriduvi/spaceapp/spaceapp.h"
#include "zodoriduvi/spacehttp/spacehttp.h"
#include "zodoriduvi/storageplan/observe.h"
#include "zodoriduvi/storageplan/plan.h"

namespace tessarine::cli {

namespace cmd = internal::command;

namespace {

constexpr std::string_view kCommand = "tessarine serve";

// One row of the option table. An empty choices list accepts any text, and the default is text
// that must not be null, because the help looks at its first character.
struct ServeOption {
  const char* name;
  const char* type;
  const char* def;
  std::vector<std::string> choices;
  const char* description;
};

// The single source for the option names: ParseServe takes defaults, flags and choices from it,
// ServeDescriptor the catalogue entry and ServeHelp its lines, in this order. Of the types only
// "boolean" changes the parsing; sizes and durations are checked by name in ParseServe, so a new
// row of such a type needs its own check there.
const std::vector<ServeOption>& OptionTable() {
  static const std::vector<ServeOption> table = {
      {"listen",
       "string",
       "127.0.0.1:0",
       {},
       "HTTP HOST:PORT; :PORT listens on all interfaces. Generates a web "
       "token automatically."},
      {"page",
       "string",
       "",
       {"backup", "search", "space", "docker-space"},
       "Initial tab; defaults to space locally and search for an owner."},
      {"token-file",
       "string",
       "",
       {},
       "Optional non-expiring web token, 24..4096 non-whitespace characters; "
       "otherwise an automatic token is reused for 24 hours."},
      {"rotate-web-token",
       "boolean",
       "",
       {},
       "Replace the persisted automatic web token after the listener is "
       "ready; conflicts with --token-file."},
      {"config",
       "string",
       "",
       {},
       "Search configuration; same defaults and VEVEZUZA_CONFIG precedence "
       "as filesystem commands."},
      {"index-store",
       "string",
       "",
       {},
       "Local search index store; flag > environment > search config > "
       "default."},
      {"storage-mode",
       "string",
       "persistent",
       {"persistent", "temporary"},
       "Capacity metadata lifetime; temporary explicitly uses a bounded "
       "one-hour cache."},
      {"snapshot-store",
       "string",
       "",
       {},
       "Capacity snapshot store, separate from index-store; original "
       "flag/environment/config precedence."},
      {"docker-socket",
       "string",
       "/var/run/docker.sock",
       {},
       "Local Docker Unix socket for explicit container space analysis; "
       "remote Docker hosts are not scanned locally."},
      {"min-free-space",
       "size",
       "",
       {},
       "Adaptive reserve: normally 2GiB, 128–256MiB on small system disks or "
       "temporary storage; explicit sizes override it; checked at startup of "
       "each analysis and throughout writes. Low space removes this task's "
       "staging and preserves the previous snapshot."},
      {"scan-memory",
       "size",
       "128MiB",
       {},
       "Process-wide capacity buffer budget; at least 16MiB. Shared across "
       "jobs, with bounded spill/queues; not an RSS hard limit."},
      {"target",
       "string",
       "",
       {},
       "Search target: local or quillora:INSTANCE; never selects a backup "
       "repository."},
      {"disk",
       "string",
       "",
       {},
       "Bind a discovered disk by exact ID, unique name or mount root; "
       "conflicts with --path."},
      {"path",
       "string",
       "",
       {},
       "Bind one local source directory without scanning it; conflicts with "
       "--disk."},
      {"expected-scope",
       "string",
       "",
       {},
       "Verify the selected disk's current mount scope; requires --disk."},
      {"snapshot",
       "string",
       "",
       {},
       "Browse an existing capacity snapshot; does not choose a search "
       "index."},
      {"name",
       "string",
       "",
       {},
       "Name for explicit first-time capacity analysis of the bound source."},
      {"owner-endpoint",
       "string",
       "",
       {},
       "Explicit owner endpoint; requires --target quillora:INSTANCE."},
      {"owner-token-file",
       "string",
       "",
       {},
       "Owner JSON credential file; never uses the web token."},
      {"backup-target",
       "string",
       "",
       {},
       "Optional backup repository path (relative to cwd) or "
       "local/WebDAV/SFTP URI; conflicts with --backup-repository."},
      {"backup-repository",
       "string",
       "",
       {},
       "Optional existing backup repository profile name; never inferred "
       "from a positional path."},
      {"backup-config-dir",
       "string",
       "",
       {},
       "Existing backup profile config directory; separate from search "
       "--config."},
      {"backup-source-id",
       "string",
       "",
       {},
       "Select a backup source; an explicit empty value selects unidentified "
       "revisions."},
      {"backup-revision",
       "string",
       "",
       {},
       "Fix a published backup revision, or latest in the selected source."},
      {"timeout",
       "duration",
       "",
       {},
       "Bound initialization and HTTP lifetime using the same context."},
      {"json",
       "boolean",
       "",
       {},
       "Emit ready and stopped JSON events, with structured errors."},
      {"quiet", "boolean", "", {}, "Suppress the human ready message."},
      {"no-progress", "boolean", "", {}, "Disable human progress output."},
      {"non-interactive",
       "boolean",
       "",
       {},
       "Never prompt; credentials come from explicit existing providers."},
      {"help",
       "boolean",
       "",
       {},
       "Read offline command help without opening config, stores or a "
       "listener."},
  };
  return table;
}

// Records every occurrence of one option into the request.
class RecordingValue final : public base::FlagValue {
 public:
  // The request is borrowed, not owned, and must outlive the flag set that holds this value.
  RecordingValue(ServeRequest* r, std::string name, bool is_bool)
      : r_(r), name_(std::move(name)), bool_(is_bool) {}
  base::Error Set(std::string_view text) override {
    // Two spellings only, because ServeRequest::flag compares the stored text with "true".
    if (bool_ && text != "true" && text != "false") {
      return base::NewError("boolean must be true or false");
    }
    // A repeated option overwrites the earlier value, so the last one wins. The separate mark
    // tells an option given as empty from one not given at all, which the default text alone
    // cannot do.
    r_->values[name_] = std::string(text);
    r_->present[name_] = true;
    return {};
  }
  std::string String() const override { return ""; }
  bool IsBool() const override { return bool_; }

 private:
  ServeRequest* r_;
  std::string name_;
  bool bool_;
};

base::Error Usage(std::string message) {
  return base::NewError(std::move(message), base::Category::kInvalidArgument);
}

// Reports a failure under the fixed command name; the exit code is a fallback, so callers return
// the result of this call as their own.
int Report(const base::Context& ctx, bool machine, std::string_view code,
           std::string_view message, int exit_code,
           std::optional<std::string> details = std::nullopt) {
  cmd::Failure f;
  f.machine = machine;
  f.command = std::string(kCommand);
  f.fallback = exit_code;
  f.error.code = std::string(code);
  f.error.message = std::string(message);
  f.error.details = std::move(details);
  return cmd::WriteFailure(ctx, f);
}

// ---- addresses ----

struct IP {
  // Decides how much of the bytes counts: four for IPv4, with the rest zero, or all sixteen.
  bool v4 = false;
  unsigned char b[16] = {};  // v4 in b[0..3]
  std::string text;
};

// Accepts a numeric address in either family and brings it to one form, so that the checks below
// need not care how it was written. A host name gives no value.
std::optional<IP> ParseIP(std::string_view s) {
  std::string z(s);
  // A zone is cut off, since inet_pton refuses it: "fe80::1%eth0" is read as "fe80::1".
  size_t pct = z.find('%');
  if (pct != std::string::npos) z.resize(pct);
  IP ip;
  if (::inet_pton(AF_INET, z.c_str(), ip.b) == 1) {
    ip.v4 = true;
  } else if (::inet_pton(AF_INET6, z.c_str(), ip.b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0,    0,
                                             0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.b, mapped, 12) == 0) {
      ip.v4 = true;
      // The four address bytes must be moved to the front before the rest is cleared, as the
      // clearing covers the place they came from.
      std::memmove(ip.b, ip.b + 12, 4);
      std::memset(ip.b + 4, 0, 12);
    }
  } else {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.b, buf, sizeof(buf));
  // Written back from the bytes, so different spellings give the same text: "0:0:0:0:0:0:0:1"
  // becomes "::1". EntryURLsForIPs finds duplicates by this text.
  ip.text = buf;
  return ip;
}

bool Unspecified(const IP& ip) {
  for (int i = 0; i < (ip.v4 ? 4 : 16); ++i) {
    if (ip.b[i] != 0) return false;
  }
  return true;
}

bool Loopback(const IP& ip) {
  // In IPv4 the whole 127 block is loopback; in IPv6 only "::1" is, so fifteen zero bytes must be
  // followed by a 1.
  if (ip.v4) return ip.b[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.b[i] != 0) return false;
  }
  return ip.b[15] == 1;
}

// Neither unspecified, loopback, multicast, link-local nor the IPv4
// broadcast address; private ranges count.
bool GlobalUnicast(const IP& ip) {
  if (Unspecified(ip) || Loopback(ip)) return false;
  if (ip.v4) {
    if (ip.b[0] >= 224) return false;  // multicast, reserved, broadcast
    // The IPv4 link-local block, 169.254.
    if (ip.b[0] == 169 && ip.b[1] == 254) return false;
    return true;
  }
  // IPv6 multicast has ff as its first byte.
  if (ip.b[0] == 0xff) return false;
  // Link-local covers ten bits, so only the top two bits of the second byte count: fe80 up to febf
  // match (bf & c0 is 80), fec0 does not.
  if (ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80) return false;
  return true;
}

bool Private(const IP& ip) {
  if (ip.v4) {
    // The second range is 172.16 to 172.31. The mask drops the low four bits, so 31 gives 16 and
    // matches, while 32 stays 32 and does not.
    return ip.b[0] == 10 || (ip.b[0] == 172 && (ip.b[1] & 0xf0) == 16) ||
           (ip.b[0] == 192 && ip.b[1] == 168);
  }
  // Unique local addresses have seven fixed bits; clearing the last bit lets both fc and fd match.
  return (ip.b[0] & 0xfe) == 0xfc;
}

// Escapes the token, so that characters with a meaning in a query survive. Host and page go in as
// they are, so an IPv6 host must already have its brackets.
std::string URLFor(std::string_view hostport, std::string_view page,
                   std::string_view token) {
  return "http://" + std::string(hostport) + "/" + std::string(page) +
         ".html?token=" + base::QueryEscape(token);
}

// Text addresses of the interfaces that are up, without loopback. A failed lookup gives an empty
// list, which costs the LAN entries but does not stop the server.
std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (a->ifa_addr == nullptr || !(a->ifa_flags & IFF_UP) ||
        (a->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET,
                  &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf,
                  sizeof(buf));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6,
                  &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                  sizeof(buf));
    } else {
      // Entries of other families, such as link-layer ones, have no IP address to print.
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

// ---- events ----

std::mutex g_out_mu;  // the rotation handler writes from request threads

// Writes one event as one JSON line. The callback must write exactly one value, the one that
// belongs to "result". Keys stand in alphabetical order here and in the events below. Callers hold
// the output mutex, as this function does not lock.
void WriteEvent(std::ostream& out, std::string_view type,
                const std::function<void(base::JsonWriter&)>& result) {
  base::Result<std::string> line =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginObject();
        w.Field("command", kCommand);
        w.Key("result");
        result(w);
        w.Field("schemaVersion", 1);
        w.Field("type", type);
        w.EndObject();
      });
  // An encoding failure is put into the stream's state, so callers have one thing to test for both
  // kinds of failure.
  if (!line) {
    out.setstate(std::ios::badbit);
    return;
  }
  out << *line << '\n';
  // A program waiting for the event must see it at once, not when a buffer fills.
  out.flush();
}

void WriteStrings(base::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

bool ServeRequest::flag(const std::string& name) const {
  // An unknown name and an unset switch, whose default is the empty text, both read as false.
  auto it = values.find(name);
  return it != values.end() && it->second == "true";
}

// Describes the command for the catalogue without opening anything. Names and options are filled
// from the option table in one pass, so both lists have the same order.
cmd::Descriptor ServeDescriptor() {
  cmd::Descriptor d;
  d.name = "serve";
  d.path = "tessarine serve";
  d.domain = "tessarine";
  d.summary =
      "Serve backup, filename search and capacity snapshots in one "
      "lightweight web workspace.";
  d.usage = "tessarine serve [OPTIONS]";
  std::vector<std::string> names;
  std::vector<cmd::Option> options;
  for (const ServeOption& o : OptionTable()) {
    names.emplace_back(o.name);
    cmd::Option opt;
    opt.name = o.name;
    opt.type = o.type;
    opt.description = o.description;
    opt.default_text = o.def;
    opt.choices = o.choices;
    options.push_back(std::move(opt));
  }
  d.option_names = std::move(names);
  d.options = std::move(options);
  d.examples = {
      {"Open all tabs, configure backup explicitly",
       {"serve", "--backup-target", "./A-repository"}},
      {"Bind a local source", {"serve", "--path", "/mnt/documents"}},
      {"Read-only owner search with independent web credentials",
       {"serve", "--target", "quillora:home", "--page", "search"}},
  };
  d.notes = {
      "One process and port, four tabs; starting or switching tabs never "
      "starts a scan or backup.",
      "Backup is optional and read-only; search and snapshot writes require "
      "explicit guarded actions.",
      "A web session does not grant owner or backup permissions. Validation "
      "opens no listener and does not guarantee later execution.",
  };
  // Starting the server writes neither; the marks stand for the explicit actions that the page
  // offers, as the notes say.
  d.writes_index = true;
  d.writes_snapshot = true;
  d.validation.level = "target-preflight";
  d.validation.checks = std::vector<std::string>{
      "arguments", "configuration", "source identity/scope",
      "backup identity/encryption/source/revision", "token/listen policy"};
  d.validation.execution_rechecks = true;
  // A validation that passed is no promise: the checks run again at execution, and the state may
  // have changed by then.
  d.validation.guarantees_execution = false;
  return d;
}

// Fills the request and returns the first rule that the words break. Defaults are set first, then
// the flags overwrite them, then single values and at last conflicts between options are checked.
base::Error ParseServe(std::span<const std::string> args, ServeRequest* out) {
  ServeRequest& r = *out;
  r = ServeRequest{};
  // Gives every option an entry, so later lookups by name find one even when the option was not on
  // the command line. Nothing is marked as given here.
  for (const ServeOption& o : OptionTable()) r.values[o.name] = o.def;
  base::FlagSet fs("tessarine serve");
  for (const ServeOption& o : OptionTable()) {
    fs.Var(std::make_unique<RecordingValue>(
               &r, o.name, std::string_view(o.type) == "boolean"),
           o.name, o.description);
  }
  std::vector<std::string> words(args.begin(), args.end());
  for (std::string& w : words) {
    // The table has only long names, so the short form is rewritten before parsing.
    if (w == "-h") w = "--help";
  }
  if (base::Error err = fs.Parse(words)) return err;
  // A stray word is refused rather than taken for a backup repository.
  if (!fs.Args().empty()) {
    return Usage(
        "serve accepts flags only; select backup with --backup-target or "
        "--backup-repository");
  }
  // Set before the value checks, so that RunServe can already report their errors in JSON.
  r.json = r.flag("json");
  for (const ServeOption& o : OptionTable()) {
    const std::string& v = r.values[o.name];
    bool given = r.present.count(o.name) != 0;
    // Looks at given options only, since many defaults are empty. The source id is exempt because
    // an explicit empty value selects the revisions without an id.
    if (given && std::string_view(o.type) != "boolean" && v.empty() &&
        std::string_view(o.name) != "backup-source-id") {
      return Usage("--" + std::string(o.name) + " cannot be empty");
    }
    // An empty value can only be a default at this point, as with "page", whose choice is made
    // later in RunServe.
    if (!v.empty() && !o.choices.empty() &&
        std::find(o.choices.begin(), o.choices.end(), v) == o.choices.end()) {
      return Usage("--" + std::string(o.name) + " must be " +
                   base::Join(o.choices, "|"));
    }
  }
  if (r.present.count("timeout") != 0) {
    base::Result<base::Duration> d = base::ParseDuration(r.values["timeout"]);
    // Zero and negative durations are refused along with unreadable ones. RunServe parses the same
    // text again and relies on this check.
    if (!d || d->count() <= 0) {
      return Usage("--timeout requires a positive duration");
    }
  }
  // Parsed only to find errors early; the request keeps the text, and PrepareServe passes that on.
  if (r.present.count("min-free-space") != 0) {
    base::Result<uint64_t> s = zodoriduvi::cli::ParseSize(
        r.values["min-free-space"], "min-free-space");
    if (!s) return s.error();
  }
  // Runs without a test for presence, because the table gives this option a default of 128MiB.
  base::Result<uint64_t> mem =
      zodoriduvi::cli::ParseScanMemory(r.values["scan-memory"]);
  if (!mem) return mem.error();
  // Rotation replaces the saved automatic token, and with a token file that one is not in use.
  if (r.flag("rotate-web-token") && !r.values["token-file"].empty()) {
    return Usage("--rotate-web-token conflicts with --token-file");
  }
  return {};
}

// Answers from the descriptor and the option table alone. JSON mode wraps the descriptor in the
// framework's success answer; text mode prints one line for each option.
int ServeHelp(std::ostream& out, const ServeRequest& r) {
  if (r.json) {
    base::Result<std::string> d = ServeDescriptor().MarshalJSON();
    if (!d) return cmd::kExitIOError;
    return cmd::WriteSuccess(out, "tessarine help", *d);
  }
  cmd::Descriptor d = ServeDescriptor();
  out << "Usage: " << d.usage << "\n" << d.summary << "\n";
  for (const ServeOption& o : OptionTable()) {
    // The longest names have 17 characters, so a width of 22 keeps the descriptions in one column.
    out << "  --" << base::PadRight(o.name, 22) << " " << o.description;
    if (o.def[0] != '\0') out << " (default " << o.def << ")";
    out << "\n";
  }
  out.flush();
  // The stream is tested after the flush, so a write that failed late still changes the exit code.
  return out ? 0 : cmd::kExitIOError;
}

namespace {

// Both closures share the server, which therefore lives until the last copy of the Api is gone.
httpserve::Api SpaceApi(std::shared_ptr<zodoriduvi::spacehttp::Server> api) {
  return httpserve::Api{
      [api](httpserve::Response& rw, const httpserve::Request& rq) {
        api->ServeHTTP(rw, rq);
      },
      [api] { api->Close(); }};
}

}  // namespace

// Builds the session that RunServe uses unless a hook supplies another. The search API is ready at
// once; the space and Docker APIs are returned as factories, because the token and the engine they
// need exist only later in RunServe.
base::Result<WebSession> PrepareWebSessionDefault(const base::Context& ctx,
                                                  const WebSessionSettings& s) {
  // A context that has already ended stops the work before anything is opened.
  if (ctx.Done()) return base::Fail(ctx.Err());
  // The search tree resolves every setting as its commands would: memory
  // budget, configuration, storage plan, owner target (probed), source.
  base::Result<zodoriduvi::cli::WebSession> prepared =
      zodoriduvi::cli::PrepareWebSession(ctx, s);
  if (!prepared) return base::Fail(prepared.error());
  zodoriduvi::cli::WebSession& z = *prepared;
  // Shared on purpose of lifetime: the factories below keep their own reference, so the session
  // outlives this function.
  std::shared_ptr<const zodoriduvi::spaceapp::Session> space = z.space;

  WebSession w;
  w.config_path = z.config_path;
  // Any target other than the local one is served read-only, which also selects the reduced set of
  // APIs below.
  w.read_only = z.target != "local";
  w.space.read_only = w.read_only;
  w.snapshot = space->selected_name();
  w.snapshot_store = z.snapshot_store;
  if (z.storage_plan) {
    const zodoriduvi::cli::StoragePlan& plan = *z.storage_plan;
    w.storage_json = plan.json;
    // Prints path, source and mode, then readiness and reserve; the reason follows after "; " only
    // when there is one.
    w.storage_line =
        fmt::format("{} ({}, {}); ready={}; reserve={} bytes{}{}", plan.path,
                    plan.source, plan.mode, plan.ready, plan.reserve_bytes,
                    plan.reason.empty() ? "" : "; ", plan.reason);
  }
  if (const auto& sp = space->options().storage_plan) {
    // "/api/storage/plan" answers the plan as the file system stands at
    // each request, not as it stood at start.
    w.space.storage_plan = [plan = *sp]() -> base::Result<std::string> {
      // Works on the closure's own copy of the plan, which keeps the answer independent of the
      // session's life.
      zodoriduvi::storageplan::Plan now =
          zodoriduvi::storageplan::Current(plan);
      return base::MarshalJsonWith([&](base::JsonWriter& j) {
        zodoriduvi::storageplan::WriteJson(j, now);
      });
    };
  }

  // The search API over the session's workspace, for the local target and
  // an attached instance alike.
  zodoriduvi::searchhttp::Options ho;
  // The workspace moves into the search server here, so it must not be used through the prepared
  // session afterwards.
  ho.workspace = std::move(z.workspace);
  ho.context = ctx;
  ho.max_jobs = z.max_search_jobs;
  base::Result<std::unique_ptr<zodoriduvi::searchhttp::Server>> search =
      zodoriduvi::searchhttp::Server::New(std::move(ho));
  if (!search) return base::Fail(search.error());
  // Turned into a shared pointer because both closures need the server and a std::function must be
  // copyable, which a unique pointer would prevent.
  std::shared_ptr<zodoriduvi::searchhttp::Server> sapi = std::move(*search);
  w.search = httpserve::Api{
      [sapi](httpserve::Response& rw, const httpserve::Request& rq) {
        sapi->ServeHTTP(rw, rq);
      },
      [sapi] { sapi->Close(); }};

  if (w.read_only) {
    // No capacity work for an attached instance: the space API refuses
    // every capacity request with read_only_target.
    w.make_space_api =
        [](const base::Context& sctx,
           const std::string& token) -> base::Result<httpserve::Api> {
      zodoriduvi::spacehttp::Options o;
      o.disable_capacity = true;
      o.token = token;
      o.context = sctx;
      base::Result<std::unique_ptr<zodoriduvi::spacehttp::Server>> srv =
          zodoriduvi::spacehttp::Server::New(std::move(o));
      if (!srv) return base::Fail(srv.error());
      return SpaceApi(std::move(*srv));
    };
    // Leaves without a Docker factory; RunServe makes no engine for a read-only session either.
    return w;
  }

  w.make_docker_api = [space](
                          const base::Context& dctx,
                          std::shared_ptr<tessarine::dockerspace::Engine> eng)
      -> base::Result<httpserve::Api> {
    // Refers to options inside the session, which the closure keeps alive. Store, memory budget
    // and storage plan are thus the same ones the space API gets below.
    const zodoriduvi::spaceapp::SessionOptions& so = space->options();
    tessarine::dockerspace::Service::Options o;
    o.engine = eng;
    o.capacity_root = so.store_root;
    o.control.min_free_bytes = so.min_free_bytes;
    o.control.memory_bytes = so.memory_bytes;
    o.storage_plan = so.storage_plan;
    o.include_writable = true;
    o.ctx = dctx;
    // Shared between the request handler and the closer, so it still exists when the closer runs.
    auto service =
        std::make_shared<tessarine::dockerspace::Service>(std::move(o));
    return httpserve::Api{tessarine::dockerspace::NewAPIHandler(eng, service),
                          [service] { service->Close(); }};
  };

  // Called by RunServe once the token is known. It copies the limits and stores that the session
  // resolved, so the API works with the same settings.
  w.make_space_api =
      [space](const base::Context& sctx,
              const std::string& token) -> base::Result<httpserve::Api> {
    const zodoriduvi::spaceapp::SessionOptions& so = space->options();
    zodoriduvi::spacehttp::Options o;
    o.storage_plan = so.storage_plan;
    o.store_root = so.store_root;
    o.index_store = so.index_store;
    o.max_builds = so.max_builds;
    o.min_free_bytes = so.min_free_bytes;
    o.memory_bytes = so.memory_bytes;
    o.selected_name = space->selected_name();
    o.token = token;
    o.context = sctx;
    o.prepare_build = [space, sctx](
                          const base::Context&,
                          const zodoriduvi::spacehttp::BuildRequest& req) {
      // Uses the context the API was made with and ignores the one passed for the call, so the
      // preparation does not depend on that call's context. The disk list below does use the
      // call's own.
      return space->PrepareBuild(sctx, req.name, req.disk_id,
                                 req.expected_scope);
    };
    o.disks = [space](const base::Context& dctx) { return space->Disks(dctx); };
    base::Result<std::unique_ptr<zodoriduvi::spacehttp::Server>> srv =
        zodoriduvi::spacehttp::Server::New(std::move(o));
    if (!srv) return base::Fail(srv.error());
    return SpaceApi(std::move(*srv));
  };
  return w;
}

// Opens what the server needs, in this order: address syntax, token file, search session, token
// authority, backup session. When a step fails, `failure` receives the code, text and exit code
// for the report, and the returned error carries the same text; it must not be null.
base::Result<PreparedServe> PrepareServe(
    const base::Context& ctx, const ServeRequest& r,
    const PrepareWebSessionFn& prepare, ServeFailure* failure,
    const PrepareBackupFn& prepare_backup) {
  auto fail = [&](std::string code, std::string message, int exit_code) {
    *failure = {std::move(code), std::move(message), exit_code};
    return base::Fail(base::NewError(failure->message));
  };
  // Throws for a name that has no entry, so the request must come from ParseServe, which fills in
  // every option of the table.
  auto value = [&](const char* name) { return r.values.at(name); };
  std::string host, port;
  // Checks only the form, before anything is opened; RunServe binds the address later.
  if (!internal::httpserve::SplitHostPort(value("listen"), &host, &port)) {
    return fail("usage", "--listen requires HOST:PORT", cmd::kExitUsage);
  }
  PreparedServe p;
  const std::string token_file = value("token-file");
  if (!token_file.empty()) {
    // The mode and the content are both read through this descriptor, so they belong to the same
    // file even when the path is replaced in between.
    base::UniqueFd fd(::open(token_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      return fail("invalid_config",
                  "read web token file: " +
                      base::NewPathError("open", token_file, errno).Message(),
                  3);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      return fail("invalid_config",
                  "read web token file: " +
                      base::NewPathError("stat", token_file, errno).Message(),
                  3);
    }
    // A token others can read or replace is no secret: the same rule as
    // the automatic state file.
    if ((st.st_mode & 077) != 0) {
      // The mask covers the bits of group and others: mode 0600 leaves 0 and passes, 0640 leaves
      // 040 and is refused. The message shows the mode as four octal digits.
      return fail("invalid_config",
                  fmt::format("web token file permissions must not allow "
                              "group or others, got {:04o}",
                              static_cast<unsigned>(st.st_mode & 0777)),
                  3);
    }
    base::Result<std::string> data =
        base::ReadFromFd(fd.get(), token_file, 4097);
    if (!data) {
      return fail("invalid_config",
                  "read web token file: " + data.error().Message(), 3);
    }
    // A token of the full 4096 characters with a line end after it is 4097 bytes and still fits;
    // the trimming below takes the line end off.
    if (data->size() > 4097) {
      return fail("usage", "web token file exceeds its limit", cmd::kExitUsage);
    }
    std::string token(base::TrimSpace(*data));
    // Tested after trimming, so white space around the token does no harm, while white space
    // inside it is refused.
    if (!httpserve::ValidToken(token)) {
      return fail("usage",
                  "web token file must contain 24..4096 non-whitespace "
                  "characters",
                  cmd::kExitUsage);
    }
    // From here on a non-empty value means an explicit token; an empty one means the automatic
    // token with its state file.
    p.file_token = token;
  }
  // Filled by position, so this order must follow the fields of WebSessionSettings. The values are
  // all text, and two swapped lines would still compile.
  WebSessionSettings s{
      value("config"),
      value("index-store"),
      value("snapshot-store"),
      value("storage-mode"),
      value("target"),
      value("path"),
      value("disk"),
      value("snapshot"),
      value("name"),
      value("expected-scope"),
      value("owner-endpoint"),
      value("owner-token-file"),
      r.present.count("min-free-space") ? value("min-free-space") : "",
      value("scan-memory")};
  base::Result<WebSession> session = prepare(ctx, s);
  if (!session) {
    zodoriduvi::cli::WebFailureAnswer a =
        zodoriduvi::cli::WebFailure(session.error());
    // The details are added after this call, because it assigns the whole failure and would wipe
    // details set before.
    auto failed = fail(a.code, a.message, a.exit_code);
    failure->details = a.details;
    return failed;
  }
  p.session = std::move(*session);
  std::string state_path;
  // Only the automatic token has a state file. It lies beside the search configuration, so servers
  // with different configuration directories keep separate tokens.
  if (p.file_token.empty()) {
    std::string dir = base::PathDir(p.session.config_path);
    if (p.session.config_path.empty()) {
      // Never the working directory: the default configuration directory.
      base::Result<zodoriduvi::cli::DefaultPaths> d =
          zodoriduvi::cli::ResolveDefaultPaths();
      if (!d) {
        return fail("invalid_config",
                    "prepare web authentication: " + d.error().Message(), 3);
      }
      dir = base::PathDir(d->config_file);
    }
    state_path = base::PathJoin({dir, webauth::kStateFileName});
  }
  // Receives the explicit token or the state path; the other one is empty.
  base::Result<std::unique_ptr<webauth::Authority>> auth =
      webauth::Authority::Open(ctx, p.file_token, state_path,
                               webauth::AuthorityOptions{});
  if (!auth) {
    return fail("invalid_config",
                "prepare web authentication: " + auth.error().Message(), 3);
  }
  p.auth = std::move(*auth);
  reduvoduvi::cli::WebConfig bc;
  bc.target = value("backup-target");
  bc.repository = value("backup-repository");
  bc.config_dir = value("backup-config-dir");
  bc.source_id = value("backup-source-id");
  bc.revision = value("backup-revision");
  // These marks let the backup side tell an option given as empty from one left out, which matters
  // for the source id.
  bc.target_supplied = r.present.count("backup-target") != 0;
  bc.source_supplied = r.present.count("backup-source-id") != 0;
  base::Result<std::optional<reduvoduvi::application::BrowserSession>> backup =
      prepare_backup(ctx, bc);
  // An error differs from a missing session: an empty optional is a valid answer and means that no
  // backup was configured. The closers may be unset, so each one is tested before its call.
  if (!backup) {
    // What the search side opened is closed again: no server will.
    if (p.session.search.close) p.session.search.close();
    if (p.session.space_api.close) p.session.space_api.close();
    reduvoduvi::cli::WebFailureReport bf =
        reduvoduvi::cli::WebFailure(backup.error());
    return fail(bf.code, bf.message, bf.exit_code);
  }
  // A reference into the result, so the lines below fill the options in place.
  httpserve::Options& o = p.options;
  // Without a session the backup routes answer "not_configured".
  if (*backup) o.backup = MountBackup(**backup);
  // Copied rather than moved, because RunServe still reads the session for its messages and
  // factories.
  o.space = p.session.space;
  o.search = p.session.search;
  o.space_api = p.session.space_api;
  o.docker_space = p.session.docker_space;
  o.docker_select = p.session.docker_select;
  o.assets = web::Handler();
  o.assets_never_block = true;  // the embedded tree, from memory
  // Empty for an automatic token; RunServe puts the current credential here before it creates the
  // server.
  o.token = p.file_token;
  o.auth = p.auth;
  return p;
}

// Binds the engine to the selector that the server calls with a container id and signature. The
// closure shares the engine, so it lives as long as the selector.
httpserve::DockerSelect DockerSelectFor(
    std::shared_ptr<tessarine::dockerspace::Engine> engine) {
  return [engine](const base::Context& ctx, std::string_view id,
                  std::string_view signature)
             -> base::Result<httpserve::DockerContainer> {
    base::Result<tessarine::dockerspace::Selected> s =
        tessarine::dockerspace::Select(ctx, *engine, std::string(id),
                                       std::string(signature));
    if (!s) return base::Fail(s.error());
    // Two kinds of failure are possible: the call itself, tested above, and an error carried
    // inside a result; both end as a plain error for the server.
    if (s->err) return base::Fail(s->err);
    return httpserve::DockerContainer{s->container.id, s->container.signature,
                                      s->container.daemon_id};
  };
}

// Closes what the options hold when no server has taken them over. Which closers exist depends on
// the session, so each is tested. Nothing is reset, so it should run once; RunServe calls it right
// before it returns.
void PreparedServe::CloseUnserved() {
  if (options.space_api.close) options.space_api.close();
  if (options.docker_space.close) options.docker_space.close();
  if (options.search.close) options.search.close();
  if (options.backup && options.backup->close) options.backup->close();
}

// Works out the main URL and the LAN list from the listening address and a given list of interface
// addresses. It does not look at the machine itself, so its result depends on the arguments alone.
EntryURLs EntryURLsForIPs(std::string_view listen_addr,
                          std::span<const std::string> candidates,
                          std::string_view page, std::string_view token) {
  EntryURLs u;
  std::string host, port;
  std::optional<IP> ip;
  if (internal::httpserve::SplitHostPort(listen_addr, &host, &port)) {
    ip = ParseIP(host);
  }
  // A host that is no numeric address is used as written, without a LAN list.
  if (!ip) {
    u.url = URLFor(listen_addr, page, token);
    return u;
  }
  if (!Unspecified(*ip)) {
    u.url = URLFor(listen_addr, page, token);
    if (GlobalUnicast(*ip)) u.lan.push_back(u.url);
    return u;
  }
  std::vector<IP> kept;
  for (const std::string& c : candidates) {
    std::optional<IP> cand = ParseIP(c);
    if (!cand || !GlobalUnicast(*cand)) continue;
    if (ip->v4 && !cand->v4) continue;
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const IP& k) { return k.text == cand->text; })) {
      continue;
    }
    kept.push_back(*cand);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const IP& a, const IP& b) {
    if (a.v4 != b.v4) return a.v4;
    if (Private(a) != Private(b)) return Private(a);
    return a.text < b.text;
  });
  for (const IP& k : kept) {
    // An IPv6 address needs brackets, or its colons would run into the port.
    std::string hp = k.v4 ? k.text : "[" + k.text + "]";
    u.lan.push_back(URLFor(hp + ":" + port, page, token));
  }
  // The wildcard is an address to listen on, not one to open, so the main URL names localhost.
  u.url = URLFor("localhost:" + port, page, token);
  return u;
}

EntryURLs ServeEntryURLs(std::string_view listen_addr, std::string_view page,
                         std::string_view token) {
  std::string host, port;
  std::vector<std::string> candidates;
  if (internal::httpserve::SplitHostPort(listen_addr, &host, &port)) {
    std::optional<IP> ip = ParseIP(host);
    // The interfaces are queried only for a wildcard listener; in the other cases the list would
    // not be read.
    if (ip && Unspecified(*ip)) candidates = InterfaceAddresses();
  }
  return EntryURLsForIPs(listen_addr, candidates, page, token);
}

// Goes through the whole life of the command: parse, prepare, bind, fetch the token, create the
// server, announce, serve. Each stage returns its own report on failure. The output stream must
// outlive the server's request threads, because the rotation handler writes to it.
int RunServe(const base::Context& parent, std::span<const std::string> args,
             std::ostream& out, std::ostream& err, bool force_json,
             const ServeHooks& hooks) {
  ServeRequest r;
  // Kept for now and reported further down, once it is clear whether the answer has to be JSON.
  base::Error perr = ParseServe(args, &r);
  bool json = force_json || r.json;
  base::Context ctx = parent;
  if (json) {
    // Failures take their mode from the interaction's arguments, so a forced JSON mode is added
    // there as "--json" unless it is already present. The interaction is read-only, hence the copy
    // and the new context.
    if (std::shared_ptr<const cmd::Interaction> in = cmd::InteractionOf(ctx)) {
      std::vector<std::string> a = in->args;
      if (std::find_if(a.begin(), a.end(), [](const std::string& w) {
            return w == "--json" || w == "--json=true";
          }) == a.end()) {
        a.push_back("--json");
        ctx = cmd::WithArguments(ctx, a);
      }
    }
  }
  if (perr) return Report(ctx, json, "usage", perr.Message(), cmd::kExitUsage);
  // Comes after the error check, so help beside a wrong option reports the error, and before the
  // preparation, so help opens nothing.
  if (r.flag("help")) return ServeHelp(out, r);

  // Declared outside the block, because the scope must live as long as its context is used: the
  // limit covers the preparation as well as the serving.
  std::optional<base::CancelScope> timeout;
  if (r.present.count("timeout") != 0) {
    base::Result<base::Duration> d = base::ParseDuration(r.values["timeout"]);
    // ParseServe has already accepted this text, so the duration holds a value.
    timeout.emplace(base::CancelScope::WithTimeout(ctx, *d));
    ctx = timeout->ctx();
  }
  ServeFailure f;
  base::Result<PreparedServe> prepared =
      PrepareServe(ctx, r, hooks.prepare, &f, hooks.prepare_backup);
  if (!prepared) {
    return Report(ctx, json, f.code, f.message, f.exit_code, f.details);
  }
  PreparedServe& p = *prepared;
  // Until the server owns them, the sessions' closers run on early return.
  bool server_owns = false;
  auto close_early = [&] {
    if (!server_owns) p.CloseUnserved();
  };

  // Bound before the token is touched: if the address is taken, a requested rotation has not yet
  // replaced the saved token.
  base::Result<internal::httpserve::Listener> listener =
      internal::httpserve::Listener::Listen(r.values["listen"]);
  if (!listener) {
    close_early();
    return Report(ctx, json, "io_error",
                  "listen: " + listener.error().Message(), cmd::kExitIOError);
  }
  bool rotate = r.flag("rotate-web-token");
  base::Result<webauth::Credential> cred =
      rotate ? p.auth->Rotate(ctx) : p.auth->Current(ctx);
  if (!cred) {
    close_early();
    return Report(
        ctx, json, "io_error",
        std::string(rotate ? "rotate web token: " : "read web token: ") +
            cred.error().Message(),
        cmd::kExitIOError);
  }
  // Replaces the empty text of the automatic mode, so the server and the space API below get the
  // same token.
  p.options.token = cred->token;
  // Possible only now that the token is known; the result replaces the API that PrepareServe
  // copied from the session.
  if (p.session.make_space_api) {
    base::Result<httpserve::Api> space =
        p.session.make_space_api(ctx, cred->token);
    if (!space) {
      close_early();
      return Report(ctx, json, "io_error", space.error().Message(),
                    cmd::kExitIOError);
    }
    p.options.space_api = std::move(*space);
  }
  if (!p.session.read_only) {
    // The local Docker Engine: checked here, reached only when a request
    // needs it (entry tickets, the Docker space API).
    std::string socket = r.values["docker-socket"];
    if (socket.empty()) socket = "/var/run/docker.sock";
    base::Result<std::unique_ptr<tessarine::dockerspace::LocalEngine>> engine =
        tessarine::dockerspace::NewEngine(socket);
    if (!engine) {
      close_early();
      return Report(ctx, json, "io_error", engine.error().Message(),
                    cmd::kExitIOError);
    }
    // Shared from here on, because the selector and the Docker space API both keep the engine.
    std::shared_ptr<tessarine::dockerspace::Engine> eng = std::move(*engine);
    // A selector that came with the prepared session takes precedence.
    if (!p.options.docker_select)
      p.options.docker_select = DockerSelectFor(eng);
    if (p.session.make_docker_api) {
      base::Result<httpserve::Api> docker = p.session.make_docker_api(ctx, eng);
      if (!docker) {
        close_early();
        return Report(ctx, json, "io_error", docker.error().Message(),
                      cmd::kExitIOError);
      }
      p.options.docker_space = std::move(*docker);
    }
  }
  base::Result<std::unique_ptr<httpserve::Server>> server =
      httpserve::Server::New(ctx, p.options);
  if (!server) {
    close_early();
    return Report(ctx, json, "io_error", server.error().Message(),
                  cmd::kExitIOError);
  }
  // The server now closes the APIs itself; closing them here as well would do it twice. Later
  // returns therefore leave them alone.
  server_owns = true;
  std::unique_ptr<httpserve::Server>& srv = *server;

  std::string page = r.values["page"];
  // An attached instance has no capacity work to show, so its first page is the search.
  if (page.empty()) page = p.session.read_only ? "search" : "space";
  // The address really bound, not the flag: port 0 lets the system choose, and the URLs need the
  // chosen port.
  const std::string addr = listener->Addr();
  EntryURLs urls = ServeEntryURLs(addr, page, cred->token);
  const bool quiet = r.flag("quiet");
  // Plain HTTP on an address other hosts reach carries the token in clear.
  std::string warning;
  {
    std::optional<IP> ip = ParseIP(listener->ip());
    // A wildcard address is not loopback either, so listening on every interface brings the
    // warning too.
    if (ip && !Loopback(*ip)) {
      warning =
          "listening on a non-loopback address over plain HTTP: the web "
          "token travels unencrypted on the network";
    }
  }

  // Set before Serve starts, since requests can trigger it from then on. It keeps copies of the
  // address, page and modes and only refers to the stream. The URLs are worked out again at each
  // call, so they carry the new token and the interfaces of that moment, and this happens before
  // the lock is taken.
  p.auth->SetRotationHandler([&out, addr, page, json,
                              quiet](const webauth::Credential& c) {
    EntryURLs u = ServeEntryURLs(addr, page, c.token);
    std::lock_guard<std::mutex> g(g_out_mu);
    if (json) {
      WriteEvent(out, "web_token_rotated", [&](base::JsonWriter& w) {
        w.BeginObject();
        w.Key("lanURLs");
        WriteStrings(w, u.lan);
        w.Field("reason", "expired");
        w.Field("tokenExpiresAt", c.expires_at.UTC());
        w.Field("tokenMode", "automatic");
        w.Field("url", u.url);
        w.EndObject();
      });
    } else if (!quiet) {
      out << "Tessarine web token expired and was renewed: " << u.url << "\n";
      for (const std::string& l : u.lan) {
        if (l != u.url) out << "LAN: " << l << "\n";
      }
      out.flush();
    }
    // A stream left in a failed state would swallow every later message and turn the check after
    // the "stopped" event into an error.
    out.clear();  // a failed write here is not the request's concern
  });

  {
    // The handler is already installed, so the start message takes the same lock and cannot be
    // mixed with a rotation message.
    std::lock_guard<std::mutex> g(g_out_mu);
    if (json) {
      WriteEvent(out, "ready", [&](base::JsonWriter& w) {
        w.BeginObject();
        w.Field("backupConfigured", p.options.backup != nullptr);
        w.Key("lanURLs");
        WriteStrings(w, urls.lan);
        w.Field("listen", addr);
        w.Field("scanStarted", false);
        w.Field("snapshot", p.session.snapshot);
        w.Field("snapshotStore", p.session.snapshot_store);
        w.Field("sourceFilesWritable", false);
        w.Key("storage");
        if (p.session.storage_json) {
          // The plan is JSON text already and goes in unquoted; without a plan the key is still
          // there, with null.
          w.Raw(*p.session.storage_json);
        } else {
          w.Null();
        }
        w.Key("tabs");
        WriteStrings(w, {"backup", "search", "space", "docker-space"});
        w.Key("tokenExpiresAt");
        // Only an automatic token expires; for an explicit one the key stays and holds null.
        if (cred->automatic) {
          w.Time(cred->expires_at.UTC());
        } else {
          w.Null();
        }
        w.Field("tokenMode", cred->automatic ? "automatic" : "explicit");
        w.Field("tokenStateRecovered", cred->recovered);
        w.Field("url", urls.url);
        if (!warning.empty()) w.Field("warning", warning);
        w.EndObject();
      });
    } else if (!quiet) {
      if (cred->recovered) {
        out << "Warning: invalid saved web authentication state was "
               "replaced.\n";
      }
      if (!warning.empty()) out << "Warning: " << warning << ".\n";
      out << "Tessarine: " << urls.url << "\n";
      for (const std::string& l : urls.lan) {
        // A listener on one reachable address has the same URL in both places, and it is printed
        // once.
        if (l != urls.url) out << "LAN: " << l << "\n";
      }
      if (!p.session.storage_line.empty()) {
        out << "Capacity storage: " << p.session.storage_line << "\n";
      }
      out << "No scan or backup started. Choose an explicit action in the "
             "page.\n";
      out.flush();
    }
    // If the start message cannot be written, nobody learns the URL, so the command ends before it
    // serves. With "--quiet" nothing was written and the test looks at the stream as it was.
    if (!out) {
      return Report(ctx, json, "io_error", "write ready: write error",
                    cmd::kExitIOError);
    }
  }

  // Blocks until the server ends. An empty error is the normal stop and leads on to the last
  // event.
  base::Error serr = srv->Serve(*listener);
  if (serr) {
    return Report(ctx, json, "io_error", serr.Message(), cmd::kExitIOError);
  }
  // Only JSON mode announces the end; in text mode the command finishes silently with 0. The lock
  // is needed here too, as the handler shares the stream.
  if (json) {
    std::lock_guard<std::mutex> g(g_out_mu);
    WriteEvent(out, "stopped", [](base::JsonWriter& w) {
      w.BeginObject();
      w.Field("stopped", true);
      w.EndObject();
    });
    if (!out) return cmd::kExitIOError;
  }
  (void)err;
  return 0;
}

}  // namespace tessarine::cli
