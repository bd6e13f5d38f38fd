/*
 * Finds out whose rights the process has and whose it should take on, and switches between them.
 * sudoUser builds Credentials from sudo's environment variables and the user database; become
 * applies such a set permanently, assume applies it so that resume can undo it. The two halves of
 * that pair share before_, which assume fills and resume empties. Dropping user id 0 also drops
 * the right to change groups, and that fixes the order of the system calls in every switch.
 */
#include "restart/identity.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace orva {
namespace {

// Accepts a value only when the number reaches to its end: "1000" gives 1000, "1000x" gives none.
// errno is cleared first because strtoul tells overflow apart from a genuine largest value only
// through it.
std::optional<unsigned long> numberVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(value, &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return number;
}

}  // namespace

uid_t PosixIdentity::effectiveUid() const { return ::geteuid(); }

std::optional<Credentials> PosixIdentity::sudoUser() const {
    const auto uid = numberVariable("SUDO_UID");
    const auto gid = numberVariable("SUDO_GID");
    if (!uid || !gid) return std::nullopt;
    Credentials user{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid), {}};
    if (const passwd* entry = ::getpwuid(user.uid)) {
        int count = 32;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        // With more than 32 groups the call returns -1 and leaves the needed number in count: for
        // 40 groups the list grows to 40 and the second call fills it.
        if (::getgrouplist(entry->pw_name, user.gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            ::getgrouplist(entry->pw_name, user.gid, groups.data(), &count);
        }
        groups.resize(static_cast<std::size_t>(std::max(count, 0)));
        user.groups = std::move(groups);
    }
    // A uid the user database does not know still gets its sudo gid as its one group.
    if (user.groups.empty()) user.groups.push_back(user.gid);
    return user;
}

std::optional<std::string> PosixIdentity::homeOf(uid_t uid) const {
    const passwd* entry = ::getpwuid(uid);
    if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
    return std::string(entry->pw_dir);
}

void PosixIdentity::become(const Credentials& credentials) {
    if (::setgroups(credentials.groups.size(), credentials.groups.data()) != 0)
        throw std::system_error(errno, std::generic_category(), "setgroups");
    if (::setresgid(credentials.gid, credentials.gid, credentials.gid) != 0)
        throw std::system_error(errno, std::generic_category(), "setresgid");
    // Last, because the two calls above need the rights this one gives up. With the saved id
    // replaced too, there is no way back.
    if (::setresuid(credentials.uid, credentials.uid, credentials.uid) != 0)
        throw std::system_error(errno, std::generic_category(), "setresuid");
}

void PosixIdentity::assume(const Credentials& credentials) {
    Credentials before{::geteuid(), ::getegid(), {}};
    const int count = ::getgroups(0, nullptr);
    if (count < 0) throw std::system_error(errno, std::generic_category(), "getgroups");
    before.groups.resize(static_cast<std::size_t>(count));
    if (::getgroups(count, before.groups.data()) < 0)
        throw std::system_error(errno, std::generic_category(), "getgroups");
    // Stored before the first change, so resume can also undo a switch that threw halfway.
    before_ = std::move(before);
    if (::setgroups(credentials.groups.size(), credentials.groups.data()) != 0)
        throw std::system_error(errno, std::generic_category(), "setgroups");
    if (::setresgid(static_cast<gid_t>(-1), credentials.gid, static_cast<gid_t>(-1)) != 0)
        throw std::system_error(errno, std::generic_category(), "setresgid");
    // An id of -1 means "leave as it is": the saved id stays the old one, which is what lets
    // resume set it again.
    if (::setresuid(static_cast<uid_t>(-1), credentials.uid, static_cast<uid_t>(-1)) != 0)
        throw std::system_error(errno, std::generic_category(), "setresuid");
}

void PosixIdentity::resume() {
    if (!before_) return;
    // The user id first: only with it do the group changes have the rights they need.
    if (::setresuid(static_cast<uid_t>(-1), before_->uid, static_cast<uid_t>(-1)) != 0)
        throw std::system_error(errno, std::generic_category(), "setresuid");
    if (::setresgid(static_cast<gid_t>(-1), before_->gid, static_cast<gid_t>(-1)) != 0)
        throw std::system_error(errno, std::generic_category(), "setresgid");
    if (::setgroups(before_->groups.size(), before_->groups.data()) != 0)
        throw std::system_error(errno, std::generic_category(), "setgroups");
    // Forgotten only after all three steps succeeded; a resume that threw can be called again.
    before_.reset();
}

}  // namespace orva
