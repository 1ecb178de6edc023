// Downloads of finished outputs against the stand-in: they run off the orchestrator's worker,
// are checked before they count as made, are fetched again from the engine's history when
// they fail, are handled once per report, and leave nothing behind for a deleted project.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "base/fs.h"
#include "base/utf8.h"
#include "engine/file_fetch.h"
#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

std::string png_bytes(int w, int h) {
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(20, 120, 200));
  std::vector<uchar> out;
  cv::imencode(".png", m, out);
  return std::string(out.begin(), out.end());
}

// A PNG whose header declares w x h; the data after it is not a picture.
std::string png_header(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {w, h})
    for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xff);
  s += std::string("\x08\x02\0\0\0", 5);
  s += std::string("\0\0\0\0", 4);
  s += std::string(2000, '\0');
  return s;
}

// Files under the project's asset folder (temporaries included).
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  return out;
}

size_t lines_with(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

class PipelineDownloads : public PipelineFixture {
 protected:
  // The automatic retry's pause lasts until a stop: the first failure stays.
  void hold_automatic_retries() {
    clock.block_when = [](double s) { return s == RETRY_DELAY; };
  }
  fake::HttpFault view_answer(int status, std::string body, std::string type, int times = -1) {
    fake::HttpFault f;
    f.method = "GET";
    f.path = "/view";
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(type);
    f.times = times;
    return f;
  }
  // A prompt's run lasts a while.
  void slow_runs() {
    fake::NodeScript slow;
    slow.delay = std::chrono::milliseconds(800);
    engine->set_node_script("KSampler", slow);
  }
  // Slow runs whose wait reads the history only before and right after its socket connects, and
  // at the end message: a fault on the history added after the first two reads hits that last
  // look and the listing of the outputs.
  void listing_reads_apart() {
    slow_runs();
    engine::WaitTuning t = client.wait_tuning();
    t.history_interval = 1e6;
    client.set_wait_tuning(t);
  }
  // The engine prompt of the asset's task once it is named and the history of it was read
  // `reads` times.
  std::string prompt_of(const Json& asset, size_t reads = 0) {
    std::string prompt;
    const bool seen = eventually([&] {
      prompt = jstr(jget(stored(asset), "extra"), "prompt_id");
      return !prompt.empty() && engine->requests_to("/history/" + prompt).size() >= reads;
    });
    EXPECT_TRUE(seen);
    return prompt;
  }
  // ... once its wait has read the history twice.
  std::string prompt_once_waiting(const Json& asset) { return prompt_of(asset, 2); }
  static fake::HttpFault history_answer(const std::string& prompt, int status, int times) {
    fake::HttpFault f;
    f.method = "GET";
    f.path = "/history/" + prompt;
    f.status = status;
    f.body = status ? "Service Unavailable" : "";
    f.times = times;
    return f;
  }
};

struct FalseBody {
  const char* name;
  int status;  // 0: the stand-in's own answer, with the cut
  std::string body;
  const char* content_type;
  fake::Cut cut;
  const char* reason;
};

// Whatever comes instead of the picture ends the asset failed, naming what came; nothing is kept.
TEST_F(PipelineDownloads, FalseBodiesEndFailedWithTheirReasonAndKeepNothing) {
  const std::string real = png_bytes(320, 240);
  const std::vector<FalseBody> cases = {
      {"html", 200, "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>", "text/html", fake::Cut::None,
       "ComfyUI 返回的不是图片（HTML 页面）"},
      {"zip", 200, std::string("PK\x03\x04\x14\0\0\0", 8) + std::string(300, 'z'), "application/zip", fake::Cut::None,
       "ComfyUI 返回的不是图片（ZIP 压缩包）"},
      {"empty", 200, "", "image/png", fake::Cut::None, "ComfyUI 返回的不是图片（空内容）"},
      {"short", 200, real.substr(0, 1000), "image/png", fake::Cut::None, "ComfyUI 返回的图片无法解码"},
      {"cut", 0, "", "", fake::Cut::Half, "下载失败"},
      {"huge header", 200, png_header(60000, 60000), "image/png", fake::Cut::None,
       "ComfyUI 返回的图片尺寸过大（60000×60000"},
  };
  hold_automatic_retries();
  make_pipeline();
  for (const FalseBody& c : cases) {
    SCOPED_TRACE(c.name);
    engine->clear_http_faults();
    fake::HttpFault f = view_answer(c.status, c.body, c.content_type);
    f.cut = c.cut;
    engine->add_http_fault(f);
    const Json scene = add(KIND_SCENE_IMAGE, std::string("S_") + c.name);
    ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
    ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_FAILED; })) << state_of(scene);
    const Json rec = stored(scene);
    EXPECT_NE(jstr(rec, "error").find(c.reason), std::string::npos) << jstr(rec, "error");
    EXPECT_TRUE(jstr(rec, "media_path").empty());
  }
  pl->reports.stop_retry_threads(kPid);
  EXPECT_EQ(files_under(library.project_assets_dir(kPid) / "pipeline"), std::vector<std::string>{});
}

