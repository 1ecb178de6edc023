/*
 * Answers the stages' questions about the engine by passing them on to three borrowed objects,
 * which must outlive the port; it keeps no copy of an answer.
 */
#include "app/stage_engine_port.h"

#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "engine/engine_manager.h"
#include "production/pipeline/orchestrator.h"

namespace orvane::app {

Json StageEnginePort::status() { return manager_.get_status(); }

bool StageEnginePort::probe() { return client_.is_running(); }

Json StageEnginePort::read_queue(double timeout) { return parse_json(client_.transport().get("/queue", timeout).body); }

bool StageEnginePort::busy() { return orchestrator_.is_busy(); }

}  // namespace orvane::app
