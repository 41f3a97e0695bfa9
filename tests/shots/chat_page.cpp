// Both chat pages: stored questions and answers as bubbles, a live answer
// growing in the feed with its stage line, the suggestion and mode chips.
#include "shots.h"

#include "kalivra/repo.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/pages/chat_page.h"

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>

using namespace kalivra;

namespace {

// A patientless conversation with one answered question; seeded once per run.
qint64 seed_general(storage::Database& db) {
    const QString title = QStringLiteral("Ферритин и воспаление");
    // The title is the lookup key. If a conversation with it is already stored, its id is returned
    // and none of the inserts below run, so changing the title changes what counts as seeded.
    if (const auto seeded = db.one(QStringLiteral("SELECT id FROM conversation WHERE title = ?"), {title}))
        return seeded->value("id").toLongLong();
    const qint64 conv = repo::create_conversation(db, std::nullopt, title, QStringLiteral("chat"));
    repo::add_message(db, conv, QStringLiteral("user"), QStringLiteral("Что означает повышенный ферритин при нормальном железе?"));
    repo::add_message(db, conv, QStringLiteral("assistant"),
                      QStringLiteral("**Ферритин** — белок острой фазы, поэтому он растёт не только при избытке железа:\n\n"
                                     "- воспаление и инфекции;\n- заболевания печени;\n- метаболический синдром.\n\n"
                                     "Проверьте СРБ и насыщение трансферрина."),
                      QStringLiteral("ax-standard"));
    // A second conversation with no messages gives the list another row. Its id is dropped because
    // the shot opens conv.
    repo::create_conversation(db, std::nullopt, QStringLiteral("Подготовка к анализу крови"), QStringLiteral("chat"));
    return conv;
}

// A stream of this page in flight: its question and the text so far.
void show_live(ui::ChatPage& page, qint64 conv, const QString& question, const QString& so_far) {
    // The stream state is written by hand, with no request behind it, and before _render_feed()
    // runs, so that the feed is drawn as if an answer were arriving.
    page._streaming = true;
    page._stream_conv = conv;
    page._stream_question = question;
    page._answer_text = so_far;
    page._feed_conv.reset();
    page._render_feed();
    page._stage(QStringLiteral("Videdovud отвечает…"));
}

}  // namespace

KALIVRA_SHOT("chat-general") {
    const qint64 conv = seed_general(*env.core()->db);
    auto ctx = ui::AppContext::open();
    ui::ChatPage page(*ctx, true);
    page.resize(1200, 760);
    page.show();
    env.settle();
    // The row is found by the conversation id stored under Qt::UserRole, so the shot does not
    // depend on the order of the list.
    for (int i = 0; i < page.conv_list->count(); ++i)
        if (page.conv_list->item(i)->data(Qt::UserRole).toLongLong() == conv) page.conv_list->setCurrentRow(i);
    show_live(page, conv, QStringLiteral("А какие нормы ферритина у женщин?"),
              QStringLiteral("У взрослых женщин референсный интервал обычно **15–150 нг/мл**, но"));
    env.settle();
    // The new bubbles get their final height while events are processed, so the feed is scrolled
    // to its end after settle().
    page._scroll_bottom();
    env.save(page);
    // The made-up stream is taken down before the page and then the context are destroyed at the
    // end of the scope.
    page._streaming = false;
    page._stream_conv.reset();
}

KALIVRA_SHOT("chat-consult") {
    const testing::CardFile& card = env.card();
    auto ctx = ui::AppContext::open();
    ui::ChatPage page(*ctx, false);
    page.set_patient(card.patient_id);
    page.input->setPlainText(QStringLiteral("Оцени жалобы с учётом карточки"));
    // The label is set directly; no file is attached here.
    page.attach_label->setText(QStringLiteral("вложений: 2"));
    page.resize(1200, 760);
    env.save(page);
}
