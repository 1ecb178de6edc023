// The script written in groups of three outline scenes: one model call per group, a short
// summary of each group handed to the next, a beat budget from the target length (one shot
// of at least five seconds per beat), then de-duplication by scene id and a proportional trim.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "stages/parse/json_repair.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/model_passes.h"

namespace orvane::stages {

namespace {

// Turns an outline into one map of scenes through repeated model calls. Groups run strictly in
// order, because each prompt carries the summary of the reply before it and the number of beats
// still unspent. Scenes are gathered as they arrive, and only after the last group are those
// without an id or with a repeated one dropped and an overlong script trimmed. The helpers ahead
// of the method check the shape of inputs and replies and throw on a wrong type, so one malformed
// reply ends the whole run.
constexpr size_t kGroup = 3;
// The least number of beats a group is offered. A late group still gets 3 when the quota is spent,
// so the groups together may ask for more than the quota; the trim after the loop answers for
// that.
constexpr int64_t kMinRemaining = 3;

// Presence is tested before indexing, because a const map must not be indexed with an absent key.
// A value that is no map fails with the same KeyError.
const Json& entry(const Json& up, const char* key) {
  if (!up.is_object() || !up.contains(key)) throw KeyError(py::repr_str(key));
  return up[key];
}

// The beat budget: max(4, target_total_sec // 5); null or absent counts as 300.
int64_t beat_quota(const Json& meta) {
  const Json& target = jget(meta, "target_total_sec");
  double seconds = 300;
  if (!target.is_null()) {
    if (!target.is_number())
      throw TypeError(std::string("target_total_sec 应为数字，实际为 ") + target.type_name());
    seconds = target.get<double>();
  }
  // 62 seconds give floor(12.4) = 12 beats, the default 300 gives 60, and 15 seconds give 3, which
  // is raised to 4.
  return std::max<int64_t>(4, static_cast<int64_t>(std::floor(seconds / 5)));
}

// The beats of a scene; none when absent or null.
size_t beat_count(const Json& scene) {
  const Json& beats = jget(scene, "beats");
  if (beats.is_null()) return 0;
  if (!beats.is_array()) throw TypeError(std::string("beats 应为列表，实际为 ") + beats.type_name());
  return beats.size();
}

size_t total_beats(const Json& scenes) {
  size_t n = 0;
  for (const auto& s : scenes) n += beat_count(s);
  return n;
}

// The scenes of one group's reply, each a map.
Json reply_scenes(const Json& parsed) {
  if (!parsed.is_object()) throw TypeError(std::string("剧本回复应为JSON对象，实际为 ") + parsed.type_name());
  const Json& scenes = jget(parsed, "scenes");
  // A reply without scenes adds nothing and does not stop the remaining groups.
  if (scenes.is_null()) return Json::array();
  if (!scenes.is_array()) throw TypeError(std::string("scenes 应为列表，实际为 ") + scenes.type_name());
  // Checked here once, so that counting and trimming beats later can treat each scene as a map.
  for (const auto& s : scenes)
    if (!s.is_object()) throw TypeError(std::string("场景应为JSON对象，实际为 ") + s.type_name());
  return scenes;
}

}  // namespace

Json ModelPasses::run_script_segmented(const std::string& /*pid*/, const Json& up, const StatusFn& on_status,
                                       const ProgressFn& on_progress,
                                       const std::optional<std::string>& instruction, const Json& tmpl,
                                       const LlmContext& call) const {
  const LlmCaller llm = llm_.with(call);
  const Json& outline = entry(up, "outline");
  const Json& meta_entry = entry(up, "meta");
  const Json meta = truthy(meta_entry) ? meta_entry : Json::object();
  if (!outline.is_object())
    throw AttributeError(std::string("大纲应为JSON对象，实际为 ") + outline.type_name());

  Json scene_list = jget(outline, "scene_list");
  if (scene_list.is_null()) scene_list = Json::array();
  if (!scene_list.is_array())
    throw TypeError(std::string("scene_list 应为列表，实际为 ") + scene_list.type_name());
  // An outline without scenes still makes one group, so the model is called at least once.
  if (scene_list.empty()) scene_list.push_back(Json{{"scene_id", "S1"}, {"name", "默认场景"}});
  std::vector<Json> groups;
  // Seven scenes make groups of 3, 3 and 1.
  for (size_t i = 0; i < scene_list.size(); i += kGroup) {
    Json g = Json::array();
    for (size_t j = i; j < std::min(i + kGroup, scene_list.size()); ++j) g.push_back(scene_list[j]);
    groups.push_back(std::move(g));
  }
  const int64_t total = static_cast<int64_t>(groups.size());
  const int64_t quota = beat_quota(meta);
  auto status = [&](const std::string& text) {
    if (on_status) on_status(text);
  };

  Json merged = Json::array();
  int64_t used = 0;
  std::string rolling;
  for (int64_t number = 1; number <= total; ++number) {
    // With a quota of 12 and 10 beats used, 2 are left and the prompt is given 3. Beats are
    // counted as replied, so a scene later dropped as a duplicate has used up budget too.
    const int64_t remaining = std::max(kMinRemaining, quota - used);
    PromptPair p = script_segment_prompt(meta, outline, groups[number - 1], number, total, rolling, tmpl, remaining);
    if (instruction && !instruction->empty()) p.user += redo_banner(*instruction);
    status("📝 剧本生成 第" + std::to_string(number) + "/" + std::to_string(total) + "段...（剩余beat配额：" +
           std::to_string(remaining) + "）");
    const Json parsed = robust_json_parse(llm.llm(p.user, p.system, 4096, 0.85, on_status, on_progress));
    for (const auto& scene : reply_scenes(parsed)) {
      merged.push_back(scene);
      used += static_cast<int64_t>(beat_count(scene));
    }
    // The last group has no successor to read a summary, so that call is saved. The summary
    // replaces the previous one rather than extending it.
    if (number < total) {
      const PromptPair sp = script_summary_prompt(dump_stream(parsed));
      rolling = llm.llm(sp.user, sp.system, 512, 0.3);
    }
  }

  Json kept = Json::array();
  std::set<std::string> seen;
  for (const auto& scene : merged) {
    const Json& sid = jget(scene, "scene_id");
    // The first scene with an id wins. The dumped form serves as the set's key, so ids that are
    // not texts can be compared too.
    if (!truthy(sid) || !seen.insert(dump_stream(sid)).second) continue;
    kept.push_back(scene);
  }

  const size_t count = total_beats(kept);
  if (count > static_cast<size_t>(quota)) {
    status("⚠️ 剧本beat数 " + std::to_string(count) + " 超过配额 " + std::to_string(quota) + "，自动裁剪...");
    // With a quota of 12 and 18 beats the ratio is 0.667: a scene of 6 beats keeps 4, a scene of 3
    // keeps 2.
    const double ratio = static_cast<double>(quota) / static_cast<double>(count);
    for (auto& scene : kept) {
      const size_t n = beat_count(scene);
      // No scene loses its last beat, so the total can stay above the quota: six scenes of 2 beats
      // against a quota of 4 keep one beat each, 6 in all.
      if (n <= 1) continue;
      // Half-way cases go to the even neighbour (the default rounding mode).
      const auto keep = std::max<size_t>(1, static_cast<size_t>(std::nearbyint(static_cast<double>(n) * ratio)));
      // Beats are cut from the end of the scene, so its opening survives.
      Json& beats = scene["beats"];
      beats.erase(beats.begin() + static_cast<std::ptrdiff_t>(std::min(keep, n)), beats.end());
    }
    status("✅ beat裁剪完成：" + std::to_string(count) + "→" + std::to_string(total_beats(kept)) + "（配额" +
           std::to_string(quota) + "）");
  }
  return Json{{"scenes", kept}};
}

}  // namespace orvane::stages
