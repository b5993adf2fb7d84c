// The follow-up detection queue: jobs merged per recording and bounded at sixteen, one worker that runs
// them one at a time two seconds apart, the outcome kept for the view and for a retry, and cancellation
// that reaches the model request of the running detection.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "base/sha256.h"
#include "base/thread.h"
#include "store/store_handle.h"
#include "workflows/manager.h"

namespace corvalune::workflows {
namespace {

constexpr std::uint32_t kTranscriptLimit = 10000;

// The speaker as the fingerprint has always written it: None, or Some("…") with debug escapes.
std::string speaker_rendering(const std::optional<std::string>& speaker) {
  if (!speaker) return "None";
  std::string out = "Some(\"";
  for (std::size_t i = 0; i < speaker->size();) {
    const auto byte = static_cast<unsigned char>((*speaker)[i]);
    // Decode one scalar value (the text is valid UTF-8 as stored).
    std::uint32_t scalar = byte;
    std::size_t length = 1;
    if (byte >= 0xF0) {
      length = 4, scalar = byte & 0x07;
    } else if (byte >= 0xE0) {
      length = 3, scalar = byte & 0x0F;
    } else if (byte >= 0xC0) {
      length = 2, scalar = byte & 0x1F;
    }
    for (std::size_t k = 1; k < length && i + k < speaker->size(); ++k) {
      scalar = (scalar << 6) | (static_cast<unsigned char>((*speaker)[i + k]) & 0x3F);
    }
    switch (scalar) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (scalar < 0x20 || (scalar >= 0x7F && scalar < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", scalar);
        } else {
          out.append(*speaker, i, length);
        }
    }
    i += length;
  }
  out += "\")";
  return out;
}

}  // namespace

std::deque<DetectionJob>::iterator DetectionOrder::waiting(std::int64_t recording) {
  return std::find_if(jobs_.begin(), jobs_.end(),
                      [&](const DetectionJob& job) { return job.session_id == recording; });
}

bool DetectionOrder::push(DetectionJob& job, std::size_t capacity) {
  auto same = waiting(job.session_id);
  if (same != jobs_.end() && same->generation == job.generation) {
    same->force_followups = same->force_followups || job.force_followups;
    same->check_intents = same->check_intents || job.check_intents;
    same->intents_only = same->intents_only && job.intents_only;
  } else if (same != jobs_.end()) {
    *same = job;
  } else if (capacity == 0 || jobs_.size() < capacity) {
    jobs_.push_back(job);
  } else {
    return false;
  }
  return true;
}

std::optional<DetectionJob> DetectionOrder::pop() {
  if (jobs_.empty()) return std::nullopt;
  std::optional<DetectionJob> job = jobs_.front();
  jobs_.pop_front();
  return job;
}

void DetectionOrder::withdraw(std::int64_t recording) {
  std::erase_if(jobs_, [&](const DetectionJob& job) { return job.session_id == recording; });
}

void DetectionOrder::continue_with(const DetectionJob& pass) {
  auto same = waiting(pass.session_id);
  if (same == jobs_.end()) {
    jobs_.push_back(pass);
  } else if (same->generation == pass.generation) {
    same->check_intents = true;
  } else {
    *same = pass;
  }
}

std::string utterance_fingerprint(const store::UtteranceRow& u) {
  std::string text;
  text.reserve(u.source.size() + u.text.size() + 64);
  text += u.source;
  text += '\0';
  text += std::to_string(u.start_ms);
  text += '\0';
  text += std::to_string(u.end_ms);
  text += '\0';
  text += speaker_rendering(u.speaker);
  text += '\0';
  text += u.text;
  return base::sha256_hex(text);
}

std::string transcript_fingerprint(const std::vector<store::UtteranceRow>& transcript) {
  std::string text;
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    if (i > 0) text += '\n';
    text += transcript[i].stable_id;
    text += ':';
    text += utterance_fingerprint(transcript[i]);
  }
  return base::sha256_hex(text);
}

