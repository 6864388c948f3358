#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What a set-user-id copy of the service may and may not do. When the effective user differs from
// the real one, the service takes no paths from the environment, accepts only a home directory the
// real user owns, writes files there as the real user, and serves only the real user and root.
//
// Root is needed only for the network set-up that TUN mode does. The service gives root up at start
// (dropToRealUser): from then on it runs as the real user with CAP_NET_ADMIN alone, so its listeners
// and outbound sockets are the user's (no port below 1024 unless the user could open it anyway,
// firewall rules by owner apply) and root cannot be taken back. Work that needs more than
// CAP_NET_ADMIN must be done before that call, in runCoreService. Creating the TUN device, its
// addresses, routes and rules, and marking sockets need nothing more; opening /dev/net/tun needs the
// node open to users (udev makes it 0666), which a system that keeps it root's alone does not allow.
namespace norvane::coreservice {

class Privileges
{
public:
    // The identities of the running process.
    static Privileges current();
    Privileges(uid_t realUid, gid_t realGid, uid_t effectiveUid, gid_t effectiveGid);

    [[nodiscard]] bool elevated() const { return m_realUid != m_effectiveUid; }
    [[nodiscard]] uid_t realUid() const { return m_realUid; }
    [[nodiscard]] uid_t effectiveUid() const { return m_effectiveUid; }
    [[nodiscard]] gid_t effectiveGid() const { return m_effectiveGid; }
    [[nodiscard]] gid_t realGid() const { return m_realGid; }

    // Whether a peer of the control socket may talk to the service.
    [[nodiscard]] bool peerAllowed(uid_t peerUid) const { return peerUid == m_realUid || peerUid == 0; }

    // Checks the --home argument: an existing directory (not a symbolic link) owned by the real user
    // when elevated. Returns the error text, or nullopt when it is acceptable.
    [[nodiscard]] std::optional<std::string> checkHome(const std::string &home) const;

    // Where helper programs are looked up: PATH normally, fixed system directories when elevated.
    [[nodiscard]] std::vector<std::string> toolDirectories() const;
    [[nodiscard]] std::optional<std::string> findTool(const std::string &name) const;

    // For the lifetime of this object, file-system work is done as the real user (a no-op unless
    // elevated), so files the service creates in the home directory belong to that user.
    class AsRealUser
    {
    public:
        explicit AsRealUser(const Privileges &privileges);
        ~AsRealUser();
        AsRealUser(const AsRealUser &) = delete;
        AsRealUser &operator=(const AsRealUser &) = delete;

    private:
        bool m_switched = false;
        uid_t m_savedUid = 0;
        gid_t m_savedGid = 0;
    };

private:
    uid_t m_realUid;
    gid_t m_realGid;
    uid_t m_effectiveUid;
    gid_t m_effectiveGid;
};

// Makes a set-user-id process the real user for good (real, effective and saved ids), keeping only
// CAP_NET_ADMIN. Returns the error text when root could not be given up: the process must not carry
// on then. When the capability cannot be kept, the process still runs as the user, without it, and
// *warning says so.
[[nodiscard]] std::optional<std::string> dropToRealUser(const Privileges &privileges, std::string *warning);

// Writes a whole file through a temporary file and a rename, mode 0600, as the real user.
// Throws std::runtime_error.
void writeFileAsUser(const Privileges &privileges, const std::string &path, const std::string &content);
// Reads a whole file; nullopt when it does not exist or cannot be read.
[[nodiscard]] std::optional<std::string> readFileAsUser(const Privileges &privileges, const std::string &path);
void removeFileAsUser(const Privileges &privileges, const std::string &path);
// Reads a whole file of at most limit bytes as the real user, following symbolic links only when
// asked to. Throws std::runtime_error naming the path and the reason.
[[nodiscard]] std::string readWholeFileAsUser(const Privileges &privileges, const std::string &path, std::size_t limit,
                                              bool followLinks);
// Creates a directory (mode 0700) as the real user unless it exists. Throws std::runtime_error.
void makeDirectoryAsUser(const Privileges &privileges, const std::string &path);

} // namespace norvane::coreservice
