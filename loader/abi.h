// Linux constants the loader passes to the kernel: the generic values, which
// x86-64 and arm64 share (each architecture's own, the system-call numbers,
// are in its arch.h).
#pragma once

#include <stdint.h>

namespace hoist {

constexpr int kProtNone = 0;
constexpr int kProtRead = 1;
constexpr int kProtWrite = 2;
constexpr int kProtExec = 4;
// With mprotect on a stack: the change reaches down to the mapping's start
// and stays with the part that grows later.
constexpr int kProtGrowsDown = 0x01000000;

constexpr int kMapPrivate = 0x02;
constexpr int kMapFixed = 0x10;
constexpr int kMapAnonymous = 0x20;
constexpr int kMapNoReserve = 0x4000;

constexpr int kORdOnly = 0;
constexpr int kOCloExec = 0x80000;

// faccessat2: execute permission, for the effective ids.
constexpr int kXOk = 1;
constexpr int kAtEAccess = 0x200;
constexpr int kAtEmptyPath = 0x1000;

constexpr uint32_t kSIfmt = 0170000;
constexpr uint32_t kSIfreg = 0100000;

// Auxiliary-vector entry types.
constexpr uint64_t kAtNull = 0;
constexpr uint64_t kAtPhdr = 3;
constexpr uint64_t kAtPhnum = 5;
constexpr uint64_t kAtPagesz = 6;
constexpr uint64_t kAtBase = 7;
constexpr uint64_t kAtEntry = 9;
constexpr uint64_t kAtSecure = 23;
constexpr uint64_t kAtExecfn = 31;
constexpr uint64_t kAtSysinfoEhdr = 33;

constexpr int32_t kEPERM = 1;
constexpr int32_t kEACCES = 13;
constexpr int32_t kEINVAL = 22;
constexpr int32_t kENOSYS = 38;

}  // namespace hoist
