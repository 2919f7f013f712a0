/*
 * Switches the calling thread's floating-point unit to flushing for the lifetime of a scope
 * object, which keeps the mode word it found and writes it back at the end. The same four helpers
 * are defined for each processor family, so the scope and the query have one body everywhere.
 */
#include "dsp/denormals.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dsp::denormals {
namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr std::uint32_t FTZ_DAZ = 0x8040;  // MXCSR flush-to-zero (bit 15) and denormals-are-zero (bit 6)
std::uint64_t read_mode() noexcept { return _mm_getcsr(); }
void write_mode(std::uint64_t mode) noexcept { _mm_setcsr(static_cast<unsigned>(mode)); }
std::uint64_t with_flush(std::uint64_t mode) noexcept { return mode | FTZ_DAZ; }
// Both bits have to be set: 0x8000 alone, for instance, does not count as flushing.
bool flushing(std::uint64_t mode) noexcept { return (mode & FTZ_DAZ) == FTZ_DAZ; }
#elif defined(__aarch64__)
constexpr std::uint64_t FZ = std::uint64_t{1} << 24;  // FPCR flush-to-zero
std::uint64_t read_mode() noexcept {
    std::uint64_t mode;
    asm volatile("mrs %0, fpcr" : "=r"(mode));
    return mode;
}
void write_mode(std::uint64_t mode) noexcept { asm volatile("msr fpcr, %0" : : "r"(mode)); }
std::uint64_t with_flush(std::uint64_t mode) noexcept { return mode | FZ; }
bool flushing(std::uint64_t mode) noexcept { return (mode & FZ) != 0; }
#else
// With no known control register the scope does nothing and the query answers false.
std::uint64_t read_mode() noexcept { return 0; }
void write_mode(std::uint64_t) noexcept {}
std::uint64_t with_flush(std::uint64_t mode) noexcept { return mode; }
bool flushing(std::uint64_t) noexcept { return false; }
#endif

}  // namespace

FlushToZero::FlushToZero() noexcept : saved_(read_mode()) { write_mode(with_flush(saved_)); }

// Writes back the whole word, so an inner scope leaves flushing on for the outer one.
FlushToZero::~FlushToZero() { write_mode(saved_); }

bool flush_to_zero_on() noexcept { return flushing(read_mode()); }

}  // namespace dsp::denormals
