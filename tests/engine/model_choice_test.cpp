/*
 * Checks how model file names in a workflow are rewritten to suit the graphics card, the chosen H3
 * variant and the files the engine has. The Nunchaku tests build a NunchakuChoice from two
 * callbacks of the Engine struct, so a test can change the GPU name or file list between calls and
 * count the questions asked. The H3 tests hand adapt_h3_variant_model an environment backed either
 * by a temporary model folder or by a scripted UNETLoader list, then compare the workflow with a
 * fresh copy. Messages and log lines are compared as literal text, so rewording them in the engine
 * code means changing them here too.
 */
#include "engine/model_choice.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "log_capture.h"

using namespace orvane::engine;

namespace orvane {
namespace {

using testing_support::LogCapture;

const char* kFp4 = "svdq-fp4_r128-qwen-image-lightning-8steps.safetensors";
const char* kInt4 = "svdq-int4_r128-qwen-image-lightning-8steps.safetensors";

// The engine describes a choice input as an array with the permitted names at index 0 and the
// options after it, so the file list has to sit one array deeper than a plain list would.
Json loader_reply(const Json& files) {
  Json r;
  r["NunchakuQwenImageDiTLoader"]["input"]["required"]["model_name"] = Json::array({files, Json::object()});
  return r;
}

// Node 1 also carries cpu_offload, which lets the swap tests notice when more than model_name is
// touched.
Json nunchaku_wf(const std::string& model) {
  Json wf;
  wf["1"] = {{"class_type", "NunchakuQwenImageDiTLoader"}, {"inputs", {{"model_name", model}, {"cpu_offload", "auto"}}}};
  wf["2"] = {{"class_type", "KSampler"}, {"inputs", {{"seed", 1}}}};
  return wf;
}

TEST(NunchakuGpuName, Family) {
  struct Case {
    const char* name;
    // Three answers are possible: true for a 50 series name, false for another numbered GeForce
    // card, and nullopt when the name settles nothing. The A6000 row shows that "RTX" alone is not
    // enough, and "RTX5080" that the space before the number is optional.
    std::optional<bool> want;
  } cases[] = {
      {"cuda:0 NVIDIA GeForce RTX 5090 : cudaMallocAsync", true},
      {"NVIDIA GeForce RTX 4090", false},
      {"NVIDIA GeForce RTX5080", true},
      {"nvidia geforce rtx 5070 ti", true},
      {"NVIDIA GeForce RTX 3060 Laptop GPU", false},
      {"NVIDIA RTX A6000", std::nullopt},
      {"Tesla V100-SXM2-16GB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(blackwell_from_gpu_name(c.name), c.want) << c.name;
}

// The mapping replaces the marker in lower or upper case and keeps that case, so "FP4" becomes
// "INT4". A mixed "Fp4" matches neither spelling and comes back unchanged.
TEST(NunchakuGpuName, Int4Mapping) {
  EXPECT_EQ(nunchaku_int4_name(kFp4), kInt4);
  EXPECT_EQ(nunchaku_int4_name("qwen-FP4.safetensors"), "qwen-INT4.safetensors");
  EXPECT_EQ(nunchaku_int4_name("qwen-Fp4.safetensors"), "qwen-Fp4.safetensors");
}

// The callbacks made by choice() capture this, so an Engine must outlive its NunchakuChoice. In
// return, a field changed after choice() is seen by the next callback that runs.
struct Engine {
  std::string gpu;
  bool gpu_fails = false;
  std::optional<Json> files;  // none: the query fails
  int gpu_calls = 0, info_calls = 0;
  NunchakuChoice choice() {
    return NunchakuChoice(
        [this] {
          // Counted before the throw, so a failed question counts as well.
          ++gpu_calls;
          if (gpu_fails) throw RuntimeError("offline");
          return gpu;
        },
        [this] {
          ++info_calls;
          if (!files) throw RuntimeError("offline");
          return loader_reply(*files);
        });
  }
};

// An answer of nullopt is not remembered, whether it came from an undecided name or from a failed
// query, so the next call asks again. The first true or false ends the questions.
TEST(NunchakuChoiceTest, OnlyDefiniteGpuAnswersAreKept) {
  Engine e;
  e.gpu = "";
  NunchakuChoice c = e.choice();
  EXPECT_EQ(c.is_blackwell_gpu(), std::nullopt);
  e.gpu_fails = true;
  EXPECT_EQ(c.is_blackwell_gpu(), std::nullopt);
  e.gpu_fails = false;
  e.gpu = "NVIDIA RTX A6000";
  EXPECT_EQ(c.is_blackwell_gpu(), std::nullopt);
  // Three undecided rounds, three questions: the first name, the thrown error and the A6000.
  EXPECT_EQ(e.gpu_calls, 3);
  e.gpu = "NVIDIA GeForce RTX 5090";
  EXPECT_EQ(c.is_blackwell_gpu(), true);
  e.gpu = "NVIDIA GeForce RTX 3090";
  EXPECT_EQ(c.is_blackwell_gpu(), true);
  // The 5090 took the fourth question. The 3090 set afterwards is never read, which is why the
  // answer above is still true.
  EXPECT_EQ(e.gpu_calls, 4);
}

// A failed read is not stored and the next call tries again, while the first list that arrives is
// kept for the life of the object, even after the engine's files change.
TEST(NunchakuChoiceTest, OfferedListKeptAfterFirstRead) {
  Engine e;
  NunchakuChoice c = e.choice();
  EXPECT_EQ(c.get_nunchaku_models(), std::nullopt);
  e.files = Json::array({kInt4});
  EXPECT_EQ(c.get_nunchaku_models(), std::vector<std::string>{kInt4});
  e.files = Json::array();
  EXPECT_EQ(c.get_nunchaku_models(), std::vector<std::string>{kInt4});
  // One failing read and one successful read; the third call was answered from the kept list.
  EXPECT_EQ(e.info_calls, 2);
  // A server without the loader node offers an empty list, kept as well.
  NunchakuChoice c2(nullptr, [] { return Json::object(); });
  EXPECT_EQ(c2.get_nunchaku_models(), std::vector<std::string>{});
}

TEST(NunchakuChoiceTest, WorkflowWithoutLoaderAsksNothing) {
  Engine e;
  e.gpu = "RTX 4090";
  NunchakuChoice c = e.choice();
  Json wf = nunchaku_wf(kFp4);
  // Without node 1 there is no loader left to adapt, so the GPU and list queries would be wasted
  // round trips.
  wf.erase("1");
  Json before = wf;
  c.adapt(wf);
  EXPECT_EQ(wf, before);
  // Both counters can only grow, so a sum of zero proves that neither callback ran.
  EXPECT_EQ(e.gpu_calls + e.info_calls, 0);
}

// A card known to be outside the 50 series swaps to INT4 even when the list cannot be read. With
// an unknown card the list decides: the swap happens when INT4 is offered and FP4 is not, and an
// unreadable list leaves the name alone.
TEST(NunchakuChoiceTest, SwapTable) {
  struct Case {
    const char* label;
    std::string gpu;
    std::optional<Json> files;
    std::string model;
    std::string want_model;
    std::string want_status;  // "" none
  } cases[] = {
      {"50 series keeps fp4", "RTX 5090", Json::array({kFp4, kInt4}), kFp4, kFp4, ""},
      {"other card, list unreadable", "RTX 4090", std::nullopt, kFp4, kInt4, "🔧 检测到非50系显卡，已切换INT4量化模型"},
      {"other card, int4 offered", "RTX 3090", Json::array({kInt4}), kFp4, kInt4, "🔧 检测到非50系显卡，已切换INT4量化模型"},
      {"unknown card, fp4 offered", "", Json::array({kFp4, kInt4}), kFp4, kFp4, ""},
      {"unknown card, only int4", "", Json::array({kInt4}), kFp4, kInt4, "🔧 已切换为可用的INT4量化模型"},
      {"unknown card, list unreadable", "", std::nullopt, kFp4, kFp4, ""},
      {"not an fp4 name", "RTX 4090", Json::array(), "qwen-bf16.safetensors", "qwen-bf16.safetensors", ""},
      {"mixed case passes the test, mapping leaves it", "RTX 4090", std::nullopt, "q-Fp4.safetensors",
       "q-Fp4.safetensors", "🔧 检测到非50系显卡，已切换INT4量化模型"},
  };
  for (const auto& c : cases) {
    // Each row needs its own Engine and choice, because a NunchakuChoice keeps its first definite
    // card and list. Sharing one would carry the RTX 5090 of the first row into the rest.
    Engine e;
    e.gpu = c.gpu;
    e.files = c.files;
    NunchakuChoice choice = e.choice();
    Json wf = nunchaku_wf(c.model);
    std::vector<std::string> status;
    LogCapture log;
    choice.adapt(wf, [&](const std::string& s) { status.push_back(s); });
    EXPECT_EQ(wf["1"]["inputs"]["model_name"], c.want_model) << c.label;
    EXPECT_EQ(wf["1"]["inputs"]["cpu_offload"], "auto") << c.label;
    if (c.want_status.empty()) {
      // Rows without a status check that the callback stays silent; they say nothing about the
      // log.
      EXPECT_TRUE(status.empty()) << c.label;
    } else {
      // Fatal on purpose, since the next check reads status[0].
      ASSERT_EQ(status.size(), 1u) << c.label;
      EXPECT_EQ(status[0], c.want_status) << c.label;
      EXPECT_TRUE(log.has("[comfyui_client] GPU")) << c.label;
    }
  }
}

// A readable list that lacks the INT4 file is treated differently from an unreadable one: adapt
// throws instead of swapping to a name the engine does not offer.
TEST(NunchakuChoiceTest, OtherCardWithoutInt4FileStopsTheRun) {
  Engine e;
  e.gpu = "NVIDIA GeForce RTX 3080";
  e.files = Json::array({kFp4, "other.safetensors"});
  NunchakuChoice c = e.choice();
  // The folder prefix separates the two texts: the message for the user names the bare INT4 file,
  // while the full detail keeps "qwen/" in front of both model names.
  Json wf = nunchaku_wf(std::string("qwen/") + kFp4);
  try {
    c.adapt(wf);
    FAIL() << "no error";
  } catch (const ModelMissingError& err) {
    const std::string msg = err.what();
    EXPECT_EQ(msg,
              "您的显卡不支持FP4量化模型（仅RTX 50系支持）。\n生成分镜图需要INT4版本模型（约12GB）。\n"
              "请从软件官网/网盘下载《INT4补充模型包》，\n解压到 ComfyUI 根目录（模型会自动放入正确位置），\n"
              "然后重启软件即可生成。\n需要的文件: " + std::string(kInt4));
    EXPECT_EQ(err.short_message(), "缺少INT4模型（30系显卡需要）");
    EXPECT_EQ(err.full_detail(), "GPU检测为非50系，工作流模型 qwen/" + std::string(kFp4) + " 不可用。INT4版本 qwen/" +
                                   kInt4 + " 不在ComfyUI可用模型列表中: ['" + kFp4 + "', 'other.safetensors']");
  }
}

// ---------------------------------------------------------------------------------
// H3 variants

class H3VariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes that run at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("h3var_" + random_hex(8));
    models_ = root_ / "models" / "diffusion_models";
    fs::create_directories(models_ / "h3");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, so a
    // leftover folder does not fail the test.
    fs::remove_all(root_, ec);
  }
  // The path is relative to models/diffusion_models, the same form unet_name uses. One byte of
  // content is enough, because the checks look for the file and not for a valid model.
  void model(const std::string& rel) { write_file(models_ / path_from(rel), "x"); }
  // Node 1 is of the ref2va family, and node 2 has both markers in its name. Node 3 is a
  // UNETLoader with neither marker, and node 4 has the marker but another class, so matching on
  // the name alone would wrongly change it.
  static Json wf() {
    Json w;
    w["1"] = {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "h3/minimax_h3_ref2va_int8_pruned.safetensors"}}}};
    w["2"] = {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "h3/h3_fl2va_ref2va_int8_pruned.safetensors"}}}};
    w["3"] = {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "wan/other.safetensors"}}}};
    w["4"] = {{"class_type", "VAELoader"}, {"inputs", {{"vae_name", "ref2va_vae.safetensors"}}}};
    return w;
  }
  static Json payload(const std::string& variant, Json files) {
    return {{"_h3_variant", variant}, {"_h3_model_files", std::move(files)}};
  }
  // The three parts are the cloud question, the root folder and the node info query. Local mode
  // gets no query, and the root lambda captures the fixture, so the environment must not outlive
  // the test.
  H3Environment local() {
    return {[] { return false; }, [this] { return path_str(root_); }, nullptr};
  }
  H3Environment cloud(std::function<Json()> info) { return {[] { return true; }, nullptr, std::move(info)}; }
  static Json unet_reply(const Json& names) {
    Json r;
    r["UNETLoader"]["input"]["required"]["unet_name"] = Json::array({names});
    return r;
  }

  fs::path root_, models_;
};

