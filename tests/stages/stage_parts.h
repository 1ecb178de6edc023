// The stage runner's parts over one set of ports, built in the program's order, with the
// stage run over them. A test or benchmark that needs one part alone builds that part itself.
#pragma once

#include "base/clock.h"
#include "core/issue_log.h"
#include "core/project_store.h"
#include "stages/stage_runner.h"
#include "stage_port_fakes.h"

namespace orvane::stages::testing {

// The stand-ins of the program's hooks; none: the program's own.
struct StageHooks {
  StoryboardRepair* repair = nullptr;
  const TextBuilder* builder = nullptr;
  GenerationStageRun* generation = nullptr;
  IssueLog* issue_log = nullptr;
};

struct StageParts {
  StageParts(ProjectStore& store, const LlmCaller& llm, AssetPort& assets, PipelinePort& pipeline, EnginePort& engine,
             ExportPort& exports, StageState& state, Clock& clock = system_clock(), StageHooks hooks = {})
      : drafts(store),
        upstream(store, assets),
        health(store, engine, state, clock),
        passes(store, llm, assets),
        resets(store, assets, state, clock),
        commits(store, llm, assets, pipeline, drafts, resets, hooks.repair ? *hooks.repair : model_repair),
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
                .builder = hooks.builder ? *hooks.builder : model_builder,
                .issue_log = hooks.issue_log}) {}
  // Every port on one object.
  StageParts(ProjectStore& store, const LlmCaller& llm, FakePorts& ports, StageState& state,
             Clock& clock = system_clock(), StageHooks hooks = {})
      : StageParts(store, llm, ports, ports, ports, ports, state, clock, hooks) {}
  StageParts(const StageParts&) = delete;
  StageParts& operator=(const StageParts&) = delete;

  ModelStoryboardRepair model_repair;
  ModelTextBuilder model_builder;
  DraftFiles drafts;
  UpstreamChecks upstream;
  HealthProbe health;
  ModelPasses passes;
  StageResets resets;
  StageCommits commits;
  GenerationRun generation;
  StageRunner runner;
};

}  // namespace orvane::stages::testing
