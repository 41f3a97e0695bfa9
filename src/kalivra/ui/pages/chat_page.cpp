/*
 * Runs a chat page in two forms, one for general questions and one tied to a chosen patient.
 * Choosing a patient reloads that record and the conversation list, choosing a conversation
 * redraws the feed from the stored messages, and changes elsewhere come in through the context's
 * data_changed signal. Sending prepares a request, asks for confirmation, adds a question and a
 * live answer bubble, and lets the runner feed that bubble. The answer belongs to the conversation
 * it was sent from, so the user can look at another one meanwhile; the page tracks the selected,
 * drawn and streaming conversations separately.
 */
#include "kalivra/ui/pages/chat_page.h"

#include "kalivra/core.h"
#include "kalivra/docx/exports.h"
#include "kalivra/docx/writer.h"
#include "kalivra/errors.h"
#include "kalivra/files/folder_scan.h"
#include "kalivra/files/intake.h"
#include "kalivra/text.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace kalivra::ui {

const QStringList PROMPTS_GENERAL{
    QStringLiteral("Что означает повышенный ферритин?"),
    QStringLiteral("Вопросы кардиологу на приёме"),
    QStringLiteral("ОРВИ или грипп: когда нужен врач?"),
    QStringLiteral("Как подготовиться к анализу крови?"),
};
const QStringList PROMPTS_PATIENT{
    QStringLiteral("Оцени жалобы с учётом карточки"),
    QStringLiteral("Какие обследования пройти в первую очередь?"),
    QStringLiteral("Риски с учётом лекарств и диагнозов"),
    QStringLiteral("Список вопросов к врачу"),
};

namespace {

// The name under which conversation changes are announced and recognised. The page emits it after
// each of its own changes too and lets its handler rebuild the list, instead of updating rows by
// hand.
const QString TOPIC = QStringLiteral("conversations");
// More than a label: a conversation still carrying this title when its answer arrives is renamed
// after the question.
const QString NEW_TITLE = QStringLiteral("Новый диалог");
const QString CONV_TABLE = QStringLiteral("conversation");
const QString PLACEHOLDER = QStringLiteral("_…_");
const QString FAILED = QStringLiteral("_Ответ не получен._");
const QString META_YOU = QStringLiteral("вы");
const QString META_LIVE = QStringLiteral("videdovud");

// An id of 0 counts as no conversation, in line with new_conversation, which returns 0 when it
// could not create one.
bool has(const std::optional<qint64>& id) { return id && *id != 0; }

QString engine_label(const QString& engine) {
    if (engine == QLatin1String("ax-deep")) return QStringLiteral("глубокий анализ");
    if (engine == QLatin1String("ax-fast")) return QStringLiteral("быстрый ответ");
    if (engine == QLatin1String("ax-standard")) return QStringLiteral("стандартный");
    // An engine without a label of its own gets the same text as an answer still being streamed.
    return META_LIVE;
}

QVBoxLayout* bare_column(QWidget* w, int spacing = -1) {
    auto* lay = new QVBoxLayout(w);
    lay->setContentsMargins(0, 0, 0, 0);
    if (spacing >= 0) lay->setSpacing(spacing);
    return lay;
}

}  // namespace

// ---- Bubble ---------------------------------------------------------------------

Bubble::Bubble(const QString& role, const QString& text, const QString& meta_text, QWidget* parent)
    : QFrame(parent) {
    setObjectName(role == QLatin1String("user") ? QStringLiteral("ChatUser") : QStringLiteral("ChatAnswer"));
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(14, 10, 14, 10);
    lay->setSpacing(4);
    view = new MarkdownView;
    // The bubble grows to the full height of its text, so the surrounding feed does the scrolling
    // and the view needs no bars.
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A streamed text may be rendered later, from the view's timer, so the height has to follow
    // the document itself. That is why stream_text does not call _fit, while this connection
    // covers both ways of setting text.
    connect(view->document(), &QTextDocument::contentsChanged, this, guard([this] { _fit(); }));
    lay->addWidget(view);
    meta = new QLabel(meta_text);
    meta->setObjectName(QStringLiteral("ChatMeta"));
    meta->setTextFormat(Qt::PlainText);
    lay->addWidget(meta);
    set_text(text);
}

