#include "common/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace torvex::log {

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

struct Core {
  std::shared_mutex mutex;
  std::unique_ptr<Backend> backend;
  std::vector<std::shared_ptr<Capture::State>> captures;
  std::atomic<int> capture_count{0};
};

Core& core() {
  static Core c;
  return c;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

bool set_backend(std::unique_ptr<Backend> backend) {
  auto& c = core();
  std::unique_lock lock(c.mutex);
  if (c.backend) return false;
  c.backend = std::move(backend);
  return true;
}

void clear_backend() {
  auto& c = core();
  std::unique_lock lock(c.mutex);
  c.backend.reset();
}

bool enabled(Level level, std::string_view target) {
  auto& c = core();
  if (c.capture_count.load(std::memory_order_relaxed) > 0) return true;
  std::shared_lock lock(c.mutex);
  return c.backend && c.backend->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& c = core();
  std::shared_lock lock(c.mutex);
  for (auto& cap : c.captures) {
    std::lock_guard l(cap->mutex);
    cap->records.push_back(Record{level, std::string(target), std::string(message)});
  }
  if (c.backend && c.backend->enabled(level, target)) c.backend->write(level, target, message);
}

Capture::Capture() : state_(std::make_shared<State>()) {
  auto& c = core();
  std::unique_lock lock(c.mutex);
  c.captures.push_back(state_);
  ++c.capture_count;
}

Capture::~Capture() {
  auto& c = core();
  std::unique_lock lock(c.mutex);
  std::erase(c.captures, state_);
  --c.capture_count;
}

std::vector<Record> Capture::records() const {
  std::lock_guard l(state_->mutex);
  return state_->records;
}

std::vector<Record> Capture::find(std::string_view text) const {
  std::vector<Record> out;
  std::lock_guard l(state_->mutex);
  for (const auto& r : state_->records)
    if (r.message.find(text) != std::string::npos) out.push_back(r);
  return out;
}

std::size_t Capture::count(Level level, std::string_view text) const {
  std::lock_guard l(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->records.begin(), state_->records.end(), [&](const Record& r) {
    return r.level == level && r.message.find(text) != std::string::npos;
  }));
}

void Capture::clear() {
  std::lock_guard l(state_->mutex);
  state_->records.clear();
}

}  // namespace torvex::log
