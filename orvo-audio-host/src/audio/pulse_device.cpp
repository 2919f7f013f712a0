#include "audio/pulse_device.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include "audio/stream_clock.h"
#include "engine_runtime/seqlock.h"
#include "support/utf8_text.h"
#include "numeric.h"

namespace pulse_device {

namespace dl = device_layer;
using Clock = std::chrono::steady_clock;
using device_layer::monotonic_ns;

namespace {

std::atomic<std::uint64_t> connections{0};

// The rates an output stream opens at: the server converts each to its
// sink's own, and the engine renders at none beyond them.
constexpr std::uint32_t OUTPUT_MIN_RATE = numeric::MIN_SAMPLE_RATE_HZ;
constexpr std::uint32_t OUTPUT_MAX_RATE = numeric::MAX_SAMPLE_RATE_HZ;
static_assert(OUTPUT_MAX_RATE <= PA_RATE_MAX);
// How long destroying a stream waits for its loop thread.
constexpr std::chrono::milliseconds STREAM_CLOSE_LIMIT{1000};
// How long a request waits for the attempt after a silence.
constexpr std::chrono::milliseconds SILENCE_GRACE{250};
constexpr std::string_view NO_ANSWER_TEXT = "the sound server did not answer";
// A stream that was not built, and whether the server failed to answer in time.
struct BuildFailure {
    dl::LayerError error;
    bool no_answer = false;
};
// The buffer size an input stream asks the server for.
constexpr std::uint32_t INPUT_FRAGMENT_FRAMES = 512;

// How long a stream's latency is waited for until its loop first notes it,
// and how often it is looked at meanwhile.
constexpr std::chrono::milliseconds FIRST_LATENCY_LIMIT{500};
constexpr std::chrono::milliseconds LATENCY_POLL_INTERVAL{2};

// Round-robin priority of the threads that render.
constexpr int CALLBACK_PRIORITY = 70;

// At normal priority any busy process can hold a stream's thread past what
// the server has buffered, so the thread asks for real-time scheduling once
// its stream is ready, before its first buffer (which dates a take), as
// audio servers do for their own threads; where that is refused it stays as
// it is.
void raise_callback_priority() noexcept {
    sched_param param{};
    param.sched_priority = CALLBACK_PRIORITY;
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

}  // namespace

// One answer a request thread waits for, set once from the loop thread.
template <class T>
class Pending {
public:
    void finish(T value) {
        {
            std::lock_guard lock(lock_);
            if (value_) return;
            value_ = std::move(value);
        }
        changed_.notify_all();
    }
    bool settled() {
        std::lock_guard lock(lock_);
        return value_.has_value();
    }
    // None when the deadline passed first.
    std::optional<T> wait_until(Clock::time_point deadline) {
        std::unique_lock lock(lock_);
        changed_.wait_until(lock, deadline, [&] { return value_.has_value(); });
        return value_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<T> value_;
};

// A pa_mainloop run by a thread of ours. Work posted from other threads runs
// on it between iterations; libpulse objects of the loop are touched there
// only. The loop's state outlives its owner while the thread runs.
class Loop {
public:
    using Job = std::function<void()>;

    static std::shared_ptr<Loop> start(const char* thread_name) {
        auto loop = std::shared_ptr<Loop>(new Loop());
        loop->core_->loop = pa_mainloop_new();
        if (loop->core_->loop == nullptr) return nullptr;
        loop->thread_ = std::thread([core = loop->core_, name = std::string(thread_name)] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            run(*core);
        });
        return loop;
    }

    ~Loop() { stop({}, std::chrono::milliseconds(0)); }

    pa_mainloop_api* api() const { return pa_mainloop_get_api(core_->loop); }

    // The wake-up is written once the lock is let go: it wakes the loop
    // thread, which renders at a real-time priority and would find the lock
    // held by a thread it had just preempted.
    bool post(Job job) {
        {
            std::lock_guard lock(core_->lock);
            if (core_->quit) return false;
            core_->jobs.push_back(std::move(job));
            core_->posted.store(true);
        }
        pa_mainloop_wakeup(core_->loop);
        return true;
    }

    // Runs `last` on the loop, ends it, and waits up to `limit` for its
    // thread; a thread that does not end in time is left to end alone.
    void stop(Job last, std::chrono::milliseconds limit) {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(core_->lock);
            if (last) core_->jobs.push_back(std::move(last));
            core_->quit = true;
            core_->posted.store(true);
        }
        pa_mainloop_wakeup(core_->loop);
        std::unique_lock lock(core_->lock);
        if (core_->ended.wait_for(lock, limit, [&] { return core_->finished; })) {
            lock.unlock();
            thread_.join();
        } else {
            lock.unlock();
            thread_.detach();
        }
    }

private:
    struct Core {
        pa_mainloop* loop = nullptr;
        std::mutex lock;  // jobs and flags; never held inside libpulse
        std::condition_variable ended;
        std::vector<Job> jobs;
        std::atomic<bool> posted{false};  // jobs may be waiting
        bool quit = false;
        bool finished = false;
        ~Core() {
            if (loop != nullptr) pa_mainloop_free(loop);
        }
    };

    Loop() : core_(std::make_shared<Core>()) {}

