// The parameter forms and their defaults against the golden table of all nineteen tools.
#include <gtest/gtest.h>

#include "tools/tool_workflows.h"

namespace orvane::tools {
namespace {

const std::filesystem::path kData = ORVANE_TEST_DATA;

// Key order inside an entry carries no meaning; number kinds do (2.0 is not 2).
std::string canonical(const Json& v) { return nlohmann::json::parse(v.dump()).dump(); }

TEST(ToolSchemas, EverySchemaAndItsDefaultsMatchTheGoldenTable) {
  const Json golden = read_json_file(kData / "tools" / "tool_schemas.json");
  std::vector<std::string> tools;
  for (const auto& [id, _] : golden["schemas"].items()) tools.push_back(id);
  std::vector<std::string> listed;
  for (const auto& t : get_tool_list()) listed.push_back(t["id"]);
  // Vectors compare element by element, so the tool list and the schema map must hold the same ids
  // as the golden table and in the same order.
  EXPECT_EQ(tools, listed);
  std::vector<std::string> mapped;
  for (const auto& [id, _] : TOOL_SCHEMA_MAP.items()) mapped.push_back(id);
  EXPECT_EQ(mapped, tools);

  for (const auto& id : tools) {
    SCOPED_TRACE(id);
    const Json& want = golden["schemas"][id];
    const Json& got = get_tool_schema(id);
    // The loop below indexes got by the golden size, so a shorter schema must stop the test here.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(canonical(got[i]), canonical(want[i])) << i;
    // Defaults keep the form's order and the numbers' kinds.
    const Json defaults = get_default_params(id);
    EXPECT_EQ(defaults.dump(), golden["defaults"][id].dump());
  }
}

TEST(ToolSchemas, DefaultsAreAFreshMapOnEveryCall) {
  Json a = get_default_params("upscale");
  const Json b = get_default_params("upscale");
  // JSON equality treats 2 and 2.0 as equal, so the text and the number kind are checked
  // separately.
  EXPECT_EQ(dump_stream(a["scale_by"]), "2.0");
  EXPECT_TRUE(a["scale_by"].is_number_float());
  EXPECT_TRUE(a["tile_size"].is_number_integer());
  // Changes one copy; the earlier copy, a later call and the schema itself must all keep 2.0.
  a["scale_by"] = 3.5;
  a["extra"] = 1;
  EXPECT_EQ(b["scale_by"], 2.0);
  EXPECT_EQ(get_default_params("upscale")["scale_by"], 2.0);
  EXPECT_EQ(get_tool_schema("upscale")[1]["default"], 2.0);
  EXPECT_FALSE(get_default_params("upscale").contains("extra"));
}

TEST(ToolSchemas, StringAndIntegerCountsAndTheNineScenes) {
  // The same parameter name is text in one tool and an integer in another, and code reading it has
  // to respect the kind.
  EXPECT_TRUE(get_default_params("flux2_multi_character")["ref_count"].is_string());
  EXPECT_EQ(get_default_params("flux2_multi_character")["ref_count"], "6");
  EXPECT_EQ(get_default_params("h3_ref2va")["ref_count"], 3);
  EXPECT_TRUE(get_default_params("h3_ref2va")["ref_count"].is_number_integer());
  const std::string scenes = get_default_params("storyboard_grid")["scenes_prompt"];
  // Eight line breaks with none at the end make nine lines, one for each scene.
  EXPECT_EQ(std::count(scenes.begin(), scenes.end(), '\n'), 8);
  EXPECT_NE(scenes.back(), '\n');
  EXPECT_EQ(get_default_params("storyboard_grid")["scene_count"], "9");
  EXPECT_EQ(get_default_params("out_final")["save_dir"], "");
  // Ids match exactly, capitals included. An unknown one gives an empty form and empty defaults
  // instead of an exception.
  for (const char* id : {"", "nope", "Upscale"}) {
    EXPECT_EQ(get_tool_schema(id), Json::array()) << id;
    EXPECT_EQ(get_default_params(id), Json::object()) << id;
  }
}

}  // namespace
}  // namespace orvane::tools
