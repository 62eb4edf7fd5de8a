/*
 * Installs a seccomp filter that makes mq_open fail with ENOSYS and allows other system calls. The
 * ABI is checked first, because a call's number has a meaning only within its ABI.
 */
#include "queue_filter.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

namespace zembo_box {

namespace {

// mq_open's number in the two other ABIs an x86-64 kernel may take calls in.
constexpr unsigned kX32Bit = 0x40000000u;
constexpr unsigned kI386MqOpen = 277;

}  // namespace

int deny_message_queues() {
    // Jump offsets count from the next instruction: a match at 1 skips 4 and lands on 6, the i386
    // branch, while matches at 3, 4 and 7 all land on 9. Adding or removing an instruction means
    // recounting them. x32 calls carry the x86-64 arch value, so only the number's extra bit tells
    // them apart.
    static sock_filter filter[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 4, 0),
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mq_open, 5, 0),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kX32Bit | __NR_mq_open, 4, 0),
        /* 5 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 6 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kI386MqOpen, 1, 0),
        /* 8 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 9 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
    };
    static const sock_fprog program = {
        static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return errno;
    return 0;
}

}  // namespace zembo_box
