/*
 * Loaded with LD_PRELOAD into a crash worker: counts the calls that change
 * files below one directory and, when asked to stop at the k-th (k > 0),
 * kills the process with SIGKILL just before it. Calls on other paths
 * (standard output, the terminal) are neither counted nor stopped. A worker
 * arms it with talvo_crash_arm() (or the variables TALVO_CRASH_DIR and
 * TALVO_CRASH_AT arm it at start) and calls talvo_crash_disarm() once its
 * killable part is over, to learn how many calls that part made.
 *
 * What counts: opening with a creating, truncating or writing mode, writes,
 * renames, links, removals, directory creation, mode and owner changes,
 * truncation and flushes. Each is a point at which a kill leaves the files
 * in a distinct state.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* The fortified entry points, which the headers declare only when asked to. */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);

static char crashDir[PATH_MAX];
static size_t crashDirLength;
static long killAt;
static long calls;
static int armed;

/* Counts from now on the changes below `directory` (absolute), killing the
 * process before the `at`-th one; 0 only counts. */
void talvo_crash_arm(const char* directory, long at) {
    armed = 0;
    if (directory == NULL || directory[0] != '/' || strlen(directory) >= sizeof crashDir) {
        return;
    }
    strcpy(crashDir, directory);
    crashDirLength = strlen(directory);
    while (crashDirLength > 1 && directory[crashDirLength - 1] == '/') {
        --crashDirLength;
    }
    killAt = at;
    calls = 0;
    armed = 1;
}

/* The number of counted calls so far; nothing is counted or killed after. */
long talvo_crash_disarm(void) {
    armed = 0;
    return calls;
}

/* A program started with the variables set is armed from its first call. */
__attribute__((constructor)) static void armFromEnvironment(void) {
    const char* at = getenv("TALVO_CRASH_AT");
    talvo_crash_arm(getenv("TALVO_CRASH_DIR"), at ? atol(at) : 0);
}

static int below(const char* path) {
    return strncmp(path, crashDir, crashDirLength) == 0 &&
           (path[crashDirLength] == '/' || path[crashDirLength] == '\0');
}

/* Where a descriptor leads, as /proc shows it; empty when unknown. */
static void descriptorPath(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, out, size - 1);
    out[length > 0 ? length : 0] = '\0';
}

static int pathCounts(int dirfd, const char* path) {
    if (!armed || path == NULL) {
        return 0;
    }
    if (path[0] == '/') {
        return below(path);
    }
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof base) == NULL) {
            return 0;
        }
    } else {
        descriptorPath(dirfd, base, sizeof base);
    }
    return below(base);
}

static int descriptorCounts(int fd) {
    if (!armed) {
        return 0;
    }
    char path[PATH_MAX];
    descriptorPath(fd, path, sizeof path);
    return path[0] == '/' && below(path);
}

static void point(int counts) {
    if (counts && ++calls == killAt) {
        kill(getpid(), SIGKILL);
    }
}

static int changingFlags(int flags) {
    return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_ACCMODE) != O_RDONLY;
}

/* The next definition of a symbol, libc's own; through a union, since ISO C
 * has no cast from an object pointer to a function pointer. */
typedef void (*Function)(void);
static Function real(const char* name) {
    union {
        void* object;
        Function function;
    } symbol = {dlsym(RTLD_NEXT, name)};
    return symbol.function;
}
/* The next definition, looked up once per function (in `slot`): a lookup
 * costs more than most of the calls. */
static Function resolved(Function* slot, const char* name) {
    if (*slot == NULL) {
        *slot = real(name);
    }
    return *slot;
}
#define REAL(name) ((__typeof__(&name))resolved(&next, #name))

static mode_t modeArgument(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(arguments, int) : 0;
}

/* A call that is counted when `counts` holds, then passed on. */
#define COUNTED(type, name, parameters, counts, arguments)              \
    type name parameters {                                              \
        point(counts);                                                  \
        static Function next;                                           \
        return REAL(name) arguments;                                    \
    }

