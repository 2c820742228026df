// Saves the whole screen of the X display to a PNG file: how the tests and the benchmarks see a
// window another program shows on their virtual display (the window under Wine among them).
//   orvane-screengrab OUT.png
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char *argv[])
{
    // The screen of another program's window, so never the offscreen platform a test sets.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: orvane-screengrab OUT.png\n", stderr);
        return 2;
    }
    QScreen *screen = QGuiApplication::primaryScreen();
    const QPixmap picture = screen ? screen->grabWindow(0) : QPixmap();
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "orvane-screengrab: could not save the screen to %s\n", argv[1]);
        return 1;
    }
    return 0;
}
