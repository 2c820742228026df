/*
 * Checks passwords and keeps, in memory, the sessions and the waits per peer that follow from
 * them. Both constructors lead to one m_check function: logIn first holds a peer to its wait, then
 * asks m_check, and either records a failure or opens a session under a random name with its own
 * token. Later requests look that name up, and an expired entry counts as absent even before the
 * next logIn sweeps it out. The class has no lock, so calls from several threads must be
 * serialised by the caller.
 */
#include "web/login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace orvane::web {

namespace {

// The hash is made anew for each Login and lives only in memory, so these two can change without
// converting anything stored.
constexpr int kHashIterations = 20000;
constexpr std::size_t kHashBytes = 32;

std::vector<unsigned char> randomBytes(std::size_t n)
{
    std::vector<unsigned char> bytes(n);
    // Anything but 1 is a failure, and the buffer must not then be used as a salt or a session
    // name.
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes from OpenSSL");
    return bytes;
}

std::string randomText()
{
    // 32 bytes give 64 digits, high half first: 0xA7 becomes "a7". Hex digits need no quoting in a
    // cookie or a header.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : randomBytes(32)) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool sameText(std::string_view a, std::string_view b)
{
    // CRYPTO_memcmp needs equal lengths, hence the size test first; its time does not tell where
    // the texts differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::optional<std::string> readPasswordFile(const std::string &path, std::string &why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot read the password file " + path;
        return std::nullopt;
    }
    std::string line;
    std::getline(in, line);
    // A file with CRLF line ends leaves a '\r' that would otherwise count as part of the password.
    // Spaces are kept.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty()) {
        why = "the password file " + path + " holds no password";
        return std::nullopt;
    }
    return line;
}

const char *rightText(Right right)
{
    switch (right) {
    case Right::Read:
        return "read";
    case Right::Write:
        return "write";
    case Right::Reload:
        return "reload";
    }
    // Reached only by a value outside the enum, which is named as the least right.
    return "read";
}

// The salt must be there before hashOf runs in the body. The check captures this, so the object
// must stay where it is, which the deleted copying ensures.
Login::Login(std::string_view password, SteadyClock clock)
    : m_clock(std::move(clock)), m_salt(randomBytes(16))
{
    m_hash = hashOf(password);
    m_check = [this](std::string_view user, std::string_view pw) -> std::optional<Right> {
        // The hash is made whatever the name, so that the time says nothing of it.
        const bool match = accepts(pw);
        // A client of the form without a name is that user still.
        if ((!user.empty() && user != kPasswordFileUser) || !match)
            return std::nullopt;
        return Right::Write;
    };
}

// No hash is made here, so accepts() is false for any password.
Login::Login(CheckAccount check, SteadyClock clock)
    : m_clock(std::move(clock)), m_check(std::move(check))
{
}

std::vector<unsigned char> Login::hashOf(std::string_view password) const
{
    std::vector<unsigned char> out(kHashBytes);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), m_salt.data(),
                          static_cast<int>(m_salt.size()), kHashIterations, EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1)
        throw std::runtime_error("no password hash from OpenSSL");
    return out;
}

std::chrono::steady_clock::time_point Login::now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

// A failure entry outlives its wait by kLongestWait, so a peer that errs again soon after waiting
// goes on doubling instead of starting afresh.
void Login::forgetOld(std::chrono::steady_clock::time_point t)
{
    std::erase_if(m_sessions, [&](const auto &s) { return s.second.expires <= t; });
    // A peer whose wait is long over starts again from the first wait.
    std::erase_if(m_failures, [&](const auto &f) { return f.second.until + kLongestWait <= t; });
}

