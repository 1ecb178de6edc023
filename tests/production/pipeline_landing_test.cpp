// A result and its asset's record against the stand-in: a download lands in the asset's file
// only while the record still waits for its task, a card's stop and redo keep what is made, the
// old images a regeneration kept come back only over their own bytes, and the outputs a
// download fetches are the ones the end of its prompt named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include <atomic>

#include "base/fs.h"
#include "engine/comfyui_transport.h"
#include "engine/output_files.h"
#include "pipeline_fixture.h"
#include "production/pipeline/kept_media.h"

namespace orvane::production::testing_pipeline {
namespace {

std::string png_bytes(int w, int h, int shade) {
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(shade, 255 - shade, 90));
  std::vector<uchar> out;
  cv::imencode(".png", m, out);
  return std::string(out.begin(), out.end());
}

fake::HttpFault view_fault(int status, std::chrono::milliseconds delay, int times) {
  fake::HttpFault f;
  f.method = "GET";
  f.path = "/view";
  f.status = status;
  f.body = status ? "Not Found" : "";
  f.delay = delay;
  f.times = times;
  return f;
}

// The history of `prompt` answered as an entry with these outputs (one save node).
fake::HttpFault history_naming(const std::string& prompt, const Json& images, bool completed, int times) {
  Json entry{{"prompt", Json::array()},
             {"outputs", images.empty() ? Json::object() : Json{{"9", {{"images", images}}}}},
             {"status", {{"status_str", "success"}, {"completed", completed}, {"messages", Json::array()}}}};
  fake::HttpFault f;
  f.method = "GET";
  f.path = "/history/" + prompt;
  f.status = 200;
  f.body = Json{{prompt, entry}}.dump();
  f.content_type = "application/json";
  f.times = times;
  return f;
}

class PipelineLanding : public PipelineFixture {
 protected:
  fs::path scene_file(const std::string& aid) {
    return library.project_assets_dir(kPid) / "pipeline" / KIND_SCENE_IMAGE / (aid + ".png");
  }
  // A confirmed asset of `kind` whose image (its own bytes) lies at its pipeline path.
  Json confirmed(const std::string& kind, const std::string& owner, const std::string& bytes) {
    const Json a = add(kind, owner, STATE_CONFIRMED);
    const std::string aid = jstr(a, "asset_id");
    const fs::path file = library.project_assets_dir(kPid) / "pipeline" / kind / (aid + ".png");
    fs::create_directories(file.parent_path());
    testing_support::spit(file, bytes);
    const std::string media = path_str(file);
    library.update_asset_fields(kPid, aid,
                                Json{{"media_path", media},
                                     {"media_url", "/api/asset_file?path=" + media},
                                     {"media_type", "image"},
                                     {"seed", 7}});
    return stored(a);
  }
  // 重新生成 of the scenes as its route does it once the user said yes: the made ones kept, the
  // stage's tasks cleared, its assets reset.
  bool regenerate_scenes() {
    const bool kept = KeptMedia(library, store, kPid, "scene_gen").keep(store.stage_status(kPid, "scene_gen"));
    pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE, "regen_all(scene_gen)");
    pl->resets.reset_all_assets(kPid, KIND_SCENE_IMAGE);
    return kept;
  }
  // The stage's 停止 as its route does it.
  void stop_scenes() {
    pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE, "stop_stage(scene_gen)");
    pl->resets.reset_interrupted_assets(kPid, KIND_SCENE_IMAGE, false);
  }
  bool settled(const Json& a) {
    const std::string st = state_of(a);
    return st != STATE_QUEUED && st != STATE_GENERATING && !pl->reports.is_asset_in_flight(kPid, jstr(a, "asset_id")) &&
           !orch->is_busy();
  }
  std::string media_bytes(const Json& a) { return testing_support::slurp(path_from(jstr(stored(a), "media_path"))); }
  // The outputs the engine's history names for a prompt.
  Json outputs_of(const std::string& prompt) {
    return engine::collect_output_files(client.get_history(prompt), prompt, engine->base_url());
  }
  // The bytes the engine serves for an output.
  std::string served(const Json& file) {
    return client.transport()
        .get("/view?filename=" + jstr(file, "filename") + "&subfolder=&type=output", 10)
        .body;
  }
  std::string prompt_of(const Json& a) {
    std::string prompt;
    EXPECT_TRUE(eventually([&] {
      prompt = jstr(jget(stored(a), "extra"), "prompt_id");
      return !prompt.empty();
    }));
    return prompt;
  }
};

