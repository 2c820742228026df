/*
 * Builds the application's window inside a fixture with a scripted serial port and message boxes,
 * then reads back what it shows in English and in Chinese. Each test first picks a language with
 * i18n::useLanguage and only then creates its WindowFixture, so the window comes up in that
 * language. The choice outlives the fixture, which is why cleanup() puts the source language back.
 * The helpers gather texts from the widget tree, search them for Chinese characters and send mouse
 * moves that bring up tips. Replies given through respond() and answers queued with boxes.expect()
 * must be in place before the click that needs them.
 */
#include "app/language.h"
#include "windowfixture.h"

#include <QApplication>
#include <QFontMetrics>
#include <QStyle>
#include <QTest>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

// A Chinese character or a full-width punctuation mark, anywhere in the text; -1 for none.
qsizetype firstChinese(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The script test finds ideographs only. Full-width punctuation does not belong to the Han
        // script, so the two ranges catch it: "Port：" gives 4, the index of the colon U+FF1A.
        const char32_t c = text.at(i).unicode();
        if (text.at(i).script() == QChar::Script_Han || (c >= 0x3000 && c <= 0x303F) ||
            (c >= 0xFF00 && c <= 0xFFEF))
            return i;
    }
    return -1;
}

// A macro rather than a function, because QVERIFY2 fails by returning from the function it stands
// in: here that ends the test itself and reports the caller's line. The text argument is evaluated
// twice.
#define VERIFY_ENGLISH(where, text)                                                                \
    QVERIFY2(firstChinese(text) < 0, qPrintable(QString("%1: \"%2\"").arg(where, text)))

// Every text a widget of the window can show: captions, titles, box contents, list entries,
// and the texts that pop up or are read out for it.
QList<std::pair<QString, QString>> textsOf(QWidget *root)
{
    QList<std::pair<QString, QString>> texts;
    // findChildren searches all levels below root but leaves out root itself, so root is put in
    // front to have its own title and tips included.
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *w : widgets) {
        // Child widgets without an object name go by their class name, so that a failure message
        // can still tell where the text was found.
        const QString name =
            w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName();
        texts.append({name + " title", w->windowTitle()});
        texts.append({name + " tool tip", w->toolTip()});
        texts.append({name + " status tip", w->statusTip()});
        texts.append({name + " accessible name", w->accessibleName()});
        // The casts are independent tests, each giving null for a widget of another class. Empty
        // texts are added too, and they pass the search for Chinese.
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            texts.append({name, b->text()});
        if (auto *l = qobject_cast<QLabel *>(w))
            texts.append({name, l->text()});
        if (auto *g = qobject_cast<QGroupBox *>(w))
            texts.append({name, g->title()});
        if (auto *e = qobject_cast<QLineEdit *>(w)) {
            texts.append({name, e->text()});
            texts.append({name + " placeholder", e->placeholderText()});
        }
        if (auto *c = qobject_cast<QComboBox *>(w))
            for (int i = 0; i < c->count(); ++i)
                texts.append({name + " entry", c->itemText(i)});
    }
    return texts;
}

// Gives the text that the fit check quotes in its messages; a widget that is no button, label or
// group box yields an empty string.
QString captionOf(QWidget *w)
{
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->text();
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        return g->title();
    return {};
}

void moveOver(QWidget *target, QPoint at = QPoint(2, 2))
{
    // The event goes straight to the target and is handled before sendEvent returns, so the tip
    // label can be read on the next line. The real pointer does not move.
    QMouseEvent move(QEvent::MouseMove, at, target->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(target, &move);
}

// The controls with a tip, each with a point inside it that lies on no other control.
QList<std::pair<QWidget *, QPoint>> tipSpots(frmfx &w)
{
    // The points are in each control's own coordinates, as moveOver takes them.
    return {{w.Frame1, {290, 120}}, {w.OptionD, {2, 2}},    {w.OptionH, {2, 2}},
            {w.Check1, {2, 2}},     {w.Text1, {2, 2}},      {w.Text2, {2, 2}},
            {w.SETRST, {2, 2}},     {w.cmdPause, {2, 2}},   {w.fraComm2, {290, 35}},
            {w.cmdRun, {2, 2}},     {w.cmdLoopTest, {2, 2}}};
}

// The control character is a literal of its own because a hex escape takes in every hex digit
// after it, and would swallow "00FF". The last two digits are the low byte of the sum of the
// characters between: "00FFRR0" adds up to 0x1C0, hence C0, and RS in place of RR makes it C1.
const std::string kRunFrame = "\x05"
                              "00FFRR0C0";
const std::string kStopFrame = "\x05"
                               "00FFRS0C1";

} // namespace

