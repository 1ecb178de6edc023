// Editor -> API conversion, widget values and the required-input pre-check. The engine's
// node catalogue is served through the client's transport seam from
// tests/data/comfyui/object_info.json.
#include <gtest/gtest.h>

#include <filesystem>

#include "comfyui_client_support.h"
#include "base/fs.h"
#include "engine/workflow_convert.h"

using namespace orvane;
using namespace orvane::engine;
using namespace orvane::testing_support;

namespace {

// Drives the converter against a scripted transport, so tests decide what the engine answers and
// can count what it was asked. A class lookup passes from converter to client to the handler,
// which answers out of a catalogue read from disk. One group of tests compares converted JSON with
// expected nodes, links and widget values; the later ones watch caching, failed lookups and the
// required-input check. Converter and client both remember answers, so a test that needs a new
// request has to clear what would otherwise reply for them.
Json data_file(const std::string& name) {
  return read_json_file(std::filesystem::path(ORVANE_TEST_DATA) / "comfyui" / name);
}

// Members are built in SetUp from the transport upwards and destroyed in reverse order of
// declaration, so the converter goes before the client it was made from.
class ComfyConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue = data_file("object_info.json");
    transport = std::make_shared<ScriptedTransport>();
    // The handler captures the fixture, not copies of its members, so a test can change catalogue
    // or fail_object_info between two calls and the next request sees it.
    transport->handler = [this](const Request& r) {
      const std::string prefix = "/object_info/";
      if (r.method == "GET" && r.path.rfind(prefix, 0) == 0) {
        std::string cls = r.path.substr(prefix.size());
        // The flag is tested before the catalogue, so with it set a known class fails just like an
        // unknown one.
        if (fail_object_info) return HttpResponse{500, "oops"};
        Json out = Json::object();
        // An unknown class gets a successful reply with an empty object. That is a different
        // answer from the 500 above, and the tests below expect the two to be treated differently.
        if (catalogue.contains(cls)) out[cls] = catalogue[cls];
        return json_reply(out);
      }
      return HttpResponse{404, ""};
    };
    client = std::make_unique<ComfyUIClient>("http://127.0.0.1:1", "ws://127.0.0.1:1/ws", transport);
    convert = std::make_unique<WorkflowConverter>(*client);
  }
  Json catalogue;
  bool fail_object_info = false;
  std::shared_ptr<ScriptedTransport> transport;
  std::unique_ptr<ComfyUIClient> client;
  std::unique_ptr<WorkflowConverter> convert;
};

// Builds the form a link takes in converted inputs: ref("4", 2) is ["4", 2], output 2 of node 4.
// The id is a string and the slot a number, and the comparison needs both types right.
Json ref(const std::string& id, int slot) { return Json::array({id, slot}); }

}  // namespace

