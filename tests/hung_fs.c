/* A file system that stops answering on demand, as a hard NFS mount whose
 * server is gone: every operation (lookups, stat, reads, writes) waits
 * while the file CONTROL/hang exists, and goes on once it is removed. The
 * files themselves are those of BACKING, passed through. The flush that
 * every close() of a descriptor on it makes waits as well, as NFS's write
 * back and CIFS's and sshfs's flush do. Nothing is cached
 * by the kernel, so that every operation reaches it. As on NFS, a process
 * that waits can be killed (SIGKILL, which the kernel passes on as an
 * interrupt); other signals do not end the wait. While CONTROL/deaf exists
 * too, interrupts go unanswered, as with an sshfs whose server has gone:
 * a process waiting on it cannot die until it answers again.
 *   hung_fs BACKING MOUNTPOINT CONTROL    (runs in the foreground) */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static int backing = -1;
static int control = -1;

/* 0 once the file system answers; -EINTR when the waiting process was
 * killed. */
static int gate(void) {
    const struct timespec step = {0, 10 * 1000 * 1000};
    while (faccessat(control, "hang", F_OK, AT_EACCESS) == 0) {
        if (fuse_interrupted() && faccessat(control, "deaf", F_OK, AT_EACCESS) != 0) return -EINTR;
        nanosleep(&step, NULL);
    }
    return 0;
}

/* The path below BACKING: "/" is BACKING itself. */
static const char *below(const char *path) { return path[1] == '\0' ? "." : path + 1; }

static int result(int value) { return value < 0 ? -errno : value; }

static void on_interrupt(int sig) { (void)sig; }

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->use_ino = 1;
    cfg->intr = 1; /* a killed process's request is interrupted */
    return NULL;
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    if (gate() != 0) return -EINTR;
    if (fi != NULL) return result(fstat((int)fi->fh, st));
    return result(fstatat(backing, below(path), st, AT_SYMLINK_NOFOLLOW));
}

static int fs_access(const char *path, int mode) {
    if (gate() != 0) return -EINTR;
    return result(faccessat(backing, below(path), mode, AT_EACCESS));
}

static int fs_readlink(const char *path, char *buf, size_t size) {
    if (gate() != 0) return -EINTR;
    ssize_t got = readlinkat(backing, below(path), buf, size - 1);
    if (got < 0) return -errno;
    buf[got] = '\0';
    return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    if (gate() != 0) return -EINTR;
    int fd = openat(backing, below(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    DIR *dir = fdopendir(fd);
    if (dir == NULL) {
        close(fd);
        return -errno;
    }
    for (struct dirent *entry; (entry = readdir(dir)) != NULL;) fill(buf, entry->d_name, NULL, 0, 0);
    closedir(dir);
    return 0;
}

static int fs_mkdir(const char *path, mode_t mode) {
    if (gate() != 0) return -EINTR;
    return result(mkdirat(backing, below(path), mode));
}

static int fs_unlink(const char *path) {
    if (gate() != 0) return -EINTR;
    return result(unlinkat(backing, below(path), 0));
}

static int fs_rmdir(const char *path) {
    if (gate() != 0) return -EINTR;
    return result(unlinkat(backing, below(path), AT_REMOVEDIR));
}

static int fs_symlink(const char *target, const char *path) {
    if (gate() != 0) return -EINTR;
    return result(symlinkat(target, backing, below(path)));
}

static int fs_rename(const char *from, const char *to, unsigned int flags) {
    if (gate() != 0) return -EINTR;
    return result(renameat2(backing, below(from), backing, below(to), flags));
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
    (void)fi;
    if (gate() != 0) return -EINTR;
    return result(fchmodat(backing, below(path), mode, 0));
}

static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
    (void)fi;
    if (gate() != 0) return -EINTR;
    return result(fchownat(backing, below(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    if (gate() != 0) return -EINTR;
    if (fi != NULL) return result(ftruncate((int)fi->fh, size));
    int fd = openat(backing, below(path), O_WRONLY);
    if (fd < 0) return -errno;
    int done = result(ftruncate(fd, size));
    close(fd);
    return done;
}

static int fs_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
    if (gate() != 0) return -EINTR;
    if (fi != NULL) return result(futimens((int)fi->fh, tv));
    return result(utimensat(backing, below(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    if (gate() != 0) return -EINTR;
    int fd = openat(backing, below(path), fi->flags, mode);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
    if (gate() != 0) return -EINTR;
    int fd = openat(backing, below(path), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    if (gate() != 0) return -EINTR;
    return result((int)pread((int)fi->fh, buf, size, offset));
}

static int fs_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    if (gate() != 0) return -EINTR;
    /* The kernel gives appends the offset of the end it knows of. */
    if (fi->flags & O_APPEND) return result((int)write((int)fi->fh, buf, size));
    return result((int)pwrite((int)fi->fh, buf, size, offset));
}

static int fs_statfs(const char *path, struct statvfs *st) {
    (void)path;
    if (gate() != 0) return -EINTR;
    return result(fstatvfs(backing, st));
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int fs_flush(const char *path, struct fuse_file_info *fi) {
    (void)path, (void)fi;
    return gate();
}

static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
    (void)path, (void)datasync, (void)fi;
    if (gate() != 0) return -EINTR;
    return 0;
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .access = fs_access,
    .readlink = fs_readlink,
    .readdir = fs_readdir,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .utimens = fs_utimens,
    .create = fs_create,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .flush = fs_flush,
    .release = fs_release,
    .fsync = fs_fsync,
};

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: hung_fs BACKING MOUNTPOINT CONTROL\n");
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_DIRECTORY);
    control = open(argv[3], O_RDONLY | O_DIRECTORY);
    if (backing < 0 || control < 0) {
        perror("hung_fs");
        return 1;
    }
    umask(0);
    /* libfuse interrupts a worker with SIGUSR1, but sets up a handler for
     * it only when asked before the init callback turns interrupts on (and
     * the command line cannot ask): without one of our own, the first
     * interrupt would end this process. The workers look for an interrupt
     * themselves (gate), so the handler need do nothing. */
    struct sigaction quiet = {0};
    quiet.sa_handler = on_interrupt;
    sigaction(SIGUSR1, &quiet, NULL);
    char *args[] = {argv[0], argv[2], "-f", "-o", "default_permissions,allow_other", NULL};
    return fuse_main(5, args, &operations, NULL);
}
