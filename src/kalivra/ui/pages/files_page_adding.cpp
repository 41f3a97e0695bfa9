// Adding to the files page: files one by one and a whole folder, read, stored
// and entered as documents.

#include "kalivra/ui/pages/files_page.h"
#include "kalivra/ui/pages/files_page_shared.h"

#include "kalivra/core.h"
#include "kalivra/files/folder_scan.h"
#include "kalivra/logs.h"
#include "kalivra/platform/files_io.h"
#include "kalivra/repo.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/add_file_dialog.h"
#include "kalivra/ui/dialogs/folder_import_dialog.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QPointer>

namespace kalivra::ui {

using namespace files_detail;

namespace {

// No patient becomes an invalid QVariant and not 0, which would read as an id.
QVariant id_or_null(const std::optional<qint64>& id) { return id ? QVariant(*id) : QVariant(); }

// The new document record of a file just read and stored.
repo::Record new_file_record(const QString& name, const files::Extracted& ex, const QString& stored) {
    // Text and text_source are decided from this one string so that they agree: empty text is
    // stored as null with "none", other text with "layer". A document with text on some pages is
    // "layer" even if further pages await recognition.
    const QString t = ex.text();
    return {
        {QStringLiteral("original_name"), name},
        {QStringLiteral("mime"), ex.mime},
        {QStringLiteral("size"), ex.size},
        {QStringLiteral("sha256"), ex.sha256},
        {QStringLiteral("stored_name"), stored},
        {QStringLiteral("pages"), qint64(ex.pages.size())},
        {QStringLiteral("text"), t.isEmpty() ? QVariant() : QVariant(t)},
        {QStringLiteral("text_source"), t.isEmpty() ? QStringLiteral("none") : QStringLiteral("layer")},
    };
}

}  // namespace

// ---- adding ------------------------------------------------------------------------

files::Extracted FilesPage::_read(const QString& path, QByteArray& bytes) {
    // One byte over the limit is enough to refuse a larger file without
    // reading all of it.
    bytes = platform::read_file(path, files::MAX_FILE_BYTES + 1);
    // The bytes stay with the caller, which stores them after extraction, so the file is not read
    // a second time for the stored copy.
    return files::extract(path, bytes);
}

files::Extracted FilesPage::_reread(const repo::Record& row) {
    // The content comes from the stored copy, so the user's original may have been moved or
    // deleted since.
    const QByteArray bytes = ctx.core()->read_file(row.value("stored_name").toString());
    const QString name = row.value("original_name").toString();
    return files::extract(name.isEmpty() ? QStringLiteral("scan.png") : name, bytes);
}

void FilesPage::add_files() {
    const QStringList paths =
        get_open_file_names(this, QStringLiteral("Добавить документы"), QString(), files::FILE_FILTER);
    // A file that cannot be read or whose dialog is cancelled ends just its own call, and the loop
    // goes on with the next path.
    for (const QString& p : paths) _add_one(p);
}

void FilesPage::_add_one(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    QByteArray bytes;
    files::Extracted ex;
    try {
        ex = _read(path, bytes);
    } catch (const std::exception& e) {
        warn(this, name + QStringLiteral(": ") + message_of(e));
        return;
    }
    AddFileDialog dlg(ctx, path, ex, _dialog_patient(), this);
    // Storing comes after this point, so cancelling leaves neither a stored copy nor a record.
    if (run_modal(&dlg) != QDialog::Accepted) return;
    repo::Record values = dlg.values();
    const QString stored = ctx.core()->store_file(name, bytes);
    // Merged over the dialog's values: for a key present in both, the value taken from the file
    // wins.
    values.insert(new_file_record(name, ex, stored));
    const qint64 fid = repo::save_file(ctx.db(), values);
    // Emitted before recognition, so the document is already listed while _ocr runs.
    Q_EMIT ctx.data_changed(FILES);
    if (!ex.ocr_pages().isEmpty()) _ocr(fid, ex, values.value("kind").toString());
}

// ---- folder import -------------------------------------------------------------------

void FilesPage::analyze_folder() {
    const QString folder = get_existing_directory(this, QStringLiteral("Папка с медицинскими документами"));
    if (folder.isEmpty()) return;
    const auto [paths, skipped] = files::scan_folder(folder);
    if (paths.isEmpty()) {
        warn(this, QStringLiteral("В папке нет поддерживаемых файлов (PDF, Word, TXT, RTF, ODT, изображения)."));
        return;
    }
    FolderImportDialog dlg(ctx, folder, paths, skipped, _dialog_patient(), this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    const FolderChoice choice = dlg.values();

    // Also takes the ids of documents found as duplicates, so the closing question covers them as
    // well as the new ones.
    QList<qint64> imported;
    QList<OcrItem> need_ocr;
    QStringList errors;
    int dup = 0;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString& path = paths[i];
        const QString name = QFileInfo(path).fileName();
        stage->setText(QStringLiteral("Читаю файлы: ") + QString::number(i + 1) + QStringLiteral(" из ") +
                       QString::number(paths.size()) + QStringLiteral(" — ") + name);
        // The loop occupies the UI thread; without handling events here the progress text would
        // not be repainted.
        QApplication::processEvents();
        QByteArray bytes;
        files::Extracted ex;
        try {
            ex = _read(path, bytes);
        } catch (const std::exception& e) {
            errors << name + QStringLiteral(": ") + message_of(e);
            continue;
        }
        // Looked up by content hash and chosen patient before store_file, so a duplicate gets no
        // second copy and is not queued for recognition. Records saved earlier in this loop can
        // match too: two identical new files give one document and one duplicate.
        if (const auto found = repo::find_file_by_sha(ctx.db(), ex.sha256, choice.patient_id)) {
            ++dup;
            imported << found->value("id").toLongLong();
            continue;
        }
        // A scan has no text yet, so for "auto" the path is what remains to guess from.
        const QString kind =
            choice.kind == QStringLiteral("auto") ? files::guess_kind(path, ex.text()) : choice.kind;
        const QString stored = ctx.core()->store_file(name, bytes);
        repo::Record rec = new_file_record(name, ex, stored);
        rec.insert(QStringLiteral("patient_id"), id_or_null(choice.patient_id));
        // Without a title of its own the document takes the file name up to the last dot:
        // "report.final.pdf" becomes "report.final".
        rec.insert(QStringLiteral("title"), ex.title.isEmpty() ? QFileInfo(path).completeBaseName() : ex.title);
        rec.insert(QStringLiteral("kind"), kind);
        const qint64 id = repo::save_file(ctx.db(), rec);
        imported << id;
        if (!ex.ocr_pages().isEmpty()) need_ocr << OcrItem{id, ex, kind};
    }
    stage->clear();
    Q_EMIT ctx.data_changed(FILES);
    // Moves the filter to the patient who received the documents, or to all patients, so that an
    // earlier choice does not hide them.
    if (choice.patient_id)
        set_patient(*choice.patient_id);
    else
        filter->setCurrentIndex(0);

    // With 5 new files and 2 duplicates imported holds 7 entries and dup is 2, so the summary
    // reports 5 loaded and 2 already present.
    QString summary = QStringLiteral("Загружено документов: ") + QString::number(imported.size() - dup);
    if (dup != 0) summary += QStringLiteral(", уже были: ") + QString::number(dup);
    if (!errors.isEmpty()) summary += QStringLiteral(", не прочитано: ") + QString::number(errors.size());
    summary += u'.';
    // At most eight messages are listed: 11 failures are counted as 11 but show 8 lines.
    if (!errors.isEmpty()) summary += u'\n' + errors.mid(0, 8).join(u'\n');

    // A document entered twice, as new and again as a duplicate, is reduced to one id here.
    const QSet<qint64> ids(imported.begin(), imported.end());
    // The page has a single runner, so recognition is not offered while it is busy. Consent is
    // requested only after these checks, since agreeing to it writes to the log.
    if (!need_ocr.isEmpty() && choice.ocr && !runner->active()) {
        if (const auto consent = OcrConsent::ask(ctx, ocr_count(need_ocr), this)) {
            // The callback runs later, when the page may be gone; QPointer is null then. The ids
            // and summary are captured by value because this method has returned by that time.
            QPointer<FilesPage> self(this);
            _ocr_many(*consent, need_ocr, [self, ids, summary](const OcrOutcome&) {
                if (self) self->ask_many(ids, summary);
            });
            // The callback opens the question itself; going on would open it a second time.
            return;
        }
        // Reached when consent was not given: the documents stay imported and the question still
        // follows.
        summary += QStringLiteral("\nСканы без распознавания: ") + QString::number(need_ocr.size()) +
                   QStringLiteral(" (распознать позже — «Расшифровать»).");
    } else if (!need_ocr.isEmpty()) {
        // If recognition was chosen, this branch means the runner was busy, so the note about it
        // being turned off is omitted.
        summary += QStringLiteral("\nСканы без распознавания: ") + QString::number(need_ocr.size()) +
                   (choice.ocr ? QString() : QStringLiteral(" (распознавание отключено)")) + u'.';
    }
    ask_many(ids, summary);
}

}  // namespace kalivra::ui
