// Editor workflows converted with the node definitions the engine stand-in serves (multi-type
// widgets, V3 combos).
#include <gtest/gtest.h>

#include "engine/workflow_convert.h"
#include "engine_fixture.h"

namespace orvane::engine {
namespace {

// Runs one small editor workflow through a converter bound to the fixture's client, then hands the
// converted result to the required-input check, so the second step judges just what the first
// produced.
class ConvertOnEngine : public testing_support::EngineClientTest {
 protected:
  WorkflowConverter convert{*client};
};

TEST_F(ConvertOnEngine, MultiTypeWidgetsAndV3CombosTakeTheirValuesInOrder) {
  const Json ui = Json::parse(R"({
    "nodes": [
      {"id": 1, "type": "VAELoader", "widgets_values": ["ltx_audio_vae.safetensors"],
       "outputs": [{"name": "VAE", "type": "VAE", "links": [1]}]},
      {"id": 2, "type": "LTXVEmptyLatentAudio", "inputs": [{"name": "audio_vae", "type": "VAE", "link": 1}],
       "widgets_values": [121, 24.0, 2]},
      {"id": 3, "type": "KSamplerSelect", "widgets_values": ["sa_solver"]},
      {"id": 4, "type": "BasicScheduler", "inputs": [{"name": "model", "type": "MODEL", "link": null}],
       "widgets_values": ["beta", 12, 0.6]}],
    "links": [[1, 1, 0, 2, 0, "VAE"]]})");
  const Json api = convert.ui_to_api(ui);
  // The list [121, 24.0, 2] fills the three widgets in order, while audio_vae takes no value from
  // it. Its link 1 starts at node 1, slot 0, and becomes the pair "1", 0, with the node id as a
  // string.
  EXPECT_EQ(api["2"]["inputs"], Json({{"frames_number", 121}, {"frame_rate", 24.0}, {"batch_size", 2},
                                      {"audio_vae", Json::array({"1", 0})}}));
  EXPECT_EQ(api["3"]["inputs"], Json({{"sampler_name", "sa_solver"}}));
  EXPECT_EQ(api["4"]["inputs"], Json({{"scheduler", "beta"}, {"steps", 12}, {"denoise", 0.6}}));
  // Node 4's model has a null link, so the converted inputs carry no such key and the check can
  // name it.
  const auto missing = convert.validate_required_inputs(api);
  ASSERT_EQ(missing.size(), 1u);  // only the unlinked model of the scheduler
  EXPECT_EQ(missing[0].node_id, "4");
  EXPECT_EQ(missing[0].names, std::vector<std::string>{"model"});
}

}  // namespace
}  // namespace orvane::engine
