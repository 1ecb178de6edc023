// The dispatcher, seed resolution and the prompt-encoder search.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/errors.h"
#include "log_capture.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {
namespace {

using testing_support::LogCapture;

// A link is a two-element array of source node id and output slot, the form the encoder search
// follows backwards. An input holding anything else is a plain value.
Json link(const char* id, int slot = 0) { return Json::array({id, slot}); }

// Without a second argument the node still carries an empty "inputs" object, so code that looks
// the key up finds it.
Json node(const char* cls, Json inputs = Json::object()) { return {{"class_type", cls}, {"inputs", std::move(inputs)}}; }

// ---------------------------------------------------------------- dispatch

TEST(InjectParams, ToolsWithoutAnInjectorLeaveTheWorkflowAlone) {
  // Each node has an input that a parameter below or a tool's own prefix could overwrite, so a
  // wrongly chosen injector would show up as a difference.
  const Json original = {{"3", node("KSampler", {{"seed", 5}, {"steps", 20}})},
                         {"9", node("SaveVideo", {{"filename_prefix", "x"}})},
                         {"4", node("ImageScaleBy", {{"scale_by", 1.0}})}};
  const Json params = {{"seed", 77}, {"steps", 3}, {"scale_by", 2.0}};
  // "Upscale" and "H3_i2v" differ only in case from ids that do have an injector, so the lookup
  // must be exact. The empty id must also fall through quietly.
  for (const char* id : {"llm_outline", "batch_storyboard", "video_concat", "Upscale", "", "H3_i2v"}) {
    LogCapture log;
    Json wf = original;
    Json& out = inject_params(wf, id, params, Json::array({{{"path", "/a/b.png"}, {"type", "image"}}}));
    // Addresses are compared because the returned reference must be the caller's own object; an
    // equal copy would not do.
    EXPECT_EQ(&out, &wf) << id;
    EXPECT_EQ(wf, original) << id;
    EXPECT_TRUE(log.lines().empty()) << id;
  }
}

TEST(InjectParams, ReturnsTheSameObjectAndHandsTheToolIdOn) {
  Json wf = {{"1", node("ImageScaleBy", {{"scale_by", 1.0}})}, {"2", node("SaveVideo", {{"filename_prefix", "x"}})}};
  EXPECT_EQ(&inject_params(wf, "upscale", {{"scale_by", 3.0}}, nullptr), &wf);
  EXPECT_EQ(wf["1"]["inputs"]["scale_by"], 3.0);
  // The upscale call leaves the prefix at "x", so the "H3_unified" seen next can only come from
  // the second call.
  EXPECT_EQ(wf["2"]["inputs"]["filename_prefix"], "x");
  EXPECT_EQ(&inject_params(wf, "h3_unified", Json::object(), Json::array()), &wf);
  EXPECT_EQ(wf["2"]["inputs"]["filename_prefix"], "H3_unified");
  // Here the uploads argument is left out altogether, and the prefix changes with the id, which
  // shows that the injector is given the tool id.
  inject_params(wf, "h3_i2v", Json::object());
  EXPECT_EQ(wf["2"]["inputs"]["filename_prefix"], "H3_i2v");
}

TEST(InjectParams, AbsentOrEmptyUploadsReachTheInjectorAsAnEmptyList) {
  // Json() is null, so a null uploads value and an empty array must lead to the same result.
  for (const Json& files : {Json(), Json::array()}) {
    Json wf = {{"1", node("LoadImage", {{"image", "keep.png"}})}, {"2", node("SaveVideo")}};
    inject_params(wf, "h3_ref2va", Json::object(), files);
    // No upload: the loader is unfilled and pruned.
    EXPECT_FALSE(wf.contains("1"));
  }
}

TEST(InjectParams, AnInjectorErrorPassesThroughAndEarlierWritesStay) {
  Json wf = {{"1", node("KSampler", {{"seed", 1}, {"steps", 2}, {"cfg", 3.0}})}};
  // Seed and steps are written before "abc" fails to convert as cfg. Nothing is rolled back, so a
  // caller that needs the untouched workflow after an error must keep a copy.
  EXPECT_THROW(inject_params(wf, "upscale", {{"seed", 9}, {"steps", 4}, {"cfg", "abc"}}), ValueError);
  EXPECT_EQ(wf["1"]["inputs"]["seed"], 9);
  EXPECT_EQ(wf["1"]["inputs"]["steps"], 4);
  EXPECT_EQ(wf["1"]["inputs"]["cfg"], 3.0);
}

// ---------------------------------------------------------------- seeds

TEST(ResolveSeed, WholeNumbersPassAndNegativesDrawARandomSeed) {
  // Fractions are cut toward zero: 12.9 gives 12, and -0.5 gives 0, which is no longer negative
  // and so draws nothing. Text may have outer spaces and a plus sign. 4294967296 passes unchanged,
  // since the 32-bit ceiling holds for drawn seeds only, while given ones may reach the unsigned
  // 64-bit maximum.
  const std::vector<std::pair<Json, Json>> fixed = {
      {0, 0},
      {4294967295ll, 4294967295ll},
      {4294967296ll, 4294967296ll},
      {Json(18446744073709551615ull), Json(18446744073709551615ull)},
      {"18446744073709551615", Json(18446744073709551615ull)},
      {12.9, 12},
      {-0.5, 0},
      {" 42 ", 42},
      {"+7", 7},
      {"-0", 0},
      {true, 1},
  };
  for (const auto& [in, want] : fixed) {
    const Json got = resolve_seed(in);
    EXPECT_EQ(got, want) << in.dump();
    // Json compares numbers across kinds, so 12.0 would equal 12; the stored kind needs its own
    // check.
    EXPECT_TRUE(got.is_number_integer()) << in.dump();
  }
  // -3.5 is cut to -3 and stays negative, so it draws. The long text lies far below the 64-bit
  // range, yet it counts as negative and does not fail.
  for (const Json& in : {Json(-1), Json(-7), Json("-1"), Json(-3.5), Json("-99999999999999999999999")}) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 32; ++i) {
      const Json s = resolve_seed(in);
      ASSERT_TRUE(s.is_number_integer()) << in.dump();
      EXPECT_LE(s.get<uint64_t>(), 4294967295ull);
      seen.insert(s.get<uint64_t>());
    }
    // With 32 draws from a 32-bit range, a single distinct value would mean the seed is fixed and
    // not drawn.
    EXPECT_GT(seen.size(), 1u) << in.dump();
  }
}

