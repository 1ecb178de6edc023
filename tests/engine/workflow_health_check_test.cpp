// The workflow node check: node extraction (lists, maps, inline and defined subgraphs,
// canvas-only types), the workflows' node map and its cache, and the three reports with
// the server online, offline or not asked.
#include <gtest/gtest.h>

#include <atomic>

#include "base/errors.h"
#include "base/fs.h"
#include "engine/workflow_health_check.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_store.h"
#include "log_capture.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::engine;
using orvane::testing_support::LogCapture;
using orvane::testing_support::slurp;
using orvane::testing_support::spit;
using orvane::testing_support::TempFolder;
namespace fs = std::filesystem;

namespace {

// Follows the node check from its input to its reports: first the classes read out of workflow
// records, then the classes an engine offers, then the comparison of the two for one workflow, for
// the whole folder and for a task. The later tests share a fixture that writes workflow files and
// a task registry to a temporary folder and plays the engine with callbacks that count their
// calls. A checker keeps its node map after the first use that finds nodes, so files added later
// show up only once the map is dropped. Callers may also hand over the offered classes, and then
// the engine is not asked.
const char* kSub = "5d1f8a2e-3b4c-4d5e-8f90-a1b2c3d4e5f6";
const char* kSub2 = "6e2a9b3f-4c5d-4e6f-9a01-b2c3d4e5f607";
const char* kSub3 = "7f3b0c4a-5d6e-4f70-8b12-c3d4e5f60718";

// Expected classes are sets, so neither the order of nodes nor a repeated class affects a
// comparison.
NodeTypeSet types(std::initializer_list<const char*> names) {
  NodeTypeSet s;
  for (const char* n : names) s.insert(n);
  return s;
}

// Builds list-layout text with ids counted from 1. An empty class name is written as it stands,
// giving a node whose type is the empty string.
std::string editor(const std::vector<std::string>& classes) {
  Json nodes = Json::array();
  int id = 1;
  for (const auto& c : classes) nodes.push_back({{"id", id++}, {"type", c}});
  return Json{{"nodes", nodes}}.dump();
}

}  // namespace

