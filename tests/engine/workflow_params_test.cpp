// Per-stage workflow parameters: schema choice and the tables as the page receives them,
// defaults, stored choices per project, and the H3 length of a duration.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "core/project_store.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_store.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::engine;
using orvane::testing_support::slurp;
using orvane::testing_support::spit;
using orvane::testing_support::TempFolder;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the schema entries, so comparing the result with a list checks the order of
// the fields as well as their presence. Each entry must be an object with a text under "key".
std::vector<std::string> keys_of(const Json& schema) {
  std::vector<std::string> out;
  for (const auto& e : schema) out.push_back(e["key"].get<std::string>());
  return out;
}

// Each test gets its own folder, project store, registry and one project. The declaration order
// matters: members are initialised from top to bottom, so tmp must exist before the paths built
// from it, and store and registry before params, which is constructed from them. Destruction runs
// the other way, so the folder goes last.
class WorkflowParamsTest : public ::testing::Test {
 protected:
  // The registry member is already constructed when this runs, so the fixture counts on it reading
  // its file on first use and not in its constructor. Two tasks carry an engine and one has none,
  // which covers both outcomes of an engine lookup.
  void SetUp() override {
    spit(tmp.path / "registry.json", R"({"tasks": {
        "character_three_view_flux2": {"workflow": "f.json", "engine": "flux2"},
        "scene_qwen": {"workflow": "q.json", "engine": "qwen_multiref"},
        "no_engine": {"workflow": "n.json"}}})");
    pid = store.create_project("一个故事", 60, 1);
  }
  // Reads the file again on each call, so a check on it sees what reached the disk and not only
  // what params returned.
  Json meta() { return read_json_file(store.project_dir(pid) / "meta.json"); }

  TempFolder tmp;
  ProjectStore store{tmp.path / "projects"};
  WorkflowStore wf_store{tmp.path / "wf", tmp.path};
  WorkflowRegistry registry{tmp.path / "registry.json", wf_store, tmp.path};
  WorkflowParams params{store, registry};
  std::string pid;
};

}  // namespace

