// The process's workflow services (store, registry, selector, parameters, node check,
// synchroniser), each built on first use from the configuration. Only app/ reaches them
// this way; every other component takes them by reference.
#pragma once

namespace orvane {

class WorkflowStore;
class WorkflowRegistry;
class WorkflowSelector;
class WorkflowParams;
class WorkflowHealthCheck;
class WorkflowSyncer;

WorkflowStore& workflow_store();
WorkflowRegistry& registry();
WorkflowSelector& selector();
WorkflowParams& workflow_params();
WorkflowHealthCheck& health_check();
WorkflowSyncer& workflow_syncer();

}  // namespace orvane
