// Last text steps of a video clip's prompt before it goes to a video engine:
// drop audio-reference declarations (no workflow has an audio input), join character
// names that a model split with spaces, and bind a dangling voice description to its
// speaker. One translator object per engine family; all steps are pure text functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::stages {

// The three steps; each returns new text, an empty prompt comes back empty.
std::string strip_unfulfilled_audio_refs(std::string_view prompt);
std::string normalize_intra_name_spaces(std::string_view prompt);
std::string rewrite_dangling_voice_desc(std::string_view prompt);

class BaseTranslator {
 public:
  virtual ~BaseTranslator() = default;

  // Capability declaration of the engine family (not read by the steps).
  virtual std::string name() const { return "base"; }
  virtual bool supports_dialogue() const { return false; }
  virtual int max_duration() const { return 15; }
  virtual std::vector<std::string> resolutions() const { return {}; }
  virtual int max_images() const { return 9; }

  virtual std::string clean_audio_refs(std::string_view prompt) const;
  virtual std::string normalize_name_spaces(std::string_view prompt) const;
  virtual std::string rewrite_voice_desc(std::string_view prompt) const;
  // The three steps through this object's operations; the voice step only with dialogue.
  virtual std::string compile_prompt(std::string_view prompt, bool has_valid_dialogue = false) const;
};

class H3Translator : public BaseTranslator {
 public:
  std::string name() const override { return "h3"; }
  bool supports_dialogue() const override { return true; }
  int max_duration() const override { return 15; }
  std::vector<std::string> resolutions() const override { return {"768p竖", "768p横"}; }
  int max_images() const override { return 9; }
};

// "h3" and "base" to their shared, stateless instances.
const std::map<std::string, const BaseTranslator*>& TRANSLATORS();

// Engine name (null passed as empty) to its family's instance: names beginning with
// "h3" (after trimming, any case) get the H3 one, everything else the base one.
const BaseTranslator& get_translator(std::string_view engine);

}  // namespace orvane::stages
