#include "app/frmfx.h"

#include "actions/requests.h"
#include "actions/writes.h"
#include "app/messagebox.h"
#include "common/numbers.h"
#include "link/protocol.h"
#include "monitor/replydecode.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>

namespace orvane {

namespace {

// Positions and sizes are laid out in twips, 15 to a pixel at 96 dots per inch.
QRect twips(int left, int top, int width, int height)
{
    return QRect(left / 15, top / 15, width / 15, height / 15);
}

template <typename W, typename... Args> W *place(QWidget *parent, QRect geometry, Args &&...args)
{
    auto *w = new W(std::forward<Args>(args)..., parent);
    w->setGeometry(geometry);
    return w;
}

QString fromBytes(const std::string &s)
{
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

std::string utf8(const QString &s)
{
    return s.toUtf8().toStdString();
}

bool isEnterKey(const QKeyEvent *e)
{
    return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
}

// The character a key press delivers, as the address and value boxes see it: Enter is a
// carriage return; keys without a character deliver none.
QString typedCharacter(const QKeyEvent *e)
{
    return isEnterKey(e) ? QStringLiteral("\r") : e->text();
}

// The run button's two captions name the command its next click sends; the request is chosen
// by the caption in the source language, whatever language the button shows.
constexpr const char *kRunStopCaptions[] = {QT_TRANSLATE_NOOP("orvane::frmfx", "PLC运行"),
                                            QT_TRANSLATE_NOOP("orvane::frmfx", "PLC停止")};
static_assert(kRunStopCaptions[0] == actions::kRunCaption &&
                  kRunStopCaptions[1] == actions::kStopCaption,
              "the run button's translated captions are the requests' captions");

} // namespace

frmfx::frmfx(CommPort &port, LinkClock &clock, QWidget *parent)
    : frmfx(port, clock, LineSettings{}, wire::Protocol{}, parent)
{
}

frmfx::frmfx(CommPort &port, LinkClock &clock, const LineSettings &line,
             const wire::Protocol &protocol, QWidget *parent)
    : QWidget(parent), m_port(port), m_link(port, clock, protocol), m_line(line)
{
    setObjectName("frmfx");
    setWindowTitle(ui::kAppTitle);
    // The layout was drawn for a small font; at this size every caption fits its box.
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(5220 / 15, 4830 / 15);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);

