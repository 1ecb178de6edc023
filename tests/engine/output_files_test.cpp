/*
 * Checks how the history record of a finished prompt becomes a flat list of output files. Each
 * test builds node outputs, wraps them with history() and passes them to collect_output_files,
 * which returns type, filename, subfolder and view address for each usable entry. The base address
 * is put in front of the address unchanged.
 */
#include "engine/output_files.h"

#include <gtest/gtest.h>

using namespace orvane::engine;

namespace orvane {
namespace {

const std::string kBase = "http://127.0.0.1:8188";

Json history(const Json& outputs) { return {{"p1", {{"outputs", outputs}, {"status", {{"completed", true}}}}}}; }

// Node 9 was added before node 3 and stays first, so the order is that of the record and not
// numeric. Entries under "gifs" count as video even with a .gif ending, while those under "images"
// are judged by their ending.
TEST(OutputFiles, RecordsInNodeOrderImagesBeforeGifs) {
  Json outputs;
  outputs["9"]["images"] = Json::array({{{"filename", "a.png"}, {"subfolder", ""}, {"type", "output"}},
                                        {{"filename", "CLIP.MP4"}, {"subfolder", "video"}, {"type", "output"}}});
  outputs["9"]["gifs"] = Json::array({{{"filename", "loop.gif"}, {"subfolder", ""}, {"type", "temp"}}});
  // With no subfolder or type given, the entry falls back to an empty subfolder and "output".
  outputs["3"]["images"] = Json::array({{{"filename", "b.webp"}}});
  outputs["5"]["text"] = Json::array({"ignored"});
  Json files = collect_output_files(history(outputs), "p1", kBase);
  ASSERT_EQ(files.size(), 4u);
  struct Want {
    const char* type;
    const char* filename;
    const char* subfolder;
    const char* url;
  } want[] = {
      {"image", "a.png", "", "/view?filename=a.png&subfolder=&type=output"},
      {"video", "CLIP.MP4", "video", "/view?filename=CLIP.MP4&subfolder=video&type=output"},
      {"video", "loop.gif", "", "/view?filename=loop.gif&subfolder=&type=temp"},
      {"image", "b.webp", "", "/view?filename=b.webp&subfolder=&type=output"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(files[i]["type"], want[i].type) << i;
    EXPECT_EQ(files[i]["filename"], want[i].filename) << i;
    EXPECT_EQ(files[i]["subfolder"], want[i].subfolder) << i;
    EXPECT_EQ(files[i]["url"], kBase + want[i].url) << i;
    EXPECT_EQ(files[i].size(), 4u);
    // The key order is part of the result, since Json keeps insertion order.
    EXPECT_EQ(files[i].begin().key(), "type");
  }
}

TEST(OutputFiles, NothingForUnknownOrEmptyPrompts) {
  EXPECT_TRUE(collect_output_files(Json::object(), "p1", kBase).empty());
  EXPECT_TRUE(collect_output_files(history(Json::object()), "p1", kBase).empty());
  EXPECT_TRUE(collect_output_files(Json{{"p1", Json::object()}}, "p1", kBase).empty());
  EXPECT_TRUE(collect_output_files(history(Json::object()), "other", kBase).empty());
}

// Case is ignored, the dot is required, and the last ending decides, so "a.mp4.png" is an image.
TEST(OutputFiles, VideoEndings) {
  for (const char* n : {"a.mp4", "a.WEBM", "a.mov", "a.avi", "a.mkv", "a.M4V"}) EXPECT_TRUE(is_video_name(n)) << n;
  for (const char* n : {"a.png", "a.gif", "mp4", "a.mp4.png"}) EXPECT_FALSE(is_video_name(n)) << n;
}

// An entry whose name is absent, empty or contains a folder is dropped by itself, and the good
// entry after it is still returned.
TEST(OutputFiles, NamesThatAreNotPlainAreLeftOut) {
  Json outputs;
  outputs["9"]["images"] = Json::array({{{"filename", "../../etc/passwd"}},
                                        {{"filename", "sub/x.png"}},
                                        {{"filename", ""}},
                                        {{"subfolder", "x"}},
                                        {{"filename", "ok.png"}}});
  outputs["9"]["gifs"] = Json::array({{{"subfolder", ""}}});
  Json files = collect_output_files(history(outputs), "p1", kBase);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["filename"], "ok.png");
}

TEST(OutputFiles, QueryValuesAreEncoded) {
  Json outputs;
  outputs["9"]["images"] = Json::array({{{"filename", "分镜 01&x.png"}, {"subfolder", "a b/c"}}});
  Json files = collect_output_files(history(outputs), "p1", kBase);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["filename"], "分镜 01&x.png");
  // Encoding works on UTF-8 bytes, so 分 becomes %E5%88%86. A space becomes %20 and not a plus
  // sign, & is escaped because it would start a new parameter, and the slash in the subfolder
  // stays. The filename field keeps the raw name.
  EXPECT_EQ(files[0]["url"],
            kBase + "/view?filename=%E5%88%86%E9%95%9C%2001%26x.png&subfolder=a%20b/c&type=output");
}

}  // namespace
}  // namespace orvane