TEST_F(H3VariantTest, VariantsOutsideTheTableOrWithoutFilesChangeNothingSilently) {
  // The ref2va target differs from the one in wf(), so a variant wrongly accepted would have
  // something to switch to and log about.
  const Json files = {{"ref2va", "h3/a.safetensors"}, {"fl2va", nullptr}};
  for (const Json& p : {payload("standard", files), payload("", files), payload("turbo", files),
                        payload("nvfp4", Json::object()), Json{{"_h3_variant", "nvfp4"}}, Json(nullptr)}) {
    Json w = wf();
    LogCapture log;
    adapt_h3_variant_model(w, p, nullptr, local());
    EXPECT_EQ(w, wf()) << p.dump();
    EXPECT_TRUE(log.lines().empty()) << p.dump();
  }
}

// Each node is decided on its own: one file was created and the other was not, so node 1 switches
// while node 2 falls back.
TEST_F(H3VariantTest, LocalModeChecksTheDisk) {
  model("h3/h3_ref2va_nvfp4.safetensors");
  Json w = wf();
  std::vector<std::string> status;
  LogCapture log;
  adapt_h3_variant_model(w, payload("nvfp4", {{"ref2va", "h3/h3_ref2va_nvfp4.safetensors"}, {"fl2va", "h3/h3_fl2va_nvfp4.safetensors"}}),
                         [&](const std::string& s) { status.push_back(s); }, local());
  EXPECT_EQ(w["1"]["inputs"]["unet_name"], "h3/h3_ref2va_nvfp4.safetensors");
  // The name with both markers is fl2va; its file is not on disk.
  EXPECT_EQ(w["2"]["inputs"]["unet_name"], "h3/h3_fl2va_ref2va_int8_pruned.safetensors");
  EXPECT_EQ(w["3"], wf()["3"]);
  // The user hears of the switch alone; the fallback of node 2 goes to the log.
  EXPECT_EQ(status, std::vector<std::string>{"🔧 H3档位(50系极速NVFP4): 已切换 h3/h3_ref2va_nvfp4.safetensors"});
  EXPECT_TRUE(log.has("[h3_switch] H3档位切换开始: variant=nvfp4(50系极速NVFP4), 模式=本地(磁盘校验), model_files="));
  EXPECT_TRUE(log.has("[h3_switch] 节点2(fl2va): 目标模型 h3/h3_fl2va_nvfp4.safetensors 本地磁盘不存在，安全回退保持 "
                      "h3/h3_fl2va_ref2va_int8_pruned.safetensors"));
  EXPECT_TRUE(log.has("[h3_switch] H3档位切换完成 (总耗时"));
  EXPECT_FALSE(log.has("节点3"));
}

