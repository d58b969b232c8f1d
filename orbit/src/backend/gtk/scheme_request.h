// Reading WebKit's custom-scheme requests and answering each of them exactly once.
//
// Threading: read_request() on the main thread. A PendingRequest may be answered from any
// thread: the answer is carried to the main thread through the backend's queue, because
// WebKit objects are only touched there.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "main_queue.h"
#include "orbit/assets.h"
#include "orbit/backend.h"

namespace orbit::gtk {

// The request's address, method, headers and body. Reading stops once the body holds more
// than `max_body` bytes, so that a body over a bound is seen as too large without being
// copied whole.
WebRequest read_request(WebKitURISchemeRequest* request, size_t max_body = SIZE_MAX);

// Runs `task` on one of a few worker threads kept for the bridge's heavy reading (large
// bodies). Tasks queue when all workers are busy. Any thread.
void run_on_bridge_worker(std::function<void()> task);

// Finishes `request` with `response` now. Main thread only.
void finish_request(WebKitURISchemeRequest* request, const AssetResponse& response);

// One request waiting for its answer. The first answer wins; when the last owner lets go
// without an answer, the fallback response is sent, so that the page never waits forever.
class PendingRequest {
 public:
  PendingRequest(WebKitURISchemeRequest* request, std::weak_ptr<MainQueue> queue, AssetResponse fallback);
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest();

  // Any thread.
  void answer(AssetResponse response);

 private:
  std::atomic<bool> m_answered{false};
  WebKitURISchemeRequest* m_request;  // our reference, handed to the main thread on answer
  std::weak_ptr<MainQueue> m_queue;
  AssetResponse m_fallback;
};

}  // namespace orbit::gtk
