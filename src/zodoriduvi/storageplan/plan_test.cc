/*
 * Pins down how Resolve turns a list of candidates and a request into a Plan: which location wins,
 * with which reason code, and how many bytes it must reserve and may write. Cand and Req build
 * both inputs in memory with healthy defaults, and a test then changes just the field whose effect
 * it checks. Many cases sit on the exact byte where a decision flips, so a changed threshold shows
 * up as a changed code or number. The last two tests fix the JSON text of a plan and the names of
 * location files, both compared as whole strings.
 */
#include "zodoriduvi/storageplan/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_writer.h"

namespace zodoriduvi::storageplan {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

// A healthy candidate: local, writable, with no rejection, and persistent unless the file system
// lives in memory. The identity is built from the path and its length, "/s" giving "{[2 /s]}", so
// different paths count as different file systems.
Candidate Cand(std::string path, uint64_t total, uint64_t available,
               bool system = false, std::string fs = "ext4") {
  Candidate c;
  c.path = path;
  c.mount_path = path;
  c.identity = "{[" + std::to_string(path.size()) + " " + path + "]}";
  c.filesystem = fs;
  c.total_bytes = total;
  c.available_bytes = available;
  c.system = system;
  c.local = true;
  c.persistent = fs != "tmpfs" && fs != "ramfs";
  c.writable = true;
  return c;
}

// Leaves source and mode empty unless given, and grants 4 GiB of memory so that the memory check
// for temporary storage passes unless a test lowers it.
PlanRequest Req(std::string path, std::string source = "",
                std::string mode = "") {
  PlanRequest r;
  r.path = path;
  r.source = source;
  r.mode = mode;
  r.available_memory = 4 * kGiB;
  return r;
}

TEST(ResolveTest, ModeAndSource) {
  std::vector<Candidate> c = {Cand("/s", 100 * kGiB, 50 * kGiB)};
  Plan p = Resolve(c, Req("/s"));
  EXPECT_TRUE(p.ready);
  EXPECT_EQ(p.mode, "persistent");
  EXPECT_EQ(p.source, "default");
  EXPECT_EQ(p.reason_code, "default_location");
  EXPECT_EQ(p.reason, "the default location has sufficient space");
  // 2 GiB, the reserve of a disk that is not a small system disk; SmallReserves covers the lower
  // values.
  EXPECT_EQ(p.reserve_bytes, 2147483648u);
  EXPECT_EQ(p.max_store_bytes, 0u);
  EXPECT_TRUE(p.persistent);

  Plan bad = Resolve(c, Req("/s", "", "forever"));
  EXPECT_FALSE(bad.ready);
  EXPECT_EQ(bad.mode, "forever");
  EXPECT_EQ(bad.reason_code, "invalid_mode");
  EXPECT_EQ(bad.reason, "storage-mode must be persistent or temporary");

  Plan none = Resolve(c, Req("/other"));
  EXPECT_EQ(none.reason_code, "storage_unavailable");

  PlanRequest bound = Req("/s");
  // Cand cannot produce this identity, since a path "9" would have length 1, so the request is
  // bound to a file system that no candidate has. The plan must refuse and echo the bound identity
  // instead of silently moving to the one now at "/s".
  bound.identity = "{[9 9]}";
  Plan changed = Resolve(c, bound);
  EXPECT_FALSE(changed.ready);
  EXPECT_EQ(changed.reason_code, "storage_changed");
  EXPECT_EQ(changed.identity, "{[9 9]}");
  EXPECT_EQ(changed.reserve_bytes, 0u);

  // With the matching identity the same request is accepted, and its source becomes "auto"
  // although the path is still the requested one.
  bound.identity = c[0].identity;
  Plan same = Resolve(c, bound);
  EXPECT_TRUE(same.ready);
  EXPECT_EQ(same.reason_code, "bound_location");
  EXPECT_EQ(same.source, "auto");

  // An existing store outranks the explicit source in the reason code: both requests below say
  // "flag", and only the existing field differs.
  PlanRequest existing = Req("/s", "flag");
  existing.existing = true;
  EXPECT_EQ(Resolve(c, existing).reason_code, "existing_store");
  EXPECT_EQ(Resolve(c, Req("/s", "flag")).reason_code, "explicit_location");
}

// The limit for a small system disk is 8 GiB inclusive. At 8589934592 bytes the plan moves to the
// data disk; one byte more and the default location stays. Half of the disk is free in both cases,
// about 4 GiB, so size and not lack of space decides.
TEST(ResolveTest, SmallSystemDiskBoundary) {
  struct Case {
    uint64_t total;
    std::string path;
    std::string code;
  } cases[] = {
      {8589934592, "/data/s", "small_system_disk"},
      {8589934593, "/s", "default_location"},
  };
  for (const Case& k : cases) {
    std::vector<Candidate> c = {Cand("/s", k.total, k.total / 2, true),
                                Cand("/data/s", 100 * kGiB, 60 * kGiB)};
    Plan p = Resolve(c, Req("/s"));
    EXPECT_TRUE(p.ready) << k.total;
    EXPECT_EQ(p.path, k.path) << k.total;
    EXPECT_EQ(p.reason_code, k.code) << k.total;
    EXPECT_EQ(p.source, k.path == "/s" ? "default" : "auto") << k.total;
  }
}

// The expected reserves fit an eighth of the total, held between 128 MiB and 256 MiB: 1.5 GiB
// gives 192 MiB, 2 GiB reaches the upper bound exactly, and 6 GiB stays there instead of rising to
// 768 MiB. One byte under 1 GiB already gets the lower bound.
TEST(ResolveTest, SmallReserves) {
  struct Case {
    uint64_t total;
    uint64_t reserve;
  } cases[] = {
      {kGiB - 1, 134217728},
      {kGiB + kGiB / 2, 192 * kMiB},
      {2147483648, 268435456},
      {6 * kGiB, 268435456},
  };
  for (const Case& k : cases) {
    // Explicit, so no fallback: the reserve of the small system disk.
    Plan p = Resolve({Cand("/s", k.total, k.total, true)}, Req("/s", "flag"));
    EXPECT_EQ(p.reserve_bytes, k.reserve) << k.total;
    EXPECT_EQ(p.max_store_bytes, 67108864u);
    EXPECT_EQ(p.keep_generations, 1);
  }
  PlanRequest explicit_reserve = Req("/s", "flag");
  // A reserve in the request replaces the derived one. A 2 GiB disk would otherwise reserve 256
  // MiB, more than the 140 MiB available here. Of the 40 MiB above the requested reserve, 16 MiB
  // are held back and 24 MiB may be written.
  explicit_reserve.reserve_bytes = 100 * kMiB;
  Plan p = Resolve({Cand("/s", 2 * kGiB, 100 * kMiB + 40 * kMiB, true)},
                   explicit_reserve);
  EXPECT_TRUE(p.ready) << p.reason;
  EXPECT_EQ(p.reserve_bytes, 100 * kMiB);
  EXPECT_EQ(p.max_write_bytes, 24 * kMiB);
}

// A plan needs 32 MiB (33554432 bytes) above the reserve. Exactly that much is enough, one byte
// less is refused, and the message must carry the exact byte counts.
TEST(ResolveTest, SpaceEdges) {
  const uint64_t r = 2147483648;
  Plan ok = Resolve({Cand("/s", 100 * kGiB, r + 33554432)}, Req("/s", "flag"));
  EXPECT_TRUE(ok.ready);
  Plan short_one =
      Resolve({Cand("/s", 100 * kGiB, r + 33554431)}, Req("/s", "flag"));
  EXPECT_FALSE(short_one.ready);
  EXPECT_EQ(short_one.reason_code, "insufficient_space");
  EXPECT_EQ(short_one.reason,
            "storage \"/s\" has 2181038079 bytes available, below reserved "
            "2147483648 bytes plus safe working headroom");

  // Small storage: the write budget leaves the reserve and a margin.
  const uint64_t small_r = 268435456;
  // The margin is 16 MiB, and the budget is capped at 64 MiB: 40 MiB above the reserve leaves 24
  // MiB, while 100 MiB would leave 84 MiB and is cut to 67108864 bytes.
  struct Case {
    uint64_t available;
    uint64_t max_write;
  } cases[] = {{small_r + 40 * kMiB, 24 * kMiB},
               {small_r + 100 * kMiB, 67108864}};
  for (const Case& k : cases) {
    Plan p =
        Resolve({Cand("/s", 4 * kGiB, k.available, true)}, Req("/s", "flag"));
    EXPECT_TRUE(p.ready) << p.reason;
    EXPECT_EQ(p.max_write_bytes, k.max_write) << k.available;
  }
}

// The requested location is a small system disk, so the plan must choose among the others. The
// largest is already rejected, "/c/s" has less free than its 2 GiB reserve, and "/a/s" and "/b/s"
// have equal space. The tie goes to the lower path, not to the one listed first.
TEST(ResolveTest, FallbackOrder) {
  std::vector<Candidate> c = {
      Cand("/s", 4 * kGiB, 3 * kGiB, true),
      Cand("/zfs-unsuitable", 900 * kGiB, 800 * kGiB, false, "ntfs"),
      Cand("/b/s", 100 * kGiB, 50 * kGiB),
      Cand("/a/s", 100 * kGiB, 50 * kGiB),
      Cand("/c/s", 100 * kGiB, 1 * kGiB),
  };
  c[1].rejected_reason = "filesystem_not_suitable_for_automatic_storage";
  Plan p = Resolve(c, Req("/s"));
  EXPECT_TRUE(p.ready);
  EXPECT_EQ(p.path, "/a/s");
  EXPECT_EQ(p.store_base, "/a/s");
  EXPECT_EQ(p.reason_code, "small_system_disk");
  EXPECT_EQ(p.source, "auto");
  EXPECT_EQ(p.reserve_bytes, 2147483648u);
  ASSERT_TRUE(p.candidates);
  // The plan reports the candidates it passed over too, in input order, which the indexes below
  // rely on. A rejection that came with the input is kept, and one found by Resolve is filled in.
  ASSERT_EQ(p.candidates->size(), 5u);
  EXPECT_EQ((*p.candidates)[1].rejected_reason,
            "filesystem_not_suitable_for_automatic_storage");
  EXPECT_EQ((*p.candidates)[4].rejected_reason, "insufficient_space");

  // The default location is full: "default_storage_insufficient".
  std::vector<Candidate> full = {Cand("/s", 100 * kGiB, kGiB),
                                 Cand("/a/s", 100 * kGiB, 50 * kGiB)};
  Plan q = Resolve(full, Req("/s"));
  EXPECT_EQ(q.reason_code, "default_storage_insufficient");
  EXPECT_EQ(q.path, "/a/s");

  // Nothing admitted: the requested location stays, refused.
  Plan r = Resolve({full[0]}, Req("/s"));
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.reason_code, "insufficient_space");
}