TEST_F(H3VariantTest, NullFamilyAndSameTarget) {
  // The target exists on disk, so node 1 stays unchanged because it already has that name and not
  // because of a fallback.
  model("h3/minimax_h3_ref2va_int8_pruned.safetensors");
  Json w = wf();
  std::vector<std::string> status;
  LogCapture log;
  adapt_h3_variant_model(w, payload("int8full", {{"ref2va", "h3/minimax_h3_ref2va_int8_pruned.safetensors"}, {"fl2va", nullptr}}),
                         [&](const std::string& s) { status.push_back(s); }, local());
  EXPECT_EQ(w, wf());
  EXPECT_TRUE(status.empty());
  EXPECT_TRUE(log.has("[h3_switch] 节点1(ref2va): 已是目标模型 h3/minimax_h3_ref2va_int8_pruned.safetensors，无需切换"));
  EXPECT_TRUE(log.has("[h3_switch] 节点2: 档位int8full无fl2va目标文件，保持 h3/h3_fl2va_ref2va_int8_pruned.safetensors"));
}

// Without a root there is no folder to check against, so the function stops after one line instead
// of logging a fallback for each node.
TEST_F(H3VariantTest, LocalModeWithoutRootLogsOneLine) {
  Json w = wf();
  LogCapture log;
  adapt_h3_variant_model(w, payload("fullblood", {{"ref2va", "h3/x.safetensors"}}), nullptr,
                         {[] { return false; }, [] { return std::string(); }, nullptr});
  EXPECT_EQ(w, wf());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[h3_switch] H3档位(fullblood): COMFYUI_ROOT未配置，保持默认int8"});
  // A failing settings read means local mode.
  log.clear();
  adapt_h3_variant_model(w, payload("fullblood", {{"ref2va", "h3/x.safetensors"}}), nullptr,
                         {[]() -> bool { throw RuntimeError("settings"); }, [] { return std::string(); }, nullptr});
  EXPECT_EQ(log.lines().size(), 1u);
}

