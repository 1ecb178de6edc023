// The downstream reset: the stages built on a stage that changed go back to pending, with their
// files and the assets of their kinds (from a generation stage only the clips whose inputs
// changed), following the stage table's inputs. A plan of what a reset takes comes first, so
// the routes can ask before anything goes. No state of its own: the run claims and stage logs
// are the StageState's.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/project_store.h"
#include "stages/ports/stage_ports.h"
#include "stages/stage_state.h"

namespace orvane::stages {

// What a reset after a change of a stage takes away.
struct LaterWork {
  // The stages built on the changed one, chain order: those reset, and those under way that
  // are left to their runs.
  std::vector<std::string> stages, spared;
  // Of the reset stages: those holding an output, draft or review file; those confirmed; those
  // holding anything (a file, or a status past pending).
  std::vector<std::string> records, confirmed, held;
  // Asset ids deleted, per kind, in the order of the stages; and of them the finished ones
  // (made, with their media), which the question counts.
  std::vector<std::pair<std::string, std::vector<std::string>>> assets, made;
  // Stages whose assets could not be listed (from a generation stage they are reset, their
  // assets kept), with the error.
  std::vector<std::pair<std::string, std::string>> unlisted;
  // The stage's own finished assets a run makes again, per kind: (asset id, name).
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> own;
  bool from_generation = false;
  bool continuation = false;

  // Something the user has goes: a record, a finished asset, a confirmed stage or an own asset.
  bool holds_work() const;
  // The keep answer would mark something: a stage holding anything, or (images made again) a clip.
  bool marks_work() const;
  // "将重新生成：2 张场景图（灯塔、小镇）；将清空：剧本、提示词总纲、8 张人物图…", empty when
  // nothing is held.
  std::string text() const;
  // What the question showed, in 16 hex digits: equal plans give equal digests.
  std::string digest() const;
  // {stages, records, confirmed, assets: {kind: count}, own: {kind: count}, own_names,
  // holds_work, marks_work, text, digest}
  Json to_json() const;
};

// The meta key of the marks: stage -> the earlier stage whose change it was made before; and the
// asset extra key of the same mark on a clip.
inline constexpr const char* UPSTREAM_CHANGED_KEY = "upstream_changed";

class StageResets final : public DownstreamReset {
 public:
  StageResets(ProjectStore& store, AssetPort& assets, StageState& state, Clock& clock);

  // The plan of a reset after `stage` changed. `remade`: ids of assets a run is about to make
  // again (their clips count as made from changed inputs); none: judged by what is on disk.
  // `continuation`: the mode the plan is made for, when not the project's own.
  LaterWork plan(const std::string& pid, const std::string& stage, const std::set<std::string>& remade = {},
                 std::optional<bool> continuation = std::nullopt);
  // Carries a plan out; the number of stages reset. The reset stages lose their marks.
  int64_t apply(const std::string& pid, const std::string& stage, const LaterWork& work);
  // The user kept the later work of a plan: each stage of it that holds something, and (after
  // images made again) each clip it would take, is marked as made before `origin` changed (a
  // mark already there stays). The number of stages marked.
  int64_t keep(const std::string& pid, const std::string& origin, const LaterWork& work);
  // The stage was made again: its mark goes.
  void clear_mark(const std::string& pid, const std::string& stage);
  void mark_kept(const std::string& pid, const std::string& stage, const std::string& origin) override;
  // Rolls the stages built on `stage` (the stage table's inputs, followed through) back to
  // pending; the number reset. From a generation stage only the clips whose inputs changed go,
  // and a stage that loses nothing is left as it is; a stage whose run holds its claim is left
  // to that run.
  int64_t reset_downstream_stages(const std::string& pid, const std::string& stage) override;

 private:
  void reset_assets(const std::string& pid, const std::string& stage, const std::string& kind, bool continuation);
  // The clips made from images that are gone, changed or about to be made again.
  std::vector<std::string> stale_clips(const std::string& pid, const std::set<std::string>& remade);

  ProjectStore& store_;
  AssetPort& assets_;
  StageState& state_;
  Clock& clock_;
};

}  // namespace orvane::stages