    createControls();
    nameControls();
    styleControls();
    watchEvents();
}

void frmfx::createControls()
{
    // Containers and labels first, then the controls that take the focus, in tab order: the
    // focus chain follows the order of creation.
    fraComm1 = place<QGroupBox>(this, twips(360, 240, 4455, 735));
    fraComm2 = place<QGroupBox>(this, twips(360, 3600, 4455, 615), tr("通信参数设置"));
    Label5 = place<QLabel>(fraComm2, twips(2520, 240, 735, 255), tr("PLC站："));
    Label4 = place<QLabel>(fraComm2, twips(120, 240, 855, 255), tr("通信口："));
    Frame1 = place<QGroupBox>(this, twips(360, 1320, 4455, 1935), tr("元件数据读写"));
    Label3 = place<QLabel>(Frame1, twips(2040, 600, 2295, 495),
                           tr("返回结果：(可输入你要设置的值后回车，如100，300等)"));
    Label2 = place<QLabel>(Frame1, twips(120, 600, 1455, 495), tr("输入地址后回车(如D10,Y0等)"));
    // The width names, the SET/RESET captions and the value box's error text read the same in
    // every language; the SET/RESET caption is also the state that a click acts on.
    Label1 = place<QLabel>(Frame1, twips(1560, 1320, 495, 255), QStringLiteral("16Bit"));
    lblTopic = place<QLabel>(this, twips(360, 4440, 360, 180), tr("提示"));

    cmdLoopTest = place<QPushButton>(fraComm1, twips(360, 240, 1575, 375), tr("通信回路测试"));
    cmdRun = place<QPushButton>(fraComm1, twips(2520, 240, 1695, 375));
    showRunCaption(std::string(actions::kRunCaption));
    cboStation = place<QComboBox>(fraComm2, twips(3360, 240, 975, 315));
    cboPort = place<QComboBox>(fraComm2, twips(1080, 240, 975, 315));
    cmdPause = place<QPushButton>(Frame1, twips(3120, 1440, 1095, 375), tr("暂停"));
    Text1 = place<QLineEdit>(Frame1, twips(120, 1080, 1215, 270));
    Text2 = place<QLineEdit>(Frame1, twips(2280, 1080, 1935, 270));
    SETRST = place<QPushButton>(Frame1, twips(240, 1440, 975, 375), QStringLiteral("SET/RST"));
    Check1 = place<QCheckBox>(Frame1, twips(1680, 1080, 255, 255), QStringLiteral("Check1"));
    OptionD = place<QRadioButton>(Frame1, twips(2160, 240, 975, 255), tr("十进制"));
    OptionH = place<QRadioButton>(Frame1, twips(3120, 240, 1095, 255), tr("十六进制"));
}

// Each control by the name the window's handlers and tests know it by.
void frmfx::nameControls()
{
    const std::pair<QWidget *, const char *> names[] = {{Frame1, "Frame1"},
                                                        {OptionH, "OptionH"},
                                                        {OptionD, "OptionD"},
                                                        {Check1, "Check1"},
                                                        {SETRST, "SETRST"},
                                                        {Text2, "Text2"},
                                                        {Text1, "Text1"},
                                                        {cmdPause, "cmdPause"},
                                                        {Label1, "Label1"},
                                                        {Label2, "Label2"},
                                                        {Label3, "Label3"},
                                                        {fraComm2, "fraComm2"},
                                                        {cboPort, "cboPort"},
                                                        {cboStation, "cboStation"},
                                                        {Label4, "Label4"},
                                                        {Label5, "Label5"},
                                                        {fraComm1, "fraComm1"},
                                                        {cmdRun, "cmdRun"},
                                                        {cmdLoopTest, "cmdLoopTest"},
                                                        {lblTopic, "lblTopic"}};
    for (auto [w, name] : names) {
        w->setObjectName(name);
        // Mouse moves stop at the control under the pointer: a label over a frame is not the
        // frame, for the tip line.
        w->setAttribute(Qt::WA_NoMousePropagation);
    }
}

void frmfx::styleControls()
{
    Label2->setWordWrap(true);
    Label3->setWordWrap(true);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label3->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    OptionD->setChecked(true);
    for (QComboBox *c : {cboPort, cboStation}) {
        c->setEditable(true);
        c->setInsertPolicy(QComboBox::NoInsert);
        c->setMaxVisibleItems(16);
        c->lineEdit()->setAttribute(Qt::WA_NoMousePropagation, false);
        // Typed text stays as it was typed: no completion, and leaving the box does not match
        // the text to an item (which would rewrite "0a" as "0A", or choose Com3 for the typed
        // text "Com3" and reopen the port).
        c->setCompleter(nullptr);
        disconnect(c->lineEdit(), &QLineEdit::editingFinished, c, nullptr);
    }
    cboPort->setEditText(QStringLiteral("Combo1"));
    cboStation->setEditText(QStringLiteral("Combo2"));
    cboPort->lineEdit()->installEventFilter(this);

    // The tip line: pale yellow text, one line, growing to the right from its corner, on a dark
    // ground so that the yellow can be read.
    lblTopic->setAutoFillBackground(true);
    QPalette pal = lblTopic->palette();
    pal.setColor(QPalette::WindowText, QColor(255, 255, 128));
    pal.setColor(QPalette::Window, QColor(64, 64, 64));
    lblTopic->setPalette(pal);
    lblTopic->setWordWrap(false);
    lblTopic->adjustSize();

    setTabOrder(cmdLoopTest, cmdRun);
}

void frmfx::watchEvents()
{
    Text1->installEventFilter(this);
    Text2->installEventFilter(this);
    for (QWidget *w :
         std::initializer_list<QWidget *>{Frame1, OptionH, OptionD, Check1, SETRST, Text1, Text2,
                                          cmdPause, fraComm2, cmdRun, cmdLoopTest}) {
        w->setMouseTracking(true);
        w->installEventFilter(this);
    }

    connect(Check1, &QCheckBox::clicked, this, [this] { Check1_Click(); });
    connect(SETRST, &QPushButton::clicked, this, [this] { SETRST_Click(); });
    connect(cmdRun, &QPushButton::clicked, this, [this] { cmdRun_Click(); });
    connect(cmdLoopTest, &QPushButton::clicked, this, [this] { cmdLoopTest_Click(); });
    connect(cmdPause, &QPushButton::clicked, this, [this] { cmdPause_Click(); });
    connect(cboPort, &QComboBox::activated, this, [this](int index) { cboPort_Click(index); });
}

// ---- Load, port setup -------------------------------------------------------------------

void frmfx::Form_Load()
{
    for (int n = 1; n <= 10; ++n) {
        cboPort->addItem(QStringLiteral("Com%1").arg(n));
        selectPortItem(0);
    }
    for (int n = 0; n <= 15; ++n) {
        cboStation->addItem(QStringLiteral("0%1").arg(n, 1, 16).toUpper());
        cboStation->setCurrentIndex(0);
    }
}

void frmfx::showCentred()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect avail = screen->availableGeometry();
        QRect frame = frameGeometry();
        frame.moveCenter(avail.center());
        move(frame.topLeft());
    }
    show();
    activateWindow();
    cmdLoopTest->setFocus(Qt::OtherFocusReason);
}

