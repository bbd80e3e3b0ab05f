/*
 * Checks which candidates a failed disk selection offers, in what order and under which match
 * label, along with the exact messages and request words. The disks are plain values built by Fake
 * and passed straight to the functions, so no discovery or index store takes part. Record digs the
 * structured error out of the returned one, and the tests read the recovery record from there. The
 * name comparison helpers are tested directly at the end.
 */
#include "zodoriduvi/cli/disk_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zodoriduvi::cli {
namespace {

// The device and token are derived from `d.name` and `d.id`, because the parameters have been
// moved from by then. The three root fields are equal here, so these tests cannot tell which of
// them a candidate was built from.
disk::Disk Fake(std::string id, std::string name, std::string root) {
  disk::Disk d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.device = "/dev/" + d.name;
  d.root = root;
  d.display_root = root;
  d.search_root = root;
  d.scope_token = "tok-" + d.id;
  return d;
}

EffectiveConfig Config() {
  EffectiveConfig c;
  c.command_name = "tessarine";
  c.config_path = "/etc/c.json";
  c.config.index_store = "/var/idx";
  return c;
}

Request DiskRequest(std::string selection, bool given = true) {
  Request r;
  if (given) r.values["disk"] = {std::move(selection)};
  return r;
}

// On failure it records an expectation and returns an empty static record, so the caller's
// reference stays valid and the test goes on to report its other checks.
const Error& Record(const base::Error& err) {
  const Error* e = FindError(err);
  EXPECT_NE(e, nullptr) << err.Message();
  static const Error none;
  return e != nullptr ? *e : none;
}

TEST(DiskSelectionTest, CandidatesOfAFailedChoice) {
  const std::vector<disk::Disk> disks = {
      Fake("disk-1", "system", "/"),
      Fake("disk-2", "sdb1", "/mnt/sdb1"),
      Fake("disk-3", "data-disk", "/srv/dd"),
      Fake("disk-4", "data", "/mnt/data"),
      Fake("disk-5", "abcde", "/mnt/abcde"),
  };
  struct Case {
    std::string selection;
    std::vector<std::pair<std::string, std::string>> want;  // id, match
  };
  // Ordered by root, not by id or list position: "/", "/mnt/abcde", "/mnt/data", "/mnt/sdb1",
  // "/srv/dd".
  const std::vector<std::pair<std::string, std::string>> all = {
      {"disk-1", "available_disk"},
      {"disk-5", "available_disk"},
      {"disk-4", "available_disk"},
      {"disk-2", "available_disk"},
      {"disk-3", "available_disk"}};
  // Each selector reaches a different rule. "DATA_disk" normalizes to "datadisk", as does
  // "data-disk". "/mnt/Data" differs from a root only in its last element, while
  // "/mnt/data/photos" lies below one. The empty selector resembles nothing and falls back to all
  // disks.
  const std::vector<Case> cases = {
      {"", all},
      {"sdb2", {{"disk-2", "similar_name"}}},
      {"DATA_disk", {{"disk-3", "similar_name"}}},
      // Three code points shorter than abcde: not near.
      {"ab", all},
      {"/mnt/Data", {{"disk-4", "similar_mount_path"}}},
      {"/mnt/data/photos", {{"disk-4", "subdirectory_not_disk_root"}}},
  };
  for (const Case& c : cases) {
    base::Result<disk::Disk> got =
        SelectDisk(disks, DiskRequest(c.selection), Config());
    ASSERT_FALSE(got) << c.selection;
    const Error& e = Record(got.error());
    EXPECT_EQ(e.code, "not_found") << c.selection;
    EXPECT_EQ(e.message, "disk \"" + c.selection +
                             "\" not found; run tessarine disks to discover "
                             "names, IDs and mount roots");
    ASSERT_NE(e.disk_recovery, nullptr);
    const DiskRecovery& rec = *e.disk_recovery;
    EXPECT_EQ(rec.reason, "disk_not_found");
    EXPECT_EQ(rec.retry_policy, "rediscover_then_exact_identity_only");
    EXPECT_FALSE(rec.auto_retry);
    std::vector<std::pair<std::string, std::string>> have;
    for (const DiskCandidate& k : rec.candidates)
      have.push_back({k.id, k.match});
    // Compares the whole list, so an extra candidate, a wrong label or a changed order fails as
    // well as an absent one.
    EXPECT_EQ(have, c.want) << c.selection;
    ASSERT_EQ(rec.next_actions.size(), 1u);
    EXPECT_EQ(rec.next_actions[0].argv,
              (std::vector<std::string>{"disks", "--json", "--target", "local",
                                        "--config", "/etc/c.json",
                                        "--index-store", "/var/idx"}));
  }
  // A trailing slash names the root exactly.
  base::Result<disk::Disk> exact =
      SelectDisk(disks, DiskRequest("/mnt/data/"), Config());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->id, "disk-4");
}