// The card's 停止 while a finished prompt's output downloads leaves the download alone: the
// output comes home as the asset's media, unconfirmed in step mode, and its 生成 sends nothing.
TEST_F(PipelineLanding, ACardStopDuringAFinishedDownloadKeepsTheResult) {
  make_pipeline();
  engine->add_http_fault(view_fault(0, std::chrono::milliseconds(1500), 1));
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  const std::string aid = jstr(scene, "asset_id");
  ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
  ASSERT_TRUE(eventually([&] { return engine->requests_to("/view").size() == 1; }));

  pl->resets.stop_asset(kPid, aid);
  ASSERT_TRUE(eventually([&] { return settled(scene); })) << stored(scene).dump();
  const Json got = stored(scene);
  EXPECT_EQ(jstr(got, "state"), STATE_GENERATED) << got.dump();
  EXPECT_FALSE(cv::imread(jstr(got, "media_path")).empty()) << got.dump();

  pl->queue.queue_single(kPid, aid);
  ASSERT_TRUE(eventually([&] { return settled(scene); }));
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u) << "no second prompt";
}

// 重新生成 answered yes, then the card's 停止 while the new image downloads: the new image is the
// asset's, made and waiting for the user's word, and the confirmed one stays kept beside it;
// no record names the old image over the new bytes.
TEST_F(PipelineLanding, ACardStopDuringARegenerationsDownloadLeavesNoOldRecordOverNewBytes) {
  make_pipeline();
  const std::string old_bytes = png_bytes(48, 32, 10);
  const Json scene = confirmed(KIND_SCENE_IMAGE, "S01", old_bytes);
  const std::string aid = jstr(scene, "asset_id");
  store.set_stage_status(kPid, "scene_gen", "confirmed");
  ASSERT_TRUE(regenerate_scenes());
  engine->add_http_fault(view_fault(0, std::chrono::milliseconds(1500), 1));
  ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
  ASSERT_TRUE(eventually([&] { return engine->requests_to("/view").size() == 1; }));

  pl->resets.stop_asset(kPid, aid);
  ASSERT_TRUE(eventually([&] { return settled(scene); })) << stored(scene).dump();
  const Json got = stored(scene);
  const std::string now_bytes = media_bytes(scene);
  EXPECT_EQ(jstr(got, "state"), STATE_GENERATED) << got.dump();
  EXPECT_NE(now_bytes, old_bytes);
  EXPECT_EQ(now_bytes, served(outputs_of(prompt_of(scene)).at(0)));
  // The confirmed image is kept until the user confirms the new one.
  KeptMedia kept(library, store, kPid, "scene_gen");
  ASSERT_TRUE(kept.waiting());
  const Json manifest = read_json_file(kept.manifest());
  ASSERT_EQ(manifest["items"].size(), 1u);
  EXPECT_EQ(testing_support::slurp(path_from(jstr(manifest["items"][0], "copy"))), old_bytes);

  pl->queue.confirm_asset(kPid, aid);
  EXPECT_FALSE(kept.waiting());
  EXPECT_EQ(media_bytes(scene), now_bytes);
}

// The card's 重做 while the first result still downloads: the redo's output is the asset's,
// and the late first download, whose record moved on, never touches the file.
TEST_F(PipelineLanding, ACardRedoDuringALateDownloadKeepsTheRedosFile) {
  make_pipeline();
  engine->add_http_fault(view_fault(0, std::chrono::milliseconds(2500), 1));
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  const std::string aid = jstr(scene, "asset_id");
  ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
  ASSERT_TRUE(eventually([&] { return engine->requests_to("/view").size() == 1; }));
  const std::string first = prompt_of(scene);

  ASSERT_TRUE(pl->resets.redo_asset(kPid, aid));
  ASSERT_TRUE(eventually([&] {
    return engine->requests_to("/prompt").size() == 2 && state_of(scene) == STATE_GENERATED;
  })) << stored(scene).dump();
  const std::string redo = prompt_of(scene);
  ASSERT_NE(redo, first);
  // The late first download ends (the asset is in flight until both have).
  ASSERT_TRUE(eventually([&] { return settled(scene) && engine->requests_to("/view").size() == 2; }))
      << stored(scene).dump();
  EXPECT_TRUE(logs.has("丢弃 ComfyUI 任务 " + first));
  EXPECT_EQ(state_of(scene), STATE_GENERATED);
  EXPECT_EQ(jstr(jget(stored(scene), "extra"), "prompt_id"), redo);
  EXPECT_EQ(media_bytes(scene), served(outputs_of(redo).at(0)));
  EXPECT_NE(media_bytes(scene), served(outputs_of(first).at(0)));
  // No temporary is left beside the file.
  for (const auto& e : fs::directory_iterator(scene_file(aid).parent_path()))
    EXPECT_EQ(e.path().filename(), scene_file(aid).filename());
}

