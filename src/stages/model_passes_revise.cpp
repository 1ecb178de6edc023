// Rewrites the generation prompts of a batch of assets by the user's instruction: one model
// call for the batch, the new prompts written back through the asset library, states kept.
#include <algorithm>
#include <string>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/parse/json_repair.h"
#include "stages/model_passes.h"

namespace orvane::stages {

namespace {

// Rule 5 fixes the reply format the method below reads: asset_id to find the asset and new_prompt
// as its new text. Renaming either here means changing the reading loop and the sample in the user
// text as well.
const char* const kReviseSystem =
    "你是图像/视频生成提示词修改专家。用户会对一批资产提出修改意见，你需要根据修改意见调整每个资产的生成提示词（prompt）。\n"
    "规则：\n"
    "1. 只修改与用户意见相关的部分，保留原本合理的描述，不要随意删改\n"
    "2. 如果用户意见针对特定资产（如\"第二个\"\"角色A\"\"场景2\"），只改对应资产，其余保持原样\n"
    "3. new_prompt 必须保持原 prompt 的语言（英文 prompt 保持英文，中文 prompt 保持中文）\n"
    "4. new_prompt 必须是完整的、可直接用于生成的提示词，不要包含解释或元信息\n"
    "5. 输出必须是合法 JSON 数组，每个元素含 asset_id 和 new_prompt 两个字段\n"
    "6. 不要输出任何解释文字、不要用 markdown 代码块，只输出 JSON 数组";

// Ids are brought to text so that they can be compared with asset_ids and with the ids in the
// reply.
std::string asset_id_of(const Json& asset) {
  if (!asset.is_object() || !asset.contains("asset_id")) throw KeyError(py::repr_str("asset_id"));
  return py::str(asset["asset_id"]);
}

// A text field of the asset record; absent or null is the empty text.
Json text_field(const Json& asset, const char* key) {
  const Json& v = jget(asset, key);
  return v.is_null() ? Json("") : v;
}

// The reply brought to a list of items: a list as it is; a map's truthy "items", else its
// truthy "assets", else the map itself; anything else gives none.
Json reply_items(const Json& parsed) {
  Json items = parsed;
  if (parsed.is_object()) {
    // A single object such as {"asset_id":"a1","new_prompt":"x"} has neither key and becomes a
    // list of one. An empty "items" list is not truthy, so "assets" is looked at next.
    if (truthy(jget(parsed, "items"))) items = parsed["items"];
    else if (truthy(jget(parsed, "assets"))) items = parsed["assets"];
    else items = Json::array({parsed});
  }
  return items.is_array() ? items : Json::array();
}

}  // namespace

// Narrows the kind's assets to the batch, sends them all in one request, and writes back just the
// answers that name an asset of that batch.
int64_t ModelPasses::revise_asset_prompts_with_instruction(const std::string& pid, const std::string& kind,
                                                           const std::string& instruction,
                                                           const std::vector<std::string>& asset_ids,
                                                           const StatusFn& on_status, const LlmContext& call) {
  const Json listed = assets_.list_by_kind(pid, kind);
  Json batch = Json::array();
  for (const auto& a : listed) {
    // An empty asset_ids skips the search and takes every listed asset.
    if (!asset_ids.empty() &&
        std::find(asset_ids.begin(), asset_ids.end(), asset_id_of(a)) == asset_ids.end())
      continue;
    batch.push_back(a);
  }
  // Returns before the first status message, so an empty batch costs no model call.
  if (batch.empty()) return 0;
  auto status = [&](const std::string& text) {
    if (on_status) on_status(text);
  };
  const std::string n = std::to_string(batch.size());
  status("📝 正在根据您的修改意见调整 " + n + " 个资产的提示词...");

  Json items = Json::array();
  std::vector<std::string> valid;
  for (const auto& a : batch) {
    Json item = Json::object();
    item["asset_id"] = a["asset_id"];
    item["owner_display"] = text_field(a, "owner_display");
    item["kind"] = text_field(a, "kind");
    item["prompt"] = text_field(a, "prompt");
    // Remembers what was sent, as the list that the ids in the reply are checked against.
    valid.push_back(asset_id_of(a));
    items.push_back(std::move(item));
  }
  const std::string user = "★★★★★ 用户修改意见（必须完全执行，不得遗漏）★★★★★\n" + instruction +
                           "\n★★★★★ 以上意见必须落实到相关资产的 prompt 中 ★★★★★\n\n当前资产列表（共 " + n +
                           " 个）：\n" + dump_stored(items) +
                           "\n\n请根据修改意见调整相关资产的 prompt，输出 JSON 数组：\n"
                           "[{\"asset_id\":\"xxx\",\"new_prompt\":\"修改后的完整提示词\"}, ...]";

  std::optional<std::string> model_key = call.model_key;
  const Json meta = store_.get_meta(pid);
  const Json& project_key = jget(meta, "llm_model");
  // The project's own llm_model wins over the key from the call; when it is empty or not text, the
  // call's key stays.
  if (project_key.is_string() && !project_key.get<std::string>().empty()) model_key = project_key.get<std::string>();

  // Stands outside the try, so a failure of the model call reaches the caller unchanged and is not
  // reported as an unreadable answer.
  const std::string answer = llm_.with(call).llm(user, kReviseSystem, 4096, 0.6, on_status, {}, model_key);
  Json parsed;
  try {
    parsed = robust_json_parse(answer);
  } catch (const ValueError& e) {
    log_line(std::string("[stages] 修改意见的模型回答无法解析: ") + e.what());
    // The parser's detail goes to the log, while the caller gets a message meant for the user. No
    // prompt has been written at this point.
    throw UnreadableAnswer("模型的回答无法解析为 JSON，提示词未按意见调整。请重试，或换一种说法描述修改意见");
  }
  int64_t count = 0;
  for (const auto& item : reply_items(parsed)) {
    if (!item.is_object()) throw AttributeError(std::string("回复条目应为JSON对象，实际为 ") + item.type_name());
    const Json& aid = jget(item, "asset_id");
    const Json& prompt = jget(item, "new_prompt");
    // An id outside the batch is skipped, so the reply cannot change an asset the user did not
    // select.
    if (!aid.is_string() || std::find(valid.begin(), valid.end(), aid.get<std::string>()) == valid.end()) continue;
    if (!prompt.is_string()) continue;
    const std::string trimmed = utf8::strip(prompt.get<std::string>());
    // A blank new prompt leaves the stored one in place.
    if (trimmed.empty()) continue;
    assets_.update_prompt(pid, aid.get<std::string>(), trimmed);
    // Counts updates, not reply items. With three assets sent and one blank prompt among three
    // answers, the closing status reads 2/3.
    ++count;
  }
  status("✅ 已根据您的意见调整 " + std::to_string(count) + "/" + n + " 个资产的提示词");
  return count;
}

}  // namespace orvane::stages
