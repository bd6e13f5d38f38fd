#pragma once
// Whose rights the restart program runs with, and the switch to the service's user: a restart
// started through sudo by a service of an ordinary user gives the service back to that user.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orva {

struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

class Identity {
public:
    virtual ~Identity() = default;
    virtual uid_t effectiveUid() const = 0;
    // The user that sudo ran the program for (SUDO_UID, SUDO_GID), when it did.
    virtual std::optional<Credentials> sudoUser() const = 0;
    // The user's home folder from the user database.
    virtual std::optional<std::string> homeOf(uid_t uid) const = 0;
    // Takes on the credentials for good: groups, then real, effective and saved ids. Throws
    // std::system_error.
    virtual void become(const Credentials& credentials) = 0;
    // Takes on the credentials as the effective ids only, until `resume`: files opened meanwhile
    // are opened, and made, with that user's rights and belong to it. Throws std::system_error.
    virtual void assume(const Credentials& credentials) = 0;
    // Takes back the effective ids and groups it had before `assume`. Throws std::system_error.
    virtual void resume() = 0;
};

class PosixIdentity : public Identity {
public:
    uid_t effectiveUid() const override;
    std::optional<Credentials> sudoUser() const override;
    std::optional<std::string> homeOf(uid_t uid) const override;
    void become(const Credentials& credentials) override;
    void assume(const Credentials& credentials) override;
    void resume() override;

private:
    std::optional<Credentials> before_;
};

}  // namespace orva