// HTML sent as a clip is not kept as the clip.
TEST_F(PipelineDownloads, HtmlAsAClipEndsFailed) {
  hold_automatic_retries();
  payload = clip_payload;
  make_pipeline();
  engine->add_http_fault(view_answer(200, "<html><head></head><body>oops</body></html>", "video/mp4"));
  const Json clip = add(KIND_STORYBOARD_VIDEO, "V01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, clip["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(clip) == STATE_FAILED; })) << state_of(clip);
  EXPECT_NE(jstr(stored(clip), "error").find("ComfyUI 返回的不是视频（HTML 页面）"), std::string::npos)
      << jstr(stored(clip), "error");
  pl->reports.stop_retry_threads(kPid);
  EXPECT_EQ(files_under(library.project_assets_dir(kPid) / "pipeline"), std::vector<std::string>{});
}

// A /view failing a few times: the output comes home from the finished prompt, asked for again
// through its history, and no second prompt is sent.
TEST_F(PipelineDownloads, FailingViewComesHomeWithoutASecondPrompt) {
  make_pipeline();
  engine->add_http_fault(view_answer(503, "Service Unavailable", "text/plain", 2));
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED; })) << jstr(stored(scene), "error");
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u);
  EXPECT_EQ(engine->requests_to("/view").size(), 3u);
  const auto lines = stage_lines("scene_gen");
  EXPECT_EQ(lines_with(lines, "正在重新下载 ComfyUI 已生成的结果（第 2 次）…"), 1u);
  EXPECT_EQ(lines_with(lines, "正在重新下载 ComfyUI 已生成的结果（第 3 次）…"), 1u);
  EXPECT_FALSE(cv::imread(jstr(stored(scene), "media_path")).empty());
  EXPECT_TRUE(stored(scene)["error"].is_null()) << stored(scene).dump();
  // The pauses between tries grow.
  std::vector<double> pauses;
  for (double w : clock.waits())
    if (w != RETRY_DELAY) pauses.push_back(w);
  EXPECT_EQ(pauses, (std::vector<double>{OutputDownload::kFetches.first_pause, 2 * OutputDownload::kFetches.first_pause}));
}

// A /view that keeps failing ends the asset failed; after a restart (a new pipeline over an empty
// orchestrator, the engine serving its files again) the start-up alignment fetches the output of
// the finished prompt, and no second prompt is sent.
TEST_F(PipelineDownloads, AFailedDownloadComesHomeAfterARestartWithoutASecondPrompt) {
  hold_automatic_retries();
  make_pipeline();
  engine->add_http_fault(view_answer(503, "Service Unavailable", "text/plain"));
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_FAILED && !orch->is_busy(); })) << state_of(scene);
  EXPECT_EQ(jstr(stored(scene), "error").rfind("下载失败: ", 0), 0u) << jstr(stored(scene), "error");
  const std::string prompt = jstr(jget(stored(scene), "extra"), "prompt_id");
  ASSERT_FALSE(prompt.empty());
  pl->reports.stop_retry_threads(kPid);

  engine->clear_http_faults();
  make_pipeline();
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 1);
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED && !orch->is_busy(); }))
      << stored(scene).dump();
  const Json got = stored(scene);
  EXPECT_FALSE(cv::imread(jstr(got, "media_path")).empty()) << got.dump();
  EXPECT_TRUE(got["error"].is_null()) << got.dump();
  EXPECT_EQ(jstr(jget(got, "extra"), "prompt_id"), prompt);
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u) << "no second prompt";
  EXPECT_EQ(engine->requests_to("/view").size(), static_cast<size_t>(OutputDownload::kFetches.tries) + 1);
}

