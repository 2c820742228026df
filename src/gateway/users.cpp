/*
 * Turns a text of name:role:hash lines into a list of users and answers logins from it. A hash
 * carries its own rounds and salt, so a password is tested by deriving a digest with those and
 * comparing it with the stored one. parseHash() is the one gate for hash texts: reading the list,
 * testing a password and hashWellFormed() all go through it, so they agree on what a hash is.
 * Refused text comes back as nothing or false, while a failure inside OpenSSL is thrown.
 */
#include "gateway/users.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvane::gateway {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// New hashes: enough rounds that a stolen file is slow to guess from, few enough that a login
// answers at once.
constexpr unsigned kRounds = 100000;
// What a file may name: a file with fewer rounds is weak, with more it could stall every login.
constexpr unsigned kFewestRounds = 1000;
// Fits an int as well, so the cast of the rounds in derive() loses nothing.
constexpr unsigned kMostRounds = 10000000;
// Must stay between the two bounds below, or parseHash() would refuse the hashes made here.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kFewestSaltBytes = 8;
constexpr std::size_t kMostSaltBytes = 64;
constexpr std::size_t kDigestBytes = 32;

std::string hexOf(const std::vector<unsigned char> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two digits make a byte, the high one first: "3f" is 3 * 16 + 15 = 63. An odd length or one wrong
// character refuses the whole text. An empty text gives zero bytes, which parseHash() turns away
// by its size checks.
std::optional<std::vector<unsigned char>> bytesOf(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexDigit(hex[i]);
        const int lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return bytes;
}

std::vector<unsigned char> derive(std::string_view password, const std::vector<unsigned char> &salt,
                                  unsigned rounds)
{
    std::vector<unsigned char> out(kDigestBytes);
    // Throws instead of returning, since out is still filled with zeros and must not pass for a
    // digest.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(rounds), EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1)
        throw std::runtime_error("no password hash from OpenSSL");
    return out;
}

struct Parsed {
    unsigned rounds = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> digest;
};

// The parts of a hash text, or the reason it is not one.
std::optional<Parsed> parseHash(std::string_view text, std::string *why)
{
    const auto fail = [&](std::string reason) -> std::optional<Parsed> {
        if (why)
            *why = std::move(reason);
        return std::nullopt;
    };
    // Splits at every '$' and keeps empty parts, so a '$' too many at the end makes a fifth part
    // and the text is refused.
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t d = text.find('$');
        parts.push_back(text.substr(0, d));
        if (d == std::string_view::npos)
            break;
        text.remove_prefix(d + 1);
    }
    if (parts.size() != 4 || parts[0] != kScheme)
        return fail("the hash is not " + std::string(kScheme) + "$ROUNDS$SALT$HASH");
    Parsed p;
    // from_chars stops at the first character that is no digit: "5000x" reads as 5000, and only
    // the test of r.ptr refuses it. A number too large for unsigned is caught by r.ec.
    const auto r = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), p.rounds);
    if (parts[1].empty() || r.ec != std::errc{} || r.ptr != parts[1].data() + parts[1].size() ||
        p.rounds < kFewestRounds || p.rounds > kMostRounds)
        return fail("the hash's rounds are not a number from " + std::to_string(kFewestRounds) +
                    " to " + std::to_string(kMostRounds));
    auto salt = bytesOf(parts[2]);
    if (!salt || salt->size() < kFewestSaltBytes || salt->size() > kMostSaltBytes)
        return fail("the hash's salt is not " + std::to_string(kFewestSaltBytes) + " to " +
                    std::to_string(kMostSaltBytes) + " bytes in hex");
    auto digest = bytesOf(parts[3]);
    if (!digest || digest->size() != kDigestBytes)
        return fail("the hash's digest is not " + std::to_string(kDigestBytes) + " bytes in hex");
    p.salt = std::move(*salt);
    p.digest = std::move(*digest);
    return p;
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // The file is read in binary, so a line ended by CR LF still carries its '\r' here; left on,
    // it would spoil the digest's hex.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::optional<Role> roleFromText(std::string_view text)
{
    if (text == "viewer")
        return Role::Viewer;
    if (text == "operator")
        return Role::Operator;
    if (text == "admin")
        return Role::Admin;
    return std::nullopt;
}

std::string roleText(Role role)
{
    switch (role) {
    case Role::Viewer:
        return "viewer";
    case Role::Operator:
        return "operator";
    case Role::Admin:
        return "admin";
    }
    // Reached only by a value outside the enum.
    return "viewer";
}

