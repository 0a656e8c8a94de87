// A multicast DNS / DNS-SD responder (RFC 6762, RFC 6763) on its own thread,
// driven through a command channel.
//
//   auto r = Responder::create();            // sockets on every interface, port 5353
//   r->register_service(record);             // probes, then announces by itself
//   auto done = r->unregister(fullname);     // goodbyes; `done` reports when they are sent
//   r->shutdown();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "net/discovery/service.h"

namespace torvex::net::discovery {

class Responder {
 public:
  struct Options {
    uint16_t port = 5353;
    // Interface names to serve; empty serves every multicast-capable interface.
    std::vector<std::string> interfaces;
    // Runs on the responder's thread before each command is carried out.
    std::function<void()> before_command;
  };

  static Result<Responder> create(Options options);
  static Result<Responder> create() { return create(Options{}); }

  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  // Shuts the responder down and waits briefly for its thread; a thread that
  // does not stop in time is left to finish on its own.
  ~Responder();

  // Hands the service over; the responder then probes and announces it.
  Result<> register_service(ServiceRecord record);
  // Withdraws a registered service by its full name (as registered, even
  // after a conflict renamed it). The reply comes once the goodbyes are sent:
  // an error when the name is unknown or a goodbye could not be sent where
  // the records had gone out (the service is withdrawn here either way).
  Result<Receiver<Result<>>> unregister(const std::string& fullname);
  // Stops the responder; the reply comes once its sockets are closed.
  Result<Receiver<bool>> shutdown();

  struct Command;
  struct Impl;

 private:
  explicit Responder(std::shared_ptr<Impl> impl);
  void release();
  std::shared_ptr<Impl> impl_;
};

}  // namespace torvex::net::discovery
