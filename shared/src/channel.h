// An unbounded first-in first-out queue between threads with a receive
// timeout. Sending never blocks. The receiver learns when every sender is
// gone, and a sender learns when the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace norrith {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  int senders = 0;
  bool receiver_alive = true;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (--state_->senders == 0) state_->ready.notify_all();
  }

  // False when the receiver is gone; the item is then dropped.
  bool send(T item) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    state_->ready.notify_one();
    return true;
  }

 private:
  void attach() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<ChannelState<T>> state_;
};

enum class ReceiveStatus { Item, Timeout, Disconnected };

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) = default;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  // Waits at most `timeout` for an item. Items queued before the last sender
  // left are still delivered before Disconnected is reported.
  ReceiveStatus receive(std::chrono::steady_clock::duration timeout, T& out) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    bool woke = state_->ready.wait_for(lock, timeout, [this] {
      return !state_->items.empty() || state_->senders == 0;
    });
    if (!state_->items.empty()) {
      out = std::move(state_->items.front());
      state_->items.pop_front();
      return ReceiveStatus::Item;
    }
    return woke ? ReceiveStatus::Disconnected : ReceiveStatus::Timeout;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace norrith
