// The finished sheets a regeneration of all keeps aside, over the real library, store and
// pipeline on the stand-in: a new sheet that lies where the old one lay is not taken for the
// old one; an old sheet whose new one is still on its way stays kept until that download
// ends, and comes back with its crops when the new one fails.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "base/fs.h"
#include "pipeline_fixture.h"
#include "production/pipeline/kept_media.h"

namespace orvane::production::testing_pipeline {
namespace {

constexpr char kStage[] = "character_gen";

std::string png_bytes(int w, int h, int shade) {
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(shade, 120, 200));
  std::vector<uchar> out;
  cv::imencode(".png", m, out);
  return std::string(out.begin(), out.end());
}

class KeptSheets : public PipelineFixture {
 protected:
  struct Sheet {
    Json record;
    std::vector<Json> crops;
  };

  fs::path media_dir() { return library.project_assets_dir(kPid) / "pipeline" / KIND_CHARACTER_IMAGE; }

  // A confirmed sheet with its file and its three view crops.
  Sheet confirmed_sheet(const std::string& owner, int shade) {
    Sheet s;
    const fs::path file = media_dir() / (owner + ".png");
    fs::create_directories(file.parent_path());
    testing_support::spit(file, png_bytes(60, 20, shade));
    s.record = add(KIND_CHARACTER_IMAGE, owner, STATE_CONFIRMED, nullptr, nullptr, path_str(file));
    for (const char* view : {"front", "side", "back"}) {
      const fs::path crop = media_dir() / "view_crops" / (owner + "_" + view + ".png");
      fs::create_directories(crop.parent_path());
      testing_support::spit(crop, png_bytes(20, 20, shade + 1));
      s.crops.push_back(add(KIND_CHARACTER_IMAGE, owner + view, STATE_CONFIRMED, nullptr,
                            Json{{"is_view_crop", true}, {"parent_asset_id", s.record["asset_id"]}}, path_str(crop)));
    }
    return s;
  }

  // The regeneration's start: the sheets kept aside, every sheet reset and its crops gone.
  void regeneration_starts() {
    store.set_stage_status(kPid, kStage, "confirmed");
    ASSERT_TRUE(kept().keep("confirmed"));
    pl->resets.reset_all_assets(kPid, KIND_CHARACTER_IMAGE);
    store.set_stage_status(kPid, kStage, "pending");
  }

  KeptMedia kept() { return KeptMedia(library, store, kPid, kStage); }