// The window in English on request and in its own Chinese otherwise: the texts of its controls,
// its tips and its message boxes, whether they fit, and the run button, whose caption is also the
// command its next click sends.
class TestI18n : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void englishControls();
    void englishTips();
    void englishBoxes_data();
    void englishBoxes();
    void englishRunStopAlternates();
    void captionsFitTheirBoxes_data();
    void captionsFitTheirBoxes();
    void chineseByDefault();
    void unknownLanguageChangesNothing();
};

// Qt Test runs this after each test function and each data row, also after a failed one, so a test
// that stops early in English does not hand that language to the next.
void TestI18n::cleanup()
{
    QVERIFY(i18n::useLanguage(i18n::kSourceLanguage));
}

void TestI18n::englishControls()
{
    QVERIFY(i18n::useLanguage("en"));
    WindowFixture f;
    frmfx &w = *f.w;
    // Exact captions are compared besides the general search below, since that search would accept
    // an empty caption or a wrong English one.
    QCOMPARE(w.windowTitle(), QString("Orvane"));
    QCOMPARE(w.cmdLoopTest->text(), QString("Link loop test"));
    QCOMPARE(w.cmdRun->text(), QString("PLC RUN"));
    QCOMPARE(w.cmdPause->text(), QString("Pause"));
    QCOMPARE(w.Label4->text(), QString("Port:"));
    QCOMPARE(w.Label5->text(), QString("Station:"));
    QCOMPARE(w.lblTopic->text(), QString("Tip"));
    // Texts that are the same in every language; SET/RESET are what a click acts on.
    QCOMPARE(w.SETRST->text(), QString("SET/RST"));
    QCOMPARE(w.Label1->text(), QString("16Bit"));
    for (const auto &[where, text] : textsOf(&w))
        VERIFY_ENGLISH(where, text);
    // Still English once the frames were hidden and shown again, and at 32 bits.
    f.enterAddress("D10");
    w.cmdPause->click();
    w.Check1->click();
    QCOMPARE(w.Label1->text(), QString("32Bit"));
    // textsOf returns copies, so the texts have to be gathered again to see what the clicks
    // changed.
    for (const auto &[where, text] : textsOf(&w))
        VERIFY_ENGLISH(where, text);
}

void TestI18n::englishTips()
{
    QVERIFY(i18n::useLanguage("en"));
    WindowFixture f;
    frmfx &w = *f.w;
    // A control that ignores the mouse leaves the previous tip standing, or "Tip" if it comes
    // first. Asking for a new text at each spot catches both.
    QSet<QString> seen;
    for (const auto &[control, at] : tipSpots(w)) {
        moveOver(control, at);
        const QString tip = w.lblTopic->text();
        VERIFY_ENGLISH(control->objectName(), tip);
        QVERIFY2(!seen.contains(tip) && tip != "Tip", qPrintable(control->objectName()));
        seen.insert(tip);
        // One line, and all of it inside the window.
        QCOMPARE(w.lblTopic->height(), QFontMetrics(w.lblTopic->font()).height());
        // QRect::right() is the last column inside the rectangle, so "less than" is exact: in a
        // window 300 wide, a label ending at column 299 still fits.
        QVERIFY2(w.lblTopic->geometry().right() < w.width(), qPrintable(tip));
    }
    moveOver(w.fraComm2, {290, 35});
    QCOMPARE(w.lblTopic->text(), QString("The PLC's serial port and station number (as in D8121)"));
}

