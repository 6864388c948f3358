#include <QApplication>
#include <QQuickWindow>
#include <QQmlApplicationEngine>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("norvane"));
    QApplication::setOrganizationName(QStringLiteral("norvane"));

    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Window
        Window {
            width: 630; height: 580; visible: true
            title: "Norvane"
            color: "#FAFCFF"
            Text { anchors.centerIn: parent; text: "Norvane"; font.pixelSize: 28; color: "#2196F3" }
        }
    )");
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