// Only when the engine no longer holds the prompt's outputs does the asset go back to be made,
// saying so; no new prompt is sent before.
TEST_F(PipelineDownloads, OutputsTheEngineNoLongerHoldsSendTheAssetBackToBeMade) {
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  const std::string aid = jstr(scene, "asset_id");
  // At the first pause between tries the engine forgets the prompt.
  clock.block_when = [this, aid](double s) {
    if (s == OutputDownload::kFetches.first_pause) {
      const std::string prompt = jstr(jget(library.get_asset(kPid, aid).value(), "extra"), "prompt_id");
      fake::HttpFault forgot;
      forgot.method = "GET";
      forgot.path = "/history/" + prompt;
      forgot.status = 200;
      forgot.body = "{}";
      forgot.content_type = "application/json";
      forgot.times = -1;
      engine->add_http_fault(forgot);
    }
    return s == RETRY_DELAY;
  };
  make_pipeline();
  engine->add_http_fault(view_answer(503, "Service Unavailable", "text/plain"));
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_FAILED; })) << state_of(scene);
  EXPECT_EQ(jstr(stored(scene), "error").rfind("ComfyUI 已没有这个任务的结果", 0), 0u) << jstr(stored(scene), "error");
  EXPECT_EQ(engine->requests_to("/view").size(), 1u);
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u);
  pl->reports.stop_retry_threads(kPid);
}

// A done report is handled once however often it is told: one failure line per task.
TEST_F(PipelineDownloads, EachDoneReportIsHandledOnce) {
  hold_automatic_retries();
  make_pipeline();
  engine->add_http_fault(view_answer(503, "Service Unavailable", "text/plain"));
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_FAILED && !orch->is_busy(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lines_with(stage_lines("scene_gen"), "❌ 下载失败"), 1u);
  EXPECT_EQ(engine->requests_to("/view").size(), static_cast<size_t>(OutputDownload::kFetches.tries));
  pl->reports.stop_retry_threads(kPid);
}

// A trickling /view holds only its own asset: the one queued behind it is generated meanwhile,
// and the stage's stop leaves the finished prompt's download going.
TEST_F(PipelineDownloads, TricklingViewHoldsOnlyItsOwnAsset) {
  make_pipeline();
  fake::HttpFault f = view_answer(0, "", "", 1);
  f.trickle = std::chrono::milliseconds(2000);
  engine->add_http_fault(f);
  const Json first = add(KIND_SCENE_IMAGE, "S01");
  const Json second = add(KIND_SCENE_IMAGE, "S02");
  ASSERT_TRUE(pl->queue.queue_single(kPid, first["asset_id"]));
  ASSERT_TRUE(pl->queue.queue_single(kPid, second["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(second) == STATE_GENERATED; }, 30000)) << state_of(second);
  EXPECT_EQ(state_of(first), STATE_GENERATING);
  EXPECT_TRUE(pl->reports.is_asset_in_flight(kPid, jstr(first, "asset_id")));

  pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE, "test stop");
  pl->resets.reset_interrupted_assets(kPid, KIND_SCENE_IMAGE, false);
  EXPECT_TRUE(pl->reports.is_asset_in_flight(kPid, jstr(first, "asset_id")));
  EXPECT_EQ(state_of(first), STATE_GENERATING);
  EXPECT_EQ(engine->requests_to("/prompt").size(), 2u);
}

// The engine's history of the first prompt trickling from the prompt's start (the wait's reads
// and the list of its outputs): it holds only its own asset, the one queued behind it is
// generated meanwhile, and the stage's stop leaves the finished prompt's listing going.
TEST_F(PipelineDownloads, TricklingHistoryHoldsOnlyItsOwnAsset) {
  slow_runs();
  make_pipeline();
  const Json first = add(KIND_SCENE_IMAGE, "S01");
  const Json second = add(KIND_SCENE_IMAGE, "S02");
  ASSERT_TRUE(pl->queue.queue_single(kPid, first["asset_id"]));
  ASSERT_TRUE(pl->queue.queue_single(kPid, second["asset_id"]));
  const std::string prompt = prompt_of(first);
  fake::HttpFault f = history_answer(prompt, 0, -1);
  f.trickle = std::chrono::milliseconds(3000);
  engine->add_http_fault(f);
  ASSERT_TRUE(eventually([&] { return state_of(second) == STATE_GENERATED; }, 10000)) << state_of(second);
  EXPECT_EQ(state_of(first), STATE_GENERATING);
  EXPECT_TRUE(pl->reports.is_asset_in_flight(kPid, jstr(first, "asset_id")));

  pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE, "test stop");
  pl->resets.reset_interrupted_assets(kPid, KIND_SCENE_IMAGE, false);
  EXPECT_TRUE(pl->reports.is_asset_in_flight(kPid, jstr(first, "asset_id")));
  EXPECT_EQ(state_of(first), STATE_GENERATING);
  EXPECT_EQ(engine->requests_to("/prompt").size(), 2u);
}

// A list of the outputs that fails a few times: it is asked for again on the download's road,
// the output comes home and no second prompt is sent.
TEST_F(PipelineDownloads, FailingHistoryComesHomeWithoutASecondPrompt) {
  listing_reads_apart();
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  const std::string prompt = prompt_once_waiting(scene);
  // The first failing answer is the wait's look at the end message, which hands the prompt on;
  // the listing meets the other two.
  engine->add_http_fault(history_answer(prompt, 503, 3));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED; })) << jstr(stored(scene), "error");
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u);
  EXPECT_EQ(engine->requests_to("/view").size(), 1u);
  const auto lines = stage_lines("scene_gen");
  EXPECT_EQ(lines_with(lines, "正在重新下载 ComfyUI 已生成的结果（第 2 次）…"), 1u);
  EXPECT_EQ(lines_with(lines, "正在重新下载 ComfyUI 已生成的结果（第 3 次）…"), 1u);
  EXPECT_EQ(lines_with(lines, "❌"), 0u);
  EXPECT_FALSE(cv::imread(jstr(stored(scene), "media_path")).empty());
  EXPECT_TRUE(stored(scene)["error"].is_null()) << stored(scene).dump();
}

