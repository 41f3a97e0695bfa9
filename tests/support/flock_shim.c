/* Loaded first (LD_PRELOAD) into a program under test: every flock fails
   with the errno given in KALIVRA_TEST_FLOCK_ERRNO (ENOLCK when unset), as
   on a file system that keeps no flock locks. With KALIVRA_TEST_OFD_ERRNO
   set, fcntl locks of an open file description fail with that errno as
   well; every other fcntl, the database's own locks included, goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/file.h>

int flock(int fd, int operation) {
    (void)fd;
    (void)operation;
    const char* err = getenv("KALIVRA_TEST_FLOCK_ERRNO");
    errno = err ? atoi(err) : ENOLCK;
    return -1;
}

typedef int (*fcntl_fn)(int, int, ...);

/* As the C library itself does, the third argument is taken as a pointer:
   an int passed in its place arrives unchanged. Only the program's own
   calls come here; the database engine calls fcntl64. */
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK) {
        const char* err = getenv("KALIVRA_TEST_OFD_ERRNO");
        if (err) {
            errno = atoi(err);
            return -1;
        }
    }
    const fcntl_fn next = (fcntl_fn)dlsym(RTLD_NEXT, "fcntl");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, cmd, arg);
}
