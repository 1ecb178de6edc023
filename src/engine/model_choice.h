// Model files adapted to the engine just before a workflow is queued:
//   - nunchaku loaders: the FP4 file only runs on RTX 50-series cards; other cards get
//     the INT4 file, or a clear error when the engine lacks it;
//   - H3 variants: a project's chosen UNETLoader files, used only where present.
// The engine facts (GPU name, offered files, settings) come in through callbacks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include "base/callbacks.h"
#include "base/errors.h"
#include "base/json.h"

namespace orvane::engine {

// H3 variant key -> display label (nvfp4, int8full, fullblood, in this order).
extern const Json H3_VARIANT_LABELS;

// The INT4 file is missing for a card that cannot run FP4 (the asset run raises it as
// ComfyUIError with the same three texts).
class ModelMissingError : public RuntimeError {
 public:
  ModelMissingError(const std::string& message, std::string short_message, std::string full_detail)
      : RuntimeError(message, "ModelMissingError"),
        short_message_(std::move(short_message)),
        full_detail_(std::move(full_detail)) {}
  const std::string& short_message() const noexcept { return short_message_; }
  const std::string& full_detail() const noexcept { return full_detail_; }

 private:
  std::string short_message_;
  std::string full_detail_;
};

// From a GPU name: RTX 50 series true, another RTX card false, anything else none.
std::optional<bool> blackwell_from_gpu_name(const std::string& gpu_name);
// "fp4" -> "int4", then "FP4" -> "INT4".
std::string nunchaku_int4_name(const std::string& model_name);
// The first element of reply[cls].input.required[input] when it is a list.
std::optional<std::vector<std::string>> offered_files(const Json& object_info_reply, const std::string& cls,
                                                      const std::string& input);

// Where the GPU family answer and the offered list are kept.
class NunchakuCache {
 public:
  virtual ~NunchakuCache() = default;
  virtual bool gpu_known() = 0;
  virtual std::optional<bool> gpu() = 0;
  virtual void keep_gpu(bool answer) = 0;
  virtual std::optional<std::vector<std::string>> models() = 0;
  virtual void keep_models(const std::vector<std::string>& models) = 0;
};

class NunchakuChoice {
 public:
  // gpu_name: the engine's GPU name ("" when offline or unknown; may throw);
  // loader_info: object_info of "NunchakuQwenImageDiTLoader" (may throw);
  // cache: none keeps the answers in this object.
  NunchakuChoice(std::function<std::string()> gpu_name, std::function<Json()> loader_info,
                 std::shared_ptr<NunchakuCache> cache = nullptr);

  // Cached only once definite: an offline engine or an unknown card is asked again.
  std::optional<bool> is_blackwell_gpu();
  // The loader's offered files, cached after the first successful read.
  std::optional<std::vector<std::string>> get_nunchaku_models();
  // In place; throws ModelMissingError.
  Json& adapt(Json& api_wf, const StatusFn& on_status = nullptr);

 private:
  std::function<std::string()> gpu_name_;
  std::function<Json()> loader_info_;
  std::shared_ptr<NunchakuCache> cache_;
};

struct H3Environment {
  std::function<bool()> cloud_mode;       // may throw: then local mode
  std::function<std::string()> comfyui_root;  // may throw or be empty: not configured
  std::function<Json()> unet_info;         // object_info of "UNETLoader" (cloud mode)
};

// In place; never throws for missing files, settings or an unreachable engine.
Json& adapt_h3_variant_model(Json& api_wf, const Json& payload, const StatusFn& on_status,
                             const H3Environment& env);

// `available`: the engine's diffusion-model list, none when unknown.
bool cloud_model_present(const std::optional<std::vector<std::string>>& available,
                         const std::string& target);
bool local_model_present(const std::filesystem::path& comfyui_root, const std::string& target);

}  // namespace orvane::engine
