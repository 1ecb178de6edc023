// The program's video export wiring: a join of clips that differ calls off the stream copy
// that started beside the probes, through the platform's process runner.
#include <gtest/gtest.h>

#include <string>

#include "app/services.h"
#include "base/fs.h"
#include "production/video_clips.h"
#include "test_util.h"

namespace orvane::app {
namespace {

using testing_support::ClipOptions;
using testing_support::fake_ffmpeg;
using testing_support::make_clip;
using testing_support::TempFolder;

TEST(VideoJoinWiring, DifferingClipsCallOffTheEarlyCopy) {
  TempFolder tmp{"orvane_join_wiring"};
  Config cfg;
  cfg.APP_DIR = tmp.path / "app";
  cfg.ASSETS_DIR = tmp.path / "assets";
  cfg.PROJECTS_DIR = tmp.path / "projects";
  const fs::path mark = tmp.path / "copy_ended";
  // The FFmpeg beside the program comes first; its stream copy would take 20 s.
  fake_ffmpeg(cfg.APP_DIR / "ffmpeg",
              "case \"$*\" in *\"-c copy\"*) sleep 20; touch '" + mark.string() + "'; exit 1;; esac");
  const fs::path a = cfg.ASSETS_DIR / "P" / "a.mp4", b = cfg.ASSETS_DIR / "P" / "b.mp4";
  make_clip(a);
  make_clip(b, ClipOptions().sized("1280x720"));
  ProjectStore store(cfg.PROJECTS_DIR);
  production::AssetLibrary library(cfg.PROJECTS_DIR, cfg.ASSETS_DIR);
  production::VideoConcatenator videos(library, store, video_settings(cfg));
  const Json r = videos.concat_videos({a.string(), b.string()}, (tmp.path / "out" / "final.mp4").string());
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["method"], "reencode");
  EXPECT_FALSE(fs::exists(mark)) << "the copy ran to its end";
}

}  // namespace
}  // namespace orvane::app
