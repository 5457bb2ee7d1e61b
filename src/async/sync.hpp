// Waiting primitives for tasks: an async mutex, one-shot, unbounded and watch channels.
// Each is safe to use from any thread; every wait can be cancelled (a race that another branch
// wins cancels it), and cancelling a wait never loses an item.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/asio.hpp"

namespace pellora::async {

// Wakes every task waiting for a change. The epoch protocol makes wake-ups impossible to lose:
// read epoch(), check the condition, then wait(epoch) completes at once if anything was
// notified in between.
class Notifier {
  public:
    Notifier() : m_state(std::make_shared<State>()) {}

    std::uint64_t epoch() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->epoch;
    }

    void notify_all() const;

    template <class Token> auto async_wait(std::uint64_t seen, Token&& token) const {
        return asio::async_initiate<Token, void(std::error_code)>(
            [state = m_state, seen](auto handler) {
                using Handler = decltype(handler);
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto executor = asio::get_associated_executor(handler);
                auto waiter = std::make_shared<Waiter>();
                waiter->resume = [executor, slot,
                                  h = std::make_shared<Handler>(std::move(handler))](
                                     std::error_code ec) mutable {
                    asio::post(executor, [slot, h, ec]() mutable {
                        if (slot.is_connected())
                            slot.clear();
                        (*h)(ec);
                    });
                };
                {
                    std::unique_lock lock(state->mutex);
                    if (state->epoch == seen) {
                        waiter->id = ++state->next_id;
                        state->waiters.push_back(waiter);
                        if (slot.is_connected()) {
                            slot.assign([state, waiter](asio::cancellation_type) {
                                {
                                    std::lock_guard inner(state->mutex);
                                    state->waiters.remove(waiter);
                                }
                                waiter->fire(asio::error::operation_aborted);
                            });
                        }
                        return;
                    }
                }
                waiter->fire({});
            },
            token);
    }

    // Completes when the epoch differs from `seen`. Throws asio's operation_aborted when
    // cancelled.
    Task<void> wait(std::uint64_t seen) const { co_await async_wait(seen, asio::use_awaitable); }

  private:
    struct Waiter {
        std::atomic<bool> fired{false};
        std::uint64_t id = 0;
        std::function<void(std::error_code)> resume;
        void fire(std::error_code ec) {
            if (!fired.exchange(true))
                resume(ec);
        }
    };
    struct State {
        mutable std::mutex mutex;
        std::uint64_t epoch = 0;
        std::uint64_t next_id = 0;
        std::list<std::shared_ptr<Waiter>> waiters;
    };
    std::shared_ptr<State> m_state;
};

inline void Notifier::notify_all() const {
    std::list<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->epoch;
        woken.swap(m_state->waiters);
    }
    for (auto& waiter : woken)
        waiter->fire({});
}

namespace detail {
// Throws asio's operation_aborted when the calling task has been asked to stop. Waits call it
// after waking and before taking anything, so a wait that lost a race leaves its item queued.
inline Task<void> stop_if_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::operation_aborted);
}
} // namespace detail

// ---------------------------------------------------------------------------------------------
// Async mutex: lock() suspends until the lock is free; try_lock() never waits.

class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : m_owner(owner) {}
        Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                m_owner = std::exchange(other.m_owner, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (auto owner = std::exchange(m_owner, nullptr))
                owner->release();
        }
        explicit operator bool() const { return m_owner != nullptr; }

      private:
        AsyncMutex* m_owner = nullptr;
    };

    Task<Guard> lock() {
        while (true) {
            co_await detail::stop_if_cancelled();
            const auto seen = m_notifier.epoch();
            if (auto guard = try_lock())
                co_return std::move(*guard);
            co_await m_notifier.wait(seen);
        }
    }

    std::optional<Guard> try_lock() {
        bool expected = false;
        if (m_locked.compare_exchange_strong(expected, true))
            return Guard(this);
        return std::nullopt;
    }

  private:
    void release() {
        m_locked.store(false);
        m_notifier.notify_all();
    }
    std::atomic<bool> m_locked{false};
    Notifier m_notifier;
};

// ---------------------------------------------------------------------------------------------
// One-shot channel: one value, once. The receiver learns when the sender was dropped unsent.

namespace detail {
template <class T> struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    Notifier notifier;
};
} // namespace detail

