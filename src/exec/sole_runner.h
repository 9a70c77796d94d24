// A context that one thread runs alone needs no strand: its handlers never run at the same time,
// and a strand would only add a lock and a queue to every one of them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace hostprobe::exec {

// While it lives, marks the calling thread as the only one that runs `context`. Made on that thread
// around its run(); nothing else may run the context meanwhile.
class SoleRunner {
 public:
  explicit SoleRunner(const boost::asio::execution_context& context);
  ~SoleRunner();
  SoleRunner(const SoleRunner&) = delete;
  SoleRunner& operator=(const SoleRunner&) = delete;

 private:
  const boost::asio::execution_context* outer_;
};

// True when the calling thread runs `executor`'s context alone (see SoleRunner): then everything
// handed to that executor runs on this thread, one handler at a time.
bool RunsAlone(const boost::asio::any_io_executor& executor);

}  // namespace hostprobe::exec
