#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The page's login: a user name and a password, checked by whoever keeps the accounts, or the one
// password of a password file kept only as a salted hash; sessions named by a random cookie, each
// with its user, what the user may do and its own token that a write must carry in a header;
// wrong passwords slowed down per peer address.
namespace orvane::web {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What a session may do, each right with all those before it.
enum class Right { Read, Write, Reload };
// "read", "write", "reload".
const char *rightText(Right right);

// The right of a user whose password matches; nothing for an unknown user or a wrong password.
using CheckAccount =
    std::function<std::optional<Right>(std::string_view user, std::string_view password)>;

// The password in a file: its first line without the line end. Nothing, with the reason, for a
// file that cannot be read or holds no password.
std::optional<std::string> readPasswordFile(const std::string &path, std::string &why);

class Login {
public:
    // The one account of a password file: this user, who may write. Without a clock the steady
    // clock is used.
    explicit Login(std::string_view password, SteadyClock clock = {});
    explicit Login(CheckAccount check, SteadyClock clock = {});
    static constexpr const char *kPasswordFileUser = "operator";
    Login(const Login &) = delete;
    Login &operator=(const Login &) = delete;

    struct Attempt {
        enum class Kind { Ok, Wrong, TooSoon } kind = Kind::Wrong;
        std::string session;         // Ok: the cookie's value
        std::string token;           // Ok: what X-CSRF-Token must carry
        std::chrono::seconds wait{}; // Wrong, TooSoon: until the next attempt from the peer
        Right right = Right::Read;   // Ok: what the session may do
    };
    // A peer whose last attempts were wrong is not heard until its wait has passed, whatever it
    // sends; each wrong password in a row doubles the wait, up to a limit. An unknown user is a
    // wrong password.
    Attempt logIn(std::string_view user, std::string_view password, const std::string &peer);

    struct SessionInfo {
        std::string user;
        Right right = Right::Read;
        std::string token;
    };
    // A live session.
    std::optional<SessionInfo> session(std::string_view session) const;
    // The accounts are now checked by another function; the sessions of these users end.
    void replaceAccounts(CheckAccount check, const std::vector<std::string> &endedUsers);
    void endSessionsOf(const std::vector<std::string> &users);
    // Whether the password is the one this login was made with (a password file read again
    // keeps its sessions only when it still holds the same password).
    bool accepts(std::string_view password) const;
    // The token of a live session.
    std::optional<std::string> tokenOf(std::string_view session) const;
    // A live session, its own token, and at least the right asked for.
    bool authorised(std::string_view session, std::string_view token,
                    Right needed = Right::Write) const;
    void logOut(std::string_view session);

    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{60};
    static constexpr std::chrono::hours kSessionLife{8};
    static constexpr std::size_t kMostSessions = 64;
    static constexpr std::size_t kMostPeers = 1024;

private:
    std::vector<unsigned char> hashOf(std::string_view password) const;
    std::chrono::steady_clock::time_point now() const;
    void forgetOld(std::chrono::steady_clock::time_point now);

    SteadyClock m_clock;
    CheckAccount m_check;
    std::vector<unsigned char> m_salt;
    std::vector<unsigned char> m_hash; // the password file's, when there is one
    struct Session {
        std::string user;
        Right right = Right::Read;
        std::string token;
        std::chrono::steady_clock::time_point expires;
    };
    std::map<std::string, Session, std::less<>> m_sessions;
    struct Failures {
        int count = 0;
        std::chrono::steady_clock::time_point until;
    };
    std::map<std::string, Failures> m_failures;
};

// The value of one cookie in a Cookie header.
std::string cookieValue(std::string_view header, std::string_view name);

} // namespace orvane::web
