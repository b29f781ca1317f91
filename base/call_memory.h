// The memory a call holds, counted against the process's budget for answers in flight.
//
// The serving layer installs one CallMemory per call on the thread that runs it, as it installs
// the call's cancellation (base/cancel.h). The layers below count what they really hold, as it
// comes: before each read they reserve what the read is expected to bring (and may wait their
// turn), once it has arrived they count what it did bring (without waiting: it exists already),
// and they keep what their result still occupies. What a call keeps stays counted until its
// answer has been sent. Without a scope (unit tests, tools) every reservation succeeds and
// nothing is counted.
//
//   lumo::ReservedBytes bytes(2 * expected);       // may wait its turn
//   if (!bytes) return fail(bytes.refusal());      // the call then fails as a whole
//   ... read ...
//   bytes.hold(2 * actual);                        // what the read brought, without waiting
//   bytes.keep(2 * actual);                        // the rest goes back when `bytes` goes
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "base/expected.h"

namespace lumo {

/// \brief One call's share of the budget.
class CallMemory {
 public:
  virtual ~CallMemory() = default;
  /// \brief `bytes` more for this call, after waiting its turn; the refusal's message when the
  /// budget stayed full too long or the call was cancelled while waiting.
  virtual lumo::expected<void, std::string> reserve(std::size_t bytes) = 0;
  /// \brief Gives back `bytes` of what this call holds.
  virtual void release(std::size_t bytes) = 0;
  /// \brief Counts `bytes` more at once, without waiting: memory that exists already.
  virtual void count(std::size_t bytes) = 0;
};

namespace detail {
inline thread_local CallMemory* current_call_memory = nullptr;
}  // namespace detail

/// \brief Installs a call's memory on this thread for the scope's life.
class CallMemoryScope {
 public:
  explicit CallMemoryScope(CallMemory& memory) : saved_(detail::current_call_memory) {
    detail::current_call_memory = &memory;
  }
  ~CallMemoryScope() { detail::current_call_memory = saved_; }
  CallMemoryScope(const CallMemoryScope&) = delete;
  CallMemoryScope& operator=(const CallMemoryScope&) = delete;

 private:
  CallMemory* saved_;
};

/// \brief Bytes reserved for the call this thread serves. Whatever is not kept goes back when
/// the reservation ends; kept bytes stay with the call until it is done.
class ReservedBytes {
 public:
  explicit ReservedBytes(std::size_t bytes = 0) : memory_(detail::current_call_memory) {
    if (memory_ == nullptr) return;
    if (auto r = memory_->reserve(bytes); !r) {
      refusal_ = std::move(r).error();
      memory_ = nullptr;
      return;
    }
    held_ = bytes;
  }
  ~ReservedBytes() {
    if (memory_ != nullptr && held_ > kept_) memory_->release(held_ - kept_);
  }
  ReservedBytes(const ReservedBytes&) = delete;
  ReservedBytes& operator=(const ReservedBytes&) = delete;

  /// \brief Whether the bytes were granted.
  explicit operator bool() const { return refusal_.empty(); }
  const std::string& refusal() const { return refusal_; }

  /// \brief Leaves `bytes` (at most what is held) with the call when this reservation
  /// ends: what the work's result still occupies.
  void keep(std::size_t bytes) { kept_ = bytes < held_ ? bytes : held_; }

  /// \brief Waits its turn for the reservation to hold `bytes` in all (a next read); the
  /// refusal's message when the budget stayed full or the call was cancelled meanwhile (what
  /// was held stays held).
  lumo::expected<void, std::string> reserve_up_to(std::size_t bytes) {
    if (memory_ == nullptr || bytes <= held_) return {};
    if (auto r = memory_->reserve(bytes - held_); !r) return r;
    held_ = bytes;
    return {};
  }

  /// \brief Holds exactly `bytes` from now on, without waiting: what a read did bring, more or
  /// less than was reserved for it.
  void hold(std::size_t bytes) {
    if (memory_ != nullptr) {
      if (bytes > held_) memory_->count(bytes - held_);
      if (bytes < held_) memory_->release(held_ - bytes);
    }
    held_ = bytes;
    if (kept_ > held_) kept_ = held_;
  }

  std::size_t held() const { return held_; }

 private:
  CallMemory* memory_ = nullptr;
  std::size_t held_ = 0;
  std::size_t kept_ = 0;
  std::string refusal_;
};

/// \brief The size recent reads of one kind brought, for what the next read of that kind is
/// expected to bring before it is made: it rises at once to a larger size and falls halfway
/// towards a smaller one per read, so that one small read does not make the next large one
/// look small, and a start at the worst case is soon left behind.
/// Shared by every call; a stale value only makes one read reserve too much or too little,
/// which is counted right once the read is in.
class RecentSize {
 public:
  explicit constexpr RecentSize(std::size_t initial) : bytes_(initial) {}
  std::size_t get() const { return bytes_.load(std::memory_order_relaxed); }
  void seen(std::size_t bytes) {
    std::size_t was = bytes_.load(std::memory_order_relaxed);
    const std::size_t fallen = was - (was - (bytes < was ? bytes : was)) / 2;
    bytes_.compare_exchange_strong(was, bytes > fallen ? bytes : (fallen > 0 ? fallen : 1),
                                   std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t> bytes_;
};

/// \brief Room for one store answer of a kind whose recent sizes foretell its size: reserved at
/// `copies` times that size before the answer is asked for (it may wait its turn), then
/// counted as `copies` times what the answer did bring.
///
///   static RecentSize recent{64 << 10};
///   ExpectedAnswer answer(recent, 2);             // received bytes and the parsed answer
///   if (!answer) return fail(answer.refusal());
///   auto response = ask();
///   answer.arrived(response.ByteSizeLong());
///   answer.room().keep(frame_bytes);              // the rest goes back when `answer` goes
class ExpectedAnswer {
 public:
  ExpectedAnswer(RecentSize& recent, std::size_t copies)
      : recent_(recent), copies_(copies), room_(copies * recent.get()) {}
  explicit operator bool() const { return static_cast<bool>(room_); }
  const std::string& refusal() const { return room_.refusal(); }
  void arrived(std::size_t bytes) {
    recent_.seen(bytes);
    room_.hold(copies_ * bytes);
  }
  ReservedBytes& room() { return room_; }

 private:
  RecentSize& recent_;
  std::size_t copies_;
  ReservedBytes room_;
};

}  // namespace lumo