// 重新生成, the stage's 停止 while the new image downloads, 重新生成 again, and the download then
// fails for good (a 404): the second keep adds to what the first kept, so the old image comes
// back byte for byte with its confirmation.
TEST_F(PipelineLanding, RegenerateStopRegenerateWithAFailingDownloadPutsTheOldImageBack) {
  make_pipeline();
  const std::string old_bytes = png_bytes(48, 32, 200);
  const Json scene = confirmed(KIND_SCENE_IMAGE, "S01", old_bytes);
  const std::string aid = jstr(scene, "asset_id");
  const std::string old_media = jstr(scene, "media_path");
  store.set_stage_status(kPid, "scene_gen", "confirmed");
  ASSERT_TRUE(regenerate_scenes());
  engine->add_http_fault(view_fault(404, std::chrono::milliseconds(2000), -1));
  ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
  ASSERT_TRUE(eventually([&] { return engine->requests_to("/view").size() == 1; }));

  stop_scenes();
  KeptMedia(library, store, kPid, "scene_gen").restore();
  store.set_stage_status(kPid, "scene_gen", "pending");
  regenerate_scenes();
  ASSERT_TRUE(eventually([&] { return settled(scene) && !KeptMedia(library, store, kPid, "scene_gen").waiting(); }))
      << stored(scene).dump();
  const Json got = stored(scene);
  EXPECT_EQ(jstr(got, "state"), STATE_CONFIRMED) << got.dump();
  EXPECT_EQ(jstr(got, "media_path"), old_media);
  EXPECT_EQ(media_bytes(scene), old_bytes);
  EXPECT_EQ(store.stage_status(kPid, "scene_gen"), "confirmed");
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u);
}

// The stage's 停止 while a card 重做 runs: the forced reset fetches no output of the asset's
// earlier, long finished task onto the redone record.
TEST_F(PipelineLanding, AStageStopDuringACardRedoBringsNoOldOutputBack) {
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  const std::string aid = jstr(scene, "asset_id");
  ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED && settled(scene); }));
  const std::string first_bytes = media_bytes(scene);
  const size_t views = engine->requests_to("/view").size();

  fake::NodeScript slow;
  slow.delay = std::chrono::milliseconds(3000);
  engine->set_node_script("KSampler", slow);
  ASSERT_TRUE(pl->resets.redo_asset(kPid, aid));
  ASSERT_TRUE(eventually([&] { return engine->requests_to("/prompt").size() == 2 && state_of(scene) == STATE_GENERATING; }));

  stop_scenes();
  ASSERT_TRUE(eventually([&] { return settled(scene); })) << stored(scene).dump();
  EXPECT_EQ(engine->requests_to("/view").size(), views) << "the first task's output fetched again";
  const Json got = stored(scene);
  // The redo was stopped: the made image stands as it was, the stop told beside it.
  EXPECT_EQ(jstr(got, "state"), STATE_GENERATED) << got.dump();
  EXPECT_TRUE(got["task_id"].is_null()) << got.dump();
  EXPECT_EQ(media_bytes(scene), first_bytes);
  EXPECT_FALSE(jstr(jget(got, "extra"), "redo_failed").empty()) << got.dump();
}

enum class RedoEnd { refused, fails, lands };

struct FailedRedo {
  const char* name;
  RedoEnd end;  // the engine refuses the prompt, a node fails as it runs, or the new image lands
};

void PrintTo(const FailedRedo& c, std::ostream* os) { *os << c.name; }

class ACardRedo : public PipelineLanding, public ::testing::WithParamInterface<FailedRedo> {};

