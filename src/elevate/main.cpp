// norvane-elevate: the only part of Norvane that runs as root. The app starts it through pkexec (the
// desktop's administrator prompt) with fixed arguments to make the set-user-id copy of the core that
// TUN mode needs, or to remove it:
//
//   norvane-elevate install HOME    HOME/elevated/norvane-core: root-owned, mode 4755
//   norvane-elevate remove HOME     removes that copy and its directory
//
// It decides itself what becomes set-user-id: the norvane-core that lies beside this program, copied
// byte for byte into a directory that root creates and owns inside the home, so nothing the user
// controls can be swapped in between the check and the change of owner and mode. Every step works on
// descriptors opened without following links; the owner and mode are changed on the descriptor of
// the file this program wrote itself, after its content was checked against the packaged core.
//
// HOME must be an absolute path naming a directory (not a symbolic link) that belongs to the user who
// asked (pkexec's PKEXEC_UID; without it, the real user) and that no one else can write to.
//
// A program of its own rather than a mode of the core: all of its code runs as root, so it loads
// nothing but the C library (the core brings TLS, YAML, JSON and regular-expression libraries whose
// initialisers would run as root too) and reads nothing from its caller but two arguments.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr const char *directoryName = "elevated";
constexpr const char *coreName = "norvane-core";
constexpr const char *partialName = "norvane-core.partial";
// Far above any real build of the core (a sanitizer build is tens of megabytes).
constexpr std::size_t maxCoreBytes = std::size_t(1) << 30;

int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
int fail(const char *format, ...)
{
    std::fputs("norvane-elevate: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return 1;
}

class Fd
{
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

std::string errorText()
{
    return std::strerror(errno);
}

// The user who asked for the elevation: pkexec says who ran it; run any other way, the real user.
std::optional<uid_t> invokingUser()
{
    const char *text = std::getenv("PKEXEC_UID");
    if (!text)
        return ::getuid();
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value > 0xFFFFFFFEul)
        return std::nullopt;
    return uid_t(value);
}

bool readAll(int fd, std::string &out, std::size_t limit)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (out.size() + std::size_t(n) > limit) {
            errno = EFBIG;
            return false;
        }
        out.append(buffer, std::size_t(n));
    }
}

bool writeAll(int fd, const std::string &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// Whether the file behind fd holds exactly `expected`.
bool contentIs(int fd, const std::string &expected)
{
    std::string buffer(std::size_t(1) << 16, '\0');
    std::size_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return offset == expected.size();
        if (offset + std::size_t(n) > expected.size()
            || std::memcmp(buffer.data(), expected.data() + offset, std::size_t(n)) != 0)
            return false;
        offset += std::size_t(n);
    }
}

// The directory of this program, where the packaged core lies.
std::optional<std::string> ownDirectory()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::nullopt;
    std::string text(path, std::size_t(n));
    const std::size_t slash = text.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return std::nullopt;
    return text.substr(0, slash);
}

// Opens HOME after checking it belongs to the user and no one else may write to it.
int openHome(const std::string &home, uid_t user, Fd &out)
{
    if (home.empty() || home.front() != '/')
        return fail("the home directory must be an absolute path");
    const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot open the home directory %s: %s", home.c_str(),
                    errno == ELOOP || errno == ENOTDIR ? "not a directory (or a symbolic link)" : errorText().c_str());
    out.reset(fd);
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return fail("cannot read %s: %s", home.c_str(), errorText().c_str());
    if (st.st_uid != user)
        return fail("%s does not belong to the user who asked (uid %u)", home.c_str(), unsigned(user));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("%s can be written by other users", home.c_str());
    return 0;
}

// Opens HOME/elevated, which must be a directory root owns and only root can write to.
int openRootDirectory(int homeFd, const std::string &home, Fd &out, bool *missing)
{
    const std::string path = home + "/" + directoryName;
    const int fd = ::openat(homeFd, directoryName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && missing) {
            *missing = true;
            return 0;
        }
        return fail("cannot open %s: %s", path.c_str(),
                    errno == ELOOP || errno == ENOTDIR ? "not a directory (or a symbolic link)" : errorText().c_str());
    }
    out.reset(fd);
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return fail("cannot read %s: %s", path.c_str(), errorText().c_str());
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("%s is not a directory that only root can change; remove it and try again", path.c_str());
    return 0;
}