TEST_F(ComfyConvert, EditorWorkflowWithoutGroupDropsBypassedAndCanvasOnlyNodes) {
  const Json ui = data_file("image_groups_setget.json");
  // A full copy taken before the conversion, because comparing ui with itself afterwards would
  // prove nothing.
  const Json before = ui;
  Json api = convert->ui_to_api(ui);
  EXPECT_EQ(ui, before) << "the editor workflow must not change";

  std::vector<std::string> ids;
  for (const auto& [k, v] : api.items()) ids.push_back(k);
  // The order counts as well as the members, and it is not sorted by id. Node 10 is absent because
  // it is bypassed, and the SetNode and GetNode helpers leave no entry either.
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "6", "7", "5", "3", "8", "9", "12", "13", "14", "15", "17"}));

  for (const auto& [k, v] : api.items()) {
    std::vector<std::string> keys;
    for (const auto& [kk, vv] : v.items()) keys.push_back(kk);
    EXPECT_EQ(keys, (std::vector<std::string>{"class_type", "inputs", "order"})) << k;
  }

  const Json& ks = api["3"]["inputs"];
  // Node 10 is the source of this input, as the group test below shows. With it dropped, the input
  // goes too, instead of being joined to whatever feeds node 10.
  EXPECT_FALSE(ks.contains("model")) << "a bypassed source passes nothing through";
  // This seed needs more than 32 bits, so a conversion that narrowed it would fail here.
  EXPECT_EQ(ks["seed"], Json(156680208700286));
  EXPECT_EQ(ks["steps"], 20);
  EXPECT_EQ(ks["cfg"], 8);
  EXPECT_EQ(ks["sampler_name"], "euler");
  EXPECT_EQ(ks["scheduler"], "normal");
  EXPECT_EQ(ks["denoise"], 1);
  EXPECT_EQ(ks["positive"], ref("6", 0));
  EXPECT_EQ(ks["negative"], ref("7", 0));
  EXPECT_EQ(ks["latent_image"], ref("5", 0));
  EXPECT_EQ(api["3"]["order"], 5);

  // Node 8 reads its vae through a variable. The converted link has to name the real source, node
  // 4 slot 2, since the helper nodes are not in the result.
  EXPECT_EQ(api["8"]["inputs"]["vae"], ref("4", 2)) << "GetNode rewired to the SetNode's source";
  EXPECT_EQ(api["8"]["inputs"]["samples"], ref("3", 0));
  EXPECT_EQ(api["13"]["inputs"]["image"], ref("12", 0)) << "muted nodes are converted";
  EXPECT_EQ(api["13"]["inputs"]["upscale_method"], "lanczos");
  EXPECT_EQ(api["12"]["inputs"], Json({{"image", "ref.png"}})) << "the upload button value is left out";
  EXPECT_EQ(api["15"]["inputs"], Json({{"text_a", "hello"}, {"delimiter", " | "}}))
      << "map-form values: linked entries dropped, an undefined variable gives no link";
  const Json& stitch = api["17"]["inputs"];
  EXPECT_EQ(stitch["direction"], "right");
  EXPECT_EQ(stitch["num_images"], 2);
  EXPECT_EQ(stitch["spacing"], 8);
  // Dotted names are not part of the widget order the engine gives for this class, which is
  // direction, num_images and spacing, yet both a dotted value and a dotted link must come
  // through.
  EXPECT_EQ(stitch["num_images.caption"], "左图");
  EXPECT_EQ(stitch["num_images.image_1"], ref("12", 0));
}

// Naming a group changes two things: nodes outside it are left out, and bypassed nodes inside it
// are kept. So node 10 appears here and node 3 gets the model link that the ungrouped conversion
// lacks.
TEST_F(ComfyConvert, ActivatedGroupKeepsItsNodesBypassedOnesIncluded) {
  const Json ui = data_file("image_groups_setget.json");
  Json api = convert->ui_to_api(ui, std::string("文生图"));
  std::vector<std::string> ids;
  for (const auto& [k, v] : api.items()) ids.push_back(k);
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "10", "6", "7", "5", "3", "8", "9"}));
  EXPECT_EQ(api["3"]["inputs"]["model"], ref("10", 0));
  EXPECT_EQ(api["10"]["inputs"], Json({{"lora_name", "style.safetensors"}, {"strength_model", 0.8}, {"model", ref("4", 0)}}));

  // White space is normalised on both sides; letter case is not.
  Json ref = convert->ui_to_api(ui, std::string("参考  图"));
  // From here on ref is the converted object and hides the helper function, so calls such as
  // ref("10", 0) have to stay above. The id list is reused and must be emptied first.
  ids.clear();
  for (const auto& [k, v] : ref.items()) ids.push_back(k);
  EXPECT_EQ(ids, (std::vector<std::string>{"12", "13", "14", "15", "17"}));

  // Written as try and catch because the text is checked too, both through what() and through
  // short_message(). FAIL() covers the case where nothing is thrown.
  try {
    convert->ui_to_api(ui, std::string("不存在"));
    FAIL() << "expected ComfyUIError";
  } catch (const ComfyUIError& e) {
    EXPECT_STREQ(e.what(), "未找到 Group: 不存在");
    EXPECT_EQ(e.short_message(), "未找到 Group: 不存在");
  }
  // An empty workflow is an error only when a group is asked for, as no group can match; without
  // one it converts to an empty object.
  EXPECT_THROW(convert->ui_to_api(Json::object(), std::string("x")), ComfyUIError);
  EXPECT_EQ(convert->ui_to_api(Json::object()), Json::object());
}

