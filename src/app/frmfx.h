#pragma once

#include "device/address.h"
#include "link/commport.h"
#include "link/exchange.h"
#include "monitor/monitorcycle.h"

#include <QWidget>
#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace orvane {

// The main window. Its controls and state variables are plain members; the handlers only wire
// window events to the link, the address rules and the write requests.
//
// The window is driven by its own monitor loop rather than by exec(): each turn processes the
// pending window events, where every handler runs, and then, while monitoring is on, makes one
// poll exchange. No handler runs during an exchange, and exchanges never overlap.
class frmfx : public QWidget {
    Q_OBJECT
public:
    frmfx(CommPort &port, LinkClock &clock, QWidget *parent = nullptr);
    // The window on another line setting or framing than 9600,N,8,1 in format 1 with the sum.
    frmfx(CommPort &port, LinkClock &clock, const LineSettings &line,
          const wire::Protocol &protocol, QWidget *parent = nullptr);

    // Load: fills the port and station lists; selecting Com1 opens it.
    void Form_Load();
    // Centres the window on its screen and shows it, focus on the first control in tab order.
    void showCentred();
    // Activation: runs the monitor loop until the window unloads.
    void runMonitorLoop();
    // One turn of the loop. With block, a turn with monitoring off waits for the next window
    // event instead of returning at once. Returns false once the loop has ended.
    bool monitorTurn(bool block = true);
    void startMonitorLoop();
    // One poll cycle: the value exchange and, for timers and counters, the contact exchange.
    void pollCycle();

    bool &blnMonitor() { return m_addr.blnMonitor; }
    bool blnQuit() const { return m_blnQuit; }
    const device::AddressState &address() const { return m_addr; }
    const std::string &strWriteCmd() const { return m_strWriteCmd; }
    const std::string &strReply() const { return m_cycle.strReply(); }
    const std::string &strDword() const { return m_cycle.strDword(); }
    LinkTime sngSentAt() const { return m_sngSentAt; }
    const monitor::MonitorCycle &cycle() const { return m_cycle; }
    Link &link() { return m_link; }

    QGroupBox *Frame1;
    QRadioButton *OptionH;
    QRadioButton *OptionD;
    QCheckBox *Check1;
    QPushButton *SETRST;
    QLineEdit *Text2;
    QLineEdit *Text1;
    QPushButton *cmdPause;
    QLabel *Label1;
    QLabel *Label2;
    QLabel *Label3;
    QGroupBox *fraComm2;
    QComboBox *cboPort;
    QComboBox *cboStation;
    QLabel *Label4;
    QLabel *Label5;
    QGroupBox *fraComm1;
    QPushButton *cmdRun;
    QPushButton *cmdLoopTest;
    QLabel *lblTopic;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // The constructor's steps: the controls in tab order, their names, their looks, and the
    // events the handlers take.
    void createControls();
    void nameControls();
    void styleControls();
    void watchEvents();

    void SetupPort();
    void OpenPort();
    void ClosePort();

    void selectPortItem(int index);
    void cboPort_Click(int index);
    bool Text1_Key(QKeyEvent *event);
    void Text1_KeyDown();
    void Text1_KeyPress(const QString &key);
    void Check1_Click();
    bool Text2_Key(QKeyEvent *event);
    void writeValue();
    void SETRST_Click();
    void cmdRun_Click();
    void cmdLoopTest_Click();
    void cmdPause_Click();
    void Form_Unload();
    void showTip(QObject *control);
    // Shows the run button's caption, given in the source language, in the window's language.
    void showRunCaption(const std::string &caption);
    static QString loopTitle();

    std::string station() const;
    bool confirmWrite();
    // A write goes only to the device the monitor polls; otherwise it is refused, as a value
    // the box cannot mean is: monitoring goes on and the next poll overwrites the box.
    bool writeTargetIsPolled();
    void refuseWrite();
    void applyAddressControls();
    void showValue(const QString &text);
    void showCaption(const QString &text);
    void setFramesShown(bool shown);

    CommPort &m_port;
    Link m_link;
    LineSettings m_line;
    monitor::MonitorCycle m_cycle{m_link};
    device::AddressState m_addr;
    std::string m_strWriteCmd;
    LinkTime m_sngSentAt{};
    bool m_blnQuit = false;
    int m_portSelection = -1;
    // The run button's caption in the source language: which command the next click sends.
    std::string m_runCaption;
};

} // namespace orvane