// The stage's stop while a finished prompt's output downloads leaves the download alone: the
// output comes home as the asset's media, unconfirmed in step mode, and the stage's next batch
// sends nothing for it.
TEST_F(PipelineDownloads, AStopDuringAFinishedPromptsDownloadKeepsItsResult) {
  make_pipeline();
  fake::HttpFault slow = view_answer(0, "", "", 1);
  slow.delay = std::chrono::milliseconds(1500);
  engine->add_http_fault(slow);
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  const std::string aid = jstr(scene, "asset_id");
  ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
  ASSERT_TRUE(eventually([&] { return engine->requests_to("/view").size() == 1; }));

  // the stop as the stage's route does it
  pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE, "stop_stage(scene_gen)");
  pl->resets.reset_interrupted_assets(kPid, KIND_SCENE_IMAGE, false);
  ASSERT_TRUE(eventually([&] { return !pl->reports.is_asset_in_flight(kPid, aid) && !orch->is_busy(); }));
  const Json got = stored(scene);
  EXPECT_EQ(jstr(got, "state"), STATE_GENERATED) << got.dump();
  EXPECT_FALSE(cv::imread(jstr(got, "media_path")).empty()) << got.dump();

  EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE), 0);
  EXPECT_FALSE(orch->is_busy());
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u);
}

// A stop of a stage where nothing runs ends nothing of the other stages: a failed sheet's
// automatic retry and a scene's download between its tries both go on to their results.
TEST_F(PipelineDownloads, AStopOfOneStageLeavesAnotherStagesRetryAndDownload) {
  clock.hold_when = [](double s) { return s == RETRY_DELAY || s == OutputDownload::kFetches.first_pause; };
  make_pipeline();
  fake::HttpFault refused = engine_answer("POST", "/prompt", 500, "Internal Server Error", 1);
  refused.body_contains = "FAILONCE";
  engine->add_http_fault(refused);
  engine->add_http_fault(view_answer(503, "Service Unavailable", "text/plain", 1));
  const Json sheet = add(KIND_CHARACTER_IMAGE, "FAILONCE");
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, sheet["asset_id"]));
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  // the sheet's retry waits its pause, the scene's download its pause before the next try
  ASSERT_TRUE(eventually([&] { return clock.held.load() == 2; })) << stored(sheet).dump() << stored(scene).dump();
  ASSERT_EQ(state_of(sheet), STATE_FAILED);

  // the stop of the clips' stage, as its route does it
  pl->resets.force_reset_stage_tasks(kPid, KIND_STORYBOARD_VIDEO, "stop_stage(video_gen)");
  pl->resets.reset_interrupted_assets(kPid, KIND_STORYBOARD_VIDEO, false);
  clock.let_go();
  for (const Json* a : {&sheet, &scene})
    EXPECT_TRUE(eventually([&] { return state_of(*a) == STATE_GENERATED; })) << stored(*a).dump();
  EXPECT_FALSE(logs.has("重试被停止标志取消"));
  EXPECT_EQ(engine->requests_to("/prompt").size(), 3u);
}