    // The loop thread renders (stream callbacks run here): between posts it
    // neither allocates nor waits on a lock. Jobs whose lock another thread
    // holds now are looked for again within LOCK_RETRY_US, without spinning:
    // at a real-time priority a spin would keep the holder (on the same core)
    // from ever letting go.
    static constexpr int LOCK_RETRY_US = 1000;
    static void run(Core& core) {
        std::vector<Job> running;
        for (;;) {
            bool quit = false;
            bool lock_busy = false;
            if (core.posted.load()) {
                std::unique_lock lock(core.lock, std::try_to_lock);
                if (lock.owns_lock()) {
                    running.swap(core.jobs);
                    core.posted.store(false);
                    quit = core.quit;
                } else {
                    lock_busy = true;
                }
            }
            for (Job& job : running) job();
            running.clear();
            if (quit) {
                std::lock_guard lock(core.lock);
                if (core.jobs.empty()) break;
                core.posted.store(true);
                continue;
            }
            // Preparing clears the wake-ups written so far: jobs posted before
            // it wake the poll here.
            if (pa_mainloop_prepare(core.loop, lock_busy ? LOCK_RETRY_US : -1) < 0) break;
            if (!lock_busy && core.posted.load()) pa_mainloop_wakeup(core.loop);
            if (pa_mainloop_poll(core.loop) < 0 || pa_mainloop_dispatch(core.loop) < 0) break;
        }
        {
            std::lock_guard lock(core.lock);
            core.finished = true;
            core.quit = true;
        }
        core.ended.notify_all();
    }

    std::shared_ptr<Core> core_;
    std::thread thread_;
};

namespace {

// A new connection with the client settings of this process (autospawn
// included), without shared memory (see the header).
pa_context* new_context(pa_mainloop_api* api) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "orvo-audio-host");
    pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
    pa_context* context = pa_context_new_with_proplist(api, "orvo-audio-host", props);
    pa_proplist_free(props);
    if (context == nullptr) return nullptr;
    connections.fetch_add(1);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        pa_context_unref(context);
        return nullptr;
    }
    return context;
}

// Disconnects and lets go of a connection; on its loop, never from one of
// its own callbacks.
void end_context(pa_context*& context) {
    if (context == nullptr) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

std::string context_error(pa_context* context) {
    return pa_strerror(context != nullptr ? pa_context_errno(context) : PA_ERR_UNKNOWN);
}

}  // namespace

// ---- the query connection ----

struct Session;

// One enumeration in progress, on the query loop: three questions.
struct Gathering {
    Session* session = nullptr;
    std::shared_ptr<Pending<std::optional<Snapshot>>> answer;
    Snapshot found;
    std::vector<Device> sources;
    int left = 3;
    bool failed = false;

    void part_done(bool ok);
};

// The layer's query connection, on the query loop only.
struct Session {
    pa_context* context = nullptr;
    // Waiting for the connection: called with it once ready, null once it failed.
    std::vector<std::function<void(pa_context*)>> waiting;
    // Enumerations asked on the connection: a connection that fails cancels
    // its questions without an answer, so they end here.
    std::vector<std::shared_ptr<Gathering>> asked;

    ~Session() { end_context(context); }

    // Ends the connection and what waits on it: a callback waiting for the
    // connection holds the session, which would otherwise keep itself and
    // its connection for ever.
    void close() {
        auto pending = std::exchange(waiting, {});
        asked.clear();
        end_context(context);
        pending.clear();
    }

    void forget(Gathering* gathering) {
        std::erase_if(asked, [&](const auto& g) { return g.get() == gathering; });
    }

    static void on_state(pa_context* context, void* user) {
        auto* session = static_cast<Session*>(user);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) return;
        const bool ready = state == PA_CONTEXT_READY;
        auto waiting = std::exchange(session->waiting, {});
        for (auto& then : waiting) then(ready ? context : nullptr);
        if (ready) return;
        for (auto& gathering : std::exchange(session->asked, {})) gathering->answer->finish(std::nullopt);
    }

    // Calls `then` with a ready connection, made afresh when there is none
    // or the last one failed; with null when connecting fails.
    void with_context(pa_mainloop_api* api, std::function<void(pa_context*)> then) {
        if (context != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) end_context(context);
        if (context == nullptr) {
            context = new_context(api);
            if (context == nullptr) return then(nullptr);
            pa_context_set_state_callback(context, &Session::on_state, this);
        }
        if (pa_context_get_state(context) == PA_CONTEXT_READY) return then(context);
        waiting.push_back(std::move(then));
    }
};

void Gathering::part_done(bool ok) {
    if (!ok) failed = true;
    if (--left > 0) return;
    if (failed) {
        answer->finish(std::nullopt);
    } else {
        // By the server's names, not in the order devices appeared: the ids
        // numbered from this order then name the same units after a replug
        // or a restart.
        const auto by_key = [](const Device& a, const Device& b) { return a.key < b.key; };
        std::sort(found.devices.begin(), found.devices.end(), by_key);
        std::sort(sources.begin(), sources.end(), by_key);
        for (auto& source : sources) found.devices.push_back(std::move(source));
        answer->finish(std::move(found));
    }
    session->forget(this);  // the last use of this gathering
}