Result<std::vector<store::UtteranceRow>, WorkflowError> load_recording_transcript(store::StoreHandle& store,
                                                                                  std::int64_t recording) {
  auto rows = store.session_utterances_page(recording, kTranscriptLimit + 1, 0);
  if (!rows) return storage_unavailable();
  if (rows->size() > kTranscriptLimit) return workflow_failure(WorkflowFailure::recording_too_large);
  return std::move(*rows);
}

MeetingWorkflows::~MeetingWorkflows() {
  stop();
}

void MeetingWorkflows::emit_changed() {
  if (services_.emit_changed) services_.emit_changed();
}

std::vector<DetectionJob> MeetingWorkflows::queued_jobs() {
  auto jobs = queue_.with_order([](const DetectionOrder& order) {
    return std::vector<DetectionJob>(order.jobs().begin(), order.jobs().end());
  });
  return jobs ? std::move(*jobs) : std::vector<DetectionJob>{};
}

Result<void, WorkflowError> MeetingWorkflows::queue_detection(DetectionJob job) {
  {
    auto state = data_.lock();
    if (!state) return storage_unavailable();
    job.generation = (*state)->generation;
    switch (queue_.try_send(job)) {
      case base::ChannelSent::sent: break;
      case base::ChannelSent::full:
        queue_overflowed.store(true, std::memory_order_release);
        return workflow_failure(WorkflowFailure::queue_full);
      case base::ChannelSent::closed: return storage_unavailable();
    }
    // Taken after the job is queued: a worker that clears the flag looks at the queue again afterwards,
    // so either it finds this job or this call finds the flag clear and starts one.
    if (worker_running.exchange(true, std::memory_order_acq_rel)) return ok();
  }
  emit_changed();
  auto body = [this](std::stop_token stop) { run_worker(std::move(stop)); };
  auto started = services_.start_thread ? services_.start_thread(body) : threads_.spawn("", body);
  if (!started) {
    // The job stays queued and the next one starts a worker again, instead of the flag staying set with
    // no worker behind it for the rest of the process.
    base::ignore_failure(
        queue_.with_order([this](DetectionOrder&) { worker_running.store(false, std::memory_order_release); }),
        "a failed queue starts no worker again");
  }
  return ok();
}

std::optional<std::string> MeetingWorkflows::cancel_locked(Data& data) {
  ++data.generation;
  base::ignore_failure(queue_.with_order([](DetectionOrder& order) { order.take_all(); }),
                       "a failed queue holds no job to drop");
  return std::exchange(data.pending_request, std::nullopt);
}

void MeetingWorkflows::cancel_model_request(const std::optional<std::string>& id) {
  if (id && services_.cancel_model_request) services_.cancel_model_request(*id);
}

void MeetingWorkflows::cancel_pending_detection() {
  std::optional<std::string> request;
  if (auto state = data_.lock()) request = cancel_locked(**state);
  cancel_model_request(request);
}

bool MeetingWorkflows::begin_model_request(std::uint64_t generation, const std::string& id) {
  auto state = data_.lock();
  if (!state || (*state)->generation != generation) return false;
  (*state)->pending_request = id;
  return true;
}

void MeetingWorkflows::end_model_request() {
  if (auto state = data_.lock()) (*state)->pending_request.reset();
}

void MeetingWorkflows::stop() {
  threads_.stop_and_join();
  // Nothing runs them after the worker: they are dropped, and said so (detection is asked for again with
  // the next finished recording or from the follow-up view).
  const auto dropped = queue_.close_and_take();
  if (!dropped.empty())
    fmt::print(stderr, "[corvalune] follow-up detection: {} waiting job(s) dropped at exit\n", dropped.size());
}