void Bubble::set_text(const QString& text) {
    view->set_markdown(text);
    _fit();
}

void Bubble::stream_text(const QString& text) { view->stream_markdown(text); }

void Bubble::_fit() {
    QTextDocument* doc = view->document();
    // A view not laid out yet has only a default size: take the bubble's.
    int w = view->isVisible() ? view->viewport()->width() : 0;
    // A hidden bubble 640 wide gives a text width of 600; one 100 wide would give 60 and is raised
    // to 200 below.
    if (w == 0) w = width() - 40;
    // Setting a width lays the whole text out again, even the same width: a
    // long answer would pay for it at every drawing and every resize.
    const qreal text_width = std::max(200, w);
    if (doc->textWidth() != text_width) doc->setTextWidth(text_width);
    // The cast drops the fraction and the extra 12 pixels more than cover it: a height of 86.7
    // becomes 98. The new height resizes the bubble and brings _fit back through resizeEvent, but
    // with an unchanged width the same height comes out and the loop ends.
    view->setFixedHeight(int(doc->size().height()) + 12);
}

void Bubble::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    run_guarded([this] { _fit(); });
}

// ---- ChatPage: frame, patient and conversation lists ------------------------------

ChatPage::ChatPage(AppContext& ctx_, bool general_, QWidget* parent) : QWidget(parent), ctx(ctx_), general(general_) {
    runner = new AiRunner(&ctx, this);
    connect(runner, &AiRunner::stage_changed, this, guard([this](const QString& t) { _stage(t); }));

    QVBoxLayout* lay = page_layout(this);
    if (general) {
        lay->addWidget(title(QStringLiteral("Чат с ИИ"),
                             QStringLiteral("Общие медицинские вопросы без привязки к карточке. Информация "
                                            "носит справочный характер.")));
    } else {
        lay->addWidget(title(QStringLiteral("Консультация по пациенту"),
                             QStringLiteral("Videdovud видит карточку: возраст, диагнозы, аллергии, лекарства, "
                                            "историю приёмов и анализов.")));
        // Created only on the patient page, so any code that touches patient_box must first know
        // that general is false.
        patient_box = fit_combo(new QComboBox, 30);
        connect(patient_box, &QComboBox::currentIndexChanged, this, guard([this] { _patient_changed(); }));
        lay->addLayout(hrow({new QLabel(QStringLiteral("Пациент:")), patient_box, nullptr}));
    }

    auto* split = new QSplitter(Qt::Horizontal);
    auto* left = new QWidget;
    QVBoxLayout* left_lay = bare_column(left);
    conv_list = new QListWidget;
    conv_list->setObjectName(QStringLiteral("Plain"));
    connect(conv_list, &QListWidget::currentItemChanged, this,
            guard([this](QListWidgetItem* cur, QListWidgetItem* prev) { _conv_changed(cur, prev); }));
    left_lay->addWidget(conv_list, 1);
    left_lay->addLayout(hrow({button(NEW_TITLE, {.primary = true, .slot = [this] { new_conversation(); }}),
                              button(QStringLiteral("Переименовать"), {.slot = [this] { rename(); }}),
                              button(QStringLiteral("Удалить"), {.danger = true, .slot = [this] { delete_conv(); }})}));

    auto* right = new QWidget;
    QVBoxLayout* right_lay = bare_column(right, 8);
    scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    feed = new QWidget;
    feed->setObjectName(QStringLiteral("ChatFeed"));
    feed_lay = new QVBoxLayout(feed);
    feed_lay->setContentsMargins(4, 4, 12, 4);
    feed_lay->setSpacing(10);
    // This stretch stays the last item of the feed and pushes the bubbles to the top. _add_bubble
    // inserts in front of it, and _clear_feed stops when it alone is left.
    feed_lay->addStretch(1);
    scroll->setWidget(feed);
    right_lay->addWidget(scroll, 1);
    suggest = new QVBoxLayout;
    suggest->setSpacing(4);
    right_lay->addLayout(suggest);
    stage = new QLabel;
    stage->setObjectName(QStringLiteral("PageHint"));
    right_lay->addWidget(stage);
    input = new QPlainTextEdit;
    input->setPlaceholderText(QStringLiteral("Опишите вопрос или жалобы… (Ctrl+Enter — отправить)"));
    input->setFixedHeight(90);
    // Owned by the input: the other chat page's input has the same keys.
    auto* send_keys = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Return")), input);
    send_keys->setContext(Qt::WidgetWithChildrenShortcut);
    connect(send_keys, &QShortcut::activated, this, guard([this] { send(); }));
    right_lay->addWidget(input);

    const bool deep = ctx.core()->settings_snapshot().mode == QLatin1String("deep");
    mode_std = chip(QStringLiteral("Стандартный"), {.active = !deep, .slot = [this] { _set_mode(QStringLiteral("standard")); }});
    mode_deep = chip(QStringLiteral("Глубокий анализ"), {.active = deep, .slot = [this] { _set_mode(QStringLiteral("deep")); }});
    attach_btn = button(QStringLiteral("Прикрепить документ…"), {.slot = [this] { attach(); }});
    attach_label = new QLabel;
    attach_label->setObjectName(QStringLiteral("PageHint"));
    btn_send = button(QStringLiteral("Отправить"), {.primary = true, .slot = [this] { send(); }});
    btn_export = button(QStringLiteral("В Word"), {.slot = [this] { export_(); }});
    // Two rows: in one the page is wider than the window's workspace.
    right_lay->addLayout(hrow({mode_std, mode_deep, attach_btn, attach_label, nullptr}));
    right_lay->addLayout(hrow({nullptr, btn_export, btn_send}));

    split->addWidget(left);
    split->addWidget(right);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({260, 900});
    lay->addWidget(split, 1);

    _suggestions();
    connect(&ctx, &AppContext::data_changed, this, guard([this](const QString& what) { _on_data(what); }));
    // Comes last because filling the lists goes on to draw the feed, which needs the widgets built
    // above.
    refresh();
}