// Setting the selection to the item already selected is not a new selection: during load the
// first port is opened once.
void frmfx::selectPortItem(int index)
{
    if (m_portSelection == index)
        return;
    cboPort->setCurrentIndex(index);
    cboPort_Click(index);
}

void frmfx::cboPort_Click(int index)
{
    if (m_blnQuit)
        return;
    m_portSelection = index;
    SetupPort();
}

void frmfx::SetupPort()
{
    try {
        openLine(m_link, {cboPort->currentIndex() + 1, m_line, m_link.protocol(), std::nullopt},
                 [this] { m_cycle.reset(); });
    } catch (const PortError &e) {
        ui::showMessage(this, QString::fromUtf8(e.what()), ui::kAppTitle, ui::Icon::None);
    }
}

void frmfx::OpenPort()
{
    if (!m_port.portOpen())
        m_port.setPortOpen(true);
}

void frmfx::ClosePort()
{
    if (m_port.portOpen())
        m_port.setPortOpen(false);
}

// ---- Monitor loop -------------------------------------------------------------------------

void frmfx::startMonitorLoop()
{
    m_addr.blnMonitor = false;
    m_blnQuit = false;
    SETRST->setEnabled(false);
}

void frmfx::runMonitorLoop()
{
    startMonitorLoop();
    while (monitorTurn()) {
    }
}

bool frmfx::monitorTurn(bool block)
{
    if (m_blnQuit)
        return false;
    // Every handler of the window runs here, between two poll cycles. With monitoring off there
    // is nothing else to do, so the turn sleeps until the next event.
    QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents;
    if (block && !m_addr.blnMonitor)
        flags |= QEventLoop::WaitForMoreEvents;
    QCoreApplication::processEvents(flags);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (m_addr.blnMonitor)
        pollCycle();
    return true;
}

void frmfx::pollCycle()
{
    const monitor::PollSet set{m_addr.strPollCmd, m_addr.strStateCmd, m_addr.pollWidth,
                               device::deviceType(m_addr.appliedDevice)};
    const monitor::Shown shown = m_cycle.step(set, OptionD->isChecked(), station());
    m_sngSentAt = m_cycle.sngSentAt();
    if (shown.value)
        showValue(fromBytes(*shown.value));
    if (shown.caption)
        showCaption(fromBytes(*shown.caption));
}

// The same text again costs a repaint and would drop a selection the operator made in the box.
void frmfx::showValue(const QString &text)
{
    if (Text2->text() != text)
        Text2->setText(text);
}

void frmfx::showCaption(const QString &text)
{
    if (SETRST->text() != text)
        SETRST->setText(text);
}

void frmfx::cmdPause_Click()
{
    if (m_blnQuit)
        return;
    m_addr.blnMonitor = false;
    setFramesShown(true);
}

void frmfx::closeEvent(QCloseEvent *event)
{
    Form_Unload();
    event->accept();
}

void frmfx::Form_Unload()
{
    m_addr.blnMonitor = false;
    m_blnQuit = true;
}

// ---- Address entry ------------------------------------------------------------------------

std::string frmfx::station() const
{
    return utf8(cboStation->currentText());
}

void frmfx::setFramesShown(bool shown)
{
    fraComm1->setVisible(shown);
    fraComm2->setVisible(shown);
}

void frmfx::applyAddressControls()
{
    Text2->setEnabled(m_addr.text2Enabled);
    SETRST->setEnabled(m_addr.setrstEnabled);
    setFramesShown(m_addr.framesShown);
}

bool frmfx::Text1_Key(QKeyEvent *event)
{
    Text1_KeyDown();
    const QString typed = typedCharacter(event);
    if (typed.isEmpty())
        return false;
    Text1_KeyPress(typed);
    const QString upper = typed.toUpper();
    if (upper == typed || typed.size() != 1 || !typed.at(0).isPrint())
        return false;
    // Typed letters appear in upper case.
    Text1->insert(upper);
    return true;
}

void frmfx::Text1_KeyDown()
{
    if (m_blnQuit)
        return;
    device::addressKeyDown(m_addr);
    applyAddressControls();
}

