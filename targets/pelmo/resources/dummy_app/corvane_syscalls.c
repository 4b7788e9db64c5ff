/* The few system calls the C library may pull in, so that the sizing application links without
 * an operating system; none of them does anything. */
#include <stddef.h>

void _exit(int status) {
    (void)status;
    for (;;) {
    }
}

void* _sbrk(ptrdiff_t increment) {
    (void)increment;
    return (void*)-1;
}

int _write(int fd, const char* buf, int len) {
    (void)fd;
    (void)buf;
    return len;
}

int _close(int fd) {
    (void)fd;
    return -1;
}

int _lseek(int fd, int offset, int whence) {
    (void)fd;
    (void)offset;
    (void)whence;
    return 0;
}

int _read(int fd, char* buf, int len) {
    (void)fd;
    (void)buf;
    (void)len;
    return 0;
}