int install(const std::string &home, uid_t user)
{
    // The packaged core: beside this program, trusted as much as this program is (owned by root or
    // by this program's own owner, writable by no one else).
    const auto directory = ownDirectory();
    if (!directory)
        return fail("cannot tell where this program lies");
    const std::string packaged = *directory + "/" + coreName;
    struct stat self
    {
    };
    if (::stat("/proc/self/exe", &self) != 0)
        return fail("cannot read this program: %s", errorText().c_str());
    const Fd source(::open(packaged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid())
        return fail("cannot open the packaged core %s: %s", packaged.c_str(), errorText().c_str());
    struct stat st
    {
    };
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("the packaged core %s is not a regular file", packaged.c_str());
    if ((st.st_uid != 0 && st.st_uid != self.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("the packaged core %s can be changed by someone other than the owner of this program",
                    packaged.c_str());
    std::string content;
    if (!readAll(source.get(), content, maxCoreBytes))
        return fail("cannot read the packaged core %s: %s", packaged.c_str(), errorText().c_str());

    Fd homeFd;
    if (const int r = openHome(home, user, homeFd))
        return r;
    if (::mkdirat(homeFd.get(), directoryName, 0755) != 0 && errno != EEXIST)
        return fail("cannot create %s/%s: %s", home.c_str(), directoryName, errorText().c_str());
    Fd dirFd;
    if (const int r = openRootDirectory(homeFd.get(), home, dirFd, nullptr))
        return r;
    if (::fchmod(dirFd.get(), 0755) != 0)
        return fail("cannot set the mode of %s/%s: %s", home.c_str(), directoryName, errorText().c_str());

    // Only root can create names in this directory, so the new file is the one written here; it stays
    // unreadable to others until it is complete and checked.
    if (::unlinkat(dirFd.get(), partialName, 0) != 0 && errno != ENOENT)
        return fail("cannot remove an unfinished copy: %s", errorText().c_str());
    const Fd out(::openat(dirFd.get(), partialName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out.valid())
        return fail("cannot create the elevated copy: %s", errorText().c_str());
    if (!writeAll(out.get(), content) || ::fsync(out.get()) != 0)
        return fail("cannot write the elevated copy: %s", errorText().c_str());
    struct stat made
    {
    };
    if (::fstat(out.get(), &made) != 0 || !S_ISREG(made.st_mode) || made.st_uid != 0 || made.st_nlink != 1
        || made.st_size != off_t(content.size()) || !contentIs(out.get(), content))
        return fail("the elevated copy does not match the packaged core");
    // Owner first: changing the owner clears the set-user-id bit.
    if (::fchown(out.get(), 0, 0) != 0 || ::fchmod(out.get(), 04755) != 0 || ::fsync(out.get()) != 0)
        return fail("cannot make the elevated copy set-user-id: %s", errorText().c_str());
    if (::renameat(dirFd.get(), partialName, dirFd.get(), coreName) != 0)
        return fail("cannot put the elevated copy in place: %s", errorText().c_str());
    (void)::fsync(dirFd.get());
    return 0;
}

int remove(const std::string &home, uid_t user)
{
    Fd homeFd;
    if (const int r = openHome(home, user, homeFd))
        return r;
    Fd dirFd;
    bool missing = false;
    if (const int r = openRootDirectory(homeFd.get(), home, dirFd, &missing))
        return r;
    if (missing)
        return 0;
    for (const char *name : {coreName, partialName}) {
        if (::unlinkat(dirFd.get(), name, 0) != 0 && errno != ENOENT)
            return fail("cannot remove %s/%s/%s: %s", home.c_str(), directoryName, name, errorText().c_str());
    }
    // The directory itself, if the name still stands for it.
    struct stat opened
    {
    };
    struct stat named
    {
    };
    if (::fstat(dirFd.get(), &opened) == 0 && ::fstatat(homeFd.get(), directoryName, &named, AT_SYMLINK_NOFOLLOW) == 0
        && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino
        && ::unlinkat(homeFd.get(), directoryName, AT_REMOVEDIR) != 0)
        return fail("cannot remove %s/%s: %s", home.c_str(), directoryName, errorText().c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::optional<uid_t> user = invokingUser();
    // Nothing from the caller's environment or working directory reaches what follows.
    ::clearenv();
    ::umask(022);
    if (::chdir("/") != 0)
        return fail("cannot change to /: %s", errorText().c_str());
    if (argc != 3 || (std::strcmp(argv[1], "install") != 0 && std::strcmp(argv[1], "remove") != 0)) {
        std::fputs("usage: norvane-elevate install|remove HOME\n", stderr);
        return 2;
    }
    if (::geteuid() != 0)
        return fail("must run as root (the app starts it through pkexec)");
    if (!user)
        return fail("PKEXEC_UID is not a user id");
    std::string home = argv[2];
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return std::strcmp(argv[1], "install") == 0 ? install(home, *user) : remove(home, *user);
}
