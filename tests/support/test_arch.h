// What the tests expect differently on the architectures hoist runs on; the
// one place in the tests that tells them apart.
#pragma once

#include <linux/audit.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <ucontext.h>

#include <initializer_list>
#include <vector>

namespace hoist_test {

#if defined(__x86_64__)
inline constexpr uint16_t kMachine = 62;        // EM_X86_64
inline constexpr uint16_t kOtherMachine = 183;  // EM_AARCH64
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
// The call hoist opens files with.
inline constexpr int kSysOpenFile = SYS_open;
// Whether the tests run on a full Debian system with musl (x86-64), or on
// the arm64 test system of tests/guest, which has glibc and a shell.
inline constexpr bool kFullSystem = true;
// The process-entry convention's termination-routine register and frame
// pointer, which hoist must hand over as 0.
// The end of the user space the kernel lays this process out in: below
// 2^47 less the top page, under 4- and 5-level paging alike.
inline uint64_t user_space_end() {
  const uint64_t stack = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  return (uint64_t{1} << (64 - __builtin_clzll(stack))) - 4096;
}
inline constexpr const char* kTerminationRegister = "rdx";
inline constexpr const char* kFramePointer = "rbp";
// The register hoist's branch into the program goes through, which alone
// differs from a direct start (holding the entry); none on x86-64.
inline constexpr const char* kBranchRegister = nullptr;
[[noreturn]] inline void jump_to(uint64_t entry) {
  asm volatile("jmp *%0" : : "r"(entry));
  __builtin_unreachable();
}
// The arguments and the result of a system call trapped with SIGSYS.
inline uint64_t syscall_arg(ucontext_t* context, int i) {
  static constexpr int kRegs[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10, REG_R8, REG_R9};
  return static_cast<uint64_t>(context->uc_mcontext.gregs[kRegs[i]]);
}
inline void set_syscall_result(ucontext_t* context, int64_t result) {
  context->uc_mcontext.gregs[REG_RAX] = result;
}
// exit_group(%ebx): how crafted programs end with the status their
// interpreter left.
inline std::vector<uint8_t> arch_exit_with_status_register() {
  return {0x89, 0xdf,                    // mov %ebx, %edi
          0xb8, 0xe7, 0x00, 0x00, 0x00,  // mov $231, %eax
          0x0f, 0x05};                   // syscall
}
// exit_group(status), position-independent machine code.
inline std::vector<uint8_t> arch_exit_code(int status) {
  std::vector<uint8_t> code = {0xb8, 0xe7, 0x00, 0x00, 0x00,  // mov $231, %eax
                               0xbf, 0,    0,    0,    0,     // mov $status, %edi
                               0x0f, 0x05};                   // syscall
  for (int i = 0; i < 4; ++i)
    code[static_cast<size_t>(6 + i)] = static_cast<uint8_t>(status >> (8 * i));
  return code;
}
inline void append_bytes(std::vector<uint8_t>* b, std::initializer_list<uint8_t> bytes) {
  b->insert(b->end(), bytes);
}
// x86-64 code placed at code_vaddr: exit_group(1) when it runs at that
// address, exit_group(0) anywhere else.
inline std::vector<uint8_t> arch_at_link_address_code(uint64_t code_vaddr) {
  std::vector<uint8_t> b = {0x48, 0x8d, 0x05, 0, 0, 0, 0};  // lea 0(%rip), %rax
  const uint64_t expected = code_vaddr + b.size();
  append_bytes(&b, {0x48, 0xb9});  // movabs $expected, %rcx
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(expected >> (8 * i)));
  append_bytes(&b, {0x31, 0xff,                    // xor %edi, %edi
                    0x48, 0x39, 0xc8,              // cmp %rcx, %rax
                    0x40, 0x0f, 0x94, 0xc7,        // sete %dil
                    0xb8, 0xe7, 0x00, 0x00, 0x00,  // mov $231, %eax
                    0x0f, 0x05});                  // syscall
  return b;
}

// exit_group(fcntl(fd, F_GETFD)): 1 for a close-on-exec descriptor, 0 for
// one without, 247 (-EBADF) for none.
inline std::vector<uint8_t> arch_exit_with_fd_flags_code(int fd) {
  return {0xb8, 0x48, 0x00, 0x00, 0x00,                            // mov $72, %eax
          0xbf, static_cast<uint8_t>(fd), 0x00, 0x00, 0x00,        // mov $fd, %edi
          0xbe, 0x01, 0x00, 0x00, 0x00,                            // mov $F_GETFD, %esi
          0x0f, 0x05,                                              // syscall
          0x89, 0xc7,                                              // mov %eax, %edi
          0xb8, 0xe7, 0x00, 0x00, 0x00,                            // mov $231, %eax
          0x0f, 0x05};                                             // syscall
}