// All three spellings lead to a file that does exist, so an existence test alone would accept
// them. The third goes from h3 up to diffusion_models, models and the root, then down into
// elsewhere, with backslashes read as separators.
TEST_F(H3VariantTest, PathsLeavingTheModelFolderAreNotUsed) {
  fs::create_directories(root_ / "elsewhere");
  write_file(root_ / "elsewhere" / "evil_ref2va.safetensors", "x");
  for (const std::string& target : std::vector<std::string>{"../../elsewhere/evil_ref2va.safetensors", path_str(root_ / "elsewhere" / "evil_ref2va.safetensors"),
                                   "h3\\..\\..\\..\\elsewhere\\evil_ref2va.safetensors"}) {
    Json w = wf();
    adapt_h3_variant_model(w, payload("nvfp4", {{"ref2va", target}}), nullptr, local());
    EXPECT_EQ(w, wf()) << target;
  }
}

TEST_F(H3VariantTest, CloudModeNeedsTheExactName) {
  int queries = 0;
  auto env = cloud([&] {
    ++queries;
    return unet_reply(Json::array({"h3/h3_ref2va_bf16.safetensors", "other/h3_fl2va_bf16.safetensors"}));
  });
  Json w = wf();
  LogCapture log;
  adapt_h3_variant_model(w, payload("fullblood", {{"ref2va", "h3/h3_ref2va_bf16.safetensors"}, {"fl2va", "h3/h3_fl2va_bf16.safetensors"}}),
                         nullptr, env);
  // Two nodes are checked against one reply, so the list is fetched once per call and not once per
  // node.
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(w["1"]["inputs"]["unet_name"], "h3/h3_ref2va_bf16.safetensors");
  // Same file name in another folder: a different model, the default stays.
  EXPECT_EQ(w["2"]["inputs"]["unet_name"], "h3/h3_fl2va_ref2va_int8_pruned.safetensors");
  EXPECT_TRUE(log.has("[h3_switch] 云端模式: UNETLoader清单查询成功 (耗时"));
  EXPECT_TRUE(log.has("ms, 共2个文件)"));
  EXPECT_TRUE(log.has("目标模型 h3/h3_fl2va_bf16.safetensors 云端清单未命中，安全回退保持"));
}

