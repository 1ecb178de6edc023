// The Krea2 injector: the two prompt layouts with their log lines, lookups by id then by
// class, and the sampling settings.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "log_capture.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {
namespace {

using testing_support::LogCapture;

Json link(const char* id, int slot = 0) { return Json::array({id, slot}); }
Json node(const char* cls, Json inputs = Json::object()) { return {{"class_type", cls}, {"inputs", std::move(inputs)}}; }

// Long enough to be the longest text wherever it stands and to show the 40-character cut in the
// log.
const std::string kLongNegative(200, 'n');

// The shipped layout after conversion (the variable nodes resolved to their source).
Json krea2_layout() {
  Json wf = Json::object();
  wf["332"] = node("PrimitiveStringMultiline", {{"value", "file prompt"}});
  wf["205"] = node("CLIPTextEncode", {{"text", link("332")}, {"clip", link("203")}});
  wf["206"] = node("CLIPTextEncode", {{"text", "file negative"}, {"clip", link("203")}});
  // The switch chooses the picture format: false leads to node 196 with 1080 by 1920, true to node
  // 195 with 1920 by 1080. Orientation is set by flipping this value, not by writing sizes.
  wf["173"] = node("PrimitiveBoolean", {{"value", false}});
  wf["198"] = node("ComfySwitchNode", {{"switch", link("173")}, {"on_false", link("196")}, {"on_true", link("195")}});
  wf["195"] = node("EmptyLatentImage", {{"width", 1920}, {"height", 1080}, {"batch_size", 1}});
  wf["196"] = node("EmptyLatentImage", {{"width", 1080}, {"height", 1920}, {"batch_size", 1}});
  wf["325"] = node("RandomNoise", {{"noise_seed", 1}});
  // Guider, sampler and scheduler start with settings unlike the form defaults, so a skipped write
  // shows up.
  wf["327"] = node("CFGGuider", {{"cfg", 3.0}, {"positive", link("205")}, {"negative", link("206")}});
  wf["329"] = node("KSamplerSelect", {{"sampler_name", "res_multistep"}});
  wf["330"] = node("BasicScheduler", {{"scheduler", "beta"}, {"steps", 20}, {"denoise", 0.6}});
  wf["326"] = node("SamplerCustomAdvanced", {{"noise", link("325")}, {"guider", link("327")}, {"latent_image", link("198")}});
  return wf;
}

TEST(InjectKrea2, PathAWithTheFormDefaults) {
  Json wf = krea2_layout();
  Json params = get_default_params("text_to_image");
  params["positive_prompt"] = "a lighthouse at dawn";
  params["seed"] = 31337;
  LogCapture log;
  inject_krea2_image(wf, params, Json::array({{{"path", "/x.png"}, {"type", "image"}}}));
  const std::string neg = params["negative_prompt"];
  EXPECT_EQ(wf["332"]["inputs"]["value"], "a lighthouse at dawn");
  // The prompt goes into the string node at the source. Writing it to encoder 205 would cut the
  // link to 332.
  EXPECT_EQ(wf["205"]["inputs"]["text"], link("332"));
  EXPECT_EQ(wf["206"]["inputs"]["text"], neg);
  EXPECT_EQ(wf["173"]["inputs"]["value"], true);
  EXPECT_EQ(wf["325"]["inputs"]["noise_seed"], 31337);
  EXPECT_EQ(wf["329"]["inputs"]["sampler_name"], "euler");
  EXPECT_EQ(wf["330"]["inputs"], Json({{"scheduler", "simple"}, {"steps", 8}, {"denoise", 0.6}}));
  EXPECT_EQ(wf["327"]["inputs"]["cfg"], 1.0);
  EXPECT_EQ(wf["195"]["inputs"]["width"], 1920);
  // The whole list is compared, so the sampling settings must be written without log lines. The
  // negative text is shown up to 60 characters.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[t2i_diag] ★正面: 路径A(旧版) PrimitiveStringMultiline(332) 注入value='a lighthouse at dawn'",
                             "[t2i_diag]   ✓ 负面: 路径A CLIPTextEncode(206) 注入text='" + neg.substr(0, 60) + "'",
                         }));
}

