/*
 * Pins down the option helpers and the key material derived from options. The first tests compare
 * expanded features, phase messages, the instrumentation's JSON and feature lists with literal
 * values, so a changed key, order or message shows up at once. The rest drive CryptoMaterial with
 * and without configured keys, encrypt with a writer's material and decrypt with a reader's, and
 * check that path encryption turns on for one exact mode text.
 */
#include "reduvoduvi/repository/options.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "extras/sio/sio.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/format/chunk_header.h"
#include "reduvoduvi/metadata/entry.h"
#include "reduvoduvi/repository/key_material.h"

namespace reduvoduvi::repository {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(OptionsTest, ExpandedFeaturesAlwaysHoldMountBoundary) {
  Options o;
  EXPECT_EQ(o.ExpandedFeatures(),
            std::vector<features::Feature>{"mountBoundary"});
  // A repeat and an empty name go in; one sorted list without either must come out.
  o.enabled_features = {"xattr", "", "xattr"};
  EXPECT_EQ(o.ExpandedFeatures(),
            (std::vector<features::Feature>{"mountBoundary", "xattr"}));
  o.docker_raw_mode = true;
  std::vector<features::Feature> raw = o.ExpandedFeatures();
  // The exact raw list belongs to the features module, so the test asks that each of its features
  // is present and that the result is sorted.
  for (const features::Feature& f : features::DockerRawFeatures()) {
    EXPECT_TRUE(features::Contains(raw, f)) << f;
  }
  EXPECT_TRUE(std::is_sorted(raw.begin(), raw.end()));
}

TEST(OptionsTest, PhaseMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"preparing", "Preparing backup"},
      {"scanning", "Scanning files"},
      {"capturing", "Backing up files"},
      {"uploading", "Uploading data"},
      {"metadata", "Writing metadata"},
      {"publishing", "Publishing revision"},
      {"finalizing", "Finalizing backup"},
      {"completed", "Completed"},
      {"other", ""},
  };
  for (const auto& [phase, msg] : cases) EXPECT_EQ(PhaseMessage(phase), msg);
}

TEST(OptionsTest, InstrumentationJsonKeysInOrder) {
  Instrumentation in;
  in.cdc_segmentation_policy = "hybrid";
  in.cdc_large_file_threshold_bytes = 16777216;
  // A negative value in the last field shows that signed numbers are written as they are and that
  // nothing follows quickIndexNanos.
  in.quick_index_nanos = -1;
  EXPECT_EQ(
      in.Json(),
      "{\"quickIndexHit\":false,\"quickIndexFallbackReason\":\"\","
      "\"fallbackReason\":\"\",\"orderedMergeUsed\":false,\"statCount\":0,"
      "\"metadataLookupCount\":0,\"reusedChunkHeaderReads\":0,"
      "\"reusedFiles\":0,\"cdcSegmentationPolicy\":\"hybrid\","
      "\"cdcLargeFileThresholdBytes\":16777216,\"cdcContinuousFiles\":0,"
      "\"cdcResetFiles\":0,\"cdcContinuousBytes\":0,\"cdcResetBytes\":0,"
      "\"cdcForcedFlushes\":0,\"planNanos\":0,\"dataPipelineNanos\":0,"
      "\"dataCaptureWallNanos\":0,\"dataSplitWallNanos\":0,"
      "\"dataMakeChunkNanos\":0,\"dataUploadPushNanos\":0,\"encryptNanos\":0,"
      "\"dataPutNanos\":0,\"metadataBuildNanos\":0,\"metadataPutNanos\":0,"
      "\"manifestPutNanos\":0,\"warningPutNanos\":0,\"preparePutNanos\":0,"
      "\"leasePutNanos\":0,\"verifyNanos\":0,\"leaseRenewNanos\":0,"
      "\"publishNanos\":0,\"finalizeStateNanos\":0,\"quickIndexNanos\":-1}");
}

TEST(OptionsTest, FeatureUsageLists) {
  FeatureUsage u;
  EXPECT_TRUE(u.Result().used.empty());
  // The names come back sorted, and the sets left untouched stay empty lists.
  u.used = {"xattr", "hardlink"};
  u.enabled = {"a"};
  FeatureUsage::Lists l = u.Result();
  EXPECT_EQ(l.used, (std::vector<features::Feature>{"hardlink", "xattr"}));
  EXPECT_EQ(l.enabled, std::vector<features::Feature>{"a"});
  EXPECT_TRUE(l.skipped.empty());
}