TEST(NodeExtraction, RecordShapes) {
  // The three definitions form a ring: the first holds KSampler and an instance of the second, the
  // second VAEDecode and an instance of the third, the third SaveImage and an instance of the
  // first. Reading has to stop when it comes round again, with each of the three classes found.
  const std::string defs = std::string(R"("definitions": {"subgraphs": [
      {"id": ")") + kSub + R"(", "nodes": [{"id": 1, "type": "KSampler"}, {"id": 2, "type": ")" + kSub2 + R"("}]},
      {"id": ")" + kSub2 + R"(", "nodes": [{"id": 1, "type": "VAEDecode"}, {"id": 2, "type": ")" + kSub3 + R"("}]},
      {"id": ")" + kSub3 + R"(", "nodes": [{"id": 1, "type": "SaveImage"}, {"id": 2, "type": ")" + kSub + R"("}]}]})";
  struct Case {
    const char* what;
    std::string record;
    NodeTypeSet want;
  };
  // The layouts follow different rules. A list entry gives its type and its inline subgraph is
  // descended into, even when the type is empty or absent. A map entry gives its class_type and
  // its subgraph is left alone, so Hidden is not expected. An instance is replaced by the classes
  // of its definition, and one without a definition adds nothing, not even its id.
  const std::vector<Case> cases = {
      {"no nodes", R"({"links": []})", {}},
      {"nodes a string", R"({"nodes": "KSampler"})", {}},
      {"nodes a number", R"({"nodes": 3})", {}},
      {"ids at the top level", R"({"3": {"class_type": "KSampler"}, "4": {"class_type": "SaveImage"}})", {}},
      {"map layout", R"({"nodes": {"3": {"class_type": "KSampler", "subgraph": {"nodes": [{"type": "Hidden"}]}},
                                   "4": {"class_type": ""}, "5": {}}})",
       types({"KSampler"})},
      {"list layout, duplicates once", editor({"KSampler", "SaveImage", "KSampler", ""}), types({"KSampler", "SaveImage"})},
      {"canvas-only types", editor({"Note", "MarkdownNote", "Reroute", "PrimitiveNode", "VAEDecode"}), types({"VAEDecode"})},
      {"variable and rgthree helpers", editor({"SetNode", "GetNode", "Label (rgthree)", "Fast Groups Muter (rgthree)", "KSampler"}),
       types({"KSampler"})},
      {"untyped entry still descended",
       R"({"nodes": [{"id": 1, "subgraph": {"nodes": [{"type": "LoadImage"}]}}, {"id": 2, "type": "", "subgraph": {"nodes": [{"type": "VAEEncode"}]}}]})",
       types({"LoadImage", "VAEEncode"})},
      {"subgraph not a map", R"({"nodes": [{"type": "A", "subgraph": [{"type": "B"}]}, {"type": "C", "subgraph": "D"}]})",
       types({"A", "C"})},
      {"inline subgraphs three levels deep",
       R"({"nodes": [{"type": "L0", "subgraph": {"nodes": [{"type": "L1", "subgraph": {"nodes": [{"type": "L2",
             "subgraph": {"nodes": [{"type": "L3"}]}}]}}]}}]})",
       types({"L0", "L1", "L2", "L3"})},
      {"instance reads its definitions, nested and cyclic",
       std::string(R"({"nodes": [{"id": 9, "type": ")") + kSub + R"("}, {"id": 10, "type": "CLIPTextEncode"}], )" + defs + "}",
       types({"KSampler", "VAEDecode", "SaveImage", "CLIPTextEncode"})},
      {"definitions alone add nothing", std::string(R"({"nodes": [], )") + defs + "}", {}},
      {"instance of a missing definition",
       R"({"nodes": [{"type": "9a1b2c3d-0000-4000-8000-000000000000"}, {"type": "SaveImage"}]})", types({"SaveImage"})},
      {"upper-case id is no instance the conversion knows",
       std::string(R"({"nodes": [{"type": "5D1F8A2E-3B4C-4D5E-8F90-A1B2C3D4E5F6"}], )") + defs + "}",
       types({"5D1F8A2E-3B4C-4D5E-8F90-A1B2C3D4E5F6"})},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_nodes_from_workflow(Json::parse(c.record)), c.want) << c.what;

  // A record that is not a map is merely empty, as is one whose nodes member is a string or
  // number. An entry inside nodes that is not a map is an error, in both layouts.
  EXPECT_TRUE(extract_nodes_from_workflow(Json::array({1, 2})).empty());
  EXPECT_THROW(extract_nodes_from_workflow(Json::parse(R"({"nodes": [{"type": "A"}, 5]})")), TypeError);
  EXPECT_THROW(extract_nodes_from_workflow(Json::parse(R"({"nodes": {"1": "KSampler"}})")), TypeError);

  NodeTypeSet into = types({"Existing"});
  // This form adds to the set it is given, so what was there before must survive beside the two
  // nested classes.
  extract_from_subgraph(Json::parse(R"({"nodes": [{"type": "A", "subgraph": {"nodes": [{"type": "B"}]}}]})"), into);
  EXPECT_EQ(into, types({"Existing", "A", "B"}));
}

// The same file is used by the conversion tests. Both sides must agree that the upper-case id is
// an ordinary class, or the check would look for other nodes than the ones sent to the engine.
TEST(NodeExtraction, TheClientsSubgraphFixture) {
  const NodeTypeSet got = extract_nodes_from_workflow(fs::path(ORVANE_TEST_DATA) / "comfyui" / "subgraph_instances.json");
  EXPECT_EQ(got, types({"EmptyLatentImage", "CheckpointLoaderSimple", "VAEDecode", "PreviewImage", "SaveImage",
                        "KSamplerAdvanced", "LatentUpscaleBy", "2F0C6A48-6D1B-4C1E-9A55-0C3F6B8E1D27"}));
}

// The three files fail in different ways: one is absent, one is cut off, and one is valid JSON
// with a list at the top. The list passed directly as a record is silently empty in the test
// above; read from a file it also leaves a warning.
TEST(NodeExtraction, UnreadableFilesGiveNothingWithAWarning) {
  TempFolder tmp;
  spit(tmp.path / "broken.json", "{\"nodes\": [");
  spit(tmp.path / "list.json", "[{\"type\": \"KSampler\"}]");
  LogCapture log;
  for (const char* name : {"missing.json", "broken.json", "list.json"}) {
    EXPECT_TRUE(extract_nodes_from_workflow(tmp.path / name).empty()) << name;
    EXPECT_TRUE(log.has("读取工作流失败 " + (tmp.path / name).string() + ": ")) << name;
  }
}