  // The record and the file bytes of the asset now, or none when it is gone.
  std::optional<std::pair<Json, std::string>> now(const Json& asset) {
    const std::optional<Json> r = library.get_asset(kPid, jstr(asset, "asset_id"));
    if (!r) return std::nullopt;
    return std::make_pair(*r, testing_support::slurp(jstr(*r, "media_path")));
  }
  void expect_back(const Sheet& s, const std::map<std::string, std::string>& bytes) {
    for (const Json& a : [&] {
           std::vector<Json> all{s.record};
           all.insert(all.end(), s.crops.begin(), s.crops.end());
           return all;
         }()) {
      const auto got = now(a);
      ASSERT_TRUE(got) << jstr(a, "owner_ref");
      EXPECT_EQ(jstr(got->first, "state"), STATE_CONFIRMED) << jstr(a, "owner_ref");
      EXPECT_EQ(jstr(got->first, "media_path"), jstr(a, "media_path")) << jstr(a, "owner_ref");
      EXPECT_TRUE(got->second == bytes.at(jstr(a, "asset_id"))) << jstr(a, "owner_ref");
    }
  }
  std::map<std::string, std::string> bytes_of(const Sheet& s) {
    std::map<std::string, std::string> out;
    out[jstr(s.record, "asset_id")] = testing_support::slurp(jstr(s.record, "media_path"));
    for (const Json& c : s.crops) out[jstr(c, "asset_id")] = testing_support::slurp(jstr(c, "media_path"));
    return out;
  }
};

// A new sheet generated where the old one lay is the new one: it keeps its bytes and stays
// unconfirmed, its old crops stay gone, and the stage is not confirmed over it; the sheet with
// no new one comes back whole. The old one stays kept until the new one is confirmed.
TEST_F(KeptSheets, ANewSheetWhereTheOldOneLayIsNotTakenForTheOld) {
  make_pipeline(false);
  const Sheet a = confirmed_sheet("林岚", 10), b = confirmed_sheet("老陈", 90);
  const auto b_bytes = bytes_of(b);
  regeneration_starts();
  const std::string fresh = png_bytes(60, 20, 200);
  testing_support::spit(jstr(a.record, "media_path"), fresh);
  library.set_asset_state(kPid, jstr(a.record, "asset_id"), STATE_GENERATED,
                          Json{{"media_path", a.record["media_path"]}});

  EXPECT_EQ(kept().restore(), 1);
  const auto got = now(a.record);
  ASSERT_TRUE(got);
  EXPECT_EQ(jstr(got->first, "state"), STATE_GENERATED);
  EXPECT_TRUE(got->second == fresh);
  for (const Json& c : a.crops) EXPECT_FALSE(library.get_asset(kPid, jstr(c, "asset_id"))) << jstr(c, "owner_ref");
  expect_back(b, b_bytes);
  EXPECT_EQ(store.stage_status(kPid, kStage), "pending");
  // The old sheet and its crops stay kept until the user's word on the new one.
  ASSERT_TRUE(fs::exists(kept().manifest()));
  const Json manifest = read_json_file(kept().manifest());
  EXPECT_EQ(manifest["items"].size(), 1 + a.crops.size());
  for (const Json& item : manifest["items"]) {
    const Json& rec = item["record"];
    EXPECT_TRUE(rec["asset_id"] == a.record["asset_id"] || jget(rec["extra"], "parent_asset_id") == a.record["asset_id"])
        << rec.dump();
  }
  pl->queue.confirm_asset(kPid, jstr(a.record, "asset_id"));
  EXPECT_FALSE(fs::exists(kept().manifest()));
  EXPECT_FALSE(fs::exists(kept().dir()));
  EXPECT_TRUE(now(a.record)->second == fresh);
}

// An old sheet whose new one is still downloading stays kept through the run's end; when that
// download fails the old sheet comes back by itself with its crops, and with every sheet back
// the stage is confirmed again.
TEST_F(KeptSheets, AnOldSheetWaitsForItsNewOnesDownloadAndComesBackWhenItFails) {
  clock.block_when = [](double s) { return s == RETRY_DELAY; };
  // The new sheet's download is held at its first pause between tries.
  clock.hold_when = [](double s) { return s == OutputDownload::kFetches.first_pause; };
  make_pipeline();
  const Sheet a = confirmed_sheet("林岚", 10), b = confirmed_sheet("老陈", 90);
  const auto a_bytes = bytes_of(a), b_bytes = bytes_of(b);
  regeneration_starts();
  engine->add_http_fault(engine_answer("GET", "/view", 503, "Service Unavailable", -1));
  ASSERT_TRUE(pl->queue.queue_single(kPid, a.record["asset_id"]));
  ASSERT_TRUE(eventually([&] { return clock.held.load() == 1; }));

  // The run ends (stopped) while the download is under way: the other sheet comes back, this
  // one stays kept.
  EXPECT_EQ(kept().restore(), 1);
  expect_back(b, b_bytes);
  EXPECT_TRUE(fs::exists(kept().manifest()));
  EXPECT_EQ(store.stage_status(kPid, kStage), "pending");

  // The download fails on every further try.
  clock.let_go();
  ASSERT_TRUE(eventually([&] { return !fs::exists(kept().manifest()); }, 30000)) << stored(a.record).dump();
  expect_back(a, a_bytes);
  expect_back(b, b_bytes);
  EXPECT_EQ(store.stage_status(kPid, kStage), "confirmed");
  EXPECT_FALSE(fs::exists(kept().dir()));
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u);
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
