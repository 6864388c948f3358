// The yardstick of the start-up, memory and idle figures: a minimal Qt Quick window (one Rectangle,
// the size the app's window opens at: 630 x 580 grown to its minimum height of 600) started the same
// way as the app. It prints the CLOCK_MONOTONIC time of its first frame on screen ("first-frame
// <ns>") and then idles until it is ended.
#include <cstdio>
#include <ctime>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(
import QtQuick
Window {
    width: 630
    height: 600
    visible: true
    Rectangle { anchors.fill: parent; color: "#2196F3" }
})");
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    bool reported = false;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&reported] {
            if (reported)
                return;
            reported = true;
            timespec ts{};
            ::clock_gettime(CLOCK_MONOTONIC, &ts);
            std::printf("first-frame %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
            std::fflush(stdout);
        },
        Qt::DirectConnection);
    return QGuiApplication::exec();
}
