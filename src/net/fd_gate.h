// One process-wide gate for outbound sockets: with the open-file limit fixed, a batch larger than
// the free descriptors waits for descriptors to come free instead of failing with EMFILE.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace hostprobe::net {

class DescriptorGate {
 public:
  // Releases its slot when destroyed. Movable, not copyable.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class DescriptorGate;
    explicit Permit(DescriptorGate* gate) : gate_(gate) {}
    DescriptorGate* gate_ = nullptr;
  };

  // The process's gate; its capacity is the soft open-file limit less a reserve for the listener,
  // accepted connections, log files and resolver sockets.
  static DescriptorGate& Shared();

  explicit DescriptorGate(std::size_t capacity);
  // Must outlive every Permit and every waiting Acquire() of this gate.
  ~DescriptorGate();
  DescriptorGate(const DescriptorGate&) = delete;
  DescriptorGate& operator=(const DescriptorGate&) = delete;

  // Waits (without blocking a thread) until a slot is free, first come first served, and resumes the
  // coroutine on its own executor. Completes at once when a slot is free and nobody waits.
  // Thread-safe.
  boost::asio::awaitable<Permit> Acquire();

  std::size_t Capacity() const;
  std::size_t InUse() const;

 private:
  void Release();
  struct State;
  State* state_;
};

// Raises the soft open-file limit to the hard limit (silently keeps it when that fails). Called once
// at start, before Shared() is first used, so the gate's capacity reflects the raised limit.
void RaiseOpenFileLimit();

}  // namespace hostprobe::net