// The box of group A starts at 0, 0 and reaches 100 across and 50 down. Node 1 sits exactly on the
// far corner and counts as inside; node 2 has the same height but x = 100.5, so the horizontal
// edge alone shuts it out.
TEST_F(ComfyConvert, GroupEdgesAndEmptyBox) {
  Json ui = {{"nodes", Json::array({
                           {{"id", 1}, {"type", "EmptyLatentImage"}, {"pos", {100, 50}}, {"widgets_values", {64, 64, 1}}},
                           {{"id", 2}, {"type", "EmptyLatentImage"}, {"pos", {100.5, 50}}, {"widgets_values", {64, 64, 1}}},
                       })},
             {"groups", Json::array({{{"title", "A"}, {"bounding", {0, 0, 100, 50}}},
                                     {{"title", "Empty"}, {"bounding", Json::array()}},
                                     {{"title", "NoBox"}}})}};
  Json api = convert->ui_to_api(ui, std::string("A"));
  EXPECT_TRUE(api.contains("1")) << "the right and bottom edges are inside";
  EXPECT_FALSE(api.contains("2"));
  // A group with an empty box is found and holds nothing, which gives an empty result. A group
  // without the bounding key fails like a title that does not match.
  EXPECT_EQ(convert->ui_to_api(ui, std::string("Empty")), Json::object());
  EXPECT_THROW(convert->ui_to_api(ui, std::string("NoBox")), ComfyUIError);
  EXPECT_THROW(convert->ui_to_api(ui, std::string("a")), ComfyUIError) << "case matters";
}

// An instance is replaced by its inner nodes, named SG, the instance id, an underscore and the
// inner id. Instances 12 and 13 both hold inner nodes 1 and 2, and the prefix keeps SG12_1 and
// SG13_1 apart. The instances themselves are gone from the result, so links have to be resolved
// across the boundary in both directions.
TEST_F(ComfyConvert, SubgraphInstancesExpandWithPrefixedIds) {
  const Json ui = data_file("subgraph_instances.json");
  Json api = convert->ui_to_api(ui);
  std::vector<std::string> ids;
  for (const auto& [k, v] : api.items()) ids.push_back(k);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "9", "10", "11", "15", "16", "SG12_1", "SG12_2", "SG13_1",
                                           "SG13_2"}));
  // Outwards: node 9 was linked to instance 12 and now points at the inner node that feeds that
  // output. The latent_image and model checks below cover the way in, to outer nodes 3 and 4.
  EXPECT_EQ(api["9"]["inputs"]["samples"], ref("SG12_2", 0));
  EXPECT_EQ(api["10"]["inputs"]["samples"], ref("SG13_2", 0));
  EXPECT_EQ(api["16"]["inputs"]["images"], ref("9", 0));
  EXPECT_EQ(api["11"]["inputs"], Json::object()) << "a source without definition resolves to nothing";
  EXPECT_EQ(api["15"]["class_type"], "2F0C6A48-6D1B-4C1E-9A55-0C3F6B8E1D27") << "upper-case UUID is a plain class";

  const Json& inner = api["SG12_1"]["inputs"];
  EXPECT_EQ(api["SG12_1"]["class_type"], "KSamplerAdvanced") << "inner nodes convert whatever their mode";
  EXPECT_EQ(inner["latent_image"], ref("3", 0));
  EXPECT_EQ(inner["model"], ref("4", 0));
  EXPECT_EQ(inner["noise_seed"], 42);
  EXPECT_EQ(inner["steps"], 20) << "the control value behind noise_seed is passed over";
  EXPECT_EQ(inner["return_with_leftover_noise"], "disable");
  EXPECT_EQ(api["SG12_2"]["inputs"]["samples"], ref("SG12_1", 0));
  EXPECT_EQ(api["SG12_2"]["inputs"]["scale_by"], 2);
  EXPECT_EQ(api["SG13_1"]["inputs"]["latent_image"], ref("3", 0));
  EXPECT_FALSE(api["SG13_1"]["inputs"].contains("model")) << "unconnected outside stays unset";
}