struct StopDuringTries {
  const char* name;
  const char* stopped_kind;  // nullptr: no stop
  bool engine_forgets;       // the engine's history drops the prompt after the stop
  const char* state;         // once everything settled
  const char* error_start;
  size_t prompts;            // POST /prompt seen by then
  size_t prompts_after_generate;  // ... and after the user's next 生成 of a failed asset
};

void PrintTo(const StopDuringTries& c, std::ostream* os) { *os << c.name; }

// A finished prompt's download failing between its tries; a stop comes in its first pause.
class DownloadFailingAcrossAStop : public PipelineDownloads,
                                   public ::testing::WithParamInterface<StopDuringTries> {};

// A download that finally fails after its own stage was stopped ends the asset failed with its
// reason and starts no run of the stopped stage by itself; without a stop, or after another
// stage's, its automatic retry fetches the finished outputs as before.
TEST_P(DownloadFailingAcrossAStop, OnlyItsOwnStagesStopEndsItsRetry) {
  const StopDuringTries& c = GetParam();
  clock.hold_when = [](double s) { return s == OutputDownload::kFetches.first_pause; };
  make_pipeline();
  engine->add_http_fault(view_answer(503, "Service Unavailable", "text/plain", OutputDownload::kFetches.tries));
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  const std::string aid = jstr(scene, "asset_id");
  ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
  ASSERT_TRUE(eventually([&] { return clock.held.load() == 1; })) << stored(scene).dump();
  const std::string prompt = prompt_of(scene);

  if (c.stopped_kind) {
    // the stop as the stage's route does it
    pl->resets.force_reset_stage_tasks(kPid, c.stopped_kind, "stop_stage");
    pl->resets.reset_interrupted_assets(kPid, c.stopped_kind, false);
  }
  if (c.engine_forgets) {
    fake::HttpFault forgot = history_answer(prompt, 200, -1);
    forgot.body = "{}";
    forgot.content_type = "application/json";
    engine->add_http_fault(forgot);
  }
  clock.let_go();
  ASSERT_TRUE(eventually([&] {
    const std::string st = state_of(scene);
    return (st == STATE_GENERATED || st == STATE_FAILED) && !pl->reports.is_asset_in_flight(kPid, aid) &&
           !orch->is_busy();
  })) << stored(scene).dump();
  const Json got = stored(scene);
  EXPECT_EQ(jstr(got, "state"), c.state) << got.dump();
  EXPECT_EQ(jstr(got, "error").rfind(c.error_start, 0), 0u) << got.dump();
  EXPECT_EQ(engine->requests_to("/prompt").size(), c.prompts);
  const bool stopped = std::string(c.state) == STATE_FAILED;
  EXPECT_EQ(lines_with(stage_lines("scene_gen"), "🔄 自动重试"), stopped ? 0u : 1u);
  if (!stopped) return;
  EXPECT_EQ(jstr(got, "error").find("将重新生成"), std::string::npos) << got.dump();

  // The user's next 生成 takes the finished outputs the engine still holds.
  ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED && !orch->is_busy(); }))
      << stored(scene).dump();
  EXPECT_EQ(engine->requests_to("/prompt").size(), c.prompts_after_generate);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, DownloadFailingAcrossAStop,
    ::testing::Values(
        StopDuringTries{"NoStop", nullptr, false, STATE_GENERATED, "", 1, 1},
        StopDuringTries{"AnotherStagesStop", KIND_STORYBOARD_VIDEO, false, STATE_GENERATED, "", 1, 1},
        StopDuringTries{"ItsStagesStop", KIND_SCENE_IMAGE, false, STATE_FAILED, "下载失败: ", 1, 1},
        StopDuringTries{"ItsStagesStopAndTheEngineForgets", KIND_SCENE_IMAGE, true, STATE_FAILED,
                        "ComfyUI 已没有这个任务的结果", 1, 2}),
    [](const ::testing::TestParamInfo<StopDuringTries>& i) { return std::string(i.param.name); });

