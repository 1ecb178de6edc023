// The pipeline's parts and their face, built in the one order they need over the built
// services: the task map and the change listeners they share, the task reports (they reach the
// queue only once tasks report), the queue, the automatic road, the resets, then the face,
// destroyed first (it shuts the parts down in order). The memory reading, the stage derivation
// and the payload are the program's own unless a stand-in is given.
#pragma once

#include "base/clock.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/asset_resets.h"
#include "production/pipeline/auto_road.h"
#include "production/pipeline/pipeline.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/pipeline_common.h"
#include "production/pipeline/task_map.h"
#include "production/pipeline/task_reports.h"

namespace orvane::production {

// Stand-ins of the parts' memory reading, stage derivation and payload; none: the program's own.
struct PipelineStandIns {
  const MemoryProbe* memory = nullptr;
  StageDerivation* derivation = nullptr;
  PayloadSource* payload = nullptr;
};

class PipelineParts {
 public:
  PipelineParts(const PipelineBase& base, Clock& clock, PipelineStandIns stand_ins = {})
      : derivation_(base.store, base.resolver),
        reports(base, tasks, queue, changes, clock),
        queue(base, tasks, reports, derivation_of(stand_ins), memory_of(stand_ins), changes, clock,
              stand_ins.payload),
        road(base, tasks, queue, reports, derivation_of(stand_ins), changes, clock),
        resets(base, tasks, queue, reports, changes, clock),
        face(base.orchestrator, reports, road) {}
  PipelineParts(const PipelineParts&) = delete;
  PipelineParts& operator=(const PipelineParts&) = delete;

 private:
  const MemoryProbe& memory_of(const PipelineStandIns& s) const { return s.memory ? *s.memory : memory_; }
  StageDerivation& derivation_of(const PipelineStandIns& s) { return s.derivation ? *s.derivation : derivation_; }

  SystemMemory memory_;
  ResolverDerivation derivation_;

 public:
  TaskMap tasks;  // task id -> project and asset: the queue, the reports, the road and the resets
  PipelineChanges changes;
  TaskReports reports;
  AssetQueue queue;
  AutoRoad road;
  AssetResets resets;
  Pipeline face;  // the orchestrator's task listener from its construction on
};

}  // namespace orvane::production
