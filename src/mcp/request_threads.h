#pragma once
// The threads that serve MCP connections and run their requests, kept for reuse.
//
// Each connection is served on a thread of its own and each request runs on its own worker thread; a
// thread that finished its job waits up to the idle limit for the next one instead of ending, since
// starting a fresh thread for every connection and every request costs a scheduler tick (about 4 ms)
// per call on a busy machine, twice per tool call. A new thread starts whenever no idle one is waiting,
// so a worker that outlives its connection, or a long tool, never holds up another request.
//
// Jobs travel on a channel; every job sent has a thread counted for it (an idle one it claimed, or one
// started for it), so a job never waits behind another. At a stop the channel closes: idle threads end at
// once, and every job already handed over runs to its end (the service tells its requests to end first).

#include <chrono>
#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/guarded.h"
#include "base/thread_group.h"

namespace corvalune::mcp {

class RequestThreads {
 public:
  explicit RequestThreads(std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  // Refuses later jobs and joins every thread.
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Runs `job` on an idle thread, or on a new one when none is idle. False when no thread could be
  // started or the threads are stopping (the job is dropped; the caller answers for it).
  bool run(std::function<void()> job);

  // Refuses jobs meanwhile, ends the idle threads at once and waits for the jobs already handed over
  // (when the service stops, after it has told its requests to end); afterwards the pool takes jobs
  // again, for a service switched on again.
  void stop();

  // Threads alive now (idle or busy), and those waiting for a job that no job was sent for; for tests.
  unsigned thread_count();
  unsigned idle_count();

 private:
  using Jobs = base::Channel<std::function<void()>>;
  struct State {
    std::shared_ptr<Jobs> jobs = std::make_shared<Jobs>();
    unsigned threads = 0;
    unsigned idle = 0;  // idle threads not claimed by a job on its way
    bool stopping = false;
  };
  void serve(const std::shared_ptr<Jobs>& jobs);
  // Closes the channel of the threads running now; they end once it is empty.
  void close_jobs();

  std::chrono::milliseconds idle_limit_;
  base::Guarded<State> state_;
  // Last, so its threads are joined while the state they use still exists.
  base::ThreadGroup threads_;
};

}  // namespace corvalune::mcp