void ChatPage::refresh() {
    if (!general) _fill_patients();
    _fill_convs();
}

void ChatPage::_on_data(const QString& what) {
    if (what == QLatin1String("patients") && !general) _fill_patients();
    if (what == TOPIC) _fill_convs();
    // The mode can also be changed from outside this page, so the chips follow the stored setting.
    // Only their look is updated; nothing is written back, so the signal cannot loop.
    if (what == QLatin1String("settings")) {
        const bool deep = ctx.core()->settings_snapshot().mode == QLatin1String("deep");
        set_active(mode_std, !deep);
        set_active(mode_deep, deep);
    }
}

// Rebuilds the box while keeping the selected patient by id, since rows may shift. A patient no
// longer listed gives way to the first row, and an empty list leaves none selected.
void ChatPage::_fill_patients() {
    const QVariant keep = patient ? patient->value("id") : QVariant();
    {
        // Clearing and refilling would otherwise fire _patient_changed halfway through. It is
        // called once by hand at the end instead, even for the same patient, so that an edited
        // record is read again.
        const QSignalBlocker block(patient_box);
        patient_box->clear();
        for (const auto& p : repo::list_patients(ctx.db()))
            patient_box->addItem(repo::full_name(p), p.value("id"));
        if (patient_box->count() > 0) {
            const int row = keep.isValid() ? patient_box->findData(keep) : -1;
            patient_box->setCurrentIndex(row >= 0 ? row : 0);
        }
    }
    _patient_changed();
}

void ChatPage::_patient_changed() {
    std::optional<qint64> new_id;
    if (!general && patient_box->currentIndex() >= 0) {
        const QVariant d = patient_box->currentData();
        if (d.isValid()) new_id = d.toLongLong();
    }
    // Taken from the old record before the next assignment replaces it.
    std::optional<qint64> old_id;
    if (patient) old_id = patient->value("id").toLongLong();
    patient = new_id ? repo::get_patient(ctx.db(), *new_id) : std::nullopt;
    // Only a real switch drops the conversation and the attachments, so that documents attached
    // for one patient do not go out with a question about another. Reloading the same patient
    // keeps both.
    if (new_id != old_id) {
        conv_id.reset();
        attachments.clear();
        attach_label->clear();
    }
    _fill_convs();
}

