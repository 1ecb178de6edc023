// What the payload builder calls outside itself: the production pipeline's log, character
// gate and alerts (PayloadPipeline, which the pipeline implements), and the stage repair of
// dialogue speaker marks (SpeakerMarkRepair; the builder has the stage's own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"

namespace orvane::production {

class PayloadPipeline {
 public:
  virtual ~PayloadPipeline() = default;
  // One "[video_gen] [pid=..] [tid=..] [asset=..] msg" line; never throws.
  virtual void vlog(const std::string& pid, const std::string& asset_id, const std::string& msg) const noexcept = 0;
  // (block, reason) for the characters of a shot without a confirmed character image.
  virtual std::pair<bool, std::string> check_video_character_refs(const std::string& pid, const Json& char_names) = 0;
  // Writes one project alert (replacing one of the same asset and type); never throws.
  virtual void add_project_alert(const std::string& pid, const std::string& alert_type,
                                 const std::optional<std::string>& asset_id, const std::string& message,
                                 const std::string& severity) = 0;
};

class SpeakerMarkRepair {
 public:
  virtual ~SpeakerMarkRepair() = default;
  // data {"shots": [shot]}: each shot's video_prompt rewritten in place; the number of repairs.
  virtual int64_t fix_dialogue_speaker_marks(Json& data) const = 0;
};

}  // namespace orvane::production
