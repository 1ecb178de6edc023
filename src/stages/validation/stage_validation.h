// Rule checks of the text-stage outputs and the in-place repairs that run before them.
//   validators     outline, script, characters, storyboard: issue texts, empty when it passes
//   auto-fix       storyboard lengths, shot cap, beats, script dialogue, over-long shots
//                  (cut before the first line, or split by the model), default fields
//   video prompts  speaker marks, missing dialogue lines, asset consistency, then coverage
//                  and dialogue against the storyboard
//   prompt overview  characters, storyboard and video prompts against the overview's own
//                  parts, with the records the overview holds twice kept equal
//   keyframes      image prompts for storyboard keyframes that lack one
// A record of the wrong form raises (TypeError, AttributeError, KeyError); nothing here keeps
// state between calls or takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/callbacks.h"
#include "base/json.h"
#include "base/regex.h"
#include "stages/llm/llm_call.h"

namespace orvane::stages {

using Issues = std::vector<std::string>;

// Records that the stage build holds as one object in two places: a storyboard shot and its
// video-prompt shot, or a dialogue entry that a shot's `dialogue` shares with a
// `dialogue_in_video` list. The repairs set every key they change on a record on its twins
// as well. A record is known by its map, so it stays known while its list moves it; a
// record that a repair drops or replaces leaves its pairs.
class Twins {
 public:
  // Both must be records (TypeError otherwise). Pairs join: a twin of a twin is a twin.
  void pair(Json& a, Json& b);
  // rec[key] = value, and the same in every twin of rec (value must not lie within rec).
  void set(Json& rec, const std::string& key, const Json& value);
  // A copy of rec[key] under key in every twin of rec (after a change inside rec[key]).
  void mirror(const Json& rec, const std::string& key);
  // Every record within v (v included) leaves its pairs.
  void forget(const Json& v);
  bool empty() const { return peers_.empty(); }
  // Whether two records are twins.
  bool paired(const Json& a, const Json& b) const;

 private:
  std::unordered_map<const void*, std::vector<Json::object_t*>> peers_;
};

// What a validator uses beside the output and `up`.
struct ValidatorEnv {
  const LlmCaller& llm;     // the model split of over-long action shots
  Twins* twins = nullptr;   // may be null
};
using Validator = Issues (*)(Json& data, const Json& up, const ValidatorEnv& env);
// Stage name -> validator, in the stage runner's order; a stage not listed has no rule check.
extern const std::vector<std::pair<std::string, Validator>> VALIDATORS;

Issues validate_outline(const Json& data, const Json& up);
// Compares the scenes with up.outline.
Issues validate_script(const Json& data, const Json& up);
// Compares the dialogue speakers of up.script with the characters.
Issues validate_characters(const Json& data, const Json& up);
// Runs auto_fix_storyboard on data first, then judges the repaired storyboard.
Issues validate_storyboard(Json& data, const Json& up, const LlmCaller& llm,
                           Twins* twins = nullptr);

// Repairs the prompts (missing lines, speaker marks), then checks them against
// up.storyboard: every storyboard shot covered, each shot's dialogue equal to its storyboard
// shot's, speakers and lines present in the prompt; then the asset check's blocking issues.
Issues validate_video_prompts(Json& data, const Json& up, Twins* twins = nullptr);
// Characters, storyboard and video prompts of an overview, in that order, against `up` with
// the overview's own characters, scenes and storyboard in place of up's. Shots the two
// lists hold alike, and lines a video-prompt shot shares with its storyboard shot, are
// paired in env.twins (or a twin table of its own) before the repairs run.
Issues validate_prompt_overview(Json& data, const Json& up, const ValidatorEnv& env);

// Gives every keyframe without a frame_prompt one made from its role states and the shot
// ("storyboard" and "prompt_overview" outputs only); returns how many it completed. In an
// overview the video-prompt twin of a shot gets the same keyframes.
int64_t validate_and_fix_storyboard_keyframes(const std::string& stage, Json& data,
                                              const StatusFn& on_status = {});

// "<Subject N> is <Chinese name>".
extern const Regex SUBJECT_DEF_RE;
// One spoken line: "(S<n>)" ... "says" ... "<d>[Chinese] <line></d>"; groups: number,
// the text between, the line.
extern const Regex DIALOGUE_MARK_RE;

// An off-screen voice: 旁白, 说书人, 画外音, 旁白者, 叙述者, or a name ending in (旁白) / （旁白）.
bool is_narrator(const Json& speaker);
// Subject number -> name, in the order each number is first defined (a later definition
// renames in place).
using SubjectMap = std::vector<std::pair<int64_t, std::string>>;
SubjectMap parse_subject_defs(const Json& vp_text);
// The `speaker` of the first entry of `div` whose line is the search line (spaces
// ignored); failing that, of the first whose 12-character prefix the other line contains.
// Null when none matches.
Json find_speaker_for_line(const Json& div, const Json& line);

// Asks the model to cut an over-long shot into 2 or 3 sub-shots of 5-8 s and completes
// them; nullopt when the reply is unusable. Errors of the model call pass unchanged.
std::optional<Json> llm_split_action_shot(const Json& shot, const Json& up, const LlmCaller& llm);
// Repairs the storyboard record in place; returns the number of repairs.
int64_t auto_fix_storyboard(Json& data, const Json& up, const LlmCaller& llm,
                            Twins* twins = nullptr);

// Renumbers speaker marks, adds pairing prefixes and closed-lips statements, keeps
// `speaker_ids` in step; returns the number of changes to prompts.
int64_t fix_dialogue_speaker_marks(Json& data, Twins* twins = nullptr);
// Appends to each prompt the lines of `dialogue_in_video` it lacks; returns their number.
int64_t auto_fix_video_prompts(Json& data, const Json& up, Twins* twins = nullptr);

// Writes one console line; false when the console cannot show a character of it.
using ConsoleWrite = std::function<bool(std::string_view line)>;
struct AssetFindings {
  Issues issues;  // blocking: references to nothing known
  Issues warns;   // hair colour against the three-view prompt, bare prop nouns
};
// Checks the video prompts of data against up's characters and scenes; logs the warnings.
AssetFindings check_asset_consistency(const Json& data, const Json& up,
                                      const ConsoleWrite& write = {});
// "[stages][资产一致性警告] " + text; with substitute symbols when the console cannot show
// the markers. The default writer is the program's standard output (UTF-8).
void log_asset_warn(const std::string& text, const ConsoleWrite& write = {});

}  // namespace orvane::stages