void frmfx::Text1_KeyPress(const QString &key)
{
    if (m_blnQuit)
        return;
    const QString text = Text1->text();
    const bool enter = key == QLatin1String("\r");
    if (device::addressKeyPress(m_addr, utf8(key), enter, utf8(text), station(),
                                Check1->isChecked(), m_link.protocol()))
        Text1->setSelection(0, static_cast<int>(text.size()));
    applyAddressControls();
}

void frmfx::Check1_Click()
{
    Label1->setText(Check1->isChecked() ? QStringLiteral("32Bit") : QStringLiteral("16Bit"));
    Text1_KeyPress(QStringLiteral("\r"));
}

// ---- Value write --------------------------------------------------------------------------

bool frmfx::confirmWrite()
{
    const bool system = actions::isSystemParameter(m_addr.strDevNo);
    return ui::showMessage(this,
                           system ? tr("改变系统参数可能对系统造成破坏，是否写入？")
                                  : tr("改变当前值可能对运行造成危险，是否写入？"),
                           ui::kAppTitle, system ? ui::Icon::Critical : ui::Icon::Exclamation,
                           ui::Buttons::OkCancel);
}

bool frmfx::writeTargetIsPolled()
{
    return actions::writeTargetsPolledDevice(m_addr, utf8(Text1->text()), station());
}

void frmfx::refuseWrite()
{
    if (m_addr.hasPollSet)
        m_addr.blnMonitor = true;
}

bool frmfx::Text2_Key(QKeyEvent *event)
{
    if (m_blnQuit)
        return true; // the window is closing: nothing typed acts any more
    const bool enter = isEnterKey(event);
    if (!enter)
        m_addr.blnMonitor = false; // key-down
    const QString typed = typedCharacter(event);
    if (typed.isEmpty())
        return false;
    m_addr.strKey = utf8(typed);
    if (actions::valueKeyStopsMonitoring(m_addr.strDevice, m_addr.strNumber))
        m_addr.blnMonitor = false;
    if (!enter) {
        m_addr.blnMonitor = false;
        const QChar c = typed.at(0);
        const bool passes = typed.size() == 1 && ((c >= '0' && c <= '9') || c == QChar(8));
        return !passes;
    }
    writeValue();
    return true;
}

void frmfx::writeValue()
{
    if (!writeTargetIsPolled())
        return refuseWrite();
    if (!confirmWrite())
        return;
    auto write = actions::planValueWrite(m_addr.appliedDevice, m_addr.appliedNumber,
                                         utf8(Text2->text()), OptionD->isChecked(),
                                         Check1->isChecked(), station(), m_link.protocol());
    if (!write) {
        m_addr.blnMonitor = true;
        return;
    }
    m_addr.strDevNo = write->devNo;
    m_strWriteCmd = write->body;
    // The write goes out without clearing first; its acknowledgement is not read.
    m_sngSentAt = m_link
                      .exchangeQuietly(m_strWriteCmd, m_link.protocol().writeWait(),
                                       Link::Clearing::None, Link::Taking::Nothing)
                      .sentAt;
    m_addr.blnMonitor = true;
}

// ---- Bit set and reset --------------------------------------------------------------------

void frmfx::SETRST_Click()
{
    if (m_blnQuit)
        return;
    if (!writeTargetIsPolled())
        return refuseWrite();
    if (!confirmWrite())
        return;
    if (!m_addr.blnMonitor)
        return;
    auto body = actions::bitWriteBody(m_addr.appliedDevice, m_addr.strDevNo, m_addr.strReplyKind,
                                      utf8(SETRST->text()), station(), m_link.protocol());
    if (!body)
        return; // no state shown yet: nothing to set or reset
    m_addr.blnMonitor = false;
    m_strWriteCmd = *body;
    m_sngSentAt = m_link
                      .exchangeQuietly(m_strWriteCmd, m_link.protocol().writeWait(),
                                       Link::Clearing::First, Link::Taking::Nothing)
                      .sentAt;
    m_addr.blnMonitor = true;
}

// ---- Run and stop -------------------------------------------------------------------------

void frmfx::showRunCaption(const std::string &caption)
{
    m_runCaption = caption;
    cmdRun->setText(tr(caption.c_str()));
}

