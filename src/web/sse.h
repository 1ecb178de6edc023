// Server-sent-event runner: runs a worker in a thread of its own, relays every message it pushes
// as one "data:" event, sends ": keepalive" each idle second, and ends with exactly one done.
#pragma once

#include <functional>
#include <memory>

#include "base/json.h"
#include "web/router.h"

namespace orvane::web {

// Queues one message; never throws because of its content; safe from any thread, also after
// the stream has ended.
using PushFn = std::function<void(const Json&)>;
using WorkerFn = std::function<void(PushFn push)>;

// A stream that starts its worker at the first pull. The reply body of an event stream.
std::shared_ptr<StreamBody> sse_runner(WorkerFn worker_fn);

// Status 200, "text/event-stream", no-cache, no proxy buffering, the body pulled from `body`.
Reply event_stream_reply(std::shared_ptr<StreamBody> body);

}  // namespace orvane::web
