#pragma once
// The change channel: a broadcast ring of SyncEvents. Every receiver sees every
// event sent after it subscribed, in order; one that falls more than `capacity`
// events behind is told how many it missed and goes on with the oldest stored.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "server/records.hpp"

namespace harbolite {

struct SyncEvent {
  enum class Type { file_added, file_removed, text_added, text_removed, cleared };
  Type type = Type::cleared;
  FilePtr file;    // file_added
  TextPtr text;    // text_added
  std::string id;  // file_removed, text_removed

  static SyncEvent file_added(FilePtr f) { return {Type::file_added, std::move(f), nullptr, {}}; }
  static SyncEvent file_removed(std::string id) { return {Type::file_removed, nullptr, nullptr, std::move(id)}; }
  static SyncEvent text_added(TextPtr t) { return {Type::text_added, nullptr, std::move(t), {}}; }
  static SyncEvent text_removed(std::string id) { return {Type::text_removed, nullptr, nullptr, std::move(id)}; }
};

// Events travel as shared, immutable values: one allocation per send, however
// many receivers read it.
using SyncEventPtr = std::shared_ptr<const SyncEvent>;

// {"type":"fileAdded","file":{...}} and the other event forms.
std::string sync_event_json(const SyncEvent& ev);

class EventChannel {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;
  explicit EventChannel(std::size_t capacity = kDefaultCapacity);
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  struct Lagged {
    std::uint64_t missed = 0;
  };
  struct Closed {};
  // The event alternative is never null.
  using Result = std::variant<SyncEventPtr, Lagged, Closed>;

  class Receiver {
   public:
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Next item without waiting; none when nothing is pending.
    std::optional<Result> try_recv();
    // Waits for the next item without blocking a thread. Cancellable through the
    // awaiting coroutine's cancellation slot (e.g. asio's || operator): a
    // cancelled wait ends with operation_aborted and takes nothing, so the item
    // stays for the next call. For that guarantee the awaiting coroutine and
    // whatever cancels it must share one strand (or a one-thread context), as
    // asio's cancellation requires anyway. One coroutine at a time per receiver.
    boost::asio::awaitable<Result> recv();

   private:
    friend class EventChannel;
    struct Impl;
    explicit Receiver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
  };

  // Drops the event when nobody is subscribed. Thread-safe.
  void send(SyncEvent ev);
  std::unique_ptr<Receiver> subscribe();
  std::size_t receiver_count() const;
  // Receivers get Closed once they have drained what is stored; later sends are dropped.
  void close();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace harbolite
