// The per-shot dialogue pass of the prompt overview built from the user's own document:
// tag normalisation and no-dialogue clean-up, then reconciliation of the tags with the
// shot's lines, or injection of the lines into a prompt without tags.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "stages/validation/stage_validation.h"

namespace orvane::stages::attempt {

// Counted over all shots of one pass.
struct DialogueCounters {
  int64_t reconciled = 0;  // tag rewrites
  int64_t injected = 0;    // shots that received injected lines
};

// One shot through the pass; writes its video_prompt (and its twin's) where the pass
// changes it.
void document_dialogue_pass(Json& shot, DialogueCounters& counters, Twins* twins = nullptr);
// "✅ H3台词对账完成：..." for the counters; "" when both are 0.
std::string dialogue_pass_report(const DialogueCounters& counters);

}  // namespace orvane::stages::attempt