// A card 重做 of a confirmed sheet that fails leaves the sheet as it was: its image byte for
// byte, its view crops and its confirmation, with the failure told beside it. Only a new image
// that lands replaces them.
TEST_P(ACardRedo, KeepsTheConfirmedImageCropsAndConfirmationUntilTheNewImageLands) {
  const FailedRedo& c = GetParam();
  clock.block_when = [](double s) { return s == RETRY_DELAY; };
  make_pipeline();
  const std::string old_bytes = png_bytes(96, 32, 120);
  const Json sheet = confirmed(KIND_CHARACTER_IMAGE, "阿明", old_bytes);
  const std::string aid = jstr(sheet, "asset_id");
  const fs::path crops_dir = library.project_assets_dir(kPid) / "pipeline" / KIND_CHARACTER_IMAGE / "view_crops";
  fs::create_directories(crops_dir);
  std::vector<Json> crops;
  for (const char* view : {"front", "side", "back"}) {
    const fs::path f = crops_dir / (std::string(view) + ".png");
    testing_support::spit(f, png_bytes(32, 32, 60));
    crops.push_back(add(KIND_CHARACTER_IMAGE, std::string("阿明") + view, STATE_CONFIRMED, nullptr,
                        Json{{"is_view_crop", true}, {"parent_asset_id", aid}}, path_str(f)));
  }
  if (c.end == RedoEnd::refused) {
    engine->add_http_fault(engine_answer(
        "POST", "/prompt", 400,
        Json{{"error", {{"type", "prompt_outputs_failed_validation"}, {"message", "Prompt outputs failed validation"},
                        {"details", ""}, {"extra_info", Json::object()}}},
             {"node_errors", Json::object()}}
            .dump(),
        -1));
  } else if (c.end == RedoEnd::fails) {
    fake::NodeScript oom;
    oom.error_type = "OutOfMemoryError";
    oom.error_message = "Allocation on device";
    engine->set_node_script("KSampler", oom);
  }

  ASSERT_TRUE(pl->resets.redo_asset(kPid, aid));
  ASSERT_TRUE(eventually([&] { return settled(sheet); })) << stored(sheet).dump();
  const Json got = stored(sheet);
  if (c.end == RedoEnd::lands) {
    EXPECT_EQ(jstr(got, "state"), STATE_GENERATED) << got.dump();
    EXPECT_EQ(media_bytes(sheet), served(outputs_of(prompt_of(sheet)).at(0)));
    EXPECT_FALSE(jget(got, "extra").contains("redo_kept")) << got.dump();
    for (const Json& crop : crops) EXPECT_FALSE(library.get_asset(kPid, jstr(crop, "asset_id")));
    return;
  }
  EXPECT_EQ(jstr(got, "state"), STATE_CONFIRMED) << got.dump();
  EXPECT_EQ(got["media_path"], sheet["media_path"]);
  EXPECT_EQ(got["media_url"], sheet["media_url"]);
  EXPECT_EQ(got["seed"], sheet["seed"]);
  EXPECT_EQ(media_bytes(sheet), old_bytes);
  EXPECT_NE(jstr(jget(got, "extra"), "redo_failed").find("重做失败"), std::string::npos) << got.dump();
  for (const Json& crop : crops) {
    const std::optional<Json> now = library.get_asset(kPid, jstr(crop, "asset_id"));
    ASSERT_TRUE(now) << jstr(crop, "asset_id");
    EXPECT_EQ(jstr(*now, "state"), STATE_CONFIRMED);
    EXPECT_TRUE(fs::is_regular_file(path_from(jstr(*now, "media_path"))));
  }
  EXPECT_FALSE(pl->reports.is_asset_in_flight(kPid, aid));
}

INSTANTIATE_TEST_SUITE_P(Roads, ACardRedo,
                         ::testing::Values(FailedRedo{"ExecutionError", RedoEnd::fails},
                                           FailedRedo{"EngineRefusal", RedoEnd::refused},
                                           FailedRedo{"NewImageLands", RedoEnd::lands}),
                         [](const ::testing::TestParamInfo<FailedRedo>& i) { return std::string(i.param.name); });

// The end the wait confirmed is the one the download goes by: a history that answers without
// the outputs just after does not throw the finished result away.
TEST_F(PipelineLanding, AFlippingHistoryKeepsTheResult) {
  after_run = [this](const Json& result) {
    const std::string prompt = jstr(result, "prompt_id");
    if (!prompt.empty()) engine->add_http_fault(history_naming(prompt, Json::array(), false, 2));
  };
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return settled(scene); })) << stored(scene).dump();
  EXPECT_EQ(state_of(scene), STATE_GENERATED) << stored(scene).dump();
  EXPECT_FALSE(cv::imread(jstr(stored(scene), "media_path")).empty());
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u);
}