// The general page lists conversations without a patient, of two kinds; the patient page lists
// four kinds for the chosen patient, and nothing when none is chosen. The selected conversation is
// found again by id.
void ChatPage::_fill_convs() {
    {
        // Lasts to the end of the inner block only: the selection made after it must send its
        // signal.
        const QSignalBlocker block(conv_list);
        conv_list->clear();
        repo::Records rows;
        if (general) {
            for (const repo::Record& r : repo::list_conversations(ctx.db())) {
                const QString kind = r.value("kind").toString();
                if (!r.value("patient_id").isNull() && r.value("patient_id").isValid()) continue;
                if (kind == QLatin1String("chat") || kind == QLatin1String("docs")) rows << r;
            }
        } else if (patient) {
            static const QStringList kinds{QStringLiteral("chat"), QStringLiteral("second_opinion"),
                                           QStringLiteral("drugs"), QStringLiteral("docs")};
            for (const repo::Record& r : repo::list_conversations(ctx.db(), patient->value("id").toLongLong()))
                if (kinds.contains(r.value("kind").toString())) rows << r;
        }
        for (const repo::Record& r : rows) {
            auto* item = new QListWidgetItem(r.value("title").toString() + u'\n' + fmt_dt(r.value("updated_at")) +
                                             QStringLiteral(" · ") + QString::number(r.value("n").toLongLong()) +
                                             QStringLiteral(" сообщ."));
            const qint64 id = r.value("id").toLongLong();
            item->setData(Qt::UserRole, id);
            conv_list->addItem(item);
            if (conv_id && *conv_id == id) conv_list->setCurrentItem(item);
        }
    }
    // Either branch leads to a single _conv_changed. Selecting the first row triggers it by
    // signal; a selection restored under the blocker, or an empty list, sent no signal and needs
    // the direct call.
    if (conv_list->count() > 0 && !conv_list->currentItem())
        conv_list->setCurrentRow(0);
    else
        _conv_changed(conv_list->currentItem(), nullptr);
}

void ChatPage::_conv_changed(QListWidgetItem* cur, QListWidgetItem*) {
    if (cur)
        conv_id = cur->data(Qt::UserRole).toLongLong();
    else
        conv_id.reset();
    _render_feed();
}

// Returns true when the patient could be selected. The box may be older than the card, so a miss
// refills it and looks once more before the user is warned. On a real change of row, the box's
// signal loads the patient and the conversations.
bool ChatPage::set_patient(qint64 pid) {
    if (general) return false;
    int row = patient_box->findData(pid);
    if (row < 0) {
        _fill_patients();
        row = patient_box->findData(pid);
    }
    if (row < 0) {
        warn(this, QStringLiteral("Карточка пациента в архиве. Верните её из архива на странице «Пациенты», "
                                  "чтобы начать консультацию."));
        return false;
    }
    patient_box->setCurrentIndex(row);
    return true;
}

// ---- feed, conversations, mode ---------------------------------------------------

void ChatPage::_clear_feed() {
    while (feed_lay->count() > 1) {
        QLayoutItem* item = feed_lay->takeAt(0);
        if (QWidget* w = item->widget()) {
            // Still a child of the feed until deleted: keep it from being drawn.
            w->hide();
            w->deleteLater();
        }
        // takeAt hands over the layout item but does not free the widget in it, so the two are
        // disposed of separately.
        delete item;
    }
}