TEST(AvailableNodes, KeysOfTheReplyOrNothing) {
  EXPECT_EQ(get_comfyui_available_nodes([] { return Json::parse(R"({"A": {}, "B": {"input": {}}})"); }), types({"A", "B"}));
  LogCapture log;
  EXPECT_TRUE(get_comfyui_available_nodes([] { return Json::array({"A"}); }).empty());
  // This has to come before the throwing call, as both write to the same capture. A reply that is
  // not a map gives nothing and logs nothing; only an exception leads to the warning.
  EXPECT_FALSE(log.has("获取 ComfyUI 节点列表失败"));
  // The return type is spelled out because the body only throws, and it would otherwise be deduced
  // as void.
  EXPECT_TRUE(get_comfyui_available_nodes([]() -> Json { throw RequestConnectionError("refused"); }).empty());
  EXPECT_TRUE(log.has("获取 ComfyUI 节点列表失败: refused"));
  EXPECT_TRUE(get_comfyui_available_nodes({}).empty());
}

namespace {

class HealthCheck : public ::testing::Test {
 protected:
  // Members are constructed before this runs, so the registry object exists before its file does,
  // and the file must be in place before the first task lookup.
  void SetUp() override {
    fs::create_directories(wf_dir());
    // The tasks cover the ways a workflow can be named: with and without the .json ending, in
    // angle brackets, not at all, and, for later, by a file that is not written here.
    spit(tmp.path / "registry.json", R"({"tasks": {
        "img": {"workflow": "【软件专用】图.json"}, "bare": {"workflow": "【软件专用】图"},
        "vid": {"workflow": "【软件专用】视频.json"}, "many": {"workflow": "【软件专用】多.json"},
        "six": {"workflow": "【软件专用】六.json"}, "llm": {"workflow": "<llm_builtin>"}, "none": {"engine": "x"},
        "later": {"workflow": "【软件专用】后来.json"}}})");
    // Note exists only on the canvas, so this file counts three classes and not four. The file
    // with nothing but a Note therefore counts none.
    program("图", {"CheckpointLoaderSimple", "KSampler", "SaveImage", "Note"});
    program("视频", {"UNETLoader", "MiniMaxH3ReferenceToVideo", "VHS_VideoCombine"});
    program("多", {"KSampler", "N1", "N2", "N3", "N4", "N5"});
    program("六", {"M1", "M2", "M3", "M4", "M5", "M6"});
    program("空", {"Note"});
    // The name lacks the prefix that program() adds, so UserOnly must never turn up in a report.
    spit(wf_dir() / "user.json", editor({"UserOnly"}));
  }
  fs::path wf_dir() const { return tmp.path / "wf"; }
  void program(const std::string& name, const std::vector<std::string>& classes) {
    spit(wf_dir() / ("【软件专用】" + name + ".json"), editor(classes));
  }
  // A new checker starts with no node map and no baseline read, while the registry is shared.
  // Leaving out the function models a program without a client, which is not the same as a client
  // whose server is down.
  WorkflowHealthCheck make(ObjectInfoFn fn = {}) {
    return WorkflowHealthCheck({wf_dir(), tmp.path / "data" / "node_snapshot.json"}, registry, std::move(fn));
  }
  // The reply is built now and captured by value, because the initializer list does not live as
  // long as the callback. The captured fixture pointer is there for the counter.
  ObjectInfoFn server(std::initializer_list<const char*> classes) {
    Json reply = Json::object();
    for (const char* c : classes) reply[c] = Json::object();
    return [this, reply] {
      ++calls;
      return reply;
    };
  }
  ObjectInfoFn offline() {
    return [this]() -> Json {
      // Counted before the throw, so a failed attempt is a call too.
      ++calls;
      throw RequestConnectionError("connection refused");
    };
  }

  // The folder is declared first because the store and the registry take their paths from it in
  // their initialisers. It is also destroyed last.
  TempFolder tmp;
  WorkflowStore store{tmp.path / "wf", tmp.path};
  WorkflowRegistry registry{tmp.path / "registry.json", store, tmp.path};
  std::atomic<int> calls{0};
};