// In each row texts and titles run in parallel, entry i describing the i-th box to appear. The
// action is also the switch that englishBoxes() uses to choose replies and clicks.
void TestI18n::englishBoxes_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("titles");
    const QString value = "Changing the current value may endanger the running machine. Write it?";
    const QString run = "Switching between RUN and STOP may be dangerous. Continue?";
    QTest::newRow("write D10") << "write D10" << QStringList{value} << QStringList{"Orvane"};
    QTest::newRow("write D8000")
        << "write D8000"
        << QStringList{"Changing a system parameter may damage the system. Write it?"}
        << QStringList{"Orvane"};
    QTest::newRow("set Y0") << "set Y0" << QStringList{value} << QStringList{"Orvane"};
    QTest::newRow("run ACK") << "run ACK" << QStringList{run, "State changed!"}
                             << QStringList{"Orvane", "Orvane"};
    QTest::newRow("run NAK") << "run NAK"
                             << QStringList{run, "The state could not be changed: the PLC's RUN "
                                                 "switch is held on, or the PLC is in that state "
                                                 "already!"}
                             << QStringList{"Orvane", "Orvane"};
    QTest::newRow("run silence")
        << "run silence" << QStringList{run, "The state could not be changed: communication error!"}
        << QStringList{"Orvane", "Orvane"};
    QTest::newRow("loop echo") << "loop echo" << QStringList{"Connected, the link is working..."}
                               << QStringList{"Loop test"};
    QTest::newRow("loop silence") << "loop silence"
                                  << QStringList{"No connection to the remote station!"}
                                  << QStringList{"Orvane"};
    QTest::newRow("loop station 01")
        << "loop station 01" << QStringList{"Communication error!!"} << QStringList{"Loop test"};
    // Asterisks around a text mean that the box only has to contain it; other texts must match
    // exactly.
    QTest::newRow("loop closed port")
        << "loop closed port" << QStringList{"Com1 (fake1): no such device.", "*not open*"}
        << QStringList{"Orvane", "Loop test"};
}

void TestI18n::englishBoxes()
{
    QFETCH(QString, action);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, titles);
    QVERIFY(i18n::useLanguage("en"));
    // The window is not started yet: the box hook and, for one row, the failing port must be set
    // first, because the open failure is the first box that row expects.
    WindowFixture f(false);
    QStringList buttons;
    // Button captions are collected while a box is up and checked at the end. A failing QVERIFY in
    // here would only leave the lambda and let the test run on.
    f.boxes.onBox = [&](QMessageBox *box) {
        for (QAbstractButton *b : box->buttons())
            buttons << b->text();
    };
    if (action == "loop closed port")
        f.port.failOpenWith = "Com1 (fake1): no such device.";
    test::startWindow(*f.w);
    // Picks the reply by the command letters in the frame. Reads and writes are answered alike in
    // every row, so that only the loop test and RUN/STOP replies vary. An empty string means that
    // the PLC stays silent.
    f.respond([&](const std::string &fr) -> std::string {
        if (fr.find("FFWW0") != std::string::npos || fr.find("FFBW0") != std::string::npos)
            return ackReply("00");
        if (fr.find("FFWR0") != std::string::npos)
            return wordReply("00", "0001");
        if (fr.find("FFBR0") != std::string::npos)
            return bitReply("00", '0');
        if (fr.find("FFTT0") != std::string::npos) {
            if (action == "loop echo")
                return "\x02"
                       "00FF08ABCDEFGH\x03"
                       "50";
            // The same echo, but from station 01 instead of 00; this row expects the communication
            // error in place of the working link.
            if (action == "loop station 01")
                return "\x02"
                       "01FF08ABCDEFGH\x03"
                       "51";
            return {};
        }
        // Reached only by frames that matched none of the commands above, which for the "run" rows
        // is the RUN/STOP command.
        if (action == "run ACK")
            return ackReply("00");
        if (action == "run NAK")
            return "\x15"
                   "00FF18";
        return {};
    });
    // Two answers cover the longest row. Rows with a single box leave one unused, and the count of
    // seen boxes below tells them apart.
    f.boxes.expect({Answer::Ok, Answer::Ok});
    // mid(6) drops "write ", so "write D10" enters the address D10.
    if (action.startsWith("write ")) {
        f.enterAddress(action.mid(6));
        f.turn();
        f.w->Text2->setText("7");
        f.pressEnter(f.w->Text2);
        QVERIFY(f.port.writes().back().find("FFWW0") != std::string::npos);
    } else if (action == "set Y0") {
        f.enterAddress("Y0");
        f.turn();
        // The bit was read back as '0', so the button offers SET, and its click writes the
        // opposite: Y0 goes out as Y0000, then 01 for one point and 1 for on.
        QCOMPARE(f.w->SETRST->text(), QString("SET"));
        f.w->SETRST->click();
        QVERIFY(f.port.writes().back().find("FFBW0Y0000011") != std::string::npos);
    } else if (action.startsWith("run ")) {
        f.w->cmdRun->click();
    } else {
        f.w->cmdLoopTest->click();
    }
    // Must come before the loop: a mismatch ends the test here, so seen[i] stays within the list.
    QCOMPARE(f.boxes.seen.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        const BoxSeen &box = f.boxes.seen[i];
        if (texts[i].startsWith('*'))
            QVERIFY2(box.text.contains(texts[i].mid(1).chopped(1)), qPrintable(box.text));
        else
            QCOMPARE(box.text, texts[i]);
        QCOMPARE(box.title, titles[i]);
        VERIFY_ENGLISH("box", box.text);
    }
    // Without this, a hook that was never called would leave the list empty and the loop below
    // would pass with nothing checked.
    QVERIFY(!buttons.isEmpty());
    for (const QString &b : buttons)
        VERIFY_ENGLISH("box button", b);
}