void ChatPage::_render_feed() {
    // All three must agree: the conversation receiving the answer is both selected and already
    // drawn. Redrawing then would throw away the live bubble, for instance whenever the list is
    // refreshed in mid-answer.
    if (_streaming && conv_id == _feed_conv && conv_id == _stream_conv) return;
    _clear_feed();
    // The old bubble is about to be deleted, and incoming text checks this pointer before writing
    // to it.
    _answer = nullptr;
    _feed_conv = conv_id;
    if (has(conv_id)) {
        const repo::Records msgs = repo::list_messages(ctx.db(), *conv_id);
        for (const repo::Record& m : msgs)
            _add_bubble(m.value("role").toString(), m.value("text").toString(), _meta(m));
        if (_streaming && conv_id == _stream_conv) {
            bool question_stored = false;
            // Back at a conversation whose answer is still running, this finds out how much of the
            // exchange is already stored. It looks at the last two messages, as the question is
            // either the last one or followed by its answer. A stored question alone needs only
            // the live bubble; question and answer together need nothing; neither needs both
            // bubbles.
            for (qsizetype i = std::max<qsizetype>(0, msgs.size() - 2); i < msgs.size(); ++i)
                if (msgs[i].value("role").toString() == QLatin1String("user") &&
                    msgs[i].value("text").toString() == _stream_question)
                    question_stored = true;
            const bool answer_stored =
                question_stored && msgs.last().value("role").toString() == QLatin1String("assistant");
            if (!answer_stored) {
                if (!question_stored) _add_bubble(QStringLiteral("user"), _stream_question, META_YOU);
                // Starts with the text gathered while another conversation was on display; later
                // pieces go to this new bubble.
                _answer = _add_bubble(QStringLiteral("assistant"),
                                      _answer_text.isEmpty() ? PLACEHOLDER : _answer_text, META_LIVE);
            }
        }
    }
    _scroll_bottom();
}

QString ChatPage::_meta(const repo::Record& m) {
    QStringList parts{fmt_dt(m.value("created_at"))};
    if (m.value("role").toString() == QLatin1String("assistant"))
        parts << engine_label(m.value("engine").toString());
    // A missing time would otherwise leave a separator at the front.
    parts.removeAll(QString());
    return parts.join(QStringLiteral(" · "));
}

Bubble* ChatPage::_add_bubble(const QString& role, const QString& text, const QString& meta) {
    auto* b = new Bubble(role, text, meta);
    feed_lay->insertWidget(feed_lay->count() - 1, b);
    return b;
}

void ChatPage::_scroll_bottom() {
    // The new bubbles enlarge the scroll range only once the layout has run, so the jump waits for
    // the next turn of the event loop. Passing this as context cancels it if the page is destroyed
    // first.
    QTimer::singleShot(0, this, [this] { scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum()); });
}

void ChatPage::_suggestions() {
    const QStringList& prompts = general ? PROMPTS_GENERAL : PROMPTS_PATIENT;
    // Places the prompts two to a row: four give the pairs 0-1 and 2-3, and an odd last one would
    // stand alone. A click only replaces the text in the input, so the user can still edit it
    // before sending.
    for (qsizetype i = 0; i < prompts.size(); i += 2) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        for (qsizetype j = i; j < std::min(i + 2, prompts.size()); ++j) {
            const QString p = prompts[j];
            row->addWidget(chip(p, {.slot = [this, p] { input->setPlainText(p); }}));
        }
        row->addStretch(1);
        suggest->addLayout(row);
    }
}

qint64 ChatPage::new_conversation() {
    if (!general && !patient) {
        warn(this, QStringLiteral("Сначала создайте карточку пациента."));
        return 0;
    }
    repo::Id pid;
    if (!general) pid = patient->value("id").toLongLong();
    // Stored in conv_id before the signal, so that the refilled list selects the new conversation
    // rather than the first row. On the general page pid stays empty.
    conv_id = repo::create_conversation(ctx.db(), pid, NEW_TITLE, QStringLiteral("chat"));
    Q_EMIT ctx.data_changed(TOPIC);
    return *conv_id;
}

