// FFmpeg location, probes, the consistency check and the join of clips, with the real ffmpeg
// and clips made in the test; a stand-in script breaks single steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/exports/exports.h"
#include "log_capture.h"
#include "test_util.h"
#include "video_clips.h"

namespace orvane::production {
namespace {

using testing_support::ClipOptions;
using testing_support::EnvVar;
using testing_support::fake_ffmpeg;
using testing_support::make_clip;
using testing_support::RecordingRunner;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

// Compares whole arguments: "-c" does not match "-c:a", and a path matches just when it is spelled
// the same.
bool has_arg(const std::vector<std::string>& argv, const std::string& a) {
  return std::find(argv.begin(), argv.end(), a) != argv.end();
}

// The last n arguments, where FFmpeg's output options and the output path stand. n must not exceed
// the length of argv, or the range would start before its beginning.
std::vector<std::string> tail(const std::vector<std::string>& argv, size_t n) {
  return {argv.end() - static_cast<long>(n), argv.end()};
}

class VideoExportTest : public ::testing::Test {
 protected:
  // TMPDIR is pointed into the test's own folder, so that temp_leftovers() sees the joiner's
  // working files and no one else's. That folder has to exist before a join runs.
  VideoExportTest() : tmpdir_env("TMPDIR", (tmp.path / "tmp").string()) {
    fs::create_directories(tmp.path / "tmp");
    // Not created here, so the search for a bundled FFmpeg finds nothing until a test puts one
    // there.
    settings.app_dir = tmp.path / "app";
    settings.run = runner.fn();
    // The one folder clips may be joined from. clip() writes into it; a file made elsewhere counts
    // as missing in a join.
    settings.media_roots = {tmp.path / "clips"};
  }

  // Builds a new joiner from the settings as they are now, so a test changes the settings first
  // and then calls make() again.
  VideoConcatenator make() { return VideoConcatenator(library, store, settings); }

  // With default options the clip is 832x480, h264, about one second long and silent. The expected
  // sizes and sums of the tests rest on this.
  std::string clip(const std::string& name, const ClipOptions& o = {}) {
    const fs::path p = tmp.path / "clips" / name;
    make_clip(p, o);
    return p.string();
  }
  // The fixture does not create the "out" folder, so a join has to, and a test can tell from its
  // absence that nothing was started.
  std::string output() const { return (tmp.path / "out" / "final.mp4").string(); }

