#pragma once
// The MCP service's connections and requests, run on the process's pool of short-task threads.
//
// Each connection is served on a thread of its own and each request runs on its own thread; a pool thread
// that finished its task waits for the next one instead of ending, and a new one starts whenever no idle
// one is waiting, so a worker that outlives its connection, or a long tool, never holds up another
// request (base/short_tasks.h). At a stop the service takes no jobs, and every job already handed over
// runs to its end (the service tells its requests to end first).

#include <functional>
#include <memory>

#include "base/guarded.h"
#include "base/short_tasks.h"

namespace corvalune::mcp {

class RequestThreads {
 public:
  explicit RequestThreads(base::ShortTasks& pool = base::short_tasks());
  // Refuses later jobs and waits for the ones handed over (but the one it is called from, when a job
  // released the last hold on the service).
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Runs `job` on an idle pool thread, or on a new one when none is idle. False when no thread could be
  // started or the service is stopping (the job is dropped; the caller answers for it).
  bool run(std::function<void()> job);

  // Refuses jobs meanwhile and waits for the jobs already handed over (when the service stops, after it
  // has told its requests to end); afterwards it takes jobs again, for a service switched on again.
  void stop();

  // Jobs handed over and not yet finished (tests).
  unsigned running();

 private:
  struct State {
    unsigned running = 0;
    bool stopping = false;
  };
  // Shared with the jobs, which count themselves out after this object may be gone.
  using Counted = base::Guarded<State>;
  static void finished(Counted& counted);

  base::ShortTasks& pool_;
  std::shared_ptr<Counted> state_ = std::make_shared<Counted>();
};

}  // namespace corvalune::mcp
