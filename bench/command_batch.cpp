// A 2048-command "command_batch" from request line to reply bytes, in process
// (request parse, envelope and shape checks, one command unit, bookkeeping,
// reply encoding), and the cost of the command queue's push and pop.
#include <benchmark/benchmark.h>

#include <string>

#include "engine_runtime/bounded_queue.h"
#include "command_batch.h"
#include "engine_runtime/engine_config.h"
#include "engine_runtime/runtime_commands.h"
#include "engine_runtime/workspace_commands.h"
#include "engine_runtime/engine_state.h"
#include "control/protocol.h"
#include "voice_engines.h"

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace wc = engine_runtime::workspace_commands;
using RC = rc::RuntimeCommand;

std::string batch_line(std::uint64_t sequence) {
    std::string line = R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" + std::to_string(sequence) +
                       R"(,"commands":[)";
    for (int i = 0; i < 2048; ++i) {
        if (i) line += ',';
        if (i % 2 == 0) {
            line += R"({"type":"note_on","layer":{"trackId":1,"voiceId":)" + std::to_string(i) +
                    R"(,"bufferId":3,"gain":0.8,"envelope":{"attackMs":5,"releaseMs":120}}})";
        } else {
            line += R"({"type":"set_track_params","trackId":1,"gain":0.5,"pan":-0.25})";
        }
    }
    return line + "]}}";
}

void BM_CommandBatch2048(benchmark::State& state) {
    auto runtime = rc::EngineRuntime::create();
    engine_state::EngineControlState control;
    engine_config::EngineConfig config;
    config.max_tracks = 8;
    config.max_voices = 64;
    engine_state::install_configuration(*runtime, config);
    control.store_config(config);
    wc::WorkspaceSlot live;
    wc::VoiceSlot parked = rc::Owned<voice_engines::VoiceEngines>::adopt(voice_engines::VoiceEngines::boxed());
    auto install = runtime->command_queue.try_pop();
    wc::install_workspace(*runtime, live, parked, std::get<RC::InstallWorkspace>(install->value));

    std::uint64_t sequence = 0;
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string line = batch_line(++sequence);
        state.ResumeTiming();
        auto request = protocol::parse_request(line);
        auto counts = command_batch::run_command_batch(*runtime, control, {}, request->payload);
        protocol::SuccessResponse reply{request->id, true, request->type, counts->payload()};
        const std::string bytes = reply.to_json();
        reply_bytes = bytes.size();
        state.PauseTiming();
        // The render thread's part and the control side's freeing, off the clock.
        while (auto item = runtime->command_queue.try_pop()) wc::retire_unapplied(*runtime, std::move(*item));
        runtime->drain_retired();
        state.ResumeTiming();
    }
    state.counters["commands_per_s"] = benchmark::Counter(2048.0 * static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
    state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_CommandBatch2048)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_CommandQueuePushPop(benchmark::State& state) {
    bounded_queue::BoundedQueue<RC> queue(rc::COMMAND_QUEUE_CAPACITY);
    const auto burst = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        for (std::size_t i = 0; i < burst; ++i) {
            if (!queue.try_push(RC(RC::NoteOff{1, static_cast<std::uint32_t>(i), 0}))) state.SkipWithError("full");
        }
        for (std::size_t i = 0; i < burst; ++i) benchmark::DoNotOptimize(queue.try_pop());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
    state.counters["command_bytes"] = static_cast<double>(sizeof(RC));
}
BENCHMARK(BM_CommandQueuePushPop)->Arg(1)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
