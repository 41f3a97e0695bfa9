// The windows of an AI request: the preview blocked by a leak, after a hide
// and open for sending, one preview for a batch of three documents, the
// consent to recognition unticked and ticked, and a result window.
#include "shots.h"

#include "kalivra/anon/anon.h"
#include "kalivra/repo.h"
#include "kalivra/tasks.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/consent.h"
#include "kalivra/ui/dialogs/preview.h"
#include "kalivra/ui/dialogs/result.h"
#include "kalivra/ui/widgets.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

using namespace kalivra;
using namespace kalivra::ui;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// A consultation question prepared as the chat page prepares it, with a
// number the de-identification cannot know added by hand to the request.
tasks::Prepared leaking_request(shots::Env& env) {
    const tasks::Env te = tasks::env_of(*env.core());
    tasks::Prepared prep = tasks::prepare_chat(
        te, env.card().conv_id,
        U("Андрей Викторович жалуется на кашель после начала лизиноприла. Можно ли заменить препарат?"),
        env.card().patient(*env.core()->db));
    json::Json messages = prep.messages;
    json::Json& last = messages.back()["content"];
    const std::string extra =
        QString::fromUtf8("\nРаботает на Заводе Полимер, рабочий телефон жены: +7 916 555-12-34").toStdString();
    if (last.is_string())
        last = last.get<std::string>() + extra;
    else if (last.is_array() && !last.empty())
        last.back()["text"] = last.back().value("text", std::string()) + extra;
    return tasks::Prepared(prep.task_type, messages, prep.anon, prep.scope);
}

void select(QTextBrowser* view, const QString& text) {
    const QTextCursor found = view->document()->find(text);
    view->setTextCursor(found);
}

// The end of the request, where the new question and its leak stand.
void show_end(QTextBrowser* view) {
    view->moveCursor(QTextCursor::End);
    view->ensureCursorVisible();
}

tasks::Prepared batch_item(shots::Env& env, const QString& text) {
    return tasks::Prepared(U("documents_qa"),
                           json::Json::array({json::Json{{"role", "user"}, {"content", text.toStdString()}}}),
                           anon::load_anonymizer(*env.core()->db, U("global"), {}), U("global"));
}

}  // namespace

KALIVRA_SHOT("preview") {
    tasks::Prepared prep = leaking_request(env);
    HideFn hide = [&prep](const QString& fragment, bool) {
        prep.hide_text(fragment);
        return std::pair{prep.preview_text(), prep.leaks};
    };
    PreviewDialog d(prep.preview_text(), prep.leaks, DEFAULT_PREVIEW_TITLE, nullptr, {}, hide);
    d.resize(900, 640);
    d.show();
    shots::Env::settle();
    show_end(d.view);
    env.save(d, U("blocked"));
    // A hide that leaves the leak: the banner's second wording.
    select(d.view, U("Заводе Полимер"));
    d._hide_selected();
    shots::Env::settle();
    show_end(d.view);
    env.save(d, U("after-hide"));
    select(d.view, U("+7 916 555-12-34"));
    d._hide_selected();
    shots::Env::settle();
    show_end(d.view);
    env.save(d, U("open"));
}

KALIVRA_SHOT("preview-batch") {
    // The runner needs a context; it gets a core of its own on the same data.
    AppContext ctx([](AppContext&) { return core::Core::open(); });
    AiRunner runner(&ctx);
    AiRunner::Batch batch;
    batch.push_back({U("Общий анализ крови от 12.03"), batch_item(env, U("Гемоглобин 128 г/л, лейкоциты 6,1.\nСОЭ 12 мм/ч."))});
    batch.push_back({U("Выписка из стационара"),
                     batch_item(env, U("[ПАЦИЕНТ_1] выписан в удовлетворительном состоянии.\nСНИЛС 112-233-445 95"))});
    batch.push_back({U("УЗИ почек"), batch_item(env, U("Почки обычных размеров, конкрементов нет."))});
    env.save_modal([&] { runner.confirm_many(batch, nullptr); });
}

KALIVRA_SHOT("consent") {
    ConsentDialog d(3, U("https://example.org/privacy"));
    env.save(d, U("unticked"));
    d.cb->setChecked(true);
    env.save(d, U("ticked"));
}

KALIVRA_SHOT("result") {
    QWidget owner;
    auto* d = new ResultDialog(nullptr, U("Сводка по пациенту"),
                               U("## Ключевые диагнозы\n"
                                 "- Гипертоническая болезнь II стадии\n"
                                 "- Сахарный диабет 2 типа, **компенсирован**\n"
                                 "## Что требует контроля\n"
                                 "| Показатель | Когда |\n|---|---|\n| HbA1c | через 3 месяца |\n| Креатинин | через 1 месяц |\n"
                                 "⚠️ Кашель на фоне *лизиноприла*: обсудить замену на сартан."),
                               std::nullopt, &owner);
    env.save(*d);
    d->close();
}
