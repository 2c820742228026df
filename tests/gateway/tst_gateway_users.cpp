// The users file: hashes that other tools can make and check, a table of good and bad lines
// with the line each error names, the check of a name and password, and which users a new
// file changes.
#include "gateway/users.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>

using namespace orvane::gateway;

// QtTest carries the cells of a data table as QVariant, so std::string has to be a known metatype
// before lines_data can make a column of it and lines can fetch it.
Q_DECLARE_METATYPE(std::string)

namespace {

// PBKDF2-HMAC-SHA-256 of "pa:ss wörd" with salt 00112233..ff and 1000 rounds, as Python's
// hashlib.pbkdf2_hmac gives it: a file written by another tool must check the same.
const std::string kKnown = "pbkdf2-sha256$1000$00112233445566778899aabbccddeeff$"
                           "a858ff9041cc355041f5fce932ed5db42aa8bcadcc5df098a67296252055408e";
// The ö stands as its two UTF-8 bytes, so the hash input does not hang on the encoding the
// compiler assumes. The escape \xb6 ends at the r, which is no hexadecimal digit; a letter from a
// to f there would be taken into it.
const std::string kKnownPassword = "pa:ss w\xc3\xb6rd";

} // namespace

class TestGatewayUsers : public QObject {
    Q_OBJECT

private slots:
    void hashes();
    void lines_data();
    void lines();
    void checkNameAndPassword();
    void changedUsers();
    void readsAFile();
};

void TestGatewayUsers::hashes()
{
    QVERIFY(passwordMatches(kKnown, kKnownPassword));
    QVERIFY(!passwordMatches(kKnown, "pa:ss word"));
    QVERIFY(!passwordMatches(kKnown, ""));

    const std::string h = hashPassword("s3cret");
    const std::string again = hashPassword("s3cret");
    QVERIFY2(h != again, "each hash has its own salt");
    QVERIFY(passwordMatches(h, "s3cret"));
    QVERIFY(passwordMatches(again, "s3cret"));
    QVERIFY(!passwordMatches(h, "s3cre"));
    QVERIFY(!passwordMatches(h, "s3cret "));
    // The scheme, the rounds, a 16-byte salt and a 32-byte digest, nothing of the password.
    QVERIFY(h.rfind("pbkdf2-sha256$", 0) == 0);
    // The prefix "pbkdf2-sha256$" is 14 characters long, so the search starts at the first digit
    // of the rounds and finds the '$' behind them. Adding 1 gives the first character of the salt,
    // and the next line finds the digest the same way.
    const auto salt = h.find('$', 14) + 1;
    const auto digest = h.find('$', salt) + 1;
    // The difference of the two starts also counts the '$' between them, hence the - 1. 32
    // hexadecimal digits are 16 bytes.
    QCOMPARE(digest - salt - 1, std::size_t(32));
    QCOMPARE(h.size() - digest, std::size_t(64));
    QVERIFY(h.find("s3cret") == std::string::npos);

    // A hash that is not well formed matches no password, not even the empty one.
    for (const std::string &bad : {std::string(), std::string("s3cret"),
                                   "pbkdf2-sha1$1000$0011223344556677$" + kKnown.substr(60),
                                   "pbkdf2-sha256$999$00112233445566778899aabbccddeeff$" +
                                       kKnown.substr(kKnown.rfind('$') + 1),
                                   kKnown.substr(0, kKnown.size() - 2)}) {
        // The 999 entry differs from kKnown in its rounds alone, so it pins the lower limit
        // between 999 and 1000. The last entry loses two digits, which leaves 31 of the 32 digest
        // bytes.
        QVERIFY2(!hashWellFormed(bad), bad.c_str());
        QVERIFY(!passwordMatches(bad, ""));
        QVERIFY(!passwordMatches(bad, kKnownPassword));
    }
}