// A project deleted while its output downloads: the download ends, nothing is written, no
// folder comes back and the project is not listed again.
TEST_F(PipelineDownloads, ProjectDeletedDuringADownloadLeavesNothing) {
  make_pipeline();
  fake::HttpFault f = view_answer(0, "", "", 1);
  f.trickle = std::chrono::milliseconds(500);
  engine->add_http_fault(f);
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return pl->reports.is_asset_in_flight(kPid, jstr(scene, "asset_id")) && !orch->is_busy(); }));
  std::error_code ec;
  fs::remove_all(library.project_assets_dir(kPid), ec);
  store.delete_project(kPid);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !pl->reports.is_asset_in_flight(kPid, jstr(scene, "asset_id")); }, 10000));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(library.project_assets_dir(kPid)));
  EXPECT_FALSE(fs::exists(store.project_dir(kPid)));
  for (const Json& p : store.list_projects()) EXPECT_NE(jstr(p, "project_id"), kPid);
}

// A project deleted while the list of its output trickles: the read ends at once, nothing is
// written and no folder comes back.
TEST_F(PipelineDownloads, ProjectDeletedDuringAListingLeavesNothing) {
  listing_reads_apart();
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  const std::string prompt = prompt_once_waiting(scene);
  fake::HttpFault f = history_answer(prompt, 0, -1);
  f.trickle = std::chrono::milliseconds(3000);
  engine->add_http_fault(f);
  // The listing is read off the orchestrator's worker.
  ASSERT_TRUE(eventually([&] {
    return engine->requests_to("/history/" + prompt).size() >= 3 && !orch->is_busy() &&
           pl->reports.is_asset_in_flight(kPid, jstr(scene, "asset_id"));
  }, 10000));
  std::error_code ec;
  fs::remove_all(library.project_assets_dir(kPid), ec);
  store.delete_project(kPid);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !pl->reports.is_asset_in_flight(kPid, jstr(scene, "asset_id")); }, 10000));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(library.project_assets_dir(kPid)));
  EXPECT_FALSE(fs::exists(store.project_dir(kPid)));
  EXPECT_TRUE(engine->requests_to("/view").empty());
}

// A program without its image module checks an output by its head alone: a picture is kept
// and the change is told after the orchestrator's last notice; what is no picture still ends
// failed. No asset stays generating.
TEST_F(PipelineDownloads, WithoutTheImageModuleAnOutputIsJudgedByItsHead) {
  struct Case {
    const char* name;
    std::string body;  // "" : the stand-in's own picture
    const char* state;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"picture", "", STATE_GENERATED, ""},
      {"html", "<!DOCTYPE html><html><body>502</body></html>", STATE_FAILED, "ComfyUI 返回的不是图片（HTML 页面）"},
      {"huge header", png_header(60000, 60000), STATE_FAILED, "ComfyUI 返回的图片尺寸过大（60000×60000"},
  };
  library.set_image_module(tmp.path / "no_such_module.so");
  hold_automatic_retries();
  make_pipeline();
  std::mutex mu;
  std::vector<std::string> told;  // the assets' states at each change notice
  const Json* watched = nullptr;
  const ChangeHandle h = pl->changes.on_change(kPid, [&] {
    std::lock_guard<std::mutex> l(mu);
    if (watched) told.push_back(state_of(*watched));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->clear_http_faults();
    if (!c.body.empty()) engine->add_http_fault(view_answer(200, c.body, "image/png"));
    const Json scene = add(KIND_SCENE_IMAGE, std::string("S_") + c.name);
    {
      std::lock_guard<std::mutex> l(mu);
      watched = &scene;
      told.clear();
    }
    ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
    ASSERT_TRUE(eventually([&] { return state_of(scene) != STATE_QUEUED && state_of(scene) != STATE_GENERATING; }))
        << state_of(scene);
    EXPECT_EQ(state_of(scene), c.state);
    EXPECT_NE(jstr(stored(scene), "error").find(c.reason), std::string::npos) << jstr(stored(scene), "error");
    EXPECT_EQ(jstr(stored(scene), "media_path").empty(), std::string(c.state) != STATE_GENERATED);
    // The page, the stage's wait and the automatic road hear of the end.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> l(mu);
      return std::find(told.begin(), told.end(), std::string(c.state)) != told.end();
    }));
    // (a failed one waits for its automatic retry, held here)
    if (std::string(c.state) == STATE_GENERATED) {
      EXPECT_TRUE(eventually([&] { return !pl->reports.is_asset_in_flight(kPid, jstr(scene, "asset_id")); }));
    }
    std::lock_guard<std::mutex> l(mu);
    watched = nullptr;
  }
  pl->changes.off_change(kPid, h);
  pl->reports.stop_retry_threads(kPid);
}

