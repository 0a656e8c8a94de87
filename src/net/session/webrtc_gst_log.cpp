#include "net/session/webrtc_gst_log.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "common/log.h"
#include "net/session/webrtc_gst_async.h"

namespace torvex::net::session::webrtc::gst {
namespace {

constexpr std::string_view kTarget = log::target::kWebrtc;

log::Level level_of(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return log::Level::Error;
    case GST_LEVEL_WARNING: return log::Level::Warn;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO: return log::Level::Info;
    case GST_LEVEL_DEBUG:
    case GST_LEVEL_LOG: return log::Level::Debug;
    default: return log::Level::Trace;
  }
}

// The connections' phases by top-level bin. Its lock is taken last and
// held for the map only: the log function may run under any stack lock.
class Phases {
 public:
  void set(GstElement* pipeline, StackPhase phase) {
    std::lock_guard lock(mu_);
    by_pipeline_[pipeline] = phase;
  }
  void advance(GstElement* pipeline, StackPhase from, StackPhase to) {
    std::lock_guard lock(mu_);
    auto it = by_pipeline_.find(pipeline);
    if (it != by_pipeline_.end() && it->second == from) it->second = to;
  }
  void forget(GstElement* pipeline) {
    std::lock_guard lock(mu_);
    by_pipeline_.erase(pipeline);
  }
  // The phase of the connection `top` belongs to; for a line no connection
  // can be named for, those of every connection (a gone one when none).
  StackPhases of(GstObject* top) const {
    std::lock_guard lock(mu_);
    if (auto it = by_pipeline_.find(reinterpret_cast<GstElement*>(top)); top && it != by_pipeline_.end())
      return phase_set(it->second);
    StackPhases all = 0;
    for (const auto& [pipeline, phase] : by_pipeline_) all |= phase_set(phase);
    return all ? all : phase_set(StackPhase::Gone);
  }

 private:
  mutable std::mutex mu_;
  std::map<GstElement*, StackPhase> by_pipeline_;
};

Phases& phases() {
  static Phases p;
  return p;
}

// The log function may run with the object's lock held: the parents are
// read without taking any lock.
GstObject* top_of(GObject* object) {
  if (!object || !GST_IS_OBJECT(object)) return nullptr;
  auto* o = GST_OBJECT(object);
  while (GstObject* parent = GST_OBJECT_PARENT(o)) o = parent;
  return o;
}

std::string_view pad_element(GObject* object) {
  if (!object || !GST_IS_PAD(object)) return {};
  GstObject* parent = GST_OBJECT_PARENT(object);
  if (!parent || !GST_IS_ELEMENT(parent)) return {};
  return factory_name(GST_ELEMENT(parent));
}

void log_bridge(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject* object,
                GstDebugMessage* message, gpointer) {
  const gchar* name = gst_debug_category_get_name(category);
  auto target = fmt::format("{}::{}", kTarget, name);
  const auto given = level_of(level);
  if (!log::enabled(given, target)) return;
  const gchar* text = gst_debug_message_get(message);
  if (!text) return;
  auto lvl = given;
  if (given == log::Level::Warn || given == log::Level::Error) {
    const StackLine line{given, name, text, pad_element(object)};
    // Most warnings match no expected line: the phase is looked up only
    // for those of an expected category.
    if (stack_line_level(
            line, phase_set(StackPhase::Starting) | phase_set(StackPhase::Up) | phase_set(StackPhase::Gone)) != given)
      lvl = stack_line_level(line, phases().of(top_of(object)));
  }
  if (!log::enabled(lvl, target)) return;
  if (object && GST_IS_OBJECT(object)) {
    const gchar* object_name = GST_OBJECT_NAME(object);
    log::write(lvl, target, fmt::format("<{}> {}", object_name ? object_name : "", text));
  } else {
    log::write(lvl, target, text);
  }
}

// The most detailed level our filter lets through for "webrtc".
GstDebugLevel threshold_from_filter() {
  if (log::enabled(log::Level::Trace, kTarget)) return GST_LEVEL_MEMDUMP;
  if (log::enabled(log::Level::Debug, kTarget)) return GST_LEVEL_LOG;
  if (log::enabled(log::Level::Info, kTarget)) return GST_LEVEL_INFO;
  if (log::enabled(log::Level::Warn, kTarget)) return GST_LEVEL_WARNING;
  if (log::enabled(log::Level::Error, kTarget)) return GST_LEVEL_ERROR;
  return GST_LEVEL_NONE;
}

}  // namespace

void init_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(log_bridge, nullptr, nullptr);
    gst_debug_set_colored(FALSE);
    gst_debug_set_default_threshold(threshold_from_filter());
  });
}

void set_phase(GstElement* pipeline, StackPhase phase) { phases().set(pipeline, phase); }
void advance_phase(GstElement* pipeline, StackPhase from, StackPhase to) { phases().advance(pipeline, from, to); }
void forget_phase(GstElement* pipeline) { phases().forget(pipeline); }

}  // namespace torvex::net::session::webrtc::gst