// Each row holds a whole users file and the beginning of the error it must give. To add a case,
// add a row here; lines() needs no change.
void TestGatewayUsers::lines_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::string>("error"); // empty: the file is good
    // Digest and salt are those of kKnown, so hashWith("1000", salt, digest) would give kKnown
    // back. A row can then spoil one part and leave the others good.
    const std::string digest = kKnown.substr(kKnown.rfind('$') + 1);
    const std::string salt = "00112233445566778899aabbccddeeff";
    const auto hashWith = [&](const std::string &rounds, const std::string &s,
                              const std::string &d) {
        return "pbkdf2-sha256$" + rounds + "$" + s + "$" + d;
    };
    const auto row = [](const char *name, const std::string &text, const std::string &error) {
        QTest::newRow(name) << text << error;
    };
    // A good file may indent its lines, end them with CR LF or spaces, hold a line of only a tab,
    // and stop without a newline. The name bob.k@x-1 shows the punctuation a name may have.
    row("comments, blanks, CRLF, spaces",
        "# who may do what\n\n  ann:admin:" + kKnown + "\r\n\t\nbob.k@x-1:viewer:" + kKnown +
            "  \n# end",
        "");
    row("empty file", std::string(), "");
    row("two fields", "\nann:admin\n", "line 2: not name:role:hash");
    row("four fields", "ann:admin:" + kKnown + ":x", "line 1: not name:role:hash");
    row("unknown role", "ann:boss:" + kKnown,
        "line 1: the role 'boss' is not viewer, operator or admin");
    row("role in capitals", "ann:Admin:" + kKnown, "line 1: the role 'Admin'");
    row("empty name", ":admin:" + kKnown, "line 1: the name '' is not");
    row("space in name", "a nn:admin:" + kKnown, "line 1: the name 'a nn' is not");
    row("long name", std::string(65, 'a') + ":admin:" + kKnown, "line 1: the name");
    row("twice", "ann:admin:" + kKnown + "\n#\nann:viewer:" + kKnown,
        "line 3: the name 'ann' is given twice");
    row("plain password", "ann:admin:s3cret", "line 1: the hash is not");
    // Character 13 of kKnown is the first '$', so this text is "md5$1000$..." with all but the
    // scheme left as it was.
    row("other scheme", "ann:admin:" + std::string("md5") + kKnown.substr(13),
        "line 1: the hash is not");
    row("few rounds", "ann:admin:" + hashWith("999", salt, digest), "line 1: the hash's rounds");
    row("too many rounds", "ann:admin:" + hashWith("10000001", salt, digest),
        "line 1: the hash's rounds");
    row("rounds not a number", "ann:admin:" + hashWith("1e4", salt, digest),
        "line 1: the hash's rounds");
    row("short salt", "ann:admin:" + hashWith("1000", "00112233445566", digest),
        "line 1: the hash's salt");
    row("salt not hex", "ann:admin:" + hashWith("1000", "0011223344556677zz", digest),
        "line 1: the hash's salt");
    // Two digits less make 31 bytes; the next row has 65 digits, which is no whole number of
    // bytes.
    row("short digest", "ann:admin:" + hashWith("1000", salt, digest.substr(2)),
        "line 1: the hash's digest");
    row("odd digest", "ann:admin:" + hashWith("1000", salt, digest + "0"),
        "line 1: the hash's digest");
}

// Parses the row's text. A good row must give users and returns early; a bad one must give none
// and a reason.
void TestGatewayUsers::lines()
{
    QFETCH(std::string, text);
    QFETCH(std::string, error);
    std::string why;
    const auto users = Users::parse(text, why);
    if (error.empty()) {
        QVERIFY2(users, why.c_str());
        return;
    }
    QVERIFY(!users);
    // rfind with position 0 looks at the start of the string only, so this asks whether the
    // message begins with the row's text. Rows may therefore leave out the rest of a long message.
    QVERIFY2(why.rfind(error, 0) == 0, why.c_str());
}