void TestI18n::englishRunStopAlternates()
{
    QVERIFY(i18n::useLanguage("en"));
    WindowFixture f;
    f.respond([](const std::string &) { return ackReply("00"); });
    f.boxes.expect({Answer::Ok, Answer::Ok});
    f.w->cmdRun->click();
    QCOMPARE(f.w->cmdRun->text(), QString("PLC STOP"));
    f.boxes.expect({Answer::Ok, Answer::Ok});
    f.w->cmdRun->click();
    QCOMPARE(f.w->cmdRun->text(), QString("PLC RUN"));
    // Refusing the question must send nothing and keep the caption, so the writes compared below
    // are still just the two frames of the confirmed clicks.
    f.boxes.expect({Answer::Cancel});
    f.w->cmdRun->click();
    QCOMPARE(f.port.writes(), std::vector<std::string>({kRunFrame, kStopFrame}));
    QCOMPARE(f.w->cmdRun->text(), QString("PLC RUN"));

    // A click that could send nothing keeps the caption, and the next one sends that command.
    f.port.clearWrites();
    f.port.failOpenWith = "Com1 (fake1): no such device.";
    f.boxes.expect({Answer::Ok, Answer::Ok, Answer::Ok}); // the failure, the question, "not open"
    // Emitting the signal acts as if the user had picked the first port again, which makes the
    // window try to open it and meet the failure set above.
    emit f.w->cboPort->activated(0);
    f.w->cmdRun->click();
    // The list keeps growing through the whole test: 2 and 2 for the confirmed clicks, 1 for the
    // cancelled one and 3 here make 8.
    QCOMPARE(f.boxes.seen.size(), 8);
    QVERIFY(f.boxes.seen.last().text.contains("not open"));
    QCOMPARE(f.w->cmdRun->text(), QString("PLC RUN"));
    QVERIFY(f.port.writes().empty());
    // With the failure cleared, picking the port again opens it without a box, so the next two
    // answers go to the run question and its result.
    f.port.failOpenWith.clear();
    emit f.w->cboPort->activated(0);
    f.boxes.expect({Answer::Ok, Answer::Ok});
    f.w->cmdRun->click();
    QCOMPARE(f.port.writes(), std::vector<std::string>({kRunFrame}));
    QCOMPARE(f.w->cmdRun->text(), QString("PLC STOP"));
    QCOMPARE(f.boxes.unexpected, 0);
}

void TestI18n::captionsFitTheirBoxes_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("zh") << "zh";
    QTest::newRow("en") << "en";
}