// The salt is new on each call, so one password gives a different text every time. Two hash texts
// therefore cannot be compared to see whether the passwords are equal.
std::string hashPassword(std::string_view password)
{
    std::vector<unsigned char> salt(kSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no random bytes from OpenSSL");
    return std::string(kScheme) + "$" + std::to_string(kRounds) + "$" + hexOf(salt) + "$" +
           hexOf(derive(password, salt, kRounds));
}

// Rounds and salt come from the hash, not from the constants, so stored hashes keep matching after
// kRounds is changed. A malformed hash matches no password.
bool passwordMatches(std::string_view hash, std::string_view password)
{
    const auto p = parseHash(hash, nullptr);
    if (!p)
        return false;
    const auto digest = derive(password, p->salt, p->rounds);
    // Both digests are kDigestBytes long, which parseHash() has checked, so the comparison stays
    // inside them. Its time does not depend on where they differ.
    return CRYPTO_memcmp(digest.data(), p->digest.data(), digest.size()) == 0;
}

bool hashWellFormed(std::string_view hash)
{
    return parseHash(hash, nullptr).has_value();
}

// Leaving out ':' keeps the name a single field of its line, and leaving out '#' keeps the line
// from being skipped as a comment.
bool userNameAllowed(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '@' || c == '-';
    });
}

std::optional<Users> Users::read(const std::string &path, std::string &why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot read the users file " + path;
        return std::nullopt;
    }
    // An empty file is no failure: it gives a list without users.
    std::ostringstream text;
    text << in.rdbuf();
    std::string reason;
    auto users = parse(text.str(), reason);
    if (!users)
        why = path + ": " + reason;
    return users;
}

// All or nothing: the first bad line refuses the whole text, with its number in the reason.
// Skipped lines count too, so the number is the one an editor shows.
std::optional<Users> Users::parse(std::string_view text, std::string &why)
{
    std::vector<User> users;
    int lineNo = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trimmed(text.substr(0, end));
        // The last line may lack its newline; end + 1 would then lie past the text, which
        // remove_prefix() does not allow.
        text.remove_prefix(std::min(end + 1, text.size()));
        ++lineNo;
        if (line.empty() || line.front() == '#')
            continue;
        const auto fail = [&](const std::string &reason) {
            why = "line " + std::to_string(lineNo) + ": " + reason;
            return std::nullopt;
        };
        const std::size_t c1 = line.find(':');
        // Without the test for npos, c1 + 1 would wrap to 0 and the search would begin again at
        // the start. In "ann:admin:HASH" c1 is 3 and c2 is 9, so the role is the 5 characters from
        // 4.
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos || line.find(':', c2 + 1) != std::string_view::npos)
            return fail("not name:role:hash");
        User u;
        u.name = std::string(line.substr(0, c1));
        const std::string_view role = line.substr(c1 + 1, c2 - c1 - 1);
        u.hash = std::string(line.substr(c2 + 1));
        if (!userNameAllowed(u.name))
            return fail("the name '" + u.name +
                        "' is not 1 to 64 letters, digits and the signs . _ @ -");
        const auto r = roleFromText(role);
        if (!r)
            return fail("the role '" + std::string(role) + "' is not viewer, operator or admin");
        u.role = *r;
        std::string hashWhy;
        if (!parseHash(u.hash, &hashWhy))
            return fail(hashWhy);
        // Names are compared exactly, so "Ann" and "ann" are two users.
        if (std::any_of(users.begin(), users.end(),
                        [&](const User &o) { return o.name == u.name; }))
            return fail("the name '" + u.name + "' is given twice");
        users.push_back(std::move(u));
    }
    return Users(std::move(users));
}

// The pointer leads into m_users, so it must not outlive this object.
const User *Users::find(std::string_view name) const
{
    const auto u =
        std::find_if(m_users.begin(), m_users.end(), [&](const User &x) { return x.name == name; });
    return u == m_users.end() ? nullptr : &*u;
}

// An unknown name and a wrong password give the same empty answer.
std::optional<Role> Users::check(std::string_view name, std::string_view password) const
{
    const User *u = find(name);
    if (!u) {
        // The same work as for a known name, so that the answer's time says nothing.
        static const std::string decoy = hashPassword("");
        (void)passwordMatches(decoy, password);
        return std::nullopt;
    }
    if (!passwordMatches(u->hash, password))
        return std::nullopt;
    return u->role;
}

// Names from before that are gone or differ in the present list. Users who are only in the present
// list are not reported.
std::vector<std::string> Users::changedSince(const Users &before) const
{
    std::vector<std::string> names;
    for (const User &old : before.all()) {
        const User *now = find(old.name);
        if (!now || *now != old)
            names.push_back(old.name);
    }
    return names;
}

// One line a user in the form parse() reads; comments and blank lines of the file read are not
// kept.
std::string Users::text() const
{
    std::string out;
    for (const User &u : m_users)
        out += u.name + ":" + roleText(u.role) + ":" + u.hash + "\n";
    return out;
}

} // namespace orvane::gateway