// Links through variables are followed until a real node turns up. Node 30 reads variable a, whose
// SetNode 22 is fed by a GetNode of b, whose SetNode 20 is fed by node 5 slot 1, so the answer is
// ["5", 1]. Variables p and q feed each other, so the walk from node 31 must notice the loop and
// end without a link.
TEST_F(ComfyConvert, VariableChainsAndCycles) {
  auto node = [](int id, const char* type, Json inputs, Json wv) {
    return Json{{"id", id}, {"type", type}, {"inputs", inputs}, {"widgets_values", wv}};
  };
  // The second argument is a link id that refers to the first number of a row in the link table
  // below. A row goes on with source node, source slot, target node, target slot and type.
  auto in = [](const char* name, Json lnk) { return Json{{"name", name}, {"link", lnk}}; };
  Json ui = {{"nodes", Json::array({
                           node(5, "CheckpointLoaderSimple", Json::array(), {"sdxl.safetensors"}),
                           node(20, "SetNode", Json::array({in("x", 1)}), {"b"}),
                           node(21, "GetNode", Json::array(), {"b"}),
                           node(22, "SetNode", Json::array({in("x", 2)}), {"a"}),
                           node(23, "GetNode", Json::array(), {"a"}),
                           node(30, "VAEDecode", Json::array({in("vae", 3)}), Json()),
                           node(40, "SetNode", Json::array({in("x", 4)}), {"p"}),
                           node(41, "GetNode", Json::array(), {"p"}),
                           node(42, "SetNode", Json::array({in("x", 5)}), {"q"}),
                           node(43, "GetNode", Json::array(), {"q"}),
                           node(31, "VAEDecode", Json::array({in("vae", 6)}), Json()),
                           node(50, "SetNode", Json::array({in("a", 77), in("b", 1)}), {"m"}),
                           node(51, "GetNode", Json::array(), {"m"}),
                           node(32, "VAEDecode", Json::array({in("vae", 7)}), Json()),
                       })},
             {"links", Json::array({
                           {1, 5, 1, 20, 0, "VAE"},
                           {2, 21, 0, 22, 0, "VAE"},
                           {3, 23, 0, 30, 1, "VAE"},
                           {4, 43, 0, 40, 0, "*"},
                           {5, 41, 0, 42, 0, "*"},
                           {6, 41, 0, 31, 1, "*"},
                           {7, 51, 0, 32, 1, "*"},
                       })}};
  Json api = convert->ui_to_api(ui);
  EXPECT_EQ(api["30"]["inputs"]["vae"], ref("5", 1)) << "a -> G(b) -> output 1 of node 5";
  EXPECT_FALSE(api["31"]["inputs"].contains("vae")) << "a cycle of variables gives nothing";
  // SetNode 50 lists link 77 first, which has no row in the table, and the usable link 1 second.
  // The search does not move on to the second, so the vae input stays unset.
  EXPECT_FALSE(api["32"]["inputs"].contains("vae")) << "the first connected input decides";
}

// Broken records must stop the conversion rather than vanish from its result. Only the fact of an
// exception is checked, not its type.
TEST_F(ComfyConvert, MalformedRecordsFail) {
  Json no_type = {{"nodes", Json::array({{{"id", 1}}})}};
  EXPECT_ANY_THROW(convert->ui_to_api(no_type));
  Json bad_inner = data_file("subgraph_instances.json");
  // The loaded file is patched in memory, putting a bare list of numbers where the first inner
  // link was.
  bad_inner["definitions"]["subgraphs"][0]["links"][0] = Json::array({10, -10, 0, 1, 3});
  EXPECT_ANY_THROW(convert->ui_to_api(bad_inner));
  // There are no nodes to use this link, yet the incomplete record still fails, so the link table
  // is read whether or not anything refers to it.
  Json bad_map_link = {{"nodes", Json::array()}, {"links", Json::array({{{"id", 1}, {"origin_id", 2}}})}};
  EXPECT_ANY_THROW(convert->ui_to_api(bad_map_link));
}

