// tandrel-clipboard-owner FORMAT FILE [FORMAT FILE ...]
//
// Puts one clipboard entry offering each MIME format with the bytes of its
// file, as a file manager's copy offers a URI list and text together, prints
// "owning" and serves the entry until another application takes the
// clipboard or it is ended. Uses the display in $DISPLAY.

#include <QByteArray>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() < 3 || arguments.size() % 2 == 0) {
    std::fprintf(stderr, "usage: tandrel-clipboard-owner FORMAT FILE [FORMAT FILE ...]\n");
    return 2;
  }
  auto* data = new QMimeData;
  for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
    QFile file(arguments[i + 1]);
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "cannot read %s\n", qPrintable(arguments[i + 1]));
      return 1;
    }
    data->setData(arguments[i], file.readAll());
  }
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setMimeData(data, QClipboard::Clipboard);
  QObject::connect(clipboard, &QClipboard::dataChanged, &application, [clipboard] {
    if (!clipboard->ownsClipboard()) QCoreApplication::quit();
  });
  std::printf("owning\n");
  std::fflush(stdout);
  return application.exec();
}