// A download that breaks off with an error (its folder cannot be made) ends the asset failed
// with that error and tells the change; it does not stay generating.
TEST_F(PipelineDownloads, ADownloadThatBreaksOffEndsTheAssetFailed) {
  hold_automatic_retries();
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  fs::create_directories(library.project_assets_dir(kPid));
  testing_support::spit(library.project_assets_dir(kPid) / "pipeline", "a file where the folder goes");
  std::atomic<int> notices{0};
  const ChangeHandle h = pl->changes.on_change(kPid, [&] { ++notices; });
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_FAILED; })) << state_of(scene);
  EXPECT_EQ(jstr(stored(scene), "error").rfind("下载失败: 无法创建文件夹", 0), 0u) << jstr(stored(scene), "error");
  EXPECT_TRUE(eventually([&] { return !pl->reports.is_asset_in_flight(kPid, jstr(scene, "asset_id")); }));
  EXPECT_GT(notices.load(), 0);
  pl->changes.off_change(kPid, h);
  pl->reports.stop_retry_threads(kPid);
}

// A file on a disk that may be full: while it is, every write answers ENOSPC.
class DiskFile : public engine::FetchFile {
 public:
  DiskFile(const fs::path& path, const std::atomic<bool>& full) : out_(path, std::ios::binary), full_(full) {}
  int write(const char* data, size_t n) override {
    if (full_) return ENOSPC;
    out_.write(data, static_cast<std::streamsize>(n));
    return out_ ? 0 : EIO;
  }
  int finish() override {
    out_.close();
    return out_ ? 0 : EIO;
  }

 private:
  std::ofstream out_;
  const std::atomic<bool>& full_;
};

// The disk fills while two outputs download: each asset fails at once saying so, and nothing is
// fetched again by itself. With room back, 生成 brings the finished outputs home and sends no
// prompt again.
TEST_F(PipelineDownloads, AFullDiskFailsEachAssetOnceAndTheNextGenerateFetchesTheOutputs) {
  std::atomic<bool> full{true};
  engine::FetchLimits limits;
  limits.open_file = [&full](const fs::path& path, int&) { return std::make_unique<DiskFile>(path, full); };
  library.set_download_limits(limits);
  hold_automatic_retries();
  make_pipeline();
  const std::vector<Json> scenes = {add(KIND_SCENE_IMAGE, "S01"), add(KIND_SCENE_IMAGE, "S02")};
  for (const Json& a : scenes) ASSERT_TRUE(pl->queue.queue_single(kPid, a["asset_id"]));
  ASSERT_TRUE(eventually(
      [&] {
        for (const Json& a : scenes)
          if (state_of(a) != STATE_FAILED || pl->reports.is_asset_in_flight(kPid, jstr(a, "asset_id"))) return false;
        return !orch->is_busy();
      },
      60000));
  for (const Json& a : scenes) {
    EXPECT_EQ(jstr(stored(a), "error"), TaskReports::kDiskFullText);
    EXPECT_TRUE(jstr(stored(a), "media_path").empty());
  }
  EXPECT_EQ(engine->requests_to("/view").size(), 2u) << "each output read once";
  EXPECT_EQ(engine->requests_to("/prompt").size(), 2u);
  EXPECT_EQ(files_under(library.project_assets_dir(kPid) / "pipeline"), std::vector<std::string>{});

  full = false;
  for (const Json& a : scenes) ASSERT_TRUE(pl->queue.queue_single(kPid, a["asset_id"]));
  ASSERT_TRUE(eventually([&] {
    for (const Json& a : scenes)
      if (state_of(a) != STATE_GENERATED) return false;
    return true;
  })) << stored(scenes[0]).dump();
  for (const Json& a : scenes) EXPECT_FALSE(cv::imread(jstr(stored(a), "media_path")).empty());
  EXPECT_EQ(engine->requests_to("/prompt").size(), 2u) << "no second prompt";
  EXPECT_EQ(engine->requests_to("/view").size(), 4u);
}