  // Status lines of one call.
  StatusFn collect() {
    // Lines pile up over several calls in one test; clear the list before checking positions
    // again.
    return [this](const std::string& m) { lines.push_back(m); };
  }
  bool said(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> temp_leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path / "tmp"))
      if (e.path().filename().string().rfind("ffmpeg_concat_", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  std::vector<std::string> beside_output() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty list instead of an exception. Hidden
    // names are listed too, so a work folder left beside the target shows up. Sorting is needed
    // because directory order is not fixed.
    for (const auto& e : fs::directory_iterator(tmp.path / "out", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Runs the real FFmpeg directly, not through the recording runner, so the call does not disturb
  // the recorded ones. With no output file given, FFmpeg prints the streams and ends with an
  // error, which is ignored here.
  std::string report(const std::string& file) {
    return testing_support::run_process({testing_support::real_ffmpeg(), "-nostdin", "-i", file}, std::chrono::seconds(20)).output;
  }

  // Declaration order is construction order: the folder must come first, since the environment
  // variable, the store and the library take their paths from it. The runner stands before the
  // settings, which hold its function, and so is destroyed after them.
  TempFolder tmp;
  EnvVar tmpdir_env;
  ProjectStore store{tmp.path / "projects"};
  AssetLibrary library{tmp.path / "projects", tmp.path / "assets"};
  RecordingRunner runner;
  VideoExportSettings settings;
  std::vector<std::string> lines;
};

TEST(ProbeReport, CannedReports) {
  struct Case {
    std::string report;
    ClipSpec clip_spec;
  };
  const std::string head = "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n";
  // 00:01:02.50 gives 60 + 2.5 = 62.5 seconds; "N/A" and a time without a fraction give 0. The
  // codec is put in lower case. Neither the hexadecimal tag 0x31637661 nor 8x4800 nor 9x9 may be
  // taken for a size. Without a video stream the size and codec keep their defaults, but the
  // duration is still read.
  const std::vector<Case> cases = {
      {head + "  Duration: 00:01:02.50, start: 0.000000, bitrate: 184 kb/s\n"
              "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 832x480 [SAR 1:1 DAR 26:15], 24 fps\n",
       {832, 480, "h264", 62.5}},
      {head + "  Duration: 01:00:00.00, start: 0.0\n  Stream #0:0: Video: H264, yuv420p, 1280x720\n", {1280, 720, "h264", 3600.0}},
      {head + "  Duration: N/A, bitrate: N/A\n  Stream #0:0: Video: mpeg4 (Simple Profile), yuv420p, 8x4800, 640x360\n",
       {640, 360, "mpeg4", 0.0}},
      {head + "  Duration: 00:00:05, start: 0\n  Stream #0:0: Video: vp9, yuv420p, 9x9\n", {0, 0, "vp9", 0.0}},
      // Metadata before the streams holds a size, a codec word and a duration of its own.
      {head + "  Metadata:\n    comment         : prompt 1920x1080 Video: hevc Duration: 00:09:00.00\n"
              "  Duration: 00:00:01.00, start: 0.000000\n"
              "  Stream #0:0(und): Audio: aac (LC), 44100 Hz, mono\n"
              "  Stream #0:1(und): Video: h264 (High), yuv420p, 832x480\n",
       {832, 480, "h264", 1.0}},
      {head + "  Duration: 00:00:02.00\n  Stream #0:0: Audio: aac\n", {0, 0, "", 2.0}},
      {"garbage", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_probe_report(c.report), c.clip_spec) << c.report;
  EXPECT_EQ(ClipSpec({832, 480, "h264", 62.5}).to_json(),
            (Json{{"width", 832}, {"height", 480}, {"codec", "h264"}, {"duration", 62.5}}));
}

TEST_F(VideoExportTest, FindsFfmpegByLocatorThenAppFolderThenPath) {
  // No locator is set and the app folder is empty, so this result comes from PATH.
  EXPECT_EQ(make().get_ffmpeg_path(), testing_support::real_ffmpeg());
  const fs::path bundled = fake_ffmpeg(tmp.path / "app" / "ffmpeg", "");
  EXPECT_EQ(make().get_ffmpeg_path(), bundled.string());
  // A locator that names a missing file, throws or names a folder must not end the search: each
  // time the bundled copy is found instead.
  settings.locator = [this] { return (tmp.path / "nowhere" / "ffmpeg").string(); };
  EXPECT_EQ(make().get_ffmpeg_path(), bundled.string());
  settings.locator = []() -> std::string { throw RuntimeError("locator broke"); };
  EXPECT_EQ(make().get_ffmpeg_path(), bundled.string());
  fs::create_directories(tmp.path / "carried");
  settings.locator = [this] { return (tmp.path / "carried").string(); };  // a folder is not accepted
  EXPECT_EQ(make().get_ffmpeg_path(), bundled.string());
  const fs::path carried = fake_ffmpeg(tmp.path / "carried" / "bin", "");
  settings.locator = [carried] { return carried.string(); };
  // Both candidates exist now, and the locator's wins over the bundled one.
  EXPECT_EQ(make().get_ffmpeg_path(), carried.string());

  settings.locator = nullptr;
  fs::remove_all(tmp.path / "app");
  // With the locator and the app folder gone as well, no FFmpeg can be found from here on.
  EnvVar path("PATH", (tmp.path / "empty").string());
  EXPECT_EQ(make().get_ffmpeg_path(), std::nullopt);
  EXPECT_EQ(make().probe_video(clip("a.mp4")), std::nullopt);
  // The clip list is empty too, yet the error names the missing binary: FFmpeg is looked for
  // before the clips are counted.
  const Json r = make().concat_videos({}, output());
  EXPECT_EQ(r, (Json{{"ok", false}, {"output", ""}, {"method", ""}, {"error", "未找到 ffmpeg 二进制"}}));
  EXPECT_EQ(make().check_specs_consistent({clip("b.mp4")}), std::make_pair(false, std::vector<ClipSpec>{}));
  // An empty list is consistent even without FFmpeg, as there is nothing to probe.
  EXPECT_EQ(make().check_specs_consistent({}), std::make_pair(true, std::vector<ClipSpec>{}));
}

TEST_F(VideoExportTest, ProbesSizeCodecAndDurationPastMetadata) {
  const std::string a = clip("a.mp4", ClipOptions().with_audio().commented("prompt 1920x1080 Video: hevc"));
  const auto clip_spec = make().probe_video(a);
  ASSERT_TRUE(clip_spec);
  EXPECT_EQ(clip_spec->width, 832);
  EXPECT_EQ(clip_spec->height, 480);
  EXPECT_EQ(clip_spec->codec, "h264");
  EXPECT_NEAR(clip_spec->duration, 1.0, 0.1);
  const auto mp4v = make().probe_video(clip("m.mp4", ClipOptions().sized("640x360").coded("mpeg4")));
  ASSERT_TRUE(mp4v);
  // The duration is compared with itself, so this equality checks the size and codec alone.
  EXPECT_EQ(*mp4v, (ClipSpec{640, 360, "mpeg4", mp4v->duration}));

  runner.clear();
  fs::create_directories(tmp.path / "folder.mp4");
  EXPECT_EQ(make().probe_video((tmp.path / "folder.mp4").string()), std::nullopt);
  EXPECT_EQ(make().probe_video((tmp.path / "missing.mp4").string()), std::nullopt);
  // A folder or a missing path must be turned away before a process is started.
  EXPECT_TRUE(runner.calls().empty());
  spit(tmp.path / "junk.mp4", "not a video");
  // The file lies outside the media folder and is probed all the same: that limit applies to
  // joins, not to single probes.
  const auto junk = make().probe_video((tmp.path / "junk.mp4").string());
  ASSERT_TRUE(junk);  // FFmpeg reported something: the record keeps its defaults
  EXPECT_EQ(*junk, ClipSpec{});
}

TEST_F(VideoExportTest, ProbeTimeOutGivesNone) {
  // With exec the sleep takes the place of the shell, so ending the process on time-out ends the
  // sleep itself and leaves no child behind.
  settings.locator = [this] { return fake_ffmpeg(tmp.path / "slow", "exec sleep 30").string(); };
  settings.probe_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(make().probe_video(clip("a.mp4")), std::nullopt);
}

TEST_F(VideoExportTest, ConsistencyStopsAtTheFirstClipThatCannotBeProbed) {
  const std::string a = clip("a.mp4"), c = clip("c.mp4", ClipOptions().lasting(2));
  const std::string big = clip("big.mp4", ClipOptions().sized("1280x720"));
  const std::string missing = (tmp.path / "clips" / "missing.mp4").string();
  auto v = make();
  // A clip that gives no record at all empties the whole result, even though the first one was
  // probed well.
  auto [ok, specs] = v.check_specs_consistent({a, missing, c});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(specs.empty());
  for (const auto& call : runner.calls()) EXPECT_FALSE(has_arg(call, c)) << "the third clip was probed";

  auto [same, equal_specs] = v.check_specs_consistent({a, c});  // lengths differ, size and codec agree
  EXPECT_TRUE(same);
  ASSERT_EQ(equal_specs.size(), 2u);
  EXPECT_NEAR(equal_specs[1].duration, 2.0, 0.1);
  auto [one_ok, one] = v.check_specs_consistent({a});
  EXPECT_TRUE(one_ok);
  EXPECT_EQ(one.size(), 1u);
  // Differing clips still return their full records, unlike a failed probe, so the caller can see
  // what differs.
  auto [differ, both] = v.check_specs_consistent({a, big, c});
  EXPECT_FALSE(differ);
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[1].width, 1280);

  // Probed together in one run: a clip FFmpeg cannot open ends the run's report, is probed
  // on its own and the clips after it again together; the results are those of single probes.
  settings.probe_threads = 1;
  spit(tmp.path / "clips" / "junk.mp4", "not a video");
  const std::string junk = (tmp.path / "clips" / "junk.mp4").string();
  // The junk file gives a default record, not a missing one, so five records come back in the
  // order given and the result is false through the mismatch. The first clip is listed twice and
  // gets a record each time.
  auto [j_ok, j_specs] = make().check_specs_consistent({a, big, junk, c, a});
  EXPECT_FALSE(j_ok);
  ASSERT_EQ(j_specs.size(), 5u);
  EXPECT_EQ(j_specs[0], both[0]);
  EXPECT_EQ(j_specs[1], both[1]);
  EXPECT_EQ(j_specs[2], ClipSpec{});
  EXPECT_EQ(j_specs[3], both[2]);
  EXPECT_EQ(j_specs[4], both[0]);
}

TEST_F(VideoExportTest, EqualClipsJoinByStreamCopyLastingTheSum) {
  const std::string a = clip("a.mp4", ClipOptions().with_audio()), b = clip("b.mp4");
  const std::string c = clip("c.mp4", ClipOptions().with_audio());
  // The middle clip is silent and the others are not, yet they count as equal: sound plays no part
  // in the comparison.
  const Json r = make().concat_videos({a, b, c}, output(), collect());
  EXPECT_EQ(r, (Json{{"ok", true}, {"output", output()}, {"method", "stream_copy"}, {"error", ""}}));
  const auto joined = make().probe_video(output());
  ASSERT_TRUE(joined);
  // Three clips of about one second each; the tolerance allows for lengths that codecs and
  // containers round.
  EXPECT_NEAR(joined->duration, 3.0, 0.3);
  EXPECT_EQ(lines[0], "📦 共 3 个视频待拼接");
  EXPECT_EQ(lines[1], "🔍 正在检测视频规格...");
  // Only the start is compared, because the exact length and, below, the exact file size depend on
  // the encoder.
  EXPECT_EQ(lines[2].rfind("   首个视频: 832x480 h264 1.", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "✅ 所有视频规格一致，使用流复制模式（秒级完成）");
  EXPECT_EQ(lines[4], "⚙ 正在拼接（流复制模式）...");
  EXPECT_EQ(lines[5].rfind("✅ 拼接完成（流复制）: 0.", 0), 0u) << lines[5];
  EXPECT_EQ(lines[5].substr(lines[5].size() - 2), "MB");
  ASSERT_EQ(runner.joins().size(), 1u);
  const auto argv = runner.joins()[0];
  EXPECT_FALSE(has_arg(argv, "-an"));
  EXPECT_FALSE(has_arg(argv, "-c:a"));
  // The last argument is compared with itself, since the join need not write straight to the final
  // path. What matters is that the copy options stand right before it.
  EXPECT_EQ(tail(argv, 7), (std::vector<std::string>{"-c", "copy", "-avoid_negative_ts", "make_zero", "-reset_timestamps",
                                                      "1", argv.back()}));
  EXPECT_TRUE(temp_leftovers().empty());
  EXPECT_EQ(beside_output(), (std::vector<std::string>{"final.mp4"}));
}

TEST_F(VideoExportTest, OtherSizesReencodeWithEveryClip) {
  const std::string a = clip("a.mp4"), big = clip("big.mp4", ClipOptions().sized("1280x720").with_audio());
  const Json r = make().concat_videos({a, big}, output(), collect());
  EXPECT_EQ(r["method"], "reencode");
  EXPECT_EQ(r["ok"], true) << r.dump();
  const auto joined = make().probe_video(output());
  ASSERT_TRUE(joined);
  EXPECT_NEAR(joined->duration, 2.0, 0.3);
  EXPECT_TRUE(said("⚠ 视频规格不一致，将使用重编码模式（较慢）"));
  // A copy did run, but its status line is sent just when the probes agree, so the user is not
  // told of work that was thrown away.
  EXPECT_FALSE(said("⚙ 正在拼接（流复制模式）..."));
  EXPECT_TRUE(said("⚙ 正在拼接（重编码模式，可能需要几分钟）..."));
  EXPECT_TRUE(said("✅ 拼接完成（重编码）: "));
  // The stream copy that ran beside the probes was not kept.
  EXPECT_EQ(runner.joins().size(), 2u);
  EXPECT_EQ(beside_output(), (std::vector<std::string>{"final.mp4"}));
}

// The stream copy started beside the probes is killed once they find the clips differ; the
// re-encoding does not wait for it.
TEST_F(VideoExportTest, DifferingClipsCallOffTheEarlyCopy) {
  const std::string a = clip("a.mp4"), big = clip("big.mp4", ClipOptions().sized("1280x720"));
  const fs::path mark = tmp.path / "copy_ended";
  // The mark file appears only if the sleep runs out, so a join that waited for the copy would
  // leave it. Commands without "-c copy" get past this body and still produce a real join.
  const fs::path script =
      fake_ffmpeg(tmp.path / "fake", "case \"$*\" in *\"-c copy\"*) sleep 20; touch '" + mark.string() + "'; exit 1;; esac");
  settings.locator = [script] { return script.string(); };
  // Without this stoppable runner the early copy could not be ended from outside.
  settings.run_stoppable = runner.stoppable_fn();
  const Json r = make().concat_videos({a, big}, output(), collect());
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["method"], "reencode");
  EXPECT_FALSE(fs::exists(mark)) << "the copy ran to its end";
  EXPECT_FALSE(said("⚙ 正在拼接（流复制模式）..."));
  // Calling off the copy is not a failure and must not be reported as one.
  EXPECT_FALSE(said("⚠ 流复制失败"));
  EXPECT_EQ(runner.joins().size(), 2u);
  EXPECT_TRUE(temp_leftovers().empty());
  EXPECT_EQ(beside_output(), (std::vector<std::string>{"final.mp4"}));
}

TEST_F(VideoExportTest, AnotherCodecIsConvertedBeforeTheJoin) {
  // The concat demuxer alone gives the first clip only here, with exit code 0.
  const std::string a = clip("a.mp4"), m = clip("m.mp4", ClipOptions().coded("mpeg4")), b = clip("b.mp4");
  const Json r = make().concat_videos({a, m, b}, output(), collect());
  EXPECT_EQ(r["method"], "reencode");
  EXPECT_EQ(r["ok"], true) << r.dump();
  const auto joined = make().probe_video(output());
  ASSERT_TRUE(joined);
  // The length is the real proof here: about 1 second would mean that the later clips were lost.
  // The odd clip is in the middle, so the one after it is covered too.
  EXPECT_NEAR(joined->duration, 3.0, 0.3);
  EXPECT_EQ(joined->codec, "h264");
  EXPECT_TRUE(temp_leftovers().empty());
  EXPECT_EQ(beside_output(), (std::vector<std::string>{"final.mp4"}));
}

TEST_F(VideoExportTest, FailedOrSlowStreamCopyFallsBackToReencoding) {
  const std::string a = clip("a.mp4"), b = clip("b.mp4");
  struct Case {
    std::string body;
    std::string in_line;
  };
  // The first body makes the copy fail at once, the second makes it hang past the time limit;
  // re-encoding passes both by. The time-out text is fixed: it says five minutes although the
  // limit set below is one second.
  const std::vector<Case> cases = {
      {"case \"$*\" in *\"-c copy\"*) echo 'copy broke here' >&2; exit 1;; esac",
       "FFmpeg 未能拼接这些视频，片段可能已损坏或不是有效的视频文件"},
      {"case \"$*\" in *\"-c copy\"*) exec sleep 30;; esac", "拼接超时（5分钟）"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    lines.clear();
    const fs::path script = fake_ffmpeg(tmp.path / ("fake" + std::to_string(i)), cases[i].body);
    settings.locator = [script] { return script.string(); };
    settings.copy_timeout = std::chrono::milliseconds(1000);
    const Json r = make().concat_videos({a, b}, output(), collect());
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["method"], "reencode");
    std::string failed;
    for (const auto& l : lines)
      if (l.rfind("⚠ 流复制失败: ", 0) == 0) failed = l;
    EXPECT_NE(failed.find(cases[i].in_line), std::string::npos) << failed;
    // The suffix length is counted in bytes on both sides, so the cut falls on the start of a
    // character.
    EXPECT_EQ(failed.substr(failed.size() - std::string("，回退到重编码模式").size()), "，回退到重编码模式");
    EXPECT_TRUE(temp_leftovers().empty());
  }
}

TEST_F(VideoExportTest, AudioChoiceInBothArgumentVectors) {
  const std::string a = clip("a.mp4", ClipOptions().with_audio()), b = clip("b.mp4", ClipOptions().with_audio());
  // The copy is made to fail so that each call runs both joins and both argument vectors can be
  // checked.
  const fs::path script = fake_ffmpeg(tmp.path / "fake", "case \"$*\" in *\"-c copy\"*) exit 1;; esac");
  settings.locator = [script] { return script.string(); };
  for (const std::string choice : {"否", "是", "全部"}) {
    runner.clear();
    const Json r = make().concat_videos({a, b}, output(), {}, choice);
    ASSERT_EQ(r["ok"], true) << r.dump();
    const auto joins = runner.joins();
    ASSERT_EQ(joins.size(), 2u);
    // The joins are recorded in the order they started: the copy first, then the re-encoding that
    // replaces it.
    const auto& copy = joins[0];
    const auto& reencode = joins[1];
    if (choice == "否") {
      EXPECT_TRUE(has_arg(copy, "-an"));
      EXPECT_TRUE(has_arg(reencode, "-an"));
      EXPECT_FALSE(has_arg(copy, "-c:a") || has_arg(reencode, "-c:a"));
      EXPECT_EQ(report(output()).find("Audio:"), std::string::npos);
    } else {
      EXPECT_FALSE(has_arg(copy, "-an") || has_arg(copy, "-c:a"));
      // Sound is re-encoded to AAC whatever the clips hold, while the copy takes it over unchanged
      // and needs no option for it.
      EXPECT_EQ(tail(reencode, 5), (std::vector<std::string>{"-c:a", "aac", "-b:a", "128k", reencode.back()}));
      EXPECT_NE(report(output()).find("Audio: aac"), std::string::npos);
    }
  }
}

TEST_F(VideoExportTest, ListFileQuotesNamesAndHoldsOnlyUsableClips) {
  const std::string quoted = clip("it's 1.mp4"), b = clip("b.mp4");
  const std::string missing = (tmp.path / "clips" / "gone.mp4").string();
  const fs::path list_copy = tmp.path / "list_copy.txt";
  // The list file is deleted after the join, so the script saves a copy while it exists: it walks
  // through the arguments and, when the one before was -i and this one is a list file, copies it.
  // Then the real join goes on.
  const fs::path script = fake_ffmpeg(tmp.path / "fake",
                                      "prev=''; for a; do if [ \"$prev\" = -i ]; then case \"$a\" in *ffmpeg_concat_*) cp \"$a\" '" +
                                          list_copy.string() + "';; esac; fi; prev=\"$a\"; done");
  settings.locator = [script] { return script.string(); };
  const Json r = make().concat_videos({quoted, missing, b}, output(), collect());
  EXPECT_EQ(r["method"], "stream_copy");
  EXPECT_EQ(r["ok"], true) << r.dump();
  // Inside single quotes a quote cannot be escaped, so the name closes the quotes, adds \' and
  // opens them again: it's becomes it'\''s.
  EXPECT_EQ(slurp(list_copy), "file '" + (tmp.path / "clips").string() + "/it'\\''s 1.mp4'\nfile '" + b + "'\n");
  EXPECT_EQ(lines[0], "⚠ 跳过 1 个不存在的视频文件");
  EXPECT_EQ(lines[1], "📦 共 2 个视频待拼接");

  // Outside the media folders, or with a line break in the name: counted as missing.
  const fs::path outside = tmp.path / "outside" / "x.mp4";
  make_clip(outside);
  // The link lies in the media folder but its target does not; the target decides, so the clip is
  // left out.
  fs::create_symlink(outside, tmp.path / "clips" / "link.mp4");
  // A list entry takes one line, so a line break in a name would split it in two.
  const std::string odd = clip("odd\nname.mp4");
  lines.clear();
  const Json r2 = make().concat_videos({outside.string(), (tmp.path / "clips" / "link.mp4").string(), odd, b}, output(),
                                       collect());
  EXPECT_EQ(r2["ok"], true);
  EXPECT_EQ(lines[0], "⚠ 跳过 3 个不存在的视频文件");
  // Three of four clips are dropped, and a join of the single one left still succeeds.
  EXPECT_EQ(slurp(list_copy), "file '" + b + "'\n");
}

TEST_F(VideoExportTest, NothingToJoin) {
  lines.clear();
  EXPECT_EQ(make().concat_videos({}, output(), collect()),
            (Json{{"ok", false}, {"output", ""}, {"method", ""}, {"error", "无视频可拼接"}}));
  fs::create_directories(tmp.path / "a_folder");
  // Paths were given but none is usable, which has an error text of its own. Not even the line
  // about skipped files is sent.
  EXPECT_EQ(make().concat_videos({(tmp.path / "gone.mp4").string(), (tmp.path / "a_folder").string()}, output(), collect()),
            (Json{{"ok", false}, {"output", ""}, {"method", ""}, {"error", "所有视频文件都不存在"}}));
  EXPECT_TRUE(lines.empty());
  // The output folder must not be created before there is something to join.
  EXPECT_FALSE(fs::exists(tmp.path / "out"));
}

TEST_F(VideoExportTest, FailureKeepsTheEarlierOutputAndLeavesNothingBehind) {
  const std::string a = clip("a.mp4"), b = clip("b.mp4");
  fs::create_directories(tmp.path / "out");
  spit(output(), "EARLIER");
  // A killed run's folder beside the target, and a live one of another target.
  fs::create_directories(tmp.path / "out" / ".final.mp4.part-dead00");
  spit(tmp.path / "out" / ".final.mp4.part-dead00" / "final.mp4", "partial");
  // Matches the copy and the re-encoding alike. The eval expands to the last argument, the output
  // path, so a broken file is left there before the script fails, as a crashed FFmpeg might do.
  const fs::path script = fake_ffmpeg(tmp.path / "fake",
                                      "case \"$*\" in *\"-f concat\"*) echo 'broken join' >&2; echo x > \"$(eval echo \\${$#})\"; exit 1;; esac");
  settings.locator = [script] { return script.string(); };
  testing_support::LogCapture log;
  const Json r = make().concat_videos({a, b}, output(), collect());
  EXPECT_EQ(r["ok"], false);
  // The method names the last way tried, even when the whole join failed.
  EXPECT_EQ(r["method"], "reencode");
  // one sentence of ours; FFmpeg's own words in the log only
  EXPECT_EQ(r["error"], "FFmpeg 未能拼接这些视频，片段可能已损坏或不是有效的视频文件") << r.dump();
  EXPECT_FALSE(log.with("broken join").empty()) << log.text();
  for (const std::string& line : lines) EXPECT_EQ(line.find("broken join"), std::string::npos) << line;
  // The target is replaced only by a finished join, so an earlier result survives a failure.
  EXPECT_EQ(slurp(output()), "EARLIER");
  EXPECT_EQ(beside_output(), (std::vector<std::string>{"final.mp4"}));
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(VideoExportTest, ExitZeroWithoutTheFullJoinIsAFailure) {
  const std::string a = clip("a.mp4"), b = clip("b.mp4"), c = clip("c.mp4");
  // A join that quietly writes the first clip alone.
  const fs::path script = fake_ffmpeg(tmp.path / "fake", "case \"$*\" in *\"-f concat\"*) cp '" + a +
                                                             "' \"$(eval echo \\${$#})\"; exit 0;; esac");
  settings.locator = [script] { return script.string(); };
  const Json r = make().concat_videos({a, b, c}, output(), collect());
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["method"], "reencode");
  EXPECT_NE(r["error"].get<std::string>().find("拼接结果不完整"), std::string::npos) << r.dump();
  EXPECT_TRUE(said("⚠ 流复制失败: 拼接结果不完整"));
  // An incomplete result must not be put in place under the final name.
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(VideoExportTest, UnwiredRunnerIsAnImportError) {
  settings.run = nullptr;
  const std::string a = clip("a.mp4");
  // A runner that is not set is an error in the setup, so it is thrown to the caller instead of
  // coming back as a result with "ok" false.
  EXPECT_THROW(make().concat_videos({a}, output()), ImportError);
  EXPECT_THROW(make().probe_video(a), ImportError);
}

}  // namespace
}  // namespace orvane::production
