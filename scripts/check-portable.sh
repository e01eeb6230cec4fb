#!/bin/sh
# Fails when a Linux-only identifier (a system call, flag, header or file
# that macOS lacks) appears in code that is shared between the systems:
# everything in src/, tests/, bench/, tools/ and fuzz/ outside the platform
# room (src/platform/), the Linux guard (PulseAudio) and the files that only
# the Linux build compiles (names holding "linux" or "pulse", the Debian
# package's test, the soak run). C and C++ only: the page tests run in
# Debian's Chromium. Prints each offending line.
#   scripts/check-portable.sh [checkout]     default: this script's checkout
set -eu
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

linux_only='SOCK_CLOEXEC|SOCK_NONBLOCK|accept4|MSG_NOSIGNAL|MSG_MORE|/proc/|\bpipe2\b|\bdup3\b|\bepoll_|\beventfd|\bsignalfd|\btimerfd_|\binotify_|\bprctl\b|\bPR_SET_|TCP_DEFER_ACCEPT|TCP_CORK|TCP_QUICKACK|\bgetrandom\b|sys/random\.h|\bO_PATH\b|\bO_TMPFILE\b|\bO_NOATIME\b|memfd_create|sys/sysinfo\.h|SO_PEERCRED|\bgettid\b|sched_getaffinity|program_invocation_name|RUSAGE_THREAD|CLOCK_BOOTTIME|MAP_POPULATE|\bsendfile\b|<linux/|sys/epoll\.h|sys/prctl\.h|<malloc\.h>|\bmalloc_trim\b|\bsecure_getenv\b|/dev/shm|\bexecvpe\b|\bclearenv\b|\bppoll\b|\bmremap\b|\bstatx\b|copy_file_range|\bfallocate\b|posix_fallocate|pthread_getattr_np|pthread_timedjoin_np|TEMP_FAILURE_RETRY|clock_nanosleep|sigtimedwait|sigwaitinfo|sem_timedwait|pthread_mutex_timedlock|\btimer_create\b|SIGRTMIN|\bgetauxval\b|\bstrchrnul\b|\bget_nprocs|SO_BINDTODEVICE'

found=$(find src tests bench tools fuzz -type f \
            \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.mm' \) \
            ! -path 'src/platform/*' \
            ! -path 'tests/first_run/*' \
            ! -path 'tests/soak/*' \
            ! -name '*linux*' ! -name '*pulse*' ! -path '*/test_pulse/*' \
            -print0 |
        xargs -0 grep -nPH -- "$linux_only" || true)
if [ -n "$found" ]; then
    echo "Linux-only identifiers in shared code (move them into src/platform/ or a Linux-only file):" >&2
    echo "$found" >&2
    exit 1
fi
echo "check-portable: shared code is free of Linux-only identifiers"
