#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The users file: who may read and who may write through the gateway's doors. One user a line,
// `name:role:hash`, with `#` comments and blank lines; the password only ever kept as a salted
// PBKDF2-HMAC-SHA-256 hash, `pbkdf2-sha256$ROUNDS$SALTHEX$HASHHEX`.
namespace orvane::gateway {

// Ordered: each role may do all that the roles before it may.
enum class Role { Viewer, Operator, Admin };

// "viewer", "operator", "admin"; nothing for any other text.
std::optional<Role> roleFromText(std::string_view text);
std::string roleText(Role role);

struct User {
    std::string name;
    Role role = Role::Viewer;
    std::string hash;
    bool operator==(const User &) const = default;
};

// A fresh hash of the password with a new 16-byte random salt. Throws when OpenSSL gives no
// random bytes.
std::string hashPassword(std::string_view password);
// Whether the password is the one the hash was made from; the hashes compared in constant time.
// False for a hash text that is not well formed.
bool passwordMatches(std::string_view hash, std::string_view password);
// Whether a hash text is well formed: the scheme, rounds in range, the salt and the digest.
bool hashWellFormed(std::string_view hash);

// A name the file can hold: not empty, at most 64 characters of letters, digits and . _ @ -
bool userNameAllowed(std::string_view name);

class Users {
public:
    Users() = default;
    explicit Users(std::vector<User> users) : m_users(std::move(users)) {}

    // Nothing, with the reason naming the file and line, for a file that cannot be read or
    // holds a bad line.
    static std::optional<Users> read(const std::string &path, std::string &why);
    // Errors name the line: "line 3: ...".
    static std::optional<Users> parse(std::string_view text, std::string &why);

    const User *find(std::string_view name) const;
    const std::vector<User> &all() const { return m_users; }
    // The user's role when the name is known and the password matches. An unknown name costs as
    // much time as a wrong password, so that a guess cannot tell the two apart.
    std::optional<Role> check(std::string_view name, std::string_view password) const;

    // The names of users of `before` that this set does not hold as they were (removed, or with
    // another role or hash): whose sessions must end.
    std::vector<std::string> changedSince(const Users &before) const;

    // The file's text: one line a user.
    std::string text() const;

    bool operator==(const Users &) const = default;

private:
    std::vector<User> m_users;
};

} // namespace orvane::gateway