namespace {

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    auto* gathering = static_cast<Gathering*>(user);
    if (info != nullptr) {
        gathering->found.default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        gathering->found.default_source = info->default_source_name != nullptr ? info->default_source_name : "";
    }
    gathering->part_done(info != nullptr);
}

template <class Info>
Device device_from(const Info& info, dl::Direction direction) {
    Device device;
    device.key = info.name != nullptr ? info.name : "";
    // A device described by nothing but white space is named by the server's name for it.
    const bool described = info.description != nullptr && !utf8_text::trim(info.description).empty();
    device.name = described ? info.description : device.key;
    device.index = info.index;
    device.direction = direction;
    device.channels = info.sample_spec.channels;
    device.rate = info.sample_spec.rate;
    return device;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* gathering = static_cast<Gathering*>(user);
    if (eol == 0 && info != nullptr)
        return gathering->found.devices.push_back(device_from(*info, dl::Direction::Output));
    gathering->part_done(eol > 0);
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* gathering = static_cast<Gathering*>(user);
    if (eol == 0 && info != nullptr) return gathering->sources.push_back(device_from(*info, dl::Direction::Input));
    gathering->part_done(eol > 0);
}

// Asks the three questions of an enumeration on a ready connection.
void ask_devices(Session& session, pa_context* context, const std::shared_ptr<Gathering>& gathering) {
    session.asked.push_back(gathering);
    Gathering* g = gathering.get();
    pa_operation* ops[3] = {pa_context_get_server_info(context, &on_server_info, g), nullptr, nullptr};
    if (ops[0] != nullptr) ops[1] = pa_context_get_sink_info_list(context, &on_sink, g);
    if (ops[1] != nullptr) ops[2] = pa_context_get_source_info_list(context, &on_source, g);
    // A question not asked is a failed part; the parts asked still answer.
    for (pa_operation* op : ops) {
        if (op != nullptr) pa_operation_unref(op);
        else g->part_done(false);
    }
}

}  // namespace

// ---- streams ----

KeyText KeyText::of(const char* name) noexcept {
    KeyText text;
    if (name == nullptr) return text;
    const std::size_t length = ::strnlen(name, text.bytes.size());
    text.fits = length < text.bytes.size();
    if (!text.fits) return text;
    text.length = static_cast<std::uint16_t>(length);
    std::memcpy(text.bytes.data(), name, length);
    return text;
}

KeyText KeyText::of(const char* name, std::uint32_t index) noexcept {
    KeyText text = of(name);
    if (index != PA_INVALID_INDEX) text.index = index;
    return text;
}

std::string KeyText::text() const {
    if (!fits) return TOO_LONG;
    return std::string(bytes.data(), length);
}

void NamesByIndex::replace(const std::vector<Device>& devices) {
    std::lock_guard lock(mutex_);
    devices_ = devices;
}

std::optional<std::string> NamesByIndex::find(dl::Direction direction, std::uint32_t index) {
    std::lock_guard lock(mutex_);
    for (const Device& d : devices_)
        if (d.direction == direction && d.index == index) return d.key;
    return std::nullopt;
}

// What a stream shares between its loop thread and the control threads. The
// loop thread calls the renderer, receiver and sink only between enter() and
// leave(), so once the owner has set `closed` and seen `busy` at 0, nothing
// is called again.
struct StreamEntry {
    dl::Direction direction = dl::Direction::Output;
    std::shared_ptr<Loop> loop;

    std::atomic<bool> closed{false};
    std::atomic<bool> failed{false};
    std::atomic<int> busy{0};
    // The stream's latency in frames as its loop thread last read it after a
    // buffer, or from the server's first timing (-1: not known yet); control
    // threads read it without asking.
    std::atomic<std::int64_t> latency_frames{-1};

    // Set before the loop starts; read on the loop thread.
    std::string device;  // the sink or source asked for
    pa_sample_spec spec{};
    pa_buffer_attr attr{};
    std::uint16_t channels = 0;
    std::uint32_t frames = 0;
    std::size_t bytes_per_buffer = 0;
    std::size_t bytes_per_frame = 0;
    std::shared_ptr<dl::OutputRenderer> renderer;
    std::shared_ptr<dl::InputReceiver> receiver;
    std::shared_ptr<dl::StreamErrorSink> errors;
    std::shared_ptr<NamesByIndex> names;  // the layer's, for a name too long to hand on
    // Until the stream is ready: the request waiting for it (none: ready;
    // a text: the failure).
    std::shared_ptr<Pending<std::optional<std::string>>> building;
    // On the loop thread: the start waiting for its uncork (none: started).
    // Held here, as the server may drop the question unanswered.
    std::shared_ptr<Pending<std::optional<dl::LayerError>>> starting;

    // On the loop thread only.
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool prioritised = false;
    std::optional<stream_clock::StreamClock> clock;

    // The sink or source it plays on now: the loop thread (which renders)
    // writes it without a lock, control threads read it.
    seqlock::SeqLock<KeyText> key;

    // On the loop thread, once.
    void prioritise() noexcept {
        if (std::exchange(prioritised, true)) return;
        raise_callback_priority();
    }