TEST(InjectKrea2, PathATargets) {
  {
    // Node 332 of another class still takes the prompt.
    Json wf = krea2_layout();
    // The id lookup comes first and does not check the class, so with "332" present path A is
    // taken even though no PrimitiveStringMultiline is left.
    wf["332"]["class_type"] = "StringConstant";
    inject_krea2_image(wf, {{"positive_prompt", "p"}}, Json::array());
    EXPECT_EQ(wf["332"]["inputs"]["value"], "p");
  }
  {
    // Without 332 the first string node, in workflow order.
    Json wf = {{"8", node("PrimitiveStringMultiline", {{"value", "a"}})},
               {"2", node("PrimitiveStringMultiline", {{"value", "b"}})}};
    LogCapture log;
    inject_krea2_image(wf, {{"positive_prompt", "p\nq"}}, Json::array());
    EXPECT_EQ(wf["8"]["inputs"]["value"], "p\nq");
    EXPECT_EQ(wf["2"]["inputs"]["value"], "b");
    // The log prints a line break as a backslash and n to stay on one line, while the node gets
    // the real break. No negative was given, so there is no second line.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[t2i_diag] ★正面: 路径A(旧版) PrimitiveStringMultiline(8) 注入value='p\\nq'"});
  }
  {
    // An empty or null positive text is not written; the negative still is.
    for (const Json& empty : {Json(""), Json()}) {
      Json wf = krea2_layout();
      LogCapture log;
      inject_krea2_image(wf, {{"positive_prompt", empty}, {"negative_prompt", "ugly"}}, Json::array());
      EXPECT_EQ(wf["332"]["inputs"]["value"], "file prompt");
      EXPECT_EQ(wf["206"]["inputs"]["text"], "ugly");
      // The one line is the negative's; skipping the positive is silent.
      EXPECT_EQ(log.lines().size(), 1u);
    }
  }
  {
    // No node 206: the encoder with the longest text; with a single encoder the negative is dropped.
    Json wf = {{"332", node("PrimitiveStringMultiline", {{"value", ""}})},
               {"10", node("CLIPTextEncode", {{"text", link("332")}})},
               {"11", node("CLIPTextEncode", {{"text", kLongNegative}})}};
    inject_krea2_image(wf, {{"negative_prompt", "bad hands"}}, Json::array());
    // Node 11 with its 200 characters is longer than the link in node 10, so it is taken as the
    // negative.
    EXPECT_EQ(wf["11"]["inputs"]["text"], "bad hands");
    EXPECT_EQ(wf["10"]["inputs"]["text"], link("332"));
    // A lone encoder is not overwritten with the negative, and unlike in path B below nothing is
    // logged about it.
    Json single = {{"332", node("PrimitiveStringMultiline", {{"value", ""}})}, {"10", node("CLIPTextEncode", {{"text", "x"}})}};
    LogCapture log;
    inject_krea2_image(single, {{"negative_prompt", "bad hands"}}, Json::array());
    EXPECT_EQ(single["10"]["inputs"]["text"], "x");
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(InjectKrea2, PathBChoosesByTextLength) {
  {
    // Equal lengths are settled by workflow order: the first encoder becomes the positive and the
    // second the negative, not the same node twice.
    Json wf = {{"1", node("CLIPTextEncode", {{"text", ""}})}, {"2", node("CLIPTextEncode", {{"text", ""}})}};
    LogCapture log;
    inject_krea2_image(wf, {{"positive_prompt", "p"}, {"negative_prompt", "n"}}, Json::array());
    EXPECT_EQ(wf["1"]["inputs"]["text"], "p");
    EXPECT_EQ(wf["2"]["inputs"]["text"], "n");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[t2i_diag] ★正面: 路径B(新版) 无PrimitiveStringMultiline CLIPTextEncode数量=2 正面='p' 负面='n'",
                               "[t2i_diag]   正面CLIPTextEncode(1) 旧text='' 负面CLIPTextEncode(2) 旧text=''",
                               "[t2i_diag]   ✓ 正面已注入 节点1 注入后text='p' 长度=1",
                               "[t2i_diag]   ✓ 负面已注入 节点2 注入后text='n'",
                           }));
  }
  {
    // Three encoders: only the shortest and the longest; a link counts by its printed form.
    Json wf = {{"205", node("CLIPTextEncode", {{"text", link("194")}})},
               {"300", node("CLIPTextEncode", {{"text", "twelve chars"}})},
               {"206", node("CLIPTextEncode", {{"text", kLongNegative}})}};
    LogCapture log;
    inject_krea2_image(wf, {{"positive_prompt", "正面"}, {"negative_prompt", "负面"}}, Json::array());
    // The printed link ['194', 0] has 10 characters, "twelve chars" has 12 and the last text 200.
    // So 205 is the positive, 206 the negative, and 300 in between keeps its text. The link in 205
    // is replaced by plain text.
    EXPECT_EQ(wf["205"]["inputs"]["text"], "正面");
    EXPECT_EQ(wf["300"]["inputs"]["text"], "twelve chars");
    EXPECT_EQ(wf["206"]["inputs"]["text"], "负面");
    EXPECT_EQ(log.lines()[1], "[t2i_diag]   正面CLIPTextEncode(205) 旧text=['194', 0] 负面CLIPTextEncode(206) 旧text='" +
                                  std::string(40, 'n') + "'");
    // The length counts characters: the two here take six bytes in UTF-8.
    EXPECT_EQ(log.lines()[2], "[t2i_diag]   ✓ 正面已注入 节点205 注入后text='正面' 长度=2");
  }
  {
    Json wf = {{"1", node("CLIPTextEncode", {{"text", "x"}})}};
    LogCapture log;
    inject_krea2_image(wf, {{"positive_prompt", "p"}, {"negative_prompt", "n"}}, Json::array());
    EXPECT_EQ(wf["1"]["inputs"]["text"], "p");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[t2i_diag] ★正面: 路径B(新版) 无PrimitiveStringMultiline CLIPTextEncode数量=1 正面='p' 负面='n'",
                               "[t2i_diag]   仅1个CLIPTextEncode(1)，作为正面",
                               "[t2i_diag]   ✓ 正面已注入 节点1 注入后text='p' 长度=1",
                               "[t2i_diag]   ⚠ 仅1个CLIPTextEncode，负面提示词无处注入",
                           }));
    // The log is cleared so that the check sees the second run alone. The warning belongs to a
    // negative prompt with nowhere to go, and this run gives none.
    log.clear();
    inject_krea2_image(wf, {{"positive_prompt", "p"}}, Json::array());
    EXPECT_FALSE(log.has("⚠"));
  }
  {
    // Node 2 has no class_type and appears as '?' in the list. Failing to place the prompt raises
    // nothing, and the seed is still written.
    Json wf = {{"1", node("KSampler")}, {"2", {{"inputs", Json::object()}}}, {"325", node("RandomNoise", {{"noise_seed", 0}})}};
    LogCapture log;
    inject_krea2_image(wf, {{"positive_prompt", "p"}, {"seed", 5}}, Json::array());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[t2i_diag] ★正面: 路径B(新版) 无PrimitiveStringMultiline CLIPTextEncode数量=0 正面='p' 负面=''",
                               "[t2i_diag]   ★★警告: 无法注入正面提示词！无PrimitiveStringMultiline且无CLIPTextEncode "
                               "节点类型=['KSampler', '?', 'RandomNoise']",
                           }));
    EXPECT_EQ(wf["325"]["inputs"]["noise_seed"], 5);
  }
}

