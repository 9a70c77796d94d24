// A suspended coroutine's completion handler, parked until some thread completes it, erased to the
// values it receives. Completing posts the handler to its own executor, so the coroutine always
// resumes where it was suspended; until then it counts as pending work of that executor's
// io_context, as if the coroutine waited on a timer.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace hostprobe::exec {

template <typename... Args>
class ParkedHandler {
 public:
  virtual ~ParkedHandler() = default;
  virtual void Complete(Args... args) && = 0;
};

template <typename Handler, typename... Args>
class ParkedHandlerFor final : public ParkedHandler<Args...> {
 public:
  explicit ParkedHandlerFor(Handler handler)
      : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  void Complete(Args... args) && override {
    auto ex = work_.get_executor();
    boost::asio::post(ex, [handler = std::move(handler_), ... values = std::move(args)]() mutable {
      std::move(handler)(std::move(values)...);
    });
    work_.reset();
  }

 private:
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

// Park<Args...>(handler): the handler of an operation completing with Args, parked.
template <typename... Args, typename Handler>
std::unique_ptr<ParkedHandler<Args...>> Park(Handler handler) {
  return std::make_unique<ParkedHandlerFor<Handler, Args...>>(std::move(handler));
}

}  // namespace hostprobe::exec