std::vector<std::string> names(const WorkflowNodeMap& m) {
  std::vector<std::string> out;
  for (const auto& [n, t] : m) out.push_back(n);
  // The order of the map is not relied on, so names are sorted by their bytes. In UTF-8 that puts
  // 六 (E5 85) before 图 (E5 9B), 多 (E5 A4) and 视 (E8), the order the expected list uses.
  std::sort(out.begin(), out.end());
  return out;
}

// Goes through the life of one baseline file: absent, unusable, written by hand, changed behind
// the checker's back, and at last saved by the program. The steps build on each other, so their
// order matters.
TEST_F(HealthCheck, SnapshotBaselineAndComparison) {
  const fs::path file = tmp.path / "data" / "node_snapshot.json";
  fs::create_directories(file.parent_path());
  // No baseline: nothing is asked, a passed set is ignored.
  const Json none = {{"added", Json::array()}, {"removed", Json::array()}, {"snapshot_exists", false}};
  auto online = make(server({"A", "B"}));
  EXPECT_EQ(online.compare_with_snapshot(), none);
  EXPECT_EQ(online.compare_with_snapshot(NodeTypeSet{"A"}), none);
  // The baseline is looked for first; without one there is nothing to compare, and the engine is
  // not troubled.
  EXPECT_EQ(calls, 0);
  // Broken or incomplete files are no baseline either.
  for (const char* text : {"{}", R"({"workflow_nodes": {}})", "not json"}) {
    spit(file, text);
    // A new checker for each text, so that an earlier read cannot answer for the present file.
    EXPECT_EQ(make(server({"A"})).compare_with_snapshot(NodeTypeSet{"A"}), none) << text;
  }
  // Without a client (or with an empty set) nothing is saved and the file stays.
  spit(file, R"({"available_nodes": ["A", "B"], "extra": 1})");
  EXPECT_FALSE(make().save_snapshot());
  EXPECT_FALSE(make(server({})).save_snapshot());
  // Compared as raw text: the extra member would disappear if a refused save had rewritten the
  // file.
  EXPECT_EQ(slurp(file), R"({"available_nodes": ["A", "B"], "extra": 1})");
  // A baseline of A and B against B and C.
  auto without_client = make();
  // B is on both sides and is not mentioned; C is only in the handed set, so it is added; A is
  // only in the baseline, so it is removed.
  EXPECT_EQ(without_client.compare_with_snapshot(NodeTypeSet{"B", "C"}),
            (Json{{"added", {"C"}}, {"removed", {"A"}}, {"snapshot_exists", true}}));
  const Json offline_record = {{"added", Json::array()}, {"removed", Json::array()}, {"snapshot_exists", true},
                               {"offline", true}};
  // With no classes known the lists stay empty and the record is marked offline. Comparing against
  // an empty set would instead report the whole baseline as removed. The next check shows that a
  // handed empty set is treated alike.
  EXPECT_EQ(without_client.compare_with_snapshot(), offline_record);
  EXPECT_EQ(make(server({"A"})).compare_with_snapshot(NodeTypeSet{}), offline_record);
  // The first read is kept: editing the file afterwards changes nothing.
  spit(file, R"({"available_nodes": ["Z"]})");
  // If the file were read again, the baseline would be Z alone and removed would list it. An empty
  // list shows that A and B are still in use.
  EXPECT_EQ(without_client.compare_with_snapshot(NodeTypeSet{"A", "B"})["removed"], Json::array());
  // Saving writes exactly the two members, and the checker compares against what it wrote.
  auto saver = make(server({"KSampler", "B", "A"}));
  // An ASSERT, because the remaining lines read the file this call writes.
  ASSERT_TRUE(saver.save_snapshot());
  const Json saved = parse_json(slurp(file));
  EXPECT_EQ(saved.size(), 2u);
  // The server named KSampler first, yet the stored list is sorted.
  EXPECT_EQ(saved["available_nodes"], (Json{"A", "B", "KSampler"}));
  // The Note of this workflow is filtered out before the map is stored, as it is in the reports.
  EXPECT_EQ(saved["workflow_nodes"]["【软件专用】图.json"], (Json{"CheckpointLoaderSimple", "KSampler", "SaveImage"}));
  EXPECT_EQ(saver.snapshot(), saved);
  EXPECT_EQ(saver.compare_with_snapshot(NodeTypeSet{"A", "B", "KSampler"}),
            (Json{{"added", Json::array()}, {"removed", Json::array()}, {"snapshot_exists", true}}));
  EXPECT_NE(slurp(file).find("【软件专用】"), std::string::npos);  // written as it is, not escaped
}

}  // namespace

