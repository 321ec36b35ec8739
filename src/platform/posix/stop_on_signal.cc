// Asio's signal_set does what a handler may not: it turns the signal into a completion on an
// ordinary thread, which then raises the stop signal.
#include "platform/posix/stop_on_signal.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>
#include <thread>

namespace keldrin::platform::posix {

Error RunWithStopOnSignal(const std::function<void(StopSignal&)>& body) {
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return Error("the service is already running in this process");
  struct Running {
    ~Running() { running.store(false); }
  } runningUntilReturn;

  StopSignal stop;
  try {
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&stop](const boost::system::error_code& ec, int) {
      if (!ec) stop.Raise();
    });
    std::thread waiter([&io] { io.run(); });
    struct Join {
      boost::asio::io_context& io;
      std::thread& waiter;
      ~Join() {
        io.stop();
        waiter.join();
      }
    } joinOnEveryWayOut{io, waiter};
    body(stop);
  } catch (const std::exception& e) {
    return Error(std::string("stop signals: ") + e.what());
  }
  if (!stop.Raised()) return Error("the service ended without a stop request");
  return Error();
}

}  // namespace keldrin::platform::posix