    // On a control thread; a name too long to hand on is looked up by its
    // index in the layer's latest enumeration.
    std::string playing_on() const {
        const KeyText now = key.load();
        if (now.fits || !now.index || !names) return now.text();
        return names->find(direction, *now.index).value_or(KeyText::TOO_LONG);
    }

    bool enter() noexcept {
        busy.fetch_add(1);
        if (!closed.load() && !failed.load()) return true;
        busy.fetch_sub(1);
        return false;
    }
    void leave() noexcept { busy.fetch_sub(1); }

    // On the loop thread: a stream being built answers its request; a built
    // one reports once to its sink, and nothing is called after that.
    void fail(const std::string& text) noexcept {
        if (starting) std::exchange(starting, nullptr)->finish(dl::platform_failure(text));
        if (building) {
            std::exchange(building, nullptr)->finish(text);
            return;
        }
        busy.fetch_add(1);
        if (!closed.load() && !failed.exchange(true)) errors->stream_error(dl::platform_failure(text).text);
        busy.fetch_sub(1);
    }

    // On a control thread: true when no callback runs once this returns.
    // A callback held past STREAM_CLOSE_LIMIT (a renderer that blocks) is
    // left running: false, and the caller must then free nothing the
    // callback may use; the entry, shared with the loop's jobs, keeps the
    // renderer, receiver and sink alive until the loop thread ends.
    bool close() noexcept {
        closed.store(true);
        const auto until = Clock::now() + STREAM_CLOSE_LIMIT;
        while (busy.load() != 0) {
            if (Clock::now() >= until) return false;
            std::this_thread::yield();
        }
        return true;
    }

    // On the loop thread: the stream and its connection go.
    void end() noexcept {
        if (stream != nullptr) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_moved_callback(stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream, nullptr, nullptr);
            pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context != nullptr) pa_context_set_subscribe_callback(context, nullptr, nullptr);
        end_context(context);
        starting.reset();
    }

    // On the loop thread: from the stream's timing, no question to the server.
    // An output's buffers are dated by the stream clock after what the
    // stream holds, so its latency is the sink's own; an input's is all it
    // waited, in the source and in the stream.
    void note_latency(pa_stream* s) noexcept {
        pa_usec_t latency = 0;
        int negative = 0;
        if (direction == dl::Direction::Output) {
            const pa_timing_info* timing = pa_stream_get_timing_info(s);
            if (timing == nullptr) return;
            latency = timing->sink_usec;
        } else if (pa_stream_get_latency(s, &latency, &negative) < 0 || negative) {
            return;
        }
        const std::uint64_t latency_in_frames = latency * spec.rate / 1'000'000;
        latency_frames.store(latency_in_frames <= 0xffffffffu ? static_cast<std::int64_t>(latency_in_frames) : -1);
    }

    void note_device() noexcept {
        key.write(KeyText::of(pa_stream_get_device_name(stream), pa_stream_get_device_index(stream)));
    }

    // The stream's connection: once ready, the stream is made on it.
    static void on_context_state(pa_context* c, void* user) {
        auto* self = static_cast<StreamEntry*>(user);
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY && self->stream == nullptr) {
            if (self->direction == dl::Direction::Output) self->watch_devices();
            if (!self->make_stream()) self->fail(context_error(c));
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            self->fail(context_error(c));
        }
    }

    bool make_stream() {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
        stream = pa_stream_new_with_proplist(context, "orvo-audio-host", &spec, nullptr, props);
        pa_proplist_free(props);
        if (stream == nullptr) return false;
        pa_stream_set_state_callback(stream, &StreamEntry::on_stream_state, this);
        pa_stream_set_moved_callback(stream, &StreamEntry::on_moved, this);
        pa_stream_set_latency_update_callback(stream, &StreamEntry::on_latency_update, this);
        // A record stream sets its source's latency only when it asks to
        // adjust it (to its fragment); otherwise an idle source stays at its
        // own, seconds long, and delivers a take in lumps that size.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
            (direction == dl::Direction::Input ? PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY : 0));
        if (direction == dl::Direction::Output) {
            pa_stream_set_write_callback(stream, &StreamEntry::on_write, this);
            pa_stream_set_underflow_callback(stream, &StreamEntry::on_underflow, this);
            return pa_stream_connect_playback(stream, device.c_str(), &attr, flags, nullptr, nullptr) == 0;
        }
        pa_stream_set_read_callback(stream, &StreamEntry::on_read, this);
        return pa_stream_connect_record(stream, device.c_str(), &attr, flags) == 0;
    }

    // An output's connection hears of every sink that comes, goes or
    // changes: another sink of the same description going renumbers the ids,
    // the stream's own among them.
    void watch_devices() {
        pa_context_set_subscribe_callback(context, &StreamEntry::on_device_event, this);
        pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr);
        // Without the subscription the stream plays all the same.
        if (op != nullptr) pa_operation_unref(op);
    }

    // On the loop thread, which renders: a flag for the sink, nothing more.
    // A change counts too: a description changed renames the sink and may
    // renumber the others.
    static void on_device_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* user) {
        auto* self = static_cast<StreamEntry*>(user);
        if (!self->enter()) return;
        self->errors->devices_changed();
        self->leave();
    }

    static void on_stream_state(pa_stream* s, void* user) {
        auto* self = static_cast<StreamEntry*>(user);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY && self->building) {
            self->prioritise();
            self->note_device();
            std::exchange(self->building, nullptr)->finish(std::nullopt);
        } else if (!PA_STREAM_IS_GOOD(state)) {
            self->fail(context_error(self->context));
        }
    }

    static void on_uncorked(pa_stream*, int success, void* user) {
        auto* self = static_cast<StreamEntry*>(user);
        if (!self->starting) return;
        std::optional<dl::LayerError> failure;
        if (success == 0) failure = dl::layer_error(dl::DEVICE_GONE_AT_START_TEXT);
        std::exchange(self->starting, nullptr)->finish(std::move(failure));
    }

    static void on_moved(pa_stream*, void* user) {
        auto* self = static_cast<StreamEntry*>(user);
        self->note_device();
        if (!self->enter()) return;
        self->errors->stream_moved();
        self->leave();
    }

    // The server's first timing makes the latency known before the first
    // buffer does (a new output's next request may be half a second off, an
    // input's first data further still); from then on the buffers note it.
    static void on_latency_update(pa_stream* s, void* user) {
        auto* self = static_cast<StreamEntry*>(user);
        if (self->latency_frames.load() < 0) self->note_latency(s);
    }

    // The server played silence; the stream clock restarts at the next
    // callback by itself, so there is nothing more to do.
    static void on_underflow(pa_stream*, void*) {}

    // Renders whole buffers into the room the server asks to be filled, in
    // memory libpulse hands out (no allocation of ours).
    static void on_write(pa_stream* s, std::size_t room, void* user) {
        auto* self = static_cast<StreamEntry*>(user);
        if (!self->enter()) return;
        self->prioritise();
        const std::size_t bytes = self->bytes_per_buffer;
        // A drop that gave up waiting for a held render sees no buffer after it.
        while (room >= bytes && !self->closed.load(std::memory_order_relaxed)) {
            void* data = nullptr;
            std::size_t got = bytes;
            if (pa_stream_begin_write(s, &data, &got) < 0 || data == nullptr) break;
            if (got < bytes) {
                pa_stream_cancel_write(s);
                break;
            }
            const std::int64_t instant = self->clock->instant(monotonic_ns(), self->frames);
            self->renderer->render(static_cast<float*>(data), static_cast<std::size_t>(self->frames) * self->channels,
                                   instant);
            if (pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
            room -= bytes;
        }
        self->note_latency(s);
        self->leave();
    }

    static void on_read(pa_stream* s, std::size_t, void* user) {
        const std::int64_t instant = monotonic_ns();
        auto* self = static_cast<StreamEntry*>(user);
        const bool open = self->enter();
        if (open) self->prioritise();
        // Everything readable is taken, delivered or not.
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            if (open && data != nullptr)
                self->receiver->receive(data, bytes / self->bytes_per_frame * self->channels, instant);
            pa_stream_drop(s);
        }
        if (open) {
            self->note_latency(s);
            self->leave();
        }
    }
};