template <class T> class OneShotSender {
  public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : m_state(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    // Delivers the value; false (value dropped) when the receiver is gone or it was sent before.
    bool send(T value) {
        if (!m_state)
            return false;
        auto state = std::move(m_state);
        bool delivered = false;
        {
            std::lock_guard lock(state->mutex);
            if (!state->receiver_gone) {
                state->value.emplace(std::move(value));
                delivered = true;
            }
            state->sender_gone = true;
        }
        state->notifier.notify_all();
        return delivered;
    }
    bool is_closed() const {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver_gone;
    }

  private:
    void drop() {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_gone = true;
        }
        m_state->notifier.notify_all();
        m_state.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T> class OneShotReceiver {
  public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : m_state(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneShotReceiver() { drop(); }

    // The value, or nothing when the sender was dropped without sending.
    Task<std::optional<T>> recv() {
        while (true) {
            co_await detail::stop_if_cancelled();
            const auto seen = m_state->notifier.epoch();
            if (auto done = try_recv())
                co_return std::move(*done);
            co_await m_state->notifier.wait(seen);
        }
    }

    // Outer empty: nothing yet. Inner empty: the sender is gone without a value.
    std::optional<std::optional<T>> try_recv() {
        std::lock_guard lock(m_state->mutex);
        if (m_state->value) {
            std::optional<T> out(std::move(m_state->value));
            m_state->value.reset();
            return out;
        }
        if (m_state->sender_gone)
            return std::optional<std::optional<T>>(std::in_place);
        return std::nullopt;
    }

  private:
    // The sender learns that nobody will take the value; a value already sent is released.
    void drop() {
        if (!m_state)
            return;
        std::optional<T> unread;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_gone = true;
            unread = std::move(m_state->value);
            m_state->value.reset();
        }
        m_state.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T> std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Unbounded channel: many senders, one receiver. The receiver sees every queued item, then the
// close (all senders dropped).

namespace detail {
template <class T> struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
    Notifier notifier;
};
} // namespace detail

template <class T> class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    Sender(const Sender& other) : Sender(other.m_state) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() {
        if (!m_state)
            return;
        bool last;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last)
            m_state->notifier.notify_all();
    }

    // Queues the item; false (item dropped) when the receiver is gone.
    bool send(T item) {
        if (!m_state)
            return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->receiver_gone)
                return false;
            m_state->queue.push_back(std::move(item));
        }
        m_state->notifier.notify_all();
        return true;
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T> class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // The next item, or nothing once the channel is closed and drained.
    Task<std::optional<T>> recv() {
        while (true) {
            co_await detail::stop_if_cancelled();
            const auto seen = m_state->notifier.epoch();
            if (auto item = try_recv())
                co_return std::move(*item);
            co_await m_state->notifier.wait(seen);
        }
    }

    // Outer empty: nothing queued yet. Inner empty: closed and drained.
    std::optional<std::optional<T>> try_recv() {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->queue.empty()) {
            std::optional<T> item(std::move(m_state->queue.front()));
            m_state->queue.pop_front();
            return item;
        }
        if (m_state->senders == 0)
            return std::optional<std::optional<T>>(std::in_place);
        return std::nullopt;
    }

  private:
    // Senders see the channel closed; queued items are released outside the lock.
    void drop() {
        if (!m_state)
            return;
        std::deque<T> unread;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_gone = true;
            unread.swap(m_state->queue);
        }
        m_state.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T> std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Watched value: one sender publishes, any number of receivers look or wait.

namespace detail {
template <class T> struct WatchState {
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_gone = false;
    Notifier notifier;
};
} // namespace detail

template <class T> class WatchSender {
  public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
        : m_state(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~WatchSender() { drop(); }

    // Publishes a new value and wakes every waiter.
    void send(T value) {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->value = std::move(value);
            ++m_state->version;
        }
        m_state->notifier.notify_all();
    }

  private:
    void drop() {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_gone = true;
        }
        m_state->notifier.notify_all();
        m_state.reset();
    }
    std::shared_ptr<detail::WatchState<T>> m_state;
};

template <class T> class WatchReceiver {
  public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : m_state(std::move(state)) {}
    WatchReceiver(const WatchReceiver&) = default;
    WatchReceiver& operator=(const WatchReceiver&) = default;

    // The current value, without waiting.
    T get() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    // Waits until the value satisfies the predicate (true), or until the sender is gone
    // while it does not (false). A value that already satisfies it is seen at once.
    template <class Predicate> Task<bool> wait_for(Predicate predicate) {
        while (true) {
            co_await detail::stop_if_cancelled();
            const auto seen = m_state->notifier.epoch();
            {
                std::lock_guard lock(m_state->mutex);
                if (predicate(std::as_const(m_state->value)))
                    co_return true;
                if (m_state->sender_gone)
                    co_return false;
            }
            co_await m_state->notifier.wait(seen);
        }
    }

    bool sender_gone() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->sender_gone;
    }

  private:
    std::shared_ptr<detail::WatchState<T>> m_state;
};

template <class T> std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>();
    state->value = std::move(initial);
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

} // namespace pellora::async