#define OPEN_LIKE(name)                                                 \
    int name(const char* path, int flags, ...) {                        \
        va_list arguments;                                              \
        va_start(arguments, flags);                                     \
        const mode_t mode = modeArgument(flags, arguments);             \
        va_end(arguments);                                              \
        point(changingFlags(flags) && pathCounts(AT_FDCWD, path));      \
        static Function next;                                           \
        return REAL(name)(path, flags, mode);                           \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                               \
    int name(int dirfd, const char* path, int flags, ...) {             \
        va_list arguments;                                              \
        va_start(arguments, flags);                                     \
        const mode_t mode = modeArgument(flags, arguments);             \
        va_end(arguments);                                              \
        point(changingFlags(flags) && pathCounts(dirfd, path));         \
        static Function next;                                           \
        return REAL(name)(dirfd, path, flags, mode);                    \
    }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

COUNTED(int, __open_2, (const char* path, int flags), changingFlags(flags) && pathCounts(AT_FDCWD, path), (path, flags))
COUNTED(int, __open64_2, (const char* path, int flags), changingFlags(flags) && pathCounts(AT_FDCWD, path), (path, flags))

COUNTED(int, creat, (const char* path, mode_t mode), pathCounts(AT_FDCWD, path), (path, mode))

COUNTED(FILE*, fopen, (const char* path, const char* mode), strpbrk(mode, "wa+") != NULL && pathCounts(AT_FDCWD, path), (path, mode))
COUNTED(FILE*, fopen64, (const char* path, const char* mode), strpbrk(mode, "wa+") != NULL && pathCounts(AT_FDCWD, path), (path, mode))

COUNTED(ssize_t, write, (int fd, const void* data, size_t size), descriptorCounts(fd), (fd, data, size))
COUNTED(ssize_t, pwrite, (int fd, const void* data, size_t size, off_t offset), descriptorCounts(fd), (fd, data, size, offset))
COUNTED(ssize_t, pwrite64, (int fd, const void* data, size_t size, off64_t offset), descriptorCounts(fd), (fd, data, size, offset))
COUNTED(ssize_t, writev, (int fd, const struct iovec* vector, int count), descriptorCounts(fd), (fd, vector, count))
COUNTED(int, fsync, (int fd), descriptorCounts(fd), (fd))
COUNTED(int, fdatasync, (int fd), descriptorCounts(fd), (fd))
COUNTED(int, ftruncate, (int fd, off_t length), descriptorCounts(fd), (fd, length))
COUNTED(int, ftruncate64, (int fd, off64_t length), descriptorCounts(fd), (fd, length))
COUNTED(int, fchmod, (int fd, mode_t mode), descriptorCounts(fd), (fd, mode))
COUNTED(int, fchown, (int fd, uid_t owner, gid_t group), descriptorCounts(fd), (fd, owner, group))

COUNTED(int, truncate, (const char* path, off_t length), pathCounts(AT_FDCWD, path), (path, length))
COUNTED(int, rename, (const char* from, const char* to), pathCounts(AT_FDCWD, from) || pathCounts(AT_FDCWD, to), (from, to))
COUNTED(int, renameat, (int fromfd, const char* from, int tofd, const char* to), pathCounts(fromfd, from) || pathCounts(tofd, to), (fromfd, from, tofd, to))
COUNTED(int, renameat2, (int fromfd, const char* from, int tofd, const char* to, unsigned int flags), pathCounts(fromfd, from) || pathCounts(tofd, to), (fromfd, from, tofd, to, flags))
COUNTED(int, link, (const char* from, const char* to), pathCounts(AT_FDCWD, to), (from, to))
COUNTED(int, linkat, (int fromfd, const char* from, int tofd, const char* to, int flags), pathCounts(tofd, to), (fromfd, from, tofd, to, flags))
COUNTED(int, symlink, (const char* target, const char* path), pathCounts(AT_FDCWD, path), (target, path))
COUNTED(int, symlinkat, (const char* target, int dirfd, const char* path), pathCounts(dirfd, path), (target, dirfd, path))
COUNTED(int, unlink, (const char* path), pathCounts(AT_FDCWD, path), (path))
COUNTED(int, unlinkat, (int dirfd, const char* path, int flags), pathCounts(dirfd, path), (dirfd, path, flags))
COUNTED(int, remove, (const char* path), pathCounts(AT_FDCWD, path), (path))
COUNTED(int, rmdir, (const char* path), pathCounts(AT_FDCWD, path), (path))
COUNTED(int, mkdir, (const char* path, mode_t mode), pathCounts(AT_FDCWD, path), (path, mode))
COUNTED(int, mkdirat, (int dirfd, const char* path, mode_t mode), pathCounts(dirfd, path), (dirfd, path, mode))
COUNTED(int, chmod, (const char* path, mode_t mode), pathCounts(AT_FDCWD, path), (path, mode))
COUNTED(int, fchmodat, (int dirfd, const char* path, mode_t mode, int flags), pathCounts(dirfd, path), (dirfd, path, mode, flags))
COUNTED(int, chown, (const char* path, uid_t owner, gid_t group), pathCounts(AT_FDCWD, path), (path, owner, group))
COUNTED(int, lchown, (const char* path, uid_t owner, gid_t group), pathCounts(AT_FDCWD, path), (path, owner, group))
