// The Flux2 injectors on small API-format workflows: image choice and numeric slot order,
// filling, prompts, sizes and seeds, and their log lines.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "log_capture.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {
namespace {

using testing_support::LogCapture;

// An input that takes its value from another node is written as a pair of node id and output slot.
// The injectors have to tell such a pair from a plain value, or replace it by one.
Json link(const char* id, int slot = 0) { return Json::array({id, slot}); }
Json node(const char* cls, Json inputs = Json::object()) { return {{"class_type", cls}, {"inputs", std::move(inputs)}}; }
Json file(const std::string& path, const std::string& type = "image") { return {{"path", path}, {"type", type}}; }

// Puts each name under /up/, so a test that expects the bare name in a loader also checks that the
// folder was cut off.
Json files(std::initializer_list<std::string> names) {
  Json a = Json::array();
  for (const auto& n : names) a.push_back(file("/up/" + n));
  return a;
}

// Loaders under these ids, in this order.
Json loaders(std::initializer_list<const char*> ids, const char* cls = "LoadImage") {
  // Each loader starts with a file named after its own id, so a test can see whether a loader was
  // left untouched.
  Json wf = Json::object();
  for (const char* id : ids) wf[id] = node(cls, {{"image", std::string("file_") + id + ".png"}});
  return wf;
}

// Reads through a const reference, which adds nothing to the JSON, so the node and its image input
// must already exist.
std::string image_of(const Json& wf, const char* id) { return wf[id]["inputs"]["image"]; }

// ---------------------------------------------------------------- multi-reference image

// The five-image layout: loaders 9-13, encoder 4 zeroed for the negative side, two sizes.
Json multi_ref_layout() {
  // Encoder 4 is reached from both sides of the sampler: the positive side through node 23 and the
  // negative side through node 5. The sizes of the latent are links to nodes 7 and 8, which are
  // not in the layout, so the injector must overwrite the links with numbers and not follow them.
  Json wf = Json::object();
  wf["4"] = node("CLIPTextEncode", {{"text", "old prompt"}, {"clip", link("2", 0)}});
  wf["5"] = node("ConditioningZeroOut", {{"conditioning", link("4")}});
  wf["6"] = node("EmptyFlux2LatentImage", {{"width", link("7")}, {"height", link("8")}, {"batch_size", 1}});
  for (const char* id : {"9", "10", "11", "12", "13"}) wf[id] = node("LoadImage", {{"image", "ref.png"}});
  wf["23"] = node("ReferenceLatent", {{"conditioning", link("4")}});
  wf["34"] = node("KSampler", {{"seed", 1}, {"steps", 20}, {"cfg", 3.5}, {"sampler_name", "euler"},
                               {"positive", link("23")}, {"negative", link("5")}});
  return wf;
}

TEST(MultiRefImage, TwoImagesFillFiveSlotsWithTheLastOne) {
  Json wf = multi_ref_layout();
  LogCapture log;
  // The second record has a Windows path and the type "image/png". Both must work: the record
  // counts as an image and the backslashes end the folder part. The settings checked further down,
  // such as 1280 by 720 and 8 steps, come from the tool's defaults.
  inject_multi_ref_image(wf, get_default_params("multi_ref_image"),
                         Json::array({file("/up/a.png"), file("C:\\up\\b.png", "image/png")}));
  EXPECT_EQ(image_of(wf, "9"), "a.png");
  EXPECT_EQ(image_of(wf, "10"), "b.png");
  // A slot beyond the last image takes the last one again. With two images, slots 0 and 1 get
  // images 0 and 1, and slots 2 to 4 all get image 1.
  for (const char* id : {"11", "12", "13"}) EXPECT_EQ(image_of(wf, id), "b.png");
  // The whole log is compared, so its order counts: the totals, one line for each image, the
  // loader ids in numeric order, then one line for each assignment, with 填充 marking a repeated
  // image.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[multi_ref_image] 收到 uploaded_files=2个, images=2个",
                             "[multi_ref_image]   图片[0]: path=/up/a.png, type=image",
                             "[multi_ref_image]   图片[1]: path=C:\\up\\b.png, type=image/png",
                             "[multi_ref_image] LoadImage节点数=5, IDs=['9', '10', '11', '12', '13']",
                             "[multi_ref_image]   LoadImage[9] ← 图片[0] (a.png)",
                             "[multi_ref_image]   LoadImage[10] ← 图片[1] (b.png)",
                             "[multi_ref_image]   LoadImage[11] ← 图片[1](填充) (b.png)",
                             "[multi_ref_image]   LoadImage[12] ← 图片[1](填充) (b.png)",
                             "[multi_ref_image]   LoadImage[13] ← 图片[1](填充) (b.png)",
                         }));
  // Prompts, sampler and the latent's sizes (links replaced by numbers).
  EXPECT_EQ(wf["4"]["inputs"]["text"], "参考上传图片的内容，生成新的画面");  // the shared encoder keeps the positive
  EXPECT_EQ(wf["6"]["inputs"]["width"], 1280);
  EXPECT_EQ(wf["6"]["inputs"]["height"], 720);
  EXPECT_EQ(wf["34"]["inputs"]["steps"], 8);
  EXPECT_EQ(wf["34"]["inputs"]["cfg"], 1.0);
  // The exact seed is not fixed by the test; it has to lie within 32 bits, whose largest value is
  // 4294967295.
  EXPECT_LE(wf["34"]["inputs"]["seed"].get<uint64_t>(), 4294967295ull);
  EXPECT_EQ(wf["34"]["inputs"]["sampler_name"], "euler");
}

