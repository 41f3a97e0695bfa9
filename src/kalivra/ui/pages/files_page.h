#pragma once
// The documents page: uploaded documents of all patients or of one, their
// analysis and text; adding files one by one or a whole folder, recognition
// of scans after a logged consent, analysis of one or several documents, a
// question about one document or across several, Word export and deletion.
// Every AI request of the page goes through its one runner.
// Its flows have a source each: files_page.cpp (the page and its list),
// files_page_adding.cpp, files_page_recognition.cpp, files_page_questions.cpp.

#include "kalivra/files/intake.h"
#include "kalivra/repo_time.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace kalivra::ui {

class AiRunner;
class AppContext;
class MarkdownView;

// One document whose page images are to be recognised.
struct OcrItem {
    qint64 id = 0;
    files::Extracted ex;  // with at least one page to recognise
    QString kind;
};

// What became of a batch's recognised texts: saved, or not saved and logged.
struct OcrOutcome {
    int saved = 0;
    int failed = 0;
};

// The doctor's consent to send a number of page images. Only ask() makes one,
// and only after the consent is written to the consent log, so no recognition
// can start without a logged consent.
class OcrConsent {
public:
    // The consent dialog for `pages` page images; on agreement one "ocr" row
    // of `pages` goes into the consent log.
    static std::optional<OcrConsent> ask(AppContext& ctx, int pages, QWidget* parent);
    int pages() const { return pages_; }

private:
    explicit OcrConsent(int pages) : pages_(pages) {}
    int pages_;
};

// The hint sent with a page image for a document kind.
QString ocr_hint(const QString& kind);

class FilesPage : public QWidget {
    Q_OBJECT
public:
    explicit FilesPage(AppContext& ctx, QWidget* parent = nullptr);

    // ---- list and detail
    void _fill_filter();
    void set_patient(qint64 pid);
    void refresh();
    std::optional<repo::Record> _current();
    QList<qint64> selected_ids() const;
    void _show();
    bool _select(qint64 fid);

    // ---- adding and deleting
    void add_files();
    void _add_one(const QString& path);
    void delete_();

    // ---- folder import
    void analyze_folder();

    // ---- recognition
    void _ocr(qint64 fid, const files::Extracted& ex, const QString& kind);
    void recognize_selected();
    // Consent was given for exactly the document's page images.
    void _ocr_one(const OcrConsent& consent, qint64 fid, const files::Extracted& ex, const QString& kind);
    // Consent was given for exactly these items; on_done runs on the UI
    // thread after every document was recognised and saved.
    void _ocr_many(const OcrConsent& consent, QList<OcrItem> items, std::function<void(const OcrOutcome&)> on_done);

    // ---- questions and analysis
    void ask_many(std::optional<QSet<qint64>> preselect = std::nullopt, const QString& intro = {},
                  bool skip_ocr = false);
    void analyze(const QString& question = {});
    void ask();
    void analyze_selected();

    // ---- Word
    void export_();

    AppContext& ctx;
    std::optional<qint64> default_patient;
    AiRunner* runner = nullptr;
    QComboBox* filter = nullptr;
    QTableWidget* table = nullptr;
    QLabel* sel_info = nullptr;
    QTabWidget* tabs = nullptr;
    MarkdownView* analysis = nullptr;
    MarkdownView* text = nullptr;
    QLabel* stage = nullptr;
    QPushButton* btn_analyze = nullptr;

private:
    // The patient of the filter's current entry; none for all patients.
    std::optional<qint64> _filter_patient() const;
    // The default patient of the add and folder dialogs.
    std::optional<qint64> _dialog_patient() const;
    // Reads at most one byte over the size limit, then extracts.
    static files::Extracted _read(const QString& path, QByteArray& bytes);
    // A stored copy read again, under its original name ("scan.png" without one).
    files::Extracted _reread(const repo::Record& row);

    // The document the detail view shows; its analysis keeps the reader's
    // place while the same document is shown again.
    std::optional<qint64> _shown;
    // While a reload refills the table, selection changes leave the detail
    // view alone: it is rebuilt once at the end.
    bool _refilling = false;
};

}  // namespace kalivra::ui