// A failed query does not end the run early. The two H3 nodes are still visited, each logs a miss,
// and the closing line is written, so the log has the same frame as after a good query.
TEST_F(H3VariantTest, CloudListFailureKeepsDefaults) {
  Json w = wf();
  LogCapture log;
  adapt_h3_variant_model(w, payload("nvfp4", {{"ref2va", "h3/a.safetensors"}, {"fl2va", "h3/b.safetensors"}}), nullptr,
                         cloud([]() -> Json { throw TimeoutError("timed out"); }));
  EXPECT_EQ(w, wf());
  EXPECT_TRUE(log.has("[h3_switch] 云端模式: UNETLoader清单查询失败 (耗时"));
  EXPECT_TRUE(log.has("ms): TimeoutError: timed out，安全回退保持默认"));
  EXPECT_EQ(log.with("云端清单未命中").size(), 2u);
  EXPECT_TRUE(log.has("[h3_switch] H3档位切换完成"));
}

// Cloud names are compared as whole relative paths after the separators are made alike, on either
// side. An unread list and an empty one both count as not present.
TEST(ComfyOverrideTests, ModelFilePresence) {
  using List = std::optional<std::vector<std::string>>;
  EXPECT_TRUE(cloud_model_present(List({"a.safetensors", "wan/h3_nvfp4.safetensors"}), "wan/h3_nvfp4.safetensors"));
  EXPECT_TRUE(cloud_model_present(List({"wan\\h3_nvfp4.safetensors"}), "wan/h3_nvfp4.safetensors"));
  EXPECT_TRUE(cloud_model_present(List({"wan/h3_nvfp4.safetensors"}), "wan\\h3_nvfp4.safetensors"));
  // A same-named file in another folder is a different model.
  EXPECT_FALSE(cloud_model_present(List({"wan/h3_nvfp4.safetensors"}), "h3_nvfp4.safetensors"));
  EXPECT_FALSE(cloud_model_present(List({"h3_nvfp4.safetensors"}), "video/h3_nvfp4.safetensors"));
  EXPECT_FALSE(cloud_model_present(List(std::vector<std::string>{}), "h3_nvfp4.safetensors"));
  EXPECT_FALSE(cloud_model_present(std::nullopt, "h3_nvfp4.safetensors"));

  auto root = std::filesystem::temp_directory_path() / ("orvane_models_" + random_hex(4));
  std::filesystem::create_directories(root / "models" / "diffusion_models");
  write_file(root / "models" / "diffusion_models" / "h3.safetensors", "x");
  // A folder with a model's name must not pass, so the local check has to ask for a regular file
  // and not just for an existing path.
  std::filesystem::create_directories(root / "models" / "diffusion_models" / "dir.safetensors");
  EXPECT_TRUE(local_model_present(root, "h3.safetensors"));
  EXPECT_FALSE(local_model_present(root, "dir.safetensors"));
  EXPECT_FALSE(local_model_present(root, "other.safetensors"));
  std::filesystem::remove_all(root);
}

TEST(ComfyOverrideTests, H3VariantLabels) {
  // Json keeps its keys in the order they were added, so comparing the dumped text pins the order
  // of the labels as well as their wording.
  EXPECT_EQ(H3_VARIANT_LABELS.dump(),
            Json::parse(R"({"nvfp4": "50系极速NVFP4", "int8full": "高保真全参数INT8", "fullblood": "满血BF16"})").dump());
}

}  // namespace
}  // namespace orvane