namespace {

// Stops a stream's callbacks now and ends it on its loop, waiting a bounded
// time. A callback still running at the bound keeps what it uses: the
// renderer, receiver and sink stay with the entry, which the loop's last job
// holds until the loop thread ends (the callback returned) or for ever.
void close_stream(const std::shared_ptr<StreamEntry>& entry) {
    const bool quiet = entry->close();
    if (entry->loop)
        entry->loop->stop([entry] { entry->end(); }, quiet ? STREAM_CLOSE_LIMIT : std::chrono::milliseconds(0));
    if (!quiet) return;
    entry->renderer.reset();
    entry->receiver.reset();
    entry->errors.reset();
}

// Starts the stream's loop and connection and waits until the stream is
// ready, it failed, or the deadline passed.
std::expected<void, BuildFailure> build_stream(const std::shared_ptr<StreamEntry>& entry, Clock::time_point deadline) {
    entry->loop = Loop::start(entry->direction == dl::Direction::Output ? "pulse-output" : "pulse-input");
    if (!entry->loop) return std::unexpected(BuildFailure{dl::platform_failure("no main loop")});
    entry->building = std::make_shared<Pending<std::optional<std::string>>>();
    const auto building = entry->building;
    entry->loop->post([entry, api = entry->loop->api()] {
        entry->context = new_context(api);
        if (entry->context == nullptr) return entry->fail("no connection to the server");
        pa_context_set_state_callback(entry->context, &StreamEntry::on_context_state, entry.get());
    });
    const auto answer = building->wait_until(deadline);
    if (answer && !*answer) return {};
    close_stream(entry);
    if (!answer) return std::unexpected(BuildFailure{dl::platform_failure(NO_ANSWER_TEXT), true});
    return std::unexpected(BuildFailure{dl::platform_failure(**answer)});
}

class PulseOutput final : public dl::OutputStream {
public:
    explicit PulseOutput(std::shared_ptr<StreamEntry> entry) : entry_(std::move(entry)) {}
    ~PulseOutput() override { close_stream(entry_); }
    std::uint32_t buffer_frames() const noexcept override { return entry_->frames; }
    std::optional<std::string> device_key() const override { return entry_->playing_on(); }

private:
    std::shared_ptr<StreamEntry> entry_;
};

class PulseInput final : public dl::InputStream {
public:
    PulseInput(std::shared_ptr<StreamEntry> entry, std::function<Clock::time_point()> deadline)
        : entry_(std::move(entry)), deadline_(std::move(deadline)) {}
    ~PulseInput() override { close_stream(entry_); }

