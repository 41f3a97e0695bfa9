/* Loaded first (LD_PRELOAD) into a program under test: every flock fails
   with the errno given in KALIVRA_TEST_FLOCK_ERRNO (ENOLCK when unset), as
   on a file system that keeps no locks. */
#include <errno.h>
#include <stdlib.h>
#include <sys/file.h>

int flock(int fd, int operation) {
    (void)fd;
    (void)operation;
    const char* err = getenv("KALIVRA_TEST_FLOCK_ERRNO");
    errno = err ? atoi(err) : ENOLCK;
    return -1;
}