// A download cut short, then a re-listing of its history naming another asset's output: the
// asset keeps the output its own prompt's end named, and takes nothing of the other's.
TEST_F(PipelineLanding, AReListingNamingAnotherAssetsOutputKeepsItsOwn) {
  const Json other = add(KIND_SCENE_IMAGE, "S02");
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  const std::string aid = jstr(scene, "asset_id");
  Json others_output;
  std::atomic<bool> renamed{false};
  clock.block_when = [&](double s) {
    if (s == OutputDownload::kFetches.first_pause && !renamed.exchange(true)) {
      const std::string prompt = jstr(jget(library.get_asset(kPid, aid).value(), "extra"), "prompt_id");
      engine->add_http_fault(history_naming(prompt, Json::array({others_output}), true, 1));
    }
    return false;
  };
  make_pipeline();
  ASSERT_TRUE(pl->queue.queue_single(kPid, other["asset_id"]));
  ASSERT_TRUE(eventually([&] { return settled(other) && state_of(other) == STATE_GENERATED; }));
  const Json b = outputs_of(prompt_of(other)).at(0);
  others_output = Json{{"filename", b["filename"]}, {"subfolder", b["subfolder"]}, {"type", "output"}};

  fake::HttpFault cut = view_fault(0, std::chrono::milliseconds(0), 1);
  cut.cut = fake::Cut::Half;
  engine->add_http_fault(cut);
  ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
  ASSERT_TRUE(eventually([&] { return settled(scene); })) << stored(scene).dump();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(state_of(scene), STATE_GENERATED) << stored(scene).dump();
  EXPECT_EQ(media_bytes(scene), served(outputs_of(prompt_of(scene)).at(0)));
  EXPECT_NE(media_bytes(scene), served(b));
  EXPECT_EQ(engine->requests_to("/prompt").size(), 2u);
}

// The program ended by a signal just after a regeneration's new image landed, then started
// again: the start-up follows the recorded prompt before it puts anything back, so the new
// image is the asset's and the confirmed one stays kept, each where its record says.
class AnEndJustAfterALanding : public PipelineLanding, public ::testing::WithParamInterface<int> {};

TEST_P(AnEndJustAfterALanding, KeepsBothImagesWhereTheirRecordsSay) {
  const std::string old_bytes = png_bytes(48, 32, 33);
  const Json scene = confirmed(KIND_SCENE_IMAGE, "S01", old_bytes);
  const std::string aid = jstr(scene, "asset_id");
  const fs::path file = scene_file(aid);
  store.set_stage_status(kPid, "scene_gen", "confirmed");
  make_pipeline(false);
  ASSERT_TRUE(regenerate_scenes());
  pl.reset();

  const pid_t child = ::fork();
  if (child == 0) {
    try {
      make_pipeline();
      pl->queue.queue_single(kPid, aid);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(2);
    }
  }
  ASSERT_GT(child, 0);
  // Ended as soon as the new image lies at the asset's path.
  const bool landed = eventually([&] {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && testing_support::slurp(file) != old_bytes;
  });
  ::kill(child, GetParam());
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(landed);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The restart: a pipeline over an empty orchestrator, the start-up alignment.
  make_pipeline();
  pl->road.sync_task_status_with_comfyui();
  ASSERT_TRUE(eventually([&] { return settled(scene); })) << stored(scene).dump();
  const Json got = stored(scene);
  EXPECT_EQ(jstr(got, "state"), STATE_GENERATED) << got.dump();
  EXPECT_EQ(media_bytes(scene), served(outputs_of(prompt_of(scene)).at(0)));
  KeptMedia kept(library, store, kPid, "scene_gen");
  ASSERT_TRUE(kept.waiting());
  const Json manifest = read_json_file(kept.manifest());
  ASSERT_EQ(manifest["items"].size(), 1u);
  EXPECT_EQ(manifest["items"][0]["record"]["state"], STATE_CONFIRMED);
  EXPECT_EQ(testing_support::slurp(path_from(jstr(manifest["items"][0], "copy"))), old_bytes);
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u) << "no second prompt";
}

INSTANTIATE_TEST_SUITE_P(Signals, AnEndJustAfterALanding, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == SIGKILL ? "Kill" : "Term");
                         });

}  // namespace
}  // namespace orvane::production::testing_pipeline