    // Answered by the server's reply, or at once when the stream or its
    // connection fails first.
    std::expected<void, dl::LayerError> start() override {
        auto answer = std::make_shared<Pending<std::optional<dl::LayerError>>>();
        const auto entry = entry_;
        const bool posted = entry_->loop->post([entry, answer] {
            const auto gone = dl::layer_error(dl::DEVICE_GONE_AT_START_TEXT);
            if (entry->stream == nullptr || pa_stream_get_state(entry->stream) != PA_STREAM_READY)
                return answer->finish(gone);
            pa_operation* op = pa_stream_cork(entry->stream, 0, &StreamEntry::on_uncorked, entry.get());
            if (op == nullptr) return answer->finish(gone);
            pa_operation_unref(op);
            if (entry->starting) std::exchange(entry->starting, nullptr)->finish(gone);
            entry->starting = answer;
        });
        const auto started = posted ? answer->wait_until(deadline_()) : std::nullopt;
        if (!started) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_AT_START_TEXT));
        if (*started) return std::unexpected(**started);
        return {};
    }

private:
    std::shared_ptr<StreamEntry> entry_;
    std::function<Clock::time_point()> deadline_;
};

std::optional<pa_sample_format_t> pulse_format(dl::SampleFormat format) {
    switch (format) {
        case dl::SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
        case dl::SampleFormat::I16: return PA_SAMPLE_S16LE;
        case dl::SampleFormat::I32: return PA_SAMPLE_S32LE;
        default: return std::nullopt;
    }
}

}  // namespace

// ---- the layer ----

PulseLayer::PulseLayer()
    : deadline_box_(std::make_shared<DeadlineBox>()), names_by_index_(std::make_shared<NamesByIndex>()) {}

PulseLayer::~PulseLayer() {
    if (query_loop_)
        query_loop_->stop(
            [session = std::move(session_)]() mutable {
                if (session) session->close();
                session.reset();
            },
            STREAM_CLOSE_LIMIT);
}

std::uint64_t PulseLayer::connections_made() const noexcept { return connections.load(); }

Clock::time_point DeadlineBox::until() {
    std::lock_guard held(mutex);
    const auto own = Clock::now() + SERVER_ANSWER_LIMIT;
    return request ? std::min(own, *request) : own;
}

void PulseLayer::set_request_deadline(std::optional<Clock::time_point> deadline) {
    std::lock_guard lock(deadline_box_->mutex);
    deadline_box_->request = deadline;
}

Clock::time_point PulseLayer::deadline() const { return deadline_box_->until(); }

void PulseLayer::note_silence() {
    if (silence_) return;
    if (!query_loop_) {
        query_loop_ = Loop::start("pulse-query");
        session_ = std::make_shared<Session>();
    }
    if (!query_loop_) return;
    auto attempt = std::make_shared<Pending<bool>>();
    const bool posted = query_loop_->post([api = query_loop_->api(), session = session_, attempt] {
        // The connection that went silent ends with what was asked on it.
        session->close();
        session->with_context(api, [attempt](pa_context* context) { attempt->finish(context != nullptr); });
    });
    if (posted) silence_ = std::move(attempt);
}

bool PulseLayer::awaiting_server() {
    std::shared_ptr<Pending<bool>> attempt;
    {
        std::lock_guard lock(lock_);
        attempt = silence_;
    }
    return attempt && !attempt->settled();
}

bool PulseLayer::server_may_answer(Clock::time_point until) {
    std::shared_ptr<Pending<bool>> attempt;
    {
        std::lock_guard lock(lock_);
        attempt = silence_;
    }
    if (!attempt) return true;
    // A server continued answers the attempt at once.
    if (!attempt->wait_until(std::min(until, Clock::now() + SILENCE_GRACE))) return false;
    std::lock_guard lock(lock_);
    if (silence_ == attempt) silence_.reset();
    return true;
}

