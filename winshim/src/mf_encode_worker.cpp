#include "mf_encode_worker.h"

#include "mf_internal.h"

namespace winshim::mf {

void EncodeWorker::start() {
  std::lock_guard lock(mutex_);
  end_of_stream_ = false;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  while (input_requests_ + static_cast<int>(jobs_.size()) < inputs_ahead_) request_input();
}

bool EncodeWorker::wants_input() const {
  std::lock_guard lock(mutex_);
  return input_requests_ > 0;
}

void EncodeWorker::give(Job job) {
  {
    std::lock_guard lock(mutex_);
    --input_requests_;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void EncodeWorker::end_of_stream() {
  std::lock_guard lock(mutex_);
  end_of_stream_ = true;
}

void EncodeWorker::drain() {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
  }
  cv_.notify_all();
}

void EncodeWorker::flush() {
  std::lock_guard lock(mutex_);
  jobs_.clear();
}

void EncodeWorker::fail(HRESULT status) {
  {
    std::lock_guard lock(mutex_);
    failed_ = FAILED(status) ? status : E_FAIL;
  }
  cv_.notify_all();
}

void EncodeWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard lock(mutex_);
  jobs_.clear();
}

void EncodeWorker::request_input() {
  ++input_requests_;
  events_.push(METransformNeedInput, S_OK);
}

bool EncodeWorker::ready_to_encode() const {
  if (jobs_.empty() || FAILED(failed_)) return false;
  return !hold_inputs_ || draining_ || static_cast<int>(jobs_.size()) >= inputs_ahead_;
}

// Encodes a held input from its texture as it is now, noting a texture
// rewritten since the input was given.
std::optional<PendingOutput> EncodeWorker::encode(Job& job, bool forced) {
  if (reread_picture(job.sample.get(), job.given)) with_record([](auto& r) { ++r.rewritten_inputs; });
  return encoder_.encode(job.given, forced);
}

// Encodes outside the lock.
void EncodeWorker::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || ready_to_encode() || (draining_ && jobs_.empty()); });
    if (stopping_) return;
    if (ready_to_encode()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool forced = codec_.take_forced_keyframe();
      lock.unlock();
      auto out = encode(job, forced);
      lock.lock();
      if (stopping_) return;
      if (out) {
        outputs_.push(std::move(*out));
        events_.push(METransformHaveOutput, S_OK);
      }
      if (!end_of_stream_ && SUCCEEDED(failed_)) request_input();
      continue;
    }
    if (draining_) {
      draining_ = false;
      events_.push(METransformDrainComplete, S_OK);
    }
  }
}

}  // namespace winshim::mf
