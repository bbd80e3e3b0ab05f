/*
 * Runs discovery against real files in temporary trees and a fake engine whose container list the
 * tests set directly. Identities are built from lstat results, so the directories under test have
 * to exist on disk, while paths meant to be refused or missing are simply named. The first tests
 * pin the digest and the containment rule, which identities, signatures and sharing build on. The
 * later ones follow whole discoveries, and the last covers the aufs layer lookup first alone and
 * then through Discover.
 */
#include "tessarine/dockerspace/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/paths.h"
#include "tessarine/dockerspace/fake_engine_test.h"

namespace tessarine::dockerspace {
namespace {

using ::testing::ElementsAre;
using testing::FakeEngine;

// A scratch directory that lives as long as the test's scope. Paths returned by Dir and File are
// absolute, below root, and stop existing once the Tree is destroyed.
struct Tree {
  Tree() {
    char tmpl[] = "/tmp/dockerspace-disc-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~Tree() {
    std::string cmd = "rm -rf " + root;
    // ASSERT macros cannot be used in a destructor, so a failed removal is recorded without
    // leaving the function.
    if (::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string Dir(const std::string& rel) {
    std::string p = root + "/" + rel;
    std::string cmd = "mkdir -p " + p;
    EXPECT_EQ(0, ::system(cmd.c_str()));
    return p;
  }
  // Creates the parent directories first, then writes the file. Opening truncates, so calling it
  // again with the same name replaces the content, which the aufs test uses to swap mount-id
  // values.
  std::string File(const std::string& rel, const std::string& data = "x") {
    std::string p = root + "/" + rel;
    Dir(base::PathDir(rel));
    std::ofstream(p) << data;
    return p;
  }
  std::string root;
};

// Pins the digest to a literal: {1, 2} must be encoded as [1,2] before hashing. A change of
// spacing, escaping or number format would alter every identity derived from it.
TEST(DigestTest, CompactJsonSha256) {
  EXPECT_EQ(Digest(std::vector<uint64_t>{1, 2}),
            "49a64717d5d4cb19952e6eac2946415cf6879adacf9908e7d872332d32c6e684");
  EXPECT_EQ(DigestJSON("[1,2]").size(), 64u);
  // The device comes before the inode in the hashed array; swapping them would give another
  // identity.
  EXPECT_EQ(PathIdentity(2049, 131074), DigestJSON("[2049,131074]"));
  // HTML-safe escaping enters the digest.
  EXPECT_EQ(Digest(std::vector<std::string>{"<a&b>"}),
            DigestJSON(R"(["\u003ca\u0026b\u003e"])"));
}

// "/ab" begins with the text "/a" but has no "/" after it, so it lies outside; a plain prefix test
// would let it in.
TEST(WithinTest, Boundaries) {
  EXPECT_TRUE(Within("/", "/a/b"));
  EXPECT_TRUE(Within("/a/", "/a/b"));
  EXPECT_TRUE(Within("/a", "/a"));
  EXPECT_FALSE(Within("/a", "/ab"));
  EXPECT_FALSE(Within("/a/b", "/a"));
}

TEST(DiscoverTest, SourcesOfContainers) {
  Tree t;
  std::string upper = t.Dir("upper");
  std::string log = t.File("containers/c1/c1-json.log");
  std::string data = t.Dir("srv/data");
  t.Dir("srv/share/sub");
  FakeEngine e;
  Inspect a = FakeEngine::Make('a', "web", upper, log);
  // One host directory mounted twice: one source, aliases in destination order.
  a.mounts = {FakeEngine::Bind(data, "/data"),
              FakeEngine::Bind(data, "/backup")};
  // "/tmp" appears both here and in the mount list below, and must still yield a single source.
  a.host_config.tmpfs = {{"/run", ""}, {"/tmp", ""}};
  Mount listed_tmpfs;
  listed_tmpfs.type = "tmpfs";
  listed_tmpfs.destination = "/tmp";
  a.mounts.push_back(listed_tmpfs);
  Inspect b = FakeEngine::Make('b', "share1", upper + "-b", "");
  // share2 mounts a directory below this one, so the two containers overlap although their host
  // paths differ.
  b.mounts = {FakeEngine::Bind(t.root + "/srv/share", "/s")};
  Inspect c = FakeEngine::Make('c', "share2", "", "");
  c.mounts = {FakeEngine::Bind(t.root + "/srv/share/sub", "/s")};
  Inspect d = FakeEngine::Make('d', "other", "", "");
  // "srv/shared" extends the text "srv/share" without lying below it, so this container must share
  // with nobody.
  d.mounts = {FakeEngine::Bind(t.root + "/srv/shared", "/s")};
  d.host_config.log_config.type = "none";
  // Listed in reverse, so the name order checked below can only come from Discover's sorting.
  e.containers = {d, c, b, a};

  base::Context ctx;
  auto r = Discover(ctx, e);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->containers.size(), 4u);
  EXPECT_EQ(r->containers[0].name, "other");
  EXPECT_EQ(r->containers[3].name, "web");
  const Container& web = r->containers[3];
  EXPECT_EQ(web.daemon_id, "daemon-1");
  // Five mount entries (two binds of one directory, two tmpfs options, one listed tmpfs) shrink to
  // three sources: 1 for the bind, 1 for "/run", 1 for "/tmp". With the writable layer and the log
  // that makes 5.
  ASSERT_EQ(web.sources.size(), 5u);
  EXPECT_EQ(web.sources[0].kind, "writable");
  EXPECT_EQ(web.sources[0].host_path, upper);
  EXPECT_EQ(web.sources[0].status, "ready");
  EXPECT_EQ(web.sources[0].identity, LstatIdentity(upper));
  EXPECT_EQ(web.sources[1].kind, "logs");
  // The log source's identity is that of its directory.
  EXPECT_EQ(web.sources[1].identity, LstatIdentity(base::PathDir(log)));
  // The label is the first alias in sorted order, not the first one listed, which was "/data".
  EXPECT_EQ(web.sources[2].label, "/backup");
  EXPECT_THAT(*web.sources[2].aliases, ElementsAre("/backup", "/data"));
  EXPECT_EQ(web.sources[3].label, "/run");
  EXPECT_EQ(web.sources[3].status, "excluded");
  EXPECT_EQ(web.sources[3].reason, "内存挂载，不计入磁盘数据");
  EXPECT_EQ(web.sources[3].host_path, "");
  EXPECT_EQ(web.sources[4].label, "/tmp");  // listed once
  EXPECT_EQ(web.sources[2].snapshot_path, web.sources[2].id);
  EXPECT_EQ(web.sources[2].id.size(), 24u);

  const Container& share1 = r->containers[1];
  const Container& share2 = r->containers[2];
  // Index 2 is the first mount, after the writable layer and the log. Sharing is reported both
  // ways, from the outer directory and from the inner one.
  EXPECT_THAT(*share1.sources[2].shared_with, ElementsAre("share2"));
  EXPECT_THAT(*share2.sources[2].shared_with, ElementsAre("share1"));
  const Container& other = r->containers[0];
  // Sharing with nobody gives a list that is present but empty, not an absent one.
  EXPECT_TRUE(other.sources[2].shared_with->empty());
  EXPECT_EQ(other.sources[1].reason, "未启用磁盘日志");
  // No upper directory and no log path.
  EXPECT_EQ(share2.sources[0].status, "unsupported");
  EXPECT_EQ(share2.sources[0].reason, "尚未支持此存储驱动的内容明细");
  EXPECT_EQ(share2.sources[1].status, "unsupported");
  EXPECT_EQ(share2.sources[1].reason, "尚未支持此日志驱动");
}

// Each step changes one thing and compares signatures, so a failure points to the input that no
// longer counts.
TEST(DiscoverTest, SignatureFollowsConfigurationAndIdentity) {
  Tree t;
  std::string upper = t.Dir("upper");
  std::string data = t.Dir("data");
  FakeEngine e;
  Inspect a = FakeEngine::Make('a', "web", upper, "");
  e.containers = {a};
  base::Context ctx;
  std::string bare = Discover(ctx, e)->containers[0].signature;
  // A btrfs layer is unsupported but its UpperDir still enters the signature.
  e.containers[0].graph_driver.name = "btrfs";
  auto btrfs = Discover(ctx, e)->containers[0];
  EXPECT_EQ(btrfs.sources[0].status, "unsupported");
  EXPECT_EQ(btrfs.sources[0].host_path, "");
  e.containers[0].graph_driver.data["UpperDir"] = upper + "2";
  EXPECT_NE(Discover(ctx, e)->containers[0].signature, btrfs.signature);
  // Starts again from the original record, so the mount is the only difference from the bare
  // signature.
  e.containers = {a};
  e.containers[0].mounts = {FakeEngine::Bind(data, "/d")};
  std::string mounted = Discover(ctx, e)->containers[0].signature;
  EXPECT_NE(mounted, bare);
  // The same path replaced by a new directory changes the signature.
  ASSERT_EQ(0, ::rename(data.c_str(), (data + ".old").c_str()));
  // The old directory was renamed, not deleted, so its inode stays in use and the new directory
  // cannot receive the same number.
  t.Dir("data");
  EXPECT_NE(Discover(ctx, e)->containers[0].signature, mounted);
}

// The bind on "/l" is a symbolic link to a directory. It is judged as the link itself, so it
// counts as non-disk data instead of leading to its target.
TEST(DiscoverTest, RelativeOrUncleanPathsAndSpecialMounts) {
  Tree t;
  std::string link = t.root + "/link";
  ASSERT_EQ(0, ::symlink("/etc", link.c_str()));
  FakeEngine e;
  Inspect a = FakeEngine::Make('a', "web", "relative/upper", "");
  a.mounts = {FakeEngine::Bind(link, "/l"), FakeEngine::Bind("/srv//x", "/x")};
  Mount nfs;
  nfs.type = "volume";
  nfs.driver = "nfs-plugin";
  nfs.source = "/v";
  nfs.destination = "/v";
  a.mounts.push_back(nfs);
  e.containers = {a};
  base::Context ctx;
  auto r = Discover(ctx, e);
  ASSERT_TRUE(r);
  const auto& s = r->containers[0].sources;
  EXPECT_EQ(s[0].reason, "来源路径无效");
  // A refused path is still reported, so the reason can be read beside the path it concerns.
  EXPECT_EQ(s[0].host_path, "relative/upper");
  EXPECT_EQ(s[2].reason, "非磁盘数据");
  // Mounts come out by destination: "/l", "/v", "/x". The plugin volume was added last but stands
  // before the unclean path.
  EXPECT_EQ(s[3].reason, "尚未支持此卷驱动");
  EXPECT_EQ(s[4].reason, "来源路径无效");
}

// The container is listed but gone when inspected. Discovery starts over and succeeds with the
// remaining one instead of returning an error.
TEST(DiscoverTest, VanishedContainerListsAgainOnce) {
  FakeEngine e;
  e.containers = {FakeEngine::Make('a', "a", "", ""),
                  FakeEngine::Make('b', "b", "", "")};
  e.vanish_once = std::string(64, 'a');
  base::Context ctx;
  auto r = Discover(ctx, e);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->containers.size(), 1u);
  EXPECT_EQ(r->containers[0].name, "b");