TEST(ParamSchemas, ChoiceByStageAndEngine) {
  const std::vector<std::string> krea2_char = {"width", "height", "cfg", "steps", "sampler_name", "scheduler",
                                               "denoise", "seed"};
  struct Case {
    const char* stage;
    const char* engine;
    const char* same_as;  // a key of ENGINE_SCHEMA_MAP
  };
  // An empty engine means the default of the stage. With flux2, scene_gen gets its own table
  // "scene_gen:flux2", while character_gen with qwen_multiref gets the table under the plain
  // engine name. An engine nobody knows still yields a table for video_gen, and an unknown stage
  // without an engine gets that of flux2.
  const std::vector<Case> cases = {
      {"character_gen", "krea2", "character_gen:krea2"}, {"character_gen", "", "character_gen:krea2"},
      {"character_gen", "flux2", "character_gen:flux2"}, {"character_gen", "qwen_multiref", "qwen_multiref"},
      {"scene_gen", "", "scene_gen:krea2"},              {"scene_gen", "flux2", "scene_gen:flux2"},
      {"video_gen", "wan22", "ltx"},                     {"video_gen", "h3_i2v", "h3_ref2va"},
      {"video_gen", "no_such_engine", "h3_t2va"},        {"video_gen", "", "h3_fl2v"},
      {"storyboard_gen", "", "flux2"},                   {"unknown_stage", "", "flux2"},
      {"unknown_stage", "ltx_sealed", "ltx_sealed"},     {"storyboard_gen", "krea2", "krea2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + "/" + c.engine);
    const Json schema = get_param_schema(c.stage, c.engine);
    // Compares content, so the row passes whenever both tables are equal, whichever key was used
    // to find them.
    EXPECT_EQ(schema, ENGINE_SCHEMA_MAP[c.same_as]);
    // Rebuilds the defaults from the schema itself. Comparing the dumped text is stricter than
    // comparing values: 1 and 1.0 are equal as numbers but are written differently, and the member
    // order shows as well.
    Json defaults = Json::object();
    for (const auto& e : schema) defaults[e["key"].get<std::string>()] = e["default"];
    EXPECT_EQ(get_default_params(c.stage, c.engine).dump(), defaults.dump());
  }
  EXPECT_EQ(keys_of(get_param_schema("character_gen")), krea2_char);
  EXPECT_EQ(get_param_schema("character_gen")[0]["label"], "三视图分辨率");
  EXPECT_EQ(get_param_schema("scene_gen", "flux2")[0]["label"], "场景图分辨率");
  EXPECT_EQ(get_param_schema("scene_gen", "flux2")[2]["default"], 3.5);

  // Both results are changed on purpose. If either call handed out the shared table, the reads
  // below would see 99 or 1 instead of 0 and 20.
  Json copy = get_param_schema("video_gen");
  copy[0]["default"] = 99;
  Json d = get_default_params("video_gen");
  d["h3_steps"] = 1;
  EXPECT_EQ(get_param_schema("video_gen")[0]["default"], 0);
  EXPECT_EQ(get_default_params("video_gen")["h3_steps"], 20);
  // The case list would not notice a table that was added, but this count does.
  EXPECT_EQ(ENGINE_SCHEMA_MAP.size(), 14u);
  EXPECT_EQ(ENGINE_DEFAULT_PARAMS["character_gen:flux2"].dump(),
            R"J({"width":2304,"height":768,"cfg":3.5,"steps":20,"sampler_name":"euler","scheduler":"normal","denoise":1.0,"seed":-1})J");
  EXPECT_EQ(ENGINE_DEFAULT_PARAMS["krea2"].dump(),
            R"J({"width":1280,"height":720,"cfg":1.0,"steps":8,"sampler_name":"euler","scheduler":"simple","denoise":1.0,"seed":-1})J");
}

TEST(ParamSchemas, GoldenTables) {
  // Field order, integer versus floating-point values and the pair maps as the page gets them.
  EXPECT_EQ(get_param_schema("video_gen", "wan22").dump(),
            R"J([{"key":"width","label":"分辨率","type":"select","options":[848,1280,1536,1920,480,720,864,1080],)J"
            R"J("option_labels":["848x480 (横屏480P·默认·降内存)","1280x720 (横屏720P)","1536x864 (横屏864P)","1920x1080 (横屏1080P·高显存)",)J"
            R"J("480x848 (竖屏480P·降内存)","720x1280 (竖屏720P)","864x1536 (竖屏864P)","1080x1920 (竖屏1080P·高显存)"],)J"
            R"J("default":848,"group":"分辨率","hint":"LTX2.3仅支持预设分辨率(16倍数)，横屏/竖屏均可选择","pair_with":"height",)J"
            R"J("pair_map":{"848":480,"1280":720,"1536":864,"1920":1080,"480":848,"720":1280,"864":1536,"1080":1920}},)J"
            R"J({"key":"height","label":"高度(自动联动)","type":"select","options":[480,720,864,1080,848,1280,1536,1920],)J"
            R"J("default":480,"group":"分辨率","hint":"由分辨率选择自动联动，无需手动设置"},)J"
            R"J({"key":"cfg","label":"CFG","type":"float","min":1.0,"max":20.0,"default":3.5,"step":0.5,"group":"采样器","hint":"提示词权重"},)J"
            R"J({"key":"steps","label":"步数","type":"int","min":5,"max":50,"default":20,"step":1,"group":"采样器","hint":"采样步数"},)J"
            R"J({"key":"sampler_name","label":"采样器","type":"select","options":["euler","euler_ancestral","dpmpp_2m","dpmpp_2m_sde","dpmpp_sde","ddim","uni_pc"],)J"
            R"J("default":"euler","group":"采样器"},)J"
            R"J({"key":"scheduler","label":"调度器","type":"select","options":["normal","karras","exponential","sgm_uniform","simple"],)J"
            R"J("default":"normal","group":"采样器"},)J"
            R"J({"key":"denoise","label":"去噪强度","type":"float","min":0.0,"max":1.0,"default":1.0,"step":0.05,"group":"采样器","hint":"1.0=完全重生成"},)J"
            R"J({"key":"seed","label":"种子","type":"int","min":-1,"max":4294967295,"default":-1,"step":1,"group":"其他","hint":"-1=随机,固定种子可复现"}])J");
  // The duration is of type float with limits 0.0 and 15.0, yet its default is the integer 0. The
  // text comparison holds that difference in place.
  EXPECT_EQ(get_param_schema("video_gen").dump(),
            R"J([{"key":"h3_duration_sec","label":"时长(秒)·0=按分镜自动","type":"float","min":0.0,"max":15.0,"default":0,"step":0.1,)J"
            R"J("group":"视频","hint":"0=按分镜规划时长自动；0.2-15秒手动覆盖。H3 length≡5(mod17)，自动换算到最近可用值"},)J"
            R"J({"key":"h3_steps","label":"采样步数","type":"int","min":10,"max":50,"default":20,"step":1,"group":"采样器",)J"
            R"J("hint":"H3建议20步（ComfyUI官方默认，res_multistep采样器+simple调度器）"},)J"
            R"J({"key":"h3_seed","label":"种子","type":"int","min":-1,"max":4294967295,"default":-1,"step":1,"group":"其他","hint":"-1=随机,固定种子可复现"}])J");
  // The heights follow the widths at a ratio of 3:1, so three views side by side are square: 2304
  // / 3 = 768.
  const Json three_view = get_param_schema("character_gen", "flux2");
  EXPECT_EQ(three_view[0].dump(),
            R"J({"key":"width","label":"三视图分辨率","type":"select","options":[1536,1920,2304,2688,2880],)J"
            R"J("option_labels":["1536×512 (3:1·快速·省显存·每视角512×512)","1920×640 (3:1·标准·每视角640×640)","2304×768 (3:1·高清推荐·每视角768×768)",)J"
            R"J("2688×896 (3:1·超清·每视角896×896)","2880×960 (3:1·最高·高显存·每视角960×960)"],"default":2304,"group":"分辨率",)J"
            R"J("hint":"★三视图专用3:1横版比例，每个裁切块=width/3×height，越接近正方形后续视频参考越清晰不脸崩","pair_with":"height",)J"
            R"J("pair_map":{"1536":512,"1920":640,"2304":768,"2688":896,"2880":960}})J");
  // Index 2 is cfg because width and height come first. The checks by index in this test therefore
  // fail when a field is inserted ahead of them.
  EXPECT_EQ(three_view[2].dump(),
            R"J({"key":"cfg","label":"CFG","type":"float","min":1.0,"max":20.0,"default":3.5,"step":0.5,"group":"采样器","hint":"提示词权重,越高越遵循提示词"})J");
  const Json qwen = get_param_schema("storyboard_gen", "qwen_multiref");
  EXPECT_EQ(qwen[2].dump(),
            R"J({"key":"cfg","label":"CFG","type":"float","min":1.0,"max":20.0,"default":1.3,"step":0.1,"group":"采样器",)J"
            R"J("hint":"Qwen lightning建议cfg=1.3(1.0输出空间窄抽卡差异小,1.3提升构图服从度与多样性)"})J");
  const Json ltx = get_param_schema("video_gen", "ltx_sealed");
  EXPECT_EQ(keys_of(ltx), (std::vector<std::string>{"duration_sec", "resolution", "fps", "cfg", "steps", "sampler_name",
                                                     "scheduler", "denoise", "lora_strength", "first_frame_strength",
                                                     "last_frame_strength", "seed"}));
  // Index 6 is the scheduler in the key list above. It offers seven choices here, against five in
  // the wan22 table.
  EXPECT_EQ(ltx[6]["options"].size(), 7u);
  EXPECT_EQ(ltx[1]["option_labels"][1], "1280×720 (960·默认)");
  EXPECT_EQ(STAGE_KIND_TO_STAGE["storyboard_keyframe"], "storyboard_gen");
  EXPECT_EQ(STAGE_KIND_TO_STAGE["storyboard_segment"], "video_gen");
}

// Valid lengths have the form 5 + 17k. The cases run from the lowest, 5, to the highest, 345 = 5 +
// 17 * 20, and zero or negative seconds give the lowest. Neighbouring inputs mark where the result
// changes: 0.35 gives 5 but 0.36 gives 22, and 13.8 gives 328 but 13.8125 gives 345.
TEST(DurationToLength, SecondsToH3Length) {
  const std::vector<std::pair<double, int64_t>> cases = {
      {0, 5},    {-3, 5},   {0.2, 5},        {0.35, 5},   {0.36, 22},   {1, 22},    {3, 73},
      {3.1875, 73}, {5, 124}, {7.4375, 175}, {10, 243},  {13.8, 328},  {13.8125, 345}, {15, 345},
      {60, 345}, {-std::numeric_limits<double>::infinity(), 5}, {1e300, 345}};
  for (const auto& [sec, want] : cases) {
    EXPECT_EQ(duration_to_length(sec), want) << sec;
    // The overload for Json must agree with the one for double, since a stored parameter arrives
    // as Json.
    EXPECT_EQ(duration_to_length(Json(sec)), want) << sec;
    // Checks the form of the length apart from the expected number: for 3 seconds, 73 - 5 = 68 = 4
    // * 17.
    EXPECT_EQ((duration_to_length(sec) - 5) % 17, 0);
  }
  // A JSON integer is accepted as well as a floating-point number.
  EXPECT_EQ(duration_to_length(Json(3)), 73);
  // NaN and positive infinity are refused, while negative infinity in the cases above gives the
  // lowest length.
  EXPECT_THROW(duration_to_length(std::nan("")), ValueError);
  EXPECT_THROW(duration_to_length(std::numeric_limits<double>::infinity()), ValueError);
  // This value is finite but close to the top of the double range, about 1.8e308, so a small
  // multiplication overflows it. The smaller 1e300 is merely cut to 345.
  EXPECT_THROW(duration_to_length(1e308), ValueError);
  // A text is not converted even when it spells a number. The wrong type raises TypeError, which
  // callers can tell apart from the ValueError for a bad number.
  EXPECT_THROW(duration_to_length(Json("5")), TypeError);
  EXPECT_THROW(duration_to_length(Json(nullptr)), TypeError);
}

TEST_F(WorkflowParamsTest, ReadingMergesStoredValuesOverTheChosenDefaults) {
  // Nothing is stored for this stage yet, so the binding and the engine are null and the
  // parameters are the plain defaults.
  Json p = params.get_params(pid, "video_gen");
  EXPECT_EQ(p.dump(), R"({"reg_key":null,"workflow_file":null,"params":{"h3_duration_sec":0,"h3_steps":20,"h3_seed":-1},"engine":null})");

  // A portrait project gets width and height for video_gen, although the table behind the defaults
  // has neither. They come after the table's own members.
  const std::string portrait = store.create_project("竖屏", 60, 1, "", "", "", "realistic", "portrait");
  EXPECT_EQ(params.get_params(portrait, "video_gen")["params"].dump(),
            R"J({"h3_duration_sec":0,"h3_steps":20,"h3_seed":-1,"width":480,"height":848})J");

  // Only the registry key and one parameter are stored. The key leads through the registry to
  // flux2, whose defaults fill in cfg and width, and the stored 30 wins over the default of 20
  // steps.
  params.set_params(pid, "character_gen", "character_three_view_flux2", nullptr, Json::parse(R"({"steps": 30})"));
  p = params.get_params(pid, "character_gen");
  EXPECT_EQ(p["engine"], "flux2");
  EXPECT_EQ(p["params"]["cfg"], 3.5);
  EXPECT_EQ(p["params"]["width"], 2304);
  EXPECT_EQ(p["params"]["steps"], 30);

  params.set_params(pid, "scene_gen", "scene_qwen");
  EXPECT_EQ(params.get_params(pid, "scene_gen")["params"]["width"], 1328);
  // A task without an engine and a key the registry does not hold end alike: the engine is null
  // and the stage's own default table applies, hence a width of 1536.
  for (const char* key : {"no_engine", "unknown_key"}) {
    params.set_params(pid, "scene_gen", key);
    p = params.get_params(pid, "scene_gen");
    EXPECT_TRUE(p["engine"].is_null()) << key;
    EXPECT_EQ(p["params"]["width"], 1536) << key;
  }
  // A registry file that cannot be read (EIO, whoever runs the test) leaves the engine unknown.
  fs::create_symlink("/proc/self/mem", tmp.path / "unreadable.json");
  // Shares the project store with the fixture but not the registry, so the entry written through
  // params below is read back with a failing engine lookup.
  WorkflowRegistry unreadable(tmp.path / "unreadable.json", wf_store, tmp.path);
  WorkflowParams with_unreadable(store, unreadable);
  params.set_params(pid, "character_gen", "character_three_view_flux2");
  EXPECT_TRUE(with_unreadable.get_params(pid, "character_gen")["engine"].is_null());
  // A damaged one gives way to the shipped registry: the engine of its binding.
  spit(tmp.path / "registry.json", "{broken");
  // A new object is needed, because the fixture's registry has already read the good file and
  // would go on serving those data.
  WorkflowRegistry broken(tmp.path / "registry.json", wf_store, tmp.path);
  WorkflowParams with_broken(store, broken);
  // The expected engine is taken from the shipped record and not written out, so the test survives
  // a change of that binding.
  EXPECT_EQ(with_broken.get_params(pid, "character_gen")["engine"],
            WorkflowRegistry::shipped_record()["tasks"]["character_three_view_flux2"]["engine"]);
}

TEST_F(WorkflowParamsTest, StoringFollowsNullEmptyAndMergeRules) {
  params.set_params(pid, "scene_gen", "scene_qwen", "【软件专用】场景.json", Json::parse(R"({"steps": 6, "seed": 7})"));
  // Null for the key and the file means leave as stored. The parameters are merged by name, so
  // steps goes from 6 to 12 and seed stays 7.
  Json p = params.set_params(pid, "scene_gen", nullptr, nullptr, Json::parse(R"({"steps": 12})"));
  EXPECT_EQ(p["reg_key"], "scene_qwen");
  EXPECT_EQ(p["workflow_file"], "【软件专用】场景.json");
  EXPECT_EQ(p["params"]["steps"], 12);
  EXPECT_EQ(p["params"]["seed"], 7);
  // An empty text clears the key and the file, unlike null. The parameters are not passed and
  // therefore stay.
  p = params.set_params(pid, "scene_gen", "", "");
  EXPECT_TRUE(p["reg_key"].is_null());
  EXPECT_TRUE(p["workflow_file"].is_null());
  // The cleared members remain in the file as null and are not removed.
  EXPECT_EQ(meta()["workflow_params"]["scene_gen"].dump(), R"({"reg_key":null,"workflow_file":null,"params":{"steps":12,"seed":7}})");

  // Without further arguments the call still creates an entry, and it is an empty object with no
  // null members.
  params.set_params(pid, "storyboard_gen");
  EXPECT_EQ(meta()["workflow_params"]["storyboard_gen"], Json::object());
  // Entries of other names are kept but not reported.
  params.set_params(pid, "extra_stage", "x");
  // The result covers the four stages in a fixed order, including character_gen and video_gen, for
  // which this test stored nothing.
  Json all = params.get_all_params(pid);
  std::vector<std::string> stages;
  for (const auto& [k, v] : all.items()) stages.push_back(k);
  EXPECT_EQ(stages, (std::vector<std::string>{"character_gen", "scene_gen", "storyboard_gen", "video_gen"}));
  EXPECT_EQ(all["scene_gen"], params.get_params(pid, "scene_gen"));
}

TEST_F(WorkflowParamsTest, AFileThatIsNoPlainNameAndAnUnknownProjectAreRefused) {
  // The whole file is kept as text so that the check after the loop can show that a refused call
  // changed nothing, not even the key "k" passed along with the bad file name.
  const std::string before = slurp(store.project_dir(pid) / "meta.json");
  // Covers a climb out of the folder, a subfolder, a drive prefix, the parent name alone and a
  // value that is no text. The number raises ValueError too, not TypeError.
  for (const Json& bad : {Json("../escape.json"), Json("dir/x.json"), Json("C:x.json"), Json(".."), Json(5)})
    EXPECT_THROW(params.set_params(pid, "scene_gen", "k", bad), ValueError) << bad.dump();
  EXPECT_EQ(slurp(store.project_dir(pid) / "meta.json"), before);

  // Storing for an unknown project throws, while clearing returns the stage defaults. Neither may
  // leave a project folder behind, which the two exists checks verify.
  EXPECT_THROW(params.set_params("20260101_deadbeef", "scene_gen", "k"), FileNotFoundError);
  EXPECT_FALSE(fs::exists(store.project_dir("20260101_deadbeef")));
  EXPECT_EQ(params.clear_params("20260101_deadbeef", "scene_gen")["params"]["width"], 1536);
  EXPECT_FALSE(fs::exists(store.project_dir("20260101_deadbeef")));
}

TEST_F(WorkflowParamsTest, ClearingRemovesTheWholeEntryAndWritesOnlyWhenThereIsOne) {
  // Storing a resolution is what gives character_gen an entry here. video_gen gets none, and the
  // next step relies on that.
  store.update_resolution_settings(pid, "1920x640");
  EXPECT_EQ(params.get_params(pid, "character_gen")["params"]["width"], 1920);
  const fs::path file = store.project_dir(pid) / "meta.json";
  const std::string before = slurp(file);
  // Equal bytes alone would not reveal a rewrite with the same content. With the backup removed
  // first, its absence afterwards shows that no save took place.
  fs::remove(file.string() + ".bak");
  params.clear_params(pid, "video_gen");
  EXPECT_EQ(slurp(file), before);
  EXPECT_FALSE(fs::exists(file.string() + ".bak"));  // nothing was written

  // The stored resolution goes with the entry, so the width is that of the stage defaults again.
  Json p = params.clear_params(pid, "character_gen");
  EXPECT_EQ(p["params"], get_default_params("character_gen"));
  EXPECT_FALSE(meta()["workflow_params"].contains("character_gen"));
}

// Eight threads change different entries of the same meta.json. A save based on an older reading
// would drop what another thread had just added.
TEST_F(WorkflowParamsTest, ConcurrentStageWritersLoseNothing) {
  // The last four names are no known stages. They serve as extra writers, since entries under
  // other names are stored too.
  const std::vector<std::string> stages = {"character_gen", "scene_gen", "storyboard_gen", "video_gen",
                                           "s5",            "s6",        "s7",             "s8"};
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  // The name is captured by value because the loop variable is gone before the thread has
  // finished. The rest is captured by reference, which holds because the threads are joined inside
  // the test.
  for (const auto& stage : stages)
    threads.emplace_back([&, stage] {
      for (int i = 0; i < kRounds; ++i) {
        Json p = Json::object();
        // Each round adds a name of its own, k0 to k9, so one lost merge shows as a count below
        // ten.
        p["k" + std::to_string(i)] = i;
        params.set_params(pid, stage, stage + "_key", nullptr, p);
      }
    });
  for (auto& t : threads) t.join();
  const Json wp = meta()["workflow_params"];
  for (const auto& stage : stages) {
    EXPECT_EQ(wp[stage]["reg_key"], stage + "_key");
    EXPECT_EQ(wp[stage]["params"].size(), static_cast<size_t>(kRounds)) << stage;
  }
}
