/*
 * Holds the ids a set-user-id process started with and uses them to decide what the service may
 * do: which home directory it accepts, where it looks up helper programs, and whether file work
 * must run under the real user's ids. AsRealUser swaps the effective group and user to the real
 * ones for one scope and swaps them back in its destructor, and each file helper below opens one
 * such scope around its system calls. dropToRealUser is the one-way step: it replaces all three
 * ids for good and leaves CAP_NET_ADMIN as the only capability, after which every AsRealUser finds
 * the effective user already equal to the real one and does nothing.
 */
#include "core-service/privileges.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace norvane::coreservice {

Privileges Privileges::current()
{
    // The ids are stored, so an object made before dropToRealUser keeps reporting the start-up
    // ids, and elevated() stays true for it.
    return Privileges(::getuid(), ::getgid(), ::geteuid(), ::getegid());
}

Privileges::Privileges(uid_t realUid, gid_t realGid, uid_t effectiveUid, gid_t effectiveGid)
    : m_realUid(realUid)
    , m_realGid(realGid)
    , m_effectiveUid(effectiveUid)
    , m_effectiveGid(effectiveGid)
{
}

std::optional<std::string> Privileges::checkHome(const std::string &home) const
{
    // A relative path is refused before any file-system call, so the check never depends on the
    // current directory.
    if (home.empty() || home.front() != '/')
        return "the home directory must be an absolute path";
    struct stat st
    {
    };
    // lstat, not stat: when elevated, the path itself must be judged, so a symbolic link is seen
    // as a link rather than as the directory it points at.
    if (::lstat(home.c_str(), &st) != 0)
        return "cannot use home directory " + home + ": " + std::strerror(errno);
    if (elevated()) {
        if (S_ISLNK(st.st_mode))
            return "the home directory " + home + " must not be a symbolic link";
        if (!S_ISDIR(st.st_mode))
            return home + " is not a directory";
        // Ownership is compared with the real user, under whose ids the service later writes there
        // through AsRealUser.
        if (st.st_uid != m_realUid)
            return "the home directory " + home + " is not owned by the user who started the service";
        return std::nullopt;
    }
    // Without elevation a symbolic link is allowed: it is resolved with stat and its target must
    // be a directory; a dangling link fails here with the stat error.
    if (S_ISLNK(st.st_mode) && ::stat(home.c_str(), &st) != 0)
        return "cannot use home directory " + home + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return home + " is not a directory";
    return std::nullopt;
}

std::vector<std::string> Privileges::toolDirectories() const
{
    // Elevated, PATH comes from the user who started the service, so only these two fixed
    // directories are searched.
    if (elevated())
        return {"/usr/bin", "/bin"};
    std::vector<std::string> dirs;
    const char *path = std::getenv("PATH");
    // An unset PATH falls back to this list; a PATH that is set but empty yields no directories at
    // all.
    std::string text = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // Splits on ':' and keeps only absolute entries: "/usr/bin::bin:/sbin" gives "/usr/bin" and
    // "/sbin". A trailing colon leaves start equal to the size, so one last empty piece is read
    // and skipped.
    while (start <= text.size()) {
        const std::size_t colon = text.find(':', start);
        const std::string dir = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && dir.front() == '/')
            dirs.push_back(dir);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return dirs;
}