void frmfx::cmdRun_Click()
{
    if (m_blnQuit)
        return;
    if (!ui::showMessage(this, tr("改变运行可能造成危险，是否继续？"), ui::kAppTitle,
                         ui::Icon::Critical, ui::Buttons::OkCancel))
        return;
    const std::string before = m_runCaption;
    auto request = actions::runStopRequest(before, station(), m_link.protocol());
    Waited waited;
    try {
        // A port that cannot send keeps the caption and says why; otherwise the caption names
        // the other command as the request goes out.
        if (m_port.portOpen())
            showRunCaption(request.nextCaption);
        // Whatever arrived is judged, complete or not: the wait is for a refusal's length, and
        // an acknowledgement is shorter.
        waited = m_link.exchangeByRule(request.body, m_link.protocol().runStopWait(),
                                       Link::Clearing::First, Link::Taking::Anything);
    } catch (const PortError &e) {
        // Nothing went out: the caption keeps naming the command still to be sent.
        showRunCaption(before);
        ui::showMessage(this, QString::fromUtf8(e.what()), ui::kAppTitle, ui::Icon::Exclamation);
        return;
    }
    switch (actions::judgeRunStop(waited.reply, station(), m_link.protocol())) {
    case actions::RunStopOutcome::CommError:
        ui::showMessage(this, tr("状态无法改变，通讯出错！"), ui::kAppTitle, ui::Icon::Exclamation);
        break;
    case actions::RunStopOutcome::Changed:
        ui::showMessage(this, tr("状态改变！"), ui::kAppTitle, ui::Icon::None);
        break;
    case actions::RunStopOutcome::Refused:
        ui::showMessage(this, tr("状态无法改变，PLC运行开关常闭或已处于该状态！"), ui::kAppTitle,
                        ui::Icon::Exclamation);
        break;
    }
}

// ---- Loop test ----------------------------------------------------------------------------

QString frmfx::loopTitle()
{
    return tr("回路检测");
}

void frmfx::cmdLoopTest_Click()
{
    if (m_blnQuit)
        return;
    Waited waited;
    try {
        waited = m_link.exchangeByRule(actions::loopBackBody(station(), m_link.protocol()),
                                       m_link.protocol().loopWait());
    } catch (const PortError &e) {
        ui::showMessage(this, QString::fromUtf8(e.what()), loopTitle(), ui::Icon::Exclamation);
        return;
    }
    if (!waited.complete) {
        ui::showMessage(this, tr("没有与远程连接!"), ui::kAppTitle, ui::Icon::None);
        return;
    }
    if (actions::judgeLoopEcho(waited.reply, station()) == actions::LoopOutcome::Normal)
        ui::showMessage(this, tr("接通正常..."), loopTitle(), ui::Icon::None);
    else
        ui::showMessage(this, tr("通信出错!!"), loopTitle(), ui::Icon::Exclamation);
}

// ---- Events ---------------------------------------------------------------------------------

void frmfx::showTip(QObject *control)
{
    static const std::pair<const char *, const char *> tips[] = {
        {"Frame1", QT_TR_NOOP("实时监控/设置PLC的XYMTCD设备值")},
        {"OptionD", QT_TR_NOOP("数据以十进制方式返回或设置")},
        {"OptionH", QT_TR_NOOP("数据以十六进制方式返回或设置")},
        {"Check1", QT_TR_NOOP("数据以16bit或32bit(双字节)形式读取或设置")},
        {"Text1", QT_TR_NOOP("输入要监控或设置的地址回车确定，如D0,T10,Y7等")},
        {"Text2", QT_TR_NOOP("实时显示监控到的数据，或改变数据后回车确定")},
        {"SETRST", QT_TR_NOOP("对位元件(X,Y,M,T,C)线圈置位与复位")},
        {"cmdPause", QT_TR_NOOP("暂停实时监控，可以进行通信参数修改等其他操作")},
        {"fraComm2", QT_TR_NOOP("设置连接PLC的通信端口以及PLC的站号(应与D8121相同)")},
        {"cmdRun", QT_TR_NOOP("将所连接的PLC的运行状态软改变")},
        {"cmdLoopTest", QT_TR_NOOP("检测通信回路是否连接，参数设置是否正确")},
    };
    for (auto [name, tip] : tips) {
        if (control->objectName() == QLatin1String(name)) {
            const QString text = tr(tip);
            if (lblTopic->text() != text) {
                lblTopic->setText(text);
                lblTopic->adjustSize();
            }
            return;
        }
    }
}

bool frmfx::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseMove:
        showTip(watched);
        break;
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        // Tab moves the focus on; it is not a key typed into a box.
        if (!static_cast<QWidget *>(watched)->isEnabled() || key->key() == Qt::Key_Tab ||
            key->key() == Qt::Key_Backtab)
            break;
        if (watched == Text1)
            return Text1_Key(key);
        if (watched == Text2)
            return Text2_Key(key);
        // Text typed into the port box has no effect; only a choice from its list does.
        if (watched == cboPort->lineEdit() && isEnterKey(key))
            return true;
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace orvane
