// One application object for every test executable, on the offscreen platform.
#include <gtest/gtest.h>

#include "kalivra/ui/application.h"
#include "kalivra/ui/msg.h"

#include <cstdio>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    kalivra::ui::Application app(argc, argv);
    // A box or file chooser nobody scripted would wait for a click forever:
    // it is answered no / cancelled instead, and named on stderr. Dialogs
    // still run for real. PromptRecorder scripts answers; an empty seam
    // brings back the real boxes.
    kalivra::ui::set_prompt_seam([](const kalivra::ui::Prompt& p) {
        kalivra::ui::PromptReply reply;
        if (p.kind == kalivra::ui::PromptKind::Modal) {
            reply.code = p.dialog->exec();
            return reply;
        }
        std::fprintf(stderr, "unscripted prompt answered no: %s\n", qUtf8Printable(p.text.isEmpty() ? p.title : p.text));
        return reply;
    });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