std::optional<std::string> Privileges::findTool(const std::string &name) const
{
    for (const std::string &dir : toolDirectories()) {
        const std::string candidate = dir + "/" + name;
        // The first directory in order holding a file the process may execute wins; access() tests
        // with the real user and group ids, not the effective ones.
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

Privileges::AsRealUser::AsRealUser(const Privileges &privileges)
{
    // When nothing is to be done, m_switched stays false and the destructor restores nothing.
    if (!privileges.elevated() || ::geteuid() == privileges.realUid())
        return; // not elevated, or root was given up already
    // The current effective ids are saved rather than assuming root, and are put back in the
    // destructor.
    m_savedUid = ::geteuid();
    m_savedGid = ::getegid();
    // Group first: once the effective user is no longer root, the group can no longer be changed.
    if (::setegid(privileges.realGid()) != 0 || ::seteuid(privileges.realUid()) != 0) {
        (void)::setegid(m_savedGid);
        // If the user switch failed after the group one succeeded, the group was restored just
        // above, so the throw leaves the ids as they were.
        throw std::runtime_error(std::string("cannot act as the real user: ") + std::strerror(errno));
    }
    m_switched = true;
}

Privileges::AsRealUser::~AsRealUser()
{
    if (!m_switched)
        return;
    // User first, then group: the group can only be set back once the effective user is the saved
    // one again.
    if (::seteuid(m_savedUid) != 0 || ::setegid(m_savedGid) != 0)
        std::abort(); // cannot happen when the saved user id is root; never carry on in a mixed state
}

std::optional<std::string> dropToRealUser(const Privileges &privileges, std::string *warning)
{
    const uid_t uid = privileges.realUid();
    const gid_t gid = privileges.realGid();
    // Keeps the permitted capabilities across the change of user, so one of them can stay.
    if (::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0)
        return std::string("cannot keep capabilities: ") + std::strerror(errno);
    // The group goes before the user because setting all three group ids needs the privilege the
    // process loses once its user ids are the real user's.
    if (::setresgid(gid, gid, gid) != 0)
        return std::string("cannot become the real group: ") + std::strerror(errno);
    // Real, effective and saved user ids all become the real user's; a saved id left as root would
    // let the process switch back.
    if (::setresuid(uid, uid, uid) != 0)
        return std::string("cannot become the real user: ") + std::strerror(errno);
    (void)::prctl(PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L);

    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // The zero-initialised arrays leave every other capability cleared and the inheritable set
    // empty; a header pid of 0 means the calling thread.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // CAP_TO_INDEX picks the word and CAP_TO_MASK the bit, so only CAP_NET_ADMIN is set in the
    // permitted and effective sets.
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].permitted = CAP_TO_MASK(CAP_NET_ADMIN);
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective = CAP_TO_MASK(CAP_NET_ADMIN);
    // With keep-caps on during the user change, permitted capabilities survive but the effective
    // set is cleared, so this capset both narrows permitted to CAP_NET_ADMIN and makes it
    // effective again.
    if (::syscall(SYS_capset, &header, data) != 0) {
        const int error = errno;
        // Without it, nothing else may stay either.
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
        (void)::syscall(SYS_capset, &header, none);
        // A capset failure is only reported through warning; the function still verifies the ids
        // and can return success.
        if (warning)
            *warning = std::string("running without CAP_NET_ADMIN: ") + std::strerror(error);
    }

    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    // The ids are read back rather than trusting return codes: all six must equal the real user's
    // or group's.
    if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || ::getresgid(&rg, &eg, &sg) != 0 || rg != gid
        || eg != gid || sg != gid)
        return "the user ids did not change as asked";
    // If setuid(0) succeeds now, root is still reachable and the caller must stop; skipped when
    // the real user is root itself.
    if (uid != 0 && ::setuid(0) == 0)
        return "root could be taken back after giving it up";
    return std::nullopt;
}

void writeFileAsUser(const Privileges &privileges, const std::string &path, const std::string &content)
{
    Privileges::AsRealUser asUser(privileges);
    // Writing to path + ".tmp" and renaming over path means readers see either the old file or the
    // whole new one.
    const std::string temporary = path + ".tmp";
    (void)::unlink(temporary.c_str());
    // O_EXCL with O_NOFOLLOW refuses to write through anything already at the temporary path,
    // symbolic links included; 0600 keeps the content from other users.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        // A write interrupted by a signal is retried; a 0 return is treated as failure below, so
        // the loop cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            (void)::unlink(temporary.c_str());
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
        }
        written += std::size_t(n);
    }
    // fsync's errno is taken before close can change it, so the error reported is the one of the
    // first failing step: fsync, else close, else rename.
    const bool synced = ::fsync(fd) == 0;
    int error = errno;
    const bool closed = ::close(fd) == 0;
    if (synced && !closed)
        error = errno;
    if (!synced || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (synced && closed)
            error = errno;
        (void)::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
    // The rename itself reaches the disk with the directory.
    const std::string directory = path.substr(0, path.find_last_of('/') + 1);
    const int dirFd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
}

std::optional<std::string> readFileAsUser(const Privileges &privileges, const std::string &path)
{
    Privileges::AsRealUser asUser(privileges);
    // A missing, unreadable or symbolic-link path gives nullopt rather than an exception.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the loop like end of file, returning what was read so far.
        if (n <= 0)
            break;
        content.append(buffer, std::size_t(n));
        // Reading stops once the content passes 1 MiB (1048576 bytes), so the result exceeds that
        // by at most one 4096-byte read.
        if (content.size() > (1u << 20))
            break; // no settings backup is this large
    }
    ::close(fd);
    return content;
}

void removeFileAsUser(const Privileges &privileges, const std::string &path)
{
    Privileges::AsRealUser asUser(privileges);
    (void)::unlink(path.c_str());
}

std::string readWholeFileAsUser(const Privileges &privileges, const std::string &path, std::size_t limit,
                                bool followLinks)
{
    Privileges::AsRealUser asUser(privileges);
    // O_NOFOLLOW applies only to the last component; directories along the path are still
    // followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("cannot read " + path + ": " + std::strerror(error));
        }
        if (n == 0)
            break;
        content.append(buffer, std::size_t(n));
        // Unlike readFileAsUser, an oversized file is an error, not a cut. The message shows the
        // limit in whole MiB: 8388608 reads as "8 MiB".
        if (content.size() > limit) {
            ::close(fd);
            throw std::runtime_error("cannot read " + path + ": larger than " + std::to_string(limit >> 20) + " MiB");
        }
    }
    ::close(fd);
    return content;
}

void makeDirectoryAsUser(const Privileges &privileges, const std::string &path)
{
    Privileges::AsRealUser asUser(privileges);
    // Any existing entry at path counts as success, since EEXIST is tolerated whatever its type;
    // mode 0700 is further narrowed by the umask.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

} // namespace norvane::coreservice
