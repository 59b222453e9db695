// ui-gallery: draws one kit fixture, either offscreen into a PNG for review
// or on the X display for the window tests.
//
//   ui-gallery --list
//   ui-gallery --fixture=kit [--appearance=dark] [--qr-link=LINK] --out=kit.png
//   ui-gallery --fixture=kit [--appearance=dark] --show [--position=X,Y] [--tray]
//
// --scale=FACTOR draws at that many device pixels per logical one (1 unless
// given), as QT_SCALE_FACTOR would.
// With --show the sheet is placed at X,Y (the top-left corner when not given);
// once it is on screen, one line "element <name> <x> <y> <width> <height>"
// per named widget, one line "card <x> <y> <width> <height>" per filled card
// and then "ready" go to stdout, each button press prints
// "button" and each link "open <address>". With --tray it also shows the app icon in
// the system tray and prints "tray <available 0|1> <x> <y> <width> <height>"
// once the icon is placed (or after five seconds), then "activated" for each
// click on it. It runs until stdin closes.

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/qrencode/pairing_qr_image.h"
#include "shell/gallery/gallery_fixtures.h"
#include "shell/gallery/reproducible_look.h"
#include "ui/companion_card_frame.h"
#include "ui/url_opener.h"

namespace {

using namespace tandrel;

class PrintingUrlOpener final : public ui::UrlOpener {
 public:
  void open(const std::string& url) override { std::cout << "open " << url << std::endl; }
};

std::string option(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument.rfind(prefix, 0) == 0) return argument.substr(prefix.size());
  }
  return {};
}

bool flag(int argc, char** argv, const std::string& name) {
  for (int index = 1; index < argc; ++index)
    if (argv[index] == "--" + name) return true;
  return false;
}

int usage() {
  std::cerr << "usage: ui-gallery --list | --fixture=NAME [--appearance=light|dark] [--scale=FACTOR] (--out=FILE.png | --show)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (flag(argc, argv, "list")) {
    for (const auto& fixture : ui::galleryFixtures()) std::cout << fixture.name << "\t" << fixture.description << "\n";
    return 0;
  }
  const ui::GalleryFixture* fixture = ui::findGalleryFixture(option(argc, argv, "fixture"));
  const std::string out = option(argc, argv, "out");
  const bool show = flag(argc, argv, "show");
  const std::string appearanceName = option(argc, argv, "appearance");
  if (fixture == nullptr || (out.empty() == !show) ||
      (!appearanceName.empty() && appearanceName != "light" && appearanceName != "dark"))
    return usage();

  const std::string scale = option(argc, argv, "scale");
  ::setenv("QT_SCALE_FACTOR", scale.empty() ? "1" : scale.c_str(), 1);
  ::unsetenv("QT_SCREEN_SCALE_FACTORS");
  ::unsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
  if (!show) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  ui::applyReproducibleLook(appearanceName == "dark" ? ui::CompanionAppearance::dark : ui::CompanionAppearance::light);

  PrintingUrlOpener opener;
  ui::GalleryContext context;
  context.opener = &opener;
  context.onButton = [] { std::cout << "button" << std::endl; };
  const std::string link =
      option(argc, argv, "qr-link").empty() ? ui::kGalleryPairingLink : option(argc, argv, "qr-link");
  context.qrLink = link;
  if (auto qr = platform::makePairingQRImage(link)) {
    context.qrImage = QImage::fromData(qr->png.data(), static_cast<int>(qr->png.size()), "PNG");
  }
  std::unique_ptr<QWidget> sheet = fixture->build(context);
  sheet->setWindowTitle(QString::fromStdString("ui-gallery " + fixture->name));
  // A sheet's height follows its width (wrapping notes).
  sheet->resize(sheet->width(), sheet->heightForWidth(sheet->width()));

  if (!show) {
    sheet->setAttribute(Qt::WA_DontShowOnScreen);
    sheet->show();
    QApplication::processEvents();
    if (!sheet->grab().save(QString::fromStdString(out), "PNG")) {
      std::cerr << "ui-gallery: cannot write " << out << "\n";
      return 1;
    }
    return 0;
  }

  sheet->setWindowFlag(Qt::FramelessWindowHint);
  const QStringList position = QString::fromStdString(option(argc, argv, "position")).split(',');
  sheet->move(position.size() == 2 ? QPoint(position[0].toInt(), position[1].toInt()) : QPoint(0, 0));
  sheet->show();
  QTimer::singleShot(300, sheet.get(), [&sheet] {
    for (QWidget* child : sheet->findChildren<QWidget*>()) {
      if (child->objectName().isEmpty() || !child->isVisible()) continue;
      const QPoint origin = child->mapToGlobal(QPoint(0, 0));
      std::cout << "element " << child->objectName().toStdString() << " " << origin.x() << " " << origin.y() << " "
                << child->width() << " " << child->height() << "\n";
    }
    // The frame declares no meta-object: findChildren would take any widget.
    for (const QWidget* child : sheet->findChildren<QWidget*>()) {
      const auto* card = dynamic_cast<const ui::CompanionCardFrame*>(child);
      if (card == nullptr || !card->isFilled() || !card->isVisible()) continue;
      const QPoint origin = card->mapToGlobal(QPoint(0, 0));
      std::cout << "card " << origin.x() << " " << origin.y() << " " << card->width() << " " << card->height() << "\n";
    }
    std::cout << "ready" << std::endl;
  });
  std::unique_ptr<QSystemTrayIcon> tray;
  QElapsedTimer trayClock;
  QTimer trayPlaced;
  if (flag(argc, argv, "tray")) {
    tray = std::make_unique<QSystemTrayIcon>(QIcon(":/AppIcon.svg"));
    tray->setToolTip("Tandrel Companion");
    QObject::connect(tray.get(), &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) std::cout << "activated" << std::endl;
    });
    tray->show();
    trayClock.start();
    trayPlaced.setInterval(50);
    QObject::connect(&trayPlaced, &QTimer::timeout, [&] {
      const QRect place = tray->geometry();
      const bool available = QSystemTrayIcon::isSystemTrayAvailable();
      if ((available && !place.isEmpty()) || trayClock.elapsed() > 5000) {
        trayPlaced.stop();
        std::cout << "tray " << available << " " << place.x() << " " << place.y() << " " << place.width() << " "
                  << place.height() << std::endl;
      }
    });
    trayPlaced.start();
  }
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &application, [&input] {
    char buffer[256];
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
      input.setEnabled(false);
      QApplication::quit();
    }
  });
  return QApplication::exec();
}
