// One application object for every test executable, on the offscreen platform.
#include <gtest/gtest.h>

#include "kalivra/ui/application.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    kalivra::ui::Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