TEST_F(HealthCheck, NodeMapHoldsProgramFilesWithNodesAndIsBuiltOnce) {
  WorkflowHealthCheck hc = make();
  // Six files lie in the folder and four are expected: the one holding only a Note has no classes
  // left, and user.json lacks the prefix.
  EXPECT_EQ(names(hc.workflow_nodes()),
            (std::vector<std::string>{"【软件专用】六.json", "【软件专用】图.json", "【软件专用】多.json", "【软件专用】视频.json"}));
  for (const auto& [n, t] : hc.workflow_nodes()) {
    if (n == "【软件专用】图.json") {
      EXPECT_EQ(t, types({"CheckpointLoaderSimple", "KSampler", "SaveImage"}));
    }
  }
  program("后来", {"LoadImage"});
  // The new file is already on disk, but the map was built before it came, so the count stays at 4
  // until the map is forgotten.
  EXPECT_EQ(hc.workflow_nodes().size(), 4u);
  hc.forget_workflow_nodes();
  EXPECT_EQ(hc.workflow_nodes().size(), 5u);

  // An empty map is built again at the next use; a file with a bad node entry fails the build.
  TempFolder other;
  // Needs no snapshot, so that path is left empty.
  WorkflowHealthCheck empty({other.path, {}}, registry);
  EXPECT_TRUE(empty.workflow_nodes().empty());
  spit(other.path / "【软件专用】新.json", editor({"KSampler"}));
  EXPECT_EQ(empty.workflow_nodes().size(), 1u);
  spit(other.path / "【软件专用】坏.json", R"({"nodes": [1]})");
  // The map now holds one workflow and would be reused, so it must be dropped for the bad file to
  // be read at all.
  empty.forget_workflow_nodes();
  EXPECT_THROW(empty.workflow_nodes(), TypeError);
  fs::remove(other.path / "【软件专用】坏.json");
  // No second forget is needed: the failed build left no map behind, and with the bad file gone
  // the next use builds a complete one.
  EXPECT_EQ(empty.workflow_nodes().size(), 1u);
}

TEST_F(HealthCheck, OneWorkflowOnlineOfflineAndNotAsked) {
  WorkflowHealthCheck hc = make(server({"CheckpointLoaderSimple", "SaveImage"}));
  Json r = hc.check_workflow("【软件专用】图.json");
  // Comparing the dumped text pins the order of the keys as well as the values. The total of 3
  // counts the classes of the workflow, not those of the engine.
  EXPECT_EQ(r.dump(), R"({"ok":false,"missing":["KSampler"],"total":3})");
  EXPECT_EQ(calls, 1);
  r = hc.check_workflow("【软件专用】图.json", types({"CheckpointLoaderSimple", "SaveImage", "KSampler"}));
  EXPECT_EQ(r.dump(), R"({"ok":true,"missing":[],"total":3})");
  EXPECT_EQ(calls, 1);  // a handed set asks nothing
  EXPECT_EQ(hc.check_workflow("【软件专用】空.json").dump(),
            R"({"ok":true,"missing":[],"total":0,"reason":"工作流无节点或未找到"})");

  LogCapture log;
  // An unreachable engine says nothing about its nodes, so the result is ok with a reason and an
  // empty missing list. The total is still 3, as it comes from the file.
  WorkflowHealthCheck down = make(offline());
  EXPECT_EQ(down.check_workflow("【软件专用】视频.json").dump(),
            R"({"ok":true,"missing":[],"total":3,"reason":"ComfyUI 离线，跳过校验"})");
  EXPECT_TRUE(log.has("获取 ComfyUI 节点列表失败: connection refused"));
  // The warning just checked would otherwise still be in the capture and defeat the last check,
  // which wants no warning when there is no client to ask.
  log.clear();
  WorkflowHealthCheck no_client = make();
  EXPECT_EQ(no_client.check_workflow("【软件专用】视频.json")["reason"], "ComfyUI 离线，跳过校验");
  EXPECT_EQ(no_client.check_workflow("【软件专用】视频.json", NodeTypeSet{})["reason"], "ComfyUI 离线，跳过校验");
  EXPECT_FALSE(log.has("获取 ComfyUI 节点列表失败"));
}