// At the window's fixed geometry every caption shows whole: one line in its control, the two
// wrapping labels within their two lines.
void TestI18n::captionsFitTheirBoxes()
{
    QFETCH(QString, language);
    QVERIFY(i18n::useLanguage(language));
    WindowFixture f;
    frmfx &w = *f.w;
    // Every width below depends on the font. QFontInfo reports the family really in use, while
    // QFont would only repeat the one asked for.
    QCOMPARE(QFontInfo(w.font()).family(), QString("WenQuanYi Micro Hei"));
    const QFontMetrics fm(w.font());
    QStringList problems;
    // Misfits are collected instead of failing at once, so that one run lists all of them; the
    // last line of the test fails if there are any.
    auto fits = [&](QWidget *control, QSize needed) {
        if (needed.width() > control->width() || needed.height() > control->height())
            problems << QString("%1 \"%2\" needs %3x%4 px, has %5x%6")
                            .arg(control->objectName(), captionOf(control))
                            .arg(needed.width())
                            .arg(needed.height())
                            .arg(control->width())
                            .arg(control->height());
    };
    auto fitsButton = [&](QPushButton *b) {
        // The style's frame is counted on both sides. With a button margin of 6 and a frame of 2,
        // a caption 60 pixels wide needs 70.
        const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b) +
                           2 * b->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b);
        fits(b, QSize(fm.horizontalAdvance(b->text()) + margin, fm.height()));
    };
    for (QPushButton *b : {w.cmdLoopTest, w.cmdRun, w.cmdPause, w.SETRST})
        fitsButton(b);
    for (QWidget *c :
         std::initializer_list<QWidget *>{w.OptionD, w.OptionH, w.Label1, w.Label4, w.Label5})
        fits(c, QSize(c->sizeHint().width(), 0)); // the option buttons are lower than their marks
    for (QGroupBox *g : {w.Frame1, w.fraComm2})
        fits(g, QSize(fm.horizontalAdvance(g->title()) + 16, fm.height()));
    // Wraps at the label's own width in a rectangle far higher than needed, so the result is the
    // true height of the text. A single word too wide for the label shows up as excess width.
    for (QLabel *l : {w.Label2, w.Label3})
        fits(l, fm.boundingRect(QRect(0, 0, l->width(), 1000), Qt::TextWordWrap, l->text()).size());
    // The run button's other caption.
    const QString first = w.cmdRun->text();
    f.respond([](const std::string &) { return ackReply("00"); });
    f.boxes.expect({Answer::Ok, Answer::Ok});
    w.cmdRun->click();
    // Makes sure that the caption did change, or the same text would be measured twice.
    QVERIFY(w.cmdRun->text() != first);
    fitsButton(w.cmdRun);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join("; ")));
}

void TestI18n::chineseByDefault()
{
    // The translation used before is gone again, and the locale has no say.
    QVERIFY(i18n::useLanguage("en"));
    QVERIFY(i18n::useLanguage(i18n::kSourceLanguage));
    // Holds the default locale in force until now. It is put back as soon as the window is built,
    // before any check can end the test, since cleanup() restores only the language.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    WindowFixture f;
    QLocale::setDefault(before);
    frmfx &w = *f.w;
    const std::pair<QString, QString> captions[] = {
        {w.cmdLoopTest->text(), "通信回路测试"},
        {w.cmdRun->text(), "PLC运行"},
        {w.Frame1->title(), "元件数据读写"},
        {w.OptionD->text(), "十进制"},
        {w.OptionH->text(), "十六进制"},
        {w.cmdPause->text(), "暂停"},
        {w.Label2->text(), "输入地址后回车(如D10,Y0等)"},
        {w.Label3->text(), "返回结果：(可输入你要设置的值后回车，如100，300等)"},
        {w.fraComm2->title(), "通信参数设置"},
        {w.Label4->text(), "通信口："},
        {w.Label5->text(), "PLC站："},
        {w.lblTopic->text(), "提示"},
    };
    for (const auto &[shown, expected] : captions)
        QCOMPARE(shown, expected);
    moveOver(w.cmdLoopTest);
    QCOMPARE(w.lblTopic->text(), QString("检测通信回路是否连接，参数设置是否正确"));
    // No responder is set, so the loop test gets no answer and must report it in Chinese.
    f.boxes.expect({Answer::Ok});
    w.cmdLoopTest->click(); // no reply
    QCOMPARE(f.boxes.seen.size(), 1);
    QCOMPARE(f.boxes.seen[0].text, QString("没有与远程连接!"));
}

void TestI18n::unknownLanguageChangesNothing()
{
    QVERIFY(i18n::useLanguage("en"));
    // A refused name, the empty one included, must return false and leave English in force, which
    // the caption of a window built afterwards shows.
    QVERIFY(!i18n::useLanguage("fr"));
    QVERIFY(!i18n::useLanguage(""));
    WindowFixture f;
    QCOMPARE(f.w->cmdRun->text(), QString("PLC RUN"));
}

// Supplies a main() with a QApplication, which widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestI18n)
#include "tst_i18n.moc"
