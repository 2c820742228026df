#include "simport.h"
#include "windowfixture.h"

#include <QTest>
#include <optional>
#include <random>

using namespace orvane;
using namespace orvane::test;

// Random operator sessions on the real window against the in-process station. After every step
// each frame that changes the station must be one the operator confirmed with OK in that step,
// for the address then applied and shown, with the value then shown or typed; nothing else may
// be written. The expectations are worked out here from what the operator did, not by the
// window's own request builders.
namespace {

const QString kRunPrompt = "改变运行可能造成危险，是否继续？";
const QString kValuePrompt = "改变当前值可能对运行造成危险，是否写入？";
const QString kSystemPrompt = "改变系统参数可能对系统造成破坏，是否写入？";

struct Target {
    QString word;   // device field of a value write, empty for bit devices
    QString bit;    // device field of a bit write
    int width = 16; // bits of a value write
    bool pair = false;
};

// What an address text in the box stands for, when the window may accept it.
std::optional<Target> targetOf(const QString &text, bool check1)
{
    struct Row {
        const char *text, *word, *bit;
        int width;
    };
    static const Row rows[] = {
        {"D10", "D0010", "", 16},      {"D8000", "D8000", "", 16},   {"D-5", "D00-5", "", 16},
        {"T10", "TN010", "TS010", 16}, {"C5", "CN005", "CS005", 16}, {"C200", "CN200", "CS200", 32},
        {"Y7", "", "Y0007", 0},        {"M8002", "", "M8002", 0},
    };
    for (const Row &r : rows) {
        if (text == r.text) {
            Target t{r.word, r.bit, r.width, false};
            if (text.startsWith('D') && check1) {
                t.width = 32;
                t.pair = true;
            }
            return t;
        }
    }
    if (text.startsWith('X')) // every X address is accepted, its number cut or filled to four
        return Target{"", "X" + ("0000" + text.mid(1)).right(4), 0, false};
    return std::nullopt;
}

const QStringList kAddresses = {"D10",   "D8000", "D-5",   "T10", "C5", "C200", "Y7",
                                "M8002", "X0",    "D1000", "K5",  "",   "T256", "Y8"};
const QStringList kValues = {"100",    "0",          "32767",      "32768",     "-1",
                             "-32769", "2147483647", "2147483648", "65536",     "FFFF",
                             "10000",  "FFFF8000",   "ABC",        "123456789", "ONLINE ERROR",
                             "",       "1E240",      "12.5"};

std::uint64_t parseHex(const QString &t, bool *ok)
{
    *ok = !t.isEmpty() && t.size() <= 8;
    std::uint64_t v = 0;
    for (QChar c : t) {
        int d = QString("0123456789ABCDEF").indexOf(c.toUpper());
        if (d < 0)
            *ok = false;
        v = v * 16 + std::uint64_t(std::max(d, 0));
    }
    return v;
}

// The bit pattern the operator means by the value box's text, if it fits the width; nothing
// when the window must refuse it.
std::optional<std::uint32_t> meant(const QString &text, bool decimal, int width)
{
    const std::int64_t lo = width == 32 ? INT32_MIN : INT16_MIN;
    const std::int64_t hi = width == 32 ? INT32_MAX : INT16_MAX;
    if (text.isEmpty())
        return 0;
    if (decimal) {
        bool ok = false;
        const qlonglong v = text.toLongLong(&ok);
        if (!ok || text.contains('+') || v < lo || v > hi)
            return std::nullopt;
        return std::uint32_t(std::int64_t(v));
    }
    bool ok = false;
    const std::uint64_t v = parseHex(text, &ok);
    if (!ok)
        return std::nullopt;
    if (width == 16 && v > 0xFFFF && v < 0xFFFF8000) // above 32767 as a 32-bit reading
        return std::nullopt;
    return std::uint32_t(v);
}

struct Frame {
    QString station, command, field, count, data;
};

std::optional<Frame> parseWrite(const std::string &bytes)
{
    QString f = QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    if (f.size() < 10 || f[0] != QChar(5))
        return std::nullopt;
    int sum = 0;
    for (unsigned char c : bytes.substr(1, bytes.size() - 3))
        sum += c;
    if (f.right(2) != QString("%1").arg(sum & 0xFF, 2, 16, QChar('0')).toUpper())
        return std::nullopt;
    Frame fr;
    fr.station = f.mid(1, 2);
    fr.command = f.mid(5, 2);
    const QString rest = f.mid(8, f.size() - 10);
    fr.field = rest.left(5);
    fr.count = rest.mid(5, 2);
    fr.data = rest.mid(7);
    return fr;
}

bool isWrite(const std::string &frame)
{
    const std::string cmd = frame.size() > 7 ? frame.substr(5, 2) : "";
    return cmd == "WW" || cmd == "BW" || cmd == "RR" || cmd == "RS";
}

} // namespace