TEST(DiskSelectionTest, TenOfTwelveAndAmbiguousNames) {
  std::vector<disk::Disk> disks;
  // The disks are added in descending order, so the expected ascending result can come only from
  // sorting. Starting at 100 keeps every number at three digits, which makes text order equal
  // numeric order.
  for (int i = 11; i >= 0; --i) {
    std::string n = std::to_string(100 + i);
    disks.push_back(Fake("disk-" + n, "vol" + n + "xyz", "/v/" + n));
  }
  base::Result<disk::Disk> got =
      SelectDisk(disks, DiskRequest("nothing-like-it"), Config());
  ASSERT_FALSE(got);
  const DiskRecovery& rec = *Record(got.error()).disk_recovery;
  ASSERT_EQ(rec.candidates.size(), 10u);
  // Of the roots "/v/100" to "/v/111", the first ten after sorting end at "/v/109"; cutting before
  // sorting would have kept "/v/102" to "/v/111".
  EXPECT_EQ(rec.candidates.front().root, "/v/100");
  EXPECT_EQ(rec.candidates.back().root, "/v/109");

  std::vector<disk::Disk> twins = {Fake("disk-a", "media", "/m1"),
                                   Fake("disk-b", "media", "/m2"),
                                   Fake("disk-c", "other", "/m3")};
  // Assigning to `got` replaces the error through which `rec` was reached, so `rec` must not be
  // read from here on.
  got = SelectDisk(twins, DiskRequest("media"), Config());
  ASSERT_FALSE(got);
  const Error& e = Record(got.error());
  EXPECT_EQ(e.code, "conflict");
  EXPECT_EQ(e.message,
            "disk \"media\" matches multiple disks; select an exact ID or "
            "mount root");
  // "other" does not match when selected alone, so only the twins are listed.
  ASSERT_EQ(e.disk_recovery->candidates.size(), 2u);
  EXPECT_EQ(e.disk_recovery->reason, "disk_ambiguous");
  for (const DiskCandidate& k : e.disk_recovery->candidates) {
    EXPECT_EQ(k.match, "ambiguous_exact");
    ASSERT_EQ(k.next_actions.size(), 1u);
    // Each request names its own disk by id and token, which is what separates two disks that
    // share the name "media".
    EXPECT_THAT(k.next_actions[0].argv,
                testing::ElementsAre(
                    "plan", "--intent", "space", "--disk", k.id,
                    "--expected-scope", "tok-" + k.id, "--target", "local",
                    "--config", "/etc/c.json", "--index-store", "/var/idx"));
    EXPECT_FALSE(k.next_actions[0].effects.at("writesSnapshot"));
  }
  EXPECT_TRUE(e.details.has_value());
}

TEST(DiskSelectionTest, GuardFailure) {
  disk::Disk d = Fake("disk-9", "backup", "/mnt/b");
  // The expected value "old" differs from the disk's token "tok-disk-9"; the function does not
  // compare them itself but reports what it is given.
  const base::Error err =
      DiskGuardError("expected-scope", "old", d.scope_token, d, Config());
  const Error& e = Record(err);
  EXPECT_EQ(e.code, "conflict");
  EXPECT_EQ(e.message,
            "disk \"backup\" changed: --expected-scope no longer matches; "
            "rediscover and verify the intended disk before replanning");
  const DiskRecovery& rec = *e.disk_recovery;
  // The selection is the disk's id, although the message quotes its name.
  EXPECT_EQ(rec.selection, "disk-9");
  EXPECT_EQ(rec.guard, "expected-scope");
  EXPECT_EQ(rec.expected, "old");
  EXPECT_EQ(rec.current, "tok-disk-9");
  EXPECT_EQ(rec.retry_policy, "rediscover_and_revalidate_intent");
  ASSERT_EQ(rec.candidates.size(), 1u);
  EXPECT_EQ(rec.candidates[0].match, "changed_scope");
}

TEST(DiskSelectionTest, NearAndNormalisedNames) {
  struct Case {
    std::string a, b;
    bool near;
  };
  // The pairs sit on the limits: "abcd" to "ab" takes exactly two edits, "kitten" to "sitting"
  // takes three, and "a" is too short even though it equals itself. The 129-byte strings are also
  // equal but exceed the length limit. The pair with umlauts shows that case is folded beyond
  // ASCII.
  const std::vector<Case> cases = {
      {"sdb2", "sdb1", true},
      {"abcd", "ab", true},
      {"abcde", "ab", false},
      {"kitten", "sitting", false},
      {"Data", "dATa", true},
      {"a", "a", false},
      {"ÄBC", "äbd", true},
      {std::string(129, 'x'), std::string(129, 'x'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NearName(c.a, c.b), c.near) << c.a << " " << c.b;
  }
  // Separators and case vanish, so this spelling and the next give the same key; accented letters
  // are kept and lowered, not stripped.
  EXPECT_EQ(NormalizedName("Data-Disk 2"), "datadisk2");
  EXPECT_EQ(NormalizedName("data_disk2"), "datadisk2");
  EXPECT_EQ(NormalizedName("Ünï-Çode"), "ünïçode");
}

}  // namespace
}  // namespace zodoriduvi::cli
