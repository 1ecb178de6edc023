// The production pipeline: turns a project's asset records into orchestrator tasks and the
// tasks' reports back into asset states. It queues single assets, follows every task report
// (download, finalising, tail frames of clips, the waiting continuations, automatic
// confirmation), retries failed assets, releases engine memory at three levels, confirms
// assets (cutting three-view sheets into their views), keeps the project alerts and tells
// live views of a change.
//
// The work is done by four parts, each owning its state and lock and each built by the
// program with its neighbours: `TaskReports` (task reports, retries and their threads, marks,
// the in-flight set), `AssetQueue` (queueing, readiness and continuations, confirmation and
// the sheet views, alerts, batches, memory release), `AutoRoad` (stage confirmation,
// automatic threads, alignment, recovery, audit) and `AssetResets` (stop, resets, redo, the
// forced reset; no state). `TaskMap` maps the tasks to their assets and `PipelineChanges`
// holds the change listeners every part notifies. Built in this order: the task map, the
// changes, TaskReports (it reaches the queue only once tasks report), AssetQueue, AutoRoad,
// AssetResets, then `Pipeline`, the face: it holds what spans the parts, the orchestrator's
// task listener and the orderly shutdown.
//
// Lock order: the outer locks are an asset's queueing lock (AssetQueue) and the alignment
// lock (AutoRoad), held across calls into the library, the orchestrator and the other parts;
// every other lock (task map, marks, retries, automatic threads, the follow-up thread, the
// queueing-lock table, change listeners, report count) is held for one operation on its own
// structure only, with one nesting: the retry lock, then the marks lock, inside TaskReports.
// No lock is held while the library, the store, the engine or a listener is called, except
// the two outer ones.
//
// Every pause and record stamp goes through the injected clock. Retry and
// automatic-production threads are kept: the face's destructor, which runs before any part
// is destroyed, first lets no new automatic run start and joins the running ones, then
// removes the task listener, waits for reports being handled, stops, wakes and joins every
// retry thread (the program's one instance lives until the process ends).
#pragma once

#include <condition_variable>
#include <mutex>

#include "production/pipeline/asset_queue.h"
#include "production/pipeline/asset_resets.h"
#include "production/pipeline/auto_road.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/pipeline_common.h"
#include "production/pipeline/task_reports.h"

namespace orvane::production {

class Pipeline {
 public:
  // Registers the task listener with the orchestrator, handing every task change to
  // `reports`; starts no thread. The parts outlive the face.
  Pipeline(Orchestrator& orchestrator, TaskReports& reports, AutoRoad& road);
  // The shutdown above; the parts are left closed.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

 private:
  void listener_entry(const TaskPtr& task);

  Orchestrator& orchestrator_;
  TaskReports& reports_;
  AutoRoad& road_;

  std::mutex listener_mu_;
  std::condition_variable listener_cv_;
  int listener_calls_ = 0;
  bool closing_ = false;
  ListenerHandle listener_ = 0;
};

}  // namespace orvane::production