TEST(KeyMaterialTest, ObjectIDKeyOnlyOnExplicitRequest) {
  crypto::Material none;
  // No key from either source and no request for the built-in one is an error, not a silent
  // default.
  auto missing = CryptoMaterial(none, {}, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), metadata::kErrNoObjectIDKey));

  auto filler = CryptoMaterial(none, {}, true);
  ASSERT_TRUE(filler.has_value());
  EXPECT_EQ(filler->object_id_key, B(metadata::kDefaultObjectIDKey));
  EXPECT_EQ(filler->chunk_key, std::vector<uint8_t>(32, 't'));
  EXPECT_EQ(filler->chunk_nonce, std::vector<uint8_t>(32, 'n'));
  EXPECT_EQ(filler->key_id, 1u);
  EXPECT_TRUE(IsFillerMaterial(*filler));
  // The path key follows from the chunk key: SHA-256 over the text tess-path and the 32 chunk key
  // bytes.
  base::Sha256Digest d = base::Sha256("tess-path" + std::string(32, 't'));
  EXPECT_EQ(filler->path_key, std::vector<uint8_t>(d.begin(), d.end()));

  // An object ID key of the caller's own does not change the verdict: with no chunk key configured
  // the material still counts as filler.
  auto keyed = CryptoMaterial(none, B("repo-key"), false);
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->object_id_key, B("repo-key"));
  EXPECT_TRUE(IsFillerMaterial(*keyed));
}

TEST(KeyMaterialTest, ConfiguredMaterialKeepsItsKeys) {
  crypto::Material m;
  m.chunk_key = std::vector<uint8_t>(32, 1);
  m.chunk_nonce = std::vector<uint8_t>(32, 2);
  m.object_id_key = B("derived");
  m.key_id = 7;
  auto got = CryptoMaterial(m, {}, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->object_id_key, B("derived"));
  EXPECT_FALSE(IsFillerMaterial(*got));
  // With no path key configured, the one that PathEncryptionKey derives is filled in.
  EXPECT_EQ(got->path_key, PathEncryptionKey(m));
  EXPECT_EQ(got->key_id, 7u);
  // The same key given twice is fine; a different one would key chunk IDs
  // and object IDs apart.
  EXPECT_TRUE(CryptoMaterial(m, B("derived"), false).has_value());
  // The two keys disagree, and asking for the built-in key does not override that.
  auto mismatch = CryptoMaterial(m, B("identity-text"), true);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(base::Is(mismatch.error(), kErrObjectIDKeyMismatch));
  // A configured path key is kept in place of the derived one.
  m.path_key = std::vector<uint8_t>(32, 9);
  EXPECT_EQ(CryptoMaterial(m, {}, false)->path_key, m.path_key);
}

TEST(KeyMaterialTest, WriterAndReaderAgreeOnFillerMaterial) {
  Options writer;
  writer.use_built_in_object_id_key = true;
  // The writer goes through Options and the reader through plain arguments; both must reach the
  // same keys, or the decryption below fails.
  auto wm = CryptoMaterial(writer);
  auto rm = CryptoMaterial(crypto::Material{}, {}, true);
  ASSERT_TRUE(wm.has_value() && rm.has_value());
  std::vector<uint8_t> plain(70000, 'x');
  format::ChunkID id;
  id.bytes[0] = 1;
  std::vector<uint8_t> stored;
  sio::VectorWriter out(&stored);
  auto enc = crypto::EncryptDataChunkWithChunkIDTo(out, plain, *wm, id);
  ASSERT_TRUE(enc.has_value()) << enc.error().Message();
  // The first 128 bytes of the stored object are its header; the reader takes its parameters from
  // there.
  auto header = format::DecodeDataChunkHeaderV1(
      std::span<const uint8_t>(stored).first(128));
  ASSERT_TRUE(header.has_value());
  auto obj = std::make_shared<sio::BytesReaderAt>(stored);
  auto dec = crypto::NewDecryptReaderAt(obj, *header, *rm);
  ASSERT_TRUE(dec.has_value()) << dec.error().Message();
  std::vector<uint8_t> back(plain.size());
  sio::IoResult r = (*dec)->ReadAt(back, 0);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(back, plain);
}

TEST(KeyMaterialTest, PathEncryptionOnlyForPathIndexV1) {
  auto m = CryptoMaterial(crypto::Material{}, B("k"), false);
  ASSERT_TRUE(m.has_value());
  // The mode is matched by exact text: even the upper-case spelling gives none, with key and
  // repository ID left out.
  for (std::string_view mode : {"", "none", "PATH-INDEX-V1", "other"}) {
    crypto::PathEncryptionOptions o =
        PathEncryptionOptionsFor(mode, "repo", "rev", *m);
    EXPECT_EQ(o.mode, "none") << mode;
    EXPECT_FALSE(o.Enabled());
    EXPECT_TRUE(o.key.empty());
    EXPECT_TRUE(o.repo_id.empty());
  }
  crypto::PathEncryptionOptions o =
      PathEncryptionOptionsFor("path-index-v1", "repo", "rev", *m);
  EXPECT_EQ(o.mode, "path-index-v1");
  EXPECT_EQ(o.key, m->path_key);
  EXPECT_EQ(o.repo_id, "repo");
  EXPECT_EQ(o.revision_id, "rev");
  EXPECT_EQ(o.key_id, 1u);
  EXPECT_TRUE(o.Validate().ok());
}

}  // namespace
}  // namespace reduvoduvi::repository