TEST(MultiRefImage, SlotOrderAndImageChoice) {
  struct Case {
    const char* name;
    Json wf;
    Json uploads;
    // Pairs a loader id with the image it must hold. A case may list just the ids that matter.
    std::vector<std::pair<const char*, const char*>> want;
  };
  // In the second case text order would be 10, 12, 9, while the images must go to 9, 10, 12. In
  // the third, "75:3" and "x" are no plain numbers, so they come first in the order they stand,
  // followed by 2 and 3. Videos are used only when no record has an image type; a record without a
  // path is not used in either case.
  const std::vector<Case> cases = {
      {"six images, five slots", loaders({"1", "2", "3", "4", "5"}), files({"a", "b", "c", "d", "e", "f"}),
       {{"1", "a"}, {"5", "e"}}},
      {"numeric order, not text order", loaders({"10", "9", "12"}), files({"a", "b", "c"}),
       {{"9", "a"}, {"10", "b"}, {"12", "c"}}},
      {"ids that are not numbers come first, in workflow order", loaders({"3", "75:3", "2", "x"}),
       files({"a", "b", "c", "d"}), {{"75:3", "a"}, {"x", "b"}, {"2", "c"}, {"3", "d"}}},
      {"no image type: every record with a path", loaders({"1", "2"}),
       Json::array({file("/v/clip.mp4", "video"), Json{{"type", "video"}}, file("/v/b.mov", "")}),
       {{"1", "clip.mp4"}, {"2", "b.mov"}}},
      {"an image record without a path is not chosen", loaders({"1", "2"}),
       Json::array({Json{{"type", "image"}}, file("", "image"), file("/p/real.png")}), {{"1", "real.png"}, {"2", "real.png"}}},
      {"VHS loaders count too", loaders({"7", "3"}, "VHS_LoadImage"), files({"a", "b"}), {{"3", "a"}, {"7", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The injector changes the workflow in place, so it works on a copy of the constant case.
    Json wf = c.wf;
    inject_multi_ref_image(wf, Json::object(), c.uploads);
    for (const auto& [id, want] : c.want) {
      std::string w = want;
      // A wanted name without a dot gets the folder that files() adds, and the next line cuts it
      // off again: "a" becomes "/up/a" and then "a". Names with an extension are compared as they
      // are.
      if (w.find('.') == std::string::npos) w = "/up/" + w;
      EXPECT_EQ(image_of(wf, id), w.substr(w.find_last_of('/') + 1)) << id;
    }
  }
  // Nothing to choose: the workflow keeps its files and only the counts are printed.
  Json wf = loaders({"1"});
  LogCapture log;
  inject_multi_ref_image(wf, Json::object(), Json::array({Json{{"type", "image"}}}));
  EXPECT_EQ(image_of(wf, "1"), "file_1.png");
  // The two lines are the totals and the loader ids. There is no line for an image, because the
  // single record has no path and is not chosen.
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(MultiRefImage, EncodersSamplersAndLatents) {
  // The encoders are linked straight to the sampler here, and their text sits in different fields,
  // "text" and "prompt". The three latent nodes have one size, none, and no inputs at all.
  Json wf = {{"1", node("CLIPTextEncode", {{"text", "p"}})},
             {"2", node("TextEncodeQwenImageEdit", {{"prompt", "n"}})},
             {"3", node("KSamplerAdvanced", {{"noise_seed", 4}, {"positive", link("1")}, {"negative", link("2")}})},
             {"4", node("EmptySD3LatentImage", {{"width", 64}})},
             {"5", node("EmptyLatentImage", Json::object())},
             {"6", {{"class_type", "EmptyFlux2LatentImage"}}}};
  inject_multi_ref_image(wf, {{"positive_prompt", ""}, {"negative_prompt", "ugly"}, {"steps", 7.9}, {"cfg", "2"},
                              {"seed", 99}, {"width", "1024"}, {"height", 576.4}},
                         Json::array());
  EXPECT_EQ(wf["1"]["inputs"]["text"], "");
  EXPECT_EQ(wf["2"]["inputs"]["prompt"], "ugly");
  EXPECT_EQ(wf["3"]["inputs"]["seed"], 99);  // written on both sampler classes
  EXPECT_EQ(wf["3"]["inputs"]["noise_seed"], 4);
  // Numbers are converted, not rounded: 7.9 steps become 7 and a height of 576.4 becomes 576.
  // Numeric text is taken as well, so cfg "2" becomes 2.0 and width "1024" becomes 1024.
  EXPECT_EQ(wf["3"]["inputs"]["steps"], 7);
  EXPECT_EQ(wf["3"]["inputs"]["cfg"], 2.0);
  // A missing size is added beside the one that is replaced. Node 6, which has no inputs object,
  // is passed over and does not get one.
  EXPECT_EQ(wf["4"]["inputs"], Json({{"width", 1024}, {"height", 576}}));
  EXPECT_EQ(wf["5"]["inputs"], Json({{"width", 1024}, {"height", 576}}));
  EXPECT_FALSE(wf["6"].contains("inputs"));

  // An encoder without its text field is not written.
  Json bare = {{"1", node("CLIPTextEncode", {{"clip", link("9")}})}, {"2", node("KSampler", {{"positive", link("1")}})}};
  inject_multi_ref_image(bare, {{"positive_prompt", "x"}}, Json::array());
  EXPECT_FALSE(bare["1"]["inputs"].contains("text"));

  // A steps value that does not convert stops the injection after the loaders were filled.
  Json wf2 = multi_ref_layout();
  // The injector does not undo its work on failure: loader 13 already holds the new image when the
  // steps value is found to be bad. A caller must treat the workflow as partly changed after such
  // an exception.
  EXPECT_THROW(inject_multi_ref_image(wf2, {{"steps", "eight"}}, files({"a"})), ValueError);
  EXPECT_EQ(image_of(wf2, "13"), "a");
  // A loader without inputs fails once an image is there for it.
  Json wf3 = {{"1", {{"class_type", "LoadImage"}}}};
  // The injector does not create the missing inputs object for a loader, unlike for a latent,
  // where it skips the node. It throws KeyError instead.
  EXPECT_THROW(inject_multi_ref_image(wf3, Json::object(), files({"a"})), KeyError);
}

// ---------------------------------------------------------------- single image

TEST(Flux2Image, FirstImageEverywhereAndTheOuterSettings) {
  // Covers what this injector writes and what it leaves alone. Both LoadImage nodes must get the
  // first upload, while the VHS loader, the advanced sampler and the file name prefix keep their
  // values. This differs from the multi-reference injector, which treats VHS loaders and advanced
  // samplers like the plain ones.
  Json wf = {{"1197", node("LoadImage", {{"image", "src.png"}})},
             {"1198", node("CLIPTextEncode", {{"text", "old"}, {"clip", link("1196", 0)}})},
             {"1194", node("easy int", {{"value", 512}})},
             {"1195", node("SaveImage", {{"filename_prefix", "Flux2_edit"}, {"images", link("1196", 1)}})},
             {"1196:8", node("KSampler", {{"seed", link("1194")}})},
             {"50", node("LoadImage", {{"image", "second.png"}})},
             {"51", node("VHS_LoadImage", {{"image", "vhs.png"}})},
             {"52", node("KSamplerAdvanced", {{"noise_seed", 3}})}};
  LogCapture log;
  inject_flux2_image(wf, {{"positive_prompt", ""}, {"resolution", 1000}, {"seed", 42}},
                     Json::array({file("D:\\pics\\one.png"), file("/x/two.png"), file("/x/three.png")}));
  EXPECT_EQ(image_of(wf, "1197"), "one.png");
  EXPECT_EQ(image_of(wf, "50"), "one.png");
  EXPECT_EQ(image_of(wf, "51"), "vhs.png");
  EXPECT_EQ(wf["1198"]["inputs"]["text"], "");
  EXPECT_EQ(wf["1194"]["inputs"]["value"], 1000);
  // The seed was a link to node 1194, which holds the resolution. It must end up as a plain
  // number, or the resolution would be used as the seed.
  EXPECT_EQ(wf["1196:8"]["inputs"]["seed"], 42);
  EXPECT_FALSE(wf["52"]["inputs"].contains("seed"));
  EXPECT_EQ(wf["1195"]["inputs"]["filename_prefix"], "Flux2_edit");
  EXPECT_TRUE(log.lines().empty());

  // No upload: the file's image stays, the rest is still written.
  inject_flux2_image(wf, {{"positive_prompt", "夜景"}, {"resolution", 1024.0}, {"seed", -1}}, Json::array());
  EXPECT_EQ(image_of(wf, "1197"), "one.png");
  EXPECT_EQ(wf["1198"]["inputs"]["text"], "夜景");
  EXPECT_EQ(wf["1194"]["inputs"]["value"], 1024);
  // The JSON library treats 1024 and 1024.0 as equal, so the comparison above would accept a
  // float. This line checks that the value was really turned into an integer.
  EXPECT_TRUE(wf["1194"]["inputs"]["value"].is_number_integer());
  // A seed of -1 asks for a fresh one. Left in place, -1 would read as a huge unsigned number and
  // break this bound, so the check also shows that it was replaced.
  EXPECT_LE(wf["1196:8"]["inputs"]["seed"].get<uint64_t>(), 4294967295ull);
  // Text must be a number as a whole: the leading digits of "1024px" are not enough.
  EXPECT_THROW(inject_flux2_image(wf, {{"resolution", "1024px"}}, Json::array()), ValueError);
}

// ---------------------------------------------------------------- multi-character

Json multi_character_layout(int refs) {
  // Here the sizes live in two integer nodes, 7 for the width and 8 for the height, and the latent
  // is linked to them. The loaders get ids from 9 upwards, so seven references take 9 to 15.
  Json wf = Json::object();
  wf["4"] = node("CLIPTextEncode", {{"text", "old"}});
  wf["5"] = node("ConditioningZeroOut", {{"conditioning", link("4")}});
  wf["6"] = node("EmptyFlux2LatentImage", {{"width", link("7")}, {"height", link("8")}});
  wf["7"] = node("easy int", {{"value", 1280}});
  wf["8"] = node("easy int", {{"value", 720}});
  for (int i = 0; i < refs; ++i) wf[std::to_string(9 + i)] = node("LoadImage", {{"image", "ref.png"}});
  wf["34"] = node("KSampler", {{"seed", 1}, {"steps", 8}});
  wf["36"] = node("SaveImage", {{"filename_prefix", "Flux2_multi"}});
  return wf;
}

TEST(Flux2MultiCharacter, FiveImagesOnSevenSlots) {
  Json wf = multi_character_layout(7);
  LogCapture log;
  inject_flux2_multi_character(wf, {{"positive_prompt", "five friends"}, {"width", 1280.7}, {"height", "704"}, {"seed", 5}},
                               files({"a.png", "b.png", "c.png", "d.png", "e.png"}));
  // Five images on seven slots: slots 0 to 4 take their own image, and slots 5 and 6 repeat image
  // 4, "e.png".
  const std::vector<std::string> want = {"a.png", "b.png", "c.png", "d.png", "e.png", "e.png", "e.png"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(image_of(wf, std::to_string(9 + i).c_str()), want[i]);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[flux2_multi_character] LoadImage节点数=7, 上传图片数=5",
                             "[flux2_multi_character]   LoadImage[9] ← 图片[0] (a.png)",
                             "[flux2_multi_character]   LoadImage[10] ← 图片[1] (b.png)",
                             "[flux2_multi_character]   LoadImage[11] ← 图片[2] (c.png)",
                             "[flux2_multi_character]   LoadImage[12] ← 图片[3] (d.png)",
                             "[flux2_multi_character]   LoadImage[13] ← 图片[4] (e.png)",
                             "[flux2_multi_character]   LoadImage[14] ← 图片[4](填充) (e.png)",
                             "[flux2_multi_character]   LoadImage[15] ← 图片[4](填充) (e.png)",
                         }));
  EXPECT_EQ(wf["4"]["inputs"]["text"], "five friends");
  // The width 1280.7 is cut to 1280 and the text "704" is read as a number. Both go into the
  // integer nodes, so the latent can keep its links, whereas the multi-reference injector writes
  // numbers into the latent itself.
  EXPECT_EQ(wf["7"]["inputs"]["value"], 1280);
  EXPECT_EQ(wf["8"]["inputs"]["value"], 704);
  EXPECT_EQ(wf["6"]["inputs"]["width"], link("7"));  // the latent keeps its links
  EXPECT_EQ(wf["34"]["inputs"]["seed"], 5);
  EXPECT_EQ(wf["36"]["inputs"]["filename_prefix"], "Flux2_multi");
}

TEST(Flux2MultiCharacter, SurplusImagesSingleImageAndOrder) {
  {
    Json wf = multi_character_layout(5);
    LogCapture log;
    inject_flux2_multi_character(wf, Json::object(), files({"a", "b", "c", "d", "e", "f", "g"}));
    // Seven images meet five slots, so the last slot, 13, takes the fifth image. The surplus
    // images 5 and 6 are left out of the log as well.
    EXPECT_EQ(image_of(wf, "13"), "e");
    EXPECT_FALSE(log.has("图片[5]"));
    EXPECT_FALSE(log.has("图片[6]"));
  }
  {
    Json wf = multi_character_layout(3);
    LogCapture log;
    // With a single image, every slot gets it; the first use is a normal assignment and the other
    // two are logged as filling.
    inject_flux2_multi_character(wf, Json::object(), files({"only.png"}));
    EXPECT_EQ(log.with("LoadImage["), (std::vector<std::string>{
                                          "[flux2_multi_character]   LoadImage[9] ← 图片[0] (only.png)",
                                          "[flux2_multi_character]   LoadImage[10] ← 图片[0](填充) (only.png)",
                                          "[flux2_multi_character]   LoadImage[11] ← 图片[0](填充) (only.png)",
                                      }));
  }
  {
    // Assigned in id order, printed in workflow order.
    Json wf = loaders({"10", "9", "11", "a:1"});
    LogCapture log;
    inject_flux2_multi_character(wf, Json::object(), files({"r0", "r1", "r2", "r3"}));
    EXPECT_EQ(image_of(wf, "a:1"), "r0");
    EXPECT_EQ(image_of(wf, "9"), "r1");
    EXPECT_EQ(image_of(wf, "10"), "r2");
    EXPECT_EQ(image_of(wf, "11"), "r3");
    // The images go out in the order a:1, 9, 10, 11, so loader 10 gets image 2. It stands first in
    // the workflow, however, and so its line is printed first.
    EXPECT_EQ(log.with("LoadImage[")[0], "[flux2_multi_character]   LoadImage[10] ← 图片[2] (r2)");
  }
  {
    // No image type: records with a path; an image record without a path is passed over.
    Json wf = loaders({"1", "2"});
    inject_flux2_multi_character(wf, Json::object(), Json::array({file("/v/a.mp4", "video"), file("/v/b.gif", "")}));
    EXPECT_EQ(image_of(wf, "1"), "a.mp4");
    EXPECT_EQ(image_of(wf, "2"), "b.gif");
    // A second call on the same workflow. The empty path is passed over although its type is
    // image, so loader 1 gets "c.png" in place of the clip from the first call.
    inject_flux2_multi_character(wf, Json::object(), Json::array({file("", "image"), file("/i/c.png")}));
    EXPECT_EQ(image_of(wf, "1"), "c.png");
  }
  {
    // Nothing chosen: only the summary line; no sizes for missing keys; the third int stays.
    Json wf = multi_character_layout(2);
    wf["99"] = node("easy int", {{"value", 3}});
    wf["3"] = node("CLIPTextEncode", {{"text", "second encoder"}});
    LogCapture log;
    // Just the width is given: node 7 becomes 640 and node 8 keeps 720. A third integer node is
    // not taken for a size. An empty prompt is still a value, so it clears the text of both
    // encoders, though neither is linked to a sampler here.
    inject_flux2_multi_character(wf, {{"width", 640}, {"positive_prompt", ""}}, Json::array());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[flux2_multi_character] LoadImage节点数=2, 上传图片数=0"});
    EXPECT_EQ(image_of(wf, "9"), "ref.png");
    EXPECT_EQ(wf["7"]["inputs"]["value"], 640);
    EXPECT_EQ(wf["8"]["inputs"]["value"], 720);
    EXPECT_EQ(wf["99"]["inputs"]["value"], 3);
    EXPECT_EQ(wf["3"]["inputs"]["text"], "");
    EXPECT_EQ(wf["4"]["inputs"]["text"], "");
    EXPECT_THROW(inject_flux2_multi_character(wf, {{"height", "tall"}}, Json::array()), ValueError);
  }
}

}  // namespace
}  // namespace orvane::tools