std::expected<std::vector<dl::DeviceHandle>, dl::LayerError> PulseLayer::devices() {
    std::shared_ptr<Loop> loop;
    std::shared_ptr<Session> session;
    Clock::time_point until;
    {
        std::lock_guard lock(lock_);
        if (!query_loop_) {
            query_loop_ = Loop::start("pulse-query");
            session_ = std::make_shared<Session>();
        }
        loop = query_loop_;
        session = session_;
        until = deadline();
    }
    std::optional<std::optional<Snapshot>> answer;
    const bool silent = !server_may_answer(until);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    if (loop && !silent) {
        auto pending = std::make_shared<Pending<std::optional<Snapshot>>>();
        // The loop's api lives as long as its thread; the Loop object may not.
        const bool posted = loop->post([api = loop->api(), session, pending, ran] {
            ran->store(true);
            session->with_context(api, [session, pending](pa_context* context) {
                if (context == nullptr) return pending->finish(std::nullopt);
                auto gathering = std::make_shared<Gathering>();
                gathering->session = session.get();
                gathering->answer = pending;
                ask_devices(*session, context, gathering);
            });
        });
        if (posted) answer = pending->wait_until(until);
    }
    std::lock_guard lock(lock_);
    if (!silent && !answer && query_loop_ == loop && loop) {
        if (ran->load()) {
            note_silence();
        } else {
            // The loop did not answer in time: it is left to end alone, and
            // the next request starts another.
            silence_.reset();
            loop->stop(
                [session = std::move(session_)]() mutable {
                    if (session) session->close();
                    session.reset();
                },
                std::chrono::milliseconds(0));
            query_loop_.reset();
        }
    }
    // No server answering: no device.
    snapshot_ = answer && *answer ? std::move(**answer) : Snapshot{};
    names_by_index_->replace(snapshot_.devices);
    std::vector<dl::DeviceHandle> handles;
    for (std::uint32_t i = 0; i < snapshot_.devices.size(); ++i) handles.push_back({i, false});
    return handles;
}

std::optional<Device> PulseLayer::device_of(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    if (device.index >= snapshot_.devices.size()) return std::nullopt;
    return snapshot_.devices[device.index];
}

bool PulseLayer::supports(dl::DeviceHandle device, dl::Direction direction) {
    const auto found = device_of(device);
    return found && found->direction == direction && found->channels > 0;
}

std::expected<std::string, dl::LayerError> PulseLayer::device_name(dl::DeviceHandle device) {
    const auto found = device_of(device);
    if (!found) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    return found->name;
}

std::optional<std::string> PulseLayer::device_key(dl::DeviceHandle device) {
    const auto found = device_of(device);
    if (!found) return std::nullopt;
    return found->key;
}

std::expected<dl::DeviceHandle, dl::LayerError> PulseLayer::default_device(dl::Direction direction) {
    std::lock_guard lock(lock_);
    const std::string& key = direction == dl::Direction::Output ? snapshot_.default_sink : snapshot_.default_source;
    for (std::uint32_t i = 0; i < snapshot_.devices.size(); ++i) {
        const Device& d = snapshot_.devices[i];
        if (d.direction == direction && d.key == key && !key.empty()) return dl::DeviceHandle{i, true};
    }
    return std::unexpected(dl::platform_failure("no default device"));
}

std::expected<std::vector<dl::ConfigRange>, dl::LayerError> PulseLayer::output_ranges(dl::DeviceHandle device) {
    const auto found = device_of(device);
    if (!found) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    if (found->direction != dl::Direction::Output || found->channels == 0)
        return std::unexpected(dl::layer_error(dl::INVALID_QUERY_TEXT));
    return std::vector<dl::ConfigRange>{{found->channels, OUTPUT_MIN_RATE, OUTPUT_MAX_RATE}};
}

std::expected<std::uint32_t, dl::LayerError> PulseLayer::default_output_rate(dl::DeviceHandle device) {
    const auto found = device_of(device);
    if (!found) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    if (found->direction != dl::Direction::Output || found->rate == 0)
        return std::unexpected(dl::layer_error(dl::INVALID_QUERY_TEXT));
    return found->rate;
}

std::expected<std::vector<dl::InputConfigRange>, dl::LayerError> PulseLayer::input_ranges(dl::DeviceHandle device) {
    const auto found = device_of(device);
    if (!found) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    if (found->direction != dl::Direction::Input || found->channels == 0)
        return std::unexpected(dl::layer_error(dl::INVALID_QUERY_TEXT));
    if (found->rate == 0) return std::unexpected(dl::layer_error(dl::INVALID_QUERY_TEXT));
    // The source's own rate only: a take at another would be converted by
    // the server, a higher one growing the file for nothing.
    std::vector<dl::InputConfigRange> out;
    for (const dl::SampleFormat format : {dl::SampleFormat::I16, dl::SampleFormat::I32, dl::SampleFormat::F32})
        out.push_back({found->channels, found->rate, found->rate, format});
    return out;
}

void PulseLayer::remember(const std::shared_ptr<StreamEntry>& entry) {
    std::lock_guard lock(lock_);
    std::erase_if(streams_, [](const auto& s) { return s.expired(); });
    streams_.push_back(entry);
}

std::expected<void, dl::LayerError> PulseLayer::start(const std::shared_ptr<StreamEntry>& entry) {
    Clock::time_point until;
    {
        std::lock_guard lock(lock_);
        until = deadline();
    }
    if (!server_may_answer(until)) return std::unexpected(dl::platform_failure(NO_ANSWER_TEXT));
    if (auto built = build_stream(entry, until); !built) {
        if (built.error().no_answer) {
            std::lock_guard lock(lock_);
            note_silence();
        }
        return std::unexpected(built.error().error);
    }
    remember(entry);
    return {};
}