// x86-64 code placed at code_vaddr: exit_group(1) when its load bias is a
// multiple of align (a power of two up to 2^31), exit_group(0) otherwise.
inline std::vector<uint8_t> arch_bias_aligned_code(uint64_t code_vaddr, uint64_t align) {
  std::vector<uint8_t> b = {0x48, 0x8d, 0x05, 0, 0, 0, 0};  // lea 0(%rip), %rax
  const uint64_t linked = code_vaddr + b.size();
  append_bytes(&b, {0x48, 0xb9});  // movabs $linked, %rcx
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(linked >> (8 * i)));
  const uint64_t mask = align - 1;
  append_bytes(&b, {0x48, 0x29, 0xc8,  // sub %rcx, %rax: the bias
                    0x31, 0xff,        // xor %edi, %edi
                    0x48, 0xa9});      // test $mask, %rax
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(mask >> (8 * i)));
  append_bytes(&b, {0x40, 0x0f, 0x94, 0xc7,        // sete %dil
                    0xb8, 0xe7, 0x00, 0x00, 0x00,  // mov $231, %eax
                    0x0f, 0x05});                  // syscall
  return b;
}
#elif defined(__aarch64__)
inline constexpr uint16_t kMachine = 183;
inline constexpr uint16_t kOtherMachine = 62;
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
inline constexpr int kSysOpenFile = SYS_openat;
// Whether the tests run on a full Debian system with musl (x86-64), or on
// the arm64 test system of tests/guest, which has glibc and a shell.
inline constexpr bool kFullSystem = false;
// The end of the user space the kernel lays this process out in: 2^39,
// 2^42, 2^47 or 2^48 (a 52-bit kernel's default), no page kept back.
inline uint64_t user_space_end() {
  const uint64_t stack = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  return uint64_t{1} << (64 - __builtin_clzll(stack));
}
inline constexpr const char* kTerminationRegister = "x0";
inline constexpr const char* kFramePointer = "x29";
inline constexpr const char* kBranchRegister = "x16";
[[noreturn]] inline void jump_to(uint64_t entry) {
  asm volatile("br %0" : : "r"(entry));
  __builtin_unreachable();
}
inline uint64_t syscall_arg(ucontext_t* context, int i) { return context->uc_mcontext.regs[i]; }
inline void set_syscall_result(ucontext_t* context, int64_t result) {
  context->uc_mcontext.regs[0] = static_cast<uint64_t>(result);
}
// exit_group(x19).
inline std::vector<uint8_t> arch_exit_with_status_register() {
  return {0xe0, 0x03, 0x13, 0xaa,   // mov x0, x19
          0xc8, 0x0b, 0x80, 0xd2,   // mov x8, #94
          0x01, 0x00, 0x00, 0xd4};  // svc #0
}
// exit_group(status), position-independent machine code; status below
// 65536.
inline std::vector<uint8_t> arch_exit_code(int status) {
  const uint32_t words[] = {0xd2800bc8,  // mov x8, #94
                            0xd2800000 | (static_cast<uint32_t>(status) & 0xffff)
                                             << 5,  // mov x0, #status
                            0xd4000001};            // svc #0
  std::vector<uint8_t> code;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return code;
}
// Instruction words, then 64-bit literals, as bytes.
inline std::vector<uint8_t> arm64_code(std::initializer_list<uint32_t> words,
                                       std::initializer_list<uint64_t> literals) {
  std::vector<uint8_t> b;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  for (uint64_t v : literals) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return b;
}
// arm64 code placed at code_vaddr: exit_group(1) when it runs at that
// address, exit_group(0) anywhere else.
inline std::vector<uint8_t> arch_at_link_address_code(uint64_t code_vaddr) {
  return arm64_code({0x10000001,    // adr x1, .
                     0x580000a2,    // ldr x2, expected
                     0xeb02003f,    // cmp x1, x2
                     0x1a9f17e0,    // cset w0, eq
                     0xd2800bc8,    // mov x8, #94
                     0xd4000001},   // svc #0
                    {code_vaddr});  // expected
}

// exit_group(fcntl(fd, F_GETFD)): 1 for a close-on-exec descriptor, 0 for
// one without, 247 (-EBADF) for none.
inline std::vector<uint8_t> arch_exit_with_fd_flags_code(int fd) {
  return arm64_code({0xd2800328,                                    // mov x8, #25
                     0xd2800000 | (static_cast<uint32_t>(fd) << 5),  // mov x0, #fd
                     0xd2800021,                                    // mov x1, #F_GETFD
                     0xd4000001,                                    // svc #0
                     0xd2800bc8,                                    // mov x8, #94
                     0xd4000001},                                   // svc #0
                    {});
}

// arm64 code placed at code_vaddr: exit_group(1) when its load bias is a
// multiple of align (a power of two), exit_group(0) otherwise.
inline std::vector<uint8_t> arch_bias_aligned_code(uint64_t code_vaddr, uint64_t align) {
  return arm64_code({0x10000001,               // adr x1, .
                     0x580000e2,               // ldr x2, linked
                     0xcb020021,               // sub x1, x1, x2: the bias
                     0x580000e3,               // ldr x3, mask
                     0xea03003f,               // tst x1, x3
                     0x1a9f17e0,               // cset w0, eq
                     0xd2800bc8,               // mov x8, #94
                     0xd4000001},              // svc #0
                    {code_vaddr, align - 1});  // linked, mask
}
#else
#error "tests: no expectations for this architecture"
#endif

}  // namespace hoist_test