// An answer over the cap, declared so or read up to it, fails the asset at once and is read once.
TEST_F(PipelineDownloads, AnOverCapAnswerIsReadOnce) {
  struct Case {
    const char* name;
    bool undeclared;
  };
  engine::FetchLimits limits;
  limits.max_bytes = 256 << 10;
  library.set_download_limits(limits);
  hold_automatic_retries();
  make_pipeline();
  for (const Case& c : {Case{"declared", false}, Case{"endless without a length", true}}) {
    SCOPED_TRACE(c.name);
    engine->clear_http_faults();
    engine->clear_requests();
    fake::HttpFault f = view_answer(0, "", "");
    f.endless = true;
    f.undeclared = c.undeclared;
    engine->add_http_fault(f);
    const Json scene = add(KIND_SCENE_IMAGE, std::string("S_") + c.name);
    ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
    ASSERT_TRUE(eventually([&] {
      return state_of(scene) == STATE_FAILED && !pl->reports.is_asset_in_flight(kPid, jstr(scene, "asset_id")) &&
             !orch->is_busy();
    }));
    EXPECT_NE(jstr(stored(scene), "error").find("响应超过下载上限 262144 字节"), std::string::npos)
        << jstr(stored(scene), "error");
    EXPECT_EQ(engine->requests_to("/view").size(), 1u);
    EXPECT_EQ(engine->requests_to("/prompt").size(), 1u);
  }
  EXPECT_EQ(files_under(library.project_assets_dir(kPid) / "pipeline"), std::vector<std::string>{});
}

// A download cut off, then an engine back from a restart whose history answers 500 and which
// serves another picture under the old name: nothing is fetched while the history cannot say
// which file is the prompt's; when it answers, 生成 brings the prompt's own output home.
TEST_F(PipelineDownloads, AnEngineWhoseHistoryCannotBeReadGivesNoForeignPicture) {
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  const std::string aid = jstr(scene, "asset_id");
  const std::string foreign = png_bytes(16, 16);
  clock.block_when = [this, aid, foreign](double s) {
    if (s == OutputDownload::kFetches.first_pause) {
      const std::string prompt = jstr(jget(library.get_asset(kPid, aid).value(), "extra"), "prompt_id");
      engine->clear_http_faults();
      engine->add_http_fault(history_answer(prompt, 500, -1));
      engine->add_http_fault(view_answer(200, foreign, "image/png"));
    }
    return s == RETRY_DELAY;
  };
  make_pipeline();
  fake::HttpFault cut = view_answer(0, "", "", 1);
  cut.cut = fake::Cut::Half;
  engine->add_http_fault(cut);
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(scene) != STATE_QUEUED && state_of(scene) != STATE_GENERATING; }));
  EXPECT_EQ(state_of(scene), STATE_FAILED);
  EXPECT_NE(jstr(stored(scene), "error").find("读取 ComfyUI 历史记录失败"), std::string::npos)
      << jstr(stored(scene), "error");
  EXPECT_TRUE(jstr(stored(scene), "media_path").empty());
  EXPECT_EQ(engine->requests_to("/view").size(), 1u);
  // (the automatic retry, held, goes)
  pl->reports.stop_retry_threads(kPid);
  pl->reports.wait_retry_threads_exit(kPid, 10);
  pl->reports.clear_retry_stop_flag(kPid);

  engine->clear_http_faults();
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED; })) << stored(scene).dump();
  const std::string media = jstr(stored(scene), "media_path");
  EXPECT_NE(testing_support::slurp(media), foreign);
  EXPECT_GT(cv::imread(media).cols, 16);
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u) << "no second prompt";
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