void MeetingWorkflows::record_outcome(Data& data, const DetectionJob& job, DetectionOutcome outcome) {
  data.pending_request.reset();
  const DetectionJob forced{job.session_id, job.generation, true, false, false};
  if (outcome.kind == DetectionOutcome::Kind::failed) {
    data.status_text = std::move(outcome.text);
    data.retry_job = job;
    base::ignore_failure(queue_.with_order([&](DetectionOrder& order) { order.withdraw(job.session_id); }),
                         "a failed queue holds no job to withdraw");
    return;
  }
  if (!outcome.text.empty()) {
    data.status_text = std::move(outcome.text);
    data.retry_job = forced;
  } else {
    data.status_text.clear();
    const auto& last = data.cached ? data.cached->last_detection : std::nullopt;
    data.retry_job.reset();
    if (last && last->session_id == job.session_id && last->unchecked > 0) data.retry_job = forced;
  }
  if (!outcome.wants_intents_pass) return;
  const DetectionJob pass{job.session_id, job.generation, false, true, true};
  base::ignore_failure(queue_.with_order([&](DetectionOrder& order) { order.continue_with(pass); }),
                       "a failed queue runs no further pass");
}

void MeetingWorkflows::run_worker(std::stop_token stop) {
  while (true) {
    base::sleep_unless_stopped(stop, services_.spacing);
    std::optional<DetectionJob> job;
    if (!stop.stop_requested()) job = queue_.try_receive();
    if (!job) {
      // The state says idle before the worker does, so whoever sees the worker gone reads an idle state.
      if (auto state = data_.lock()) {
        (*state)->detection_active = false;
        (*state)->detecting_session.reset();
        (*state)->finding_followups = false;
      }
      worker_running.store(false, std::memory_order_release);
      queue_overflowed.store(false, std::memory_order_release);
      // A job queued while the flag was still set is found here: this worker carries on (its next job
      // marks the state active again) unless another has started meanwhile.
      if (!stop.stop_requested() && queue_.size() > 0 && !worker_running.exchange(true, std::memory_order_acq_rel))
        continue;
      emit_changed();
      return;
    }
    {
      auto state = data_.lock();
      if (!state || (*state)->generation != job->generation) continue;  // dropped silently
      (*state)->detection_active = true;
      (*state)->detecting_session = job->session_id;
      (*state)->finding_followups = !job->intents_only;
    }
    emit_changed();

    DetectionOutcome outcome = [&] {
      auto store = services_.store ? services_.store->get() : nullptr;
      if (!store || !store->is_open()) return DetectionOutcome::failure(std::string(kStorageUnavailable));
      auto transcript = load_recording_transcript(*store, job->session_id);
      if (!transcript) return DetectionOutcome::failure(transcript.error().message());
      std::optional<WorkflowState> copy;
      if (auto state = data_.lock(); state && (*state)->cached) copy = *(*state)->cached;
      if (!copy) return DetectionOutcome::failure(std::string(kStorageUnavailable));
      DetectionContext context{.manager = *this,
                               .store = store,
                               .recording = job->session_id,
                               .generation = job->generation,
                               .transcript = std::move(*transcript),
                               .transcript_fingerprint = {},
                               .state = std::move(*copy),
                               .run_followups = false,
                               .check_intents = job->check_intents};
      context.transcript_fingerprint = transcript_fingerprint(context.transcript);
      if (job->intents_only) {
        context.run_followups = false;
      } else if (job->force_followups) {
        context.run_followups = true;
      } else if (!context.state.settings.detect_followups) {
        context.run_followups = false;
      } else {
        auto seen = context.state.followups_seen.find(job->session_id);
        context.run_followups =
            seen == context.state.followups_seen.end() || seen->second != context.transcript_fingerprint;
      }
      if (!services_.detect) return DetectionOutcome{};
      return services_.detect(context);
    }();

    {
      auto state = data_.lock();
      if (state && (*state)->generation == job->generation) {
        record_outcome(**state, *job, std::move(outcome));
        (*state)->finding_followups = false;
        // With nothing left to examine the detection is over now, not after the rest before the next job:
        // the page that lists what was just found must not say it is still looking.
        if (queue_.size() == 0) {
          (*state)->detection_active = false;
          (*state)->detecting_session.reset();
        }
      }
    }
    emit_changed();
  }
}

}  // namespace corvalune::workflows
