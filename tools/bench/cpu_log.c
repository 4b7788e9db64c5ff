/* Preloaded by tools/bench/test_cpu.py into every process a test starts: at exit each process
 * appends its own CPU seconds (user, system), its program and its command line to the file
 * $CORVANE_CPU_LOG, one tab-separated line; then the seconds of the children it waited for, which
 * the table counts only where a program keeps the preload from its children (corvane clears its
 * environment). A process that dies by a signal or _exit
 * writes nothing. A benchmark aid, not part of the product. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

/* Read at start: a program may change its environment before it ends. */
static char log_path[1024];

__attribute__((constructor)) static void corvane_cpu_log_start(void) {
    const char* log = getenv("CORVANE_CPU_LOG");
    if (log != NULL && strlen(log) < sizeof log_path) strcpy(log_path, log);
}

__attribute__((destructor)) static void corvane_cpu_log(void) {
    const char* log = log_path;
    if (*log == '\0') return;
    struct rusage ru, children;
    if (getrusage(RUSAGE_SELF, &ru) != 0 || getrusage(RUSAGE_CHILDREN, &children) != 0) return;
    char exe[512];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    char cmd[512];
    const int fd = open("/proc/self/cmdline", O_RDONLY);
    ssize_t m = fd >= 0 ? read(fd, cmd, sizeof cmd - 1) : 0;
    if (fd >= 0) close(fd);
    if (m < 0) m = 0;
    cmd[m] = '\0';
    for (ssize_t i = 0; i < m; ++i)
        if (cmd[i] == '\0' || cmd[i] == '\t' || cmd[i] == '\n') cmd[i] = ' ';
    const double child_seconds = children.ru_utime.tv_sec + children.ru_stime.tv_sec +
                                 (children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    char line[1200];
    const int len = snprintf(line, sizeof line, "%ld.%06ld\t%ld.%06ld\t%s\t%s\t%.3f\n", (long)ru.ru_utime.tv_sec,
                             (long)ru.ru_utime.tv_usec, (long)ru.ru_stime.tv_sec, (long)ru.ru_stime.tv_usec, exe, cmd,
                             child_seconds);
    /* One write of one line with O_APPEND: lines of concurrent processes do not interleave. */
    const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) return;
    if (write(out, line, len > (int)sizeof line - 1 ? (int)sizeof line - 1 : len) < 0) { /* lost line: a gap */ }
    close(out);
}
