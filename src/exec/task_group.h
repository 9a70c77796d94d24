// A batch's tasks: coroutines started side by side and awaited together. A task that ends by a
// fault (an exception) is a finished task like any other, handed to the group's fault handler so
// that whoever started it reports it as a failed item; the group itself never swallows one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace hostprobe::exec {

class TaskGroup {
 public:
  // Called once for each task that ends by a fault, before that task counts as finished (so before
  // Wait() resumes). Calls may come from several threads at once; the handler must be thread-safe
  // and must not throw.
  using FaultHandler = std::function<void(std::exception_ptr)>;

  // Tasks run on `executor`; on_fault must be set.
  TaskGroup(boost::asio::any_io_executor executor, FaultHandler on_fault);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task at once; it runs concurrently with the caller and the other tasks. Thread-safe.
  // Once Wait() has been called, only a running task of the group may still spawn (its own running
  // keeps Wait() from resuming in between). On a batch thread the task runs on the caller's own
  // thread, elsewhere on the group's executor.
  void Spawn(boost::asio::awaitable<void> task);
  // As Spawn, but a group on the batch threads hands the task to the next of them in turn: for a
  // share of a batch (a slice) that spawns its items where it runs.
  void Deal(boost::asio::awaitable<void> task);

  // Resumes the awaiting coroutine once n more tasks fit under `most` under way at once (at once
  // when they fit now), and holds n places for them: the next n Spawn calls, from the caller or
  // from a task of the group, take those places. So a huge batch holds only a window of its items
  // in memory while the rest wait as plain list entries, even when a task spawns items of its
  // own later (admit it with n counting them). Awaited by one coroutine at a time; n above most
  // counts as most. When the group is full, the waiter is woken with room for an eighth of the
  // window at least, so a long batch is not resumed once for every finishing item.
  boost::asio::awaitable<void> Room(std::size_t most, std::size_t n = 1);

  // How many spawned tasks have not finished yet.
  std::size_t Running() const;

  // Resumes the awaiting coroutine on its own executor once every task spawned has finished (at
  // once when none is running). Awaited once, after the last Spawn().
  boost::asio::awaitable<void> Wait();

  // The text a fault stands for in a failed item's report: what() of a std::exception, the text of
  // a thrown base::Error, "unknown fault" for anything else.
  static std::string FaultText(const std::exception_ptr& fault);

 private:
  struct State;
  // Shared with every running task: the last one may still be leaving the group when Wait()
  // resumes on another thread and the group is destroyed.
  std::shared_ptr<State> state_;

  void Start(const boost::asio::any_io_executor& where, boost::asio::awaitable<void> task);
};

// Deals `items` out in slices of at most `size`: each slice becomes the task `start(slice)`, which
// spawns the slice's items itself, and waits its turn under `most` tasks under way. A slice counts
// in the window with its items (and itself), so the window bounds what the whole batch holds: the
// items not yet admitted are only their list entries. `items` is left empty.
template <typename T, typename StartSlice>
boost::asio::awaitable<void> DealInSlices(TaskGroup& group, std::vector<T>& items, std::size_t size, std::size_t most,
                                          StartSlice start) {
  most = std::max(most, size + 1);
  for (std::size_t from = 0; from < items.size(); from += size) {
    const std::size_t to = std::min(items.size(), from + size);
    co_await group.Room(most, to - from + 1);
    std::vector<T> slice(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(from)),
                         std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(to)));
    group.Deal(start(std::move(slice)));
  }
  std::vector<T>().swap(items);
}

}  // namespace hostprobe::exec
