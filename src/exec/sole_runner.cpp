#include "exec/sole_runner.h"

#include <boost/asio/query.hpp>

namespace hostprobe::exec {
namespace {

thread_local const boost::asio::execution_context* sole_context = nullptr;

}  // namespace

SoleRunner::SoleRunner(const boost::asio::execution_context& context) : outer_(sole_context) {
  sole_context = &context;
}

SoleRunner::~SoleRunner() { sole_context = outer_; }

bool RunsAlone(const boost::asio::any_io_executor& executor) {
  return sole_context != nullptr && &boost::asio::query(executor, boost::asio::execution::context) == sole_context;
}

}  // namespace hostprobe::exec