Login::Attempt Login::logIn(std::string_view user, std::string_view password,
                            const std::string &peer)
{
    const auto t = now();
    // Must come before the find below, whose iterator the erasing could invalidate.
    forgetOld(t);
    Attempt a;
    const auto failed = m_failures.find(peer);
    if (failed != m_failures.end() && t < failed->second.until) {
        a.kind = Attempt::Kind::TooSoon;
        // Rounded up, so that 0.2 s left is told as 1 s and never as 0. The attempt itself does
        // not lengthen the wait.
        a.wait = std::chrono::ceil<std::chrono::seconds>(failed->second.until - t);
        return a;
    }
    const std::optional<Right> right = m_check ? m_check(user, password) : std::nullopt;
    if (!right) {
        // Keeps the map within kMostPeers; a peer already in it takes nobody's place.
        if (failed == m_failures.end() && m_failures.size() >= kMostPeers)
            m_failures.erase(m_failures.begin());
        Failures &f = m_failures[peer];
        // The waits run 1, 2, 4, 8, 16, 32 and then 60 seconds. The count stops at 16 so that the
        // shift stays within an int.
        f.count = std::min(f.count + 1, 16);
        a.wait = std::min<std::chrono::seconds>(kFirstWait * (1 << (f.count - 1)), kLongestWait);
        f.until = t + a.wait;
        a.kind = Attempt::Kind::Wrong;
        return a;
    }
    m_failures.erase(peer);
    if (m_sessions.size() >= kMostSessions) {
        // Sessions all get the same life, so the one that expires first is the one opened first.
        const auto oldest = std::min_element(
            m_sessions.begin(), m_sessions.end(),
            [](const auto &x, const auto &y) { return x.second.expires < y.second.expires; });
        m_sessions.erase(oldest);
    }
    a.kind = Attempt::Kind::Ok;
    a.session = randomText();
    a.token = randomText();
    a.right = *right;
    // The user is stored as given, empty if no name was sent, and endSessionsOf compares with
    // exactly this text.
    m_sessions[a.session] = Session{std::string(user), *right, a.token, t + kSessionLife};
    return a;
}

std::optional<Login::SessionInfo> Login::session(std::string_view session) const
{
    const auto s = m_sessions.find(session);
    if (s == m_sessions.end() || s->second.expires <= now())
        return std::nullopt;
    return SessionInfo{s->second.user, s->second.right, s->second.token};
}

void Login::replaceAccounts(CheckAccount check, const std::vector<std::string> &endedUsers)
{
    m_check = std::move(check);
    // The old password no longer counts, so accepts() is false from here on. Sessions of users not
    // listed go on with the right they got at login.
    m_hash.clear();
    endSessionsOf(endedUsers);
}

void Login::endSessionsOf(const std::vector<std::string> &users)
{
    std::erase_if(m_sessions, [&](const auto &s) {
        return std::find(users.begin(), users.end(), s.second.user) != users.end();
    });
}

bool Login::accepts(std::string_view password) const
{
    if (m_hash.empty())
        return false;
    const auto hash = hashOf(password);
    return CRYPTO_memcmp(hash.data(), m_hash.data(), hash.size()) == 0;
}

std::optional<std::string> Login::tokenOf(std::string_view session) const
{
    const auto s = m_sessions.find(session);
    if (s == m_sessions.end() || s->second.expires <= now())
        return std::nullopt;
    return s->second.token;
}

bool Login::authorised(std::string_view session, std::string_view token, Right needed) const
{
    const auto known = this->session(session);
    // Rights compare by their order in the enum: Reload satisfies a need for Write, Read does not.
    return known && sameText(known->token, token) && known->right >= needed;
}

void Login::logOut(std::string_view session)
{
    // Found first, because the lookup takes a string_view while erasing by key would need a
    // std::string.
    const auto s = m_sessions.find(session);
    if (s != m_sessions.end())
        m_sessions.erase(s);
}

// For "a=1; sid=xy" and "sid", the first round drops "a=1", the second skips the space and returns
// "xy". The first match wins, and an absent cookie and an empty one both give "".
std::string cookieValue(std::string_view header, std::string_view name)
{
    while (!header.empty()) {
        const std::size_t end = std::min(header.find(';'), header.size());
        std::string_view pair = header.substr(0, end);
        header.remove_prefix(std::min(end + 1, header.size()));
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        // Only the first '=' divides, so a value may itself contain '='.
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name)
            return std::string(pair.substr(eq + 1));
    }
    return {};
}

} // namespace orvane::web
