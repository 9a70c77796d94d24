// One process-wide gate for sockets: with the open-file limit fixed, a batch larger than the free
// descriptors waits for descriptors to come free instead of failing with EMFILE, and neither
// outbound sockets nor accepted connections can take the descriptors the other kind needs.
#pragma once

#include <cstddef>
#include <optional>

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
    Permit(DescriptorGate* gate, bool accepted) : gate_(gate), accepted_(accepted) {}
    DescriptorGate* gate_ = nullptr;
    bool accepted_ = false;
  };

  // The process's gate; its capacity is the soft open-file limit less a reserve for the listener,
  // log files, resolver sockets and refusals, and it keeps kKeptForEachKind slots for each kind.
  static DescriptorGate& Shared();

  // capacity: slots for outbound sockets and accepted connections together. kept_for_each: slots
  // that each kind can always have, because the other kind never holds more than
  // capacity - kept_for_each (0: either may take every slot).
  explicit DescriptorGate(std::size_t capacity, std::size_t kept_for_each = 0);
  // Must outlive every Permit and every waiting Acquire() of this gate.
  ~DescriptorGate();
  DescriptorGate(const DescriptorGate&) = delete;
  DescriptorGate& operator=(const DescriptorGate&) = delete;

  // Waits (without blocking a thread) until a slot is free, first come first served, and resumes the
  // coroutine on its own executor. Completes at once when a slot is free and nobody waits.
  // Thread-safe.
  boost::asio::awaitable<Permit> Acquire();

  // A slot for an accepted connection, at once or not at all (nullopt: none is free for one).
  // Thread-safe.
  std::optional<Permit> TryAcquireAccepted();

  std::size_t Capacity() const;
  // The most slots either kind may hold at once: capacity less what the other kind keeps.
  std::size_t MostPerKind() const;
  std::size_t InUse() const;  // both kinds

 private:
  void Release(bool accepted);
  struct State;
  State* state_;
};

// Raises the soft open-file limit to the hard limit (silently keeps it when that fails). Called once
// at start, before Shared() is first used, so the gate's capacity reflects the raised limit.
void RaiseOpenFileLimit();

}  // namespace hostprobe::net
