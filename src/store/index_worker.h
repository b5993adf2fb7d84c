#pragma once
// The search index worker as the store holds it. The worker belongs to transcript search; the store
// only wakes it when the index outbox changed and stops it before the connection closes, so this is all
// it sees of it.

namespace corvalune::store {

class IndexWorker {
 public:
  virtual ~IndexWorker() = default;  // stops and joins the worker's thread, if it has one
  // Wakes the worker to index queued recordings; does nothing once it is shutting down.
  virtual void notify_outbox_changed() = 0;
  // Asks the worker to finish; it takes no more requests.
  virtual void request_shutdown() = 0;
};

}  // namespace corvalune::store