void TestGatewayUsers::checkNameAndPassword()
{
    std::string why;
    const auto users = Users::parse("ann:admin:" + kKnown + "\nbob:viewer:" + hashPassword("b") +
                                        "\ncy:operator:" + hashPassword("c") + "\n",
                                    why);
    QVERIFY2(users, why.c_str());
    QCOMPARE(users->all().size(), std::size_t(3));
    // Names are matched by case: "cy" is found and "Cy" is not.
    QVERIFY(users->find("cy") && users->find("cy")->role == Role::Operator);
    QVERIFY(!users->find("Cy"));
    QVERIFY(users->check("ann", kKnownPassword) == Role::Admin);
    QVERIFY(users->check("bob", "b") == Role::Viewer);
    QVERIFY(users->check("cy", "c") == Role::Operator);
    // A right password under another user's name gives no role: "b" is bob's, and the next line
    // tries ann's on bob.
    QVERIFY(!users->check("cy", "b"));
    QVERIFY(!users->check("bob", kKnownPassword));
    QVERIFY(!users->check("nobody", "b"));
    QVERIFY(!users->check("", ""));

    // The text written back reads as the same users.
    const auto again = Users::parse(users->text(), why);
    QVERIFY2(again, why.c_str());
    // Equality here covers what text() must keep for each user; a field added to a user has to be
    // written by text() and read by parse(), or this fails.
    QVERIFY(*again == *users);

    // Roles in their order, and their texts both ways.
    QVERIFY(Role::Viewer < Role::Operator && Role::Operator < Role::Admin);
    for (Role r : {Role::Viewer, Role::Operator, Role::Admin})
        QVERIFY(roleFromText(roleText(r)) == r);
    QVERIFY(!roleFromText(""));
}

void TestGatewayUsers::changedUsers()
{
    const std::string other = hashPassword("new");
    std::string why;
    const auto before = Users::parse("ann:admin:" + kKnown + "\nbob:viewer:" + kKnown +
                                         "\ncy:operator:" + kKnown + "\ndee:viewer:" + kKnown,
                                     why);
    // bob removed, cy with a new password, dee with a new role, ann as she was, eve new.
    const auto after = Users::parse("eve:admin:" + kKnown + "\nann:admin:" + kKnown +
                                        "\ncy:operator:" + other + "\ndee:operator:" + kKnown,
                                    why);
    QVERIFY2(before && after, why.c_str());
    // A new user such as eve is not listed, and neither is ann, although she moved from the first
    // line to the second: the order of lines is no change.
    QCOMPARE(after->changedSince(*before), (std::vector<std::string>{"bob", "cy", "dee"}));
    QVERIFY(before->changedSince(*before).empty());
}

void TestGatewayUsers::readsAFile()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("users").toStdString();
    std::string why;
    // Nothing has been written in the fresh folder yet, so this is the missing file.
    QVERIFY(!Users::read(path, why));
    QVERIFY2(why.find("cannot read the users file " + path) != std::string::npos, why.c_str());

    // The stream is a temporary, closed and flushed at the end of the statement, so the whole text
    // is on disk before read() opens it.
    std::ofstream(path) << "# users\nann:admin:" << kKnown << "\nbob:chief:" << kKnown << "\n";
    QVERIFY(!Users::read(path, why));
    // read() puts the path before the message that parse() gives for the line.
    QCOMPARE(why, path + ": line 3: the role 'chief' is not viewer, operator or admin");

    // Opening the stream again empties the file, so bob's bad line is gone.
    std::ofstream(path) << "ann:admin:" << kKnown << "\n";
    const auto users = Users::read(path, why);
    QVERIFY2(users, why.c_str());
    QVERIFY(users->check("ann", kKnownPassword) == Role::Admin);
}

QTEST_GUILESS_MAIN(TestGatewayUsers)
#include "tst_gateway_users.moc"
