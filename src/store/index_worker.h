#pragma once
// The search index worker as the store holds it. The worker belongs to transcript search; the store
// only wakes it when the index outbox changed and stops it before the connection closes, so this is all
// it sees of it.

#include <functional>

namespace corvalune::store {

class IndexWorker {
 public:
  virtual ~IndexWorker() = default;  // stops and joins the worker's thread, if it has one
  // Wakes the worker to index queued recordings; does nothing once it is shutting down.
  virtual void notify_outbox_changed() = 0;
  // Asks the worker to finish; it takes no more requests.
  virtual void request_shutdown() = 0;
  // Runs `hook` on the worker's thread each time indexing ends and the worker goes idle, so the store can
  // hand back what the burst left in its own caches. A worker without a thread never calls it.
  virtual void set_after_indexing(std::function<void()> hook) { (void)hook; }
};

}  // namespace corvalune::store