TEST(InjectKrea2, SamplingSettings) {
  for (const char* orientation : {"portrait", "Landscape"}) {
    Json wf = krea2_layout();
    // The layout starts with false, so the value is set to true first; otherwise a run that wrote
    // nothing would pass. "Landscape" with a capital ends as false too, so case matters.
    wf["173"]["inputs"]["value"] = true;
    inject_krea2_image(wf, {{"orientation", orientation}}, Json::array());
    EXPECT_EQ(wf["173"]["inputs"]["value"], false) << orientation;
  }
  Json wf = krea2_layout();
  inject_krea2_image(wf, Json::object(), Json::array());
  // An absent setting writes nothing: the workflow's own values stay, and the form defaults are
  // not filled in.
  EXPECT_EQ(wf, krea2_layout());

  // Steps add a denoise of 1.0 only where there is none.
  Json fresh = krea2_layout();
  fresh["330"]["inputs"].erase("denoise");
  inject_krea2_image(fresh, {{"steps", 8.7}, {"scheduler", "normal"}}, Json::array());
  // 8.7 is cut to 8, not rounded to 9.
  EXPECT_EQ(fresh["330"]["inputs"], Json({{"scheduler", "normal"}, {"steps", 8}, {"denoise", 1.0}}));
  Json untouched = krea2_layout();
  untouched["330"]["inputs"].erase("denoise");
  inject_krea2_image(untouched, {{"scheduler", "normal"}}, Json::array());
  EXPECT_FALSE(untouched["330"]["inputs"].contains("denoise"));

  // Ids with a leading zero are other ids: the classes are found instead.
  Json zero = {{"0332", node("PrimitiveStringMultiline", {{"value", ""}})},
               {"0325", node("RandomNoise", {{"noise_seed", 0}})},
               {"9", node("RandomNoise", {{"noise_seed", 0}})},
               {"0327", node("CFGGuider", {{"cfg", 0.0}})}};
  // "0332" is not "332", so these nodes are found by class. Of the two RandomNoise nodes the first
  // in workflow order, "0325", takes the seed and "9" stays at 0. The cfg given as text is written
  // as the number 1.5.
  inject_krea2_image(zero, {{"positive_prompt", "p"}, {"seed", 8}, {"cfg", "1.5"}}, Json::array());
  EXPECT_EQ(zero["0332"]["inputs"]["value"], "p");
  EXPECT_EQ(zero["0325"]["inputs"]["noise_seed"], 8);
  EXPECT_EQ(zero["9"]["inputs"]["noise_seed"], 0);
  EXPECT_EQ(zero["0327"]["inputs"]["cfg"], 1.5);

  // A node that has the id but is empty is not written and no class lookup follows.
  Json empty_id = {{"325", Json::object()}, {"7", node("RandomNoise", {{"noise_seed", 0}})}};
  inject_krea2_image(empty_id, {{"seed", 8}}, Json::array());
  EXPECT_EQ(empty_id["7"]["inputs"]["noise_seed"], 0);
  EXPECT_EQ(empty_id["325"], Json::object());

  Json bad = krea2_layout();
  EXPECT_THROW(inject_krea2_image(bad, {{"seed", 4}, {"steps", "many"}}, Json::array()), ValueError);
  // The seed is written before the steps are converted, so it is already 4 when the error comes.
  // Nothing is rolled back, and a caller that catches the error holds a partly changed workflow.
  EXPECT_EQ(bad["325"]["inputs"]["noise_seed"], 4);
  Json no_inputs = {{"330", {{"class_type", "BasicScheduler"}}}};
  // Unlike the empty node above, a node that has content but no inputs raises a KeyError.
  EXPECT_THROW(inject_krea2_image(no_inputs, {{"steps", 4}}, Json::array()), KeyError);
}

}  // namespace
}  // namespace orvane::tools
