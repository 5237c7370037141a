#include "MemoryProbe.h"

// rdi: target, rsi: source, rdx: size; rax counts the bytes copied. The load
// and the store are the only instructions that can fault; either resumes at
// the end, where rax is the result.
asm(R"(
    .text
    .p2align 4
    .globl voqsim_probe_copy
    .hidden voqsim_probe_copy
    .type voqsim_probe_copy, @function
voqsim_probe_copy:
    xorl %eax, %eax
    testq %rdx, %rdx
    jz voqsim_probe_end
1:
    .globl voqsim_probe_load
    .hidden voqsim_probe_load
voqsim_probe_load:
    movb (%rsi,%rax), %cl
    .globl voqsim_probe_store
    .hidden voqsim_probe_store
voqsim_probe_store:
    movb %cl, (%rdi,%rax)
    incq %rax
    cmpq %rdx, %rax
    jb 1b
    .globl voqsim_probe_end
    .hidden voqsim_probe_end
voqsim_probe_end:
    ret
    .size voqsim_probe_copy, .-voqsim_probe_copy
)");

extern "C" {
std::size_t voqsim_probe_copy(void* target, const void* source, std::size_t size) noexcept;
extern const char voqsim_probe_load[];
extern const char voqsim_probe_store[];
extern const char voqsim_probe_end[];
}

namespace voq::sim::inprocess {

std::size_t ProbeCopy(void* target, const void* source, std::size_t size) noexcept {
  return voqsim_probe_copy(target, source, size);
}

std::optional<std::uintptr_t> ProbeResumeAt(std::uintptr_t rip) noexcept {
  if (rip == reinterpret_cast<std::uintptr_t>(voqsim_probe_load) ||
      rip == reinterpret_cast<std::uintptr_t>(voqsim_probe_store))
    return reinterpret_cast<std::uintptr_t>(voqsim_probe_end);
  return std::nullopt;
}

}  // namespace voq::sim::inprocess
