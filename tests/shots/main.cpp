// Writes a PNG of every registered shot: kalivra_shots OUT_DIR [NAME_PATTERN]
#include "shots.h"

#include "support/temp_env.h"

#include "kalivra/ui/application.h"
#include "kalivra/ui/theme.h"
#include "kalivra/ui/tray.h"

#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLibraryInfo>
#include <QPainter>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include <cstdio>
#include <map>
#include <stdexcept>

namespace kalivra::shots {

namespace {

// The map is built at the first call, so a Register constructed during static initialisation finds
// it ready whatever the order of the files. Being sorted, it also makes the shots run in the order
// of their names.
std::map<QString, ShotFn>& registry() {
    static std::map<QString, ShotFn> shots;
    return shots;
}

// Xvfb has no window manager: a window with a title gets a plain caption
// strip drawn above it, so that the title can be checked too.
QImage with_caption(QWidget& w) {
    const QImage body = w.grab().toImage();
    // Widgets inside a window and windows without a title are written as they are.
    if (!w.isWindow() || w.windowTitle().isEmpty()) return body;
    const int dpr = int(body.devicePixelRatio());
    const int h = 28 * dpr;
    // The image grows by the height of the strip: at a pixel ratio of 1, a grab of 600 by 400
    // becomes 600 by 428. The title then has 580 pixels, with a margin of 10 on both sides.
    QImage out(body.width(), body.height() + h, QImage::Format_ARGB32);
    out.fill(QColor(QStringLiteral("#3c4043")));
    QPainter p(&out);
    p.drawImage(0, h, body);
    p.setPen(Qt::white);
    QFont f = w.font();
    f.setPixelSize(13 * dpr);
    p.setFont(f);
    p.drawText(QRect(10 * dpr, 0, out.width() - 20 * dpr, h), Qt::AlignVCenter | Qt::AlignLeft, w.windowTitle());
    return out;
}

void write_png(QWidget& w, const QString& path) {
    // QImage::save() reports failure by returning false; the exception turns that into a failed
    // shot.
    if (!with_caption(w).save(path)) throw std::runtime_error("cannot write " + path.toStdString());
}

}  // namespace

Register::Register(const char* name, ShotFn fn) {
    const QString key = QString::fromUtf8(name);
    // emplace() leaves an existing entry alone and returns false. Two shots of one name would
    // write to the same file, so the program stops here instead of dropping one silently.
    if (!registry().emplace(key, fn).second) {
        std::fprintf(stderr, "shot registered twice: %s\n", name);
        std::abort();
    }
}

void Env::settle() {
    // Handling one event can post others, such as a paint after a layout, so several short passes
    // are made: 5 of 20 ms, about 100 ms at most for ordinary events.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

Env::Env(QString out_dir) : out_dir_(std::move(out_dir)) {}

const std::shared_ptr<core::Core>& Env::core() {
    // The core is opened when a shot first needs it, and the card file is made in the same step,
    // so later shots share both.
    if (!core_) {
        core_ = core::Core::open();
        card_ = testing::CardFile::make(*core_->db);
    }
    return core_;
}

const testing::CardFile& Env::card() {
    // Called for its effect: without it card_ would still be empty if no shot had used the core
    // yet.
    core();
    return card_;
}

void Env::close_core() {
    if (!core_) return;
    core_->aclose();
    core_->close();
    core_.reset();
}

QString Env::path_for(const QString& suffix) const {
    // Shot "files-page" gives files-page.png, and with the suffix "patient"
    // files-page-patient.png. A shot that saves twice needs different suffixes, or the second
    // image replaces the first.
    return QDir(out_dir_).filePath(suffix.isEmpty() ? name + QStringLiteral(".png")
                                                    : name + u'-' + suffix + QStringLiteral(".png"));
}

void Env::save(QWidget& w, const QString& suffix) {
    // Qt sets WA_Resized on an explicit resize(), so a size chosen by the shot is kept and other
    // widgets take their size hint.
    if (!w.testAttribute(Qt::WA_Resized)) w.resize(w.sizeHint());
    w.show();
    settle();
    const QString path = path_for(suffix);
    write_png(w, path);
    written << path;
}

// open() is expected to block in the modal window's own event loop. The timer is therefore started
// beforehand and does its work from inside that loop: find the window, write it, dismiss it.
void Env::save_modal(const std::function<void()>& open, const QString& suffix) {
    const QString path = path_for(suffix);
    bool saved = false;
    QString failure;
    QElapsedTimer waited;
    waited.start();
    QTimer poll;
    poll.setInterval(100);
    // A QPointer turns null when its widget is deleted, so a later window at the same address is
    // not taken for the one already seen.
    QPointer<QWidget> seen;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) {
            if (waited.elapsed() > 5000) {
                failure = QStringLiteral("no modal window appeared");
                poll.stop();
            }
            return;
        }
        if (seen != modal) {  // one more tick so that it is laid out and painted
            seen = modal;
            return;
        }
        poll.stop();
        // An exception must not pass through Qt's event loop. Its text is kept and thrown again
        // after open() has returned.
        try {
            write_png(*modal, path);
            saved = true;
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        // The window is dismissed even if writing failed, since open() would otherwise not return.
        // Rejected makes it look like a cancel to the code that opened it.
        if (auto* dlg = qobject_cast<QDialog*>(modal)) dlg->done(QDialog::Rejected);
        else modal->close();
    });
    poll.start();
    open();
    poll.stop();
    if (!saved) throw std::runtime_error(failure.isEmpty() ? "the modal window closed before it was written"
                                                           : failure.toStdString());
    written << path;
}

}  // namespace kalivra::shots

int main(int argc, char** argv) {
    using namespace kalivra;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR [NAME_PATTERN]\n", argv[0]);
        return 64;
    }
    testing::TempEnv env;  // the throwaway data folder and home
    QDir().mkpath(env.path(QStringLiteral("runtime")));
    // The XDG rules want the runtime folder open to its owner alone, and Qt warns about wider
    // permissions.
    QFile::setPermissions(env.path(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.set("XDG_RUNTIME_DIR", env.path(QStringLiteral("runtime")).toUtf8());
    ui::Application app(argc, argv);
    // As the program's start-up does: Russian texts of the toolkit, the theme, the icon.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    // installTranslator() does not take ownership, so the translator lives in main() for as long
    // as windows are shown.
    QTranslator qt_ru;
    if (qt_ru.load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                   QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qt_ru);
    else
        std::fprintf(stderr, "qtbase_ru translation not found\n");
    ui::apply_theme(app);
    QApplication::setWindowIcon(ui::app_icon());

    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out_dir);
    // The pattern may match anywhere in a name: "dialog" picks files-add-dialog as well as
    // visit-dialog. Without an argument it is empty and matches every name.
    const QRegularExpression only(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString());

    shots::Env shot_env(out_dir);
    int failed = 0;
    for (const auto& [name, fn] : shots::registry()) {
        if (!only.match(name).hasMatch()) continue;
        shot_env.name = name;
        shot_env.written.clear();
        try {
            fn(shot_env);
            // Paths are printed once the whole shot has succeeded. Images saved before a failure
            // stay on disk but are not listed.
            for (const QString& path : shot_env.written) std::printf("%s\n", qPrintable(path));
            std::fflush(stdout);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "shot %s failed: %s\n", qPrintable(name), e.what());
            ++failed;
        }
        // No main event loop runs here, so objects given to deleteLater() would pile up; they are
        // deleted between shots.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    shot_env.close_core();
    return failed ? 1 : 0;
}
