// The stage runner's parts over one set of ports, built in the one order they need, with the
// stage run over them. The storyboard repair, the text builder and the generation run are the
// program's own unless a stand-in is given.
#pragma once

#include <concepts>

#include "base/clock.h"
#include "core/issue_log.h"
#include "core/project_store.h"
#include "stages/stage_runner.h"

namespace orvane::stages {

// The stand-ins of the program's hooks; none: the program's own. No issue log: the stage run
// logs its events nowhere.
struct StageHooks {
  StoryboardRepair* repair = nullptr;
  const TextBuilder* builder = nullptr;
  GenerationStageRun* generation = nullptr;
  IssueLog* issue_log = nullptr;
};

class StageParts {
 public:
  StageParts(ProjectStore& store, const LlmCaller& llm, AssetPort& assets, PipelinePort& pipeline, EnginePort& engine,
             ExportPort& exports, StageState& state, Clock& clock = system_clock(), StageHooks hooks = {})
      : drafts(store),
        upstream(store, assets),
        health(store, engine, state, clock),
        passes(store, llm, assets),
        resets(store, assets, state, clock),
        commits(store, llm, assets, pipeline, drafts, resets, hooks.repair ? *hooks.repair : storyboard_repair),
        generation(store, assets, pipeline, engine, state, clock, health, drafts, commits),
        runner({.store = store,
                .llm = llm,
                .assets = assets,
                .exports = exports,
                .state = state,
                .clock = clock,
                .upstream = upstream,
                .passes = passes,
                .drafts = drafts,
                .commits = commits,
                .generation = hooks.generation ? *hooks.generation : generation,
                .builder = hooks.builder ? *hooks.builder : text_builder,
                .issue_log = hooks.issue_log}) {}
  // Every port on one object.
  template <class Ports>
    requires std::derived_from<Ports, AssetPort> && std::derived_from<Ports, PipelinePort> &&
             std::derived_from<Ports, EnginePort> && std::derived_from<Ports, ExportPort>
  StageParts(ProjectStore& store, const LlmCaller& llm, Ports& ports, StageState& state,
             Clock& clock = system_clock(), StageHooks hooks = {})
      : StageParts(store, llm, ports, ports, ports, ports, state, clock, hooks) {}
  StageParts(const StageParts&) = delete;
  StageParts& operator=(const StageParts&) = delete;

  DraftFiles drafts;
  UpstreamChecks upstream;
  HealthProbe health;
  ModelPasses passes;
  StageResets resets;
  ModelStoryboardRepair storyboard_repair;
  StageCommits commits;
  GenerationRun generation;
  ModelTextBuilder text_builder;
  StageRunner runner;
};

}  // namespace orvane::stages