// Temporary mode picks the candidate flagged temporary, even though the request names "/s". Cand
// does not set that flag, so a tmpfs type alone would not show what is tested here.
TEST(ResolveTest, Temporary) {
  Candidate t =
      Cand("/tmp/tessarine-0/snapshots", 2 * kGiB, 2 * kGiB, false, "tmpfs");
  t.temporary = true;
  std::vector<Candidate> c = {Cand("/s", 100 * kGiB, 50 * kGiB), t};
  Plan p = Resolve(c, Req("/s", "", "temporary"));
  EXPECT_TRUE(p.ready) << p.reason;
  EXPECT_EQ(p.path, t.path);
  EXPECT_EQ(p.reason_code, "temporary_requested");
  EXPECT_EQ(p.lifetime_seconds, 3600);
  EXPECT_FALSE(p.persistent);
  EXPECT_EQ(p.source, "auto");
  EXPECT_EQ(p.max_store_bytes, 67108864u);

  PlanRequest low = Req("/s", "", "temporary");
  // One byte under 256 MiB of available memory is enough to refuse temporary storage.
  low.available_memory = 256 * kMiB - 1;
  EXPECT_EQ(Resolve(c, low).reason_code,
            "insufficient_memory_for_temporary_storage");

  // With only a persistent candidate the request fails; it is not served from persistent storage
  // instead.
  Plan none = Resolve({c[0]}, Req("/s", "", "temporary"));
  EXPECT_FALSE(none.ready);
  EXPECT_EQ(none.reason_code, "temporary_storage_unavailable");
}