TEST_F(HealthCheck, AllWorkflowsAskOnce) {
  WorkflowHealthCheck hc = make(server({"KSampler", "SaveImage", "N1", "M1"}));
  Json r = hc.check_all_workflows();
  // Four workflows are compared against one reply, so the request must not be repeated for each
  // file.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r["available_count"], 4);
  EXPECT_EQ(r["offline"], false);
  EXPECT_EQ(r["workflows"].size(), 4u);
  EXPECT_EQ(r["workflows"]["【软件专用】多.json"]["missing"], Json::parse(R"(["N2", "N3", "N4", "N5"])"));
  // The report can be read both ways: by workflow with its missing classes, and by class with the
  // workflows that lack it.
  EXPECT_EQ(r["missing_nodes"]["CheckpointLoaderSimple"], Json::array({"【软件专用】图.json"}));
  EXPECT_FALSE(r["missing_nodes"].contains("KSampler"));
  // every list follows the order of `workflows`
  std::vector<std::string> order;
  for (const auto& [name, rec] : r["workflows"].items()) order.push_back(name);
  for (const auto& [type, list] : r["missing_nodes"].items()) {
    // Holds the position of the previous workflow in the list. Each name must stand at that
    // position or later, so entries at positions 0 and 2 pass while 2 and 0 fail.
    size_t at = 0;
    for (const auto& wf : list) {
      auto pos = std::find(order.begin(), order.end(), wf.get<std::string>()) - order.begin();
      EXPECT_GE(static_cast<size_t>(pos), at);
      at = pos;
    }
  }

  Json down = make(offline()).check_all_workflows();
  EXPECT_EQ(down["offline"], true);
  EXPECT_EQ(down["available_count"], 0);
  EXPECT_EQ(down["missing_nodes"], Json::object());
  // Offline, the workflows are still listed, but none is blamed for a class nobody could look up.
  for (const auto& [name, rec] : down["workflows"].items()) EXPECT_TRUE(rec["ok"].get<bool>());
  EXPECT_EQ(make().check_all_workflows()["offline"], true);
}

// An H3 workflow is judged by its file of the node form the engine serves.
TEST_F(HealthCheck, H3WorkflowsByTheEnginesNodeForm) {
  // The two files describe the same clip for two sets of nodes and differ in name only by the
  // _ComfyUI ending.
  program("H3_片", {"UNETLoader", "MiniMaxH3ReferenceToVideo", "VHS_VideoCombine"});
  program("H3_片_ComfyUI", {"UNETLoader", "MiniMaxH3ReferenceToVideo", "MiniMaxH3SigmaShift", "LTXVSeparateAVLatent",
                            "VAEDecodeAudio", "VHS_VideoCombine"});
  const NodeTypeSet comfy = {"UNETLoader", "MiniMaxH3ReferenceToVideo", "MiniMaxH3SigmaShift", "LTXVSeparateAVLatent",
                             "VAEDecodeAudio", "VHS_VideoCombine"};
  const NodeTypeSet vendor = {"UNETLoader", "MiniMaxH3ReferenceToVideo", "VHS_VideoCombine"};
  // With just one class taken away the engine is still seen as serving the _ComfyUI form. The
  // plain file does not use VAEDecodeAudio, so reporting it as missing proves that the other file
  // was judged.
  NodeTypeSet comfy_without_audio = comfy;
  comfy_without_audio.erase("VAEDecodeAudio");
  struct Case {
    const char* file;
    NodeTypeSet offered;
    bool ok;
    Json missing;
    const char* judged_by;  // "" when the file itself
  };
  // The result can go either way: the plain file is judged by its partner on the fuller set, and
  // the partner by the plain file on the vendor set. When the engine offers UNETLoader alone, the
  // _ComfyUI file decides, and its five other classes are missing, in sorted order.
  const std::vector<Case> cases = {
      {"【软件专用】H3_片.json", comfy, true, Json::array(), "【软件专用】H3_片_ComfyUI.json"},
      {"【软件专用】H3_片.json", comfy_without_audio, false, Json::array({"VAEDecodeAudio"}), "【软件专用】H3_片_ComfyUI.json"},
      {"【软件专用】H3_片_ComfyUI.json", vendor, true, Json::array(), "【软件专用】H3_片.json"},
      {"【软件专用】H3_片.json", vendor, true, Json::array(), ""},
      {"【软件专用】H3_片.json", {"UNETLoader"}, false, Json::array({"LTXVSeparateAVLatent", "MiniMaxH3ReferenceToVideo",
                                                                  "MiniMaxH3SigmaShift", "VAEDecodeAudio", "VHS_VideoCombine"}),
       "【软件专用】H3_片_ComfyUI.json"},
  };
  // The offered classes are handed over in each call, so one checker without a client serves the
  // whole table.
  auto hc = make();
  for (const auto& c : cases) {
    // Several rows use the same file, so the trace adds the number of offered classes to tell them
    // apart.
    SCOPED_TRACE(std::string(c.file) + " on " + std::to_string(c.offered.size()) + " classes");
    const Json r = hc.check_workflow(c.file, c.offered);
    EXPECT_EQ(r["ok"], c.ok);
    EXPECT_EQ(r["missing"], c.missing);
    EXPECT_EQ(jstr(r, "judged_by"), c.judged_by);
  }
  // The whole report judges both files of the pair by the engine's form.
  const Json all = hc.check_all_workflows(comfy_without_audio);
  // Both names are expected although only one of the files contains the class, because the plain
  // one is judged by its partner here too.
  std::vector<std::string> lacking = all["missing_nodes"]["VAEDecodeAudio"].get<std::vector<std::string>>();
  std::sort(lacking.begin(), lacking.end());
  EXPECT_EQ(lacking, (std::vector<std::string>{"【软件专用】H3_片.json", "【软件专用】H3_片_ComfyUI.json"}));
}