TEST(ResolveSeed, ValuesThatDoNotConvertFail) {
  // The text "1.5" fails although the number 12.9 is accepted: text must be a whole number.
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value.
  for (const Json& bad : {Json(), Json(""), Json("random"), Json("1.5"), Json("1e3"), Json::array({1}),
                          Json::object(), Json(std::nan("")), Json("18446744073709551616"), Json(1e20)}) {
    EXPECT_THROW(resolve_seed(bad), Exception) << bad.dump();
  }
  EXPECT_THROW(resolve_seed("18446744073709551616"), ValueError);
}

TEST(ResolveSeed, DrawsFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts and each thread inserts only into its
  // own set, so the test needs no lock. What the threads share is the random source behind
  // resolve_seed.
  std::vector<std::set<uint64_t>> seen(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < 500; ++i) seen[t].insert(resolve_seed(-1).get<uint64_t>());
    });
  // The sets may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  for (const auto& s : seen) {
    // Among 500 draws from 2^32 values a repeat is already rare, so more than nine would point to
    // threads disturbing the generator's state.
    EXPECT_GT(s.size(), 490u);
    // A std::set is ordered, so its last element is the largest draw.
    EXPECT_LE(*s.rbegin(), 4294967295ull);
  }
}

// ---------------------------------------------------------------- encoder search

using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;

