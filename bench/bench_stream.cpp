// A long streamed answer on the general chat page, shown and painted: a
// 20,000-character answer in 1,500 pieces from the fake AI service, the pieces
// let go all at once (range 0) or one every 5 ms (range 1). Counters: the
// time from the moment the last piece was let go until the live answer shows
// the whole answer, and the longest stretch the UI thread gave no turn to a
// 1 ms heartbeat from the first piece until the page has settled.
#include "kalivra/ui/dialogs/preview.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/pages/chat_page.h"
#include "support/fake_service.h"
#include "support/ui_fixture.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace kalivra;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

constexpr int PIECES = 1500;
constexpr int CHARS = 20000;

// An answer as the service writes one: headings, lists, bold words, a table.
QString answer_text() {
    QString s;
    for (int n = 1; s.size() < CHARS; ++n) {
        s += QStringLiteral("## Раздел %1\n").arg(n);
        s += QStringLiteral("Оценка жалоб с учётом карточки: **давление** и *пульс* в пределах нормы, ферритин снижен.\n");
        s += QStringLiteral("- Общий анализ крови с лейкоформулой, повторить через `2 недели`\n");
        s += QStringLiteral("- Ферритин, трансферрин, витамин B12 и фолиевая кислота\n");
        s += QStringLiteral("| Показатель | Значение |\n|---|---|\n| Гемоглобин | 118 г/л |\n\n");
    }
    return s.left(CHARS);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void BM_streamed_answer(benchmark::State& state) {
    const bool spaced = state.range(0) != 0;
    const QString answer = answer_text();
    QString shown_whole;
    {
        ui::MarkdownView probe;
        probe.set_markdown(answer);
        shown_whole = probe.toPlainText();
    }
    double to_screen = 0, stall = 0, stall_end = 0;
    for (auto _ : state) {
        testing::UiEnv u;
        ui::ChatPage page(u.ctx(), true);
        page.resize(1200, 800);
        page.show();
        if (!QTest::qWaitForWindowExposed(&page)) state.SkipWithError("window not shown");

        std::vector<std::pair<QString, Json>> events{{QStringLiteral("start"), {{"engine", "fake"}}}};
        const qsizetype step = answer.size() / PIECES;
        for (int i = 0; i < PIECES; ++i) {
            const QString piece = answer.mid(i * step, i + 1 == PIECES ? -1 : step);
            events.push_back({QStringLiteral("delta"), {{"text", piece.toStdString()}}});
        }
        events.push_back({QStringLiteral("done"), {{"stop_reason", "end_turn"}}});
        testing::FakeReply reply = testing::FakeReply::events(events);
        // Spaced: every piece waits for its own step; together: one step lets all go.
        for (int i = 1; i <= PIECES; ++i) reply.chunks[i].hold = spaced || i == 1;
        u.service.push("/llm/messages", reply);
        u.prompts.answer_modal([](QDialog& d) {
            QTest::mouseClick(static_cast<ui::PreviewDialog&>(d).btn_send, Qt::LeftButton);
        });

        page.input->setPlainText(QStringLiteral("Какие обследования нужны при длительном кашле?"));
        page.send();

        std::atomic<bool> released{false};
        Clock::time_point last_let_go;
        std::thread feeder([&] {
            u.service.wait_for("/llm/messages", 1, 60000);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const Clock::time_point t0 = Clock::now();
            for (int i = 0; i < (spaced ? PIECES : 1); ++i) {
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(5 * i));
                if (i + 1 == (spaced ? PIECES : 1)) last_let_go = Clock::now();
                u.service.step();
                released = true;
            }
        });

        // The whole answer shows first in the live bubble or in the bubble of
        // the stored conversation drawn after the stream: every bubble is watched.
        Clock::time_point complete{};
        QSet<const ui::Bubble*> watched;
        QObject watching;  // goes before `watched`, and its connections with it
        auto note_if_whole = [&](const ui::MarkdownView* view) {
            if (complete == Clock::time_point{} && view->toPlainText() == shown_whole) complete = Clock::now();
        };
        auto watch_new = [&] {
            for (ui::Bubble* b : page.findChildren<ui::Bubble*>()) {
                if (watched.contains(b)) continue;
                watched.insert(b);
                note_if_whole(b->view);
                QObject::connect(b, &QObject::destroyed, &watching, [&watched, b] { watched.remove(b); });
                QObject::connect(b->view->document(), &QTextDocument::contentsChanged, b->view,
                                 [&note_if_whole, view = b->view] { note_if_whole(view); });
            }
        };
        watch_new();
        double longest = 0;
        Clock::time_point longest_end{};
        Clock::time_point beat = Clock::now();
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(1);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const Clock::time_point now = Clock::now();
            if (released && ms_between(beat, now) > longest) {
                longest = ms_between(beat, now);
                longest_end = now;
            }
            beat = now;
        });
        heartbeat.start();
        // Until the answer is whole, its stream has ended and the page has
        // drawn the stored conversation again.
        while (page._streaming || complete == Clock::time_point{}) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            watch_new();
        }
        const Clock::time_point settle = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < settle) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        heartbeat.stop();
        feeder.join();
        to_screen = std::max(0.0, ms_between(last_let_go, complete));
        stall = longest;
        stall_end = ms_between(complete, longest_end);
    }
    state.counters["last_piece_to_screen_ms"] = to_screen;
    state.counters["longest_stall_ms"] = stall;
    // Where it ended, from the moment the whole answer showed (negative: before).
    state.counters["stall_end_from_whole_ms"] = stall_end;
}
BENCHMARK(BM_streamed_answer)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1);

}  // namespace