void ChatPage::rename() {
    if (!has(conv_id)) return;
    const auto row = ctx.db().get(CONV_TABLE, *conv_id);
    QInputDialog dlg(this);
    dlg.setInputMode(QInputDialog::TextInput);
    dlg.setWindowTitle(QStringLiteral("Переименовать диалог"));
    dlg.setLabelText(QStringLiteral("Название:"));
    dlg.setTextValue(row ? row->value("title").toString() : QString());
    if (run_modal(&dlg) != QDialog::Accepted) return;
    const QString name = text::strip(dlg.textValue());
    // A name of nothing but spaces leaves the old title as it is.
    if (name.isEmpty()) return;
    repo::rename_conversation(ctx.db(), *conv_id, name);
    Q_EMIT ctx.data_changed(TOPIC);
}

void ChatPage::delete_conv() {
    // The running request still refers to this conversation, so it has to finish first. Other
    // conversations can be deleted meanwhile.
    if (_streaming && conv_id == _stream_conv) {
        warn(this, QStringLiteral("Дождитесь ответа ардексуля в этом диалоге."));
        return;
    }
    if (!has(conv_id)) return;
    if (!ask(this, QStringLiteral("Удалить диалог со всеми сообщениями?"), APP_TITLE, QStringLiteral("Удалить"),
             ASK_NO, true))
        return;
    ctx.db().delete_(CONV_TABLE, *conv_id);
    // Cleared before the signal, so the refill does not look for the deleted row and moves on to
    // the first one left.
    conv_id.reset();
    Q_EMIT ctx.data_changed(TOPIC);
}

void ChatPage::_set_mode(const QString& mode) {
    ctx.set_mode(mode);
    set_active(mode_std, mode == QLatin1String("standard"));
    set_active(mode_deep, mode == QLatin1String("deep"));
}

void ChatPage::_stage(const QString& text) {
    stage->setText(text);
    // An empty stage text means that no request is running. The keyboard shortcut does not pass
    // through this button, so send makes its own busy check.
    btn_send->setEnabled(text.isEmpty());
}

// ---- request: attach, send, export --------------------------------------------------

void ChatPage::attach() {
    const QStringList paths = get_open_file_names(this, QStringLiteral("Прикрепить документ (текст будет обезличен)"),
                                                  QString(), files::FILE_FILTER);
    for (const QString& path : paths) {
        const QString name = QFileInfo(path).fileName();
        files::Extracted ex;
        try {
            ex = files::extract(path);
        } catch (const Error& e) {
            warn(this, name + QStringLiteral(": ") + e.message());
            continue;
        } catch (const std::exception& e) {
            warn(this, name + QStringLiteral(": ") + QString::fromUtf8(e.what()));
            continue;
        }
        if (!ex.ocr_pages().isEmpty()) {
            warn(this, name + QStringLiteral(": скан без текстового слоя. Загрузите его на странице «Анализы и "
                                             "документы» — там он будет распознан (с вашего согласия)."));
            continue;
        }
        const QString text = ex.text();
        attachments.append({ex.title, files::guess_kind(path, text), text});
    }
    attach_label->setText(attachments.isEmpty() ? QString()
                                                : QStringLiteral("вложений: ") + QString::number(attachments.size()));
}