TEST_F(HealthCheck, TaskReports) {
  WorkflowHealthCheck hc = make(server({"CheckpointLoaderSimple", "SaveImage", "KSampler", "UNETLoader"}));
  struct Case {
    const char* task;
    const char* want;
  };
  // The message names at most five classes: N1 to N5 are written out in full, while six give M1 to
  // M5 and the total of 6. The missing list itself is not shortened. A task whose file is absent
  // counts as ok, with the reason as its message.
  const std::vector<Case> cases = {
      {"img", R"({"ok":true,"missing":[],"message":"节点完整","workflow":"【软件专用】图.json"})"},
      {"bare", R"({"ok":true,"missing":[],"message":"节点完整","workflow":"【软件专用】图"})"},
      {"many", R"({"ok":false,"missing":["N1","N2","N3","N4","N5"],"message":"工作流 【软件专用】多.json 缺失节点: N1, N2, N3, N4, N5","workflow":"【软件专用】多.json"})"},
      {"six", R"({"ok":false,"missing":["M1","M2","M3","M4","M5","M6"],"message":"工作流 【软件专用】六.json 缺失节点: M1, M2, M3, M4, M5 等 6 个","workflow":"【软件专用】六.json"})"},
      {"vid", R"({"ok":false,"missing":["MiniMaxH3ReferenceToVideo","VHS_VideoCombine"],"message":"工作流 【软件专用】视频.json 缺失节点: MiniMaxH3ReferenceToVideo, VHS_VideoCombine","workflow":"【软件专用】视频.json"})"},
      {"later", R"({"ok":true,"missing":[],"message":"工作流无节点或未找到","workflow":"【软件专用】后来.json"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(hc.check_task(c.task).dump(), c.want) << c.task;

  // The table above asked the engine, so the counter is reset to show that the following tasks are
  // settled without it.
  calls = 0;
  // the program ships no built-in template: a "<" name is none
  EXPECT_EQ(hc.check_task("llm").dump(),
            R"({"ok":false,"missing":[],"message":"没有这个内置模板: <llm_builtin>","workflow":"<llm_builtin>"})");
  // A task without a workflow and a task the registry does not know are answered alike. Neither
  // has a file to compare.
  for (const char* builtin : {"none", "unknown_task"})
    EXPECT_EQ(hc.check_task(builtin).dump(), R"({"ok":true,"missing":[],"message":"内建模板，无需校验"})") << builtin;
  EXPECT_EQ(calls, 0);

  // A skipped comparison says why rather than claiming the nodes are complete.
  EXPECT_EQ(make(offline()).check_task("img")["message"], "ComfyUI 离线，跳过校验");
  EXPECT_EQ(make().check_task("vid")["message"], "ComfyUI 离线，跳过校验");
}