  // A well-formed ID that no longer exists is not_found, whereas the short one below is a usage
  // error.
  auto sel = Select(ctx, e, std::string(64, 'a'), "");
  ASSERT_FALSE(sel);
  EXPECT_EQ(CodeOf(sel.error()), "not_found");
  EXPECT_EQ(sel.error().Message(), "容器已不存在，请重新选择");
  auto bad = Select(ctx, e, "abc", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), "usage");
}

// Walks from a valid layout through one broken variant after another. Each error message is
// checked exactly, because Discover appends it to the source's reason.
TEST(AufsTest, WritableLayerInsideTheDockerRoot) {
  Tree t;
  const std::string id(64, 'c');
  const std::string mount_id(64, 'd');
  std::string root = t.Dir("docker");
  // The ID ends with a newline here, which the lookup has to tolerate.
  t.File("docker/image/aufs/layerdb/mounts/" + id + "/mount-id",
         mount_id + "\n");
  t.Dir("docker/aufs/diff/" + mount_id);
  auto layer = AufsWritableLayer(root, id);
  ASSERT_TRUE(layer) << layer.error().Message();
  EXPECT_EQ(*layer, root + "/aufs/diff/" + mount_id);

  EXPECT_EQ(AufsWritableLayer("docker", id).error().Message(),
            "Docker 数据目录或容器 ID 无效");
  t.File("docker/image/aufs/layerdb/mounts/" + id + "/mount-id", "short");
  EXPECT_EQ(AufsWritableLayer(root, id).error().Message(), "mount-id 格式无效");
  t.File("docker/image/aufs/layerdb/mounts/" + id + "/mount-id",
         std::string(200, 'a'));
  // An overlong file gets a different message from a short one: 200 characters are refused as
  // metadata before the format is considered.
  EXPECT_EQ(AufsWritableLayer(root, id).error().Message(),
            "mount-id 不是有效的普通元数据文件");
  // A mount-id that is a link out of the root is never followed.
  std::string f = root + "/image/aufs/layerdb/mounts/" + id + "/mount-id";
  ::unlink(f.c_str());
  // The link's target holds a valid mount ID, so only the link itself can make the lookup fail.
  std::string outside = t.File("outside", mount_id);
  ASSERT_EQ(0, ::symlink(outside.c_str(), f.c_str()));
  EXPECT_FALSE(AufsWritableLayer(root, id));
  ::unlink(f.c_str());
  // The link had to be unlinked first; opening it for writing would have changed the file outside
  // instead.
  t.File("docker/image/aufs/layerdb/mounts/" + id + "/mount-id", mount_id);
  std::string diff = root + "/aufs/diff/" + mount_id;
  // A regular file takes the place of the layer directory under the same name, so the path exists
  // but has the wrong type.
  ASSERT_EQ(0, ::rmdir(diff.c_str()));
  t.File("docker/aufs/diff/" + mount_id);
  EXPECT_EQ(AufsWritableLayer(root, id).error().Message(),
            "AUFS diff 不是普通目录");

  // Discovery reports a failing aufs layer as unavailable with the cause.
  FakeEngine e;
  // Discover takes the aufs root from the daemon's facts, so the fake must report this tree.
  e.info.docker_root_dir = root;
  Inspect a = FakeEngine::Make('c', "old", "", "");
  a.graph_driver.name = "aufs";
  e.containers = {a};
  base::Context ctx;
  auto r = Discover(ctx, e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->containers[0].sources[0].status, "unavailable");
  EXPECT_EQ(r->containers[0].sources[0].reason,
            "无法读取 AUFS 写入层：AUFS diff 不是普通目录");
}

}  // namespace
}  // namespace tessarine::dockerspace