// Compares the whole text, so field order counts as well as names. Byte counts are quoted strings
// while keepGenerations and lifetimeSeconds are plain numbers, unset times appear as year 1, and
// an empty rejectedReason is left out of the candidate.
TEST(ResolveTest, Json) {
  Plan p = Resolve({Cand("/s", 100 * kGiB, 50 * kGiB)}, Req("/s"));
  base::Result<std::string> j = base::MarshalJson(p);
  ASSERT_TRUE(j);
  EXPECT_EQ(
      *j,
      "{\"schemaVersion\":1,\"ready\":true,\"path\":\"/s\",\"mode\":"
      "\"persistent\",\"source\":\"default\",\"filesystemIdentity\":\"{[2 "
      "/s]}\",\"mountPath\":\"/s\",\"persistent\":true,\"availableBytes\":"
      "\"53687091200\",\"reserveBytes\":\"2147483648\",\"maxWriteBytes\":\"0\","
      "\"usedStoreBytes\":\"0\",\"maxStoreBytes\":\"0\",\"keepGenerations\":0,"
      "\"lifetimeSeconds\":0,\"dockerExpiresAt\":\"0001-01-01T00:00:00Z\","
      "\"storeBase\":\"/s\",\"expiresAt\":\"0001-01-01T00:00:00Z\","
      "\"reasonCode\":\"default_location\",\"reason\":\"the default location "
      "has sufficient space\",\"scanStarted\":false,\"candidates\":[{\"path\":"
      "\"/s\",\"mountPath\":\"/s\",\"filesystemIdentity\":\"{[2 /s]}\","
      "\"filesystem\":\"ext4\",\"totalBytes\":\"107374182400\","
      "\"availableBytes\":\"53687091200\",\"system\":false,\"local\":true,"
      "\"persistent\":true,\"writable\":true,\"removable\":false,"
      "\"temporary\":false}]}");
}

// With source "default" the file name carries no key, whatever the third argument is. With "flag"
// the key of that argument is added, so different explicit locations get different files beside
// the same config.
TEST(LocationFileTest, Names) {
  EXPECT_EQ(Key("abc"), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(LocationFile("/c/config.json", "default", "/s"),
            "/c/config.json.capacity-storage.json");
  EXPECT_EQ(LocationFile("/c/config.json", "flag", "abc"),
            "/c/config.json.capacity-storage-ba7816bf8f01cfea414140de.json");
}

}  // namespace
}  // namespace zodoriduvi::storageplan