std::expected<std::unique_ptr<dl::OutputStream>, dl::LayerError> PulseLayer::open_output(
    dl::DeviceHandle device, const dl::StreamSettings& settings, std::shared_ptr<dl::OutputRenderer> renderer,
    std::shared_ptr<dl::StreamErrorSink> errors) {
    const auto found = device_of(device);
    if (!found || found->direction != dl::Direction::Output)
        return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    if (settings.channels == 0 || settings.channels > PA_CHANNELS_MAX || settings.sample_rate == 0 ||
        settings.sample_rate > PA_RATE_MAX)
        return std::unexpected(dl::layer_error(dl::CONFIG_NOT_SUPPORTED_TEXT));
    auto entry = std::make_shared<StreamEntry>();
    entry->direction = dl::Direction::Output;
    entry->device = found->key;
    entry->channels = settings.channels;
    entry->frames = settings.fixed_buffer_frames.value_or(512);
    entry->bytes_per_frame = sizeof(float) * settings.channels;
    entry->bytes_per_buffer = entry->bytes_per_frame * entry->frames;
    entry->spec = {PA_SAMPLE_FLOAT32LE, settings.sample_rate, static_cast<std::uint8_t>(settings.channels)};
    // A bounded buffer: the server holds a few of the stream's own buffers and
    // asks for one at a time (stream_clock::server_buffers).
    const std::uint32_t buffers = stream_clock::server_buffers(entry->frames, settings.sample_rate);
    entry->attr.maxlength = static_cast<std::uint32_t>(-1);
    entry->attr.tlength = static_cast<std::uint32_t>(entry->bytes_per_buffer * buffers);
    entry->attr.prebuf = static_cast<std::uint32_t>(-1);
    entry->attr.minreq = static_cast<std::uint32_t>(entry->bytes_per_buffer);
    entry->attr.fragsize = static_cast<std::uint32_t>(-1);
    entry->clock.emplace(settings.sample_rate, buffers);
    entry->renderer = std::move(renderer);
    entry->errors = std::move(errors);
    entry->names = names_by_index_;
    if (auto started = start(entry); !started) return std::unexpected(started.error());
    return std::make_unique<PulseOutput>(std::move(entry));
}

std::expected<std::unique_ptr<dl::InputStream>, dl::LayerError> PulseLayer::open_input(
    dl::DeviceHandle device, const dl::InputSettings& settings, std::shared_ptr<dl::InputReceiver> receiver,
    std::shared_ptr<dl::StreamErrorSink> errors) {
    const auto format = pulse_format(settings.format);
    if (!format || settings.channels == 0 || settings.channels > PA_CHANNELS_MAX || settings.sample_rate == 0 ||
        settings.sample_rate > PA_RATE_MAX)
        return std::unexpected(dl::layer_error(dl::CONFIG_NOT_SUPPORTED_TEXT));
    const auto found = device_of(device);
    if (!found || found->direction != dl::Direction::Input)
        return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    auto entry = std::make_shared<StreamEntry>();
    entry->direction = dl::Direction::Input;
    entry->device = found->key;
    entry->channels = settings.channels;
    entry->frames = INPUT_FRAGMENT_FRAMES;
    entry->spec = {*format, settings.sample_rate, static_cast<std::uint8_t>(settings.channels)};
    entry->bytes_per_frame = pa_frame_size(&entry->spec);
    entry->bytes_per_buffer = entry->bytes_per_frame * entry->frames;
    entry->attr.maxlength = static_cast<std::uint32_t>(-1);
    entry->attr.tlength = static_cast<std::uint32_t>(-1);
    entry->attr.prebuf = static_cast<std::uint32_t>(-1);
    entry->attr.minreq = static_cast<std::uint32_t>(-1);
    entry->attr.fragsize = static_cast<std::uint32_t>(entry->bytes_per_buffer);
    entry->receiver = std::move(receiver);
    entry->errors = std::move(errors);
    entry->names = names_by_index_;
    if (auto started = start(entry); !started) return std::unexpected(started.error());
    return std::make_unique<PulseInput>(std::move(entry), [box = deadline_box_] { return box->until(); });
}

std::optional<double> PulseLayer::nominal_rate(dl::DeviceHandle device) {
    const auto found = device_of(device);
    if (!found || found->rate == 0) return std::nullopt;
    return static_cast<double>(found->rate);
}

std::optional<std::uint32_t> PulseLayer::stream_latency_frames(dl::DeviceHandle device, dl::Direction direction) {
    const auto found = device_of(device);
    if (!found) return std::nullopt;
    std::shared_ptr<StreamEntry> entry;
    {
        std::lock_guard lock(lock_);
        // An input and an output device may share a name: only a stream of
        // the asked direction on that device counts.
        for (const auto& weak : streams_) {
            auto live = weak.lock();
            if (live && live->direction == direction && live->playing_on() == found->key) {
                entry = std::move(live);
                break;
            }
        }
    }
    if (!entry) return std::nullopt;
    // Read as the stream's loop last noted it: a question posted to that loop
    // would run on the thread that renders. A stream just built has its
    // first timing from the server a round trip later: waited for, briefly.
    const auto until = std::min(deadline(), Clock::now() + FIRST_LATENCY_LIMIT);
    std::int64_t frames = entry->latency_frames.load();
    while (frames < 0 && !entry->failed.load() && Clock::now() < until) {
        std::this_thread::sleep_for(LATENCY_POLL_INTERVAL);
        frames = entry->latency_frames.load();
    }
    if (frames < 0) return std::nullopt;
    return static_cast<std::uint32_t>(frames);
}

}  // namespace pulse_device