TEST(FindPromptEncoders, TracesBackFromTheSamplers) {
  struct Case {
    const char* name;
    Json wf;
    Pair want;
  };
  // The wanted pair holds the positive and negative encoder ids, with nullopt for a side not
  // found. In the latent case the positive side goes 34, 21, 20, 4. Node 8 is left through its
  // positive input even when entered by slot 1, so both sides end at "1". Where node 2 leads
  // nowhere, node 5 supplies "3" and "4", and node 6 with the sides swapped does not replace them.
  // The cycle between 1 and 2 must end without a result.
  const std::vector<Case> cases = {
      {"no sampler", {{"1", node("CLIPTextEncode", {{"text", "a"}})}}, {std::nullopt, std::nullopt}},
      {"straight to encoders, text from a string node",
       {{"5", node("PrimitiveStringMultiline", {{"value", "x"}})},
        {"6", node("CLIPTextEncode", {{"text", link("5")}})},
        {"7", node("CLIPTextEncode", {{"text", "bad"}})},
        {"3", node("KSampler", {{"positive", link("6")}, {"negative", link("7")}})}},
       {"6", "7"}},
      {"through reference latents and a zero-out",
       {{"4", node("CLIPTextEncode", {{"text", "p"}})},
        {"20", node("ReferenceLatent", {{"conditioning", link("4")}})},
        {"21", node("ReferenceLatent", {{"conditioning", link("20")}})},
        {"5", node("ConditioningZeroOut", {{"conditioning", link("4")}})},
        {"34", node("KSampler", {{"positive", link("21")}, {"negative", link("5")}})}},
       {"4", "4"}},
      {"a node with both sides is left through positive first",
       {{"1", node("CLIPTextEncode", {{"text", "p"}})},
        {"2", node("CLIPTextEncode", {{"text", "n"}})},
        {"8", node("SD_4XUpscale_Conditioning", {{"positive", link("1")}, {"negative", link("2")}})},
        {"9", node("KSampler", {{"positive", link("8", 0)}, {"negative", link("8", 1)}})}},
       {"1", "1"}},
      {"the second sampler finds what the first could not",
       {{"1", node("ConditioningZeroOut", {{"conditioning", link("404")}})},
        {"2", node("KSamplerAdvanced", {{"positive", link("1")}, {"negative", Json::array()}})},
        {"3", node("CLIPTextEncode", {{"text", "p"}})},
        {"4", node("T5TextEncode", {{"text", "n"}})},
        {"5", node("SamplerCustom", {{"positive", link("3")}, {"negative", link("4")}})},
        {"6", node("KSampler", {{"positive", link("4")}, {"negative", link("3")}})}},
       {"3", "4"}},
      {"a cycle and a missing node",
       {{"1", node("ConditioningZeroOut", {{"conditioning", link("2")}})},
        {"2", node("ReferenceLatent", {{"conditioning", link("1")}})},
        {"3", node("KSampler", {{"positive", link("1")}, {"negative", link("77")}})}},
       {std::nullopt, std::nullopt}},
      {"an encoder outside the table",
       {{"1", node("CLIPTextEncodeFlux", {{"clip_l", "p"}})},
        {"2", node("KSampler", {{"positive", link("1")}, {"negative", link("1")}})}},
       {std::nullopt, std::nullopt}},
      {"other inputs are not followed; numeric link ids compare as text",
       {{"1", node("CLIPTextEncode", {{"text", "p"}})},
        {"2", node("ConditioningCombine", {{"conditioning_1", link("1")}})},
        {"3", node("KSampler", {{"positive", link("2")}, {"negative", Json::array({1, 0})}})}},
       {std::nullopt, "1"}},
      {"the table's other classes",
       {{"1", node("TextEncodeQwenImageEditPlus", {{"prompt", "p"}})},
        {"2", node("CR Text", {{"text", "n"}})},
        {"3", node("KSamplerSelect", {{"positive", link("1")}, {"negative", link("2")}})}},
       {"1", "2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_prompt_encoders(c.wf), c.want) << c.name;
}

TEST(FindPromptEncoders, EncoderFields) {
  EXPECT_EQ(*prompt_encoder_field("TextEncodeQwenImageEdit"), "prompt");
  EXPECT_EQ(*prompt_encoder_field("CR Text"), "text");
  // A class outside the table gives a null pointer, so callers must test it before dereferencing.
  // Spaces and case count in the match.
  EXPECT_EQ(prompt_encoder_field("CRText"), nullptr);
  EXPECT_EQ(prompt_encoder_field("cliptextencode"), nullptr);
}

}  // namespace
}  // namespace orvane::tools
