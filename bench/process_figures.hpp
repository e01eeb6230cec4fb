// What the system tells about another running process: its resident memory
// and its thread count, and what the memory is made of. Linux reads /proc
// (process_figures_linux.cpp); macOS asks the kernel through libproc
// (process_figures_apple.cpp).
#pragma once

#include <sys/types.h>

long resident_kb(pid_t process);   // -1 when unknown
long thread_count(pid_t process);  // -1 when unknown
// Prints "rss_detail" lines (resident kB per library, heap, stacks and other
// anonymous memory) and "rollup" lines where the system tells them.
void print_memory_detail(pid_t process);