TEST_F(ComfyConvert, WidgetValuesByEngineOrder) {
  // Each row gives an editor node and the named values wanted from it. For a list, position is the
  // only clue to the name, so the rows turn on what uses up a position: a linked widget does, a
  // control word behind a seed is skipped, and a linked dotted input does not.
  struct Case {
    const char* what;
    Json node;
    Json want;
  } cases[] = {
      {"empty list", {{"type", "KSampler"}, {"widgets_values", Json::array()}}, Json::object()},
      {"null", {{"type", "KSampler"}, {"widgets_values", nullptr}}, Json::object()},
      {"absent", {{"type", "KSampler"}}, Json::object()},
      {"fewer values than names", {{"type", "KSampler"}, {"widgets_values", {7, "fixed", 30}}},
       {{"seed", 7}, {"steps", 30}}},
      {"control word in other case is a value",
       {{"type", "KSampler"}, {"widgets_values", {7, "Randomize", 30}}},
       {{"seed", 7}, {"steps", "Randomize"}, {"cfg", 30}}},
      {"number after seed is a value", {{"type", "KSampler"}, {"widgets_values", {7, 25, 5.5}}},
       {{"seed", 7}, {"steps", 25}, {"cfg", 5.5}}},
      {"linked widget uses up its value",
       {{"type", "KSampler"},
        {"inputs", Json::array({{{"name", "steps"}, {"link", 9}}})},
        {"widgets_values", {1, "increment", 20, 8}}},
       {{"seed", 1}, {"cfg", 8}}},
      {"linked seed still passes its control word over",
       {{"type", "KSampler"},
        {"inputs", Json::array({{{"name", "seed"}, {"link", 3}}})},
        {"widgets_values", {1, "randomize", 20}}},
       {{"steps", 20}}},
      {"optional widgets follow required ones",
       {{"type", "TextConcat"}, {"widgets_values", {"a", "b", "-", false}}},
       {{"text_a", "a"}, {"text_b", "b"}, {"delimiter", "-"}, {"clean_whitespace", false}}},
      {"unknown class: only dotted free inputs take values",
       {{"type", "NoSuchNode"},
        {"inputs", Json::array({{{"name", "plain"}, {"link", nullptr}},
                                {{"name", "dyn.x"}, {"link", 4}},
                                {{"name", "dyn.y"}, {"link", nullptr}}})},
        {"widgets_values", {"v1", "v2"}}},
       {{"dyn.y", "v1"}}},
      {"multi-type input with a widget type is a widget",
       {{"type", "LTXVEmptyLatentAudio"}, {"inputs", Json::array({{{"name", "audio_vae"}, {"link", 5}}})},
        {"widgets_values", {121, 24.0, 2}}},
       {{"frames_number", 121}, {"frame_rate", 24.0}, {"batch_size", 2}}},
      {"map form keeps unknown names",
       {{"type", "KSampler"}, {"inputs", Json::array({{{"name", "cfg"}, {"link", 2}}})},
        {"widgets_values", {{"cfg", 3}, {"whatever", 1}}}},
       {{"whatever", 1}}},
  };
  // Traced for the linked steps row: 1 goes to seed, "increment" is skipped, 20 belongs to steps
  // and is dropped because steps is linked, and 8 lands on cfg. In the unknown class row dyn.x is
  // linked and takes nothing, so dyn.y gets "v1" and "v2" is left over.
  for (const auto& c : cases) EXPECT_EQ(convert->map_widget_values(c.node), c.want) << c.what;
  // Without a type there is no class to look up, and the missing key is reported as an error, not
  // as an empty result.
  EXPECT_THROW(convert->map_widget_values(Json{{"widgets_values", {1}}}), KeyError);
}

