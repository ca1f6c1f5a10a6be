// The buffer-job worker: `nrt::run_job` performs one buffer job, and
// `NrtRunner` runs jobs on a thread of their own, named "nrt".
//
// Buffer jobs allocate large arrays and decode and encode sound files, so they
// never run on the audio thread and should not stall the server loop either:
// the server submits each parsed command as an NrtRequest and picks the
// NrtResults up later, without blocking (nothing wakes the server when a
// result is ready; it looks after every packet and on every receive time-out).
// The offline renderer calls `run_job` directly, on its own thread.
//
// A job never changes a Buffer in place: every job that changes a slot yields
// a new Buffer, so the engine can keep playing the old one while the job runs.
//
// Thread shape: two unbounded queues (requests in, results out) and one
// worker that takes requests one at a time. Requests wait in one line per
// client, and the worker takes the lines in turns, one job of each: a client
// that queued many long jobs delays another client's job by at most one of
// them. Each client's results come back in that client's submission order.
// Long jobs look at a stop flag between bounded slices of their work;
// stopping (or dropping) the runner raises it, so the running job is
// abandoned within a slice, and every queued request is answered unrun with
// nrt::kStoppedText. An abandoned job yields that failure, never a buffer.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "src/jobs/nrt_job.hpp"
#include "src/platform/thread_name.hpp"

namespace tarnweave::server {

// What a job yields: a new buffer for the slot, an emptied slot, a written
// file, or the job's error text.
using NrtOutcome = std::variant<nrt::Failed, nrt::NewBuffer, nrt::Cleared, nrt::Written>;

namespace nrt {

// The most samples (frames × channels) one buffer may hold: 2^31 f32 values,
// 8 GiB. Anything larger is refused before any memory is asked for.
inline constexpr std::uint64_t kMaxBufferSamples = std::uint64_t{1} << 31;

// What a job abandoned by a stop, and every request still queued then, fail with.
inline constexpr std::string_view kStoppedText = "the server is stopping: the buffer job was abandoned";
// The answer to a job that memory ran out for.
inline constexpr std::string_view kOutOfMemoryText = "out of memory for the request";

// Performs the job on the calling thread. Never throws for lack of memory:
// a buffer too large to describe or to allocate fails the job with a text.
// With `stop`, long work looks at it between slices (of a few milliseconds
// each) and, once it is raised, the job ends with kStoppedText.
NrtOutcome run_job(NrtJob job, const std::atomic<bool>* stop = nullptr);

// frames × channels zeroed samples, or "buffer too large: {} frames x {}
// channels" when the count overflows or exceeds kMaxBufferSamples, or
// "out of memory for a buffer of {} frames x {} channels", or kStoppedText
// when `stop` was raised before the zeroing was through.
Result<std::vector<float>> zeroed_samples(std::uint64_t frames, std::uint64_t channels,
                                          const std::atomic<bool>* stop = nullptr);

// A sample rate as a WAV header holds it: truncated toward zero to an
// unsigned 32-bit integer, saturating; NaN and negative rates give 0.
[[nodiscard]] std::uint32_t header_rate(double rate) noexcept;

namespace detail {

// The lock, the wake-up and the two closable ends of the queues below.
// Closing the sender wakes every waiting receiver.
class QueueEnds {
  public:
    void close_sender() {
        {
            std::lock_guard lock(mutex_);
            sender_closed_ = true;
        }
        ready_.notify_all();
    }
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
    }

  protected:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

// An unbounded queue with one closable sending side and one closable
// receiving side. Sending fails (handing the value back) once the receiver is
// closed; receiving drains what is queued and then reports the end once the
// sender is closed.
template <typename T>
class Queue : public QueueEnds {
  public:
    // The value back when the receiver is gone.
    std::optional<T> send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_closed_) return std::optional<T>(std::move(value));
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
        return std::nullopt;
    }
    // Waits for a value; nothing once the sender is closed and the queue empty.
    std::optional<T> recv_blocking() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || sender_closed_; });
        return pop_locked();
    }
    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }

  private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        return v;
    }

    std::deque<T> items_;
};

// The request queue of the worker: one line per client (told apart by
// `T::client` and its ==), taken in turns, one value of each line at a time.
// The client that gave the last value taken goes behind the others at the
// next take, so a client that starts queueing while another's job runs is
// served next.
// Closing works as Queue's; `take_all` empties every line at once.
template <typename T>
class TurnQueue : public QueueEnds {
  public:
    std::optional<T> send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_closed_) return std::optional<T>(std::move(value));
            auto line = std::find_if(lines_.begin(), lines_.end(),
                                     [&](const Line& l) { return l.items.front().client == value.client; });
            if (line == lines_.end()) {
                lines_.emplace_back();
                lines_.back().items.push_back(std::move(value));
            } else {
                line->items.push_back(std::move(value));
            }
        }
        ready_.notify_one();
        return std::nullopt;
    }
    std::optional<T> recv_blocking() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !lines_.empty() || sender_closed_; });
        if (lines_.empty()) return std::nullopt;
        if (lines_.size() > 1 && last_served_ && lines_.front().items.front().client == *last_served_) {
            lines_.push_back(std::move(lines_.front()));
            lines_.pop_front();
        }
        std::optional<T> v(std::move(lines_.front().items.front()));
        lines_.front().items.pop_front();
        if (lines_.front().items.empty()) lines_.pop_front();
        last_served_ = v->client;
        return v;
    }
    // Every queued value, line after line, each line in its order.
    std::vector<T> take_all() {
        std::lock_guard lock(mutex_);
        std::vector<T> out;
        for (Line& l : lines_)
            for (T& v : l.items) out.push_back(std::move(v));
        lines_.clear();
        return out;
    }

  private:
    struct Line {
        std::deque<T> items;  // never empty while the line is queued
    };
    std::deque<Line> lines_;
    std::optional<std::remove_cvref_t<decltype(std::declval<T&>().client)>> last_served_;
};

}  // namespace detail
}  // namespace nrt