// Everything that can stop the request comes before the input is cleared: an empty question, a
// busy runner, no conversation, a declined confirmation. Until then the typed text and the
// attachments stay in place for another try.
void ChatPage::send() {
    const QString question = text::strip(input->toPlainText());
    if (question.isEmpty()) return;
    if (runner->busy_warn(this)) return;
    if (!has(conv_id) && !new_conversation()) return;
    const bool deep = ctx.core()->settings_snapshot().mode == QLatin1String("deep");
    auto prep = std::make_shared<tasks::Prepared>(
        tasks::prepare_chat(tasks::env_of(*ctx.core()), *conv_id, question, patient, true, attachments,
                            deep ? std::optional<QString>(QStringLiteral("deep")) : std::nullopt));
    if (!runner->confirm(*prep, this)) return;
    // The callbacks below use this copy, because conv_id follows the selection and may name
    // another conversation by the time they run.
    const qint64 id = *conv_id;

    input->clear();
    // Comes before the streaming state is set and the two bubbles are added, so they land below
    // the right history.
    if (_feed_conv != id) _render_feed();
    _add_bubble(QStringLiteral("user"), question, META_YOU);
    _answer = _add_bubble(QStringLiteral("assistant"), PLACEHOLDER, META_LIVE);
    // An answer left from the previous request would otherwise appear in place of the placeholder
    // if the feed were redrawn before the first piece arrives.
    _answer_text.clear();
    _scroll_bottom();
    attachments.clear();
    attach_label->clear();
    _streaming = true;
    _stream_conv = id;
    _stream_question = question;

    // The environment is built when the runner calls the factory, and the job shares ownership of
    // it and of the prepared request. The job itself captures neither the page nor its widgets.
    auto factory = [this, prep, id, question] {
        auto env = std::make_shared<tasks::Env>(tasks::env_of(*ctx.core()));
        return [env, prep, id, question](const JobContext& job, const tasks::OnDelta& on_delta,
                                         const tasks::OnEvent& on_event) {
            return tasks::run_chat(job, *env, *prep, id, question, on_delta, on_event);
        };
    };
    auto on_text = [this](const QString& t) {
        // Each call brings the whole answer so far, not a piece to append. It is kept even when
        // another conversation is on display and there is no bubble to update.
        _answer_text = t;
        if (_answer) {
            _answer->stream_text(t);
            _scroll_bottom();
        }
    };
    auto done = [this, prep, id, question](const QString& text) {
        // Must be cleared before the signal below: with the flag still set, _render_feed would
        // return early and keep the live bubble instead of drawing the stored messages.
        _streaming = false;
        _stream_conv.reset();
        const auto row = ctx.db().get(CONV_TABLE, id);
        // Only a title nobody has changed is replaced, by the first 60 characters of the question;
        // a name given by the user during the answer stays.
        if (row && row->value("title").toString() == NEW_TITLE)
            repo::rename_conversation(ctx.db(), id, text::cp_left(question, 60));
        // The feed of this conversation is drawn again from what was stored,
        // the whole answer included: the live bubble is finished only where
        // it stays, so that a long answer is laid out once, not twice.
        Q_EMIT ctx.data_changed(TOPIC);
        if (_answer) {
            _answer->set_text(text);
            _answer->meta->setText(fmt_dt(repo::now_iso()) + QStringLiteral(" · ") +
                                   (prep->mode == QStringLiteral("deep") ? QStringLiteral("глубокий анализ") : META_LIVE));
        }
        _scroll_bottom();
    };
    // Ends the streaming state as done does, without which this conversation could not be deleted.
    // If the conversation no longer exists, no error box is shown.
    auto err = [this, id](std::exception_ptr e) {
        _streaming = false;
        _stream_conv.reset();
        if (_answer) _answer->set_text(FAILED);
        Q_EMIT ctx.data_changed(TOPIC);
        if (!ctx.db().get(CONV_TABLE, id)) return;
        runner->show_error(e, this);
    };
    runner->run(factory, done, on_text, err, this);
}

// Works on what is stored, so a conversation without messages is silently left alone. The title is
// turned into a file name for the proposal, and the user may choose another path. Only an OSError
// from writing is answered with a box here; other exceptions pass on to the caller.
void ChatPage::export_() {
    if (!has(conv_id)) return;
    const auto row = ctx.db().get(CONV_TABLE, *conv_id);
    const repo::Records msgs = repo::list_messages(ctx.db(), *conv_id);
    if (!row || msgs.isEmpty()) return;
    const QString title_text = row->value("title").toString();
    const QString proposed =
        QDir(ctx.core()->paths.exports_dir()).filePath(docx::safe_name(title_text) + QStringLiteral(".docx"));
    const QString path = get_save_file_name(this, QStringLiteral("Сохранить диалог в Word"), proposed,
                                            QStringLiteral("Документ Word (*.docx)"));
    if (path.isEmpty()) return;
    try {
        docx::conversation_export(title_text, msgs, patient, repo::get_profile(ctx.db()), path);
    } catch (const OSError& e) {
        error(this, QStringLiteral("Не удалось сохранить: ") + e.message());
        return;
    }
    info(this, QStringLiteral("Сохранено: ") + path);
}

}  // namespace kalivra::ui