class TestWriteSafety : public QObject {
    Q_OBJECT
private slots:
    void randomSessions();
};

void TestWriteSafety::randomSessions()
{
    const int sessions = qEnvironmentVariableIsSet("ORVANE_SESSIONS")
                             ? qEnvironmentVariableIntValue("ORVANE_SESSIONS")
                             : 2000;
    const unsigned seed = qEnvironmentVariableIsSet("ORVANE_SEED")
                              ? unsigned(qEnvironmentVariableIntValue("ORVANE_SEED"))
                              : 20261222u;
    qInfo("seed %u, %d sessions", seed, sessions);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    int writesChecked = 0;

    for (int session = 0; session < sessions; ++session) {
        WindowFixture f;
        SimLine line(f.port, f.clock);
        frmfx &w = *f.w;
        // What the operator has seen and answered in the current step.
        QList<QPair<QString, Answer>> answered;
        f.boxes.chooser = [&](QMessageBox *box) {
            const Answer a = Answer(pick(3));
            answered.append({box->text(), a});
            return a;
        };
        // The operator's model of the window: the address last applied by an accepted Enter
        // and not touched since, and the station it was applied for.
        std::optional<Target> applied;
        QString appliedStation;
        QString trace;

        for (int step = 0; step < 25; ++step) {
            answered.clear();
            const std::size_t before = f.port.writes().size();
            enum Kind { None, Value, Bit, Run } kind = None;
            QString typedValue, caption, runCaption, station = w.cboStation->currentText();
            const int action = pick(12);
            trace += QString::number(action) + " ";
            switch (action) {
            case 0:
            case 1: { // an address typed and entered
                const QString a = kAddresses[pick(int(kAddresses.size()))];
                f.enterAddress(a); // an empty address types nothing over the text there
                applied = targetOf(w.Text1->text(), w.Check1->isChecked());
                appliedStation = station;
                break;
            }
            case 2: // keys in the address box without Enter
                w.Text1->setFocus();
                f.typeInto(w.Text1, pick(2) ? " " : "Z");
                applied.reset();
                break;
            case 3: // a paste (no keys), which only the 32-bit box applies
                w.Text1->setText(pick(2) ? "d10" : kAddresses[pick(int(kAddresses.size()))]);
                break;
            case 4: // the 32-bit box re-applies whatever the address box holds
                w.Check1->click();
                applied = targetOf(w.Text1->text(), w.Check1->isChecked());
                appliedStation = station;
                break;
            case 5:
                (pick(2) ? w.OptionD : w.OptionH)->setChecked(true);
                break;
            case 6:
                w.cmdPause->click();
                break;
            case 7: { // a value typed, or left from the display, and Enter
                if (pick(2)) {
                    w.Text2->setText(kValues[pick(int(kValues.size()))]);
                } else {
                    w.Text2->setFocus();
                    w.Text2->clear();
                    f.typeInto(w.Text2, kValues[pick(int(kValues.size()))]);
                }
                typedValue = w.Text2->text();
                kind = Value;
                f.pressEnter(w.Text2);
                break;
            }
            case 8:
                caption = w.SETRST->text();
                kind = Bit;
                if (w.SETRST->isEnabled())
                    w.SETRST->click();
                break;
            case 9:
                runCaption = w.cmdRun->text();
                kind = Run;
                w.cmdRun->click();
                break;
            case 10:
                w.cboStation->setEditText(pick(4) ? "00" : "01");
                break;
            default: // the station's value changes on its own
                line.station().set(pick(2) ? "D10=" + std::to_string(pick(70000) - 35000)
                                           : "Y7=" + std::to_string(pick(2)));
                break;
            }
            f.turn(1 + pick(2));

            std::vector<std::string> writes;
            for (std::size_t i = before; i < f.port.writes().size(); ++i)
                if (isWrite(f.port.writes()[i]))
                    writes.push_back(f.port.writes()[i]);
            const QString where = QString("seed %1 session %2 step %3 actions %4")
                                      .arg(seed)
                                      .arg(session)
                                      .arg(step)
                                      .arg(trace);
            QVERIFY2(writes.size() <= 1, qPrintable(where));
            if (writes.empty())
                continue;
            ++writesChecked;
            const auto fr = parseWrite(writes[0]);
            QVERIFY2(fr, qPrintable(where));
            const bool okd = !answered.isEmpty() && answered[0].second == Answer::Ok;
            QVERIFY2(okd, qPrintable("a write without OK: " + where));

            if (kind == Run) {
                QCOMPARE(answered[0].first, kRunPrompt);
                QCOMPARE(fr->station, station);
                QCOMPARE(fr->command, QString(runCaption == "PLC运行" ? "RR" : "RS"));
                continue;
            }
            QVERIFY2(kind == Value || kind == Bit,
                     qPrintable("a write nobody asked for: " + where));
            QVERIFY2(applied.has_value(), qPrintable("a write to no applied address: " + where));
            QCOMPARE(fr->station, appliedStation);
            QCOMPARE(station, appliedStation);
            // The special devices (numbers from 8000) get the system prompt, all others the
            // value prompt.
            const QString digits =
                fr->field.mid(fr->field.size() > 1 && fr->field[1].isLetter() ? 2 : 1);
            QCOMPARE(answered[0].first, digits.toInt() > 7999 ? kSystemPrompt : kValuePrompt);
            if (kind == Bit) {
                QCOMPARE(fr->command, QString("BW"));
                QCOMPARE(fr->field, applied->bit);
                QVERIFY2(caption == "SET" || caption == "RESET", qPrintable(where));
                QCOMPARE(fr->count + fr->data, QString(caption == "SET" ? "011" : "010"));
            } else {
                QCOMPARE(fr->command, QString("WW"));
                QVERIFY2(!applied->word.isEmpty(), qPrintable("a value write to a bit: " + where));
                QCOMPARE(fr->field, applied->word);
                QCOMPARE(fr->count, QString(applied->pair ? "02" : "01"));
                const auto value = meant(typedValue, w.OptionD->isChecked(), applied->width);
                QVERIFY2(value,
                         qPrintable("a refused value was written: " + typedValue + " " + where));
                QString data = fr->data;
                QCOMPARE(data.size(), applied->width / 4);
                if (applied->pair)
                    data = data.mid(4) + data.left(4); // low word first on the line
                bool ok = false;
                const std::uint32_t written = data.toUInt(&ok, 16);
                QVERIFY(ok);
                const std::uint32_t mask = applied->width == 32 ? 0xFFFFFFFFu : 0xFFFFu;
                QCOMPARE(written, *value & mask);
            }
        }
    }
    qInfo("%d writes checked", writesChecked);
    QVERIFY(writesChecked > 0);
}

QTEST_MAIN(TestWriteSafety)
#include "tst_writesafety.moc"