// The worker thread and its two queues. Client is the server's sender
// identity, carried through untouched; requests of equal clients share a line.
template <typename Client>
class NrtThread {
  public:
    using RequestT = NrtRequest<Client>;
    using ResultT = NrtResult<Client>;

    // Starts the "nrt" thread. Failing to start it is fatal.
    static NrtThread spawn() { return NrtThread(); }

    NrtThread(NrtThread&&) noexcept = default;
    NrtThread& operator=(NrtThread&&) = delete;
    NrtThread(const NrtThread&) = delete;
    NrtThread& operator=(const NrtThread&) = delete;

    ~NrtThread() { stop(); }

    // Raises the stop flag, so that the running job is abandoned within a
    // slice of its work, answers every queued request with kStoppedText,
    // closes the request queue and joins the worker. The results stay to be
    // taken. Later calls do nothing.
    void stop() {
        if (!requests_) return;  // moved from
        stop_->store(true, std::memory_order_relaxed);
        requests_->close_sender();
        for (RequestT& req : requests_->take_all()) {
            (void)results_->send(ResultT{nrt::Failed{std::string(nrt::kStoppedText)}, std::move(req.client),
                                         std::move(req.address), static_cast<std::int32_t>(req.bufnum), req.seq});
        }
        if (thread_.joinable()) thread_.join();
    }

    // Queues the request without blocking; hands it back when the worker is gone.
    [[nodiscard]] std::optional<RequestT> submit(RequestT request) {
        return requests_->send(std::move(request));
    }

    // The oldest finished result, or nothing when none is waiting.
    [[nodiscard]] std::optional<ResultT> try_result() { return results_->try_recv(); }

  private:
    using RequestQueue = nrt::detail::TurnQueue<RequestT>;
    using ResultQueue = nrt::detail::Queue<ResultT>;
    using StopFlag = std::atomic<bool>;

    NrtThread()
        : requests_(std::make_shared<RequestQueue>()),
          results_(std::make_shared<ResultQueue>()),
          stop_(std::make_shared<StopFlag>(false)) {
        try {
            thread_ = std::thread(&NrtThread::work, requests_, results_, stop_);
        } catch (const std::system_error&) {
            std::fputs("failed to spawn the NRT thread\n", stderr);
            std::abort();
        }
    }

    // The worker's loop. Whatever ends it, normally or by an exception, closes
    // the receiving end of the request queue, so later submits are refused
    // instead of waiting forever for an answer.
    static void work(std::shared_ptr<RequestQueue> requests, std::shared_ptr<ResultQueue> results,
                     std::shared_ptr<StopFlag> stop) {
        engine::name_thread(pthread_self(), "nrt");
        struct CloseOnExit {
            RequestQueue& q;
            ~CloseOnExit() { q.close_receiver(); }
        } close_on_exit{*requests};
        try {
            while (std::optional<RequestT> req = requests->recv_blocking()) {
                // Memory running out in a job fails that job alone.
                std::optional<NrtOutcome> outcome;
                try {
                    outcome.emplace(nrt::run_job(std::move(req->job), stop.get()));
                } catch (const std::bad_alloc&) {
                    outcome.emplace(nrt::Failed{std::string(nrt::kOutOfMemoryText)});
                }
                ResultT result{std::move(*outcome), std::move(req->client), std::move(req->address),
                               static_cast<std::int32_t>(req->bufnum), req->seq};
                // The results' receiver is gone: nobody will read anything more.
                if (results->send(std::move(result))) break;
            }
        } catch (...) {
            // An abnormal end of the worker; the server learns of it through
            // refused submits ("NRT thread is down").
        }
    }

    std::shared_ptr<RequestQueue> requests_;
    std::shared_ptr<ResultQueue> results_;
    std::shared_ptr<StopFlag> stop_;
    std::thread thread_;
};

static_assert(std::is_same_v<NrtOutcome, NrtResult<int>::Outcome>);

// The server's buffer-job runner.
template <typename Client>
class NrtRunner {
  public:
    using RequestT = NrtRequest<Client>;
    using ResultT = NrtResult<Client>;

    static NrtRunner spawn() { return NrtRunner(NrtThread<Client>::spawn()); }

    // Queues the request; hands it back when the worker is gone.
    [[nodiscard]] std::optional<RequestT> submit(RequestT request) {
        return thread_.submit(std::move(request));
    }
    // The oldest finished result without waiting, or nothing.
    [[nodiscard]] std::optional<ResultT> try_take() { return thread_.try_result(); }
    // Abandons the running job and answers the queued ones (NrtThread::stop).
    void stop() { thread_.stop(); }

  private:
    explicit NrtRunner(NrtThread<Client> thread) : thread_(std::move(thread)) {}
    NrtThread<Client> thread_;
};

}  // namespace tarnweave::server