TEST_F(ComfyConvert, WidgetOrderCacheHoldsOnlyKnownClasses) {
  EXPECT_EQ(convert->get_widget_inputs_order("LoraLoaderModelOnly"),
            (std::vector<std::string>{"lora_name", "strength_model"}));
  EXPECT_EQ(convert->get_widget_inputs_order("ImageStitchV3"),
            (std::vector<std::string>{"direction", "num_images", "spacing"}));
  EXPECT_TRUE(convert->get_widget_inputs_order("VAEDecode").empty());
  EXPECT_TRUE(convert->get_widget_inputs_order("NoSuchNode").empty());
  // Four classes were asked for but the snapshot holds two: the class without widgets and the
  // unknown one are not entered.
  auto cache = convert->object_info_cache_snapshot();
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.count("LoraLoaderModelOnly"));

  // The count is taken as a difference, so the check does not depend on how many requests the
  // first lookup needed.
  size_t before = transport->count("GET /object_info/LoraLoaderModelOnly");
  convert->get_widget_inputs_order("LoraLoaderModelOnly");
  EXPECT_EQ(transport->count("GET /object_info/LoraLoaderModelOnly"), before) << "served from the cache";
  convert->get_widget_inputs_order("VAEDecode");
  EXPECT_EQ(transport->count("GET /object_info/VAEDecode"), 1u) << "a class without widgets is known all the same";
  convert->get_widget_inputs_order("NoSuchNode");
  EXPECT_EQ(transport->count("GET /object_info/NoSuchNode"), 1u) << "an empty answer is asked again only after a pause";

  // Both memories have to go. If the client kept its catalogue, the next lookup could be answered
  // without reaching the server that is about to fail.
  convert->clear_object_info_cache();
  client->forget_catalogue();
  fail_object_info = true;
  EXPECT_TRUE(convert->get_widget_inputs_order("LoraLoaderModelOnly").empty());
  // A failed query leaves no entry, so its empty answer cannot later pass for a class that has no
  // widgets.
  EXPECT_TRUE(convert->object_info_cache_snapshot().empty());
  const size_t failed = transport->count("GET /object_info/LoraLoaderModelOnly");
  fail_object_info = false;
  // The server answers again, but this call comes right after the failure and within the pause.
  // The unchanged request count proves that the empty order came from waiting and not from a new
  // reply.
  EXPECT_TRUE(convert->get_widget_inputs_order("LoraLoaderModelOnly").empty()) << "a failed class waits its pause";
  EXPECT_EQ(transport->count("GET /object_info/LoraLoaderModelOnly"), failed);
}

// The transport sees the raw path, so a bar has to arrive as %7C and a space as %20. The handler
// does not decode names; only the addresses matter here.
TEST_F(ComfyConvert, ClassNamesArePercentEncodedInTheAddress) {
  convert->get_widget_inputs_order("ShowText|pysssss");
  convert->get_widget_inputs_order("My Node");
  EXPECT_EQ(transport->count("GET /object_info/ShowText%7Cpysssss"), 1u);
  EXPECT_EQ(transport->count("GET /object_info/My%20Node"), 1u);
}

TEST_F(ComfyConvert, RequiredInputPreCheck) {
  Json ui = data_file("image_groups_setget.json");
  Json api = convert->ui_to_api(ui);
  // Two nodes are added by hand: 99 names a class the catalogue does not know, and 100 has no
  // class at all. Only 99 is reported, which is why three findings are expected and not four.
  api["99"] = {{"class_type", "UNETLoaderMissing"}, {"inputs", Json::object()}};
  api["100"] = {{"inputs", Json::object()}};
  auto missing = convert->validate_required_inputs(api);
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[0].node_id, "3");
  EXPECT_EQ(missing[0].class_type, "KSampler");
  EXPECT_EQ(missing[0].names, (std::vector<std::string>{"model"}));
  EXPECT_EQ(missing[1].node_id, "15");
  EXPECT_EQ(missing[1].names, (std::vector<std::string>{"text_b"}));
  EXPECT_EQ(missing[2].node_id, "99");
  // For an unregistered class there are no input names to list, so names carries this single
  // marker instead.
  EXPECT_EQ(missing[2].names, (std::vector<std::string>{"[节点未注册]"}));

  // A link to a node that does not exist still satisfies the input.
  Json ok = {{"1", {{"class_type", "VAEDecode"}, {"inputs", {{"samples", ref("77", 0)}, {"vae", ref("78", 2)}}}}}};
  EXPECT_TRUE(convert->validate_required_inputs(ok).empty());
  // With the catalogue forgotten the check has to ask again and gets errors. Even node 99 is no
  // longer reported: a failed query says nothing about a class, while the earlier empty reply
  // meant it was unknown.
  client->forget_catalogue();
  fail_object_info = true;
  EXPECT_TRUE(convert->validate_required_inputs(api).empty()) << "failed queries pass nodes over";
}

// SetUp has already built the client and the converter, so the empty request list covers both
// constructors.
TEST_F(ComfyConvert, FreshConverterHasAnEmptyCache) {
  EXPECT_TRUE(convert->object_info_cache_snapshot().empty());
  EXPECT_TRUE(transport->requests().empty()) << "construction sends nothing";
}
